// SCSI commands of the devices behind the emulated adapter, answered from their disk stores.
#include "targets.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace dev {
namespace ovx3 {

namespace {

// Operation codes (SPC, SBC, SAT).
enum : uint8_t {
  // A command added here also needs a case in RunCdb, or it ends as an illegal request, and one in
  // DirectionOf if it moves data, since unlisted codes count as moving none.
  kTestUnitReady = 0x00,
  kRequestSense = 0x03,
  kRead6 = 0x08,
  kWrite6 = 0x0A,
  kInquiry = 0x12,
  kModeSense6 = 0x1A,
  kStartStopUnit = 0x1B,
  kReadCapacity10 = 0x25,
  kRead10 = 0x28,
  kWrite10 = 0x2A,
  kVerify10 = 0x2F,
  kSynchronizeCache10 = 0x35,
  kUnmap = 0x42,
  kModeSense10 = 0x5A,
  kAtaPassThrough16 = 0x85,
  kRead16 = 0x88,
  kWrite16 = 0x8A,
  kVerify16 = 0x8F,
  kSynchronizeCache16 = 0x91,
  kServiceActionIn16 = 0x9E,
  kReportLuns = 0xA0,
  kAtaPassThrough12 = 0xA1,
  kRead12 = 0xA8,
  kWrite12 = 0xAA,
};
constexpr uint8_t kReadCapacity16 = 0x10;
// Sense keys.
constexpr uint8_t kRecoveredError = 0x01, kMediumError = 0x03, kHardwareError = 0x04, kIllegalRequest = 0x05;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kAtaIdentify = 0xEC;

// Big-endian read of n bytes, the order CDB fields use: 12 34 with n = 2 gives 0x1234. The result
// has 32 bits, so n is at most 4 and longer fields are joined from two calls.
uint32_t Be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
// Fills from the last byte backwards; bits of v above n bytes are dropped.
void PutBe(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Builds a fresh result, so transferred, latency and the media fields are zero; a caller that
// wants any of them sets it afterwards.
CdbResult Check(uint8_t key, uint8_t asc, uint8_t ascq = 0) {
  CdbResult r;
  r.status = kCheckCondition;
  r.sense = FixedSense(key, asc, ascq);
  return r;
}

// Copies an answer into the host data, cut to the allocation length and the data length.
CdbResult Answer(const std::vector<uint8_t>& answer, uint32_t allocation, std::vector<uint8_t>& data,
                 uint32_t length) {
  CdbResult r;
  // The host buffer must hold at least `length` bytes. A short allocation is no error: 36 bytes of
  // INQUIRY data asked for with allocation 5 move 5.
  size_t n = std::min<size_t>({answer.size(), allocation, length});
  if (n) memcpy(data.data(), answer.data(), n);
  r.transferred = n;
  return r;
}

const char* ProductOf(Ovx3DeviceKind kind) {
  switch (kind) {
    case Ovx3DeviceKind::kSas: return "SAS DISK";
    case Ovx3DeviceKind::kSata: return "SATA DISK";
    case Ovx3DeviceKind::kNvme: return "NVME DEVICE";
    case Ovx3DeviceKind::kVirtualDisk: return "VIRTUAL DISK";
  }
  return "DISK";
}

// Fixed-width text without a terminator: "SAS DISK" in 16 bytes gets eight trailing spaces, and
// longer text is cut.
void PutText(uint8_t* p, const std::string& text, size_t n) {
  memset(p, ' ', n);
  memcpy(p, text.data(), std::min(n, text.size()));
}

CdbResult Inquiry(const Ovx3DeviceConfig& config, uint8_t lun, const uint8_t* cdb, std::vector<uint8_t>& data,
                  uint32_t length) {
  uint32_t allocation = Be(cdb + 3, 2);
  std::vector<uint8_t> a;
  if (!(cdb[1] & 1)) {
    // A page code means something only with the vital product data bit set, so without it a
    // nonzero one is refused as an invalid field (0x24).
    if (cdb[2]) return Check(kIllegalRequest, 0x24);
    a.assign(36, 0);
    // 0x7F tells the host that no device can be at this LUN; the command itself still succeeds.
    a[0] = lun == 0 ? 0x00 : 0x7F;
    a[2] = 0x06;
    a[3] = 0x02;
    // Counts the bytes after this one: 36 - 5 = 31.
    a[4] = 31;
    a[7] = 0x02;  // command queuing
    PutText(&a[8], "EMULATED", 8);
    PutText(&a[16], ProductOf(config.kind), 16);
    PutText(&a[32], "0001", 4);
    return Answer(a, allocation, data, length);
  }
  std::string serial = config.serial.empty() ? "DEV" + std::to_string(config.persistent_id) : config.serial;
  switch (cdb[2]) {
    case 0x00:
      // The list of supported pages, led by its length of 3; it has to match the cases of this
      // switch.
      a = {0x00, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
      break;
    case 0x80:
      a = {0x00, 0x80, 0x00, static_cast<uint8_t>(serial.size())};
      a.insert(a.end(), serial.begin(), serial.end());
      break;
    case 0x83: {
      // The 12 bytes that follow the page header are a 4-byte descriptor header (binary, NAA type,
      // length 8) and the 8-byte name.
      a = {0x00, 0x83, 0x00, 12, 0x01, 0x03, 0x00, 8};
      uint8_t naa[8];
      // Bit 32 keeps a virtual disk apart from a physical one with the same persistent_id: id 7
      // gives 0x5000C50000000007 for a disk and 0x5000C50100000007 for a virtual disk.
      PutBe(naa, 0x5000C50000000000ull | (uint64_t{config.kind == Ovx3DeviceKind::kVirtualDisk} << 32) |
                     config.persistent_id,
            8);
      a.insert(a.end(), naa, naa + 8);
      break;
    }
    default:
      return Check(kIllegalRequest, 0x24);
  }
  return Answer(a, allocation, data, length);
}

CdbResult ModeSense(const uint8_t* cdb, std::vector<uint8_t>& data, uint32_t length, bool ten) {
  uint8_t page = cdb[2] & 0x3F;
  // The second byte counts what follows it, 0x12 = 18, hence the resize to 20 bytes in all.
  std::vector<uint8_t> caching = {0x08, 0x12, 0x04};  // write cache enabled
  caching.resize(20, 0);
  std::vector<uint8_t> a(ten ? 8 : 4, 0);
  // 0x3F asks for all pages, which here is the caching page alone; page 0 gets just the header.
  if (page == 0x08 || page == 0x3F) a.insert(a.end(), caching.begin(), caching.end());
  else if (page != 0) return Check(kIllegalRequest, 0x24);
  // The length field leaves itself out: with the caching page, 24 bytes give 23 in the 6-byte
  // form, and 28 give 26 in the 10-byte form.
  if (ten)
    PutBe(&a[0], a.size() - 2, 2);
  else
    a[0] = static_cast<uint8_t>(a.size() - 1);
  return Answer(a, ten ? Be(cdb + 7, 2) : cdb[4], data, length);
}

CdbResult ReadWrite(DiskStore& store, const uint8_t* cdb, std::vector<uint8_t>& data, uint32_t length) {
  uint64_t lba = 0, count = 0;
  bool write = false, fua = false;
  switch (cdb[0]) {
    case kRead6:
    case kWrite6:
      // The 6-byte form has a 21-bit address; the top three bits of its byte 1 are not part of it.
      lba = Be(cdb + 1, 3) & 0x1FFFFF;
      // Zero means 256 blocks in the 6-byte form only; in the longer forms it is a valid request
      // for no blocks.
      count = cdb[4] ? cdb[4] : 256;
      write = cdb[0] == kWrite6;
      break;
    case kRead10:
    case kWrite10:
      lba = Be(cdb + 2, 4);
      count = Be(cdb + 7, 2);
      write = cdb[0] == kWrite10;
      fua = cdb[1] & 0x08;
      break;
    case kRead12:
    case kWrite12:
      lba = Be(cdb + 2, 4);
      count = Be(cdb + 6, 4);
      write = cdb[0] == kWrite12;
      fua = cdb[1] & 0x08;
      break;
    default:
      // RunCdb sends only the 16-byte forms here; their 64-bit address is read in two halves.
      lba = uint64_t{Be(cdb + 2, 4)} << 32 | Be(cdb + 6, 4);
      count = Be(cdb + 10, 4);
      write = cdb[0] == kWrite16;
      fua = cdb[1] & 0x08;
  }
  uint64_t bytes = count * store.sector_size();
  // The address is tested first so that the subtraction cannot wrap, as lba + count could. With
  // 1000 sectors, lba 990 takes a count of 10 but not 11.
  if (lba > store.sectors() || count > store.sectors() - lba) return Check(kIllegalRequest, 0x21);
  // The store moves the full count to or from `data`, so a request larger than the host's buffer
  // must stop here.
  if (bytes > length) return Check(kIllegalRequest, 0x24);
  DiskResult d = write ? store.Write(lba, count, data.data(), fua) : store.Read(lba, count, data.data());
  CdbResult r;
  switch (d.status) {
    case DiskStatus::kOk:
      r.latency_us = d.latency_us;
      r.transferred = bytes;
      r.media_bytes = write ? d.media_bytes : bytes;
      r.media_read = !write;
      break;
    case DiskStatus::kMediumError:
    case DiskStatus::kWriteError: {
      // Leaves the switch by break, not return, so the media fields below are still set and a
      // timed device spends media time on the failed command.
      r = Check(kMediumError, write ? 0x0C : 0x11);
      r.sense[0] |= 0x80;  // the information field holds the bad block
      PutBe(&r.sense[3], d.bad_lba, 4);
      break;
    }
    case DiskStatus::kOutOfRange:
      return Check(kIllegalRequest, 0x21);
    case DiskStatus::kFailed:
      r = Check(kHardwareError, 0x44);
      break;
    case DiskStatus::kNotPresent:
      // Status stays 0 for a missing or hanging device, so the caller has to look at `gone` and
      // `hang` before it trusts the status.
      r.gone = true;
      return r;
    case DiskStatus::kHang:
      r.hang = true;
      return r;
  }
  r.media = true, r.lba = lba, r.sectors = count;
  return r;
}

// Descriptors are trimmed one by one as they are checked, so a bad range ends the command with the
// earlier ones already trimmed.
CdbResult Unmap(DiskStore& store, const uint8_t* cdb, std::vector<uint8_t>& data, uint32_t length) {
  uint32_t list = Be(cdb + 7, 2);
  if (list > length) return Check(kIllegalRequest, 0x24);
  // An empty parameter list is a valid request to unmap nothing; one shorter than the 8-byte
  // header is an error.
  if (list == 0) return CdbResult{};
  if (list < 8) return Check(kIllegalRequest, 0x1A);
  uint32_t descriptors = Be(data.data() + 2, 2);
  // The descriptors must fit behind the header in whole 16-byte entries: a list of 40 bytes has
  // room for 32, which is two ranges.
  if (descriptors + 8 > list || descriptors % 16) return Check(kIllegalRequest, 0x26);
  for (uint32_t at = 8; at + 16 <= 8 + descriptors; at += 16) {
    uint64_t lba = uint64_t{Be(&data[at], 4)} << 32 | Be(&data[at + 4], 4);
    uint32_t count = Be(&data[at + 8], 4);
    if (lba > store.sectors() || count > store.sectors() - lba) return Check(kIllegalRequest, 0x21);
    if (count) store.Trim(lba, count);
  }
  CdbResult r;
  r.transferred = list;
  return r;
}

// SAT: IDENTIFY DEVICE answers its 512 bytes; other commands succeed without data. A request for
// the ATA registers (CK_COND) answers CHECK CONDITION with the ATA status return descriptor.
CdbResult AtaPassThrough(const Ovx3DeviceConfig& config, DiskStore& store, const uint8_t* cdb,
                         std::vector<uint8_t>& data, uint32_t length) {
  bool sixteen = cdb[0] == kAtaPassThrough16;
  // The ATA command register sits at a different byte in the 16-byte and 12-byte CDBs.
  uint8_t command = sixteen ? cdb[14] : cdb[9];
  bool checkCondition = cdb[2] & 0x20;
  CdbResult r;
  if (command == kAtaIdentify) {
    if (length < 512) return Check(kIllegalRequest, 0x24);
    std::vector<uint16_t> words(256, 0);
    words[0] = 0x0040;
    std::string serial = config.serial.empty() ? "SATA" + std::to_string(config.persistent_id) : config.serial;
    serial.resize(20, ' ');
    // ATA strings keep the first character of each pair in the high byte: "AB" becomes the word
    // 0x4142.
    for (int i = 0; i < 10; ++i) words[10 + i] = uint16_t(uint8_t(serial[2 * i]) << 8 | uint8_t(serial[2 * i + 1]));
    words[83] = 0x4400;  // 48-bit addressing
    words[86] = 0x0400;
    uint64_t sectors = store.sectors();
    // Lowest word first: 0x123456789 sectors give 0x6789, 0x2345, 0x0001 and 0.
    for (int i = 0; i < 4; ++i) words[100 + i] = static_cast<uint16_t>(sectors >> (16 * i));
    memcpy(data.data(), words.data(), 512);
    r.transferred = 512;
  }
  // Comes after IDENTIFY so that its 512 bytes still count as transferred alongside the CHECK
  // CONDITION.
  if (checkCondition) {
    r.status = kCheckCondition;
    // Descriptor-format sense: 14 further bytes hold one descriptor of 2 + 12, whose last byte,
    // 0x50, is the ATA status of a ready device.
    r.sense = {0x72, kRecoveredError, 0x00, 0x1D, 0, 0, 0, 14,
               0x09, 12,   0,    0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50};
  }
  return r;
}

}  // namespace

std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  // Bytes after this one: 18 - 8 = 10.
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

Direction DirectionOf(const uint8_t* cdb) {
  switch (cdb[0]) {
    case kRequestSense:
    case kRead6:
    case kInquiry:
    case kModeSense6:
    case kReadCapacity10:
    case kRead10:
    case kModeSense10:
    case kRead16:
    case kServiceActionIn16:
    case kReportLuns:
    case kRead12:
      return Direction::kIn;
    case kWrite6:
    case kWrite10:
    case kUnmap:
    case kWrite16:
    case kWrite12:
      return Direction::kOut;
    case kAtaPassThrough12:
    case kAtaPassThrough16: {
      // Byte 2 holds these flags in both CDB lengths. For example 0x0E has a transfer length and
      // the from-device bit, so it is kIn, while 0x20 alone is kNone.
      uint8_t flags = cdb[2];
      if (!(flags & 0x03)) return Direction::kNone;  // no transfer length
      return (flags & 0x08) ? Direction::kIn : Direction::kOut;
    }
  }
  return Direction::kNone;
}

CdbResult RunCdb(const Ovx3DeviceConfig& config, DiskStore& store, uint8_t lun, const uint8_t* cdb,
                 std::vector<uint8_t>& data, uint32_t length) {
  // INQUIRY and REPORT LUNS come before the LUN and presence checks, so they answer for any LUN
  // and even when the store is not present.
  if (cdb[0] == kInquiry) return Inquiry(config, lun, cdb, data, length);
  if (cdb[0] == kReportLuns) {
    std::vector<uint8_t> a(16, 0);
    a[3] = 8;  // one LUN: 0
    return Answer(a, Be(cdb + 6, 4), data, length);
  }
  if (lun != 0) return Check(kIllegalRequest, 0x25);
  // The commands that succeed below without touching the store depend on this check to notice a
  // missing device.
  if (!store.present()) {
    CdbResult gone;
    gone.gone = true;
    return gone;
  }
  switch (cdb[0]) {
    case kTestUnitReady:
    case kStartStopUnit:
    case kVerify10:
    case kVerify16:
      return CdbResult{};
    case kRequestSense:
      // No sense is kept between commands: each failure carries its own in the result, so this
      // reports key 0.
      return Answer(FixedSense(0, 0, 0), cdb[4], data, length);
    case kModeSense6:
      return ModeSense(cdb, data, length, false);
    case kModeSense10:
      return ModeSense(cdb, data, length, true);
    case kReadCapacity10: {
      std::vector<uint8_t> a(8, 0);
      uint64_t last = store.sectors() - 1;
      // A last block beyond 32 bits is reported as 0xFFFFFFFF, which tells the host to use READ
      // CAPACITY(16). 1000 sectors give 999.
      PutBe(&a[0], last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
      PutBe(&a[4], store.sector_size(), 4);
      return Answer(a, 8, data, length);
    }
    case kServiceActionIn16: {
      if ((cdb[1] & 0x1F) != kReadCapacity16) return Check(kIllegalRequest, 0x24);
      std::vector<uint8_t> a(32, 0);
      PutBe(&a[0], store.sectors() - 1, 8);
      PutBe(&a[8], store.sector_size(), 4);
      a[14] = 0x80;  // thin provisioning: UNMAP is honoured
      return Answer(a, Be(cdb + 10, 4), data, length);
    }
    case kSynchronizeCache10:
    case kSynchronizeCache16: {
      // Flushes the whole cache, whatever range the CDB names.
      DiskResult d = store.Flush();
      CdbResult r;
      if (d.ok()) r.latency_us = d.latency_us;
      else r = Check(kHardwareError, 0x44);
      // Set after the branch because Check replaces r. `sectors` stays 0, by which StartMedia
      // knows a flush and sends it to every member of a virtual disk.
      r.media = true, r.media_bytes = d.media_bytes;
      return r;
    }
    case kRead6:
    case kWrite6:
    case kRead10:
    case kWrite10:
    case kRead12:
    case kWrite12:
    case kRead16:
    case kWrite16:
      return ReadWrite(store, cdb, data, length);
    case kUnmap:
      return Unmap(store, cdb, data, length);
    case kAtaPassThrough12:
    case kAtaPassThrough16:
      // For other kinds the break leads to the invalid operation code answer (0x20), as for an
      // unknown command.
      if (config.kind == Ovx3DeviceKind::kSata) return AtaPassThrough(config, store, cdb, data, length);
      break;
  }
  return Check(kIllegalRequest, 0x20);
}

}  // namespace ovx3
}  // namespace dev
