// Timed actions of a device model on the server's virtual clock. A loop event stands ready for
// the earliest action, and CatchUp() runs every action that is due at once: a register access
// calls it first, so a driver that polls with the processor stalled (no events running) still
// sees the device move on as the clock does. Actions and their slots are reused: arming one
// allocates nothing once the model has run a while.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/loop.h"

namespace dev::ahci {

class DeviceTimers {
 public:
  struct Handle {
    kern::Micros when = 0;
    uint64_t id = 0;  // 0: none
    explicit operator bool() const { return id != 0; }
  };

  DeviceTimers(kern::EventLoop* loop, std::string name);
  ~DeviceTimers();
  DeviceTimers(const DeviceTimers&) = delete;
  DeviceTimers& operator=(const DeviceTimers&) = delete;

  kern::Micros Now() const { return loop_->Now(); }
  const kern::EventLoop* loop() const { return loop_; }
  // Runs fn after delay microseconds (kAhciNever: never, and returns no handle).
  Handle After(kern::Micros delay, kern::Task fn);
  // Cancels a pending action; clears the handle. Cancelling a finished one does nothing.
  void Cancel(Handle* handle);
  bool Pending(const Handle& handle) const;
  // Runs every action whose time has come, in time order.
  void CatchUp() {
    if (ActionDue()) RunDue();
  }
  // An action's time has come: an access must catch up before it reads or changes state.
  bool ActionDue() const { return first_due_ <= loop_->Now(); }
  // The earliest due time, kept current: a register image answers while the clock is before it.
  const kern::Micros* first_due() const { return &first_due_; }
  void CancelAll();

 private:
  struct Slot {
    uint32_t generation = 0;
    bool armed = false;
    kern::Task fn;
  };
  struct Due {
    kern::Micros when;
    uint64_t order;
    uint32_t slot, generation;
    bool operator>(const Due& o) const { return when != o.when ? when > o.when : order > o.order; }
  };
  Slot* Armed(uint64_t id);
  void RunDue();
  void Wake(kern::Micros when);  // a loop event at `when` unless one comes no later
  void Woken();
  void Disarm(uint32_t slot);

  kern::EventLoop* loop_;
  kern::Micros first_due_ = ~kern::Micros{0};  // the heap's top, kept for the register path's test
  std::string name_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_slots_;
  std::vector<Due> due_;  // a min-heap; entries of cancelled actions are skipped when they come up
  void NoteFirst() { first_due_ = due_.empty() ? ~kern::Micros{0} : due_.front().when; }
  uint64_t next_order_ = 1;
  bool running_ = false;
  struct Wakeup {
    kern::Micros when;
    uint64_t event;
  };
  std::vector<Wakeup> wakeups_;  // loop events still to come (cancelled when the model goes)
};

}  // namespace dev::ahci
