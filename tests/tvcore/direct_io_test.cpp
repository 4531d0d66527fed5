// Direct I/O on the test bus: one transfer of a caller's IOC reaches its member and the caller goes
// on with its own State; failures give 25 (37 for a medium error) with the element's error raised;
// a direct write to a parity array of NVMe members waits for a fast-path holder of its stripe.
#include <cstring>

#include "hw/common.h"
#include "io_fixture.h"
#include "tv/direct_io.h"
#include "tv/malloc.h"
#include "tv/stripe_lock.h"

namespace tvtest {
namespace {

struct Caller {
  HostRecord record;
  std::vector<uint8_t> data;
  int completions = 0;
  TV_IOC* ioc() { return &record.ioc; }
};

void CallerDone(TV_IOC* ioc) { reinterpret_cast<Caller*>(ioc)->completions++; }

class DirectIoTest : public IoTest {
 protected:
  // A transfer of sectors at an array LBA (or, with member set, at that member's LBA) on copy.
  Caller* NewCaller(uint32_t handle, uint64_t lba, uint32_t sectors, uint32_t flags, uint32_t copy = 0) {
    callers_.push_back(std::make_unique<Caller>());
    Caller* c = callers_.back().get();
    c->data.assign((size_t)sectors * 512, 0);
    if (flags & TV_IOC_WRITE)
      for (size_t b = 0; b < c->data.size(); b++) c->data[b] = PatternByte(handle, lba + b / 512, b % 512, 3);
    TV_IOC* ioc = c->ioc();
    ioc->Signature = TV_IOC_SIGNATURE;
    ioc->DeviceKey = handle;
    ioc->Handle = (uint16_t)handle;
    ioc->Flags = flags;
    ioc->Flags2 = copy;
    ioc->LineLba = lba;
    ioc->SectorCount = sectors;
    ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(c->data.data()), (uint32_t)c->data.size(), 0};
    ioc->SgList.EntryCount = 1;
    ioc->pSgSegment = &ioc->SgList;
    ioc->Callback = CallerDone;
    ioc->State = 2;  // a caller's own state that happens to be one of the machine's numbers
    return c;
  }
  void Run(void (*start)(TV_IOC*), Caller* c) {
    start(c->ioc());
    TV_RunCallbackReadyQueue();
    RunLoop();
  }
  std::vector<std::unique_ptr<Caller>> callers_;
};

TEST_F(DirectIoTest, ATransferReachesItsMemberAndTheCallerGoesOnInItsState) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_MIRRORED, 2, 2);
  const uint32_t freeIocs = TV_IocStackTop;
  // Array LBA 130 lies in span 1 at member sector 2 of its data; copy 1 of the span.
  Caller* write = NewCaller(1, 130, 8, TV_IOC_WRITE, 1);
  Run(TV_StartDirectIo, write);
  EXPECT_EQ(write->completions, 1);
  EXPECT_EQ(write->ioc()->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(write->ioc()->State, 2u);
  std::vector<uint8_t> member(8 * 512);
  Disk(1, 3)->Peek(array->SpanTable[1][1].DataStart + 2, 8, member.data());
  EXPECT_EQ(member, write->data);

  // The same sectors through the member-addressed form.
  Caller* read = NewCaller(1, 0, 8, TV_IOC_READ);
  read->ioc()->Lba = array->SpanTable[1][1].DataStart + 2;
  read->ioc()->Handle = array->SpanTable[1][1].Key.DeviceHandle;
  read->ioc()->Route = array->SpanTable[1][1].Key.SubId;
  read->ioc()->State = 21;
  Run(TV_StartDirectPhysicalIo, read);
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(read->ioc()->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(read->ioc()->State, 21u);
  EXPECT_EQ(read->data, write->data);
  EXPECT_EQ(TV_IocStackTop, freeIocs);
  EXPECT_EQ(TV_DirectIoStats.InFlight, 0u);
  EXPECT_EQ(TV_DirectIoStats.SectorsWritten, 8u);
  EXPECT_EQ(TV_DirectIoStats.SectorsRead, 8u);
}

// Each case on an array of its own: a raised error goes on to the drive-error commit.
TEST_F(DirectIoTest, FailuresGiveTheirStatusAndRaiseTheElementsError) {
  const uint32_t freeIocs = TV_IocStackTop;
  // A failed member refuses the mapping: 25, nothing reaches the bus.
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_MIRRORED, 1, 2);
  array->SpanTable[0][0].Flags |= TV_ELEMENT_FAILED;
  const uint64_t commands = bus_.counters().commands;
  Caller* refused = NewCaller(1, 0, 4, TV_IOC_READ, 0);
  Run(TV_StartDirectIo, refused);
  EXPECT_EQ(refused->completions, 1);
  EXPECT_EQ(refused->ioc()->Status, TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(refused->ioc()->State, 2u);
  EXPECT_EQ(bus_.counters().commands, commands);

  // A medium error passes through as 37; the array keeps the sector for its repair.
  array = MakeBusArray(2, TV_LEVEL_MIRRORED, 1, 2);
  Disk(2, 1)->AddMediumError({array->SpanTable[0][1].DataStart + 6, 1, dev::FaultOp::kRead, true});
  Caller* medium = NewCaller(2, 4, 4, TV_IOC_READ, 1);
  Run(TV_StartDirectIo, medium);
  EXPECT_EQ(medium->ioc()->Status, TV_STATUS_MEDIUM_ERROR);
  EXPECT_EQ(array->FailedLba, array->SpanTable[0][1].DataStart + 4);
  EXPECT_EQ(array->SpanTable[0][1].Flags, 0u);

  // A device error is 25 and fails the element; so does the member-addressed form.
  array = MakeBusArray(3, TV_LEVEL_MIRRORED, 1, 2);
  Disk(3, 1)->SetFailed(true);
  Caller* failed = NewCaller(3, 4, 4, TV_IOC_WRITE, 1);
  Run(TV_StartDirectIo, failed);
  EXPECT_EQ(failed->ioc()->Status, TV_STATUS_UNAVAILABLE);
  EXPECT_NE(array->SpanTable[0][1].Flags & TV_ELEMENT_FAILED, 0u);
  array = MakeBusArray(4, TV_LEVEL_MIRRORED, 1, 2);
  Disk(4, 0)->SetFailed(true);
  Caller* physical = NewCaller(4, 0, 4, TV_IOC_READ);
  physical->ioc()->Lba = array->SpanTable[0][0].DataStart;
  physical->ioc()->Handle = array->SpanTable[0][0].Key.DeviceHandle;
  physical->ioc()->Route = array->SpanTable[0][0].Key.SubId;
  Run(TV_StartDirectPhysicalIo, physical);
  EXPECT_EQ(physical->ioc()->Status, TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(physical->ioc()->State, 2u);
  EXPECT_NE(array->SpanTable[0][0].Flags & TV_ELEMENT_FAILED, 0u);
  EXPECT_EQ(TV_IocStackTop, freeIocs);
}

std::vector<TV_IOC*> g_crossed;

// A direct write to a parity array of NVMe members waits while a fast-path piece holds its stripe,
// and goes on through the callback-ready DPC (the releaser is of the NVMe pool) once it is left.
TEST_F(DirectIoTest, ADirectWriteToAnNVMeParityArrayWaitsForTheStripesHolder) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_STRIPED, 1, 3);
  array->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(sizeof(TV_StripeLockTable)));
  memset(array->ParityWorkArea, 0, sizeof(TV_StripeLockTable));
  const uint16_t first = array->SpanTable[0][0].Key.DeviceHandle;
  SetNVMeMembers(array, true);
  bus_.Attach(1, array->SpanTable[0][0].Key.SubId >> 3, Disk(1, 0));
  ASSERT_TRUE(TV_HW_CMN_IsNVMeLogicalDevice(1));
  g_crossed.clear();
  TV_HW_CMN_Adapter.QueueCallbackReadyDpc = [](TV_IOC* ioc) { g_crossed.push_back(ioc); };

  HostRecord holder;
  holder.ioc.PathFlags = TV_PATH_NVME_POOL;
  holder.ioc.Flags = TV_IOC_WRITE;
  holder.ioc.DeviceKey = 1;
  holder.ioc.LineLba = 256 * 3 + 10;  // stripe 3 of 256 data sectors
  ASSERT_EQ(TV_NVMeStripeLockAcquire(&holder.ioc), 1u);

  const uint64_t commands = bus_.counters().commands;
  Caller* write = NewCaller(1, 256 * 3 + 130, 8, TV_IOC_WRITE);
  Run(TV_StartDirectIo, write);
  EXPECT_EQ(write->completions, 0);
  EXPECT_EQ(bus_.counters().commands, commands);
  TV_IOC* next = TV_NVMeStripeLockRelease(&holder.ioc);
  ASSERT_NE(next, nullptr);
  TV_NVMeStripeLockResume(next, holder.ioc.PathFlags);
  ASSERT_EQ(g_crossed.size(), 1u);
  EXPECT_EQ(write->completions, 0) << "not in the releaser's context";
  TV_ScheduleCallback(g_crossed[0]);  // as the DPC does, under the interrupt lock
  TV_RunCallbackReadyQueue();
  RunLoop();
  EXPECT_EQ(write->completions, 1);
  EXPECT_EQ(write->ioc()->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(bus_.counters().commands, commands + 1);
  EXPECT_EQ(array->ParityWorkArea->Buckets[3].Count, 0u);
  TV_HW_CMN_Adapter = TV_HW_AdapterCalls{};
  (void)first;
}

}  // namespace
}  // namespace tvtest
