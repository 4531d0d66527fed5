// The core's states as requests see them (before init, paused, stopped, restarted), STOP and
// SHUTDOWN on the core lock, RESCAN, and the waits of the generic path: the split queue and the
// sequential-write burst.
#include <gtest/gtest.h>

#include "io_fixture.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/generic_io.h"
#include "tv/periodic.h"
#include "tv/sequences.h"
#include "tv/write_lock.h"
#include "tv/statistics.h"

namespace tvtest {
namespace {

class StateTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    MakeBusArray(1, TV_LEVEL_LEGACY, 1, 1);
  }
  // The configuration write lock, held by a test IOC: the sequences queue behind it.
  TV_IOC* HoldLock() {
    TV_IOC* holder = TV_PopIoc(nullptr);
    holder->Callback = RecordRun;
    TV_GetConfigWriteLock(holder, 0);
    RunLoop();
    EXPECT_EQ(pConfigWriteLockOwner, holder);
    return holder;
  }
  void ReleaseLock(TV_IOC* holder) {
    TV_ReleaseConfigWriteLock(holder, 0);
    TV_FreeIoc(holder);
    TV_RunCallbackReadyQueue();
    RunLoop();
  }
  // What reached the array's disk (a rescan's management requests go to drive 0xFFFF).
  std::vector<uint64_t> BusLbas() {
    const TV_CoreLogicalElement& element = TV_CoreLogicalDeviceTable[1]->SpanTable[0][0];
    std::vector<uint64_t> lbas;
    for (const fixtures::BusCommand& command : bus_.log())
      if (command.handle == element.Key.DeviceHandle) lbas.push_back(command.lba - element.DataStart);
    return lbas;
  }
};

TEST_F(StateTest, RequestsBeforeInitAreHeldAndReplayedInOrder) {
  TV_InitDone = 0;
  HostIo* read = NewIo(1, 0, 8, TV_IOC_READ);
  HostIo* write = NewIo(1, 128, 8, TV_IOC_WRITE);
  HostIo* shutdown = Control(TV_IOC_SHUTDOWN);
  for (HostIo* io : {read, write, shutdown}) Perform(io);
  EXPECT_TRUE(g_completed.empty());
  EXPECT_TRUE(bus_.log().empty());
  EXPECT_EQ(TV_InitQueueHead, read->ioc());
  EXPECT_EQ(TV_CoreLockHeld, 0u) << "the control handle waits too";

  TV_InitDone = 1;  // as the init sequence does at its end
  TV_FlushInitQueue();
  RunLoop();
  EXPECT_EQ(g_completed, (std::vector<TV_IOC*>{read->ioc(), write->ioc(), shutdown->ioc()}));
  EXPECT_EQ(BusLbas(), (std::vector<uint64_t>{0, 128}));
  EXPECT_EQ(TV_InitQueueHead, nullptr);
  EXPECT_EQ(shutdown->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_CoreStopped, 1u);
  EXPECT_EQ(TV_RestartDone, 1u) << "a SHUTDOWN leaves array requests served";
}

// What the RESCAN request saw when its callback ran: the held requests entered (tracked).
TV_IOC* g_initQueueAtRescanDone;
uint32_t g_trackedAtRescanDone;
void RescanDone(TV_IOC*) {
  g_initQueueAtRescanDone = TV_InitQueueHead;
  g_trackedAtRescanDone = TV_ActiveIoCount;
}

TEST_F(StateTest, StopHoldsArrayRequestsUntilARescanRestartsTheCore) {
  TV_IOC* lock = HoldLock();
  HostIo* stop = Control(TV_IOC_STOP);
  Perform(stop);
  EXPECT_EQ(TV_CorePaused, 1u);
  EXPECT_EQ(TV_CoreLockHeld, 1u);
  EXPECT_EQ(stop->completions, 0) << "its shutdown waits for the configuration write lock";
  HostIo* whilePaused = NewIo(1, 0, 8, TV_IOC_READ);
  Perform(whilePaused);
  EXPECT_EQ(whilePaused->status(), TV_STATUS_SUCCESS) << "served until the shutdown drains them";

  // A STOP behind a STOP waits for the core lock and then finds the core stopped.
  HostIo* secondStop = Control(TV_IOC_STOP);
  Perform(secondStop);
  EXPECT_EQ(secondStop->completions, 0);
  ReleaseLock(lock);
  EXPECT_EQ(stop->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(secondStop->completions, 1);
  EXPECT_EQ(secondStop->status(), TV_STATUS_OFFLINE);
  EXPECT_EQ(secondStop->ioc()->Flags, (uint32_t)TV_IOC_STOP);
  EXPECT_EQ(TV_CoreStopped, 1u);
  EXPECT_EQ(TV_RestartDone, 0u);
  EXPECT_EQ(TV_CorePaused, 0u);
  EXPECT_EQ(TV_CoreLockHeld, 0u);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);

  HostIo* shutdown = Control(TV_IOC_SHUTDOWN);
  Perform(shutdown);
  EXPECT_EQ(shutdown->status(), TV_STATUS_OFFLINE);

  // Stopped: array requests wait; the periodic IOCs parked during the pause wait for the restart.
  bus_.ClearLog();
  HostIo* read = NewIo(1, 256, 8, TV_IOC_READ);
  HostIo* write = NewIo(1, 512, 8, TV_IOC_WRITE);
  Perform(read);
  Perform(write);
  EXPECT_EQ(read->completions + write->completions, 0);
  TV_IOC* loop = TV_TouchedMapIoc;  // the start sequence's
  TV_DataRatesIoc = TV_PopIoc(nullptr);
  TV_ThrottleIoc = TV_PopIoc(nullptr);
  TV_TouchedMapIoc = TV_PopIoc(nullptr);
  TV_DataRatesIoc->Status = TV_ThrottleIoc->Status = TV_STATUS_BUSY;
  TV_TouchedMapIoc->Status = 7;  // running, not parked: left alone

  lock = HoldLock();
  HostIo* rescan = Control(TV_IOC_RESCAN);
  g_initQueueAtRescanDone = rescan->ioc();
  g_trackedAtRescanDone = 0;
  rescan->ioc()->Callback = RescanDone;
  Perform(rescan);
  EXPECT_EQ(TV_CorePaused, 1u);
  HostIo* secondRescan = Control(TV_IOC_RESCAN);
  Perform(secondRescan);
  EXPECT_EQ(secondRescan->status(), TV_STATUS_BUSY) << "one rescan at a time";
  EXPECT_EQ(rescan->completions, 0);
  ReleaseLock(lock);
  EXPECT_EQ(g_initQueueAtRescanDone, nullptr) << "the held requests were replayed before the RESCAN completed";
  EXPECT_EQ(g_trackedAtRescanDone, 2u);
  EXPECT_EQ(BusLbas(), (std::vector<uint64_t>{256, 512})) << "in the order they came";
  EXPECT_EQ(rescan->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_DataRatesIoc->Status, TV_STATUS_SUCCESS) << "resumed";
  EXPECT_EQ(TV_ThrottleIoc->Status, TV_STATUS_SUCCESS) << "resumed";
  EXPECT_EQ(TV_TouchedMapIoc->Status, 7u);
  EXPECT_EQ(TV_RestartDone, 1u);
  EXPECT_EQ(TV_CoreStopped, 0u);
  EXPECT_EQ(TV_CorePaused, 0u);

  // The restarted core shuts down again on the next STOP.
  HostIo* thirdStop = Control(TV_IOC_STOP);
  Perform(thirdStop);
  EXPECT_EQ(thirdStop->status(), TV_STATUS_SUCCESS);
  for (TV_IOC* ioc : {TV_DataRatesIoc, TV_ThrottleIoc, TV_TouchedMapIoc}) TV_FreeIoc(ioc);
  TV_DataRatesIoc = TV_ThrottleIoc = nullptr;
  TV_TouchedMapIoc = loop;
}

TEST_F(StateTest, ARescanOfARunningCorePausesItWhileArrayRequestsGoOn) {
  TV_IOC* lock = HoldLock();
  HostIo* rescan = Control(TV_IOC_RESCAN);
  Perform(rescan);
  EXPECT_EQ(TV_CorePaused, 1u);
  EXPECT_EQ(TV_RescanInProgress, 1u);
  HostIo* unmap = NewIo(1, 0, 8, TV_IOC_UNMAP);
  HostIo* read = NewIo(1, 0, 8, TV_IOC_READ);
  Perform(unmap);
  Perform(read);
  EXPECT_EQ(unmap->status(), TV_STATUS_REFUSED) << "no UNMAP during a rescan";
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  ReleaseLock(lock);
  EXPECT_EQ(rescan->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_CorePaused, 0u);
  EXPECT_EQ(TV_RescanInProgress, 0u);
  HostIo* again = Control(TV_IOC_RESCAN);
  Perform(again);
  EXPECT_EQ(again->completions, 1) << "the rescan IOC is free again";
  EXPECT_EQ(again->status(), TV_STATUS_SUCCESS);
}

// A line of the array holds dirty data the flush cannot write (it lies past the array's end, where
// no member maps it): the STOP fails with the flush's status and the core stays up; the destage
// leaves the line clean, so the next STOP goes through.
TEST_F(StateTest, AStopWhoseFlushFailedLeavesTheCoreUnstoppedAndCanBeTriedAgain) {
  TV_IOC* line = TV_PopIoc(nullptr);
  line->DeviceKey = 1;
  line->LineLba = line->Lba = (TV_CoreLogicalDeviceTable[1]->Capacity + 127) / 128 * 128 + 128;
  line->SectorCount = 8;
  line->Callback = RecordRun;
  TV_TagGetLock(line);
  RunLoop();
  ASSERT_NE(line->pTag, nullptr);
  TV_CacheTag* tag = line->pTag;
  tag->Image.DirtyMask[0] = 1;
  TV_TagReleaseLock(line);
  TV_FreeIoc(line);

  HostIo* stop = Control(TV_IOC_STOP);
  Perform(stop);
  EXPECT_EQ(stop->status(), TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(TV_CoreStopped, 0u);
  EXPECT_EQ(TV_CoreLockHeld, 0u);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  HostIo* read = NewIo(1, 0, 8, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS) << "the drivers are back";

  EXPECT_EQ(TV_DirtyLru.Entries, 0u);
  HostIo* again = Control(TV_IOC_STOP);
  Perform(again);
  EXPECT_EQ(again->status(), TV_STATUS_SUCCESS) << "tried again";
  EXPECT_EQ(TV_CoreStopped, 1u);
}

// ---- Waits of the generic path ------------------------------------------------------------------

TEST_F(StateTest, ASecondRequestWaitsInTheSplitQueueUntilTheFirstIsCut) {
  // The first request's later pieces wait for IOCs behind a request that wants more than there are.
  TV_IOC* hog = TV_PopIoc(nullptr);
  TV_IOC* hogSlots[1];
  bus_.on_submit = [&](TV_IOC*) {
    if (!pIocWaitingQueueHead) TV_GetIocs(hog, hogSlots, 100000);
  };
  HostIo* first = NewIo(1, 0, 3 * 128, TV_IOC_READ);
  Perform(first);
  bus_.on_submit = nullptr;
  ASSERT_EQ(bus_.log().size(), 2u) << "the third piece waits for its IOCs";
  HostIo* second = NewIo(1, 4096, 8, TV_IOC_READ);
  Perform(second);
  EXPECT_EQ(TV_SplitQueueHead, first->ioc());
  EXPECT_EQ(first->ioc()->pSplitQueueNext, second->ioc());
  EXPECT_EQ(bus_.log().size(), 2u);
  EXPECT_EQ(second->completions, 0);

  pIocWaitingQueueHead = hog->pNextInQueue;  // the hog gives up
  hog->pNextInQueue = nullptr;
  TV_FreeIoc(hog);
  TV_RunCallbackReadyQueue();
  RunLoop();
  EXPECT_EQ(BusLbas(), (std::vector<uint64_t>{0, 128, 256, 4096}));
  EXPECT_EQ(first->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(second->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_SplitQueueHead, nullptr);
}

class BurstTest : public StateTest {
 protected:
  // Four plain writes held at the bus, then a sequential run beyond the burst threshold (lowered
  // to fit the small core's cache budget): the second half of the run finds a burst and waits
  // for admission, and so does the sequential write after it.
  void SetUp() override {
    StateTest::SetUp();
    TV_SeqWriteBurstSectors = 512;
    bus_.Hold();
    for (uint64_t lba : {1000, 2000, 3000, 4000}) Perform(NewIo(1, lba, 128, TV_IOC_WRITE));
    Perform(NewIo(1, 4128, 300, TV_IOC_WRITE));
    blocked_ = NewIo(1, 4428, 300, TV_IOC_WRITE);
    Perform(blocked_);
    behind_ = NewIo(1, 4728, 128, TV_IOC_WRITE);
    Perform(behind_);
    logged_ = bus_.log().size();
  }
  void ExpectStillBlocked() {
    EXPECT_EQ(TV_SeqWriteBurst, 1u);
    EXPECT_EQ(pIocWaitingQueueHeadReserved, blocked_->ioc());
    EXPECT_EQ(behind_->ioc()->pNextInQueue, nullptr);
    EXPECT_EQ(pIocWaitingQueueTailReserved, behind_->ioc());
  }
  void ExpectAdmitted() {
    EXPECT_EQ(TV_SeqWriteBurst, 0u);
    EXPECT_EQ(pIocWaitingQueueHeadReserved, nullptr);
    ASSERT_GT(bus_.log().size(), logged_);
    EXPECT_EQ(BusLbas()[logged_], 4428u) << "the blocked write goes first";
    bus_.CompleteInline();
    bus_.ReleaseHeld();
    RunLoop();
    EXPECT_EQ(blocked_->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(behind_->status(), TV_STATUS_SUCCESS);
  }
  HostIo* blocked_ = nullptr;
  HostIo* behind_ = nullptr;
  size_t logged_ = 0;
};

TEST_F(BurstTest, APlainWriteEndsTheBurst) {
  ExpectStillBlocked();
  HostIo* plain = NewIo(1, 30000, 8, TV_IOC_WRITE);
  Perform(plain);
  ExpectAdmitted();
  EXPECT_EQ(plain->status(), TV_STATUS_SUCCESS);
}

TEST_F(BurstTest, ABusCompletionEndsTheBurst) {
  ExpectStillBlocked();
  bus_.ReleaseHeld(1);
  RunLoop();
  ExpectAdmitted();
}

}  // namespace
}  // namespace tvtest
