// The packet device: IDENTIFY PACKET DEVICE, SET FEATURES and PACKET with the few SCSI commands
// a driver's bring-up, reads, writes and cache flushes need; the medium is the store in 2048-byte
// blocks.
#include <algorithm>
#include <cstring>

#include "sata_device.h"

namespace dev::ahci {
namespace {

// Fixed-width text field: longer text is cut, shorter text is padded with spaces, and no
// terminating zero is written. "ATAPI" in 8 bytes gets three trailing spaces.
void PutText(uint8_t* into, size_t length, const std::string& text) {
  for (size_t i = 0; i < length; ++i) into[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// SCSI command blocks and replies are big-endian. Each byte is widened before its shift, so a top
// byte of 0x80 or more never lands in the sign bit of an int.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16), p[2] = static_cast<uint8_t>(v >> 8),
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Block access goes through PACKET only; ATA read and write opcodes fall to the default and are
// aborted.
AtaOutcome SataDevice::ExecuteAtapi(const AtaCommand& c, Transfer& data, unsigned link_speed) {
  switch (c.command) {
    case ata::kIdentifyPacketDevice: return SendIdentify(c, data, link_speed);
    case ata::kSetFeatures: return SetFeatures(c);
    case ata::kPacket: return Packet(c, data);
    case ata::kIdentifyDevice: {
      // A packet device answers IDENTIFY DEVICE with its signature in the registers.
      AtaOutcome o = Abort();
      // Replaces the status Abort() set. The signature 0xEB140101 splits into count 0x01 and LBA
      // 0xEB1401, which is low 0x01, mid 0x14, high 0xEB.
      o.status = ata::kErr;
      o.count = ata::kSignatureAtapi & 0xFF;
      o.lba = ata::kSignatureAtapi >> 8;
      return o;
    }
    default: return Abort();
  }
}

// Keeps the sense in the device so that a later REQUEST SENSE can fetch it. The error register
// carries the key in its high nibble: an illegal request (5) gives 0x50 | ABRT = 0x54, a medium
// error (3) gives 0x30.
AtaOutcome SataDevice::CheckCondition(uint8_t key, uint8_t asc) {
  sense_key_ = key, sense_asc_ = asc;
  AtaOutcome o;
  o.protocol = Protocol::kDma;
  o.status = ata::kStatusError;  // CHK
  o.error = static_cast<uint8_t>(key << 4 | (key == scsi::kKeyIllegalRequest ? ata::kAbrt : 0));
  return o;
}

// A store that hangs or is gone never answers; a failed store is a hardware error, the rest a
// medium error.
AtaOutcome SataDevice::StoreFailure(const DiskResult& r, AtaOutcome o) {
  // Only this branch returns the caller's outcome, and it leaves the stored sense as it was.
  if (r.status == DiskStatus::kHang || r.status == DiskStatus::kNotPresent) {
    o.hang = true;
    return o;
  }
  if (r.status == DiskStatus::kFailed) return CheckCondition(scsi::kKeyHardwareError, 0x44);
  return CheckCondition(scsi::kKeyMediumError, 0x11);
}

AtaOutcome SataDevice::Packet(const AtaCommand& c, Transfer& data) {
  const uint8_t* cdb = c.packet;
  // Rounds down, so a trailing partial block is unreachable: 10 sectors of 512 bytes make 2
  // blocks.
  const uint64_t blocks = store_->sectors() * store_->sector_size() / scsi::kBlock;
  AtaOutcome o;
  o.protocol = Protocol::kDma;
  // Cuts the reply to the host's allocation length and clears the sense. It returns a copy of `o`,
  // so a latency has to be set before the call. Bytes count only if the transfer succeeded.
  auto send = [&](const uint8_t* bytes, size_t length, size_t allocation) {
    length = std::min(length, allocation);
    if (data.ToHost(bytes, length)) counters_.bytes_read += length;
    sense_key_ = scsi::kKeyNone, sense_asc_ = 0;
    return o;
  };
  switch (cdb[0]) {
    case scsi::kTestUnitReady:
      sense_key_ = scsi::kKeyNone, sense_asc_ = 0;
      return o;
    case scsi::kRequestSense: {
      // The sense is copied here before send() clears it, so it is reported once. The 10 is the
      // length after byte 7: 18 - 8.
      uint8_t sense[18] = {0x70, 0, sense_key_, 0, 0, 0, 0, 10, 0, 0, 0, 0, sense_asc_, 0, 0, 0, 0, 0};
      return send(sense, sizeof sense, cdb[4]);
    }
    case scsi::kInquiry: {
      // 31 is the number of bytes following byte 4: 36 - 5.
      uint8_t inquiry[36] = {0x05, 0x80, 0x00, 0x21, 31};  // CD/DVD, removable
      PutText(inquiry + 8, 8, "ATAPI");
      PutText(inquiry + 16, 16, config_.model);
      PutText(inquiry + 32, 4, firmware_);
      return send(inquiry, sizeof inquiry, size_t(cdb[3]) << 8 | cdb[4]);
    }
    case scsi::kReadCapacity: {
      uint8_t capacity[8];
      // The reply holds the last block's address, not the block count; the test keeps an empty
      // store from wrapping to 0xFFFFFFFF.
      PutBe32(capacity, blocks ? static_cast<uint32_t>(blocks - 1) : 0);
      PutBe32(capacity + 4, scsi::kBlock);
      return send(capacity, sizeof capacity, sizeof capacity);
    }
    case scsi::kWrite10: {
      // A writable medium: the blocks go through the store and its write cache.
      const uint64_t lba = Be32(cdb + 2), count = uint64_t(cdb[7]) << 8 | cdb[8];
      // Testing `lba` first keeps `blocks - lba` from wrapping. With 100 blocks, LBA 98 allows a
      // count of 2 but not 3.
      if (lba > blocks || count > blocks - lba) return CheckCondition(scsi::kKeyIllegalRequest, 0x21);
      if (count == 0) return send(nullptr, 0, 0);  // nothing to move
      const uint64_t per_block = scsi::kBlock / store_->sector_size();
      std::vector<uint8_t> buffer(count * scsi::kBlock);
      // The store is untouched if host memory can't be read in full; the sense also stays.
      if (!data.FromHost(buffer.data(), buffer.size())) return AtaOutcome{};
      counters_.bytes_written += buffer.size();
      DiskResult r = store_->Write(lba * per_block, count * per_block, buffer.data(), (cdb[1] & 0x08) != 0);
      if (!r.ok()) return StoreFailure(r, o);
      o.latency = r.latency_us;
      sense_key_ = scsi::kKeyNone, sense_asc_ = 0;
      return o;
    }
    case scsi::kSynchronizeCache10:
    case scsi::kSynchronizeCache16: {
      // Flushes the whole store; the block range in the command is not looked at.
      DiskResult r = store_->Flush();
      if (!r.ok()) return StoreFailure(r, o);
      o.latency = r.latency_us;
      sense_key_ = scsi::kKeyNone, sense_asc_ = 0;
      return o;
    }
    case scsi::kRead10: {
      const uint64_t lba = Be32(cdb + 2), count = uint64_t(cdb[7]) << 8 | cdb[8];
      if (lba > blocks || count > blocks - lba) return CheckCondition(scsi::kKeyIllegalRequest, 0x21);
      if (count == 0) return send(nullptr, 0, 0);
      const uint64_t per_block = scsi::kBlock / store_->sector_size();
      std::vector<uint8_t> buffer(count * scsi::kBlock);
      // The whole read finishes before anything is sent, so a failed read moves no data to the
      // host.
      DiskResult r = store_->Read(lba * per_block, count * per_block, buffer.data());
      if (!r.ok()) return StoreFailure(r, o);
      o.latency = r.latency_us;
      return send(buffer.data(), buffer.size(), buffer.size());
    }
    default:
      return CheckCondition(scsi::kKeyIllegalRequest, 0x20);
  }
}

}  // namespace dev::ahci
