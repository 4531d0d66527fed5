// Restart and delete of controllers, and the removal of NVMe drives: state words, device records,
// the arrays that lose a member, and the events in the early ring.
#include <cstring>

#include "hw_fixture.h"
#include "tv/element_errors.h"
#include "tv/events.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/nvme_pools.h"

namespace hwtest {
namespace {

class ControllerLife : public HwServer {
 protected:
  void SetUp() override {
    HwServer::SetUp();
    Boot(
        "hwsata name=s0 primary=1\n"
        "hwsata name=s1\n"
        "hwnvme name=n\n"
        "hwdrive controller=s0 port=0 sectors=64 serial=S0\n"
        "hwdrive controller=s1 port=0 sectors=64 serial=S1\n");
    FillNvme("n", "NVX", 1, 1);
    Run([] { TV_HW_CMN_StartControllers(); });
    rec.calls.clear();
    TV_EventRingIndex = 0;
  }
};

TEST_F(ControllerLife, RestartMakesControllersActiveAndReinitialisesSata) {
  Ctrl("s1")->State = TV_HW_STATE_SATA_ADDED;
  Ctrl("n")->State = TV_HW_STATE_NVME_DELETED;
  Run([] {
    TV_HW_CMN_RestartController(1);
    TV_HW_CMN_RestartController(2);
    TV_HW_CMN_RestartController(71);
    TV_HW_CMN_RestartController(500);
  });
  EXPECT_EQ(Ctrl("s1")->State, TV_HW_STATE_ACTIVE);
  EXPECT_EQ(Ctrl("n")->State, TV_HW_STATE_ACTIVE);
  EXPECT_EQ(TV_HW_CMN_ControllerRestarted, 1u);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"Reinit 1", "EnableInterrupts 1 -1"}));
}

TEST_F(ControllerLife, DeletingOneControllerOrThePrimaryDeletesOneOrAll) {
  // One LED request waiting, its record and buffer from a small heap of the core.
  alignas(8) static uint8_t heap[4096];
  const TV_MallocPoolRecord saved = TV_MallocPool;
  TV_InitMallocPool(&TV_MallocPool, reinterpret_cast<uintptr_t>(heap), sizeof heap);
  auto* waiting = static_cast<TV_PendingLedWrite*>(TV_MALLOC(sizeof(TV_PendingLedWrite)));
  ASSERT_NE(waiting, nullptr);
  *waiting = {};
  waiting->Request = TV_MALLOC(1024);
  TV_PendingLedWriteQueue = {waiting, waiting};
  Run([this] { TV_HW_CMN_DeleteController(Ctrl("s1")); });
  EXPECT_EQ(Ctrl("s1")->State, TV_HW_STATE_SATA_ADDED);
  EXPECT_EQ(TV_AllControllerInfo[1], Ctrl("s1")) << "a SATA controller keeps its slot";
  EXPECT_EQ(Calls("DisableInterrupts 1 -1"), 1u);
  EXPECT_EQ(Ctrl("s0")->State, TV_HW_STATE_ACTIVE);

  Run([this] { TV_HW_CMN_DeleteController(Ctrl("n")); });
  EXPECT_EQ(Ctrl("n")->State, TV_HW_STATE_NVME_DELETED);
  EXPECT_EQ(TV_AllControllerInfo[2], nullptr) << "an NVMe controller gives its slot up";
  EXPECT_EQ(TV_PendingLedWriteQueue.Head, waiting);

  // A record that is not registered is left alone.
  Run([this] { TV_HW_CMN_DeleteController(Ctrl("n")); });

  TV_HW_CMN_AttachmentCount = 3;
  Run([this] { TV_HW_CMN_DeleteController(Ctrl("s0")); });
  EXPECT_EQ(Ctrl("s0")->State, TV_HW_STATE_SATA_ADDED);
  EXPECT_EQ(Calls("DisableInterrupts 0 -1"), 1u);
  EXPECT_EQ(TV_HW_CMN_AttachmentCount, 0u);
  EXPECT_EQ(TV_PendingLedWriteQueue.Head, nullptr);
  EXPECT_TRUE(TV_MallocPool.pFirst->Free && !TV_MallocPool.pFirst->pNext) << "the request and its record were freed";
  TV_MallocPool = saved;
}

// A removal with core IOCs and NVMe-pool IOCs to take, and arrays with members on the drive.
class Removal : public ControllerLife {
 protected:
  void SetUp() override {
    ControllerLife::SetUp();
    TV_ResetDriveErrors();
    drive_ = TV_HW_CMN_PhysicalDriveTable[2].Device->DriveId;  // s0, s1, then the NVMe drive
    // A few core IOCs and enough NVMe-pool IOCs to pass the pool's reserve of 500.
    iocs_.reset(new TV_IOC[kCore + kNVMe]());
    stack_.resize(kCore);
    TV_IocStack = stack_.data();
    TV_IocStackCapacity = kCore;
    TV_IocStackTop = 0;
    for (uint32_t i = 0; i < kCore; i++) {
      TV_PrepareCarvedIoc(&iocs_[i]);
      TV_FreeIoc(&iocs_[i]);
    }
    StorPortInitializeSListHead(nullptr, &TV_NVMeIocSList);
    TV_NVMeIocFreeCount = 0;
    for (uint32_t i = kCore; i < kCore + kNVMe; i++) {
      TV_PrepareCarvedIoc(&iocs_[i]);
      iocs_[i].PathFlags = TV_PATH_NVME_POOL;
      TV_InterlockedNVMeCoreIocPush(&iocs_[i]);
    }
  }
  void TearDown() override {
    for (uint32_t h = 0; h < TV_MAX_LOGICAL_DEVICES; h++) TV_CoreLogicalDeviceTable[h] = nullptr;
    TV_IocStack = nullptr;
    TV_IocStackTop = TV_IocStackCapacity = 0;
    TV_NVMeIocFreeCount = 0;
    ControllerLife::TearDown();
  }
  // An array of one span whose listed elements name the given disk ids.
  TV_CoreLogicalDevice* Array(uint16_t handle, uint32_t level, uint32_t redundancy, std::vector<uint64_t> ids,
                              uint32_t marker = 0) {
    arrays_.push_back(std::make_unique<ArrayBlock>());
    ArrayBlock& b = *arrays_.back();
    b.ld.Level = level;
    b.ld.RedundancyClass = redundancy;
    b.ld.SpanCount = 1;
    b.ld.ElementsPerSpan = static_cast<uint32_t>(ids.size());
    b.ld.TaskMarker = marker;
    b.ld.Key.DeviceHandle = handle;
    b.span = b.elements;
    b.ld.SpanTable = &b.span;
    for (size_t i = 0; i < ids.size(); i++) {
      b.elements[i].Key.DeviceId = ids[i];
      b.elements[i].Key.DeviceHandle = static_cast<uint16_t>(10 + i);
      b.elements[i].Key.SubId = static_cast<uint16_t>(0x21 + i);
    }
    TV_CoreLogicalDeviceTable[handle] = &b.ld;
    return &b.ld;
  }
  void Remove() {
    Run([this] { TV_NVME_RemoveDrive(Ext("n")); });
  }
  struct ArrayBlock {
    TV_CoreLogicalDevice ld{};
    TV_CoreLogicalElement* span = nullptr;
    TV_CoreLogicalElement elements[4]{};
  };
  static constexpr uint32_t kCore = 4, kNVMe = 510;
  uint64_t drive_ = 0;
  std::unique_ptr<TV_IOC[]> iocs_;
  std::vector<TV_IOC*> stack_;
  std::vector<std::unique_ptr<ArrayBlock>> arrays_;
};

TEST_F(Removal, RemovingAnNVMeDriveMarksItGoneTellsItsArraysAndWaitsForTheRescan) {
  TV_CoreLogicalDevice* mirror = Array(1, TV_LEVEL_MIRRORED, TV_CLASS_MIRROR, {drive_, 0x77});
  TV_CoreLogicalDevice* parity = Array(2, TV_LEVEL_STRIPED, TV_CLASS_PARITY, {0x77, drive_, 0x78}, 0xA1A9);
  Array(3, TV_LEVEL_VOLUME, TV_CLASS_NONE, {drive_});                        // not listed, told
  Array(4, TV_LEVEL_STRIPED, TV_CLASS_MIRROR, {drive_});                     // single element: not listed
  Array(5, TV_LEVEL_MIRRORED, TV_CLASS_MIRROR, {drive_, 0x79}, 0xA1A1);      // listed, not told
  Array(6, TV_LEVEL_MIRRORED, TV_CLASS_MIRROR, {0x7A, 0x7B});                // no member on the drive
  TestIoc polled(IocKind::Top, 3);
  Run([&] { TV_HW_CMN_QueuePolled(polled.get()); });
  kern::Micros start = loop().Now();
  Remove();

  TV_HW_CommonCtrlInfo* n = Ctrl("n");
  EXPECT_EQ(n->State, TV_HW_STATE_NVME_REMOVED);
  EXPECT_EQ(n->Devices[0].Present, 0u);
  EXPECT_EQ(n->Devices[0].State, TV_HW_DRIVE_MISSING);
  EXPECT_EQ(static_cast<NVMeControllerPrivate*>(n->pControllerPrivate)->Port.State, 0u);
  EXPECT_EQ(Ext("n")->present, 0);
  EXPECT_GE(loop().Now() - start, 21u * 49u) << "about a millisecond to settle";
  EXPECT_EQ(polled.completions, 1u) << "the polled list ran";
  // The removal, then the arrays that lost an element: two critical, the volume offline.
  EXPECT_EQ(RingEvents(), (std::vector<RingEvent>{{1043, 2, 0}, {1015, 1, 0}, {1015, 2, 0}, {1016, 3, 0}}));

  // The arrays that lose a redundant member are listed by whether they have work running.
  EXPECT_EQ(TV_HW_CMN_RemovalArraysListed, 1u);
  ASSERT_EQ(TV_HW_CMN_RemovalArraysIdleCount, 1u);
  EXPECT_EQ(TV_HW_CMN_RemovalArraysIdle[0], mirror);
  ASSERT_EQ(TV_HW_CMN_RemovalArraysBusyCount, 2u);
  EXPECT_EQ(TV_HW_CMN_RemovalArraysBusy[0], parity);

  // Every element on the drive of an array without an active task fails: the ones whose arrays
  // survive wait for a commit, the volume's only for now; the array with a task keeps it.
  EXPECT_EQ(mirror->SpanTable[0][0].Flags, uint32_t{TV_ELEMENT_FAILED});
  EXPECT_EQ(mirror->SpanTable[0][1].Flags, 0u);
  EXPECT_EQ(parity->SpanTable[0][1].Flags, uint32_t{TV_ELEMENT_FAILED}) << "the parity array's second element";
  EXPECT_TRUE(TV_CoreLogicalDeviceTable[3]->SpanTable[0][0].Flags & TV_ELEMENT_FAILED_NOT_PERMANENT);
  EXPECT_FALSE(TV_CoreLogicalDeviceTable[3]->SpanTable[0][0].Flags & TV_ELEMENT_FAILED);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[3]->State, uint32_t{TV_LD_OFFLINE});
  EXPECT_EQ(TV_CoreLogicalDeviceTable[5]->SpanTable[0][0].Flags, 0u);
  std::vector<uint32_t> pending;
  for (uint32_t h = 0; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_DriveErrorPending[h]) pending.push_back(h);
  EXPECT_EQ(pending, (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(TV_NVMeIocFreeCount, static_cast<LONG>(kNVMe)) << "every notice IOC went back";

  // The wait that leads to the rescan, longer because arrays were hit.
  ASSERT_EQ(rec.delays.size(), 1u);
  EXPECT_EQ(rec.delays[0].ms, 2500u);
  EXPECT_EQ(rec.delays[0].callback, TV_HW_CMN_NVMeRemovalWait);
  EXPECT_EQ(rec.delays[0].ioc->Status, 1u);
  EXPECT_EQ(TV_IocStackTop, kCore - 1);
  EXPECT_EQ(TV_HW_CMN_RescanRequestActive, 0u);
}

// With no core IOC the rescan request cannot go either: the change stays wanted for the next try.
TEST_F(Removal, WithoutArraysOrACoreIocTheRemovalGoesStraightToTheRescan) {
  TV_IocStackTop = 0;
  Remove();
  EXPECT_TRUE(rec.delays.empty());
  EXPECT_EQ(TV_HW_CMN_HwConfigChanged, 1u);
  EXPECT_EQ(TV_HW_CMN_RemovalRescanArmed, 1u);
  EXPECT_EQ(TV_HW_CMN_RescanRequestActive, 0u);
  EXPECT_EQ(TV_HW_CMN_RemovalArraysListed, 0u);
}

TEST_F(Removal, ARemovalOfAControllerThatIsNotAnActiveNVMeOneOnlyReleasesThePause) {
  Ctrl("n")->State = TV_HW_STATE_NVME_REMOVED;
  TV_HW_CMN_DeviceRemovalPending = 1;
  Remove();
  EXPECT_EQ(TV_HW_CMN_DeviceRemovalPending, 0u);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"TVResumeAdapter 0"}));
  TV_HW_CMN_DeviceRemovalPending = 1;
  TV_NVMeRemovalCount = 1;  // another removal still counted: the adapter stays paused
  Run([this] { TV_NVME_RemoveDrive(Ext("s0")); });
  EXPECT_EQ(rec.resumes, 1u);
  EXPECT_TRUE(RingEvents().empty());
  EXPECT_EQ(Ctrl("s0")->State, TV_HW_STATE_ACTIVE);
}

TEST_F(Removal, TheSurpriseRemovalCheckFindsAControllerThatLeftTheBus) {
  Run([] { TV_HW_CMN_CheckNVMeSurpriseRemoval(); });
  EXPECT_EQ(Ctrl("n")->State, TV_HW_STATE_ACTIVE) << "the vendor id still answers";
  Array(1, TV_LEVEL_MIRRORED, TV_CLASS_MIRROR, {drive_, 0x77});
  Nvme("n")->SurpriseRemove();
  Run([] { TV_HW_CMN_CheckNVMeSurpriseRemoval(); });
  EXPECT_EQ(Ctrl("n")->State, TV_HW_STATE_NVME_REMOVED);
  EXPECT_EQ(Ext("n")->nvme.DeviceRemoved, 1);
  EXPECT_EQ(Ctrl("n")->Devices[0].State, TV_HW_DRIVE_MISSING);
  EXPECT_EQ(RingEvents(), (std::vector<RingEvent>{{1043, 2, 0}}));
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].Flags, uint32_t{TV_ELEMENT_FAILED});
  // A removed controller is not active and is not looked at again.
  Run([] { TV_HW_CMN_CheckNVMeSurpriseRemoval(); });
  EXPECT_EQ(RingEvents().size(), 1u);
}

// A report that names no array, or no element of its array, changes nothing; its IOC goes back.
TEST_F(Removal, AnErrorReportOfAnUnknownArrayOrElementChangesNothing) {
  TV_CoreLogicalDevice* mirror = Array(1, TV_LEVEL_MIRRORED, TV_CLASS_MIRROR, {drive_, 0x77});
  const struct {
    const char* name;
    uint64_t deviceKey;
    uint16_t handle, route;
    uint32_t pathFlags;
  } cases[] = {{"no array 9", 9, 10, 0x21, 0},
               {"no element on 12", 1, 12, 0x21, 0},
               {"the layout it carries lacks the element", 1, 10, 0x30, TV_PATH_REMOVAL_NOTICE}};
  for (const auto& c : cases) {
    TV_IOC* ioc = nullptr;
    ASSERT_TRUE(TV_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1)) << c.name;
    ioc->pLd = mirror;
    ioc->Handle = c.handle;
    ioc->Route = c.route;
    ioc->DeviceKey = c.deviceKey;
    ioc->PathFlags |= c.pathFlags;
    ioc->Status = TV_STATUS_OFFLINE;
    Run([ioc] { TV_DriveErrorNotify(ioc); });
    EXPECT_EQ(mirror->SpanTable[0][0].Flags, 0u) << c.name;
    EXPECT_EQ(mirror->State, 0u) << c.name;
    EXPECT_EQ(TV_DriveErrorPending[1], 0u) << c.name;
    EXPECT_EQ(TV_NVMeIocFreeCount, static_cast<LONG>(kNVMe)) << c.name;
  }
}

TEST_F(Removal, ARescanAfterPauseRebuildsResumesAndFreesItsIoc) {
  TV_IOC* ioc = TV_PopIoc(nullptr);
  Ctrl("n")->State = TV_HW_STATE_NVME_REMOVED;
  Run([ioc] { TV_HW_CMN_RescanAfterPause(ioc); });
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveCount, 2u);
  EXPECT_EQ(rec.calls.back(), "TVResumeAdapter 0");
  EXPECT_EQ(TV_IocStackTop, kCore);
}

TEST_F(ControllerLife, DriveEventsNameTheControllerAndPortOfTheIocsDrive) {
  TestIoc onS1(IocKind::Core, 2), beyond(IocKind::Core, 9);
  Run([&] {
    TV_HW_CMN_PostDriveEvent(1168, onS1.get());
    TV_HW_CMN_PostDriveEvent(1166, onS1.get());  // not a drive event
    TV_HW_CMN_PostDriveEvent(1170, beyond.get());
    TV_HW_CMN_LogLunResetEvent(5);
  });
  EXPECT_EQ(RingEvents(), (std::vector<RingEvent>{{1168, 1, 0}, {1166, 5, 0}}));
}

}  // namespace
}  // namespace hwtest
