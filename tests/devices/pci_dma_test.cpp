#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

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
  dev::DmaBuffer pool(8192, 4096);
  EXPECT_TRUE(dev::DmaIsRegistered(pool.physical() + 4096, 4096));
  EXPECT_FALSE(dev::DmaIsRegistered(pool.physical() + 4096, 4097));
  // A buffer inside a registration registered on its own too, then undone.
  dev::DmaRegister(pool.data() + 100, 50);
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

// The port finds its own registrations: the nearest start holding the address, the longest of
// those; registrations of others and long ones (kept apart in the index) are found as well.
TEST(Dma, FindAnswersTheOwnersNearestRegistration) {
  int port = 0, other = 0;
  std::vector<uint8_t> pool(1 << 20);
  uint8_t* p = pool.data();
  dev::DmaRegister(p, pool.size(), &port);
  dev::DmaRegister(p + 70000, 100, &port);
  dev::DmaRegister(p + 70000, 4096, &port);  // the same buffer carried twice, longer
  dev::DmaRegister(p + 70010, 10, &other);
  const size_t wide = 256u << 20;
  void* big = mmap(nullptr, wide, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  dev::DmaRegister(big, wide, &port);
  dev::DmaRegion r;
  ASSERT_TRUE(dev::DmaFind(reinterpret_cast<uintptr_t>(p + 70015), &port, &r));
  EXPECT_EQ(r.start, reinterpret_cast<uintptr_t>(p + 70000));
  EXPECT_EQ(r.length, 4096u);
  ASSERT_TRUE(dev::DmaFind(reinterpret_cast<uintptr_t>(p + 75000), &port, &r));
  EXPECT_EQ(r.start, reinterpret_cast<uintptr_t>(p));
  ASSERT_TRUE(dev::DmaFind(reinterpret_cast<uintptr_t>(big) + wide - 1, &port, &r));
  EXPECT_EQ(r.length, wide);
  EXPECT_FALSE(dev::DmaFind(reinterpret_cast<uintptr_t>(big) + wide, &port, &r));
  EXPECT_FALSE(dev::DmaFind(reinterpret_cast<uintptr_t>(p + 70015), &other + 1, &r));
  EXPECT_TRUE(dev::DmaIsRegistered(reinterpret_cast<uintptr_t>(big) + 100, wide - 100));
  // Undone latest first: the longer twin goes, the shorter stays.
  dev::DmaUnregister(p + 70000);
  ASSERT_TRUE(dev::DmaFind(reinterpret_cast<uintptr_t>(p + 70015), &port, &r));
  EXPECT_EQ(r.length, 100u);
  for (const void* at : {static_cast<const void*>(p + 70000), static_cast<const void*>(p + 70010),
                         static_cast<const void*>(p), static_cast<const void*>(big)})
    dev::DmaUnregister(at);
  EXPECT_FALSE(dev::DmaIsRegistered(reinterpret_cast<uintptr_t>(p), 1));
  munmap(big, wide);
  fixtures::ExpectFailures failures;
  dev::DmaUnregister(p);
  EXPECT_TRUE(failures.Saw("was never registered"));
}

// A lookup that found a range covered stops finding it once that registration is undone, at
// once: other registrations coming and going, or a later one reusing its place in the registry,
// change nothing. A handle undoes just its own registration, and only once.
TEST(Dma, UndoneRegistrationStopsCoveringAtOnce) {
  std::vector<uint8_t> a(4096), b(4096), c(512);
  const uintptr_t at = reinterpret_cast<uintptr_t>(a.data());
  dev::DmaRegister(a.data(), a.size());
  EXPECT_TRUE(dev::DmaIsRegistered(at + 8, 64));
  dev::DmaRegister(b.data(), b.size());
  dev::DmaUnregister(b.data());
  EXPECT_TRUE(dev::DmaIsRegistered(at + 8, 64));
  dev::DmaUnregister(a.data());
  EXPECT_FALSE(dev::DmaIsRegistered(at + 8, 64));
  dev::DmaRegister(c.data(), c.size());  // takes the place the first one left
  EXPECT_FALSE(dev::DmaIsRegistered(at + 8, 64));
  EXPECT_TRUE(dev::DmaIsRegistered(reinterpret_cast<uintptr_t>(c.data()), c.size()));
  dev::DmaUnregister(c.data());

  // Twins at one address: the handle of the earlier, shorter one undoes that one, not the latest.
  const dev::DmaHandle shorter = dev::DmaRegister(a.data(), 100);
  const dev::DmaHandle longer = dev::DmaRegister(a.data(), a.size());
  dev::DmaUnregister(shorter, a.data());
  EXPECT_TRUE(dev::DmaIsRegistered(at + 200, 200));
  {
    fixtures::ExpectFailures failures;
    dev::DmaUnregister(shorter, a.data());
    dev::DmaUnregister(longer, b.data());
    EXPECT_EQ(failures.messages().size(), 2u);
    EXPECT_TRUE(failures.Saw("has no such registration standing"));
  }
  EXPECT_TRUE(dev::DmaIsRegistered(at + 200, 200));
  dev::DmaUnregister(longer, a.data());
  EXPECT_FALSE(dev::DmaIsRegistered(at, 1));
}

// Lookups on other threads while registrations come and go never see a steady registration
// missing or a steady hole filled.
TEST(Dma, LookupsRaceRegistrationsSafely) {
  dev::DmaBuffer steady(8192);
  std::vector<uint8_t> hole(4096);
  std::vector<std::vector<uint8_t>> churn(64, std::vector<uint8_t>(512));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0}, looked{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!dev::DmaIsRegistered(steady.physical() + 100, 4000)) ++wrong;
        if (dev::DmaIsRegistered(reinterpret_cast<uintptr_t>(hole.data()), 16)) ++wrong;
        ++looked;
      }
    });
  for (int round = 0; round < 500; ++round) {
    for (auto& b : churn) dev::DmaRegister(b.data(), b.size());
    for (auto& b : churn) dev::DmaUnregister(b.data());
  }
  while (looked.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
