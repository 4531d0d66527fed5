// The crash-dump instance: two command slots a port and no firmware buffer, polled reads and
// writes through the bounce buffer, and what the polled path cannot serve refused at StartIo.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fixtures/ahci_adapter.h"
#include "tv/init.h"

namespace {

using ahcifix::AhciServer;
using ahcifix::Io;

TEST(AhciDump, PolledIoThroughTheBounceBuffer) {
  AhciServer s(
      "ahci name=hba0\n"
      "sata controller=hba0 port=0 size=64M serial=BOOT\n"
      "sata controller=hba0 port=1 size=64M sector=4096 serial=BIG preset=4k-native\n"
      "sata controller=hba0 port=2 size=64M serial=SSD preset=ssd\n"
      "sata controller=hba0 port=7 size=8M serial=DVD preset=atapi\n");
  ASSERT_TRUE(s.started());
  ASSERT_NE(s.LoadDump(), nullptr);
  ASSERT_TRUE(s.RunUntil([&] { return s.controller() && s.controller()->State == TV_HW_STATE_ACTIVE; }));
  EXPECT_EQ(TV_DumpMode, 1u);
  EXPECT_EQ(TV_AhciDumpSlotLimit, 2u);
  EXPECT_EQ(s.controller()->FirmwareBuffer, nullptr);
  // Eight ports of two slots each (1 KiB-rounded command blocks) and the 16 KiB bounce buffer.
  EXPECT_EQ(TV_HW_ControllerTypeTable[0].MemoryNeed, 8u * 4096 + 16384);

  struct Case {
    uint32_t port, sector, flags, count;
  };
  for (const Case& c : {Case{0, 512, 0, 100}, Case{1, 4096, TV_IOC_4K, 11}}) {
    SCOPED_TRACE("port " + std::to_string(c.port));
    uint16_t drive = s.Drive(c.port);
    ASSERT_NE(drive, 0);
    // Two list entries of unequal length: chunks never cross the end of one.
    const uint32_t bytes = c.count * c.sector, first = 3 * c.sector;
    uint8_t* a = s.Buffer(first);
    uint8_t* b = s.Buffer(bytes - first);
    std::mt19937 rng(c.port);
    for (uint32_t i = 0; i < first; i++) a[i] = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < bytes - first; i++) b[i] = static_cast<uint8_t>(rng());
    Io* w = s.Send(drive, TV_IOC_WRITE | c.flags, 40, c.count, {{a, first}, {b, bytes - first}});
    EXPECT_TRUE(w->done()) << "polled: done when StartIo returns";
    EXPECT_EQ(w->status, TV_STATUS_SUCCESS);
    std::vector<uint8_t> image(bytes);
    s.disk(c.port).Peek(40, c.count, image.data());
    EXPECT_EQ(memcmp(image.data(), a, first), 0);
    EXPECT_EQ(memcmp(image.data() + first, b, bytes - first), 0);
    uint8_t* back = s.Buffer(bytes);
    Io* r = s.Send(drive, TV_IOC_READ | c.flags, 40, c.count, {{back, bytes}});
    EXPECT_EQ(r->status, TV_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(back, image.data(), bytes), 0);
  }

  // Packet, pass-through and UNMAP requests are not served by the polled path.
  uint8_t* buffer = s.Buffer(4096);
  TV_HW_AtaCommandBlock read10{};
  read10.Cdb[0] = 0x28;
  read10.CdbLength = 10;
  Io* packet = s.Send(s.Drive(7), TV_IOC_BYTE_LENGTH | TV_IOC_READ, 0, 2048, {{buffer, 2048}},
                      [&](TV_IOC* ioc) { ioc->pHwCommandBlock = &read10; });
  Io* pass = s.Send(s.Drive(0), TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE | TV_IOC_READ, 0, 512, {{buffer, 512}});
  Io* unmap = s.Send(0, TV_IOC_UNMAP, 0, 1, {{buffer, 512}},
                     [&](TV_IOC* ioc) { ioc->TargetDriveId = s.Device(2)->DriveId; });
  Io* firmware = s.Send(s.Drive(0), TV_IOC_WRITE | 0x10000, 0, 8, {});
  for (Io* io : {packet, pass, unmap, firmware}) {
    EXPECT_TRUE(io->done());
    EXPECT_EQ(io->status, TV_STATUS_FAILED);
  }
}

// A polled write the drive never answers fails; the port is reset and set up again before the
// next command, so later writes and reads on it succeed.
TEST(AhciDump, APolledCommandThatNeverCompletesLeavesThePortUsable) {
  AhciServer s("ahci name=hba0\nsata controller=hba0 port=0 size=64M serial=BOOT\n");
  ASSERT_TRUE(s.started());
  ASSERT_NE(s.LoadDump(), nullptr);
  ASSERT_TRUE(s.RunUntil([&] { return s.controller() && s.controller()->State == TV_HW_STATE_ACTIVE; }));
  const uint16_t drive = s.Drive(0);
  ASSERT_NE(drive, 0);
  uint8_t* data = s.Buffer(8 * 512);
  for (uint32_t i = 0; i < 8 * 512; i++) data[i] = static_cast<uint8_t>(i * 7);
  s.disk(0).HangCommands(1, 100, 8);
  Io* hung = s.Send(drive, TV_IOC_WRITE, 100, 8, {{data, 8 * 512}});
  EXPECT_TRUE(hung->done());
  EXPECT_NE(hung->status, TV_STATUS_SUCCESS);
  Io* w = s.Send(drive, TV_IOC_WRITE, 200, 8, {{data, 8 * 512}});
  EXPECT_EQ(w->status, TV_STATUS_SUCCESS);
  uint8_t* back = s.Buffer(8 * 512);
  Io* r = s.Send(drive, TV_IOC_READ, 200, 8, {{back, 8 * 512}});
  EXPECT_EQ(r->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(back, data, 8 * 512), 0);
}

}  // namespace
