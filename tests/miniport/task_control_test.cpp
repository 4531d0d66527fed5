// Task control and the end of a task on model records: the waits between regions, the lookups
// over the array table, shutdown requests that only set flags and chain their IOC, the decision
// after a region, the target layout swapped into the slot or dropped, and the task-log sector
// written behind the target's capacity onto the first element's region start.
#include <gtest/gtest.h>

#include <cstring>

#include "store_rig.h"
#include "tv/array_drivers.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/config_packet.h"
#include "tv/tasks.h"

namespace {

using namespace store;

// Works on array records put into a task's state by hand, so each entry point can be called alone
// and judged by the flags, table slots and callback counts it leaves. TaskRig installs the arrays
// and GiveTask attaches what a running task would own: a target, a working record and the task
// fields on both records. Changes that go through the core's own calls run inside cfgtest::OnCore,
// and the checks follow in the test body. The log-sector test goes further and runs an IOC down to
// the member images, which it reads back. The array table, the pause switch and the callback
// counter are globals, so tests reset what they reuse.
TEST(TaskDelays, ByPriorityOnSataAndByRunningTasksOnNVMe) {
  // Neighbouring values pin the edges of the steps: 90 waits 420 ms and 91 waits 540, 10 waits 10
  // and 11 waits 20. A priority above 100 does not get the longest wait but 10 ms, as 0 does.
  const std::pair<uint32_t, uint32_t> priority[] = {{91, 540}, {100, 540}, {90, 420}, {55, 180}, {11, 20},
                                                    {10, 10},  {0, 10},    {101, 10}};
  for (auto [p, ms] : priority) EXPECT_EQ(TV_TaskPriorityDelay(p), ms) << "priority " << p;
  // The wait per task rises with the load as well: 5 tasks give 100 ms (20 each), 6 give 240 (40
  // each), 15 give 900 (60 each), 30 give 4800 (160 each) and 31 give 6200 (200 each).
  const std::pair<uint32_t, uint32_t> running[] = {{0, 0}, {5, 100}, {6, 240}, {15, 900}, {30, 4800}, {31, 6200}};
  for (auto [n, ms] : running) EXPECT_EQ(TV_TaskNVMeDelay(n), ms) << n << " tasks";
}

// Two mirrors on members 1-2 and 3-4, handles 1 and 2.
struct TaskRig {
  TaskRig() : rig(Options(4)) {
    MakeMembers(rig, {1, 2, 3, 4});
    for (uint32_t i = 0; i < 2; i++) {
      Plan plan;
      plan.handle = i + 1, plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {2 * i + 1, 2 * i + 2};
      arrays[i] = Install(rig, plan);
    }
  }
  // A target that is a copy of the array, as a check builds it, and a working record.
  TV_CoreLogicalDevice* GiveTask(TV_CoreLogicalDevice* array, uint32_t kind) {
    TV_CoreLogicalDevice* target = nullptr;
    cfgtest::OnCore(rig, [&] {
      target = TV_AllocLogicalDevice(1, 2, 1, 0);
      // Copied before the array gets its partner, working record and task state, so the target
      // starts from the plain array and the task fields are then set on both.
      TV_LdCopy(target, array);
      array->TransformPartner = target;
      array->pTransform = static_cast<TV_TRANSFORM_STRUCT*>(TV_MALLOC(sizeof(TV_TRANSFORM_STRUCT)));
      // Cleared by hand so that the fields no test sets, TaskPhase among them, start at 0.
      memset(array->pTransform, 0, sizeof(TV_TRANSFORM_STRUCT));
      array->pTransform->TaskKindOfStruct = kind;
      array->TaskKind = target->TaskKind = kind;
      array->TaskStatus = target->TaskStatus = TV_TASK_RUNNING;
      array->TaskMarker = target->TaskMarker = TV_TASK_RUNNING;
      array->TransformFlags = TV_TRANSFORM_UP;
      // Comes last, once the partner, the kind and TV_TRANSFORM_UP are in place; the log-sector
      // test keeps the same order.
      TV_InstallLogicalDeviceDrivers(array);
    });
    return target;
  }
  StoreRig rig;
  // Pointers taken at installation. A finished task puts its target into the slot, so after that
  // the live record must be read from TV_CoreLogicalDeviceTable.
  TV_CoreLogicalDevice* arrays[2] = {};
};

TEST(TaskLookups, RunningTasksOfUsableArraysAndTheOwnerOfACopyPair) {
  TaskRig r;
  EXPECT_EQ(TV_IsAnyTaskRunning(), 0u);
  r.arrays[1]->TaskMarker = TV_TASK_RUNNING;
  EXPECT_EQ(TV_IsAnyTaskRunning(), 1u);
  // The two copies are lost in different ways, one failed and one offline, so either flag has to
  // count as a lost copy.
  r.arrays[1]->SpanTable[0][0].Flags |= TV_ELEMENT_FAILED;
  r.arrays[1]->SpanTable[0][1].Flags |= TV_ELEMENT_OFFLINE;
  EXPECT_EQ(TV_IsAnyTaskRunning(), 0u) << "an array that lost every copy does not count";
  // Makes the array usable again, so the 0 expected next can only come from the scan marker.
  r.arrays[1]->SpanTable[0][0].Flags = r.arrays[1]->SpanTable[0][1].Flags = 0;
  r.arrays[1]->TaskMarker = TV_TASK_SCAN_RUNNING;
  EXPECT_EQ(TV_IsAnyTaskRunning(), 0u) << "the background scan is no task";

  TV_CoreLogicalDevice *a = r.arrays[0], *b = r.arrays[1];
  EXPECT_EQ(TV_GetTaskOwnerDevice(2), b);
  // Both records carry the same pair of ids, with a as the source and b as the target; handles 1
  // and 2 then both lead to a.
  a->CopySourceId = b->CopySourceId = a->Key.DeviceId;
  a->CopyTargetId = b->CopyTargetId = b->Key.DeviceId;
  EXPECT_EQ(TV_GetTaskOwnerDevice(2), a) << "the copy target's task is its source's";
  EXPECT_EQ(TV_GetTaskOwnerDevice(1), a);
  // Only b's side is broken while a still names both, and that is enough for handle 2 to lead back
  // to b itself.
  b->CopySourceId = 0x999;
  EXPECT_EQ(TV_GetTaskOwnerDevice(2), b) << "a pair that does not name each other";
  EXPECT_EQ(TV_GetTaskOwnerDevice(0), nullptr);
  a->CopySourceId = a->CopyTargetId = b->CopySourceId = b->CopyTargetId = 0;
}

int g_calledBack;
// Gives the IOC back itself, which is why neither Shutdown nor the tests free the requests they
// send.
void CalledBack(TV_IOC* ioc) {
  g_calledBack++;
  TV_FreeIoc(ioc);
}

void Shutdown(TaskRig& r, uint32_t handle, uint32_t keep, uint32_t* status = nullptr) {
  cfgtest::OnCore(r.rig, [&] {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    ioc->Callback = CalledBack;
    ioc->DeviceKey = handle;
    // Preset to success, so a refusal seen afterwards was written by the call.
    ioc->Status = TV_STATUS_SUCCESS;
    TV_ShutdownLogicalDeviceTask(ioc, keep);
    if (status) *status = ioc->Status;
  });
}

TEST(TaskShutdownRequests, SetFlagsAndWaitOnTheChainWhileATaskRuns) {
  TaskRig r;
  TV_CoreLogicalDevice* array = r.arrays[0];
  g_calledBack = 0;
  uint32_t status = 0;
  // Only handles 1 and 2 exist. A request for an unknown array is refused, yet its IOC is still
  // called back.
  Shutdown(r, 9, 0, &status);
  EXPECT_EQ(status, TV_STATUS_REFUSED);
  EXPECT_EQ(g_calledBack, 1);
  Shutdown(r, 1, 0);
  EXPECT_EQ(g_calledBack, 2) << "no task: called back at once";
  EXPECT_EQ(array->TaskFlags, TV_TASKF_SCAN_PAUSE);

  r.GiveTask(array, TV_TASK_CHECK);
  // Drops the scan pause left by the request before, so the flags read next come from the new one.
  array->TaskFlags = 0;
  Shutdown(r, 1, 1);
  EXPECT_EQ(array->TaskFlags & 0x4400, 0x4400u) << "shutdown, keeping the task log";
  ASSERT_NE(array->pShutdownChain, nullptr);
  // The second request queues behind the first through pWaitNext, so the count stays at 2.
  Shutdown(r, 1, 0);
  EXPECT_EQ(g_calledBack, 2) << "both wait for the task's end";
  ASSERT_NE(array->pShutdownChain->pWaitNext, nullptr);
  cfgtest::OnCore(r.rig, [&] {
    // Does by hand what the end of a task would do: both chained IOCs are called back, taking the
    // count from 2 to 4. The head is cleared because those IOCs have been given away.
    TV_ScheduleCallbackShutdownIoc(array->pShutdownChain);
    array->pShutdownChain = nullptr;
  });
  EXPECT_EQ(g_calledBack, 4);

  // A task waiting in its throttle delay while the core is paused answers at once and waits for
  // the restart.
  array->TaskFlags = 0;
  array->pTransform->TaskPhase = 2;
  TV_CorePaused = 1;
  Shutdown(r, 1, 0);
  TV_CorePaused = 0;
  EXPECT_EQ(g_calledBack, 5);
  // Under the mask 0x8400 only 0x8000 may be set; 0x400, which the running task got above, must
  // stay clear here.
  EXPECT_EQ(array->TaskFlags & 0x8400, 0x8000u);

  // The background scan: the request waits for the scan, not for a task.
  array->TaskMarker = TV_TASK_SCAN_RUNNING;
  Shutdown(r, 1, 0);
  EXPECT_EQ(g_calledBack, 5);
  EXPECT_NE(array->pShutdownChain, nullptr);
  // Flushes the waiting request so that its callback frees the IOC before the rig goes away.
  cfgtest::OnCore(r.rig, [&] {
    TV_ScheduleCallbackShutdownIoc(array->pShutdownChain);
    array->pShutdownChain = nullptr;
  });
}

TEST(TaskDecisions, AfterEachRegionByKind) {
  TaskRig r;
  TV_CoreLogicalDevice* array = r.arrays[0];
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_CONTINUE) << "no kind: goes on";
  array->TaskKind = TV_TASK_CHECK;
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_REMOVE) << "a check without target";
  TV_CoreLogicalDevice* target = r.GiveTask(array, TV_TASK_CHECK);
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_CONTINUE);
  target->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_STOP) << "a failed element stops a check";
  // The element is still failed here, so the critical state outranks the stop that the failed
  // element alone gave.
  target->State = TV_LD_CRITICAL;
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_REMOVE) << "a critical layout removes it";
  target->State = TV_LD_NORMAL;
  target->SpanTable[0][1].Flags = 0;
  // The target is still attached, but a copy needs a peer array and none is named, so it is
  // removed.
  array->TaskKind = TV_TASK_COPY;
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_REMOVE) << "a copy without peer";
  array->TaskKind = TV_TASK_TRANSFORM;
  // State was set back to normal above, so the target counts as offline through its element flags
  // alone. The same target stops a transform and removes a create.
  target->SpanTable[0][0].Flags = target->SpanTable[0][1].Flags = TV_ELEMENT_FAILED;
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_STOP) << "an offline target stops a transform";
  array->TaskKind = TV_TASK_CREATE;
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_REMOVE) << "an offline target removes a create";
  target->SpanTable[0][0].Flags = target->SpanTable[0][1].Flags = 0;
  EXPECT_EQ(TV_TaskContinueDecision(array), TV_TASK_CONTINUE);
}

// ---- The end of a task ------------------------------------------------------------------------

TEST(TaskEnd, AFinishedTaskSwapsItsTargetIntoTheSlotWithItsOptionBits) {
  struct Case {
    const char* name;
    uint32_t kind, before, after;
  } cases[] = {
      {"zero clears 0x200, keeps 0x10", TV_TASK_ZERO, 0x200 | 0x10, 0x10},
      {"check bitmap clears 0x4 and 0x100, keeps 0x10", TV_TASK_CHECK_BITMAP, 0x4 | 0x100 | 0x10, 0x10},
      {"check clears 0x10 and 0x100 without 0x4", TV_TASK_CHECK, 0x100 | 0x10, 0x0},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case, because the end of the task consumes the target and the working
    // record.
    TaskRig r;
    TV_CoreLogicalDevice* array = r.arrays[0];
    TV_CoreLogicalDevice* target = r.GiveTask(array, c.kind);
    // Both records get the same bits, so the result does not depend on which one the swap reads
    // them from.
    target->ArrayFlags = array->ArrayFlags = c.before;
    array->TaskFlags |= TV_TASKF_SCAN_PAUSE;  // a rescan's or a command's, which lifts it itself
    cfgtest::OnCore(r.rig, [&] {
      // Takes a log off the free stack, so the full count checked at the end proves that it was
      // returned.
      array->pTaskLog = TV_GetTaskLog();
      TV_TransformUpdateDriver(1, TV_STATUS_SUCCESS);
    });
    TV_CoreLogicalDevice* now = TV_CoreLogicalDeviceTable[1];
    ASSERT_EQ(now, target) << c.name;
    // The mask 0x314 is 0x200, 0x100, 0x10 and 0x4 together. A check bitmap starts with 0x114 and
    // must keep 0x10, while a plain check starts with 0x110 and must keep none.
    EXPECT_EQ(now->ArrayFlags & 0x314, c.after) << c.name;
    EXPECT_EQ(now->TaskKind, 0u) << c.name;
    EXPECT_EQ(now->TaskStatus, TV_TASK_COMPLETED) << c.name;
    EXPECT_EQ(now->TransformPartner, nullptr) << c.name;
    EXPECT_EQ(now->pTransform, nullptr) << c.name;
    EXPECT_EQ(now->pTaskLog, nullptr) << c.name;
    EXPECT_EQ(now->Key.DeviceHandle, 1u) << c.name;
    EXPECT_EQ(now->State, TV_LD_NORMAL) << c.name;
    EXPECT_EQ(now->TaskFlags, TV_TASKF_SCAN_PAUSE) << c.name << ": the scan's pause outlasts the task";
    EXPECT_EQ(TV_TaskLogFreeCount, TV_TaskLogMemoryMaxStackEntries) << c.name << ": the task log went back";
  }
}

// The pause a rescan's task shutdown set stays until the rescan lifts it: a scan region read while
// the rescan rebuilt the drive table went to a member by its old drive number and failed it.
TEST(TaskEnd, ARemovedTaskDropsItsTargetAndKeepsTheArray) {
  TaskRig r;
  TV_CoreLogicalDevice* array = r.arrays[0];
  r.GiveTask(array, TV_TASK_CHECK);
  array->TaskStatus = TV_TASK_REMOVED;
  array->TaskFlags |= TV_TASKF_SCAN_PAUSE | TV_TASKF_SHUTDOWN;
  cfgtest::OnCore(r.rig, [&] {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    ioc->DeviceKey = 1;
    ioc->Callback = CalledBack;
    g_calledBack = 0;
    TV_RemoveTransformUpdateDriver(ioc);
  });
  EXPECT_EQ(g_calledBack, 1);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1], array);
  EXPECT_EQ(array->TransformPartner, nullptr);
  EXPECT_EQ(array->pTransform, nullptr);
  EXPECT_EQ(array->TaskStatus, TV_TASK_REMOVED);
  EXPECT_EQ(array->TaskKind, 0u);
  // Compares the whole word: the shutdown bit has to be gone while the pause stays.
  EXPECT_EQ(array->TaskFlags, TV_TASKF_SCAN_PAUSE) << "the scan stays off till the pause is lifted";
  EXPECT_NE(array->Slots.MapDriver, nullptr) << "the level's map back";
}

// ---- The task-log sector ------------------------------------------------------------------------

void WriteDiskLog(TV_IOC* ioc) {
  // run() passes its choice in Flags, since the entry function takes nothing but the IOC. It is
  // moved to Flags2 first and Flags is then cleared, so the driver does not see it as a request
  // flag.
  ioc->Flags2 = ioc->Flags ? TV_IOC2_ZERO_DISK_LOG : 0;
  ioc->Flags = 0;
  TV_TransformDiskLogNextRegion(ioc);
}

// The parameter is the sector size in bytes.
class TaskLogSector : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TaskLogSector, TheImageGoesBehindTheTargetCapacityOntoTheFirstRegionStart) {
  const uint32_t sector = GetParam();
  StoreRig rig(Options(2, sector));
  MakeMembers(rig, {1, 2});
  Plan plan;
  plan.level = TV_LEVEL_MIRRORED, plan.perSpan = 2, plan.drives = {1, 2};
  TV_CoreLogicalDevice* array = Install(rig, plan);
  cfgtest::OnCore(rig, [&] {
    TV_LdSetLevelRoutines(array);
    TV_LdSelectIoDispatch(1);
    TV_CoreLogicalDevice* target = TV_AllocLogicalDevice(1, 2, 1, 0);
    TV_LdCopy(target, array);
    array->TransformPartner = target;
    array->TaskKind = target->TaskKind = TV_TASK_CHECK;
    array->TransformFlags = TV_TRANSFORM_UP;
    TV_InstallLogicalDeviceDrivers(array);
    array->pTransform = static_cast<TV_TRANSFORM_STRUCT*>(TV_MALLOC(sizeof(TV_TRANSFORM_STRUCT)));
    memset(array->pTransform, 0, sizeof(TV_TRANSFORM_STRUCT));
    array->pTransform->NextRegionStart = 0x12345;
    array->pTransform->NextRegionSectorCount = 0x800;
  });
  const uint64_t at = array->SpanTable[0][0].RegionStart;
  auto run = [&](uint32_t zero) {
    cfgtest::CoreIoc ioc(rig);
    ioc->DeviceKey = 1;
    ioc->Flags = zero;
    uint64_t buffer = 0;
    cfgtest::OnCore(rig, [&] { buffer = TV_CacheBufferStack[--TV_CacheBufferCount]; });  // a task's data buffer
    // A non-zero fill makes any byte the driver leaves unwritten show up in the checks of the
    // sector's tail and of the zeroed sector.
    memset(reinterpret_cast<void*>(buffer), 0xEE, TV_BUFFER_BYTES);
    ioc->SgList.Entries[0] = {buffer, TV_BUFFER_BYTES, 0};
    ioc->SgList.EntryCount = 1;
    ioc->SgList.BufferKind = TV_SGL_KIND_POOL;
    ioc->SgList.MemId = TV_MemoryAreas[TV_MEMCID_DATA].MemId;
    const uint32_t status = ioc.Run(WriteDiskLog);
    cfgtest::OnCore(rig, [&] { TV_PushCacheBuffer(buffer); });
    // The buffer is back on the stack by now, so the IOC must no longer refer to it.
    ioc->SgList.Entries[0] = {};
    ioc->SgList.EntryCount = 0;
    return status;
  };
  ASSERT_EQ(run(0), TV_STATUS_SUCCESS);
  const std::vector<uint8_t> on = Peek(rig, 1, at);
  EXPECT_EQ(rec::Get64(on.data() + 8), array->Key.DeviceId);
  EXPECT_EQ(rec::Get32(on.data() + 24), TV_TASK_CHECK);
  EXPECT_EQ(rec::Get64(on.data() + 28), 0x12345u);
  EXPECT_EQ(rec::Get32(on.data() + 52), 0x800u);
  EXPECT_EQ(rec::Get32(on.data() + 68), 1u) << "regions remain";
  // The checksum fills the first 8 bytes and covers the 96 after them, up to byte 103. The rest of
  // the sector, from byte 104, must be zero.
  EXPECT_EQ(rec::Get64(on.data()), rec::Checksum(on.data() + 8, 96));
  for (uint32_t i = 104; i < sector; i++) ASSERT_EQ(on[i], 0) << "byte " << i;
  EXPECT_EQ(Peek(rig, 2, at), on) << "a mirror write reaches both copies";
  ASSERT_EQ(run(1), TV_STATUS_SUCCESS);
  EXPECT_EQ(Peek(rig, 1, at), std::vector<uint8_t>(sector, 0)) << "the end of a task zeroes the sector";
  // No task end runs here, so the working record and the target are released by hand, and the
  // partner pointer is cleared only after the target it names is freed.
  cfgtest::OnCore(rig, [&] {
    TV_FreeLogicalTransformStruct(array);
    TV_FreeLogicalDevice(array->TransformPartner);
    array->TransformPartner = nullptr;
    array->TaskKind = 0;
  });
}

INSTANTIATE_TEST_SUITE_P(Sectors, TaskLogSector, ::testing::Values(512u, 4096u));

}  // namespace
