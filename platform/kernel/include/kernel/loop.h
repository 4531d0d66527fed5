// The deterministic event loop of one emulated server: a virtual clock in microseconds, events
// ordered by time then by insertion, virtual processors, interrupt request levels, bounded runs,
// the debug sink and the failure hook that every stand-in reports misuse through. A loop can also
// run threaded: its processors' events then run on real threads, one per processor.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kern {

using Micros = uint64_t;
constexpr unsigned kAnyProcessor = ~0u;

// Misuse of a stand-in (a wild DMA access, a lock pairing error, a double completion ...) is
// reported here. The default handler prints and aborts; tests install their own. When the
// handler returns, the stand-in refuses the operation and goes on.
using FailureHandler = std::function<void(const std::string& message)>;
void SetFailureHandler(FailureHandler handler);
FailureHandler GetFailureHandler();
[[gnu::format(printf, 1, 2)]] void Fail(const char* format, ...);

// Debug output of drivers (DbgPrint) and stand-ins. The sink gets whole formatted messages.
using DebugSink = std::function<void(const std::string& text)>;
void SetDebugSink(DebugSink sink);
void DebugWrite(const std::string& text);
// Formats with the driver conventions: %I64x, %I64u, %I64d, %0NI64x; l and h modifiers are
// 32- and 16-bit as on the drivers' platform; %p, %s, %c, %x, %X, %d, %u, %S (wide text).
std::string FormatDriverString(const char* format, va_list args);

struct RunLimits {
  uint64_t max_events = 10'000'000;
  Micros max_time = 3600ull * 1'000'000;  // virtual time a run may cover
};

// A callable an event runs. Closures of up to kInline bytes live inside it, so scheduling one
// allocates nothing; larger ones are kept on the heap. A closure that may be copied byte for byte
// (most capture pointers and numbers) moves without a call.
class Task {
 public:
  static constexpr size_t kInline = 48;
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) {  // NOLINT: any callable converts, as std::function does
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      new (storage_) Fn(std::forward<F>(f));
      ops_ = &kInlineOps<Fn>;
    } else {
      *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(f));
      ops_ = &kHeapOps<Fn>;
    }
  }
  Task(Task&& other) noexcept { Take(other); }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Reset();
      Take(other);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Reset(); }
  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->run(storage_); }
  void Reset() {
    if (ops_ && ops_->destroy) ops_->destroy(storage_);
    ops_ = nullptr;
  }

 private:
  struct Ops {
    void (*run)(void*);
    void (*move)(void* from, void* to);  // constructs at `to`, leaves `from` destroyed; null: copy the bytes
    void (*destroy)(void*);               // null: nothing to destroy
  };
  template <class Fn>
  static constexpr Ops kInlineOps = {
      [](void* p) { (*static_cast<Fn*>(p))(); },
      std::is_trivially_copyable_v<Fn> ? nullptr
                                       : +[](void* from, void* to) {
                                           new (to) Fn(std::move(*static_cast<Fn*>(from)));
                                           static_cast<Fn*>(from)->~Fn();
                                         },
      std::is_trivially_destructible_v<Fn> ? nullptr : +[](void* p) { static_cast<Fn*>(p)->~Fn(); }};
  template <class Fn>
  static constexpr Ops kHeapOps = {
      [](void* p) { (**static_cast<Fn**>(p))(); }, nullptr, [](void* p) { delete *static_cast<Fn**>(p); }};
  void Take(Task& other) {
    ops_ = other.ops_;
    if (ops_) {
      if (ops_->move)
        ops_->move(other.storage_, storage_);
      else
        std::memcpy(storage_, other.storage_, kInline);
    }
    other.ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

struct Event {
  Micros when = 0;
  uint64_t seq = 0;
  unsigned cpu = 0;
  uint8_t irql = 0;
  bool device = false;  // device-model work: it needs no processor
  const char* name = nullptr;  // for messages about the run; a literal
  Task fn;
  Event* next_free = nullptr;
};

// Firmware variable access that ExGet/SetFirmwareEnvironmentVariable route through; the
// emulated server fills it in its loop. Statuses are NTSTATUS values.
struct FirmwareVariableAccess {
  std::function<int32_t(const std::string& name, const uint8_t guid[16], void* value, uint32_t* length,
                        uint32_t* attributes)>
      get;
  std::function<int32_t(const std::string& name, const uint8_t guid[16], const void* value, uint32_t length,
                        uint32_t attributes)>
      set;
};

class EventLoop {
 public:
  explicit EventLoop(unsigned processors = 4, uint64_t seed = 1);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Micros Now() const { return now_.load(std::memory_order_relaxed); }
  unsigned ProcessorCount() const { return processors_; }
  unsigned CurrentProcessor() const { return seat_.loop == this ? seat_.cpu : current_cpu_; }
  uint8_t CurrentIrql() const { return cpus_[Slot()].irql; }
  void SetIrql(uint8_t irql) { cpus_[Slot()].irql = irql; }
  bool InterruptsEnabled() const { return cpus_[Slot()].interrupts_enabled; }
  void SetInterruptsEnabled(bool on) { cpus_[Slot()].interrupts_enabled = on; }
  std::mt19937_64& Random() { return rng_; }
  uint64_t Seed() const { return seed_; }

  // Schedules fn at Now() + delay on a processor (kAnyProcessor: the current one) at a level.
  // Returns an id for Cancel. Events come from a pool: in steady state none is allocated.
  uint64_t Schedule(Micros delay, Task fn, unsigned cpu = kAnyProcessor, uint8_t irql = 0,
                    const char* name = nullptr) {
    return Add(delay, std::move(fn), cpu, irql, name, false);
  }
  // Device-model work (a command finishing, a link coming up): it runs on its own, so it also
  // runs while any processor stalls, at any level. It must not call driver code directly; it
  // raises interrupts, which the port delivers as processor events.
  uint64_t ScheduleDevice(Micros delay, Task fn, const char* name = nullptr, unsigned cpu = kAnyProcessor) {
    return Add(delay, std::move(fn), cpu, 0, name, true);
  }
  bool Cancel(uint64_t id);
  bool Pending(uint64_t id) const;
  size_t PendingCount() const;
  // Next processor in round-robin order: spreads host requests.
  unsigned NextProcessor();

  // Runs the earliest event. Returns false when none is queued.
  bool RunOne();
  // Bounded runs: on passing a bound they report through Fail() and return false.
  bool RunUntilIdle(RunLimits limits = {});
  bool RunUntil(const std::function<bool()>& predicate, RunLimits limits = {});
  bool RunFor(Micros duration, RunLimits limits = {});

  // Moves the clock forward. Events that fall due meanwhile run at the next RunOne.
  void Advance(Micros us) { now_ += us; }

  // Threaded runs. While set, RunUntil, RunUntilIdle and RunFor run each processor's events on a
  // thread of its own: events due at one virtual time run at once on all processors, the clock
  // moves on once none is left to run at that time (a stalling processor waits for the clock),
  // device work runs one event at a time on any of them, and the condition of RunUntil is checked
  // whenever the processors are all waiting. Outside such runs the loop is the one-threaded loop.
  // Shared state of the stand-ins is changed under the platform lock (below).
  void SetThreaded(bool on);
  bool Threaded() const { return threaded_; }
  // False while no loop of the process runs threaded: then the platform lock has nothing to guard.
  static bool AnyThreaded() { return threaded_loops_.load(std::memory_order_relaxed) != 0; }
  // True on a thread that runs this loop's events in a threaded run.
  bool OnProcessorThread() const { return seat_.loop == this; }
  // A processor busy-waits: the clock moves forward; device work due meanwhile runs, and while the
  // staller is at passive level (it holds no spin lock) so do events due on other processors and
  // the interrupts and DPCs of its own, as on a real machine. Its other events wait until it is free.
  void Stall(Micros us);

  // Runs fn as if on processor cpu at a level (used by stand-ins to enter driver code).
  void RunOn(unsigned cpu, uint8_t irql, const std::function<void()>& fn);

  uint64_t EventsRun() const { return events_run_.load(std::memory_order_relaxed); }
  // Events run by every loop of the process so far: a watchdog on another thread tells from it
  // that some loop still moves, without reaching into a loop that a restart may be replacing.
  static uint64_t EventsRunInProcess() { return events_run_in_process_.load(std::memory_order_relaxed); }

  // The platform lock of a threaded loop (see PlatformLock).
  void LockPlatform();
  void UnlockPlatform();
  unsigned ReleasePlatform();  // all levels this thread holds; returns how many
  void RetakePlatform(unsigned levels);

  // What the emulated server plugs into its loop for the kernel routines.
  FirmwareVariableAccess firmware;
  // Per-server state of other stand-ins (the port driver, the host side ...), by key.
  template <class T>
  T& Attachment(const std::string& key) {
    auto& slot = attachments_[key];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }
  void DropAttachment(const std::string& key) { attachments_.erase(key); }

 private:
  struct Cpu {
    uint8_t irql = 0;
    bool interrupts_enabled = true;
  };

 public:
  // The queue holds an event's time and order beside it, so keeping the heap reads no event.
  struct Queued {
    Micros when;
    uint64_t seq;
    Event* event;
  };
  struct Later {
    bool operator()(const Queued& a, const Queued& b) const {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
  };
  struct Threads;  // the state of threaded runs

 private:
  // Where a processor thread of a threaded run stands: its loop, the processor it reports and the
  // state slot (level, interrupts) it works in: its own processor's, or the device slot.
  struct Seat {
    EventLoop* loop = nullptr;
    unsigned cpu = 0;
    unsigned slot = 0;
    unsigned worker = 0;
  };
  unsigned Slot() const { return seat_.loop == this ? seat_.slot : current_cpu_; }
  uint64_t Add(Micros delay, Task&& fn, unsigned cpu, uint8_t irql, const char* name, bool device);
  Event* Fill(Event* e, Micros delay, Task&& fn, unsigned cpu, uint8_t irql, const char* name, bool device);
  Event* NewEvent() {
    if (!free_) [[unlikely]] GrowPool();
    Event* e = free_;
    free_ = e->next_free;
    return e;
  }
  void Recycle(Event* e) {
    e->fn.Reset();
    e->next_free = free_;
    free_ = e;
  }
  void GrowPool();
  void Run(Event* e);
  bool RunThreaded(const std::function<bool()>& predicate, RunLimits limits, const Micros* end);
  void StallThreaded(Micros us);
  void WorkerMain(unsigned worker);
  void Serve(std::unique_lock<std::mutex>& lock, unsigned worker, bool stalling);
  // A threaded run is going on (only ever while the loop is set threaded).
  bool ThreadedRunActive() const { return threaded_ && ThreadedRunGoing(); }
  bool ThreadedRunGoing() const;
  static constinit thread_local Seat seat_;
  std::vector<Queued> queue_;  // a heap ordered by Later
  // Events added with no delay outside threaded runs, in the order they came. Their time and
  // order only grow, so the lane stays sorted without a heap: the next event is the earlier of
  // its head and the heap's top, the same one the heap alone would give.
  std::vector<Queued> lane_;
  size_t lane_head_ = 0;
  bool LaneEmpty() const { return lane_head_ == lane_.size(); }
  bool QueueEmpty() const { return queue_.empty() && LaneEmpty(); }
  bool LaneFirst() const { return !LaneEmpty() && (queue_.empty() || Later{}(queue_.front(), lane_[lane_head_])); }
  const Queued& NextQueued() const { return LaneFirst() ? lane_[lane_head_] : queue_.front(); }
  Event* PopNext();
  Event* PopLane();  // the lane's head, when it comes first
  Event* PopHeap();  // the heap's top, when it comes first
  void SpillLane();  // moves the lane's events into the heap (for the walks that read the heap alone)
  std::vector<std::unique_ptr<Event[]>> slabs_;
  Event* free_ = nullptr;
  unsigned processors_;
  std::vector<Cpu> cpus_;  // one per processor, then the device slot of threaded runs
  std::atomic<Micros> now_{0};
  uint64_t next_seq_ = 1;
  std::atomic<uint64_t> events_run_{0};
  unsigned current_cpu_ = 0;
  std::atomic<unsigned> rr_cpu_{0};
  unsigned stall_depth_ = 0;
  bool threaded_ = false;
  static std::atomic<unsigned> threaded_loops_;  // counted before threaded_ is set, after it is cleared
  static std::atomic<uint64_t> events_run_in_process_;
  std::unique_ptr<Threads> threads_;
  // The platform lock: a mutex this thread may hold several times over.
  std::mutex platform_;
  std::atomic<std::thread::id> platform_owner_{};
  unsigned platform_depth_ = 0;
  uint64_t seed_;
  std::mt19937_64 rng_;
  std::map<std::string, std::shared_ptr<void>> attachments_;
};

// The loop the current thread works in: every kernel routine the drivers call reaches it.
extern constinit thread_local EventLoop* t_current_loop;
inline EventLoop* CurrentLoop() { return t_current_loop; }
EventLoop& Loop();  // fails when no loop is current
class LoopScope {
 public:
  explicit LoopScope(EventLoop* loop) : previous_(t_current_loop) { t_current_loop = loop; }
  ~LoopScope() { t_current_loop = previous_; }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  EventLoop* previous_;
};

// Shared state of the stand-ins (the port driver, device models, the DMA registry) is changed only
// under the platform lock of a threaded loop; driver code never runs holding it. A stand-in takes
// it where driver code enters it, and gives it up wholly around calls into driver code and while
// it waits (a spin lock another processor holds, a stall). Nothing is taken off a threaded loop.
// Register routines take it on every access: with no threaded loop about, it costs one load.
class PlatformLock {
 public:
  PlatformLock() : loop_(EventLoop::AnyThreaded() ? Take() : nullptr) {}
  ~PlatformLock() {
    if (loop_) loop_->UnlockPlatform();
  }
  PlatformLock(const PlatformLock&) = delete;
  PlatformLock& operator=(const PlatformLock&) = delete;

 private:
  static EventLoop* Take();  // the current loop, locked, when it runs threaded
  EventLoop* loop_;
};
class PlatformUnlock {
 public:
  PlatformUnlock() : loop_(nullptr), levels_(0) {
    if (EventLoop::AnyThreaded()) Release();
  }
  ~PlatformUnlock() {
    if (levels_) loop_->RetakePlatform(levels_);
  }
  PlatformUnlock(const PlatformUnlock&) = delete;
  PlatformUnlock& operator=(const PlatformUnlock&) = delete;

 private:
  void Release();
  EventLoop* loop_;
  unsigned levels_;
};

// Level checks the stand-ins use where the platform requires a level.
[[gnu::cold]] void FailIrql(uint8_t current, uint8_t level, const char* routine, bool exactly);
inline void AssertIrqlAtMost(uint8_t level, const char* routine) {
  const EventLoop* loop = CurrentLoop();
  if (loop && loop->CurrentIrql() > level) [[unlikely]] FailIrql(loop->CurrentIrql(), level, routine, false);
}
inline void AssertIrqlExactly(uint8_t level, const char* routine) {
  const EventLoop* loop = CurrentLoop();
  if (loop && loop->CurrentIrql() != level) [[unlikely]] FailIrql(loop->CurrentIrql(), level, routine, true);
}

}  // namespace kern
