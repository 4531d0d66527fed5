// Event loop, failure hook and debug sink.
#include "kernel/loop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kern {

namespace {
std::mutex g_hook_mutex;
FailureHandler g_failure_handler;
DebugSink g_debug_sink;
thread_local EventLoop* t_loop = nullptr;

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
  DebugSink sink;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    sink = g_debug_sink;
  }
  if (sink) {
    sink(text);
  } else if (getenv("NV_DEBUG")) {
    fputs(text.c_str(), stderr);
  }
}

EventLoop::EventLoop(unsigned processors, uint64_t seed)
    : cpus_(processors == 0 ? 1 : processors), seed_(seed), rng_(seed) {}

EventLoop::~EventLoop() = default;

Event* EventLoop::NewEvent() {
  if (!free_) {
    constexpr size_t kSlab = 256;
    slabs_.push_back(std::make_unique<Event[]>(kSlab));
    for (size_t i = 0; i < kSlab; ++i) Recycle(&slabs_.back()[i]);
  }
  Event* e = free_;
  free_ = e->next_free;
  return e;
}

void EventLoop::Recycle(Event* e) {
  e->fn.Reset();
  e->next_free = free_;
  free_ = e;
}

uint64_t EventLoop::Add(Micros delay, Task fn, unsigned cpu, uint8_t irql, const char* name, bool device) {
  if (cpu == kAnyProcessor) cpu = current_cpu_;
  if (cpu >= cpus_.size()) {
    Fail("Schedule: processor %u of %zu", cpu, cpus_.size());
    cpu = 0;
  }
  Event* e = NewEvent();
  e->when = now_ + delay;
  e->seq = next_seq_++;
  e->cpu = cpu;
  e->irql = irql;
  e->device = device;
  e->name = name;
  e->fn = std::move(fn);
  queue_.push_back({e->when, e->seq, e});
  std::push_heap(queue_.begin(), queue_.end(), Later{});
  return e->seq;
}

uint64_t EventLoop::Schedule(Micros delay, Task fn, unsigned cpu, uint8_t irql, const char* name) {
  return Add(delay, std::move(fn), cpu, irql, name, false);
}

uint64_t EventLoop::ScheduleDevice(Micros delay, Task fn, const char* name, unsigned cpu) {
  return Add(delay, std::move(fn), cpu, 0, name, true);
}

bool EventLoop::Cancel(uint64_t id) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Queued& q) { return q.seq == id; });
  if (it == queue_.end()) return false;
  Recycle(it->event);
  queue_.erase(it);
  std::make_heap(queue_.begin(), queue_.end(), Later{});
  return true;
}

bool EventLoop::Pending(uint64_t id) const {
  return std::any_of(queue_.begin(), queue_.end(), [id](const Queued& q) { return q.seq == id; });
}

unsigned EventLoop::NextProcessor() {
  unsigned cpu = rr_cpu_;
  rr_cpu_ = (rr_cpu_ + 1) % cpus_.size();
  return cpu;
}

void EventLoop::RunOn(unsigned cpu, uint8_t irql, const std::function<void()>& fn) {
  LoopScope scope(this);
  unsigned saved_cpu = current_cpu_;
  current_cpu_ = cpu < cpus_.size() ? cpu : 0;
  uint8_t saved_irql = cpus_[current_cpu_].irql;
  cpus_[current_cpu_].irql = irql;
  fn();
  cpus_[current_cpu_].irql = saved_irql;
  current_cpu_ = saved_cpu;
}

// Runs an event taken off the queue, then gives it back to the pool.
void EventLoop::Run(Event* e) {
  if (e->when > now_) now_ = e->when;
  ++events_run_;
  LoopScope scope(this);
  const unsigned saved_cpu = current_cpu_;
  current_cpu_ = e->cpu < cpus_.size() ? e->cpu : 0;
  const uint8_t saved_irql = cpus_[current_cpu_].irql;
  cpus_[current_cpu_].irql = e->irql;
  Task fn = std::move(e->fn);
  Recycle(e);
  fn();
  cpus_[current_cpu_].irql = saved_irql;
  current_cpu_ = saved_cpu;
}

bool EventLoop::RunOne() {
  if (queue_.empty()) return false;
  std::pop_heap(queue_.begin(), queue_.end(), Later{});
  Event* e = queue_.back().event;
  queue_.pop_back();
  Run(e);
  return true;
}

bool EventLoop::RunUntil(const std::function<bool()>& predicate, RunLimits limits) {
  LoopScope scope(this);
  const Micros deadline = now_ + limits.max_time;
  for (uint64_t n = 0;; ++n) {
    if (predicate && predicate()) return true;
    if (queue_.empty()) {
      if (!predicate) return true;
      Fail("run went idle at %llu us before its condition held", (unsigned long long)now_);
      return false;
    }
    if (n >= limits.max_events) {
      Fail("run passed its bound of %llu events at %llu us (next event '%s')",
           (unsigned long long)limits.max_events, (unsigned long long)now_, NameOf(queue_.front().event));
      return false;
    }
    if (queue_.front().when > deadline) {
      Fail("run passed its bound of %llu us of virtual time (next event '%s' at %llu us)",
           (unsigned long long)limits.max_time, NameOf(queue_.front().event),
           (unsigned long long)queue_.front().when);
      return false;
    }
    RunOne();
  }
}

bool EventLoop::RunUntilIdle(RunLimits limits) { return RunUntil(nullptr, limits); }

bool EventLoop::RunFor(Micros duration, RunLimits limits) {
  LoopScope scope(this);
  const Micros end = now_ + duration;
  for (uint64_t n = 0; !queue_.empty() && queue_.front().when <= end; ++n) {
    if (n >= limits.max_events) {
      Fail("run passed its bound of %llu events at %llu us (next event '%s')",
           (unsigned long long)limits.max_events, (unsigned long long)now_, NameOf(queue_.front().event));
      return false;
    }
    RunOne();
  }
  if (now_ < end) now_ = end;
  return true;
}

void EventLoop::Stall(Micros us) {
  const Micros end = now_ + us;
  const unsigned me = current_cpu_;
  const bool passive = cpus_[me].irql == 0;
  if (stall_depth_ < 8) {
    ++stall_depth_;
    // Interrupts and DPCs of the stalling processor preempt it too while it runs at passive level.
    auto eligible = [&](const Queued& q) {
      const Event* e = q.event;
      return q.when <= end && (e->device || (passive && (e->cpu != me || e->irql > 0)));
    };
    for (;;) {
      // The earliest event that may run during this stall.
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
  if (now_ < end) now_ = end;
}

EventLoop* CurrentLoop() { return t_loop; }

EventLoop& Loop() {
  if (!t_loop) {
    Fail("a kernel routine was called with no emulated server running on this thread");
    static EventLoop fallback(1);
    return fallback;
  }
  return *t_loop;
}

LoopScope::LoopScope(EventLoop* loop) : previous_(t_loop) { t_loop = loop; }
LoopScope::~LoopScope() { t_loop = previous_; }

void AssertIrqlAtMost(uint8_t level, const char* routine) {
  EventLoop* loop = CurrentLoop();
  if (loop && loop->CurrentIrql() > level)
    Fail("%s called at level %u, above %u", routine, loop->CurrentIrql(), level);
}

void AssertIrqlExactly(uint8_t level, const char* routine) {
  EventLoop* loop = CurrentLoop();
  if (loop && loop->CurrentIrql() != level)
    Fail("%s called at level %u, must be %u", routine, loop->CurrentIrql(), level);
}

}  // namespace kern
