// Task control of a list of arrays through the management client on the configuration device: a
// running Create is paused, resumed and removed (an array listed twice counts once), pausing what
// does not run and resuming what runs answer 3 (the rest of the list still resumes), both arrays
// of a copy pair listed make one child for their one task, and requests that do not fit, name
// nothing or ask for nothing are answered as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mgmt_rig.h"
#include "tv/array_management.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using fixtures::CommandBlock;
using mgmt::Entry;

constexpr uint32_t kPause = 0x6000, kResume = 0x6001, kRemove = 0x6002;

struct ControlRig : mgmt::MgmtRig {
  ControlRig(unsigned disks, uint32_t sector) : MgmtRig(disks, sector) {}
  // Write 34 of a subcode over the arrays at the handles.
  CommandBlock Control(uint32_t subcode, const std::vector<uint32_t>& handles) {
    CommandBlock b = Block(34, 44 + 16 * handles.size());
    b.U32(32, subcode).U32(40, static_cast<uint32_t>(handles.size()));
    for (size_t i = 0; i < handles.size(); i++) mgmt::ArrayEntry(b, 44 + 16 * i, handles[i]);
    return b;
  }
};

bool Running(uint32_t handle) {
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  return d && d->TaskMarker == TV_TASK_RUNNING && d->TaskStatus == TV_TASK_RUNNING;
}

class TaskControl : public ::testing::TestWithParam<uint32_t> {};

// A RAID5 in the middle of its Create task: a pause (the array listed twice) waits until the task
// has paused and commits; a second pause answers 3; a resume starts it again, a second resume
// answers 3; a removal ends the task and leaves the array without one.
TEST_P(TaskControl, ARunningCreateIsPausedResumedAndRemoved) {
  ControlRig r(3, GetParam());
  ASSERT_EQ(r.CreateRaid5({1, 2, 3}, {}, 300), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return Running(1); }));

  uint64_t generation = TV_ConfigGenerationNumber;
  EXPECT_EQ(r.Run(r.Control(kPause, {1, 1})), TV_STATUS_SUCCESS);
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(d->TaskStatus, TV_TASK_PAUSED);
  EXPECT_NE(d->TaskMarker, TV_TASK_RUNNING);
  EXPECT_EQ(d->TaskKind, TV_TASK_CREATE) << "paused, not ended";
  EXPECT_GT(TV_ConfigGenerationNumber, generation) << "committed";
  EXPECT_EQ(d->pShutdownChain, nullptr);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  const uint64_t watermark = d->Watermark;
  r.rig.loop().RunFor(2'000'000);
  EXPECT_EQ(d->Watermark, watermark) << "no region while paused";
  EXPECT_EQ(r.Run(r.Control(kPause, {1})), TV_STATUS_FAILED) << "nothing runs";

  generation = TV_ConfigGenerationNumber;
  EXPECT_EQ(r.Run(r.Control(kResume, {1})), TV_STATUS_SUCCESS);
  EXPECT_GT(TV_ConfigGenerationNumber, generation);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return Running(1); }));
  EXPECT_EQ(r.Run(r.Control(kResume, {1})), TV_STATUS_FAILED) << "it runs already";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);

  EXPECT_EQ(r.Run(r.Control(kRemove, {1})), TV_STATUS_SUCCESS);
  d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->TaskKind, TV_TASK_NONE);
  EXPECT_EQ(d->TransformPartner, nullptr);
  EXPECT_NE(d->TaskMarker, TV_TASK_RUNNING);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, TaskControl, ::testing::Values(512u, 4096u));

// Requests that do not fit the block or name an unknown subcode are refused with nothing changed
// and the lock free; an empty list completes at once without a commit; a list that names no array
// still commits; a pause of an array without a task answers 3.
TEST(TaskControlRequests, AreAnsweredWithoutTouchingTheTasks) {
  ControlRig r(3, 512);
  ASSERT_EQ(r.CreateRaid5({1, 2, 3}, {}, 30), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_CoreLogicalDeviceTable[1]->TaskKind == TV_TASK_NONE; }));
  r.rig.loop().RunFor(1'000'000);  // the task's end commits
  struct Case {
    const char* what;
    CommandBlock block;
    uint32_t status;
    bool commits;
  };
  CommandBlock past = r.Control(kPause, {1});
  past.U32(40, 40);  // past the written sector
  CommandBlock empty = r.Control(kPause, {});
  CommandBlock nothing = r.Control(kResume, {1});
  Entry(nothing, 44, 0x123456789ull, 77, 1);
  const Case cases[] = {
      {"a count past the block", past, TV_STATUS_INVALID_REQUEST, false},
      {"an unknown subcode", r.Control(0x6003, {1}), TV_STATUS_INVALID_REQUEST, false},
      {"an empty list", empty, TV_STATUS_SUCCESS, false},
      {"no entry names an array", nothing, TV_STATUS_SUCCESS, true},
      {"a pause without a task", r.Control(kPause, {1}), TV_STATUS_FAILED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t generation = TV_ConfigGenerationNumber;
    CommandBlock block = c.block;
    block.U64(8, generation);
    EXPECT_EQ(r.Run(block), c.status);
    EXPECT_EQ(TV_ConfigGenerationNumber > generation, c.commits);
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskKind, TV_TASK_NONE);
  }
}

bool Paused(uint32_t handle) {
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  return d && d->TaskStatus == TV_TASK_PAUSED && d->TaskMarker != TV_TASK_RUNNING;
}

// Two RAID5s in the middle of their Create tasks, both paused: a resume that lists the one running
// again beside the paused one answers 3 for it and still resumes the other, and commits.
TEST(TaskControlOfTwoArrays, ARunningTaskIsRefusedWhileThePausedOneResumes) {
  ControlRig r(3, 512);
  ASSERT_EQ(r.CreateRaid5({1, 2, 3}, {}, 300), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.CreateRaid5({1, 2, 3}, {}, 300), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return Running(1) && Running(2); }));
  ASSERT_EQ(r.Run(r.Control(kPause, {1, 2})), TV_STATUS_SUCCESS);
  ASSERT_TRUE(Paused(1) && Paused(2));
  ASSERT_EQ(r.Run(r.Control(kResume, {1})), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return Running(1); }));
  ASSERT_TRUE(Paused(2));

  const uint64_t generation = TV_ConfigGenerationNumber;
  EXPECT_EQ(r.Run(r.Control(kResume, {1, 2})), TV_STATUS_FAILED) << "array 1 runs already";
  EXPECT_TRUE(r.rig.loop().RunUntil([] { return Running(2); })) << "array 2 resumed all the same";
  EXPECT_TRUE(Running(1));
  EXPECT_GT(TV_ConfigGenerationNumber, generation) << "committed";
}

// A copy pair has one task, the source's: listing both arrays makes one child, so a pause, a
// resume (the target listed first) and a removal each act once on that task and answer 1.
TEST(TaskControlOfACopyPair, BothArraysListedActOnceOnTheirTask) {
  ControlRig r(4, 512);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 40, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {3, 4}, {}, 40, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.CopyLink(1, 2), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return Running(1); }));
  ASSERT_EQ(TV_GetTaskOwnerDevice(2), TV_CoreLogicalDeviceTable[1]);

  uint32_t waiting = 0;  // the most children seen on the task's shutdown chain
  {
    mgmt::Poll watch(r.rig.loop(), 100, [&] {
      uint32_t n = 0;
      for (const TV_IOC* c = TV_CoreLogicalDeviceTable[1]->pShutdownChain; c; c = c->pWaitNext) n++;
      waiting = std::max(waiting, n);
    });
    EXPECT_EQ(r.Run(r.Control(kPause, {1, 2})), TV_STATUS_SUCCESS);
  }
  EXPECT_EQ(waiting, 1u) << "one child for the pair";
  EXPECT_TRUE(Paused(1));
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->pShutdownChain, nullptr);
  EXPECT_EQ(r.Run(r.Control(kResume, {2, 1})), TV_STATUS_SUCCESS);
  EXPECT_TRUE(r.rig.loop().RunUntil([] { return Running(1); }));
  EXPECT_EQ(r.Run(r.Control(kRemove, {1, 2})), TV_STATUS_SUCCESS);
  const TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(source, nullptr);
  EXPECT_NE(source->TaskMarker, TV_TASK_RUNNING);
  EXPECT_EQ(source->TransformPartner, nullptr);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

// A copy paused while the background scan makes its rounds: the scan leaves the target alone (it
// is one half of the pair, with no task of its own), so once resumed the copy writes the target
// and completes with the source's last region on it.
TEST(TaskControlOfACopyPair, APausedCopyResumesAndCompletesAfterTheScanCameBy) {
  ControlRig r(4, 512);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 40, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {3, 4}, {}, 40, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  const TV_CoreLogicalDevice* source = TV_CoreLogicalDeviceTable[1];
  const uint64_t last = source->Capacity - 64;
  const uint64_t sourceAt = source->SpanTable[0][0].DataStart + last;
  const uint64_t targetAt = TV_CoreLogicalDeviceTable[2]->SpanTable[0][0].DataStart + last;
  std::vector<uint8_t> data(64 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
  for (uint32_t drive : {1u, 2u}) store::Poke(r.rig, drive, sourceAt, data);
  ASSERT_EQ(r.CopyLink(1, 2), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return Running(1); }));
  ASSERT_EQ(r.Run(r.Control(kPause, {1})), TV_STATUS_SUCCESS);
  ASSERT_TRUE(Paused(1));
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_CurrentScanDevice == 2; })) << "the scan came to the target";
  r.rig.loop().RunFor(500'000);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->TaskKind, TV_TASK_COPY);
  ASSERT_EQ(r.Run(r.Control(kResume, {1})), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d->TaskMarker != TV_TASK_RUNNING && pConfigWriteLockOwner == nullptr;
  })) << "the copy ended";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED);
  for (uint32_t drive : {3u, 4u})
    EXPECT_TRUE(store::Peek(r.rig, drive, targetAt, 64) == data) << "the last region on drive " << drive;
}

// A copy onto a RAID5 that the background scan is visiting (its members slow, so the region's
// reads are out when the copy is asked for): the copy waits for the region's end, as it does on
// its source, instead of hanging its working record on the target under the scan's reads, which
// then took the copy's record for theirs.
TEST(TaskControlOfACopyPair, ACopyOntoAnArrayTheScanVisitsWaitsForTheRegion) {
  ControlRig r(5, 512);
  ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 20, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  ASSERT_EQ(r.Create(TV_LEVEL_STRIPED, {3, 4, 5}, {}, 20, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  for (uint32_t drive : {3u, 4u, 5u}) r.rig.Disk(drive).SetLatency(300'000);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_CoreLogicalDeviceTable[2]->TaskMarker == TV_TASK_SCAN_RUNNING; }))
      << "the scan came to the target";
  ASSERT_EQ(r.CopyLink(1, 2), TV_STATUS_SUCCESS);
  for (uint32_t drive : {3u, 4u, 5u}) r.rig.Disk(drive).SetLatency(0);
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d->TaskMarker != TV_TASK_RUNNING && pConfigWriteLockOwner == nullptr;
  })) << "the copy ended";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED);
}

// A Check Bitmap begun on a RAID5 the background scan is visiting (as a task's end begins one
// where writes may be unfinished since a power cut; the members slow, so the region's reads are
// out): the task waits for the region's end, the scan paused meanwhile, and runs to its end. The
// region's end took the task's target away before, the task never started, and the array showed
// its Check Bitmap at 0 for good.
TEST(TaskStartDuringAScan, ACheckBitmapOnAnArrayTheScanVisitsWaitsForTheRegionAndRuns) {
  ControlRig r(3, 512);
  ASSERT_EQ(r.Create(TV_LEVEL_STRIPED, {1, 2, 3}, {}, 20, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  for (uint32_t drive : {1u, 2u, 3u}) r.rig.Disk(drive).SetLatency(300'000);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_CoreLogicalDeviceTable[1]->TaskMarker == TV_TASK_SCAN_RUNNING; }))
      << "the scan came to the array";
  cfgtest::EventRecorder events;
  cfgtest::OnCore(r.rig, [] { TV_CoreLogicalDeviceTable[1]->ArrayFlags |= TV_ARRAY_BITMAP_DIRTY; });
  ASSERT_EQ(store::StartTask(r.rig, TV_REQUEST_CHECK_BITMAP, TV_REQUEST_CODE), TV_STATUS_SUCCESS);
  for (uint32_t drive : {1u, 2u, 3u}) r.rig.Disk(drive).SetLatency(0);
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    return d->TaskKind == TV_TASK_NONE && d->TaskMarker != TV_TASK_RUNNING && pConfigWriteLockOwner == nullptr;
  })) << "the Check Bitmap ended";
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(d->TaskStatus, TV_TASK_COMPLETED);
  EXPECT_EQ(cfgtest::Count(events, 1024), 1u) << "its completed event";
  EXPECT_EQ(d->ArrayFlags & TV_ARRAY_BITMAP_DIRTY, 0u);
  EXPECT_EQ(d->TaskFlags & TV_TASKF_SCAN_PAUSE, 0u) << "the scan goes on";
  EXPECT_EQ(d->TransformPartner, nullptr);
}

}  // namespace

namespace {

// A mirror's copies may differ where its Create or Check has not come yet (a power cut dropped a
// write from one member's cache): reads there come from the first copy, the one the task keeps
// and makes the others equal to, so what they return stays what the array holds once the task
// has passed.
TEST(MirrorTasks, ReadsAheadOfTheTaskComeFromTheCopyItKeeps) {
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "check" : "create");
    ControlRig r(2, 512);
    ASSERT_EQ(r.Create(TV_LEVEL_MIRRORED, {1, 2}, {}, 300, check ? TV_CREATE_NO_TASK : 0), TV_STATUS_SUCCESS);
    if (check) {
      CommandBlock b = r.Block(TV_CMD_MANAGE_DEVICE, 32 + 60);
      b.U32(32, TV_REQUEST_CHECK);
      mgmt::ArrayEntry(b, 36, 1);
      ASSERT_EQ(r.Run(b), TV_STATUS_SUCCESS);
    }
    ASSERT_TRUE(r.rig.loop().RunUntil([] { return Running(1); }));
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_EQ(d->TaskKind, check ? TV_TASK_CHECK : TV_TASK_CREATE);
    const host::Lun* lun = r.rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> kept(8 * 512, 0x5A), other(8 * 512, 0xA5), back(8 * 512);
    for (uint32_t i = 0; i < 40; i++) {
      const uint64_t at = d->Capacity - 1024 * (i + 1);
      ASSERT_GT(at, d->Watermark + d->RegionSize);
      store::Poke(r.rig, 1, d->SpanTable[0][0].DataStart + at, kept);
      store::Poke(r.rig, 2, d->SpanTable[0][1].DataStart + at, other);
      ASSERT_TRUE(r.rig.host().Read(*lun, at, 8, back.data()).ok()) << at;
      EXPECT_TRUE(back == kept) << "array sector " << at;
    }
    EXPECT_TRUE(Running(1)) << "still running";
  }
}

}  // namespace

namespace {

// A RAID5 Check whose reads of one member hang (each ends after two command time-outs): a host
// read over the region the check works on is served once the step it waits on ends, not held
// until the region's end.
TEST(CheckHoldingHostReads, ARaid5ReadOverARegionWhoseCheckReadsHangIsServed) {
  ControlRig r(3, 512);
  ASSERT_EQ(r.Create(TV_LEVEL_STRIPED, {1, 2, 3}, {}, 64, TV_CREATE_NO_TASK), TV_STATUS_SUCCESS);
  const host::Lun* lun = r.rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> written(8 * 512, 0x4B), back(written.size());
  ASSERT_TRUE(r.rig.host().Write(*lun, 0, 8, written.data()).ok());
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  r.rig.Disk(2).HangCommands(20, d->SpanTable[0][1].DataStart, 1 << 20, dev::FaultOp::kRead);
  CommandBlock check = r.Block(TV_CMD_MANAGE_DEVICE, 32 + 60);
  check.U32(32, TV_REQUEST_CHECK);
  mgmt::ArrayEntry(check, 36, 1);
  ASSERT_EQ(r.Run(check), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return Running(1); }));
  r.rig.loop().RunFor(1'000'000);
  const kern::Micros start = r.rig.loop().Now();
  const host::Result read = r.rig.host().Read(*r.rig.ArrayLun(1), 0, 8, back.data());
  // A request held 70 s is answered busy: the region ends well before.
  EXPECT_LT(r.rig.loop().Now() - start, kern::Micros{70'000'000}) << "held until the region's end";
  EXPECT_TRUE(read.ok()) << "SRB status " << int{read.srb_status};
  EXPECT_EQ(read.retries, 0u) << "never answered busy";
  EXPECT_EQ(back, written);
}

}  // namespace
