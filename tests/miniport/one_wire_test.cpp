// The controller id: the READ ROM exchange bit-banged on a 1-Wire line behind a controller type
// with direct line access (type 7), and the registry's retries of a failing id read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "hw/ahci.h"
#include "hw/common.h"
#include "kernel/loop.h"
#include "kernel/nt.h"
#include "miniport_fixture.h"
#include "one_wire_line.h"

namespace {

using mptest::OneWireLine;
using mptest::OneWireRom;

constexpr uint64_t kSerial = 0x0000A1B2C3D4E5F6ull;
constexpr uint32_t kLineType = 7;

OneWireLine* g_line;
uint32_t LineBit(void*) { return g_line->Sample(); }
void LineReset(void*, BOOLEAN release) { release ? g_line->Release() : g_line->DriveLow(); }

struct LineController {
  TV_HW_CommonCtrlInfo record{};
  LineController() {
    record.Type.TypeCodes[0] = kLineType;
    record.Type.Ops.OneWireBit = LineBit;     // slot 21
    record.Type.Ops.OneWireReset = LineReset;  // slot 22
  }
};

// Reads the id with interrupts off and the hardware lock held, as the registry does.
uint32_t ReadId(kern::EventLoop& loop, OneWireLine& line, uint8_t* buffer) {
  g_line = &line;
  LineController c;
  uint32_t ok = 0;
  loop.RunOn(0, PASSIVE_LEVEL, [&] {
    BOOLEAN saved = TV_HW_CMN_AcquireHwLock();
    ok = TV_ReadOneWireSerialNumber(&c.record, buffer, kLineType);
    TV_HW_CMN_ReleaseHwLock(saved);
  });
  g_line = nullptr;
  return ok;
}

TEST(OneWire, ReadsTheRomOfTheLine) {
  struct Case {
    const char* name;
    uint8_t family;
    bool corrupt_crc, stuck_low, present;
    uint32_t ok;
  } cases[] = {
      {"family 0x01", 0x01, false, false, true, 1},
      {"family 0x81: the top bit is not compared", 0x81, false, false, true, 1},
      {"another family", 0x28, false, false, true, 0},
      {"corrupted CRC", 0x01, true, false, true, 0},
      {"no presence pulse", 0x01, false, false, false, 0},
      {"idle line stuck low", 0x01, false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kern::EventLoop loop(1);
    kern::LoopScope scope(&loop);
    auto rom = OneWireRom(c.family, kSerial);
    if (c.corrupt_crc) rom[7] ^= 0x10;
    OneWireLine line(rom);
    line.present = c.present;
    line.stuck_low = c.stuck_low;
    uint8_t buffer[8];
    memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(ReadId(loop, line, buffer), c.ok);
    if (c.ok) {
      uint64_t id = 0;
      for (int b = 7; b >= 0; b--) id = id << 8 | buffer[b];
      EXPECT_EQ(id, kSerial);
    }
    if (c.stuck_low) {
      EXPECT_TRUE(line.lows.empty()) << "no pulse on a line that is not idle";
    }
    if (!c.present) {
      EXPECT_TRUE(line.commands.empty());
    }
    if (c.present && !c.stuck_low) {
      EXPECT_EQ(line.commands, std::vector<uint8_t>{0x33});
    }
  }
}

TEST(OneWire, KeepsTheSlotTimes) {
  kern::EventLoop loop(1);
  kern::LoopScope scope(&loop);
  OneWireLine line(OneWireRom(0x01, kSerial));
  uint8_t buffer[8];
  const uint64_t start = loop.Now();
  ASSERT_EQ(ReadId(loop, line, buffer), 1u);
  ASSERT_EQ(line.lows.size(), 1u + 8 + 64);
  // 10 ms of idle line before the reset pulse of 560 us.
  EXPECT_EQ(line.falls[0] - start, 10000u);
  EXPECT_EQ(line.lows[0], 560u);
  // READ ROM least significant bit first: 1 bits low 7 us, 0 bits 63 us, 70 us per slot.
  const uint64_t command[8] = {7, 7, 63, 63, 7, 7, 63, 63};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(line.lows[1 + i], command[i]) << "bit " << i;
    if (i) {
      EXPECT_EQ(line.falls[1 + i] - line.falls[i], 70u);
    }
  }
  EXPECT_EQ(line.falls[1] - line.falls[0], 560u + 70 + 410);
  // Read slots: low 6 us, sampled 12 us after the release, 78 us apart.
  for (int i = 9; i < 73; i++) {
    EXPECT_EQ(line.lows[i], 6u);
    if (i > 9) {
      EXPECT_EQ(line.falls[i] - line.falls[i - 1], 78u);
    }
  }
  EXPECT_EQ(line.bits_sent, 64u);
}

// A controller type whose ids operation fails every time: the registry tries 30 times, 5 ms
// apart, keeps id 0 and does not keep the controller.
std::vector<uint64_t> g_tries;
uint32_t FailingIds(void*, uint8_t*, uint32_t) {
  g_tries.push_back(kern::Loop().Now());
  return 1;
}
uint32_t InitOk(TV_HW_DiscoveryDescriptor*) { return 1; }
void* PrivateOf(void* priv) { return priv; }

TEST(OneWire, AFailingIdsOperationIsTriedThirtyTimes) {
  kern::EventLoop loop(1);
  kern::LoopScope scope(&loop);
  TV_HW_CMN_ResetRegistry();
  // The type table as the driver's entry leaves it (the registry sizes its pools from it).
  TV_HW_AHCI_InitControllerType(&TV_HW_ControllerTypeTable[0]);
  TV_HW_ControllerType saved = TV_HW_ControllerTypeTable[1];
  TV_HW_ControllerType& type = TV_HW_ControllerTypeTable[1];
  type = {};
  type.TypeCodes[0] = 19;
  type.PrivateSize = 256;
  type.ContextSize = 16;
  type.Ops.Init = InitOk;
  type.Ops.GetPrivate = PrivateOf;
  type.Ops.OneWireIds = FailingIds;

  auto record = std::make_unique<TV_HW_CommonCtrlInfo>();
  TV_HW_DiscoveryDescriptor d{};
  d.TypeCode = 19;
  d.Kind = TV_HW_KIND_SATA;
  d.ControllerRecord = record.get();
  d.VendorId = 0x8086;
  d.DeviceId = 0x1234;
  g_tries.clear();
  loop.RunOn(0, PASSIVE_LEVEL, [&] { TV_HW_CMN_DiscoverAdapter(&d); });

  ASSERT_EQ(g_tries.size(), 30u);
  for (size_t i = 1; i < g_tries.size(); i++) EXPECT_GE(g_tries[i] - g_tries[i - 1], 5000u);
  EXPECT_EQ(record->ControllerId, 0u);
  EXPECT_EQ(TV_HW_CMN_ControllerCount, 0u);
  type = saved;
  TV_HW_CMN_ResetRegistry();
}

TEST(OneWire, AnAhciControllerAnswersFromItsRomImage) {
  mptest::NvServer s(mptest::Hba("hba0", 0x8086, 0x7A66, 0x0B1A));
  ASSERT_EQ(TV_HW_CMN_ControllerCount, 1u);
  TV_HW_CommonCtrlInfo* c = TV_AllControllerInfo[0];
  void* handle = c->pControllerPrivate;
  uint8_t ids[8];
  ASSERT_EQ(c->Type.Ops.OneWireIds(handle, ids, 15), 0u);

  c->Type.Ops.OneWireReset(handle, FALSE);
  c->Type.Ops.OneWireReset(handle, TRUE);
  EXPECT_EQ(c->Type.Ops.OneWireBit(handle), 0u) << "the presence pulse";
  uint8_t rom[9] = {};
  for (int bit = 0; bit < 72; bit++) rom[bit / 8] |= static_cast<uint8_t>(c->Type.Ops.OneWireBit(handle) << (bit % 8));
  EXPECT_EQ(rom[0], 0x01);
  EXPECT_EQ(memcmp(rom + 1, ids, 6), 0);
  EXPECT_EQ(mptest::OneWireCrc8(rom, 8), 0) << "the image carries its CRC";
  EXPECT_EQ(rom[8], rom[0]) << "reads wrap after 64 bits";
}

}  // namespace
