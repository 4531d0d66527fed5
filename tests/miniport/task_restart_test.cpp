// The log replay after a start: a task cut off by a power cut resumes from the checkpoint in its
// task-log sector and completes; a mirror write cut off halfway is made consistent by the replay
// of its write-log entry, or after a cold start by the Check Bitmap the replay starts; the ranges of the write log are rewritten so that a mirror's copies
// agree, the entries of ranges that could not be rewritten staying live.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "store_rig.h"
#include "tv/array_drivers.h"
#include "tv/config_store.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logging_area.h"
#include "tv/logical_device.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using namespace store;

std::vector<uint8_t> Random(uint32_t seed, size_t bytes) {
  std::vector<uint8_t> data(bytes);
  std::mt19937 random(seed);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  return data;
}

// A two-way mirror over fresh members whose copies hold different data.
struct MirrorRig {
  MirrorRig(uint32_t sector, uint64_t shareMiB) : rig(Options(2, sector)), sector(sector) {
    MakeMembers(rig, {1, 2});
    Plan plan;
    plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2}, plan.shareMiB = shareMiB;
    array = Install(rig, plan);
    cfgtest::OnCore(rig, [&] {
      TV_LdSetLevelRoutines(array);
      TV_LdSelectIoDispatch(1);
    });
    dataStart = array->SpanTable[0][0].DataStart;
    dataSectors = array->SpanTable[0][0].DataSize;
  }
  void Fill(uint32_t drive, uint64_t offset, uint64_t count, uint32_t seed) {
    const std::vector<uint8_t> bytes = Random(seed, count * sector);
    rig.Disk(drive).Poke(dataStart + offset, count, bytes.data());
  }
  std::vector<uint8_t> Data(uint32_t drive, uint64_t offset, uint64_t count) {
    return Peek(rig, drive, dataStart + offset, count);
  }
  // A write of `count` sectors of `byte` through the array's entry driver, never answered to anyone.
  void Write(uint64_t lba, uint32_t count, uint8_t byte) {
    cfgtest::EntryWrite(rig, lba, count, byte, sector, [](TV_IOC*) {});
  }
  // The write goes out with the first copy writing through to its media and the second never
  // answering; true once the first copy holds it.
  bool WriteToTheFirstCopyOnly(uint64_t lba, uint32_t count, uint8_t byte) {
    rig.Disk(1).SetWriteCache(false);
    rig.Disk(2).HangCommands(1, dataStart + lba, count);
    Write(lba, count, byte);
    const std::vector<uint8_t> pattern(size_t{count} * sector, byte);
    return rig.loop().RunUntil([&] { return Data(1, lba, count) == pattern; });
  }
  bool TaskDone() {
    return rig.loop().RunUntil([] {
      const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
      return d && d->TaskMarker == 0 && d->TaskKind == 0 && pConfigWriteLockOwner == nullptr;
    });
  }
  StoreRig rig;
  uint32_t sector;
  TV_CoreLogicalDevice* array;
  uint64_t dataStart, dataSectors;
};


class TaskRestart : public ::testing::TestWithParam<uint32_t> {};

// A Create over two regions, cut off while its second region is copied: after the restart the
// task goes on from that region (what the first region copied stays; a sector changed behind the
// driver's back in the first region is not copied again) and completes, its sector cleared.
TEST_P(TaskRestart, ACreateCutOffByAPowerCutResumesAtItsCheckpoint) {
  const uint32_t sector = GetParam();
  MirrorRig r(sector, 40);
  const uint64_t region = TV_RegionSize(r.array, r.array);
  ASSERT_LT(region, r.array->Capacity) << "two regions";
  // The copies differ where the test looks: the start of each region and the end.
  const uint64_t last = r.dataSectors - 64;
  for (const uint64_t at : {uint64_t{0}, region, last}) {
    r.Fill(1, at, 64, 1 + static_cast<uint32_t>(at));
    r.Fill(2, at, 64, 2 + static_cast<uint32_t>(at));
  }
  ASSERT_EQ(StartTask(r.rig, TV_REQUEST_CREATE, TV_REQUEST_CODE), TV_STATUS_SUCCESS);
  // The second region opened (its checkpoint durable), then its copy began.
  bool opened = false;
  ASSERT_TRUE(r.rig.loop().RunUntil([&] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    const TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
    if (!t || t->ProtectRegionStart == 0) return false;
    opened = opened || t->TaskPhase == 1 || t->TaskPhase == 2;
    return opened && t->TaskPhase == 3;
  })) << "the second region is being copied";
  const uint64_t at = r.array->SpanTable[0][0].RegionStart;
  PowerCut(r.rig);
  const std::vector<uint8_t> logged = Peek(r.rig, 1, at);
  EXPECT_EQ(rec::Get32(logged.data() + 24), TV_TASK_CREATE) << "the checkpoint outlived the cut";
  EXPECT_EQ(rec::Get64(logged.data() + 28), region) << "at the second region";
  // The logging area outlived it too: its record of the task is valid and says what the sector
  // says; the start re-attaches it, and the replay resumes the task from it.
  const TV_TASK_LOG* kept = nullptr;
  const TV_LOG_DESCRIPTOR& taskLog = TV_LoggingHeader.TaskLog;
  for (uint32_t i = 0; i < taskLog.Count && !kept; i++) {
    const auto* record = reinterpret_cast<const TV_TASK_LOG*>(taskLog.Address + uint64_t{i} * sizeof(TV_TASK_LOG));
    if (record->TaskKind == TV_TASK_CREATE && record->DeviceId == r.array->Key.DeviceId) kept = record;
  }
  ASSERT_NE(kept, nullptr) << "the task's record is in the logging area";
  EXPECT_NE(TV_ValidateTaskLog(kept), 0u);
  EXPECT_EQ(kept->NextRegionStart, rec::Get64(logged.data() + 28));
  EXPECT_EQ(kept->SectorStart, rec::Get64(logged.data() + 36));
  EXPECT_EQ(kept->NextRegionSectorCount, rec::Get32(logged.data() + 52));
  EXPECT_EQ(kept->Checksum, rec::Get64(logged.data())) << "the same checkpoint";
  r.Fill(2, 8, 4, 99);  // behind the driver's back, in the first region
  const std::vector<uint8_t> changed = r.Data(2, 8, 4);
  StartAgain(r.rig);
  cfgtest::EventRecorder events;  // the services record is filled again at the start
  ASSERT_TRUE(r.TaskDone());
  const TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(now->TaskStatus, TV_TASK_COMPLETED);
  EXPECT_EQ(now->TransformPartner, nullptr);
  EXPECT_EQ(Count(events, 1027), 1u) << "completed";
  EXPECT_EQ(r.Data(2, 8, 4), changed) << "the first region was not copied again";
  EXPECT_EQ(r.Data(2, 0, 8), r.Data(1, 0, 8)) << "what the first region copied survived the cut";
  for (const uint64_t at : {region, last})
    EXPECT_EQ(r.Data(2, at, 64), r.Data(1, at, 64)) << "the second region was copied after the restart";
  EXPECT_EQ(Peek(r.rig, 1, at), std::vector<uint8_t>(sector, 0)) << "the task-log sector is cleared";
}

// A Create cut off by a power cut while it copies its second region, after a write into its first
// region reached only the first copy (the second never answered): the bitmap marked the region
// before the write went out, and nothing else recalls the write after a cold start. The resumed
// Create goes back to the first marked region and copies it again, so the copies agree there; from
// its checkpoint on they would have answered reads in turn, and the task's end clears the bitmap.
TEST_P(TaskRestart, ACreateResumedAfterAPowerCutCopiesAgainARegionTheBitmapMarks) {
  const uint32_t sector = GetParam();
  MirrorRig r(sector, 40);
  cfgtest::OnCore(r.rig, [&] {
    TV_SetupLogicalBitmap(r.array, r.array->Capacity);
    r.array->ArrayFlags |= TV_ARRAY_HAS_BITMAP;
  });
  ASSERT_EQ(Call(r.rig, TV_UpdateConfig), TV_STATUS_SUCCESS);
  const uint64_t region = TV_RegionSize(r.array, r.array);
  ASSERT_LT(region, r.array->Capacity) << "two regions";
  ASSERT_EQ(StartTask(r.rig, TV_REQUEST_CREATE, TV_REQUEST_CODE), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    const TV_TRANSFORM_STRUCT* t = d ? d->pTransform : nullptr;
    return t && t->ProtectRegionStart == region && t->TaskPhase == 3;
  })) << "the second region is being copied";
  const uint64_t lba = 640;
  const uint32_t count = sector == 4096 ? 1 : 8;
  const std::vector<uint8_t> pattern(size_t{count} * sector, 0x5A);
  ASSERT_TRUE(r.WriteToTheFirstCopyOnly(lba, count, 0x5A)) << "the first copy has it";
  PowerCut(r.rig);
  ASSERT_NE(r.Data(2, lba, count), pattern) << "the second copy missed it";
  StartAgain(r.rig, true);
  cfgtest::EventRecorder events;
  ASSERT_TRUE(r.TaskDone());
  EXPECT_GE(Count(events, 1027), 1u) << "completed";
  EXPECT_EQ(r.Data(2, lba, count), r.Data(1, lba, count)) << "the copies agree";
}

// A write to a mirror that reached one copy when the power went: the array's bitmap marked the
// region and the write took a write-log entry before it went out. With the persistent memory kept
// the replay rewrites the logged range; after a cold start nothing says which writes were open, so
// the first read finds the bitmap dirty and the replay starts a Check Bitmap. Either way the
// copies agree again.
TEST_P(TaskRestart, AWriteInFlightToAMirrorAtAPowerCutIsMadeConsistent) {
  const uint32_t sector = GetParam();
  for (const bool cold : {false, true}) {
    SCOPED_TRACE(cold ? "cold start" : "persistent memory kept");
    MirrorRig r(sector, 8);
    cfgtest::OnCore(r.rig, [&] {
      TV_SetupLogicalBitmap(r.array, r.array->Capacity);
      r.array->ArrayFlags |= TV_ARRAY_HAS_BITMAP;
    });
    ASSERT_EQ(Call(r.rig, TV_UpdateConfig), TV_STATUS_SUCCESS);
    const uint64_t lba = 640;
    const uint32_t count = sector == 4096 ? 1 : 8;
    const std::vector<uint8_t> pattern(size_t{count} * sector, 0x5A);
    ASSERT_TRUE(r.WriteToTheFirstCopyOnly(lba, count, 0x5A)) << "the first copy has it";
    ASSERT_EQ(TV_WriteLogFree, TV_WriteLogCount - 1) << "the write holds its entry";
    PowerCut(r.rig);
    ASSERT_EQ(r.Data(1, lba, count), pattern);
    ASSERT_NE(r.Data(2, lba, count), pattern) << "the second copy missed it";
    StartAgain(r.rig, cold);
    cfgtest::EventRecorder events;
    if (cold) {
      ASSERT_TRUE(r.rig.loop().RunUntil([] {
        const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
        return d && d->TaskStatus == TV_TASK_COMPLETED && d->TaskMarker == 0 && d->TaskKind == 0 &&
               pConfigWriteLockOwner == nullptr;
      })) << "a Check Bitmap ran";
    } else {
      ASSERT_TRUE(r.TaskDone());
      EXPECT_EQ(Count(events, 1027), 0u) << "no task: the logged range was rewritten";
      EXPECT_EQ(TV_WriteLogReplayCount, 0u);
      EXPECT_EQ(TV_WriteLogFree, TV_WriteLogCount) << "the entry was given back";
    }
    EXPECT_EQ(r.Data(2, lba, count), r.Data(1, lba, count)) << "the copies agree";
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->ArrayFlags & TV_ARRAY_BITMAP_DIRTY, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sectors, TaskRestart, ::testing::Values(512u, 4096u));

// Write-log entries kept from before the start (as a logging area that outlived the stop holds
// them), replayed by the log replay.
struct ReplayCase {
  const char* name;
  uint64_t lba, count;    // the entry's range on the mirror (count 0: to the capacity)
  bool unknownDevice;     // the entry names no array
  bool badOnBoth;         // a sector of the range reads on neither copy
  bool entryStays;
};
const ReplayCase kReplayCases[] = {
    {"a range inside the array", 100, 20, false, false, false},
    {"a range passing the capacity", 0, 0, false, false, false},
    {"an entry of no array", 100, 20, true, false, true},
    // Pieces of 1 MiB: the bad sector is in the first; the last succeeds.
    {"a range whose first piece fails", 0, 8192, false, true, true},
};

class WriteLogReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(WriteLogReplay, TheLoggedRangesAreRewrittenSoThatTheCopiesAgree) {
  const ReplayCase& c = GetParam();
  MirrorRig r(512, 8);
  const uint64_t capacity = r.array->Capacity;
  const uint64_t lba = c.count ? c.lba : capacity - 40;
  const uint64_t count = c.count ? c.count : 80;  // 40 sectors past the end
  const uint64_t inside = std::min(count, capacity - lba);
  r.Fill(2, lba, inside, 7);  // the copies disagree over the logged range (the first copy holds zeros)
  if (c.badOnBoth)
    for (uint32_t drive : {1u, 2u}) r.rig.Disk(drive).AddMediumError({r.dataStart + 5, 1, dev::FaultOp::kRead, false});
  cfgtest::OnCore(r.rig, [&] {
    TV_WRITE_LOG_ENTRY entry = {c.unknownDevice ? 0x7777ull : r.array->Key.DeviceId, lba, static_cast<uint32_t>(count)};
    memcpy(TV_WriteLogStack[0], &entry, sizeof entry);
    TV_WriteLogReplayCount = 1;
    TV_WriteLogFree = TV_WriteLogTop;
  });
  ASSERT_EQ(Call(r.rig, TV_FlushLogs), TV_STATUS_SUCCESS) << c.name;
  EXPECT_EQ(TV_WriteLogReplayCount, c.entryStays ? 1u : 0u) << c.name;
  EXPECT_EQ(TV_WriteLogFree, TV_WriteLogTop + 1 - TV_WriteLogReplayCount) << c.name;
  if (c.unknownDevice) {
    EXPECT_NE(r.Data(2, lba, inside), r.Data(1, lba, inside)) << c.name << ": not touched";
    return;
  }
  if (c.badOnBoth) {
    // Everything but the unreadable sector's piece agrees: the later pieces were rewritten.
    EXPECT_EQ(r.Data(2, 4096, 4096), r.Data(1, 4096, 4096)) << c.name;
    return;
  }
  EXPECT_EQ(r.Data(2, lba, inside), r.Data(1, lba, inside)) << c.name << ": the copies agree";
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLogReplay, ::testing::ValuesIn(kReplayCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; p++)
    if (isalnum(static_cast<unsigned char>(*p))) name += *p;
  return name;
});

}  // namespace
