// Data path: every read and write form on 512- and 4096-byte disks with one and 56 PRDs, the
// maximum counts sent as 0, PRD byte counts, received FISes, and what bad commands get.
#include <algorithm>
#include <cstring>

#include "ahci_fixture.h"

namespace ahcitest {
namespace {

// Moves data through the emulated HBA and checks both ends: DMA buffers against the disk store,
// and the registers, PRD byte counts and received FISes seen by the client. A test adds disks,
// brings ports up, then issues commands with client->Run, or with Build and Issue when it must
// look at a slot before the command ends or damage a structure first. Media reads sectors straight
// from the store, so a write is judged without a second trip through the controller. After a
// command that stops the port, Recover has to come before the next one.
std::vector<uint8_t> Media(dev::DiskStore* store, uint64_t lba, uint64_t count) {
  std::vector<uint8_t> out(count * store->sector_size());
  store->Peek(lba, count, out.data());
  return out;
}

TEST_F(HbaTest, EveryReadAndWriteFormMovesTheRightSectorsThroughScatteredPrds) {
  struct Form {
    uint8_t write, read;
  };
  const Form forms[] = {{ATA_WRITE_DMA, ATA_READ_DMA}, {ATA_WRITE_DMA_EXT, ATA_READ_DMA_EXT},
                        {ATA_WRITE_FPDMA, ATA_READ_FPDMA}};
  dev::DiskStore* disks[] = {AddDisk(0, 1 << 16, 512), AddDisk(1, 1 << 14, 4096)};
  Up(0);
  ASSERT_TRUE(client->StartPort(1));
  // One running LBA serves both disks, so no round lands on sectors an earlier round wrote: port 0
  // covers 100 up to 388, and port 1 starts at 388.
  uint64_t lba = 100;
  for (unsigned port : {0u, 1u}) {
    dev::DiskStore* disk = disks[port];
    for (const Form& form : forms) {
      // 56 pieces for 24 sectors means some PRD boundaries must fall inside a sector. On the
      // 512-byte disk the average piece is only about 219 bytes (12288 / 56).
      for (unsigned pieces : {1u, 56u}) {
        SCOPED_TRACE(testing::Message() << "port " << port << " command " << std::hex << int(form.write) << std::dec
                                        << " prds " << pieces);
        const uint32_t count = 24, bytes = count * disk->sector_size();
        dev::DmaBuffer out(bytes), in(bytes);
        // The LBA seeds the pattern, which ties the data to its round, so data left over from
        // another round does not pass as this one's.
        Fill(out.data(), bytes, static_cast<uint32_t>(lba));
        auto write_prds = Scatter(out.data(), bytes, pieces);
        // The 3 appears twice because a queued command carries its tag in the FIS, and that tag
        // has to equal the slot it is issued in. The read below uses 9, which also gives it a
        // different command header for its byte count.
        auto w = client->Run(port, ReadWrite(form.write, lba, count, 3), write_prds, 3);
        ASSERT_TRUE(w.done) << std::hex << w.tfd << " " << w.is;
        EXPECT_EQ(client->ByteCount(port, 3), bytes);
        EXPECT_EQ(Media(disk, lba, count), Gather(write_prds));
        // The sectors on either side must still be zero. That holds because lba moves by 2 *
        // count: after writing 100 to 123 the next round starts at 148, leaving 124 to 147
        // untouched.
        EXPECT_EQ(Media(disk, lba - 1, 1), std::vector<uint8_t>(disk->sector_size()));
        EXPECT_EQ(Media(disk, lba + count, 1), std::vector<uint8_t>(disk->sector_size()));

        auto read_prds = Scatter(in.data(), bytes, pieces);
        ASSERT_TRUE(client->Run(port, ReadWrite(form.read, lba, count, 9), read_prds, 9).done);
        // Both lists are gathered in PRD order before comparing, so the check covers the order of
        // the pieces as well as their contents.
        EXPECT_EQ(Gather(read_prds), Gather(write_prds));
        EXPECT_EQ(client->ByteCount(port, 9), bytes);
        lba += 2 * count;
      }
    }
  }
}

TEST_F(HbaTest, CountZeroMeans256For28BitCommandsAnd65536For48BitAndQueuedOnes) {
  dev::DiskStore* disk = AddDisk(0, 1 << 18, 512);
  Up(0);
  std::vector<uint8_t> pattern(300 * 512);
  Fill(pattern.data(), pattern.size(), 5);
  disk->Poke(10, 300, pattern.data());
  dev::DmaBuffer small(300 * 512);
  // The PRD has room for all 300 sectors, so only the meaning of count 0 can end the transfer at
  // 256 sectors, which is 131072 bytes.
  ASSERT_TRUE(client->Run(0, ReadWrite(ATA_READ_DMA, 10, 0), {{small.physical(), 300 * 512}}).done);
  EXPECT_EQ(client->ByteCount(0, 0), 256u * 512);
  EXPECT_EQ(0, memcmp(small.data(), pattern.data(), 256 * 512));
  EXPECT_EQ(small.data()[256 * 512], 0);  // a longer PRD table only shows in PRDBC

  // 65536 sectors: marked first, last and one-past sectors show where the transfer ends.
  const uint32_t big = 65536 * 512, piece = 4 << 20;
  auto mark = [&](uint64_t lba, uint8_t value) {
    std::vector<uint8_t> sector(512, value);
    disk->Poke(lba, 1, sector.data());
  };
  // Sectors 1000, 66535 and 66536 get the values 1, 2 and 3. A transfer one sector too long would
  // put a 3 at buffer[big], and one too short would leave buffer[big - 1] at 0.
  mark(1000, 1), mark(1000 + 65535, 2), mark(1000 + 65536, 3);
  dev::DmaBuffer buffer(big + 512);
  std::vector<Prd> prds;
  // 4 MiB is the most one PRD can describe. 32 MiB plus one sector therefore takes nine entries,
  // eight full ones and a last one of 512 bytes.
  for (uint32_t at = 0; at < big + 512; at += piece) prds.push_back({buffer.physical() + at, std::min(piece, big + 512 - at)});
  ASSERT_TRUE(client->Run(0, ReadWrite(ATA_READ_DMA_EXT, 1000, 0), prds).done);
  EXPECT_EQ(client->ByteCount(0, 0), big);
  EXPECT_EQ(buffer.data()[0], 1);
  EXPECT_EQ(buffer.data()[big - 1], 2);
  EXPECT_EQ(buffer.data()[big], 0);

  // New values at both ends tell this write apart from the read before it. They should land in the
  // first byte of sector 100000 and the last byte of sector 165535.
  buffer.data()[0] = 7, buffer.data()[big - 1] = 8;
  ASSERT_TRUE(client->Run(0, ReadWrite(ATA_WRITE_FPDMA, 100000, 0, 4), prds, 4).done);
  EXPECT_EQ(Media(disk, 100000, 1)[0], 7);
  EXPECT_EQ(Media(disk, 100000 + 65535, 1)[511], 8);
  EXPECT_EQ(Media(disk, 100000 + 65536, 1)[0], 0);
}

TEST_F(HbaTest, DataBeyondThePrdsStopsThePortWithOverflowAndWritesNothingPastThem) {
  dev::DiskStore* disk = AddDisk(0);
  Up(0);
  std::vector<uint8_t> pattern(8 * 512, 0x5A);
  disk->Poke(0, 8, pattern.data());
  dev::DmaBuffer buffer(8 * 512);
  // Eight sectors are asked for, 4096 bytes, but the only PRD holds 2048.
  auto r = client->Run(0, ReadWrite(ATA_READ_DMA_EXT, 0, 8), {{buffer.physical(), 4 * 512}});
  EXPECT_FALSE(r.done);
  EXPECT_TRUE(r.is & IS_OFS);
  // An overflow is fatal to the port, so slot 0 is never completed and its bit stays set.
  EXPECT_EQ(Reg(0, PxCI), 1u);
  // PRDBC reports what was really moved, 2048 bytes, not what the command asked for.
  EXPECT_EQ(client->ByteCount(0, 0), 4u * 512);
  EXPECT_EQ(buffer.data()[4 * 512 - 1], 0x5A);
  EXPECT_EQ(buffer.data()[4 * 512], 0);

  // A write whose PRDs run short leaves the media alone.
  ASSERT_TRUE(client->Recover(0));
  auto w = client->Run(0, ReadWrite(ATA_WRITE_DMA_EXT, 0, 8), {{buffer.physical(), 4 * 512}});
  EXPECT_TRUE(w.is & IS_OFS);
  EXPECT_EQ(Media(disk, 0, 8), pattern);
}

TEST_F(HbaTest, ReceivedFisesAndInterruptCausesFollowEachProtocol) {
  AddDisk(0);
  Up(0);
  dev::DmaBuffer buffer(4096);

  // PIO data-in: a PIO Setup FIS with the ending status, PSS.
  std::array<uint16_t, 256> id;
  ASSERT_TRUE(client->Identify(0, &id));
  EXPECT_EQ(client->Fis(0, FIS_PIO_SETUP)[0], 0x5F);
  // Byte 15 of a PIO Setup FIS is the ending status, the value the task file takes once the data
  // has moved. 0x50 has neither BSY nor ERR set.
  EXPECT_EQ(client->Fis(0, FIS_PIO_SETUP)[15], 0x50);
  EXPECT_TRUE(Reg(0, PxIS) & IS_PSS);
  EXPECT_EQ(client->ByteCount(0, 0), 512u);
  // PxIS bits are cleared by writing ones. Without this the PSS cause from IDENTIFY would still be
  // pending when the DMA causes are examined.
  client->SetReg(0, PxIS, ~0u);

  // DMA: a register FIS with the interrupt bit, DHRS; the HBA's IS bit and INTx follow.
  ASSERT_TRUE(client->Run(0, ReadWrite(ATA_WRITE_DMA_EXT, 0x1234, 8), {{buffer.physical(), 4096}}).done);
  const uint8_t* d2h = client->Fis(0, FIS_D2H);
  EXPECT_EQ(d2h[0], 0x34);
  EXPECT_EQ(d2h[1] & 0x40, 0x40);
  EXPECT_EQ(d2h[2], 0x50);
  EXPECT_TRUE(Reg(0, PxIS) & IS_DHRS);
  // Bit n of the HBA's IS stands for port n, so port 0 shows as 1.
  EXPECT_EQ(client->Hba(IS), 1u);
  EXPECT_TRUE(client->intx());

  // Clearing IS alone does not drop the line while the port still has a cause enabled.
  client->SetHba(IS, 1);
  EXPECT_EQ(client->Hba(IS), 1u);
  // The port's causes go first, then the HBA's bit. In the other order the bit is raised again
  // from the port, as the step above shows.
  client->SetReg(0, PxIS, ~0u);
  client->SetHba(IS, 1);
  EXPECT_EQ(client->Hba(IS), 0u);
  EXPECT_FALSE(client->intx());

  // Queued: the register FIS frees PxCI at once, the Set Device Bits FIS names the tag.
  client->Build(0, 6, ReadWrite(ATA_READ_FPDMA, 8, 8, 6), {{buffer.physical(), 4096, true}}, false);
  client->Issue(0, 1u << 6, true);
  // PxCI only says that the device has accepted a queued command. Completion is tracked in PxSACT,
  // which keeps bit 6 until the Set Device Bits FIS arrives.
  EXPECT_EQ(Reg(0, PxCI), 0u);
  EXPECT_EQ(Reg(0, PxSACT), 1u << 6);
  ASSERT_TRUE(client->Wait(0, 1u << 6));
  const uint8_t* sdb = client->Fis(0, FIS_SDB);
  EXPECT_EQ(sdb[0], 0xA1);
  // The second dword of this FIS is a mask of finished tags, so tag 6 reads as 0x40.
  EXPECT_EQ(Client::Get32(sdb + 4), 1u << 6);
  EXPECT_EQ(client->Fis(0, FIS_DMA_SETUP)[0], 0x41);
  // DPS comes from the third PRD field set to true in Build above, the interrupt-on-completion
  // flag. SDBS comes from the FIS itself.
  EXPECT_EQ(Reg(0, PxIS) & (IS_SDBS | IS_DPS), IS_SDBS | IS_DPS);
}

TEST_F(HbaTest, BadCommandsGetTheStandardsErrorsAndNeverTouchTheMedia) {
  dev::DiskStore* disk = AddDisk(0, 1000);
  Up(0);
  dev::DmaBuffer buffer(8 * 512);
  Fill(buffer.data(), buffer.size(), 1);

  // Past the end: IDNF, nothing written.
  auto r = client->Run(0, ReadWrite(ATA_WRITE_DMA_EXT, 998, 4), {{buffer.physical(), 4 * 512}}, 2);
  EXPECT_TRUE(r.is & IS_TFES);
  EXPECT_EQ(r.error(), ERR_IDNF);
  EXPECT_EQ(Reg(0, PxCI), 1u << 2);  // the failed slot stays issued
  // Bits 12 to 8 of PxCMD hold the current command slot, which is how a driver finds the command
  // that failed.
  EXPECT_EQ((Reg(0, PxCMD) >> 8) & 0x1F, 2u);
  EXPECT_EQ(Media(disk, 998, 2), std::vector<uint8_t>(1024));
  // The port takes nothing more until software clears ST.
  client->Build(0, 3, ReadWrite(ATA_READ_DMA_EXT, 0, 1), {{buffer.physical(), 512}}, false);
  client->Issue(0, 1u << 3);
  client->Settle(10'000);
  EXPECT_EQ(Reg(0, PxCI), (1u << 2) | (1u << 3));

  struct Bad {
    const char* what;
    H2D fis;
    // Length of the command FIS in dwords. A register FIS is 20 bytes, so 5 is right and 2 is too
    // short to be one.
    unsigned cfl;
    uint32_t prd_length;
    uint32_t cause;
    // 0 means the error register is not checked, because the HBA stops these commands itself and
    // the device never reports an error.
    uint8_t error;
  };
  H2D unknown;
  unknown.command = 0x77;
  const Bad cases[] = {
      {"unknown opcode", unknown, 5, 512, IS_TFES, ERR_ABRT},
      {"28-bit read without the LBA bit", [] { auto f = ReadWrite(ATA_READ_DMA, 0, 1); f.device = 0; return f; }(), 5,
       512, IS_TFES, ERR_ABRT},
      {"command FIS of two dwords", ReadWrite(ATA_READ_DMA_EXT, 0, 1), 2, 512, IS_IFS, 0},
      {"odd PRD byte count", ReadWrite(ATA_READ_DMA_EXT, 0, 1), 5, 511, IS_HBDS, 0},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.what);
    ASSERT_TRUE(client->Recover(0));
    client->Build(0, 0, b.fis, {{buffer.physical(), b.prd_length}}, false, nullptr, b.cfl);
    // The first PRD starts at offset 0x80 of the command table, and its byte count is in the last
    // of its four dwords. The field holds the length minus one, so 510 stands for 511 bytes, an
    // odd length that AHCI forbids.
    if (b.prd_length == 511) Client::Put32(client->Table(0, 0) + 0x80 + 12, 510);  // DBC with bit 0 clear
    client->Issue(0, 1);
    client->Wait(0, 1);
    EXPECT_TRUE(Reg(0, PxIS) & b.cause) << std::hex << Reg(0, PxIS);
    if (b.error) {
      EXPECT_EQ((Reg(0, PxTFD) >> 8) & 0xFF, b.error);
    }
    EXPECT_EQ(Reg(0, PxCI), 1u);
  }
  EXPECT_EQ(Media(disk, 0, 1), std::vector<uint8_t>(512));
}

TEST_F(HbaTest, MemoryOutsideTheDmaRegistryFailsAsWildDma) {
  AddDisk(0);
  Up(0);
  std::vector<uint8_t> unregistered(64 * 1024);
  // Rounding down to 1 KiB meets the strictest alignment of the four structures, that of the
  // command list. It moves the address back by at most 1023 bytes, so starting 4096 bytes in keeps
  // it inside the vector.
  const uint64_t stray = reinterpret_cast<uintptr_t>(unregistered.data() + 4096) & ~uint64_t(0x3FF);
  dev::DmaBuffer buffer(4096);
  const uint64_t list = reinterpret_cast<uintptr_t>(client->Header(0, 0));
  // The four places where the HBA follows an address from software: the command list, the received
  // FIS area, the command table and the data itself.
  enum Where { kList, kFisArea, kTable, kPrd };
  for (Where where : {kList, kFisArea, kTable, kPrd}) {
    SCOPED_TRACE(where);
    fixtures::ExpectFailures failures;
    ASSERT_TRUE(client->Recover(0));
    client->Build(0, 0, ReadWrite(ATA_READ_DMA_EXT, 0, 8), {{where == kPrd ? stray : buffer.physical(), 4096}}, false);
    // Dwords 2 and 3 of the command header hold the table address, low half first. They are
    // replaced after Build, which has just set up a valid command in this slot.
    if (where == kTable) Client::Put32(client->Header(0, 0) + 8, static_cast<uint32_t>(stray)),
                         Client::Put32(client->Header(0, 0) + 12, static_cast<uint32_t>(stray >> 32));
    if (where == kList) client->SetCommandList(0, stray);
    if (where == kFisArea) {
      client->SetReg(0, PxFB, static_cast<uint32_t>(stray));
      client->SetReg(0, PxFBU, static_cast<uint32_t>(stray >> 32));
    }
    client->Issue(0, 1);
    client->Wait(0, 1);
    EXPECT_TRUE(failures.Saw("wild DMA")) << where;
    EXPECT_TRUE(Reg(0, PxIS) & IS_HBFS);
    // The vector started as zeros and must still be all zeros: the HBA may report the stray
    // address but not write through it.
    EXPECT_EQ(std::count(unregistered.begin(), unregistered.end(), 0), long(unregistered.size()));
    client->StopPort(0);
    client->SetCommandList(0, list);  // back to the client's own memory
    client->StartPort(0);
  }
}

}  // namespace
}  // namespace ahcitest
