// Timed actions with catch-up on access.
#include "device_timers.h"

#include "devices/ahci_hba.h"

namespace dev::ahci {

DeviceTimers::DeviceTimers(kern::EventLoop* loop, std::string name)
    : loop_(loop), name_(std::move(name)), alive_(std::make_shared<DeviceTimers*>(this)) {}

DeviceTimers::~DeviceTimers() = default;

DeviceTimers::Handle DeviceTimers::After(kern::Micros delay, std::function<void()> fn) {
  if (delay == kAhciNever) return {};
  Handle h{loop_->Now() + delay, next_id_++};
  actions_.emplace(std::make_pair(h.when, h.id), std::move(fn));
  std::weak_ptr<DeviceTimers*> weak = alive_;
  loop_->Schedule(
      delay,
      [weak] {
        if (auto self = weak.lock()) (*self)->CatchUp();
      },
      kern::kAnyProcessor, 0, name_);
  return h;
}

void DeviceTimers::Cancel(Handle* handle) {
  if (*handle) actions_.erase({handle->when, handle->id});
  *handle = {};
}

void DeviceTimers::CatchUp() {
  if (running_) return;  // an action reached back into the model (an interrupt wire)
  running_ = true;
  while (!actions_.empty() && actions_.begin()->first.first <= loop_->Now()) {
    auto fn = std::move(actions_.begin()->second);
    actions_.erase(actions_.begin());
    fn();
  }
  running_ = false;
}

}  // namespace dev::ahci
