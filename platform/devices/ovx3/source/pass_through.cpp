// The adapter's management requests under the pass-through tag (SCSI IO, SCSI management, SMP and
// encapsulated NVMe commands on the admin queue) and CI DOWNLOAD: firmware components received in
// chunks, checked and reassembled, and their activation.
#include <cstring>

#include "devices/dma.h"
#include "devices/ovx3.h"
#include "targets.h"
#include "wire.h"

namespace dev {

using namespace ovx3;

namespace {

// Executes management commands that arrive in an admin frame and receives firmware images.
// DoPassThrough picks the command by the function byte, moves its data through DMA pieces and
// sends one reply at its end, except where a command is held or a transfer fails. A held SCSI
// command is answered later by EndHeldPassThrough. DoCiDownload collects chunks in component_ in
// strict order, adds a complete component to the image, and lets an activation take effect after a
// delay through a fault or a self reset.
constexpr uint8_t kFnManagement = 0x0A, kFnSmp = 0x22, kFnNvme = 0x24;
constexpr unsigned kPrp1 = 56, kPrp2 = 64, kNvmeCommand = 32, kElementsAt = 32;
constexpr uint32_t kFlagsWrite = 0x00040000, kFlagsRead = 0x00080000;  // SCSI IO frame flags
constexpr uint8_t kEndOfList = 0x08, kChain = 0x30;

const char kComponentTypes[][5] = {"FMC ", "SPD ", "OEM ", "APP ", "BSP ", "GAS ",
                                   "HIIA", "CPLD", "MANF", "HIIM", "PBLP", "BIOS"};

// Compares the bytes of the value as they lie in memory, so type must hold the four characters in
// frame order. Shorter names are padded with a space.
bool KnownComponent(uint32_t type) {
  for (const char* t : kComponentTypes)
    if (memcmp(&type, t, 4) == 0) return true;
  return false;
}

}  // namespace

// The simple elements from `at` in the frame (a chain ends the frame's part), up to the end of
// the list; false when they cannot be read.
bool Ovx3Adapter::GatherElements(const uint8_t* frame, unsigned at, std::vector<std::pair<uint64_t, uint32_t>>* pieces,
                                 std::vector<uint8_t>* flags) {
  std::vector<uint8_t> segment(frame + at, frame + kAdminFrameSize);
  // Follows the frame's own part and up to three chained segments, which also stops a chain that
  // points back to itself.
  for (int segments = 0; segments < 4; ++segments) {
    for (size_t i = 0; i + 16 <= segment.size(); i += 16) {
      const uint8_t* sge = segment.data() + i;
      uint64_t address = Get64(sge);
      uint32_t length = Get32(sge + 8);
      uint8_t f = sge[15];
      // The element's fields were copied out above because assign replaces the buffer that sge
      // points into. The rest of the current segment is skipped once a chain is met.
      if ((f & 0x30) == kChain) {
        segment.assign(length, 0);
        // A segment must hold whole elements of 16 bytes: 48 is accepted, 40 is refused.
        if (length % 16 || !DmaRead(name(), address, segment.data(), length)) return false;
        goto next;
      }
      pieces->push_back({address, length});
      if (flags) flags->push_back(f);
      if (f & kEndOfList) return true;
    }
    // The segment ran out with neither an end-of-list flag nor a chain. The caller's pieces may be
    // partly filled by then, so they are of no use after false.
    return false;
  next:;
  }
  return false;
}

void Ovx3Adapter::DoPassThrough(const uint8_t* frame) {
  uint8_t function = frame[3];
  uint16_t tag = Get16(frame), handle = Get16(frame + 10);
  Log("pass-through function " + std::to_string(function) + " handle " + std::to_string(handle));
  last_pass_through.assign(frame, frame + kAdminFrameSize);
  Ovx3ReplyPlan plan;
  std::vector<uint8_t> extra(16, 0);
  // Captures plan and extra by reference, so the cases only fill them in and break. A case that
  // returns instead sends no reply.
  auto reply = [&] { Reply(function, tag, 0, plan, kDescAddress, extra); };
  switch (function) {
    case kFnScsiIo: {
      uint32_t flags = Get32(frame + 12), length = Get32(frame + 20);
      const uint8_t* cdb = frame + 32;
      std::vector<std::pair<uint64_t, uint32_t>> pieces;
      std::string problem;
      // The list is checked before the device is looked up, so a bad list gives an invalid field
      // even for an unknown handle.
      if (!ParseSgl(frame, length, &pieces, &problem, true)) {
        kern::Fail("%s: the SGL of the pass-through %s", name().c_str(), problem.c_str());
        plan.ioc_status = kStatusInvalidField;
        break;
      }
      auto device = devices_.find(handle);
      if (device == devices_.end()) {
        plan.ioc_status = kStatusDeviceNotThere;
        break;
      }
      if (pass_through_never) {
        // There is one slot for a held command, kept as tag and handle until EndHeldPassThrough
        // answers it.
        held_pass_through_ = {tag, handle};
        Log("pass-through held");
        return;
      }
      std::vector<uint8_t> data(length, 0);
      if (flags & kFlagsWrite) {
        uint64_t at = 0;
        for (auto& [address, bytes] : pieces) {
          if (!DmaRead(name(), address, data.data() + at, bytes)) return;
          at += bytes;
        }
      }
      CdbResult r = RunCdb(device->second.config, *device->second.store, frame[25], cdb, data, length);
      if (flags & kFlagsRead) {
        uint64_t at = 0;
        for (auto& [address, bytes] : pieces) {
          if (at >= r.transferred) break;
          // Only the bytes the command produced go back: with two pieces of 4096 and 5000
          // transferred, the second write is 904 bytes.
          uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytes, r.transferred - at));
          if (!DmaWrite(name(), address, data.data() + at, n)) return;
          at += n;
        }
      }
      extra[0] = r.status;
      // Byte 0 of the extra part is the status, byte 1 is 3 without sense data and 0 with it, then
      // come the handle at 2 and the byte count at 4.
      extra[1] = r.sense.empty() ? 3 : 0;
      Put16(extra.data() + 2, handle);
      Put32(extra.data() + 4, static_cast<uint32_t>(r.transferred));
      break;
    }
    case kFnNvme: {
      uint32_t length = Get32(frame + 20);
      const uint8_t* command = frame + kNvmeCommand;
      auto device = devices_.find(handle);
      if (device == devices_.end() || device->second.config.kind != Ovx3DeviceKind::kNvme) {
        plan.ioc_status = kStatusDeviceNotThere;
        break;
      }
      uint32_t page = 1u << device->second.config.page_shift;
      // The PRP entries, without the modifier bits the driver puts into their high words.
      const Ovx3Facts& f = facts[std::min(facts_served_ ? facts_served_ - 1 : 0, facts.size() - 1)];
      // The modifier sits in the high dword, hence the extra 32: a mask of 0xFF with a shift of 24
      // covers the top byte of the entry.
      uint64_t modifier = static_cast<uint64_t>(f.sge_modifier_mask) << (32 + f.sge_modifier_shift);
      auto strip = [&](uint64_t entry) {
        uint64_t value = static_cast<uint64_t>(f.sge_modifier_value) << (32 + f.sge_modifier_shift);
        // A mismatch is only logged; the bits are removed either way and the command goes on.
        if ((entry & modifier) != value) Log("PRP entry without the modifier bits");
        return entry & ~modifier;
      };
      std::vector<std::pair<uint64_t, uint32_t>> pieces;
      uint64_t prp1 = strip(Get64(frame + kPrp1)), prp2 = strip(Get64(frame + kPrp2));
      // The first piece ends at a page boundary. With 4096-byte pages, 10000 bytes and prp1 at
      // offset 512 in its page, it is 3584 bytes and 6416 remain.
      uint32_t first = std::min<uint32_t>(length, page - static_cast<uint32_t>(prp1 % page));
      if (length) pieces.push_back({prp1, first});
      uint32_t rest = length - first;
      // Up to one page left means prp2 points to the data itself; more means it points to a list.
      // The 6416 bytes of the example take two list entries, 4096 and 2320.
      if (rest && rest <= page) {
        pieces.push_back({prp2, rest});
      } else if (rest) {
        std::vector<uint8_t> list(page);
        if (!DmaRead(name(), prp2, list.data(), page)) return;
        for (uint32_t i = 0; rest; ++i) {
          // One list page holds page / 8 entries, 512 for 4096 bytes; there is no chaining to a
          // second list.
          if (i * 8 >= page) {
            kern::Fail("%s: NVMe pass-through PRP list longer than a page", name().c_str());
            return;
          }
          uint32_t n = std::min(rest, page);
          pieces.push_back({strip(Get64(list.data() + i * 8)), n});
          rest -= n;
        }
      }
      nvme_prp_entries = pieces.size();
      std::vector<uint8_t> data(length, 0);
      uint8_t opcode = command[0];
      if (opcode == 0x06) {  // Identify: the controller
        std::string serial = device->second.config.serial.empty() ? "NVME-SERIAL" : device->second.config.serial;
        memcpy(data.data() + 4, serial.data(), std::min<size_t>(serial.size(), 20));
        memcpy(data.data() + 24, "OVX3 EMULATED NVME", 18);
      } else {
        Log("NVMe pass-through opcode " + std::to_string(opcode));
      }
      uint64_t at = 0;
      for (auto& [address, bytes] : pieces) {
        if (!DmaWrite(name(), address, data.data() + at, bytes)) return;
        at += bytes;
      }
      break;  // completion entry of zeros: success
    }
    case kFnManagement:
    case kFnSmp: {
      // Two simple elements at 32: the request, then the response.
      std::vector<std::pair<uint64_t, uint32_t>> pieces;
      // Looks at the slots at 32 and 48. One that is not a simple element or has length 0 is
      // skipped, so the count falls short and the request is refused below.
      for (unsigned at = kElementsAt; at < kElementsAt + 32; at += 16)
        if ((frame[at + 15] & 0x30) == 0 && Get32(frame + at + 8)) pieces.push_back({Get64(frame + at), Get32(frame + at + 8)});
      if (pieces.size() < 2) {
        kern::Fail("%s: pass-through function 0x%02X without request and response elements", name().c_str(),
                   function);
        plan.ioc_status = kStatusInvalidField;
        break;
      }
      std::vector<uint8_t> request(pieces[0].second);
      if (!DmaRead(name(), pieces[0].first, request.data(), request.size())) return;
      // The answer: "ACK", the function and the request's first byte.
      std::vector<uint8_t> response(pieces[1].second, 0);
      const uint8_t answer[5] = {'A', 'C', 'K', function, request.empty() ? uint8_t{0} : request[0]};
      // A response buffer shorter than the five bytes gets only as many as fit; a longer one is
      // filled up with zeros.
      memcpy(response.data(), answer, std::min<size_t>(response.size(), sizeof answer));
      if (!DmaWrite(name(), pieces[1].first, response.data(), response.size())) return;
      break;
    }
    default:
      plan.ioc_status = kStatusInvalidFunction;
      break;
  }
  reply();
}

// A held pass-through ends with the task-management request that terminates its device.
void Ovx3Adapter::EndHeldPassThrough(uint16_t handle) {
  // A tag of 0 marks the slot as empty, and a different handle leaves the held command waiting.
  if (held_pass_through_.second != handle || !held_pass_through_.first) return;
  Ovx3ReplyPlan plan;
  plan.ioc_status = kStatusTaskTerminated;
  // Only SCSI IO commands are ever held, so the function is fixed here.
  Reply(kFnScsiIo, held_pass_through_.first, 0, plan, kDescAddress, std::vector<uint8_t>(16, 0));
  held_pass_through_ = {};
}

uint16_t Ovx3Adapter::DoCiDownload(const uint8_t* frame, std::vector<uint8_t>* extra) {
  uint8_t action = frame[10], flags = frame[7];
  extra->assign(8, 0);
  if (action == 2) {
    Log("CI DOWNLOAD activate");
    (*extra)[0] = activation_reply_byte;
    if (!activation_pending_) {
      Log("activation without a downloaded image");
      return kStatusInvalidField;
    }
    // Cleared when the activation is accepted, not when it takes effect, so a second request is
    // refused until another component has been completed.
    activation_pending_ = false;
    // A reset that starts a new generation within the delay discards the activation. With a delay
    // of 0 the fault or self reset happens before this method returns.
    At(activation_delay_us, [this] {
      firmware_activations++;
      for (Ovx3Facts& f : facts) memcpy(f.firmware_version, activated_version, 8);
      if (activate_by_self_reset) {
        SelfReset();
      } else {
        RaiseFault(0xF001);
      }
    });
    return 0;
  }
  if (action != 1) return kStatusInvalidField;
  uint32_t type = Get32(frame + 12), size = Get32(frame + 16), offset = Get32(frame + 20), length = Get32(frame + 24);
  char text[96];
  snprintf(text, sizeof text, "CI DOWNLOAD %.4s size %u offset %u length %u flags 0x%02X", frame + 12, size, offset,
           length, flags);
  Log(text);
  // Recorded before the checks, so refused chunks appear in the list too.
  ci_chunks.push_back({type, size, offset, length, flags});
  // Any refusal throws away what was received, so the sender has to begin again at offset 0.
  auto refuse = [&](const char* why) {
    Log(std::string("CI DOWNLOAD refused: ") + why);
    component_.clear();
    return kStatusInvalidField;
  };
  if (!KnownComponent(type)) return refuse("unknown type");
  // The sum is made in 64 bits: offset 0xFFFFFF00 plus length 0x200 would wrap to 0x100 in 32 bits
  // and pass.
  if (size <= 256 || length == 0 || uint64_t{offset} + length > size) return refuse("size");
  // A chunk must start exactly where the last one ended: after 4096 bytes only offset 4096 is
  // taken. Offset 0 in the middle of a download is refused as well, but that clears the buffer, so
  // the next try at 0 succeeds.
  if (offset != component_.size() || (offset && (type != component_type_ || size != component_size_)))
    return refuse("offset");
  bool last = uint64_t{offset} + length == size;
  // The flag has to agree in both directions: set on the chunk that reaches size, and clear on
  // those before it.
  if (last != ((flags & 0x80) != 0)) return refuse("last-chunk flag");
  std::vector<std::pair<uint64_t, uint32_t>> pieces;
  if (!GatherElements(frame, kElementsAt, &pieces, nullptr)) return refuse("elements");
  uint64_t total = 0;
  for (auto& p : pieces) total += p.second;
  // The pieces must add up to the announced length before component_ grows, or the offset check of
  // the next chunk would no longer hold.
  if (total != length) return refuse("element bytes");
  component_type_ = type;
  component_size_ = size;
  for (auto& [address, bytes] : pieces) {
    size_t at = component_.size();
    component_.resize(at + bytes);
    if (!DmaRead(name(), address, component_.data() + at, bytes)) return refuse("memory");
  }
  if (last) {
    // Components are appended one after another, so several downloads build up a single image.
    downloaded_image.insert(downloaded_image.end(), component_.begin(), component_.end());
    component_.clear();
    activation_pending_ = true;
  }
  return 0;
}

}  // namespace dev
