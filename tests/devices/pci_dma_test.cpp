#include <gtest/gtest.h>

#include <cstring>

#include "devices/dma.h"
#include "devices/mmio.h"
#include "devices/pci.h"
#include "fixtures/platform.h"

namespace {

// A device with one 4 KiB register BAR: register 0 holds a value, a write to 4 starts a DMA of 16
// bytes from the address held in register 8 to the address in register 16.
class CopyDevice : public dev::PciFunction {
 public:
  CopyDevice() : PciFunction("copier", dev::PciIds{0x1234, 0x5678, 0x1234, 0x0001, 2, 0x01, 0x80, 0}) {
    SetBar(0, dev::Bar{4096, false, true});
  }
  uint64_t regs[4] = {};
  bool last_ok = true;

 protected:
  uint64_t OnRead(unsigned, uint64_t offset, unsigned) override { return regs[(offset / 8) & 3]; }
  void OnWrite(unsigned, uint64_t offset, unsigned, uint64_t value) override {
    if (offset == 4) {
      uint8_t tmp[16];
      last_ok = dev::DmaRead(name(), regs[1], tmp, 16) && dev::DmaWrite(name(), regs[2], tmp, 16);
      SetIntx(true);
      return;
    }
    regs[(offset / 8) & 3] = value;
  }
};

TEST(Pci, ConfigSpaceBarsAndMissingFunctions) {
  dev::PciBus bus;
  auto& f = bus.Add(std::make_unique<CopyDevice>());
  auto at = f.location();
  EXPECT_EQ(bus.ConfigRead(at, 0, 4), 0x56781234u);
  EXPECT_EQ(bus.ConfigRead(at, 0x2C, 4), 0x00011234u);
  EXPECT_EQ(bus.ConfigRead(at, 0x0B, 1), 0x01u);
  bus.ConfigWrite(at, 0, 2, 0xBEEF);  // ids are read-only
  EXPECT_EQ(bus.ConfigRead(at, 0, 2), 0x1234u);
  // BAR sizing: all ones written read back the size mask.
  bus.ConfigWrite(at, 0x10, 4, 0xFFFFFFFF);
  EXPECT_EQ(bus.ConfigRead(at, 0x10, 4) & ~0xFu, 0xFFFFF000u);
  bus.ConfigWrite(at, 0x04, 2, 0x0006);
  EXPECT_EQ(f.command(), 0x0006);
  EXPECT_EQ(bus.ConfigRead(dev::PciLocation{0, 30, 0}, 0, 2), 0xFFFFu);
  EXPECT_EQ(bus.ConfigRead(dev::PciLocation{0, 30, 0}, 0, 4), 0xFFFFFFFFu);
}

TEST(Pci, RegisterWindowsInterruptsAndSurpriseRemoval) {
  dev::PciBus bus;
  auto& f = static_cast<CopyDevice&>(bus.Add(std::make_unique<CopyDevice>()));
  int line_changes = 0;
  bool level = false;
  f.wires().intx = [&](bool asserted) {
    ++line_changes;
    level = asserted;
  };
  auto* base = static_cast<uint8_t*>(dev::MmioMap(&f, 0));
  ASSERT_NE(base, nullptr);
  dev::MmioWrite(base + 0, 4, 0xA5A5);
  EXPECT_EQ(dev::MmioRead(base + 0, 4), 0xA5A5u);
  dev::DmaBuffer src(64), dst(64);
  memset(src.data(), 0x5C, 16);
  dev::MmioWrite(base + 8, 8, src.physical());
  dev::MmioWrite(base + 16, 8, dst.physical());
  dev::MmioWrite(base + 4, 4, 1);
  EXPECT_TRUE(f.last_ok);
  EXPECT_EQ(dst.data()[15], 0x5C);
  EXPECT_TRUE(level);
  EXPECT_EQ(line_changes, 1);
  {
    fixtures::ExpectFailures failures;
    EXPECT_EQ(dev::MmioRead(base + 4096, 4), ~0ull);
    EXPECT_TRUE(failures.Saw("outside every register window"));
  }
  f.SurpriseRemove();
  EXPECT_FALSE(level);
  EXPECT_EQ(dev::MmioRead(base + 0, 4), 0xFFFFFFFFu);
  EXPECT_EQ(bus.ConfigRead(f.location(), 0, 2), 0xFFFFu);
  dev::MmioUnmapFunction(&f);
  EXPECT_FALSE(dev::MmioIsMapped(base));
}

TEST(Dma, AccessOutsideRegisteredMemoryIsWild) {
  dev::DmaBuffer pool(8192, 4096, "pool");
  EXPECT_TRUE(dev::DmaIsRegistered(pool.physical() + 4096, 4096));
  EXPECT_FALSE(dev::DmaIsRegistered(pool.physical() + 4096, 4097));
  // A buffer inside a registration registered on its own too, then undone.
  dev::DmaRegister(pool.data() + 100, 50, "inner");
  dev::DmaUnregister(pool.data() + 100);
  EXPECT_TRUE(dev::DmaIsRegistered(pool.physical() + 100, 50));

  uint8_t stack_bytes[32] = {};
  uint8_t out[32];
  fixtures::ExpectFailures failures;
  EXPECT_FALSE(dev::DmaRead("disk0", reinterpret_cast<uintptr_t>(stack_bytes), out, 32));
  EXPECT_FALSE(dev::DmaWrite("disk0", pool.physical() + 8190, out, 4));
  ASSERT_EQ(failures.messages().size(), 2u);
  EXPECT_TRUE(failures.Saw("wild DMA: disk0 read 32 bytes"));
  EXPECT_TRUE(failures.Saw("wild DMA: disk0 wrote 4 bytes"));
  EXPECT_EQ(pool.data()[8190], 0) << "nothing moved";
}

}  // namespace
