// An NVMe drive surprise-removed under a redundant array on NVMe members: the rescan request goes
// once the NVMe lists have drained, and the removal wait after it keeps the adapter paused while
// a degraded array has no restore (up to five waits of a second); then the removal flags clear and
// the adapter resumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hw/common.h"
#include "miniport/miniport.h"
#include "host/management_client.h"
#include "store_rig.h"
#include "tv/array_management.h"
#include "tv/generic_io.h"
#include "tv/management.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/tasks.h"

namespace {

using host::CommandBlock;
using host::ManagementClient;
using namespace store;

constexpr uint32_t kRestoreStarted = 1017;
constexpr uint32_t kDriveRemoved = 1043;

// One SATA disk (drive 1) and four NVMe controllers of one namespace each (drives 2 .. 5).
iotest::RigOptions NVMeMembers() {
  iotest::RigOptions o = Options(1, 512);
  iotest::AddNVMe(o, 4, 1024);
  return o;
}

// An array over drives 2 .. (members + 1) made by write 2 without a task; drive 5 its dedicated
// spare when asked.
void Create(iotest::Rig& rig, uint32_t level, uint32_t members, bool spare) {
  ManagementClient client(rig.host(), "hba0");
  CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, 1024);
  b.U32(32, level).U32(36, members).U32(40, spare ? 1 : 0).U32(48, TV_CREATE_NO_TASK);
  b.U64(52, 16).U32(68, 1).U32(72, members);
  auto entry = [&b](uint32_t at, uint32_t drive) {
    const TV_DeviceKey key = DiskDeviceKey(drive);
    b.U64(at, key.DeviceId).U16(at + 8, key.DeviceHandle).U16(at + 10, key.SubId);
  };
  if (spare) entry(32 + 88, 5);
  for (uint32_t i = 0; i < members; i++) entry(32 + 152 + 16 * i, 2 + i);
  ASSERT_TRUE(client.Write(b).ok());
  ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
}

// The members made, the array created, the host's LUN of it (null when the host finds none).
const host::Lun* ArrayUp(StoreRig& rig, uint32_t level, uint32_t members, bool spare) {
  MakeMembers(rig, {2, 3, 4, 5});
  rig.CreateHost();
  Create(rig, level, members, spare);
  if (!rig.host().WaitForEnumeration()) return nullptr;
  return rig.ArrayLun(1);
}

// Host requests of 8 sectors begun 500 us apart, the k-th at sector 24 k: writes, or with
// `someReads` every third a read; their answers kept.
struct InFlight {
  static constexpr uint32_t kSectors = 8;
  InFlight(StoreRig& rig, const host::Lun& lun, int count, bool someReads) : someReads(someReads) {
    data.assign(count, std::vector<uint8_t>(kSectors * 512));
    results.resize(count);
    for (int i = 0; i < count; i++) {
      for (size_t b = 0; b < data[i].size(); b++) data[i][b] = static_cast<uint8_t>(i * 5 + b / 512 + 1);
      rig.host().Begin(lun, Lba(i), kSectors, data[i].data(), Write(i), [this, i](const host::Result& r) {
        results[i] = r;
        done++;
      });
      rig.loop().RunFor(500);
    }
  }
  bool Write(int i) const { return !someReads || i % 3 != 2; }
  static uint64_t Lba(int i) { return uint64_t{kSectors} * i * 3; }
  int Count() const { return static_cast<int>(data.size()); }
  bool someReads;
  std::vector<std::vector<uint8_t>> data;
  std::vector<host::Result> results;
  int done = 0;
};

struct Case {
  const char* name;
  uint32_t level, members;
  bool checking;  // a Check task runs when the drive goes; else a spare is at hand
  uint32_t waits;
};

const Case kCases[] = {
    {"Raid5UnderCheck", TV_LEVEL_STRIPED, 3, true, 5},
    {"MirrorWithASpare", TV_LEVEL_MIRRORED, 2, false, 0},
};

class NVMeRemoval : public ::testing::TestWithParam<Case> {};

// A RAID5 whose Check task runs when the drive goes is degraded without a Restore task: the
// removal wait holds the adapter for five waits of a second after the rescan. A mirror with a
// spare has its restore started: nothing to wait for.
TEST_P(NVMeRemoval, TheRemovalWaitHoldsTheAdapterWhileADegradedArrayHasNoRestore) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  StoreRig rig(NVMeMembers());
  MakeMembers(rig, {2, 3, 4, 5});
  rig.CreateHost();
  Create(rig, c.level, c.members, !c.checking);
  if (c.checking) {
    ASSERT_EQ(StartTask(rig, TV_REQUEST_CHECK, TV_REQUEST_CODE), TV_STATUS_SUCCESS);
    ASSERT_EQ(TV_CoreLogicalDeviceTable[1]->TaskMarker, uint32_t{TV_TASK_RUNNING});
  }
  cfgtest::EventRecorder events;

  const kern::Micros removed = rig.loop().Now();
  storport::Port::Of(rig.server()).Find("nvme0")->SurpriseRemove();
  EXPECT_EQ(TV_HW_CMN_DeviceRemovalPending, 1u);
  // Sampled every 100 ms: when the request went in, when the first wait began, when the removal
  // ended, and the adapter's pause from the request on.
  kern::Micros requested = 0, waiting = 0, cleared = 0;
  uint32_t waits = 0;
  bool paused = true;
  for (kern::Micros t = 0; t < 60'000'000 && !cleared; t += 100'000) {
    rig.loop().RunFor(100'000);
    if (!requested && TV_HW_CMN_RescanRequestActive) requested = rig.loop().Now();
    if (!waiting && TV_HW_CMN_RemovalWaitCount) waiting = rig.loop().Now();
    waits = std::max(waits, TV_HW_CMN_RemovalWaitCount);
    if (!TV_HW_CMN_DeviceRemovalPending)
      cleared = rig.loop().Now();
    else if (requested)
      paused &= rig.adapter().Paused();
  }
  ASSERT_NE(requested, 0u);
  ASSERT_NE(cleared, 0u) << "the removal never ended";
  EXPECT_GE(requested - removed, 2'500'000u) << "the rescan request waits for the NVMe lists";
  EXPECT_TRUE(paused) << "paused from the request to the end of the removal";
  EXPECT_EQ(waits, c.waits);
  if (c.waits) {
    EXPECT_GE(cleared - waiting, 4'000'000u) << "a second a wait";
  }
  if (!c.checking) {
    EXPECT_GE(Count(events, kRestoreStarted), 1u) << "the restore onto the spare started";
  }
  EXPECT_EQ(TV_HW_CMN_RemovalRescanArmed, 0u);
  EXPECT_EQ(TV_HW_CMN_RemovalArraysListed, 0u);
  EXPECT_EQ(TV_HW_CMN_RescanRequestActive, 0u);
  EXPECT_TRUE(rig.loop().RunUntil([&rig] { return !rig.adapter().Paused(); }, {1'000'000, 5'000'000})) << "resumed";
}

INSTANTIATE_TEST_SUITE_P(Arrays, NVMeRemoval, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration change's bus rescan is still in its wait when an NVMe member of a mirror with a
// spare goes, under a stream of host writes: the rescan's end resumes the adapter's one owned
// pause, the removal's with it, so for a while the port hands requests on before the removal's
// rescan. Each read or write that arrives then is answered busy and pauses the adapter again, so
// none reaches the array while the removal settles: every write completes, and all read back.
TEST(NVMeRemovalUnderWrites, WritesAroundTheRemovalAllCompleteAndReadBack) {
  StoreRig rig(NVMeMembers());
  const host::Lun* lun = ArrayUp(rig, TV_LEVEL_MIRRORED, 2, true);
  ASSERT_NE(lun, nullptr);
  constexpr uint32_t kSectors = 16;
  constexpr int kWrites = 50;  // one every 10 ms, the drive pulled at the 20th
  std::vector<std::vector<uint8_t>> data(kWrites, std::vector<uint8_t>(kSectors * 512));
  std::vector<host::Result> results(kWrites);
  std::vector<bool> duringRemoval(kWrites);
  int done = 0;
  for (int i = 0; i < kWrites; i++) {
    for (size_t b = 0; b < data[i].size(); b++) data[i][b] = static_cast<uint8_t>(i * 7 + b / 512);
    if (i == 20) {
      cfgtest::OnCore(rig, [] { TVBusRescan(); });
      storport::Port::Of(rig.server()).Find("nvme0")->SurpriseRemove();
    }
    rig.host().Begin(*lun, uint64_t{kSectors} * i, kSectors, data[i].data(), true, [&, i](const host::Result& r) {
      results[i] = r;
      duringRemoval[i] = TV_HW_CMN_DeviceRemovalPending != 0;
      done++;
    });
    rig.loop().RunFor(10'000);
  }
  ASSERT_TRUE(rig.host().RunUntil([&done] { return done == kWrites; }));
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_HW_CMN_DeviceRemovalPending == 0; }, {1'000'000, 60'000'000}));
  for (int i = 0; i < kWrites; i++) {
    EXPECT_TRUE(results[i].ok()) << "write " << i;
    EXPECT_FALSE(duringRemoval[i]) << "write " << i << " was served while the removal settled";
  }
  std::vector<uint8_t> back(kSectors * 512);
  for (int i = 0; i < kWrites; i++) {
    ASSERT_TRUE(rig.host().Read(*lun, uint64_t{kSectors} * i, kSectors, back.data()).ok()) << "read " << i;
    EXPECT_EQ(back, data[i]) << "write " << i;
  }
  EXPECT_NE(TV_CoreLogicalDeviceTable[1]->State, uint32_t{TV_LD_OFFLINE});
}

// An array on NVMe members loses one while host requests wait on its members: the drive that
// goes hangs, the ones that stay answer about when the removal's drain wait fires from the core
// timer, under the interrupt lock. What the drive owed ends with the removal and the NVMe lists are
// empty by then, so no member continuation runs under that lock; each write is answered good from
// the members that stay, the element that went is failed and the removal logged. With a Check task
// under way the array has no removal notice, and the same holds.
TEST(NVMeRemovalUnderWrites, RequestsWaitingOnItsMembersAreAnsweredAndTheElementThatWentIsFailed) {
  struct Case {
    const char* name;
    uint32_t level, members;
    bool checking;  // a Check task runs when the drive goes: the array has no removal notice
  };
  const Case cases[] = {{"mirror", TV_LEVEL_MIRRORED, 2, false},
                        {"mirror under check", TV_LEVEL_MIRRORED, 2, true},
                        {"raid5", TV_LEVEL_STRIPED, 3, false},
                        {"raid5 under check", TV_LEVEL_STRIPED, 3, true}};
  for (const Case& c : cases) {
    {
      // The members that stay answer about when the drain wait (2.5 s after the removal) fires.
      constexpr uint64_t latency = 2'490'000;
      SCOPED_TRACE(testing::Message() << c.name << ", latency " << latency);
      StoreRig rig(NVMeMembers());
      const host::Lun* lun = ArrayUp(rig, c.level, c.members, false);
      ASSERT_NE(lun, nullptr);
      if (c.checking) {
        ASSERT_EQ(StartTask(rig, TV_REQUEST_CHECK, TV_REQUEST_CODE), TV_STATUS_SUCCESS);
      }
      cfgtest::EventRecorder events;
      rig.Namespace("nvme0").HangCommands(1'000'000);
      for (uint32_t m = 1; m < c.members; m++) rig.Namespace("nvme" + std::to_string(m)).SetLatency(latency);
      InFlight requests(rig, *lun, 12, true);
      constexpr uint32_t kSectors = InFlight::kSectors;
      constexpr int kRequests = 12;
      const auto& data = requests.data;
      const auto& results = requests.results;
      const int& done = requests.done;
      storport::Port::Of(rig.server()).Find("nvme0")->SurpriseRemove();
      ASSERT_TRUE(rig.host().RunUntil([&done] { return done == kRequests; }));
      ASSERT_TRUE(rig.loop().RunUntil([] { return TV_HW_CMN_DeviceRemovalPending == 0; }, {1'000'000, 60'000'000}));
      for (uint32_t m = 1; m < c.members; m++) rig.Namespace("nvme" + std::to_string(m)).SetLatency(0);
      for (int i = 0; i < kRequests; i++) {
        if (i % 3 != 2) {
          EXPECT_TRUE(results[i].ok()) << "write " << i;
        }
      }
      const TV_CoreLogicalDevice* ld = TV_CoreLogicalDeviceTable[1];
      ASSERT_NE(ld, nullptr);
      EXPECT_NE(ld->State, uint32_t{TV_LD_OFFLINE});
      EXPECT_NE(ld->SpanTable[0][0].Flags & TV_ELEMENT_FAILED, 0u) << "the element that went is failed";
      EXPECT_GE(Count(events, kDriveRemoved), 1u);
      std::vector<uint8_t> back(kSectors * 512);
      for (int i = 0; i < kRequests; i++) {
        if (i % 3 == 2 || !results[i].ok()) continue;
        ASSERT_TRUE(rig.host().Read(*lun, uint64_t{kSectors} * i * 3, kSectors, back.data()).ok()) << "read " << i;
        EXPECT_EQ(back, data[i]) << "write " << i;
      }
    }
  }
}

// The removal's drain wait fires from the core timer, under the interrupt lock, and finds the
// NVMe lists not yet drained: a mirror member read that reached the bus for the drive that went
// in the last tick before the wait (as a piece cut late, a retry or a recovery copy does) waits on
// the polled list, and an NVMe-path IOC on the NVMe callback queue (as a recovery's next round
// does). Each continuation posts its sector's event under the lock, as the NVMe path's repair
// steps do: it runs from the IOC-callback DPC once the wait gave the lock back. Meanwhile host
// writes wait on the members (the drive that goes hangs, the one that stays answers about when the
// wait fires): each is answered from the member that stays, the element that went is failed, the
// removal logged, and the writes read back.
TEST(NVMeRemovalUnderWrites, WhatTheDrainWaitFindsOnTheNVMeListsGoesOnOutsideTheInterruptLock) {
  StoreRig rig(NVMeMembers());
  const host::Lun* lun = ArrayUp(rig, TV_LEVEL_MIRRORED, 2, false);
  ASSERT_NE(lun, nullptr);
  TV_CoreLogicalDevice* ld = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(ld, nullptr);
  const TV_DeviceKey gone = ld->SpanTable[0][0].Key;
  cfgtest::EventRecorder events;
  rig.Namespace("nvme0").HangCommands(1'000'000);
  rig.Namespace("nvme1").SetLatency(2'490'000);
  InFlight writes(rig, *lun, 6, false);

  struct Reads {
    unsigned issued = 0, completed = 0, underLock = 0;
  };
  static Reads reads;
  reads = {};
  // Odd ones reach the bus, even ones wait on the NVMe callback queue.
  auto memberRead = [&](uint64_t lba) {
    TV_IOC* read = nullptr;
    if (!TV_InterlockedNVMeCoreIocPop(nullptr, &read, 1) || !read) return;
    read->Handle = gone.DeviceHandle;
    read->Route = 0;  // the bus routine gets the route past the bus number
    read->DeviceKey = 1;
    read->pLd = ld;
    read->Flags = TV_IOC_READ;
    read->Lba = read->LineLba = lba;
    read->SectorCount = 1;
    read->Status = TV_STATUS_SUCCESS;
    read->Callback = [](TV_IOC* ioc) {
      if (KeGetCurrentIrql() > DISPATCH_LEVEL) reads.underLock++;
      TV_PostSectorEventNVMe(ioc, TV_EVENT_BLOCK_REWRITTEN);  // takes the interrupt lock
      reads.completed++;
      TV_NVMeFreeIoc(ioc);
    };
    reads.issued++;
    if (lba % 2)
      TV_HW_CMN_DeviceIO(read);
    else
      TV_ScheduleCallbackNVMe(read);
  };
  const kern::Micros removed = rig.loop().Now();
  storport::Port::Of(rig.server()).Find("nvme0")->SurpriseRemove();
  // An IOC every 5 ms around the wait (2.5 s after the removal): the lists' drains after each
  // tick leave some of them to the wait.
  ASSERT_TRUE(rig.loop().RunUntil([&] { return rig.loop().Now() >= removed + 2'440'000; }, {10'000'000, 3'000'000}));
  for (uint64_t n = 0; n < 24; n++) {
    rig.server().Enter([&] { rig.loop().RunOn(0, DISPATCH_LEVEL, [&] { memberRead(n); }); });
    rig.loop().RunFor(5'000);
  }
  ASSERT_TRUE(rig.host().RunUntil([&writes] { return writes.done == writes.Count(); }));
  ASSERT_TRUE(rig.loop().RunUntil([] { return TV_HW_CMN_DeviceRemovalPending == 0; }, {1'000'000, 60'000'000}));
  rig.Namespace("nvme1").SetLatency(0);
  EXPECT_EQ(reads.issued, 24u);
  EXPECT_EQ(reads.completed, reads.issued);
  EXPECT_EQ(reads.underLock, 0u) << "a member read was called back under the interrupt lock";
  EXPECT_GE(Count(events, TV_EVENT_BLOCK_REWRITTEN), reads.completed);
  EXPECT_GE(Count(events, kDriveRemoved), 1u);
  EXPECT_NE(ld->State, uint32_t{TV_LD_OFFLINE});
  EXPECT_NE(ld->SpanTable[0][0].Flags & TV_ELEMENT_FAILED, 0u) << "the element that went is failed";
  std::vector<uint8_t> back(InFlight::kSectors * 512);
  for (int i = 0; i < writes.Count(); i++) {
    EXPECT_TRUE(writes.results[i].ok()) << "write " << i;
    ASSERT_TRUE(rig.host().Read(*lun, InFlight::Lba(i), InFlight::kSectors, back.data()).ok()) << "read " << i;
    EXPECT_EQ(back, writes.data[i]) << "write " << i;
  }
}

}  // namespace
