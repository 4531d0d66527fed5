// The SATA interrupt entry: which controller claims, the port DPC that services it, the switch to
// masked polling after unclaimed interrupts, and masking under the hardware lock.
#include "hw_fixture.h"
#include "tv/events.h"
#include "tv/init.h"

namespace hwtest {
namespace {

class Interrupts : public HwServer {
 protected:
  void BootWith(const std::string& secondVendor) {
    Boot("hwsata name=s0 primary=1\nhwsata name=s1 vendor=" + secondVendor + "\nhwnvme name=n\n");
    FillNvme("n", "NV", 1, 1);
    Run([] { TV_HW_CMN_StartControllers(); });
    rec.calls.clear();
  }
  // The interrupt entry as the adapter layer's interrupt routine calls it.
  uint32_t Interrupt(const char* controller) {
    uint32_t claimed = 0;
    TV_HW_CommonCtrlInfo* c = Ctrl(controller);
    Run([&] { claimed = TV_HW_CMN_ServiceInterrupts(c); }, DEVICE_LEVEL);
    RunUntilIdle();
    return claimed;
  }
};

TEST_F(Interrupts, ALineInterruptIsClaimedAndServicedThroughThePortDpc) {
  BootWith("0x8086");
  Sata("s0")->Raise();
  RunUntilIdle();
  EXPECT_EQ(Sata("s0")->processed, 1u);
  EXPECT_FALSE(Sata("s0")->intx_asserted());
  EXPECT_EQ(TV_HW_CMN_ClaimedInterrupts, 1u);
  EXPECT_EQ(TV_HW_CMN_UnclaimedInterrupts, 0u);
}

TEST_F(Interrupts, ThePrimaryAsksEveryControllerAndAnotherAdapterOnlyItself) {
  BootWith("0x8086");
  // Work on the second controller, the interrupt taken on the primary's line.
  Sata("s1")->work_pending = true;
  EXPECT_EQ(Interrupt("s0"), 1u);
  EXPECT_EQ(Sata("s1")->processed, 1u) << "the primary's vendor polls every controller";
  EXPECT_EQ(Sata("s1")->work_pending, false);

  // Another adapter with nothing of its own does not claim, even when the primary has work.
  Sata("s0")->work_pending = true;
  EXPECT_EQ(Interrupt("s1"), 0u);
  EXPECT_EQ(TV_HW_CMN_StrayInterruptCount, 1u);
  EXPECT_EQ(TV_HW_CMN_UnclaimedInterrupts, 1u);
  Sata("s0")->work_pending = false;

  // Its own work on another adapter of the primary vendor's platform: every controller but the
  // primary is masked for polling and the parked request decides the claim.
  Sata("s1")->work_pending = true;
  rec.parked_srb_result = 1;
  unsigned s0Disables = Sata("s0")->disables, s1Disables = Sata("s1")->disables;
  uint32_t intms = Nvme("n")->intms_writes;
  EXPECT_EQ(Interrupt("s1"), 1u);
  EXPECT_EQ(rec.parked_srb_calls, 1u);
  EXPECT_EQ(TV_HW_CMN_PollPending, 1u);
  EXPECT_EQ(Sata("s1")->disables, s1Disables + 1);
  EXPECT_EQ(Sata("s0")->disables, s0Disables);
  EXPECT_EQ(Nvme("n")->intms_writes, intms + 1);
  EXPECT_EQ(TV_HW_CMN_StrayInterruptCount, 0u) << "a claim resets the stray count";
}

TEST_F(Interrupts, OnAnotherVendorsPlatformTheClaimingAdapterIsPolled) {
  Boot("hwsata name=s0 primary=1 vendor=0x1022\nhwsata name=s1 vendor=0x1022\n");
  Run([] { TV_HW_CMN_StartControllers(); });
  Sata("s1")->work_pending = true;
  EXPECT_EQ(Interrupt("s1"), 1u);
  EXPECT_EQ(Sata("s1")->processed, 1u);
  EXPECT_EQ(rec.parked_srb_calls, 0u);
  // While an adapter restart re-initialises the controllers the entry polls at once.
  TVAdapterRestartPolling = 1;
  Sata("s0")->work_pending = true;
  uint32_t claimed = 0;
  Run([&] { claimed = TV_HW_CMN_ServiceInterrupts(Ctrl("s0")); }, DEVICE_LEVEL);
  EXPECT_EQ(claimed, 1u);
  EXPECT_EQ(Sata("s0")->processed, 1u) << "serviced before the entry returns";
  EXPECT_EQ(TV_HW_CMN_InterruptsMasked, 0u) << "unmasked after the poll";
  TVAdapterRestartPolling = 0;
}

TEST_F(Interrupts, ElevenUnclaimedInterruptsWhileThePrimaryHasWorkSwitchToMaskedPolling) {
  BootWith("0x8086");
  Sata("s0")->work_pending = true;  // work the primary's own interrupt never reports
  for (int i = 1; i <= 10; i++) {
    EXPECT_EQ(Interrupt("s1"), 0u) << i;
    EXPECT_EQ(TV_HW_CMN_StrayInterruptCount, static_cast<uint32_t>(i));
  }
  EXPECT_EQ(Sata("s0")->disables, 0u);
  EXPECT_EQ(Interrupt("s1"), 1u);
  EXPECT_EQ(TV_HW_CMN_UnclaimedInterrupts, 10u);
  EXPECT_EQ(TV_HW_CMN_ForcedPolls, 1u);
  EXPECT_EQ(TV_HW_CMN_StrayInterruptCount, 0u);
  EXPECT_EQ(TV_HW_CMN_PollPending, 1u);
  EXPECT_EQ(TV_HW_CMN_InterruptsMasked, 1u);
  EXPECT_EQ(Sata("s0")->disables, 1u);
  EXPECT_EQ(Sata("s1")->disables, 1u);
  EXPECT_EQ(Nvme("n")->intms_writes, 1u);
  EXPECT_EQ(Ext("n")->nvme.LayerMasked, 1);
  EXPECT_EQ(Calls("DisableInterrupts 0 -1"), 1u);
  // Masking ran under the hardware lock with local interrupts off.
  EXPECT_TRUE(Sata("s0")->masked_under_lock);
  EXPECT_TRUE(Sata("s1")->masked_under_lock);
  EXPECT_TRUE(Nvme("n")->masked_under_lock);
  EXPECT_EQ(TV_HW_CMN_HwLock, 0);

  // While masked, interrupts are not the layer's.
  EXPECT_EQ(Interrupt("s0"), 0u);
  // The timer DPC masks and polls every controller, which unmasks them.
  Run([] {
    TV_HW_CMN_DisableAllInterrupts();
    TV_HW_CMN_PollControllers(TV_HW_ALL_CONTROLLERS);
  }, DISPATCH_LEVEL);
  EXPECT_EQ(TV_HW_CMN_PollPending, 0u);
  EXPECT_EQ(Sata("s0")->processed, 1u);
  EXPECT_EQ(Sata("s0")->disables, 2u);
  EXPECT_EQ(TV_HW_CMN_InterruptsMasked, 0u);
  EXPECT_EQ(Nvme("n")->intmc_writes, 1u);
  EXPECT_EQ(Ext("n")->nvme.LayerMasked, 0);
  EXPECT_EQ(Sata("s0")->enables, 2u) << "the start and the unmask";
  Run([] { EXPECT_TRUE(kern::Loop().InterruptsEnabled()); });
}

TEST_F(Interrupts, MaskingSkipsControllersThatAreNotActive) {
  BootWith("0x8086");
  Ctrl("s1")->State = TV_HW_STATE_SATA_ADDED;
  Ctrl("n")->State = TV_HW_STATE_NVME_DELETED;
  Run([] { TV_HW_CMN_DisableAllInterrupts(); }, DISPATCH_LEVEL);
  EXPECT_EQ(Sata("s0")->disables, 1u);
  EXPECT_EQ(Sata("s1")->disables, 0u);
  EXPECT_EQ(Nvme("n")->intms_writes, 0u);
  Run([] { TV_HW_CMN_EnableAllInterrupts(1, nullptr); }, DISPATCH_LEVEL);
  EXPECT_EQ(TV_HW_CMN_InterruptsMasked, 0u);
  EXPECT_EQ(Sata("s1")->enables, 1u) << "only the start's";
}

}  // namespace
}  // namespace hwtest
