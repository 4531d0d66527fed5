// Controller resets on the emulated server: a command that never completes, a controller that
// reports a fatal status or a reset asked for under the interrupt lock ends in one reset with the
// pending commands reissued once; a controller that never becomes ready again is given up with its
// commands failed; a restart finishes what was pending. Every recovery ends with both adapters
// resumed, a configuration rescan and the pools as they were.
#include <algorithm>
#include <cstring>

#include "nvme_fixture.h"
#include "tv/init.h"
#include "tv/nvme_pools.h"

namespace nvmetest {
namespace {

using Recovery = NVMeTest;

constexpr uint64_t kSecond = 1'000'000;

iotest::RigOptions OneController() {
  iotest::RigOptions o;
  o.disks = 1;
  o.nvme = {Controller("nvme0")};
  return o;
}

struct Pools {
  uint32_t core;
  LONG nvmeIocs, buffers;
};
Pools PoolsNow() { return {TV_IocStackTop, TV_NVMeIocFreeCount, TV_NVMeBufferFreeCount}; }
void ExpectPoolsAt(const Pools& p) {
  EXPECT_EQ(TV_IocStackTop, p.core);
  EXPECT_EQ(TV_NVMeIocFreeCount, p.nvmeIocs);
  EXPECT_EQ(TV_NVMeBufferFreeCount, p.buffers);
}

uint64_t Count(const std::map<uint8_t, uint64_t>& by, uint8_t opcode) {
  auto it = by.find(opcode);
  return it == by.end() ? 0 : it->second;
}

// The end-of-recovery step's rescan has completed (only its completion counts the resets down) and
// the global adapter's resume, left to its pause DPC, was made.
bool RecoveryOver(NVMeRig& nv) {
  return !TV_NVMeRecoveryRunning && TV_NVMeResetCount == 0 && !nv.adapter("hba0")->Paused();
}

// A booted server once the start-up's own work has given its IOCs back.
void Settle(NVMeRig& nv) { nv.loop().RunFor(kSecond); }

// Index of the first call starting with what, from position from; npos when there is none.
size_t CallAt(storport::Adapter* a, const std::string& what, size_t from = 0) {
  const auto& calls = a->calls();
  for (size_t i = from; i < calls.size(); i++)
    if (calls[i].rfind(what, 0) == 0) return i;
  return std::string::npos;
}

// Both adapters were paused after `before` calls and resumed after that.
void ExpectPausedAndResumed(NVMeRig& nv, const std::string& name, size_t before, const std::string& pause) {
  storport::Adapter* a = nv.adapter(name);
  const size_t paused = CallAt(a, pause, before);
  ASSERT_NE(paused, std::string::npos) << name << " was not paused";
  EXPECT_NE(CallAt(a, "StorPortResume", paused), std::string::npos) << name << " was not resumed";
  EXPECT_FALSE(a->Paused()) << name;
}

dev::NvmeCommandFault DroppedReads(uint32_t count) {
  dev::NvmeCommandFault f;
  f.queue = dev::NvmeCommandFault::kAnyIoQueue;
  f.opcode = NVME_IO_READ;
  f.action = dev::NvmeFaultAction::kDrop;
  f.count = count;
  return f;
}

TEST_F(Recovery, AStuckCommandOrControllerIsResetOnceAndItsReadReissuedWithTheRightData) {
  enum class Trigger { kHeldRead, kFatalStatus, kResetUnderTheInterruptLock };
  struct Case {
    const char* name;
    Trigger trigger;
  };
  for (const Case& c : {Case{"a read held past 5000 ms", Trigger::kHeldRead},
                        Case{"the controller reports a fatal status", Trigger::kFatalStatus},
                        Case{"a reset asked for under the interrupt lock", Trigger::kResetUnderTheInterruptLock}}) {
    SCOPED_TRACE(c.name);
    Boot(OneController());
    Settle(*nv);
    NVMeDeviceExtension& nvme = nv->Nvme("nvme0");
    dev::NvmeController& model = nv->Model("nvme0");
    std::vector<uint8_t> pattern(4096);
    Fill(pattern.data(), pattern.size(), 0x5A);
    nv->Namespace("nvme0").Write(64, 8, pattern.data());
    const Pools pools = PoolsNow();
    const dev::NvmeCounters before = model.counters();
    const size_t nvmeCalls = nv->adapter("nvme0")->calls().size(), hbaCalls = nv->adapter("hba0")->calls().size();

    if (c.trigger == Trigger::kFatalStatus)
      model.SetFatal();
    else
      model.AddFault(DroppedReads(1));
    uint8_t* buffer = nv->Buffer(4096);
    Child read(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 64, 8, buffer, 4096);
    nv->Run([&] { TV_HW_CMN_DeviceIO(read.get()); });
    if (c.trigger == Trigger::kResetUnderTheInterruptLock) {
      nv->loop().RunFor(1000);
      nv->Run([&] {
        TVAcquireInterruptLock();
        EXPECT_TRUE(NVMeResetController(&nvme, 1));
        TVReleaseInterruptLock();
      });
    }
    ASSERT_TRUE(nv->RunUntil([&] { return nvme.ResetPending != 0; }, 10 * kSecond));
    EXPECT_EQ(read.completions, 0u);
    // A second reset while this one is pending does nothing.
    nv->Run([&] { EXPECT_TRUE(NVMeResetController(&nvme, 1)); });

    ASSERT_TRUE(nv->RunUntil([&] { return read.completions > 0 && RecoveryOver(*nv); }, 30 * kSecond));
    EXPECT_EQ(read.completions, 1u);
    EXPECT_EQ(read.status, TV_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(buffer, pattern.data(), pattern.size()), 0);
    const dev::NvmeCounters after = model.counters();
    EXPECT_EQ(after.resets, before.resets + 1) << "EN cleared once";
    EXPECT_EQ(after.enables, before.enables + 1);
    EXPECT_EQ(Count(after.admin_commands, NVME_ADMIN_CREATE_SQ),
              Count(before.admin_commands, NVME_ADMIN_CREATE_SQ) + nvme.SubQueuesCreated)
        << "the I/O queues created again";
    // The reset dropped the read the controller held (or never fetched); its one reissue served it.
    EXPECT_EQ(after.dropped, before.dropped + (c.trigger == Trigger::kFatalStatus ? 0 : 1));
    ExpectPausedAndResumed(*nv, "nvme0", nvmeCalls, "StorPortPause(0)");
    ExpectPausedAndResumed(*nv, "hba0", hbaCalls, "StorPortPause(30)");
    EXPECT_EQ(nvme.Running, 1u);
    EXPECT_EQ(nvme.StartState, NVME_START_READY);
    EXPECT_EQ(nvme.ResetRequested, 0u) << "a later time-out may reset again";
    EXPECT_EQ(TV_NVMeTimeoutChecksOff, 0u);
    ExpectPoolsAt(pools);

    // The controller serves the next read at once.
    Child next(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 64, 8, buffer, 4096);
    nv->Send(next);
    EXPECT_EQ(next.status, TV_STATUS_SUCCESS);
  }
}

TEST_F(Recovery, AResetThatFailsIsRetriedEvery11SecondsOrTheControllerGivenUp) {
  struct Case {
    const char* name;
    const char* keys;
    bool readyAgain;  // the controller answers again once the first reset has failed
  };
  for (const Case& c : {Case{"never ready again: given up at the next 11 s step", "msix=4", false},
                        Case{"ready again within its ready time-out: reset at the retry", "msix=4 to=60", true}}) {
    SCOPED_TRACE(c.name);
    iotest::RigOptions options = OneController();
    options.nvme = {Controller("nvme0", c.keys)};
    Boot(options);
    Settle(*nv);
    NVMeDeviceExtension& nvme = nv->Nvme("nvme0");
    dev::NvmeController& model = nv->Model("nvme0");
    const Pools pools = PoolsNow();
    const size_t hbaCalls = nv->adapter("hba0")->calls().size();
    model.AddFault(DroppedReads(c.readyAgain ? 2 : 0));  // both reads held; every one when never ready
    model.SetDisableStuck(true);
    std::vector<uint8_t> pattern(2 * 4096);
    Fill(pattern.data(), pattern.size(), 0x21);
    nv->Namespace("nvme0").Write(0, 16, pattern.data());
    uint8_t* buffer = nv->Buffer(2 * 4096);
    Child a(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, buffer, 4096);
    Child b(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 8, 8, buffer + 4096, 4096);
    nv->Run([&] {
      TV_HW_CMN_DeviceIO(a.get());
      TV_HW_CMN_DeviceIO(b.get());
    });
    ASSERT_TRUE(nv->RunUntil([&] { return nvme.ResetRetry != 0; }, 30 * kSecond)) << "the reset in the DPC fails";
    EXPECT_EQ(a.completions + b.completions, 0u);
    if (c.readyAgain) model.SetDisableStuck(false);

    ASSERT_TRUE(nv->RunUntil([&] { return a.completions && b.completions && RecoveryOver(*nv); }, 40 * kSecond));
    EXPECT_EQ(a.completions, 1u);
    EXPECT_EQ(b.completions, 1u);
    EXPECT_EQ(nvme.ResetRetry, 0u);
    EXPECT_EQ(nvme.ResetPending, 0u);
    ExpectPausedAndResumed(*nv, "hba0", hbaCalls, "StorPortPause(30)");
    EXPECT_FALSE(nv->adapter("nvme0")->Paused());
    ExpectPoolsAt(pools);
    const TV_HW_PhysicalDrive& entry = TV_HW_CMN_PhysicalDriveTable[nv->Drive("nvme0") - 1];
    Child later(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, buffer, 4096);
    if (c.readyAgain) {
      EXPECT_EQ(a.status, TV_STATUS_SUCCESS);
      EXPECT_EQ(b.status, TV_STATUS_SUCCESS);
      EXPECT_EQ(memcmp(buffer, pattern.data(), pattern.size()), 0);
      EXPECT_EQ(nvme.StartState, NVME_START_READY);
      nv->Send(later);
      EXPECT_EQ(later.status, TV_STATUS_SUCCESS);
      continue;
    }
    EXPECT_EQ(a.status, TV_STATUS_OFFLINE);
    EXPECT_EQ(b.status, TV_STATUS_OFFLINE);
    EXPECT_EQ(entry.Device->State, TV_HW_DRIVE_MISSING);
    EXPECT_EQ(nvme.StartState, NVME_START_FAILED);
    // What comes later fails at once.
    nv->Send(later);
    EXPECT_EQ(later.status, TV_STATUS_OFFLINE);
  }
}

// A command started while its controller recovers waits on retry list C with pool copies of its
// command and PRP list. Pool memory is not to be had under the interrupt lock (where a parity
// write's stripe-lock grant starts its pieces): there the start goes to the start DPC, which parks
// it outside the lock. A park whose copies cannot be had fails the command; it is never lost.
TEST_F(Recovery, ACommandStartedDuringTheRecoveryIsParkedOutsideTheInterruptLock) {
  struct Case {
    const char* name;
    bool underLock, poolRefused;
  };
  for (const Case& c : {Case{"started at dispatch level", false, false},
                        Case{"started under the interrupt lock", true, false},
                        Case{"the pool refuses the copies", true, true}}) {
    SCOPED_TRACE(c.name);
    Boot(OneController());
    Settle(*nv);
    NVMeDeviceExtension& nvme = nv->Nvme("nvme0");
    const uint32_t drive = nv->Drive("nvme0");
    const Pools pools = PoolsNow();
    nv->Model("nvme0").AddFault(DroppedReads(1));
    uint8_t* buffer = nv->Buffer(2 * 4096);
    Child held(Kind::NVMePath, drive, TV_IOC_READ, 0, 8, buffer, 4096);
    nv->Run([&] { TV_HW_CMN_DeviceIO(held.get()); });
    ASSERT_TRUE(nv->RunUntil([&] { return nvme.ResetPending != 0; }, 10 * kSecond));

    uint8_t* data = buffer + 4096;
    Fill(data, 4096, 0x3C);
    Child write(Kind::NVMePath, drive, TV_IOC_WRITE, 200, 8, data, 4096);
    if (c.poolRefused) storport::Port::Of(nv->server()).script().fail_pool = 1;
    nv->Run([&] {
      if (c.underLock) TVAcquireInterruptLock();
      TV_HW_CMN_DeviceIO(write.get());
      if (c.underLock) TVReleaseInterruptLock();
    });
    ASSERT_TRUE(nv->RunUntil([&] { return held.completions && write.completions && RecoveryOver(*nv); }, 30 * kSecond));
    EXPECT_EQ(held.status, TV_STATUS_SUCCESS);
    EXPECT_EQ(write.completions, 1u);
    std::vector<uint8_t> stored(4096);
    nv->Namespace("nvme0").Peek(200, 8, stored.data());
    if (c.poolRefused) {
      EXPECT_EQ(write.status, TV_STATUS_UNAVAILABLE);
      EXPECT_NE(memcmp(stored.data(), data, 4096), 0) << "a refused write reached the namespace";
    } else {
      EXPECT_EQ(write.status, TV_STATUS_SUCCESS);
      EXPECT_EQ(memcmp(stored.data(), data, 4096), 0);
    }
    EXPECT_EQ(storport::Port::Of(nv->server()).script().fail_pool, 0u);
    ExpectPoolsAt(pools);
  }
}

// The reset itself works but the controller never becomes ready again: the held read is reissued
// once, fails with a data error, and the recovery still ends.
TEST_F(Recovery, AControllerThatDoesNotComeBackAfterTheResetFailsItsHeldRead) {
  Boot(OneController());
  Settle(*nv);
  NVMeDeviceExtension& nvme = nv->Nvme("nvme0");
  dev::NvmeController& model = nv->Model("nvme0");
  const Pools pools = PoolsNow();
  model.AddFault(DroppedReads(1));
  uint8_t* buffer = nv->Buffer(4096);
  Child held(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, buffer, 4096);
  nv->Run([&] { TV_HW_CMN_DeviceIO(held.get()); });
  ASSERT_TRUE(nv->RunUntil([&] { return nvme.ResetPending != 0; }, 10 * kSecond));
  model.SetReadyStuck(true);
  ASSERT_TRUE(nv->RunUntil([&] { return held.completions && RecoveryOver(*nv) && nvme.Shutdown; }, 30 * kSecond));
  EXPECT_EQ(held.completions, 1u);
  EXPECT_EQ(held.status, TV_STATUS_MEDIUM_ERROR);
  EXPECT_EQ(nvme.StartState, NVME_START_FAILED);
  ExpectPoolsAt(pools);
}

TEST_F(Recovery, ARestartFinishesThePendingCommandsAndBringsTheControllerBack) {
  Boot(OneController());
  Settle(*nv);
  NVMeDeviceExtension& nvme = nv->Nvme("nvme0");
  dev::NvmeController& model = nv->Model("nvme0");
  const Pools pools = PoolsNow();
  const uint64_t resets = model.counters().resets;
  model.AddFault(DroppedReads(1));
  uint8_t* buffer = nv->Buffer(4096);
  Child held(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, buffer, 4096);
  nv->Run([&] { TV_HW_CMN_DeviceIO(held.get()); });
  nv->loop().RunFor(1000);
  BOOLEAN up = FALSE;
  nv->Run([&] { up = NvmeAdapterControlPowerUp(&nvme); });
  EXPECT_TRUE(up);
  ASSERT_TRUE(nv->RunUntil([&] { return held.completions > 0; }));
  EXPECT_EQ(held.status, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(model.counters().resets, resets + 1);
  EXPECT_EQ(nvme.Running, 1u);
  EXPECT_EQ(nvme.RestartInProgress, 0u);
  EXPECT_FALSE(nv->adapter("nvme0")->Paused());
  ExpectPoolsAt(pools);

  std::vector<uint8_t> pattern(4096);
  Fill(pattern.data(), pattern.size(), 3);
  nv->Namespace("nvme0").Write(0, 8, pattern.data());
  Child next(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, buffer, 4096);
  nv->Send(next);
  EXPECT_EQ(next.status, TV_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(buffer, pattern.data(), pattern.size()), 0);
}

TEST_F(Recovery, APowerDownFinishesThePendingCommandsAndStopsTheController) {
  Boot(OneController());
  Settle(*nv);
  NVMeDeviceExtension& nvme = nv->Nvme("nvme0");
  dev::NvmeController& model = nv->Model("nvme0");
  const uint64_t resets = model.counters().resets;
  model.AddFault(DroppedReads(1));
  uint8_t* buffer = nv->Buffer(4096);
  Child held(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, buffer, 4096);
  nv->Run([&] { TV_HW_CMN_DeviceIO(held.get()); });
  nv->loop().RunFor(1000);
  uint32_t first = 9, again = 9;
  nv->Run([&] {
    first = NvmeAdapterControlPowerDown(&nvme);
    again = NvmeAdapterControlPowerDown(&nvme);
  });
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(again, 1u) << "already stopped";
  ASSERT_TRUE(nv->RunUntil([&] { return held.completions > 0; }));
  EXPECT_EQ(held.status, SRB_STATUS_BUS_RESET);
  EXPECT_EQ(model.counters().resets, resets + 1) << "disabled: nothing left in the controller";
  EXPECT_EQ(model.outstanding(), 0u);
  EXPECT_EQ(nvme.Shutdown, 1u);
  EXPECT_EQ(nvme.pSubQueueInfo, nullptr);
  Child later(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, buffer, 4096);
  nv->Send(later);
  EXPECT_EQ(later.status, TV_STATUS_OFFLINE);
}

}  // namespace
}  // namespace nvmetest
