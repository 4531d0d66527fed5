// The task engine on member disks: a Check handed to the task start runs region by region on a
// two-way mirror with a region driver of the test's, checkpointing each region in the logging area
// and in the task-log sector, holding the host IO of the open region, and ending with its events,
// its markers cleared and the target in the array's slot; the planner over one and a half regions;
// requests and checkpoint faults that end a task between regions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "hw/nvme.h"
#include "store_rig.h"
#include "tv/array_drivers.h"
#include "tv/config_packet.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/os_services.h"
#include "tv/periodic.h"
#include "tv/sequences.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"
#include "tv/management.h"

namespace {

using namespace store;

struct RegionSeen {
  uint64_t start;
  uint32_t count;
  TV_TASK_LOG log;               // the array's task log in the logging area
  std::vector<uint8_t> sector;   // the task-log sector on the first member
  uint32_t logValid;
};

struct Engine {
  iotest::Rig* rig = nullptr;
  TV_CoreLogicalDevice* array = nullptr;
  std::vector<RegionSeen> regions;
  uint32_t failRegion = ~0u;               // this region ends with 3
  uint32_t hangRegion = ~0u;               // this region never ends (a power cut comes first)
  TV_IOC* hung = nullptr;                  // its IOC, for a test that ends it itself (EndHungRegion)
  std::vector<uint32_t> heldRegions;       // these regions too wait until the test ends them
  std::vector<TV_IOC*> held;               // their IOCs, in the order the regions opened
  std::function<void(uint32_t region)> during;  // runs while the region is open
};
Engine* g_engine;
std::vector<int> g_completed;

// The region driver of the test: the region is done at once.
void TestRegionDriver(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  RegionSeen seen{t->ProtectRegionStart, t->ProtectRegionSectorCount, {}, {}, 0};
  if (d->pTaskLog) memcpy(&seen.log, d->pTaskLog, sizeof seen.log);
  seen.logValid = TV_ValidateTaskLog(&seen.log);
  seen.sector = Peek(*g_engine->rig, 1, d->SpanTable[0][0].RegionStart);
  const uint32_t region = static_cast<uint32_t>(g_engine->regions.size());
  g_engine->regions.push_back(seen);
  if (g_engine->during) g_engine->during(region);
  if (region == g_engine->hangRegion) {
    g_engine->hung = ioc;
    return;
  }
  if (std::find(g_engine->heldRegions.begin(), g_engine->heldRegions.end(), region) != g_engine->heldRegions.end()) {
    g_engine->held.push_back(ioc);
    return;
  }
  t->SectorStart = t->ProtectRegionStart + t->ProtectRegionSectorCount;
  t->ProtectRegionSectorCompleted = t->ProtectRegionSectorCount;
  ioc->Status = region == g_engine->failRegion ? TV_STATUS_FAILED : TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
}

// Ends the region that hung, as done.
void EndHungRegion(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  t->SectorStart = t->ProtectRegionStart + t->ProtectRegionSectorCount;
  t->ProtectRegionSectorCompleted = t->ProtectRegionSectorCount;
  ioc->Status = TV_STATUS_SUCCESS;
  TV_ScheduleCallback(ioc);
}

constexpr uint32_t kCheckRow = TV_TASK_CHECK - TV_TASK_TRANSFORM;
constexpr uint32_t kCheckBitmapRow = TV_TASK_CHECK_BITMAP - TV_TASK_TRANSFORM;

struct EngineRig {
  explicit EngineRig(uint32_t sector, uint64_t shareMiB = 54) : rig(Options(2, sector)) {
    MakeMembers(rig, {1, 2});
    Plan plan;
    plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2}, plan.shareMiB = shareMiB;
    array = Install(rig, plan);
    cfgtest::OnCore(rig, [&] {
      TV_LdSetLevelRoutines(array);
      TV_LdSelectIoDispatch(1);
    });
    engine.rig = &rig;
    engine.array = array;
    g_engine = &engine;
    saved = TV_RegionDriverTable[kCheckRow][1];
    savedBitmap = TV_RegionDriverTable[kCheckBitmapRow][1];
    TV_RegionDriverTable[kCheckRow][1] = TV_RegionDriverTable[kCheckBitmapRow][1] = TestRegionDriver;
  }
  ~EngineRig() {
    TV_RegionDriverTable[kCheckRow][1] = saved;
    TV_RegionDriverTable[kCheckBitmapRow][1] = savedBitmap;
    g_engine = nullptr;
  }
  // Hands a Check to the task start as management would (request kind 258, code 31904).
  uint32_t StartCheck(uint32_t flags2 = 0, uint32_t code = TV_REQUEST_CHECK) {
    return StartTask(rig, code, TV_REQUEST_CODE, flags2);
  }
  bool RunUntilIdle() {
    return rig.loop().RunUntil([] { return TV_CoreLogicalDeviceTable[1] && TV_CoreLogicalDeviceTable[1]->TaskMarker == 0 &&
                                          !TV_CoreLogicalDeviceTable[1]->TransformPartner; });
  }
  StoreRig rig;
  TV_CoreLogicalDevice* array;
  Engine engine;
  TV_IocCallback saved, savedBitmap;
};

std::vector<uint32_t> Codes(const cfgtest::EventRecorder& r) {
  std::vector<uint32_t> codes;
  for (const auto& e : r.events) codes.push_back(e.code);
  return codes;
}

class TaskEngineCheck : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TaskEngineCheck, RunsRegionByRegionCheckpointsEachAndSwapsTheTargetIn) {
  const uint32_t sector = GetParam();
  EngineRig r(sector);
  cfgtest::EventRecorder events;
  const uint64_t capacity = r.array->Capacity;
  const uint32_t regionSize = TV_RegionSize(r.array, r.array);
  const uint64_t at = r.array->SpanTable[0][0].RegionStart;
  // Host reads that arrive while the first region is open wait until the next one opens.
  std::vector<int>& completed = g_completed;
  completed.clear();
  std::vector<TV_IOC*> reads;
  r.engine.during = [&](uint32_t region) {
    if (region != 0) return;
    for (int i = 0; i < 3; i++) {  // on the core already: pool IOCs and cache buffers
      TV_IOC* read = TV_PopIoc(nullptr);
      reads.push_back(read);
      read->SgList.EntryCount = 1;
      read->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
      read->SgList.BufferKind = TV_SGL_KIND_POOL;
      read->SgList.Entries[0] = {TV_CacheBufferStack[--TV_CacheBufferCount], TV_BUFFER_BYTES, 0};
      read->pSgSegment = &read->SgList;
      read->SgIndex = read->SgOffset = 0;
      read->DeviceKey = read->Handle = 1;
      read->Flags = TV_IOC_READ | (sector == 4096 ? TV_IOC_4K : 0);
      read->Lba = read->LineLba = 64 * i;
      read->SectorCount = sector == 4096 ? 4 : 8;
      read->Status = TV_STATUS_SUCCESS;
      read->Callback = [](TV_IOC* ioc) { g_completed.push_back(static_cast<int>(ioc->Lba / 64)); };
      TV_DriverTable[1].EntryDriver(read);
    }
    EXPECT_EQ(r.array->HeldIoCount, 3u) << "held while their region is open";
    EXPECT_TRUE(completed.empty());
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.RunUntilIdle());

  ASSERT_GT(capacity, regionSize);
  ASSERT_LT(capacity, 2 * uint64_t{regionSize}) << "one region and part of another";
  ASSERT_EQ(r.engine.regions.size(), 2u);
  EXPECT_EQ(r.engine.regions[0].start, 0u);
  EXPECT_EQ(r.engine.regions[0].count, regionSize);
  EXPECT_EQ(r.engine.regions[1].start, regionSize);
  EXPECT_EQ(r.engine.regions[1].count, capacity - regionSize) << "the half region at the end";
  for (const RegionSeen& seen : r.engine.regions) {
    EXPECT_EQ(seen.logValid, 1u);
    EXPECT_EQ(seen.log.TaskKind, TV_TASK_CHECK);
    EXPECT_EQ(seen.log.NextRegionStart, seen.start);
    EXPECT_EQ(seen.log.NextRegionSectorCount, seen.count);
    TV_TASK_LOG_IMAGE image;
    TV_PackTaskLog(&seen.log, &image);
    EXPECT_EQ(0, memcmp(seen.sector.data() + 8, reinterpret_cast<uint8_t*>(&image) + 8, 96))
        << "the sector behind the target's capacity holds the same checkpoint";
    EXPECT_EQ(rec::Get64(seen.sector.data()), rec::Checksum(seen.sector.data() + 8, 96));
  }
  EXPECT_EQ(completed, (std::vector<int>{0, 1, 2})) << "held reads complete in arrival order";
  cfgtest::OnCore(r.rig, [&] {
    for (TV_IOC* read : reads) {
      EXPECT_EQ(read->Status, TV_STATUS_SUCCESS);
      TV_PushCacheBuffer(read->SgList.Entries[0].Address);
      read->SgList.EntryCount = 0;
      TV_FreeIoc(read);
    }
  });

  TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  EXPECT_NE(now, r.array) << "the target took the slot";
  EXPECT_EQ(now->TaskMarker, 0u);
  EXPECT_EQ(now->TaskKind, 0u);
  EXPECT_EQ(now->TaskStatus, TV_TASK_COMPLETED);
  EXPECT_EQ(now->pTransform, nullptr);
  EXPECT_EQ(now->pTaskLog, nullptr);
  EXPECT_EQ(Peek(r.rig, 1, at), std::vector<uint8_t>(sector, 0)) << "the sector is zeroed at the end";
  const std::vector<uint32_t> codes = Codes(events);
  auto has = [&](uint32_t code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
  EXPECT_TRUE(has(1141));
  EXPECT_TRUE(has(1023)) << "started";
  EXPECT_TRUE(has(1024)) << "completed";
  EXPECT_TRUE(has(1155));
  EXPECT_EQ(TV_TaskLogFreeCount, TV_TaskLogMemoryMaxStackEntries) << "the task log went back";
}

INSTANTIATE_TEST_SUITE_P(Sectors, TaskEngineCheck, ::testing::Values(512u, 4096u));

// A power cut in the middle of a task: the task-log sector on the member holds the checkpoint of
// the open region, valid, after the restart. (The logging area's copy survives only where the
// adapter keeps its Data area across a start; see ConfigBitmaps.EveryStartOfTheServer...)
TEST_P(TaskEngineCheck, APowerCutLeavesTheCheckpointOfTheOpenRegionOnTheMember) {
  const uint32_t sector = GetParam();
  EngineRig r(sector);
  r.engine.hangRegion = 1;
  const uint64_t at = r.array->SpanTable[0][0].RegionStart;
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.engine.regions.size() == 2; }));
  const TV_TASK_LOG written = r.engine.regions[1].log;
  ASSERT_EQ(TV_ValidateTaskLog(&written), 1u);
  TV_TASK_LOG_IMAGE image;
  TV_PackTaskLog(&written, &image);
  g_engine = nullptr;
  PowerCutAndRestart(r.rig);
  const std::vector<uint8_t> onDisk = Peek(r.rig, 1, at);
  EXPECT_EQ(0, memcmp(onDisk.data(), &image, sizeof image)) << "the sector holds the open region's checkpoint";
  EXPECT_EQ(rec::Get64(onDisk.data()), rec::Checksum(onDisk.data() + 8, 96));
  EXPECT_EQ(rec::Get64(onDisk.data() + 28), r.engine.regions[1].start);
  EXPECT_EQ(Peek(r.rig, 2, at), onDisk) << "on both copies";
  g_engine = &r.engine;
}

// A Check Bitmap works only on the regions its bitmap marks; one that marks none completes
// without a region. Where unfinished writes are marked (ArrayFlags 0x4) one follows the Check.
TEST(TaskEngineBitmap, ACheckBitmapVisitsOnlyMarkedRegionsAndFollowsACheck) {
  EngineRig r(512, 400);  // four bitmap regions
  cfgtest::EventRecorder events;
  cfgtest::OnCore(r.rig, [&] {
    TV_SetupLogicalBitmap(r.array, r.array->Capacity);
    TV_MarkBitmapRange(r.array, r.array->Capacity - 8, 8);
  });
  const uint64_t capacity = r.array->Capacity, marked = 3 * r.array->BitmapRegionSize;
  const uint32_t regionSize = TV_RegionSize(r.array, r.array);
  ASSERT_GT(r.array->BitmapRegionSize, regionSize);
  const uint64_t regions = (capacity + regionSize - 1) / regionSize;
  ASSERT_EQ(r.StartCheck(0, TV_REQUEST_CHECK_BITMAP), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.RunUntilIdle());
  EXPECT_EQ(r.engine.regions.size(), regions - marked / regionSize) << "the clean regions passed over";
  for (const RegionSeen& seen : r.engine.regions) EXPECT_GT(seen.start + seen.count, marked) << seen.start;
  TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(now->TaskStatus, TV_TASK_COMPLETED);
  ASSERT_NE(now->Bitmap, nullptr);
  EXPECT_EQ(now->Bitmap[0], 0) << "cleared at the end";

  // A Check on an array with unfinished writes marked: the Check Bitmap follows with a clean
  // bitmap and runs no region.
  r.engine.regions.clear();
  now->ArrayFlags |= TV_ARRAY_BITMAP_DIRTY;
  events.events.clear();
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] {
    return std::count(events.events.begin(), events.events.end(), cfgtest::EventRecorder::Event{1024, 1, 0}) == 2;
  }));
  ASSERT_TRUE(r.RunUntilIdle());
  EXPECT_EQ(r.engine.regions.size(), regions) << "the Check's regions only";
  EXPECT_EQ(std::count(events.events.begin(), events.events.end(), cfgtest::EventRecorder::Event{1023, 1, 0}), 2)
      << "the Check and the Check Bitmap started";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->ArrayFlags & TV_ARRAY_BITMAP_DIRTY, 0u);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED);
}

int g_waiterCalls;
void WaiterDone(TV_IOC*) { g_waiterCalls++; }

// Requests that end a task between regions: made while the first region runs. And the faults
// that end it there: the next region's checkpoint not written, or not flushed to one disk (whose
// element then fails, as under a failed write: the Check stops, and on the mirror left critical is
// removed when it starts again).
enum CheckpointFault { kNoFault, kSectorNotWritten, kFlushFails };
struct EndCase {
  const char* name;
  uint32_t flag;          // set while the first region runs
  bool request;           // a shutdown request IOC waits on the array instead
  uint32_t regionStatus;  // of the first region
  uint32_t endStatus;     // the array's task status at the end
  uint32_t event;         // the end event
  bool targetStays;       // the task may resume
  CheckpointFault fault = kNoFault;
};
const EndCase kEndCases[] = {
    {"shutdown request", 0, true, TV_STATUS_SUCCESS, TV_TASK_NOT_COMPLETED, 1108, true},
    {"shutdown keeping the log", TV_TASKF_SHUTDOWN | TV_TASKF_KEEP_TASK_LOG, false, TV_STATUS_SUCCESS,
     TV_TASK_NOT_COMPLETED, 1108, true},
    {"pause", TV_TASKF_PAUSE, false, TV_STATUS_SUCCESS, TV_TASK_PAUSED, 1098, true},
    {"remove", TV_TASKF_REMOVE, false, TV_STATUS_SUCCESS, TV_TASK_REMOVED, 1103, false},
    {"failing check region: removed", 0, false, TV_STATUS_FAILED, TV_TASK_REMOVED, 1025, false},
    {"failing check region while shutting down", TV_TASKF_SHUTDOWN, false, TV_STATUS_FAILED, TV_TASK_NOT_COMPLETED,
     1108, true},
    {"next checkpoint not written", 0, false, TV_STATUS_SUCCESS, TV_TASK_REMOVED, 1025, false, kSectorNotWritten},
    {"next checkpoint not flushed", 0, false, TV_STATUS_SUCCESS, TV_TASK_REMOVED, 1025, false, kFlushFails},
};

class TaskEngineEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(TaskEngineEnds, TheRequestEndsTheTaskAfterTheRegion) {
  const EndCase& c = GetParam();
  EngineRig r(512);
  cfgtest::EventRecorder events;
  TV_IOC* waiter = nullptr;
  g_waiterCalls = 0;
  r.engine.failRegion = c.regionStatus == TV_STATUS_SUCCESS ? ~0u : 0;
  const uint64_t at = r.array->SpanTable[0][0].RegionStart;  // the task-log sector on the members
  r.engine.during = [&](uint32_t region) {
    if (region != 0) return;
    for (uint32_t drive = 1; drive <= 2; drive++) {
      if (c.fault == kSectorNotWritten) r.rig.Disk(drive).AddMediumError({at, 1, dev::FaultOp::kWrite, false});
      if (c.fault == kFlushFails && drive == 2) r.rig.Disk(drive).FailFlushes(1);
    }
    r.array->TaskFlags |= c.flag;
    if (c.regionStatus != TV_STATUS_SUCCESS && (c.flag & TV_TASKF_SHUTDOWN)) r.array->TaskStatus = TV_TASK_SHUTDOWN;
    if (!c.request) return;
    waiter = TV_PopIoc(nullptr);
    waiter->DeviceKey = 1;
    waiter->Callback = WaiterDone;
    TV_ShutdownLogicalDeviceTask(waiter, 0);
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS) << c.name;
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_CoreLogicalDeviceTable[1]->TaskMarker == 0; })) << c.name;
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return pConfigWriteLockOwner == nullptr; })) << c.name;
  TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  if (c.fault == kFlushFails) {
    EXPECT_NE(now->SpanTable[0][1].Flags & TV_ELEMENT_FAILED, 0u) << c.name << ": the disk that kept its cache failed";
    EXPECT_EQ(now->SpanTable[0][0].Flags & TV_ELEMENT_MISSING_MASK, 0u) << c.name;
  } else {
    EXPECT_EQ(r.engine.regions.size(), 1u) << c.name << ": no region after the request";
  }
  // A sector that cannot be written fails both drives (1013): what follows is the drive errors' doing.
  const bool drivesFail = c.fault == kSectorNotWritten;
  if (!drivesFail) {
    EXPECT_EQ(now->TaskStatus, c.endStatus) << c.name;
  }
  const std::vector<uint32_t> codes = Codes(events);
  EXPECT_NE(std::find(codes.begin(), codes.end(), c.event), codes.end()) << c.name;
  EXPECT_EQ(now, r.array) << c.name << ": the array keeps its slot";
  if (!drivesFail) {
    EXPECT_EQ(now->TransformPartner != nullptr, c.targetStays) << c.name;
  }
  if (c.request) {
    EXPECT_EQ(g_waiterCalls, 1) << c.name << ": the shutdown request waited for the end";
  }
  if (c.flag & TV_TASKF_KEEP_TASK_LOG) {
    EXPECT_NE(now->pTaskLog, nullptr) << c.name << ": the log stays for the restart";
  }
  if (c.fault != kNoFault) {
    EXPECT_GT(r.rig.Disk(2).counters().faults, 0u) << c.name << ": the fault was met";
    r.rig.Disk(1).ClearMediumErrors();
    r.rig.Disk(2).ClearMediumErrors();
  }
  cfgtest::OnCore(r.rig, [&] {
    if (waiter) TV_FreeIoc(waiter);
    if (TV_CoreLogicalDevice* t = now->TransformPartner) {  // what a restart would resume
      now->TransformPartner = nullptr;
      if (t->Bitmap == now->Bitmap) t->Bitmap = nullptr;
      TV_FreeLogicalDevice(t);
    }
    now->TaskKind = 0;
  });
}

INSTANTIATE_TEST_SUITE_P(Requests, TaskEngineEnds, ::testing::ValuesIn(kEndCases));

void BlockerHasLock(TV_IOC*) {}

// A shutdown asked while the task is ending after an earlier one (its status already says shut
// down, its end waiting for the configuration write lock) is answered when the task has ended, as
// the earlier one is: a rescan that went on at once found the task still running and gave up,
// leaving it shut down for good.
TEST(TaskEngineShutdown, ASecondShutdownWaitsForTheEndOfTheFirst) {
  EngineRig r(512);
  g_waiterCalls = 0;
  TV_IOC *first = nullptr, *second = nullptr, *blocker = nullptr;
  r.engine.during = [&](uint32_t region) {
    if (region != 0) return;
    first = TV_PopIoc(nullptr);
    first->DeviceKey = 1;
    first->Callback = WaiterDone;
    TV_ShutdownLogicalDeviceTask(first, 0);
    blocker = TV_PopIoc(nullptr);
    blocker->Callback = BlockerHasLock;
    TV_GetConfigWriteLock(blocker, 1);  // the task's end waits behind it
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  TV_CoreLogicalDevice* d = r.array;
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return d->TaskStatus == TV_TASK_SHUTDOWN; }));
  ASSERT_EQ(pConfigWriteLockOwner, blocker);
  cfgtest::OnCore(r.rig, [&] {
    second = TV_PopIoc(nullptr);
    second->DeviceKey = 1;
    second->Callback = WaiterDone;
    TV_ShutdownLogicalDeviceTask(second, 0);
  });
  r.rig.loop().RunFor(1'000'000);
  EXPECT_EQ(d->TaskMarker, TV_TASK_RUNNING) << "the task's end still waits for the lock";
  EXPECT_EQ(g_waiterCalls, 0) << "neither shutdown is answered before the task has ended";
  cfgtest::OnCore(r.rig, [&] { TV_ReleaseConfigWriteLock(blocker, 0); });
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return d->TaskMarker == 0 && g_waiterCalls == 2; }));
  cfgtest::OnCore(r.rig, [&] {
    TV_FreeIoc(first);
    TV_FreeIoc(second);
    TV_FreeIoc(blocker);
    if (TV_CoreLogicalDevice* t = d->TransformPartner) {  // what a restart would resume
      d->TransformPartner = nullptr;
      if (t->Bitmap == d->Bitmap) t->Bitmap = nullptr;
      TV_FreeLogicalDevice(t);
    }
    d->TaskKind = 0;
  });
}

uint32_t g_rescanStatus;
void RescanDone(TV_IOC* ioc) { g_rescanStatus = ioc->Status; }

// The rescan that ends an NVMe recovery (tasks are not shut down again while the reset is pending)
// finds the task that the recovery asked to stop still ending: it waits for its end instead of
// giving up, so that its log replay brings the task back.
TEST(TaskEngineShutdown, TheRescanAfterARecoveryWaitsForATaskStillEnding) {
  EngineRig r(512);
  g_waiterCalls = 0;
  g_rescanStatus = 0;
  TV_IOC *first = nullptr, *rescan = nullptr;
  r.engine.hangRegion = 0;  // the task is still in its region when the rescan looks
  r.engine.during = [&](uint32_t region) {
    if (region != 0) return;
    first = TV_PopIoc(nullptr);
    first->DeviceKey = 1;
    first->Callback = WaiterDone;
    TV_ShutdownLogicalDeviceTask(first, 0);  // as the recovery's shutdown asks
    TV_NVMeRecoveryRunning = 1;
    rescan = TV_PopIoc(nullptr);
    rescan->Status = TV_STATUS_SUCCESS;
    rescan->Callback = RescanDone;
    TV_ConfigRescan(rescan);
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.engine.hung != nullptr; }));
  r.rig.loop().RunFor(2'000'000);
  cfgtest::OnCore(r.rig, [&] { EndHungRegion(r.engine.hung); });
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return g_rescanStatus != 0; }));
  TV_NVMeRecoveryRunning = 0;
  EXPECT_EQ(g_rescanStatus, TV_STATUS_SUCCESS) << "the rescan went through";
  EXPECT_EQ(g_waiterCalls, 1);
  ASSERT_TRUE(r.RunUntilIdle()) << "the task came back and ran to its end";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED);
  cfgtest::OnCore(r.rig, [&] {
    TV_FreeIoc(first);
    TV_FreeIoc(rescan);
  });
}

uint32_t g_secondStart;
void SecondStartDone(TV_IOC* ioc) { g_secondStart = ioc->Status; }

// A task that starts while a rescan waits for the tasks it asked to stop (its start takes the lock
// the rescan gave up meanwhile) is still in its region when the rescan takes the lock again: the
// rescan asks it to stop too and goes through, and its log replay brings both tasks back. It gave
// up instead, leaving the task it had stopped shut down for good (torture seeds 76397, 77264).
TEST(TaskEngineShutdown, TheRescanStopsATaskStartedWhileItWaitedAndBothComeBack) {
  EngineRig r(512);
  Plan plan;
  plan.handle = 2, plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2};
  plan.offsetMiB = 100, plan.shareMiB = 54;
  TV_CoreLogicalDevice* other = Install(r.rig, plan);
  ASSERT_NE(other, nullptr);
  cfgtest::OnCore(r.rig, [&] {
    TV_LdSetLevelRoutines(other);
    TV_LdSelectIoDispatch(2);
  });
  g_rescanStatus = g_secondStart = 0;
  r.engine.heldRegions = {0, 1};  // array 1's first region, then array 2's
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.engine.held.size() == 1; }));
  TV_IOC *rescan = nullptr, *start = nullptr;
  cfgtest::OnCore(r.rig, [&] {
    rescan = TV_PopIoc(nullptr);
    rescan->Status = TV_STATUS_SUCCESS;
    rescan->Callback = RescanDone;
    TV_ConfigRescan(rescan);
  });
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return (TV_LdOfHandle(1)->TaskFlags & TV_TASKF_SHUTDOWN) != 0; }))
      << "the rescan asked the Check to stop";
  uint32_t code[21] = {TV_REQUEST_CHECK};
  cfgtest::OnCore(r.rig, [&] {  // a Check of array 2, as management starts it
    start = TV_PopIoc(nullptr);
    start->DeviceKey = start->Handle = 2;
    start->Flags2 = 0;
    start->RequestKind = TV_REQUEST_CODE;
    start->pCallArgs = code;
    start->Callback = SecondStartDone;
    TV_SetupTransform(start);
  });
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.engine.held.size() == 2; }));
  EXPECT_EQ(g_secondStart, TV_STATUS_SUCCESS);
  cfgtest::OnCore(r.rig, [&] { EndHungRegion(r.engine.held[0]); });  // array 1's Check stops
  // The rescan takes the lock again with array 2's Check in its region.
  ASSERT_TRUE(r.rig.loop().RunUntil(
      [] { return g_rescanStatus != 0 || (TV_LdOfHandle(2)->TaskFlags & TV_TASKF_SHUTDOWN) != 0; }));
  EXPECT_EQ(g_rescanStatus, 0u) << "the rescan did not give up";
  cfgtest::OnCore(r.rig, [&] { EndHungRegion(r.engine.held[1]); });
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return g_rescanStatus != 0; }));
  EXPECT_EQ(g_rescanStatus, TV_STATUS_SUCCESS) << "the rescan went through";
  auto idle = [](uint32_t h) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    return d && d->TaskMarker == 0 && !d->TransformPartner;
  };
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return idle(1) && idle(2); })) << "both tasks came back and ran to their end";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->TaskStatus, TV_TASK_COMPLETED);
  cfgtest::OnCore(r.rig, [&] {
    TV_FreeIoc(rescan);
    TV_FreeIoc(start);
  });
}

// The restart's choice between the checkpoint in the logging area and the one in the task-log
// sector, for a Check paused in its second and last region (its target, its log and its sector
// kept): resumed, it runs that region only.
enum RestartLogs { kMemoryCorruptDiskValid, kMemoryValidDiskZero, kDiskFinished, kPausedDuringARescan };
struct RestartCase {
  const char* name;
  RestartLogs logs;
  uint32_t status;   // of the restart
  size_t regions;    // run after it
  bool swapped;      // the target took the slot
};
const RestartCase kRestartCases[] = {
    {"memory log corrupt, disk log valid: resumed from the disk", kMemoryCorruptDiskValid, TV_STATUS_SUCCESS, 1, true},
    {"disk log zero: resumed from the memory log", kMemoryValidDiskZero, TV_STATUS_SUCCESS, 1, true},
    {"the valid log says every region was done: finished without a region", kDiskFinished, TV_STATUS_SUCCESS, 0,
     true},
    {"paused during a rescan: stays paused", kPausedDuringARescan, TV_STATUS_FAILED, 0, false},
};

class TaskEngineRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(TaskEngineRestart, TheRestartResumesFromTheValidLogOrLeavesThePausedTask) {
  const RestartCase& c = GetParam();
  EngineRig r(512);
  r.engine.during = [&](uint32_t region) {
    if (region == 1) r.array->TaskFlags |= TV_TASKF_PAUSE;
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return r.array->TaskMarker == 0 && pConfigWriteLockOwner == nullptr; }));
  ASSERT_EQ(r.array->TaskStatus, TV_TASK_PAUSED);
  ASSERT_EQ(r.engine.regions.size(), 2u);
  const uint64_t logged = r.engine.regions[1].start;
  ASSERT_NE(r.array->pTaskLog, nullptr);
  ASSERT_NE(r.array->TransformPartner, nullptr);
  const uint64_t at = r.array->SpanTable[0][0].RegionStart;
  std::vector<uint8_t> sector = Peek(r.rig, 1, at);
  ASSERT_EQ(rec::Get64(sector.data()), rec::Checksum(sector.data() + 8, 96)) << "the pause kept the sector";
  auto* memory = static_cast<uint8_t*>(r.array->pTaskLog);
  if (c.logs == kMemoryCorruptDiskValid || c.logs == kDiskFinished) memory[40] ^= 0x5A;  // both checksums fail
  if (c.logs == kMemoryValidDiskZero) std::fill(sector.begin(), sector.end(), 0);
  if (c.logs == kDiskFinished) {
    rec::Put32(sector.data() + 68, 2);  // state 2: all regions done
    rec::Put64(sector.data(), rec::Checksum(sector.data() + 8, 96));
  }
  for (uint32_t drive = 1; drive <= 2; drive++) Poke(r.rig, drive, at, sector);
  r.engine.regions.clear();
  r.engine.during = nullptr;
  if (c.logs == kPausedDuringARescan) TV_RescanActive = 1;
  EXPECT_EQ(Call(r.rig, TV_RestartTask, 1), c.status) << c.name;
  TV_RescanActive = 0;
  if (c.swapped) {
    ASSERT_TRUE(r.RunUntilIdle()) << c.name;
  } else {
    r.rig.loop().RunFor(100'000);
  }
  EXPECT_EQ(r.engine.regions.size(), c.regions) << c.name;
  if (c.regions) {
    EXPECT_EQ(r.engine.regions[0].start, logged) << c.name << ": the logged region again";
    EXPECT_EQ(r.engine.regions[0].logValid, 1u) << c.name << ": the memory log written anew";
    const std::vector<uint8_t>& seen = r.engine.regions[0].sector;
    EXPECT_EQ(rec::Get64(seen.data()), rec::Checksum(seen.data() + 8, 96)) << c.name << ": the sector too";
  }
  TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
  EXPECT_EQ(now != r.array, c.swapped) << c.name;
  if (c.swapped) {
    EXPECT_EQ(now->pTaskLog, nullptr) << c.name;
    EXPECT_EQ(Peek(r.rig, 1, at), std::vector<uint8_t>(512, 0)) << c.name << ": the sector cleared";
    EXPECT_EQ(TV_TaskLogFreeCount, TV_TaskLogMemoryMaxStackEntries) << c.name;
    return;
  }
  EXPECT_EQ(now->TaskStatus, TV_TASK_PAUSED) << c.name;
  EXPECT_NE(now->TransformPartner, nullptr) << c.name;
  cfgtest::OnCore(r.rig, [&] {
    TV_CoreLogicalDevice* t = now->TransformPartner;
    now->TransformPartner = nullptr;
    if (t->Bitmap == now->Bitmap) t->Bitmap = nullptr;
    TV_FreeLogicalDevice(t);
    now->TaskKind = 0;
  });
}

INSTANTIATE_TEST_SUITE_P(Logs, TaskEngineRestart, ::testing::ValuesIn(kRestartCases));

// A start without a free task log fails with 48 and leaves no task behind.
TEST(TaskEngineRequests, NoFreeTaskLogFailsTheStart) {
  EngineRig r(512);
  std::vector<TV_TASK_LOG*> taken;
  cfgtest::OnCore(r.rig, [&] {
    while (TV_TASK_LOG* log = TV_GetTaskLog()) taken.push_back(log);
  });
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(r.StartCheck(), TV_STATUS_NO_MEMORY);
  EXPECT_EQ(r.engine.regions.size(), 0u);
  EXPECT_EQ(r.array->TaskMarker, 0u);
  cfgtest::OnCore(r.rig, [&] {
    for (TV_TASK_LOG* log : taken) TV_FreeTaskLog(log);
  });
}

// Starts a Check whose first region pauses the core and asks for a restart delay: the task's
// next region waits on the restart wait list.
void ParkOnTheRestartWait(EngineRig& r) {
  r.engine.during = [&r](uint32_t region) {
    if (region != 0) return;
    r.array->TaskFlags |= TV_TASKF_RESTART_DELAY;
    TV_CorePaused = 1;
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_TaskRestartWaitHead != nullptr; }));
}

// A paused core: the task waiting for the restart neither spins nor runs its region until the
// pause ends.
TEST(TaskEngineRequests, ARestartWaitDoesNotSpinWhileTheCoreIsPaused) {
  EngineRig r(512);
  ASSERT_NO_FATAL_FAILURE(ParkOnTheRestartWait(r));
  const uint64_t before = r.rig.loop().EventsRun();
  r.rig.loop().RunFor(10'000'000);  // ten seconds of virtual time
  EXPECT_LT(r.rig.loop().EventsRun() - before, 1000u) << "no busy loop";
  EXPECT_EQ(r.engine.regions.size(), 1u);
  cfgtest::OnCore(r.rig, [] {
    TV_CorePaused = 0;
    TV_ResumeWaitingTasks();
  });
  ASSERT_TRUE(r.RunUntilIdle());
  EXPECT_EQ(r.engine.regions.size(), 2u);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED);
}

// A task still waiting for the pause to end when the power goes: the new start's IOC pool knows
// nothing of it, so its wait list must not either (a later stop would resume a reused IOC).
TEST(TaskEngineRequests, AStartForgetsATaskThatWaitedForThePauseToEnd) {
  EngineRig r(512);
  ASSERT_NO_FATAL_FAILURE(ParkOnTheRestartWait(r));
  r.engine.during = nullptr;
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kPowerCut));
  EXPECT_EQ(TV_TaskRestartWaitHead, nullptr);
  ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kStop)) << "the stop resumes no stale IOC";
}

}  // namespace

namespace {

// Write commands 8 and 35 as the management processor hands them on: the block in the command's
// list, the written bytes in its carrier request.
uint32_t RunTransformCommand(EngineRig& r, const std::vector<uint8_t>& block) {
  cfgtest::CoreIoc carrier(r.rig);
  cfgtest::CoreIoc command(r.rig);
  std::vector<uint8_t> copy = block;
  command->SgList.Entries[0].Address = reinterpret_cast<uint64_t>(copy.data());
  command->SgList.EntryCount = 1;
  command->pParent = carrier.ioc;
  carrier->SectorCount = static_cast<uint32_t>(block.size() / 512);
  carrier->Flags = 0;
  const uint32_t status = command.Run(TV_TransformDevice);
  command->SgList.Entries[0].Address = 0;
  command->SgList.EntryCount = 0;
  command->pParent = nullptr;
  return status;
}

std::vector<uint8_t> TransformBlock(const TV_CoreLogicalDevice* array, uint16_t handle, uint32_t members) {
  std::vector<uint8_t> block = cfgtest::Block(TV_CMD_TRANSFORM_DEVICE);
  rec::Put32(block.data() + 32, TV_LEVEL_MIRRORED);
  rec::Put64(block.data() + 36, array->Key.DeviceId);
  memcpy(block.data() + 44, &handle, 2);
  rec::Put32(block.data() + 52, members);
  rec::Put32(block.data() + 56, 2);
  return block;
}

TEST(TransformCommand, ChecksTheArrayAndTheBlockBeforeBuildingTheTarget) {
  EXPECT_EQ(TV_ConfigWriteRowOf(TV_CMD_TRANSFORM_DEVICE)->Handler, TV_TransformDevice);
  EXPECT_EQ(TV_ConfigWriteRowOf(TV_CMD_TRANSFORM_DEVICE_ONLINE)->Handler, TV_TransformDevice);
  EngineRig r(512);
  cfgtest::EventRecorder events;
  EXPECT_EQ(RunTransformCommand(r, TransformBlock(r.array, 9, 2)), TV_STATUS_REFUSED) << "no array 9";
  EXPECT_EQ(RunTransformCommand(r, TransformBlock(r.array, 1, 100)), TV_STATUS_INVALID_REQUEST)
      << "new members beyond the written block";
  r.array->TaskKind = TV_TASK_CHECK;
  EXPECT_EQ(RunTransformCommand(r, TransformBlock(r.array, 1, 2)), TV_STATUS_TASK_ACTIVE);
  r.array->TaskKind = 0;
  EXPECT_EQ(RunTransformCommand(r, TransformBlock(r.array, 1, 2)), TV_STATUS_INVALID_REQUEST)
      << "a new layout of no spans: no target built";
  EXPECT_EQ(r.array->TaskFlags & TV_TASKF_SCAN_PAUSE, 0u) << "the scan's pause is lifted again";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  EXPECT_EQ(Codes(events), (std::vector<uint32_t>{1154, 1154})) << "the scan paused for each request that reached it";

  std::vector<uint8_t> link = cfgtest::Block(TV_CMD_TRANSFORM_DEVICE_ONLINE);
  rec::Put64(link.data() + 32, r.array->Key.DeviceId);
  rec::Put64(link.data() + 48, r.array->Key.DeviceId);
  link[40] = 1;
  EXPECT_EQ(RunTransformCommand(r, link), TV_STATUS_FAILED) << "a copy link of an array to itself";
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

// The request block copies the command's fields with the device entries as keys: at most four
// old-layout entries (the room before the new ones), the flag byte's bit 0 only.
TEST(TransformCommand, TheRequestBlockTakesTheCommandsFieldsInOrder) {
  std::vector<uint8_t> block(1024, 0);
  uint8_t* p = block.data() + 32;
  rec::Put32(p, 7158);
  rec::Put64(p + 4, 0xABCDEF);
  rec::Put32(p + 12, 0x00020001);  // handle 1, route 2
  p[16] = 0xFF;                     // flag byte: only bit 0 kept
  rec::Put32(p + 20, 2);            // new members
  rec::Put32(p + 24, 6);            // old members: only four fit before the new entries
  rec::Put32(p + 28, 0x100000);
  rec::Put64(p + 32, 512);
  for (uint32_t i = 0; i < 6; i++) rec::Put64(block.data() + 92 + 16 * i, 0x100 + i);
  std::vector<uint8_t> request(244 + 40, 0xEE);
  TV_CopyTransformRequest(request.data(), p);
  EXPECT_EQ(rec::Get32(request.data()), 7158u);
  EXPECT_EQ(rec::Get64(request.data() + 4), 0xABCDEFu);
  EXPECT_EQ(rec::Get32(request.data() + 12), 0x00020001u);
  EXPECT_EQ(rec::Get32(request.data() + 16), 0u) << "reserved word";
  EXPECT_EQ(request[20], 1u);
  EXPECT_EQ(rec::Get32(request.data() + 24), 2u);
  EXPECT_EQ(rec::Get32(request.data() + 32), 0x100000u);
  EXPECT_EQ(rec::Get64(request.data() + 36), 512u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(rec::Get64(request.data() + 64 + 20 * i), 0x100u + i) << i;
  // The two new-layout entries sit at 156 in the command: the fifth and sixth "old" entries.
  EXPECT_EQ(rec::Get64(request.data() + 64 + 20 * 4), 0u) << "a fifth old entry is not read";
  EXPECT_EQ(rec::Get64(request.data() + 224), 0x104u);
  EXPECT_EQ(rec::Get64(request.data() + 244), 0x105u);
}

}  // namespace

namespace {

// ---- A STOP from the host side while a task runs ---------------------------------------------

TV_IocCallback g_slowNext;
int g_slowRegions;
bool g_inSlowRegion;

void SlowRegionDone(TV_IOC* ioc) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
  TV_TRANSFORM_STRUCT* t = d->pTransform;
  t->SectorStart = t->ProtectRegionStart + t->ProtectRegionSectorCount;
  if (d->TaskFlags & TV_TASKF_SHUTDOWN) d->TaskStatus = TV_TASK_SHUTDOWN;
  g_slowRegions++;
  g_inSlowRegion = false;
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = g_slowNext;
  TV_ScheduleCallback(ioc);
}

// A region takes half a second.
void SlowRegionDriver(TV_IOC* ioc) {
  g_slowNext = ioc->Callback;
  g_inSlowRegion = true;
  ioc->Callback = SlowRegionDone;
  TV_ScheduleDelay(ioc, 500);
}

void StartCheckOnCore(TV_IOC* ioc) {
  static uint32_t block[21] = {TV_REQUEST_CHECK};
  ioc->RequestKind = TV_REQUEST_CODE;
  ioc->pCallArgs = block;
  TV_SetupTransform(ioc);
}

TEST(TaskEngineStop, AStopFromTheHostWaitsForTheTaskToEndAfterItsRegion) {
  iotest::RigOptions o;
  o.disks = 2;
  o.diskMiB = 256;
  iotest::ArraySpec mirror;
  mirror.handle = 1, mirror.copies = 2, mirror.drives = {1, 2};
  o.arrays = {mirror};
  iotest::Rig rig(o);
  const TV_IocCallback saved = TV_RegionDriverTable[kCheckRow][1];
  TV_RegionDriverTable[kCheckRow][1] = SlowRegionDriver;
  g_slowRegions = 0;
  {
    cfgtest::CoreIoc start(rig);
    start->DeviceKey = start->Handle = 1;
    ASSERT_EQ(start.Run(StartCheckOnCore), TV_STATUS_SUCCESS);
    start->pCallArgs = nullptr;
  }
  ASSERT_TRUE(rig.loop().RunUntil([] { return g_slowRegions == 1 && g_inSlowRegion; })) << "in the second region";
  rig.server().Stop();
  TV_RegionDriverTable[kCheckRow][1] = saved;
  EXPECT_FALSE(g_inSlowRegion) << "the open region ended before the core stopped";
  EXPECT_GE(g_slowRegions, 2);
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->TaskMarker, 0u) << "the task ended before the core stopped";
  EXPECT_EQ(array->TaskStatus, TV_TASK_NOT_COMPLETED) << "shut down between regions, not completed";
  EXPECT_NE(array->TransformPartner, nullptr) << "kept for the restart to resume";
}

}  // namespace

// ---- Planners and remove requests --------------------------------------------------------------

namespace {

// A descending task starts above its last region and plans down to 0: the top region is cut at
// the capacity, the last one ends at the region size.
TEST(TaskEngineDown, ADescendingTaskPlansFromTheTopDownToZero) {
  EngineRig r(512);
  const uint64_t capacity = r.array->Capacity;
  const uint32_t regionSize = TV_RegionSize(r.array, r.array);
  ASSERT_GT(capacity, regionSize);
  ASSERT_LT(capacity, 2 * uint64_t{regionSize});
  std::vector<uint32_t> progress;
  r.engine.during = [&](uint32_t) { progress.push_back(r.array->Progress); };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_NE(r.array->TaskFlags & TV_TASKF_FIRST_REGION, 0u) << "not planned yet";
  r.array->TransformFlags = (r.array->TransformFlags & ~TV_TRANSFORM_UP) | TV_TRANSFORM_DOWN;
  ASSERT_TRUE(r.RunUntilIdle());
  ASSERT_EQ(r.engine.regions.size(), 2u);
  EXPECT_EQ(r.engine.regions[0].start, regionSize);
  EXPECT_EQ(r.engine.regions[0].count, capacity - regionSize) << "the top region cut at the capacity";
  EXPECT_EQ(r.engine.regions[1].start, 0u);
  EXPECT_EQ(r.engine.regions[1].count, regionSize);
  EXPECT_EQ(r.engine.regions[0].log.NextRegionStart, regionSize) << "each region checkpointed";
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_LT(progress[0], progress[1]) << "what is done grows as the position falls";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_COMPLETED);
}

struct PlanRig {
  PlanRig() : rig(Options(2, 512)) {
    MakeMembers(rig, {1, 2});
    store::Plan plan;
    plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2};
    array = Install(rig, plan);
  }
  // Plans on the array with the given transform record (the array serves as its own target).
  void PlanOn(TV_TRANSFORM_STRUCT* t, uint32_t transformFlags, uint32_t taskFlags) {
    cfgtest::OnCore(rig, [&] {
      array->pTransform = t;
      array->TransformPartner = array;
      array->TaskKind = TV_TASK_TRANSFORM;
      array->TransformFlags = transformFlags;
      array->TaskFlags = taskFlags;
    });
  }
  void PlanNext() {
    cfgtest::OnCore(rig, [&] {
      TV_IOC* ioc = TV_PopIoc(nullptr);
      ioc->DeviceKey = 1;
      ioc->Status = TV_STATUS_SUCCESS;
      TV_PlanNextRegion(ioc);
      status = ioc->Status;
      TV_FreeIoc(ioc);
    });
  }
  ~PlanRig() {
    cfgtest::OnCore(rig, [&] {
      array->pTransform = nullptr;
      array->TransformPartner = nullptr;
      array->TaskKind = 0;
      array->TaskFlags = 0;
    });
  }
  StoreRig rig;
  TV_CoreLogicalDevice* array;
  uint32_t status = 0;
};

TEST(TaskPlanners, ADescendingTaskBelowOneRegionPlansFromZeroToItsStart) {
  PlanRig r;
  TV_TRANSFORM_STRUCT t{};
  t.RegionSize = 0x10000;
  t.TargetCapacity = 0x30000;
  t.ProtectRegionStart = 0x6000;  // below one region
  r.PlanOn(&t, TV_TRANSFORM_DOWN, TV_TASKF_PLANNED);
  r.PlanNext();
  EXPECT_EQ(r.status, TV_STATUS_SUCCESS);
  EXPECT_EQ(t.RegionPlanned, 1u);
  EXPECT_EQ(t.NextRegionStart, 0u);
  EXPECT_EQ(t.NextRegionSectorCount, 0x6000u);
  EXPECT_EQ(t.SectorStart, 0u);
  // The region done, the position at 0: the task is complete.
  t.ProtectRegionStart = 0;
  r.PlanNext();
  EXPECT_EQ(r.array->TaskFlags, TV_TASKF_PARTNER_BUSY);
  EXPECT_EQ(r.array->Watermark, 0u);
  EXPECT_EQ(r.array->Progress, 100000u);
}

TEST(TaskPlanners, TheProgressOfAFiftySectorDeviceIsAlwaysComplete) {
  PlanRig r;
  for (const uint32_t direction : {TV_TRANSFORM_UP, TV_TRANSFORM_DOWN}) {
    for (const uint64_t at : {0ull, 10ull, 49ull}) {
      TV_TRANSFORM_STRUCT t{};
      t.RegionSize = 8;
      t.TargetCapacity = 50;
      t.SectorStart = t.ProtectRegionStart = at;
      r.PlanOn(&t, direction, TV_TASKF_PLANNED);
      r.PlanNext();
      EXPECT_EQ(r.array->Progress, 100000u) << direction << " at " << at;
    }
  }
}

// A stripe-granular task of 64 target stripe pairs in regions of 8, its overlap zone up to `limit`.
TV_TRANSFORM_STRUCT OverlapStruct(uint32_t limit) {
  TV_TRANSFORM_STRUCT t{};
  t.SourceStripeSectors = 256;
  t.TargetStripeSectors = 384;
  t.CommonStripeMultiple = 768;
  t.RegionSize = 768 * 8;
  t.TargetCapacity = 768 * 64;
  t.RegionCount = 64 / 8;
  t.SourceLastStripe = t.TargetCapacity / 256 - 1;
  t.TargetLastStripe = t.TargetCapacity / 384 - 1;
  t.OverlapLimit = limit;
  return t;
}

// In the overlap zone each step moves in two passes: the planner alternates the reserved-area pass
// (0x200000) with the in-place pass (0x400000) until the stripes of the region are done; a new
// region starts with the reserved-area pass again, and past the zone neither is set.
TEST(TaskPlanners, StripePlannersAlternateThePassesInTheOverlapZone) {
  constexpr uint32_t kStripes = 0x100, kOverlap = 0x100000, kFirst = 0x200000, kPlace = 0x400000;
  PlanRig r;
  for (const uint32_t direction : {TV_TRANSFORM_UP, TV_TRANSFORM_DOWN}) {
    SCOPED_TRACE(direction);
    TV_TRANSFORM_STRUCT t = OverlapStruct(direction == TV_TRANSFORM_UP ? 768 * 4 : 768 * 64);
    r.PlanOn(&t, direction | kStripes | kOverlap, TV_TASKF_FIRST_REGION);
    r.PlanNext();
    ASSERT_EQ(r.status, TV_STATUS_SUCCESS);
    EXPECT_EQ(t.RegionPlanned, 1u);
    EXPECT_EQ(t.NextRegionSectorCount, 768u) << "no room yet: one common stripe multiple";
    EXPECT_EQ(t.StepSectorCount, 384u) << "one target stripe a step";
    EXPECT_EQ(t.StripeLimitA, 2u);
    if (direction == TV_TRANSFORM_DOWN) {
      EXPECT_EQ(t.NextRegionStart, t.TargetCapacity - 768);
      EXPECT_EQ(t.SectorStart, t.TargetCapacity - 384) << "the top step first";
    }
    EXPECT_EQ(r.array->TransformFlags & (kFirst | kPlace), kFirst);
    std::vector<uint32_t> passes;
    for (int i = 0; i < 3; i++) {  // the region's steps in work: no new region, the passes alternate
      r.PlanNext();
      EXPECT_EQ(t.RegionPlanned, 0u);
      passes.push_back(r.array->TransformFlags & (kFirst | kPlace));
    }
    EXPECT_EQ(passes, (std::vector<uint32_t>{kPlace, kFirst, kPlace}));
    // Both stripes of the region moved: a new region, first pass again, the in-place mark gone.
    t.CurrentStripe = t.StripeLimitA;
    t.ProtectRegionStart = t.NextRegionStart;
    t.SectorStart = direction == TV_TRANSFORM_UP ? t.NextRegionStart + 768 : t.SectorStart;
    r.PlanNext();
    EXPECT_EQ(t.RegionPlanned, 1u);
    EXPECT_EQ(t.CurrentStripe, 0u);
    EXPECT_EQ(r.array->TransformFlags & (kFirst | kPlace), kFirst);
    if (direction == TV_TRANSFORM_UP) {
      // Past the overlap zone neither pass is marked.
      t.CurrentStripe = t.StripeLimitA;
      t.SectorStart = t.ProtectRegionStart = 768 * 8;
      r.PlanNext();
      EXPECT_EQ(r.array->TransformFlags & (kFirst | kPlace | 0x800000u), 0u);
    }
  }
  // A descending task meets the zone at its last regions: above it the overlap mark stays unused,
  // the first region below the limit moves in two passes.
  TV_TRANSFORM_STRUCT t = OverlapStruct(768 * 4);
  r.PlanOn(&t, TV_TRANSFORM_DOWN | kStripes | kOverlap, TV_TASKF_FIRST_REGION);
  r.PlanNext();
  EXPECT_EQ(r.array->TransformFlags & (kOverlap | kFirst | kPlace), kOverlap) << "the top region, above the zone";
  t.CurrentStripe = t.StripeLimitA;
  t.ProtectRegionStart = 768 * 4;
  r.PlanNext();
  EXPECT_LT(t.NextRegionStart, t.OverlapLimit);
  EXPECT_EQ(r.array->TransformFlags & (kOverlap | kFirst | kPlace), kOverlap | kFirst) << "inside the zone";
}

int g_removeCalls;
size_t g_eventsAtRemoveCallback;
cfgtest::EventRecorder* g_removeEvents;
void RemoveDone(TV_IOC*) {
  g_removeCalls++;
  g_eventsAtRemoveCallback = g_removeEvents->events.size();
}

// A remove request with the wait-for-end mark on a running task marks the remove and comes back
// only after the task's end event.
TEST(TaskEngineRemove, WithTheWaitForEndMarkTheRequestReturnsAfterTheEndEvent) {
  EngineRig r(512);
  cfgtest::EventRecorder events;
  g_removeEvents = &events;
  g_removeCalls = 0;
  TV_IOC* request = nullptr;
  r.engine.during = [&](uint32_t region) {
    if (region != 0) return;
    request = TV_PopIoc(nullptr);
    request->DeviceKey = 1;
    request->Flags2 = TV_IOC2_WAIT_FOR_END;
    request->Callback = RemoveDone;
    TV_RemoveLogicalDeviceTask(request);
    EXPECT_EQ(request->Status, TV_STATUS_SUCCESS);
    EXPECT_NE(r.array->TaskFlags & TV_TASKF_REMOVE, 0u) << "a check onto its own layout is removed";
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return g_removeCalls > 0; }));
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return pConfigWriteLockOwner == nullptr; }));
  EXPECT_EQ(g_removeCalls, 1);
  EXPECT_EQ(r.engine.regions.size(), 1u);
  const std::vector<uint32_t> codes = Codes(events);
  const auto removed = std::find(codes.begin(), codes.end(), 1103u);
  ASSERT_NE(removed, codes.end());
  EXPECT_LE(static_cast<size_t>(removed - codes.begin()) + 1, g_eventsAtRemoveCallback)
      << "the removed event came before the request returned";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->TaskStatus, TV_TASK_REMOVED);
  cfgtest::OnCore(r.rig, [&] { TV_FreeIoc(request); });
}

// A transform onto another layout cannot be dropped half done: the remove request pauses it.
TEST(TaskEngineRemove, ARemoveOfATransformOntoAnotherLayoutPausesIt) {
  EngineRig r(512);
  cfgtest::EventRecorder events;
  uint32_t flags = 0, status = 0;
  r.engine.during = [&](uint32_t region) {
    if (region != 0) return;
    TV_CoreLogicalDevice* target = r.array->TransformPartner;
    r.array->TaskKind = TV_TASK_TRANSFORM;  // as a transform's target of another size would be
    target->Capacity += 1024;
    TV_IOC* request = TV_PopIoc(nullptr);
    request->DeviceKey = 1;
    request->Callback = [](TV_IOC*) {};
    TV_RemoveLogicalDeviceTask(request);
    status = request->Status;
    flags = r.array->TaskFlags & (TV_TASKF_PAUSE | TV_TASKF_REMOVE);
    TV_RunCallbackReadyQueue();
    TV_FreeIoc(request);
    r.array->TaskKind = TV_TASK_CHECK;
    target->Capacity -= 1024;
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_CoreLogicalDeviceTable[1]->TaskMarker == 0; }));
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return pConfigWriteLockOwner == nullptr; }));
  EXPECT_EQ(status, TV_STATUS_SUCCESS);
  EXPECT_EQ(flags, TV_TASKF_PAUSE);
  EXPECT_EQ(r.array->TaskStatus, TV_TASK_PAUSED);
  cfgtest::OnCore(r.rig, [&] {
    if (TV_CoreLogicalDevice* t = r.array->TransformPartner) {
      r.array->TransformPartner = nullptr;
      if (t->Bitmap == r.array->Bitmap) t->Bitmap = nullptr;
      TV_FreeLogicalDevice(t);
    }
    r.array->TaskKind = 0;
  });
}

// Requests for no array (29) and for an array without task (3); a task set up but not running
// (a paused check keeps its target) is removed at once with its removed event and drivers back.
TEST(TaskEngineRemove, RequestsWithoutARunningTask) {
  EngineRig r(512);
  cfgtest::EventRecorder events;
  EXPECT_EQ(Call(r.rig, TV_RemoveLogicalDeviceTask, 9), TV_STATUS_REFUSED);
  EXPECT_EQ(Call(r.rig, TV_RemoveLogicalDeviceTask, 1), TV_STATUS_FAILED);
  r.engine.during = [&](uint32_t region) {
    if (region == 1) r.array->TaskFlags |= TV_TASKF_PAUSE;
  };
  ASSERT_EQ(r.StartCheck(), TV_STATUS_SUCCESS);
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_CoreLogicalDeviceTable[1]->TaskMarker == 0; }));
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return pConfigWriteLockOwner == nullptr; }));
  ASSERT_NE(r.array->TransformPartner, nullptr) << "paused, kept for a resume";
  events.events.clear();
  EXPECT_EQ(Call(r.rig, TV_RemoveLogicalDeviceTask, 1), TV_STATUS_SUCCESS);
  EXPECT_EQ(r.array->TransformPartner, nullptr);
  EXPECT_EQ(r.array->TaskKind, 0u);
  EXPECT_EQ(r.array->pTaskLog, nullptr);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_EntryDriver);
  EXPECT_EQ(r.array->HeldIoCount, 0u);
  EXPECT_EQ(Codes(events), (std::vector<uint32_t>{1103}));
  EXPECT_EQ(pConfigWriteLockOwner, nullptr) << "the removal gave its lock back";
}

}  // namespace

// ---- Idle-time work: the touched map and the background scan ------------------------------------

namespace {

struct IdleRig {
  IdleRig() : rig(Options(2, 512)) {
    MakeMembers(rig, {1, 2});
    store::Plan plan;
    plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2}, plan.shareMiB = 16;
    array = Install(rig, plan);
    cfgtest::OnCore(rig, [&] {
      TV_LdSetLevelRoutines(array);
      TV_LdSelectIoDispatch(1);
      if (!array->Bitmap) TV_SetupLogicalBitmap(array, array->Capacity);
      array->ArrayFlags |= TV_ARRAY_HAS_BITMAP;
    });
  }
  StoreRig rig;
  TV_CoreLogicalDevice* array;
};

// An idle redundant array gets its touched map cleared, in memory and in its block on disk.
TEST(IdleWork, AnIdleArraysTouchedMapIsCleared) {
  IdleRig r;
  ASSERT_NE(r.array->Bitmap, nullptr);
  cfgtest::OnCore(r.rig, [&] { TV_MarkBitmapRange(r.array, 0, r.array->Capacity); });
  ASSERT_NE(r.array->Bitmap[0], 0);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] {
    return r.array->Bitmap[0] == 0 && TV_DriverTable[1].EntryDriver != TV_HoldEntryDriver && !pConfigWriteLockOwner;
  })) << "cleared, the drain's hold drivers gone, the lock given back";
  EXPECT_EQ(r.array->HeldIoCount, 0u);
  const std::vector<uint8_t> block = Peek(r.rig, 1, r.array->SpanTable[0][0].RegionStart + 128);
  EXPECT_EQ(block[0], 0) << "the block on the member is clear too";
}

// The scan verifies one step of the array per visit from its position; the visit that reaches the
// capacity wraps the position (1115), the next one starts a pass (1114) and the record on the
// first member holds the position with its checksum and the array's id.
TEST(IdleWork, TheScanWrapsAtTheCapacityAndWritesItsRecord) {
  IdleRig r;
  cfgtest::EventRecorder events;
  cfgtest::OnCore(r.rig, [&] {
    r.array->ArrayScanStart = r.array->Capacity - 64;
    r.array->ArrayScanPasses = 4;
  });
  ASSERT_TRUE(r.rig.loop().RunUntil([&] {
    const std::vector<uint32_t> codes = Codes(events);
    return std::find(codes.begin(), codes.end(), 1114u) != codes.end();
  }));
  const std::vector<uint32_t> codes = Codes(events);
  const auto wrap = std::find(codes.begin(), codes.end(), 1115u), pass = std::find(codes.begin(), codes.end(), 1114u);
  ASSERT_NE(wrap, codes.end());
  EXPECT_LT(wrap, pass) << "the wrap before the new pass";
  EXPECT_EQ(r.array->ArrayScanPasses, 5u);
  const std::vector<uint8_t> record = Peek(r.rig, 1, r.array->SpanTable[0][0].RegionStart + 2);
  EXPECT_EQ(rec::Get64(record.data()), rec::Checksum(record.data() + 8, 36));
  EXPECT_EQ(rec::Get64(record.data() + 8), r.array->Key.DeviceId);
  EXPECT_EQ(rec::Get32(record.data() + 36), 4u) << "written at the wrap, before the new pass";
  EXPECT_TRUE(r.rig.loop().RunUntil([&] { return r.array->TaskMarker == 0 && !r.array->pTransform; }))
      << "each visit gives its working record back";
}

// A host write that reaches a step after the scan read it: the scan's rewrite of the step (copy 2
// could not be read) must carry the host's data, not the copy the scan read before.
struct LateWrite {
  TV_OsPostEventRoutine posted = nullptr;
  TV_IOC* write = nullptr;
  uint64_t lba = 0;
  bool done = false;
};
LateWrite* g_late;

// A one-sector write of `fill` to array 1 through its driver row, on the core; `done` runs at its end.
TV_IOC* CoreWrite(uint64_t lba, uint8_t fill, TV_IocCallback done) {
  TV_IOC* w = TV_PopIoc(nullptr);
  w->SgList.EntryCount = 1;
  w->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
  w->SgList.BufferKind = TV_SGL_KIND_POOL;
  w->SgList.Entries[0] = {TV_CacheBufferStack[--TV_CacheBufferCount], TV_BUFFER_BYTES, 0};
  memset(reinterpret_cast<void*>(w->SgList.Entries[0].Address), fill, 512);
  w->pSgSegment = &w->SgList;
  w->SgIndex = w->SgOffset = 0;
  w->DeviceKey = w->Handle = 1;
  w->Flags = TV_IOC_WRITE;
  w->Lba = w->LineLba = lba;
  w->SectorCount = 1;
  w->Status = TV_STATUS_SUCCESS;
  w->Callback = done;
  TV_DriverTable[1].EntryDriver(w);
  return w;
}

void FreeCoreWrite(TV_IOC* w) {
  TV_PushCacheBuffer(w->SgList.Entries[0].Address);
  w->SgList.EntryCount = 0;
  TV_FreeIoc(w);
}

void WriteWhenTheScanRewrites(uint16_t code, const uint32_t* arguments) {
  if (code == 1130 && g_late && !g_late->write) g_late->write = CoreWrite(g_late->lba, 0x5A, [](TV_IOC*) { g_late->done = true; });
  g_late->posted(code, arguments);
}

TEST(IdleWork, AScanRewriteCarriesAHostWriteThatCameAfterItsRead) {
  IdleRig r;
  const uint64_t dataStart = r.array->SpanTable[0][0].DataStart;
  LateWrite late;
  late.lba = 74;
  g_late = &late;
  r.rig.Disk(2).AddMediumError({dataStart + late.lba, 1, dev::FaultOp::kRead, false});
  cfgtest::OnCore(r.rig, [&] {
    r.array->ArrayScanStart = 64;
    late.posted = TV_Services->OsPostEvent;
    TV_Services->OsPostEvent = WriteWhenTheScanRewrites;
  });
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return late.done && r.array->TaskMarker == 0 && !r.array->pTransform; }))
      << "the scan rewrote the step and the host write completed";
  EXPECT_EQ(late.write->Status, TV_STATUS_SUCCESS);
  cfgtest::OnCore(r.rig, [&] {
    TV_Services->OsPostEvent = late.posted;
    FreeCoreWrite(late.write);
  });
  g_late = nullptr;
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_EntryDriver) << "the step's hold is gone";
  EXPECT_EQ(r.array->HeldIoCount, 0u);
  for (uint32_t drive : {1u, 2u})
    EXPECT_EQ(Peek(r.rig, drive, dataStart + late.lba), std::vector<uint8_t>(512, 0x5A)) << "drive " << drive;
}

// While the scan's rewrite holds its step, IO below and beyond the step goes on to the array: the
// array has no second layout to send IO past the step to.
unsigned g_besideDone;

TEST(IdleWork, WritesBesideAScanRewriteGoOnToTheArray) {
  IdleRig r;
  const uint64_t dataStart = r.array->SpanTable[0][0].DataStart;
  r.rig.Disk(2).AddMediumError({dataStart + 74, 1, dev::FaultOp::kRead, false});
  cfgtest::OnCore(r.rig, [&] { r.array->ArrayScanStart = 64; });
  ASSERT_TRUE(r.rig.loop().RunUntil([] { return TV_DriverTable[1].EntryDriver == TV_RegionHoldEntryDriver; }))
      << "the rewrite holds its step";
  g_besideDone = 0;
  std::vector<TV_IOC*> writes;
  const std::vector<uint64_t> lbas = {10, 4000};
  cfgtest::OnCore(r.rig, [&] {
    for (uint64_t lba : lbas) writes.push_back(CoreWrite(lba, 0x6B, [](TV_IOC*) { g_besideDone++; }));
  });
  ASSERT_TRUE(r.rig.loop().RunUntil([&] { return g_besideDone == lbas.size() && r.array->TaskMarker == 0; }));
  for (size_t i = 0; i < lbas.size(); i++) {
    EXPECT_EQ(writes[i]->Status, TV_STATUS_SUCCESS) << "LBA " << lbas[i];
    for (uint32_t drive : {1u, 2u})
      EXPECT_EQ(Peek(r.rig, drive, dataStart + lbas[i]), std::vector<uint8_t>(512, 0x6B)) << "LBA " << lbas[i] << " drive " << drive;
  }
  cfgtest::OnCore(r.rig, [&] {
    for (TV_IOC* w : writes) FreeCoreWrite(w);
  });
}

// Sweeps overlap when a visit outlasts the tick that starts the next one (a slow member): a sweep
// that finds an array in another sweep's visit passes it by, and each visit ends on its own array
// with its own working record. Two mirrors, so that a later sweep moves on to the other array.
TEST(IdleWork, OverlappingSweepsEachEndTheirOwnVisit) {
  IdleRig r;
  Plan plan;
  plan.handle = 2, plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2}, plan.shareMiB = 16;
  plan.offsetMiB = 32;
  TV_CoreLogicalDevice* second = Install(r.rig, plan);
  cfgtest::OnCore(r.rig, [&] {
    TV_LdSetLevelRoutines(second);
    TV_LdSelectIoDispatch(2);
  });
  r.rig.Disk(2).SetLatency(1'000'000);  // each scan read outlasts ten ticks
  r.rig.loop().RunFor(6'000'000);
  r.rig.Disk(2).SetLatency(0);
  const uint64_t firstAt = r.array->ArrayScanStart, secondAt = second->ArrayScanStart;
  EXPECT_GT(firstAt, 0u);
  EXPECT_GT(secondAt, 0u);
  ASSERT_TRUE(r.rig.loop().RunUntil([&] {
    return TV_ScansOutstanding == 0 && r.array->TaskMarker == 0 && !r.array->pTransform && second->TaskMarker == 0 &&
           !second->pTransform;
  })) << "every sweep ended and gave its working record back";
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_EntryDriver);
  EXPECT_EQ(TV_DriverTable[2].EntryDriver, TV_EntryDriver);
  EXPECT_TRUE(r.rig.loop().RunUntil([&] { return r.array->ArrayScanStart > firstAt && second->ArrayScanStart > secondAt; }))
      << "both arrays are scanned on";
}

// An array with option bit 0x400 is never scanned and gets no record.
TEST(IdleWork, AnArrayWithoutScanIsNeverScanned) {
  IdleRig r;
  cfgtest::EventRecorder events;
  cfgtest::OnCore(r.rig, [&] { r.array->ArrayFlags |= TV_ARRAY_NO_SCAN; });
  r.rig.loop().RunFor(3'000'000);
  EXPECT_EQ(r.array->ArrayScanStart, 0u);
  for (uint32_t code : Codes(events)) EXPECT_TRUE(code != 1114 && code != 1160) << code;
  EXPECT_EQ(Peek(r.rig, 1, r.array->SpanTable[0][0].RegionStart + 2), std::vector<uint8_t>(512, 0));
}

}  // namespace
