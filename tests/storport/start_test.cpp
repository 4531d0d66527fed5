// The adapter life cycle on an emulated server: registration, start order and the written-back
// configuration, the request path end to end, stop, restart, surprise removal, interrupt
// messages and the crash-dump instance.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures/platform.h"
#include "host/host.h"
#include "test_server.h"

namespace {

using testmp::TestServer;

// Runs a real miniport driver against an emulated disk and checks what the port, the driver and
// the device each saw. A test builds a TestServer, mostly uses a host::Host to enumerate and move
// data, then compares three records: the port's adapter state, the driver's global trace and the
// device's counters or store. Enumeration has to finish before a test takes a disk from the host.
// Time is the server loop's virtual time, so delays can be compared exactly.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The i * 7 term repeats every 256 bytes, so the shift is what makes sectors differ: with seed
  // 3, byte 0 is 3 and byte 512 is 4. Data landing one sector off therefore shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

TEST(PortStart, MiniportIsFoundInitialisedServesIoAndStops) {
  TestServer t;
  ASSERT_TRUE(t.started()) << t.error();
  storport::Adapter& a = t.adapter();
  EXPECT_TRUE(a.started());
  // Start order: find, initialise at device level holding the interrupt lock, then passive.
  EXPECT_EQ(a.calls(), (std::vector<std::string>{"HwFindAdapter", "HwInitialize", "HwPassiveInitializeRoutine"}));
  // The number after @ is the interrupt level the driver read inside the callback: 5 is device
  // level, 0 is passive.
  EXPECT_EQ(testmp::trace.events,
            (std::vector<std::string>{"DriverEntry", "HwFindAdapter", "HwInitialize@5", "HwPassiveInitialize@0"}));
  // What the miniport wrote back is what the port works with.
  EXPECT_EQ(a.config().SynchronizationModel, StorSynchronizeFullDuplex);
  // The miniport gives this answer only if the port first offered 64-bit addressing in the same
  // field.
  EXPECT_EQ(a.config().Dma64BitAddresses, SCSI_DMA64_MINIPORT_FULL64BIT_NO_BOUNDARY_REQ);
  EXPECT_EQ(a.buses(), 1);
  EXPECT_EQ(a.targets(), 2);
  EXPECT_EQ(a.luns(), 1);
  EXPECT_EQ(a.max_transfer(), 64u * 1024);
  EXPECT_EQ(a.config().NumberOfAccessRanges, 1u);
  EXPECT_EQ(a.messages(), 0u);

  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  auto disks = h.Disks();
  ASSERT_EQ(disks.size(), 1u);
  // Two targets are declared, but the miniport answers target 1 with a selection timeout, so a
  // single disk appears.
  EXPECT_EQ(disks[0].address, (storport::Address{0, 0, 0}));
  EXPECT_EQ(disks[0].sectors, 2048u);
  EXPECT_EQ(disks[0].vendor, "TESTVEND");

  const kern::Micros before = t.loop().Now();
  auto data = Pattern(16 * 512, 3);
  ASSERT_TRUE(h.Write(disks[0], 100, 16, data.data()).ok());
  std::vector<uint8_t> back(data.size());
  host::Result r = h.Read(disks[0], 100, 16, back.data());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.transferred, data.size());
  EXPECT_EQ(back, data);
  std::vector<uint8_t> media(data.size());
  // Looks at the store directly: a write and a read that shared the same wrong sector number would
  // still agree with each other above.
  t.device().store()->Peek(100, 16, media.data());
  EXPECT_EQ(media, data);
  // Completed from the interrupt (device level) and the DPC (dispatch level), in virtual time.
  EXPECT_GE(t.device().counters.interrupts, 2u);
  ASSERT_FALSE(testmp::trace.interrupt_levels.empty());
  for (auto l : testmp::trace.interrupt_levels) EXPECT_EQ(l, DEVICE_LEVEL);
  ASSERT_FALSE(testmp::trace.dpc_levels.empty());
  for (auto l : testmp::trace.dpc_levels) EXPECT_EQ(l, DISPATCH_LEVEL);
  // Each command completes no sooner than 50 µs after it starts, so the two requests take at least
  // 100 µs.
  EXPECT_GE(t.loop().Now() - before, 2 * testdev::kCommandDelayUs);

  t.server().Stop();
  EXPECT_EQ(testmp::trace.last_power_action, StorPowerActionShutdown);
  // Control type 1 is ScsiStopAdapter, and nothing may reach the miniport after it.
  EXPECT_EQ(testmp::trace.events.back(), "HwAdapterControl(1)");
}

TEST(PortStart, AdapterThatIsNotFoundOrGetsNoMemoryStaysDown) {
  {
    storport::Script script;
    // With its uncached memory refused, HwFindAdapter logs 0x700 and returns an error. The server
    // itself still starts, with this adapter down and no LUNs behind it.
    script.fail_uncached = 1;
    TestServer t("", script);
    ASSERT_TRUE(t.started());
    storport::Adapter& a = t.adapter();
    EXPECT_FALSE(a.started());
    ASSERT_EQ(a.error_log().size(), 1u);
    EXPECT_EQ(a.error_log()[0].error_code, ULONG(SP_INTERNAL_ADAPTER_ERROR));
    EXPECT_EQ(a.error_log()[0].unique_id, 0x700u);
    // HwInitialize must not run after a failed find.
    EXPECT_EQ(a.calls(), std::vector<std::string>{"HwFindAdapter"});
    host::Host h(t.server());
    EXPECT_TRUE(h.WaitForEnumeration());
    EXPECT_TRUE(h.Luns().empty());
  }
  {
    storport::Script script;
    // A failure at registration is different: DriverEntry returns this status, and the whole
    // server start fails with the status in its error text.
    script.initialize_status = STOR_STATUS_INSUFFICIENT_RESOURCES;
    fixtures::ExpectFailures quiet;  // the test server reports the failed start
    TestServer t("", script);
    EXPECT_FALSE(t.started());
    EXPECT_NE(t.error().find("0xC1000003"), std::string::npos) << t.error();
  }
}

TEST(PortStart, DriverParametersReachHwFindAdapter) {
  TestServer t;
  // The value is written while the server is stopped, so the next Start is what has to pick it up.
  t.server().Stop();
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\testmp\\Parameters\\Device";
  std::string text = "ReqQEntries=0x40;MaxSGList=64";
  t.server().registry().SetValue(key, "DriverParameter", {server::kRegSz, std::vector<uint8_t>(text.begin(), text.end())});
  std::string error;
  ASSERT_TRUE(t.server().Start(&error)) << error;
  // The adapter is fetched again after the restart, and its string must equal the stored bytes
  // exactly.
  EXPECT_EQ(t.adapter().argument_string(), text);
}

TEST(PortStart, SupportedControlTypesHonourTheCallersMaximum) {
  TestServer t;
  storport::Adapter& a = t.adapter();
  // A maximum of 2 covers types 0 and 1 only, query and stop, and the miniport supports both.
  EXPECT_EQ(a.SupportedControlTypes(2), (std::vector<bool>{true, true}));
  EXPECT_EQ(testmp::trace.max_control_type, 2u);
  auto all = a.SupportedControlTypes(ScsiAdapterControlMax);
  ASSERT_EQ(all.size(), size_t(ScsiAdapterControlMax));
  EXPECT_TRUE(all[ScsiRestartAdapter]);
  EXPECT_FALSE(all[ScsiSetBootConfig]);
  // Unsupported types are not passed on.
  EXPECT_EQ(a.Control(ScsiSetBootConfig, nullptr), ScsiAdapterControlUnsuccessful);
  // The miniport records each control call before looking at its type, so a last event that is
  // still the query shows the unsupported call stayed in the port.
  EXPECT_EQ(testmp::trace.events.back(), "HwAdapterControl(0)");
}

TEST(PortStart, StoppedAdapterAnswersNoHbaUntilRestarted) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  // A copy taken before the stop, because the host's own list is empty afterwards and the request
  // below still needs an address.
  host::Lun disk = h.Disks().at(0);
  t.adapter().Stop();
  EXPECT_FALSE(t.adapter().started());
  EXPECT_TRUE(h.Disks().empty());  // the host forgets a stopped adapter's LUNs
  std::vector<uint8_t> buffer(512);
  // SRB_STATUS masks off the flag bits, leaving the bare status code to compare.
  EXPECT_EQ(SRB_STATUS(h.Read(disk, 0, 1, buffer.data()).srb_status), SRB_STATUS_NO_HBA);
  ASSERT_TRUE(t.adapter().Restart());
  // The LUNs were forgotten at the stop, so they have to be found again before the disk can be
  // read.
  ASSERT_TRUE(h.WaitForEnumeration());
  EXPECT_TRUE(h.Read(disk, 0, 1, buffer.data()).ok());
}

TEST(PortStart, SurpriseRemovalReachesTheMiniportAndEndsTheAdapter) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  host::Lun disk = h.Disks().at(0);
  t.adapter().SurpriseRemove();
  EXPECT_EQ(testmp::trace.last_pnp_action, ULONG(StorSurpriseRemoval));
  EXPECT_TRUE(t.adapter().removed());
  std::vector<uint8_t> buffer(512);
  // Removal gives a different answer from a stop: the device is gone, not just its adapter down.
  EXPECT_EQ(SRB_STATUS(h.Read(disk, 0, 1, buffer.data()).srb_status), SRB_STATUS_NO_DEVICE);
}

TEST(PortStart, InterruptMessagesReachTheMessageRoutine) {
  testmp::Control control;
  control.use_msi = true;
  // Four vectors on the device and use_msi in the driver belong together: one provides the
  // messages, the other registers the routine for them.
  TestServer t("testdisk name=td0 driver=testmp msix=4\ntestmedia controller=td0 port=0 sectors=2048\n", {}, control);
  ASSERT_TRUE(t.started()) << t.error();
  storport::Adapter& a = t.adapter();
  EXPECT_EQ(a.messages(), 4u);
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  auto data = Pattern(4096, 9);
  host::Lun disk = h.Disks().at(0);
  ASSERT_TRUE(h.Write(disk, 8, 8, data.data()).ok());
  std::vector<uint8_t> back(4096);
  ASSERT_TRUE(h.Read(disk, 8, 8, back.data()).ok());
  EXPECT_EQ(back, data);
  // In message mode the device leaves its interrupt line alone, so only the message counter may
  // move.
  EXPECT_EQ(t.device().counters.interrupts, 0u);
  EXPECT_GE(t.device().counters.messages, 2u);
  MESSAGE_INTERRUPT_INFORMATION info;
  t.On(0, DISPATCH_LEVEL, [&] {
    EXPECT_EQ(StorPortGetMSIInfo(a.extension(), 3, &info), STOR_STATUS_SUCCESS);
    EXPECT_EQ(info.MessageId, 3u);
    // Four messages are numbered 0 to 3, so 4 is the first invalid one.
    EXPECT_EQ(StorPortGetMSIInfo(a.extension(), 4, &info), STOR_STATUS_INVALID_PARAMETER);
  });
}

TEST(PortStart, DumpInstanceLoadsWithNullArgumentsAndServesPolledReads) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  host::Lun disk = h.Disks().at(0);
  auto data = Pattern(8 * 512, 5);
  // Written through the normal instance, so the dump instance later reads data it did not put
  // there itself.
  ASSERT_TRUE(h.Write(disk, 40, 8, data.data()).ok());
  const uint64_t interrupts = t.device().counters.interrupts;

  storport::Adapter* dump = t.port().LoadDumpInstance(t.adapter());
  ASSERT_NE(dump, nullptr);
  EXPECT_TRUE(dump->dump());
  EXPECT_EQ(testmp::trace.null_driver_entries, 1u);
  ASSERT_NE(testmp::trace.dump_table, nullptr);
  EXPECT_EQ(testmp::trace.dump_data_seen, testmp::trace.dump_table);  // the pointers the normal instance answered
  EXPECT_EQ(testmp::trace.dump_region_length, 1u << 20);             // as the normal instance requested
  EXPECT_EQ(dump->config().DumpMode, DUMP_MODE_CRASH);
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(dump->argument_string().rfind("dump=1;", 0), 0u);

  host::Lun via_dump = disk;
  // Same disk address, but the handle now sends the requests to the dump instance.
  via_dump.handle = dump;
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(h.Read(via_dump, 40, 8, back.data()).ok());
  EXPECT_EQ(back, data);
  auto more = Pattern(512, 77);
  ASSERT_TRUE(h.Write(via_dump, 1000, 1, more.data()).ok());
  std::vector<uint8_t> media(512);
  t.device().store()->Peek(1000, 1, media.data());
  EXPECT_EQ(media, more);
  EXPECT_EQ(t.device().counters.interrupts, interrupts);  // polled: the device raised nothing
}

}  // namespace
