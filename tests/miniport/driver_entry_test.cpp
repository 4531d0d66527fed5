// Driver entry: the registration record, the NVMEModeRT firmware variable and the crash-dump
// instance's entry.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "fixtures/platform.h"
#include "miniport/miniport.h"
#include "miniport_fixture.h"
#include "tv/init.h"

namespace {

using mptest::Hba;
using mptest::NvServer;

// A function the table does not list: the driver loads, and discovery takes nothing.
const std::string kUnsupported = Hba("hba0", 0x8086, 0x1BA6, 0x0001, 0);

// Loads the driver twice: once normally, to compare the record that reached the port byte for
// byte, and once with a scripted failure, to see that the entry hands the port's status back.
TEST(DriverEntry, RegistersTheRecordAndReturnsTheInitializeStatus) {
  NvServer s(kUnsupported);
  storport::Adapter* a = s.adapter("hba0");
  ASSERT_NE(a, nullptr);

  HW_INITIALIZATION_DATA want;
  // The memcmp below covers the whole structure, padding included, so each field not set here is
  // required to be zero in the driver's record too.
  memset(&want, 0, sizeof want);
  want.HwInitializationDataSize = 208;
  want.AdapterInterfaceType = PCIBus;
  want.HwInitialize = TVMiniportHwInitialize;
  want.HwStartIo = TVMiniportStartIo;
  want.HwInterrupt = TVMiniportInterrupt;
  want.HwFindAdapter = TVMiniportFindAdapter;
  want.HwResetBus = TVMiniportResetBus;
  want.DeviceExtensionSize = 10720;
  want.SpecificLuExtensionSize = 8;
  want.SrbExtensionSize = 4772;
  want.NumberOfAccessRanges = 6;
  want.MapBuffers = TRUE;
  want.NeedPhysicalAddresses = TRUE;
  want.TaggedQueuing = TRUE;
  want.AutoRequestSense = TRUE;
  want.MultipleRequestPerLu = TRUE;
  want.HwAdapterControl = TVMiniportAdapterControl;
  want.HwBuildIo = TVMiniportBuildIo;
  want.FeatureSupport = 0xC;
  want.SrbTypeFlags = 2;
  EXPECT_EQ(memcmp(&a->init_data(), &want, sizeof want), 0);
  EXPECT_EQ(TV_AdapterIocExtensionSize, 40u);

  // The scripted status must come back unchanged: STOR_STATUS_INSUFFICIENT_RESOURCES is the
  // 0xC1000003 searched for in the error text.
  mptest::Options failing;
  failing.script.initialize_status = STOR_STATUS_INSUFFICIENT_RESOURCES;
  failing.expect_start = false;
  NvServer refused(kUnsupported, failing);
  EXPECT_NE(refused.error().find("returned 0xC1000003"), std::string::npos) << refused.error();
}

// One load of the driver: the store's state before entry, the globals expected after it, and what
// the variable must then hold.
struct VariableCase {
  const char* name;
  std::optional<uint16_t> value;  // none: the variable does not exist
  fw::VariableStore::Mode mode;
  bool strict;  // the store refuses runtime access without boot-service access, as UEFI does
  uint8_t notRaid, count;
  uint32_t set, valid;
  uint8_t oneShot;
  std::optional<uint16_t> stored;  // the variable afterwards
  bool written;                    // a write with the variable's attributes (7) went through
};

TEST(DriverEntry, DecodesTheNVMeModeVariable) {
  using Mode = fw::VariableStore::Mode;
  // The low byte carries flags, the high byte the adapter count. 0x030A has bit 1 set (RAID mode),
  // bit 3 set (one-shot) and count 3; consuming the one-shot clears bit 3 and leaves 0x0302. With
  // bit 1 clear, as in 0x0500, the count is not even recorded. Counts 0 and 255 are recorded as
  // set but not valid. A failed write-back still leaves the one-shot in force for this load.
  const VariableCase cases[] = {
      {"absent", std::nullopt, Mode::kNormal, false, 0, 0, 0, 0, 0, std::nullopt, false},
      {"unreadable", 0x030A, Mode::kReadFails, false, 0, 0, 0, 0, 0, 0x030A, false},
      {"0x0000: non-RAID, the count is ignored", 0x0500, Mode::kNormal, false, 1, 0, 0, 0, 0, 0x0500, false},
      {"0x030A: count 3, one-shot consumed", 0x030A, Mode::kNormal, false, 0, 3, 1, 1, 1, 0x0302, true},
      {"0x000B: one-shot not honoured, count 0 invalid", 0x000B, Mode::kNormal, false, 0, 0, 1, 0, 0, 0x000B, false},
      {"0xFF02: count 255 invalid", 0xFF02, Mode::kNormal, false, 0, 255, 1, 0, 0, 0xFF02, false},
      {"0x0102: count 1", 0x0102, Mode::kNormal, false, 0, 1, 1, 1, 0, 0x0102, false},
      {"write-back fails", 0x030A, Mode::kWriteFails, false, 0, 3, 1, 1, 1, 0x030A, false},
      {"a strict store takes the variable's own attributes", 0x030A, Mode::kNormal, true, 0, 3, 1, 1, 1, 0x0302, true},
  };
  for (const VariableCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = kUnsupported;
    if (c.value) text += mptest::ModeVariable(*c.value);
    size_t writesBefore = 0;
    mptest::Options o;
    // Runs before the driver's entry, so the baseline count leaves out writes made while the
    // server was being set up.
    o.before_entry = [&](server::Server& srv) {
      srv.variables().SetMode(c.mode);
      srv.variables().SetStrictAttributes(c.strict);
      writesBefore = srv.variables().writes().size();
    };
    NvServer s(text, o);
    EXPECT_EQ(TV_DumpMode, 0u);
    EXPECT_EQ(TV_NVMeNotRaidMode, c.notRaid);
    EXPECT_EQ(TV_ExpectedAdapterCount, c.count);
    EXPECT_EQ(TV_ExpectedAdapterCountSet, c.set);
    EXPECT_EQ(TV_ExpectedAdapterCountValid, c.valid);
    EXPECT_EQ(TV_NVMeModeOneShot, c.oneShot);

    fw::VariableStore& vars = s.server().variables();
    std::vector<uint8_t> data;
    uint32_t attributes = 0;
    // The read-failure mode is still on here for the "unreadable" case, which nevertheless expects
    // its value, so Peek has to work regardless of the mode.
    bool present = vars.Peek("NVMEModeRT", mptest::ModeGuid(), &data, &attributes);
    ASSERT_EQ(present, c.stored.has_value());
    if (present) {
      ASSERT_EQ(data.size(), 2u);
      // Little-endian: bytes 0x02, 0x03 give 0x02 | 0x03 << 8 = 0x0302.
      EXPECT_EQ(data[0] | data[1] << 8, *c.stored);
    }
    const auto& writes = vars.writes();
    // A write that the store failed must not be counted. The assertion also guarantees that back()
    // below has an element.
    ASSERT_EQ(writes.size(), writesBefore + (c.written ? 1 : 0));
    if (c.written) {
      // 7 is non-volatile, boot-service and runtime access together.
      EXPECT_EQ(writes.back().attributes, 7u);
    }
    // The server is destroyed at the end of this iteration, so the store works normally again by
    // then.
    vars.SetMode(Mode::kNormal);
  }
}

TEST(DriverEntry, TheDumpInstanceLeavesTheVariableAlone) {
  mptest::Options o;
  o.before_entry = [](server::Server& srv) { srv.variables().SetStrictAttributes(false); };
  // Bit 3 is clear in 0x0302, so the normal instance has no one-shot to consume.
  NvServer s(Hba("hba0", 0x8086, 0x7A66, 0x0B1A) + mptest::ModeVariable(0x0302), o);
  s.RunFor(6 * mptest::kSecond);
  ASSERT_EQ(TV_CoreStartCount, 1u);

  // Had the dump instance read the variable, non-RAID mode would follow; had it written, a write.
  fw::VariableStore& vars = s.server().variables();
  // 0x0008 has bit 1 clear and bit 3 set, unlike the value the normal instance decoded, so a read
  // by the dump instance would show in the globals.
  vars.Put("NVMEModeRT", mptest::ModeGuid(), 7, {0x08, 0x00});
  // Counted after the Put, so that only a write by the dump instance could change it.
  const size_t writes = vars.writes().size();
  storport::Adapter* dump = s.port().LoadDumpInstance(*s.adapter("hba0"));
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(TV_DumpMode, 1u);
  EXPECT_EQ(TV_AhciDumpSlotLimit, 2u);
  EXPECT_EQ(TV_NVMeNotRaidMode, 0u);
  EXPECT_EQ(TV_NVMeModeOneShot, 0u);
  EXPECT_EQ(vars.writes().size(), writes);
}

}  // namespace
