// The NVMe fast path on the test bus: host requests through TV_PerformIoNVMe reach the member
// images where the maps say, the splitter cuts large requests and shares its reserve, mirror reads
// spread over the copies by each array's own counter, a failed copy is read from the other one,
// and bad requests end with their statuses.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "hw/common.h"
#include "io_fixture.h"
#include "tv/drivers.h"
#include "tv/element_errors.h"
#include "tv/generic_io.h"
#include "tv/entry.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/os_services.h"
#include "tv/parity.h"
#include "tv/statistics.h"

namespace tvtest {
namespace {

// The NVMe path's own counters, to compare before and after a run.
struct PathCounts {
  LONG freeIocs, freeBuffers;
  uint32_t reserve, coreIocs, busIos, tracked;
  bool operator==(const PathCounts&) const = default;
  static PathCounts Now() {
    uint32_t tracked = 0;
    for (const TV_NVMeActiveIoList& list : TV_NVMeActiveIo) tracked += list.Count;
    return {TV_NVMeIocFreeCount, TV_NVMeBufferFreeCount, TV_LargeIoReserveFreeNVMe, TV_IocStackTop,
            TV_BusIosInFlight, tracked};
  }
};

class NVMePathTest : public IoTest {
 protected:
  // Room for more NVMe buffers than their reserve: the buffered steps can take some.
  void StartCore() override { StartNVMeCore(host); }
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_GT(TV_NVMeBufferFreeCount, TV_NVME_BUFFER_RESERVE + 16);
    TV_Services->AlignedIoPolicy = 1;
    TV_Services->OsSgCopy = TVCopySgListService;
  }
  // An array whose rows enter the NVMe path, as they do for arrays on NVMe drives.
  TV_CoreLogicalDevice* NVMeArray(uint32_t handle, uint32_t spans, uint32_t copies, bool is4K = false) {
    TV_CoreLogicalDevice* array = MakeBusArray(handle, TV_LEVEL_MIRRORED, spans, copies, is4K);
    TV_DriverTable[handle].NVMeEntryDriver = TV_StartGenericIoNVMe;
    TV_DriverTable[handle].NVMeExitDriver = TV_ExitDriver;
    return array;
  }
  // The element-error reports queued for the continuation DPC (their handles), given back.
  std::vector<uint16_t> TakeReports() {
    std::vector<uint16_t> handles;
    while (TV_IOC* report = TV_HW_CMN_TakeOne(&TV_HW_CMN_ContinuationDpcList, nullptr)) {
      EXPECT_EQ(report->HwContinuation, TV_DriveErrorNotify);
      handles.push_back(report->Handle);
      TV_NVMeFreeIoc(report);
    }
    return handles;
  }
  void PerformNVMe(HostIo* io) {
    TV_PerformIoNVMe(io->ioc());
    RunLoop();
  }
  // The member image and LBA of an array sector on a copy of its span.
  std::pair<dev::DiskStore*, uint64_t> Where(uint32_t handle, uint64_t lba, uint32_t copy) {
    const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[handle];
    const uint64_t unit = a->Is4K ? 16 : 128, spans = a->SpanCount;
    const uint32_t span = (uint32_t)(lba / unit % spans);
    const uint64_t member = a->SpanTable[span][copy].DataStart + lba / (unit * spans) * unit + lba % unit;
    return {Disk(handle, span * a->ElementsPerSpan + copy), member};
  }
  bool MemberHolds(uint32_t handle, uint64_t lba, uint32_t sectors, uint32_t copy, uint32_t seed) {
    const uint32_t bytes = SectorBytes(handle);
    std::vector<uint8_t> sector(bytes);
    for (uint64_t s = lba; s < lba + sectors; s++) {
      auto [disk, member] = Where(handle, s, copy);
      disk->Peek(member, 1, sector.data());
      for (uint32_t b = 0; b < bytes; b++)
        if (sector[b] != PatternByte(handle, s, b, seed)) return false;
    }
    return true;
  }
};

// Writes land on every copy where the map puts them and read back whole; the path gives back
// every IOC it took and leaves the serialised core's pools alone.
TEST_F(NVMePathTest, WritesReachTheMembersAndReadBack) {
  struct Case {
    const char* name;
    uint32_t spans, copies;
    bool is4K;
    uint64_t lba;
    uint32_t sectors;
  } cases[] = {
      {"RAID0 of 3", 3, 1, false, 100, 700},
      {"RAID1", 1, 2, false, 5, 300},
      {"RAID10 2x2", 2, 2, false, 127, 260},
      {"RAID10 2x2, 4K", 2, 2, true, 15, 70},
      {"RAID1 of 3 copies, 4K", 1, 3, true, 0, 48},
  };
  uint32_t handle = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NVMeArray(handle, c.spans, c.copies, c.is4K);
    const PathCounts before = PathCounts::Now();
    HostIo* write = NewIo(handle, c.lba, c.sectors, TV_IOC_WRITE, handle);
    PerformNVMe(write);
    ASSERT_EQ(write->completions, 1);
    EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
    for (uint32_t copy = 0; copy < c.copies; copy++) EXPECT_TRUE(MemberHolds(handle, c.lba, c.sectors, copy, handle));
    HostIo* read = NewIo(handle, c.lba, c.sectors, TV_IOC_READ);
    PerformNVMe(read);
    ASSERT_EQ(read->completions, 1);
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(read->data.get(), write->data.get(), write->bytes), 0);
    EXPECT_EQ(PathCounts::Now(), before);
    handle++;
  }
}

// Mirror reads take their first copy from the array's own counter: one array's reads alternate,
// another array's reads do not move it.
TEST_F(NVMePathTest, MirrorReadsAlternateByEachArraysCounter) {
  NVMeArray(1, 1, 2);
  NVMeArray(2, 1, 2);
  const uint16_t copy0 = TV_CoreLogicalDeviceTable[1]->SpanTable[0][0].Key.DeviceHandle;
  std::vector<int> copies;
  bus_.on_submit = [&](TV_IOC* ioc) {
    if ((ioc->Handle >> 8) == 1) copies.push_back(ioc->Handle == copy0 ? 0 : 1);
  };
  for (int i = 0; i < 4; i++) {
    PerformNVMe(NewIo(1, 0, 8, TV_IOC_READ));
    PerformNVMe(NewIo(2, 0, 8, TV_IOC_READ));
  }
  EXPECT_EQ(copies, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(TV_ArrayReadCursorNVMe[1], 4);
  EXPECT_EQ(TV_ArrayReadCursorNVMe[2], 4);
  bus_.on_submit = nullptr;
}

// A read whose copy fails is read from the other copy; a device error (not a medium error, which
// the repair takes) is reported through the continuation DPC without holding the request.
TEST_F(NVMePathTest, AFailedCopyIsReadFromTheOther) {
  NVMeArray(1, 1, 2);
  PerformNVMe(NewIo(1, 0, 64, TV_IOC_WRITE, 7));
  struct Case {
    const char* name;
    bool medium;
    uint32_t reports;
  } cases[] = {{"device error", false, 1}, {"medium error", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t copy = 0; copy < 2; copy++) {
      dev::DiskStore* disk = Disk(1, copy);
      if (c.medium)
        disk->AddMediumError({Where(1, 10, copy).second, 4, dev::FaultOp::kRead, false});
      else
        disk->SetFailed(true);
      for (int i = 0; i < 2; i++) {  // whichever copy the counter starts on
        HostIo* read = NewIo(1, 0, 64, TV_IOC_READ);
        PerformNVMe(read);
        ASSERT_EQ(read->completions, 1);
        EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
        EXPECT_TRUE(MemberHolds(1, 0, 64, 1 - copy, 7));
        for (uint32_t b = 0; b < read->bytes; b++)
          ASSERT_EQ(read->data[b], PatternByte(1, b / 512, b % 512, 7)) << b;
      }
      const std::vector<uint16_t> reports = TakeReports();
      EXPECT_EQ(reports.size(), c.reports);
      for (uint16_t reported : reports)
        EXPECT_EQ(reported, TV_CoreLogicalDeviceTable[1]->SpanTable[0][copy].Key.DeviceHandle);
      disk->SetFailed(false);
      disk->ClearMediumErrors();
    }
  }
}

// A medium error on the copy read first is served from the other copy and the bad sector written
// again from the good data (one event pair); when that write fails too the element is reported
// and the host still gets the good data, as on the serialised path.
TEST_F(NVMePathTest, AMediumErrorIsRewrittenFromTheOtherCopy) {
  for (const bool is4K : {false, true}) {
    const uint32_t handle = is4K ? 2 : 1;
    TV_CoreLogicalDevice* array = NVMeArray(handle, 1, 2, is4K);
    PerformNVMe(NewIo(handle, 0, 64, TV_IOC_WRITE, 5));
    array->PreferredReadCopy = 1;  // copy 0 first
    const uint64_t bad = Where(handle, 9, 0).second;
    struct Case {
      const char* name;
      dev::FaultOp op;
      uint32_t rewritten, reports;
    } cases[] = {{"rewritten", dev::FaultOp::kRead, 1, 0}, {"rewrite fails", dev::FaultOp::kBoth, 0, 1}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (is4K ? ", 4096-byte sectors" : ", 512-byte sectors"));
      host.events.clear();
      Disk(handle, 0)->AddMediumError({bad, 1, c.op, true});
      const dev::DiskCounters before = Disk(handle, 0)->counters();
      HostIo* read = NewIo(handle, 0, 64, TV_IOC_READ);
      PerformNVMe(read);
      ASSERT_EQ(read->completions, 1);
      EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
      uint32_t rewritten = 0;
      for (const auto& e : host.events) rewritten += e.code == TV_EVENT_BLOCK_REWRITTEN;
      EXPECT_EQ(rewritten, c.rewritten);
      // One read and one rewrite reached the failed copy (a failed write counts as a fault).
      const bool ok = c.rewritten != 0;
      EXPECT_EQ(Disk(handle, 0)->counters().writes, before.writes + (ok ? 1 : 0));
      EXPECT_EQ(Disk(handle, 0)->counters().faults, before.faults + (ok ? 1 : 2));
      const std::vector<uint16_t> reports = TakeReports();
      ASSERT_EQ(reports.size(), c.reports);
      if (c.reports) {
        EXPECT_EQ(reports[0], array->SpanTable[0][0].Key.DeviceHandle);
      }
      const uint32_t bytes = SectorBytes(handle);
      for (uint32_t b = 0; b < read->bytes; b++) ASSERT_EQ(read->data[b], PatternByte(handle, b / bytes, b % bytes, 5)) << b;
      if (ok) {
        std::vector<uint8_t> sector(bytes);
        EXPECT_TRUE(Disk(handle, 0)->Read(bad, 1, sector.data()).ok()) << "the write cleared the medium error";
        EXPECT_TRUE(MemberHolds(handle, 0, 64, 0, 5));
      }
      Disk(handle, 0)->ClearMediumErrors();
    }
  }
}

// A 3-copy mirror whose third disk is gone and whose other copies each miss a different sector of
// one line: the copies fail as a whole, the mirror fan-out DPC's recovery reads sector by sector,
// returns exact data and rewrites both sectors (one event pair each); a sector bad on every copy
// ends the read with 37 while the others are recovered. Also on 4096-byte sectors.
TEST_F(NVMePathTest, AReadThatFailsOnEveryCopyIsRecoveredSectorBySector) {
  for (const bool is4K : {false, true}) {
    SCOPED_TRACE(is4K ? "4096-byte sectors" : "512-byte sectors");
    const uint32_t handle = is4K ? 2 : 1;
    NVMeArray(handle, 1, 3, is4K);
    PerformNVMe(NewIo(handle, 0, 64, TV_IOC_WRITE, handle));
    host.events.clear();
    for (const bool everyCopy : {false, true}) {
      SCOPED_TRACE(everyCopy ? "a sector bad on every copy" : "each copy misses one sector");
      Disk(handle, 2)->SetFailed(true);
      Disk(handle, 0)->AddMediumError({Where(handle, 9, 0).second, 1, dev::FaultOp::kRead, true});
      Disk(handle, 1)->AddMediumError({Where(handle, everyCopy ? 9 : 13, 1).second, 1, dev::FaultOp::kRead, true});
      HostIo* read = NewIo(handle, 0, 64, TV_IOC_READ);
      TV_PerformIoNVMe(read->ioc());
      RunLoop();
      EXPECT_EQ(read->completions, 0) << "waits for the recovery";
      TV_IOC* owner = TV_HW_CMN_TakeOne(&TV_HW_CMN_MirrorFanoutDpcList, nullptr);
      ASSERT_NE(owner, nullptr);
      TV_StartMirrorRecoveryNVMe(owner);  // as the mirror fan-out DPC does
      RunLoop();
      ASSERT_EQ(read->completions, 1);
      TakeReports();
      Disk(handle, 2)->SetFailed(false);
      if (everyCopy) {
        EXPECT_EQ(read->status(), TV_STATUS_MEDIUM_ERROR);
        Disk(handle, 0)->ClearMediumErrors();
        Disk(handle, 1)->ClearMediumErrors();
        continue;
      }
      EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
      const uint32_t bytes = SectorBytes(handle);
      for (uint32_t b = 0; b < read->bytes; b++)
        ASSERT_EQ(read->data[b], PatternByte(handle, b / bytes, b % bytes, handle)) << b;
      uint32_t rewritten = 0;
      for (const auto& e : host.events) rewritten += e.code == TV_EVENT_BLOCK_REWRITTEN;
      EXPECT_EQ(rewritten, 2u);
      // The writes took the medium errors away: each copy reads whole again.
      for (uint32_t copy = 0; copy < 2; copy++) EXPECT_TRUE(MemberHolds(handle, 0, 64, copy, handle)) << copy;
      std::vector<uint8_t> sector(bytes);
      EXPECT_TRUE(Disk(handle, 0)->Read(Where(handle, 9, 0).second, 1, sector.data()).ok());
      EXPECT_TRUE(Disk(handle, 1)->Read(Where(handle, 13, 1).second, 1, sector.data()).ok());
    }
  }
}

// Requests the path refuses end at once with their status; a member route to no bus ends with 36
// at the member and 25 at the host, and never calls a bus routine.
TEST_F(NVMePathTest, BadRequestsEndWithTheirStatus) {
  TV_CoreLogicalDevice* array = NVMeArray(1, 2, 1);
  const PathCounts before = PathCounts::Now();
  struct Case {
    const char* name;
    uint32_t handle;
    uint64_t lba;
    uint32_t sectors;
    uint32_t status;
  } cases[] = {
      {"handle 0", 0, 0, 8, TV_STATUS_REFUSED},
      {"no array", 9, 0, 8, TV_STATUS_OUTSIDE_ARRAY},
      {"handle beyond the table", 0x7000, 0, 8, TV_STATUS_OUTSIDE_ARRAY},
      {"past the capacity", 1, array->Capacity - 4, 8, TV_STATUS_OUTSIDE_ARRAY},
      {"LBA that wraps", 1, ~0ull - 2, 8, TV_STATUS_OUTSIDE_ARRAY},
      {"ends at the capacity", 1, array->Capacity - 8, 8, TV_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    HostIo* io = NewIo(c.handle, c.lba, c.sectors, TV_IOC_READ);
    PerformNVMe(io);
    EXPECT_EQ(io->completions, 1) << c.name;
    EXPECT_EQ(io->status(), c.status) << c.name;
  }
  array->FailNextIo = 1;
  HostIo* once = NewIo(1, 0, 8, TV_IOC_READ);
  PerformNVMe(once);
  EXPECT_EQ(once->status(), TV_STATUS_ONE_SHOT_FAILURE);
  EXPECT_EQ(array->FailNextIo, 0u);

  for (uint16_t subId : {uint16_t(0), uint16_t(3)}) {  // bus 0, and bus 3 whose slot is empty
    SCOPED_TRACE(subId);
    for (uint32_t s = 0; s < 2; s++) array->SpanTable[s][0].Key.SubId = subId;
    const uint64_t commands = bus_.counters().commands;
    HostIo* write = NewIo(1, 0, 256, TV_IOC_WRITE);
    PerformNVMe(write);
    EXPECT_EQ(write->completions, 1);
    EXPECT_EQ(write->status(), TV_STATUS_UNAVAILABLE);
    EXPECT_EQ(bus_.counters().commands, commands);
    EXPECT_EQ(TakeReports().size(), 2u) << "one report per failed member write";
  }
  EXPECT_EQ(PathCounts::Now(), before);
}

// ---- Splitter ------------------------------------------------------------------------------------

// Pieces as the NVMe entry driver of the handle sees them, held until a test completes them.
std::vector<TV_IOC*> g_pieces;
void HoldPiece(TV_IOC* piece) { g_pieces.push_back(piece); }

class NVMeSplitTest : public NVMePathTest {
 protected:
  void SetUp() override {
    NVMePathTest::SetUp();
    g_pieces.clear();
    TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_STRIPED, 1, 4, false, 1ull << 26);  // unit 384
    ASSERT_EQ(array->RedundancyClass, TV_CLASS_PARITY);
    TV_DriverTable[1].NVMeEntryDriver = HoldPiece;
    ASSERT_EQ(TV_LargeIoReserveFreeNVMe, (uint32_t)TV_LARGE_IO_RESERVE);
  }
  void TearDown() override {
    g_pieces.clear();
    NVMePathTest::TearDown();
  }
  // Completes held pieces (those for which pick says so) with a status.
  void Complete(const std::function<bool(TV_IOC*)>& pick, uint32_t status = TV_STATUS_SUCCESS, size_t most = ~0ull) {
    std::vector<TV_IOC*> now;
    for (auto it = g_pieces.begin(); it != g_pieces.end() && now.size() < most;) {
      if (pick(*it)) {
        now.push_back(*it);
        it = g_pieces.erase(it);
      } else {
        ++it;
      }
    }
    for (TV_IOC* piece : now) {
      TV_UntrackIocNVMe(piece);
      piece->Status = status;
      piece->Callback(piece);
    }
  }
  static bool Of(TV_IOC* piece, Request* host) { return piece->pSplitHost == host->ioc(); }
  // A request whose data no piece touches: the held pieces never reach a member.
  Request* Bare(uint64_t lba, uint32_t sectors, uint32_t flags) {
    Request* request = NewRequest(1, lba, sectors, flags);
    request->ioc()->pSgSegment = &request->ioc()->SgList;
    return request;
  }
};

TEST_F(NVMeSplitTest, PiecesEndOnUnitsAndBoundaries) {
  struct Case {
    const char* name;
    uint64_t lba;
    uint32_t sectors;
    uint64_t boundary;  // 0: the capacity
    std::vector<uint32_t> pieces;
  } cases[] = {
      {"from LBA 0", 0, 20000, 0, {8064, 8064, 3872}},
      {"from LBA 100", 100, 20000, 0, {7964, 8064, 3972}},
      {"a boundary inside", 0, 9000, 4000, {4000, 5000}},
      {"short, across the boundary", 3900, 200, 4000, {100, 100}},
  };
  TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A transform region below the boundary: the layout below it ends there.
    if (c.boundary) {
      array->TransformPartner = MakeLooseArray(2, TV_LEVEL_STRIPED, 1, 4, false, 1ull << 26);
      array->TransformFlags = TV_TRANSFORM_UP;
      array->Watermark = c.boundary;
    }
    Request* host = Bare(c.lba, c.sectors, TV_IOC_READ);
    TV_PerformIoNVMe(host->ioc());
    std::vector<uint32_t> sizes;
    uint64_t next = c.lba;
    while (!g_pieces.empty()) {
      for (TV_IOC* piece : g_pieces) {
        sizes.push_back(piece->SectorCount);
        EXPECT_EQ(piece->Lba, next);
        next += piece->SectorCount;
      }
      Complete([](TV_IOC*) { return true; });
    }
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(host->completions, 1);
    EXPECT_EQ(host->ioc()->Status, TV_STATUS_SUCCESS);
    array->TransformPartner = nullptr;
    array->TransformFlags = 0;
    array->Watermark = 0;
  }
  EXPECT_EQ(TV_LargeIoReserveFreeNVMe, (uint32_t)TV_LARGE_IO_RESERVE);
}

// At most 64 pieces of one host are out; when the 100 reserve IOCs are all out a further host
// waits and is served when a piece of any host comes back. A failed piece is the host's status.
TEST_F(NVMeSplitTest, TheReserveIsSharedInArrivalOrder) {
  Request* a = Bare(0, 70 * 8064, TV_IOC_READ);
  Request* b = Bare(0, 36 * 8064, TV_IOC_WRITE);
  Request* c = Bare(0, 2 * 8064, TV_IOC_READ);
  TV_PerformIoNVMe(a->ioc());
  EXPECT_EQ(g_pieces.size(), 64u) << "64 in flight per host";
  TV_PerformIoNVMe(b->ioc());
  TV_PerformIoNVMe(c->ioc());
  EXPECT_EQ(g_pieces.size(), 100u);
  EXPECT_EQ(TV_LargeIoReserveFreeNVMe, 0u);
  EXPECT_EQ(TV_LargeIoWaitQueueHeadNVMe, c->ioc());

  Complete([&](TV_IOC* p) { return Of(p, b); }, TV_STATUS_SUCCESS, 1);  // b has nothing left: c goes on
  EXPECT_EQ(std::count_if(g_pieces.begin(), g_pieces.end(), [&](TV_IOC* p) { return Of(p, c); }), 1);
  Complete([&](TV_IOC* p) { return Of(p, a); }, TV_STATUS_SUCCESS, 1);  // a at its limit takes its own
  EXPECT_EQ(std::count_if(g_pieces.begin(), g_pieces.end(), [&](TV_IOC* p) { return Of(p, a); }), 64);
  EXPECT_EQ(TV_LargeIoWaitQueueHeadNVMe, c->ioc());

  Complete([&](TV_IOC* p) { return Of(p, b); }, TV_STATUS_MEDIUM_ERROR, 1);
  while (!g_pieces.empty()) Complete([](TV_IOC*) { return true; });
  for (Request* host : {a, b, c}) EXPECT_EQ(host->completions, 1);
  EXPECT_EQ(a->ioc()->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(b->ioc()->Status, TV_STATUS_MEDIUM_ERROR);
  EXPECT_EQ(c->ioc()->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_LargeIoReserveFreeNVMe, (uint32_t)TV_LARGE_IO_RESERVE);
  EXPECT_EQ(TV_LargeIoWaitQueueHeadNVMe, nullptr);
}

// A piece completing inside the entry driver comes back while its host is still being cut: the
// host completes once, after its last piece.
TEST_F(NVMeSplitTest, PiecesThatCompleteAtOnceFinishTheHostOnce) {
  TV_DriverTable[1].NVMeEntryDriver = [](TV_IOC* piece) {
    TV_UntrackIocNVMe(piece);
    piece->Status = piece->Lba == 8064 ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS;
    piece->Callback(piece);
  };
  Request* host = Bare(0, 200 * 8064 + 5, TV_IOC_WRITE);
  TV_PerformIoNVMe(host->ioc());
  EXPECT_EQ(host->completions, 1);
  EXPECT_EQ(host->ioc()->Status, TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(TV_LargeIoReserveFreeNVMe, (uint32_t)TV_LARGE_IO_RESERVE);
}

}  // namespace
}  // namespace tvtest
