// SCSI requests through the whole norvix700 stack (port, adapter layer, core, controller layer,
// AHCI driver, emulated HBA and disks) onto a RAID0, a RAID1 and a Legacy array, the
// configuration device and a pass-through disk. Every member write is watched; what must hold:
// - each request completes once with a sane status, within bounds of virtual time;
// - a read or write of an array moves exactly the blocks its CDB addresses when the request is
//   valid (in range, with data for them, in the command's direction), and nothing otherwise;
//   valid ones succeed (or are answered busy), invalid ones never succeed with data moved;
// - no member byte changes outside what a successful write addressed (member images are
//   compared with a shadow kept from the layout), reads return what was written;
// - no byte of a buffer beyond its data length is touched, and no data-out buffer at all;
// - afterwards nothing is in flight and no request record or core allocation is lost.
// The same source builds for 512- and 4096-byte disks (NV_FUZZ_SECTOR).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "fuzz/fuzz.h"
#include "io_fixture.h"
#include "miniport/miniport.h"

namespace {

constexpr uint32_t kSector = NV_FUZZ_SECTOR;
constexpr uint32_t kShift = kSector == 4096 ? 12 : 9;
constexpr uint32_t kDiskMiB = kSector == 4096 ? 24 : 12;
constexpr uint32_t kDrives = 5;
constexpr size_t kMaxRequests = 8;
constexpr uint32_t kMaxData = 256 * 1024;
constexpr uint32_t kGuard = 16;

// The arrays: handle -> spec. Drives 1-2 RAID0, 3-4 RAID1, 5 Legacy (UNMAP), port 7 a DVD.
std::vector<iotest::ArraySpec> Arrays() {
  iotest::ArraySpec raid0, raid1, legacy;
  raid0.handle = 1;
  raid0.spans = 2;
  raid0.drives = {1, 2};
  raid1.handle = 2;
  raid1.copies = 2;
  raid1.drives = {3, 4};
  legacy.handle = 3;
  legacy.level = TV_LEVEL_LEGACY;
  legacy.drives = {5};
  return {raid0, raid1, legacy};
}

// The stack, booted once per process, and the member images as they must be.
struct Stack {
  std::unique_ptr<iotest::Rig> rig;
  std::vector<iotest::ArraySpec> arrays = Arrays();
  std::vector<std::vector<uint8_t>> shadow;  // by drive - 1, from the drive's first array sector on
  std::vector<uint64_t> base;                // by drive - 1: that first sector
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> watched;  // writes seen, by drive - 1
  uint32_t heap = 0;
  uint32_t maxTransfer = 0;

  Stack() {
    iotest::RigOptions o;
    o.disks = kDrives;
    o.sectorSize = kSector;
    o.diskMiB = kDiskMiB;
    o.diskPreset = "no-write-cache,ssd";
    o.arrays = arrays;
    if (kSector == 512) o.extraLines = "  sata controller=hba0 port=7 size=8M serial=DVD7 preset=atapi\n";
    rig = std::make_unique<iotest::Rig>(o);
    for (const auto& a : arrays) FUZZ_CHECK(rig->ArrayLun(a.handle)) << "array " << a.handle << " was not presented";
    shadow.resize(kDrives);
    watched.resize(kDrives);
    base.assign(kDrives, 0);
    for (const auto& a : arrays)
      for (uint32_t drive : a.drives) base[drive - 1] = rig->Place(a, 0).memberLba;
    for (uint32_t d = 1; d <= kDrives; d++) {
      dev::DiskStore& disk = rig->Disk(d);
      shadow[d - 1].resize((disk.sectors() - base[d - 1]) * kSector);
      disk.Peek(base[d - 1], disk.sectors() - base[d - 1], shadow[d - 1].data());
      disk.WatchWrites([this, d](uint64_t lba, uint64_t count) { watched[d - 1].push_back({lba, count}); });
    }
    heap = iotest::FreeHeapBytes();
    maxTransfer = rig->adapter().max_transfer();
  }

  const iotest::ArraySpec* ArrayOf(const storport::Address& a) const {
    if (a.path != TV_PATH_ARRAYS || a.lun != 0) return nullptr;
    for (const auto& spec : arrays)
      if (spec.handle + 1 == a.target) return &spec;
    return nullptr;
  }
  uint64_t Capacity(const iotest::ArraySpec& a) const { return TVTargetTable[a.handle].Capacity; }

  // Every member sector holding array block `lba`: (drive, member LBA).
  std::vector<std::pair<uint32_t, uint64_t>> Homes(const iotest::ArraySpec& a, uint64_t lba) const {
    const iotest::Placement p = rig->Place(a, lba);
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (uint32_t c = 0; c < a.copies; c++) out.push_back({a.drives[p.span * a.copies + c], p.memberLba});
    return out;
  }
  const uint8_t* ShadowBlock(uint32_t drive, uint64_t memberLba) const {
    return shadow[drive - 1].data() + (memberLba - base[drive - 1]) * kSector;
  }
  uint8_t* ShadowBlock(uint32_t drive, uint64_t memberLba) {
    return shadow[drive - 1].data() + (memberLba - base[drive - 1]) * kSector;
  }
};

Stack& TheStack() {
  static Stack* stack = new Stack;  // lives as long as the process; never torn down at exit
  return *stack;
}

enum class Kind { kRead, kWrite, kUnmap, kOther };

struct Planned {
  storport::Request request;
  std::vector<uint8_t> buffer, before;
  const iotest::ArraySpec* array = nullptr;
  Kind kind = Kind::kOther;
  uint64_t lba = 0;
  uint32_t blocks = 0;
  bool valid = false;        // an array read or write the stack may carry out
  bool mustSucceed = false;  // ... and must
  unsigned completions = 0;
};

uint64_t Be(const std::vector<uint8_t>& cdb, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | (at + i < cdb.size() ? cdb[at + i] : 0);
  return v;
}

void PutBe(std::vector<uint8_t>& cdb, size_t at, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; i++)
    if (at + i < cdb.size()) cdb[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

const uint8_t kOpcodes[] = {SCSIOP_READ,         SCSIOP_WRITE,       SCSIOP_READ16,     SCSIOP_WRITE16,
                            SCSIOP_READ,         SCSIOP_WRITE,       SCSIOP_READ16,     SCSIOP_WRITE16,
                            SCSIOP_UNMAP,        SCSIOP_INQUIRY,     SCSIOP_READ_CAPACITY, SCSIOP_SERVICE_ACTION_IN16,
                            SCSIOP_MODE_SENSE,   SCSIOP_REPORT_LUNS, SCSIOP_REQUEST_SENSE, SCSIOP_TEST_UNIT_READY,
                            SCSIOP_VERIFY,       SCSIOP_VERIFY16,    SCSIOP_SYNCHRONIZE_CACHE, SCSIOP_SYNCHRONIZE_CACHE16,
                            SCSIOP_READ6,        SCSIOP_WRITE6,      SCSIOP_MODE_SELECT, SCSIOP_START_STOP_UNIT,
                            0x41 /* WRITE SAME */, 0x5A /* MODE SENSE(10) */};

size_t NaturalLength(uint8_t op) {
  if (op < 0x20) return 6;
  if (op < 0x60) return 10;
  if (op >= 0x80 && op < 0xA0) return 16;
  return 12;
}

// One request from the input: address, form, function, CDB, direction, data.
void Decode(fuzz::Reader& in, Stack& s, Planned& p) {
  storport::Request& r = p.request;
  const uint8_t head = in.U8();
  switch (head & 7) {
    case 0: r.address = {TV_PATH_ARRAYS, 2, 0}; break;
    case 1: r.address = {TV_PATH_ARRAYS, 3, 0}; break;
    case 2: r.address = {TV_PATH_ARRAYS, 4, 0}; break;
    case 3: r.address = {TV_PATH_CONFIG, 0, 0}; break;
    case 4: r.address = {TV_PATH_PASS, 7, 0}; break;
    case 5: r.address = {TV_PATH_ARRAYS, 2, static_cast<uint8_t>(1 + in.U8() % 7)}; break;
    case 6: r.address = {static_cast<uint8_t>(in.U8() % 4), static_cast<uint8_t>(in.U8() % 72), 0}; break;
    default: r.address = {TV_PATH_ARRAYS, 2, 0}; break;
  }
  const uint8_t form = (head >> 3) & 3;
  r.form = form == 1 ? storport::SrbForm::kClassic : form >= 2 ? storport::SrbForm::kExtended : storport::SrbForm::kAuto;
  r.variable_cdb = form == 3;
  if ((head >> 5) == 6) {
    // Functions other than EXECUTE SCSI; those that end the adapter's life (shutdown, power,
    // PnP) are left to the adapter's own tests.
    static const uint8_t kFunctions[] = {SRB_FUNCTION_FLUSH,       SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_LOGICAL_UNIT,
                                         SRB_FUNCTION_IO_CONTROL,  SRB_FUNCTION_RESET_DEVICE,  SRB_FUNCTION_RESET_BUS,
                                         SRB_FUNCTION_CLAIM_DEVICE, SRB_FUNCTION_FLUSH_QUEUE};
    r.function = kFunctions[in.U8() % sizeof kFunctions];
  }
  p.array = s.ArrayOf(r.address);

  const uint8_t pick = in.U8();
  const uint8_t op = pick < 0xE0 ? kOpcodes[pick % sizeof kOpcodes] : in.U8();
  const uint8_t lengthPick = in.U8();
  const size_t natural = NaturalLength(op);
  r.cdb.assign(lengthPick < 0xF0 ? natural : 1 + (lengthPick & 15), 0);
  r.cdb[0] = op;
  const bool readWrite = op == SCSIOP_READ || op == SCSIOP_WRITE || op == SCSIOP_READ16 || op == SCSIOP_WRITE16;
  const bool sixteen = op == SCSIOP_READ16 || op == SCSIOP_WRITE16;
  uint32_t naturalData = 0;
  uint8_t naturalDirection = SRB_FLAGS_DATA_IN;
  std::vector<uint8_t> parameters;
  if (readWrite) {
    const uint64_t capacity = p.array ? s.Capacity(*p.array) : 30000;
    uint64_t lba;
    switch (in.U8() % 6) {
      case 0: lba = in.U16() % capacity; break;
      case 1: lba = capacity - 1 - in.U8() % 8; break;
      case 2: lba = capacity + in.U8() % 4 - 2; break;
      case 3: lba = in.U32(); break;
      case 4: lba = in.U64(); break;
      default: lba = in.U8(); break;
    }
    uint32_t blocks;
    switch (in.U8() % 6) {
      case 0: blocks = 0; break;
      case 1: blocks = 1 + in.U8() % 64; break;
      case 2: blocks = 1 + in.U16() % 512; break;
      case 3: blocks = 65535; break;
      case 4: blocks = in.U32(); break;
      default: blocks = 1 + in.U8() % 8; break;
    }
    const uint8_t flags = in.U8() & 0x1A;  // DPO, FUA, FUA_NV
    if (r.cdb.size() > 1) r.cdb[1] = flags;
    PutBe(r.cdb, 2, sixteen ? 8 : 4, lba);
    PutBe(r.cdb, sixteen ? 10 : 7, sixteen ? 4 : 2, blocks);
    const uint64_t bytes = uint64_t{blocks} << kShift;
    naturalData = static_cast<uint32_t>(bytes > kMaxData ? kMaxData : bytes);
    if (op == SCSIOP_WRITE || op == SCSIOP_WRITE16) naturalDirection = SRB_FLAGS_DATA_OUT;
    p.kind = op == SCSIOP_WRITE || op == SCSIOP_WRITE16 ? Kind::kWrite : Kind::kRead;
  } else if (op == SCSIOP_UNMAP) {
    const uint64_t capacity = p.array ? s.Capacity(*p.array) : 30000;
    const uint32_t count = in.U8() % 5;
    parameters.assign(8 + 16 * count, 0);
    PutBe(parameters, 0, 2, parameters.size() - 2);
    PutBe(parameters, 2, 2, 16 * count);
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t how = in.U8();
      PutBe(parameters, 8 + 16 * i, 8, how & 1 ? capacity - in.U8() % 16 : in.U16() % capacity);
      PutBe(parameters, 16 + 16 * i, 4, how & 2 ? in.U32() : in.U8());
    }
    if (in.U8() % 4 == 0 && !parameters.empty()) parameters[in.U8() % parameters.size()] = in.U8();
    PutBe(r.cdb, 7, 2, parameters.size());
    naturalData = static_cast<uint32_t>(parameters.size());
    naturalDirection = SRB_FLAGS_DATA_OUT;
    p.kind = Kind::kUnmap;
  } else {
    for (size_t i = 1; i < r.cdb.size(); i++) r.cdb[i] = in.U8();
    const uint8_t allocation = r.cdb.size() > 4 ? r.cdb[4] : 0;
    naturalData = op == SCSIOP_REPORT_LUNS || op == SCSIOP_SERVICE_ACTION_IN16 ? static_cast<uint32_t>(Be(r.cdb, 6, 4) & 0xFFF)
                                                                              : allocation;
    if (op == SCSIOP_MODE_SELECT || op == SCSIOP_WRITE6) naturalDirection = SRB_FLAGS_DATA_OUT;
    if (op == SCSIOP_TEST_UNIT_READY || op == SCSIOP_START_STOP_UNIT || op == SCSIOP_SYNCHRONIZE_CACHE ||
        op == SCSIOP_SYNCHRONIZE_CACHE16 || op == SCSIOP_VERIFY || op == SCSIOP_VERIFY16)
      naturalDirection = 0;
  }
  if (r.function != SRB_FUNCTION_EXECUTE_SCSI) p.kind = Kind::kOther;  // the CDB is not read
  p.lba = readWrite ? Be(r.cdb, 2, sixteen ? 8 : 4) : 0;
  p.blocks = readWrite ? static_cast<uint32_t>(Be(r.cdb, sixteen ? 10 : 7, sixteen ? 4 : 2)) : 0;

  uint32_t length = naturalData;
  switch (in.U8() % 8) {
    case 4: length += kSector; break;
    case 5: length = length >= kSector ? length - kSector : 0; break;
    case 6: length += in.U8() % 8 - 4; break;
    case 7: length = in.U16(); break;
    default: break;
  }
  if (length > kMaxData) length = kMaxData;
  const uint8_t direction = in.U8() % 8;
  r.srb_flags = direction < 5 ? naturalDirection
                : direction == 5 ? 0
                : direction == 6 ? SRB_FLAGS_DATA_IN
                                 : SRB_FLAGS_DATA_OUT | (in.U8() & 1 ? SRB_FLAGS_DATA_IN : 0);
  if (!naturalDirection && direction < 5 && length) r.srb_flags = SRB_FLAGS_DATA_IN;

  // The data: the UNMAP list, else bytes drawn from a seed of the input; guard bytes after it.
  p.buffer.resize(length + kGuard);
  uint64_t x = in.U32() | 1;
  for (auto& b : p.buffer) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  std::copy_n(parameters.begin(), std::min<size_t>(parameters.size(), length), p.buffer.begin());
  p.before = p.buffer;
  r.data = length ? p.buffer.data() : nullptr;
  r.data_length = length;
  r.buffer_size = p.buffer.size();
  r.done = [&p](storport::Request&) { p.completions++; };

  // The request the stack must carry out: an array read or write, in range, with data for its
  // blocks in the command's direction, of whole sectors, within the port's transfer limit.
  if (p.array && (p.kind == Kind::kRead || p.kind == Kind::kWrite) && r.function == SRB_FUNCTION_EXECUTE_SCSI) {
    const uint32_t dir = r.srb_flags & SRB_FLAGS_UNSPECIFIED_DIRECTION;
    const uint32_t wanted = p.kind == Kind::kWrite ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    const uint64_t capacity = s.Capacity(*p.array);
    p.valid = r.cdb.size() >= (sixteen ? 16 : 10) && p.lba <= capacity && p.blocks <= capacity - p.lba &&
              (uint64_t{p.blocks} << kShift) <= length && length % kSector == 0 &&
              (dir == wanted || dir == SRB_FLAGS_UNSPECIFIED_DIRECTION || (dir == 0 && length == 0));
    // Beyond what the adapter advertises the port may still take a request, or refuse it.
    p.mustSucceed = p.valid && length <= s.maxTransfer;
  }
}

bool SaneStatus(uint8_t status) {
  switch (SRB_STATUS(status)) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_ABORT_FAILED:
    case SRB_STATUS_ERROR:
    case SRB_STATUS_BUSY:
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_INVALID_PATH_ID:
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_COMMAND_TIMEOUT:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
    case SRB_STATUS_BAD_FUNCTION:
      return true;
    default:
      return false;
  }
}

void RunBatch(Stack& s, std::vector<Planned*>& batch) {
  for (auto& w : s.watched) w.clear();
  for (Planned* p : batch) s.rig->adapter().Submit(&p->request);
  auto allDone = [&] {
    for (Planned* p : batch)
      if (!p->request.completed) return false;
    return true;
  };
  const bool progressed = s.rig->loop().RunUntil(allDone, kern::RunLimits{5'000'000, 60'000'000});
  FUZZ_CHECK(progressed) << "requests did not complete within 60 s of virtual time";
  FUZZ_CHECK(allDone()) << "a request never completed";
  s.rig->loop().RunFor(1000);  // a second completion would show now

  // What may change on the members: the blocks of successful array writes, and (as trim) the
  // ranges of a successful UNMAP.
  std::set<std::pair<uint32_t, uint64_t>> writable, trimmable;
  for (Planned* p : batch) {
    const storport::Request& r = p->request;
    const uint8_t status = SRB_STATUS(r.srb_status);
    FUZZ_CHECK(p->completions == 1) << r.name << " completed " << p->completions << " times";
    FUZZ_CHECK(SaneStatus(r.srb_status)) << r.name << " completed with status 0x" << std::hex << int(r.srb_status);
    FUZZ_CHECK(r.transferred <= r.data_length) << r.name << " reports " << r.transferred << " of " << r.data_length;
    if (r.srb_status & SRB_STATUS_AUTOSENSE_VALID) {
      FUZZ_CHECK(r.sense.size() >= 8 && (r.sense[0] & 0x7E) == 0x70) << r.name << ": autosense without sense data";
    }
    FUZZ_CHECK(memcmp(p->buffer.data() + r.data_length, p->before.data() + r.data_length, kGuard) == 0)
        << r.name << " wrote past its data length";
    if ((r.srb_flags & SRB_FLAGS_UNSPECIFIED_DIRECTION) == SRB_FLAGS_DATA_OUT || p->kind == Kind::kWrite ||
        p->kind == Kind::kUnmap) {
      FUZZ_CHECK(p->buffer == p->before) << r.name << " changed its data-out buffer";
    }
    if (p->mustSucceed) {
      FUZZ_CHECK(status == SRB_STATUS_SUCCESS || status == SRB_STATUS_BUSY)
          << r.name << " is a valid request and failed with 0x" << std::hex << int(r.srb_status);
    } else if (!p->valid && p->array && (p->kind == Kind::kRead || p->kind == Kind::kWrite) &&
               status == SRB_STATUS_SUCCESS) {
      // Success for an invalid request only when there was nothing to move.
      FUZZ_CHECK(p->blocks == 0 && r.transferred == 0) << r.name << " is not valid but succeeded moving data";
    }
    if (!p->array || status != SRB_STATUS_SUCCESS) continue;
    if (p->valid && (p->kind == Kind::kRead || p->kind == Kind::kWrite)) {
      FUZZ_CHECK(r.transferred == uint64_t{p->blocks} << kShift)
          << r.name << " reports " << r.transferred << " bytes for " << p->blocks << " blocks";
    }
    if (p->valid && p->kind == Kind::kWrite) {
      for (uint32_t i = 0; i < p->blocks; i++)
        for (const auto& [drive, memberLba] : s.Homes(*p->array, p->lba + i)) {
          writable.insert({drive, memberLba});
          memcpy(s.ShadowBlock(drive, memberLba), p->buffer.data() + (size_t{i} << kShift), kSector);
        }
    }
    if (p->kind == Kind::kUnmap) {
      const std::vector<uint8_t>& list = p->before;
      const uint64_t capacity = s.Capacity(*p->array);
      for (size_t at = 8; at + 16 <= r.data_length && at + 16 <= list.size(); at += 16) {
        const uint64_t first = Be(list, at, 8), count = Be(list, at + 8, 4);
        for (uint64_t b = first; b < first + count && b < capacity && count <= capacity; b++)
          for (const auto& home : s.Homes(*p->array, b)) trimmable.insert(home);
      }
    }
  }
  // Reads return what the shadow holds and touch no byte of the buffer past the blocks read.
  for (Planned* p : batch) {
    const storport::Request& r = p->request;
    if (!p->valid || p->kind != Kind::kRead || SRB_STATUS(r.srb_status) != SRB_STATUS_SUCCESS) continue;
    for (uint32_t i = 0; i < p->blocks; i++) {
      const auto home = s.Homes(*p->array, p->lba + i).front();
      FUZZ_CHECK(memcmp(p->buffer.data() + (size_t{i} << kShift), s.ShadowBlock(home.first, home.second), kSector) ==
                 0)
          << r.name << ": block " << p->lba + i << " read back other data than was written";
    }
    const size_t read = size_t{p->blocks} << kShift;
    FUZZ_CHECK(memcmp(p->buffer.data() + read, p->before.data() + read, r.data_length - read) == 0)
        << r.name << " wrote into its buffer past the blocks it read";
  }
  // Every member write lies in what may change, and the members hold what the shadow says.
  std::vector<uint8_t> block(kSector);
  for (uint32_t d = 1; d <= kDrives; d++) {
    dev::DiskStore& disk = s.rig->Disk(d);
    for (const auto& [lba, count] : s.watched[d - 1]) {
      for (uint64_t m = lba; m < lba + count; m++) {
        if (m < s.base[d - 1]) continue;  // the configuration's own sectors (a rescan commits)
        const bool trim = trimmable.count({d, m}) != 0;
        FUZZ_CHECK(trim || writable.count({d, m})) << "drive " << d << " sector " << m << " was written, "
                                                   << "outside every block a successful write addressed";
        disk.Peek(m, 1, block.data());
        if (trim && memcmp(block.data(), s.ShadowBlock(d, m), kSector) != 0) {
          FUZZ_CHECK(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }))
              << "drive " << d << " sector " << m << " was trimmed to something other than zeros";
          memcpy(s.ShadowBlock(d, m), block.data(), kSector);
        }
        FUZZ_CHECK(memcmp(block.data(), s.ShadowBlock(d, m), kSector) == 0)
            << "drive " << d << " sector " << m << " does not hold what was written there";
      }
    }
  }
}

void RunScsi(const uint8_t* data, size_t size) {
  Stack& s = TheStack();
  fuzz::Reader in(data, size);
  std::vector<std::unique_ptr<Planned>> all;
  while (!in.empty() && all.size() < kMaxRequests) {
    all.push_back(std::make_unique<Planned>());
    Decode(in, s, *all.back());
    storport::Request& r = all.back()->request;
    char text[160];
    snprintf(text, sizeof text, "request %zu (function 0x%02x CDB 0x%02x/%zu lba %llu blocks %u, %u bytes, flags 0x%x, to %u/%u/%u)",
             all.size(), r.function, r.cdb[0], r.cdb.size(), static_cast<unsigned long long>(all.back()->lba),
             all.back()->blocks, r.data_length, r.srb_flags, r.address.path, r.address.target, r.address.lun);
    r.name = text;
  }
  // Requests run one after another, or a group of them at once when the input asks; a write in
  // flight together with another request of its array would leave the result open, so such a
  // request waits for the next group.
  const bool together = size && (data[0] & 0x80);
  std::vector<Planned*> batch;
  std::set<uint32_t> writing, touched;
  for (auto& p : all) {
    const uint32_t handle = p->array ? p->array->handle : 0;
    const bool writes = p->kind != Kind::kRead;
    if (!together || (handle && (writing.count(handle) || (writes && touched.count(handle))))) {
      if (!batch.empty()) RunBatch(s, batch);
      batch.clear();
      writing.clear();
      touched.clear();
    }
    batch.push_back(p.get());
    if (handle) touched.insert(handle);
    if (handle && writes) writing.insert(handle);
  }
  if (!batch.empty()) RunBatch(s, batch);
  FUZZ_CHECK(iotest::OutstandingOnTargets() == 0) << "requests are still counted on their targets";
  FUZZ_CHECK(TVTopIocStackTop == TV_TOP_IOC_STACK) << "request records lost: " << TVTopIocStackTop;
  FUZZ_CHECK(s.rig->loop().RunUntil(iotest::CoreIdleWorkEnded))
      << "the core's idle-time work never ended";
  FUZZ_CHECK(iotest::FreeHeapBytes() == s.heap) << "core allocations lost: " << s.heap - iotest::FreeHeapBytes() << " bytes";
  FUZZ_CHECK(s.rig->adapter().Outstanding() == 0) << "the port still holds requests";
}

// Seed requests in the input's own form (see Decode).
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// A read or write (opcode index 0-3: READ10, WRITE10, READ16, WRITE16) of `blocks` (1-64) at a
// small LBA of target `head & 7`, with the natural data length and direction.
std::string ReadWrite(uint8_t head, uint8_t op, uint16_t lba, uint8_t blocks, uint8_t lengthMode = 0,
                      uint8_t direction = 0) {
  return Bytes({head, op, 0, 0, lba & 0xFF, lba >> 8, 1, blocks - 1, 0, lengthMode, direction, 1, 2, 3, 4});
}

// A command answered by the adapter layer: opcode index and the CDB's bytes after the opcode.
std::string Answer(uint8_t head, uint8_t op, std::initializer_list<int> cdb) {
  return Bytes({head, op, 0}) + Bytes(cdb) + Bytes({0, 0, 5, 6, 7, 8});
}

}  // namespace

#define NV_SCSI_TARGET(name)                                                                                      \
  NV_FUZZ_TARGET(name, RunScsi,                                                                                   \
                 {ReadWrite(0, 1, 100, 8) + ReadWrite(0, 0, 100, 8), ReadWrite(1, 3, 300, 64) + ReadWrite(1, 2, 300, 64), \
                  ReadWrite(2, 1, 7, 3) + ReadWrite(2, 0, 6, 5, 4), ReadWrite(0x80, 0, 0, 16) + ReadWrite(1, 0, 0, 16),  \
                  ReadWrite(0, 1, 100, 2, 4) + ReadWrite(0, 3, 100, 2, 0, 5),                                        \
                  Answer(0, 9, {0, 0, 0, 36, 0}) + Answer(0, 9, {1, 0x83, 0, 255, 0}) + Answer(3, 14, {0, 0, 0, 18, 0}), \
                  Answer(2, 12, {0, 0x3F, 0, 64, 0}) + Answer(0, 13, {0, 0, 0, 0, 0, 0, 0, 64, 0, 0}),            \
                  Bytes({2, 8, 0, 2, 0, 5, 0, 16, 1, 0xF0, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4}), Answer(4, 0, {0, 0, 0, 0, 0x10})}, \
                 {}, 512)
NV_SCSI_TARGET(NV_FUZZ_NAME);
