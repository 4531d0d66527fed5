// Error recovery on the emulated HBA: medium, CRC and NCQ errors, a failing log read, commands
// that never complete, sectors marked uncorrectable, hot removal and insertion, an HBA reset, and
// a controller whose registers read all ones.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures/ahci_adapter.h"

namespace {

using ahcifix::AhciServer;
using ahcifix::Event;
using ahcifix::Io;

const char* kDisks =
    "ahci name=hba0\n"
    "sata controller=hba0 port=0 size=64M serial=NCQ-0\n"
    "sata controller=hba0 port=1 size=64M serial=PLAIN-1 preset=depth16\n"
    "sata controller=hba0 port=2 size=64M serial=NCQ-2\n";

class AhciRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    s = std::make_unique<AhciServer>(kDisks);
    ASSERT_TRUE(s->started());
    s->Rescan();
  }
  std::vector<Io*> Reads(uint32_t port, uint64_t first, int n, uint32_t count = 8) {
    std::vector<Io*> ios;
    for (int i = 0; i < n; i++) ios.push_back(s->Read(s->Drive(port), first + i * 64, count, s->Buffer(count * 512)));
    return ios;
  }
  uint64_t Commands(uint32_t port, uint8_t opcode) { return s->hba().disk_counters(port).commands[opcode]; }
  bool Saw(uint32_t code, uint32_t a1, uint32_t a2) {
    for (const Event& e : s->Events())
      if (e == Event{code, a1, a2}) return true;
    return false;
  }
  std::unique_ptr<AhciServer> s;
};

// A medium error fails the read at once, on a plain port and through the NCQ error log; the
// position event names the failed sector either way.
TEST_F(AhciRecovery, MediumErrorFailsTheReadAtOnce) {
  for (uint32_t port : {1u, 0u}) {
    SCOPED_TRACE("port " + std::to_string(port));
    s->disk(port).AddMediumError({1000, 4, dev::FaultOp::kRead});
    std::vector<Io*> others = Reads(port, 0, 4);
    Io* bad = s->Read(s->Drive(port), 998, 8, s->Buffer(8 * 512));
    ASSERT_TRUE(s->WaitAll({bad}));
    ASSERT_TRUE(s->WaitAll(others));
    EXPECT_EQ(bad->status, 37u);
    EXPECT_EQ(bad->ioc.HwRetryCount, 0u) << "failed at once";
    for (Io* io : others) EXPECT_EQ(io->status, TV_STATUS_SUCCESS);
    EXPECT_TRUE(Saw(1047, 0, port));
    EXPECT_TRUE(Saw(1052, 1000, 0)) << "the sector the device named, not the read's start";
  }
}

// An NCQ error whose log names tag 5 fails only that command; the other tags are re-queued.
TEST_F(AhciRecovery, NcqErrorLogNamesTheTag) {
  dev::AtaFault fault;
  fault.kind = dev::AtaFaultKind::kNcqError;
  fault.tag = 5;
  fault.error = 0x40;  // UNC
  s->hba().InjectFault(0, fault);
  std::vector<uint8_t> image(10 * 64 * 512);
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + i / 512);
  s->disk(0).Poke(0, 10 * 64, image.data());
  std::vector<Io*> ios = Reads(0, 0, 10);
  ASSERT_TRUE(s->WaitAll(ios));
  for (size_t i = 0; i < ios.size(); i++) {
    EXPECT_EQ(ios[i]->status, i == 5 ? 37u : TV_STATUS_SUCCESS) << "IOC " << i;
    if (i == 5) continue;
    // What went round again read its sectors like the others.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(ios[i]->ioc.SgList.Entries[0].Address);
    EXPECT_EQ(memcmp(data, image.data() + i * 64 * 512, 8 * 512), 0) << "IOC " << i;
  }
  EXPECT_EQ(s->hba().disk_counters(0).queued_errors, 1u);
}

// A CRC error is retried; when it keeps coming the read fails after four retries.
TEST_F(AhciRecovery, CrcErrorsAreRetriedFourTimes) {
  dev::AtaFault fault;
  fault.kind = dev::AtaFaultKind::kCrcError;
  fault.first_lba = 500;
  fault.lba_count = 8;
  fault.times = 2;
  s->hba().InjectFault(1, fault);
  Io* recovers = s->Read(s->Drive(1), 500, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({recovers}));
  EXPECT_EQ(recovers->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(recovers->ioc.HwRetryCount, 2u);

  fault.times = 0;  // until cleared
  s->hba().InjectFault(1, fault);
  uint64_t before = Commands(1, 0x25);
  Io* gives_up = s->Read(s->Drive(1), 500, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({gives_up}));
  EXPECT_EQ(gives_up->status, 37u);
  EXPECT_EQ(Commands(1, 0x25) - before, 4u) << "the first try and three retries reach the drive";
  s->hba().ClearFaults(1);
  Io* after = s->Read(s->Drive(1), 500, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({after}));
  EXPECT_EQ(after->status, TV_STATUS_SUCCESS);
}

// When the NCQ error log cannot be read, the port is reset and every command goes round again.
TEST_F(AhciRecovery, FailedLogReadRequeuesAll) {
  dev::AtaFault ncq;
  ncq.kind = dev::AtaFaultKind::kNcqError;
  ncq.tag = 3;
  dev::AtaFault log;
  log.kind = dev::AtaFaultKind::kLogFails;
  log.log = 0x10;
  s->hba().InjectFault(0, ncq);
  s->hba().InjectFault(0, log);
  uint64_t resets = s->hba().disk_counters(0).comresets;
  std::vector<Io*> ios = Reads(0, 0, 8);
  ASSERT_TRUE(s->WaitAll(ios));
  for (Io* io : ios) EXPECT_EQ(io->status, TV_STATUS_SUCCESS);
  // The failed command and those the device dropped with it went round once, as a counted retry.
  EXPECT_EQ(ios[3]->ioc.HwRetryCount, 1u);
  EXPECT_GT(s->hba().disk_counters(0).comresets, resets);
}

// A command that never completes is timed out 30 s after it was first seen running and fails
// within the retry limit; the port's other commands are re-queued and complete.
TEST_F(AhciRecovery, CommandThatNeverCompletesTimesOut) {
  dev::AtaFault never;
  never.kind = dev::AtaFaultKind::kNeverComplete;
  never.opcode = 0x61;  // every queued write
  never.times = 0;
  s->hba().InjectFault(0, never);
  s->disk(0).HangCommands(1, 9000, 8);  // the first read there
  kern::Micros start = s->loop().Now();
  Io* stuck = s->Write(s->Drive(0), 5000, 8, s->Buffer(4096));
  Io* slow = s->Read(s->Drive(0), 9000, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({slow}, 60'000'000));
  EXPECT_EQ(slow->status, TV_STATUS_SUCCESS);
  EXPECT_GT(slow->done_at - start, 30'000'000u);
  EXPECT_LT(slow->done_at - start, 34'000'000u);
  EXPECT_TRUE(Saw(1040, 0, 0));
  EXPECT_FALSE(stuck->done()) << "one time-out is not yet the end of it";
  ASSERT_TRUE(s->WaitAll({stuck}, 60'000'000));
  EXPECT_EQ(stuck->status, 35u);
  EXPECT_GT(stuck->done_at - start, 60'000'000u);
  EXPECT_LT(stuck->ioc.HwRetryCount, 4u);
  // The port goes on.
  s->hba().ClearFaults(0);
  Io* after = s->Write(s->Drive(0), 5000, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({after}));
  EXPECT_EQ(after->status, TV_STATUS_SUCCESS);
}

// A polled command that never completes (a cache flush here) fails at its time-out, and the port
// is reset then: the device drops the command, so the next flush and the next read are answered
// at once, on a plain port and on an NCQ one.
TEST_F(AhciRecovery, APolledCommandThatNeverCompletesLeavesThePortWorking) {
  TV_HW_CommonCtrlInfo* c = s->controller();
  for (uint32_t port : {1u, 0u}) {
    SCOPED_TRACE("port " + std::to_string(port));
    TV_HW_DeviceRecord* device = s->Device(port);
    ASSERT_NE(device, nullptr);
    auto flush = [&] {
      uint32_t status = 0;
      s->Locked([&] { status = c->Type.Ops.AtaPassThrough(c->pControllerPrivate, device->PortInfo, 0x4004, 0, 0, 0, 0, 0); });
      return status;
    };
    s->disk(port).HangCommands(1);
    const kern::Micros start = s->loop().Now();
    EXPECT_EQ(flush(), TV_STATUS_FAILED);
    EXPECT_GE(s->loop().Now() - start, 10'000'000u) << "failed at its time-out";
    const kern::Micros after = s->loop().Now();
    EXPECT_EQ(flush(), TV_STATUS_SUCCESS) << "the device listens again";
    Io* read = s->Read(s->Drive(port), 4000, 8, s->Buffer(4096));
    ASSERT_TRUE(s->WaitAll({read}, 60'000'000));
    EXPECT_EQ(read->status, TV_STATUS_SUCCESS);
    EXPECT_LT(read->done_at - after, 2'000'000u) << "answered without a time-out of its own";
  }
}

// A sector marked uncorrectable fails the next read of it.
TEST_F(AhciRecovery, MarkedSectorFailsTheNextRead) {
  Io* mark = s->Send(s->Drive(0), TV_IOC_MARK_UNCORRECTABLE, 700, 1, {});
  ASSERT_TRUE(s->WaitAll({mark}));
  EXPECT_EQ(mark->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(Commands(0, 0x45), 1u);
  Io* read = s->Read(s->Drive(0), 700, 1, s->Buffer(512));
  Io* neighbour = s->Read(s->Drive(0), 701, 1, s->Buffer(512));
  ASSERT_TRUE(s->WaitAll({read, neighbour}));
  EXPECT_EQ(read->status, 37u);
  EXPECT_EQ(neighbour->status, TV_STATUS_SUCCESS);
}

// Hot removal in the middle of I/O completes every IOC, running or queued, and reports it.
TEST_F(AhciRecovery, HotRemovalCompletesEveryIoc) {
  s->disk(0).SetLatency(2000);
  std::vector<Io*> ios = Reads(0, 0, 48);  // more than the port has slots
  s->RunFor(100);
  ASSERT_TRUE(s->hba().RemoveDisk(0));
  ASSERT_TRUE(s->WaitAll(ios));
  for (Io* io : ios) EXPECT_EQ(io->status, TV_STATUS_UNAVAILABLE);
  EXPECT_TRUE(Saw(1043, 0, 0));
  EXPECT_EQ(s->PortState(0), 0u);
  EXPECT_NE(s->debug().find("KILL PORT!"), std::string::npos);
  // The drive is gone from the table's view; the other ports go on.
  EXPECT_EQ(s->Device(0)->Present, 0u);
  Io* other = s->Read(s->Drive(2), 0, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({other}));
  EXPECT_EQ(other->status, TV_STATUS_SUCCESS);
}

TEST(AhciHotPlug, InsertionIntoAnEmptyPort) {
  AhciServer s(
      "ahci name=hba0\n"
      "sata controller=hba0 port=0 size=64M serial=FIRST\n");
  ASSERT_TRUE(s.started());
  EXPECT_EQ(s.PortState(5), 0u);
  dev::DiskStore store(65536, 512);
  dev::SataDiskConfig config;
  config.serial = "INSERTED";
  ASSERT_TRUE(s.hba().InsertDisk(5, &store, config));
  ASSERT_TRUE(s.RunUntil([&] { return s.PortState(5) == 2; }, 10'000'000));
  bool reported = false;
  for (const Event& e : s.Events()) reported |= e == Event{1057, 0, 5};
  EXPECT_TRUE(reported);
  s.hba().RemoveDisk(5);
  s.RunFor(2'000'000);
}

// An HBA reset taken to stop one port's engine sets every port up again: the others' commands
// are re-queued without counting a retry and complete, and interrupts work afterwards.
TEST_F(AhciRecovery, HbaResetRestartsEveryPort) {
  s->disk(2).SetLatency(3'000'000);
  Io* inFlight = s->Write(s->Drive(2), 64, 8, s->Buffer(4096));
  s->RunFor(1000);
  s->hba().SetEngineStuck(1, true, false);
  uint64_t resets = s->hba().counters().hba_resets;
  s->Locked([&] { TV_HW_AHCI_ReconnectAndReInitPort(s->priv(), 1); });
  EXPECT_GT(s->hba().counters().hba_resets, resets);
  s->disk(2).SetLatency(0);
  ASSERT_TRUE(s->WaitAll({inFlight}));
  EXPECT_EQ(inFlight->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(inFlight->ioc.HwRetryCount, 0u);
  Io* later = s->Read(s->Drive(0), 0, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({later}));
  EXPECT_EQ(later->status, TV_STATUS_SUCCESS);
}

// Registers reading all ones end in the fatal paths, not in a loop.
TEST_F(AhciRecovery, AllOnesReadsTakeTheFatalPaths) {
  s->hba().SetPortAllOnes(1, true);
  Io* lost = s->Read(s->Drive(1), 0, 8, s->Buffer(4096));
  Io* fine = s->Read(s->Drive(0), 0, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({lost, fine}, 40'000'000));
  EXPECT_EQ(fine->status, TV_STATUS_SUCCESS);
  EXPECT_EQ(lost->status, TV_STATUS_UNAVAILABLE);
  EXPECT_NE(s->debug().find("KILL PORT!"), std::string::npos);

  s->hba().SetAllOnes(true);
  Io* gone = s->Read(s->Drive(0), 0, 8, s->Buffer(4096));
  ASSERT_TRUE(s->WaitAll({gone}, 40'000'000));
  EXPECT_EQ(gone->status, TV_STATUS_UNAVAILABLE);
  s->RunFor(5'000'000);  // bounded: a loop would show up as an event storm here
  EXPECT_NE(s->debug().find("KILL ALL PORTS!"), std::string::npos);
}

}  // namespace
