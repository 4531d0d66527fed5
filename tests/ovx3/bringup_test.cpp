// HwFindAdapter on an emulated server: from power-on to PORT ENABLE, and every way it fails.
#include <gtest/gtest.h>

#include <cstring>

#include "bench.h"
#include "fixtures/platform.h"

namespace {

using dev::Ovx3Adapter;
using dev::Ovx3PowerOn;
using ovx3test::Bench;
using ovx3test::InOrder;
using ovx3test::Options;
namespace m = dev::ovx3;

// Reads a field at a byte offset of a captured frame. The copy avoids a misaligned or
// aliasing-breaking pointer cast. There is no bounds check, so offset plus sizeof(T) must stay
// within the vector.
template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T v;
  memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// The baseline for the other tests: a Bench with default options, its result checked from three
// sides, namely the driver's extension, the emulated IOC's log and frames, and what the port was
// told. Changed defaults in the driver or the model show up here first.
TEST(Ovx3BringUp, FoundAdapterHasTakenInitEventsAndPortEnable) {
  Bench b;
  ASSERT_TRUE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  EXPECT_EQ(a.AdapterState, ovx3::kAdapterOperational);
  EXPECT_EQ(a.InitFailureCode, 0u);
  // Eight bytes are compared, so the terminating zero after the seven letters must be there too.
  EXPECT_EQ(memcmp(a.Tag, "ovx3drv", 8), 0);
  EXPECT_TRUE(InOrder(b.model().Log(), {"admin queue 0x04000040", "enable", "ready", "FACTS", "IOC INIT",
                                        "IOC INIT taken: 1049 reply frames, 339 sense buffers", "EVENT NOTIFICATION",
                                        "PORT ENABLE"}));
  EXPECT_FALSE(b.model().Logged("reset"));  // a fresh adapter is enabled directly

  std::vector<uint8_t> init = b.model().last_init_frame();
  // Compared byte by byte, so the host's byte order plays no part in the check.
  const uint8_t version[4] = {0x00, 0x1B, 0x00, 0x03};
  EXPECT_EQ(memcmp(init.data() + 12, version, 4), 0);
  EXPECT_EQ(init[25], 3);
  // This and the next count are queue entries, one more than the buffers posted: 1050 for 1049
  // reply frames, and 340 for 339 sense buffers.
  EXPECT_EQ(At<uint16_t>(init, 28), 1050);
  EXPECT_EQ(At<uint16_t>(init, 44), 340);
  EXPECT_EQ(At<uint16_t>(init, 46), 256);
  LARGE_INTEGER now;
  // The system time is read inside the server, because the stamp in the frame comes from the
  // emulated clock and not from the clock of the machine running the test.
  b.server().Enter([&] { KeQuerySystemTime(&now); });
  // System time counts 100 ns units from 1601. Subtracting the distance to 1970 and dividing by
  // 10000 gives milliseconds since 1970, the unit of the stamp at offset 16.
  uint64_t ms = static_cast<uint64_t>(now.QuadPart - 116444736000000000LL) / 10000;
  EXPECT_LE(At<uint64_t>(init, 16), ms);
  EXPECT_GT(At<uint64_t>(init, 16) + 10'000, ms);  // stamped during bring-up
  std::vector<uint8_t> info = b.model().last_driver_info();
  EXPECT_EQ(At<uint32_t>(info, 0), 120u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 4), "VELMORIX");
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 16), "Windows");
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 32), "W10/S2019");
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 44), "ovx3drv.sys");
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 64), "8.04.05.00");
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 96), "2022.12.30");

  const PORT_CONFIGURATION_INFORMATION& c = b.port().config();
  // 0x100000 is 1 MiB, which is also what the 256 physical breaks below cover at 4 KiB a page.
  EXPECT_EQ(c.MaximumTransferLength, 0x100000u);
  EXPECT_EQ(c.SrbExtensionSize, 4368u);
  EXPECT_EQ(c.NumberOfPhysicalBreaks, 256u);
  EXPECT_EQ(c.MaximumNumberOfTargets, 128);
  EXPECT_EQ(c.MaximumNumberOfLogicalUnits, 255);
  // Buses hold 128 targets each, so the number follows from the device count in the facts;
  // FactsSizeTheDriver works through it.
  EXPECT_EQ(c.NumberOfBuses, 2);
  // The three queue limits are the same number, the host requests left from 1024 outstanding after
  // the driver keeps 7 back.
  EXPECT_EQ(c.MaxNumberOfIO, 1017u);
  EXPECT_EQ(c.MaxIOsPerLun, 1017u);
  EXPECT_EQ(c.InitialLunQueueDepth, 1017u);
  EXPECT_EQ(c.Dma64BitAddresses, SCSI_DMA64_MINIPORT_FULL64BIT_NO_BOUNDARY_REQ);
  EXPECT_EQ(c.SynchronizationModel, StorSynchronizeFullDuplex);
  EXPECT_EQ(c.InterruptSynchronizationMode, InterruptSynchronizePerMessage);
  EXPECT_TRUE(c.ResetTargetSupported);
  EXPECT_NE(c.HwMSInterruptRoutine, nullptr);

  // Every frame the IOC used during bring-up came back through the reply-free queue.
  EXPECT_EQ(b.model().held_reply_frames(), 1049u);
  // Together with the 1049 reply frames this is the full count named at IOC INIT, so a buffer the
  // driver forgot to return would make the number smaller.
  EXPECT_EQ(b.model().held_sense_buffers(), 339u);
  EXPECT_STREQ(a.BoardTracer, "TRC-5A01-000173");  // the adapter's own pages
  EXPECT_EQ(a.Diag[ovx3::kDiagTrace].Size, 64u * 1024);
  EXPECT_EQ(a.Diag[ovx3::kDiagFirmware].Size, 64u * 1024);

  // The registration DriverEntry made.
  const HW_INITIALIZATION_DATA& init_data = b.port().init_data();
  EXPECT_EQ(init_data.AdapterInterfaceType, PCIBus);
  EXPECT_EQ(init_data.DeviceExtensionSize, sizeof(ovx3::Ovx3AdapterExtension));
  EXPECT_EQ(init_data.NumberOfAccessRanges, 2u);
  EXPECT_EQ(init_data.MapBuffers, STOR_MAP_NON_READ_WRITE_BUFFERS);
  EXPECT_EQ(init_data.FeatureSupport, 0x22u);
  EXPECT_EQ(init_data.SrbTypeFlags, static_cast<ULONG>(SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK));
  EXPECT_EQ(init_data.AddressTypeFlags, static_cast<ULONG>(ADDRESS_TYPE_FLAG_BTL8));
  EXPECT_TRUE(init_data.NeedPhysicalAddresses && init_data.TaggedQueuing && init_data.AutoRequestSense &&
              init_data.MultipleRequestPerLu);
  for (const void* callback : {(const void*)init_data.HwInitialize, (const void*)init_data.HwStartIo,
                               (const void*)init_data.HwInterrupt, (const void*)init_data.HwFindAdapter,
                               (const void*)init_data.HwResetBus, (const void*)init_data.HwAdapterControl,
                               (const void*)init_data.HwBuildIo, (const void*)init_data.HwUnitControl})
    EXPECT_NE(callback, nullptr);
}

// Changes two facts and checks the table sizes that follow from them, so a change to the sizing
// rules has to be made in this table as well.
TEST(Ovx3BringUp, FactsSizeTheDriver) {
  struct Case {
    uint16_t outstanding, devices;
    // Hosts are the outstanding requests less 7, frames are hosts plus 32, sense buffers are a
    // third of hosts rounded down, and buses are devices over 128 rounded up. For 2000 and 32767
    // that gives 1993, 2025, 664 and 256, with the buses then cut to 255. With 8 outstanding one
    // host request is left and no sense buffer.
    uint16_t hosts, frames, sense, buses;
  } cases[] = {
      {1024, 128, 1017, 1049, 339, 1},
      {1024, 129, 1017, 1049, 339, 2},
      {1024, 300, 1017, 1049, 339, 3},
      {8, 64, 1, 33, 0, 1},
      {2000, 32767, 1993, 2025, 664, 255},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.outstanding) + " outstanding, " + std::to_string(k.devices) + " devices");
    Bench b({.configure = [&](Ovx3Adapter& model) {
      model.facts[0].max_outstanding = k.outstanding;
      model.facts[0].max_persistent_id = k.devices;
    }});
    ASSERT_TRUE(b.found());
    ovx3::Ovx3AdapterExtension& a = b.adapter();
    EXPECT_EQ(a.MaxHostRequests, k.hosts);
    EXPECT_EQ(a.ReplyFrameCount, k.frames);
    // The free queues have one entry more than there are buffers, even for no sense buffers at
    // all, where the queue still has one entry.
    EXPECT_EQ(a.ReplyFreeEntries, k.frames + 1);
    EXPECT_EQ(a.SenseBufferCount, k.sense);
    EXPECT_EQ(a.SenseFreeEntries, k.sense + 1);
    EXPECT_EQ(a.MaxDevices, k.devices);
    EXPECT_EQ(b.port().config().NumberOfBuses, k.buses);
    EXPECT_EQ(b.model().held_reply_frames(), k.frames);
  }
}

// Facts the driver cannot size its tables from fail the facts step; vectors are cut to 128 and
// one vector or none means one.
TEST(Ovx3BringUp, OddFactsFailOrAreCut) {
  // Seven outstanding requests is the largest count that leaves no host request, since the driver
  // keeps 7 back; the table above shows that 8 still works.
  struct Case {
    const char* name;
    std::function<void(dev::Ovx3Facts&)> facts;
    bool found;
    const char* message;
  } cases[] = {
      {"seven outstanding", [](auto& f) { f.max_outstanding = 7; }, false, "maximum outstanding requests"},
      {"small reply frame", [](auto& f) { f.reply_frame_words = 31; }, false, "reply frame size"},
      {"huge reply frame", [](auto& f) { f.reply_frame_words = 0xFFFF; }, false, "reply frame size"},
      {"no vectors", [](auto& f) { f.max_msix_vectors = 0; }, true, nullptr},
      {"many vectors", [](auto& f) { f.max_msix_vectors = 1000; }, true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.configure = [&](Ovx3Adapter& model) { k.facts(model.facts[0]); }});
    EXPECT_EQ(b.found(), k.found);
    // The extension can still be read after a failed HwFindAdapter, which is how the failure code
    // is checked.
    ovx3::Ovx3AdapterExtension& a = b.adapter();
    if (k.found) {
      // The two vector cases check a range and not a number, as the count in use also depends on
      // the processors.
      EXPECT_GE(a.MsixVectors, 1);
      EXPECT_LE(a.MsixVectors, 128);
    } else {
      EXPECT_EQ(a.InitFailureCode, ovx3::kInitBadFacts);
      EXPECT_EQ(a.AdapterState, ovx3::kAdapterDead);
      // The Bench overload lets the event-message DPC run first. The message is null just in the
      // cases that are found, so it is set here.
      EXPECT_TRUE(ovx3test::LoggedEvent(b, k.message, ovx3::kEventError));
    }
  }
}

// Shows which reset each power-on state gets. An IOC both enabled and ready gets the milder
// message unit reset, with a soft reset if ready does not clear; a fault or a mismatch of the two
// goes straight to a soft reset.
TEST(Ovx3BringUp, PowerOnStatesAreResetBeforeEnable) {
  struct Case {
    const char* name;
    Ovx3PowerOn state;
    // The log prints the code in decimal, so 0x2468 appears as 9320 in the expected fragment.
    uint16_t fault;
    bool ready_stays;
    std::vector<std::string> expected;  // in this order, before the first enable
    // A fragment that must appear nowhere in the log. It is null where both kinds of reset are
    // expected.
    const char* absent;
  } cases[] = {
      {"enabled and ready", Ovx3PowerOn::kEnabledReady, 0, false,
       {"scratchpad0 5", "message unit reset", "message unit reset done", "enable", "ready"}, "soft reset"},
      {"ready stays after the unit reset", Ovx3PowerOn::kEnabledReady, 0, true,
       {"message unit reset", "write enable", "scratchpad0 11", "soft reset reason 11", "soft reset done", "enable",
        "ready"},
       nullptr},
      {"faulted", Ovx3PowerOn::kFaulted, 0x2468, false,
       {"scratchpad1 9320", "write enable", "soft reset reason 10", "soft reset done", "enable", "ready"},
       "message unit reset"},
      {"enabled, not ready", Ovx3PowerOn::kEnabledNotReady, 0, false,
       {"soft reset reason 12", "enable", "ready"}, "message unit reset"},
      {"ready, not enabled", Ovx3PowerOn::kReadyNotEnabled, 0, false,
       {"soft reset reason 12", "enable", "ready"}, "message unit reset"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.configure = [&](Ovx3Adapter& model) {
      model.SetPowerOnState(k.state, k.fault);
      model.ready_stays_after_unit_reset = k.ready_stays;
    }});
    ASSERT_TRUE(b.found());
    std::vector<std::string> log = b.model().Log();
    EXPECT_TRUE(InOrder(log, k.expected)) << ::testing::PrintToString(log);
    // Nothing is enabled before its reset.
    EXPECT_EQ(log.front().find("admin queue"), std::string::npos) << log.front();
    if (k.absent) {
      EXPECT_FALSE(b.model().Logged(k.absent));
    }
  }
}

// Common end of a failed bring-up: the code names the cause, the adapter is dead, and both memory
// areas and the timer are gone. It holds however far the attempt got, so each failure path has to
// undo its own allocations.
void ExpectNotFound(Bench& b, uint32_t code) {
  EXPECT_FALSE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  EXPECT_EQ(a.InitFailureCode, code);
  EXPECT_EQ(a.AdapterState, ovx3::kAdapterDead);
  EXPECT_EQ(a.VirtualArea, nullptr);
  EXPECT_EQ(a.DmaArea, nullptr);
  EXPECT_EQ(a.LogInfoTimer, nullptr);
}

// Each entry disturbs one thing in an otherwise working server, so the failure code can be traced
// to that step alone.
TEST(Ovx3BringUp, KnobsGiveTheirFailureCodes) {
  struct Case {
    const char* name;
    Options options;
    uint32_t code;
    // Lower bound in virtual time, which proves that the driver waited before giving up: 10 s for
    // ready and for an admin reply, 120 s for reset history, 300 s for PORT ENABLE. Zero means no
    // wait is checked.
    kern::Micros at_least_us;
  };
  auto reply = [](uint8_t function, dev::Ovx3ReplyPlan plan) {
    // Captures by value, because the returned function runs later, inside the Bench constructor,
    // when the arguments of this helper are gone.
    return [=](Ovx3Adapter& model) { model.SetReply(function, plan); };
  };
  const Case cases[] = {
      {"no memory range", {.configure = [](Ovx3Adapter& model) {
         // Reconfigure takes a whole configuration, so the current one is copied and a single
         // field changed; the others keep their values.
         dev::Ovx3Config c = model.settings();
         c.register_bar_size = 0;
         model.Reconfigure(c);
       }}, ovx3::kInitNoMemoryRange, 0},
      {"IOC INIT refused", {.configure = reply(m::kFnInit, {.ioc_status = m::kStatusInvalidField})},
       ovx3::kInitIocInitFailed, 0},
      {"no uncached extension", {.script = [](storport::Script& s) { s.fail_uncached = 1; }},
       ovx3::kInitNoUncachedExtension, 0},
      {"never ready", {.configure = [](Ovx3Adapter& model) { model.never_ready = true; }}, ovx3::kInitNotReady,
       10'000'000},
      {"FACTS withheld", {.configure = reply(m::kFnFacts, {.never = true})}, ovx3::kInitNoAdminReply, 10'000'000},
      {"entry size differs", {.configure = [](Ovx3Adapter& model) {
         dev::Ovx3Config c = model.settings();
         c.request_entry_log2 = 6;
         model.Reconfigure(c);
       }}, ovx3::kInitEntrySizeMismatch, 0},
      {"PORT ENABLE never answered", {.configure = reply(m::kFnPortEnable, {.never = true})},
       ovx3::kInitPortEnableTimeout, 300'000'000},
      {"PORT ENABLE failed", {.configure = reply(m::kFnPortEnable, {.ioc_status = m::kStatusInternalError})},
       ovx3::kInitPortEnableFailed, 0},
      {"key never opens", {.configure = [](Ovx3Adapter& model) {
         // The fault is what brings the key into play: it forces a soft reset, which needs the
         // write enable first. A fresh adapter is enabled directly and would never reach this
         // failure. The next case needs its fault for the same reason.
         model.SetPowerOnState(Ovx3PowerOn::kFaulted, 0x1111);
         model.key_never_opens = true;
       }}, ovx3::kInitUnlockFailed, 0},
      {"no reset history after a soft reset", {.configure = [](Ovx3Adapter& model) {
         model.SetPowerOnState(Ovx3PowerOn::kFaulted, 0x1111);
         model.reset_history_never = true;
       }}, ovx3::kInitNoResetHistoryAfterSoftReset, 120'000'000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(k.options);
    ExpectNotFound(b, k.code);
    EXPECT_GE(b.loop().Now(), k.at_least_us);
  }
}

// A reset the driver acknowledged itself earns one uncounted repeat per attempt, not one per
// repeat: an IOC that keeps refusing IOC INIT after a unit reset at every start still ends.
TEST(Ovx3BringUp, UncountedRepeatsAreBounded) {
  Bench b({.configure = [](Ovx3Adapter& model) {
    // Being enabled and ready at power-on makes the driver issue the unit reset that earns the
    // repeat.
    model.SetPowerOnState(Ovx3PowerOn::kEnabledReady);
    model.SetReply(m::kFnInit, {.ioc_status = m::kStatusInvalidField});
  }});
  ExpectNotFound(b, ovx3::kInitIocInitFailed);
  // One refusal for the attempt and one for its uncounted repeat. A third would mean that the
  // repeat had earned another.
  EXPECT_EQ(b.model().CountLogged("IOC INIT refused"), 2u);
}

TEST(Ovx3BringUp, SecurityStateOfTheSerialNumberCapability) {
  struct Case {
    // States 0x4 and 0x8 are accepted; 0x6 and 0xA, the same with 0x2 added, are refused, as are
    // 0x0 and 0xC.
    uint32_t security;
    // Both flags are paired with state 0, which is refused when it is read. Finding the adapter
    // therefore proves that the capability was not reached.
    bool extended_invalid, loops;
    bool found;
    const char* message;
  } cases[] = {
      {0x0, false, false, false, "Adapter is INVALID"},
      {0x4, false, false, true, "Configurable Secure controller is detected"},
      {0x6, false, false, false, "non secure controller (Secure Debug) is detected"},
      {0x8, false, false, true, nullptr},
      {0xA, false, false, false, "non secure controller (Secure Debug) is detected"},
      {0xC, false, false, false, "Adapter is Tampered"},
      {0x0, true, false, true, nullptr},  // only 256 bytes are read: no capability is looked at
      {0x0, false, true, true, nullptr},  // a looping chain ends after 16 entries
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.security) + (k.extended_invalid ? " invalid id" : "") + (k.loops ? " loop" : ""));
    Bench b({.configure = [&](Ovx3Adapter& model) {
      dev::Ovx3Config c = model.settings();
      c.security_state = k.security;
      c.extended_id_invalid = k.extended_invalid;
      c.extended_chain_loops = k.loops;
      model.Reconfigure(c);
    }});
    EXPECT_EQ(b.found(), k.found);
    if (k.message) {
      EXPECT_TRUE(ovx3test::LoggedEvent(b, k.message));
    }
    if (!k.found) {
      EXPECT_EQ(b.adapter().AdapterState, ovx3::kAdapterDead);
      // The refusal has to come before the IOC is touched, so not even an enable may be in the
      // log.
      EXPECT_FALSE(b.model().Logged("enable"));
    }
  }
}

TEST(Ovx3BringUp, ReadyWaitFollowsTheTimeoutByteAndParameter) {
  struct Case {
    uint8_t byte;
    const char* parameters;
    // Ticks of 100 ms. A parameter of 30 s gives 300. One of 5 s would be 50, yet 100 are
    // expected, so the wait does not go below 10 s here. Without a parameter a byte of 10 gives
    // 200.
    uint32_t ticks;
  } cases[] = {{3, "defaulttimeout=5", 100}, {10, "", 200}, {3, "defaulttimeout=30", 300}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.parameters);
    Bench b({.configure = [&](Ovx3Adapter& model) {
               dev::Ovx3Config c = model.settings();
               c.ready_timeout = k.byte;
               model.Reconfigure(c);
               model.never_ready = true;
             },
             .parameters = k.parameters});
    ExpectNotFound(b, ovx3::kInitNotReady);
    // One attempt: the wait, and nothing else of that length.
    EXPECT_GE(b.loop().Now(), uint64_t{k.ticks} * 100'000);
    // The 2 s of slack covers the rest of the bring-up and is shorter than the shortest wait, so a
    // second attempt would break the bound.
    EXPECT_LT(b.loop().Now(), uint64_t{k.ticks} * 100'000 + 2'000'000);
  }
}

// Loads a second instance of the driver on the same adapter, as for a crash dump, and checks that
// it lives within its uncached extension, with one polled queue pair and small limits, and can
// still read the disk.
TEST(Ovx3BringUp, CrashDumpInstanceCarvesEverythingFromTheUncachedExtension) {
  Bench b({.parameters = "MaxSGList=64", .disks = "ovx3disk controller=hba port=0 size=8M type=sas\n"});
  ASSERT_TRUE(b.found());
  EXPECT_EQ(b.port().config().NumberOfPhysicalBreaks, 64u);
  // Fills block 8 through the disk model, not the driver, so the read at the end has known data to
  // find.
  b.server().Disk("hba", 0)->Poke(8, 1, std::vector<uint8_t>(512, 0xD7).data());
  storport::Adapter* dump = storport::Port::Of(b.server()).LoadDumpInstance(b.port());
  ASSERT_NE(dump, nullptr);
  auto& a = *static_cast<ovx3::Ovx3AdapterExtension*>(dump->extension());
  ASSERT_EQ(a.AdapterState, ovx3::kAdapterOperational);
  EXPECT_EQ(a.CrashDump, 1);
  // The dump instance uses its own limits: MaxSGList=64 shaped the running driver but does not
  // carry over.
  EXPECT_EQ(dump->config().NumberOfPhysicalBreaks, 17u);
  EXPECT_EQ(dump->config().MaxNumberOfIO, 16u);
  EXPECT_EQ(a.AdminRequestEntries, 32);
  EXPECT_EQ(a.AdminReplyEntries, 512);
  EXPECT_EQ(a.VirtualArea, nullptr);
  EXPECT_EQ(a.DmaArea, a.Uncached.Virtual);
  // Tests the start address of a table against the half-open range of the extension; it does not
  // check where the table ends.
  auto inside = [&](const void* p) {
    auto* q = static_cast<const uint8_t*>(p);
    return q >= a.Uncached.Virtual && q < a.Uncached.Virtual + a.Uncached.Size;
  };
  for (const void* p : {(const void*)a.ProcessorMap, (const void*)a.TagPools[0], (const void*)a.Devices,
                        (const void*)a.EventRing, (const void*)a.ReplyFramePool.Virtual,
                        (const void*)a.ReplyFree.Entries, (const void*)a.SenseBufferPool.Virtual,
                        (const void*)a.DumpReplyQueue.Virtual, (const void*)a.DumpRequestQueue.Virtual})
    EXPECT_TRUE(inside(p));
  EXPECT_EQ(a.TagPools[1], nullptr);
  EXPECT_EQ(a.EventLogRingEntries, 4);
  EXPECT_EQ(a.DumpReplyQueue.Physical % 128, 0u);

  // HwInitialize has created the one queue pair by polling: the adapter is up at once.
  EXPECT_EQ(a.AdapterUp, 1);
  EXPECT_EQ(a.AdapterStarted, 1);
  EXPECT_EQ(a.InterruptRoutineOnly, 1);
  EXPECT_EQ(dump->calls(), (std::vector<std::string>{"HwFindAdapter", "HwInitialize"}));  // no passive routine
  EXPECT_EQ(a.RequestQueuesCreated, 1);
  EXPECT_EQ(a.ReplyQueuesCreated, 1);
  // Vector 0 leads to reply queue 1, since queue ids start at 1 here; the request queue below
  // names the same id.
  EXPECT_EQ(a.VectorToReplyQueue[0], 1);
  auto replies = b.model().reply_queues();
  auto requests = b.model().request_queues();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(requests.size(), 1u);
  // The depth of 16 matches the 16 requests the dump instance offered to the port.
  EXPECT_EQ(replies[0].depth, 16);
  EXPECT_EQ(replies[0].vector, 0);
  EXPECT_EQ(replies[0].base, a.DumpReplyQueue.Physical);
  EXPECT_EQ(requests[0].reply_id, 1);
  EXPECT_EQ(requests[0].base, a.DumpRequestQueue.Physical);

  // A read through the dump instance, its reply polled.
  std::vector<uint8_t> data(512);
  storport::Request r;
  r.address = {0, 0, 0};
  // READ(10): bytes 2 to 5 hold the block address, high byte first, here 8, and bytes 7 and 8 the
  // length, here one block, which matches the 512 bytes of the buffer.
  r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  r.data = data.data();
  r.data_length = 512;
  r.srb_flags = SRB_FLAGS_DATA_IN;
  dump->Submit(&r);
  // Submit returns before the read is done. The request and its data are locals, so they must stay
  // in scope until it completes.
  ASSERT_TRUE(b.loop().RunUntil([&] { return r.completed; }));  // the port polls the interrupt routine
  EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(data, std::vector<uint8_t>(512, 0xD7));
}

}  // namespace

namespace {

// Losing the extended NUMA query costs a message, as the plain query stands in for it. NUMA is
// disabled when both fail, or when the processor groups cannot be read.
TEST(Ovx3BringUp, ProcessorTopologyBuildsTheQueueMap) {
  struct Case {
    const char* name;
    std::function<void(storport::Script&)> script;
    bool numa_disabled;
    const char* message;
  } cases[] = {
      {"two nodes", [](storport::Script& s) { s.numa_nodes = 2; }, false, nullptr},
      {"extended query fails", [](storport::Script& s) { s.fail_numa_ex_relationship = 1; }, false,
       "Get RelationNumaNodeEx relationship failed"},
      {"both queries fail", [](storport::Script& s) { s.fail_numa_ex_relationship = s.fail_numa_relationship = 1; },
       true, "Failed to get NUMA node information, disable NUMA"},
      {"group query fails", [](storport::Script& s) { s.fail_group_relationship = 1; }, true,
       "OVX_LOG_GROUP_INFO_FAILED; Numa Disabled"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.script = k.script});
    ASSERT_TRUE(b.found());
    ovx3::Ovx3AdapterExtension& a = b.adapter();
    EXPECT_EQ(a.NumaDisabled, k.numa_disabled);
    if (k.message) {
      EXPECT_TRUE(ovx3test::LoggedEvent(b, k.message));
    }
    // Without NUMA the map is not filled in the way checked below.
    if (k.numa_disabled) continue;
    // The map has room for a whole group of 64 processors although four are active, so the highest
    // used entry is 3 and entry 4 must show no node.
    EXPECT_EQ(a.MapEntries, 64);
    EXPECT_EQ(a.ActiveProcessors, 4u);
    EXPECT_EQ(a.HighestMapEntry, 3);
    bool two = std::string(k.name) == "two nodes";
    for (int i = 0; i < 4; ++i) {
      // With two nodes, processors 0 and 1 fall on node 0, and 2 and 3 on node 1.
      EXPECT_EQ(a.ProcessorMap[i].Node, two ? i / 2 : 0) << i;
      EXPECT_EQ(a.ProcessorMap[i].Vector, i) << i;  // placed by the interrupt set-up
    }
    EXPECT_EQ(a.ProcessorMap[4].Node, ovx3::kNoNode);
  }
  // Without its groups the driver uses one vector and no per-request selection.
  Bench b({.script = [](storport::Script& s) { s.fail_group_relationship = 1; }});
  EXPECT_EQ(b.adapter().MsixVectors, 1);
  EXPECT_EQ(b.adapter().PerRequestVector, 0);
}

// A DMA area that cannot be had shrinks the diagnostic buffers by their decrements, drops each
// that falls below its minimum or cannot shrink, and fails only when both are gone.
TEST(Ovx3BringUp, DmaAreaShrinksTheDiagnosticBuffers) {
  constexpr uint32_t K = 1024;
  struct Case {
    const char* name;
    uint32_t trace[3], fw[3];  // size, minimum, decrement
    // In the first case 40K is too little for 16K of trace and 32K of firmware, 48K in all. The
    // next firmware step, 16K, is below its 32K minimum, so that buffer goes and 16K of trace
    // remains. The trace buffer is not grown again, though 32K would fit. A decrement of 128K
    // cannot be taken from 64K, so that buffer is dropped.
    uint64_t room;             // bytes allowed above the area without buffers; ~0: nothing fits
    bool ok;
    uint32_t trace_after, fw_after;
    std::vector<std::string> warnings;
  } cases[] = {
      {"shrink then drop the firmware buffer", {64 * K, 16 * K, 16 * K}, {64 * K, 32 * K, 16 * K}, 40 * K, true,
       16 * K, 0, {"memory for FW Diag"}},
      {"no decrement", {0, 0, 0}, {64 * K, 16 * K, 0}, 0, true, 0, 0, {"memory for FW Diag"}},
      {"decrement above the size", {64 * K, 16 * K, 128 * K}, {0, 0, 0}, 0, true, 0, 0, {"memory for Trace D"}},
      {"nothing fits", {64 * K, 16 * K, 16 * K}, {64 * K, 16 * K, 16 * K}, ~0ull, false, 0, 0,
       {"memory for FW Diag", "memory for Trace D", "Failed to allocate DMA'able memory"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.configure = [](Ovx3Adapter& model) {
      model.SetPage(m::kPageDriver, 1, Ovx3Adapter::DriverPage1({}));  // no buffers at bring-up
    }});
    ASSERT_TRUE(b.found());
    ovx3::Ovx3AdapterExtension& a = b.adapter();
    // Size of the area without buffers, the base for the limits below. It must be read before the
    // memory is freed.
    uint64_t bare = a.DmaAreaSize;
    storport::Script& script = storport::Port::Of(b.server()).script();
    bool ok = false;
    b.Run([&] {
      ovx3::CallerContext ctx = {ovx3::kCallerFindAdapter, 1};
      a.AdapterUp = 0;  // as in a bring-up attempt
      // The area from bring-up has to go first, since an attempt that finds memory laid out reuses
      // it and the new limit would not be tested. The buffer sizes are set after this, just before
      // the allocation that uses them.
      ovx3::FreeAdapterMemory(&a, 0, &ctx);
      for (int i = 0; i < 2; ++i) {
        const uint32_t* d = i == ovx3::kDiagTrace ? k.trace : k.fw;
        a.Diag[i].Size = d[0];
        a.Diag[i].MinSize = d[1];
        a.Diag[i].Decrement = d[2];
      }
      // One byte less than the bare area makes the allocation fail even with both buffers dropped.
      script.contiguous_limit = k.room == ~0ull ? bare - 1 : bare + k.room;
      ok = ovx3::AllocateRuntimeMemory(&a, 0, &ctx);
      // Lifts the limit again, so that it applies to this one allocation and not to later ones.
      script.contiguous_limit = ~0ull;
    });
    EXPECT_EQ(ok, k.ok);
    EXPECT_EQ(a.Diag[ovx3::kDiagTrace].Size, k.trace_after);
    EXPECT_EQ(a.Diag[ovx3::kDiagFirmware].Size, k.fw_after);
    for (const std::string& w : k.warnings) EXPECT_TRUE(ovx3test::LoggedEvent(b, w)) << w;
    if (ok) {
      EXPECT_EQ(a.DmaAreaSize, bare + k.trace_after + k.fw_after);
    } else {
      EXPECT_EQ(a.InitFailureCode, ovx3::kInitNoDmaArea);
      // A failed DMA area must not leave the other memory area behind.
      EXPECT_EQ(a.VirtualArea, nullptr);
    }
  }
}

}  // namespace

namespace {

// A repeated attempt reuses the memory the first laid out: its counts are cut to it, and a
// larger reply frame than was laid out fails the attempt.
TEST(Ovx3BringUp, LaterAttemptsFitTheFirstLayout) {
  struct Case {
    const char* name;
    std::function<void(dev::Ovx3Facts&)> second;
    bool found;
  } cases[] = {
      {"more requests and devices", [](auto& f) {
         f.max_outstanding = 2048;
         f.max_persistent_id = 1024;
       }, true},
      {"a larger reply frame", [](auto& f) { f.reply_frame_words = 64; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.configure = [&](Ovx3Adapter& model) {
      model.SetPowerOnState(Ovx3PowerOn::kEnabledReady);  // its unit reset earns a repeat
      // Refuses IOC INIT once, after the first attempt has laid out its memory; the repeat then
      // gets through with the second set of facts.
      model.SetReply(m::kFnInit, {.ioc_status = m::kStatusInvalidField, .times = 1});
      model.facts.resize(2);
      k.second(model.facts[1]);
    }});
    EXPECT_EQ(b.found(), k.found);
    ovx3::Ovx3AdapterExtension& a = b.adapter();
    // Proves that the repeat took place and read facts again; otherwise the checks below would
    // pass on the first attempt's numbers.
    EXPECT_EQ(b.model().CountLogged("FACTS"), 2u);
    if (k.found) {
      // 2048 outstanding would give 2041 host requests, and 1024 devices would give 8 buses. Both
      // stay at what the first layout holds: 1017 requests, and 256 devices on 2 buses.
      EXPECT_EQ(a.MaxHostRequests, 1017);
      EXPECT_EQ(a.ReplyFrameCount, 1049);
      EXPECT_EQ(a.MaxDevices, 256);
      EXPECT_EQ(b.port().config().NumberOfBuses, 2);
      EXPECT_EQ(b.model().held_reply_frames(), 1049u);
    } else {
      EXPECT_EQ(a.InitFailureCode, ovx3::kInitBadFacts);
      EXPECT_EQ(a.AdapterState, ovx3::kAdapterDead);
    }
  }
}

}  // namespace

namespace {

// An IOC that answers EVENT NOTIFICATION after the wait gave up is disabled, and the disabling
// waited for, before the memory it was told about goes: its late reply reaches nothing.
TEST(Ovx3BringUp, ALateReplyFindsTheIocDisabledBeforeItsMemoryIsFreed) {
  Bench b({.configure = [](Ovx3Adapter& model) {
    // Just past the 10 s the driver waits for an admin reply, so the answer falls due about a
    // second after it has given up.
    model.SetReply(m::kFnEventNotification, {.delay_us = 11'000'000});
  }});
  ExpectNotFound(b, ovx3::kInitEventsNotPosted);
  EXPECT_TRUE(InOrder(b.model().Log(), {"EVENT NOTIFICATION", "message unit reset", "message unit reset done"}));
  b.loop().RunFor(5'000'000);  // past the late reply: a write into freed memory would fail here
  // Only those before EVENT NOTIFICATION: FACTS, the two driver pages (four), IOC INIT, the
  // upload of the IOC's trace and manufacturing page 0 (two).
  EXPECT_EQ(b.model().admin_replies, 9u);
}

// A repeated attempt whose facts name more queues and a larger frame than the first layout:
// freeing walks the records that were laid out.
TEST(Ovx3BringUp, FreeingWalksTheQueueRecordsThatWereLaidOut) {
  Bench b({.configure = [](Ovx3Adapter& model) {
    model.SetPowerOnState(Ovx3PowerOn::kEnabledReady);  // its unit reset earns a repeat
    model.SetReply(m::kFnInit, {.ioc_status = m::kStatusInvalidField, .times = 1});
    model.facts.resize(2);
    // The larger frame makes the second attempt fail, which starts the freeing while the new facts
    // are in place.
    model.facts[1].reply_frame_words = 64;
    // Far more queues than the first layout has records for. Freeing by this count would run past
    // the end of them.
    model.facts[1].max_request_queues = model.facts[1].max_reply_queues = 60000;
  }});
  ExpectNotFound(b, ovx3::kInitBadFacts);
}

TEST(Ovx3BringUp, DefaultTimeoutHasACeiling) {
  Bench b({.configure = [](Ovx3Adapter& model) { model.never_ready = true; }, .parameters = "defaulttimeout=2000"});
  ExpectNotFound(b, ovx3::kInitNotReady);
  // 2000 s is cut to 300 s and not refused: the wait still takes place, and the upper bound shows
  // that it is a single one.
  EXPECT_GE(b.loop().Now(), 300'000'000u);
  EXPECT_LT(b.loop().Now(), 302'000'000u);
  EXPECT_TRUE(ovx3test::LoggedEvent(b.port(), "defaulttimeout above 300 s, 300 s used", ovx3::kEventWarning));
}

// An IOC that shows reset history at every enable and never becomes ready ends with its own cause.
TEST(Ovx3BringUp, ResetHistoryAtEveryEnableNamesItsCause) {
  Bench b({.configure = [](Ovx3Adapter& model) { model.reset_history_on_enable = true; }});
  // The code differs from the plain not-ready one, although the IOC never gets ready in either
  // case.
  ExpectNotFound(b, ovx3::kInitResetHistoryAtEnable);
  EXPECT_TRUE(ovx3test::LoggedEvent(b.port(), "INIT Failed: IOC showed reset history instead of Ready",
                                    ovx3::kEventError));
}

}  // namespace
