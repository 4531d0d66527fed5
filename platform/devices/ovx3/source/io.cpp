// The adapter's operational queues: request entries taken from CI to PI, SCSI IO run on the
// addressed device with the SGL checked element by element, replies as success descriptors or
// address replies (sense in a buffer from the sense-buffer-free queue) on the bound reply queue,
// one MSI-X message per reply, held while the vector is masked; and interrupt coalescing.
#include <algorithm>
#include <cstring>

#include "devices/dma.h"
#include "devices/ovx3.h"
#include "wire.h"
#include "targets.h"

namespace dev {

using namespace ovx3;

namespace {

// The SCSI IO frame as the adapter reads it.
constexpr unsigned kFrameSize = 128, kSglAt = 64, kFrameSges = 4, kSgeSize = 16, kMaxSegment = 4096;
// The upper four bits of an element's flags byte give its type; the end-of-list mark is a bit in
// the lower four and is tested separately.
constexpr uint8_t kSgeTypeMask = 0xF0, kSgeSimple = 0x00, kSgeLastChain = 0x30, kSgeEndOfList = 0x08;
// A throttled request carries its mark twice, once in this flags word and once in the message
// flags of byte 7; HandleScsiIo logs when only one is set.
constexpr uint32_t kFlagsWrite = 0x00040000, kFlagsRead = 0x00080000, kFlagsThrottled = 0x10;
constexpr uint8_t kMsgFlagsThrottled = 0x40;
constexpr unsigned kReplySize = 56;  // the SCSI IO reply fields the adapter fills
constexpr unsigned kMaxQueues = 512;
// The phase is bit 0 of the descriptor's last 16-bit word, whose top four bits hold the type.
constexpr uint16_t kDescriptorPhase = 1;

}  // namespace

// Returns false when the offset is not a queue index register, so the caller can look elsewhere. A
// write that is reported as a failure still returns true, because the register was one of these.
bool Ovx3Adapter::OperationalRegisterWrite(uint32_t offset, uint32_t value) {
  if (offset < kOperationalBase || offset >= kOperationalBase + 8 * kMaxQueues) return false;
  uint32_t relative = offset - kOperationalBase;
  // Each queue id has eight bytes, producer index first and consumer index at 4, and ids start at
  // 1. Relative offset 20 gives 20 / 8 + 1 = 3 and a remainder of 4: the consumer index of reply
  // queue 3.
  auto id = static_cast<uint16_t>(relative / 8 + 1);
  if (relative % 8 == 0) {
    auto it = request_queues_.find(id);
    if (it == request_queues_.end()) {
      kern::Fail("%s: producer index written for request queue %u, which does not exist", name().c_str(), id);
      return true;
    }
    // Valid indexes run from 0 to depth - 1; the driver has to wrap its index itself before
    // writing it.
    if (value >= it->second.depth) {
      kern::Fail("%s: request queue %u producer index %u beyond %u entries", name().c_str(), id, value,
                 it->second.depth);
      return true;
    }
    TakeRequests(it->second, static_cast<uint16_t>(value));
    return true;
  }
  if (relative % 8 == 4) {
    auto it = reply_queues_.find(id);
    if (it == reply_queues_.end()) {
      kern::Fail("%s: consumer index written for reply queue %u, which does not exist", name().c_str(), id);
      return true;
    }
    if (value >= it->second.depth) {
      kern::Fail("%s: reply queue %u consumer index %u beyond %u entries", name().c_str(), id, value,
                 it->second.depth);
      return true;
    }
    it->second.ci = static_cast<uint16_t>(value);
    // The new consumer index may have freed entries, so descriptors held back by a full queue are
    // posted now.
    FlushReplyQueue(it->second);
    return true;
  }
  return false;
}

// Takes entries until the consumer index meets the new producer index. With depth 8, CI 6 and a
// new PI of 1 it takes entries 6, 7 and 0; equal indexes mean there is nothing to take.
void Ovx3Adapter::TakeRequests(RequestQueue& q, uint16_t new_pi) {
  const uint32_t entry_size = 1u << config_.request_entry_log2;
  // Never smaller than the 128-byte frame, so HandleScsiIo can read all its fields; with smaller
  // entries the remainder stays zero.
  std::vector<uint8_t> entry(std::max<uint32_t>(entry_size, kFrameSize), 0);
  uint64_t generation = generation_;
  uint16_t id = q.id;
  // The generation and the queue are looked at again before each entry, by id and not through q,
  // because handling a request may change either and leave q pointing at a queue that is gone.
  while (generation == generation_) {
    auto it = request_queues_.find(id);
    if (it == request_queues_.end() || it->second.ci == new_pi) break;
    RequestQueue& queue = it->second;
    if (!DmaRead(name(), queue.base + uint64_t{queue.ci} * entry_size, entry.data(), entry_size)) return;
    // The index moves before the request is handled, since Deliver reports it in the reply
    // descriptor as the point up to which entries have been taken.
    queue.ci = static_cast<uint16_t>((queue.ci + 1) % queue.depth);
    HandleScsiIo(queue, entry.data());
  }
}

// Walks the list from the frame through its chained segments and collects address and length
// pairs. On failure it puts the second half of a sentence into problem and returns false; the
// comma in those return statements does both at once. chain_ends_frame allows a chain element in
// the frame ahead of its last place.
bool Ovx3Adapter::ParseSgl(const uint8_t* frame, uint32_t data_length, std::vector<std::pair<uint64_t, uint32_t>>* pieces,
                           std::string* problem, bool chain_ends_frame) {
  Ovx3SglShape shape;
  std::vector<uint8_t> segment(frame + kSglAt, frame + kSglAt + kFrameSges * kSgeSize);
  bool in_frame = true;
  uint64_t total = 0;
  for (;;) {
    unsigned count = static_cast<unsigned>(segment.size() / kSgeSize), simple = 0;
    bool chained = false;
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t* sge = segment.data() + i * kSgeSize;
      uint64_t address = Get64(sge);
      uint32_t length = Get32(sge + 8);
      uint8_t flags = sge[15];
      if ((flags & kSgeTypeMask) == kSgeLastChain) {
        if (i + 1 != count && !(chain_ends_frame && in_frame))
          return *problem = "has a chain element before the end of its segment", false;
        // A chain length counts bytes and must be whole 16-byte elements: 48 means three, and
        // 4096, or 256 elements, is the most.
        if (length == 0 || length % kSgeSize || length > kMaxSegment)
          return *problem = "has a chain element of length " + std::to_string(length), false;
        // Records how many data elements came before the chain. Three in the frame followed by a
        // chain of 48 bytes with three more give segments 3, 3 and chain lengths 48.
        shape.segments.push_back(simple);
        shape.chain_lengths.push_back(length);
        // Overwrites the segment that sge points into, which is why address and length were copied
        // out first and the loop is left right after.
        segment.assign(length, 0);
        if (!DmaRead(name(), address, segment.data(), length)) return *problem = "chains to memory out of reach", false;
        in_frame = false;
        chained = true;
        break;
      }
      if ((flags & kSgeTypeMask) != kSgeSimple)
        return *problem = "has an element of type 0x" + std::to_string(flags >> 4), false;
      // An element of length zero counts for the shape but yields no piece to transfer.
      if (length) pieces->push_back({address, length});
      total += length;
      ++simple;
      if (flags & kSgeEndOfList) {
        // A chain's length counts its segment's elements: the list ends with the last of them.
        if (!in_frame && i + 1 != count)
          return *problem = "ends " + std::to_string(count - i - 1) + " elements before its chain length", false;
        // The shape is kept before the total is compared, so last_sgl shows a complete list even
        // when it moves the wrong number of bytes. A list that fails earlier leaves the previous
        // shape in place.
        shape.segments.push_back(simple);
        shape.bytes = total;
        last_sgl_ = shape;
        if (total != data_length)
          return *problem = "moves " + std::to_string(total) + " bytes of a data length of " +
                            std::to_string(data_length),
                 false;
        return true;
      }
    }
    // The segment ran out without an end mark or a chain to follow.
    if (!chained) return *problem = "has no end-of-list element", false;
  }
}

void Ovx3Adapter::HandleScsiIo(RequestQueue& q, const uint8_t* entry) {
  // Both counters go up before any check, so entries that are rejected below are counted as well.
  ++scsi_requests;
  ++per_queue_[q.id];
  const uint32_t entry_size = 1u << config_.request_entry_log2;
  if (entry[3] != kFnScsiIo) {
    kern::Fail("%s: request queue %u carries function 0x%02X; only SCSI IO goes there", name().c_str(), q.id,
               entry[3]);
    return;
  }
  // Bytes behind the frame must be zero. Only the first offender is reported, and the request is
  // still carried out.
  for (uint32_t i = kFrameSize; i < entry_size; ++i)
    if (entry[i]) {
      kern::Fail("%s: request queue %u entry holds data past its 128-byte frame (byte %u)", name().c_str(), q.id, i);
      break;
    }
  Io io;
  io.request_queue = q.id;
  io.tag = Get16(entry);
  io.handle = Get16(entry + 10);
  uint32_t flags = Get32(entry + 12);
  io.data_length = Get32(entry + 20);
  uint8_t lun = entry[25];
  const uint8_t* cdb = entry + 32;
  io.opcode = cdb[0];
  // Keeps all 32 bytes of the CDB field, from 32 to 63 of the frame, however short the command is.
  last_cdb_.assign(cdb, cdb + 32);
  if ((entry[7] & kMsgFlagsThrottled) || (flags & kFlagsThrottled))
    Log("throttled request " + std::to_string(io.tag) + ((entry[7] & kMsgFlagsThrottled) && (flags & kFlagsThrottled)
                                                             ? ""
                                                             : " (one mark only)"));

  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // A fault with handle zero fits any device and one with a negative opcode any command. The
    // first match in the order of injection wins, and no other is applied.
    if ((it->handle && it->handle != io.handle) || (it->opcode >= 0 && it->opcode != io.opcode)) continue;
    io.has_fault = true;
    io.fault = *it;
    // times counts the uses left: 2 serves two requests and is then removed, while zero or less
    // stays for good. The fault was copied into io beforehand, since erasing ends it.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    break;
  }

  std::vector<std::pair<uint64_t, uint32_t>> pieces;
  std::string problem;
  bool sgl_ok = ParseSgl(entry, io.data_length, &pieces, &problem);
  if (!sgl_ok) {
    kern::Fail("%s: the SGL of request %u %s", name().c_str(), io.tag, problem.c_str());
    io.ioc_status = kStatusInvalidField;
  }
  kern::Micros latency = io_latency_us;
  auto device = devices_.find(io.handle);
  // Chooses at the end between StartMedia and the fixed latency.
  bool timed = false;  // the device's media serve it
  CdbResult r;
  // The empty branches are deliberate cases: a bad SGL already has its status, and a fault without
  // execute gets its whole answer further down. Neither may touch the device or the data.
  if (!sgl_ok) {
  } else if (io.has_fault && !io.fault.execute) {
  } else if (device == devices_.end()) {
    io.ioc_status = kStatusDeviceNotThere;
  } else {
    Direction direction = DirectionOf(cdb);
    bool out = flags & kFlagsWrite, in = flags & kFlagsRead;
    // A missing direction flag matters only when there is data to move and the command has a
    // direction of its own.
    if (io.data_length && direction != Direction::kNone &&
        ((direction == Direction::kOut && !out) || (direction == Direction::kIn && !in))) {
      Log("request " + std::to_string(io.tag) + " moves data against its command");
      io.ioc_status = kStatusInvalidField;
    } else {
      std::vector<uint8_t> data(io.data_length, 0);
      if (out) {
        // Gathers the pieces one behind the other. ParseSgl has made sure that they add up to
        // data_length, so the copy stays inside the buffer.
        uint64_t at = 0;
        for (auto& [address, length] : pieces) {
          if (!DmaRead(name(), address, data.data() + at, length)) return;
          at += length;
        }
      }
      r = RunCdb(device->second.config, *device->second.store, lun, cdb, data, io.data_length);
      latency += r.latency_us;
      // Only commands that reach the media of a device with drives are timed by it; one that hangs
      // or finds its device gone is not.
      timed = r.media && !r.hang && !r.gone && !device->second.drives.empty();
      if (r.hang) {
        io.never = true;
      } else if (r.gone) {
        io.ioc_status = kStatusDeviceNotThere;
      } else {
        if (in) {
          // Scatters only what the command produced. With 6000 bytes transferred into two pieces
          // of 4096, the first gets 4096 and the second 1904.
          uint64_t at = 0, left = std::min<uint64_t>(r.transferred, io.data_length);
          for (auto& [address, length] : pieces) {
            if (!left) break;
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, left));
            if (!DmaWrite(name(), address, data.data() + at, n)) return;
            at += n;
            left -= n;
          }
        }
        io.scsi_status = r.status;
        io.sense = r.sense;
        io.transferred = r.transferred;
        // A short read is an underrun; a write whose command takes less is simply done.
        if (r.status == 0 && in && r.transferred < io.data_length) io.ioc_status = kStatusDataUnderrun;
      }
    }
  }
  // The fault has the last word on status and sense, also over an invalid field set above. With
  // execute set the command has really run, and its transfer count is kept unless the fault names
  // one.
  if (io.has_fault) {
    const Ovx3IoFault& f = io.fault;
    timed = timed && !f.never;
    io.never = f.never;
    io.ioc_status = f.ioc_status;
    io.log_info = f.log_info;
    io.scsi_status = f.scsi_status;
    io.sense = f.sense;
    if (f.transfer_count >= 0)
      io.transferred = static_cast<uint64_t>(f.transfer_count);
    else if (!f.execute)
      io.transferred = 0;
  }
  uint64_t id = next_io_++;
  // Copied out because io is moved into the map below and must not be read after that.
  bool never = io.never;
  const bool in = flags & kFlagsRead;
  // A read puts on the link what the device returned, and no more than was asked for; anything
  // else counts the full data length.
  const uint64_t link_bytes = in ? std::min<uint64_t>(r.transferred, io.data_length) : io.data_length;
  ios_.emplace(id, std::move(io));
  // A request that is never answered is not scheduled but remains in ios_, where TerminateDevice
  // can still find and end it.
  if (timed) StartMedia(id, device->second, r, link_bytes, in);
  else if (!never) Schedule(id, latency);
}

void Ovx3Adapter::Schedule(uint64_t id, kern::Micros delay) {
  if (hold_replies_) {
    // Held ids skip their latency: HoldReplies delivers them directly when the hold ends.
    held_.push_back(id);
    return;
  }
  // The timer carries the id and not a pointer, because the request may be forgotten before it
  // fires; Deliver then finds nothing and returns.
  At(delay, [this, id] { Deliver(id); });
}

void Ovx3Adapter::Deliver(uint64_t id) {
  auto it = ios_.find(id);
  if (it == ios_.end()) return;
  // A faulted IOC answers nothing; the reset that clears the fault forgets the request.
  if (ioc_status_ & kStatusFault) return;
  const Io& io = it->second;
  const Ovx3IoFault* f = io.has_fault ? &io.fault : nullptr;
  // A success descriptor can say only that a tag is done. Any status, log info, sense data or
  // overridden reply field needs a full frame, so a short read with its underrun status becomes an
  // address reply.
  bool address_reply = io.ioc_status || io.log_info || io.scsi_status || !io.sense.empty() ||
                       (f && (f->scsi_state >= 0 || f->transfer_count >= 0 || f->response_data || f->function >= 0 ||
                              f->sense_address >= 0 || f->sense_count >= 0 || f->frame_address >= 0));
  if (f && f->success_descriptor) address_reply = false;
  uint16_t tag = f && f->host_tag >= 0 ? static_cast<uint16_t>(f->host_tag) : io.tag;
  uint8_t d[kDescriptorSize] = {};
  uint16_t type = address_reply ? kDescAddress : kDescSuccess;
  if (address_reply) {
    uint64_t frame_address = 0;
    if (f && f->frame_address >= 0) {
      frame_address = static_cast<uint64_t>(f->frame_address);  // nothing is written there
    } else {
      if (!PopFrame(&frame_address)) {
        // The request stays in ios_, and delivery starts again from the top with this id, so
        // nothing of the reply may have been written before this point.
        waiting_for_frame_.push_back(id);  // out again when the driver returns one
        return;
      }
      uint8_t frame[kReplySize] = {};
      Put16(frame, tag);
      frame[3] = f && f->function >= 0 ? static_cast<uint8_t>(f->function) : kFnScsiIo;
      // Bit 15 of the status tells the driver that the log info word is filled.
      Put16(frame + 10, static_cast<uint16_t>(io.ioc_status | (io.log_info ? 0x8000 : 0)));
      Put32(frame + 12, io.log_info);
      frame[16] = io.scsi_status;
      // The low two bits describe the sense data: 0 when it is delivered, 3 when there is none,
      // and 1 when no free buffer was left for it.
      uint8_t state = io.sense.empty() ? 3 : 0;
      if (f && f->scsi_state >= 0) state = static_cast<uint8_t>(f->scsi_state);
      uint64_t sense_address = 0;
      if (f && f->sense_address >= 0) {
        // An overridden sense address is only reported; no sense bytes are written to it and no
        // free buffer is used up.
        sense_address = static_cast<uint64_t>(f->sense_address);
      } else if (!io.sense.empty() && (state & 3) == 0) {
        if (!sense_free_.held.empty()) {
          sense_address = sense_free_.held.front();
          sense_free_.held.pop_front();
          // The queue gives the order and the set allows lookup by address; both must lose the
          // buffer together. It belongs to the driver again once the reply is out.
          sense_free_.held_set.erase(sense_address);
          DmaWrite(name(), sense_address, io.sense.data(), std::min<size_t>(io.sense.size(), kSenseBufferSize));
        } else {
          state = 1;  // no buffer to deliver it in
        }
      }
      frame[17] = state;
      Put16(frame + 18, io.handle);
      Put32(frame + 20, static_cast<uint32_t>(io.transferred));
      uint32_t sense_count = f && f->sense_count >= 0 ? static_cast<uint32_t>(f->sense_count)
                                                       : static_cast<uint32_t>(io.sense.size());
      Put32(frame + 24, sense_count);
      Put32(frame + 28, f ? f->response_data : 0);
      Put64(frame + 48, sense_address);
      // Cut to the frame size in reply_frame_bytes_ when that is smaller than the 56 bytes filled
      // here.
      if (!DmaWrite(name(), frame_address, frame, std::min<size_t>(sizeof frame, reply_frame_bytes_))) return;
    }
    // An address reply has the frame address in bytes 0 to 7 and its tag inside the frame; a
    // success descriptor has no frame and carries the tag at 12.
    Put64(d, frame_address);
  } else {
    Put16(d + 12, tag);
  }
  if (f && f->descriptor_type >= 0) type = static_cast<uint16_t>(f->descriptor_type & 0xF);
  // The type goes into the top four bits, so type 1 becomes 0x1000. Bit 0 is left clear for the
  // phase, which is known only when the descriptor gets its slot.
  Put16(d + 14, static_cast<uint16_t>(type << 12));
  // Copied before the erase, which ends io and the fault that f points to.
  uint16_t request_queue = io.request_queue;
  Put16(d + 10, f && f->queue_id >= 0 ? static_cast<uint16_t>(f->queue_id) : request_queue);
  ios_.erase(it);
  // The queue may have been deleted since the request was taken; the request is then dropped
  // without a descriptor.
  auto rq = request_queues_.find(request_queue);
  if (rq == request_queues_.end()) return;
  // The index as it is now, not as it was when the request was taken, so the driver learns of all
  // entries it can reuse.
  Put16(d + 8, rq->second.ci);
  PostReply(rq->second.reply_id, d);
}

void Ovx3Adapter::PostReply(uint16_t reply_queue, const uint8_t descriptor[16]) {
  auto it = reply_queues_.find(reply_queue);
  if (it == reply_queues_.end()) return;
  ReplyQueue& rq = it->second;
  // Goes through the waiting list even when there is room, so that a new descriptor cannot
  // overtake older ones.
  rq.waiting.emplace_back(descriptor, descriptor + kDescriptorSize);
  FlushReplyQueue(rq);
}

void Ovx3Adapter::FlushReplyQueue(ReplyQueue& rq) {
  const uint32_t entry_size = 1u << config_.reply_entry_log2;
  bool posted = false;
  // One entry always stays empty, because equal indexes mean an empty queue. With depth 4 and CI
  // 0, entries 0 to 2 are filled and the rest wait for the consumer index to move.
  while (!rq.waiting.empty() && (rq.pi + 1) % rq.depth != rq.ci) {
    std::vector<uint8_t> d = std::move(rq.waiting.front());
    rq.waiting.pop_front();
    Put16(d.data() + 14, static_cast<uint16_t>((Get16(d.data() + 14) & ~kDescriptorPhase) | rq.phase));
    if (!DmaWrite(name(), rq.base + uint64_t{rq.pi} * entry_size, d.data(), d.size())) return;
    if (++rq.pi == rq.depth) {
      rq.pi = 0;
      // The phase flips on each wrap, which lets the driver tell a new descriptor from the one
      // left in the same slot a round earlier.
      rq.phase ^= 1;
    }
    posted = true;
  }
  // One signal for everything posted in this call, sent after the descriptors are in memory so
  // that the driver finds them when it looks.
  if (posted) SignalVector(rq.vector);
}

void Ovx3Adapter::WriteMsixTable(uint32_t index, uint32_t value) {
  uint32_t vector = index / 4;
  // Each vector has four words, and bit 0 of the fourth is its mask: index 11 is word 3 of vector
  // 2. The XOR limits the log to real changes of that bit.
  if (index % 4 == 3 && ((msix_table_[index] ^ value) & 1))
    Log("vector " + std::to_string(vector) + ((value & 1) ? " masked" : " unmasked"));
  msix_table_[index] = value;
  if (index % 4 == 3 && !(value & 1) && vector < msix_pending_.size() && msix_pending_[vector]) {
    // Cleared before the signal, and after the table holds the unmasked value, so the held message
    // goes out once.
    msix_pending_[vector] = false;
    SignalVector(static_cast<uint16_t>(vector));
  }
}

void Ovx3Adapter::WriteCoalesce(uint32_t value) {
  coalesce_ = value;
  // The top two bits are the command: 3 turns coalescing on, 1 turns it off, and other values are
  // stored without further effect.
  uint32_t field = value >> 30;
  bool on = field == 3;
  if (field != 1 && field != 3) return;
  // Bit 29 selects the setting for the whole adapter, with the timeout in bits 8 to 15 and the
  // depth in bits 0 to 7. 0xE0000A04 enables it with timeout 10 and depth 4; turning it off sets
  // both to zero.
  if (value & (1u << 29)) {
    uint32_t timeout = on ? (value >> 8) & 0xFF : 0, depth = on ? value & 0xFF : 0;
    if (value != coalesce_global_)
      Log(on ? "coalescing timeout " + std::to_string(timeout) + " depth " + std::to_string(depth)
             : std::string("coalescing disabled"));
    coalesce_global_ = value;
    coalesce_enabled_ = on;
    coalesce_timeout_ = timeout;
    coalesce_depth_ = depth;
    return;
  }
  // Without bit 29 the write concerns the vector in bits 16 to 24: 0xC0030000 turns vector 3 on
  // and 0x40030000 turns it off.
  uint32_t vector = (value >> 16) & 0x1FF;
  if (vector >= coalesce_on_.size()) {
    Log("coalescing for vector " + std::to_string(vector) + ", which does not exist");
    return;
  }
  if (coalesce_on_[vector] != on) Log("coalescing " + std::string(on ? "on" : "off") + " vector " + std::to_string(vector));
  coalesce_on_[vector] = on;
}

void Ovx3Adapter::TerminateDevice(uint16_t handle) {
  EndHeldPassThrough(handle);
  // The device drops what it works on; a request still waiting for its media ends now.
  if (auto device = devices_.find(handle); device != devices_.end()) DropDeviceWork(device->second);
  for (auto& [id, io] : ios_) {
    if (io.handle != handle) continue;
    // Read before the marks are cleared. Only a request with no delivery under way, one that was
    // never to be answered or still had media pieces open, needs to be scheduled; the others go
    // out by their own path with the new status.
    bool was_never = io.never || io.pieces;
    io.pieces = 0;
    // Removes the injected fault too, since Deliver would otherwise put its overrides into the
    // terminated reply.
    io.has_fault = false;
    io.never = false;
    io.ioc_status = kStatusTaskTerminated;
    io.log_info = 0;
    io.scsi_status = 0;
    io.sense.clear();
    io.transferred = 0;
    // Scheduled rather than delivered here, because Deliver erases from ios_, over which this loop
    // runs.
    if (was_never) Schedule(id, io_latency_us);
  }
}

// ---- knobs and what tests look at ----

void Ovx3Adapter::InjectIo(const Ovx3IoFault& fault) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Appended at the end, so faults injected earlier are tried first.
  faults_.push_back(fault);
}

void Ovx3Adapter::HoldReplies(bool hold) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  hold_replies_ = hold;
  if (hold) return;
  // Takes the list away and empties the member before delivering, so the loop does not depend on
  // held_ staying unchanged.
  std::vector<uint64_t> ids = std::move(held_);
  held_.clear();
  for (uint64_t id : ids) Deliver(id);
}

size_t Ovx3Adapter::held_replies() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return held_.size();
}

std::map<uint16_t, uint64_t> Ovx3Adapter::requests_per_queue() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return per_queue_;
}

std::vector<uint8_t> Ovx3Adapter::last_cdb() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return last_cdb_;
}

Ovx3SglShape Ovx3Adapter::last_sgl() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return last_sgl_;
}

bool Ovx3Adapter::coalescing(uint16_t vector) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A vector outside the table counts as off instead of being an error.
  return vector < coalesce_on_.size() && coalesce_on_[vector];
}
bool Ovx3Adapter::coalescing_enabled() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return coalesce_enabled_;
}
uint32_t Ovx3Adapter::coalescing_timeout() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return coalesce_timeout_;
}
uint32_t Ovx3Adapter::coalescing_depth() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return coalesce_depth_;
}
bool Ovx3Adapter::vector_masked(uint16_t vector) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The bound is checked on the mask word itself, so a vector the table does not hold reads as
  // unmasked.
  return vector * 4u + 3 < msix_table_.size() && (msix_table_[vector * 4u + 3] & 1);
}

}  // namespace dev
