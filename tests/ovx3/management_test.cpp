// Task management, the OS bus reset, the watchdog's periodic work, stop and restart, and the
// miniport IOCTLs sent from the host side: adapter information, resets, the management
// pass-through and firmware download.
#include <gtest/gtest.h>

#include <cstring>

#include "bench.h"
#include "host/host.h"
#include "io_requests.h"

namespace {

using dev::Ovx3DeviceConfig;
using dev::Ovx3DeviceKind;
using ovx3test::Bench;
using ovx3test::InOrder;
using storport::Request;

constexpr kern::Micros kSecond = 1'000'000;
constexpr uint32_t kCim = 0x8043494D, kOvx = 0x806F7678, kRst = 0x80727374, kRtt = 0x80727474,
                   kFirmware = 0x1B0780;
const char* kOneDisk = "ovx3disk controller=hba port=0 size=64M type=sas\n";

bool RunUntil(Bench& b, const std::function<bool()>& done, kern::Micros most = 400 * kSecond) {
  return b.loop().RunUntil(done, {.max_events = 20'000'000, .max_time = b.loop().Now() + most});
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

// A miniport IOCTL from the host side: the header, then `payload` bytes behind it.
struct Ioctl {
  std::vector<uint8_t> bytes;
  Request request;
  Ioctl(const char* signature, uint32_t code, size_t payload, uint32_t timeout = 60) : bytes(28 + payload, 0) {
    Put32(bytes, 0, 28);
    memcpy(bytes.data() + 4, signature, strnlen(signature, 8));
    Put32(bytes, 12, timeout);
    Put32(bytes, 16, code);
    Put32(bytes, 24, static_cast<uint32_t>(payload));
    request.function = SRB_FUNCTION_IO_CONTROL;
    request.data = bytes.data();
    request.data_length = static_cast<uint32_t>(bytes.size());
    request.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    request.timeout_s = timeout;
  }
  uint32_t ReturnCode() const { return Get32(bytes, 20); }
  uint8_t Status() const { return SRB_STATUS(request.srb_status); }
};

bool Send(Bench& b, Ioctl& i) { return ovx3test::RunOne(b, i.request); }

Request Reset(uint8_t function, storport::Address at) {
  Request r;
  r.function = function;
  r.address = at;
  return r;
}

uint16_t HandleAt(Bench& b, uint32_t index) { return b.adapter().Devices[index].DevHandle; }

// ---- task management ----

// A LUN reset and a device reset reach the device and end its hung command; a reset to an absent
// device fails with a selection time-out.
TEST(Ovx3TaskManagement, OsResetsReachTheDevice) {
  for (uint8_t function : {uint8_t{SRB_FUNCTION_RESET_LOGICAL_UNIT}, uint8_t{SRB_FUNCTION_RESET_DEVICE}}) {
    SCOPED_TRACE(function);
    Bench b({.disks = kOneDisk});
    ASSERT_TRUE(b.found());
    b.model().InjectIo({.never = true});
    std::vector<uint8_t> data(4096);
    Request hung = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
    b.port().Submit(&hung);
    b.Settle();
    Request reset = Reset(function, {0, 0, 0});
    ASSERT_TRUE(ovx3test::RunOne(b, reset));
    EXPECT_EQ(SRB_STATUS(reset.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(b.model().Logged("TASK MGMT type " + std::to_string(function == SRB_FUNCTION_RESET_DEVICE ? 3 : 5)));
    ASSERT_TRUE(RunUntil(b, [&] { return hung.completed; }, kSecond));
    Request absent = Reset(function, {0, 9, 0});
    ASSERT_TRUE(ovx3test::RunOne(b, absent));
    EXPECT_EQ(SRB_STATUS(absent.srb_status), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(b.adapter().HeldTmRequest, nullptr);
  }
}

// One reset in flight and 100 waiting: the next fails at once. The unanswered one makes the
// watchdog reset the adapter after 60 s (reason 3, a save first), which completes every one held.
TEST(Ovx3TaskManagement, ResetsGoOutOneAtATimeAndAnUnansweredOneResetsTheAdapter) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  b.model().SetReply(0x21, {.never = true, .times = 1});
  std::vector<Request> resets(102);
  for (Request& r : resets) r = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, {0, 0, 0});
  for (Request& r : resets) b.port().Submit(&r);
  b.Settle();
  EXPECT_EQ(b.model().CountLogged("TASK MGMT type"), 1u);
  ASSERT_TRUE(resets.back().completed);
  EXPECT_EQ(SRB_STATUS(resets.back().srb_status), SRB_STATUS_ERROR);
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "Reset SRB Queue Full, Incoming Reset Failed", ovx3::kEventWarning));
  for (size_t i = 0; i + 1 < resets.size(); ++i) EXPECT_FALSE(resets[i].completed) << i;
  b.model().ClearLog();
  ASSERT_TRUE(RunUntil(b, [&] { return a.ResetActive != 0; }, 62 * kSecond));
  EXPECT_GE(b.loop().Now(), 59 * kSecond);
  ASSERT_TRUE(RunUntil(b, [&] { return a.ResetState == 0 && !a.ResetActive; }));
  EXPECT_TRUE(InOrder(b.model().Log(), {"scratchpad0 3", "diagnostic fault with save", "soft reset reason 4"}));
  for (size_t i = 0; i + 1 < resets.size(); ++i) {
    ASSERT_TRUE(resets[i].completed) << i;
    EXPECT_EQ(SRB_STATUS(resets[i].srb_status), SRB_STATUS_COMMAND_TIMEOUT) << i;
  }
  EXPECT_EQ(a.PendingResetRead, a.PendingResetWrite);
}

// The OS bus reset (the port calls it for a request past its time-out): requests that drain in the
// 180 s end it without a reset action; requests that never do are reset, posted buffers released
// first, and complete. A bus reset while one runs is refused.
TEST(Ovx3TaskManagement, BusResetDrainsFirst) {
  for (bool drains : {true, false}) {
    SCOPED_TRACE(drains);
    Bench b({.script = [](storport::Script& s) { s.bus_reset_on_timeout = true; }, .disks = kOneDisk});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    std::vector<uint8_t> data(4096);
    if (drains) b.model().HoldReplies(true);
    else b.model().InjectIo({.never = true});
    Request slow = ovx3test::ReadWrite(true, 10, 0, 8, data.data(), 512, {0, 0, 0});
    slow.timeout_s = 5;
    b.port().Submit(&slow);
    b.model().ClearLog();
    ASSERT_TRUE(RunUntil(b, [&] { return a.BusResetPending != 0; }, 6 * kSecond));
    EXPECT_EQ(a.ResetState, 3u);
    EXPECT_TRUE(ovx3test::LoggedEvent(b, "Bus Reset (OS) - Bus Reset from OS Started"));
    b.Run([&] { ovx3::HwResetBus(&a, 0); });
    EXPECT_TRUE(ovx3test::LoggedEvent(b, "Bus Reset Backout (OS) - Reset Already Active"));
    if (drains) {
      b.loop().RunFor(10 * kSecond);
      b.model().HoldReplies(false);
      ASSERT_TRUE(RunUntil(b, [&] { return a.ResetState == 0 && !a.ResetActive; }));
      EXPECT_EQ(SRB_STATUS(slow.srb_status), SRB_STATUS_SUCCESS);
      EXPECT_FALSE(b.model().Logged("scratchpad0"));
      EXPECT_EQ(b.model().diag_releases, 0u);
      EXPECT_EQ(a.LastResetReason, 1u);
    } else {
      ASSERT_TRUE(RunUntil(b, [&] { return slow.completed; }));
      EXPECT_GE(b.loop().Now(), 180 * kSecond);
      EXPECT_EQ(SRB_STATUS(slow.srb_status), SRB_STATUS_COMMAND_TIMEOUT);
      EXPECT_TRUE(InOrder(b.model().Log(), {"DIAG BUFFER RELEASE type 1", "DIAG BUFFER RELEASE type 2", "scratchpad0 1",
                                            "diagnostic fault with save", "soft reset reason 4"}));
      ASSERT_TRUE(RunUntil(b, [&] { return a.ResetState == 0 && !a.ResetActive; }));
      EXPECT_EQ(a.AdapterKilled, 0);
    }
    // Nothing outstanding: a bus reset only logs.
    b.Run([&] { ovx3::HwResetBus(&a, 0); });
    EXPECT_TRUE(ovx3test::LoggedEvent(b, "Bus Reset Backout (OS) - No IOs pending at FW"));
  }
}

// ---- the watchdog ----

TEST(Ovx3Watchdog, TimeStampAcknowledgementsAndQueueDepths) {
  Bench b({.script = [](storport::Script& s) { s.fail_queue_depth = 4; }, .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  // An event that wants its acknowledgement gets it on the next tick.
  b.model().Raise({.code = 33, .ack_wanted = true, .context = 0x1234, .data = {0}});
  b.loop().RunFor(1'100'000);
  EXPECT_TRUE(b.model().Logged("EVENT ACK 33 context 4660"));
  EXPECT_EQ(b.model().unexpected_event_acks, 0u);
  // The host's scan asks for the queue depths: after four refusals the wanted depth is taken.
  host::Host h(b.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  b.loop().RunFor(5 * kSecond);
  EXPECT_EQ(a.Devices[0].CurrentQueueDepth, a.Devices[0].WantedQueueDepth);
  EXPECT_EQ(a.Devices[0].Flags & ovx3::kDepthAttempts, 0);
  EXPECT_NE(b.port().QueueDepth({0, 0, 0}), a.Devices[0].WantedQueueDepth);  // never set
  // The time stamp goes out at tick 900 (counted from the last re-initialisation).
  b.StopPeriodicTimers();
  b.model().ClearLog();
  a.WatchdogTicks = 0;
  b.Run([&] { ovx3::RequestWatchdog(&a); });
  b.loop().RunFor(899 * kSecond + 500'000);
  EXPECT_FALSE(b.model().Logged("IO UNIT CONTROL time stamp"));
  b.loop().RunFor(kSecond);
  EXPECT_EQ(b.model().CountLogged("IO UNIT CONTROL time stamp"), 1u);
}

TEST(Ovx3Watchdog, QueueDepthSetOnTheThirdTry) {
  Bench b({.script = [](storport::Script& s) { s.fail_queue_depth = 2; }, .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  host::Host h(b.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  b.loop().RunFor(4 * kSecond);
  EXPECT_EQ(b.port().QueueDepth({0, 0, 0}), b.adapter().Devices[0].WantedQueueDepth);
  EXPECT_TRUE(ovx3test::Traced(b.adapter(), 289));
}

// A prepare-for-reset that is neither followed by a reset nor aborted makes a diagnostic-fault
// reset with reason 17 after 180 s; an abort in time does not.
TEST(Ovx3Watchdog, PrepareForResetTimesOut) {
  for (bool aborted : {false, true}) {
    SCOPED_TRACE(aborted);
    Bench b({.disks = kOneDisk});
    ASSERT_TRUE(b.found());
    auto& a = b.adapter();
    b.model().Raise({.code = 9, .data = {1}});
    b.Settle();
    EXPECT_TRUE(b.port().Paused());
    if (aborted) {
      b.loop().RunFor(100 * kSecond);
      b.model().Raise({.code = 9, .data = {2}});
      b.loop().RunFor(100 * kSecond);
      EXPECT_FALSE(b.port().Paused());
      EXPECT_EQ(a.ResetActive, 0);
      EXPECT_FALSE(b.model().Logged("scratchpad1 17"));
    } else {
      ASSERT_TRUE(RunUntil(b, [&] { return a.ResetActive != 0; }, 182 * kSecond));
      EXPECT_GE(b.loop().Now(), 179 * kSecond);
      EXPECT_EQ(a.ResetReason, 17u);
      EXPECT_EQ(a.ResetType, ovx3::kHostDiagFaultReset);
      EXPECT_TRUE(b.model().Logged("scratchpad1 17"));
      EXPECT_TRUE(ovx3test::LoggedEvent(b, "Prepare for Reset Event Timed Out, Diag Fault Reset issued"));
    }
  }
}

// ---- stop, restart and power ----

TEST(Ovx3Shutdown, StopRunsTheShutdownMachineAndRestartServesIoAgain) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  b.model().ClearLog();
  b.Run([&] { b.port().Stop(); });
  ASSERT_TRUE(RunUntil(b, [&] { return a.ShutdownState == 7; }, 60 * kSecond));
  EXPECT_TRUE(InOrder(b.model().Log(), {"scratchpad0 6", "message unit reset", "shutdown", "shutdown done"}));
  EXPECT_EQ(a.AdapterKilled, 1);
  EXPECT_EQ(a.StopRequested, 1);
  b.model().ClearLog();
  bool restarted = false;
  b.Run([&] { restarted = b.port().Restart(); });
  EXPECT_TRUE(restarted);
  ASSERT_TRUE(RunUntil(b, [&] { return a.ResetState == 0 && !a.ResetActive; }));
  EXPECT_EQ(a.LastResetReason, 7u);
  EXPECT_FALSE(b.model().Logged("soft reset"));
  EXPECT_EQ(a.ShutdownState, 0u);
  std::vector<uint8_t> data(4096, 0x3C);
  Request w = ovx3test::ReadWrite(true, 10, 16, 8, data.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, w));
  EXPECT_EQ(SRB_STATUS(w.srb_status), SRB_STATUS_SUCCESS);
}

// A device power-down is held until the shutdown machine ends, then completes with success; the
// adapter comes back through a restart whose start check resets a faulted IOC first.
TEST(Ovx3Shutdown, PowerDownIsHeldAndRestartAfterItResets) {
  Bench b({.configure = [](dev::Ovx3Adapter& m) { m.shutdown_delay_us = 2 * kSecond; }, .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  Request power;
  power.function = SRB_FUNCTION_POWER;
  power.power_action = StorPowerActionShutdown;
  power.power_state = StorPowerDeviceD3;
  power.power_flags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
  b.port().Submit(&power);
  b.Settle();
  EXPECT_FALSE(power.completed);
  ASSERT_TRUE(RunUntil(b, [&] { return power.completed; }, 30 * kSecond));
  EXPECT_EQ(SRB_STATUS(power.srb_status), SRB_STATUS_SUCCESS);
  EXPECT_EQ(a.ShutdownState, 7u);
  EXPECT_EQ(a.ResetTimer, nullptr);  // a power-down lets the timers go
  b.model().RaiseFault(0x1111);     // the start check finds a fault: a polled reset, reason 8
  bool restarted = false;
  b.Run([&] {
    b.port().Stop();  // nothing more to do for the driver: it is stopped
    restarted = b.port().Restart();
  });
  EXPECT_TRUE(restarted);
  ASSERT_TRUE(RunUntil(b, [&] { return a.ResetState == 0 && !a.ResetActive; }));
  EXPECT_EQ(a.LastResetReason, 7u);
  EXPECT_TRUE(b.model().Logged("soft reset reason 10"));  // the start check's polled reset
  EXPECT_NE(a.ResetTimer, nullptr);
  std::vector<uint8_t> data(4096);
  Request r = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, r));
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS);
}

// ---- IOCTLs ----

TEST(Ovx3Ioctl, SignaturesAndCodes) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  struct Case {
    const char* signature;
    uint32_t code;
    uint8_t status;
    uint32_t returnCode;
  } cases[] = {
      {"VELMORIX", kRtt, SRB_STATUS_SUCCESS, 4},            // the trace code needs its own signature
      {"RTTrace", kRtt, SRB_STATUS_ERROR, 1},               // the trace handler's own answer
      {"VELMORIZ", kCim, SRB_STATUS_INVALID_REQUEST, 64001},
      {"VELMORIX", kFirmware, SRB_STATUS_INVALID_REQUEST, 2},
      {"VELMORIX", 0x80000001, SRB_STATUS_INVALID_REQUEST, 0},
      {"VELMORIX", kCim, SRB_STATUS_SUCCESS, 0},  // sub-command 1
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.signature) + " " + std::to_string(k.code));
    Ioctl i(k.signature, k.code, 200);
    Put32(i.bytes, 28, 1);
    ASSERT_TRUE(Send(b, i));
    EXPECT_EQ(i.Status(), k.status);
    EXPECT_EQ(i.ReturnCode(), k.returnCode);
    EXPECT_EQ(b.adapter().IoctlBusy, 0);
  }
}

// Adapter information, PCI space, the device map (one record in 24 bytes; hidden devices without
// target and bus), the change count, the event-log capacity and records; short lengths give 64002.
TEST(Ovx3Ioctl, AdapterInformationSubCommands) {
  Bench b({.configure = [](dev::Ovx3Adapter& m) {
             m.AddDevice({.kind = Ovx3DeviceKind::kSas, .persistent_id = 129});
             m.AddDevice({.kind = Ovx3DeviceKind::kSas, .persistent_id = 5, .flags = 0x08});
           },
           .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  auto cim = [&](uint32_t sub, size_t length) {
    auto i = std::make_unique<Ioctl>("VELMORIX", kCim, length);
    Put32(i->bytes, 28, sub);
    EXPECT_TRUE(Send(b, *i));
    return i;
  };
  auto info = cim(1, 172);
  EXPECT_EQ(info->Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(info->request.transferred, 200u);
  EXPECT_EQ(Get32(info->bytes, 32), 1u);
  EXPECT_EQ(Get32(info->bytes, 36), ovx3::kAdapterOperational);
  EXPECT_EQ(Get32(info->bytes, 40), b.model().settings().ids.device);
  EXPECT_EQ(Get32(info->bytes, 64), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->bytes.data()) + 80 + 44), "ovx3drv.sys");
  auto shortInfo = cim(1, 171);
  EXPECT_EQ(shortInfo->Status(), SRB_STATUS_ERROR);
  EXPECT_EQ(shortInfo->ReturnCode(), 64002u);
  auto pci = cim(2, 260);
  EXPECT_EQ(pci->request.transferred, 288u);
  EXPECT_EQ(memcmp(pci->bytes.data() + 32, a.PciConfig, 256), 0);
  // The whole map, then one record in 24 bytes.
  auto map = cim(4, 12 + 12 * 8);
  uint16_t inTable, records;
  memcpy(&inTable, map->bytes.data() + 32, 2);
  memcpy(&records, map->bytes.data() + 34, 2);
  EXPECT_EQ(inTable, 3);
  EXPECT_EQ(records, 3);
  bool sawHidden = false, sawBus1 = false;
  for (unsigned r = 0; r < records; ++r) {
    const uint8_t* rec = map->bytes.data() + 40 + 12 * r;
    uint16_t pid;
    memcpy(&pid, rec + 2, 2);
    uint32_t target;
    memcpy(&target, rec + 4, 4);
    if (pid == 5) {
      sawHidden = true;
      EXPECT_EQ(target, 0xFFFFu);
      EXPECT_EQ(rec[8], 0xFF);
    } else if (pid == 129) {
      sawBus1 = true;
      EXPECT_EQ(target, 1u);
      EXPECT_EQ(rec[8], 1);
    }
    EXPECT_EQ(rec[9] & rec[10] & rec[11], 0xFF);
  }
  EXPECT_TRUE(sawHidden && sawBus1);
  auto one = cim(4, 24);
  memcpy(&records, one->bytes.data() + 34, 2);
  EXPECT_EQ(records, 1);
  EXPECT_EQ(one->request.transferred, 52u);
  auto change = cim(5, 8);
  uint16_t count;
  memcpy(&count, change->bytes.data() + 32, 2);
  EXPECT_EQ(count, a.IocChangeCount);
  auto capacity = cim(11, 8);
  EXPECT_EQ(Get32(capacity->bytes, 32), 400u);
  b.model().Raise({.code = 1, .data = {0xAB, 0xCD}});  // an event-log entry
  b.Settle();
  auto logged = cim(12, 4 + 108 * 3);
  EXPECT_EQ(logged->request.transferred, 32u + 108);
  Ioctl cls("VELMORIX", kCim, 8);
  Put32(cls.bytes, 28, 10);
  cls.bytes[34] = 7;
  ASSERT_TRUE(Send(b, cls));
  EXPECT_EQ(cls.ReturnCode(), 64022u);
  auto unknown = cim(3, 8);
  EXPECT_EQ(unknown->ReturnCode(), 64009u);
}

// One IOCTL at a time; none while a reset runs; a dead adapter answers 64025.
TEST(Ovx3Ioctl, BusyAndDeadAnswers) {
  Bench b({.configure = [](dev::Ovx3Adapter& m) { m.pass_through_never = true; }, .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  // A pass-through the adapter never answers holds the slot.
  Ioctl held("VELMORIX", kOvx, 12 + 8 + 64, 600);
  held.bytes[28] = 1;
  held.bytes[30] = 16;  // 64-byte frame
  held.bytes[40] = 5;   // a reply area of 0 bytes
  uint8_t* frame = held.bytes.data() + 48;
  frame[3] = 0x20;
  uint16_t handle = HandleAt(b, 0);
  memcpy(frame + 10, &handle, 2);
  frame[32] = 0x00;  // TEST UNIT READY
  b.port().Submit(&held.request);
  b.Settle();
  EXPECT_EQ(a.IoctlBusy, 1);
  Ioctl second("VELMORIX", kCim, 200);
  Put32(second.bytes, 28, 1);
  ASSERT_TRUE(Send(b, second));
  EXPECT_EQ(second.Status(), SRB_STATUS_BUSY);
  EXPECT_EQ(second.ReturnCode(), 64026u);
  a.PassThroughResetActive = 1;
  Ioctl third("VELMORIX", kCim, 200);
  ASSERT_TRUE(Send(b, third));
  EXPECT_EQ(third.ReturnCode(), 64027u);
  a.PassThroughResetActive = 0;
  // The reset IOCTL would wait for the slot too; a soft reset from elsewhere completes the held one.
  b.Run([&] {
    ovx3::CallerContext ctx{ovx3::kCallerStartIo, 0};
    a.ResetState = 1;
    a.ResetActive = 1;
    a.ResetReason = 15;
    ovx3::StartAdapterReset(&a, ovx3::kHostDiagSoftReset, 0, &ctx);
  });
  ASSERT_TRUE(RunUntil(b, [&] { return held.request.completed; }, 10 * kSecond));
  EXPECT_EQ(held.ReturnCode(), 64018u);
  Ioctl during("VELMORIX", kCim, 200);
  Put32(during.bytes, 28, 1);
  ASSERT_TRUE(Send(b, during));
  EXPECT_EQ(during.Status(), SRB_STATUS_BUSY);
  EXPECT_EQ(during.ReturnCode(), 64028u);
  ASSERT_TRUE(RunUntil(b, [&] { return a.ResetState == 0 && !a.ResetActive; }));
  // A diagnostic-fault reset through the IOCTL ends dead and completes the IOCTL; then 64025.
  Ioctl fault("VELMORIX", kRst, 4);
  Put32(fault.bytes, 28, 2);
  ASSERT_TRUE(Send(b, fault));
  EXPECT_EQ(fault.Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(fault.ReturnCode(), 0u);
  EXPECT_EQ(a.AdapterKilled, 1);
  Ioctl dead("VELMORIX", kRst, 4);
  Put32(dead.bytes, 28, 1);
  ASSERT_TRUE(Send(b, dead));
  EXPECT_EQ(dead.ReturnCode(), 64025u);
}

TEST(Ovx3Ioctl, ResetIoctlCompletesWhenTheResetEnds) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  b.model().ClearLog();
  Ioctl rst("VELMORIX", kRst, 4);
  Put32(rst.bytes, 28, 1);
  b.port().Submit(&rst.request);
  b.Settle();
  EXPECT_FALSE(rst.request.completed);
  ASSERT_TRUE(RunUntil(b, [&] { return rst.request.completed; }));
  EXPECT_EQ(rst.Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(rst.ReturnCode(), 0u);
  EXPECT_TRUE(b.model().Logged("soft reset reason 15"));
  EXPECT_EQ(b.adapter().ResetActive, 0);
  Ioctl other("VELMORIX", kRst, 4);
  Put32(other.bytes, 28, 3);
  ASSERT_TRUE(Send(b, other));
  EXPECT_EQ(other.ReturnCode(), 64010u);
  EXPECT_EQ(other.Status(), SRB_STATUS_SUCCESS);
}

// ---- the management pass-through ----

// Builds an "ovx" request: descriptors, the frame, then the input data.
struct PassThrough {
  struct Buffer {
    uint8_t type;
    uint32_t length;
  };
  std::unique_ptr<Ioctl> ioctl;
  size_t frameAt = 0;
  PassThrough(const std::vector<Buffer>& buffers, size_t frameBytes, size_t extra = 0, uint32_t timeout = 60) {
    size_t in = 0, out = 0;
    for (const Buffer& d : buffers) (d.type == 1 || d.type == 4 ? in : out) += d.length;
    size_t payload = std::max(12 + 8 * buffers.size() + frameBytes + in, 12 + out) + extra;
    ioctl = std::make_unique<Ioctl>("VELMORIX", kOvx, payload, timeout);
    auto& b = ioctl->bytes;
    b[28] = static_cast<uint8_t>(buffers.size());
    b[30] = static_cast<uint8_t>(frameBytes / 4);
    for (size_t i = 0; i < buffers.size(); ++i) {
      b[40 + 8 * i] = buffers[i].type;
      Put32(b, 44 + 8 * i, buffers[i].length);
    }
    frameAt = 40 + 8 * buffers.size();
  }
  uint8_t* frame() { return ioctl->bytes.data() + frameAt; }
};

TEST(Ovx3PassThrough, ScsiInquiryReturnsReplyAndData) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  PassThrough p({{5, 64}, {3, 96}}, 64);
  uint8_t* f = p.frame();
  f[3] = 0x20;
  uint16_t handle = HandleAt(b, 0);
  memcpy(f + 10, &handle, 2);
  uint32_t flags = 0x00080000, length = 96;
  memcpy(f + 12, &flags, 4);
  memcpy(f + 20, &length, 4);
  f[32] = 0x12;  // INQUIRY
  f[36] = 96;
  ASSERT_TRUE(Send(b, *p.ioctl));
  EXPECT_EQ(p.ioctl->Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
  auto& bytes = p.ioctl->bytes;
  EXPECT_EQ(Get32(bytes, 28), 2u);  // an address reply
  EXPECT_EQ(bytes[32 + 3], 0x20);   // the reply frame's function
  EXPECT_EQ(bytes[28 + 64] & 0x1F, 0x00);  // the INQUIRY data: a disk
  EXPECT_EQ(b.adapter().IoctlBusy, 0);
}

// Elements that do not fit the 128-byte frame go behind one chain element in the second part;
// a request without data carries one element of all-ones address and length 0.
TEST(Ovx3PassThrough, ElementLayouts) {
  Bench b({.script = [](storport::Script& s) { s.physical_page_breaks = true; }, .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  uint16_t handle = HandleAt(b, 0);
  {
    PassThrough p({{3, 6 * 4096}}, 64);
    uint8_t* f = p.frame();
    f[3] = 0x20;
    memcpy(f + 10, &handle, 2);
    uint32_t flags = 0x00080000, length = 6 * 4096;
    memcpy(f + 12, &flags, 4);
    memcpy(f + 20, &length, 4);
    f[32] = 0x28;  // READ(10) of 48 blocks
    f[40] = 48;
    ASSERT_TRUE(Send(b, *p.ioctl));
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    dev::Ovx3SglShape shape = b.model().last_sgl();
    EXPECT_EQ(shape.chain_lengths.size(), 1u);
    EXPECT_GE(shape.segments.back(), 6u);
    EXPECT_EQ(shape.bytes, 6u * 4096);
  }
  {
    PassThrough p({{5, 32}}, 64);
    uint8_t* f = p.frame();
    f[3] = 0x20;
    memcpy(f + 10, &handle, 2);
    ASSERT_TRUE(Send(b, *p.ioctl));  // TEST UNIT READY
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    const std::vector<uint8_t>& sent = b.model().last_pass_through;
    uint64_t address;
    memcpy(&address, sent.data() + 64, 8);
    EXPECT_EQ(address, ~0ull);
    EXPECT_EQ(Get32(sent, 72), 0u);
    EXPECT_EQ(sent[79], 0x08);
  }
}

// A pass-through the device never answers: after its time-out the watchdog resets the target, and
// the target reset's reply ends the IOCTL with 64021.
TEST(Ovx3PassThrough, ATimedOutPassThroughGetsATargetReset) {
  Bench b({.configure = [](dev::Ovx3Adapter& m) { m.pass_through_never = true; }, .disks = kOneDisk});
  ASSERT_TRUE(b.found());
  PassThrough p({{5, 32}}, 64, 0, 31);
  uint8_t* f = p.frame();
  f[3] = 0x20;
  uint16_t handle = HandleAt(b, 0);
  memcpy(f + 10, &handle, 2);
  b.port().Submit(&p.ioctl->request);
  ASSERT_TRUE(RunUntil(b, [&] { return p.ioctl->request.completed; }, 40 * kSecond));
  EXPECT_GE(b.loop().Now(), 30 * kSecond);
  EXPECT_EQ(p.ioctl->Status(), SRB_STATUS_COMMAND_TIMEOUT);
  EXPECT_EQ(p.ioctl->ReturnCode(), 64021u);
  EXPECT_TRUE(b.model().Logged("TASK MGMT type 3 handle " + std::to_string(handle)));
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "Target Reset (Driver) - IOCTL Passthrough Timeout - Issue Target Reset"));
  EXPECT_EQ(b.adapter().PassThroughResetActive, 0);
  EXPECT_EQ(b.adapter().ResetActive, 0);
}

// An NVMe Identify whose buffer spans three pages takes a PRP list; a task-management frame
// pauses the adapter until its reply; the SMP and management functions answer through their
// response areas.
TEST(Ovx3PassThrough, NvmeTaskManagementAndManagementFrames) {
  Bench b({.disks = "ovx3disk controller=hba port=0 size=64M type=nvme\n"});
  ASSERT_TRUE(b.found());
  uint16_t handle = HandleAt(b, 0);
  {
    // The data-in area begins 96 bytes into the buffer: 8 KiB from there span three pages.
    PassThrough p({{5, 64}, {3, 8192}}, 96);
    uint8_t* f = p.frame();
    f[3] = 0x24;
    memcpy(f + 10, &handle, 2);
    uint32_t length = 8192;
    memcpy(f + 20, &length, 4);
    f[32] = 0x06;  // Identify
    f[32 + 40] = 1;
    ASSERT_TRUE(Send(b, *p.ioctl));
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    EXPECT_EQ(b.model().nvme_prp_entries, 3u);
    EXPECT_EQ(memcmp(p.ioctl->bytes.data() + 28 + 64 + 24, "OVX3 EMULATED NVME", 18), 0);
  }
  {
    PassThrough p({{5, 32}}, 32);
    uint8_t* f = p.frame();
    f[3] = 0x21;
    memcpy(f + 10, &handle, 2);
    f[14] = 3;
    b.port().Submit(&p.ioctl->request);
    ASSERT_TRUE(RunUntil(b, [&] { return p.ioctl->request.completed; }, kSecond));
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    b.Settle();
    EXPECT_FALSE(b.port().Paused());
    EXPECT_EQ(b.adapter().PauseReasons, 0u);
  }
  for (uint8_t function : {0x22, 0x0A}) {
    SCOPED_TRACE(function);
    // The request: an inline block (or data out); then the response area (or data in).
    bool management = function == 0x0A;
    PassThrough p({{static_cast<uint8_t>(management ? 1 : 4), 16}, {static_cast<uint8_t>(management ? 2 : 3), 16}}, 32);
    uint8_t* f = p.frame();
    f[3] = function;
    f[32] = 0x5C;  // first request byte, behind the frame
    ASSERT_TRUE(Send(b, *p.ioctl));
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    EXPECT_EQ(memcmp(p.ioctl->bytes.data() + 28, "ACK", 3), 0);
    EXPECT_EQ(p.ioctl->bytes[31], function);
    EXPECT_EQ(p.ioctl->bytes[32], 0x5C);
  }
}

TEST(Ovx3PassThrough, RefusedRequests) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  struct Case {
    const char* name;
    std::vector<PassThrough::Buffer> buffers;
    size_t frame;
    uint8_t function;
    uint32_t code;
  } cases[] = {
      {"no descriptors", {}, 32, 0x20, 64011},
      {"unknown type", {{7, 4}}, 32, 0x20, 64012},
      {"frame over 128 bytes", {{5, 32}}, 132, 0x20, 64002},
      {"interface function", {{5, 32}}, 32, 0x03, 64033},
      {"queue creation", {{5, 32}}, 32, 0x70, 64033},
      {"two NVMe data buffers", {{3, 16}, {3, 16}}, 96, 0x24, 64013},
      {"management without inline block", {{2, 16}}, 32, 0x0A, 64014},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PassThrough p(k.buffers, k.frame);
    p.frame()[3] = k.function;
    ASSERT_TRUE(Send(b, *p.ioctl));
    EXPECT_EQ(p.ioctl->Status(), SRB_STATUS_ERROR);
    EXPECT_EQ(p.ioctl->ReturnCode(), k.code);
  }
  // Lengths past the header's length field.
  PassThrough p({{3, 512}}, 64);
  Put32(p.ioctl->bytes, 24, 100);
  p.frame()[3] = 0x20;
  ASSERT_TRUE(Send(b, *p.ioctl));
  EXPECT_EQ(p.ioctl->ReturnCode(), 64002u);
  EXPECT_EQ(b.model().CountLogged("pass-through"), 0u);
}

// ---- firmware download ----

std::vector<uint8_t> Component(const char* type, uint32_t size, uint8_t fill) {
  std::vector<uint8_t> c(size, fill);
  memcpy(c.data() + 16, type, 4);
  memcpy(c.data() + 24, &size, 4);
  for (uint32_t i = 256; i < size; ++i) c[i] = static_cast<uint8_t>(fill + i * 7);
  return c;
}

std::unique_ptr<Ioctl> FirmwareRequest(uint32_t action, uint32_t flags, const uint8_t* data, uint32_t length,
                                       size_t header = 0) {
  auto i = std::make_unique<Ioctl>("FIRMWARE", kFirmware, 60 + std::max<size_t>(length, 16));
  Put32(i->bytes, 36, action);
  Put32(i->bytes, 40, flags);
  Put32(i->bytes, 72, length);
  if (data) memcpy(i->bytes.data() + 88, data, length);
  if (header) Put32(i->bytes, 24, static_cast<uint32_t>(header));
  return i;
}

// A three-component image in pieces that end inside a header, exactly at a component's end and
// inside components: the adapter reassembles it byte for byte, each component in rising offsets
// with one last-chunk flag.
TEST(Ovx3Firmware, AnImageInPiecesIsReassembled) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  std::vector<uint8_t> image;
  for (auto& c : {Component("APP ", 3000, 0x11), Component("BIOS", 1300, 0x22), Component("FMC ", 5000, 0x33)})
    image.insert(image.end(), c.begin(), c.end());
  const uint32_t cuts[] = {1000, 3100, 4300, 4400, 7000, static_cast<uint32_t>(image.size())};
  uint32_t at = 0;
  for (uint32_t cut : cuts) {
    auto piece = FirmwareRequest(2, at == 0 ? 0x5 : 0x1, image.data() + at, cut - at);
    ASSERT_TRUE(Send(b, *piece));
    EXPECT_EQ(piece->Status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(piece->ReturnCode(), 0u) << cut;
    at = cut;
  }
  EXPECT_EQ(b.model().downloaded_image, image);
  std::map<uint32_t, uint32_t> next;
  std::map<uint32_t, int> lasts;
  for (const auto& chunk : b.model().ci_chunks) {
    EXPECT_EQ(chunk.offset, next[chunk.type]);
    next[chunk.type] = chunk.offset + chunk.length;
    lasts[chunk.type] += (chunk.flags & 0x80) != 0;
  }
  for (auto& [type, count] : lasts) EXPECT_EQ(count, 1);
  EXPECT_FALSE(b.model().Logged("CI DOWNLOAD refused"));
}

TEST(Ovx3Firmware, RefusalsAndInformation) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  // An unknown type anywhere in the first piece refuses it before anything is sent.
  std::vector<uint8_t> image = Component("APP ", 600, 1);
  auto bad = Component("XYZ ", 600, 2);
  image.insert(image.end(), bad.begin(), bad.end());
  auto refused = FirmwareRequest(2, 0x5, image.data(), static_cast<uint32_t>(image.size()));
  ASSERT_TRUE(Send(b, *refused));
  EXPECT_EQ(refused->ReturnCode(), 7u);
  EXPECT_TRUE(b.model().ci_chunks.empty());
  auto small = Component("APP ", 600, 3);
  Put32(small, 24, 200);  // a component that declares less than its header
  auto tiny = FirmwareRequest(2, 0x5, small.data(), 600);
  ASSERT_TRUE(Send(b, *tiny));
  EXPECT_EQ(tiny->ReturnCode(), 7u);
  auto noController = FirmwareRequest(1, 0, nullptr, 0);
  ASSERT_TRUE(Send(b, *noController));
  EXPECT_EQ(noController->ReturnCode(), 2u);
  auto action = FirmwareRequest(9, 1, nullptr, 0);
  ASSERT_TRUE(Send(b, *action));
  EXPECT_EQ(action->ReturnCode(), 3u);
  auto slot = FirmwareRequest(2, 1, image.data(), 600);
  slot->bytes[80] = 1;
  ASSERT_TRUE(Send(b, *slot));
  EXPECT_EQ(slot->ReturnCode(), 6u);
  auto beyond = FirmwareRequest(2, 1, image.data(), 600);
  Put32(beyond->bytes, 72, 100000);
  ASSERT_TRUE(Send(b, *beyond));
  EXPECT_EQ(beyond->ReturnCode(), 1u);
  auto empty = FirmwareRequest(2, 1, nullptr, 0);
  ASSERT_TRUE(Send(b, *empty));
  EXPECT_EQ(empty->ReturnCode(), 0u);
  // GET_INFO: a header length of 75 is short; 76 gets the structure with its slot.
  auto shortInfo = FirmwareRequest(1, 1, nullptr, 0, 75);
  ASSERT_TRUE(Send(b, *shortInfo));
  EXPECT_EQ(shortInfo->ReturnCode(), 5u);
  EXPECT_EQ(shortInfo->request.transferred, 28u);
  auto info = FirmwareRequest(1, 1, nullptr, 0, 76);
  ASSERT_TRUE(Send(b, *info));
  EXPECT_EQ(info->ReturnCode(), 0u);
  EXPECT_EQ(info->request.transferred, 104u);
  EXPECT_EQ(Get32(info->bytes, 56), 2u);
  EXPECT_EQ(Get32(info->bytes, 76), 0xC0000u);
  char version[16];
  ovx3::FormatFirmwareVersion(b.adapter().FirmwareVersion, version);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->bytes.data()) + 88), version);
  // A refused chunk (the adapter answers IOCStatus 4) ends the piece with 16.
  b.model().SetReply(0x06, {.ioc_status = 4, .times = 1});
  auto good = Component("APP ", 600, 4);
  auto rejected = FirmwareRequest(2, 0x5, good.data(), 600);
  ASSERT_TRUE(Send(b, *rejected));
  EXPECT_EQ(rejected->ReturnCode(), 16u);
}

// Activation resets the adapter; the IOCTL completes once that reset succeeded, and GET_INFO shows
// the new version.
TEST(Ovx3Firmware, ActivationCompletesAfterTheReset) {
  for (bool selfReset : {false, true}) {
    SCOPED_TRACE(selfReset);
    Bench b({.configure = [&](dev::Ovx3Adapter& m) { m.activate_by_self_reset = selfReset; }, .disks = kOneDisk});
    ASSERT_TRUE(b.found());
    auto image = Component("APP ", 2000, 5);
    auto download = FirmwareRequest(2, 0x5, image.data(), 2000);
    ASSERT_TRUE(Send(b, *download));
    ASSERT_EQ(download->ReturnCode(), 0u);
    auto activate = FirmwareRequest(3, 1, nullptr, 0);
    b.port().Submit(&activate->request);
    b.Settle();
    EXPECT_FALSE(activate->request.completed);
    ASSERT_TRUE(RunUntil(b, [&] { return activate->request.completed; }, 60 * kSecond));
    EXPECT_EQ(activate->Status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(activate->ReturnCode(), 0u);
    EXPECT_EQ(b.adapter().LastResetReason, selfReset ? 18u : 14u);
    EXPECT_EQ(b.adapter().ActivationPending, 0);
    auto info = FirmwareRequest(1, 1, nullptr, 0, 76);
    ASSERT_TRUE(Send(b, *info));
    char version[16];
    ovx3::FormatFirmwareVersion(b.model().activated_version, version);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info->bytes.data()) + 88), version);
  }
}

}  // namespace
