// Timed actions with catch-up on access.
#include "device_timers.h"

#include <algorithm>
#include <functional>

#include "devices/ahci_hba.h"

namespace dev::ahci {

// After() puts an action in a reusable slot and its due time in a heap, then makes sure a loop
// event comes no later than that. That event and CatchUp() both lead to RunDue(), which pops the
// heap while its top is due. Heap entries name their slot by number and generation, so a cancel
// touches the slot alone. first_due_ mirrors the heap's top and needs NoteFirst() after every
// change to the heap.
DeviceTimers::DeviceTimers(kern::EventLoop* loop, std::string name) : loop_(loop), name_(std::move(name)) {}

DeviceTimers::~DeviceTimers() {
  for (const Wakeup& w : wakeups_) loop_->Cancel(w.event);
}

void DeviceTimers::Wake(kern::Micros when) {
  // With an event standing at 50, a call for 60 adds nothing: Woken() runs at 50 and wakes again
  // for whatever is then first.
  for (const Wakeup& w : wakeups_)
    if (w.when <= when) return;
  const kern::Micros now = loop_->Now();
  wakeups_.push_back({when, loop_->Schedule(when > now ? when - now : 0, [this] { Woken(); }, kern::kAnyProcessor, 0,
                                            "device timer")});
}

void DeviceTimers::Woken() {
  const kern::Micros now = loop_->Now();
  for (auto it = wakeups_.begin(); it != wakeups_.end(); ++it)
    if (it->when <= now) {
      wakeups_.erase(it);
      break;
    }
  CatchUp();
  if (!due_.empty()) Wake(due_.front().when);
}

DeviceTimers::Handle DeviceTimers::After(kern::Micros delay, kern::Task fn) {
  if (delay == kAhciNever) return {};
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  // A new generation makes old handles and heap entries for this slot stale. It is also the id's
  // upper half: slot 3 in generation 2 gives 0x200000003.
  ++s.generation;
  s.armed = true;
  s.fn = std::move(fn);
  const kern::Micros when = loop_->Now() + delay;
  due_.push_back({when, next_order_++, slot, s.generation});
  std::push_heap(due_.begin(), due_.end(), std::greater<>{});
  NoteFirst();
  Wake(when);
  return {when, uint64_t(s.generation) << 32 | slot};
}

DeviceTimers::Slot* DeviceTimers::Armed(uint64_t id) {
  const uint32_t slot = static_cast<uint32_t>(id), generation = static_cast<uint32_t>(id >> 32);
  if (!id || slot >= slots_.size()) return nullptr;
  Slot& s = slots_[slot];
  return s.armed && s.generation == generation ? &s : nullptr;
}

void DeviceTimers::Disarm(uint32_t slot) {
  slots_[slot].armed = false;
  slots_[slot].fn.Reset();
  free_slots_.push_back(slot);
}

void DeviceTimers::Cancel(Handle* handle) {
  if (Armed(handle->id)) Disarm(static_cast<uint32_t>(handle->id));
  *handle = {};
}

bool DeviceTimers::Pending(const Handle& handle) const {
  return const_cast<DeviceTimers*>(this)->Armed(handle.id) != nullptr;
}

void DeviceTimers::RunDue() {
  if (running_) return;  // an action reached back into the model (an interrupt wire)
  running_ = true;
  while (!due_.empty() && due_.front().when <= loop_->Now()) {
    const Due d = due_.front();
    std::pop_heap(due_.begin(), due_.end(), std::greater<>{});
    due_.pop_back();
    NoteFirst();
    Slot& s = slots_[d.slot];
    if (!s.armed || s.generation != d.generation) continue;  // cancelled
    // The action is moved out and its slot freed before the call, since fn may call After(), which
    // can reuse the slot or grow slots_ and leave s dangling.
    kern::Task fn = std::move(s.fn);
    Disarm(d.slot);
    fn();
  }
  running_ = false;
}

void DeviceTimers::CancelAll() {
  due_.clear();
  NoteFirst();
  free_slots_.clear();
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    slots_[i].armed = false;
    slots_[i].fn.Reset();
    free_slots_.push_back(i);
  }
}

}  // namespace dev::ahci
