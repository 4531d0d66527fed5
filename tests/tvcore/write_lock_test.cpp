// The configuration write lock: the FIFO of requesters, the owner's descendants let in at once,
// the adapter or device pause a requester asks for (only once it owns the lock, and the owner then
// runs after the pause's delay), and a release that undoes only the releaser's own pauses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_host.h"
#include "hw/common.h"
#include "tv/write_lock.h"

namespace tvtest {
namespace {

class WriteLock : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSmallCore(host);
    host.UseTimers();
    g_ran.clear();
    RecordAdapterCalls();
  }
  void TearDown() override {
    TV_HW_CMN_Adapter = TV_HW_AdapterCalls{};
    for (TV_IOC* ioc : taken_) TV_FreeIoc(ioc);
  }
  TV_IOC* Requester(TV_IOC* parent = nullptr, uint32_t pathFlags = 0) {
    TV_IOC* ioc = TV_PopIoc(parent);
    ioc->pParent = parent;
    ioc->Callback = RecordRun;
    ioc->PathFlags = pathFlags;
    taken_.push_back(ioc);
    return ioc;
  }
  void Get(TV_IOC* ioc, uint32_t exclusive = 0) {
    TV_GetConfigWriteLock(ioc, exclusive);
    TV_RunCallbackReadyQueue();
  }
  void Release(TV_IOC* ioc) {
    TV_ReleaseConfigWriteLock(ioc, 0);
    TV_RunCallbackReadyQueue();
  }
  CoreHost host;
  std::vector<TV_IOC*> taken_;
};

TEST_F(WriteLock, TheOwnersDescendantsWorkUnderItsHold) {
  TV_IOC* owner = Requester();
  Get(owner);
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{owner});
  EXPECT_EQ(TV_IsConfigWriteLockOwner(owner), 1u);
  TV_IOC* child = Requester(owner);
  TV_IOC* grandchild = Requester(child);
  child->LockHandle = 0;
  Get(grandchild);
  EXPECT_EQ(g_ran.back(), grandchild) << "let in at once";
  EXPECT_EQ(grandchild->LockHandle, 0u) << "no handle of its own";
  EXPECT_EQ(TV_IsConfigWriteLockOwner(grandchild), 1u);
  Release(grandchild);
  EXPECT_EQ(pConfigWriteLockOwner, owner) << "a descendant's release leaves the owner's hold";
  Get(owner);
  EXPECT_EQ(g_ran.back(), owner) << "the owner asking again";
  TV_IOC* strict = Requester(owner);
  Get(strict, 1);
  EXPECT_NE(g_ran.back(), strict) << "exclusive: queued behind the owner";
  Release(owner);
  EXPECT_EQ(pConfigWriteLockOwner, strict);
  EXPECT_EQ(g_ran.back(), strict);
  Release(strict);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  EXPECT_EQ(TV_IsConfigWriteLockOwner(owner), 0u);
}

TEST_F(WriteLock, RequestersGetTheLockInTheOrderTheyCame) {
  TV_IOC* a = Requester();
  TV_IOC* b = Requester();
  TV_IOC* c = Requester();
  for (TV_IOC* ioc : {a, b, c}) Get(ioc);
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{a});
  EXPECT_NE(a->LockHandle, b->LockHandle);
  Release(a);
  Release(b);
  EXPECT_EQ(g_ran, (std::vector<TV_IOC*>{a, b, c}));
  EXPECT_EQ(pConfigWriteLockOwner, c);
  EXPECT_EQ(pConfigWriteLockTail, c);
  Release(c);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

// A waiter that wants the adapter paused is paused only once it owns the lock, and runs 1500 ms
// later; its release resumes the adapter (only while no owned pause holds).
TEST_F(WriteLock, APauseComesWithOwnershipAndTheOwnerRunsAfterItsDelay) {
  TV_IOC* first = Requester();
  Get(first);
  TV_IOC* paused = Requester(nullptr, TV_PATH_ADAPTER_PAUSE_WANTED);
  Get(paused);
  EXPECT_TRUE(AdapterCalls().empty()) << "no pause while it waits";
  Release(first);
  EXPECT_EQ(AdapterCalls(), std::vector<std::string>{"pause 1"});
  EXPECT_EQ(paused->PathFlags, uint32_t{TV_PATH_ADAPTER_PAUSED});
  EXPECT_EQ(g_ran.back(), first) << "the owner waits for the pause's delay";
  host.AdvanceTimers(1499);
  EXPECT_EQ(g_ran.back(), first);
  host.AdvanceTimers(1);
  EXPECT_EQ(g_ran.back(), paused);
  Release(paused);
  EXPECT_EQ(AdapterCalls(), (std::vector<std::string>{"pause 1", "resume 1"}));
  EXPECT_EQ(paused->PathFlags, 0u);

  // One array's SCSI device instead: 100 ms.
  TV_IOC* device = Requester(nullptr, TV_PATH_DEVICE_PAUSE_WANTED);
  device->DeviceKey = 7 | 1u << 16;
  Get(device);
  EXPECT_EQ(AdapterCalls().back(), "pause device 7");
  host.AdvanceTimers(100);
  EXPECT_EQ(g_ran.back(), device);
  Release(device);
  EXPECT_EQ(AdapterCalls().back(), "resume device 7");
}

// A release by an IOC with another handle undoes its own pauses and leaves the owner's lock.
TEST_F(WriteLock, AForeignReleaseUndoesOnlyItsOwnPauses) {
  TV_IOC* owner = Requester(nullptr, TV_PATH_ADAPTER_PAUSE_WANTED);
  Get(owner);
  host.AdvanceTimers(1500);
  TV_IOC* stranger = Requester();
  stranger->PathFlags = TV_PATH_DEVICE_PAUSED;
  stranger->DeviceKey = 3;
  stranger->LockHandle = owner->LockHandle + 1;
  Release(stranger);
  EXPECT_EQ(pConfigWriteLockOwner, owner);
  EXPECT_EQ(AdapterCalls(), (std::vector<std::string>{"pause 1", "resume device 3"}));
  // Without the adapter layer's calls the pause is skipped and the owner runs after the same delay.
  TV_HW_CMN_Adapter = TV_HW_AdapterCalls{};
  TV_IOC* next = Requester(nullptr, TV_PATH_ADAPTER_PAUSE_WANTED);
  Get(next);
  Release(owner);
  host.AdvanceTimers(1500);
  EXPECT_EQ(g_ran.back(), next);
  Release(next);
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
}

}  // namespace
}  // namespace tvtest
