// Host reads and writes through TV_PerformIo on arrays over disk-store images: where the data
// lands, how requests are cut into pieces, and what the pieces hand on.
#include <gtest/gtest.h>

#include <functional>

#include "io_fixture.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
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

}  // namespace
}  // namespace tvtest
