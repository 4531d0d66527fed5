// Discovery on the emulated server: which functions are taken, how long the driver waits for
// more adapters, the one start of the core, the Data area, and the crash-dump instance's
// rediscovery of the controllers the normal instance recorded.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/platform.h"
#include "miniport/miniport.h"
#include "miniport_fixture.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/sequences.h"

namespace {

using mptest::Hba;
using mptest::kSecond;
using mptest::NvServer;

constexpr uint16_t kPrimaryVendor = 0x8086, kSecondVendor = 0x1022;

TVDeviceExtension* ExtensionOf(storport::Adapter* a) { return static_cast<TVDeviceExtension*>(a->extension()); }

TEST(Discovery, OneSataAdapterStartsTheCoreOnceAfterTheAllFoundTime) {
  NvServer s(Hba("hba0", kPrimaryVendor, 0x1BA6, 0x0A2D, 2));
  storport::Adapter* a = s.adapter("hba0");
  ASSERT_TRUE(a && a->started());
  TVDeviceExtension* ext = ExtensionOf(a);
  EXPECT_EQ(TV_GlobalDeviceExtension, ext);
  EXPECT_EQ(TV_AdapterInitState, 1u);
  EXPECT_EQ(TV_AdapterFound, 1u);
  EXPECT_EQ(a->config().RequestedDumpBufferSize, TV_DUMP_BUFFER_BYTES);
  EXPECT_EQ(a->config().NumberOfBuses, 3u);
  EXPECT_EQ(a->config().MaximumTransferLength, 0x37000u);

  // The controller is registered with the id the services record carries.
  ASSERT_EQ(TV_HW_CMN_ControllerCount, 1u);
  ASSERT_EQ(TV_AllControllerInfo[0], &ext->Controller);
  EXPECT_NE(ext->Controller.ControllerId, 0u);
  EXPECT_EQ(TV_OsServicesRecord.ControllerId, ext->Controller.ControllerId);

  // Three SATA adapters are expected on this platform: the core waits for the 10 s timer.
  s.RunFor(9 * kSecond);
  EXPECT_EQ(TV_CoreStartCount, 0u);
  EXPECT_EQ(a->bus_changes(), 0u);
  // A core start that failed would not make the core ready.
  TVCoreStarted(5);
  EXPECT_EQ(TV_CoreReady, 0u);
  EXPECT_EQ(a->bus_changes(), 0u);

  s.RunFor(2 * kSecond);
  EXPECT_EQ(TV_CoreStartCount, 1u);
  // The start sequence runs 1.5 s after it paused the adapter.
  EXPECT_TRUE(s.loop().RunUntil([] { return TV_CoreReady == 1; }));
  EXPECT_EQ(ext->CoreReady, 1u);
  EXPECT_EQ(a->bus_changes(), 1u);
  EXPECT_EQ(TV_SataAdapterExpected, 1u);
  EXPECT_EQ(TV_NVMeAdapterPresent, 0u);
  // The controllers were started: both disks are in the drive table.
  EXPECT_EQ(ext->Controller.State, TV_HW_STATE_ACTIVE);
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveCount, 2u);

  const TV_OsServices& r = TV_OsServicesRecord;
  EXPECT_EQ(TV_Services, &r);
  EXPECT_EQ(r.CpuMemId, 40);
  EXPECT_EQ(r.CpuMemBase % 4096, 0u);
  EXPECT_EQ(r.CpuMemSize, 0x5000000u);
  EXPECT_EQ(r.DataMemId, 50);
  EXPECT_EQ(r.DataMemBase % 4096, 0u);
  EXPECT_EQ(r.DataMemSize, 0x10000000u);
  EXPECT_EQ(r.CacheFlushMode, 0u);
  EXPECT_EQ(r.FlashMemId | r.FlashMemBase | r.FlashMemSize | r.StaticMemId | r.StaticMemBase | r.StaticMemSize, 0u);
  EXPECT_EQ(r.StackMemId, 10);
  EXPECT_EQ(r.GlobalMemId, 20);
  EXPECT_EQ(r.ThirdMemId, 30);
  EXPECT_EQ(r.OsGetBatteryStatus, TVMiniportGetBatteryStatus);
  EXPECT_EQ(r.EmptySlot, nullptr);
  EXPECT_NE(r.OsSgCopy, nullptr);
  EXPECT_NE(r.OsSgCompare, nullptr);
  EXPECT_NE(r.OsSgXor, nullptr);
  EXPECT_EQ(r.OsMemCopy, TVMiniportMemCopy);
  EXPECT_EQ(r.OsMemZero, TVMiniportMemZero);
  EXPECT_EQ(r.OsStartTimer, TVMiniportStartTimer);
  EXPECT_EQ(r.OsNotifyState, TVMiniportNotifyState);
  EXPECT_EQ(r.OsPostEvent, TVMiniportPostEvent);
  EXPECT_EQ(r.OsDebugPrint, TVMiniportDebugPrint);
  EXPECT_EQ(r.BusCount, 1u);
  EXPECT_EQ(r.OsBusIo[0], TV_HW_CMN_DeviceIO);
  for (int i = 1; i < TV_OS_BUS_SLOTS; i++) EXPECT_EQ(r.OsBusIo[i], nullptr);
  EXPECT_EQ(r.BusScanWord[0], 16u) << "the channel the start sequence's scan took";
  for (int i = 1; i < TV_OS_BUS_SLOTS; i++) EXPECT_EQ(r.BusScanWord[i], 0u);
  EXPECT_EQ(r.IocOsExtensionSize, 40u);
  EXPECT_EQ(r.InOrderTransfers, 0u);
  EXPECT_EQ(r.AlignedIoPolicy, 1u);
  EXPECT_EQ(r.LdSupport, 1u);
  EXPECT_EQ(r.ConfigChangeLevelLimit, 5u);
  EXPECT_STREQ(r.ControllerModel, "Q350_EMMIT_1BA6");
  EXPECT_EQ(r.CorePerformIo, TV_PerformIo);
  EXPECT_EQ(r.TunableOverrideMask, 0u);

  s.RunFor(300 * kSecond);
  EXPECT_EQ(TV_CoreStartCount, 1u);
  EXPECT_EQ(a->bus_changes(), 1u);
}

TEST(Discovery, ThreeAdaptersAndALateOneStartTheCoreOnce) {
  // The third adapter arrives after 6 s: the pending 10 s timer is replaced, the third starts
  // the passive initialisation and the core follows 5 s after it.
  NvServer s(Hba("hba0", kPrimaryVendor, 0x1BA6, 0x0A58) + Hba("hba1", kPrimaryVendor, 0x1BD6, 0x0A58) +
             Hba("hba2", kPrimaryVendor, 0x1BF6, 0x0A58, 1, "", false) + Hba("hba3", kPrimaryVendor, 0x1BA6, 0x0A59, 1, "", false) +
             Hba("other", kPrimaryVendor, 0x1BA6, 0x0001, 1, "", false));
  EXPECT_EQ(TV_AdapterInitState, 2u);
  EXPECT_EQ(TV_AllFoundArmed, 1u);
  s.RunFor(6 * kSecond);
  storport::Adapter* third = s.Offer("hba2");
  ASSERT_TRUE(third && third->started());
  EXPECT_EQ(TV_AdapterInitState, 2u);
  EXPECT_EQ(TV_SataInitCount, 3u);
  EXPECT_EQ(TV_PassiveInitRan, 1u);
  EXPECT_EQ(TV_AllFoundDelay, 5000000u);
  EXPECT_EQ(TV_AllFoundSuppressed, 0u);
  EXPECT_EQ(third->calls().back(), "HwPassiveInitializeRoutine");

  s.RunFor(4500000);  // past the first timer's 10 s
  EXPECT_EQ(TV_CoreStartCount, 0u);
  s.RunFor(1 * kSecond);
  EXPECT_EQ(TV_CoreStartCount, 1u);
  EXPECT_STREQ(TV_OsServicesRecord.ControllerModel, "Q350_EMMIT_1BD6");
  EXPECT_EQ(TV_SataAdapterExpected, 3u);

  // Once the start sequence is done a new adapter is hot-plugged: it is started and the core
  // rescans.
  ASSERT_TRUE(s.loop().RunUntil([] { return TV_CoreReady == 1; }));
  storport::Adapter* late = s.Offer("hba3");
  ASSERT_TRUE(late && late->started());
  EXPECT_EQ(TV_AdapterInitState, 5u);
  EXPECT_EQ(TV_AdapterFound, 4u);
  EXPECT_EQ(TV_CoreReady, 0u);
  EXPECT_EQ(TV_RescanInProgress, 1u);
  EXPECT_TRUE(s.loop().RunUntil([] { return TV_CoreReady == 1; })) << "the rescan ends";
  EXPECT_EQ(TV_RescanInProgress, 0u);
  EXPECT_EQ(ExtensionOf(s.adapter("hba0"))->CoreReady, 1u);

  // A function the table does not list is not taken and leaves the global extension Ready.
  storport::Adapter* other = s.Offer("other");
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->started());
  EXPECT_EQ(ExtensionOf(s.adapter("hba0"))->Ready, 1u);

  s.RunFor(200 * kSecond);
  EXPECT_EQ(TV_CoreStartCount, 1u);
  // The first bus change, and the one of the bus rescan that the late adapter's configuration
  // update asked for.
  EXPECT_EQ(s.adapter("hba0")->bus_changes(), 2u);
}

TEST(Discovery, InitStateChoiceFollowsFoundAndExpectedCounts) {
  struct Case {
    uint32_t state, found, expected, dump, restart;
    uint32_t want, choice;
  } cases[] = {
      {0, 1, 3 + 255, 0, 0, 1, TV_INIT_ACT},  // the first adapter
      {1, 2, 3 + 255, 0, 0, 2, TV_INIT_ACT},
      {2, 3, 3 + 255, 0, 0, 2, TV_INIT_WAIT_MORE},
      {2, 5, 5, 0, 0, 3, TV_INIT_ACT},  // three SATA and two NVMe, once the NVMe count is known
      {1, 2, 2, 0, 0, 3, TV_INIT_ACT},
      {3, 6, 5, 0, 0, 5, TV_INIT_BEYOND_EXPECTED},
      {3, 4, 5, 0, 1, 5, TV_INIT_ACT},  // a PnP restart
      {0, 1, 2 + 255, 1, 0, 3, TV_INIT_ACT},  // the crash-dump instance starts at once
  };
  for (const Case& c : cases) {
    uint32_t choice = 99;
    EXPECT_EQ(TVChooseAdapterInitState(c.state, c.found, c.expected, c.dump, c.restart, &choice), c.want)
        << c.state << " " << c.found << " " << c.expected;
    EXPECT_EQ(choice, c.choice);
  }
}

TEST(Discovery, NonRaidModeLeavesNVMeUntouchedAndTheCoreStillStarts) {
  NvServer s(Hba("hba0", kPrimaryVendor, 0x7A66, 0x0B1B) + "nvme name=n0 driver=nvtest\n" +
             "  namespace controller=n0 nsid=1 size=64M\n" + mptest::ModeVariable(0x0000));
  dev::PciFunction* nvme = s.server().Function("n0");
  EXPECT_EQ(nvme->register_reads + nvme->register_writes, 0u);
  storport::Adapter* n = s.adapter("n0");
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->started());
  EXPECT_EQ(TV_HW_CMN_ControllerCount, 1u);
  EXPECT_EQ(TV_NVMeAdapterFound, 1u);
  EXPECT_EQ(TV_AdapterFound, 2u);
  EXPECT_EQ(TVDumpBarTable->RecordCount, 1u);
  EXPECT_EQ(TV_NVMeHotPlugSeen, 0u);

  // The refused function came during the wait; the pending timer still starts the core.
  s.RunFor(6 * kSecond);
  EXPECT_EQ(TV_CoreStartCount, 1u);
  EXPECT_EQ(TV_NVMeAdapterPresent, 1u);
  EXPECT_EQ(nvme->register_reads + nvme->register_writes, 0u);
}

TEST(Discovery, SecondVendorTakesItsCountFromTheVariableOrByte0x108) {
  struct Case {
    const char* name;
    std::string variable;
    uint32_t expected;
    bool passive;     // the adapter completes the count: passive initialisation, core at 5 s
    uint64_t startBy;
  } cases[] = {
      {"byte 0x108", "", 1, true, 6 * kSecond},
      {"variable count 1 over byte 0x108", mptest::ModeVariable(0x0102), 1, true, 6 * kSecond},
      {"invalid count keeps the row's", mptest::ModeVariable(0xFF02), 2, false, 6 * kSecond},
      {"variable count 3", mptest::ModeVariable(0x0302), 3, false, 11 * kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NvServer s(Hba("hba0", kSecondVendor, 0x7916, 0x0C2A, 1, "config=0x108:1") + c.variable);
    EXPECT_EQ(TV_SataAdapterExpected, c.expected);
    EXPECT_EQ(TV_SecondVendorSataMatched, 1u);
    EXPECT_EQ(TV_HW_CMN_PrimaryVendor, kSecondVendor);
    EXPECT_EQ(TV_HW_ControllerTypeTable[0].ChipsetWord, 0u);
    EXPECT_EQ(TV_PassiveInitRan, c.passive ? 1u : 0u);
    s.RunFor(c.startBy - 1500000);
    EXPECT_EQ(TV_CoreStartCount, 0u);
    s.RunFor(1500000);
    EXPECT_EQ(TV_CoreStartCount, 1u);
  }
}

TEST(Discovery, RefusedUncachedExtensionsShrinkTheDataArea) {
  mptest::Options o;
  o.script.fail_uncached = 3;
  NvServer s(Hba("hba0", kPrimaryVendor, 0x7A66, 0x0B3C), o);
  EXPECT_EQ(TV_DataMemSize, 0x10000000u - 3 * 0x100000u);
  EXPECT_EQ(TV_DataMemoryReduced, 1u);
  s.RunFor(6 * kSecond);
  ASSERT_EQ(TV_CoreStartCount, 1u);
  EXPECT_EQ(TV_OsServicesRecord.DataMemSize, 0x10000000u - 3 * 0x100000u);
  EXPECT_EQ(TV_MappableMemoryStart, reinterpret_cast<uint8_t*>(TV_DataMemBase + TV_DataMemSize));

  mptest::Options none;
  none.script.fail_uncached = 100000;
  fixtures::CaptureDebug debug;
  NvServer refused(Hba("hba0", kPrimaryVendor, 0x1BA6, 0x0A2D) + Hba("hba1", kPrimaryVendor, 0x1BF6, 0x0A2D), none);
  for (const char* name : {"hba0", "hba1"}) {
    storport::Adapter* a = refused.adapter(name);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->started());
    ASSERT_EQ(a->error_log().size(), 1u);
    EXPECT_EQ(a->error_log()[0].unique_id, 0x700u);
    EXPECT_EQ(a->error_log()[0].error_code, static_cast<ULONG>(SP_INTERNAL_ADAPTER_ERROR));
  }
  EXPECT_NE(debug.text().find("HwFindAdapter answered 2"), std::string::npos);
  EXPECT_EQ(TV_DataMemSize, 0u);
  // The port drops a refused extension: nothing refers to it any more.
  EXPECT_EQ(TV_GlobalDeviceExtension, nullptr);
  EXPECT_EQ(TV_HW_CMN_ControllerCount, 0u);
  EXPECT_EQ(TVDumpBarTable->RecordCount, 0u);
  EXPECT_EQ(TV_OsServicesRecord.ControllerId, 0u);
  refused.RunFor(200 * kSecond);
  EXPECT_EQ(TV_CoreStartCount, 0u);
}

TEST(Discovery, TheDumpInstanceRediscoversTheSecondaryController) {
  struct Case {
    uint32_t region;
    bool found;
  } cases[] = {{0x17E8000, true}, {0x17E7FFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    NvServer s(Hba("hba0", kPrimaryVendor, 0x1BA6, 0x0AB1) + Hba("hba1", kPrimaryVendor, 0x1BF6, 0x0AB1));
    s.RunFor(11 * kSecond);
    ASSERT_EQ(TV_CoreStartCount, 1u);
    TVDumpBarTableLayout* table = TVDumpBarTable;
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->RecordCount, 2u);
    EXPECT_EQ(table->Records[0].Primary, 1u);
    EXPECT_EQ(table->Records[1].Primary, 0u);
    EXPECT_EQ(table->Records[1].DeviceId, 0x1BF6);
    EXPECT_NE(table->Records[1].MappedAddress, 0u);

    fixtures::CaptureDebug debug;
    storport::Adapter* dump = s.port().LoadDumpInstance(*s.adapter("hba0"), c.region);
    EXPECT_EQ(dump != nullptr, c.found);
    EXPECT_EQ(TV_DumpMode, 1u);
    if (!c.found) {
      EXPECT_NE(debug.text().find("HwFindAdapter answered 0"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(dump->again());
    ASSERT_EQ(TV_HW_CMN_ControllerCount, 2u);
    EXPECT_EQ(TV_AllControllerInfo[0]->AdapterExtension, dump->extension());
    EXPECT_EQ(TV_AllControllerInfo[1], &TVDumpImageOf(table, 1)->Controller);
    EXPECT_EQ(TV_AllControllerInfo[1]->DeviceId, 0x1BF6);
    EXPECT_EQ(TV_DataMemSize, 0xC00000u);
    EXPECT_EQ(TV_CoreStartCount, 1u);  // the dump image starts its core at once
  }
}

// The dump region holds 0x50000 bytes of controller memory before the Data area: a controller
// whose share would pass its end is not started, and the ones started keep inside it.
TEST(Discovery, TheDumpInstanceStartsNoControllerPastItsMappableMemory) {
  std::string description;
  for (int i = 0; i < 8; i++) description += Hba("hba" + std::to_string(i), kPrimaryVendor, 0x1BA6, 0x0A2D, 0);
  NvServer s(description);
  s.RunFor(11 * kSecond);
  ASSERT_EQ(TV_CoreStartCount, 1u);
  ASSERT_NE(s.port().LoadDumpInstance(*s.adapter("hba0")), nullptr);
  uint32_t started = 0, left = 0;
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount; i++) {
    const TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[i];
    if (!c || c->Kind != TV_HW_KIND_SATA) continue;
    SCOPED_TRACE(i);
    const uint8_t* memory = c->Descriptor.MappableMemory;
    if (!memory) {
      left++;
      EXPECT_EQ(c->State, TV_HW_STATE_SATA_ADDED) << "not started";
      continue;
    }
    started++;
    EXPECT_EQ(c->State, TV_HW_STATE_ACTIVE);
    EXPECT_GE(memory, TV_MappableMemoryStart);
    EXPECT_LE(memory + c->MappedMemory, TV_MappableMemoryEnd);
  }
  // Shares of 0xD000 bytes (eight ports of two slots and the bounce buffer): six fit.
  EXPECT_EQ(started, 6u);
  EXPECT_EQ(left, 2u);
}

TEST(Discovery, ADumpInstanceWithoutTheTableFindsNothing) {
  mptest::Options o;
  o.script.fail_pool = 1;  // the normal instance could not take its table
  NvServer s(Hba("hba0", kPrimaryVendor, 0x7A66, 0x0B1A), o);
  EXPECT_EQ(TVDumpBarTable, nullptr);
  s.RunFor(6 * kSecond);
  fixtures::CaptureDebug debug;
  EXPECT_EQ(s.port().LoadDumpInstance(*s.adapter("hba0")), nullptr);
  EXPECT_NE(debug.text().find("HwFindAdapter answered 0"), std::string::npos);
}

}  // namespace
