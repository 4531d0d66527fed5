// Fault modes of the disks and ports: medium and write errors, CRC errors, commands that never
// finish, a busy device, no link, hot removal and insertion.
#include <cstring>

#include "ahci_fixture.h"

namespace ahcitest {
namespace {

// Makes disks and ports misbehave, then checks what the driver sees and what brings the port back.
// Faults enter at two levels: the disk store supplies bad sectors, hung requests and a failed
// disk, while the HBA injects errors by opcode or LBA, holds BSY, drops the link or pulls the
// disk. A command that ends in an error needs Recover before the next one, but a command that
// never ends needs a COMRESET through PxSCTL. Injected faults strike once unless their times field
// is 0.
TEST_F(HbaTest, MediaAndInterfaceErrorsReportAsTheStandardSays) {
  dev::DiskStore* disk = AddDisk(0);
  Up(0);
  dev::DmaBuffer buffer(4096);
  const std::vector<Prd> prd = {{buffer.physical(), 4096}};
  // Bytes 4 to 6 of the register FIS are the low 24 bits of the LBA, enough for every address
  // here. LBA 300, for example, arrives as 0x2C, 0x01, 0x00.
  auto d2h_lba = [&] {
    const uint8_t* f = client->Fis(0, FIS_D2H);
    return f[4] | f[5] << 8 | f[6] << 16;
  };
  struct Case {
    const char* what;
    // Run just before the case's own command and not while the table is built, so each fault meets
    // only the command meant for it.
    std::function<void()> inject;
    H2D command;
    uint8_t error;
    uint32_t cause;
    int lba;  // in the register FIS, -1: not checked
  };
  dev::AtaFault crc;
  crc.kind = dev::AtaFaultKind::kCrcError;
  dev::AtaFault crc_fatal = crc;
  crc_fatal.fatal = true;
  dev::AtaFault unc_by_opcode;
  unc_by_opcode.kind = dev::AtaFaultKind::kMediumError;
  // With no LBA given, the first READ DMA EXT is hit wherever it reads, and the error names its
  // first sector, 8 in the table.
  unc_by_opcode.opcode = ATA_READ_DMA_EXT;
  dev::AtaFault write_error;
  write_error.kind = dev::AtaFaultKind::kWriteError;
  // The write in the table covers 48 to 55, so the reported LBA must be the bad sector, 50, and
  // not the start of the command.
  write_error.first_lba = 50;
  write_error.lba_count = 1;
  const Case cases[] = {
      {"store medium error", [&] { disk->AddMediumError({203, 2, dev::FaultOp::kRead}); },
       ReadWrite(ATA_READ_DMA_EXT, 200, 8), ERR_UNC, IS_TFES, 203},
      {"store write error", [&] { disk->AddMediumError({300, 1, dev::FaultOp::kWrite}); },
       ReadWrite(ATA_WRITE_DMA_EXT, 296, 8), ERR_ABRT, IS_TFES, 300},
      {"medium error by opcode", [&] { hba->InjectFault(0, unc_by_opcode); }, ReadWrite(ATA_READ_DMA_EXT, 8, 8),
       ERR_UNC, IS_TFES, 8},
      {"write error on an LBA", [&] { hba->InjectFault(0, write_error); }, ReadWrite(ATA_WRITE_DMA, 48, 8), ERR_ABRT,
       IS_TFES, 50},
      {"CRC error", [&] { hba->InjectFault(0, crc); }, ReadWrite(ATA_READ_DMA_EXT, 0, 8), ERR_ICRC | ERR_ABRT,
       IS_TFES | IS_INFS, -1},
      {"failed disk", [&] { disk->SetFailed(true); }, ReadWrite(ATA_READ_DMA_EXT, 0, 8), ERR_ABRT, IS_TFES, -1},
      // Last: a queued error leaves the device aborting everything until its log is read.
      {"fatal CRC error", [&] { hba->InjectFault(0, crc_fatal); }, ReadWrite(ATA_READ_FPDMA, 0, 8, 0),
       ERR_ICRC | ERR_ABRT, IS_TFES | IS_IFS, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.inject();
    auto r = client->Run(0, c.command, prd);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.error(), c.error);
    // Comparing with the whole mask demands every listed cause. A plain truth test would accept
    // one of two.
    EXPECT_EQ(r.is & c.cause, c.cause);
    if (c.lba >= 0) {
      EXPECT_EQ(d2h_lba(), c.lba);
    }
    // Interface errors must also show in PxSERR, as the CRC bit and the handshake bit together.
    if (c.cause & (IS_INFS | IS_IFS)) {
      EXPECT_EQ(Reg(0, PxSERR) & (SERR_C | SERR_H), SERR_C | SERR_H);
    }
    // The fault hit once; the same command goes through now (the store's faults are cleared).
    disk->ClearMediumErrors();
    disk->SetFailed(false);
    ASSERT_TRUE(client->Recover(0));
    // The queued case is not repeated, because after a queued error the device keeps aborting
    // commands until its error log is read.
    if (c.command.command != ATA_READ_FPDMA) {
      EXPECT_TRUE(client->Run(0, c.command, prd).done);
    }
  }
  // Four cases use READ DMA EXT, and each sends it twice, once failing and once after recovery.
  // The counter therefore includes commands that end in an error.
  EXPECT_EQ(hba->disk_counters(0).commands[ATA_READ_DMA_EXT], 8u);
}

TEST_F(HbaTest, CommandsThatNeverFinishAndABusyDeviceWaitForAReset) {
  dev::DiskStore* disk = AddDisk(0);
  Up(0);
  dev::DmaBuffer buffer(4096);
  dev::AtaFault hang;
  hang.kind = dev::AtaFaultKind::kNeverComplete;
  hang.opcode = ATA_FLUSH_EXT;
  hba->InjectFault(0, hang);
  H2D flush;
  flush.command = ATA_FLUSH_EXT;
  client->Build(0, 0, flush, {}, false);
  client->Issue(0, 1);
  client->Settle(10'000'000);
  EXPECT_EQ(Reg(0, PxCI), 1u);
  // The device took the flush and still owns the task file, so BSY is the only bit set in the
  // status.
  EXPECT_EQ(Reg(0, PxTFD) & 0xFF, TFD_BSY);
  // ST is cleared before the reset. Writing 1 and then 0 to PxSCTL starts and ends a COMRESET,
  // which frees a device stuck in BSY.
  client->SetReg(0, PxCMD, Reg(0, PxCMD) & ~CMD_ST);
  client->SetReg(0, PxSCTL, 1);
  client->SetReg(0, PxSCTL, 0);
  Up(0);
  // The fault was used up by the first flush, so the same command finishes now.
  EXPECT_TRUE(client->Run(0, flush, {}).done);

  // A queued command the store never answers stays in PxSACT; the others go on.
  disk->HangCommands(1, 64, 8);
  client->Build(0, 1, ReadWrite(ATA_READ_FPDMA, 64, 8, 1), {{buffer.physical(), 4096}}, false);
  client->Build(0, 2, ReadWrite(ATA_READ_FPDMA, 0, 8, 2), {{buffer.physical(), 4096}}, false);
  // The mask 6 issues slots 1 and 2 together. Tag 2 completes and leaves PxSACT, so only tag 1,
  // value 2, remains below.
  client->Issue(0, 6, true);
  client->Settle(1'000'000);
  EXPECT_EQ(Reg(0, PxSACT), 2u);

  // BSY for a while: nothing is taken until it clears.
  ASSERT_TRUE(client->StopPort(0));
  // The hung tag would stay outstanding, so the link is reset before the BSY part starts.
  client->SetReg(0, PxSCTL, 1);
  client->SetReg(0, PxSCTL, 0);
  Up(0);
  hba->HoldBusy(0, 50'000);
  EXPECT_EQ(Reg(0, PxTFD) & 0xFF, 0x50u | TFD_BSY);
  client->Build(0, 3, ReadWrite(ATA_READ_DMA_EXT, 0, 8), {{buffer.physical(), 4096}}, false);
  client->Issue(0, 1u << 3);
  // 1,000 short of the 50,000 the device stays busy, so the command must still be waiting in PxCI.
  client->Settle(49'000);
  EXPECT_EQ(Reg(0, PxCI), 1u << 3);
  ASSERT_TRUE(client->Wait(0, 1u << 3));
  EXPECT_GE(loop.Now(), 50'000u);
}

TEST_F(HbaTest, NoLinkLeavesTheDeviceDetectedWithoutPhyRdy) {
  AddDisk(0);
  hba->SetNoLink(0, true);
  client->Enable();
  client->Settle(2'000'000);
  // A detection value of 1 means a device is present but communication is not established; a
  // working link shows 3.
  EXPECT_EQ(Reg(0, PxSSTS), 1u);
  // The signature comes in the device's first register FIS, which cannot arrive without a link, so
  // the register stays at all ones.
  EXPECT_EQ(Reg(0, PxSIG), ~0u);
  hba->SetNoLink(0, false);
  ASSERT_TRUE(client->WaitReady(0));
  EXPECT_EQ(Reg(0, PxSIG), 0x101u);
}

TEST_F(HbaTest, HotRemovalMidIoAndInsertionOfTheSameOrAnotherDisk) {
  dev::AhciHbaConfig config;
  // The long latency keeps all eight writes in flight: only 10 units pass before the disk is
  // pulled.
  config.command_latency = 100'000;
  Make(config);
  dev::DiskStore* disk = AddDisk(3);
  Up(3);
  client->SetReg(3, PxIE, IS_PRCS | IS_PCS | IS_SDBS);
  dev::DmaBuffer buffer(8 * 4096);
  // Tag n writes eight sectors at LBA 8n from the nth 4 KiB of the buffer, so the commands share
  // neither sectors nor memory.
  for (unsigned tag = 0; tag < 8; ++tag)
    client->Build(3, tag, ReadWrite(ATA_WRITE_FPDMA, 8 * tag, 8, tag), {{buffer.physical() + 4096 * tag, 4096}}, true);
  client->Issue(3, 0xFF, true);
  client->Settle(10);
  disk->SetWriteCache(true);
  ASSERT_TRUE(hba->RemoveDisk(3));
  EXPECT_FALSE(hba->RemoveDisk(3));
  EXPECT_FALSE(disk->present());
  EXPECT_EQ(Reg(3, PxSSTS) & 0xF, 0u);
  EXPECT_TRUE(Reg(3, PxSERR) & SERR_N);
  EXPECT_TRUE(Reg(3, PxIS) & IS_PRCS);
  EXPECT_EQ(client->Hba(IS), 1u << 3);
  EXPECT_TRUE(client->intx());
  client->Settle(1'000'000);
  EXPECT_EQ(Reg(3, PxSACT), 0xFFu);  // nothing completes from a missing disk

  // The same disk comes back: COMINIT, PhyRdy, signature.
  ASSERT_TRUE(client->StopPort(3));
  // Clears what the removal latched, so the bits checked after insertion come from the new link
  // coming up.
  client->SetReg(3, PxSERR, ~0u);
  ASSERT_TRUE(hba->InsertDisk(3));
  EXPECT_TRUE(disk->present());
  ASSERT_TRUE(client->WaitReady(3));
  EXPECT_EQ(Reg(3, PxSERR) & (SERR_N | SERR_X), SERR_N | SERR_X);
  EXPECT_EQ(Reg(3, PxIS) & (IS_PRCS | IS_PCS), IS_PRCS | IS_PCS);
  ASSERT_TRUE(client->StartPort(3));
  std::array<uint16_t, 256> w;
  ASSERT_TRUE(client->Identify(3, &w));
  EXPECT_EQ(char(w[10] >> 8), 'S');

  // Another disk with another serial takes the port.
  ASSERT_TRUE(hba->RemoveDisk(3));
  dev::DiskStore other(1 << 12, 4096);
  dev::SataDiskConfig swapped;
  swapped.serial = "OTHER-ONE";
  EXPECT_FALSE(hba->InsertDisk(9, &other, swapped));  // not a port of this HBA
  ASSERT_TRUE(hba->InsertDisk(3, &other, swapped));
  // The first disk was identified on this port just before, so a count of 0 shows that the
  // counters start afresh with the inserted disk.
  EXPECT_EQ(hba->disk_counters(3).commands[ATA_IDENTIFY], 0u);
  ASSERT_TRUE(client->StopPort(3));
  Up(3);
  ASSERT_TRUE(client->Identify(3, &w));
  // ATA strings put the first character of each pair in the high byte, so word 10 holds the first
  // two letters of the serial.
  EXPECT_EQ(w[10], ('O' << 8) | 'T');
  EXPECT_EQ(w[106], 0x5000);
  ASSERT_TRUE(hba->RemoveDisk(3));  // the store goes away before the HBA
}

TEST_F(HbaTest, SmartCanBeMadeToAbort) {
  AddDisk(0);
  Up(0);
  dev::AtaFault smart;
  smart.opcode = ATA_SMART;
  smart.times = 0;  // until cleared
  hba->InjectFault(0, smart);
  H2D status;
  status.command = ATA_SMART;
  status.features = 0xDA;
  // SMART commands must carry 0x4F and 0xC2 in the middle and high LBA bytes, or the device aborts
  // them. With them in place, the abort below can only come from the fault.
  status.lba = 0xC24F00;
  // Two failures in a row show that the fault is not used up by its first hit.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client->Run(0, status, {}).error(), ERR_ABRT);
    ASSERT_TRUE(client->Recover(0));
  }
  hba->ClearFaults(0);
  EXPECT_TRUE(client->Run(0, status, {}).done);
}

}  // namespace
}  // namespace ahcitest
