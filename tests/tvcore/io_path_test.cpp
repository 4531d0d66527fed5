// Host reads and writes through TV_PerformIo on arrays over disk-store images: where the data
// lands, how requests are cut into pieces, and what the pieces hand on.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <numeric>

#include "io_fixture.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/parity.h"
#include "tv/statistics.h"

namespace tvtest {
namespace {

struct Layout {
  const char* name;
  uint32_t level, spans, elements;
  bool is4K;
  // Every place an array sector is written to, worked out from the level's layout.
  std::function<std::vector<Placement>(uint64_t lba, uint64_t unit)> where;
};

std::vector<Placement> Striped(uint64_t lba, uint64_t unit, uint32_t spans, uint32_t copies) {
  const uint64_t span = lba / unit % spans, member = lba / (unit * spans) * unit + lba % unit;
  std::vector<Placement> places;
  for (uint32_t c = 0; c < copies; c++) places.push_back({(uint32_t)span * copies + c, member});
  return places;
}

class DataPathTest : public IoTest {};

TEST_F(DataPathTest, WritesThenReadsLandWhereTheLayoutSaysAndReadBack) {
  const Layout layouts[] = {
      {"raid0 of 4", TV_LEVEL_MIRRORED, 4, 1, false, [](uint64_t x, uint64_t u) { return Striped(x, u, 4, 1); }},
      {"raid1 of 2", TV_LEVEL_MIRRORED, 1, 2, false, [](uint64_t x, uint64_t u) { return Striped(x, u, 1, 2); }},
      {"raid10 of 2x2", TV_LEVEL_MIRRORED, 2, 2, false, [](uint64_t x, uint64_t u) { return Striped(x, u, 2, 2); }},
      {"volume of 2", TV_LEVEL_VOLUME, 2, 1, false,
       [](uint64_t x, uint64_t) { return std::vector<Placement>{{(uint32_t)(x / kDataSize), x % kDataSize}}; }},
      {"legacy", TV_LEVEL_LEGACY, 1, 1, false, [](uint64_t x, uint64_t) { return std::vector<Placement>{{0, x}}; }},
      {"raid0 of 4, 4K", TV_LEVEL_MIRRORED, 4, 1, true, [](uint64_t x, uint64_t u) { return Striped(x, u, 4, 1); }},
      {"raid1 of 3, 4K", TV_LEVEL_MIRRORED, 1, 3, true, [](uint64_t x, uint64_t u) { return Striped(x, u, 1, 3); }},
      {"raid10 of 2x2, 4K", TV_LEVEL_MIRRORED, 2, 2, true, [](uint64_t x, uint64_t u) { return Striped(x, u, 2, 2); }},
      {"volume of 2, 4K", TV_LEVEL_VOLUME, 2, 1, true,
       [](uint64_t x, uint64_t) { return std::vector<Placement>{{(uint32_t)(x / kDataSize), x % kDataSize}}; }},
      {"legacy, 4K", TV_LEVEL_LEGACY, 1, 1, true, [](uint64_t x, uint64_t) { return std::vector<Placement>{{0, x}}; }},
  };
  bus_.CompleteLater(&loop_, 50);
  uint32_t handle = 1;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TV_CoreLogicalDevice* array = MakeBusArray(handle, layout.level, layout.spans, layout.elements, layout.is4K);
    const uint64_t unit = layout.is4K ? 16 : 128, sectorBytes = layout.is4K ? 4096 : 512;
    // Starts inside a line and covers several; the volume's request crosses into its second element.
    const uint64_t lba = layout.level == TV_LEVEL_VOLUME ? kDataSize - 3 * unit - 5 : unit + 5;
    const uint32_t count = (uint32_t)(5 * unit + 9);
    const InFlight before = InFlight::Now();
    const uint64_t lines = (lba + count - 1) / unit - lba / unit + 1;
    const uint32_t copies = layout.level == TV_LEVEL_MIRRORED ? layout.elements : 1;
    const fixtures::BusCounters start = bus_.counters();

    HostIo* write = NewIo(handle, lba, count, TV_IOC_WRITE, handle);
    Perform(write);
    EXPECT_EQ(write->completions, 1);
    EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
    std::vector<uint8_t> sector(sectorBytes);
    uint32_t wrong = 0;
    for (uint64_t x = lba; x < lba + count; x++) {
      for (const Placement& place : layout.where(x, unit)) {
        const TV_CoreLogicalElement& element =
            array->SpanTable[place.element / layout.elements][place.element % layout.elements];
        Disk(handle, place.element)->Peek(element.DataStart + place.memberLba, 1, sector.data());
        for (uint32_t b = 0; b < sectorBytes; b++) wrong += sector[b] != PatternByte(handle, x, b, handle);
      }
    }
    EXPECT_EQ(wrong, 0u) << "bytes not where the layout puts them";
    EXPECT_EQ(bus_.counters().writes - start.writes, lines * copies) << "one member write per line and copy";

    HostIo* read = NewIo(handle, lba, count, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(read->data.get(), write->data.get(), write->bytes), 0);
    EXPECT_EQ(bus_.counters().reads - start.reads, lines) << "one member read per line";
    EXPECT_EQ(InFlight::Now(), before);
    handle++;
  }
}

// ---- Pieces --------------------------------------------------------------------------------------

struct PieceCase {
  const char* name;
  bool is4K;
  uint64_t lba;
  uint32_t count;
  std::vector<std::pair<uint64_t, uint32_t>> pieces;  // array LBA and sectors of each member command
};

TEST_F(DataPathTest, PiecesNeverCrossALine) {
  const PieceCase cases[] = {
      {"one sector at a line end", false, 127, 1, {{127, 1}}},
      {"256 sectors from 8 into a line", false, 8, 256, {{8, 120}, {128, 128}, {256, 8}}},
      {"a whole line", false, 256, 128, {{256, 128}}},
      {"4K: 40 sectors from 3 into a line", true, 3, 40, {{3, 13}, {16, 16}, {32, 11}}},
  };
  for (const PieceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_LEGACY, 1, 1, c.is4K);
    const uint64_t start = array->SpanTable[0][0].DataStart;
    bus_.ClearLog();
    HostIo* read = NewIo(1, c.lba, c.count, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    std::vector<std::pair<uint64_t, uint32_t>> seen;
    for (const fixtures::BusCommand& command : bus_.log()) seen.push_back({command.lba - start, command.sectors});
    EXPECT_EQ(seen, c.pieces);
  }
}

// Position of a byte offset in a request's list of 4 KiB entries.
void ExpectCursorAt(HostIo* io, const TV_IOC* piece, uint64_t byteOffset) {
  const uint64_t entry = byteOffset / 4096;
  EXPECT_EQ(piece->pSgSegment, io->segments[entry / TV_SGL_ENTRIES].get());
  EXPECT_EQ(piece->SgIndex, entry % TV_SGL_ENTRIES);
  EXPECT_EQ(piece->SgOffset, byteOffset % 4096);
}

TEST_F(DataPathTest, LargeRequestsAreSplitOnStripeRows) {
  MakeBusArray(1, TV_LEVEL_LEGACY, 1, 1);
  bus_.Hold();
  for (uint32_t count : {8192u, 8193u}) {
    SCOPED_TRACE(count);
    HostIo* read = NewIo(1, 0, count, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(TV_LargeIoReserveFree, count > 8192 ? 98u : 100u) << "pieces out of the reserve";
    bus_.ReleaseHeld();
    RunLoop();
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    EXPECT_EQ(TV_LargeIoReserveFree, 100u);
  }

  // A 4-member RAID5: rows of 384 sectors, pieces of at most 8064 after the first.
  MakeBusArray(2, TV_LEVEL_STRIPED, 1, 4);
  HostIo* read = NewIo(2, 100, 20000, TV_IOC_READ);
  const InFlight before = InFlight::Now();
  Perform(read);
  ASSERT_EQ(TV_LargeIoReserveFree, 97u);
  const uint64_t lbas[] = {100, 8064, 16128};
  const uint32_t sizes[] = {7964, 8064, 3972};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const TV_IOC* piece = TV_LargeIoReserve[99 - i];  // the reserve is a stack
    EXPECT_EQ(piece->Lba, lbas[i]);
    EXPECT_EQ(piece->SectorCount, sizes[i]);
    ExpectCursorAt(read, piece, (lbas[i] - 100) * 512);
  }
  bus_.ReleaseHeld();
  RunLoop();
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(InFlight::Now(), before);
}

TEST_F(DataPathTest, HostsThatFindTheReserveEmptyWaitInOrder) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_LEGACY, 1, 1, false, 0x30000);
  const uint64_t start = array->SpanTable[0][0].DataStart;
  bus_.Hold();
  TV_LargeIoReserveFree = 4;  // a smaller reserve: the top four IOCs of the stack
  HostIo* first = NewIo(1, 0, 2 * 8192 + 1, TV_IOC_READ);
  HostIo* second = NewIo(1, 0x10000, 2 * 8192 + 1, TV_IOC_READ);
  HostIo* third = NewIo(1, 0x20000, 8192 + 1, TV_IOC_READ);
  for (HostIo* io : {first, second, third}) Perform(io);
  EXPECT_EQ(TV_LargeIoReserveFree, 0u) << "the second host took the last piece";
  EXPECT_EQ(TV_LargeIoWaitQueueHead, second->ioc());
  EXPECT_EQ(TV_LargeIoWaitQueueTail, third->ioc());
  EXPECT_EQ(second->ioc()->SplitPieces, 1u);
  while (bus_.held()) {
    bus_.ReleaseHeld();
    RunLoop();
  }
  for (HostIo* io : {first, second, third}) {
    EXPECT_EQ(io->completions, 1);
    EXPECT_EQ(io->status(), TV_STATUS_SUCCESS);
  }
  EXPECT_EQ(TV_LargeIoReserveFree, 4u);
  EXPECT_EQ(TV_LargeIoWaitQueueHead, nullptr);
  // The first piece back went to the host that waited longest: the second one's second piece was
  // cut before anything of the third.
  size_t secondOfSecond = bus_.log().size(), firstOfThird = bus_.log().size();
  for (size_t i = 0; i < bus_.log().size(); i++) {
    const uint64_t lba = bus_.log()[i].lba - start;
    if (lba == 0x10000 + 8192 && i < secondOfSecond) secondOfSecond = i;
    if (lba >= 0x20000 && i < firstOfThird) firstOfThird = i;
  }
  EXPECT_LT(secondOfSecond, firstOfThird);
  TV_LargeIoReserveFree = 100;
}

TEST_F(DataPathTest, PiecesEndAtTheLayoutBoundary) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_MIRRORED, 1, 2);
  TV_CoreLogicalDevice* target = MakeLooseArray(1, TV_LEVEL_MIRRORED, 2, 1);
  array->TaskKind = TV_TASK_TRANSFORM;
  array->TransformPartner = target;
  array->TransformFlags = TV_TRANSFORM_UP;
  array->Watermark = 1000;
  array->RegionSize = 128;
  TV_InstallLogicalDeviceDrivers(array);
  bus_.Hold();
  HostIo* read = NewIo(1, 990, 200, TV_IOC_READ);
  Perform(read);
  ASSERT_EQ(TV_LargeIoReserveFree, 97u);
  const uint64_t lbas[] = {990, 1000, 1128};
  for (int i = 0; i < 3; i++) EXPECT_EQ(TV_LargeIoReserve[99 - i]->Lba, lbas[i]) << "piece " << i;
  EXPECT_EQ(TV_LargeIoReserve[97]->SectorCount, 62u);
  bus_.ReleaseHeld();
  RunLoop();
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(TV_LargeIoReserveFree, 100u);
  array->TransformPartner = nullptr;
  TV_FreeLogicalDevice(target);
}

// ---- Parity pieces ------------------------------------------------------------------------------

struct HandOverCase {
  const char* name;
  uint32_t members;
  bool critical, writeBack;
  uint32_t flags;
  uint64_t lba;
  uint32_t count;
  uint32_t stripeWrites;  // full stripes written to the members
  uint32_t reads, writes;  // member commands on the bus
};

TEST_F(DataPathTest, ParityPiecesReachTheMachineTheirShapeAsksFor) {
  // A read-modify-write reads the units it does not overwrite and writes the others and the
  // parity; a single-unit write reads and writes its data and parity member.
  const HandOverCase cases[] = {
      {"a full stripe", 4, false, false, TV_IOC_WRITE, 0, 384, 1, 0, 4},
      {"exactly two stripes", 4, false, false, TV_IOC_WRITE, 384, 768, 2, 0, 8},
      {"a full stripe and a line beyond it", 4, false, false, TV_IOC_WRITE, 0, 512, 1, 2, 6},
      {"two stripes and five sectors", 4, false, false, TV_IOC_WRITE, 0, 773, 2, 2, 10},
      {"a full stripe of 4K sectors", 4, false, false, TV_IOC_WRITE | TV_IOC_4K, 48, 48, 1, 0, 4},
      {"two lines: read-modify-write is cheaper", 4, false, false, TV_IOC_WRITE, 0, 256, 0, 1, 3},
      {"one unit of three members: read-modify-write", 3, false, false, TV_IOC_WRITE, 128, 128, 0, 1, 2},
      {"one line", 4, false, false, TV_IOC_WRITE, 128, 128, 0, 2, 2},
      // The second line finds the parity the first one left valid in the cache.
      {"two lines of eight members: line writes are cheaper", 8, false, false, TV_IOC_WRITE, 0, 256, 0, 3, 4},
      {"three lines of eight members", 8, false, false, TV_IOC_WRITE, 0, 384, 0, 4, 4},
      {"a stripe read of a critical array", 4, true, false, TV_IOC_READ, 64, 200, 0, 3, 0},
      {"write-back keeps line pieces", 4, false, true, TV_IOC_WRITE, 0, 768, 0, 0, 0},
  };
  uint32_t handle = 1;
  for (const HandOverCase& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* array = MakeBusArray(handle, TV_LEVEL_STRIPED, 1, c.members, c.flags & TV_IOC_4K);
    if (c.critical) array->State = TV_LD_CRITICAL;
    if (c.writeBack) array->CacheSetting = TV_CACHE_WRITE_BACK;
    TV_BatteryIsOk = c.writeBack;
    while (TV_CleanLru.Entries) TV_EvictCleanTag();  // what earlier cases left cached
    const InFlight before = InFlight::Now();
    const fixtures::BusCounters start = bus_.counters();
    const uint32_t fullStripes = TV_IoStatistics.FullStripeWrites;
    HostIo* io = NewIo(handle, c.lba, c.count, c.flags & ~TV_IOC_4K);
    Perform(io);
    EXPECT_EQ(io->completions, 1);
    InFlight now = InFlight::Now();
    const fixtures::BusCounters after = bus_.counters();
    EXPECT_EQ(TV_IoStatistics.FullStripeWrites - fullStripes, c.stripeWrites);
    EXPECT_EQ(after.writes - start.writes, c.writes);
    EXPECT_EQ(after.reads - start.reads, c.reads);
    EXPECT_EQ(after.commands - start.commands, c.reads + c.writes);
    if (c.writeBack) {
      EXPECT_EQ(io->status(), TV_STATUS_SUCCESS) << "served by the cache";
      EXPECT_EQ(TV_DirtyLru.Entries, 6u);
      now.freeBuffers += 6 * 4;  // the dirty lines hold them
    } else {
      EXPECT_EQ(io->status(), TV_STATUS_SUCCESS);
    }
    EXPECT_GE(TV_CleanLru.Entries, c.stripeWrites * (c.members - 1)) << "a full stripe's data lines stay cached";
    now.freeBuffers += TV_CleanLru.BufferCount;
    EXPECT_EQ(now, before);
    handle++;
  }
  TV_BatteryIsOk = 0;
}

TEST_F(DataPathTest, ParityLineReadsGoStraightToTheDataMember) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_STRIPED, 1, 3);
  // Stripe row 1 keeps its parity on element 1: its first data line lies on element 0, its second
  // on element 2, both at member LBA 128.
  for (uint32_t e : {0u, 2u}) {
    std::vector<uint8_t> line(128 * 512, (uint8_t)(0x40 + e));
    Disk(1, e)->Poke(array->SpanTable[0][e].DataStart + 128, 128, line.data());
  }
  const fixtures::BusCounters start = bus_.counters();
  HostIo* read = NewIo(1, 256, 256, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(read->data[0], 0x40);
  EXPECT_EQ(read->data[128 * 512], 0x42);
  // One read per line and, as the read begins row 1 in a stream, the pre-read of the row's parity.
  EXPECT_EQ(bus_.counters().reads - start.reads, 3u);
  EXPECT_EQ(Disk(1, 1)->counters().reads, 1u) << "the parity unit of row 1";
}

// ---- Mirror copies --------------------------------------------------------------------------------

TEST_F(DataPathTest, MirrorReadsGoToThePreferredCopyAndWrapPastUnusableOnes) {
  struct Case {
    const char* name;
    uint32_t preferred;  // copy + 1
    std::vector<uint32_t> failed;
    uint32_t element;  // that serves the read
  };
  const Case cases[] = {
      {"preferred copy 1", 2, {}, 1},
      {"preferred copy 1 unusable", 2, {1}, 2},
      {"preferred copy 2 unusable wraps to copy 0", 3, {2}, 0},
      {"two unusable copies", 2, {1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_MIRRORED, 1, 3);
    array->PreferredReadCopy = c.preferred;
    for (uint32_t e : c.failed) array->SpanTable[0][e].Flags |= TV_ELEMENT_FAILED;
    bus_.ClearLog();
    HostIo* read = NewIo(1, 40, 8, TV_IOC_READ);
    Perform(read);
    EXPECT_EQ(read->status(), TV_STATUS_SUCCESS);
    ASSERT_EQ(bus_.log().size(), 1u);
    EXPECT_EQ(bus_.log()[0].handle, array->SpanTable[0][c.element].Key.DeviceHandle);
  }
}

// The copy chosen for the first piece of a read of a balanced mirror.
class MirrorChoiceTest : public IoTest {
 protected:
  uint32_t Choose(TV_CoreLogicalDevice* layout, uint64_t lba, uint32_t firstPiece = 1) {
    TV_IOC* parent = TV_PopIoc(nullptr);
    parent->Flags = TV_IOC_READ;
    parent->Lba = lba;
    parent->CopyCount = (uint8_t)layout->ElementsPerSpan;
    const uint32_t copy = TV_ChooseMirrorCopy(parent, layout, 8, firstPiece);
    TV_FreeIoc(parent);
    return copy;
  }
};

TEST_F(MirrorChoiceTest, NearestPositionWithEverySixteenthChoiceRoundRobin) {
  TV_CoreLogicalDevice* mirror = MakeLooseArray(1, TV_LEVEL_MIRRORED, 1, 2);
  TV_MirrorLastLba[0] = 1000;
  TV_MirrorLastLba[1] = 9000;
  EXPECT_EQ(Choose(mirror, 8000), 1u);
  EXPECT_EQ(TV_MirrorLastLba[1], 8000u) << "the chosen copy remembers the position";
  EXPECT_EQ(Choose(mirror, 2000), 0u);
  // Choices 3 to 15 stay nearest (copy 0); the 16th takes the copy after the cursor.
  for (int i = 3; i < 16; i++) EXPECT_EQ(Choose(mirror, 2000), 0u) << "choice " << i;
  EXPECT_EQ(Choose(mirror, 2000), 1u) << "every 16th choice";
  EXPECT_EQ(Choose(mirror, 2000), 0u);
  // A later piece of a request reads on from the copy the cursor names.
  EXPECT_EQ(Choose(mirror, 9000, 0), 0u);
  TV_FreeLogicalDevice(mirror);
}

TEST_F(MirrorChoiceTest, LayoutsBeyondThePositionTableBalanceRoundRobin) {
  TV_CoreLogicalDevice* wide = MakeLooseArray(1, TV_LEVEL_MIRRORED, 33, 2);  // 66 positions
  uint64_t table[TV_MIRROR_LAST_LBA_ENTRIES];
  std::copy(std::begin(TV_MirrorLastLba), std::end(TV_MirrorLastLba), table);
  TV_MirrorReadCursor = 0;
  const uint64_t lastSpan = 32 * 128;  // positions 64 and 65: outside the table
  EXPECT_EQ(Choose(wide, lastSpan), 1u);
  EXPECT_EQ(Choose(wide, lastSpan), 0u);
  EXPECT_TRUE(std::equal(std::begin(table), std::end(table), std::begin(TV_MirrorLastLba)));
  EXPECT_EQ(Choose(wide, 31 * 128), 0u) << "span 31 still fits and chooses the nearest";
  EXPECT_EQ(TV_MirrorLastLba[62], 31u * 128);
  TV_FreeLogicalDevice(wide);
}

// ---- Bad input and refusals ----------------------------------------------------------------------

TEST_F(DataPathTest, BadRequestsGetTheirStatusAndReachNoMember) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_MIRRORED, 2, 1);
  const uint64_t capacity = array->Capacity;
  struct Case {
    const char* name;
    uint32_t handle;
    uint16_t route;
    uint64_t lba;
    uint32_t count;
    uint32_t flags;
    uint32_t status;
    bool reachesMember;
  };
  const Case cases[] = {
      {"ends at the capacity", 1, 0, capacity - 8, 8, TV_IOC_READ, TV_STATUS_SUCCESS, true},
      {"one sector beyond", 1, 0, capacity - 8, 9, TV_IOC_READ, TV_STATUS_OUTSIDE_ARRAY, false},
      {"starts beyond", 1, 0, capacity + 1, 1, TV_IOC_WRITE, TV_STATUS_OUTSIDE_ARRAY, false},
      {"wraps past 2^64", 1, 0, ~0ull - 3, 8, TV_IOC_READ, TV_STATUS_OUTSIDE_ARRAY, false},
      {"a read of no sectors", 1, 0, 16, 0, TV_IOC_READ, TV_STATUS_SUCCESS, false},
      {"a write of no sectors", 1, 0, 16, 0, TV_IOC_WRITE, TV_STATUS_SUCCESS, false},
      {"handle 0", 0, 0, 0, 8, TV_IOC_READ, TV_STATUS_REFUSED, false},
      {"a handle without an array", 7, 0, 0, 8, TV_IOC_READ, TV_STATUS_OUTSIDE_ARRAY, false},
      {"a handle beyond the table", 300, 0, 0, 8, TV_IOC_READ, TV_STATUS_OUTSIDE_ARRAY, false},
      {"a physical route without a bus", 1, 8, 0, 8, TV_IOC_READ, TV_STATUS_NO_BUS, false},
      {"a flush of a handle without an array", 7, 0, 0, 0, TV_IOC_FLUSH, TV_STATUS_OUTSIDE_ARRAY, false},
      // The members' disk caches cannot be flushed without their disk records.
      {"a flush of members the configuration does not know", 1, 0, 0, 0, TV_IOC_FLUSH, TV_STATUS_NO_SUCH_DRIVE,
       false},
      // A controller command is copied into one buffer: a longer one is refused before any copy.
      {"a controller command longer than one buffer", TV_HANDLE_CONTROL, 9, 0, 33, TV_IOC_READ,
       TV_STATUS_UNAVAILABLE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InFlight before = InFlight::Now();
    bus_.ClearLog();
    HostIo* io = NewIo(1, c.lba, c.count, c.flags);
    io->ioc()->Handle = (uint16_t)c.handle;
    io->ioc()->Route = c.route;
    Perform(io);
    EXPECT_EQ(io->completions, 1);
    EXPECT_EQ(io->status(), c.status);
    EXPECT_EQ(!bus_.log().empty(), c.reachesMember);
    EXPECT_EQ(InFlight::Now(), before);
    EXPECT_EQ(io->ioc()->Flags & ~TV_IOC_SEQUENTIAL_WRITE, c.flags) << "the request gets its flags back";
    EXPECT_EQ(io->ioc()->Route, c.route);
  }
}

TEST_F(DataPathTest, ChildrenKnowWhichLineOfTheirRequestTheyCarry) {
  struct Case {
    uint64_t hostLba, childLba;
    uint32_t hostCount, childCount;
    bool is4K;
    uint32_t lines;
    bool last;
  };
  const Case cases[] = {
      {100, 100, 300, 28, false, 1, false},   // the first line
      {100, 256, 300, 128, false, 3, false},  // the third of four
      {100, 384, 300, 16, false, 4, true},    // the last, ending inside its line
      {0, 128, 256, 128, false, 2, true},     // the last, ending at its line's end
      {3, 16, 40, 16, true, 2, false},        // 4K lines of 16 sectors
      {3, 32, 40, 11, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.childLba);
    alignas(16) TV_IOC host{}, child{};
    host.Lba = c.hostLba;
    host.SectorCount = c.hostCount;
    child.pHostIoc = &host;
    child.LineLba = c.childLba;
    child.SectorCount = c.childCount;
    child.Flags = (c.is4K ? TV_IOC_4K : 0) | (c.last ? 0 : TV_IOC_LAST_LINE);
    TV_CountCacheLinesSpanned(&child);
    EXPECT_EQ(child.LinesSpanned, c.lines);
    EXPECT_EQ((child.Flags & TV_IOC_LAST_LINE) != 0, c.last);
  }
}

TEST_F(DataPathTest, AnArraysOneShotFailureFailsOnlyItsNextRequest) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_LEGACY, 1, 1);
  array->FailNextIo = 1;
  HostIo* first = NewIo(1, 0, 8, TV_IOC_READ);
  HostIo* second = NewIo(1, 0, 8, TV_IOC_READ);
  Perform(first);
  Perform(second);
  EXPECT_EQ(first->status(), TV_STATUS_ONE_SHOT_FAILURE);
  EXPECT_EQ(second->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(array->FailNextIo, 0u);
}

TEST_F(DataPathTest, AWriteToAnOfflineArrayFailsAndGivesBackWhatItTook) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_MIRRORED, 1, 2);
  array->State = TV_LD_OFFLINE;  // the row still leads into the generic path
  const InFlight before = InFlight::Now();
  HostIo* write = NewIo(1, 0, 300, TV_IOC_WRITE);
  Perform(write);
  EXPECT_EQ(write->status(), TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(bus_.counters().commands, 0u);
  EXPECT_EQ(InFlight::Now(), before);
  EXPECT_EQ(TV_SplitQueueHead, nullptr);
}

TEST_F(DataPathTest, AFailedPieceFailsTheRequestWhateverThePiecesAfterIt) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_LEGACY, 1, 1);
  Disk(1, 0)->AddMediumError({array->SpanTable[0][0].DataStart + 10, 1, dev::FaultOp::kRead});
  // The first line fails while the later pieces are still being cut.
  HostIo* read = NewIo(1, 0, 4 * 128, TV_IOC_READ);
  Perform(read);
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(read->status(), 37u);
  EXPECT_EQ(bus_.log().size(), 4u);
}

TEST_F(DataPathTest, BusDispatchFollowsTheRouteAndRefusesBusesWithoutARoutine) {
  host.services.OsBusIo[1] = fixtures::TestBus::OsBusIo;
  TV_IOC* ioc = TV_PopIoc(nullptr);
  ioc->Handle = 3;
  ioc->Route = 0x0A;  // bus 2, then hop 1
  ioc->Flags = TV_IOC_READ;
  ioc->Callback = RecordRun;
  TV_DoBusIo(ioc);
  ASSERT_EQ(bus_.log().size(), 1u);
  EXPECT_EQ(bus_.log()[0].route, 1u);
  EXPECT_EQ(ioc->Status, 11u) << "the test bus knows no drive 3";
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});

  g_ran.clear();
  ioc->Route = 0x0B;  // bus 3 has no routine
  TV_DoBusIo(ioc);
  EXPECT_EQ(ioc->Status, TV_STATUS_NO_BUS);
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc}) << "through its continuation";
  EXPECT_EQ(TV_BusIosInFlight, 0u);
  TV_FreeIoc(ioc);
}

TEST_F(DataPathTest, LoggedWritesTakeAWriteLogEntryWhileTheStackHasOne) {
  TV_CoreLogicalDevice* array = MakeBusArray(1, TV_LEVEL_MIRRORED, 1, 2);
  ASSERT_NE(TV_WriteLogStack, nullptr) << "the core start builds the stack over the logging area";
  TV_DoLogIos = 1;
  const uint32_t free = TV_WriteLogFree, top = TV_WriteLogTop;
  TV_WriteLogFree = 0;
  HostIo* unlogged = NewIo(1, 0, 8, TV_IOC_WRITE);
  Perform(unlogged);
  EXPECT_EQ(unlogged->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_WriteLogEntriesMissed, 1u) << "an empty stack: the write goes without an entry";
  TV_WriteLogFree = free;

  TV_WRITE_LOG_ENTRY* entry = TV_WriteLogStack[top];
  HostIo* logged = NewIo(1, 640, 24, TV_IOC_WRITE);
  Perform(logged);
  EXPECT_EQ(logged->status(), TV_STATUS_SUCCESS);
  EXPECT_EQ(entry->LogicalDeviceUid, array->Key.DeviceId);
  EXPECT_EQ(entry->Lba, 640u);
  // The completion retires the entry: it stays live until the members flushed their caches.
  EXPECT_EQ(entry->SectorCount, 24u);
  EXPECT_EQ(TV_WriteLogRetiredCount, 1u);
  // With the IOC pool empty a release pass still starts, on an IOC of its own: its flushes wait
  // for the pool, and the entry stays until they were done.
  std::vector<TV_IOC*> taken;
  while (TV_IocStackTop) taken.push_back(TV_PopIoc(nullptr));
  TV_StartWriteLogRelease();
  EXPECT_EQ(TV_WriteLogRetiredCount, 1u);
  EXPECT_EQ(entry->SectorCount, 24u);
  for (TV_IOC* ioc : taken) TV_FreeIoc(ioc);
  TV_FreeIoc(nullptr);  // the IOC wake-up loop of the next tick
  TV_RunCallbackReadyQueue();
  RunLoop();
  // This rig's arrays name no disk records, so the pass's flushes reached no media: it kept the
  // entry, which an orderly shutdown gives back.
  EXPECT_EQ(TV_WriteLogRetiredCount, 1u);
  EXPECT_EQ(entry->SectorCount, 24u);
  TV_ReleaseRetiredWriteLogEntries();
  EXPECT_EQ(entry->SectorCount, 0u) << "the flushed members give the entry back";
  EXPECT_EQ(TV_WriteLogRetiredCount, 0u);
  EXPECT_EQ(TV_WriteLogFree, free);
  EXPECT_EQ(TV_WriteLogTop, top);
  EXPECT_EQ(TV_WriteLogStack[top], entry);
  EXPECT_EQ(TV_WriteLogEntriesMissed, 1u);
  TV_DoLogIos = 0;
}

}  // namespace
}  // namespace tvtest
