// The AHCI controller timer and the hardware changes on the rig: a SATA member pulled and put
// back, spin-up time-outs, SMART polls, UNMAP grants, requests held too long, reconnects, and the
// rescan request they lead to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ahci_private.h"
#include "devices/ahci_hba.h"
#include "host/management_client.h"
#include "hw/common.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/discovery.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/ioc.h"
#include "tv/init.h"
#include "tv/os_services.h"
#include "tv/periodic.h"
#include "tv/write_lock.h"

namespace iotest {
namespace {

constexpr uint16_t kRescanEvent = 1012;  // posted by the core's command 16
constexpr uint16_t kReadyEvent = 1042;
constexpr uint16_t kRemovedEvent = 1043;
constexpr uint16_t kPredictedFailureEvent = 1061;

// Every event the core posts, by code, while a test watches.
std::vector<uint16_t> g_events;
void (*g_postEvent)(uint16_t, const uint32_t*);
void Record(uint16_t code, const uint32_t* arguments) {
  g_events.push_back(code);
  g_postEvent(code, arguments);
}

class Watch {
 public:
  Watch() {
    g_events.clear();
    g_postEvent = TV_Services->OsPostEvent;
    TV_Services->OsPostEvent = Record;
  }
  ~Watch() { TV_Services->OsPostEvent = g_postEvent; }
  static size_t Count(uint16_t code) {
    size_t n = 0;
    for (uint16_t c : g_events) n += c == code;
    return n;
  }
};

TV_HW_AHCI_ControllerPrivate* Private(void) {
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] && TV_AllControllerInfo[i]->Kind == TV_HW_KIND_SATA)
      return TV_AhciPrivate(TV_AllControllerInfo[i]->pControllerPrivate);
  return nullptr;
}

dev::AhciHba& HbaOf(Rig& rig) { return *dynamic_cast<dev::AhciHba*>(rig.server().Function("hba0")); }

size_t Pauses(Rig& rig) {
  size_t n = 0;
  for (const std::string& call : rig.adapter().calls()) n += call.rfind("StorPortPause(", 0) == 0;
  return n;
}

RigOptions Mirror(uint32_t sector, std::vector<uint32_t> drives = {1, 2}, unsigned disks = 2) {
  RigOptions o;
  ArraySpec a;
  a.handle = 1, a.copies = 2, a.drives = std::move(drives);
  o.disks = disks;
  o.sectorSize = sector;
  o.arrays = {a};
  return o;
}

// The port states a port passes through while the loop runs, sampled every 10 ms.
std::vector<uint32_t> StatesUntil(Rig& rig, uint32_t port, uint32_t last, kern::Micros limit) {
  std::vector<uint32_t> seen;
  TV_HW_AHCI_ControllerPrivate* p = Private();
  for (kern::Micros waited = 0; waited < limit; waited += 10000) {
    const uint32_t state = p->PortState[port];
    if (seen.empty() || seen.back() != state) seen.push_back(state);
    if (state == last && waited) break;
    rig.loop().RunFor(10000);
  }
  return seen;
}

class HardwareChange : public ::testing::TestWithParam<uint32_t> {};

// A member pulled while the host writes: the removal is seen, the adapter paused and one rescan
// request goes to the core after the port-change wait; the mirror goes on degraded. Put back, the
// drive spins up through the timer's states, is ready with 1042 and a second rescan sees it.
TEST_P(HardwareChange, AMirrorMemberPulledAndPutBackLeadsToOneRescanEach) {
  Rig rig(Mirror(GetParam()));
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  const uint32_t sector = GetParam(), blocks = 8;
  std::vector<uint8_t> data(blocks * sector, 0x3C), back(blocks * sector);
  Watch watch;
  const size_t pausesBefore = Pauses(rig);
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(1));
  for (uint32_t i = 0; i < 20; i++) {
    std::fill(data.begin(), data.end(), static_cast<uint8_t>(i));
    ASSERT_TRUE(rig.host().Write(*lun, i * blocks, blocks, data.data()).ok()) << "write " << i;
  }
  rig.loop().RunFor(3'000'000);
  EXPECT_EQ(Watch::Count(kRemovedEvent), 1u);
  EXPECT_GT(Pauses(rig), pausesBefore) << "the adapter was paused for the rescan";
  EXPECT_EQ(Watch::Count(kRescanEvent), 1u) << "one rescan request after the port-change wait";
  EXPECT_EQ(TV_HW_CMN_RescanRequestActive, 0u);
  EXPECT_EQ(TV_HW_CMN_PortDriveRemoved, 0u) << "the completion cleared the port-change flags";
  ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, uint32_t{TV_LD_CRITICAL});
  ASSERT_TRUE(rig.host().Read(*lun, 19 * blocks, blocks, back.data()).ok());
  EXPECT_EQ(back, data) << "host I/O goes on degraded";

  ASSERT_TRUE(HbaOf(rig).InsertDisk(1));
  const std::vector<uint32_t> states = StatesUntil(rig, 1, TV_AHCI_PORT_READY, 20'000'000);
  EXPECT_EQ(states, (std::vector<uint32_t>{0, 2, 7, 8, 9, 3}));
  for (kern::Micros waited = 0; waited < 60'000'000 && (TV_HW_CMN_RescanRequestActive || Watch::Count(kRescanEvent) < 2);
       waited += 100'000)
    rig.loop().RunFor(100'000);
  EXPECT_EQ(Watch::Count(kReadyEvent), 1u);
  EXPECT_EQ(Watch::Count(kRescanEvent), 2u);
  bool seen = false;
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount; i++) {
    const TV_HW_PhysicalDrive& e = TV_HW_CMN_PhysicalDriveTable[i];
    seen |= e.Device && e.Device->Port == 1 && e.Device->Present;
  }
  EXPECT_TRUE(seen) << "the second rescan found the disk again";
  EXPECT_FALSE(rig.adapter().Paused());
}

// Runs until `count` rescans have ended.
bool RescansEnded(Rig& rig, size_t count) {
  for (kern::Micros waited = 0; waited < 60'000'000; waited += 100'000) {
    if (Watch::Count(kRescanEvent) >= count && !TV_HW_CMN_RescanRequestActive) return true;
    rig.loop().RunFor(100'000);
  }
  return false;
}

// One write of `value` in each of the first six stripe units of an array, and the check that each
// reads back so, `reads` times (either copy of a mirror may serve a read).
constexpr uint32_t kUnitWrites = 6, kUnitBlocks = 8;
bool WriteUnits(Rig& rig, const host::Lun& lun, uint32_t sector, uint8_t value) {
  std::vector<uint8_t> data(kUnitBlocks * sector, value);
  for (uint32_t i = 0; i < kUnitWrites; i++)
    if (!rig.host().Write(lun, i * 16 * kUnitBlocks, kUnitBlocks, data.data()).ok()) return false;
  return true;
}
void ExpectUnits(Rig& rig, const host::Lun& lun, uint32_t sector, uint8_t value, int reads) {
  std::vector<uint8_t> back(kUnitBlocks * sector);
  for (uint32_t i = 0; i < kUnitWrites; i++)
    for (int n = 0; n < reads; n++) {
      ASSERT_TRUE(rig.host().Read(lun, i * 16 * kUnitBlocks, kUnitBlocks, back.data()).ok());
      EXPECT_TRUE(std::all_of(back.begin(), back.end(), [&](uint8_t b) { return b == value; }))
          << "write " << i << " reads 0x" << std::hex << int(back[0]);
    }
}

// A SATA member pulled from an array whose first member is an NVMe drive, which then writes and
// commits without it (its writes take the NVMe path): the member comes back, put back into its
// port or found again at a start after a power cut, as a disk that missed those writes, never as
// a current member beside those that took them, and the next start keeps it so (the commit made
// when it came back gave its disk the newest generation).
struct MemberBackCase {
  const char* name;
  bool parity, hot;
};
const MemberBackCase kMemberBack[] = {
    {"MirrorMemberPutBack", false, true},
    {"MirrorMemberBackAtAStart", false, false},
    {"Raid5MemberPutBack", true, true},
    {"Raid5MemberBackAtAStart", true, false},
};
class MemberBack : public ::testing::TestWithParam<std::tuple<uint32_t, MemberBackCase>> {};

TEST_P(MemberBack, AfterItsArrayWentOnWithoutItIsNotCurrent) {
  const uint32_t sector = std::get<0>(GetParam());
  const MemberBackCase c = std::get<1>(GetParam());
  RigOptions o;
  o.sectorSize = sector;
  o.disks = c.parity ? 2 : 1;
  o.diskMiB = 32;  // write caches off: the pull takes nothing acknowledged, the rescan sets the element offline
  AddNVMe(o, 1, 32, sector);
  ArraySpec a;
  a.level = c.parity ? TV_LEVEL_STRIPED : TV_LEVEL_MIRRORED;
  a.copies = c.parity ? 3 : 2;
  a.drives = c.parity ? std::vector<uint32_t>{3, 1, 2} : std::vector<uint32_t>{2, 1};
  a.dataSectors = ((c.parity ? 8ull : 16ull) << 20) / sector;  // arrays of 16 MiB: large enough to be presented
  a.capacity = (c.parity ? 2 : 1) * a.dataSectors;
  a.arrayFlags = TV_ARRAY_NO_SCAN;  // no scan read meets the pulled member before the rescan
  o.arrays = {a};
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  Watch watch;
  auto fill = [&](uint8_t value) {
    ASSERT_TRUE(WriteUnits(rig, *lun, sector, value));
    ASSERT_TRUE(rig.host().Flush(*lun).ok());
    rig.loop().RunFor(10'000'000);  // the writes' own metadata work has ended
  };
  fill(0x11);
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(0));
  ASSERT_TRUE(RescansEnded(rig, 1));
  ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->State, uint32_t{TV_LD_CRITICAL});
  fill(0x22);
  if (c.hot) {
    ASSERT_TRUE(HbaOf(rig).InsertDisk(0));
    ASSERT_TRUE(RescansEnded(rig, 2));
  } else {
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
  }
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "after the next start" : "when it came back");
    if (again) {
      ASSERT_TRUE(rig.RestartServer(Rig::Restart::kStop));
    }
    lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, uint32_t{TV_LD_CRITICAL}) << "the returned member is not in sync";
    ExpectUnits(rig, *lun, sector, 0x22, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MemberBack,
                         ::testing::Combine(::testing::Values(512u, 4096u), ::testing::ValuesIn(kMemberBack)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) + "_" + std::to_string(std::get<0>(info.param));
                         });

// A RAID5 member pulled while its cache held writes the array had acknowledged (not yet flushed),
// and put back at once: the disk lost those writes with its cache, so it comes back failed, never
// current with the older data its media hold, even when the rescan finds the same disks as before.
TEST_P(HardwareChange, AMemberPutBackAtOnceAfterItsCacheWasLostIsNotCurrent) {
  const uint32_t sector = GetParam();
  RigOptions o;
  o.sectorSize = sector;
  o.disks = 3;
  o.diskMiB = 32;
  o.diskPreset = "";  // the members' write caches on, as a user keeps them
  o.memberCachesOn = true;
  ArraySpec a;
  a.level = TV_LEVEL_STRIPED, a.copies = 3, a.drives = {1, 2, 3};
  a.dataSectors = (8ull << 20) / sector;
  a.capacity = 2 * a.dataSectors;
  a.arrayFlags = TV_ARRAY_NO_SCAN;  // no scan read meets the pulled member
  o.arrays = {a};
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  Watch watch;
  ASSERT_TRUE(WriteUnits(rig, *lun, sector, 0x11));
  ASSERT_TRUE(rig.host().Flush(*lun).ok());
  rig.loop().RunFor(10'000'000);  // the writes' own metadata work has ended
  ASSERT_TRUE(WriteUnits(rig, *lun, sector, 0x22));  // in the members' caches only
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(1));
  ASSERT_TRUE(HbaOf(rig).InsertDisk(1));
  StatesUntil(rig, 1, TV_AHCI_PORT_READY, 30'000'000);
  ASSERT_TRUE(RescansEnded(rig, 1));
  rig.loop().RunFor(5'000'000);
  ASSERT_TRUE(RescansEnded(rig, Watch::Count(kRescanEvent)));
  ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, uint32_t{TV_LD_CRITICAL}) << "the returned member is not in sync";
  ExpectUnits(rig, *lun, sector, 0x22, 1);
}

// A member re-plugged at once while 16 writes are in flight on its port: the commands the drive
// dropped are ended by the timer's time-out check, re-issued or failed, so every write completes
// once and the mirror takes them; the drive comes back ready and later host I/O succeeds.
// A SATA disk in no array pulled while an NVMe drive's next command never completes: the rescan
// the removal leads to reads that drive's metadata and waits for it. The NVMe time-out scan holds
// off while the SATA change is handled, but not for good: the command is ended by a controller
// reset and the rescan ends. Meanwhile the drive table has moved up under the mirror, whose first
// member's handle now names the NVMe drive until the rescan moves the keys: a host read then must
// still go the mirror's own way and be answered once the rescan is over.
TEST(HardwareChange, ARescanWaitingForAStuckNVMeCommandEnds) {
  RigOptions o = Mirror(512, {3, 2}, 3);  // disk 1 is in no array
  o.nvme = {NVMeSpec{}};
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> data(8 * 512, 0x3C), got(data.size());
  ASSERT_TRUE(rig.host().Write(*lun, 16, 8, data.data()).ok());
  rig.Namespace("nvme0").HangCommands(1);
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(0));
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_RescanActive != 0; })) << "the rescan reads the disks";
  const host::Result r = rig.host().Read(*lun, 16, 8, got.data());
  ASSERT_TRUE(r.ok()) << int(r.srb_status);
  EXPECT_TRUE(got == data);
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_HW_CMN_RescanRequestActive == 0; })) << "the rescan ended";
}

// A host flush whose drain waits on a write hung on a mirror member, and meanwhile a disk in no
// array is pulled: the rescan that the removal leads to drains every array before the scan moves
// the disks' keys. The mirror's drain belongs to the flush: the rescan waits for it to end instead
// of taking the mirror as drained, so the hung write ends (the port's time-out sends it again)
// before the scan reads the disks, the flush is answered once its data is on the members, and a
// write the flush's drain held goes on only when the flush has ended.
TEST(HardwareChange, AFlushWaitingOnAHungMemberWriteIsAnsweredThroughADrainingRescan) {
  Rig rig(Mirror(512, {2, 3}, 3));  // disk 1 is in no array
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  Watch watch;
  const std::vector<uint8_t> first(8 * 512, 0x5A), later(8 * 512, 0xA5);
  rig.Disk(2).HangCommands(1, rig.DataStart(1), ~0ull - rig.DataStart(1), dev::FaultOp::kWrite);
  bool written = false, laterWritten = false, flushed = false;
  host::Result w, l;
  rig.host().Begin(*lun, 16, 8, const_cast<uint8_t*>(first.data()), true, [&](const host::Result& r) {
    w = r;
    written = true;
  });
  rig.loop().RunFor(5000);
  ASSERT_FALSE(written) << "the write hangs on the first member";
  storport::Request flush;
  flush.address = lun->address;
  flush.cdb.assign(10, 0);
  flush.cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
  flush.done = [&](storport::Request&) { flushed = true; };
  rig.adapter().Submit(&flush);
  rig.loop().RunFor(5000);
  ASSERT_FALSE(flushed) << "the flush's drain waits for the write";
  ASSERT_NE(TV_CoreLogicalDeviceTable[1]->pDrainIoc, nullptr);
  rig.host().Begin(*lun, 64, 8, const_cast<uint8_t*>(later.data()), true, [&](const host::Result& r) {
    l = r;
    laterWritten = true;
  });
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(0));
  bool scannedInFlight = false, laterBeforeFlush = false;
  for (kern::Micros waited = 0; waited < 200'000'000; waited += 1000) {
    if (TV_RescanActive && !written) scannedInFlight = true;
    if (laterWritten && !flushed) laterBeforeFlush = true;
    if (written && flushed && laterWritten && Watch::Count(kRescanEvent) >= 1 && !TV_HW_CMN_RescanRequestActive)
      break;
    rig.loop().RunFor(1000);
  }
  EXPECT_FALSE(scannedInFlight) << "the scan began with the hung write in flight";
  EXPECT_FALSE(laterBeforeFlush) << "a write the flush's drain held was let through before the drain ended";
  ASSERT_TRUE(written);
  EXPECT_TRUE(w.ok()) << int(w.srb_status);
  ASSERT_TRUE(flushed) << "the flush was never answered";
  EXPECT_EQ(SRB_STATUS(flush.srb_status), SRB_STATUS_SUCCESS);
  ASSERT_TRUE(laterWritten);
  EXPECT_TRUE(l.ok()) << int(l.srb_status);
  EXPECT_EQ(Watch::Count(kRescanEvent), 1u);
  EXPECT_EQ(Watch::Count(TV_EVENT_STOP_WAIT_ENDED), 0u) << "the flush's drain ended by itself";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->pDrainIoc, nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, uint32_t{TV_LD_NORMAL});
  std::vector<uint8_t> back(8 * 512);
  for (uint32_t drive : {2u, 3u}) {
    rig.Disk(drive).Peek(rig.DataStart(1) + 16, 8, back.data());
    EXPECT_TRUE(back == first) << "drive " << drive << " holds the flushed write";
  }
  ASSERT_TRUE(rig.host().Read(*lun, 64, 8, back.data()).ok());
  EXPECT_TRUE(back == later);
}

// An array left held by a drain whose owner never lifts the hold: a draining rescan waits for it
// twice the bound, then posts the event and takes the array as it is, so the rescan ends.
TEST(HardwareChange, ADrainingRescanWaitsForAHoldThatIsNeverLiftedNoLongerThanTwiceTheBound) {
  Rig rig(Mirror(512, {2, 3}, 3));
  Watch watch;
  rig.loop().RunOn(0, DISPATCH_LEVEL, [] { TV_DriverTable[1].EntryDriver = TV_HoldEntryDriver; });
  const kern::Micros start = rig.loop().Now();
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(0));
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_RescanInProgress != 0; }));
  for (kern::Micros waited = 0; waited < 300'000'000 && TV_RescanInProgress; waited += 100'000)
    rig.loop().RunFor(100'000);
  ASSERT_EQ(TV_RescanInProgress, 0u) << "the rescan ended";
  EXPECT_GE(rig.loop().Now() - start, kern::Micros{2 * TV_STOP_WAIT_LIMIT_S} * 1'000'000);
  EXPECT_EQ(Watch::Count(TV_EVENT_STOP_WAIT_ENDED), 1u) << "the array taken as it was is logged";
}

TEST(HardwareChange, SixteenWritesInFlightOnARePluggedPortAllComplete) {
  RigOptions o = Mirror(512);
  o.hbaExtra = "latency=20000";
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<std::unique_ptr<storport::Request>> writes;
  std::vector<std::vector<uint8_t>> data;
  unsigned done = 0;
  for (uint32_t i = 0; i < 16; i++) {
    data.emplace_back(8 * 512, static_cast<uint8_t>(0x40 + i));
    auto r = std::make_unique<storport::Request>();
    r->address = {TV_PATH_ARRAYS, 2, 0};
    r->cdb = ReadWrite(true, false, i * 8, 8);
    r->data = data.back().data();
    r->data_length = 8 * 512;
    r->srb_flags = SRB_FLAGS_DATA_OUT;
    r->done = [&done](storport::Request&) { done++; };
    writes.push_back(std::move(r));
  }
  for (auto& r : writes) rig.adapter().Submit(r.get());
  rig.loop().RunFor(5000);
  ASSERT_EQ(done, 0u) << "all in flight";
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(1));
  ASSERT_TRUE(HbaOf(rig).InsertDisk(1));
  for (kern::Micros waited = 0; waited < 60'000'000 && done < writes.size(); waited += 100'000)
    rig.loop().RunFor(100'000);
  ASSERT_EQ(done, writes.size()) << "every write completed";
  rig.loop().RunFor(1'000'000);
  EXPECT_EQ(done, writes.size()) << "once";
  for (auto& r : writes) EXPECT_EQ(SRB_STATUS(r->srb_status), SRB_STATUS_SUCCESS);
  StatesUntil(rig, 1, TV_AHCI_PORT_READY, 30'000'000);
  EXPECT_EQ(Private()->PortState[1], uint32_t{TV_AHCI_PORT_READY});
  std::vector<uint8_t> back(8 * 512);
  for (uint32_t i = 0; i < 16; i++) {
    ASSERT_TRUE(rig.host().Read(*lun, i * 8, 8, back.data()).ok());
    EXPECT_EQ(back, data[i]) << "write " << i;
  }
  std::vector<uint8_t> more(8 * 512, 0x99);
  ASSERT_TRUE(rig.host().Write(*lun, 200, 8, more.data()).ok());
  ASSERT_TRUE(rig.host().Read(*lun, 200, 8, back.data()).ok());
  EXPECT_EQ(back, more);
}

// A host write reaches the port of a disk just pulled (drive 4, a Legacy array) before the
// removal is seen, while a disk at a lower port (drive 3) is pulled too: the write fails with the
// killed port. Both put back, the lower port's reset stalls while drive 4's link comes up again;
// the killed port's engine is stopped, so the disk never takes the write from the buffer that the
// failed request gave back (a wild DMA), its sectors keep what they held, and the port comes up.
TEST(HardwareChange, AWriteFailedWithAPulledDiskNeverRunsWhenTheDiskIsBack) {
  RigOptions o = Mirror(512);
  o.disks = 4;  // drives 3 and 4 are blank, each presented as a Legacy array
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(3);
  ASSERT_NE(lun, nullptr);
  ASSERT_EQ(TV_CoreLogicalDeviceTable[3]->Level, TV_LEVEL_LEGACY);
  std::vector<uint8_t> before(16 * 512), after(before.size());
  rig.Disk(4).Peek(0, 16, before.data());
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(2));
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(3));
  std::vector<uint8_t> data(16 * 512, 0x6B);
  EXPECT_FALSE(rig.host().Write(*lun, 0, 16, data.data()).ok());
  rig.loop().RunFor(10'000'000);
  ASSERT_TRUE(HbaOf(rig).InsertDisk(2));
  ASSERT_TRUE(HbaOf(rig).InsertDisk(3));
  rig.loop().RunFor(30'000'000);
  rig.Disk(4).Peek(0, 16, after.data());
  EXPECT_EQ(after, before) << "the failed write reached the disk";
  EXPECT_EQ(Private()->PortState[3], uint32_t{TV_AHCI_PORT_READY}) << "the port came up again";
}

// A Legacy array whose write failed while its disk was away went offline; the disk put back
// whole, the rescan presents the array again and it serves, as a start would have it.
TEST(HardwareChange, ALegacyArrayWhoseWriteFailedWhileItsDiskWasAwayServesOnceItIsBack) {
  RigOptions o = Mirror(512);
  o.disks = 3;  // drive 3 is blank, presented as a Legacy array
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(2);
  ASSERT_NE(lun, nullptr);
  ASSERT_EQ(TV_CoreLogicalDeviceTable[2]->Level, TV_LEVEL_LEGACY);
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(2));
  std::vector<uint8_t> data(16 * 512, 0x5D), back(data.size());
  EXPECT_FALSE(rig.host().Write(*lun, 0, 16, data.data()).ok());
  rig.loop().RunFor(10'000'000);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->State, TV_LD_OFFLINE);
  ASSERT_TRUE(HbaOf(rig).InsertDisk(2));
  rig.loop().RunFor(30'000'000);
  ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->State, TV_LD_NORMAL);
  rig.host().Rescan("hba0");
  lun = rig.ArrayLun(2);
  ASSERT_NE(lun, nullptr) << "the Legacy array is presented again";
  ASSERT_TRUE(rig.host().Write(*lun, 0, 16, data.data()).ok());
  ASSERT_TRUE(rig.host().Read(*lun, 0, 16, back.data()).ok());
  EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Sectors, HardwareChange, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Sector" + std::to_string(info.param); });

// A drive inserted into a port that stays busy 30 s from its spin-up start takes the port's fatal
// path: it never becomes ready and no rescan is asked for it.
TEST(AhciTimer, ASpinupBusyFor30SecondsEndsInThePortsFatalPath) {
  Rig rig(Mirror(512));
  Watch watch;
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(1));
  rig.loop().RunFor(3'000'000);
  const size_t rescans = Watch::Count(kRescanEvent);
  ASSERT_TRUE(HbaOf(rig).InsertDisk(1));
  HbaOf(rig).HoldBusy(1, 120'000'000);
  const std::vector<uint32_t> states = StatesUntil(rig, 1, TV_AHCI_PORT_EMPTY, 60'000'000);
  EXPECT_EQ(states, (std::vector<uint32_t>{0, 2, 0}));
  EXPECT_EQ(Watch::Count(kReadyEvent), 0u);
  rig.loop().RunFor(3'000'000);
  EXPECT_EQ(Private()->PortState[1], uint32_t{TV_AHCI_PORT_EMPTY});
  EXPECT_LE(Watch::Count(kRescanEvent), rescans + 1);
}

// Runs the loop until the controller timer's seconds count reaches `second`.
void RunToSecond(Rig& rig, uint32_t second) {
  for (uint32_t i = 0; i < 100000 && Private()->SecondsCount < second; i++) rig.loop().RunFor(100'000);
}

// SMART status polls come every TV_SmartPollInterval seconds of the controller timer on a port
// that asked for them, never with an interval of 0; only a status that was read decides.
TEST(AhciTimer, SmartPollsComeEveryIntervalAndOnlyAReadStatusDecides) {
  Rig rig(Mirror(512));
  TV_HW_AHCI_ControllerPrivate* p = Private();
  ASSERT_NE(p, nullptr);
  p->CapWords[0][1] |= TV_AHCI_CAP1_SMART_POLL | TV_AHCI_CAP1_SMART_DATA | TV_AHCI_CAP1_LOG_DIRECTORY;
  p->CapWords[1][1] &= ~TV_AHCI_CAP1_SMART_POLL;  // polling switched off for this drive
  ASSERT_EQ(TV_SmartPollInterval, 288u);
  auto polls = [&] { return HbaOf(rig).disk_counters(0).commands[0xB0]; };
  const uint64_t start = polls(), other = HbaOf(rig).disk_counters(1).commands[0xB0];
  // The idle seconds before are skipped.
  rig.loop().RunOn(0, DISPATCH_LEVEL, [p] { p->SecondsCount = 280; });
  RunToSecond(rig, 287);
  EXPECT_EQ(polls(), start) << "no poll before its second";
  RunToSecond(rig, 289);
  EXPECT_EQ(polls(), start + 2) << "SMART ENABLE OPERATIONS and RETURN STATUS at second 288";
  EXPECT_EQ(HbaOf(rig).disk_counters(1).commands[0xB0], other) << "the drive whose polling is off is left alone";

  // A tripped status raises the predicted failure once, at second 576.
  Watch watch;
  HbaOf(rig).SetSmartTripped(0, true);
  rig.loop().RunOn(0, DISPATCH_LEVEL, [p] { p->SecondsCount = 570; });
  RunToSecond(rig, 577);
  EXPECT_EQ(polls(), start + 4);
  EXPECT_TRUE(p->CapWords[0][1] & TV_AHCI_CAP1_PREDICTED_FAILURE);
  EXPECT_EQ(Watch::Count(kPredictedFailureEvent), 1u);
  // A poll that aborts leaves it set; a status read without the signature clears it (a shorter
  // interval from here on).
  TV_SmartPollInterval = 5;
  dev::AtaFault abort;
  abort.kind = dev::AtaFaultKind::kAbort;
  abort.opcode = 0xB0;
  abort.times = 0;
  HbaOf(rig).InjectFault(0, abort);
  HbaOf(rig).SetSmartTripped(0, false);
  RunToSecond(rig, 581);
  EXPECT_TRUE(p->CapWords[0][1] & TV_AHCI_CAP1_PREDICTED_FAILURE) << "a failed poll hides nothing";
  HbaOf(rig).ClearFaults(0);
  RunToSecond(rig, 586);
  EXPECT_FALSE(p->CapWords[0][1] & TV_AHCI_CAP1_PREDICTED_FAILURE);

  TV_SmartPollInterval = 0;
  const uint64_t before = polls();
  RunToSecond(rig, 600);
  EXPECT_EQ(polls(), before) << "interval 0: no polls";
  TV_SmartPollInterval = 288;
}

// Every 20th tick of the controller timer all UNMAP grants are set again.
TEST(AhciTimer, UnmapGrantsComeBackEvery20Ticks) {
  Rig rig(Mirror(512));
  memset(TV_UnmapGrantMask, 0, sizeof TV_UnmapGrantMask);
  rig.loop().RunFor(2'100'000);
  EXPECT_EQ(TV_UnmapGrantMask[0], 0xFFFFFFFFu);
}

// A request held on a drained SATA array for 70 s goes back to the port busy (status 78).
TEST(AhciTimer, ARequestHeldOnADrainedArrayFor70SecondsIsAnsweredBusy) {
  Rig rig(Mirror(512));
  std::vector<uint8_t> data(4096, 0x11);
  rig.loop().RunOn(0, DISPATCH_LEVEL, [] { TV_DriverTable[1].EntryDriver = TV_HoldEntryDriver; });
  auto cdb = ReadWrite(false, false, 0, 8);
  kern::Micros start = rig.loop().Now();
  host::Result r = Send(rig, {TV_PATH_ARRAYS, 2, 0}, cdb, host::Direction::kIn, data.data(), 4096);
  EXPECT_EQ(r.srb_status, SRB_STATUS_BUSY);
  EXPECT_GE(rig.loop().Now() - start, 70'000'000u);
  EXPECT_LE(rig.loop().Now() - start, 100'000'000u) << "found by the check every 100 ticks";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->HeldIoCount, 0u);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->HeldIoHead, nullptr);
}

// A port left in state 5 is reconnected by the next tick and serves I/O again.
TEST(AhciTimer, APortInState5IsReconnected) {
  Rig rig(Mirror(512));
  TV_HW_AHCI_ControllerPrivate* p = Private();
  rig.loop().RunOn(0, DISPATCH_LEVEL, [p] { p->PortState[0] = TV_AHCI_PORT_RECONNECT; });
  rig.loop().RunFor(2'000'000);
  EXPECT_EQ(p->PortState[0], uint32_t{TV_AHCI_PORT_READY});
  const host::Lun* lun = rig.ArrayLun(1);
  std::vector<uint8_t> data(4096, 0x77), back(4096);
  ASSERT_TRUE(rig.host().Write(*lun, 0, 8, data.data()).ok());
  ASSERT_TRUE(rig.host().Read(*lun, 0, 8, back.data()).ok());
  EXPECT_EQ(back, data);
}

// The LED housekeeping: a request that a posted event left waiting goes out with the next second
// of the timer; a locate left on is switched off by the request of event 1151 once 300 seconds
// have passed since it was set.
TEST(AhciTimer, WaitingLedRequestsGoOutAndALocateLeftOnEndsAfter300Seconds) {
  RigOptions o = Mirror(512);
  o.hbaExtra = "cap=+ems";
  Rig rig(o);
  TV_HW_AHCI_ControllerPrivate* p = Private();
  void* h = TV_AllControllerInfo[0]->pControllerPrivate;
  uint32_t counters[4];
  // Locate on the member at port 1 (event 1150 sets the locate bits).
  rig.loop().RunOn(0, DISPATCH_LEVEL, [] {
    TVAcquireInterruptLock();
    TV_HW_CMN_PostEvent(1150, 0, 1, 0);
    TVReleaseInterruptLock();
  });
  ASSERT_NE(TV_PendingLedWriteQueue.Head, nullptr);
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0) << "not before the timer sends it";
  rig.loop().RunFor(1'500'000);
  EXPECT_EQ(TV_PendingLedWriteQueue.Head, nullptr);
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0x08);
  EXPECT_EQ(counters[1], 1u);

  // The idle seconds are skipped.
  const uint32_t set = p->Ports[1].LocateSecond;
  rig.loop().RunOn(0, DISPATCH_LEVEL, [p, set] { p->SecondsCount = set + 290; });
  RunToSecond(rig, set + 300);
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0x08) << "on for 300 seconds";
  RunToSecond(rig, set + 302);
  EXPECT_EQ(TV_HW_AHCI_LedState(h, 1, counters), 0);
  EXPECT_EQ(counters[1], 0u);
}

// LED requests still waiting when the primary controller is deleted go with it: their records
// and request buffers are given back to the core's pool.
TEST(AhciTimer, LedRequestsStillWaitingWhenThePrimaryControllerGoesAreFreed) {
  RigOptions o = Mirror(512);
  o.hbaExtra = "cap=+ems";
  Rig rig(o);
  rig.loop().RunOn(0, DISPATCH_LEVEL, [] {
    TVAcquireInterruptLock();
    const uint32_t heap = FreeHeapBytes();
    TV_HW_CMN_PostEvent(1150, 0, 1, 0);
    TV_HW_CMN_PostEvent(1150, 0, 0, 0);
    EXPECT_NE(TV_PendingLedWriteQueue.Head, nullptr);
    EXPECT_LT(FreeHeapBytes(), heap);
    TV_HW_CMN_DeleteController(TV_AllControllerInfo[0]);
    EXPECT_EQ(TV_PendingLedWriteQueue.Head, nullptr);
    EXPECT_EQ(TV_PendingLedWriteQueue.Tail, nullptr);
    EXPECT_EQ(FreeHeapBytes(), heap);
    TVReleaseInterruptLock();
  });
}

// A predicted failure reported twice for one drive pauses the adapter and asks for one rescan but
// posts 1061 twice; the request waits while free and clean cache buffers are under half of
// TV_ActiveBuffersLimitLower. A change while the request is in the core leads to a second one.
TEST(RescanRequest, APredictedFailureTwiceAsksOnceAndWaitsForBuffers) {
  Rig rig(Mirror(512));
  Watch watch;
  const size_t pauses = Pauses(rig);
  const uint32_t limit = TV_ActiveBuffersLimitLower;
  TV_ActiveBuffersLimitLower = 2 * (TV_CacheBufferCount + TV_CleanLru.BufferCount) + 2;
  rig.loop().RunOn(0, DISPATCH_LEVEL, [] {
    TVAcquireInterruptLock();
    TV_HW_CMN_PredictedFailure(nullptr, 0, 0);
    TV_HW_CMN_PredictedFailure(nullptr, 0, 0);
    TVReleaseInterruptLock();
  });
  rig.loop().RunFor(3'000'000);
  EXPECT_EQ(Watch::Count(kPredictedFailureEvent), 2u);
  EXPECT_EQ(Pauses(rig), pauses + 1);
  EXPECT_EQ(Watch::Count(kRescanEvent), 0u) << "too few free and clean buffers";
  EXPECT_EQ(TV_HW_CMN_HwConfigChanged, 1u);
  TV_ActiveBuffersLimitLower = limit;
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_HW_CMN_RescanRequestActive != 0; }));
  // Another drive's failure while the request is in the core: a second request follows.
  rig.loop().RunOn(0, DISPATCH_LEVEL, [] {
    TVAcquireInterruptLock();
    TV_HW_CMN_PredictedFailure(nullptr, 0, 1);
    TVReleaseInterruptLock();
  });
  for (kern::Micros waited = 0; waited < 60'000'000 && (TV_HW_CMN_RescanRequestActive || TV_HW_CMN_HwConfigChanged);
       waited += 100'000)
    rig.loop().RunFor(100'000);
  EXPECT_EQ(Watch::Count(kRescanEvent), 2u);
  EXPECT_FALSE(rig.adapter().Paused()) << "resumed after the last request";
}

// While an NVMe removal is pending and not yet armed, no request goes, whatever else changed.
TEST(RescanRequest, ARemovalPendingAndNotArmedHoldsTheRequest) {
  Rig rig(Mirror(512));
  Watch watch;
  rig.loop().RunOn(0, DISPATCH_LEVEL, [] {
    TVAcquireInterruptLock();
    TV_HW_CMN_DeviceRemovalPending = 1;
    TV_HW_CMN_HwConfigChanged = 1;
    TV_HW_CMN_RequestCoreRescan();
    TVReleaseInterruptLock();
  });
  rig.loop().RunFor(3'000'000);
  EXPECT_EQ(TV_HW_CMN_RescanRequestActive, 0u);
  EXPECT_EQ(Watch::Count(kRescanEvent), 0u);
  rig.loop().RunOn(0, DISPATCH_LEVEL, [] {
    TVAcquireInterruptLock();
    TV_HW_CMN_RemovalRescanArmed = 1;
    TVReleaseInterruptLock();
  });
  for (kern::Micros waited = 0; waited < 60'000'000 && (TV_HW_CMN_RescanRequestActive || TV_HW_CMN_HwConfigChanged);
       waited += 100'000)
    rig.loop().RunFor(100'000);
  EXPECT_EQ(Watch::Count(kRescanEvent), 1u);
  EXPECT_EQ(TV_HW_CMN_DeviceRemovalPending, 0u) << "the completion cleared the removal flags";
  EXPECT_EQ(TV_HW_CMN_RemovalRescanArmed, 0u);
}

// ---- Drive commands across a rescan -----------------------------------------------------------

struct DiskKey {
  uint64_t id;
  uint16_t handle, subId;
};

DiskKey KeyOf(uint32_t drive) {
  const TV_CorePhysicalDevice* disk = TV_FindPhysicalDeviceByHandle(static_cast<uint16_t>(drive), 1);
  return disk ? DiskKey{disk->DeviceId, disk->DeviceHandle, disk->SubId} : DiskKey{};
}

constexpr uint32_t kCacheOn = 0x4000, kCacheOff = 0x4001;

// Write 29 with the write-cache subcode for the listed keys; the driver's status of it.
uint32_t WriteCache(Rig& rig, uint32_t subcode, const std::vector<DiskKey>& keys) {
  const uint64_t generation = TV_ConfigGenerationNumber;
  host::CommandBlock b(TV_CMD_MANAGE_PHYSICAL_DEVICE, generation, 1024);
  b.U32(32, subcode).U32(36, static_cast<uint32_t>(keys.size()));
  for (size_t i = 0; i < keys.size(); i++) b.U64(40 + 16 * i, keys[i].id).U16(48 + 16 * i, keys[i].handle).U16(50 + 16 * i, keys[i].subId);
  host::ManagementClient client(rig.host(), "hba0");
  return client.Write(b).ok() ? TV_STATUS_SUCCESS : client.WriteStatus(generation);
}

RigOptions CachedDisks() {
  RigOptions o;
  o.disks = 3;
  o.diskPreset = "";  // drives with a write cache
  return o;
}

// Disk 1 pulled while disk 2 hangs its next two commands: true once the removal's rescan holds the
// configuration lock, waiting for the hung command, with the adapter running again.
bool PullWhileAnotherHangs(Rig& rig) {
  if (!HbaOf(rig).RemoveDisk(0)) return false;
  rig.Disk(2).HangCommands(2);
  auto waiting = [&] { return TV_RescanInProgress && pConfigWriteLockOwner && !rig.adapter().Paused(); };
  for (kern::Micros waited = 0; waited < 60'000'000 && !waiting(); waited += 1000) rig.loop().RunFor(1000);
  return waiting();
}

// A disk pulled while another hangs its commands: the rescan numbers the drives anew and then
// waits for the hung command with the configuration lock held, after the adapter's pause ran out.
// A drive command sent meanwhile with the keys read before (its generation still current) runs
// once the rescan let go: it reaches the disk its entry's id names, never the one that took over
// that number; a disk gone by then is answered 11, with nothing done on the others of its list.
TEST(DriveCommandAcrossRescan, TheEntrysIdNamesTheDiskAfterTheDrivesWereNumberedAnew) {
  Rig rig(CachedDisks());
  const DiskKey pulled = KeyOf(1), second = KeyOf(2), last = KeyOf(3);
  ASSERT_NE(last.id, 0u);
  ASSERT_EQ(last.handle, 3u);
  ASSERT_EQ(WriteCache(rig, kCacheOff, {pulled, second, last}), TV_STATUS_SUCCESS);
  ASSERT_FALSE(rig.Disk(2).write_cache());
  ASSERT_FALSE(rig.Disk(3).write_cache());
  Watch watch;
  const uint64_t generation = TV_ConfigGenerationNumber;
  ASSERT_TRUE(PullWhileAnotherHangs(rig)) << "the rescan holds the lock with the adapter running";
  ASSERT_EQ(TV_HW_CMN_PhysicalDriveCount, 2u) << "the drives are numbered anew";
  ASSERT_EQ(TV_ConfigGenerationNumber, generation) << "nothing committed yet";
  EXPECT_EQ(WriteCache(rig, kCacheOn, {last}), TV_STATUS_SUCCESS);
  EXPECT_TRUE(rig.Disk(3).write_cache());
  ASSERT_TRUE(RescansEnded(rig, 1));
  ASSERT_EQ(KeyOf(1).id, second.id) << "the second disk took the first number";

  EXPECT_EQ(WriteCache(rig, kCacheOn, {pulled}), TV_STATUS_NO_SUCH_DRIVE);
  EXPECT_EQ(WriteCache(rig, kCacheOn, {second, pulled}), TV_STATUS_NO_SUCH_DRIVE);
  EXPECT_FALSE(rig.Disk(2).write_cache()) << "nothing done for a list naming a disk that is gone";
  EXPECT_EQ(WriteCache(rig, kCacheOn, {second}), TV_STATUS_SUCCESS);
  EXPECT_TRUE(rig.Disk(2).write_cache());
}

// The pulled disk is put back while the removal's rescan, past its scan, waits for the hung
// command: that rescan ends without it, and the one that follows finds it. A drive command for it
// sent meanwhile with the keys read before waits for that rescan instead of being answered 11,
// and reaches the disk; nothing is held back once no change is left to be scanned.
TEST(DriveCommandAcrossRescan, ADiskPutBackWhileARescanRunsIsWaitedForByACommandNamingIt) {
  Rig rig(CachedDisks());
  const DiskKey pulled = KeyOf(1), second = KeyOf(2), last = KeyOf(3);
  ASSERT_EQ(WriteCache(rig, kCacheOn, {pulled, second, last}), TV_STATUS_SUCCESS);
  Watch watch;
  ASSERT_TRUE(PullWhileAnotherHangs(rig)) << "the rescan holds the lock with the adapter running";
  ASSERT_EQ(TV_HW_CMN_PhysicalDriveCount, 2u) << "the rescan scanned without the pulled disk";
  ASSERT_TRUE(HbaOf(rig).InsertDisk(0));
  ASSERT_TRUE(rig.loop().RunUntil([] {
    const TV_HW_AHCI_ControllerPrivate* p = Private();
    return p && p->PortState[0] == TV_AHCI_PORT_READY;
  })) << "the disk is back on its port";
  ASSERT_TRUE(TV_RescanInProgress) << "the rescan still waits for the hung command";
  ASSERT_TRUE(rig.Disk(1).write_cache()) << "the disk came back with its cache on";
  EXPECT_EQ(WriteCache(rig, kCacheOff, {pulled, last}), TV_STATUS_SUCCESS);
  EXPECT_FALSE(rig.Disk(1).write_cache()) << "the command reached the disk that was put back";
  EXPECT_FALSE(rig.Disk(3).write_cache());
  EXPECT_EQ(Watch::Count(kRescanEvent), 2u) << "a second rescan found the disk";
  ASSERT_TRUE(RescansEnded(rig, 2));
  const TV_CorePhysicalDevice* back = TV_FindPhysicalDeviceById(pulled.id);
  ASSERT_NE(back, nullptr) << "the disk put back is in the core's list";
  EXPECT_EQ(TV_HW_CMN_HwConfigChanged, 0u);

  ASSERT_TRUE(HbaOf(rig).RemoveDisk(0));
  ASSERT_TRUE(RescansEnded(rig, 3));
  const kern::Micros sent = rig.loop().Now();
  EXPECT_EQ(WriteCache(rig, kCacheOn, {pulled}), TV_STATUS_NO_SUCH_DRIVE) << "a disk that stays away";
  EXPECT_LT(rig.loop().Now() - sent, kern::Micros{1'000'000}) << "answered without a wait";
}

// The removal's rescan rebuilds the drive table by position: the mirror's other member, drive 3,
// is drive 2 from then on, and a member read already under way (the background scan's check of
// the copies) that comes to the bus with the old number is refused before it reaches a disk. The
// refusal says nothing of the member: the mirror keeps its sound copy and answers the host. A
// refused write still fails its element, the member missing what its copy holds.
TEST(HardwareChange, AMemberReadRefusedForItsOldDriveNumberKeepsTheMirrorsSoundCopy) {
  Rig rig(Mirror(512, {2, 3}, 3));  // disk 1 is in no array
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  ASSERT_TRUE(HbaOf(rig).RemoveDisk(1));
  rig.loop().RunFor(5'000'000);
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->State, uint32_t{TV_LD_CRITICAL});
  EXPECT_EQ(TV_HW_CMN_DriveIndex(3), uint32_t{TV_HW_MAX_DRIVES}) << "drive 3's old number is gone from the table";
  TV_CoreLogicalElement* sound = nullptr;
  for (uint32_t e = 0; e < array->ElementsPerSpan; e++)
    if (!(array->SpanTable[0][e].Flags & TV_ELEMENT_MISSING_MASK)) sound = &array->SpanTable[0][e];
  ASSERT_NE(sound, nullptr);
  auto refused = [&](uint32_t flags) {
    TV_IOC ioc;
    memset(&ioc, 0, sizeof ioc);
    ioc.Status = TV_STATUS_REFUSED;
    ioc.Flags = flags;
    ioc.Flags2 = TV_IOC2_LD_GIVEN;
    ioc.pLd = array;
    ioc.DeviceKey = 1;
    ioc.Handle = 3;
    TV_ElementIoError(&ioc, sound);
    rig.loop().RunFor(1'000'000);
  };
  refused(TV_IOC_READ);
  EXPECT_EQ(sound->Flags & TV_ELEMENT_MISSING_MASK, 0u) << "the sound copy stays";
  EXPECT_EQ(array->State, uint32_t{TV_LD_CRITICAL});
  std::vector<uint8_t> back(8 * 512);
  const host::Result r = rig.host().Read(*lun, 64, 8, back.data());
  EXPECT_TRUE(r.ok()) << "SRB status " << int{r.srb_status};
  refused(TV_IOC_WRITE);
  EXPECT_NE(sound->Flags & TV_ELEMENT_MISSING_MASK, 0u) << "a refused write fails its element";
}

}  // namespace
}  // namespace iotest
