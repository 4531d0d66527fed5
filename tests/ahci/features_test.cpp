// Device features: IDENTIFY words, SET FEATURES, the write cache against flush and power cut,
// SMART, microcode download, uncorrectable sectors, TRIM, the packet device.
#include <cstring>

#include "ahci_fixture.h"
#include "server/server.h"

namespace ahcitest {
namespace {

// Checks what a disk says about itself and how settings, cached data, health state, firmware and
// bad sectors change over time. Most tests change something with one command and confirm it
// through another path, such as IDENTIFY words, the disk store or the HBA's counters. Text,
// Feature and Smart serve these tests: Text unpacks ATA strings, high byte first, and the other
// two build command FISes. The power cut test builds its own in-memory server and client, while
// the others use the fixture's HBA. A refused command stops its port, so Recover follows before
// that port is used again.
std::string Text(const std::array<uint16_t, 256>& w, unsigned first, unsigned words) {
  std::string s;
  for (unsigned i = 0; i < words; ++i) s += char(w[first + i] >> 8), s += char(w[first + i] & 0xFF);
  return s;
}

// The subcommand travels in the features register and its setting in count: Feature(0x03, 0x45)
// selects transfer mode UDMA 5.
H2D Feature(uint8_t sub, uint16_t count = 0) {
  H2D f;
  f.command = ATA_SET_FEATURES;
  f.features = sub;
  f.count = count;
  return f;
}

// Puts the signature every SMART command needs into the upper LBA bytes and leaves the low byte
// for a log address or self-test number. Smart(0xD5, 6, 1) gives LBA 0xC24F06: read one sector of
// log 6.
H2D Smart(uint8_t sub, uint8_t lba_low = 0, uint16_t count = 0) {
  H2D f;
  f.command = ATA_SMART;
  f.features = sub;
  f.lba = 0xC24F00 | lba_low;
  f.count = count;
  f.device = 0;
  return f;
}

TEST_F(HbaTest, IdentifyShowsTheDiskAsConfigured) {
  dev::SataDiskConfig plain;
  plain.model = "Model Seven";
  plain.firmware = "FW12";
  dev::SataDiskConfig old;
  old.lba48 = false;
  // In word 217 the value 1 means a medium that does not rotate, not one turn per minute.
  old.rotation = 1;
  old.identify[2] = 0x37C8;
  AddDisk(0, 123456789, 512, plain);
  AddDisk(1, 5000, 512, old);
  AddDisk(2, 1 << 12, 4096);
  Up(0);
  ASSERT_TRUE(client->StartPort(1));
  ASSERT_TRUE(client->StartPort(2));
  std::array<uint16_t, 256> w;
  ASSERT_TRUE(client->Identify(0, &w));
  // Model strings are 40 characters padded with spaces: 11 letters and 29 blanks in 20 words.
  EXPECT_EQ(Text(w, 27, 20), "Model Seven" + std::string(29, ' '));
  EXPECT_EQ(Text(w, 10, 10), "SERIAL0" + std::string(13, ' '));
  EXPECT_EQ(Text(w, 23, 4), "FW12    ");
  // 123456789 is below the 28-bit limit of 268435456, so the old capacity field and the 48-bit one
  // in words 100 and 101 show the same number.
  EXPECT_EQ(w[60] | uint32_t(w[61]) << 16, 123456789u);
  EXPECT_EQ(w[100] | uint64_t(w[101]) << 16, 123456789u);
  EXPECT_TRUE(w[83] & (1 << 10));
  // The queue depth is stored minus one, so 31 means 32 tags.
  EXPECT_EQ(w[75], 31);
  EXPECT_EQ(w[106], 0x4000);
  EXPECT_EQ(w[217], 7200);
  EXPECT_EQ((w[77] >> 1) & 7, 3);  // negotiated Gen3
  uint8_t sum = 0;
  // Adds up all 512 bytes, including the checksum in the high byte of word 255, which is chosen so
  // that the total is 0 modulo 256.
  for (uint16_t x : w) sum = static_cast<uint8_t>(sum + (x & 0xFF) + (x >> 8));
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(w[255] & 0xFF, 0xA5);

  ASSERT_TRUE(client->Identify(1, &w));
  EXPECT_FALSE(w[83] & (1 << 10));
  EXPECT_EQ(w[100], 0);
  EXPECT_EQ(w[2], 0x37C8);
  EXPECT_EQ(w[217], 1);
  dev::DmaBuffer buffer(4096);
  // A disk without 48-bit addressing must refuse the EXT opcodes too, not just hide them from
  // IDENTIFY.
  EXPECT_EQ(client->Run(1, ReadWrite(ATA_READ_DMA_EXT, 0, 8), {{buffer.physical(), 4096}}).error(), ERR_ABRT);

  ASSERT_TRUE(client->Identify(2, &w));
  EXPECT_EQ(w[106], 0x5000);
  // The logical sector size is counted in 16-bit words, so 2048 words are 4096 bytes.
  EXPECT_EQ(w[117] | uint32_t(w[118]) << 16, 2048u);
}

TEST_F(HbaTest, SetFeaturesChangesWhatIdentifyReportsAndSettingsLastUntilPowerOn) {
  dev::SataDiskConfig no_cache;
  no_cache.write_cache = false;
  dev::DiskStore* disk = AddDisk(0);
  AddDisk(1, 1 << 16, 512, no_cache);
  Up(0);
  ASSERT_TRUE(client->StartPort(1));
  struct Case {
    uint8_t sub;
    uint16_t count;
    bool accepted;
  };
  // Refused rows sit among accepted ones to show that a refusal leaves earlier settings alone.
  // 0x03 with 0x47 asks for UDMA 7, which the disk does not offer, and check(true) still finds
  // UDMA 5 afterwards.
  const Case cases[] = {{0x82, 0, true},  {0x55, 0, true},  {0x03, 0x45, true}, {0x03, 0x47, false},
                        {0x03, 0x0C, true}, {0x05, 0x80, true}, {0x90, 2, true},   {0x10, 4, true},
                        {0x10, 5, false}, {0x42, 0x80, false}, {0x81, 0, true},   {0xDE, 0, true},
                        {0x4A, 4, true},  {0x66, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.sub) << "/" << c.count);
    auto r = client->Run(0, Feature(c.sub, c.count), {});
    EXPECT_EQ(r.done, c.accepted);
    if (!r.done) {
      EXPECT_EQ(r.error(), ERR_ABRT);
      ASSERT_TRUE(client->Recover(0));
    }
  }
  // Compares IDENTIFY with either the state after all accepted rows (changed) or the power-on
  // defaults. The last line asks the store itself, so the write cache has to be switched for real
  // and not only reported.
  auto check = [&](bool changed) {
    std::array<uint16_t, 256> w;
    ASSERT_TRUE(client->Identify(0, &w));
    EXPECT_EQ(bool(w[85] & (1 << 5)), !changed);  // write cache
    EXPECT_EQ(bool(w[85] & (1 << 6)), !changed);  // look-ahead
    // The high byte of word 88 has one bit for the selected mode: bit 5 is 0x20 and bit 6 is 0x40.
    EXPECT_EQ(w[88] >> 8, changed ? 0x20 : 0x40);  // UDMA 5 selected, or 6
    EXPECT_EQ(w[91] & 0xFF, changed ? 0x80 : 0x60);
    // The mask 0x14 picks bit 2, auto-activate, and bit 4, in-order delivery. The table turns the
    // first off and the second on, so the value goes from 0x04 to 0x10.
    EXPECT_EQ(w[79] & 0x14, changed ? 0x10 : 0x04);  // auto-activate off, in-order on
    EXPECT_EQ(bool(w[120] & 0x80), changed);
    EXPECT_EQ(disk->write_cache(), !changed);
  };
  check(true);
  client->SetReg(0, PxSCTL, 1);  // COMRESET and HBA reset keep them
  client->SetReg(0, PxSCTL, 0);
  Up(0);
  check(true);
  client->SetHba(GHC, GHC_HR);
  // GHC_HR clears itself when the HBA reset is done; the port must not be brought up before that.
  client->WaitFor([&] { return !(client->Hba(GHC) & GHC_HR); });
  Up(0);
  check(true);
  // Of the three resets only this one counts as a power cycle, so only here do the defaults
  // return.
  hba->Reset();  // power-on
  Up(0);
  check(false);

  // The resets above also stopped port 1, and Up(0) does not start it again.
  ASSERT_TRUE(client->StartPort(1));
  // 0x02 turns the write cache on, which a disk configured without one refuses.
  EXPECT_EQ(client->Run(1, Feature(0x02), {}).error(), ERR_ABRT);
}

TEST_F(HbaTest, WriteCacheHoldsDataUntilFlushOrFuaAndAPowerCutDropsTheRest) {
  server::Description d;
  server::ControllerDesc c;
  c.kind = "ahci", c.name = "hba0", c.ids = server::FindControllerKind("ahci")->default_ids;
  d.controllers.push_back(c);
  server::DiskDesc disk;
  disk.controller = "hba0", disk.port = 0, disk.sectors = 1 << 16, disk.sector_size = 512, disk.image = "a.img";
  d.disks.push_back(disk);
  std::string error;
  auto s = server::Server::InMemory(d, &error);
  ASSERT_TRUE(s && s->Start(&error)) << error;
  kern::LoopScope in_server(&s->loop());
  // The server hands out functions by name as a general type, but the client needs the AHCI model.
  // The cast gives null if hba0 were another kind, which the next line catches.
  auto* model = dynamic_cast<dev::AhciHba*>(s->Function("hba0"));
  ASSERT_NE(model, nullptr);
  dev::DiskStore* store = s->Disk("hba0", 0);
  {
    // This client lives only inside the block, so it is gone before the power is cut.
    Client host(s->loop(), *model);
    host.Enable();
    ASSERT_TRUE(host.WaitReady(0));
    ASSERT_TRUE(host.StartPort(0));
    dev::DmaBuffer data(4096);
    memset(data.data(), 0xAB, 4096);
    auto write = [&](uint64_t lba, uint8_t command = ATA_WRITE_DMA_EXT, bool fua = false) {
      H2D f = ReadWrite(command, lba, 8, 1);
      // Bit 7 of the device register is the FUA bit of a queued write.
      if (fua) f.device |= 0x80;
      return host.Run(0, f, {{data.physical(), 4096}}, 1).done;
    };
    ASSERT_TRUE(write(0));
    EXPECT_EQ(store->CachedSectors(), 8u);
    H2D flush;
    flush.command = ATA_FLUSH_EXT;
    ASSERT_TRUE(host.Run(0, flush, {}).done);
    EXPECT_EQ(store->CachedSectors(), 0u);
    ASSERT_TRUE(write(100, ATA_WRITE_FPDMA, true));  // FUA goes to the media
    ASSERT_TRUE(write(200));                           // stays in the cache
    // These eight sectors are all from LBA 200. Had the FUA write gone through the cache, there
    // would be 16.
    EXPECT_EQ(store->CachedSectors(), 8u);
    ASSERT_TRUE(host.Run(0, Feature(0x82), {}).done);  // cache off: written through
    EXPECT_EQ(store->CachedSectors(), 0u);
    // The cache has to be on again, or the write to 300 would go straight to the media and survive
    // the cut.
    ASSERT_TRUE(host.Run(0, Feature(0x02), {}).done);
    ASSERT_TRUE(write(300));
  }
  s->PowerCut();
  std::vector<uint8_t> sector(512);
  // Each of these was saved in a different way: 0 by the flush, 100 by FUA, 200 by turning the
  // cache off. Only 300 was still in the cache, so it reads as zeros.
  for (uint64_t lba : {0, 100, 200}) {
    store->Peek(lba, 1, sector.data());
    EXPECT_EQ(sector[0], 0xAB) << lba;
  }
  store->Peek(300, 1, sector.data());
  EXPECT_EQ(sector[0], 0);
}

TEST_F(HbaTest, SmartReportsAttributesLogsAndATripThroughReturnStatus) {
  dev::SataDiskConfig no_smart;
  no_smart.smart = false;
  AddDisk(0);
  AddDisk(1, 1 << 16, 512, no_smart);
  Up(0);
  ASSERT_TRUE(client->StartPort(1));
  dev::DmaBuffer data(1024), thresholds(512);
  auto status = [&] {
    auto r = client->Run(0, Smart(0xDA), {});
    const uint8_t* d2h = client->Fis(0, FIS_D2H);
    // RETURN STATUS answers in the middle and high LBA bytes. 0x4F and 0xC2 come back unchanged as
    // 0xC24F while the disk is healthy, and a trip turns them into 0xF4 and 0x2C. -1 marks a
    // command that failed.
    return r.done ? (d2h[5] | d2h[6] << 8) : -1;
  };
  EXPECT_EQ(status(), 0xC24F);
  ASSERT_TRUE(client->Run(0, Smart(0xD0, 0, 1), {{data.physical(), 512}}).done);
  ASSERT_TRUE(client->Run(0, Smart(0xD1, 0, 1), {{thresholds.physical(), 512}}).done);
  // Attribute entries are 12 bytes long and start at offset 2, so the second begins at byte 14.
  // Its current value is 3 bytes further on, at 17.
  EXPECT_EQ(data.data()[2 + 12], 5);    // second attribute: reallocated sectors
  EXPECT_EQ(data.data()[2 + 12 + 3], 100);
  EXPECT_EQ(thresholds.data()[2 + 12], 5);
  // The threshold sector uses the same 12-byte spacing, but the threshold follows directly after
  // the attribute number, at byte 15.
  EXPECT_EQ(thresholds.data()[3 + 12], 36);
  EXPECT_EQ(data.data()[367], 0x7B);    // off-line data collection capability

  hba->SetSmartTripped(0, true);
  EXPECT_EQ(status(), 0x2CF4);
  ASSERT_TRUE(client->Run(0, Smart(0xD0, 0, 1), {{data.physical(), 512}}).done);
  // An attribute counts as failed once its value sinks to its threshold, so the trip has to show
  // here as a value under 36 as well as in the status.
  EXPECT_LT(data.data()[2 + 12 + 3], 36);

  // Logs: directory, a self-test entry, SCT error recovery control.
  ASSERT_TRUE(client->Run(0, Smart(0xD4, 1), {}).done);
  ASSERT_TRUE(client->Run(0, Smart(0xD5, 0, 1), {{data.physical(), 512}}).done);
  // The directory has one word for each log address, giving its length in sectors: byte 12 is log
  // 6 with one sector, byte 4 is log 2 with two. The read below fetches both sectors of log 2.
  EXPECT_EQ(data.data()[2 * 6], 1);
  EXPECT_EQ(data.data()[2 * 2], 2);
  ASSERT_TRUE(client->Run(0, Smart(0xD5, 2, 2), {{data.physical(), 1024}}).done);
  EXPECT_EQ(client->ByteCount(0, 0), 1024u);
  ASSERT_TRUE(client->Run(0, Smart(0xD5, 6, 1), {{data.physical(), 512}}).done);
  // The first entry of the self-test log begins at byte 2 with the number of the test, here the 1
  // given to 0xD4 above.
  EXPECT_EQ(data.data()[2], 1);  // short self-test
  // The four words are the action code for error recovery control, the function "set", the read
  // timer, and a limit in units of 100 ms, so 100 is 10 seconds.
  uint16_t sct[256] = {3, 1, 1, 100};
  memcpy(data.data(), sct, 512);
  H2D write_log = Smart(0xD6, 0xE0, 1);
  // The true marks the data as going to the device. The 0xD6 subcommand writes a log, while the
  // other data transfers in this test are reads.
  client->Build(0, 0, write_log, {{data.physical(), 512}}, true);
  client->Issue(0, 1);
  ASSERT_TRUE(client->Wait(0, 1));
  EXPECT_FALSE(Reg(0, PxIS) & IS_TFES);

  // Refusals: a wrong signature, unknown subcommands, SMART off, a disk without SMART.
  H2D unsigned_smart = Smart(0xD0, 0, 1);
  unsigned_smart.lba = 0;
  for (const H2D& f : {unsigned_smart, Smart(0xD4, 9), Smart(0xD5, 0x30, 1), Smart(0xD2, 0, 7)}) {
    EXPECT_EQ(client->Run(0, f, {{data.physical(), 512}}).error(), ERR_ABRT);
    ASSERT_TRUE(client->Recover(0));
  }
  ASSERT_TRUE(client->Run(0, Smart(0xD9), {}).done);
  // With SMART disabled even the status query aborts, so the lambda returns -1 and the port needs
  // recovery.
  EXPECT_EQ(status(), -1);
  ASSERT_TRUE(client->Recover(0));
  ASSERT_TRUE(client->Run(0, Smart(0xD8), {}).done);
  // The trip outlasts switching SMART off and on.
  EXPECT_EQ(status(), 0x2CF4);
  EXPECT_EQ(client->Run(1, Smart(0xD8), {}).error(), ERR_ABRT);
}

TEST_F(HbaTest, DownloadMicrocodeMode7ShowsTheNewRevisionAtTheNextIdentify) {
  dev::SataDiskConfig config;
  config.new_firmware = "NEW2";
  AddDisk(0, 1 << 16, 512, config);
  Up(0);
  // 272 blocks do not fit in eight bits, so the length must be split: 0x10 goes in count and 0x01
  // in the low LBA byte. A device that ignored the upper part would take only 16 blocks.
  const unsigned blocks = 0x110;
  dev::DmaBuffer image(blocks * 512);
  H2D f;
  f.command = ATA_MICROCODE;
  f.features = 3;  // only mode 7 is taken
  f.count = blocks & 0xFF;
  f.lba = blocks >> 8;
  EXPECT_EQ(client->Run(0, f, {{image.physical(), blocks * 512}}).error(), ERR_ABRT);
  ASSERT_TRUE(client->Recover(0));
  dev::AtaFault fails;
  fails.opcode = ATA_MICROCODE;
  // Injected after the refused mode 3 attempt, so that it strikes the mode 7 download that
  // follows.
  hba->InjectFault(0, fails);
  f.features = 7;
  EXPECT_FALSE(client->Run(0, f, {{image.physical(), blocks * 512}}).done);
  ASSERT_TRUE(client->Recover(0));
  std::array<uint16_t, 256> w;
  ASSERT_TRUE(client->Identify(0, &w));
  // A failed download must leave the old revision in place.
  EXPECT_EQ(Text(w, 23, 4), "1.00    ");
  ASSERT_TRUE(client->Run(0, f, {{image.physical(), blocks * 512}}).done);
  EXPECT_EQ(client->ByteCount(0, 0), blocks * 512);
  ASSERT_TRUE(client->Identify(0, &w));
  EXPECT_EQ(Text(w, 23, 4), "NEW2    ");
  // Three downloads were sent, but only the one that succeeded is counted.
  EXPECT_EQ(hba->disk_counters(0).microcode_downloads, 1u);
}

TEST_F(HbaTest, MarkedUncorrectableSectorsFailReadsUntilRewritten) {
  AddDisk(0);
  Up(0);
  dev::DmaBuffer buffer(8 * 512);
  H2D mark;
  mark.command = ATA_WRITE_UNC;
  mark.features = 0xAA;
  mark.lba = 100;
  mark.count = 2;
  ASSERT_TRUE(client->Run(0, mark, {}).done);
  auto read = [&](uint64_t lba) { return client->Run(0, ReadWrite(ATA_READ_DMA_EXT, lba, 8), {{buffer.physical(), 4096}}); };
  // Gives the LBA of the first bad sector, -1 if the read passed, or -2 for any error other than
  // UNC. The address is copied out of the FIS area before Recover, since a later register FIS
  // would overwrite it.
  auto failed_at = [&](uint64_t lba) {
    auto r = read(lba);
    const uint8_t* d2h = client->Fis(0, FIS_D2H);
    const uint64_t at = d2h[4] | d2h[5] << 8 | d2h[6] << 16;
    EXPECT_TRUE(client->Recover(0));
    return r.done ? -1 : (r.error() == ERR_UNC ? int64_t(at) : -2);
  };
  // The read covers 96 to 103, and the error must name the first marked sector in it, not the
  // start of the read.
  EXPECT_EQ(failed_at(96), 100);
  EXPECT_EQ(failed_at(101), 101);
  EXPECT_TRUE(read(102).done);
  ASSERT_TRUE(client->Run(0, ReadWrite(ATA_WRITE_DMA_EXT, 100, 1), {{buffer.physical(), 512}}).done);
  // Rewriting sector 100 repairs that sector alone, so the same read now stops at 101.
  EXPECT_EQ(failed_at(96), 101);
  ASSERT_TRUE(client->Run(0, ReadWrite(ATA_WRITE_FPDMA, 101, 1, 3), {{buffer.physical(), 512}}, 3).done);
  EXPECT_TRUE(read(96).done);
}

TEST_F(HbaTest, TrimZeroesRangesOnDisksThatHaveIt) {
  dev::SataDiskConfig ssd;
  ssd.trim = true;
  dev::DiskStore* disk = AddDisk(0, 1 << 16, 512, ssd);
  AddDisk(1);
  Up(0);
  ASSERT_TRUE(client->StartPort(1));
  std::vector<uint8_t> ones(64 * 512, 1);
  disk->Poke(0, 64, ones.data());
  dev::DmaBuffer ranges(512);
  // Each 8-byte entry has the start LBA in its low 48 bits and the sector count in the top 16.
  // These two cover 10 to 13 and 40 to 41; the rest of the block is zeros, and entries with count
  // 0 trim nothing.
  const uint64_t entries[] = {10 | (uint64_t(4) << 48), 40 | (uint64_t(2) << 48)};
  memcpy(ranges.data(), entries, sizeof entries);
  H2D dsm;
  dsm.command = ATA_DSM;
  // Bit 0 of features selects TRIM, and count is the number of 512-byte blocks of ranges, not of
  // sectors to trim.
  dsm.features = 1;
  dsm.count = 1;
  ASSERT_TRUE(client->Run(0, dsm, {{ranges.physical(), 512}}).done);
  std::vector<uint8_t> media(64 * 512);
  disk->Peek(0, 64, media.data());
  for (unsigned lba = 0; lba < 64; ++lba)
    EXPECT_EQ(media[lba * 512], (lba >= 10 && lba < 14) || (lba >= 40 && lba < 42) ? 0 : 1) << lba;
  std::array<uint16_t, 256> w;
  ASSERT_TRUE(client->Identify(0, &w));
  EXPECT_EQ(w[169] & 1, 1);
  // Bits 14 and 5 of word 69 promise that trimmed sectors read back the same each time, and as
  // zeros, which the media check above confirms.
  EXPECT_EQ(w[69] & 0x4020, 0x4020);
  EXPECT_EQ(client->Run(1, dsm, {{ranges.physical(), 512}}).error(), ERR_ABRT);
}

TEST_F(HbaTest, PacketDeviceAnswersItsCommandsAndChecksTheRest) {
  dev::SataDiskConfig atapi;
  atapi.atapi = true;
  atapi.model = "Emulated DVD";
  // The store works in 512-byte sectors while the packet device shows 2048-byte blocks, so 400
  // sectors make 100 blocks. Block 9 therefore starts at sector 36, where the pattern is placed.
  dev::DiskStore* disk = AddDisk(7, 4 * 100, 512, atapi);
  std::vector<uint8_t> block(2048);
  Fill(block.data(), block.size(), 3);
  disk->Poke(4 * 9, 4, block.data());
  Up(7);
  EXPECT_EQ(Reg(7, PxSIG), 0xEB140101u);
  std::array<uint16_t, 256> w;
  // A packet device aborts the ordinary IDENTIFY and leaves its signature in the LBA registers,
  // which is how a driver recognises it. The call with true below uses the packet form.
  EXPECT_FALSE(client->Identify(7, &w));
  EXPECT_EQ(client->Fis(7, FIS_D2H)[6], 0xEB);  // the signature in the registers
  ASSERT_TRUE(client->Recover(7));
  ASSERT_TRUE(client->Identify(7, &w, true));
  EXPECT_EQ(w[0], 0x8580);
  EXPECT_EQ(Text(w, 27, 6), "Emulated DVD");

  dev::DmaBuffer buffer(4096);
  H2D packet;
  packet.command = ATA_PACKET;
  packet.features = 1;  // DMA
  packet.device = 0;
  // Sends one CDB in slot 0. Bytes not listed in the braces are zero, so short commands can be
  // written with their opcode alone.
  auto run = [&](std::array<uint8_t, 16> cdb, uint32_t length) {
    return client->Run(7, packet, {{buffer.physical(), length}}, 0, cdb.data());
  };
  EXPECT_TRUE(run({0x00}, 512).done);  // TEST UNIT READY
  ASSERT_TRUE(run({0x12, 0, 0, 0, 36}, 512).done);
  EXPECT_EQ(buffer.data()[0], 0x05);
  ASSERT_TRUE(run({0x25}, 512).done);
  // Both capacity fields are big-endian. The first is the last block's address, 99 and not the
  // count of 100; the second is the block size, where 0x08 in byte 6 makes 2048.
  EXPECT_EQ(buffer.data()[3], 99);       // last block
  EXPECT_EQ(buffer.data()[6], 0x08);     // 2048-byte blocks
  // READ(10) has its block address in bytes 2 to 5 and its length in bytes 7 and 8, so this asks
  // for one block at 9.
  ASSERT_TRUE(run({0x28, 0, 0, 0, 0, 9, 0, 0, 1}, 2048).done);
  EXPECT_EQ(0, memcmp(buffer.data(), block.data(), 2048));
  auto bad = run({0xBE}, 512);
  EXPECT_FALSE(bad.done);
  // For packet commands the upper four bits of the error register carry the sense key.
  EXPECT_EQ(bad.error() >> 4, 5);  // ILLEGAL REQUEST in the error register
  ASSERT_TRUE(client->Recover(7));
  // The sense data must outlive the recovery: byte 2 repeats key 5, and byte 12 holds 0x20, the
  // code for an invalid operation code.
  ASSERT_TRUE(run({0x03, 0, 0, 0, 18}, 512).done);
  EXPECT_EQ(buffer.data()[2], 5);
  EXPECT_EQ(buffer.data()[12], 0x20);
}

}  // namespace
}  // namespace ahcitest
