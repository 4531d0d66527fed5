// Host IO to the source of a copy link (linked by hand here, as the copy task would): writes reach
// source and peer, reads the source only; a failed peer half ends the copy (removed, as its task
// does not run) without the host seeing it; an unlinked peer or a vanished record ends the request
// with 10.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "io_fixture.h"
#include "tv/array_drivers.h"
#include "tv/tasks.h"
#include "tv/tasks.h"

namespace tvtest {
namespace {

class PeerIoTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    bus_.CompleteLater(&loop_, 40);
    source = MakeBusArray(1, TV_LEVEL_MIRRORED, 1, 2);  // RAID1
    peer = MakeBusArray(2, TV_LEVEL_MIRRORED, 2, 1);    // RAID0 of 2
    source->TaskKind = TV_TASK_COPY;
    source->CopySourceId = source->Key.DeviceId;
    source->CopyTargetId = peer->Key.DeviceId;
    source->CopyPeer = peer;
    TV_InstallLogicalDeviceDrivers(source);
    TV_LdSelectIoDispatch(1);
    ASSERT_EQ(TV_DriverTable[1].EntryDriver, TV_PeerEntryDriver);
    ASSERT_EQ(source->Slots.AltEntryDriver, TV_EntryDriver);
  }
  void TearDown() override {
    source->CopyPeer = nullptr;  // the model keeps no copy pairs between tests
    IoTest::TearDown();
  }
  // The sectors of an array at lba as the host reads them through the generic path of the array
  // itself (not through the link).
  std::vector<uint8_t> ReadArray(uint32_t handle, uint64_t lba, uint32_t count) {
    TV_IocCallback entry = TV_DriverTable[handle].EntryDriver;
    TV_DriverTable[handle].EntryDriver = TV_EntryDriver;
    HostIo* read = NewIo(handle, lba, count, TV_IOC_READ);
    Perform(read);
    TV_DriverTable[handle].EntryDriver = entry;
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    return std::vector<uint8_t>(read->data.get(), read->data.get() + read->bytes);
  }
  TV_CoreLogicalDevice* source = nullptr;
  TV_CoreLogicalDevice* peer = nullptr;
};

// A write lands on both arrays, each in its own layout; a read touches the source only; both
// halves go back and the counters come back to where they were.
TEST_F(PeerIoTest, WritesReachBothArraysAndReadsTheSourceOnly) {
  const InFlight before = InFlight::Now();
  HostIo* write = NewIo(1, 300, 700, TV_IOC_WRITE, 7);
  Perform(write);
  EXPECT_EQ(write->completions, 1);
  EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(InFlight::Now(), before);
  const std::vector<uint8_t> written(write->data.get(), write->data.get() + write->bytes);
  EXPECT_EQ(ReadArray(1, 300, 700), written);
  EXPECT_EQ(ReadArray(2, 300, 700), written);

  bus_.ClearLog();
  HostIo* read = NewIo(1, 300, 700, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(read->data.get(), written.data(), written.size()), 0);
  ASSERT_FALSE(bus_.log().empty());
  for (const fixtures::BusCommand& c : bus_.log()) {
    EXPECT_FALSE(c.write);
    EXPECT_EQ(c.handle >> 8, 1) << "a member of the source";
  }
  EXPECT_EQ(InFlight::Now(), before);
  EXPECT_EQ(source->TaskKind, TV_TASK_COPY) << "the copy goes on";
}

// A peer half that fails leaves the host with the source's status and asks the peer's task to end.
TEST_F(PeerIoTest, AFailedPeerHalfEndsTheCopyNotTheWrite) {
  const InFlight before = InFlight::Now();
  Disk(2, 1)->AddMediumError({peer->SpanTable[1][0].DataStart, 0x1000, dev::FaultOp::kWrite});
  peer->CopySourceId = source->Key.DeviceId;  // both sides name the pair, as the copy link sets them
  peer->CopyTargetId = peer->Key.DeviceId;
  HostIo* write = NewIo(1, 0, 512, TV_IOC_WRITE, 3);  // four lines: two on each member of the peer
  Perform(write);
  EXPECT_EQ(write->completions, 1);
  EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
  RunLoop();
  EXPECT_EQ(source->TaskKind, TV_TASK_NONE) << "the copy task, which did not run, was removed";
  EXPECT_EQ(source->CopyPeer, nullptr);
  EXPECT_EQ(peer->CopySourceId, 0u);
  EXPECT_EQ(TV_DriverTable[1].EntryDriver, TV_EntryDriver) << "no hold driver left behind";
  EXPECT_NE(TV_DriverTable[2].EntryDriver, TV_HoldEntryDriver);
  EXPECT_EQ(InFlight::Now(), before);
  EXPECT_EQ(ReadArray(1, 0, 512), std::vector<uint8_t>(write->data.get(), write->data.get() + write->bytes));
  EXPECT_EQ(peer->State, TV_LD_OFFLINE) << "a RAID0 that lost a member";
}

// A failed source half is the host's failure; the peer half alone ends no task.
TEST_F(PeerIoTest, AFailedSourceHalfIsTheHostsFailure) {
  const InFlight before = InFlight::Now();
  Disk(1, 0)->AddMediumError({source->SpanTable[0][0].DataStart, 0x1000, dev::FaultOp::kWrite});
  Disk(1, 1)->AddMediumError({source->SpanTable[0][1].DataStart, 0x1000, dev::FaultOp::kWrite});
  HostIo* failing = NewIo(1, 0, 128, TV_IOC_WRITE, 4);
  Perform(failing);
  EXPECT_EQ(failing->completions, 1);
  EXPECT_NE(failing->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(source->TaskKind, TV_TASK_COPY) << "the peer half went well";
  EXPECT_EQ(InFlight::Now(), before);
}

// Without a linked peer a write ends at once with 10 and touches nothing; a read still goes to the
// source. A source whose record is gone ends its halves with 10 too.
TEST_F(PeerIoTest, UnlinkedPeersAndMissingRecordsEndWithTen) {
  const InFlight before = InFlight::Now();
  for (int unlink = 0; unlink < 2; unlink++) {
    if (unlink == 0)
      source->CopyPeer = nullptr;
    else
      (source->CopyPeer = peer)->Key.DeviceHandle = 0;
    HostIo* write = NewIo(1, 0, 64, TV_IOC_WRITE);
    Perform(write);
    EXPECT_EQ(write->completions, 1);
    EXPECT_EQ(write->status(), TV_STATUS_NO_PEER);
    EXPECT_EQ(bus_.counters().commands, 0u);
    EXPECT_EQ(InFlight::Now(), before);
  }
  peer->Key.DeviceHandle = 2;
  source->CopyPeer = nullptr;
  HostIo* read = NewIo(1, 0, 64, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);

  // The halves are granted but the source record has gone meanwhile.
  HostRecord host;
  host.ioc.Handle = 50;  // no array
  host.ioc.Flags = TV_IOC_READ;
  host.ioc.SectorCount = 8;
  host.ioc.pHostIoc = &host.ioc;
  static int calls;
  calls = 0;
  host.ioc.Callback = [](TV_IOC*) { calls++; };
  TV_PeerEntryDriver(&host.ioc);
  TV_RunCallbackReadyQueue();
  RunLoop();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(host.ioc.Status, TV_STATUS_NO_PEER);
  EXPECT_EQ(InFlight::Now(), before);
}

}  // namespace
}  // namespace tvtest
