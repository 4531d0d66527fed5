// The answers the global adapter gives without the core: INQUIRY with its vital product data
// pages, READ CAPACITY, MODE SENSE, REPORT LUNS, VERIFY and the commands completed at once. No
// answer writes more than the smaller of the allocation length and the data buffer, and the
// transfer length returned is what was written.
#include <cstdio>
#include <cstring>

#include "miniport/miniport.h"
#include "tv_private.h"
#include "hw/srb.h"

namespace {

// Turns one SCSI request into its answer by way of a Reply, which carries the CDB copy, the data
// pointer and the room left in the buffer. TVAnswerScsiCommand fills it with Begin and picks a
// handler by opcode; the handler narrows the room before it writes and then sets status and
// transfer length. A return of 1 means the request is answered and its caller must complete it; 0
// leaves it to the core. Until TV_BusChangeReported is set, INQUIRY and READ CAPACITY describe a
// fixed disk at whatever address is asked.
constexpr uint32_t kMinSectors512 = 20480;
// Both minimums come to 10 MiB: 20480 sectors of 512 bytes and 2560 sectors of 4096 bytes.
constexpr uint32_t kMinSectors4K = 2560;
// 10000 below 0xFFFFFFFF, so READ CAPACITY(10) can state it without reaching the value that sends
// the host to the 16-byte command.
constexpr uint32_t kEarlyLastLba = 0xFFFFD8EF;
constexpr uint32_t kEarlyId = 0x12345678;
constexpr uint32_t kStandardInquiry = 36;
constexpr uint32_t kWriteCacheOn = 1u << 30;
constexpr uint32_t kReadCacheOn = 1u << 31;

// One request being answered: a zero-padded copy of its CDB and the room it gives for data.
struct Reply {
  PSCSI_REQUEST_BLOCK request;
  uint8_t cdb[16];
  uint32_t cdbLength;
  uint8_t* data;
  uint32_t room;  // the data buffer, bounded by the allocation length when the CDB has one
};

// The zero padding lets handlers read fixed CDB offsets even when the CDB is short; bytes past 16
// are dropped. Without a system address the room is 0, so later writes are held back by the room
// and need no pointer test of their own.
Reply Begin(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request) {
  Reply r{};
  r.request = request;
  const uint8_t* cdb = TVSrbCdb(request, &r.cdbLength);
  if (cdb) memcpy(r.cdb, cdb, r.cdbLength < 16 ? r.cdbLength : 16);
  r.data = static_cast<uint8_t*>(TVGetSrbSystemAddress(extension, request));
  r.room = r.data ? TVSrbDataLength(request) : 0;
  return r;
}

// Can shrink the room but not widen it, so it must run before the handler writes. An allocation
// length of 0 leaves no room, and the command then succeeds without data.
void Bound(Reply& r, uint32_t allocation) {
  if (allocation < r.room) r.room = allocation;
}

// Overwrites the request's data length with the transferred length. Begin must have read the
// buffer size before this, because the original length is gone afterwards.
void Finish(Reply& r, uint8_t status, uint32_t transfer) {
  TVSrbSetStatus(r.request, status);
  TVSrbSetDataLength(r.request, transfer < r.room ? transfer : r.room);
}

// For an opcode that is answered but whose CDB holds a value that is not, such as a page code in
// an INQUIRY without EVPD.
void InvalidField(Reply& r) {
  TVSrbReject(r.request, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
}

// Serves unknown opcodes, and also a service action other than READ CAPACITY(16) and mode pages
// that ModeSense does not build.
void InvalidOpcode(Reply& r) {
  TVSrbReject(r.request, SRB_STATUS_INVALID_REQUEST, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 0);
}

// Copies what fits of a prepared answer into the request.
void Deliver(Reply& r, const uint8_t* answer, uint32_t length) {
  // The copy is skipped at 0 bytes because the data pointer may be null then.
  const uint32_t n = length < r.room ? length : r.room;
  if (n) memcpy(r.data, answer, n);
  Finish(r, SRB_STATUS_SUCCESS, n);
}

// The path comes from the request's address, so it is checked against the controller count and the
// table limit before it is used as an index. An unknown path gives the id 0.
uint64_t ControllerIdOfPath(uint32_t path) {
  if (path >= TV_HW_CMN_ControllerCount || path >= TV_HW_MAX_CONTROLLERS || !TV_AllControllerInfo[path]) return 0;
  return TV_AllControllerInfo[path]->ControllerId;
}

// Lowest byte first, unlike the big-endian fields around it: 0x12345678 is stored as 78 56 34 12
// 00 00 00 00.
void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// ---- INQUIRY ---------------------------------------------------------------------------------

void StandardInquiry(Reply& r, TVDeviceExtension* extension, uint32_t slot, bool early) {
  // In the early case the slot may be TV_TARGET_NONE, so the fields of this entry are read just
  // when early is false.
  const TVTarget& t = TVTargetTable[slot];
  uint8_t answer[kStandardInquiry] = {};
  // Seven bytes take in the terminating zero, so a longer text that starts with LEGACY does not
  // match.
  const bool legacy = !early && memcmp(t.Kind, "LEGACY", 7) == 0;
  const uint8_t type = early ? TV_PERIPHERAL_DISK : t.PeripheralType;
  answer[0] = type;
  answer[2] = 5;
  answer[3] = 0x12;
  // The additional length counts the bytes after byte 4 and follows the room, not the 36 bytes
  // prepared here: a room of 36 gives 31, a room of 300 is capped at 255, and 5 or less gives 0.
  answer[4] = static_cast<uint8_t>(r.room > 5 ? (r.room - 5 > 255 ? 255 : r.room - 5) : 0);
  answer[7] = 0x02;
  if (!early && slot == TV_TARGET_CONFIG_SLOT) {
    // The vendor, product and revision fields have fixed widths of 8, 16 and 4, padded with spaces
    // and without a terminator, hence memcpy with exact lengths.
    memcpy(answer + 8, "TESSAVON", 8);
    memcpy(answer + 16, "Configuration   ", 16);
    memcpy(answer + 32, "V7.0", 4);
  } else if (legacy) {
    memcpy(answer + 8, t.Vendor, 8);
    memcpy(answer + 16, t.Product, 16);
    memcpy(answer + 32, t.Revision, 4);
  } else {
    memcpy(answer + 8, "VORN    ", 8);
    memcpy(answer + 16, "VARQ Q350       ", 16);
    memcpy(answer + 32, "7.2 ", 4);
  }
  // The whole room is reported as transferred, so the part behind the 36 prepared bytes has to be
  // cleared first.
  TVZeroBuffer(r.data, r.room);
  const uint32_t n = r.room < kStandardInquiry ? r.room : kStandardInquiry;
  if (n) memcpy(r.data, answer, n);
  Finish(r, SRB_STATUS_SUCCESS, r.room);
  // Once this is set, start-I/O stops calling TVBusChangeOnFirstInquiry. The early answer reports
  // a disk and so sets it too.
  if (type == TV_PERIPHERAL_DISK) TV_ArrayInquirySeen = 1;
  if (early) return;
  uint8_t path, target, lun;
  TVSrbAddress(r.request, &path, &target, &lun);
  // An NVMe array's depth is its share among the arrays present now, so it is worked out again at
  // each INQUIRY that gets here; other targets get a fixed 20.
  const uint32_t depth = TV_HW_CMN_IsNVMeLogicalDevice(t.LdIndex) ? TVNVMeArrayQueueDepth(slot) : 20;
  StorPortSetDeviceQueueDepth(extension, path, target, lun, depth);
}

// Layout of the two text pages: the device type in byte 0, then the text at once, with no page
// code, length or terminator. "TESSAVON Controller" has 19 characters, so the result is 20. The
// limit must stay below the size of the answer buffer.
uint32_t TextPage(uint8_t* answer, uint8_t type, const char* text, uint32_t limit) {
  answer[0] = type;
  size_t n = strlen(text);
  if (n > limit) n = limit;
  memcpy(answer + 1, text, n);
  return static_cast<uint32_t>(n) + 1;
}

// Each listed page is built in a zeroed 64-byte answer. For the pages with a header, byte 3 holds
// the bytes that follow it, so length is that value plus 4, and the two must be changed together.
void VpdPage(Reply& r, uint32_t slot, bool early) {
  const TVTarget& t = TVTargetTable[slot];
  uint8_t answer[64] = {};
  const uint8_t type = early ? TV_PERIPHERAL_DISK : t.PeripheralType;
  const bool legacy = !early && memcmp(t.Kind, "LEGACY", 7) == 0;
  uint8_t path, target, lun;
  TVSrbAddress(r.request, &path, &target, &lun);
  const uint8_t page = r.cdb[2];
  answer[0] = type;
  answer[1] = page;
  uint32_t length = 0;
  char text[64];
  switch (page) {
    case 0x00: {
      // Six codes after the 4-byte header make the length of 10 set below; a code added here
      // changes both that length and the page list the host walks.
      static const uint8_t pages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
      answer[3] = sizeof pages;
      memcpy(answer + 4, pages, sizeof pages);
      length = 10;
      break;
    }
    case 0x80:
      if (legacy) {
        answer[3] = 20;
        memcpy(answer + 4, t.Serial, 20);
        length = 24;
      } else {
        // The serial of a non-legacy target is its controller's id in hex, so targets on one path
        // share it. A 64-bit id needs at most 16 digits, and a shorter one leaves zero bytes
        // behind it.
        if (early)
          snprintf(text, sizeof text, "12345678");
        else
          snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(ControllerIdOfPath(path)));
        answer[3] = 16;
        memcpy(answer + 4, text, strnlen(text, 16));
        length = 20;
      }
      break;
    case 0x83: {
      answer[3] = 20;
      answer[4] = 0x01;  // binary
      answer[5] = 0x03;  // NAA
      answer[7] = 16;
      PutLe64(answer + 8, early ? kEarlyId : ControllerIdOfPath(path));
      // An NAA type 6 identifier must have 6 in the top four bits of its first byte. As the id is
      // stored lowest byte first, this replaces bits 4 to 7 of the id: the early id's 0x78 becomes
      // 0x68.
      answer[8] = static_cast<uint8_t>(0x60 | (answer[8] & 0x0F));
      // The second half tells apart the targets behind one controller; the first half is the same
      // for them.
      PutLe64(answer + 16, early ? kEarlyId : t.Id);
      length = 24;
      break;
    }
    case 0xB0:
      // With UNMAP the page takes its long form, 60 bytes plus the header, because the limits on
      // blocks and ranges per command lie at bytes 20 to 27. The short form ends before them.
      if (!early && (t.ProvisioningFlags & TV_PROVISION_UNMAP)) {
        answer[3] = 0x3C;
        TVPutBe32(answer + 20, 0xFFFF);
        TVPutBe32(answer + 24, TV_UNMAP_MAX_RANGES);
        length = 64;
      } else {
        answer[3] = 16;
        length = 20;
      }
      break;
    case 0xB1:
      answer[3] = 0x3C;
      TVPutBe16(answer + 4, t.RotationRate);
      length = 64;
      break;
    case 0xB2:
      answer[3] = 4;
      if (!early) {
        if (t.ProvisioningFlags & TV_PROVISION_UNMAP) answer[5] |= 0x80;
        // The whole mask is compared, so if it has several bits, one of them alone does not make
        // the target promise zeroes after an unmap.
        if ((t.ProvisioningFlags & TV_PROVISION_ZEROES) == TV_PROVISION_ZEROES) answer[5] |= 0x04;
      }
      length = 8;
      break;
    case 0xD7:
      // Clears the page code already put in byte 1, where the text begins.
      memset(answer, 0, sizeof answer);
      if (!early && slot == TV_TARGET_CONFIG_SLOT)
        snprintf(text, sizeof text, "TESSAVON Controller");
      else
        snprintf(text, sizeof text, "TESSAVON Array %-2d", early ? 1 : t.ArrayNumber);
      length = TextPage(answer, type, text, 30);
      break;
    case 0xD8:
      memset(answer, 0, sizeof answer);
      // The id is padded to 16 places: 25 characters of text plus 16 make 41, below the limit of
      // 45, so the page is 42 bytes long.
      snprintf(text, sizeof text, "TESSAVON Array Device ID %-16llx",
               static_cast<unsigned long long>(early ? 0 : t.Id));
      length = TextPage(answer, type, text, 45);
      break;
    default:
      // A page not built above succeeds with zeroes over the whole room instead of being rejected.
      TVZeroBuffer(r.data, r.room);
      Finish(r, SRB_STATUS_SUCCESS, r.room);
      return;
  }
  TVZeroBuffer(r.data, r.room);
  Deliver(r, answer, length);
}

void Inquiry(Reply& r, TVDeviceExtension* extension, uint32_t slot, bool early) {
  Bound(r, TVBe16(r.cdb + 3));
  // An offline array keeps its slot in the table, so its absence has to be reported here. The
  // early path skips the test because it does not depend on a slot.
  if (!early && TVTargetTable[slot].State == TV_LD_OFFLINE) {
    TVZeroBuffer(r.data, r.room);
    Finish(r, SRB_STATUS_NO_DEVICE, 0);
    return;
  }
  const bool evpd = r.cdb[1] & 1;
  if (!evpd && r.cdb[2] != 0) return InvalidField(r);
  if (!evpd) return StandardInquiry(r, extension, slot, early);
  VpdPage(r, slot, early);
}

// ---- READ CAPACITY ----------------------------------------------------------------------------

bool CapacityTooSmall(const TVTarget& t) {
  return t.Capacity < (t.SectorSize4K ? kMinSectors4K : kMinSectors512);
}

bool Rc16FieldsValid(const Reply& r) {
  // These bytes are the LBA field of the 16-byte CDB. In a READ CAPACITY(10) they also take in the
  // bytes behind its LBA.
  for (int i = 2; i <= 9; i++)
    if (r.cdb[i]) return false;
  return true;
}

void ReadCapacity10(Reply& r, uint32_t slot, bool early) {
  const TVTarget& t = TVTargetTable[slot];
  if (TVBe32(r.cdb + 2) != 0) return InvalidField(r);
  uint8_t answer[8];
  if (early) {
    // Before the first bus change every address is a large 512-byte disk, and the CDB must also
    // pass the READ CAPACITY(16) check.
    if (!Rc16FieldsValid(r)) return InvalidField(r);
    TVPutBe32(answer, kEarlyLastLba);
    TVPutBe32(answer + 4, 512);
    return Deliver(r, answer, sizeof answer);
  }
  // Besides hiding tiny arrays, this turns away a capacity of 0, which would wrap in the
  // subtraction below.
  if (CapacityTooSmall(t)) return Finish(r, SRB_STATUS_NO_DEVICE, 0);
  const uint64_t last = t.Capacity - 1;
  // A last LBA over 32 bits is answered with 0xFFFFFFFF, which tells the host to use READ
  // CAPACITY(16). For 0x200000000 sectors the last LBA is 0x1FFFFFFFF, so the host gets
  // 0xFFFFFFFF.
  TVPutBe32(answer, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
  TVPutBe32(answer + 4, t.SectorSize4K ? 4096 : 512);
  TV_ReadCapacitySeen = 1;
  Deliver(r, answer, sizeof answer);
}

void ReadCapacity16(Reply& r, uint32_t slot, bool early) {
  const TVTarget& t = TVTargetTable[slot];
  if ((r.cdb[1] & 0x1F) != SERVICE_ACTION_READ_CAPACITY16) return InvalidOpcode(r);
  Bound(r, TVBe32(r.cdb + 10));
  // A nonzero LBA is accepted when bit 0 of byte 14 (PMI) is set; the answer does not depend on
  // the LBA.
  if (!Rc16FieldsValid(r) && !(r.cdb[14] & 1)) return InvalidField(r);
  uint8_t answer[32] = {};
  if (early) {
    TVPutBe64(answer, kEarlyLastLba);
    TVPutBe32(answer + 8, 512);
    return Deliver(r, answer, sizeof answer);
  }
  if (CapacityTooSmall(t)) return Finish(r, SRB_STATUS_NO_DEVICE, 0);
  TVPutBe64(answer, t.Capacity - 1);
  TVPutBe32(answer + 8, t.SectorSize4K ? 4096 : 512);
  if ((t.ProvisioningFlags & TV_PROVISION_ZEROES) == TV_PROVISION_ZEROES) answer[14] = 0x40;
  TV_ReadCapacitySeen = 1;
  TVZeroBuffer(r.data, r.room);
  // A room of 16 or more gets the full answer, cut to the room, so 20 gives 20 bytes. A room of 12
  // to 15 gets just the last LBA and block length, 12 bytes.
  Deliver(r, answer, r.room > 15 ? sizeof answer : 12);
}

// ---- MODE SENSE(6) ---------------------------------------------------------------------------

void ModeSense(Reply& r, uint32_t slot) {
  const TVTarget& t = TVTargetTable[slot];
  Bound(r, r.cdb[4]);
  // The header alone takes 4 bytes. Having them here also keeps the unsigned subtractions of
  // transfer from room below from wrapping.
  if (r.room < 4) {
    TVSrbSetStatus(r.request, SRB_STATUS_ERROR);
    TVSrbSetDataLength(r.request, 0);
    return;
  }
  const uint8_t page = r.cdb[2] & 0x3F;
  const bool changeable = (r.cdb[2] & 0x40) != 0;
  if (page != 0x00 && page != 0x08 && page != 0x1C && page != 0x3F) return InvalidOpcode(r);
  TVZeroBuffer(r.data, r.room);
  uint8_t* d = r.data;
  d[0] = 3;
  d[2] = 0x10;  // DPOFUA
  uint32_t transfer = 4;
  if (page == 0x00) {
    if (r.room - transfer >= 8) {
      d[3] = 8;
      d[10] = 1;
      transfer = 12;
    }
    return Finish(r, SRB_STATUS_SUCCESS, transfer);
  }
  bool placed = false;
  if (page == 0x08 || page == 0x3F) {
    if (r.room - transfer >= 20) {
      uint8_t* p = d + transfer;
      p[0] = 0x08;
      p[1] = 0x12;
      // When the host asks for changeable values the page stays zero, which says that none of the
      // cache settings can be changed.
      if (!changeable) {
        if (t.CachePolicy & kWriteCacheOn) p[2] |= 0x04;  // WCE
        // This bit disables the read cache, so it is set when the policy bit is clear, the reverse
        // of the write-cache bit above.
        if (!(t.CachePolicy & kReadCacheOn)) p[2] |= 0x01;  // RCD
      }
      // Byte 0 counts what follows it, so the header's 3 becomes 23 and the transfer is one more,
      // 24.
      d[0] = static_cast<uint8_t>(d[0] + 20);
      transfer = d[0] + 1u;
      placed = true;
    }
  }
  // For page 0x3F the second page is added just when the caching page fitted, so the host does not
  // get a list with a gap. Both pages give a length byte of 35 and a transfer of 36.
  if ((page == 0x1C || (page == 0x3F && placed)) && r.room - transfer >= 12) {
    uint8_t* p = d + transfer;
    p[0] = 0x1C;
    p[1] = 0x0A;
    d[0] = static_cast<uint8_t>(d[0] + 12);
    transfer += 12;
    placed = true;
  }
  // A page that does not fit is left out whole: a request for page 0x08 with a room of 20 has 16
  // bytes after the header, needs 20, and gets the header alone.
  if (!placed) {
    d[0] = 0;
    transfer = 4;
  }
  Finish(r, SRB_STATUS_SUCCESS, transfer);
}

// ---- REPORT LUNS ------------------------------------------------------------------------------

void ReportLuns(Reply& r, TVDeviceExtension* extension, uint32_t slot, uint32_t sameTarget, bool early) {
  Bound(r, TVBe32(r.cdb + 6));
  TVZeroBuffer(r.data, r.room);
  if (early) return Finish(r, SRB_STATUS_SUCCESS, r.room < 8 ? r.room : 8);
  // Opens the gate in start-I/O, which outside dump mode answers reads and writes with busy until
  // this flag is set.
  if (slot != TV_TARGET_NONE || sameTarget) TV_ReportLunsSeen = 1;
  uint8_t path, target, lun;
  TVSrbAddress(r.request, &path, &target, &lun);
  // The configuration device's LUN list can be given before the core is ready; other addresses get
  // a not-ready sense so that the host does not take an empty list as final.
  if (!extension->CoreReady && !(path == TV_PATH_CONFIG && target == 0 && lun == 0)) {
    TVSrbSetStatus(r.request, SRB_STATUS_SUCCESS);
    TVSrbSetDataLength(r.request, 0);
    NVMeSetSenseData(r.request, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, 0);
    return;
  }
  uint32_t entries = 0, written = r.room < 8 ? r.room : 8;
  for (uint32_t i = 0; i < TV_TARGET_NONE; i++) {
    const TVTarget& t = TVTargetTable[i];
    if (t.LdIndex == 0 || (t.Address & 0x7F) != target || ((t.Address >> 8) & 0xFF) != path) continue;
    // An entry is written whole or not at all but is counted either way, so the header tells the
    // host how much room it needs. With three LUNs and a room of 24, two entries are written, the
    // transfer is 24 and the list length is 24 for all three.
    const uint32_t at = 8 + 8 * entries;
    if (at + 8 <= r.room) {
      r.data[at + 1] = static_cast<uint8_t>(t.Address >> 16);
      written = at + 8;
    }
    entries++;
  }
  if (r.room > 7) TVPutBe32(r.data, 8 * entries);
  Finish(r, SRB_STATUS_SUCCESS, written);
}

void Verify(Reply& r, uint32_t slot, bool sixteen) {
  const uint64_t lba = sixteen ? TVBe64(r.cdb + 2) : TVBe32(r.cdb + 2);
  const uint64_t count = sixteen ? TVBe32(r.cdb + 10) : TVBe16(r.cdb + 7);
  const uint64_t capacity = TVTargetTable[slot].Capacity;
  // Subtracting after the first test avoids the overflow of lba + count: an LBA of 2^64 - 1 with a
  // count of 2 would wrap to 1 and pass. A count of 0 right at the end is accepted.
  if (lba > capacity || count > capacity - lba) {
    return TVSrbReject(r.request, SRB_STATUS_ERROR, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0);
  }
  // Success says that the range lies within the target; no medium is read.
  Finish(r, SRB_STATUS_SUCCESS, 0);
}

// Must name the opcodes whose handlers write into the data buffer: the data direction is checked
// for these alone, so a new data answer has to be added here.
bool ReturnsData(uint8_t op) {
  return op == SCSIOP_INQUIRY || op == SCSIOP_READ_CAPACITY || op == SCSIOP_SERVICE_ACTION_IN16 ||
         op == SCSIOP_MODE_SENSE || op == SCSIOP_REPORT_LUNS || op == SCSIOP_REQUEST_SENSE;
}

// No sense is ever pending (errors carry autosense): fixed-format data saying so, as far as the
// allocation length and the buffer hold it. The request's own sense area is zeroed too.
void RequestSense(Reply& r) {
  uint32_t length;
  void* sense = TVSrbSenseBuffer(r.request, &length);
  TVZeroBuffer(sense, length);
  Bound(r, r.cdb[4]);
  uint8_t answer[SENSE_BUFFER_SIZE] = {};
  answer[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
  answer[2] = SCSI_SENSE_NO_SENSE;
  // The additional length leaves out the first 8 bytes of the sense data.
  answer[7] = SENSE_BUFFER_SIZE - 8;
  Deliver(r, answer, sizeof answer);
}

}  // namespace

uint32_t TVAnswerScsiCommand(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint32_t slot,
                             uint32_t sameTarget) {
  Reply r = Begin(extension, request);
  const bool early = !TV_BusChangeReported;
  // An empty CDB becomes 0xFF, which matches no case and ends as an illegal opcode if the slot
  // exists.
  const uint8_t op = r.cdbLength ? r.cdb[0] : 0xFF;
  // An answer goes only into a buffer the request gives for data in: a data-out buffer may be
  // the host's read-only memory.
  if (ReturnsData(op) && r.room && !(TVSrbFlags(request) & SRB_FLAGS_DATA_IN)) {
    r.room = 0;
    return Finish(r, SRB_STATUS_INVALID_REQUEST, 0), 1;
  }
  // Comes before the test for a missing slot because a host may ask a LUN that is not there for
  // the list of its neighbours; sameTarget counts those.
  if (op == SCSIOP_REPORT_LUNS) {
    if (!early && slot == TV_TARGET_NONE && !sameTarget) return Finish(r, SRB_STATUS_NO_DEVICE, 0), 1;
    ReportLuns(r, extension, slot, sameTarget, early);
    return 1;
  }
  // Also ahead of the slot test, so that an address with no slot is still answered as a disk in
  // this phase.
  if (early && (op == SCSIOP_INQUIRY || op == SCSIOP_READ_CAPACITY || op == SCSIOP_SERVICE_ACTION_IN16)) {
    if (op == SCSIOP_INQUIRY)
      Inquiry(r, extension, slot, true);
    else if (op == SCSIOP_READ_CAPACITY)
      ReadCapacity10(r, slot, true);
    else
      ReadCapacity16(r, slot, true);
    return 1;
  }
  switch (op) {
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
    case SCSIOP_UNMAP:
      // Left to the caller before the slot is checked; start-I/O applies its own admission rules
      // to these.
      return 0;
    default:
      break;
  }
  // The handlers below index the target table without a check and rely on this return.
  if (slot == TV_TARGET_NONE) return Finish(r, SRB_STATUS_NO_DEVICE, 0), 1;
  switch (op) {
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_SYNCHRONIZE_CACHE16:
      // An array's write-back cache and its members' disk caches are flushed by the core before
      // the host hears that its data is safe; the configuration device keeps nothing to flush.
      if (slot != TV_TARGET_CONFIG_SLOT) return 0;
      Finish(r, SRB_STATUS_SUCCESS, 0);
      break;
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_MODE_SELECT:
    case SCSIOP_START_STOP_UNIT:
      Finish(r, SRB_STATUS_SUCCESS, 0);
      break;
    case SCSIOP_REQUEST_SENSE:
      RequestSense(r);
      break;
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
      // The 6-byte forms are refused by status alone, without the sense data an unknown opcode
      // gets.
      Finish(r, SRB_STATUS_INVALID_REQUEST, 0);
      break;
    case SCSIOP_INQUIRY:
      Inquiry(r, extension, slot, false);
      break;
    case SCSIOP_READ_CAPACITY:
      ReadCapacity10(r, slot, false);
      break;
    case SCSIOP_SERVICE_ACTION_IN16:
      ReadCapacity16(r, slot, false);
      break;
    case SCSIOP_MODE_SENSE:
      ModeSense(r, slot);
      break;
    case SCSIOP_VERIFY:
      Verify(r, slot, false);
      break;
    case SCSIOP_VERIFY16:
      Verify(r, slot, true);
      break;
    default:
      InvalidOpcode(r);
      break;
  }
  return 1;
}
