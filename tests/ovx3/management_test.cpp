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

// A miniport IOCTL handed to the port directly, for one that is not waited for.
struct PortIoctl {
  std::vector<uint8_t> bytes;
  Request request;
  PortIoctl(const char* signature, uint32_t code, size_t payload, uint32_t timeout = 60) : bytes(28 + payload, 0) {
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
    host::Host h(b.server());  // the resets come from the host side
    ASSERT_TRUE(h.WaitForEnumeration());
    b.model().InjectIo({.never = true});
    std::vector<uint8_t> data(4096);
    Request hung = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
    b.port().Submit(&hung);
    b.Settle();
    Request reset = Reset(function, {0, 0, 0});
    EXPECT_EQ(SRB_STATUS(h.SendRequest(b.port(), reset).srb_status), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(b.model().Logged("TASK MGMT type " + std::to_string(function == SRB_FUNCTION_RESET_DEVICE ? 3 : 5)));
    ASSERT_TRUE(RunUntil(b, [&] { return hung.completed; }, kSecond));
    Request absent = Reset(function, {0, 9, 0});
    EXPECT_EQ(SRB_STATUS(h.SendRequest(b.port(), absent).srb_status), SRB_STATUS_SELECTION_TIMEOUT);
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

// ---- IOCTLs, sent from the host side ----

// The bench with the host side on its server: IOCTLs go the way a management tool sends them.
// The host's first scan is over before a test begins.
struct Rig {
  Bench b;
  host::Host h;
  explicit Rig(const ovx3test::Options& options) : b(options), h(b.server()) {
    if (b.found()) h.WaitForEnumeration();
  }
};

// A miniport IOCTL through the host; offsets are those of the whole buffer, header first.
struct Ioctl : host::Ioctl {
  host::Result result;
  Ioctl(const char* sig, uint32_t code, size_t bytes, uint32_t timeout = 60) {
    signature = sig;
    control_code = code;
    payload.assign(bytes, 0);
    timeout_s = timeout;
  }
  uint8_t* at(size_t offset) { return payload.data() + offset - 28; }
  uint32_t Get32(size_t offset) const {
    uint32_t v;
    memcpy(&v, payload.data() + offset - 28, 4);
    return v;
  }
  void Put32(size_t offset, uint32_t v) { memcpy(payload.data() + offset - 28, &v, 4); }
  uint8_t Status() const { return SRB_STATUS(result.srb_status); }
  uint32_t ReturnCode() const { return return_code; }
};

bool Send(Rig& r, Ioctl& i) {
  i.result = r.h.SendIoctl(r.b.port(), i);
  return i.result.srb_status != SRB_STATUS_PENDING;
}

std::unique_ptr<Ioctl> Cim(Rig& r, uint32_t sub, size_t length) {
  auto i = std::make_unique<Ioctl>("VELMORIX", kCim, length);
  i->Put32(28, sub);
  EXPECT_TRUE(Send(r, *i));
  return i;
}

TEST(Ovx3Ioctl, SignaturesAndCodes) {
  Rig r({.disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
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
    i.Put32(28, 1);
    ASSERT_TRUE(Send(r, i));
    EXPECT_EQ(i.Status(), k.status);
    EXPECT_EQ(i.ReturnCode(), k.returnCode);
    EXPECT_EQ(r.b.adapter().IoctlBusy, 0);
  }
  // "RTTrace" with its information sub-command reaches the trace's own handler.
  Ioctl trace("RTTrace", kRtt, 100);
  trace.Put32(32, 1);
  ASSERT_TRUE(Send(r, trace));
  EXPECT_EQ(trace.Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(trace.ReturnCode(), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(trace.at(28)), "3.0");
  EXPECT_EQ(trace.Get32(48), r.b.adapter().Trace.Size);
}

// Adapter information, PCI space, the device map (one record in 24 bytes; hidden devices without
// target and bus), the change count, the event-log capacity and records; short lengths give 64002.
TEST(Ovx3Ioctl, AdapterInformationSubCommands) {
  Rig r({.configure = [](dev::Ovx3Adapter& m) {
           m.AddDevice({.kind = Ovx3DeviceKind::kSas, .persistent_id = 129});
           m.AddDevice({.kind = Ovx3DeviceKind::kSas, .persistent_id = 5, .flags = 0x08});
         },
         .disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  auto& a = r.b.adapter();
  auto info = Cim(r, 1, 172);
  EXPECT_EQ(info->Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(info->result.transferred, 200u);
  EXPECT_EQ(info->Get32(32), 1u);
  EXPECT_EQ(info->Get32(36), ovx3::kAdapterOperational);
  EXPECT_EQ(info->Get32(40), r.b.model().settings().ids.device);
  EXPECT_EQ(info->Get32(64), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->at(80 + 44))), "ovx3drv.sys");
  auto shortInfo = Cim(r, 1, 171);
  EXPECT_EQ(shortInfo->Status(), SRB_STATUS_ERROR);
  EXPECT_EQ(shortInfo->ReturnCode(), 64002u);
  auto pci = Cim(r, 2, 260);
  EXPECT_EQ(pci->result.transferred, 288u);
  EXPECT_EQ(memcmp(pci->at(32), a.PciConfig, 256), 0);
  // The whole map, then one record in 24 bytes.
  auto map = Cim(r, 4, 12 + 12 * 8);
  uint16_t inTable, records;
  memcpy(&inTable, map->at(32), 2);
  memcpy(&records, map->at(34), 2);
  EXPECT_EQ(inTable, 3);
  EXPECT_EQ(records, 3);
  bool sawHidden = false, sawBus1 = false;
  for (unsigned i = 0; i < records; ++i) {
    const uint8_t* rec = map->at(40 + 12 * i);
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
  auto one = Cim(r, 4, 24);
  memcpy(&records, one->at(34), 2);
  EXPECT_EQ(records, 1);
  EXPECT_EQ(one->result.transferred, 52u);
  auto change = Cim(r, 5, 8);
  uint16_t count;
  memcpy(&count, change->at(32), 2);
  EXPECT_EQ(count, a.IocChangeCount);
  auto capacity = Cim(r, 11, 8);
  EXPECT_EQ(capacity->Get32(32), 400u);
  r.b.model().Raise({.code = 1, .data = {0xAB, 0xCD}});  // an event-log entry
  r.b.Settle();
  auto logged = Cim(r, 12, 4 + 108 * 3);
  EXPECT_EQ(logged->result.transferred, 32u + 108);
  auto shortLog = Cim(r, 12, 111);
  EXPECT_EQ(shortLog->ReturnCode(), 64002u);
  // The persistent-event-log wait: a class of 7 is refused; a new one asks the adapter.
  Ioctl cls("VELMORIX", kCim, 8);
  cls.Put32(28, 10);
  *cls.at(34) = 7;
  ASSERT_TRUE(Send(r, cls));
  EXPECT_EQ(cls.ReturnCode(), 64022u);
  r.b.model().ClearLog();
  Ioctl wait("VELMORIX", kCim, 8);
  wait.Put32(28, 10);
  wait.Put32(32, 0x0003);  // locale mask 3, class 0
  ASSERT_TRUE(Send(r, wait));
  EXPECT_EQ(wait.ReturnCode(), 0u);
  EXPECT_EQ(wait.result.transferred, 36u);
  r.b.Settle();
  EXPECT_EQ(a.PelWaitRequested, 1);
  EXPECT_TRUE(r.b.model().Logged("PERSISTENT EVENT LOG"));
  auto unknown = Cim(r, 3, 8);
  EXPECT_EQ(unknown->ReturnCode(), 64009u);
}

// The diagnostic buffers: the list, a buffer the adapter let go of read back and posted again
// (the post's reply answers the request), and driver page 2 read again.
TEST(Ovx3Ioctl, DiagnosticBufferSubCommands) {
  Rig r({.disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  auto& a = r.b.adapter();
  r.b.model().DiagBufferStatus(1, 1);  // the trace buffer: released by the adapter
  r.b.Settle();
  auto list = Cim(r, 6, 60);
  EXPECT_EQ(list->result.transferred, 88u);
  EXPECT_EQ(*list->at(32), 2);
  EXPECT_EQ(list->at(40)[0], 1);
  EXPECT_EQ(list->at(40)[1], ovx3::kDiagReleased);
  EXPECT_EQ(list->at(64)[0], 2);
  EXPECT_EQ(list->at(64)[1], ovx3::kDiagPosted);
  auto read = [&](uint32_t type, uint32_t offset, uint32_t length, size_t bytes) {
    auto i = std::make_unique<Ioctl>("VELMORIX", kCim, bytes);
    i->Put32(28, 8);
    i->Put32(32, type);
    i->Put32(36, offset);
    i->Put32(40, length);
    EXPECT_TRUE(Send(r, *i));
    return i;
  };
  auto data = read(1, 16, 64, 4 + 64);
  EXPECT_EQ(data->ReturnCode(), 0u);
  EXPECT_EQ(data->result.transferred, 32u + 64);
  EXPECT_EQ(memcmp(data->at(32), static_cast<uint8_t*>(a.Diag[ovx3::kDiagTrace].Virtual) + 16, 64), 0);
  EXPECT_EQ(read(1, 0, 64, 4 + 63)->ReturnCode(), 64002u);  // the request cannot hold it
  EXPECT_EQ(read(2, 0, 64, 4 + 64)->ReturnCode(), 64024u);  // posted: the adapter writes it
  // Posted again: the request is answered by the post's reply.
  r.b.model().ClearLog();
  Ioctl repost("VELMORIX", kCim, 8);
  repost.Put32(28, 7);
  repost.Put32(32, 1);
  ASSERT_TRUE(Send(r, repost));
  EXPECT_EQ(repost.Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(repost.ReturnCode(), 0u);
  EXPECT_TRUE(r.b.model().Logged("DIAG BUFFER POST type 1"));
  EXPECT_EQ(a.Diag[ovx3::kDiagTrace].State, ovx3::kDiagPosted);
  EXPECT_EQ(a.IoctlBusy, 0);
  Ioctl again("VELMORIX", kCim, 8);
  again.Put32(28, 7);
  again.Put32(32, 1);
  ASSERT_TRUE(Send(r, again));
  EXPECT_EQ(again.ReturnCode(), 64024u);  // posted already
  // Driver page 2 again, with the read action the IOCTL's action names; an unknown one is refused.
  r.b.model().ClearLog();
  Ioctl page("VELMORIX", kCim, 8);
  page.Put32(28, 9);
  *page.at(32) = 1;
  ASSERT_TRUE(Send(r, page));
  EXPECT_EQ(page.ReturnCode(), 0u);
  r.b.Settle();
  EXPECT_TRUE(InOrder(r.b.model().Log(), {"CONFIG type 3 page 2 action 0", "CONFIG type 3 page 2 action 2"}));
  Ioctl badAction("VELMORIX", kCim, 8);
  badAction.Put32(28, 9);
  *badAction.at(32) = 4;
  ASSERT_TRUE(Send(r, badAction));
  EXPECT_EQ(badAction.ReturnCode(), 64030u);
}

// One IOCTL at a time; none while a reset runs; a dead adapter answers 64025.
TEST(Ovx3Ioctl, BusyAndDeadAnswers) {
  Rig r({.configure = [](dev::Ovx3Adapter& m) { m.pass_through_never = true; }, .disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  Bench& b = r.b;
  auto& a = b.adapter();
  // A pass-through the adapter never answers holds the slot (sent on its own, not waited for).
  PortIoctl held("VELMORIX", kOvx, 12 + 8 + 64, 600);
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
  auto second = Cim(r, 1, 200);
  EXPECT_EQ(second->Status(), SRB_STATUS_BUSY);
  EXPECT_EQ(second->ReturnCode(), 64026u);
  a.PassThroughResetActive = 1;
  auto third = Cim(r, 1, 200);
  EXPECT_EQ(third->ReturnCode(), 64027u);
  a.PassThroughResetActive = 0;
  // A soft reset from elsewhere completes the held one.
  b.Run([&] {
    ovx3::CallerContext ctx{ovx3::kCallerStartIo, 0};
    a.ResetState = 1;
    a.ResetActive = 1;
    a.ResetReason = 15;
    ovx3::StartAdapterReset(&a, ovx3::kHostDiagSoftReset, 0, &ctx);
  });
  ASSERT_TRUE(RunUntil(b, [&] { return held.request.completed; }, 10 * kSecond));
  EXPECT_EQ(held.ReturnCode(), 64018u);
  auto during = Cim(r, 1, 200);
  EXPECT_EQ(during->Status(), SRB_STATUS_BUSY);
  EXPECT_EQ(during->ReturnCode(), 64028u);
  ASSERT_TRUE(RunUntil(b, [&] { return a.ResetState == 0 && !a.ResetActive; }));
  // A diagnostic-fault reset through the IOCTL ends dead and completes the IOCTL; then 64025.
  Ioctl fault("VELMORIX", kRst, 4);
  fault.Put32(28, 2);
  ASSERT_TRUE(Send(r, fault));
  EXPECT_EQ(fault.Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(fault.ReturnCode(), 0u);
  EXPECT_EQ(a.AdapterKilled, 1);
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "TM Reset (IOCTL) - Diag Fault Reset requested via IOCTL"));
  Ioctl dead("VELMORIX", kRst, 4);
  dead.Put32(28, 1);
  ASSERT_TRUE(Send(r, dead));
  EXPECT_EQ(dead.Status(), SRB_STATUS_ERROR);
  EXPECT_EQ(dead.ReturnCode(), 64025u);
  auto deadMap = Cim(r, 4, 24);
  EXPECT_EQ(deadMap->ReturnCode(), 64025u);
  auto deadInfo = Cim(r, 1, 172);
  EXPECT_EQ(deadInfo->Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(deadInfo->ReturnCode(), 64025u);
  EXPECT_EQ(deadInfo->Get32(36), ovx3::kAdapterDead);
}

// The reset IOCTL is answered only once the reset it asked for has ended.
TEST(Ovx3Ioctl, ResetIoctlCompletesWhenTheResetEnds) {
  Rig r({.disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  r.b.model().ClearLog();
  Ioctl rst("VELMORIX", kRst, 4);
  rst.Put32(28, 1);
  ASSERT_TRUE(Send(r, rst));
  EXPECT_EQ(rst.Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(rst.ReturnCode(), 0u);
  EXPECT_TRUE(InOrder(r.b.model().Log(), {"soft reset reason 15", "IOC INIT", "PORT ENABLE", "CREATE REQUEST QUEUE"}));
  EXPECT_EQ(r.b.adapter().ResetActive, 0);
  EXPECT_EQ(r.b.adapter().LastResetReason, 15u);
  Ioctl other("VELMORIX", kRst, 4);
  other.Put32(28, 3);
  ASSERT_TRUE(Send(r, other));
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
    Ioctl& b = *ioctl;
    *b.at(28) = static_cast<uint8_t>(buffers.size());
    *b.at(30) = static_cast<uint8_t>(frameBytes / 4);
    for (size_t i = 0; i < buffers.size(); ++i) {
      *b.at(40 + 8 * i) = buffers[i].type;
      b.Put32(44 + 8 * i, buffers[i].length);
    }
    frameAt = 40 + 8 * buffers.size();
  }
  uint8_t* frame() { return ioctl->at(frameAt); }
};

TEST(Ovx3PassThrough, ScsiInquiryReturnsReplyAndData) {
  Rig r({.disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  PassThrough p({{5, 64}, {3, 96}}, 64);
  uint8_t* f = p.frame();
  f[3] = 0x20;
  uint16_t handle = HandleAt(r.b, 0);
  memcpy(f + 10, &handle, 2);
  uint32_t flags = 0x00080000, length = 96;
  memcpy(f + 12, &flags, 4);
  memcpy(f + 20, &length, 4);
  f[32] = 0x12;  // INQUIRY
  f[36] = 96;
  ASSERT_TRUE(Send(r, *p.ioctl));
  EXPECT_EQ(p.ioctl->Status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
  Ioctl& out = *p.ioctl;
  EXPECT_EQ(out.Get32(28), 2u);         // an address reply
  EXPECT_EQ(*out.at(32 + 3), 0x20);     // the reply frame's function
  EXPECT_EQ(*out.at(28 + 64) & 0x1F, 0x00);  // the INQUIRY data: a disk
  EXPECT_EQ(r.b.adapter().IoctlBusy, 0);
}

// Elements that do not fit the 128-byte frame go behind one chain element in the second part;
// a request without data carries one element of all-ones address and length 0.
TEST(Ovx3PassThrough, ElementLayouts) {
  Rig r({.script = [](storport::Script& s) { s.physical_page_breaks = true; }, .disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  uint16_t handle = HandleAt(r.b, 0);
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
    ASSERT_TRUE(Send(r, *p.ioctl));
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    dev::Ovx3SglShape shape = r.b.model().last_sgl();
    EXPECT_EQ(shape.chain_lengths.size(), 1u);
    EXPECT_GE(shape.segments.back(), 6u);
    EXPECT_EQ(shape.bytes, 6u * 4096);
  }
  {
    PassThrough p({{5, 32}}, 64);
    uint8_t* f = p.frame();
    f[3] = 0x20;
    memcpy(f + 10, &handle, 2);
    ASSERT_TRUE(Send(r, *p.ioctl));  // TEST UNIT READY
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    const std::vector<uint8_t>& sent = r.b.model().last_pass_through;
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
  Rig r({.configure = [](dev::Ovx3Adapter& m) { m.pass_through_never = true; }, .disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  PassThrough p({{5, 32}}, 64, 0, 31);
  uint8_t* f = p.frame();
  f[3] = 0x20;
  uint16_t handle = HandleAt(r.b, 0);
  memcpy(f + 10, &handle, 2);
  ASSERT_TRUE(Send(r, *p.ioctl));
  EXPECT_GE(r.b.loop().Now(), 30 * kSecond);
  EXPECT_EQ(p.ioctl->Status(), SRB_STATUS_COMMAND_TIMEOUT);
  EXPECT_EQ(p.ioctl->ReturnCode(), 64021u);
  EXPECT_TRUE(r.b.model().Logged("TASK MGMT type 3 handle " + std::to_string(handle)));
  EXPECT_TRUE(ovx3test::LoggedEvent(r.b, "Target Reset (Driver) - IOCTL Passthrough Timeout - Issue Target Reset"));
  EXPECT_EQ(r.b.adapter().PassThroughResetActive, 0);
  EXPECT_EQ(r.b.adapter().ResetActive, 0);
}

// An NVMe Identify whose buffer spans three pages takes a PRP list; a task-management frame
// pauses the adapter until its reply; the SMP and management functions answer through their
// response areas.
TEST(Ovx3PassThrough, NvmeTaskManagementAndManagementFrames) {
  Rig r({.disks = "ovx3disk controller=hba port=0 size=64M type=nvme\n"});
  ASSERT_TRUE(r.b.found());
  uint16_t handle = HandleAt(r.b, 0);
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
    ASSERT_TRUE(Send(r, *p.ioctl));
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    EXPECT_EQ(r.b.model().nvme_prp_entries, 3u);
    EXPECT_EQ(memcmp(p.ioctl->at(28 + 64 + 24), "OVX3 EMULATED NVME", 18), 0);
  }
  {
    PassThrough p({{5, 32}}, 32);
    uint8_t* f = p.frame();
    f[3] = 0x21;
    memcpy(f + 10, &handle, 2);
    f[14] = 3;
    r.b.model().ClearLog();
    ASSERT_TRUE(Send(r, *p.ioctl));
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    EXPECT_EQ(p.ioctl->Get32(28), 2u);
    EXPECT_TRUE(r.b.model().Logged("TASK MGMT type 3 handle " + std::to_string(handle)));
    r.b.Settle();
    EXPECT_FALSE(r.b.port().Paused());
    EXPECT_EQ(r.b.adapter().PauseReasons, 0u);
  }
  for (uint8_t function : {0x22, 0x0A}) {
    SCOPED_TRACE(function);
    // The request: an inline block (or data out); then the response area (or data in).
    bool management = function == 0x0A;
    PassThrough p({{static_cast<uint8_t>(management ? 1 : 4), 16}, {static_cast<uint8_t>(management ? 2 : 3), 16}}, 32);
    uint8_t* f = p.frame();
    f[3] = function;
    f[32] = 0x5C;  // first request byte, behind the frame
    ASSERT_TRUE(Send(r, *p.ioctl));
    EXPECT_EQ(p.ioctl->ReturnCode(), 0u);
    EXPECT_EQ(memcmp(p.ioctl->at(28), "ACK", 3), 0);
    EXPECT_EQ(*p.ioctl->at(31), function);
    EXPECT_EQ(*p.ioctl->at(32), 0x5C);
  }
}

TEST(Ovx3PassThrough, RefusedRequests) {
  Rig r({.disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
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
    ASSERT_TRUE(Send(r, *p.ioctl));
    EXPECT_EQ(p.ioctl->Status(), SRB_STATUS_ERROR);
    EXPECT_EQ(p.ioctl->ReturnCode(), k.code);
  }
  // Lengths past the header's length field.
  PassThrough p({{3, 512}}, 64);
  p.ioctl->length = 100;
  p.frame()[3] = 0x20;
  ASSERT_TRUE(Send(r, *p.ioctl));
  EXPECT_EQ(p.ioctl->ReturnCode(), 64002u);
  EXPECT_EQ(r.b.model().CountLogged("pass-through"), 0u);
}

// ---- firmware download ----

std::vector<uint8_t> Component(const char* type, uint32_t size, uint8_t fill) {
  std::vector<uint8_t> c(size, fill);
  memcpy(c.data() + 16, type, 4);
  memcpy(c.data() + 24, &size, 4);
  for (uint32_t i = 256; i < size; ++i) c[i] = static_cast<uint8_t>(fill + i * 7);
  return c;
}

// One piece of an image, the first with the first-segment flag.
host::FirmwareRequest Piece(const std::vector<uint8_t>& image, uint32_t from, uint32_t to) {
  host::FirmwareRequest f;
  f.function = FIRMWARE_FUNCTION_DOWNLOAD;
  f.flags = FIRMWARE_REQUEST_FLAG_CONTROLLER | (from == 0 ? FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT : 0);
  f.piece.assign(image.begin() + from, image.begin() + to);
  f.offset = from;
  return f;
}

// A three-component image in pieces that end inside a header, exactly at a component's end and
// inside components: the adapter reassembles it byte for byte, each component in rising offsets
// with one last-chunk flag.
TEST(Ovx3Firmware, AnImageInPiecesIsReassembled) {
  Rig r({.disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  std::vector<uint8_t> image;
  for (auto& c : {Component("APP ", 3000, 0x11), Component("BIOS", 1300, 0x22), Component("FMC ", 5000, 0x33)})
    image.insert(image.end(), c.begin(), c.end());
  const uint32_t cuts[] = {1000, 3100, 4300, 4400, 7000, static_cast<uint32_t>(image.size())};
  uint32_t at = 0;
  for (uint32_t cut : cuts) {
    host::FirmwareRequest piece = Piece(image, at, cut);
    host::Result result = r.h.SendFirmware(r.b.port(), piece);
    EXPECT_EQ(SRB_STATUS(result.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(piece.return_code, 0u) << cut;
    at = cut;
  }
  EXPECT_EQ(r.b.model().downloaded_image, image);
  std::map<uint32_t, uint32_t> next;
  std::map<uint32_t, int> lasts;
  for (const auto& chunk : r.b.model().ci_chunks) {
    EXPECT_EQ(chunk.offset, next[chunk.type]);
    next[chunk.type] = chunk.offset + chunk.length;
    lasts[chunk.type] += (chunk.flags & 0x80) != 0;
  }
  for (auto& [type, count] : lasts) EXPECT_EQ(count, 1);
  EXPECT_FALSE(r.b.model().Logged("CI DOWNLOAD refused"));
}

TEST(Ovx3Firmware, RefusalsAndInformation) {
  Rig r({.disks = kOneDisk});
  ASSERT_TRUE(r.b.found());
  auto send = [&](host::FirmwareRequest& f) { return r.h.SendFirmware(r.b.port(), f); };
  // An unknown type anywhere in the first piece refuses it before anything is sent.
  std::vector<uint8_t> image = Component("APP ", 600, 1);
  auto bad = Component("XYZ ", 600, 2);
  image.insert(image.end(), bad.begin(), bad.end());
  host::FirmwareRequest refused = Piece(image, 0, static_cast<uint32_t>(image.size()));
  send(refused);
  EXPECT_EQ(refused.return_code, 7u);
  EXPECT_TRUE(r.b.model().ci_chunks.empty());
  auto small = Component("APP ", 600, 3);
  Put32(small, 24, 200);  // a component that declares less than its header
  host::FirmwareRequest tiny = Piece(small, 0, 600);
  send(tiny);
  EXPECT_EQ(tiny.return_code, 7u);
  host::FirmwareRequest noController{.flags = 0};
  send(noController);
  EXPECT_EQ(noController.return_code, 2u);
  host::FirmwareRequest action{.function = 9};
  send(action);
  EXPECT_EQ(action.return_code, 3u);
  host::FirmwareRequest slot = Piece(image, 0, 600);
  slot.flags = FIRMWARE_REQUEST_FLAG_CONTROLLER;
  slot.slot = 1;
  send(slot);
  EXPECT_EQ(slot.return_code, 6u);
  host::FirmwareRequest beyond = Piece(image, 0, 600);
  beyond.flags = FIRMWARE_REQUEST_FLAG_CONTROLLER;
  beyond.piece_size = 100000;
  send(beyond);
  EXPECT_EQ(beyond.return_code, 1u);
  host::FirmwareRequest empty{.function = FIRMWARE_FUNCTION_DOWNLOAD};
  send(empty);
  EXPECT_EQ(empty.return_code, 0u);
  EXPECT_TRUE(r.b.model().ci_chunks.empty());
  // GET_INFO: a header length of 75 is short; 76 gets the structure with its slot.
  host::FirmwareRequest shortInfo{.length = 75};
  host::Result shortResult = send(shortInfo);
  EXPECT_EQ(shortInfo.return_code, 5u);
  EXPECT_EQ(shortResult.transferred, 28u);
  host::FirmwareRequest info;
  host::Result infoResult = send(info);
  EXPECT_EQ(info.return_code, 0u);
  EXPECT_EQ(infoResult.transferred, 104u);
  EXPECT_EQ(info.info.Version, 2u);
  EXPECT_EQ(info.info.SlotCount, 1);
  EXPECT_EQ(info.info.PendingActivateSlot, 0xFF);
  EXPECT_EQ(info.info.ImagePayloadMaxSize, 0xC0000u);
  char version[16];
  ovx3::FormatFirmwareVersion(r.b.adapter().FirmwareVersion, version);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.info.Slot[0].Revision)), version);
  // A refused chunk (the adapter answers IOCStatus 4) ends the piece with 16.
  r.b.model().SetReply(0x06, {.ioc_status = 4, .times = 1});
  auto good = Component("APP ", 600, 4);
  host::FirmwareRequest rejected = Piece(good, 0, 600);
  send(rejected);
  EXPECT_EQ(rejected.return_code, 16u);
}

// Activation resets the adapter; the IOCTL completes once that reset succeeded, and GET_INFO shows
// the new version.
TEST(Ovx3Firmware, ActivationCompletesAfterTheReset) {
  for (bool selfReset : {false, true}) {
    SCOPED_TRACE(selfReset);
    Rig r({.configure = [&](dev::Ovx3Adapter& m) { m.activate_by_self_reset = selfReset; }, .disks = kOneDisk});
    ASSERT_TRUE(r.b.found());
    auto image = Component("APP ", 2000, 5);
    host::FirmwareRequest download = Piece(image, 0, 2000);
    r.h.SendFirmware(r.b.port(), download);
    ASSERT_EQ(download.return_code, 0u);
    r.b.model().ClearLog();
    host::FirmwareRequest activate{.function = FIRMWARE_FUNCTION_ACTIVATE};
    host::Result result = r.h.SendFirmware(r.b.port(), activate);
    EXPECT_EQ(SRB_STATUS(result.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(activate.return_code, 0u);
    EXPECT_TRUE(InOrder(r.b.model().Log(), {"CI DOWNLOAD activate", "IOC INIT", "PORT ENABLE"}));
    EXPECT_EQ(r.b.adapter().LastResetReason, selfReset ? 18u : 14u);
    EXPECT_EQ(r.b.adapter().ActivationPending, 0);
    host::FirmwareRequest info;
    r.h.SendFirmware(r.b.port(), info);
    char version[16];
    ovx3::FormatFirmwareVersion(r.b.model().activated_version, version);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.info.Slot[0].Revision)), version);
  }
}

}  // namespace
