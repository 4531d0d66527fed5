// Draining an array whole and region by region over the requests in flight, holding what arrives
// meanwhile and releasing it in arrival order; the NVMe fast path's requests counted and counted
// out on many processors at once.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "hw/common.h"
#include "model_fixture.h"
#include "tv/config_store.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/management.h"
#include "tv/tasks.h"

namespace tvtest {
namespace {

// A task's region in work.
TV_TRANSFORM_STRUCT Region(uint64_t start, uint32_t size) {
  TV_TRANSFORM_STRUCT r{};
  r.ProtectRegionStart = start;
  r.ProtectRegionSectorCount = size;
  return r;
}

class DrainTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    g_completed.clear();
  }
  // A core IOC that asks for a drain of the handle and records when it comes back.
  TV_IOC* DrainRequester(uint32_t handle) {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    ioc->Handle = (uint16_t)handle;
    ioc->DeviceKey = handle;
    ioc->State = 77;
    ioc->Callback = RecordRun;
    return ioc;
  }
  Request* Tracked(uint32_t handle, uint64_t lba, uint32_t count) {
    Request* request = NewRequest(handle, lba, count);
    TV_TrackIoc(request->ioc(), TV_IOC_KIND_EXTERNAL);
    return request;
  }
  void Exit(Request* request) {
    TV_UntrackIoc(request->ioc());
    TV_DriverTable[request->ioc()->Handle].ExitDriver(request->ioc());
  }
  void Enter(Request* request) { TV_DriverTable[request->ioc()->Handle].EntryDriver(request->ioc()); }
};

TEST_F(DrainTest, NothingInFlightComesBackAtOnceAndHoldsWhatFollows) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  const uint32_t freeIocs = TV_IocStackTop;
  TV_IOC* ioc = DrainRequester(1);
  TV_DrainLogicalDevice(ioc);
  TV_RunCallbackReadyQueue();
  ASSERT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(ioc->State, 77u);
  EXPECT_EQ(ioc->Callback, RecordRun);
  EXPECT_EQ(TV_IocStackTop, freeIocs - 1);
  EXPECT_EQ(array->TaskFlags & (TV_TASKF_DRAINING | TV_TASKF_DRAINED), TV_TASKF_DRAINED);
  EXPECT_EQ(array->pDrainIoc, nullptr);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver);
  EXPECT_EQ(TV_DriverTable[1].ExitDriver, TV_DrainExitDriver);
  EXPECT_EQ(TV_DriverTable[1].NVMeEntryDriver, TV_FailIoDriver);  // not an NVMe array

  Request* held = NewRequest(1, 10, 8);
  Enter(held);
  EXPECT_EQ(held->completions, 0);
  EXPECT_EQ(array->HeldIoCount, 1u);
  // A second drain of a drained array is done at once and leaves the held request alone.
  g_ran.clear();
  TV_DrainLogicalDevice(ioc);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  TV_ReleaseDrainQueue(1);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_EntryDriver);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(held->completions, 1);  // restarted through the normal entry
  EXPECT_EQ(array->HeldIoCount, 0u);
}

TEST_F(DrainTest, ThreeInFlightComeBackAtTheThirdExit) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_MIRRORED, 1, 2);
  Request* inFlight[3] = {Tracked(1, 0, 8), Tracked(1, 500, 128), Tracked(1, array->Capacity - 1, 1)};
  Request* taskLog = Tracked(1, array->Capacity, 1);  // the task-log sector behind the capacity
  Request* physical = Tracked(1, 0, 1);
  physical->ioc()->Route = 3;  // a drive, not the array
  Request* otherArray = Tracked(2, 0, 1);
  TV_IOC* ioc = DrainRequester(1);
  TV_DrainLogicalDevice(ioc);
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty());
  EXPECT_EQ(array->DrainCount, 3u);
  EXPECT_EQ(array->TaskFlags & TV_TASKF_DRAINING, TV_TASKF_DRAINING);
  ASSERT_NE(array->pDrainIoc, nullptr);
  EXPECT_EQ(array->pDrainIoc->StartTick, TV_TickCount);

  Exit(taskLog);
  EXPECT_EQ(array->DrainCount, 3u);
  EXPECT_EQ(taskLog->completions, 1);
  Exit(inFlight[0]);
  Exit(inFlight[1]);
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty());
  Exit(inFlight[2]);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(array->TaskFlags & (TV_TASKF_DRAINING | TV_TASKF_DRAINED), TV_TASKF_DRAINED);
  EXPECT_EQ(array->pDrainIoc, nullptr);
  EXPECT_NE(host.log.find("TV_DrainExitDriver: called back drainIoc"), std::string::npos);

  // Another exit below the capacity finds the count at 0: only the alert.
  Request* late = NewRequest(1, 4, 1);
  TV_DriverTable[1].ExitDriver(late->ioc());
  EXPECT_NE(host.log.find("TV_DrainExitDriver: ****** ALERT ****** Check StartedIo ******"), std::string::npos);
  EXPECT_EQ(array->DrainCount, 0u);
  EXPECT_EQ(late->completions, 1);
  (void)physical;
  (void)otherArray;
}

// A member loss that takes a draining array offline leaves the drain's row counting; the release
// then installs the failing row.
TEST_F(DrainTest, ALossThatTakesADrainingArrayOfflineLeavesItsDrainCounting) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_VOLUME, 1, 2);
  Request* inFlight = Tracked(1, 0, 8);
  TV_IOC* ioc = DrainRequester(1);
  TV_DrainLogicalDevice(ioc);
  TV_RunCallbackReadyQueue();
  ASSERT_EQ(array->DrainCount, 1u);
  TV_IOC* failed = TV_PopIoc(nullptr);
  failed->DeviceKey = 1;
  failed->Lba = failed->LineLba = 0;
  failed->SectorCount = 8;
  failed->Flags = TV_IOC_WRITE;
  failed->Status = TV_STATUS_UNAVAILABLE;
  TV_ElementIoError(failed, &array->SpanTable[0][0]);
  TV_FreeIoc(failed);
  ASSERT_EQ(array->State, TV_LD_OFFLINE);
  EXPECT_EQ(TV_DriverTable[1].ExitDriver, TV_DrainExitDriver);
  Exit(inFlight);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  TV_ReleaseDrainQueue(1);
  const TV_DriverRow& row = TV_DriverTable[1];
  EXPECT_TRUE(row.EntryDriver == TV_FailIoDriver && row.ExitDriver == TV_FailIoDriver &&
              row.NVMeEntryDriver == TV_FailIoDriver && row.NVMeExitDriver == TV_FailIoDriver);
}

TEST_F(DrainTest, OfflineArrayIsDrainedAtOnceWithItsHoldDrivers) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  array->State = TV_LD_OFFLINE;
  Tracked(1, 0, 8);
  TV_IOC* ioc = DrainRequester(1);
  TV_DrainLogicalDevice(ioc);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(array->DrainCount, 0u);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver);
}

TEST_F(DrainTest, WithoutMemoryTheDrainFailsWith48) {
  MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  TV_IOC* ioc = DrainRequester(1);
  ExhaustHeap();
  TV_DrainLogicalDevice(ioc);
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(ioc->Status, TV_STATUS_NO_MEMORY);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_EntryDriver);  // nothing changed
}

TEST_F(DrainTest, HoldDriversFailRequestsOfNoArray) {
  for (TV_IocCallback hold : {TV_HoldEntryDriver, TV_HoldEntryDriverLocked, TV_RegionHoldEntryDriver,
                              TV_RegionHoldEntryDriverLocked}) {
    for (uint32_t handle : {0u, 7u}) {  // handle 0; an empty row
      Request* request = NewRequest(handle, 0, 1);
      TV_DriverTable[7] = TV_DriverRow{};
      hold(request->ioc());
      EXPECT_EQ(request->completions, 1);
      EXPECT_EQ(request->ioc()->Status, TV_STATUS_UNAVAILABLE);
    }
  }
}

TEST_F(DrainTest, ReleasingACopyLinkRestartsBothArraysSourceFirst) {
  // Striped arrays: the reads fail on the bus-less core at once, in the order they restart (a
  // mirror would first try its other copy).
  TV_CoreLogicalDevice* source = MakeArray(2, TV_LEVEL_MIRRORED, 2, 1);
  TV_CoreLogicalDevice* target = MakeArray(3, TV_LEVEL_MIRRORED, 2, 1);
  target->TaskKind = TV_TASK_COPY;
  target->CopySourceId = source->Key.DeviceId;
  target->CopyTargetId = target->Key.DeviceId;
  Request* sourceBusy = Tracked(2, 0, 8);
  TV_IOC* ioc = DrainRequester(3);
  TV_DrainLogicalDevice(ioc);
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty());  // the source still has a request in flight
  EXPECT_EQ(TV_DriverTable[2].EntryDriver, TV_HoldEntryDriver);
  EXPECT_EQ(TV_DriverTable[3].EntryDriver, TV_HoldEntryDriver);
  Request* arrivals[] = {NewRequest(3, 0, 1), NewRequest(2, 0, 1), NewRequest(3, 8, 1), NewRequest(2, 8, 1)};
  for (Request* request : arrivals) Enter(request);
  Exit(sourceBusy);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  g_completed.clear();
  TV_ReleaseDrainQueue(3);
  EXPECT_EQ(TV_DriverTable[2].EntryDriver, TV_EntryDriver);
  EXPECT_EQ(TV_DriverTable[3].EntryDriver, TV_EntryDriver);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_completed, (std::vector<TV_IOC*>{arrivals[1]->ioc(), arrivals[3]->ioc(), arrivals[0]->ioc(),
                                               arrivals[2]->ioc()}));
}

// The IOCs waiting on the controller layer's deferred-IO list, in order.
std::vector<TV_IOC*> DeferredIocs() {
  std::vector<TV_IOC*> iocs;
  TV_IOC* tail = TV_HW_CMN_DeferredIoList.Tail;
  for (TV_IOC* ioc = TV_HW_CMN_DeferredIoList.Head; ioc; ioc = TV_HW_CMN_ListNext(&TV_HW_CMN_DeferredIoList, ioc, tail))
    iocs.push_back(ioc);
  return iocs;
}

unsigned g_deferredDpcs;

TEST_F(DrainTest, ReleaseOfAnNVMeArrayGoesThroughTheDeferredList) {
  g_deferredDpcs = 0;
  TV_HW_CMN_Adapter.IssueDeferredIoDpc = [] { g_deferredDpcs++; };
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  SetNVMeMembers(TV_CoreLogicalDeviceTable[1], true);
  TV_DrainLogicalDevice(DrainRequester(1));
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(TV_DriverTable[1].NVMeEntryDriver, TV_HoldEntryDriverLocked);
  EXPECT_EQ(TV_DriverTable[1].NVMeExitDriver, TV_DrainExitDriverNVMe);
  Request* first = NewRequest(1, 0, 1);
  Request* second = NewRequest(1, 8, 1);
  TV_DriverTable[1].NVMeEntryDriver(first->ioc());
  TV_DriverTable[1].EntryDriver(second->ioc());
  TV_ReleaseAllDrainQueue();
  EXPECT_EQ(DeferredIocs(), (std::vector<TV_IOC*>{first->ioc(), second->ioc()}));
  EXPECT_EQ(g_deferredDpcs, 2u);
  EXPECT_EQ(first->ioc()->PathFlags & TV_PATH_RESTARTED, TV_PATH_RESTARTED);
  EXPECT_EQ(array->DeferredDrainCount, 2);
  EXPECT_EQ(first->completions + second->completions, 0);  // they run from the deferred-IO DPC
  EXPECT_EQ(TV_DriverTable[1].NVMeEntryDriver, TV_StartGenericIoNVMe);
}

// ---- Fast-path requests -------------------------------------------------------------------------

TEST_F(DrainTest, FastPathRequestsInFlightAreWaitedForAndOnlyTheyCountDown) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  SetNVMeMembers(TV_CoreLogicalDeviceTable[1], true);
  Request* fast[3] = {NewRequest(1, 0, 8), NewRequest(1, 64, 8), NewRequest(1, 128, 8)};
  for (Request* request : fast) TV_TrackIocNVMe(request->ioc());
  Request* serial = Tracked(1, 256, 8);
  TV_IOC* ioc = DrainRequester(1);
  TV_DrainLogicalDevice(ioc);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(array->DrainCount, 4u);

  // A request the drain did not count passes the NVMe exit without counting.
  Request* uncounted = NewRequest(1, 0, 8);
  TV_DriverTable[1].NVMeExitDriver(uncounted->ioc());
  EXPECT_EQ(array->DrainCount, 4u);
  EXPECT_EQ(uncounted->completions, 1);
  // A counted request that finds the hold driver at its entry is held and counted out.
  TV_DriverTable[1].NVMeEntryDriver(fast[0]->ioc());
  EXPECT_EQ(array->DrainCount, 3u);
  EXPECT_EQ(array->HeldIoHead, fast[0]->ioc());
  EXPECT_EQ(TV_NVMeActiveIo[1].Count, 2u);
  TV_UntrackIocNVMe(fast[1]->ioc());
  TV_DriverTable[1].NVMeExitDriver(fast[1]->ioc());
  Exit(serial);
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty());
  TV_DriverTable[1].NVMeExitDriver(fast[2]->ioc());  // untracks it itself
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(array->DrainCount, 0u);
  EXPECT_EQ(TV_NVMeActiveIo[1].Count, 0u);
  EXPECT_NE(host.log.find("TV_DrainExitDriverNVMe: called back drainIoc"), std::string::npos);
}

std::mutex g_interruptLock;
std::atomic<bool> g_lockHeld{false};
std::atomic<int> g_drainCallbacks{0};
std::atomic<int> g_underLock{0};
std::atomic<int> g_exited{0};

void AcquireInterruptLock() {
  g_interruptLock.lock();
  g_lockHeld = true;
}
void ReleaseInterruptLock() {
  g_lockHeld = false;
  g_interruptLock.unlock();
}
void DrainBack(TV_IOC*) {
  g_drainCallbacks++;
  if (g_lockHeld) g_underLock++;
}
void Exited(TV_IOC*) { g_exited++; }

TEST_F(DrainTest, NVMeExitsCountDownOnManyProcessorsAndCallBackOnce) {
  constexpr int kThreads = 6, kPerThread = 300;
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  SetNVMeMembers(TV_CoreLogicalDeviceTable[1], true);
  std::vector<Request*> counted, uncounted;
  for (int i = 0; i < kThreads * kPerThread; i++) {
    counted.push_back(NewRequest(1, 8 * i, 8));
    counted.back()->ioc()->Callback = Exited;
    TV_TrackIocNVMe(counted.back()->ioc());
  }
  for (int i = 0; i < kThreads; i++) {
    uncounted.push_back(NewRequest(1, 0, 8));
    uncounted.back()->ioc()->Callback = Exited;
  }
  TV_IOC* ioc = DrainRequester(1);
  ioc->Callback = DrainBack;
  TV_DrainLogicalDevice(ioc);
  TV_RunCallbackReadyQueue();
  ASSERT_EQ(array->DrainCount, (uint32_t)(kThreads * kPerThread));
  TV_InterruptLock = TV_InterruptLockHooks{AcquireInterruptLock, ReleaseInterruptLock};
  g_drainCallbacks = 0;
  g_underLock = 0;
  g_exited = 0;
  std::vector<std::thread> processors;
  for (int t = 0; t < kThreads; t++) {
    processors.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        TV_IOC* request = counted[t * kPerThread + i]->ioc();
        TV_UntrackIocNVMe(request);
        TV_DriverTable[1].NVMeExitDriver(request);
        if (i == kPerThread / 2) TV_DriverTable[1].NVMeExitDriver(uncounted[t]->ioc());
      }
    });
  }
  for (std::thread& processor : processors) processor.join();
  TV_InterruptLock = TV_InterruptLockHooks{};
  EXPECT_EQ(g_drainCallbacks, 1);
  EXPECT_EQ(g_underLock, 1);
  EXPECT_EQ(g_exited, kThreads * kPerThread + kThreads);
  EXPECT_EQ(array->DrainCount, 0u);
  EXPECT_EQ(array->pDrainIoc, nullptr);
  EXPECT_EQ(array->TaskFlags & (TV_TASKF_DRAINING | TV_TASKF_DRAINED), TV_TASKF_DRAINED);
  EXPECT_EQ(host.log.find("ALERT"), std::string::npos);
}

// ---- Region drains --------------------------------------------------------------------------------

std::vector<TV_IOC*> g_toOwn, g_toPartner;
void ToOwn(TV_IOC* ioc) { g_toOwn.push_back(ioc); }
void ToPartner(TV_IOC* ioc) { g_toPartner.push_back(ioc); }

class RegionDrainTest : public DrainTest {
 protected:
  void SetUp() override {
    DrainTest::SetUp();
    g_toOwn.clear();
    g_toPartner.clear();
    array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
    partner = MakeLooseArray(1, TV_LEVEL_STRIPED, 1, 4);
    array->TransformPartner = partner;
    array->TaskKind = TV_TASK_TRANSFORM;
    array->pTransform = &region;
    array->Slots.EntryDriver = ToOwn;
    partner->Slots.EntryDriver = ToPartner;
  }
  // Where one request of [lba, lba + count) goes with the region drain's entry driver.
  char Route(uint64_t lba, uint32_t count) {
    g_toOwn.clear(), g_toPartner.clear();
    Request* request = NewRequest(1, lba, count);
    TV_RegionHoldEntryDriver(request->ioc());
    if (!g_toOwn.empty()) return 'o';
    if (!g_toPartner.empty()) return 'p';
    if (array->HeldIoTail == request->ioc()) return 'h';
    return '?';
  }
  TV_TRANSFORM_STRUCT region = Region(1000, 100);
  TV_CoreLogicalDevice* array = nullptr;
  TV_CoreLogicalDevice* partner = nullptr;
};

TEST_F(RegionDrainTest, HoldBoundaries) {
  struct Case {
    const char* name;
    uint64_t start;
    uint32_t size, taskKind;
    uint64_t lba;
    uint32_t count;
    char expected;
  } cases[] = {
      {"ends one sector before", 1000, 100, TV_TASK_TRANSFORM, 990, 10, 'o'},
      {"ends on the start", 1000, 100, TV_TASK_TRANSFORM, 990, 11, 'h'},
      {"last sector of the region", 1000, 100, TV_TASK_TRANSFORM, 1099, 1, 'h'},
      {"covers the region", 1000, 100, TV_TASK_TRANSFORM, 900, 400, 'h'},
      {"just past the region", 1000, 100, TV_TASK_TRANSFORM, 1100, 8, 'p'},
      {"whole array", 1000, 0xFFFFFFFF, TV_TASK_TRANSFORM, 0, 1, 'h'},
      {"no region", 1000, 0, TV_TASK_TRANSFORM, 1000, 8, 'p'},
      {"no region, below it", 1000, 0, TV_TASK_TRANSFORM, 0, 8, 'o'},
      {"region beyond the capacity", 0x900000, 100, TV_TASK_TRANSFORM, 0, 8, 'p'},
      {"copy stays on its layout", 1000, 100, TV_TASK_COPY, 5000, 8, 'o'},
  };
  for (const Case& c : cases) {
    region = Region(c.start, c.size);
    array->TaskKind = c.taskKind;
    EXPECT_EQ(Route(c.lba, c.count), c.expected) << c.name;
  }
}

TEST_F(RegionDrainTest, EmptyRegionComesBackAtOnce) {
  TV_IOC* drainIoc = DrainRequester(1);
  TV_StartRegionDrain(drainIoc);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_RegionHoldEntryDriver);
  EXPECT_EQ(TV_DriverTable[1].ExitDriver, TV_DrainRegionExitDriver);
  EXPECT_EQ(array->TaskFlags & TV_TASKF_REGION_DRAINED, TV_TASKF_REGION_DRAINED);
  EXPECT_EQ(array->pDrainIoc, nullptr);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{drainIoc});
}

TEST_F(RegionDrainTest, CountsWhatOverlapsAndReleasesWhatItHeld) {
  // Held by the whole-device drain before the task: handed on again by the region drain.
  Request* heldInside = NewRequest(1, 1010, 4);
  Request* heldBelow = NewRequest(1, 10, 4);
  TV_HoldEntryDriver(heldInside->ioc());
  TV_HoldEntryDriver(heldBelow->ioc());
  Request* overlapping[3] = {Tracked(1, 1050, 8), Tracked(1, 990, 11), Tracked(1, 0, 5000)};
  Request* outside = Tracked(1, 2000, 8);
  TV_IOC* drainIoc = DrainRequester(1);
  TV_StartRegionDrain(drainIoc);
  EXPECT_EQ(array->RegionDrainCount, 3u);
  EXPECT_EQ(g_toOwn, std::vector<TV_IOC*>{heldBelow->ioc()});
  EXPECT_EQ(array->HeldIoHead, heldInside->ioc());
  EXPECT_EQ(array->HeldIoCount, 1u);

  TV_IOC* metadata = TV_PopIoc(nullptr);  // the task's own IO: not counted
  metadata->Handle = 1;
  metadata->Lba = 1000;
  metadata->SectorCount = 8;
  metadata->Flags2 = TV_IOC2_TASK_METADATA;
  metadata->Callback = RecordRun;
  TV_DrainRegionExitDriver(metadata);
  Exit(outside);
  Exit(overlapping[0]);
  Exit(overlapping[1]);
  EXPECT_EQ(array->RegionDrainCount, 1u);
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{metadata});
  Exit(overlapping[2]);
  EXPECT_EQ(g_ran, (std::vector<TV_IOC*>{metadata, drainIoc}));
  EXPECT_EQ(array->TaskFlags & TV_TASKF_REGION_DRAINED, TV_TASKF_REGION_DRAINED);
  Exit(Tracked(1, 1020, 1));
  EXPECT_NE(host.log.find("TV_DrainRegionExitDriver: RegionStartedIo = 0 *************"), std::string::npos);

  // The release hands the held request to the row's entry driver, which holds it while it
  // overlaps the region and passes it on once the task has moved on.
  g_toOwn.clear();
  TV_ReleaseRegionDrain(drainIoc);
  EXPECT_EQ(array->HeldIoHead, heldInside->ioc());
  region = Region(3000, 100);
  TV_ReleaseRegionDrain(drainIoc);
  EXPECT_EQ(g_toOwn, std::vector<TV_IOC*>{heldInside->ioc()});
  EXPECT_EQ(array->HeldIoHead, nullptr);
  EXPECT_EQ(array->AsideIoHead, nullptr);
}

TEST_F(RegionDrainTest, WholeArrayRegionCountsToThePartnersCapacity) {
  region = Region(0, 0xFFFFFFFF);
  Tracked(1, partner->Capacity - 1, 1);
  Tracked(1, partner->Capacity, 1);
  TV_StartRegionDrain(DrainRequester(1));
  EXPECT_EQ(array->RegionDrainCount, 1u);
}

TEST_F(RegionDrainTest, FastPathRequestsOfTheRegionAreCountedAndHeld) {
  SetNVMeMembers(TV_CoreLogicalDeviceTable[1], true);
  array->NVMeRegionStart = 1000;
  array->NVMeRegionSize = 100;
  Request* inside = NewRequest(1, 1000, 8);
  Request* beside = NewRequest(1, 0, 8);
  TV_TrackIocNVMe(inside->ioc());
  TV_TrackIocNVMe(beside->ioc());
  TV_IOC* drainIoc = DrainRequester(1);
  TV_StartRegionDrain(drainIoc);
  EXPECT_EQ(array->RegionDrainCount, 1u);
  EXPECT_EQ(TV_DriverTable[1].NVMeEntryDriver, TV_RegionHoldEntryDriverLocked);
  Request* arriving = NewRequest(1, 1090, 20);
  Request* elsewhere = NewRequest(1, 5000, 8);
  TV_DriverTable[1].NVMeEntryDriver(arriving->ioc());
  TV_DriverTable[1].NVMeEntryDriver(elsewhere->ioc());
  EXPECT_EQ(array->HeldIoHead, arriving->ioc());
  EXPECT_EQ(elsewhere->completions, 1);  // passed on to the NVMe path
  TV_DriverTable[1].NVMeExitDriver(beside->ioc());
  EXPECT_TRUE(g_ran.empty());
  TV_DriverTable[1].NVMeExitDriver(inside->ioc());
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{drainIoc});
  EXPECT_EQ(array->TaskFlags & TV_TASKF_REGION_DRAINED, TV_TASKF_REGION_DRAINED);
  TV_ReleaseRegionDrain(drainIoc);
  EXPECT_EQ(DeferredIocs().size(), 1u);
}

}  // namespace
}  // namespace tvtest

// ---- Steps on a drained array ----------------------------------------------------------------------

namespace tvtest {
namespace {

class DrainStepTest : public DrainTest {
 protected:
  // A request block whose word at offset 28 is the step's new value.
  const void* Word(uint32_t value) {
    std::memset(block, 0, sizeof block);
    std::memcpy(block + 28, &value, sizeof value);
    return block;
  }
  void RunLoop() { TV_RunCallbackReadyQueue(); }
  std::vector<uint16_t> Codes() const {
    std::vector<uint16_t> codes;
    for (const PostedEvent& e : host.events) codes.push_back(e.code);
    return codes;
  }
  uint8_t block[64];
};

// The preferred element of a mirror: the elements per span is the last accepted value. Requests in
// flight are waited for, the ones that arrive meanwhile are held and complete afterwards in arrival
// order; a refused element releases them the same way.
TEST_F(DrainStepTest, PreferredElementWaitsForTheRequestsInFlightAndReleasesTheHeldOnes) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_MIRRORED, 1, 2);
  Request* inFlight = Tracked(1, 100, 8);
  TV_IOC* ioc = DrainRequester(1);
  TV_SetPreferElement(ioc, Word(2));
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver);
  Request* held[2] = {NewRequest(1, 0, 8), NewRequest(1, 4000, 8)};
  Enter(held[0]);
  Enter(held[1]);
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty()) << "the request in flight is waited for";
  EXPECT_EQ(array->HeldIoCount, 2u);
  Exit(inFlight);
  RunLoop();
  ASSERT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(ioc->State, 77u) << "the caller's own state back";
  EXPECT_EQ(array->PreferredReadCopy, 2u);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver);
  EXPECT_EQ(g_completed, (std::vector<TV_IOC*>{inFlight->ioc(), held[0]->ioc(), held[1]->ioc()}))
      << "the held requests after the one in flight, in arrival order";

  g_ran.clear();
  TV_SetPreferElement(ioc, Word(3));
  RunLoop();
  ASSERT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(ioc->Status, TV_STATUS_INVALID_REQUEST);
  EXPECT_EQ(array->PreferredReadCopy, 2u);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "the drivers back after a refusal too";
  EXPECT_NE(host.log.find("TV_SetPreferElement: invalid element 3"), std::string::npos);
  TV_FreeIoc(ioc);
}

// A rescan during an NVMe recovery holds every array without a drain while its scan renumbers the
// disks. A step that drains an array meanwhile (a host's flush) finds it held and leaves the hold
// to the rescan: lifting it would let requests reach disks by their old numbers. The rescan's
// release then restarts what was held, in arrival order.
TEST_F(DrainStepTest, AStepOnAnArrayHeldByARescanLeavesTheHoldToTheRescan) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_MIRRORED, 1, 2);
  MakeArray(2, TV_LEVEL_STRIPED, 1, 2);
  Request* before = NewRequest(1, 0, 8);
  TV_HoldAllLogicalDevices();
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver);
  EXPECT_EQ(TV_DriverTable[2].EntryDriver, TV_HoldEntryDriver);
  Enter(before);
  TV_IOC* ioc = DrainRequester(1);
  TV_SetPreferElement(ioc, Word(2));
  Request* after = NewRequest(1, 4000, 8);
  Enter(after);
  RunLoop();
  EXPECT_TRUE(g_completed.empty());
  EXPECT_EQ(array->HeldIoCount, 2u);
  ASSERT_EQ(g_ran, std::vector<TV_IOC*>{ioc}) << "the step is done on the held array";
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "the rescan's hold stays";
  EXPECT_EQ(array->PreferredReadCopy, 2u);
  TV_ReleaseAllDrainQueue();
  RunLoop();
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver);
  EXPECT_NE(TV_DriverTable[2].EntryDriver, TV_HoldEntryDriver);
  EXPECT_EQ(g_completed, (std::vector<TV_IOC*>{before->ioc(), after->ioc()}));
  EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
  TV_FreeIoc(ioc);
}

// The option word names in its upper half the bits to clear and reports the scan bit's new value.
TEST_F(DrainStepTest, OptionWordSetsAndClearsBitsAndReportsTheScanBit) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  struct Case {
    uint32_t word, before, after;
    std::vector<uint16_t> codes;
  };
  const Case cases[] = {
      {0x04000400, 0x1, 0x04000401, {1117}},
      {0x04000000, 0x401, 0x04000001, {1116}},  // the report bit's own upper half clears the scan bit
      {0x02000200, 0x1, 0x02000201, {1135}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    array->ArrayFlags = c.before;
    host.events.clear();
    g_ran.clear();
    TV_IOC* ioc = DrainRequester(1);
    TV_SetLogicalOptions(ioc, Word(c.word));
    RunLoop();
    ASSERT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
    EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
    EXPECT_EQ(array->ArrayFlags, c.after);
    EXPECT_EQ(Codes(), c.codes);
    TV_FreeIoc(ioc);
  }
}

// Settings refuse an array with a task (40) and a handle without array (29) and change nothing.
TEST_F(DrainStepTest, SettingsRefuseAnArrayWithATaskAndNoArray) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_MIRRORED, 1, 2);
  array->TaskKind = TV_TASK_CHECK;
  array->CacheSetting = 5;
  TV_IOC* ioc = DrainRequester(1);
  TV_SetLogicalCachePolicy(ioc, Word(0x40000000));
  EXPECT_EQ(ioc->Status, TV_STATUS_TASK_ACTIVE);
  EXPECT_EQ(array->CacheSetting, 5u);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver);
  ioc->DeviceKey = ioc->Handle = 9;
  TV_SetLogicalCachePolicy(ioc, Word(0x40000000));
  EXPECT_EQ(ioc->Status, TV_STATUS_REFUSED);
  array->TaskKind = 0;
  ioc->DeviceKey = ioc->Handle = 1;
  TV_SetLogicalCachePolicy(ioc, Word(0x40000000));
  RunLoop();
  EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(array->CacheSetting, 0x40000000u);
  TV_FreeIoc(ioc);
}

// An offline array is brought back without a drain (nothing of it can be in flight): the marks of
// its present disks are cleared and its drivers reinstalled.
TEST_F(DrainStepTest, ForceOnlineOfAnOfflineArrayNeedsNoDrain) {
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  for (uint32_t e = 0; e < 3; e++) AddDisk(DiskIdOf(1, e), static_cast<uint16_t>(0x100 + e), 9);
  array->SpanTable[0][0].Flags |= TV_ELEMENT_FAILED;
  array->SpanTable[0][1].Flags |= TV_ELEMENT_OFFLINE;
  TV_ValidateLogicalDevice(array, 0, 0, 0);
  TV_LdSelectIoDispatch(1);
  ASSERT_EQ(array->State, TV_LD_OFFLINE);
  ASSERT_EQ(TV_DriverTable[1].EntryDriver, TV_FailIoDriver);
  TV_IOC* ioc = DrainRequester(1);
  TV_ForceLogicalOnline(ioc);
  RunLoop();
  ASSERT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(array->TaskFlags & (TV_TASKF_DRAINING | TV_TASKF_DRAINED), 0u) << "no drain";
  EXPECT_EQ(array->SpanTable[0][0].Flags & TV_ELEMENT_MISSING_MASK, 0u);
  EXPECT_EQ(array->SpanTable[0][1].Flags & TV_ELEMENT_MISSING_MASK, 0u);
  EXPECT_NE(array->State, TV_LD_OFFLINE);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_FailIoDriver);

  // A normal array has nothing to bring back; one whose disks are gone stays offline: 3.
  g_ran.clear();
  TV_ForceLogicalOnline(ioc);
  EXPECT_EQ(ioc->Status, TV_STATUS_SUCCESS);
  TV_CoreLogicalDevice* lost = MakeArray(2, TV_LEVEL_STRIPED, 1, 3);
  for (uint32_t e = 0; e < 2; e++) {  // disks the configuration no longer finds
    lost->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
    lost->SpanTable[0][e].Key.DeviceId = 0x999000 + e;
  }
  TV_ValidateLogicalDevice(lost, 0, 0, 0);
  ioc->DeviceKey = ioc->Handle = 2;
  TV_ForceLogicalOnline(ioc);
  RunLoop();
  EXPECT_EQ(ioc->Status, TV_STATUS_FAILED);
  TV_FreeIoc(ioc);
}

}  // namespace
}  // namespace tvtest
