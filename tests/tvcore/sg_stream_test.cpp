// The list copy service of the services record, and the table of sequential read streams.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "model_fixture.h"
#include "tv/parity.h"
#include "tv/read_streams.h"

namespace tvtest {
namespace {

// A chained list over a buffer, cut in entries of the given lengths.
struct List {
  // Entries hold raw addresses into this buffer, so it must not be resized once the constructor is
  // done; overwriting bytes in place is fine.
  std::vector<uint8_t> bytes;
  // Each segment has its own allocation, so the pNext links stay valid when the vector grows.
  std::vector<std::unique_ptr<TV_SglSegment>> segments;
  List(const std::vector<uint32_t>& lengths, uint8_t fill) {
    bytes.assign(std::accumulate(lengths.begin(), lengths.end(), size_t{0}), fill);
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
      // A new segment starts each time the previous one is full. An empty length list creates
      // none, so callers that take segments[0] need at least one entry.
      if (i % TV_SGL_ENTRIES == 0) {
        segments.push_back(std::make_unique<TV_SglSegment>());
        if (segments.size() > 1) segments[segments.size() - 2]->pNext = segments.back().get();
      }
      TV_SglSegment* segment = segments.back().get();
      segment->Entries[i % TV_SGL_ENTRIES] = {reinterpret_cast<uint64_t>(bytes.data() + at), lengths[i], 0};
      segment->EntryCount++;
      at += lengths[i];
    }
  }
};

struct CopyCase {
  const char* name;
  std::vector<uint32_t> source, destination;
  // Indexes count entries over the whole chain, not within one segment; offsets are bytes from the
  // start of the indexed entry.
  uint32_t sourceIndex, sourceOffset, destinationIndex, destinationOffset;
  uint32_t sectors;
  bool is4K;
  uint32_t status;
  size_t copied;  // bytes that arrive
};

TEST(CopyService, CopiesAcrossEntriesAndSegmentsAndStopsWhereAListEnds) {
  const std::vector<uint32_t> k4(20, 4096), k16(6, 16384);
  // In the second case the source starts at 4096 + 512 = 4608 and the destination at 1024. 60
  // sectors of 512 bytes make 30720, so the copy ends at destination byte 31744, inside the second
  // 16 KiB entry.
  const CopyCase cases[] = {
      {"equal entries", k4, k4, 0, 0, 0, 0, 16, false, TV_STATUS_SUCCESS, 8192},
      {"4 KiB against 16 KiB entries, with offsets", k4, k16, 1, 512, 0, 1024, 60, false, TV_STATUS_SUCCESS, 30720},
      {"from entry 15 on into the next segment", k4, k16, 15, 0, 0, 0, 24, false, TV_STATUS_SUCCESS, 12288},
      {"an offset at the end of its entry starts with the next", k4, k4, 2, 4096, 0, 0, 8, false,
       TV_STATUS_SUCCESS, 4096},
      {"empty entries are passed over", {512, 0, 0, 512}, {1024}, 0, 0, 0, 0, 2, false, TV_STATUS_SUCCESS, 1024},
      {"4K sectors", k16, k16, 0, 0, 1, 0, 5, true, TV_STATUS_SUCCESS, 20480},
      {"no sectors", k4, k4, 0, 0, 0, 0, 0, false, TV_STATUS_SUCCESS, 0},
      {"the source ends first", {4096, 2048}, k4, 0, 0, 0, 0, 16, false, TV_STATUS_UNAVAILABLE, 6144},
      {"the destination ends first", k4, {1024}, 0, 0, 0, 0, 4, false, TV_STATUS_UNAVAILABLE, 1024},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    List source(c.source, 0), destination(c.destination, 0xEE);
    // 7 * b alone repeats every 256 bytes and would hide a copy shifted by whole sectors; the b /
    // 251 term breaks that period.
    for (size_t b = 0; b < source.bytes.size(); b++) source.bytes[b] = (uint8_t)(b * 7 + b / 251);
    alignas(16) TV_IOC ioc{};
    ioc.Flags = c.is4K ? TV_IOC_4K : 0;
    ioc.SgOp.pSource = source.segments[0].get();
    ioc.SgOp.SourceIndex = c.sourceIndex;
    ioc.SgOp.SourceOffset = c.sourceOffset;
    ioc.SgOp.pDestination = destination.segments[0].get();
    ioc.SgOp.DestinationIndex = c.destinationIndex;
    ioc.SgOp.DestinationOffset = c.destinationOffset;
    ioc.SgOp.SectorCount = c.sectors;
    ioc.pCallArgs = &ioc.SgOp;
    ioc.Callback = RecordRun;
    g_ran.clear();
    TVCopySgListService(&ioc);
    // The callback has to run exactly once before the service returns, also when a list ends
    // early.
    EXPECT_EQ(g_ran, std::vector<TV_IOC*>{&ioc});
    EXPECT_EQ(ioc.Status, c.status);
    // Where the copy starts in both buffers, as flat offsets.
    size_t from = c.sourceOffset, to = c.destinationOffset;
    // With index 2 and offset 4096 this gives 8192 + 4096 = 12288, which is the first byte of
    // entry 3.
    for (uint32_t i = 0; i < c.sourceIndex; i++) from += c.source[i];
    for (uint32_t i = 0; i < c.destinationIndex; i++) to += c.destination[i];
    const size_t total = (size_t)c.sectors * (c.is4K ? 4096 : 512);
    size_t wrong = 0, untouched = 0;
    for (size_t b = 0; b < destination.bytes.size(); b++) {
      if (b >= to && b < to + c.copied)
        wrong += destination.bytes[b] != source.bytes[from + b - to];
      else
        untouched += destination.bytes[b] == 0xEE;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(untouched, destination.bytes.size() - c.copied) << "nothing outside the copy is written";
    if (c.status == TV_STATUS_SUCCESS) {
      // Keeps the table honest: a successful case must list the full sector count as copied, while
      // the short ones list less.
      EXPECT_EQ(c.copied, total);
    }
  }
}

// ---- Read streams -------------------------------------------------------------------------------------

std::vector<TV_ReadStream*> LruOrder() {
  std::vector<TV_ReadStream*> order;
  // The head is the most recently used record, so the back of the result is the next to be
  // recycled.
  for (TV_ReadStream* s = TV_StreamLruHead; s; s = s->pLruNext) order.push_back(s);
  return order;
}

TEST(ReadStreams, ReadsContinueTheirStreamOrRecycleTheLeastRecentlyUsedOne) {
  // The streams are global, so the expectations below hold only from this fresh order.
  TV_InitReadAheadStreams();
  std::vector<TV_ReadStream*> order = LruOrder();
  ASSERT_EQ(order.size(), (size_t)TV_READ_STREAMS);
  EXPECT_EQ(order.front(), &TV_ReadStreamTable[0]);
  EXPECT_EQ(order.back(), &TV_ReadStreamTable[63]);
  size_t inBucket0 = 0;
  for (TV_ReadStream* s = TV_StreamHash[0]; s; s = s->pHashNext) inBucket0++;
  EXPECT_EQ(inBucket0, (size_t)TV_READ_STREAMS) << "their keys differ only above bit 14";
  EXPECT_EQ(TV_ReadStreamTable[5].NextExpectedLba, 5u * 0x100000);

  TV_ReadStream* first = TV_StreamLookup(1000, 16);
  EXPECT_EQ(first, &TV_ReadStreamTable[63]) << "a miss recycles the least recently used record";
  EXPECT_EQ(first->HitCount, 1u);
  EXPECT_EQ(first->NextExpectedLba, 1016u);
  EXPECT_EQ(TV_StreamLruHead, first);
  // The record is hashed by the LBA it expects next, 1000 + 16, not by the one just read.
  EXPECT_EQ(TV_StreamHash[TV_StreamHashBucket(1016)], first);
  // Set by hand so that the hit below can show a continuing read leaves the flag alone.
  first->ReadAheadActive = 1;

  TV_ReadStream* other = TV_StreamLookup(0x5000000, 8);
  EXPECT_EQ(other, &TV_ReadStreamTable[62]);
  EXPECT_EQ(TV_StreamLookup(1016, 16), first) << "a continuing read finds its stream";
  EXPECT_EQ(first->HitCount, 2u);
  EXPECT_EQ(first->ReadAheadActive, 1u);
  EXPECT_EQ(TV_StreamLruHead, first);
  // The hit moved the key on to 1032, so repeating 1016 is a miss and takes the next record from
  // the back.
  EXPECT_EQ(TV_StreamLookup(1016, 16), &TV_ReadStreamTable[61]) << "the old key is gone";

  // Records are recycled oldest first until every one served a stream.
  for (int i = 0; i < TV_READ_STREAMS - 3; i++) TV_StreamLookup(0x900000ull * (i + 1), 8);
  EXPECT_EQ(TV_StreamLookup(0x7000000, 8), other);
  // Recycling restarts the count at 1 instead of raising the old value to 2.
  EXPECT_EQ(other->HitCount, 1u);
  EXPECT_EQ(other->ReadAheadActive, 0u);
}

}  // namespace
}  // namespace tvtest
