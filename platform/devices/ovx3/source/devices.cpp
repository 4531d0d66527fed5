// The devices behind the emulated adapter, the events that tell a driver about them (device
// pages, status changes, topology lists), their removal, and the persistent event log.
#include <algorithm>
#include <cstring>

#include "devices/dma.h"
#include "devices/ovx3.h"
#include "wire.h"

namespace dev {

using namespace ovx3;

namespace {

// Event data as 32-bit words.
std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes) {
  // Rounds the byte count up to whole words: 8 bytes give 2 words, 9 give 3. The words start as
  // zero, so the bytes that pad the last one are zero too.
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

// Page 0 of a device: handle at 8, persistent id at 24, access status at 27, flags at 28, queue
// depth at 34, form at 39, the form's own fields from 40.
constexpr unsigned kPage0Size = 64, kFormSpecific = 40;

}  // namespace

// A zero handle in the configuration asks for the next free one, and a nonzero handle is taken as
// it is. A device already stored under an explicit handle is replaced. The handle in use is
// written back into the stored configuration, because Page0 reports it from there.
uint16_t Ovx3Adapter::AddDevice(const Ovx3DeviceConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Device d;
  d.config = config;
  uint16_t handle = config.handle;
  if (!handle) {
    while (devices_.count(next_handle_)) ++next_handle_;
    // With next_handle_ at 9 and handles 9 and 10 taken, the new device gets 11 and the next
    // search starts at 12.
    handle = next_handle_++;
  }
  d.config.handle = handle;
  // A store passed in stays the caller's and must outlive the device. Otherwise the device owns
  // its own store, and the raw pointer beside it stays good when d is moved into the map, since
  // the move does not relocate the store itself.
  if (config.store) {
    d.store = config.store;
  } else {
    d.own = std::make_unique<DiskStore>(config.sectors, config.sector_size);
    d.store = d.own.get();
  }
  // Timing is resolved on the element inside the map, after the move, and not on the local d,
  // which is about to go away.
  ResolveTiming(devices_[handle] = std::move(d));
  return handle;
}

bool Ovx3Adapter::RemoveDevice(uint16_t handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The device must still be in the map here: TerminateDevice looks it up to drop its work, then
  // marks its outstanding requests as terminated. An unknown handle makes the method return false.
  TerminateDevice(handle);
  return devices_.erase(handle) != 0;
}

DiskStore* Ovx3Adapter::DeviceStore(uint16_t handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = devices_.find(handle);
  // Null for an unknown handle. A store the device owns goes away with the device, so the pointer
  // must not be kept past its removal.
  return it == devices_.end() ? nullptr : it->second.store;
}

std::vector<uint16_t> Ovx3Adapter::DeviceHandles() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint16_t> out;
  for (auto& [handle, d] : devices_) out.push_back(handle);
  return out;
}

std::vector<uint8_t> Ovx3Adapter::Page0(const Device& d) const {
  const Ovx3DeviceConfig& c = d.config;
  std::vector<uint8_t> p(kPage0Size, 0);
  Put16(&p[8], c.handle);
  Put16(&p[24], c.persistent_id);
  p[27] = c.access_status;
  Put16(&p[28], c.flags);
  Put16(&p[34], c.queue_depth);
  // Byte 39 tells the reader how to take the bytes from 40 on, so each case sets the form and its
  // fields together. Offsets below are relative to 40: form + 10 is page byte 50.
  uint8_t* form = &p[kFormSpecific];
  switch (c.kind) {
    case Ovx3DeviceKind::kSas:
    case Ovx3DeviceKind::kSata: {
      p[39] = 0;
      // A negative device_info means "use the default of this kind"; zero or more is reported as
      // given, so a test can also present a zero word.
      uint16_t info = c.device_info >= 0 ? static_cast<uint16_t>(c.device_info)
                                         : (c.kind == Ovx3DeviceKind::kSas ? 0x0101 : 0x0081);
      Put16(form + 10, info);
      break;
    }
    case Ovx3DeviceKind::kNvme:
      p[39] = 1;
      Put16(form + 6, c.pcie_kind);
      form[19] = c.page_shift;
      break;
    case Ovx3DeviceKind::kVirtualDisk:
      p[39] = 2;
      Put16(form + 4, c.depth_word);
      Put16(form + 6, c.group);
      Put16(form + 8, c.low_mib);
      Put16(form + 10, c.high_mib);
      break;
  }
  return p;
}

Ovx3Event Ovx3Adapter::DeviceEvent(uint8_t code, uint16_t handle) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Ovx3Event e;
  e.code = code;
  auto it = devices_.find(handle);
  // An unknown handle gives an event with its code but no data; a known one carries the 64-byte
  // page as 16 words.
  if (it != devices_.end()) e.data = Words(Page0(it->second));
  return e;
}

Ovx3Event Ovx3Adapter::StatusChangeEvent(uint16_t handle, uint8_t reason) const {
  std::vector<uint8_t> data(8, 0);
  // Two words in all: the reason is byte 2 and the handle fills bytes 6 and 7, the rest stays
  // zero.
  data[2] = reason;
  Put16(&data[6], handle);
  Ovx3Event e;
  e.code = 13;
  e.data = Words(data);
  return e;
}

Ovx3Event Ovx3Adapter::TopologyEvent(bool pcie, const std::vector<std::pair<uint16_t, uint8_t>>& entries) const {
  // The two lists differ only in header size, entry size and where the status byte sits. Two
  // entries without pcie take 12 + 2 * 4 = 20 bytes, or 5 words, with the second handle at 16 and
  // its status at 19.
  unsigned first = pcie ? 16 : 12, size = pcie ? 8 : 4, status_at = pcie ? 2 : 3;
  std::vector<uint8_t> data(first + size * entries.size(), 0);
  // The count field is a single byte, so a list should hold no more than 255 entries.
  data[8] = static_cast<uint8_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Put16(&data[first + i * size], entries[i].first);
    data[first + i * size + status_at] = entries[i].second;
  }
  Ovx3Event e;
  e.code = pcie ? 32 : 22;
  e.data = Words(data);
  return e;
}

void Ovx3Adapter::Raise(const Ovx3Event& event) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SendEvent(event);
}

// ---- admin functions about devices ----

void Ovx3Adapter::DoTaskMgmt(const uint8_t* frame) {
  uint16_t handle = 0;
  memcpy(&handle, frame + 10, 2);
  Log("TASK MGMT type " + std::to_string(frame[14]) + " handle " + std::to_string(handle));
  // The type is only logged: whatever it is, all requests of the handle are ended, not just one
  // tag.
  TerminateDevice(handle);  // what the device still had is ended
}

void Ovx3Adapter::DoIoUnitControl(const uint8_t* frame) {
  uint16_t handle = 0;
  memcpy(&handle, frame + 48, 2);
  switch (frame[11]) {
    case 0x04:
      Log("IO UNIT CONTROL time stamp");
      return;
    case 0x10:
      Log("IO UNIT CONTROL remove handle " + std::to_string(handle));
      // Same order as in RemoveDevice: end the requests while the device can still be found, then
      // erase it.
      TerminateDevice(handle);
      devices_.erase(handle);
      return;
    case 0x12:
      Log("IO UNIT CONTROL acknowledge hidden handle " + std::to_string(handle));
      return;
  }
  Log("IO UNIT CONTROL operation " + std::to_string(frame[11]));
}

// PERSISTENT EVENT LOG: true when the reply goes out now (a wait is answered later).
bool Ovx3Adapter::DoPersistentEventLog(const uint8_t* frame, std::vector<uint8_t>* extra) {
  // All zero means log status 0, which is what the actions below return unless they say otherwise.
  extra->assign(8, 0);  // log status at 20
  uint16_t tag = 0;
  memcpy(&tag, frame, 2);
  switch (frame[10]) {
    case 1: {  // sequence numbers: the newest first
      uint64_t address;
      uint32_t length;
      memcpy(&address, frame + 32, 8);
      memcpy(&length, frame + 40, 4);
      uint8_t data[24] = {};
      memcpy(data, &pel_newest_, 4);
      // The newest number fills the first four bytes and the other twenty are zero. A request with
      // a shorter length gets only the front part.
      DmaWrite(name(), address, data, std::min<uint32_t>(length, sizeof data));
      Log("PERSISTENT EVENT LOG sequence numbers");
      return true;
    }
    case 5: {  // wait for an entry from the starting sequence number on
      uint32_t from = 0;
      memcpy(&from, frame + 12, 4);
      Log("PERSISTENT EVENT LOG wait from " + std::to_string(from));
      // An entry that already exists is answered at once. With the newest at 5, a wait from 5
      // returns true, while a wait from 6 is parked and returns false, so AddPelEntry or an abort
      // has to answer it.
      if (from <= pel_newest_) return true;
      pel_wait_tag_ = tag;
      pel_wait_from_ = from;
      return false;
    }
    case 6:  // abort the wait: it ends with log status 1
      Log("PERSISTENT EVENT LOG abort");
      if (pel_wait_tag_ >= 0) {
        std::vector<uint8_t> aborted(8, 0);
        // Index 4 of the extra bytes is the log status that sits at 20 in the reply.
        aborted[4] = 1;
        // The parked wait is answered first under its own tag; returning true then lets the abort
        // request get its own reply.
        Reply(kFnPersistentEventLog, static_cast<uint16_t>(pel_wait_tag_), 0, Ovx3ReplyPlan{}, kDescAddress, aborted);
        pel_wait_tag_ = -1;
      }
      return true;
  }
  Log("PERSISTENT EVENT LOG action " + std::to_string(frame[10]));
  return true;
}

void Ovx3Adapter::AddPelEntry() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++pel_newest_;
  // A negative tag means that nobody waits. A wait from 7 stays parked when the newest becomes 6
  // and is answered when it becomes 7.
  if (pel_wait_tag_ < 0 || pel_wait_from_ > pel_newest_) return;
  Reply(kFnPersistentEventLog, static_cast<uint16_t>(pel_wait_tag_), 0, Ovx3ReplyPlan{}, kDescAddress,
        std::vector<uint8_t>(8, 0));
  // Clearing the tag keeps the next entry from answering the same wait twice.
  pel_wait_tag_ = -1;
}

uint32_t Ovx3Adapter::pel_newest() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pel_newest_;
}

}  // namespace dev
