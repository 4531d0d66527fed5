// Events and the device table: devices added on command and found after the bus change, pauses
// while the IOC recovers a device, removals one at a time, acknowledgements, the event-log ring
// and the persistent event log.
#include <gtest/gtest.h>

#include "bench.h"
#include "host/host.h"
#include "io_requests.h"
#include "storport/wmilib.h"

namespace {

using dev::Ovx3DeviceConfig;
using dev::Ovx3DeviceKind;
using ovx3test::Bench;
using ovx3test::InOrder;
using storport::Request;

// Number of WMI events fired so far, read inside the server's context. Tests take it before and
// after a step and compare, since earlier steps may have fired some.
size_t WmiEvents(Bench& b) {
  size_t n = 0;
  b.server().Enter([&] { n = storport::FiredWmiEvents().size(); });
  return n;
}

// Sends a six-byte CDB of zeros, TEST UNIT READY, to LUN 0 and returns the raw SRB status. It goes
// straight to the port, so it can also probe targets the host has not enumerated.
uint8_t TestUnitReady(Bench& b, uint8_t path, uint8_t target) {
  Request r = ovx3test::Command({path, target, 0}, {0x00, 0, 0, 0, 0, 0});
  EXPECT_TRUE(ovx3test::RunOne(b, r));
  return r.srb_status;
}

// Lets the watchdog see a pending rescan and the host scan again.
void RunWatchdog(Bench& b, host::Host& h) {
  // The times are in microseconds: 1.1 s gives the watchdog time for a run before the host is
  // waited for.
  b.loop().RunFor(1'100'000);
  EXPECT_TRUE(h.WaitForEnumeration());
}

TEST(Ovx3Devices, DevicesAddedOnCommandAreFoundAfterTheBusChange) {
  std::vector<uint16_t> handles;
  Bench b({.configure = [&](dev::Ovx3Adapter& model) {
             // Without announcements the driver learns of no device at bring-up, which the empty
             // disk list below confirms.
             model.announce_devices = false;
             auto add = [&](Ovx3DeviceConfig c) { handles.push_back(model.AddDevice(c)); };
             add({.kind = Ovx3DeviceKind::kSas, .persistent_id = 0});
             add({.kind = Ovx3DeviceKind::kSata, .persistent_id = 1});
             // Each path holds 128 targets, so ID 130 appears as path 1, target 2 (130 - 128).
             add({.kind = Ovx3DeviceKind::kNvme, .persistent_id = 130});
             add({.kind = Ovx3DeviceKind::kVirtualDisk, .persistent_id = 3, .queue_depth = 0});
             add({.kind = Ovx3DeviceKind::kSas, .persistent_id = 4, .flags = 0x08});           // hidden
             add({.kind = Ovx3DeviceKind::kSas, .persistent_id = 5, .device_info = 0x0001});   // no SAS/SATA bit
             add({.kind = Ovx3DeviceKind::kNvme, .persistent_id = 6, .pcie_kind = 2});         // not a usable kind
             add({.kind = Ovx3DeviceKind::kSas, .persistent_id = 7, .access_status = 3});      // access refused
             add({.kind = Ovx3DeviceKind::kSas, .persistent_id = 300});                        // past the table
           },
           .parameters = "MaxSATAQueueDepth=16"});
  ASSERT_TRUE(b.found());
  host::Host h(b.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  EXPECT_TRUE(h.Disks().empty());

  // One event of code 7 for each handle, the refused devices included. They only mark a rescan as
  // due; the watchdog run after them brings the host to look.
  for (uint16_t handle : handles) b.model().Raise(b.model().DeviceEvent(7, handle));
  RunWatchdog(b, h);
  std::vector<host::Lun> disks = h.Disks();
  // Of the nine devices four are shown, with IDs 0, 1, 130 and 3. Four more are kept but hidden,
  // and ID 300 gets no entry.
  ASSERT_EQ(disks.size(), 4u);
  for (auto [path, target, product] : {std::tuple{0, 0, "SAS DISK"}, std::tuple{0, 1, "SATA DISK"},
                                       std::tuple{1, 2, "NVME DEVICE"}, std::tuple{0, 3, "VIRTUAL DISK"}}) {
    const host::Lun* l = h.FindLun("hba", {static_cast<uint8_t>(path), static_cast<uint8_t>(target), 0});
    ASSERT_NE(l, nullptr) << product;
    EXPECT_EQ(l->product, product);
  }
  auto& a = b.adapter();
  EXPECT_EQ(a.Devices[0].Form, ovx3::kFormSasSata);
  EXPECT_EQ(a.Devices[0].DeviceInfo, 0x0101);
  EXPECT_EQ(a.Devices[0].WantedQueueDepth, 32);  // the page's
  EXPECT_EQ(a.Devices[1].WantedQueueDepth, 16);  // "MaxSATAQueueDepth"
  EXPECT_EQ(a.Devices[130].Form, ovx3::kFormPcie);
  EXPECT_EQ(a.Devices[130].PageShift, 12);
  EXPECT_EQ(a.Devices[3].Form, ovx3::kFormVirtualDisk);
  EXPECT_EQ(a.Devices[3].WantedQueueDepth, 32);  // a page depth of 0
  // A device the driver will not show still gets a table entry with its handle, but bit 0x08 is
  // set and commands to it time out at selection, just as for an absent target.
  for (int hidden : {4, 5, 6, 7}) {
    EXPECT_NE(a.Devices[hidden].DevHandle, 0) << hidden;
    EXPECT_TRUE(a.Devices[hidden].Flags & 0x08) << hidden;
    EXPECT_EQ(TestUnitReady(b, 0, static_cast<uint8_t>(hidden)), SRB_STATUS_SELECTION_TIMEOUT) << hidden;
  }
  EXPECT_EQ(TestUnitReady(b, 0, 9), SRB_STATUS_SELECTION_TIMEOUT);  // absent
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "Got persistent ID greater than maxDevices supported"));
  for (const auto& e : b.port().system_events())
    if (!e.strings.empty() && e.strings[0].find("persistent ID greater") != std::string::npos) {
      ASSERT_EQ(e.dump_data.size(), 4u);
      // The dump is a byte vector, so its four bytes are copied out instead of read through a
      // cast. The upper half holds the refused ID, the lower half the table size: 300 and 256 give
      // 0x012C0100.
      uint32_t value;
      memcpy(&value, e.dump_data.data(), 4);
      EXPECT_EQ(value, 300u << 16 | 256u);
    }
}

// Virtual disks in a throttle group take its watermarks; a group the table does not hold throttles
// nothing.
TEST(Ovx3Devices, ThrottleGroupsOfVirtualDisks) {
  Bench b({.configure = [&](dev::Ovx3Adapter& model) {
    // The limits must be in the facts before the adapter is found, as the driver derives its
    // threshold and group table from them.
    model.facts[0].throttle_data_length = 2;
    model.facts[0].max_throttle_groups = 2;
    model.facts[0].max_devices_per_throttle_group = 4;
    model.facts[0].throttle_low = 1;
    model.facts[0].throttle_high = 2;
    // Flag 0x10 asks for throttling. Group 2 is the last the facts allow, so this also tests the
    // upper end of the group numbers.
    model.AddDevice({.kind = Ovx3DeviceKind::kVirtualDisk, .persistent_id = 0, .flags = 0x10,
                               .group = 2, .depth_word = 0x3000, .low_mib = 3, .high_mib = 5});
    model.AddDevice({.kind = Ovx3DeviceKind::kVirtualDisk, .persistent_id = 1, .flags = 0x10, .group = 3});
  }});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  // The data length of 2 is scaled by 8 to give the threshold.
  EXPECT_EQ(a.IoThrottleThreshold, 16);
  EXPECT_TRUE(a.Devices[0].Flags & 0x10);
  EXPECT_EQ(a.Devices[0].ThrottleGroup, 2);
  // The page gives watermarks in MiB and the table keeps 512-byte blocks, 2048 to the MiB: 5
  // becomes 10240 and 3 becomes 6144. The group number indexes the table directly, without
  // subtracting one.
  EXPECT_EQ(a.ThrottleGroupTable[2].HighWatermark, 5u * 2048);
  EXPECT_EQ(a.ThrottleGroupTable[2].LowWatermark, 3u * 2048);
  EXPECT_EQ(a.ThrottleGroupTable[2].QueueDepthFigure, 30);
  EXPECT_FALSE(a.Devices[1].Flags & 0x10);  // group 3 of 2: not throttled
}

TEST(Ovx3Devices, RecoveryPausesTheDeviceUntilAsManyEndsAsStarts) {
  uint16_t disk = 0;
  Bench b({.configure = [&](dev::Ovx3Adapter& model) {
    disk = model.AddDevice({.kind = Ovx3DeviceKind::kSas, .persistent_id = 130});
  }});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  // Persistent ID 130 as an address: path 1, target 2.
  storport::Address at{1, 2, 0};
  // Each event is settled before the next, so the checks see the state after exactly that event.
  auto status = [&](uint16_t handle, uint8_t reason) {
    b.model().Raise(b.model().StatusChangeEvent(handle, reason));
    b.Settle();
  };
  // Reasons 0x20 and 0x24 both start a recovery, 0x21 and 0x25 both end one. They share one count,
  // so it does not matter which end answers which start.
  status(disk, 0x20);
  status(disk, 0x24);
  EXPECT_TRUE(b.port().DevicePaused(at));
  // This counts paused devices, not starts: two starts on one disk make 1.
  EXPECT_EQ(a.PausedDevices, 1);
  status(disk, 0x21);
  EXPECT_TRUE(b.port().DevicePaused(at));  // two starts, one end
  status(disk, 0x25);
  EXPECT_FALSE(b.port().DevicePaused(at));
  EXPECT_EQ(a.PausedDevices, 0);

  // The count stops at 7 and at 0: more ends than starts pause nothing again.
  for (int i = 0; i < 9; ++i) status(disk, 0x20);
  // The low three bits of Flags hold the count. Nine starts fill it to 7, and the last two are not
  // remembered.
  EXPECT_EQ(a.Devices[130].Flags & 7, 7);
  // Six ends bring the count from 7 to 1, so the device is still paused. The seventh resumes it
  // although nine starts came in.
  for (int i = 0; i < 6; ++i) status(disk, 0x21);
  EXPECT_TRUE(b.port().DevicePaused(at));
  status(disk, 0x21);
  EXPECT_FALSE(b.port().DevicePaused(at));
  // An end at count 0 must not borrow: wrapping round would give 7 and touch the neighbouring flag
  // bits.
  status(disk, 0x21);
  EXPECT_EQ(a.Devices[130].Flags & 7, 0);
  EXPECT_FALSE(b.port().DevicePaused(at));
  EXPECT_EQ(a.PausedDevices, 0);

  // Handle 0 names no device, though empty entries hold 0.
  status(0, 0x20);
  EXPECT_EQ(a.PausedDevices, 0);
  // Entry 0 is empty and holds handle 0, so a plain search by handle would have paused this
  // address.
  EXPECT_FALSE(b.port().DevicePaused({0, 0, 0}));
}

TEST(Ovx3Devices, RemovalsRunOneAtATime) {
  uint16_t first = 0, second = 0, pcie = 0;
  Bench b({.configure = [&](dev::Ovx3Adapter& model) {
    first = model.AddDevice({.kind = Ovx3DeviceKind::kSas, .persistent_id = 0});
    second = model.AddDevice({.kind = Ovx3DeviceKind::kSata, .persistent_id = 1});
    pcie = model.AddDevice({.kind = Ovx3DeviceKind::kNvme, .persistent_id = 2});
  }});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  host::Host h(b.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  ASSERT_EQ(h.Disks().size(), 3u);

  // A request the device never answers: the target reset ends it.
  b.model().InjectIo({.handle = first, .never = true});
  // The buffer and the request stay alive until the reset ends the read, well after Submit
  // returns.
  std::vector<uint8_t> data(4096);
  Request stuck = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  b.port().Submit(&stuck);
  // The read has to be at the device before the removal starts, or the target reset would have
  // nothing to end.
  b.Settle();
  EXPECT_FALSE(stuck.completed);

  b.model().ClearLog();
  // The two removals arrive by different routes, a status change with reason 0x50 and a topology
  // list whose entry has reason 2, and both must join the same queue.
  b.model().Raise(b.model().StatusChangeEvent(first, 0x50));
  b.model().Raise(b.model().TopologyEvent(false, {{second, 2}}));
  dev::Ovx3Event wrong = b.model().TopologyEvent(false, {{pcie, 2}});
  // The low byte of word 2 is the entry count. Raising it from 1 to 3 while the data stays the
  // same makes the list claim more than it carries.
  wrong.data[2] = (wrong.data[2] & ~0xFFu) | 3;  // three entries in the length of one: ignored
  b.model().Raise(wrong);
  b.Settle();
  std::string f = std::to_string(first), s = std::to_string(second);
  // The order is the point: each device gets its target reset, then its removal, and the second
  // device's reset waits for the first device's removal.
  EXPECT_TRUE(InOrder(b.model().Log(), {"TASK MGMT type 3 handle " + f, "IO UNIT CONTROL remove handle " + f,
                                        "TASK MGMT type 3 handle " + s, "IO UNIT CONTROL remove handle " + s}));
  // Exactly two resets also show that the malformed list started nothing for the PCIe device.
  EXPECT_EQ(b.model().CountLogged("TASK MGMT type"), 2u);
  EXPECT_TRUE(stuck.completed);
  EXPECT_EQ(stuck.srb_status, SRB_STATUS_BUSY);  // terminated by the reset
  // A cleared handle marks the entry as free.
  EXPECT_EQ(a.Devices[0].DevHandle, 0);
  EXPECT_EQ(a.Devices[1].DevHandle, 0);
  EXPECT_EQ(a.PendingRemovals, 0);
  EXPECT_EQ(a.HeldTmRequest, nullptr);

  // A PCIe list removes the last.
  b.model().Raise(b.model().TopologyEvent(true, {{pcie, 2}}));
  b.Settle();
  EXPECT_EQ(a.Devices[2].DevHandle, 0);
  RunWatchdog(b, h);
  EXPECT_TRUE(h.Disks().empty());
  b.Settle();
  size_t all = 0;
  // Adds one for each matching text. The SAS and SATA pair made the first batch, the PCIe device
  // alone the second.
  for (const std::string& t : ovx3test::SystemEventTexts(b.port())) all += t == "All devices have been removed/Hidden";
  EXPECT_EQ(all, 2u);  // once per batch
  EXPECT_EQ(TestUnitReady(b, 0, 0), SRB_STATUS_SELECTION_TIMEOUT);
}

// Reasons that hide and show a device: a hidden one is acknowledged to the IOC.
TEST(Ovx3Devices, HideAndUnhide) {
  uint16_t disk = 0;
  Bench b({.configure = [&](dev::Ovx3Adapter& model) {
    disk = model.AddDevice({.kind = Ovx3DeviceKind::kSas, .persistent_id = 0});
  }});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  // Reason 2 hides the device and reason 3 shows it again.
  b.model().Raise(b.model().StatusChangeEvent(disk, 2));
  b.Settle();
  EXPECT_TRUE(b.model().Logged("IO UNIT CONTROL acknowledge hidden handle " + std::to_string(disk)));
  EXPECT_TRUE(a.Devices[0].Flags & 0x08);
  EXPECT_EQ(a.Devices[0].DevHandle, disk);  // hidden, not removed
  EXPECT_EQ(TestUnitReady(b, 0, 0), SRB_STATUS_SELECTION_TIMEOUT);
  // A repeated hide changes nothing and is only reported.
  b.model().Raise(b.model().StatusChangeEvent(disk, 2));
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "FW sent hidden request for already hidden dev"));
  b.model().Raise(b.model().StatusChangeEvent(disk, 3));
  b.Settle();
  EXPECT_FALSE(a.Devices[0].Flags & 0x08);
  // The table entry was kept throughout, so the device answers again with the same handle.
  EXPECT_EQ(TestUnitReady(b, 0, 0), SRB_STATUS_SUCCESS);
}

TEST(Ovx3Devices, EventsOfTheOtherCodes) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  auto raise = [&](dev::Ovx3Event e) {
    b.model().Raise(e);
    b.Settle();
  };
  // The 33rd acknowledgement that waits is dropped.
  for (int i = 0; i < 33; ++i) raise({.code = 21, .ack_wanted = true, .context = 100u + i});
  EXPECT_EQ(a.EventAckCount, 32);
  EXPECT_EQ(a.EventAcks[31].Context, 131u);
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "Event Acknowledgement Queue is full, Ack Dropped", ovx3::kEventWarning));

  // Event-log entries go round the ring; an enabled WMI event tells listeners.
  a.WmiEventEnabled = 1;
  // Taken after the flag is set, so the difference below belongs to the one entry raised next.
  size_t fired = WmiEvents(b);
  raise({.code = 1, .data = {0x11111111, 0x22222222}});
  // An entry starts with the event code, and its data begins at offset 4. That it landed in entry
  // 0 shows that the acknowledged events above took no place in the ring.
  EXPECT_EQ(a.EventLogRing[0], 1);
  EXPECT_EQ(a.EventLogRing[4], 0x11);
  EXPECT_EQ(a.EventLogIndex, 1);
  EXPECT_EQ(WmiEvents(b), fired + 1);

  // The second data word picks the message: 0 for a cable without power, 2 for one below its best
  // speed.
  raise({.code = 6, .data = {0, 0}});
  raise({.code = 6, .data = {0, 2}});
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "An active cable cannot be powered"));
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "A cable is not running at optimal speed"));
  // The second data word becomes the shutdown timeout as it stands.
  raise({.code = 14, .data = {0, 45}});
  EXPECT_EQ(a.ShutdownTimeout, 45);
  raise({.code = 25, .data = {0x0100}});
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "SMP command sent to the expander by FW failed/timed out"));

  // Prepare for reset pauses StorPort, the abort resumes it.
  raise({.code = 9, .data = {1}});
  EXPECT_TRUE(b.port().Paused());
  EXPECT_EQ(a.PrepareForResetActive, 1);
  // The tick count is armed along with the pause, so the state has a limit even if no abort
  // arrives.
  EXPECT_EQ(a.PrepareForResetTicks, 180);
  raise({.code = 9, .data = {2}});
  EXPECT_FALSE(b.port().Paused());
  EXPECT_EQ(a.PrepareForResetActive, 0);

  // Events that claim more data than a frame holds, or less than their handler reads, change nothing.
  uint16_t count = a.IocChangeCount;
  // 27 words are 108 bytes of event data, more than the frame can carry. The event is traced and
  // dropped before its handler could raise the change count.
  raise({.code = 12, .data = std::vector<uint32_t>(27, 0)});
  EXPECT_EQ(ovx3test::LastTraced(a), 0x100006u);
  EXPECT_EQ(a.IocChangeCount, count);
  // Here the data fits the frame but ends before the fields the handler for code 7 reads; the same
  // trace value marks the refusal.
  raise({.code = 7, .data = {0, 0, 0x00010005}});
  EXPECT_EQ(ovx3test::LastTraced(a), 0x100006u);
  unsigned changes = b.port().bus_changes();
  // The code refused above is accepted without the excess data. The handler only marks the rescan,
  // so the bus change is counted after the watchdog has run.
  raise({.code = 12});
  b.loop().RunFor(1'100'000);
  EXPECT_GT(b.port().bus_changes(), changes);  // the watchdog reported the rescan
}

// The loop asks for the newest sequence number, waits from the one after it, and when an entry
// ends the wait it fires a WMI event and asks again. With two entries the first wait starts at 3;
// a third entry moves it to 4.
TEST(Ovx3Devices, ThePersistentEventLogLoop) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  a.WmiEventEnabled = 1;
  // Locale and class are set before the loop is started, so the waits it posts can use them.
  a.PelLocaleMask = 0x0102;
  a.PelClass = 3;
  b.model().AddPelEntry();
  b.model().AddPelEntry();  // the newest is 2
  // The first request is posted by hand; from its completion on the loop keeps itself going.
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerAdapterControl, 0};
    ovx3::PostPelGetSeqNum(&a, 0, &ctx);
  });
  b.Settle();
  EXPECT_EQ(a.PelNewestSequence, 2u);
  EXPECT_EQ(a.PelWaitPending, 1);
  EXPECT_TRUE(b.model().Logged("PERSISTENT EVENT LOG wait from 3"));

  size_t fired = WmiEvents(b);
  b.model().AddPelEntry();
  b.Settle();
  EXPECT_EQ(WmiEvents(b), fired + 1);
  EXPECT_EQ(a.PelNewestSequence, 3u);
  EXPECT_TRUE(b.model().Logged("PERSISTENT EVENT LOG wait from 4"));

  // An abort ends the wait and the loop with it.
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerAdapterControl, 0};
    ovx3::PostPelAbort(&a, 0, &ctx);
  });
  b.Settle();
  EXPECT_EQ(a.PelWaitPending, 0);
  // One query came from the start and one from the third entry. A third would mean that the
  // aborted wait had restarted the loop.
  EXPECT_EQ(b.model().CountLogged("PERSISTENT EVENT LOG sequence numbers"), 2u);
  // The reply frames the model holds must equal those lent to it: a shortfall would mean a reply
  // was handled without its frame being given back.
  EXPECT_EQ(b.model().held_reply_frames(), b.model().lent_reply_frames());
}

}  // namespace
