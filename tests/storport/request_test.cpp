// The request path: pauses of the adapter and of a device with their time-outs, busy, queue
// depth per LUN, exactly-once completion, request forms and their data blocks, refused input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fixtures/platform.h"
#include "host/host.h"
#include "test_server.h"

namespace {

using storport::Address;
using testmp::TestServer;

// One read or write handed to the port directly.
struct Io {
  // The port is given the address of r, and r points into buffer, so an Io must stay in place
  // until its request completes. Tests with several of them hold each through a unique_ptr, so a
  // growing vector does not move them.
  storport::Request r;
  std::vector<uint8_t> buffer;
  explicit Io(uint32_t lba, uint16_t sectors = 1, bool write = false, Address at = {0, 0, 0}) : buffer(sectors * 512u) {
    r.address = at;
    // A ten-byte CDB with the block address big-endian in bytes 2 to 5 and the sector count in
    // bytes 7 and 8; lba 258 gives 0, 0, 1, 2.
    r.cdb = {uint8_t(write ? SCSIOP_WRITE : SCSIOP_READ), 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
             uint8_t(lba), 0, uint8_t(sectors >> 8), uint8_t(sectors), 0};
    r.data = buffer.data();
    r.data_length = static_cast<uint32_t>(buffer.size());
    r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
  }
};

void RunFor(TestServer& t, kern::Micros us) { t.loop().RunFor(us); }

// Runs the same steps for a pause of the adapter and of one device, each ended once by its time
// limit and once by a resume.
TEST(PortRequests, PausesHoldRequestsUntilResumeOrTimeOut) {
  struct Case {
    const char* what;
    bool device;
    ULONG seconds;  // STOR_PAUSE_NO_TIME_LIMIT: ends only by resume
  };
  for (const Case& c : {Case{"adapter, time-out", false, 2}, Case{"adapter, resume", false, STOR_PAUSE_NO_TIME_LIMIT},
                        Case{"device, time-out", true, 2}, Case{"device, resume", true, STOR_PAUSE_NO_TIME_LIMIT}}) {
    SCOPED_TRACE(c.what);
    TestServer t;
    void* ext = t.adapter().extension();
    t.On(0, DISPATCH_LEVEL, [&] {
      EXPECT_TRUE(c.device ? StorPortPauseDevice(ext, 0, 0, 0, c.seconds) : StorPortPause(ext, c.seconds));
    });
    // The second request goes to target 1, so it shows whether the pause reaches beyond target 0.
    Io io(5), other(0, 1, false, {0, 1, 0});
    t.adapter().Submit(&io.r);
    t.adapter().Submit(&other.r);
    // 1.9 seconds is just short of the 2-second limit; the 0.2 seconds run at the end bring it to
    // 2.1, past the limit.
    RunFor(t, 1'900'000);
    EXPECT_FALSE(io.r.completed);
    EXPECT_EQ(t.device().counters.commands, 0u);
    // A device pause holds only that device.
    EXPECT_EQ(other.r.completed, c.device);
    if (c.seconds == STOR_PAUSE_NO_TIME_LIMIT) {
      // A minute more shows that a pause without a limit does not run out. The resume then comes
      // from processor 1 although the pause was set on processor 0.
      RunFor(t, 60'000'000);
      EXPECT_FALSE(io.r.completed);
      t.On(1, DISPATCH_LEVEL, [&] { EXPECT_TRUE(c.device ? StorPortResumeDevice(ext, 0, 0, 0) : StorPortResume(ext)); });
    }
    RunFor(t, 200'000);
    EXPECT_TRUE(io.r.completed);
    EXPECT_EQ(SRB_STATUS(io.r.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(other.r.completed);
  }
}

// The script makes one pause and one resume call fail. A failed pause must leave no trace, so the
// request goes through at once.
TEST(PortRequests, ScriptedPauseFailureHoldsNothing) {
  storport::Script script;
  script.fail_pause = 1;
  script.fail_resume = 1;
  TestServer t("", script);
  void* ext = t.adapter().extension();
  t.On(0, DISPATCH_LEVEL, [&] {
    EXPECT_FALSE(StorPortPause(ext, 30));
    EXPECT_FALSE(StorPortResume(ext));
  });
  EXPECT_FALSE(t.adapter().Paused());
  Io io(1);
  t.adapter().Submit(&io.r);
  RunFor(t, 10'000);
  EXPECT_TRUE(io.r.completed);
}

// The test miniport holds what it is given, so the requests it has at one time can be counted
// against the limit.
TEST(PortRequests, QueueDepthPerLunIsEnforced) {
  testmp::Control control;
  control.hold = true;
  TestServer t("", {}, control);
  storport::Adapter& a = t.adapter();
  void* ext = a.extension();
  EXPECT_EQ(a.QueueDepth({0, 0, 0}), storport::kDefaultLunQueueDepth);
  t.On(0, DISPATCH_LEVEL, [&] {
    // Depths 0 and 255 are refused and must not take effect; 2 is accepted and applies to the
    // requests below.
    EXPECT_FALSE(StorPortSetDeviceQueueDepth(ext, 0, 0, 0, 0));
    EXPECT_FALSE(StorPortSetDeviceQueueDepth(ext, 0, 0, 0, 255));
    EXPECT_TRUE(StorPortSetDeviceQueueDepth(ext, 0, 0, 0, 2));
  });
  std::vector<std::unique_ptr<Io>> ios;
  for (uint32_t i = 0; i < 6; ++i) {
    ios.push_back(std::make_unique<Io>(i));
    a.Submit(&ios.back()->r);
  }
  // Of six requests, two reach the miniport and four wait in the port.
  RunFor(t, 10'000);
  EXPECT_EQ(a.Outstanding(), 2u);
  EXPECT_EQ(a.Queued(), 4u);
  EXPECT_EQ(testmp::HeldCount(ext), 2u);
  // The miniport reads the shared testmp::control, not the local copy passed in above. Holding is
  // switched off before the release, so the requests started as slots free up complete by
  // themselves instead of being held in turn.
  testmp::control.hold = false;
  t.On(0, DISPATCH_LEVEL, [&] { testmp::ReleaseHeld(ext); });
  RunFor(t, 100'000);
  for (auto& io : ios) EXPECT_TRUE(io->r.completed) << io->r.name;
  // The limit also held while the queue drained.
  EXPECT_EQ(testmp::trace.max_outstanding, 2u);
}

TEST(PortRequests, BusyHoldsNewRequestsUntilEnoughComplete) {
  testmp::Control control;
  control.hold = true;
  TestServer t("", {}, control);
  storport::Adapter& a = t.adapter();
  void* ext = a.extension();
  Io first(0), second(1), third(2);
  a.Submit(&first.r);
  a.Submit(&second.r);
  // Both requests must be in the miniport before it reports busy, because it is their completions
  // that end the busy state.
  RunFor(t, 1'000);
  ASSERT_EQ(a.Outstanding(), 2u);
  // Busy lasts until 2 requests complete, which are the two held here.
  t.On(0, DISPATCH_LEVEL, [&] { EXPECT_TRUE(StorPortBusy(ext, 2)); });
  // With holding off, the third request can be waiting just because of the port's busy state.
  testmp::control.hold = false;
  a.Submit(&third.r);
  RunFor(t, 1'000);
  EXPECT_EQ(a.Queued(), 1u);  // held by the port while busy
  t.On(0, DISPATCH_LEVEL, [&] { testmp::ReleaseHeld(ext); });
  RunFor(t, 100'000);
  EXPECT_TRUE(first.r.completed && second.r.completed && third.r.completed);
}

// In both halves the failure text must name the request by its command and block address, so that
// the culprit can be found among many.
TEST(PortRequests, RequestCompletedTwiceOrNeverFailsNamingIt) {
  {
    testmp::Control control;
    control.complete_twice = true;
    TestServer t("", {}, control);
    // Failures are collected from here on. Being declared after the server, this object is
    // destroyed before it.
    fixtures::ExpectFailures failures;
    Io io(7);
    t.adapter().Submit(&io.r);
    RunFor(t, 10'000);
    EXPECT_TRUE(io.r.completed);
    EXPECT_TRUE(failures.Saw("completed twice")) << (failures.messages().empty() ? "" : failures.messages()[0]);
    EXPECT_TRUE(failures.Saw("READ(10) lba 7"));
  }
  {
    testmp::Control control;
    control.drop_next = true;
    TestServer t("", {}, control);
    host::Host h(t.server());
    ASSERT_TRUE(h.WaitForEnumeration());
    // Created after enumeration, so a failure during enumeration is not taken for an expected one.
    fixtures::ExpectFailures failures;
    std::vector<uint8_t> buffer(512);
    // The read returns although its request is lost, and leaves a message naming it.
    h.Read(h.Disks().at(0), 9, 1, buffer.data());
    EXPECT_TRUE(failures.Saw("READ(10) lba 9 x1")) << (failures.messages().empty() ? "" : failures.messages()[0]);
    EXPECT_TRUE(failures.Saw("was never completed"));
    t.server().Stop();  // the stop names the request the miniport still holds
    EXPECT_TRUE(failures.Saw("was never completed by the miniport of td0"));
  }
}

// The port reuses request blocks, but only after many others completed: a block completed again
// a hundred requests later is still named as the request it carried.
TEST(PortRequests, ALateSecondCompletionNamesItsRequest) {
  testmp::Control control;
  // The miniport completes the next request normally but keeps its block, to complete it a second
  // time later.
  control.keep_next = true;
  TestServer t("", {}, control);
  Io first(7);
  t.adapter().Submit(&first.r);
  RunFor(t, 10'000);
  ASSERT_TRUE(first.r.completed);
  // Each request finishes before the next starts, giving the port a hundred chances to reuse the
  // kept block. Their addresses, 100 to 199, cannot be confused with lba 7. Each Io ends with its
  // iteration, hence the check that it completed.
  for (uint32_t i = 0; i < 100; ++i) {
    Io other(100 + i);
    t.adapter().Submit(&other.r);
    RunFor(t, 10'000);
    ASSERT_TRUE(other.r.completed);
  }
  fixtures::ExpectFailures failures;
  t.On(0, DISPATCH_LEVEL, [&] { testmp::CompleteKeptAgain(t.adapter().extension()); });
  EXPECT_TRUE(failures.Saw("READ(10) lba 7 x1 #")) << (failures.messages().empty() ? "" : failures.messages()[0]);
  EXPECT_TRUE(failures.Saw("was completed twice"));
}

// Reads the same two sectors through each request form and compares them with what was written, so
// a CDB misplaced in one form would show.
TEST(PortRequests, RequestFormsCarryTheirCdbBlocks) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  ASSERT_TRUE(h.Write(h.Disks().at(0), 30, 2, data.data()).ok());
  struct Case {
    storport::SrbForm form;
    bool variable;
  };
  for (const Case& c : {Case{storport::SrbForm::kClassic, false}, Case{storport::SrbForm::kExtended, false},
                        Case{storport::SrbForm::kExtended, true}}) {
    host::Command cmd;
    // A 16-byte read has its block address in bytes 2 to 9 and its count in bytes 10 to 13, here
    // lba 30 and 2 sectors, which matches the 1024 bytes asked for.
    cmd.cdb = {SCSIOP_READ16, 0, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 2, 0, 0};
    cmd.direction = host::Direction::kIn;
    std::vector<uint8_t> back(1024);
    cmd.data = back.data();
    cmd.length = 1024;
    cmd.form = c.form;
    cmd.variable_cdb = c.variable;
    host::Result r = h.Send("td0", {0, 0, 0}, cmd);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(back, data);
  }
  // A 32-byte CDB travels in its own block; classic requests cannot carry it.
  host::Command big;
  big.cdb.assign(32, 0);
  big.cdb[0] = 0x7F;
  host::Result r = h.Send("td0", {0, 0, 0}, big);
  // SRB_STATUS strips the flag bits, which may be set along with the status. Check condition with
  // sense data means the CDB was delivered and turned down as a command, unlike the classic form
  // below, which is refused as a request.
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
  EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(r.sense_key(), SCSI_SENSE_ILLEGAL_REQUEST);
  big.form = storport::SrbForm::kClassic;
  EXPECT_EQ(SRB_STATUS(h.Send("td0", {0, 0, 0}, big).srb_status), SRB_STATUS_INVALID_REQUEST);
}

// The caller's odd address must not reach the miniport, yet the data has to arrive unchanged in
// both directions.
TEST(PortRequests, BufferBreakingTheAlignmentIsCopied) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  host::Lun disk = h.Disks().at(0);
  std::vector<uint8_t> memory(4 * 512 + 1);
  uint8_t* odd = memory.data() + 1;  // the miniport asks for 4-byte alignment
  for (size_t i = 0; i < 4 * 512; ++i) odd[i] = uint8_t(i * 3 + 1);
  ASSERT_TRUE(h.Write(disk, 12, 4, odd).ok());
  EXPECT_EQ(testmp::trace.last_data_buffer & 3, 0u);
  std::vector<uint8_t> media(4 * 512);
  // Peek looks at the stored sectors directly, so the write is checked without relying on the read
  // path, which is tested next.
  t.device().store()->Peek(12, 4, media.data());
  EXPECT_TRUE(std::equal(media.begin(), media.end(), odd));
  std::vector<uint8_t> memory2(4 * 512 + 3);
  // An offset of 3 breaks the alignment differently from the write's 1. Here the bytes have to be
  // copied back to the caller after the transfer.
  uint8_t* odd2 = memory2.data() + 3;
  ASSERT_TRUE(h.Read(disk, 12, 4, odd2).ok());
  EXPECT_TRUE(std::equal(media.begin(), media.end(), odd2));
}

// Sends power and PnP requests in both forms and checks the action the miniport recorded, then
// covers WMI and I/O control.
TEST(PortRequests, PowerAndPnpRequestsCarryTheirBlocks) {
  TestServer t;
  host::Host h(t.server());
  for (storport::SrbForm form : {storport::SrbForm::kClassic, storport::SrbForm::kExtended}) {
    storport::Request power;
    power.function = SRB_FUNCTION_POWER;
    power.form = form;
    power.power_action = StorPowerActionHibernate;
    power.power_state = StorPowerDeviceD3;
    power.power_flags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    EXPECT_TRUE(h.SendRequest("td0", power).ok());
    EXPECT_EQ(testmp::trace.last_power_action, StorPowerActionHibernate);
    storport::Request pnp;
    pnp.function = SRB_FUNCTION_PNP;
    pnp.form = form;
    pnp.pnp_action = StorQueryCapabilities;
    pnp.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    EXPECT_TRUE(h.SendRequest("td0", pnp).ok());
    EXPECT_EQ(testmp::trace.last_pnp_action, ULONG(StorQueryCapabilities));
  }
  storport::Request wmi;
  wmi.function = SRB_FUNCTION_WMI;
  wmi.wmi_subfunction = 1;
  wmi.wmi_flags = SRB_WMI_FLAGS_ADAPTER_REQUEST;
  EXPECT_EQ(SRB_STATUS(h.SendRequest("td0", wmi).srb_status), SRB_STATUS_INVALID_REQUEST);  // the miniport has no WMI
  wmi.form = storport::SrbForm::kClassic;
  EXPECT_EQ(SRB_STATUS(h.SendRequest("td0", wmi).srb_status), SRB_STATUS_INVALID_REQUEST);  // refused by the port
  // The header is also the data buffer, passed in both directions, so the return code set by the
  // miniport shows up in this structure.
  SRB_IO_CONTROL ioctl{};
  ioctl.HeaderLength = sizeof ioctl;
  storport::Request r;
  r.function = SRB_FUNCTION_IO_CONTROL;
  r.data = &ioctl;
  r.data_length = sizeof ioctl;
  r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
  EXPECT_TRUE(h.SendRequest("td0", r).ok());
  EXPECT_EQ(ioctl.ReturnCode, 0x1234u);
}

TEST(PortRequests, BadRequestsAreRefusedBeforeTheMiniport) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  // Enumeration has already sent commands, so the count is taken after it; an equal count at the
  // end shows that no refused request reached the device.
  const uint64_t commands = t.device().counters.commands;
  std::vector<uint8_t> small(512);
  struct Case {
    const char* what;
    std::vector<uint8_t> cdb;
    uint32_t length;
    size_t buffer;
    Address at;
    uint8_t status;
  };
  // Two sectors, so 1024 bytes; the first case offers a buffer of just 512.
  const std::vector<uint8_t> read2 = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  // Each case breaks one thing. A transfer of 200 sectors is 102400 bytes, above the adapter's
  // maximum although the buffer is large enough. The last three go wrong in bus, target and LUN in
  // turn, and each has its own status.
  for (const Case& c : {
           Case{"length beyond the buffer", read2, 1024, 512, {0, 0, 0}, SRB_STATUS_INVALID_REQUEST},
           Case{"beyond the maximum transfer", {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 200, 0}, 200 * 512, 200 * 512,
                {0, 0, 0}, SRB_STATUS_INVALID_REQUEST},
           Case{"no such bus", read2, 1024, 1024, {1, 0, 0}, SRB_STATUS_INVALID_PATH_ID},
           Case{"no such target", read2, 1024, 1024, {0, 2, 0}, SRB_STATUS_INVALID_TARGET_ID},
           Case{"no such LUN", read2, 1024, 1024, {0, 0, 1}, SRB_STATUS_INVALID_LUN},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer(c.buffer);
    host::Command cmd;
    cmd.cdb = c.cdb;
    cmd.direction = host::Direction::kIn;
    cmd.data = buffer.data();
    cmd.length = c.length;
    // The real size of the buffer is given apart from the length claimed, which lets the port
    // notice that they disagree.
    cmd.buffer_size = c.buffer;
    EXPECT_EQ(SRB_STATUS(h.Send("td0", c.at, cmd).srb_status), c.status);
  }
  EXPECT_EQ(t.device().counters.commands, commands);
}

// In half-duplex mode StartIo runs under the interrupt lock, hence at device level; in full-duplex
// mode it runs at dispatch level. The last recorded level belongs to the latest StartIo call.
TEST(PortRequests, StartIoRunsUnderTheLockOfItsSynchronisationModel) {
  for (bool half : {false, true}) {
    testmp::Control control;
    control.half_duplex = half;
    TestServer t("", {}, control);
    Io io(3);
    t.adapter().Submit(&io.r);
    RunFor(t, 10'000);
    ASSERT_TRUE(io.r.completed);
    ASSERT_FALSE(testmp::trace.startio_levels.empty());
    EXPECT_EQ(testmp::trace.startio_levels.back(), half ? DEVICE_LEVEL : DISPATCH_LEVEL);
  }
}

// Without redirection at least one of the eight requests must complete on another processor;
// otherwise the zero expected with redirection would prove nothing.
TEST(PortRequests, DpcRedirectionCompletesOnTheIssuingProcessor) {
  for (bool redirect : {false, true}) {
    testmp::Control control;
    control.perf_redirection = redirect;
    TestServer t("", {}, control);
    std::vector<std::unique_ptr<Io>> ios;
    for (uint32_t i = 0; i < 8; ++i) {
      ios.push_back(std::make_unique<Io>(i));
      t.adapter().Submit(&ios.back()->r);
    }
    RunFor(t, 100'000);
    unsigned elsewhere = 0;
    for (auto& io : ios) {
      ASSERT_TRUE(io->r.completed);
      // The request records both processors, so they can be compared after the loop has run.
      if (io->r.complete_cpu != io->r.submit_cpu) ++elsewhere;
    }
    if (redirect)
      EXPECT_EQ(elsewhere, 0u);
    else
      EXPECT_GT(elsewhere, 0u);
  }
}

}  // namespace
