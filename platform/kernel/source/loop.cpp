// Event loop, failure hook and debug sink.
#include "kernel/loop.h"

#include "threads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kern {

namespace {
// Guards both hooks below. It is held only to copy or replace one, not while a hook runs, so a
// handler or sink may itself install another without deadlock.
std::mutex g_hook_mutex;
FailureHandler g_failure_handler;
DebugSink g_debug_sink;

// Events may carry a null name, which must not reach a %s in the failure messages.
const char* NameOf(const Event* e) { return e->name ? e->name : "unnamed"; }
}  // namespace

void SetFailureHandler(FailureHandler handler) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_failure_handler = std::move(handler);
}

FailureHandler GetFailureHandler() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return g_failure_handler;
}

// Reports a broken rule. Text beyond 1023 characters is cut. With a handler installed this returns
// whenever the handler does, so callers need a sensible way on after it; without one the process
// aborts.
void Fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  FailureHandler handler = GetFailureHandler();
  if (handler) {
    handler(text);
    return;
  }
  fprintf(stderr, "platform failure: %s\n", text);
  abort();
}

void SetDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_debug_sink = std::move(sink);
}

void DebugWrite(const std::string& text) {
  // The sink is copied under the hook mutex and called outside it.
  DebugSink sink;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    sink = g_debug_sink;
  }
  if (sink) {
    // Processor threads of a threaded run print at once; sinks take one text at a time.
    static std::recursive_mutex one_at_a_time;
    // Recursive, so a sink that ends up printing through DebugWrite on the same thread does not
    // block itself.
    std::lock_guard<std::recursive_mutex> lock(one_at_a_time);
    sink(text);
  } else if (getenv("NV_DEBUG")) {
    // Without a sink, text is dropped unless NV_DEBUG is set; its value does not matter.
    fputs(text.c_str(), stderr);
  }
}

// Zero processors counts as one. cpus_ has one slot more than there are processors: slot
// processors_ holds the level of device work in threaded runs, so that it leaves the level of the
// processor alone.
EventLoop::EventLoop(unsigned processors, uint64_t seed)
    : processors_(processors == 0 ? 1 : processors), cpus_(processors_ + 1), seed_(seed), rng_(seed) {}

// Joins any processor threads before the members they use go away.
EventLoop::~EventLoop() { SetThreaded(false); }

// Slabs stay in slabs_ for the life of the loop, so the Event pointers held by queue entries stay
// valid while the pool grows.
void EventLoop::GrowPool() {
  constexpr size_t kSlab = 256;
  slabs_.push_back(std::make_unique<Event[]>(kSlab));
  for (size_t i = 0; i < kSlab; ++i) Recycle(&slabs_.back()[i]);
}

// Returns the event's sequence number, the id that Cancel and Pending take. At 50 us a delay of 0
// goes to the lane and a delay of 10 to the heap, due at 60. The lane needs no sorting: the clock
// does not go back and sequence numbers grow, so appending keeps it in order.
uint64_t EventLoop::Add(Micros delay, Task&& fn, unsigned cpu, uint8_t irql, const char* name, bool device) {
  if (cpu == kAnyProcessor) cpu = CurrentProcessor();
  if (cpu >= processors_) [[unlikely]] {
    // If the failure handler returns, the event still runs, on processor 0.
    Fail("Schedule: processor %u of %u", cpu, processors_);
    cpu = 0;
  }
  if (ThreadedRunActive()) [[unlikely]] {
    // The mutex covers the event pool and next_seq_ as well as the lanes, since processor threads
    // schedule and recycle events at the same time.
    std::lock_guard<std::mutex> lock(threads_->mutex);
    Event* e = Fill(NewEvent(), delay, std::move(fn), cpu, irql, name, device);
    std::vector<Queued>& heap = threads_->Lane(e, processors_);
    heap.push_back({e->when, e->seq, e});
    std::push_heap(heap.begin(), heap.end(), Later{});
    // All processor threads wait on this one condition, so waking just one could wake a thread
    // that may not run the event.
    threads_->work.notify_all();
    return e->seq;
  }
  Event* e = Fill(NewEvent(), delay, std::move(fn), cpu, irql, name, device);
  if (delay == 0) {
    lane_.push_back({e->when, e->seq, e});
  } else {
    queue_.push_back({e->when, e->seq, e});
    std::push_heap(queue_.begin(), queue_.end(), Later{});
  }
  return e->seq;
}

Event* EventLoop::Fill(Event* e, Micros delay, Task&& fn, unsigned cpu, uint8_t irql, const char* name, bool device) {
  e->when = Now() + delay;
  // Besides being the id, this breaks ties between events due at the same time: the one scheduled
  // first runs first.
  e->seq = next_seq_++;
  e->cpu = cpu;
  e->irql = irql;
  e->device = device;
  e->name = name;
  e->fn = std::move(fn);
  return e;
}

// Something must be queued; callers check QueueEmpty first.
Event* EventLoop::PopNext() { return LaneFirst() ? PopLane() : PopHeap(); }

// Taking from the front only moves lane_head_, so entries before it are spent and their events may
// already be reused.
Event* EventLoop::PopLane() {
  Event* e = lane_[lane_head_++].event;
  if (LaneEmpty()) {
    lane_.clear();
    // Spent entries are dropped once there are 1024 and they make up half of the lane. With 3000
    // entries that happens at head 1500, so the cost of moving the rest is spread over many pops.
    lane_head_ = 0;
  } else if (lane_head_ >= 1024 && lane_head_ * 2 >= lane_.size()) {
    lane_.erase(lane_.begin(), lane_.begin() + static_cast<std::ptrdiff_t>(lane_head_));
    lane_head_ = 0;
  }
  return e;
}

Event* EventLoop::PopHeap() {
  std::pop_heap(queue_.begin(), queue_.end(), Later{});
  Event* e = queue_.back().event;
  queue_.pop_back();
  return e;
}

// Moves the live lane entries into the heap with their time and sequence number unchanged, so that
// Stall and RunThreaded have one container to look through.
void EventLoop::SpillLane() {
  if (LaneEmpty()) return;
  for (size_t i = lane_head_; i < lane_.size(); ++i) {
    queue_.push_back(lane_[i]);
    std::push_heap(queue_.begin(), queue_.end(), Later{});
  }
  lane_.clear();
  lane_head_ = 0;
}

namespace {
// Erasing from the middle breaks the heap order, hence the rebuild. When the id is not found,
// neither the heap nor *event changes.
bool CancelIn(std::vector<EventLoop::Queued>& heap, uint64_t id, Event** event) {
  auto it = std::find_if(heap.begin(), heap.end(), [id](const EventLoop::Queued& q) { return q.seq == id; });
  if (it == heap.end()) return false;
  *event = it->event;
  heap.erase(it);
  std::make_heap(heap.begin(), heap.end(), EventLoop::Later{});
  return true;
}
}  // namespace

// False means the id is unknown, has run or is running now: an event leaves its queue before its
// function starts.
bool EventLoop::Cancel(uint64_t id) {
  Event* e = nullptr;
  if (ThreadedRunActive()) {
    std::lock_guard<std::mutex> lock(threads_->mutex);
    for (auto& lane : threads_->lanes)
      if (CancelIn(lane, id, &e)) break;
    if (e) Recycle(e);
    return e != nullptr;
  }
  if (!CancelIn(queue_, id, &e)) {
    // Starts at lane_head_, because a spent entry still shows its old id but no longer owns its
    // event.
    auto it = std::find_if(lane_.begin() + static_cast<std::ptrdiff_t>(lane_head_), lane_.end(),
                           [id](const Queued& q) { return q.seq == id; });
    if (it == lane_.end()) return false;
    e = it->event;
    lane_.erase(it);
  }
  Recycle(e);
  return true;
}

bool EventLoop::Pending(uint64_t id) const {
  auto in = [id](const std::vector<Queued>& heap) {
    return std::any_of(heap.begin(), heap.end(), [id](const Queued& q) { return q.seq == id; });
  };
  if (ThreadedRunActive()) {
    std::lock_guard<std::mutex> lock(threads_->mutex);
    return std::any_of(threads_->lanes.begin(), threads_->lanes.end(), in);
  }
  return in(queue_) || std::any_of(lane_.begin() + static_cast<std::ptrdiff_t>(lane_head_), lane_.end(),
                                   [id](const Queued& q) { return q.seq == id; });
}

size_t EventLoop::PendingCount() const {
  // A lane of 5 entries with head 2 counts as 3.
  if (!ThreadedRunActive()) return queue_.size() + (lane_.size() - lane_head_);
  std::lock_guard<std::mutex> lock(threads_->mutex);
  size_t n = 0;
  for (const auto& lane : threads_->lanes) n += lane.size();
  return n;
}

// Deals out processors in turn: with 4 processors a counter of 6 gives processor 2.
unsigned EventLoop::NextProcessor() { return rr_cpu_.fetch_add(1, std::memory_order_relaxed) % processors_; }

void EventLoop::RunOn(unsigned cpu, uint8_t irql, const std::function<void()>& fn) {
  if (OnProcessorThread()) {
    // A processor thread stays on its processor.
    if (cpu != seat_.cpu) Fail("RunOn processor %u from the thread of processor %u in a threaded run", cpu, seat_.cpu);
    // Uses the slot, not the processor number, because device work keeps its level in the extra
    // slot.
    const uint8_t saved_irql = cpus_[seat_.slot].irql;
    cpus_[seat_.slot].irql = irql;
    fn();
    cpus_[seat_.slot].irql = saved_irql;
    return;
  }
  LoopScope scope(this);
  unsigned saved_cpu = current_cpu_;
  // The saved processor and level are put back after fn, so calls may nest.
  current_cpu_ = cpu < processors_ ? cpu : 0;
  uint8_t saved_irql = cpus_[current_cpu_].irql;
  cpus_[current_cpu_].irql = irql;
  fn();
  cpus_[current_cpu_].irql = saved_irql;
  current_cpu_ = saved_cpu;
}

// Runs an event taken off the queue where it lies, then gives it back to the pool. Only this
// thread runs the loop here (threaded runs count their events themselves), so the clock and the
// count move without atomic read-modify-writes.
void EventLoop::Run(Event* e) {
  // An overdue event runs at the present time: one due at 100 and run at 130 leaves the clock at
  // 130.
  if (e->when > Now()) now_.store(e->when, std::memory_order_relaxed);
  events_run_.store(events_run_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  events_run_in_process_.store(events_run_in_process_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  LoopScope scope(this);
  const unsigned saved_cpu = current_cpu_;
  current_cpu_ = e->cpu < processors_ ? e->cpu : 0;
  const uint8_t saved_irql = cpus_[current_cpu_].irql;
  cpus_[current_cpu_].irql = e->irql;
  e->fn();
  Recycle(e);
  cpus_[current_cpu_].irql = saved_irql;
  current_cpu_ = saved_cpu;
}

bool EventLoop::RunOne() {
  if (QueueEmpty()) return false;
  Run(PopNext());
  return true;
}

// The condition is tested before each event, and so also before the first. A null predicate means
// run until nothing is queued, which counts as success.
bool EventLoop::RunUntil(const std::function<bool()>& predicate, RunLimits limits) {
  if (threaded_) return RunThreaded(predicate, limits, nullptr);
  LoopScope scope(this);
  const Micros deadline = now_ + limits.max_time;
  for (uint64_t n = 0;; ++n) {
    if (predicate && predicate()) return true;
    if (QueueEmpty()) {
      if (!predicate) return true;
      Fail("run went idle at %llu us before its condition held", (unsigned long long)now_);
      return false;
    }
    const bool lane = LaneFirst();
    const Queued& next = lane ? lane_[lane_head_] : queue_.front();
    // Tested only with an event waiting: under a bound of 3, a run that goes idle after its third
    // event passes, and a fourth event fails it.
    if (n >= limits.max_events) [[unlikely]] {
      Fail("run passed its bound of %llu events at %llu us (next event '%s')",
           (unsigned long long)limits.max_events, (unsigned long long)Now(), NameOf(next.event));
      return false;
    }
    if (next.when > deadline) [[unlikely]] {
      Fail("run passed its bound of %llu us of virtual time (next event '%s' at %llu us)",
           (unsigned long long)limits.max_time, NameOf(next.event), (unsigned long long)next.when);
      return false;
    }
    Run(lane ? PopLane() : PopHeap());
  }
}

bool EventLoop::RunUntilIdle(RunLimits limits) { return RunUntil(nullptr, limits); }

// Events due exactly at the end still run, including those scheduled on the way. On success the
// clock stands at the end even if the queue emptied earlier; on failure it stays where it was.
bool EventLoop::RunFor(Micros duration, RunLimits limits) {
  const Micros end = now_ + duration;
  if (threaded_) return RunThreaded(nullptr, limits, &end);
  LoopScope scope(this);
  for (uint64_t n = 0; !QueueEmpty() && NextQueued().when <= end; ++n) {
    if (n >= limits.max_events) {
      Fail("run passed its bound of %llu events at %llu us (next event '%s')",
           (unsigned long long)limits.max_events, (unsigned long long)now_, NameOf(NextQueued().event));
      return false;
    }
    RunOne();
  }
  if (now_ < end) now_ = end;
  return true;
}

// Runs other events from inside the current one while virtual time passes.
void EventLoop::Stall(Micros us) {
  if (OnProcessorThread()) {
    StallThreaded(us);
    return;
  }
  const Micros end = now_ + us;
  const unsigned me = current_cpu_;
  const bool passive = cpus_[me].irql == 0;
  // Each level nests event functions on this thread's stack; from the ninth on, a stall only moves
  // the clock.
  if (stall_depth_ < 8) {
    ++stall_depth_;
    // Interrupts and DPCs of the stalling processor preempt it too while it runs at passive level.
    auto eligible = [&](const Queued& q) {
      const Event* e = q.event;
      // Device work may always run. Above passive level nothing else may; at passive level other
      // processors' events may too.
      return q.when <= end && (e->device || (passive && (e->cpu != me || e->irql > 0)));
    };
    for (;;) {
      // The earliest event that may run during this stall.
      SpillLane();
      // A plain search, because the top of the heap may be an event that is not eligible.
      auto best = queue_.end();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!eligible(*it)) continue;
        if (best == queue_.end() || it->when < best->when || (it->when == best->when && it->seq < best->seq))
          best = it;
      }
      if (best == queue_.end()) break;
      Event* e = best->event;
      queue_.erase(best);
      std::make_heap(queue_.begin(), queue_.end(), Later{});
      Run(e);
    }
    --stall_depth_;
  }
  // The clock may already be past the end: if a stall from 100 to 110 runs an event at 105 that
  // stalls for 20, it stands at 125 and is not pulled back.
  if (now_ < end) now_ = end;
}

constinit thread_local EventLoop* t_current_loop = nullptr;

EventLoop& Loop() {
  if (!t_current_loop) {
    Fail("a kernel routine was called with no emulated server running on this thread");
    // Reached only when the failure handler returns; it gives the caller a valid one-processor
    // loop, shared by all threads in this state.
    static EventLoop fallback(1);
    return fallback;
  }
  return *t_current_loop;
}

void FailIrql(uint8_t current, uint8_t level, const char* routine, bool exactly) {
  if (exactly)
    Fail("%s called at level %u, must be %u", routine, current, level);
  else
    Fail("%s called at level %u, above %u", routine, current, level);
}

}  // namespace kern
