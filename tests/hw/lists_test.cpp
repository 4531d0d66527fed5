// The controller layer's IOC lists: each list's drain rule, the retry lists' limits, the command
// age across a rebase or wrap of the millisecond count, and the NVMe time-out scan.
#include <cstring>

#include "hw_fixture.h"
#include "tv/events.h"
#include "tv/array_drivers.h"
#include "tv/drivers.h"
#include "tv/init.h"
#include "tv/logical_device.h"

namespace hwtest {
namespace {

// Globals rather than fixture members, because the lists take plain function pointers that cannot
// capture. They outlive a test, so SetUp clears them.
std::vector<TV_IOC*> g_order, g_continued;
void Note(TV_IOC* ioc) { g_order.push_back(ioc); }
void NoteContinued(TV_IOC* ioc) { g_continued.push_back(ioc); }

constexpr ULONG kNVMeTag = 0x654D564E;  // "NVMe"

class Lists : public HwServer {
 protected:
  // The order matters: Boot creates the extensions that FillNvme writes into, and the NVMe record
  // has to be filled before the controllers are started.
  void SetUp() override {
    HwServer::SetUp();
    g_order.clear();
    g_continued.clear();
    Boot("hwsata name=s primary=1\nhwnvme name=n\nhwdrive controller=s port=0 sectors=64 serial=S\n");
    FillNvme("n", "NV", 1, 1);
    Run([] { TV_HW_CMN_StartControllers(); });
  }
  NVMeDeviceExtension& nvme() { return Ext("n")->nvme; }
  // An IOC parked for reissue as the NVMe submission parks it: pool copies of command and PRPs.
  void Park(TestIoc& ioc) {
    // The copies come from extension "n", so whoever ends the IOC must give them back to that same
    // extension. The drains do this when they complete an IOC; a test that abandons a parked IOC
    // frees them itself.
    ioc->pHwNVMe = &nvme();
    StorPortAllocatePool(Ext("n"), 64, kNVMeTag, &ioc->pHwCommand);
    StorPortAllocatePool(Ext("n"), 2048, kNVMeTag, &ioc->pHwPrpList);
    ioc->HwPrpCount = 1;
  }
  // One timer pass: the drain runs at DISPATCH_LEVEL, then the loop runs until idle so that
  // completions sent through the done list's DPC have arrived before the caller checks them.
  void Tick(void (*drain)(void)) {
    Run(drain, DISPATCH_LEVEL);
    RunUntilIdle();
  }
};

TEST_F(Lists, OnePerPassDpcsDrainEveryEntryInOrder) {
  // Each IOC keeps one stored continuation: the two lists get IOCs of their own.
  std::vector<std::unique_ptr<TestIoc>> iocs, others;
  for (int i = 0; i < 5; i++) {
    iocs.push_back(std::make_unique<TestIoc>());
    others.push_back(std::make_unique<TestIoc>());
  }
  // There are fewer DPC requests than entries (two for one list, one for the other, five entries
  // each), so all ten callbacks run only if draining carries on without a further request.
  Run([&] {
    for (auto& ioc : iocs) TV_HW_CMN_QueueDone(ioc->get(), Note);
    TV_HW_CMN_Adapter.IssueDoneListDpc();
    TV_HW_CMN_Adapter.IssueDoneListDpc();  // coalesces with the first
    for (auto& ioc : others) TV_HW_CMN_QueueContinuationDpc(ioc->get(), NoteContinued);
    TV_HW_CMN_IssueContinuationDpc();
  }, DISPATCH_LEVEL);
  RunUntilIdle();
  ASSERT_EQ(g_order.size(), 5u);
  ASSERT_EQ(g_continued.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(g_order[i], iocs[i]->get()) << i;
    EXPECT_EQ(g_continued[i], others[i]->get()) << i;
  }
  EXPECT_EQ(TV_HW_CMN_DoneList.Head, nullptr);
  EXPECT_EQ(TV_HW_CMN_ContinuationDpcList.Head, nullptr);
}

TEST_F(Lists, AnIocCanSitOnTheDoneListAndAnotherListAtOnce) {
  TestIoc ioc(IocKind::Top);
  Run([&] {
    // Queued on both lists before either drains. If the lists shared one link field, the second
    // queueing would overwrite the first.
    TV_HW_CMN_QueuePolled(ioc.get());
    TV_HW_CMN_QueueDone(ioc.get(), Note);
    TV_HW_CMN_Adapter.IssueDoneListDpc();
  }, DISPATCH_LEVEL);
  RunUntilIdle();
  // Note only records the IOC and does not complete it, so it is still waiting on the polled list
  // here.
  EXPECT_EQ(g_order.size(), 1u);
  Run([] { TV_HW_CMN_RunPolledList(); }, DISPATCH_LEVEL);
  EXPECT_EQ(ioc.completions, 1u);
}

TEST_F(Lists, TheCompletionListRunsWhatWasQueuedBeforeTheDrain) {
  TestIoc a, b;
  // Static, because a lambda that converts to a plain function pointer cannot capture a local.
  static TestIoc* s_a;
  s_a = &a;
  Run([&] {
    TV_HW_CMN_QueueCompletion(a.get(), [](TV_IOC* ioc) {
      Note(ioc);
      // Requeued from inside the drain, with Note as the callback, so it comes back just once.
      if (g_order.size() == 1) TV_HW_CMN_QueueCompletion(s_a->get(), Note);  // comes back later
    });
    TV_HW_CMN_QueueCompletion(b.get(), Note);
    TV_HW_CMN_DrainCompletions();
  }, DISPATCH_LEVEL);
  // The drain stops at what it found at its start: a's second entry waits for the next call. A
  // drain that ran until the list was empty would give a, b, a here and could spin on a callback
  // that keeps requeueing.
  EXPECT_EQ(g_order, (std::vector<TV_IOC*>{a.get(), b.get()}));
  Run([] { TV_HW_CMN_DrainCompletions(); }, DISPATCH_LEVEL);
  EXPECT_EQ(g_order, (std::vector<TV_IOC*>{a.get(), b.get(), a.get()}));
}

// An entry driver that completes and frees its IOC before returning; it notes whether it ran
// under the interrupt lock, as every entry into the serialised core must.
std::vector<uint32_t> g_entered;
std::vector<bool> g_enteredLocked;
// The IOC is gone when this returns, so the drain must read everything it needs, such as the
// handle and path flags, before the call. The level is sampled too: above DISPATCH_LEVEL counts as
// holding the interrupt lock.
void FreeingEntryDriver(TV_IOC* ioc) {
  g_entered.push_back(ioc->Handle);
  g_enteredLocked.push_back(KeGetCurrentIrql() > DISPATCH_LEVEL);
  delete[] reinterpret_cast<uint8_t*>(ioc->pCallArgs);
}

TEST_F(Lists, TheDeferredDrainEntersUnderTheInterruptLockAndLowersTheCountItWasQueuedWith) {
  auto* ld = new TV_CoreLogicalDevice{};
  // One count for each of the two IOCs queued for handle 5 below. Those differ only in PathFlags,
  // so both counts reach 0 only if each IOC lowers its own.
  ld->DeferredDrainCount = 1;
  ld->DeferredCopyCount = 1;
  TV_CoreLogicalDeviceTable[5] = ld;
  TV_DriverTable[5].EntryDriver = FreeingEntryDriver;
  TV_DriverTable[6].EntryDriver = nullptr;
  g_entered.clear();
  g_enteredLocked.clear();
  // The IOC must start on a 16-byte boundary, which new[] on bytes need not give. The 16 spare
  // bytes leave room for the shift, and pCallArgs keeps the unshifted address, the only one
  // delete[] accepts.
  auto heapIoc = [](uint16_t handle, uint32_t pathFlags) {
    auto* memory = new uint8_t[sizeof(TV_IOC) + 16];
    void* p = memory;
    size_t space = sizeof(TV_IOC) + 16;
    TV_IOC* ioc = new (std::align(16, sizeof(TV_IOC), p, space)) TV_IOC{};
    ioc->Signature = TV_IOC_SIGNATURE;
    ioc->Handle = handle;
    ioc->PathFlags = pathFlags;
    ioc->pCallArgs = memory;
    ioc->Callback = [](TV_IOC* done) {
      // The offset keeps completions apart from handles in the same vector: status 25 is recorded
      // as 1025, while an entry driver records 5.
      g_entered.push_back(1000 + done->Status);
      delete[] reinterpret_cast<uint8_t*>(done->pCallArgs);
    };
    return ioc;
  };
  Run([&] {
    TV_HW_CMN_QueueDeferredIo(heapIoc(5, TV_PATH_RESTARTED));
    TV_HW_CMN_QueueDeferredIo(heapIoc(5, TV_PATH_NVME_POOL));
    TV_HW_CMN_QueueDeferredIo(heapIoc(6, 0));  // no driver row: failed with 25
    TV_HW_CMN_IssueDeferredIoDpc();
  }, DISPATCH_LEVEL);
  // Issuing the DPC only requests it; no entry driver may run in the queueing caller's context.
  EXPECT_TRUE(g_entered.empty());
  RunUntilIdle();
  EXPECT_EQ(g_entered, (std::vector<uint32_t>{5, 5, 1025}));
  // Two notes for three IOCs, since the failed one ends in its Callback, which does not record the
  // level.
  EXPECT_EQ(g_enteredLocked, (std::vector<bool>{true, true})) << "the entry drivers run under the interrupt lock";
  EXPECT_EQ(ld->DeferredDrainCount, 0);
  EXPECT_EQ(ld->DeferredCopyCount, 0);
  // The tables are global, so the rows go back to the failing driver and the device pointer is
  // cleared before the device is deleted.
  TV_CoreLogicalDeviceTable[5] = nullptr;
  TV_DriverTable[5].EntryDriver = TV_DriverTable[6].EntryDriver = TV_FailIoDriver;
  delete ld;
}

struct RetryCase {
  const char* name;
  void (*queue)(TV_IOC*);
  void (*drain)(void);
  // Index into the IOC's HwRetries, which counts separately for each list.
  uint32_t list;
  unsigned reissues;  // passes that reissue before the IOC is given up
  uint32_t finalStatus;
  bool event1167;
};

TEST_F(Lists, RetryListsReissueUpToTheirLimitsThenGiveUp) {
  const RetryCase cases[] = {
      {"A: once, then its own status", TV_HW_CMN_QueueRetryA, TV_TimedoutIoActivateCallback, TV_HW_RETRY_A, 1, 37,
       false},
      {"B: once, then its status and 1167", TV_HW_CMN_QueueRetryB, TV_HW_CMN_ReissueRetryListB, TV_HW_RETRY_B, 1, 37,
       true},
      {"C: thirty times, then 25 and 1167", TV_HW_CMN_QueueRetryC, TV_HW_CMN_ReissueRetryListC, TV_HW_RETRY_C, 30, 25,
       true},
  };
  // The record was never started: a reissue never finds a free command entry.
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewinds the event ring so that RingEvents returns this case's events alone.
    TV_EventRingIndex = 0;
    TestIoc ioc(IocKind::Core, 2);
    // A status unlike 25, to show whether giving up keeps the IOC's own status (A and B) or
    // replaces it (C).
    ioc->Status = 37;
    Park(ioc);
    Run([&] { c.queue(ioc.get()); }, DISPATCH_LEVEL);
    // Each pass counts one reissue and the IOC returns to its list. For C, 30 passes bring the
    // count to 30 with no completion; the 31st leaves it at 30 and completes the IOC with 25.
    for (unsigned pass = 0; pass < c.reissues; pass++) Tick(c.drain);
    EXPECT_EQ(ioc->HwRetries[c.list], c.reissues);
    EXPECT_EQ(ioc.completions, 0u);
    Tick(c.drain);
    EXPECT_EQ(ioc->HwRetries[c.list], c.reissues);
    EXPECT_EQ(ioc.completions, 1u) << "through the done list";
    EXPECT_EQ(ioc.completed_status, c.finalStatus);
    // Giving up also releases the pool copies and clears both pointers.
    EXPECT_EQ(ioc->pHwCommand, nullptr);
    EXPECT_EQ(ioc->pHwPrpList, nullptr);
    std::vector<RingEvent> expected;
    if (c.event1167) expected.push_back({1167, 1, 0});
    EXPECT_EQ(RingEvents(), expected);
  }
}

TEST_F(Lists, ListCWaitsUncountedWhileAResetIsPendingAndKeepsItsOrder) {
  TestIoc a(IocKind::Core, 2), b(IocKind::Core, 2);
  Park(a);
  Park(b);
  Run([&] {
    TV_HW_CMN_QueueRetryC(a.get());
    TV_HW_CMN_QueueRetryC(b.get());
  }, DISPATCH_LEVEL);
  nvme().ResetPending = 1;
  // Forty passes exceed list C's limit of 30, so if waiting were counted both IOCs would have been
  // given up by now.
  for (int i = 0; i < 40; i++) Tick(TV_HW_CMN_ReissueRetryListC);
  EXPECT_EQ(a->HwRetries[TV_HW_RETRY_C], 0);
  EXPECT_EQ(b->HwRetries[TV_HW_RETRY_C], 0);
  nvme().ResetPending = 0;
  Tick(TV_HW_CMN_ReissueRetryListC);
  EXPECT_EQ(a->HwRetries[TV_HW_RETRY_C], 1);
  EXPECT_EQ(b->HwRetries[TV_HW_RETRY_C], 1);
  // Both went back in the order they were taken, a before b, so a retry does not reorder commands.
  EXPECT_EQ(TV_HW_CMN_RetryListC.Head, a.get());
  EXPECT_EQ(TV_HW_CMN_RetryListC.Tail, b.get());
  EXPECT_EQ(a.completions + b.completions, 0u);
  // Not completed: the list gives the pool copies back when the test ends the IOCs.
  for (TestIoc* ioc : {&a, &b}) {
    StorPortFreePool(Ext("n"), (*ioc)->pHwCommand);
    StorPortFreePool(Ext("n"), (*ioc)->pHwPrpList);
  }
  // The IOCs are locals, so the global list must let go of them before they are destroyed.
  TV_HW_CMN_RetryListC.Head = TV_HW_CMN_RetryListC.Tail = nullptr;
}

TEST_F(Lists, ParkedCommandsOfARemovedDeviceCompleteWithFortyTwo) {
  for (void (*drain)(void) : {TV_TimedoutIoActivateCallback, TV_HW_CMN_ReissueRetryListB, TV_HW_CMN_ReissueRetryListC}) {
    TestIoc core(IocKind::Core, 2), top(IocKind::Top, 2);
    Park(core);
    Park(top);
    // Reads from a PCI device that is gone return all ones, which is how the drain recognises the
    // removal.
    Nvme("n")->vs = 0xFFFFFFFF;
    Run([&] {
      void (*queue)(TV_IOC*) = drain == TV_TimedoutIoActivateCallback ? TV_HW_CMN_QueueRetryA
                               : drain == TV_HW_CMN_ReissueRetryListB ? TV_HW_CMN_QueueRetryB
                                                                      : TV_HW_CMN_QueueRetryC;
      queue(core.get());
      queue(top.get());
      // Drained in the same run as the queueing, so the checks below see the state before any DPC
      // can deliver the core IOC's completion.
      drain();
      EXPECT_EQ(top.completions, 1u) << "a top IOC completes at once";
      EXPECT_EQ(core.completions, 0u) << "a core IOC completes through the done list";
    }, DISPATCH_LEVEL);
    RunUntilIdle();
    EXPECT_EQ(core.completed_status, 42u);
    EXPECT_EQ(top.completed_status, 42u);
    // Removal is noticed before a reissue is counted on any of the lists.
    EXPECT_EQ(core->HwRetries[0] + core->HwRetries[1] + core->HwRetries[2], 0);
    Nvme("n")->vs = 0x00010300;
    Ext("n")->nvme.Shutdown = 0;
  }
}

TEST(CommandAge, IsRightAcrossARebaseAndAPlainWrap) {
  struct Case {
    const char* name;
    uint32_t rebaseFrom, now, stamp, age;
  };
  // A stamp from before the rebase is aged in two parts: 0xFFFFF00C - 0xFFFFF000 = 12 up to the
  // rebase, plus 30 since, gives 42. In the last case the stamp lies above the old rebase point,
  // so plain 32-bit subtraction applies: 0x100 up to the wrap plus 100 is 0x164.
  const Case cases[] = {
      {"no wrap", 0, 5000, 0, 5000},
      {"stamp equals the count", 0, 77, 77, 0},
      {"rebased at the first count past 0xFFFFF000", 0xFFFFF00Cu, 30, 0xFFFFF000u, 42},
      {"rebased later than 0xFFFFF000", 0xFFFFF800u, 60, 0xFFFFF700u, 0x13C},
      {"a plain 32-bit wrap", 0, 100, 0xFFFFFF00u, 0x164},
      {"a plain wrap after an old rebase", 0xFFFFF00Cu, 100, 0xFFFFFF00u, 0x164},
  };
  for (const Case& c : cases) {
    TV_TimerRebaseFrom = c.rebaseFrom;
    TV_TimerNowMs = c.now;
    EXPECT_EQ(TV_HW_CMN_StampAge(c.stamp), c.age) << c.name;
  }
  TV_TimerRebaseFrom = TV_TimerNowMs = 0;
}

TEST_F(Lists, TheTimeOutScanResetsForACommandPendingOverFiveSeconds) {
  NVMeSubQueueInfo queues[3] = {};
  nvme().pSubQueueInfo = queues;
  nvme().IoSubQueuesAllocated = 2;
  nvme().ActiveProcessors = 2;
  TestIoc oldest(IocKind::Core, 2);
  oldest->HwStartStamp = 1000;
  // The command waits at index 2 with two queues allocated, so a scan that stopped at index 1
  // would miss it.
  queues[2].pPendingHead = queues[2].pPendingTail = oldest.get();
  void* priv = Ctrl("n")->pControllerPrivate;
  auto scan = [&](uint32_t now) {
    TV_TimerNowMs = now;
    Run([&] { TV_HW_CMN_NvmeQueueTimeoutScan(priv); }, DISPATCH_LEVEL);
  };

  // The record is not running: the reset asked for finds nothing to do (the reset itself runs on
  // the emulated server's controllers).
  scan(6000);
  // The stamp is 1000, so 6000 gives an age of exactly 5000, and 6001 is the first count over the
  // limit.
  EXPECT_EQ(nvme().ResetRequested, 0u) << "5000 ms is not over the limit";
  // Three conditions that hold the reset off, each set alone at a count that is otherwise over the
  // limit and put back before the next. One check after them covers all three.
  TV_NVMeTimeoutChecksOff = 1;
  scan(6001);
  TV_NVMeTimeoutChecksOff = 0;
  TV_HW_CMN_DeviceRemovalPending = 1;
  scan(6001);
  TV_HW_CMN_DeviceRemovalPending = 0;
  Ctrl("n")->Devices[0].State = TV_HW_DRIVE_UNSUPPORTED;
  scan(6001);
  Ctrl("n")->Devices[0].State = TV_HW_DRIVE_USABLE;
  EXPECT_EQ(nvme().ResetRequested, 0u) << "held off";

  scan(6001);
  EXPECT_EQ(nvme().ResetRequested, 1u);
  EXPECT_EQ(nvme().ResetPending, 0u);
  // The queue array is on this test's stack, so the record must not keep pointing at it.
  nvme().pSubQueueInfo = nullptr;
}

}  // namespace
}  // namespace hwtest
