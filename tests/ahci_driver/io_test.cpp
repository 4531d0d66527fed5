// Reads and writes through the bus routine on the emulated HBA: data reaches the images at the
// right sectors on every kind of drive, and the commands are built as each drive needs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fixtures/ahci_adapter.h"

namespace {

using ahcifix::AhciServer;
using ahcifix::Io;

constexpr uint32_t kPort0 = 0x100, kPxSACT = 0x34;

const char* kDisks =
    "ahci name=hba0\n"
    "sata controller=hba0 port=0 size=64M serial=NCQ-DISK\n"
    "sata controller=hba0 port=1 size=64M serial=DEPTH16 preset=depth16\n"
    "sata controller=hba0 port=2 size=64M serial=LBA28 preset=no-48bit\n"
    "sata controller=hba0 port=3 size=64M sector=4096 serial=NATIVE-4K preset=4k-native\n"
    "sata controller=hba0 port=4 size=64M serial=SSD preset=ssd new-firmware=F2\n"
    "sata controller=hba0 port=7 size=8M serial=DVD preset=atapi\n";

// Four bytes from each draw: the largest transfers fill 32 MiB.
void Fill(uint8_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rng();
    memcpy(p + i, &v, std::min<size_t>(4, n - i));
  }
}

class AhciIo : public ::testing::Test {
 protected:
  void SetUp() override {
    s = std::make_unique<AhciServer>(kDisks);
    ASSERT_TRUE(s->started());
    s->Rescan();
  }
  uint64_t Commands(uint32_t port, uint8_t opcode) { return s->hba().disk_counters(port).commands[opcode]; }
  std::unique_ptr<AhciServer> s;
};

// Seeded writes of many sizes, all outstanding at once, then reads of the same: the image holds
// each write at its LBA and each read returns it.
TEST_F(AhciIo, SeededWritesAndReadsReachTheImages) {
  struct Disk {
    uint32_t port, sector, flags;
    uint8_t write_opcode;
  };
  const Disk disks[] = {{0, 512, 0, 0x61}, {1, 512, 0, 0x35}, {2, 512, 0, 0xCA}, {3, 4096, TV_IOC_4K, 0x61}};
  for (const Disk& d : disks) {
    SCOPED_TRACE("port " + std::to_string(d.port));
    uint16_t drive = s->Drive(d.port);
    ASSERT_NE(drive, 0);
    std::vector<Io*> writes;
    std::vector<std::pair<uint64_t, uint32_t>> spans;
    std::vector<uint8_t*> data;
    std::mt19937 rng(d.port + 7);
    uint64_t lba = 3;
    for (int i = 0; i < 48; i++) {
      uint32_t count = 1 + rng() % (d.sector == 4096 ? 16 : 128);
      uint8_t* buffer = s->Buffer(count * d.sector);
      Fill(buffer, count * d.sector, d.port * 1000 + i);
      spans.push_back({lba, count});
      data.push_back(buffer);
      writes.push_back(s->Write(drive, lba, count, buffer, d.flags));
      lba += count + rng() % 5;
    }
    if (d.port == 0) {
      // The NCQ disk holds many of them at once.
      uint32_t sact = static_cast<uint32_t>(s->hba().Read(5, kPort0 + kPxSACT, 4));
      EXPECT_GT(__builtin_popcount(sact), 8) << std::hex << sact;
    }
    ASSERT_TRUE(s->WaitAll(writes));
    for (Io* w : writes) EXPECT_EQ(w->status, TV_STATUS_SUCCESS);
    EXPECT_GT(Commands(d.port, d.write_opcode), 0u);
    std::vector<Io*> reads;
    std::vector<uint8_t*> back;
    for (size_t i = 0; i < spans.size(); i++) {
      std::vector<uint8_t> image(spans[i].second * d.sector);
      s->disk(d.port).Peek(spans[i].first, spans[i].second, image.data());
      EXPECT_EQ(memcmp(image.data(), data[i], image.size()), 0) << "write " << i << " on the image";
      back.push_back(s->Buffer(image.size()));
      reads.push_back(s->Read(drive, spans[i].first, spans[i].second, back.back(), d.flags));
    }
    ASSERT_TRUE(s->WaitAll(reads));
    for (size_t i = 0; i < spans.size(); i++) {
      EXPECT_EQ(reads[i]->status, TV_STATUS_SUCCESS);
      EXPECT_EQ(memcmp(back[i], data[i], spans[i].second * d.sector), 0) << "read " << i;
    }
  }
}

TEST_F(AhciIo, SectorCountsAtAndPastTheLimit) {
  struct Case {
    uint32_t port;
    uint32_t count;
    uint32_t status;
  };
  const Case cases[] = {
      {2, 256, TV_STATUS_SUCCESS},       // the 28-bit maximum goes out as 0
      {2, 257, TV_STATUS_UNAVAILABLE},   // more than a 28-bit command can carry
      {0, 65536, TV_STATUS_SUCCESS},     // the 48-bit maximum goes out as 0, queued
      {1, 65536, TV_STATUS_SUCCESS},     // and as READ/WRITE DMA EXT
      {0, 65537, TV_STATUS_UNAVAILABLE},
  };
  uint8_t* buffer = s->Buffer(size_t(65537) * 512);
  for (const Case& c : cases) {
    SCOPED_TRACE("port " + std::to_string(c.port) + " count " + std::to_string(c.count));
    uint16_t drive = s->Drive(c.port);
    uint8_t* out = buffer;
    Fill(out, size_t(c.count) * 512, c.count);
    Io* w = s->Write(drive, 100, c.count, out);
    ASSERT_TRUE(s->WaitAll({w}));
    EXPECT_EQ(w->status, c.status);
    if (c.status != TV_STATUS_SUCCESS) continue;
    std::vector<uint8_t> image(size_t(c.count) * 512);
    s->disk(c.port).Peek(100, c.count, image.data());
    EXPECT_EQ(memcmp(image.data(), out, image.size()), 0);
    // The sector after the transfer was not touched.
    std::vector<uint8_t> after(512);
    s->disk(c.port).Peek(100 + c.count, 1, after.data());
    EXPECT_EQ(after, std::vector<uint8_t>(512, 0));
  }
}

TEST_F(AhciIo, PrdTableHoldsFiftySixRuns) {
  uint16_t drive = s->Drive(0);
  s->port().script().physical_page_breaks = true;  // every 4 KiB page is a run of its own
  uint8_t* buffer = s->Buffer(57 * 4096);
  Fill(buffer, 57 * 4096, 56);
  Io* fits = s->Write(drive, 0, 56 * 8, buffer);
  Io* over = s->Write(drive, 1000, 57 * 8, buffer);
  ASSERT_TRUE(s->WaitAll({fits, over}));
  EXPECT_EQ(fits->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(over->status, TV_STATUS_UNAVAILABLE);
  std::vector<uint8_t> image(56 * 4096);
  s->disk(0).Peek(0, 56 * 8, image.data());
  for (size_t i = 0; i < image.size(); i++)
    if (image[i] != buffer[i]) {
      ADD_FAILURE() << "first difference at byte " << i;
      break;
    }
  EXPECT_EQ(s->disk(0).counters().writes, 1u) << "the refused write reached the disk";
}

TEST_F(AhciIo, BadRequestsFailBeforeIssue) {
  uint16_t drive = s->Drive(0);
  uint8_t* buffer = s->Buffer(8192);
  // A 512-byte request to the 4K drive would address other sectors.
  Io* wrongSize = s->Read(s->Drive(3), 0, 8, buffer);
  Io* emptyPiece = s->Send(drive, TV_IOC_READ, 0, 8, {{buffer, 0}});
  Io* noAddress = s->Send(drive, TV_IOC_READ, 0, 8, {{nullptr, 4096}});
  Io* shortList = s->Send(drive, TV_IOC_READ, 0, 16, {{buffer, 4096}});
  Io* oddPiece = s->Send(drive, TV_IOC_READ, 0, 8, {{buffer, 1}, {buffer + 2, 4095}});
  Io* badPort = s->Make(drive, TV_IOC_READ, 0, 1, {{buffer, 512}});
  static uint8_t notAPort[512];
  s->Locked([&] { TV_HW_AHCI_StartIo(s->priv(), notAPort, &badPort->ioc); });
  ASSERT_TRUE(s->WaitAll({wrongSize, emptyPiece, noAddress, shortList, oddPiece, badPort}));
  for (Io* io : {wrongSize, emptyPiece, noAddress, shortList, oddPiece}) EXPECT_EQ(io->status, TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(badPort->status, TV_STATUS_REFUSED);
  EXPECT_EQ(s->disk(0).counters().reads, 0u);
  EXPECT_EQ(s->disk(3).counters().reads, 0u);
}

// UNMAP goes out as DATA SET MANAGEMENT with its range blocks; the trimmed sectors read zero.
TEST_F(AhciIo, UnmapTrimsTheRanges) {
  uint16_t drive = s->Drive(4);
  uint8_t* data = s->Buffer(64 * 512);
  Fill(data, 64 * 512, 4);
  Io* w = s->Write(drive, 0, 64, data);
  ASSERT_TRUE(s->WaitAll({w}));
  uint8_t* ranges = s->Buffer(512);
  memset(ranges, 0, 512);
  const uint64_t entries[2] = {8 | (uint64_t{8} << 48), 32 | (uint64_t{4} << 48)};
  memcpy(ranges, entries, sizeof(entries));
  Io* unmap = s->Send(0, TV_IOC_UNMAP, 0, 1, {{ranges, 512}},
                      [&](TV_IOC* ioc) { ioc->TargetDriveId = s->Device(4)->DriveId; });
  ASSERT_TRUE(s->WaitAll({unmap}));
  EXPECT_EQ(unmap->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(Commands(4, 0x06), 1u);
  std::vector<uint8_t> image(64 * 512);
  s->disk(4).Peek(0, 64, image.data());
  for (uint32_t sector = 0; sector < 64; sector++) {
    bool trimmed = (sector >= 8 && sector < 16) || (sector >= 32 && sector < 36);
    std::vector<uint8_t> want(data + sector * 512, data + sector * 512 + 512);
    if (trimmed) want.assign(512, 0);
    EXPECT_EQ(0, memcmp(image.data() + sector * 512, want.data(), 512)) << "sector " << sector;
  }
}

// A firmware download goes out from the controller's firmware buffer as DOWNLOAD MICROCODE; the
// drive's new revision is read back. A download larger than the buffer never goes out.
TEST_F(AhciIo, FirmwareDownload) {
  uint16_t drive = s->Drive(4);
  auto* firmware = static_cast<uint8_t*>(s->controller()->FirmwareBuffer);
  ASSERT_NE(firmware, nullptr);
  Fill(firmware, 64 * 512, 9);
  Io* tooBig = s->Send(drive, TV_IOC_WRITE | 0x10000, 0, (3u << 20) / 512 + 1, {});
  Io* download = s->Send(drive, TV_IOC_WRITE | 0x10000, 0, 64, {});
  ASSERT_TRUE(s->WaitAll({tooBig, download}));
  EXPECT_EQ(tooBig->status, TV_STATUS_FAILED);
  EXPECT_EQ(download->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(s->hba().disk_counters(4).microcode_downloads, 1u);
  EXPECT_TRUE(s->SawEvent(1162));
  s->Rescan();
  EXPECT_EQ(std::string(s->Device(4)->FirmwareRevision, 8), "F2      ");
}

// A packet command reads the ATAPI device's blocks; the count becomes what moved.
TEST_F(AhciIo, PacketCommandReadsTheAtapiDevice) {
  uint16_t drive = s->Drive(7);
  ASSERT_NE(drive, 0);
  std::vector<uint8_t> image(2048);
  Fill(image.data(), 2048, 7);
  s->disk(7).Poke(8, 4, image.data());
  uint8_t* data = s->Buffer(4096);
  TV_HW_AtaCommandBlock packet{};
  const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0};  // block 2, one block
  memcpy(packet.Cdb, read10, sizeof(read10));
  packet.CdbLength = sizeof(read10);
  Io* read = s->Send(drive, TV_IOC_BYTE_LENGTH | TV_IOC_READ, 0, 4096, {{data, 4096}},
                     [&](TV_IOC* ioc) { ioc->pHwCommandBlock = &packet; });
  Io* noBlock = s->Send(drive, TV_IOC_BYTE_LENGTH | TV_IOC_READ, 0, 2048, {{data, 2048}});
  ASSERT_TRUE(s->WaitAll({read, noBlock}));
  EXPECT_EQ(read->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(read->ioc.SectorCount, 2048u);
  EXPECT_EQ(noBlock->status, TV_STATUS_UNAVAILABLE) << "a packet command without its block";

  // A read past the medium fails; the device's sense data come back with it.
  uint8_t sense[18] = {};
  TV_HW_AtaCommandBlock past{};
  const uint8_t beyond[10] = {0x28, 0, 0, 0x10, 0, 0, 0, 0, 1, 0};
  memcpy(past.Cdb, beyond, sizeof(beyond));
  past.CdbLength = sizeof(beyond);
  past.pSense = sense;
  past.SenseLength = sizeof(sense);
  Io* bad = s->Send(drive, TV_IOC_BYTE_LENGTH | TV_IOC_READ, 0, 2048, {{data, 2048}},
                    [&](TV_IOC* ioc) { ioc->pHwCommandBlock = &past; });
  ASSERT_TRUE(s->WaitAll({bad}));
  EXPECT_NE(bad->status, TV_STATUS_SUCCESS);
  EXPECT_TRUE(bad->ioc.Flags & 0x8000000) << "sense data valid";
  EXPECT_EQ(sense[0] & 0x7F, 0x70);
  EXPECT_EQ(sense[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
  EXPECT_EQ(memcmp(data, image.data(), 2048), 0);
}

// A pass-through command goes out as its own task file and brings the device's answer back.
TEST_F(AhciIo, PassThroughSendsItsTaskFile) {
  uint16_t drive = s->Drive(0);
  uint8_t* data = s->Buffer(512);
  TV_HW_AtaCommandBlock block{};
  const uint8_t fis[16] = {0x27, 0x80, 0xEC, 0, 0, 0, 0, 0x40};
  memcpy(block.TaskFile, fis, sizeof(fis));
  Io* identify = s->Send(drive, TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE | TV_IOC_READ, 0, 512, {{data, 512}},
                         [&](TV_IOC* ioc) { ioc->pHwCommandBlock = &block; });
  ASSERT_TRUE(s->WaitAll({identify}));
  EXPECT_EQ(identify->status, TV_STATUS_SUCCESS);
  const uint16_t* words = reinterpret_cast<const uint16_t*>(data);
  EXPECT_EQ(words[10], ('N' << 8) | 'C');  // the serial "NCQ-DISK" in IDENTIFY order
  EXPECT_EQ(block.ReturnedTaskFile[0], 0x34);
  EXPECT_EQ(block.ReturnedTaskFile[2] & 0x81, 0) << "status: neither busy nor error";
}

// A SMART subcommand that moves data moves one sector: a count that asks for more is refused and
// nothing reaches the drive; one sector lands in the pass-through buffer.
TEST_F(AhciIo, SmartDataSubcommandsMoveExactlyOneSector) {
  TV_HW_CommonCtrlInfo* c = s->controller();
  TV_HW_DeviceRecord* device = s->Device(0);
  ASSERT_NE(device, nullptr);
  const uint64_t before = Commands(0, 0xB0);
  struct Case {
    uint32_t features, count, status;
  };
  const Case cases[] = {
      {0xD5, 16, TV_STATUS_FAILED}, {0xD5, 0, TV_STATUS_FAILED}, {0xD0, 2, TV_STATUS_FAILED},
      {0xD5, 1, TV_STATUS_SUCCESS}, {0xD0, 1, TV_STATUS_SUCCESS},
  };
  uint32_t sent = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE("features " + std::to_string(k.features) + " count " + std::to_string(k.count));
    memset(TV_HW_CMN_PassThroughBuffer, 0xEE, 512);
    uint32_t status = 0;
    s->Locked([&] {
      status = c->Type.Ops.AtaPassThrough(c->pControllerPrivate, device->PortInfo, 0xB0, k.features, k.count, 0, 0x4F, 0xC2);
    });
    EXPECT_EQ(status, k.status);
    if (k.status == TV_STATUS_SUCCESS) sent++;
    EXPECT_EQ(Commands(0, 0xB0) - before, sent);
    if (k.status == TV_STATUS_SUCCESS) {
      EXPECT_NE(TV_HW_CMN_PassThroughBuffer[511], 0xEE) << "a whole sector came back";
    }
  }
}

}  // namespace
