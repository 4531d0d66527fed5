/*
 * Turns a RigOptions into a running emulated server whose disks already hold the arrays a test
 * asks for. Lay must come first: it fixes drive numbers, disk sizes and data starts, which
 * Description turns into the server's text and WriteImages into configuration records on the
 * disks. The constructor then starts the server, waits for the bus change and creates the host
 * through which commands go; RestartServer repeats those last steps over the same disks. The
 * remaining helpers build commands and guarded buffers, read the core's global state, or hold a
 * write or a drain at a chosen point.
 */
#include "io_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/management_client.h"
#include "hw/common.h"
#include "miniport/miniport.h"
#include "tv/array_drivers.h"
#include "tv/malloc.h"
#include "tv/entry.h"
#include "tv/management.h"
#include "tv/config_packet.h"
#include "tv/metadata.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace iotest {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Whole sectors only, as the division rounds down: 8 MiB is 16384 sectors of 512 bytes or 2048 of
// 4096.
uint64_t MiBSectors(uint64_t mib, uint32_t sector) { return mib * kMiB / sector; }

// Entry i of mib is the size of namespace i. It comes from the drive table and not from n.mib,
// because Lay may have resized the namespace to fit its regions.
std::string NVMeLines(const NVMeSpec& c, const std::vector<uint32_t>& mib) {
  std::string text = "nvme name=" + c.name + " driver=" + std::string(mptest::kDriver) +
                     (c.keys.empty() ? "" : " " + c.keys) + "\n";
  for (size_t i = 0; i < c.namespaces.size(); i++) {
    const NVMeSpec::Namespace& n = c.namespaces[i];
    text += "  namespace controller=" + c.name + " nsid=" + std::to_string(n.nsid) + " size=" + std::to_string(mib[i]) +
            "M sector=" + std::to_string(n.sector) + " serial=" + c.name + "N" + std::to_string(n.nsid) +
            (n.keys.empty() ? "" : " " + n.keys) + "\n";
  }
  return text;
}

}  // namespace

// ---- The rig ------------------------------------------------------------------------------------

std::string Rig::Description(void) const {
  const RigOptions& o = options_;
  std::string text = o.processors ? "server processors=" + std::to_string(o.processors) + "\n" : "";
  text += "ahci name=hba0 " + o.hbaIds + " driver=" + std::string(mptest::kDriver) +
          (o.hbaExtra.empty() ? "" : " " + o.hbaExtra) + "\n";
  for (unsigned i = 0; i < o.disks; i++) {
    std::string preset = o.diskPreset;
    if (o.sectorSize == 4096) preset += preset.empty() ? "4k-native" : ",4k-native";
    text += "  sata controller=hba0 port=" + std::to_string(i) + " size=" + std::to_string(drives_[i].mib) +
            "M sector=" + std::to_string(o.sectorSize) + " serial=IOD" + std::to_string(i) +
            (preset.empty() ? "" : " preset=" + preset) + "\n";
  }
  // The namespaces follow the SATA disks in the drive table, in the order of o.nvme. This walk
  // must match the order in which Lay fills the table, or sizes land on the wrong namespace.
  size_t next = o.disks;
  for (const NVMeSpec& c : o.nvme) {
    std::vector<uint32_t> mib;
    for (size_t i = 0; i < c.namespaces.size(); i++) mib.push_back(drives_[next++].mib);
    text += NVMeLines(c, mib);
  }
  return text + o.extraLines;
}

// Length of the array's data on one member, in the array's own sectors. Zero in the spec stands
// for diskMiB: 16 MiB gives 32768 sectors of 512 bytes.
uint64_t Rig::DataSectorsOf(const ArraySpec& wanted) const {
  return wanted.dataSectors ? wanted.dataSectors : MiBSectors(options_.diskMiB, ArraySector(wanted));
}

uint32_t Rig::ArraySector(const ArraySpec& a) const {
  return a.drives.empty() ? options_.sectorSize : SectorOf(a.drives[0]);
}

// Drive numbers start at 1, so drive 1 is entry 0. Drive 0 wraps around to a huge index, on which
// at() throws.
uint32_t Rig::SectorOf(uint32_t drive) const { return drives_.at(drive - 1).sector; }

dev::DiskStore& Rig::DiskIn(server::Server& s, uint32_t drive) const {
  const Drive& d = drives_.at(drive - 1);
  return *s.Disk(d.controller, d.unit);
}

// Returns 0 when no namespace matches, which cannot be mistaken for a drive since numbers start at
// 1. The search skips the SATA disks, whose unit is a port and not a namespace id.
uint32_t Rig::NVMeDrive(const std::string& controller, uint32_t nsid) const {
  for (size_t i = options_.disks; i < drives_.size(); i++)
    if (drives_[i].controller == controller && drives_[i].unit == nsid) return static_cast<uint32_t>(i + 1);
  return 0;
}

const ArraySpec* Rig::Array(uint32_t handle) const {
  for (const ArraySpec& a : options_.arrays)
    if (a.handle == handle) return &a;
  return nullptr;
}


// Each array's elements share one region start: behind the reserve and behind what earlier arrays
// took on any of its disks. Member disks grow to hold their regions.
void Rig::Lay(void) {
  const RigOptions& o = options_;
  drives_.clear();
  for (unsigned i = 0; i < o.disks; i++) drives_.push_back({"hba0", i, o.sectorSize, o.diskMiB});
  for (const NVMeSpec& c : o.nvme)
    for (const NVMeSpec::Namespace& n : c.namespaces) drives_.push_back({c.name, n.nsid, n.sector, n.mib});
  // First free sector of each drive, counted in that drive's own sector size. It moves up as
  // arrays are placed, so the order of o.arrays decides the layout.
  std::vector<uint64_t> next(drives_.size());
  for (size_t d = 0; d < drives_.size(); d++) next[d] = MiBSectors(kReserveMiB, drives_[d].sector);
  std::vector<bool> member(drives_.size(), false);
  dataStart_.assign(TV_MAX_LOGICAL_DEVICES, 0);
  uint32_t expected = 1;  // the core gives the packet's arrays the free handles in order, Legacy disks after
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level != TV_LEVEL_LEGACY) {
      EXPECT_EQ(wanted.handle, expected++) << "arrays come with handles 1, 2, ...";
    }
  }
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level == TV_LEVEL_LEGACY) {
      EXPECT_EQ(wanted.handle, expected++) << "Legacy arrays follow the others";
    }
  }
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level == TV_LEVEL_LEGACY) continue;
    const uint32_t sector = ArraySector(wanted);
    uint64_t start = 0;
    for (uint32_t drive : wanted.drives) {
      EXPECT_EQ(SectorOf(drive), sector) << "an array's members share one sector size";
      start = std::max(start, next.at(drive - 1));
    }
    const uint64_t gap = MiBSectors(kGapMiB, sector);
    dataStart_.at(wanted.handle) = start + gap;
    // Each member is taken up to the same end, even one that had free space lower down. With array
    // 1 on drives 1 and 2 and array 2 on drives 2 and 3, array 2 starts behind array 1 on drive 3
    // too, and the space before it stays unused.
    for (uint32_t drive : wanted.drives) {
      next[drive - 1] = start + gap + DataSectorsOf(wanted);
      member[drive - 1] = true;
    }
  }
  // A member's user area ends 512 MiB plus whole 128 MiB pieces in: its regions lie inside.
  for (size_t d = 0; d < drives_.size(); d++) {
    if (!member[d]) continue;
    // The space used is rounded up to a whole MiB, then the reserve is taken off so that only the
    // rest is rounded to 128 MiB pieces: 128 stays 128, 129 becomes 256. The result replaces the
    // size the options gave.
    const uint64_t used = (next[d] * drives_[d].sector + kMiB - 1) / kMiB - kReserveMiB;
    drives_[d].mib = static_cast<uint32_t>(kReserveMiB + (used + 127) / 128 * 128);
  }
}

// Needs the layout from Lay. The records of all arrays are gathered first, because each member's
// packet describes every array and every member, not just those the disk belongs to.
void Rig::WriteImages(server::Server& s) {
  const RigOptions& o = options_;
  std::vector<rec::Array> records;
  std::vector<std::pair<uint64_t, uint16_t>> members;
  std::vector<bool> isMember(drives_.size() + 1, false);
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level == TV_LEVEL_LEGACY) continue;
    const uint32_t sector = ArraySector(wanted);
    const uint64_t data = DataSectorsOf(wanted), gap = MiBSectors(kGapMiB, sector);
    // Without a capacity in the spec the array gets its spans times the data length, and copies
    // add nothing: two spans of 32768 sectors make 65536, mirrored or not.
    rec::Array a = rec::ArrayRecord(wanted.level, wanted.spans, wanted.copies, 0xA000 + wanted.handle,
                               static_cast<uint16_t>(wanted.handle), wanted.capacity ? wanted.capacity : wanted.spans * data,
                               sector);
    a.cacheSetting = wanted.cacheSetting;
    a.arrayFlags = wanted.arrayFlags;
    for (uint32_t drive : wanted.drives) {
      // The element's region begins one gap ahead of its data, so the gap that Lay added to the
      // data start is taken off again here.
      a.elements.push_back(rec::ElementRecord(DiskId(drive), static_cast<uint16_t>(drive), DataStart(wanted.handle) - gap, gap,
                                         data, wanted.elementFlags));
      isMember[drive] = true;
    }
    records.push_back(a);
  }
  // Going by drive number lists a disk once even when several arrays use it, and in the same order
  // in each packet.
  for (uint32_t d = 1; d <= drives_.size(); d++)
    if (isMember[d]) members.push_back({DiskId(d), static_cast<uint16_t>(d)});
  // The packet in each member's own sector form.
  for (const auto& [id, drive] : members) {
    const std::vector<uint8_t> packet = rec::ConfigPacket(kHbaId, 1, members, records, SectorOf(drive));
    rec::WriteMemberImage(DiskIn(s, drive), 0x1234 + drive, {id, 1, kHbaId, packet});
  }
  // A disk with a partition of its own and no anchor is presented as a Legacy array.
  for (const ArraySpec& wanted : o.arrays) {
    if (wanted.level != TV_LEVEL_LEGACY) continue;
    const uint32_t drive = wanted.drives.at(0);
    DiskIn(s, drive).Poke(0, 1, rec::EncodeBootRecord(0x5678 + drive, 0x07, 0x8000, SectorOf(drive)).data());
  }
}

// Gives 0 for a Legacy array as well as for an unknown handle, since Lay places neither.
uint64_t Rig::DataStart(uint32_t handle) const { return handle < dataStart_.size() ? dataStart_[handle] : 0; }

// Finds the span and the member's sector for an array sector; copies and parity play no part in
// the sum. A unit is 64 KiB in either sector size. With 512-byte sectors and two spans, sector 300
// is in row 1 (300 / 256) at 44, so it lies in span 0 at the data start + 128 + 44.
Placement Rig::Place(const ArraySpec& a, uint64_t lba) const {
  if (a.level == TV_LEVEL_LEGACY) return {0, lba};
  const uint64_t unit = ArraySector(a) == 4096 ? 16 : 128;
  const uint64_t row = lba / (unit * a.spans), inRow = lba % (unit * a.spans);
  return {static_cast<uint32_t>(inRow / unit), DataStart(a.handle) + row * unit + inRow % unit};
}

// Both the commit sector and the whole ring refuse writes; reads of them are not touched by these
// errors. The sector size of the drive selects the addresses, as the two forms place them
// differently.
void FailConfigurationWrites(Rig& rig, uint32_t drive) {
  const bool is4K = rig.SectorOf(drive) == 4096;
  const uint64_t commit = is4K ? TV_COMMIT_LBA_4K : TV_COMMIT_LBA_512;
  const uint64_t ring = is4K ? TV_RING_START_4K : TV_RING_START_512, end = is4K ? TV_RING_END_4K : TV_RING_END_512;
  rig.Disk(drive).AddMediumError({commit, 1, dev::FaultOp::kWrite, false});
  rig.Disk(drive).AddMediumError({ring, end - ring, dev::FaultOp::kWrite, false});
}

// Sums the free blocks however scattered they are, so an equal total does not mean that an equally
// large single block is free.
uint32_t FreeHeapBytes(void) {
  uint32_t free = 0;
  for (TV_PoolBlock* b = TV_MallocPool.pFirst; b; b = b->pNext)
    if (b->Free) free += b->Size;
  return free;
}

bool CoreIdleWorkEnded(void) { return TV_ScansOutstanding == 0 && pConfigWriteLockOwner == nullptr; }

LONG OutstandingOnTargets(void) {
  LONG n = 0;
  for (const TVTarget& t : TVTargetTable) n += t.Outstanding + static_cast<LONG>(t.UnmapOutstanding);
  return n;
}

// Names go on from the controllers already there, so a second call does not repeat one. The new
// drives are numbered behind the SATA disks: with disks = 1, adding two gives drives 2 and 3.
void AddNVMe(RigOptions& o, uint32_t count, uint32_t mib, uint32_t sector) {
  for (uint32_t i = 0; i < count; i++) {
    NVMeSpec n;
    n.name = "nvme" + std::to_string(o.nvme.size());
    n.namespaces[0].mib = mib;
    n.namespaces[0].sector = sector;
    o.nvme.push_back(n);
  }
}

RigOptions OneStripedArray() {
  RigOptions o;
  ArraySpec a;
  a.handle = 1;
  a.spans = 2;
  a.drives = {1, 2};
  o.disks = 2;
  o.arrays = {a};
  return o;
}

Rig::Rig(RigOptions options) : options_(std::move(options)) {
  Lay();
  mptest::Options start;
  start.script = options_.script;
  // The images are written before the caller's hook, which can therefore change or damage them.
  // The server is passed along because nv_ is not set until make_unique returns.
  start.folder = options_.folder;
  start.before_entry = [this](server::Server& s) {
    WriteImages(s);
    if (options_.beforeEntry) options_.beforeEntry(s);
  };
  nv_ = std::make_unique<mptest::NvServer>(Description(), start);
  // Without enumeration host_ stays null, so such a rig cannot be used for host commands or
  // ArrayLun.
  if (!options_.enumerate) return;
  if (!WaitForBusChange()) return;
  CreateHost();
  if (options_.memberCachesOn) {
    EXPECT_TRUE(KeepWriteCachesOn(SataMembers()));
  }
}

// The host was built on the server and has to go before it.
Rig::~Rig() {
  host_.reset();
  nv_.reset();
}

// Two choices are folded into one value: kStop and kStopCold stop the server in order, the others
// cut its power; kColdStart and kStopCold then start it with the persistent memory lost.
bool Rig::RestartServer(Restart how, const std::function<void()>& whileOff) {
  // Any Lun pointer from ArrayLun belongs to the old host and must be fetched again after the
  // restart.
  host_.reset();
  if (how == Restart::kStop || how == Restart::kStopCold)
    server().Stop();
  else
    server().PowerCut();
  // Runs with the server down, so disk contents and faults can be changed here before the next
  // start sees them.
  if (whileOff) whileOff();
  std::string error;
  const bool started = server().Start(&error, how == Restart::kColdStart || how == Restart::kStopCold);
  EXPECT_TRUE(started) << error;
  if (!started || !WaitForBusChange()) return false;
  CreateHost();
  for (uint32_t drive : options_.memberCachesOn ? SataMembers() : std::vector<uint32_t>{}) {
    if (Disk(drive).failed()) continue;  // a failed disk answers nothing
    EXPECT_TRUE(Disk(drive).write_cache()) << "drive " << drive << " after the start";
  }
  return true;
}

// Flags by drive number remove duplicates and sort: arrays on {2, 3} and {1, 2} give 1, 2, 3.
// Numbers above the SATA count are namespaces and are left out.
std::vector<uint32_t> Rig::SataMembers() const {
  std::vector<bool> member(options_.disks + 1, false);
  for (const ArraySpec& a : options_.arrays)
    if (a.level != TV_LEVEL_LEGACY)
      for (uint32_t drive : a.drives)
        if (drive <= options_.disks) member[drive] = true;
  std::vector<uint32_t> drives;
  for (uint32_t d = 1; d <= options_.disks; d++)
    if (member[d]) drives.push_back(d);
  return drives;
}

// Sends one management command for all the drives, so the host must exist already. An empty list
// succeeds without a command.
bool Rig::KeepWriteCachesOn(const std::vector<uint32_t>& drives) {
  if (drives.empty()) return true;
  constexpr uint32_t kWriteCacheOn = 0x4000;
  host::CommandBlock b(TV_CMD_MANAGE_PHYSICAL_DEVICE, TV_ConfigGenerationNumber, 1024);
  b.U32(32, kWriteCacheOn).U32(36, static_cast<uint32_t>(drives.size()));
  // Entries are 16 bytes from offset 40: the id at 0, the handle at 8 and the sub-id at 10 of
  // each. The third drive's entry thus starts at 72. The drive number serves as the handle because
  // WriteImages recorded the member under it.
  for (size_t i = 0; i < drives.size(); i++) {
    const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceByHandle(static_cast<uint16_t>(drives[i]), 1);
    EXPECT_NE(disk, nullptr) << "no disk record of drive " << drives[i];
    if (!disk) return false;
    b.U64(40 + 16 * i, disk->DeviceId).U16(48 + 16 * i, disk->DeviceHandle).U16(50 + 16 * i, disk->SubId);
  }
  host::ManagementClient client(host(), "hba0");
  if (!client.Write(b).ok()) return false;
  // A good answer to the command is not enough: each disk is asked for its own state, and the loop
  // goes on past a failure so that every drive still off is reported.
  bool on = true;
  for (uint32_t drive : drives) {
    EXPECT_TRUE(Disk(drive).write_cache()) << "drive " << drive;
    on = on && Disk(drive).write_cache();
  }
  return on;
}

bool Rig::WaitForBusChange() {
  // A bus change the adapter reports while the core still starts (a restart's bus rescan) is
  // answered with placeholder disks: the host enumerates the arrays after the core's own.
  const bool ok = loop().RunUntil([this] { return adapter().bus_changes() > 0 && TV_BusChangeReported; });
  EXPECT_TRUE(ok) << "no bus change";
  return ok;
}

// The requests must already be under way. Threaded mode is switched off again on a timeout too,
// but then requests may still be outstanding, so the caller has to keep them and their buffers
// alive.
bool Rig::RunThreadedUntilCompleted(const std::vector<storport::Request*>& requests) {
  loop().SetThreaded(true);
  const bool done = loop().RunUntil(
      [&] {
        for (const storport::Request* r : requests)
          if (!r->completed) return false;
        return true;
      },
      kern::RunLimits{2'000'000, 5'000'000});
  loop().SetThreaded(false);
  return done;
}

void Rig::CreateHost() {
  host_ = std::make_unique<host::Host>(server());
  EXPECT_TRUE(host_->WaitForEnumeration());
}

// An array's target is its handle plus one, so handle 1 answers at target 2. The pointer lasts
// only as long as the current host.
const host::Lun* Rig::ArrayLun(uint32_t handle) const {
  return host_->FindLun("hba0", {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0});
}

std::vector<uint8_t> Cdb(std::initializer_list<uint8_t> bytes, size_t length) {
  std::vector<uint8_t> cdb(bytes);
  cdb.resize(length, 0);
  return cdb;
}

// Fields are big-endian, as SCSI has them: 0x0180 blocks become bytes 0x01, 0x80. The 10-byte form
// carries 32 bits of address and 16 of count and drops the rest, so larger values need the 16-byte
// form.
std::vector<uint8_t> ReadWrite(bool write, bool sixteen, uint64_t lba, uint32_t blocks) {
  std::vector<uint8_t> cdb(sixteen ? 16 : 10, 0);
  if (sixteen) {
    cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    for (int i = 0; i < 8; i++) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
  } else {
    cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
    for (int i = 0; i < 4; i++) cdb[2 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
    cdb[7] = static_cast<uint8_t>(blocks >> 8);
    cdb[8] = static_cast<uint8_t>(blocks);
  }
  return cdb;
}

// The buffer has 64 more bytes than the command is told of, all set to the same fill. A test can
// thus see both an overrun and whether the data part was touched.
Guarded::Guarded(uint32_t n, uint8_t f) : length(n), fill(f), bytes(n + 64, f) {}

bool Guarded::GuardIntact() const {
  for (size_t i = length; i < bytes.size(); i++)
    if (bytes[i] != fill) return false;
  return true;
}

host::Result Send(Rig& rig, storport::Address address, const std::vector<uint8_t>& cdb, host::Direction direction,
                  void* data, uint32_t length, size_t bufferSize) {
  host::Command c;
  c.cdb = cdb;
  c.direction = direction;
  c.data = data;
  c.length = length;
  c.buffer_size = bufferSize;
  c.retry_busy = false;
  return rig.host().Send(rig.adapter(), address, c);
}

HeldWrite::HeldWrite(Rig& r, uint32_t handle, uint32_t drive, uint64_t at, uint32_t sectors, uint8_t fill)
    : rig(r), lba(at) {
  const ArraySpec* spec = rig.Array(handle);
  const host::Lun* lun = rig.ArrayLun(handle);
  EXPECT_TRUE(spec && lun) << "no array " << handle;
  if (!spec || !lun) return;
  data.assign(size_t{sectors} * lun->sector_size, fill);
  // Only the write: a read of the range (the background scan's, say) must not take the hang.
  rig.Disk(drive).HangCommands(1, rig.Place(*spec, at).memberLba, sectors, dev::FaultOp::kWrite);
  // The callback and the command keep pointers into this object, so it must stay where it is and
  // outlive the write.
  rig.host().Begin(*lun, at, sectors, data.data(), true, [this](const host::Result& x) {
    result = x;
    done = true;
  });
  rig.loop().RunFor(50'000);
  EXPECT_FALSE(done) << "the write was to hang on drive " << drive;
}

// The result is read only once the wait has succeeded, since the callback fills it in just before
// setting done.
bool HeldWrite::Finish() { return rig.host().RunUntil([this] { return done; }) && result.ok(); }

DrainTimeOut::DrainTimeOut(Rig& rig, uint32_t handle, std::function<void()> onDrain)
    : rig_(rig), handle_(handle), onDrain_(std::move(onDrain)) {
  Arm(100'000);
}

// A pending event would call Look on a destroyed object; event_ is 0 when none is pending.
DrainTimeOut::~DrainTimeOut() {
  if (event_) rig_.loop().Cancel(event_);
}

void DrainTimeOut::Arm(kern::Micros after) {
  event_ = rig_.loop().Schedule(after, [this] { Look(); });
}

// As in a drain that lasts: a touched-map pass comes while the drain waits, then the check
// finds it past its limit.
void DrainTimeOut::Look() {
  // This event has just fired, so its id is dropped before anything else; the destructor must not
  // cancel it.
  event_ = 0;
  const TV_CoreLogicalDevice* d = handle_ < TV_MAX_LOGICAL_DEVICES ? TV_CoreLogicalDeviceTable[handle_] : nullptr;
  // Until a drain is seen, look again after the same short delay. Once one was seen and has ended
  // by itself, the watch stops and fired_ is not set.
  if (!d || !d->pDrainIoc) {
    if (!passed_) Arm(100'000);
    return;
  }
  if (!passed_) {
    passed_ = true;
    if (onDrain_) onDrain_();
    TV_TouchedMapRounds = 0;
    // The longer delay leaves time for the touched-map pass while the drain still waits; only the
    // next look ages the drain.
    Arm(1'500'000);
    return;
  }
  fired_ = true;
  // The check ends a drain whose wait, in seconds of ticks, passes 60000.
  TV_TickCount += 600020;
  TV_TouchedMapRounds = 0;
}

}  // namespace iotest
