// Timed actions of a device model on the server's virtual clock. Each action is queued on the
// event loop, and CatchUp() runs every action that is due at once: a register access calls it
// first, so a driver that polls with the processor stalled (no events running) still sees the
// device move on as the clock does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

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
  // Runs fn after delay microseconds (kAhciNever: never, and returns no handle).
  Handle After(kern::Micros delay, std::function<void()> fn);
  // Cancels a pending action; clears the handle. Cancelling a finished one does nothing.
  void Cancel(Handle* handle);
  bool Pending(const Handle& handle) const { return handle && actions_.count({handle.when, handle.id}); }
  // Runs every action whose time has come, in time order.
  void CatchUp();
  void CancelAll() { actions_.clear(); }

 private:
  kern::EventLoop* loop_;
  std::string name_;
  std::map<std::pair<kern::Micros, uint64_t>, std::function<void()>> actions_;
  uint64_t next_id_ = 1;
  bool running_ = false;
  std::shared_ptr<DeviceTimers*> alive_;  // loop events hold a weak reference
};

}  // namespace dev::ahci
