// The core's NVMe side on the adapter layer: stripe-lock waiters that the other side releases are
// resumed through the adapter's DPCs in their own execution context.
#include <cstring>

#include "nvme_fixture.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/stripe_lock.h"

namespace nvmetest {
namespace {

using NVMePath = NVMeTest;

// An IOC that notes where its continuation ran.
struct Noted {
  alignas(16) TV_IOC ioc{};
  int runs = 0;
  unsigned cpu = 0;
  uint8_t irql = 0;
  uint32_t queueRunning = 0;  // inside the core's callback-ready queue
  Noted(bool nvmePool, uint32_t flags) {
    ioc.Signature = TV_IOC_SIGNATURE;
    ioc.PathFlags = nvmePool ? TV_PATH_NVME_POOL : 0;
    ioc.Flags = flags;
    ioc.DeviceKey = kHandle;
    ioc.LineLba = 384 * 11;
    ioc.Callback = [](TV_IOC* done) {
      auto* self = reinterpret_cast<Noted*>(done);
      self->runs++;
      self->cpu = kern::Loop().CurrentProcessor();
      self->irql = KeGetCurrentIrql();
      self->queueRunning = TV_CallbackQueueRunning;
    };
  }
  static constexpr uint16_t kHandle = 200;
};

TEST_F(NVMePath, StripeLockWaitersResumeThroughTheAdaptersDpcs) {
  Boot();
  TV_CoreLogicalDevice* array = TV_AllocLogicalDevice(1, 4, 1, 0);
  ASSERT_NE(array, nullptr);
  array->Level = TV_LEVEL_STRIPED;
  array->Key.DeviceHandle = Noted::kHandle;
  array->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(sizeof(TV_StripeLockTable)));
  ASSERT_NE(array->ParityWorkArea, nullptr);
  memset(array->ParityWorkArea, 0, sizeof(TV_StripeLockTable));
  TV_CoreLogicalDeviceTable[Noted::kHandle] = array;

  // A core-pool waiter runs from the callback-ready queue under the interrupt lock; an NVMe-pool
  // one in the IOC-callback DPC.
  struct Case {
    bool waiterNVMe;
    uint32_t queueRunning;
    uint8_t irql;
  };
  for (const Case c : {Case{false, 1, DEVICE_LEVEL}, Case{true, 0, DISPATCH_LEVEL}}) {
    SCOPED_TRACE(c.waiterNVMe ? "NVMe-pool waiter, core releaser" : "core-pool waiter, NVMe releaser");
    Noted holder(!c.waiterNVMe, TV_IOC_WRITE), waiter(c.waiterNVMe, TV_IOC_READ);
    nv->Run(
        [&] {
          ASSERT_EQ(TV_NVMeStripeLockAcquire(&holder.ioc), 1u);
          ASSERT_EQ(TV_NVMeStripeLockAcquire(&waiter.ioc), 0u);
          TV_IOC* next = TV_NVMeStripeLockRelease(&holder.ioc);
          ASSERT_EQ(next, &waiter.ioc);
          TV_NVMeStripeLockResume(next, holder.ioc.PathFlags);
          EXPECT_EQ(waiter.runs, 0) << "not in the releaser's context";
        },
        DISPATCH_LEVEL, 2);
    ASSERT_TRUE(nv->RunUntil([&] { return waiter.runs > 0; }));
    EXPECT_EQ(waiter.runs, 1);
    EXPECT_EQ(waiter.irql, c.irql);
    EXPECT_EQ(waiter.queueRunning != 0, c.queueRunning != 0);
    nv->Run([&] { EXPECT_EQ(TV_NVMeStripeLockRelease(&waiter.ioc), nullptr); });
    EXPECT_EQ(TV_CallbackReadyDpcList.Head, nullptr);
    EXPECT_EQ(TV_IocCallbackDpcList.Head, nullptr);
  }
  EXPECT_EQ(array->ParityWorkArea->Buckets[11].Count, 0u);
  TV_CoreLogicalDeviceTable[Noted::kHandle] = nullptr;
  TV_FreeLogicalDevice(array);
}

}  // namespace
}  // namespace nvmetest
