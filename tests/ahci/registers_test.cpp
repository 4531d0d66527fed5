// HBA and port registers: identity, write rules, the interrupt line, link bring-up and
// COMRESET, speed limits, engine start and stop, HBA reset.
#include "ahci_fixture.h"

namespace ahcitest {
namespace {

// Checks what software sees before any disk is attached, first with every configured value changed
// from a second HBA's defaults where the test needs it, then with 64-bit addressing taken away.
TEST_F(HbaTest, IdentityAndHostRegistersReadAsConfigured) {
  dev::AhciHbaConfig config;
  config.config_bytes[0x108] = 2;
  config.ports = 6;
  config.speed = 2;
  Make(config);
  // The dword at 08h has the revision in its low byte and the class code above it: 01 mass
  // storage, 06 SATA, 01 AHCI.
  EXPECT_EQ(hba->ConfigRead(0x08, 4) >> 8, 0x010601u);
  EXPECT_EQ(hba->ConfigRead(0x108, 1), 2u);
  // The usual way to size a BAR: write all ones and see which address bits stick. The low 13 bits
  // stay 0, which gives 0x2000 bytes.
  hba->ConfigWrite(0x24, 4, ~0u);
  EXPECT_EQ(hba->ConfigRead(0x24, 4), ~uint32_t(0x1FFF));  // BAR 5: 8 KiB of memory space
  const uint32_t cap = client->Hba(CAP);
  // The port and slot counts are stored minus one: six ports read as 5 and 32 slots as 31. PI has
  // one bit per port instead, so six ports give 0x3F.
  EXPECT_EQ(cap & 0x1F, 5u);            // NP
  EXPECT_EQ((cap >> 8) & 0x1F, 31u);    // 32 command slots
  EXPECT_EQ((cap >> 20) & 0xF, 2u);     // ISS
  EXPECT_TRUE(cap & CAP_S64A);
  EXPECT_TRUE(cap & CAP_SNCQ);
  EXPECT_EQ(client->Hba(PI), 0x3Fu);
  EXPECT_EQ(client->Hba(VS), 0x10300u);

  // Read-only and reserved registers keep their value; each refused write is counted.
  client->SetHba(CAP, 0);
  client->SetHba(PI, 1);
  client->SetReg(0, PxTFD, 0);
  client->SetReg(0, 0x48, 1);
  // Six writes are made here but five are counted: turning CCC off is allowed, while the attempt
  // to enable it afterwards is refused.
  client->SetHba(CCC_CTL, 0);  // "off" is taken
  client->SetHba(CCC_CTL, 0x10001);
  EXPECT_EQ(client->Hba(CAP), cap);
  EXPECT_EQ(client->Hba(PI), 0x3Fu);
  // No disk was added, so the task file still holds its value for a port without a device.
  EXPECT_EQ(Reg(0, PxTFD), 0x7Fu);
  EXPECT_EQ(Reg(0, 0x48), 0u);
  EXPECT_EQ(client->Hba(CCC_CTL), 0u);
  EXPECT_EQ(hba->counters().ignored_writes, 5u);

  // 64-bit addressing off: the upper address registers stay zero.
  dev::AhciHbaConfig narrow;
  narrow.cap_flags &= ~CAP_S64A;
  Make(narrow);
  client->SetReg(0, PxCLBU, 0x1234);
  EXPECT_EQ(Reg(0, PxCLBU), 0u);
  EXPECT_EQ(hba->counters().ignored_writes, 1u);
}

TEST_F(HbaTest, InterruptLineFollowsGhcIeAndIs) {
  AddDisk(0);
  client->Enable();
  ASSERT_TRUE(client->WaitReady(0));
  // PhyRdy change and COMINIT show as PRCS and PCS, which clear only with PxSERR.
  EXPECT_EQ(Reg(0, PxSERR) & (SERR_N | SERR_X), SERR_N | SERR_X);
  EXPECT_EQ(Reg(0, PxIS) & (IS_PRCS | IS_PCS), IS_PRCS | IS_PCS);
  EXPECT_FALSE(client->intx());  // PxIE is 0
  // The cause is already pending, so enabling it is enough to set the port's bit in IS and raise
  // the line; no new event is needed.
  client->SetReg(0, PxIE, IS_PRCS);
  EXPECT_EQ(client->Hba(IS), 1u);
  EXPECT_TRUE(client->intx());
  // Writing ones clears neither register for good here. PRCS follows SERR_N in PxSERR, and while
  // it stands and is enabled, the port keeps its bit in IS and the line stays up.
  client->SetReg(0, PxIS, ~0u);
  client->SetHba(IS, ~0u);
  EXPECT_TRUE(Reg(0, PxIS) & IS_PRCS);
  EXPECT_TRUE(client->intx());
  client->SetHba(GHC, GHC_AE);  // IE off: the line drops, IS stays
  EXPECT_FALSE(client->intx());
  EXPECT_EQ(client->Hba(IS), 1u);
  client->SetHba(GHC, GHC_AE | GHC_IE);
  EXPECT_TRUE(client->intx());
  // Bit 10 of the PCI command register turns INTx off. The 6 keeps memory space and bus mastering
  // enabled, so nothing but the line changes.
  hba->ConfigWrite(0x04, 2, 0x0406);  // INTx disable in the command register
  EXPECT_FALSE(client->intx());
  hba->ConfigWrite(0x04, 2, 0x0006);
  EXPECT_TRUE(client->intx());
  // The cause goes first and IS second; the other way round, the standing cause would keep the IS
  // bit set. PCS remains because SERR_X was not cleared, but PxIE does not enable it, so the line
  // drops.
  client->SetReg(0, PxSERR, SERR_N);
  client->SetHba(IS, 1);
  EXPECT_FALSE(Reg(0, PxIS) & IS_PRCS);
  EXPECT_TRUE(Reg(0, PxIS) & IS_PCS);
  EXPECT_EQ(client->Hba(IS), 0u);
  EXPECT_FALSE(client->intx());

  // An interrupt without a cause: the line pulses, IS stays 0.
  const unsigned edges = client->intx_edges();
  hba->RaiseSpuriousInterrupt();
  EXPECT_EQ(client->intx_edges(), edges + 1);
  EXPECT_FALSE(client->intx());
  EXPECT_EQ(client->Hba(IS), 0u);
  EXPECT_EQ(hba->counters().spurious_interrupts, 1u);
  // The interrupt counter advances with each rising edge of the line, the spurious one included,
  // so it matches the edge count seen by the client.
  EXPECT_EQ(hba->counters().interrupts, edges + 1);
}

TEST_F(HbaTest, ComResetHoldsTheLinkDownThenPhyRdyThenTheSignatureAfterSpinUp) {
  dev::AhciHbaConfig config;
  // With these delays, and time counted from the release of COMRESET, PhyRdy is due at 3000 us and
  // the signature at 53000 us. The Settle() calls below stop at 2900, 3100, 52100 and 53100, just
  // before and after each event.
  config.link_up = 3000;
  config.spin_up = 50'000;
  Make(config);
  AddDisk(0);
  dev::SataDiskConfig atapi;
  atapi.atapi = true;
  AddDisk(1, 4000, 512, atapi);
  Up(0);
  ASSERT_TRUE(client->StartPort(1));
  ASSERT_TRUE(client->WaitReady(1));
  EXPECT_EQ(Reg(0, PxSIG), 0x101u);
  EXPECT_EQ(Reg(1, PxSIG), 0xEB140101u);

  // AHCI allows DET in PxSCTL to change only while ST is clear, so the command engine stops before
  // COMRESET starts.
  ASSERT_TRUE(client->StopPort(0));
  client->SetReg(0, PxSCTL, 1);
  EXPECT_EQ(Reg(0, PxSSTS) & 0xF, 1u);  // device there, no communication
  // COMRESET lasts as long as DET is 1. However long software waits, the link does not come up
  // until the 0 is written.
  client->Settle(100'000);
  EXPECT_EQ(Reg(0, PxSSTS) & 0xF, 1u);
  // Clears the bits left from the first bring-up, so that SERR_X further down can come only from
  // this reset.
  client->SetReg(0, PxSERR, ~0u);
  client->SetReg(0, PxSCTL, 0);
  client->Settle(2900);
  EXPECT_EQ(Reg(0, PxSSTS) & 0xF, 1u);
  client->Settle(200);
  EXPECT_EQ(Reg(0, PxSSTS), 0x133u);  // active, Gen3, PhyRdy
  EXPECT_EQ(Reg(0, PxTFD) & 0xFF, TFD_BSY);
  // The old signature is gone once the link is up again. All ones means that the device has not
  // sent its first FIS yet, and BSY stays set for the same time.
  EXPECT_EQ(Reg(0, PxSIG), ~0u);
  EXPECT_TRUE(Reg(0, PxSERR) & SERR_X);
  client->Settle(49'000);
  EXPECT_EQ(Reg(0, PxTFD) & 0xFF, TFD_BSY);
  client->Settle(1000);
  // The first FIS after the reset brings both bytes: error 01 in bits 8 to 15 and status 50 in
  // bits 0 to 7. BSY is clear, so the device is ready.
  EXPECT_EQ(Reg(0, PxTFD), 0x150u);  // diagnostic code 01, status 50
  EXPECT_EQ(Reg(0, PxSIG), 0x101u);
  EXPECT_EQ(client->Fis(0, FIS_D2H)[0], 0x34);  // FIS receive stayed on
  EXPECT_EQ(hba->counters().comresets, 1u);
  EXPECT_EQ(hba->disk_counters(0).comresets, 1u);
}

// Port 0 has a disk with the default speed and settles at the HBA's Gen2; port 1 is held to Gen1
// by its disk.
TEST_F(HbaTest, LinkSpeedIsTheLowestOfHbaDeviceAndSctlLimit) {
  dev::AhciHbaConfig config;
  config.speed = 2;
  Make(config);
  dev::SataDiskConfig gen1;
  gen1.speed = 1;
  AddDisk(0);
  AddDisk(1, 1 << 16, 512, gen1);
  client->Enable();
  ASSERT_TRUE(client->WaitReady(0));
  ASSERT_TRUE(client->WaitReady(1));
  EXPECT_EQ((Reg(0, PxSSTS) >> 4) & 0xF, 2u);
  EXPECT_EQ((Reg(1, PxSSTS) >> 4) & 0xF, 1u);
  client->SetReg(0, PxSCTL, 0x11);  // Gen1 limit, COMRESET
  // Releases COMRESET but keeps the limit in bits 4 to 7. Writing 0 would lift the limit and the
  // link could train at Gen2 again.
  client->SetReg(0, PxSCTL, 0x10);
  ASSERT_TRUE(client->WaitReady(0));
  EXPECT_EQ((Reg(0, PxSSTS) >> 4) & 0xF, 1u);
}

TEST_F(HbaTest, EngineFollowsStAndFreAfterItsDelayAndStoppingDropsIssuedCommands) {
  dev::AhciHbaConfig config;
  config.engine_delay = 300;
  Make(config);
  dev::DiskStore* disk = AddDisk(0);
  client->Enable();
  ASSERT_TRUE(client->WaitReady(0));
  ASSERT_TRUE(client->StartPort(0));
  // ST clears at once but CR follows only after engine_delay: still set at 299 us, clear at 300.
  // Software has to wait for CR and not for ST.
  client->SetReg(0, PxCMD, Reg(0, PxCMD) & ~CMD_ST);
  EXPECT_TRUE(Reg(0, PxCMD) & CMD_CR);
  client->Settle(299);
  EXPECT_TRUE(Reg(0, PxCMD) & CMD_CR);
  client->Settle(1);
  EXPECT_FALSE(Reg(0, PxCMD) & CMD_CR);
  client->SetReg(0, PxCI, 1);  // refused while ST is clear
  EXPECT_EQ(Reg(0, PxCI), 0u);

  // Commands that never finish are dropped from PxCI and PxSACT the moment ST is cleared.
  ASSERT_TRUE(client->StartPort(0));
  // Two hanging commands, one for each read below, so nothing but the stop can take them out of
  // PxSACT.
  disk->HangCommands(2);
  dev::DmaBuffer buffer(4096);
  client->Build(0, 0, ReadWrite(ATA_READ_FPDMA, 0, 8, 0), {{buffer.physical(), 4096}}, false);
  client->Build(0, 1, ReadWrite(ATA_READ_FPDMA, 8, 8, 1), {{buffer.physical(), 4096}}, false);
  client->Issue(0, 3, true);
  client->Settle(10'000);
  EXPECT_EQ(Reg(0, PxSACT), 3u);
  // Unlike CR, the issued commands go without delay, so both registers are read with no Settle()
  // in between.
  client->SetReg(0, PxCMD, Reg(0, PxCMD) & ~CMD_ST);
  EXPECT_EQ(Reg(0, PxSACT), 0u);
  EXPECT_EQ(Reg(0, PxCI), 0u);

  // A stuck engine keeps CR (and FR) whatever ST says.
  ASSERT_TRUE(client->WaitFor([&] { return !(Reg(0, PxCMD) & CMD_CR); }));
  // Sticking freezes CR as it is, which is why the test first waits for it to clear. Here it stays
  // clear although ST is set; further down, stuck while running, CR and FR stay set although ST
  // and FRE are cleared.
  hba->SetEngineStuck(0, true, true);
  client->SetReg(0, PxCMD, Reg(0, PxCMD) | CMD_ST);
  client->Settle(100'000);
  EXPECT_FALSE(Reg(0, PxCMD) & CMD_CR);
  hba->SetEngineStuck(0, false, false);
  client->Settle(300);
  EXPECT_TRUE(Reg(0, PxCMD) & CMD_CR);
  hba->SetEngineStuck(0, true, true);
  client->SetReg(0, PxCMD, Reg(0, PxCMD) & ~(CMD_ST | CMD_FRE));
  client->Settle(100'000);
  EXPECT_EQ(Reg(0, PxCMD) & (CMD_CR | CMD_FR), CMD_CR | CMD_FR);

  // An engine delay of "never" sticks on every port.
  dev::AhciHbaConfig never;
  never.engine_delay = dev::kAhciNever;
  Make(never);
  client->SetReg(0, PxCMD, CMD_FRE | CMD_ST);
  client->Settle(1'000'000);
  EXPECT_EQ(Reg(0, PxCMD) & (CMD_CR | CMD_FR), 0u);
}

TEST_F(HbaTest, HbaResetDropsOutstandingCommandsKeepsAddressesAndRetrainsTheLinks) {
  dev::AhciHbaConfig config;
  config.reset_delay = 5000;
  // Keeps the four reads in flight when the reset begins, since the test is about what happens to
  // outstanding commands.
  config.command_latency = 1'000'000;
  Make(config);
  AddDisk(0);
  AddDisk(1);
  Up(0);
  ASSERT_TRUE(client->StartPort(1));
  const uint32_t clb = Reg(0, PxCLB), fb = Reg(0, PxFB);
  dev::DmaBuffer buffer(4096);
  for (unsigned tag = 0; tag < 4; ++tag)
    client->Build(0, tag, ReadWrite(ATA_READ_FPDMA, tag * 8, 8, tag), {{buffer.physical(), 4096}}, false);
  client->Issue(0, 0xF, true);
  client->SetReg(0, PxIS, ~0u);
  client->SetReg(0, PxIE, 0x7D40005B);
  client->Settle(100);
  ASSERT_EQ(Reg(0, PxSACT), 0xFu);

  client->SetHba(GHC, GHC_HR);
  // The whole register reads as HR alone: AE and IE are lost as soon as the reset starts, not when
  // it ends.
  EXPECT_EQ(client->Hba(GHC), GHC_HR);
  // This is the single ignored write counted at the end, and PxIE must still be 0 after the reset.
  client->SetReg(0, PxIE, ~0u);  // nothing takes writes during the reset
  // HR stays set for exactly reset_delay: 4999 us and it is still there, one more and it is gone.
  client->Settle(4999);
  EXPECT_EQ(client->Hba(GHC), GHC_HR);
  client->Settle(1);
  EXPECT_EQ(client->Hba(GHC), 0u);  // AE and IE are back to 0
  EXPECT_EQ(client->Hba(IS), 0u);
  EXPECT_FALSE(client->intx());
  EXPECT_EQ(Reg(0, PxSACT), 0u);
  EXPECT_EQ(Reg(0, PxCI), 0u);
  EXPECT_EQ(Reg(0, PxIE), 0u);
  EXPECT_EQ(Reg(0, PxCMD) & (CMD_ST | CMD_FRE | CMD_CR | CMD_FR), 0u);
  // The command list and FIS addresses survive the reset, while the enables and issued commands do
  // not.
  EXPECT_EQ(Reg(0, PxCLB), clb);
  EXPECT_EQ(Reg(0, PxFB), fb);
  ASSERT_TRUE(client->WaitReady(0));
  ASSERT_TRUE(client->WaitReady(1));
  EXPECT_EQ(Reg(1, PxSIG), 0x101u);
  // Twice the command latency, so a read that had survived the reset would have finished by now
  // and left a Set Device Bits FIS. Byte 0 is the FIS type, and 0 means that none arrived.
  client->Settle(2'000'000);
  EXPECT_EQ(client->Fis(0, FIS_SDB)[0], 0);  // the dropped commands never finish
  EXPECT_EQ(hba->counters().hba_resets, 1u);
  // The reset retrains the link of each port that has a disk, and two have one.
  EXPECT_EQ(hba->counters().comresets, 2u);
  EXPECT_EQ(hba->counters().ignored_writes, 1u);

  // The queue is usable again after the reset.
  Up(0);
  ASSERT_TRUE(client->Run(0, ReadWrite(ATA_READ_FPDMA, 0, 8, 2), {{buffer.physical(), 4096}}, 2).done);

  dev::AhciHbaConfig stuck;
  stuck.reset_delay = dev::kAhciNever;
  Make(stuck);
  // With a delay of never, HR does not clear by itself. A driver needs a time limit when it polls
  // this bit.
  client->SetHba(GHC, GHC_HR);
  client->Settle(10'000'000);
  EXPECT_EQ(client->Hba(GHC), GHC_HR);
}

TEST_F(HbaTest, AllOnesFromTheHbaOrOnePort) {
  AddDisk(0);
  AddDisk(1);
  Up(0);
  // All ones on one port leave the other registers readable: port 0 still shows its link up.
  hba->SetPortAllOnes(1, true);
  EXPECT_EQ(Reg(1, PxCMD), ~0u);
  EXPECT_EQ(Reg(1, PxSSTS), ~0u);
  EXPECT_EQ(Reg(0, PxSSTS) & 0xF, 3u);
  hba->SetAllOnes(true);
  EXPECT_EQ(client->Hba(CAP), ~0u);
  EXPECT_EQ(client->Hba(PI), ~0u);
  EXPECT_EQ(Reg(0, PxTFD), ~0u);
  client->SetHba(GHC, 0);  // writes go nowhere
  hba->SetAllOnes(false);
  // Up() had set AE and IE. They are still there, which shows that the 0 written meanwhile was
  // dropped.
  EXPECT_EQ(client->Hba(GHC), GHC_AE | GHC_IE);
  hba->SetPortAllOnes(1, false);
  EXPECT_EQ(Reg(1, PxSSTS) & 0xF, 3u);
}

// Aligned dword reads with no device action due are answered from the register image the
// model keeps; an 8-byte read still goes through the decoder. After each kind of change both
// must read the same across the whole ABAR (every port, every offset).
TEST_F(HbaTest, RegisterImageReadsAsTheDecoderAfterEveryKindOfChange) {
  dev::AhciHbaConfig config;
  config.cap_flags |= CAP_SAM | CAP_EMS;
  config.command_latency = 1000;
  Make(config);
  dev::DiskStore* disk = AddDisk(0);
  AddDisk(1);
  dev::SataDiskConfig atapi;
  atapi.atapi = true;
  AddDisk(2, 4000, 512, atapi);
  // Compares both read paths at one moment of virtual time, 8 bytes at a time over the 0x2000
  // bytes of the ABAR. `image` says whether the image is expected to answer; it is false while
  // registers are forced to all ones. The first mismatch ends the step, so one broken change does
  // not flood the output.
  auto agree = [&](const char* step, bool image = true) {
    SCOPED_TRACE(step);
    for (uint32_t offset = 0; offset < 0x2000; offset += 8) {
      const uint64_t decoded = hba->Read(5, offset, 8);
      EXPECT_EQ(hba->register_image().Answers(5, offset, 4), image);
      // Joins two dword reads, the lower offset in the low half, to match the order of the 8-byte
      // read.
      const uint64_t fast = client->Hba(offset) | uint64_t(client->Hba(offset + 4)) << 32;
      if (fast != decoded) {
        ADD_FAILURE() << std::hex << "at 0x" << offset << ": 0x" << fast << " against 0x" << decoded;
        return;
      }
    }
  };
  dev::DmaBuffer buffer(4096);
  const std::vector<Prd> prd = {{buffer.physical(), 4096}};
  agree("power-on");
  client->Enable();
  agree("AHCI on");
  for (unsigned port : {0u, 1u, 2u}) ASSERT_TRUE(client->WaitReady(port));
  agree("links up");
  ASSERT_TRUE(client->StartPort(0));
  ASSERT_TRUE(client->StartPort(2));
  agree("engines running");
  client->SetReg(1, PxIE, IS_PRCS);
  agree("a port interrupting");
  client->SetReg(1, PxSERR, ~0u);
  client->SetHba(IS, ~0u);
  agree("causes cleared");

  client->Build(0, 0, ReadWrite(ATA_READ_FPDMA, 0, 8, 0), prd, false);
  client->Build(0, 1, ReadWrite(ATA_READ_FPDMA, 8, 8, 1), prd, false);
  client->Issue(0, 3, true);
  // 10 us into a latency of 1000, so both commands are still outstanding when the registers are
  // compared.
  client->Settle(10);
  agree("queued commands in flight");
  ASSERT_TRUE(client->Wait(0, 3));
  agree("queued commands done");
  client->Build(0, 4, ReadWrite(ATA_READ_DMA_EXT, 0, 8), prd, false);
  client->Issue(0, 1u << 4);
  client->Settle(10);
  agree("a command holds the device");
  ASSERT_TRUE(client->Wait(0, 1u << 4));
  agree("the command done");

  disk->AddMediumError({16, 1, dev::FaultOp::kRead});
  // Starts at the LBA with the medium error, so the read fails and stops the port. Recover() is
  // needed before the next step can issue anything.
  EXPECT_FALSE(client->Run(0, ReadWrite(ATA_READ_DMA_EXT, 16, 8), prd).done);
  agree("a device error stops the port");
  ASSERT_TRUE(client->Recover(0));
  dev::AtaFault crc;
  crc.kind = dev::AtaFaultKind::kCrcError;
  crc.fatal = true;
  hba->InjectFault(0, crc);
  EXPECT_FALSE(client->Run(0, ReadWrite(ATA_READ_FPDMA, 0, 8, 0), prd).done);
  agree("an interface error");
  ASSERT_TRUE(client->Recover(0));
  // Bits 28 to 31 of PxCMD request a link power state: 6 is slumber, 1 is active.
  client->SetReg(0, PxCMD, client->Reg(0, PxCMD) | 6u << 28);
  agree("slumber");
  client->SetReg(0, PxCMD, client->Reg(0, PxCMD) | 1u << 28);
  agree("active again");

  client->SetReg(1, PxSCTL, 1);
  agree("COMRESET held");
  // DET = 4 switches the port's interface off, whereas 1 holds COMRESET. Writing 0 afterwards lets
  // the link train again.
  client->SetReg(1, PxSCTL, 4);
  agree("offline");
  client->SetReg(1, PxSCTL, 0);
  agree("COMRESET released");
  ASSERT_TRUE(client->WaitReady(1));
  hba->HoldBusy(1, 500);
  agree("held busy");
  // Runs past the 500 us of the hold, so its end is compared as well as its start.
  client->Settle(600);
  agree("busy no more");
  hba->SetNoLink(1, true);
  agree("no link");
  hba->SetNoLink(1, false);
  ASSERT_TRUE(client->WaitReady(1));
  ASSERT_TRUE(hba->RemoveDisk(1));
  agree("removed");
  ASSERT_TRUE(hba->InsertDisk(1));
  agree("inserted");
  ASSERT_TRUE(client->WaitReady(1));
  agree("inserted disk ready");

  hba->SetPortAllOnes(2, true);
  // One port with all ones is enough to keep the image from answering at every offset, not just at
  // those of port 2.
  agree("a port reads all ones", false);
  hba->SetPortAllOnes(2, false);
  hba->SetAllOnes(true);
  agree("the HBA reads all ones", false);
  hba->SetAllOnes(false);
  agree("all ones no more");
  ASSERT_TRUE(client->StopPort(2));
  agree("engine stopped");
  client->SetHba(GHC, GHC_HR);
  agree("HBA reset running");
  // Runs to the moment the reset ends; the comparison just before it covered the registers while
  // HR was set.
  client->Settle(config.reset_delay);
  agree("HBA reset done");
  hba->Reset();
  agree("power-on reset");
}

TEST_F(HbaTest, StaggeredSpinUpWaitsForSud) {
  dev::AhciHbaConfig config;
  config.cap_flags |= CAP_SSS;
  Make(config);
  AddDisk(0);
  client->Enable();
  // A full second passes with a disk attached and the link still shows no device, because with
  // CAP_SSS the port waits for software to set SUD. Once SUD is written the normal bring-up
  // follows.
  client->Settle(1'000'000);
  EXPECT_EQ(Reg(0, PxSSTS) & 0xF, 0u);
  EXPECT_FALSE(Reg(0, PxCMD) & CMD_SUD);
  client->SetReg(0, PxCMD, CMD_SUD);
  ASSERT_TRUE(client->WaitReady(0));
}

}  // namespace
}  // namespace ahcitest
