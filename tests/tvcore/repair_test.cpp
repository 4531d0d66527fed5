// Failed member reads of redundant arrays on the test bus: the retry on the other mirror copies,
// the rewrite of a bad block from good data, the sector-by-sector mirror recovery, and how a piece
// ends when nothing helps.
#include <gtest/gtest.h>

#include <algorithm>

#include "io_fixture.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/mirror_recovery.h"
#include "tv/parity.h"

namespace tvtest {
namespace {

class RepairTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    host.services.OsSgCopy = TVCopySgListService;
    savedDisks_ = TV_PhysicalDeviceList;
  }
  void TearDown() override {
    TV_PhysicalDeviceList = savedDisks_;
    IoTest::TearDown();
  }
  // An array on the test bus whose members are known disks, so that a member loss is decided as
  // on a server: the array goes critical or offline by the elements it lost.
  TV_CoreLogicalDevice* KnownArray(uint32_t level, uint32_t copies, bool is4K = false) {
    TV_CoreLogicalDevice* array = MakeBusArray(1, level, 1, copies, is4K);
    known_.clear();
    for (uint32_t e = 0; e < copies; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[0][e];
      auto disk = std::make_unique<TV_CorePhysicalDevice>();
      disk->DeviceId = element.Key.DeviceId;
      disk->DeviceHandle = element.Key.DeviceHandle;
      disk->SubId = element.Key.SubId;
      disk->Type = TV_PHYS_MEMBER;
      disk->State = TV_PHYS_ONLINE;
      if (!known_.empty()) known_.back()->Next = disk.get();
      known_.push_back(std::move(disk));
    }
    TV_PhysicalDeviceList = TV_PhysicalDeviceListHead{known_.front().get(), (uint16_t)copies, 0, (uint16_t)copies};
    return array;
  }
  // A mirror of copies over the test bus whose sectors [0, 256) hold the pattern of seed 7.
  TV_CoreLogicalDevice* Mirror(uint32_t copies, bool is4K, uint32_t preferredCopy = 0) {
    TV_CoreLogicalDevice* array = KnownArray(TV_LEVEL_MIRRORED, copies, is4K);
    Perform(NewIo(1, 0, 256, TV_IOC_WRITE, 7));
    array->PreferredReadCopy = preferredCopy + 1;
    handles_.clear();
    for (uint32_t e = 0; e < copies; e++) handles_.push_back(array->SpanTable[0][e].Key.DeviceHandle);
    host.events.clear();
    bus_.ClearLog();
    return array;
  }
  uint64_t MemberLba(uint32_t copy, uint64_t lba) { return TV_CoreLogicalDeviceTable[1]->SpanTable[0][copy].DataStart + lba; }
  void BadSector(uint32_t copy, uint64_t lba, dev::FaultOp op = dev::FaultOp::kRead, bool clearedByWrite = true) {
    Disk(1, copy)->AddMediumError({MemberLba(copy, lba), 1, op, clearedByWrite});
  }
  bool Readable(uint32_t copy, uint64_t lba) {
    std::vector<uint8_t> sector(SectorBytes(1));
    return Disk(1, copy)->Read(MemberLba(copy, lba), 1, sector.data()).ok();
  }
  // Sectors of the read whose bytes are not the pattern.
  uint32_t WrongSectors(HostIo* io, uint64_t lba) {
    const uint32_t bytes = SectorBytes(1);
    uint32_t wrong = 0;
    for (uint64_t s = 0; s < io->bytes / bytes; s++) {
      bool same = true;
      for (uint32_t b = 0; b < bytes && same; b++) same = io->data[s * bytes + b] == PatternByte(1, lba + s, b, 7);
      wrong += !same;
    }
    return wrong;
  }
  // The array sectors named by 1130 events, each followed by its 1052.
  std::vector<uint64_t> Rewritten() {
    std::vector<uint64_t> lbas;
    for (size_t i = 0; i < host.events.size(); i++) {
      if (host.events[i].code != TV_EVENT_BLOCK_REWRITTEN) continue;
      EXPECT_EQ(host.events[i].args[0], 1u);
      EXPECT_TRUE(i + 1 < host.events.size() && host.events[i + 1].code == TV_EVENT_SECTOR_LBA);
      if (i + 1 < host.events.size()) lbas.push_back(host.events[i + 1].args[0] | (uint64_t)host.events[i + 1].args[1] << 32);
    }
    return lbas;
  }
  uint32_t Failed(uint32_t copy) {
    return TV_CoreLogicalDeviceTable[1]->SpanTable[0][copy].Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_FAILED_NOT_PERMANENT);
  }
  // What is in flight, but for the buffers a buffered piece leaves cached in its line.
  static InFlight Settled(InFlight now, const InFlight& before) {
    now.freeBuffers = before.freeBuffers;
    return now;
  }
  // Which copies the bus saw reads and writes of, in order (copy index, write).
  std::vector<std::pair<uint32_t, bool>> Commands() {
    std::vector<std::pair<uint32_t, bool>> seen;
    for (const fixtures::BusCommand& c : bus_.log())
      for (uint32_t e = 0; e < handles_.size(); e++)
        if (handles_[e] == c.handle) seen.push_back({e, c.write});
    return seen;
  }
  std::vector<uint16_t> handles_;  // of the copies when the mirror was made
  std::vector<std::unique_ptr<TV_CorePhysicalDevice>> known_;
  TV_PhysicalDeviceListHead savedDisks_{};
};

TEST_F(RepairTest, AMediumErrorOnOneCopyIsServedFromTheOtherAndRewritten) {
  for (const bool is4K : {false, true}) {
    SCOPED_TRACE(is4K ? "4K" : "512");
    Mirror(2, is4K);
    const InFlight before = InFlight::Now();
    BadSector(0, 21);
    HostIo* read = NewIo(1, 16, 8, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(WrongSectors(read, 16), 0u);
    EXPECT_TRUE(Readable(0, 21)) << "the write of the good data cleared the medium error";
    EXPECT_EQ(Rewritten(), std::vector<uint64_t>{16}) << "one pair, for the piece";
    EXPECT_EQ(Commands(), (std::vector<std::pair<uint32_t, bool>>{{0, false}, {1, false}, {0, true}}));
    EXPECT_EQ(Failed(0), 0u) << "a medium error is no element error";
    EXPECT_EQ(InFlight::Now(), before);
  }
}

TEST_F(RepairTest, RetriesTryEveryOtherCopyOnceFromTheFailedOne) {
  struct Case {
    const char* name;
    uint32_t first;                // copy the read goes to
    std::vector<uint32_t> bad;     // copies with the sector bad
    std::vector<uint32_t> reads;   // copies read, in order
    uint32_t rewritten;            // copy the good data is written to
  };
  const Case cases[] = {
      {"3 copies, the next one good", 0, {0}, {0, 1}, 0},
      {"3 copies, the next one bad too", 0, {0, 1}, {0, 1, 2}, 0},
      {"retry below the first copy", 2, {2, 0}, {2, 0, 1}, 2},
      {"retry above the first copy", 1, {1, 2}, {1, 2, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror(3, false, c.first);
    for (uint32_t copy : c.bad) BadSector(copy, 5);
    HostIo* read = NewIo(1, 0, 8, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(WrongSectors(read, 0), 0u);
    std::vector<std::pair<uint32_t, bool>> expected;
    for (uint32_t copy : c.reads) expected.push_back({copy, false});
    expected.push_back({c.rewritten, true});
    EXPECT_EQ(Commands(), expected);
    EXPECT_TRUE(Readable(c.rewritten, 5));
    EXPECT_EQ(Rewritten().size(), 1u);
  }
}

TEST_F(RepairTest, SectorRecoveryRebuildsAReadThatNoCopyReturnedWhole) {
  struct Case {
    const char* name;
    uint32_t copies;
    bool is4K;
    std::vector<std::pair<uint32_t, uint64_t>> bad;  // copy, sector
    uint32_t status;
    uint32_t wrong;
    std::vector<uint64_t> rewritten;
  };
  const Case cases[] = {
      {"two copies bad at different sectors", 2, false, {{0, 10}, {1, 40}}, TV_STATUS_SUCCESS, 0, {10, 40}},
      {"4K: two copies bad at different sectors", 2, true, {{0, 3}, {1, 12}}, TV_STATUS_SUCCESS, 0, {3, 12}},
      {"three copies bad at different sectors", 3, false, {{0, 10}, {1, 40}, {2, 63}}, TV_STATUS_SUCCESS, 0,
       {10, 40, 63}},
      {"one sector bad on every copy", 2, false, {{0, 10}, {1, 40}, {0, 50}, {1, 50}}, TV_STATUS_MEDIUM_ERROR, 1,
       {10, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror(c.copies, c.is4K);
    const InFlight before = InFlight::Now();
    const uint32_t count = c.is4K ? 16 : 64;
    for (auto [copy, lba] : c.bad) BadSector(copy, lba);
    HostIo* read = NewIo(1, 0, count, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(read->status(), c.status);
    EXPECT_EQ(WrongSectors(read, 0), c.wrong);
    EXPECT_EQ(Rewritten(), c.rewritten);
    for (uint64_t lba : c.rewritten)
      for (uint32_t copy = 0; copy < c.copies; copy++) EXPECT_TRUE(Readable(copy, lba)) << lba;
    // One sector a round: every read of the recovery moves one sector (4096 bytes on 4K arrays).
    uint32_t rounds = 0;
    for (const fixtures::BusCommand& command : bus_.log()) rounds += !command.write && command.sectors == 1;
    EXPECT_EQ(rounds, c.copies * count);
    for (uint32_t copy = 0; copy < c.copies; copy++) EXPECT_EQ(Failed(copy), 0u);
    EXPECT_EQ(InFlight::Now(), before);
  }
}

TEST_F(RepairTest, TheOwnersCopyFailingWithADeviceErrorStillGetsTheGoodSector) {
  TV_CoreLogicalDevice* array = Mirror(2, false);
  BadSector(0, 3);
  BadSector(1, 30);
  // Copy 1 (the owner after the retry) fails the one-sector read of sector 20 with a device error.
  const uint64_t at = MemberLba(1, 20);
  dev::DiskStore* disk = Disk(1, 1);
  bus_.on_submit = [&](TV_IOC* ioc) {
    disk->SetFailed(ioc->Handle == array->SpanTable[0][1].Key.DeviceHandle && ioc->Lba == at && ioc->SectorCount == 1);
  };
  HostIo* read = NewIo(1, 0, 64, TV_IOC_READ);
  Perform(read);
  bus_.on_submit = nullptr;
  disk->SetFailed(false);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(WrongSectors(read, 0), 0u);
  EXPECT_EQ(Rewritten(), (std::vector<uint64_t>{3, 30})) << "a round without a medium error writes nothing";
}

TEST_F(RepairTest, ARepairThatCannotWriteKeepsTheDataWithoutRetrying) {
  // The good copy's read makes the failed copy unusable before the rewrite is mapped.
  TV_CoreLogicalDevice* array = Mirror(2, false);
  BadSector(0, 2);
  bus_.on_submit = [&](TV_IOC* ioc) {
    if (ioc->Handle == array->SpanTable[0][1].Key.DeviceHandle) array->SpanTable[0][0].Flags |= TV_ELEMENT_OFFLINE;
  };
  HostIo* read = NewIo(1, 0, 8, TV_IOC_READ);
  Perform(read);
  bus_.on_submit = nullptr;
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS) << "the host still gets the good data";
  EXPECT_EQ(WrongSectors(read, 0), 0u);
  EXPECT_NE(host.log.find("TV_GenericIoAttemptBBRFinishRead() FAILED MapDriver"), std::string::npos);
  EXPECT_EQ(Commands(), (std::vector<std::pair<uint32_t, bool>>{{0, false}, {1, false}}));

  // A sector that no write clears: the rewrite fails and the copy's element fails, the host
  // still gets the good data.
  Mirror(2, false);
  BadSector(0, 2, dev::FaultOp::kBoth, false);
  read = NewIo(1, 0, 8, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(WrongSectors(read, 0), 0u);
  EXPECT_EQ(Commands(), (std::vector<std::pair<uint32_t, bool>>{{0, false}, {1, false}, {0, true}}));
  EXPECT_NE(Failed(0), 0u);
  EXPECT_TRUE(Rewritten().empty());
}

TEST_F(RepairTest, PiecesThatNoCopyServesEndWithTheirFailure) {
  // The only copy of a plain array fails with a device error: 37 at the parent. The loss takes
  // the array offline, and its row fails the request at the exit.
  KnownArray(TV_LEVEL_LEGACY, 1);
  Disk(1, 0)->SetFailed(true);
  HostIo* read = NewIo(1, 0, 8, TV_IOC_READ);
  size_t from = host.log.size();
  Perform(read);
  EXPECT_NE(host.log.find("ReturnStatus:37", from), std::string::npos);
  EXPECT_EQ(read->status(), TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, TV_LD_OFFLINE);
  EXPECT_EQ(TV_DriverTable[1].ExitDriver, TV_FailIoDriver);

  // Both copies of a mirror fail with device errors: each is read, then the piece fails.
  Mirror(2, false);
  Disk(1, 0)->SetFailed(true);
  Disk(1, 1)->SetFailed(true);
  const InFlight before = InFlight::Now();
  read = NewIo(1, 0, 8, TV_IOC_READ);
  from = host.log.size();
  Perform(read);
  EXPECT_NE(host.log.find("ReturnStatus:37", from), std::string::npos);
  EXPECT_EQ(read->status(), TV_STATUS_UNAVAILABLE) << "the second loss took the mirror offline";
  EXPECT_LE(bus_.log().size(), 4u);
  EXPECT_EQ(InFlight::Now(), before);

  // No copy of the piece can be reached at all: unavailable, and nothing reaches the bus.
  TV_CoreLogicalDevice* array = Mirror(2, false);
  array->SpanTable[0][0].Flags |= TV_ELEMENT_FAILED;
  array->SpanTable[0][1].Flags |= TV_ELEMENT_OFFLINE;
  read = NewIo(1, 0, 8, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_UNAVAILABLE);
  EXPECT_TRUE(bus_.log().empty());
}

TEST_F(RepairTest, ACriticalMirrorWithOneUsableCopyLeftDeclinesTheRecovery) {
  TV_CoreLogicalDevice* array = MakeLooseArray(1, TV_LEVEL_MIRRORED, 2, 3);
  TV_CoreLogicalDeviceTable[1] = array;
  TV_IOC* owner = TV_PopIoc(nullptr);
  owner->DeviceKey = 1;
  owner->LineLba = 128 + 5;  // the second span
  EXPECT_EQ(TV_MirrorRecoveryDeclines(owner), 0u) << "normal";
  array->State = TV_LD_CRITICAL;
  array->SpanTable[1][0].Flags |= TV_ELEMENT_FAILED;
  EXPECT_EQ(TV_MirrorRecoveryDeclines(owner), 0u) << "two usable copies left";
  array->SpanTable[1][2].Flags |= TV_ELEMENT_OFFLINE;
  EXPECT_EQ(TV_MirrorRecoveryDeclines(owner), 1u) << "one usable copy left";
  owner->LineLba = 5;
  EXPECT_EQ(TV_MirrorRecoveryDeclines(owner), 0u) << "the first span is whole";
  TV_FreeIoc(owner);
}

TEST_F(RepairTest, WritesSucceedWhileOneCopyTakesThem) {
  Mirror(2, false);
  Disk(1, 1)->SetFailed(true);
  HostIo* write = NewIo(1, 0, 8, TV_IOC_WRITE, 9);
  Perform(write);
  EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
  EXPECT_NE(Failed(1), 0u) << "the failed copy is an element error";
  Mirror(2, false);
  Disk(1, 0)->SetFailed(true);
  Disk(1, 1)->SetFailed(true);
  write = NewIo(1, 0, 8, TV_IOC_WRITE, 9);
  Perform(write);
  EXPECT_EQ(write->status(), TV_STATUS_UNAVAILABLE);
}

// ---- Buffered pieces ---------------------------------------------------------------------------------

TEST_F(RepairTest, ACriticalMirrorRecoversThroughTheLinesBuffers) {
  struct Case {
    const char* name;
    bool is4K;
    std::vector<std::pair<uint32_t, uint64_t>> bad;  // copy, sector
    uint32_t status, wrong;
    std::vector<uint64_t> rewritten;
  };
  const Case cases[] = {
      {"one bad copy: the retry rewrites it", false, {{0, 21}}, TV_STATUS_SUCCESS, 0, {}},
      {"two copies bad at different sectors", false, {{0, 10}, {1, 40}}, TV_STATUS_SUCCESS, 0, {10, 40}},
      {"4K: two copies bad at different sectors", true, {{0, 3}, {1, 12}}, TV_STATUS_SUCCESS, 0, {3, 12}},
      {"one sector bad on every copy: the host gets nothing", false, {{0, 10}, {1, 40}, {0, 50}, {1, 50}},
       TV_STATUS_MEDIUM_ERROR, 64,
       {10, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three copies, the third one gone: the array is critical and reads go through the buffers.
    TV_CoreLogicalDevice* array = Mirror(3, c.is4K);
    array->SpanTable[0][2].Flags |= TV_ELEMENT_FAILED;
    array->State = TV_LD_CRITICAL;
    const InFlight before = InFlight::Now();
    const uint32_t count = c.is4K ? 16 : 64;
    for (auto [copy, lba] : c.bad) BadSector(copy, lba);
    HostIo* read = NewIo(1, 0, count, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(read->status(), c.status);
    EXPECT_EQ(WrongSectors(read, 0), c.wrong);
    if (c.bad.size() == 1) {
      EXPECT_EQ(Rewritten(), std::vector<uint64_t>{0}) << "the piece's pair";
    } else {
      EXPECT_EQ(Rewritten(), c.rewritten);
      uint32_t rounds = 0;
      for (const fixtures::BusCommand& command : bus_.log()) rounds += !command.write && command.sectors == 1;
      EXPECT_EQ(rounds, 2 * count) << "every usable copy, one sector a round";
    }
    for (auto [copy, lba] : c.bad) {
      if (lba != 50) {
        EXPECT_TRUE(Readable(copy, lba)) << lba;
      }
    }
    EXPECT_EQ(Failed(0) | Failed(1), 0u);
    EXPECT_EQ(Settled(InFlight::Now(), before), before);
  }
}

TEST_F(RepairTest, ABufferedReadOfADirtyLineReturnsTheDirtyDataOverTheDisks) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_LEGACY, 1, 1);
  Perform(NewIo(1, 0, 128, TV_IOC_WRITE, 7));
  array->CacheSetting = TV_CACHE_WRITE_BACK | TV_CACHE_READ;
  TV_BatteryIsOk = 1;
  HostIo* dirty = NewIo(1, 10, 8, TV_IOC_WRITE, 9);
  Perform(dirty);
  ASSERT_EQ(dirty->status(), TV_STATUS_SUCCESS);
  bus_.ClearLog();
  HostIo* read = NewIo(1, 0, 64, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  for (uint64_t s = 0; s < 64; s++) {
    const uint32_t seed = s >= 10 && s < 18 ? 9 : 7;
    uint32_t wrong = 0;
    for (uint32_t b = 0; b < 512; b++) wrong += read->data[s * 512 + b] != PatternByte(1, s, b, seed);
    EXPECT_EQ(wrong, 0u) << "sector " << s;
  }
  EXPECT_EQ(bus_.log().size(), 1u) << "the disk data under the dirty sectors was read once";

  // The read of the line fails: nothing read stays valid, the dirty sectors do.
  Disk(1, 0)->AddMediumError({array->SpanTable[0][0].DataStart + 100, 1, dev::FaultOp::kRead});
  read = NewIo(1, 64, 64, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_MEDIUM_ERROR);
  TV_IOC probe{};
  probe.DeviceKey = 1;
  probe.LineLba = 0;
  const TV_CacheTag* tag = TV_TagLookup(&probe);
  ASSERT_NE(tag, nullptr);
  EXPECT_TRUE(TV_TagHasDirtyData(tag));
  for (int q = 0; q < TV_LINE_QUARTERS; q++) EXPECT_EQ(tag->ValidMask[q], tag->Image.DirtyMask[q]) << q;
  bus_.ClearLog();
  read = NewIo(1, 10, 8, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(read->data.get(), dirty->data.get(), dirty->bytes), 0);
  EXPECT_TRUE(bus_.log().empty()) << "served from the dirty sectors";
  TV_BatteryIsOk = 0;
}

// A destage's merge read of a write-back mirror line takes the repair of a host read: one bad copy
// is rewritten from the other, copies bad at different sectors are recovered sector by sector, and
// a sector bad on every copy leaves the dirty sectors written one by one. A destage on the reserve
// (memory short) does not wait for the recovery's buffers: it writes the dirty sectors one by one.
TEST_F(RepairTest, ADestagesFailedMergeReadIsRepairedLikeAHostRead) {
  using Sectors = std::vector<std::pair<uint32_t, uint64_t>>;  // (copy, sector)
  struct Case {
    const char* name;
    Sectors bad;
    std::vector<uint64_t> rewritten;       // sectors of the 1130 events
    uint32_t sectorWrites, stretchWrites;  // one-sector and whole-stretch writes
    bool reserve;
    Sectors stillBad;
  };
  const Case cases[] = {
      {"one copy bad", {{0, 100}}, {90}, 0, 3, false, {}},  // the repair write, then the stretch on both
      {"copies bad at different sectors", {{0, 95}, {1, 105}}, {95, 105}, 4, 2, false, {}},
      {"a sector bad on every copy", {{0, 100}, {1, 100}}, {}, 4, 0, false, {{0, 100}, {1, 100}}},
      {"copies bad at different sectors, on the reserve", {{0, 95}, {1, 105}}, {}, 4, 0, true, {{0, 95}, {1, 105}}},
  };
  TV_BatteryIsOk = 1;
  TV_CacheBudgetEnabled = 1;
  TV_ConfigInitDone = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* array = Mirror(2, false);
    const InFlight before = InFlight::Now();
    array->CacheSetting = TV_CACHE_WRITE_BACK;
    for (uint64_t lba : {90, 110}) Perform(NewIo(1, lba, 1, TV_IOC_WRITE, 9));
    for (auto [copy, lba] : c.bad) BadSector(copy, lba);
    bus_.ClearLog();
    host.events.clear();
    std::vector<TV_IOC*> taken;  // all but the lazy writer's two
    while (c.reserve && TV_IocStackTop > 2) taken.push_back(TV_PopIoc(nullptr));
    const uint32_t uses = TV_DestageReserve.Uses;
    TV_LazyWriter();
    TV_RunCallbackReadyQueue();
    RunLoop();
    for (TV_IOC* ioc : taken) TV_FreeIoc(ioc);
    // The destage counts its line clean once the members flushed their caches; the flush's
    // command waits for an IOC of the pool, which the tick's wake-up hands it.
    TV_FreeIoc(nullptr);
    TV_RunCallbackReadyQueue();
    RunLoop();
    EXPECT_EQ(TV_DestageReserve.Uses - uses, c.reserve ? 1u : 0u);
    EXPECT_EQ(Rewritten(), c.rewritten);
    uint32_t sectorWrites = 0, stretchWrites = 0;
    for (const fixtures::BusCommand& command : bus_.log()) {
      sectorWrites += command.write && command.sectors == 1;
      stretchWrites += command.write && command.sectors == 21;
    }
    EXPECT_EQ(sectorWrites, c.sectorWrites);
    EXPECT_EQ(stretchWrites, c.stretchWrites);
    std::vector<uint8_t> sector(512);
    for (uint32_t copy = 0; copy < 2; copy++) {
      for (uint64_t lba = 90; lba <= 110; lba++) {
        if (std::find(c.stillBad.begin(), c.stillBad.end(), std::make_pair(copy, lba)) != c.stillBad.end()) {
          EXPECT_FALSE(Readable(copy, lba)) << "not rewritten";
          continue;
        }
        EXPECT_TRUE(Readable(copy, lba)) << copy << " " << lba;
        Disk(1, copy)->Peek(MemberLba(copy, lba), 1, sector.data());
        const uint32_t seed = lba == 90 || lba == 110 ? 9 : 7;
        uint32_t wrong = 0;
        for (uint32_t b = 0; b < 512; b++) wrong += sector[b] != PatternByte(1, lba, b, seed);
        EXPECT_EQ(wrong, 0u) << copy << " " << lba;
      }
    }
    EXPECT_EQ(Failed(0) | Failed(1), 0u);
    EXPECT_EQ(TV_DirtyLru.Entries, 0u);
    EXPECT_EQ(Settled(InFlight::Now(), before), before);
  }
  TV_BatteryIsOk = 0;
}

// A member write that comes back with 58 was not carried out by design: the piece passes 58 to the
// parent, over 25 too, and reports no element error for it.
void ReturnNotIssued(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_NOT_ISSUED;
  TV_DoBusIoDoCallback(ioc);
}

TEST_F(RepairTest, AWriteThroughCopyBackWith58PassesItToTheParentWithoutAnElementError) {
  struct Case {
    const char* name;
    bool copy0NotIssued, copy0Fails;
    uint32_t failedCopies;  // element errors expected (bit per copy)
  };
  const Case cases[] = {
      {"one copy written, one back with 58", false, false, 0},
      {"both back with 58", true, false, 0},
      {"one failed, one back with 58", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* array = Mirror(2, false);
    TV_Services->AlignedIoPolicy = 0;  // every piece through the line's buffers
    if (c.copy0Fails) Disk(1, 0)->SetFailed(true);
    const uint16_t copy0 = array->SpanTable[0][0].Key.DeviceHandle;
    bus_.on_submit = [&](TV_IOC* ioc) {
      if (ioc->Handle != copy0 || c.copy0NotIssued) ioc->Callback = ReturnNotIssued;
    };
    const InFlight before = InFlight::Now();
    const size_t from = host.log.size();
    HostIo* write = NewIo(1, 4, 8, TV_IOC_WRITE, 9);
    Perform(write);
    bus_.on_submit = nullptr;
    TV_Services->AlignedIoPolicy = 1;
    Disk(1, 0)->SetFailed(false);
    EXPECT_EQ(write->status(), TV_STATUS_NOT_ISSUED);
    EXPECT_EQ((Failed(0) ? 1u : 0u) | (Failed(1) ? 2u : 0u), c.failedCopies);
    EXPECT_EQ(host.log.find("FAIL at TV_GenericIoFinishIoBufferedWrite", from) != std::string::npos, c.copy0Fails);
    EXPECT_EQ(Settled(InFlight::Now(), before), before);
  }
}

// The element flags of copy 1 when the host heard of its write.
uint32_t gCopy1FlagsAtCompletion;
void NoteCopy1ThenDone(TV_IOC* ioc) {
  gCopy1FlagsAtCompletion = TV_CoreLogicalDeviceTable[1]->SpanTable[0][1].Flags;
  reinterpret_cast<HostIo*>(ioc)->completions++;
  g_completed.push_back(ioc);
}

// A write that one copy missed is answered only once the commit that fails the copy's element
// has run (the commit marks the element for rebuild), unbuffered or through the line's buffers.
TEST_F(RepairTest, AWriteThatMissedACopyEndsAfterTheElementFailureIsCommitted) {
  for (const uint32_t policy : {0u, 1u}) {
    SCOPED_TRACE(policy ? "unbuffered" : "through the line's buffers");
    Mirror(2, false);
    TV_Services->AlignedIoPolicy = policy;
    Disk(1, 1)->SetFailed(true);
    HostIo* write = NewIo(1, 8, 8, TV_IOC_WRITE, 9);
    write->ioc()->Callback = NoteCopy1ThenDone;
    gCopy1FlagsAtCompletion = 0;
    Perform(write);
    TV_Services->AlignedIoPolicy = 1;
    Disk(1, 1)->SetFailed(false);
    EXPECT_EQ(write->completions, 1);
    EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(gCopy1FlagsAtCompletion & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED), TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)
        << "answered before the commit";
    EXPECT_NE(TV_DriveErrorIoc, nullptr) << "the committer is idle";
  }
}

TEST_F(RepairTest, AWriteThroughPieceSucceedsWhileOneCopyTakesIt) {
  for (const bool bothFail : {false, true}) {
    SCOPED_TRACE(bothFail ? "both copies fail" : "one copy fails");
    Mirror(2, false);
    TV_Services->AlignedIoPolicy = 0;  // every piece through the line's buffers
    Disk(1, 1)->SetFailed(true);
    if (bothFail) Disk(1, 0)->SetFailed(true);
    const InFlight before = InFlight::Now();
    HostIo* write = NewIo(1, 4, 8, TV_IOC_WRITE, 9);
    Perform(write);
    TV_Services->AlignedIoPolicy = 1;
    EXPECT_EQ(write->status(), bothFail ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS);
    EXPECT_NE(Failed(1), 0u) << "the failed copy is an element error";
    EXPECT_EQ(Commands(), (std::vector<std::pair<uint32_t, bool>>{{0, true}, {1, true}}));
    EXPECT_EQ(Settled(InFlight::Now(), before), before);
    Disk(1, 0)->SetFailed(false);
    Disk(1, 1)->SetFailed(false);
  }
}

// ---- The round decisions both recovery machines share ------------------------------------------

TEST(MirrorRecoveryRounds, OutcomesDecideWhatARoundWrites) {
  struct Case {
    const char* name;
    std::vector<uint32_t> statuses;  // 0: not issued (member unusable)
    uint32_t action, good;
    uint64_t fill;
  };
  const Case cases[] = {
      {"all read", {1, 1, 1}, TV_MIRROR_ROUND_NO_WRITE, 0, 0},
      {"medium error on a copy", {1, 37, 1}, TV_MIRROR_ROUND_REWRITE, 0, 0b010},
      {"medium error on the owner", {37, 1}, TV_MIRROR_ROUND_REWRITE, 1, 0b01},
      {"medium and unusable", {37, 0, 1}, TV_MIRROR_ROUND_REWRITE, 2, 0b011},
      {"device error on a copy", {1, 25}, TV_MIRROR_ROUND_NO_WRITE, 0, 0},
      {"device error on the owner", {25, 1}, TV_MIRROR_ROUND_NO_WRITE, 1, 0b1},
      {"unusable owner", {0, 1}, TV_MIRROR_ROUND_NO_WRITE, 1, 0b1},
      {"unknown status counts as failed", {1234, 1}, TV_MIRROR_ROUND_NO_WRITE, 1, 0b1},
      {"every copy failed", {37, 25, 0}, TV_MIRROR_ROUND_ALL_FAILED, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TV_IOC> iocs(c.statuses.size());
    std::vector<TV_IOC*> table;
    for (size_t i = 0; i < iocs.size(); i++) {
      iocs[i].Status = c.statuses[i] ? c.statuses[i] : 1;
      iocs[i].Flags = c.statuses[i] ? 0 : TV_IOC_MEMBER_MISSING;
      table.push_back(&iocs[i]);
    }
    TV_MirrorRoundDecision decision;
    TV_MirrorRecoveryDecideRound(table.data(), (uint32_t)table.size(), &decision);
    EXPECT_EQ(decision.Action, c.action);
    EXPECT_EQ(decision.GoodCopy, c.good);
    EXPECT_EQ(decision.FillMask, c.fill);
  }
  TV_MirrorRecoveryRecord record{};
  record.Start = 100;
  record.Count = 5;
  uint32_t next = 0;
  EXPECT_EQ(TV_MirrorRecoveryAdvance(&record, 100, 1, &next), 0u);
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(TV_MirrorRecoveryAdvance(&record, 102, 2, &next), 0u);
  EXPECT_EQ(next, 1u) << "less than two counts left: the rest";
  EXPECT_EQ(TV_MirrorRecoveryAdvance(&record, 104, 1, &next), 1u);
}

}  // namespace
}  // namespace tvtest
