// The adapter's admin engine: requests taken from the admin request queue, answered with reply
// descriptors (phase from 1) in the admin reply queue, and the two free queues whose entries the
// adapter takes up to the host index and checks one by one.
#include <algorithm>
#include <cstring>

#include "devices/dma.h"
#include "devices/ovx3.h"
#include "wire.h"

namespace dev {

using namespace ovx3;

namespace {
// Returns nullptr for a function code without a case here; HandleAdminRequest then logs no name
// for it, and its default branch logs the raw code when the function is not handled at all.
const char* FunctionName(uint8_t function) {
  switch (function) {
    case kFnFacts:
      return "FACTS";
    case kFnInit:
      return "IOC INIT";
    case kFnPortEnable:
      return "PORT ENABLE";
    case kFnEventNotification:
      return "EVENT NOTIFICATION";
    case kFnCreateRequestQueue:
      return "CREATE REQUEST QUEUE";
    case kFnCreateReplyQueue:
      return "CREATE REPLY QUEUE";
    case kFnEventAck:
      return "EVENT ACK";
    case kFnIoUnitControl:
      return "IO UNIT CONTROL";
    case kFnPersistentEventLog:
      return "PERSISTENT EVENT LOG";
    case kFnScsiTaskMgmt:
      return "TASK MGMT";
    case kFnCiDownload:
      return "CI DOWNLOAD";
  }
  return nullptr;
}
}  // namespace

// Replaces the whole earlier plan for this function, including whatever was left of its use count.
void Ovx3Adapter::SetReply(uint8_t function, const Ovx3ReplyPlan& plan) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  plans_[function] = plan;
}

bool Ovx3Adapter::PlanFor(uint8_t function, Ovx3ReplyPlan* plan) {
  auto it = plans_.find(function);
  if (it == plans_.end()) return false;
  *plan = it->second;
  // The plan is copied out before its count drops, so the last use still gets it. With times at 2,
  // two calls succeed, the second erases the entry and the third returns false. A count that is
  // not positive at the start is never lowered, so that plan stays until SetReply replaces it.
  if (it->second.times > 0 && --it->second.times == 0) plans_.erase(it);
  return true;
}

void Ovx3Adapter::TakeAdminRequests(uint16_t new_pi) {
  if (!admin_live_ || !(ioc_status_ & kStatusReady)) {
    if (new_pi != 0) Log("admin doorbell while not ready");  // 0 is how a driver programs the queue
    return;
  }
  // The index must name a slot inside the ring. The loop below stops only on equality with the
  // wrapped consumer index, so a larger value would never be reached.
  if (new_pi >= admin_req_entries_) {
    kern::Fail("%s: admin request producer index %u beyond %u entries", name().c_str(), new_pi, admin_req_entries_);
    return;
  }
  // Handling a request can change the adapter's state under this loop. Once generation_ differs,
  // new_pi belongs to the earlier state and no further frame is fetched for it.
  uint64_t generation = generation_;
  while (admin_req_ci_ != new_pi && generation == generation_) {
    uint8_t frame[kAdminFrameSize];
    if (!DmaRead(name(), admin_req_base_ + static_cast<uint64_t>(admin_req_ci_) * kAdminFrameSize, frame,
                 sizeof frame))
      return;
    // The consumer index moves on before the request is handled, because PostDescriptor copies it
    // into each reply and the reply should count this request as taken. In a ring of 8 entries,
    // index 7 goes to 0.
    admin_req_ci_ = static_cast<uint16_t>((admin_req_ci_ + 1) % admin_req_entries_);
    ++admin_requests;
    HandleAdminRequest(frame);
  }
}

// Each case does its work and settles three things for the common Reply at the end: the status in
// plan, the usual descriptor type and the extra bytes behind the reply header. A case that answers
// by itself, or later, returns instead of breaking, as otherwise the request would be answered
// twice.
void Ovx3Adapter::HandleAdminRequest(const uint8_t* frame) {
  uint16_t tag = Get16(frame);
  uint8_t function = frame[3];
  uint8_t msg_flags = frame[7];
  Ovx3ReplyPlan plan;
  bool planned = PlanFor(function, &plan);
  // The key packs byte 14, then 13, then 15 of the frame: bytes 13 to 15 of 01 02 03 give
  // 0x020103. Entries in page_plans_ must be keyed in the same order. A page plan replaces the
  // function's plan as a whole, nothing is merged.
  if (function == kFnConfig) {
    // A plan for the one page and action comes first.
    auto it = page_plans_.find(static_cast<uint32_t>(frame[14]) << 16 | static_cast<uint32_t>(frame[13]) << 8 |
                               frame[15]);
    if (it != page_plans_.end()) {
      plan = it->second;
      planned = true;
      if (it->second.times > 0 && --it->second.times == 0) page_plans_.erase(it);
    }
  }
  WriteDiagRecords();
  if (tag == kTagPassThrough && (function == kFnScsiIo || function == 0x0A || function == 0x22 || function == 0x24)) {
    DoPassThrough(frame);
    return;
  }
  // Internal-tag requests may be answered with any descriptor; the others with status descriptors.
  uint16_t usual = tag == kTagInit ? kDescAddress : kDescStatus;
  const char* known = FunctionName(function);
  if (known) Log(known);
  std::vector<uint8_t> extra;
  switch (function) {
    case kFnFacts:
      DoFacts(frame);
      break;
    case kFnInit: {
      std::string problem;
      // Only a plan with a nonzero status counts as a refusal; one that just sets a delay or a
      // descriptor type lets the init take effect. DoInit checks the frame in both cases, so a
      // malformed one is reported even when it was to be refused.
      bool refused = planned && plan.ioc_status;
      if (!DoInit(frame, !refused, &problem)) {
        kern::Fail("%s: IOC INIT %s", name().c_str(), problem.c_str());
        // A planned status outranks the one found by the checks.
        if (!refused) plan.ioc_status = kStatusInvalidField;
      } else if (refused) {
        Log("IOC INIT refused");
      }
      break;
    }
    case kFnEventNotification:
      events_enabled_ = true;
      break;
    // Events are handed to SendEvent before the port enable reply is scheduled. SendEvent drops
    // them all if no event notification request came first.
    case kFnPortEnable:
      if (announce_devices)
        for (auto& [handle, device] : devices_) SendEvent(DeviceEvent(7, handle));
      for (const Ovx3Event& e : events_before_port_enable) SendEvent(e);
      break;
    case kFnEventAck: {
      uint32_t context = Get32(frame + 16);
      Log("EVENT ACK " + std::to_string(frame[12]) + " context " + std::to_string(context));
      // Code and context together must match a pair that SendEvent recorded. An ack that matches
      // nothing is counted and logged, but still gets the ordinary reply.
      auto owed = acks_owed_.find({frame[12], context});
      if (owed == acks_owed_.end()) {
        ++unexpected_event_acks;
        Log("EVENT ACK for no event that asked for one");
      } else {
        acks_owed_.erase(owed);
      }
      break;
    }
    case kFnIoUnitControl:
      DoIoUnitControl(frame);
      usual = kDescAddress;
      break;
    case kFnPersistentEventLog:
      usual = kDescAddress;
      if (!DoPersistentEventLog(frame, &extra)) return;  // answered when an entry comes
      break;
    case kFnScsiTaskMgmt:
      DoTaskMgmt(frame);
      usual = kDescAddress;
      // Reply copies these 8 bytes in behind its 16-byte header, so the response code ends up at
      // byte 20 of the reply frame.
      extra.assign(8, 0);
      extra[4] = planned ? plan.response_code : 0;
      break;
    case kFnConfig:
    case kFnDiagPost:
    case kFnDiagRelease:
    case kFnDiagUpload: {
      // A failure the plan asks for leaves the adapter as it was.
      bool refused = planned && plan.ioc_status;
      uint16_t status = function == kFnConfig       ? DoConfig(frame, refused)
                        : function == kFnDiagPost    ? DoDiagPost(frame, refused)
                        : function == kFnDiagRelease ? DoDiagRelease(frame, refused)
                                                     : DoDiagUpload(frame, refused);
      // The status the handler found is used unless the plan brings its own. A plan without a
      // status, such as one that only delays, still lets a real failure through.
      if (status && !(planned && plan.ioc_status)) plan.ioc_status = status;
      if (function == kFnDiagUpload) usual = kDescAddress;
      // This holds only for a release that succeeded and will be answered. Reply and status event
      // are scheduled with the same delay, reply first. A failed or unanswered release takes the
      // common path below and sends no status event.
      if (function == kFnDiagRelease && !status && !plan.ioc_status && !plan.never) {
        // The buffer is let go once the release is answered.
        uint8_t type = frame[12];
        Reply(function, tag, msg_flags, plan, usual, extra);
        At(plan.delay_us, [this, type] { SendDiagStatus(type, kDiagReleased); });
        return;
      }
      break;
    }
    case kFnCiDownload: {
      uint16_t status = DoCiDownload(frame, &extra);
      usual = kDescAddress;
      if (status && !(planned && plan.ioc_status)) plan.ioc_status = status;
      break;
    }
    case kFnCreateReplyQueue:
    case kFnCreateRequestQueue: {
      uint16_t status = function == kFnCreateReplyQueue ? DoCreateReplyQueue(frame) : DoCreateRequestQueue(frame);
      if (status && !(planned && plan.ioc_status)) plan.ioc_status = status;
      break;
    }
    default: {
      char text[48];
      snprintf(text, sizeof text, "unknown function 0x%02X", function);
      Log(text);
      // An unknown function overrides even a planned status. The usual type is set again because
      // the init tag would otherwise have chosen an address descriptor.
      plan.ioc_status = kStatusInvalidFunction;
      usual = kDescStatus;
    }
  }
  // Tested only after the switch, so the request has had its effect even though the driver gets no
  // answer.
  if (plan.never) return;
  Reply(function, tag, msg_flags, plan, usual, extra);
}

void Ovx3Adapter::Reply(uint8_t function, uint16_t tag, uint8_t msg_flags, const Ovx3ReplyPlan& plan,
                        uint16_t usual_type, const std::vector<uint8_t>& extra) {
  // The lambda takes copies of plan and extra because it may run after the caller's locals are
  // gone. The reply frame is picked when it runs, so a delayed reply does not tie up a frame while
  // it waits.
  At(plan.delay_us, [=, this] {
    // A negative descriptor_type means the plan leaves the choice to the caller. The mask keeps
    // the type within the four bits it has at the top of the descriptor's last word.
    uint16_t type = plan.descriptor_type >= 0 ? static_cast<uint16_t>(plan.descriptor_type & 0xF) : usual_type;
    uint8_t d[kDescriptorSize] = {};
    // Bit 15 tells the driver that log information comes with the status: status 0x0007 with a
    // nonzero log_info is sent as 0x8007.
    uint16_t status = plan.ioc_status | (plan.log_info ? 0x8000 : 0);
    uint64_t frame_address = plan.frame_address;
    if (type == kDescAddress && frame_address) {
      Put64(d, frame_address);  // a foreign address: nothing is written there
      Put16(d + 14, static_cast<uint16_t>(type << 12));
      PostDescriptor(d);
      return;
    }
    // Without a free frame the reply shrinks to a status descriptor: status, log information and
    // tag still arrive, but function, flags and extra bytes are lost. It is logged only where the
    // plan asked for an address descriptor by name.
    if (type == kDescAddress && !PopFrame(&frame_address)) {
      if (plan.descriptor_type == kDescAddress) Log("no reply frame held: status descriptor instead");
      type = kDescStatus;
    }
    if (type == kDescAddress) {
      // Never past the frame: what does not fit is cut (a length field may still claim it).
      std::vector<uint8_t> frame(std::min<size_t>(16 + extra.size(), reply_frame_bytes_), 0);
      Put16(frame.data(), tag);
      frame[3] = function;
      frame[7] = msg_flags;
      Put16(frame.data() + 10, status);
      Put32(frame.data() + 12, plan.log_info);
      // The copy length follows the cut frame, not extra: 40 extra bytes for a 32-byte frame leave
      // room for 16. DoFacts sets the frame size to no less than 16, which keeps the subtraction
      // from wrapping.
      if (!extra.empty()) memcpy(frame.data() + 16, extra.data(), frame.size() - 16);
      if (!DmaWrite(name(), frame_address, frame.data(), frame.size())) return;
      Put64(d, frame_address);
    } else {
      Put16(d, status);
      Put32(d + 4, plan.log_info);
      Put16(d + 12, tag);
    }
    // The low 12 bits stay 0 here; PostDescriptor fills in the phase, which is known only when the
    // ring slot is.
    Put16(d + 14, static_cast<uint16_t>(type << 12));
    PostDescriptor(d);
  });
}

void Ovx3Adapter::PostDescriptor(const uint8_t descriptor[16]) {
  if (!admin_live_) return;
  std::vector<uint8_t> d(descriptor, descriptor + kDescriptorSize);
  // One slot always stays empty, since equal indices mean an empty ring. With 4 entries and the
  // driver's index at 0, slots 0 to 2 can be filled; at producer index 3 the next index would be 0
  // and the ring counts as full.
  if (!pending_descriptors_.empty() || (admin_rep_pi_ + 1) % admin_rep_entries_ == admin_rep_ci_) {
    pending_descriptors_.push_back(std::move(d));  // no room: held until the driver consumes
    return;
  }
  // The request index and phase are stamped at the moment of writing, not when the reply was
  // built, so a descriptor that had to wait still carries current values.
  Put16(d.data() + 8, admin_req_ci_);
  Put16(d.data() + 10, 0);
  // Keeps the type in the top four bits and replaces the rest with the phase: type 1 in phase 1
  // gives 0x1001.
  Put16(d.data() + 14, static_cast<uint16_t>((Get16(d.data() + 14) & 0xF000) | admin_phase_));
  if (!DmaWrite(name(), admin_rep_base_ + static_cast<uint64_t>(admin_rep_pi_) * kDescriptorSize, d.data(),
                d.size()))
    return;
  ++admin_replies;
  // The phase flips on each wrap, so the driver can tell a fresh descriptor from one left in the
  // same slot by the pass before.
  if (++admin_rep_pi_ == admin_rep_entries_) {
    admin_rep_pi_ = 0;
    admin_phase_ ^= 1;
  }
  // The interrupt comes after the write, so the driver finds the descriptor in memory when it
  // looks.
  SignalVector(0);
}

void Ovx3Adapter::FlushPendingDescriptors() {
  while (!pending_descriptors_.empty() && (admin_rep_pi_ + 1) % admin_rep_entries_ != admin_rep_ci_) {
    std::vector<uint8_t> d = std::move(pending_descriptors_.front());
    pending_descriptors_.pop_front();
    PostDescriptor(d.data());
  }
}

void Ovx3Adapter::SignalVector(uint16_t vector) {
  const uint8_t* c = config();
  // This is the message control word of the MSI-X capability at 0x50: bit 15 enables MSI-X and bit
  // 14 masks all vectors at once. Each table entry has four dwords with its own mask bit in the
  // last, so vector 2 is tested at dword 11.
  uint16_t control = Get16(c + 0x50 + 2);
  if (control & 0x8000) {
    if (vector >= config_.msix_vectors) return;
    // A masked vector keeps its message pending until it is unmasked.
    if ((control & 0x4000) || (msix_table_[vector * 4 + 3] & 1))
      msix_pending_[vector] = true;
    else
      SignalMessage(vector, 0);
    return;
  }
  // Without MSI-X there is just the one interrupt line, and it is raised for vector 0 only; a
  // signal for another vector is dropped.
  if (vector == 0) SetIntx(true);
}

void Ovx3Adapter::SendEvent(const Ovx3Event& event) {
  if (!events_enabled_) return;
  // Eight bytes of event header, then four per data word. Three words make 20 bytes here and a
  // 36-byte reply, with the data starting at byte 24. The word count goes into a single byte, so
  // an event may carry at most 255 words.
  std::vector<uint8_t> extra(8 + 4 * event.data.size(), 0);
  extra[0] = static_cast<uint8_t>(event.data.size());
  extra[1] = event.code;
  Put16(extra.data() + 2, ++change_count_);
  Put32(extra.data() + 4, event.context);
  for (size_t i = 0; i < event.data.size(); ++i) Put32(extra.data() + 8 + 4 * i, event.data[i]);
  Log("event " + std::to_string(event.code));
  // Recorded before the event goes out, so an ack can never arrive ahead of its entry.
  if (event.ack_wanted) acks_owed_.insert({event.code, event.context});
  Ovx3ReplyPlan plan;
  // The usual type passed below is the same, but naming it in the plan makes Reply log when no
  // frame is held and the event's contents are lost.
  plan.descriptor_type = kDescAddress;
  Reply(kFnEventNotification, 0, event.ack_wanted ? 1 : 0, plan, kDescAddress, extra);
}

// ---- functions ----

void Ovx3Adapter::DoFacts(const uint8_t* frame) {
  // Each FACTS request gets the next entry and the last one repeats: with two entries the answers
  // are 0, 1, 1 and so on. The list must hold at least one.
  const Ovx3Facts& f = facts[std::min(facts_served_, facts.size() - 1)];
  ++facts_served_;
  // The size announced to the driver also limits what Reply writes into a frame: 32 words give 128
  // bytes. The floor of 16 leaves room for the reply header.
  reply_frame_bytes_ = std::max<size_t>(4u * f.reply_frame_words, 16);
  uint8_t data[kFactsSize] = {};
  Put32(data + 0x04, f.interface_version);
  memcpy(data + 0x08, f.firmware_version, 8);
  Put16(data + 0x16, f.max_msix_vectors);
  Put16(data + 0x18, f.max_outstanding);
  Put16(data + 0x1C, f.request_frame_words);
  Put16(data + 0x1E, f.reply_frame_words);
  Put16(data + 0x22, f.max_persistent_id);
  data[0x24] = f.sge_modifier_mask;
  data[0x25] = f.sge_modifier_value;
  data[0x26] = f.sge_modifier_shift;
  data[0x27] = f.protocol_flags;
  Put16(data + 0x48, f.max_request_queues);
  Put16(data + 0x4A, f.max_reply_queues);
  Put16(data + 0x4C, f.shutdown_timeout);
  Put32(data + 0x50, f.trace_buffer_size);
  Put32(data + 0x54, f.firmware_buffer_size);
  data[0x5F] = f.max_devices_per_throttle_group;
  Put16(data + 0x60, f.throttle_data_length);
  Put16(data + 0x62, f.max_throttle_groups);
  Put16(data + 0x64, f.throttle_low);
  Put16(data + 0x66, f.throttle_high);
  uint64_t address = Get64(frame + 16);
  // The driver may offer a shorter buffer and then gets only the start of the data; a longer one
  // is not filled beyond kFactsSize.
  uint32_t length = std::min<uint32_t>(Get32(frame + 24), kFactsSize);
  if (!(frame[31] & 0x08)) Log("FACTS element without end of list");
  DmaWrite(name(), address, data, length);
}

// The frame is recorded before any check, so last_init_frame() also shows one that was turned
// down. Both free queues are learned only after every check has passed, and a bad or refused init
// leaves them as they were.
bool Ovx3Adapter::DoInit(const uint8_t* frame, bool take, std::string* problem) {
  last_init_.assign(frame, frame + kAdminFrameSize);
  static const uint8_t kVersion[4] = {0x00, 0x1B, 0x00, 0x03};
  if (memcmp(frame + 12, kVersion, 4) != 0) return *problem = "with a wrong interface version", false;
  if (frame[25] != 3) return *problem = "with who-init " + std::to_string(frame[25]), false;
  if (Get16(frame + 46) != kSenseBufferSize) return *problem = "with a sense buffer length other than 256", false;
  uint16_t reply_depth = Get16(frame + 28), sense_depth = Get16(frame + 44);
  uint64_t reply_base = Get64(frame + 32), sense_base = Get64(frame + 48), info = Get64(frame + 56);
  if (reply_depth < 2 || sense_depth < 1 || !reply_base || !sense_base || !info)
    return *problem = "without free queues or driver information", false;
  // Sized and zeroed first because DmaRead writes straight into the vector's storage.
  last_driver_info_.assign(kDriverInfoSize, 0);
  if (!DmaRead(name(), info, last_driver_info_.data(), kDriverInfoSize))
    return *problem = "with an unreachable driver-information block", false;
  if (Get32(last_driver_info_.data()) != kDriverInfoSize)
    return *problem = "with a driver-information block of length " + std::to_string(Get32(last_driver_info_.data())),
           false;
  if (!take) return true;  // refused: the checks only
  LearnFreeQueue(reply_free_, reply_base, reply_depth);
  LearnFreeQueue(sense_free_, sense_base, sense_depth);
  char text[96];
  snprintf(text, sizeof text, "IOC INIT taken: %zu reply frames, %zu sense buffers", reply_free_.held.size(),
           sense_free_.held.size());
  Log(text);
  return true;
}

uint16_t Ovx3Adapter::DoCreateReplyQueue(const uint8_t* frame) {
  uint16_t depth = Get16(frame + 12), id = Get16(frame + 14), vector = Get16(frame + 16);
  uint64_t base = Get64(frame + 24);
  char text[96];
  snprintf(text, sizeof text, "CREATE REPLY QUEUE id %u vector %u depth %u", id, vector, depth);
  Log(text);
  // Widened before the shift so the ring size is computed in 64 bits: 128 entries with a log2 of 4
  // take 2048 bytes. The check below wants that whole range registered for DMA, not just its
  // start.
  uint64_t bytes = static_cast<uint64_t>(depth) << config_.reply_entry_log2;
  if (frame[10] != 1 || id == 0 || reply_queues_.count(id) || vector >= config_.msix_vectors || depth < 2 ||
      !DmaIsRegistered(base, bytes))
    return kStatusInvalidField;
  // The entry comes into being with this access, so it must stay behind the checks; a rejected
  // request would otherwise leave a half-filled queue and block its id.
  ReplyQueue& rq = reply_queues_[id];
  rq.id = id;
  rq.vector = vector;
  rq.depth = depth;
  rq.base = base;
  return 0;
}

uint16_t Ovx3Adapter::DoCreateRequestQueue(const uint8_t* frame) {
  uint16_t depth = Get16(frame + 12), id = Get16(frame + 14), reply_id = Get16(frame + 16);
  uint64_t base = Get64(frame + 24);
  char text[96];
  snprintf(text, sizeof text, "CREATE REQUEST QUEUE id %u reply %u depth %u", id, reply_id, depth);
  Log(text);
  uint64_t bytes = static_cast<uint64_t>(depth) << config_.request_entry_log2;
  // The reply queue must exist already, so a driver has to create it first. An id in use is
  // rejected rather than redefined. Byte 10 must be 0 here, while a reply queue needs 1.
  if (frame[10] != 0 || id == 0 || request_queues_.count(id) || !reply_queues_.count(reply_id) || depth < 2 ||
      !DmaIsRegistered(base, bytes))
    return kStatusInvalidField;
  request_queues_[id] = RequestQueue{id, reply_id, depth, base};
  return 0;
}

// ---- free queues ----

void Ovx3Adapter::LearnFreeQueue(FreeQueue& q, uint64_t base, uint16_t depth) {
  q.base = base;
  q.depth = depth;
  q.known = true;
  // What an earlier init lent or left held is forgotten; only addresses found in the queue now
  // count.
  q.lent.clear();
  q.held.clear();
  q.held_set.clear();
  q.taken = 0;
  // The driver may set the host index before IOC INIT. TakeFreeEntries only noted it then, so its
  // range is checked here, where the depth is known.
  if (q.host_index >= depth) {
    kern::Fail("%s: %s host index %u beyond %u entries at IOC INIT", name().c_str(), q.what, q.host_index, depth);
    return;
  }
  // Everything queued now is what the driver lends; later entries must come from this set.
  for (uint32_t i = 0; i < q.host_index; ++i) {
    uint64_t entry = 0;
    if (!DmaRead(name(), base + 8ull * i, &entry, 8)) return;
    if (entry == 0 || q.lent.count(entry)) {
      kern::Fail("%s: %s entry %u at IOC INIT is %s", name().c_str(), q.what, i, entry ? "a duplicate" : "0");
      // A bad entry is skipped but still counts as consumed. With a host index of 4 and one
      // duplicate, 3 entries are held and taken becomes 4.
      continue;
    }
    q.lent.insert(entry);
    q.held.push_back(entry);
    q.held_set.insert(entry);
  }
  q.taken = q.host_index;
}

void Ovx3Adapter::TakeFreeEntries(FreeQueue& q, uint32_t new_index) {
  // Before IOC INIT neither base nor depth is known, so nothing can be read yet; LearnFreeQueue
  // picks the index up.
  if (!q.known) {
    q.host_index = new_index;
    return;
  }
  if (new_index >= q.depth) {
    kern::Fail("%s: %s host index %u beyond %u entries", name().c_str(), q.what, new_index, q.depth);
    return;
  }
  q.host_index = new_index;
  // Walks the ring from the last entry taken up to the new index, wrapping on the way: at depth 8,
  // from 6 to 1, it reads slots 6, 7 and 0. An unchanged index means nothing new.
  while (q.taken != new_index) {
    uint64_t entry = 0;
    if (!DmaRead(name(), q.base + 8ull * q.taken, &entry, 8)) return;
    // The tests run in order and the first that applies names the breach. An entry is fine only if
    // it was lent at IOC INIT and the adapter has used it since. A bad one is reported and passed
    // over, so it cannot stall the queue.
    const char* breach = entry == 0                ? "is 0"
                         : !q.lent.count(entry)   ? "was never lent at IOC INIT"
                         : q.held_set.count(entry) ? "is already held by the adapter"
                                                   : nullptr;
    if (breach)
      kern::Fail("%s: %s entry %u (0x%llx) %s", name().c_str(), q.what, q.taken,
                 static_cast<unsigned long long>(entry), breach);
    else {
      q.held.push_back(entry);
      q.held_set.insert(entry);
    }
    q.taken = (q.taken + 1) % q.depth;
  }
  // Only new reply frames can help deliveries that wait for one, hence the address test to tell
  // the two queues apart. The list is moved to a local first so that Deliver can put an id back on
  // waiting_for_frame_ without disturbing this loop.
  if (&q == &reply_free_ && !waiting_for_frame_.empty()) {
    std::deque<uint64_t> waiting = std::move(waiting_for_frame_);
    waiting_for_frame_.clear();
    for (uint64_t id : waiting) Deliver(id);
  }
}

bool Ovx3Adapter::PopFrame(uint64_t* address) {
  if (!reply_free_.known || reply_free_.held.empty()) return false;
  *address = reply_free_.held.front();
  // The deque and the set must change together, or the driver's return of this frame would be
  // reported as already held. The address stays in lent, which is what allows it to come back.
  reply_free_.held.pop_front();
  reply_free_.held_set.erase(*address);
  return true;
}

// ---- what tests look at ----

std::vector<uint8_t> Ovx3Adapter::last_init_frame() const {
  // The copy is made while the lock is held, so the caller's version does not change with the next
  // init.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return last_init_;
}

// Empty until an init has passed the checks on the frame itself. An init that fails those leaves
// the block from the one before.
std::vector<uint8_t> Ovx3Adapter::last_driver_info() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return last_driver_info_;
}

std::vector<Ovx3Adapter::ReplyQueueInfo> Ovx3Adapter::reply_queues() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<ReplyQueueInfo> out;
  for (auto& [id, q] : reply_queues_) out.push_back({q.id, q.vector, q.depth, q.base});
  return out;
}

std::vector<Ovx3Adapter::RequestQueueInfo> Ovx3Adapter::request_queues() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<RequestQueueInfo> out;
  for (auto& [id, q] : request_queues_) out.push_back({q.id, q.reply_id, q.depth, q.base});
  return out;
}

size_t Ovx3Adapter::held_reply_frames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reply_free_.held.size();
}

size_t Ovx3Adapter::held_sense_buffers() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return sense_free_.held.size();
}

// Counts the frames accepted at the last IOC INIT. Unlike the held count, it does not fall as
// replies use frames up.
size_t Ovx3Adapter::lent_reply_frames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reply_free_.lent.size();
}

// Takes frames away just as replies do, oldest first, and returns fewer than count when they run
// out. They stay lent, so the driver can queue them again.
std::vector<uint64_t> Ovx3Adapter::TakeReplyFrames(size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint64_t> out;
  uint64_t a;
  while (out.size() < count && PopFrame(&a)) out.push_back(a);
  return out;
}

std::vector<uint64_t> Ovx3Adapter::TakeSenseBuffers(size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint64_t> out;
  while (out.size() < count && !sense_free_.held.empty()) {
    out.push_back(sense_free_.held.front());
    sense_free_.held.pop_front();
    // The address is read back from out because the front of the deque is already gone.
    sense_free_.held_set.erase(out.back());
  }
  return out;
}

}  // namespace dev
