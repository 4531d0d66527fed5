// The adapter's configuration pages (CONFIG), the host diagnostic buffers it is lent (DIAG BUFFER
// POST and RELEASE, the records it writes into them, the status event) and the upload of its own
// text trace (DIAG BUFFER UPLOAD).
#include <algorithm>
#include <cstring>

#include "devices/dma.h"
#include "devices/ovx3.h"
#include "wire.h"

namespace dev {

using namespace ovx3;

namespace {

uint32_t PageKey(uint8_t type, uint8_t number, uint8_t action) {
  // Packs the three bytes into one map key: type 1, number 2, action 3 give 0x010203, so no two
  // combinations share a key.
  return static_cast<uint32_t>(type) << 16 | static_cast<uint32_t>(number) << 8 | action;
}

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

constexpr unsigned kMfgTracerAt = 112, kMfgTracerLength = 32, kMfgPageSize = 160;
constexpr unsigned kPage2Entries = 32, kTriggerSize = 16;
constexpr unsigned kUploadHead = 4096;

}  // namespace

// ---- pages ----

Ovx3Page Ovx3Adapter::ManufacturingPage0(const std::string& tracer) {
  Ovx3Page page;
  page.bytes = Zeros(kMfgPageSize);
  // Text longer than 32 bytes is cut, and then no zero byte follows it inside the field; shorter
  // text is followed by the zeros of the page.
  memcpy(page.bytes.data() + kMfgTracerAt, tracer.data(), std::min<size_t>(tracer.size(), kMfgTracerLength));
  return page;
}

Ovx3Page Ovx3Adapter::DriverPage1(const Ovx3DiagSizes& sizes) {
  Ovx3Page page;
  page.bytes = Zeros(32);
  const uint16_t fields[6] = {sizes.trace_max, sizes.trace_min, sizes.trace_decrement,
                              sizes.firmware_max, sizes.firmware_min, sizes.firmware_decrement};
  // Each offset belongs to the field at the same index above. The two groups of three are not
  // adjacent: the 16 bits at 0x16 stay zero.
  const unsigned at[6] = {0x10, 0x12, 0x14, 0x18, 0x1A, 0x1C};
  for (int i = 0; i < 6; ++i) Put16(page.bytes.data() + at[i], fields[i]);
  return page;
}

Ovx3Page Ovx3Adapter::DriverPage2(uint64_t global_mask, const std::vector<Ovx3Trigger>& triggers, int count) {
  Ovx3Page page;
  // The page grows with the list: three triggers take 32 + 3 * 16 = 80 bytes.
  page.bytes = Zeros(kPage2Entries + kTriggerSize * triggers.size());
  uint8_t* p = page.bytes.data();
  Put64(p + 8, global_mask);
  // A count of zero or more is written as given, even when it differs from the number of entries
  // that follow; a negative one means the real number.
  Put32(p + 28, count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(triggers.size()));
  for (size_t i = 0; i < triggers.size(); ++i) {
    const Ovx3Trigger& t = triggers[i];
    uint8_t* e = p + kPage2Entries + kTriggerSize * i;
    e[0] = t.kind;
    e[1] = static_cast<uint8_t>((t.buffer1 ? 0x02 : 0) | (t.buffer2 ? 0x01 : 0));
    // The bytes from 2 on are read according to the kind in byte 0, so the cases overlap: byte 3
    // is the event code in one and half of the IOC status in another.
    switch (t.kind) {
      case Ovx3Trigger::kEvent:
        e[3] = t.event;
        break;
      case Ovx3Trigger::kReply:
        Put16(e + 2, t.ioc_status);
        Put32(e + 4, t.log_info);
        Put32(e + 8, t.log_info_mask);
        break;
      case Ovx3Trigger::kSense:
        // The sense fields go in ascending order as ASCQ, ASC, key, the reverse of how they are
        // usually quoted.
        e[4] = t.ascq;
        e[5] = t.asc;
        e[6] = t.key;
        break;
    }
  }
  return page;
}

void Ovx3Adapter::SetPage(uint8_t type, uint8_t number, const Ovx3Page& page) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Setting a page again replaces the earlier one, whatever its size.
  pages_[{type, number}] = page;
}

void Ovx3Adapter::SetPageReply(uint8_t type, uint8_t number, uint8_t action, const Ovx3ReplyPlan& plan) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The action is part of the key, so the header read and the page read of one page can be given
  // different replies.
  page_plans_[PageKey(type, number, action)] = plan;
}

// The header (action 0) or the page itself into the request's one element; the page must be
// asked for with the version and length its header gives.
uint16_t Ovx3Adapter::DoConfig(const uint8_t* frame, bool refused) {
  uint8_t version = frame[12], number = frame[13], type = frame[14], action = frame[15];
  uint16_t words = Get16(frame + 20);
  uint64_t address = Get64(frame + 32);
  uint32_t length = Get32(frame + 40);
  char text[96];
  snprintf(text, sizeof text, "CONFIG type %u page %u action %u", type, number, action);
  Log(text);
  auto it = pages_.find({type, number});
  bool known_action = action == kActionHeader || action == kActionDefault || action == kActionCurrent ||
                      action == kActionPersistent;
  // Byte 47 is the flags byte of the element that starts at 32, and its 0x08 bit marks the end of
  // the list: the request must carry exactly one element. Pages numbered above 2 are turned down
  // even when SetPage stored one.
  if (it == pages_.end() || !known_action || number > 2 || Get32(frame + 16) != 0 || !(frame[47] & 0x08))
    return kStatusInvalidPage;
  // A refused request has passed the checks on the page and action, but nothing is written to the
  // host's memory for it.
  if (refused) return 0;
  const Ovx3Page& page = it->second;
  // Lengths on the wire count 32-bit words: the 160-byte manufacturing page has 40.
  uint16_t page_words = static_cast<uint16_t>(page.bytes.size() / 4);
  uint8_t header[kPageHeaderSize] = {page.version, 0, number, type, 0, 0, 0, 0};
  // claim_words, when not negative, replaces the length only in the header sent out; the check of
  // the page read below still compares with the real size.
  Put16(header + 4, page.claim_words >= 0 ? static_cast<uint16_t>(page.claim_words) : page_words);
  if (action == kActionHeader) {
    if (length < kPageHeaderSize) return kStatusInvalidField;
    DmaWrite(name(), address, header, kPageHeaderSize);
    return 0;
  }
  // The words asked for must match exactly, and the element must have room for all of them: 40
  // words need at least 160 bytes.
  if (version != page.version || words != page_words || length < 4u * words) {
    Log("CONFIG page asked with another version or length");
    return kStatusInvalidPage;
  }
  // Works on a copy so the stored page keeps its bytes. The builders above leave the first eight
  // bytes zero, and the header is laid over them here.
  std::vector<uint8_t> bytes = page.bytes;
  memcpy(bytes.data(), header, std::min<size_t>(bytes.size(), kPageHeaderSize));
  DmaWrite(name(), address, bytes.data(), bytes.size());
  return 0;
}

// ---- diagnostic buffers ----

uint16_t Ovx3Adapter::DoDiagPost(const uint8_t* frame, bool refused) {
  uint8_t type = frame[12];
  uint64_t address = Get64(frame + 16);
  uint32_t length = Get32(frame + 24);
  char text[96];
  snprintf(text, sizeof text, "DIAG BUFFER POST type %u length %u", type, length);
  Log(text);
  // Memory must be registered for DMA over its whole length before the adapter accepts it, since
  // records are written there long after this request has ended.
  if (frame[7] != 0 || (type != kDiagTrace && type != kDiagFirmware && type != kDiagDriverTrace) || !length ||
      !DmaIsRegistered(address, length))
    return kStatusInvalidField;
  // Leaves before the map is touched, so a refused post creates no entry and the driver still has
  // its buffer.
  if (refused) return 0;
  Ovx3DiagBufferState& d = diag_[type];
  if (d.posted && !d.released) return kStatusInvalidField;  // it holds that buffer already
  // A new post clears the released and paused marks but carries the write count over, so record
  // numbers go on rising across buffers of one type.
  d = Ovx3DiagBufferState{true, false, false, address, length, d.writes};
  // Writes a first record straight away. It also goes to any other buffer that is held and
  // running, not just to this one.
  WriteDiagRecords();
  return 0;
}

uint16_t Ovx3Adapter::DoDiagRelease(const uint8_t* frame, bool refused) {
  uint8_t type = frame[12];
  Log("DIAG BUFFER RELEASE type " + std::to_string(type));
  // Counts every release request, including those rejected below.
  ++diag_releases;
  auto it = diag_.find(type);
  // Only a buffer that is posted and not yet released can be released, so a second release in a
  // row fails with an invalid field.
  if (frame[13] != 1 || it == diag_.end() || !it->second.posted || it->second.released) return kStatusInvalidField;
  // When refused, the buffer stays with the adapter and goes on receiving records.
  if (!refused) it->second.released = true;
  return 0;
}

void Ovx3Adapter::WriteDiagRecords() {
  for (auto& [type, d] : diag_) {
    // The driver trace type gets no records here. Released buffers must be skipped because the
    // memory is the driver's again, and a length under 16 cannot hold one record.
    if ((type != kDiagTrace && type != kDiagFirmware) || !d.posted || d.released || d.paused || d.length < 16) continue;
    uint8_t record[16];
    memcpy(record, kDiagRecordMagic, 4);
    Put32(record + 4, type);
    // Each record overwrites the one before at the start of the buffer; the number, raised before
    // use, is what shows that a new one arrived.
    Put64(record + 8, ++d.writes);
    DmaWrite(name(), d.address, record, sizeof record);
  }
}

void Ovx3Adapter::WriteDiagnosticData() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  WriteDiagRecords();
}

Ovx3DiagBufferState Ovx3Adapter::diag_buffer(uint8_t type) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = diag_.find(type);
  // Returns a copy, or a default state for a type that was never posted.
  return it == diag_.end() ? Ovx3DiagBufferState{} : it->second;
}

void Ovx3Adapter::SendDiagStatus(uint8_t type, uint8_t reason) {
  Ovx3Event e;
  e.code = kEventDiagStatus;
  // Type in the low byte and reason in the next: type 1 with reason 2 gives 0x0201.
  e.data = {static_cast<uint32_t>(type) | static_cast<uint32_t>(reason) << 8};
  SendEvent(e);
}

void Ovx3Adapter::DiagBufferStatus(uint8_t type, uint8_t reason) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = diag_.find(type);
  // The state changes before the event goes out, so whoever reacts to the event already finds the
  // new state. The event is sent even when no buffer of the type was posted.
  if (it != diag_.end()) {
    if (reason == kDiagReleased) it->second.released = true;
    if (reason == kDiagPaused) it->second.paused = true;
    if (reason == kDiagResumed) it->second.paused = false;
  }
  SendDiagStatus(type, reason);
}

// The head and the lines of the adapter's own trace into the area the request names.
uint16_t Ovx3Adapter::DoDiagUpload(const uint8_t* frame, bool refused) {
  uint16_t type = Get16(frame + 12);
  uint64_t address = Get64(frame + 32);
  uint32_t length = Get32(frame + 40);
  char text[96];
  snprintf(text, sizeof text, "DIAG BUFFER UPLOAD type %u length %u", type, length);
  Log(text);
  // The smallest length accepted leaves two bytes for text behind the head of 4096.
  if (type != kDiagDriverTrace || !(frame[47] & 0x08) || length < kUploadHead + 2 || !DmaIsRegistered(address, length))
    return kStatusInvalidField;
  if (refused) return 0;
  std::vector<uint8_t> area(length, 0);
  uint8_t* lines = area.data() + kUploadHead;
  const uint32_t room = length - kUploadHead;
  // The text area is a ring of room bytes and positions count from its start, not from the head.
  // Taking the first position modulo room allows any starting value: 130 in a ring of 100 begins
  // at 30.
  uint32_t at = firmware_trace_first % room, start = at;
  for (const std::string& line : firmware_trace_lines) {
    uint32_t need = static_cast<uint32_t>(line.size()) + 1;
    // A line that would fill the whole ring or more is left out rather than cut.
    if (need >= room) continue;
    // Lines are never split over the end. In a ring of 100 at position 95, a line of 9 characters
    // needs 10 bytes and so goes to 0.
    if (at + need > room) at = 0;  // the zero byte left behind the last line says: go on at the start
    memcpy(lines + at, line.data(), line.size());
    at += need;
    // An exact fit wraps as well, which keeps the position below room for the next line and for
    // the end written into the head.
    if (at == room) at = 0;
  }
  memcpy(area.data(), firmware_trace_bad_head ? "XXXX" : "CRIC", 4);
  // The end goes to 16 and the start to 20. Either can be overridden with a value of zero or more;
  // with no lines written and no override, the two are equal.
  Put32(area.data() + 16, firmware_trace_end >= 0 ? static_cast<uint32_t>(firmware_trace_end) : at);
  Put32(area.data() + 20, firmware_trace_start >= 0 ? static_cast<uint32_t>(firmware_trace_start) : start);
  // The whole area is sent, zeros included, so nothing from an earlier upload remains in the
  // host's memory.
  DmaWrite(name(), address, area.data(), area.size());
  return 0;
}

}  // namespace dev
