// Threaded runs of an event loop: each processor's events run on a thread of its own, all at once
// while they are due at the current virtual time. The thread that asked for the run moves the
// clock: once every processor thread waits and none has anything left to run now, it checks the
// run's condition and bounds and moves the clock to the next time something is due (an event, or
// the end of a stall). A stalling processor waits for the clock; at passive level its own
// interrupts and DPCs preempt it meanwhile. Device work runs one event at a time, on whichever
// processor thread is free. Every event runs holding the platform lock; the stand-ins give it up
// around driver code.
#include <algorithm>

#include "kernel/loop.h"
#include "threads.h"

namespace kern {

constinit thread_local EventLoop::Seat EventLoop::seat_;
std::atomic<unsigned> EventLoop::threaded_loops_{0};
std::atomic<uint64_t> EventLoop::events_run_in_process_{0};

namespace {

constexpr size_t kMaxStallDepth = 8;  // deeper stalls only wait

using Frame = EventLoop::Threads::Frame;
using Queued = EventLoop::Queued;
using Later = EventLoop::Later;

Event* PopFront(std::vector<Queued>& heap) {
  std::pop_heap(heap.begin(), heap.end(), Later{});
  Event* e = heap.back().event;
  heap.pop_back();
  return e;
}

// The earliest event of a lane that may preempt a passive stall (an interrupt or a DPC): due now,
// or else still to come.
std::vector<Queued>::iterator FirstPreempting(std::vector<Queued>& lane, Micros now, bool toCome) {
  auto best = lane.end();
  for (auto it = lane.begin(); it != lane.end(); ++it) {
    if (it->event->irql == 0 || (toCome ? it->when <= now : it->when > now)) continue;
    if (best == lane.end() || Later{}(*best, *it)) best = it;
  }
  return best;
}

bool Serves(const Frame* frame) { return !frame || frame->serves; }

}  // namespace

bool EventLoop::ThreadedRunGoing() const { return threads_ && threads_->running; }

void EventLoop::SetThreaded(bool on) {
  if (on) {
    if (!threaded_) threaded_loops_.fetch_add(1);
    threaded_ = true;
    return;
  }
  if (threads_) {
    {
      std::lock_guard<std::mutex> lock(threads_->mutex);
      threads_->quit = true;
    }
    threads_->work.notify_all();
    for (std::thread& t : threads_->threads) t.join();
    threads_.reset();
  }
  if (threaded_) threaded_loops_.fetch_sub(1);
  threaded_ = false;
}

// ---- The platform lock ---------------------------------------------------------------------------

void EventLoop::LockPlatform() {
  const std::thread::id me = std::this_thread::get_id();
  if (platform_owner_.load(std::memory_order_relaxed) == me) {
    ++platform_depth_;
    return;
  }
  platform_.lock();
  platform_owner_.store(me, std::memory_order_relaxed);
  platform_depth_ = 1;
}

void EventLoop::UnlockPlatform() {
  if (--platform_depth_ != 0) return;
  platform_owner_.store(std::thread::id{}, std::memory_order_relaxed);
  platform_.unlock();
}

unsigned EventLoop::ReleasePlatform() {
  if (platform_owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
  const unsigned levels = platform_depth_;
  platform_depth_ = 0;
  platform_owner_.store(std::thread::id{}, std::memory_order_relaxed);
  platform_.unlock();
  return levels;
}

void EventLoop::RetakePlatform(unsigned levels) {
  if (!levels) return;
  platform_.lock();
  platform_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  platform_depth_ = levels;
}

EventLoop* PlatformLock::Take() {
  EventLoop* loop = CurrentLoop();
  if (!loop || !loop->Threaded()) return nullptr;
  loop->LockPlatform();
  return loop;
}

void PlatformUnlock::Release() {
  loop_ = CurrentLoop();
  if (loop_ && loop_->Threaded()) levels_ = loop_->ReleasePlatform();
}

// ---- Processor threads ---------------------------------------------------------------------------

// What a processor thread may run now: device work when no other thread runs some, then at the
// top level its processor's next event, inside a passive stall only its interrupts and DPCs.
static Event* Take(EventLoop::Threads& t, unsigned worker, unsigned processors, const Frame* frame, Micros now) {
  if (!Serves(frame)) return nullptr;
  std::vector<Queued>& device = t.lanes[processors];
  if (!t.device_busy && !device.empty() && device.front().when <= now) {
    t.device_busy = true;
    return PopFront(device);
  }
  std::vector<Queued>& lane = t.lanes[worker];
  if (!frame) return !lane.empty() && lane.front().when <= now ? PopFront(lane) : nullptr;
  if (!frame->passive) return nullptr;
  auto it = FirstPreempting(lane, now, false);
  if (it == lane.end()) return nullptr;
  Event* e = it->event;
  lane.erase(it);
  std::make_heap(lane.begin(), lane.end(), Later{});
  return e;
}

void EventLoop::WorkerMain(unsigned worker) {
  LoopScope scope(this);
  seat_ = Seat{this, worker, worker, worker};
  std::unique_lock<std::mutex> lock(threads_->mutex);
  Serve(lock, worker, false);
  seat_ = Seat{};
}

void EventLoop::Serve(std::unique_lock<std::mutex>& lock, unsigned worker, bool stalling) {
  Threads& t = *threads_;
  for (;;) {
    if (t.quit) return;
    const Frame* frame = stalling ? &t.stalls[worker].back() : nullptr;
    if (frame && Now() >= frame->end) return;
    Event* e = t.running ? Take(t, worker, processors_, frame, Now()) : nullptr;
    if (!e) {
      if (++t.waiting == processors_) t.coord.notify_one();
      t.work.wait(lock);
      --t.waiting;
      continue;
    }
    const bool device = e->device;
    const unsigned cpu = e->cpu;
    const uint8_t irql = e->irql;
    Task fn = std::move(e->fn);
    Recycle(e);
    lock.unlock();
    {
      ++events_run_;
      events_run_in_process_.fetch_add(1, std::memory_order_relaxed);
      PlatformLock platform;
      const Seat saved = seat_;
      seat_.cpu = device ? cpu : worker;
      seat_.slot = device ? processors_ : worker;
      uint8_t& level = cpus_[seat_.slot].irql;
      const uint8_t saved_irql = level;
      level = irql;
      fn();
      cpus_[seat_.slot].irql = saved_irql;
      seat_ = saved;
    }
    lock.lock();
    if (device) t.device_busy = false;
  }
}

void EventLoop::StallThreaded(Micros us) {
  Threads& t = *threads_;
  PlatformUnlock unlocked;  // others go on meanwhile
  std::unique_lock<std::mutex> lock(t.mutex);
  const unsigned worker = seat_.worker;
  std::vector<Frame>& frames = t.stalls[worker];
  const bool serves = frames.size() < kMaxStallDepth;
  const bool passive = serves && cpus_[seat_.slot].irql == 0 && seat_.slot == worker;
  frames.push_back({Now() + us, passive, serves});
  ++t.stalled;
  Serve(lock, worker, true);
  frames.pop_back();
  --t.stalled;
}

// ---- The run ------------------------------------------------------------------------------------

namespace {

// Whether some processor thread has something to run now.
bool AnyRunnable(EventLoop::Threads& t, unsigned processors, Micros now) {
  const std::vector<Queued>& device = t.lanes[processors];
  if (!t.device_busy && !device.empty() && device.front().when <= now) return true;
  for (unsigned w = 0; w < processors; ++w) {
    std::vector<Queued>& lane = t.lanes[w];
    if (t.stalls[w].empty()) {
      if (!lane.empty() && lane.front().when <= now) return true;
      continue;
    }
    const Frame& f = t.stalls[w].back();
    if (f.end <= now) return true;
    if (f.passive && FirstPreempting(lane, now, false) != lane.end()) return true;
  }
  return false;
}

// The next time something becomes due, after now: an event a thread may run, or a stall's end.
bool NextTime(EventLoop::Threads& t, unsigned processors, Micros now, Micros* next) {
  bool have = false;
  auto consider = [&](Micros when) {
    if (when <= now) return;
    if (!have || when < *next) *next = when;
    have = true;
  };
  const std::vector<Queued>& device = t.lanes[processors];
  if (!device.empty()) consider(device.front().when);
  for (unsigned w = 0; w < processors; ++w) {
    std::vector<Queued>& lane = t.lanes[w];
    if (t.stalls[w].empty()) {
      if (!lane.empty()) consider(lane.front().when);
      continue;
    }
    const Frame& f = t.stalls[w].back();
    consider(f.end);
    if (f.passive) {
      auto it = FirstPreempting(lane, now, true);
      if (it != lane.end()) consider(it->when);
    }
  }
  return have;
}

const char* NameOf(const Event* e) { return e && e->name ? e->name : "unnamed"; }

}  // namespace

bool EventLoop::RunThreaded(const std::function<bool()>& predicate, RunLimits limits, const Micros* end) {
  if (OnProcessorThread()) {
    Fail("a threaded run was asked for on one of its own processor threads");
    return false;
  }
  LoopScope scope(this);
  if (predicate && predicate()) return true;
  if (!threads_) {
    threads_ = std::make_unique<Threads>();
    threads_->lanes.resize(processors_ + 1);
    threads_->stalls.resize(processors_);
    for (unsigned w = 0; w < processors_; ++w) threads_->threads.emplace_back([this, w] { WorkerMain(w); });
  }
  Threads& t = *threads_;
  std::unique_lock<std::mutex> lock(t.mutex);
  SpillLane();
  for (const Queued& q : queue_) t.Lane(q.event, processors_).push_back(q);
  queue_.clear();
  for (auto& lane : t.lanes) std::make_heap(lane.begin(), lane.end(), Later{});
  t.running = true;
  const Micros deadline = Now() + limits.max_time;
  const uint64_t first = EventsRun();
  bool ok = true;
  t.work.notify_all();
  for (;;) {
    t.coord.wait(lock, [&] { return t.waiting == processors_ && !AnyRunnable(t, processors_, Now()); });
    // Every processor thread waits and none can go on at this time: the run may end, or the clock
    // moves on. A run ends only while no thread is inside a stall.
    if (t.stalled == 0 && predicate) {
      lock.unlock();
      const bool holds = predicate();
      lock.lock();
      if (holds) break;
    }
    Micros next = 0;
    const bool have = NextTime(t, processors_, Now(), &next);
    if (t.stalled == 0) {
      if (!have) {
        if (predicate) {
          Fail("threaded run went idle at %llu us before its condition held", (unsigned long long)Now());
          ok = false;
        }
        if (end && Now() < *end) now_ = *end;
        break;
      }
      if (end && next > *end) {
        now_ = *end;
        break;
      }
    }
    if (EventsRun() - first >= limits.max_events) {
      Fail("threaded run passed its bound of %llu events at %llu us", (unsigned long long)limits.max_events,
           (unsigned long long)Now());
      ok = false;
      break;
    }
    if (!have) {
      Fail("threaded run: processors stall at %llu us with nothing due", (unsigned long long)Now());
      ok = false;
      break;
    }
    if (next > deadline) {
      const Event* e = nullptr;
      for (const auto& lane : t.lanes)
        if (!lane.empty() && lane.front().when == next) e = lane.front().event;
      Fail("threaded run passed its bound of %llu us of virtual time (next event '%s' at %llu us)",
           (unsigned long long)limits.max_time, NameOf(e), (unsigned long long)next);
      ok = false;
      break;
    }
    now_ = next;
    t.work.notify_all();
  }
  t.running = false;
  for (auto& lane : t.lanes) {
    queue_.insert(queue_.end(), lane.begin(), lane.end());
    lane.clear();
  }
  std::make_heap(queue_.begin(), queue_.end(), Later{});
  return ok;
}

}  // namespace kern
