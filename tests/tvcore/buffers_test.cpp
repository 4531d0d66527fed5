// Reservation of 16 KiB cache buffers: eviction of Clean tags, waiting in FIFO order, filling and
// emptying lists, the buffer release of a tag, and the Ghost list's bound.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "core_host.h"
#include "tv/cache.h"

namespace tvtest {
namespace {

// Builds cache tags and buffer lists by hand on a small core, then checks who gets buffers, in
// what order, and what a tag keeps once it loses them. Tags and buffers come straight off the
// global free stacks, so the fixture has to keep counts, hash chains and list links consistent
// itself. A reservation made without a continuation reports through the ready queue, so a test
// calls TV_RunCallbackReadyQueue before it looks at g_ran. The core's lists and stacks are globals
// shared by all helpers, which is why expected counts are taken relative to the free count at that
// moment.
class Buffers : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSmallCore(host);
    g_ran.clear();
  }
  // A hashed tag on no list, built from the free stacks.
  TV_CacheTag* HashedTag(uint64_t line, unsigned quartersWithBuffers) {
    // Neither stack is checked for being empty, so a caller must leave enough tags and buffers:
    // popping at count 0 would wrap the index.
    TV_CacheTag* tag = TV_FreeCacheTagStack[--TV_FreeCacheTagCount];
    tag->Image.LineLba = line;
    tag->Image.DeviceKey = 1;
    for (int q = 0; q < 4; q++) {
      // Bit q of the mask stands for quarter q: 0b1011 gives buffers to quarters 0, 1 and 3, and
      // ValidBufferCount becomes 3.
      if (!(quartersWithBuffers & (1u << q))) continue;
      tag->Image.BufferAddress[q] = TV_CacheBufferStack[--TV_CacheBufferCount];
      tag->ValidMask[q] = ~0u;
    }
    tag->ValidBufferCount = std::popcount(quartersWithBuffers);
    uint32_t bucket = TV_TagHashBucket(line);
    // The tag goes in at the head of its bucket. Its own pHashPrev and list links are not written
    // here; they stay as the free tag had them.
    tag->pHashNext = TV_TagHash[bucket];
    if (tag->pHashNext) tag->pHashNext->pHashPrev = tag;
    TV_TagHash[bucket] = tag;
    return tag;
  }
  // A Clean tag, as the cache leaves one after a buffered read.
  TV_CacheTag* CleanTag(uint64_t line, unsigned quartersWithBuffers = 0xF) {
    TV_CacheTag* tag = HashedTag(line, quartersWithBuffers);
    TV_Lru& lru = TV_CleanLru;
    tag->pLru = &lru;
    // Insertion is at the head, so the tag created first ends up at the tail, the end that
    // eviction takes from.
    tag->pLruNext = lru.pHead;
    if (lru.pHead)
      lru.pHead->pLruPrev = tag;
    else
      lru.pTail = tag;
    lru.pHead = tag;
    lru.Entries++;
    // The list counts buffers as well as entries; both totals must match the linked tags, since
    // the tests compare them after eviction.
    lru.BufferCount += tag->ValidBufferCount;
    return tag;
  }
  HostRecord* Request() {
    requests.push_back(std::make_unique<HostRecord>());
    requests.back()->ioc.Callback = RecordRun;
    return requests.back().get();
  }
  // Takes n buffers into a list of its own and keeps them until it is freed.
  TV_SglSegment* Hold(uint32_t n) {
    // make_unique zeroes the segments, so every EntryCount starts at 0 and the last pNext stays
    // null to end the chain. Eight segments of 17 entries hold up to 136 buffers.
    holders.push_back(std::make_unique<std::array<TV_SglSegment, 8>>());
    auto& segments = *holders.back();
    for (size_t i = 0; i + 1 < segments.size(); i++) segments[i].pNext = &segments[i + 1];
    TV_GetDataMemoryBlocking(&Request()->ioc, &segments[0], n, 0, nullptr);
    // Running the queue and then clearing g_ran keeps the holder's own callback out of later
    // expectations. It also drops anything recorded earlier, so call Hold before the steps under
    // test.
    TV_RunCallbackReadyQueue();
    g_ran.clear();
    return &segments[0];
  }
  bool StackHoldsNoNull() const {
    // Only slots below the count are live; those above may keep leftovers of popped buffers.
    for (uint32_t i = 0; i < TV_CacheBufferCount; i++)
      if (!TV_CacheBufferStack[i]) return false;
    return true;
  }
  CoreHost host;
  // Each record and segment array has its own allocation, because queues and pNext links keep
  // their addresses while these vectors grow.
  std::vector<std::unique_ptr<HostRecord>> requests;
  std::vector<std::unique_ptr<std::array<TV_SglSegment, 8>>> holders;
};

TEST_F(Buffers, ReservationEvictsTheOldestCleanTags) {
  std::vector<TV_CacheTag*> tags;
  for (int i = 0; i < 20; i++) tags.push_back(CleanTag(128ull * i));
  const uint32_t free = TV_CacheBufferCount;
  // The twenty tags take 80 buffers, so the pool must start with 80 to 91. Fewer than 12 left
  // forces an eviction and keeps the unsigned subtraction below from wrapping.
  ASSERT_LT(free, 12u);
  HostRecord* r = Request();
  TV_SglSegment list{};
  TV_GetDataMemoryBlocking(&r->ioc, &list, 12, 0, nullptr);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{&r->ioc});

  // The shortage rounded up to whole tags of four buffers. With 5 free, 7 are missing: (7 + 3) / 4
  // = 2 tags go, and 5 + 8 - 12 = 1 buffer stays free.
  uint32_t evicted = (12 - free + 3) / 4;
  for (uint32_t i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    bool gone = i < evicted;
    EXPECT_EQ(tags[i]->pLru == &TV_CleanLru, !gone);
    if (gone) {
      EXPECT_EQ(tags[i]->pLru, &TV_GhostLru);
      for (int q = 0; q < 4; q++) {
        EXPECT_EQ(tags[i]->Image.BufferAddress[q] | tags[i]->ValidMask[q], 0u);
      }
    }
  }
  EXPECT_EQ(TV_CleanLru.Entries, 20 - evicted);
  EXPECT_EQ(TV_CleanLru.BufferCount, 4 * (20 - evicted));
  EXPECT_EQ(TV_GhostLru.Entries, evicted);
  EXPECT_EQ(TV_CacheBufferCount, free + 4 * evicted - 12);
  EXPECT_EQ(list.BufferKind, TV_SGL_KIND_POOL);
  EXPECT_EQ(list.MemId, TV_MemoryAreas[TV_MEMCID_DATA].MemId);
  EXPECT_EQ(list.EntryCount, 12);
  for (int i = 0; i < 12; i++) {
    EXPECT_NE(list.Entries[i].Address, 0u);
  }
}

// A quarter without a buffer gives none back: no null reaches the stack.
TEST_F(Buffers, EvictionReturnsOnlyTheBuffersATagHolds) {
  // Six buffers stay free and the two tags take three each. Reserving five must evict both, as one
  // tag yields only three; 6 - 5 leaves one. Counting four per tag would leave three.
  Hold(TV_CacheBufferCount - 6);
  TV_CacheTag* tag = CleanTag(0, 0b1011);
  TV_CacheTag* other = CleanTag(128, 0b0111);
  ASSERT_EQ(TV_CacheBufferCount, 0u);
  TV_SglSegment list{};
  TV_GetDataMemoryBlocking(&Request()->ioc, &list, 5, 0, nullptr);
  EXPECT_EQ(TV_CacheBufferCount, 1u);
  EXPECT_TRUE(StackHoldsNoNull());
  for (TV_CacheTag* t : {tag, other})
    for (int q = 0; q < 4; q++) {
      EXPECT_EQ(t->Image.BufferAddress[q], 0u);
    }
}

TEST_F(Buffers, ReservationsWaitOnAnEmptyCleanListAndAreGrantedInOrder) {
  TV_SglSegment* one = Hold(1);
  TV_SglSegment* five = Hold(5);
  TV_SglSegment* rest = Hold(TV_CacheBufferCount);
  HostRecord* w1 = Request();
  HostRecord* w2 = Request();
  HostRecord* w3 = Request();
  TV_SglSegment l1{}, l2{}, l3{};
  TV_GetDataMemoryBlocking(&w1->ioc, &l1, 5, 0, nullptr);
  TV_GetDataMemoryBlocking(&w2->ioc, &l2, 1, 0, nullptr);
  // With no Clean tag to evict, the first waiter becomes the queue head.
  EXPECT_EQ(pDataMemoryWaitingQueueHead, &w1->ioc);

  TV_FreeSglCacheBuffers(one);
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty()) << "the one free buffer does not go past the head";
  TV_GetDataMemoryBlocking(&w3->ioc, &l3, 1, 0, nullptr);
  TV_RunCallbackReadyQueue();
  EXPECT_TRUE(g_ran.empty()) << "a new reservation waits behind the others";

  // Now six buffers are free, exactly enough for w1 (5) and w2 (1), so w3 keeps waiting until the
  // rest come back.
  TV_FreeSglCacheBuffers(five);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, (std::vector<TV_IOC*>{&w1->ioc, &w2->ioc}));
  EXPECT_EQ(l1.EntryCount, 5);
  EXPECT_EQ(l2.EntryCount, 1);
  TV_FreeSglCacheBuffers(rest);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, (std::vector<TV_IOC*>{&w1->ioc, &w2->ioc, &w3->ioc}));
  EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr);
}

std::vector<TV_IOC*> g_granted;
// Only records the call and takes no buffers, so the list and the free count must stay unchanged
// after a grant.
void TakeBuffersInline(TV_IOC* ioc) { g_granted.push_back(ioc); }

TEST_F(Buffers, AGrantContinuationTakesTheBuffersItself) {
  g_granted.clear();
  HostRecord* now = Request();
  TV_SglSegment list{};
  const uint32_t free = TV_CacheBufferCount;
  TV_GetDataMemoryBlocking(&now->ioc, &list, 2, 0, TakeBuffersInline);
  EXPECT_EQ(g_granted, std::vector<TV_IOC*>{&now->ioc}) << "called before the reservation returns";
  EXPECT_EQ(list.EntryCount, 0);
  EXPECT_EQ(TV_CacheBufferCount, free);
  EXPECT_EQ(pCallbackReadyQueueHead, nullptr);

  TV_SglSegment* all = Hold(free);
  HostRecord* later = Request();
  TV_GetDataMemoryBlocking(&later->ioc, &list, 2, 0, TakeBuffersInline);
  EXPECT_EQ(g_granted.size(), 1u);
  // No ready-queue run is needed here: the waiter's continuation is called from within the freeing
  // itself.
  TV_FreeSglCacheBuffers(all);
  EXPECT_EQ(g_granted, (std::vector<TV_IOC*>{&now->ioc, &later->ioc}));
}

TEST_F(Buffers, FillingSpansSegmentsAndCanSkipFilledEntries) {
  TV_SglSegment segments[2] = {};
  segments[0].pNext = &segments[1];
  const uint32_t free = TV_CacheBufferCount;
  // A segment has 17 entries, so 20 buffers split into 17 and 3.
  EXPECT_EQ(TV_FillSglCacheBuffers(&segments[0], 20, 0), 20u);
  EXPECT_EQ(segments[0].EntryCount, 17);
  EXPECT_EQ(segments[1].EntryCount, 3);
  EXPECT_EQ(segments[1].MemId, TV_MemoryAreas[TV_MEMCID_DATA].MemId);
  EXPECT_EQ(segments[1].Entries[2].Length, TV_BUFFER_BYTES);
  EXPECT_EQ(TV_CacheBufferCount, free - 20);
  TV_FreeSglCacheBuffers(&segments[0]);
  EXPECT_EQ(TV_CacheBufferCount, free);
  EXPECT_EQ(segments[0].Entries[0].Address, 0u);
  EXPECT_EQ(segments[0].MemId, 0);

  TV_SglSegment partial{};
  partial.EntryCount = 3;
  partial.Entries[1] = {TV_CacheBufferStack[--TV_CacheBufferCount], TV_BUFFER_BYTES, 0};
  uint64_t kept = partial.Entries[1].Address;
  // The result counts the entry that was already filled: 3 is returned although only two buffers
  // leave the stack. The third missing from the count is the one popped by hand above.
  EXPECT_EQ(TV_FillSglCacheBuffers(&partial, 3, 1), 3u);
  EXPECT_EQ(partial.Entries[1].Address, kept);
  EXPECT_NE(partial.Entries[0].Address, 0u);
  EXPECT_NE(partial.Entries[2].Address, 0u);
  EXPECT_EQ(TV_CacheBufferCount, free - 3);

  TV_SglSegment single{};
  EXPECT_EQ(TV_FillSglCacheBuffers(&single, 20, 0), 17u) << "the walk ends with the chain";
}

TEST_F(Buffers, ReleaseOfATagReturnsItsBuffersAndRewritesItsImage) {
  TV_CacheTag* tag = HashedTag(256, 0b1011);
  // The marks and the dirty mask are set to nonzero first, so that the checks for zero prove the
  // release cleared them.
  tag->Image.DirtyMask[0] = 0xF0;
  tag->ReadAheadMark = 1;
  tag->FailedMark = 1;
  uint8_t* image = reinterpret_cast<uint8_t*>(TV_CacheTagImages + (tag - TV_CacheTags) * 64);
  // The filler differs from the tag's real image, so the final memcmp can match only if the
  // release wrote all 64 bytes again.
  memset(image, 0xEE, 64);
  TV_SglSegment* all = Hold(TV_CacheBufferCount);
  (void)all;
  HostRecord* waiting = Request();
  TV_SglSegment list{};
  // The stack is empty and no tag is on the Clean list, so this must wait. It asks for three, just
  // what the tag's mask 0b1011 gives back.
  TV_GetDataMemoryBlocking(&waiting->ioc, &list, 3, 0, nullptr);

  TV_ReleaseTagBuffers(tag);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{&waiting->ioc}) << "the returned buffers wake the waiter";
  EXPECT_TRUE(StackHoldsNoNull());
  for (int q = 0; q < 4; q++) {
    EXPECT_EQ(tag->ValidMask[q], 0u);
    EXPECT_EQ(tag->Image.DirtyMask[q], 0u);
    EXPECT_EQ(tag->Image.BufferAddress[q], 0u);
  }
  EXPECT_EQ(tag->ReadAheadMark | tag->FailedMark, 0);
  EXPECT_EQ(memcmp(image, &tag->Image, 64), 0);
}

// The Ghost list keeps hit history only while all three lists stay below the entry limit.
TEST_F(Buffers, GhostListStaysWithinTheEntryLimit) {
  TV_LruEntriesLimit = 3;
  struct Case {
    const char* name;
    int ghosts, cleans;
    bool kept;
    int ghostsAfter;
  };
  // The limit of 3 applies to the lists' sum. With 0 + 3 there is no ghost to drop, so the new tag
  // itself is freed; with 2 + 1 the oldest ghost goes and the new one replaces it, leaving 2.
  for (Case c : {Case{"empty lists", 0, 0, true, 1}, Case{"at the limit, no ghost", 0, 3, false, 0},
                 Case{"at the limit with ghosts", 2, 1, true, 2}}) {
    SCOPED_TRACE(c.name);
    TV_CacheTag* oldest = nullptr;
    for (int i = 0; i < c.ghosts; i++) {
      TV_CacheTag* g = HashedTag(1000 * 128 + 128ull * i, 0);
      TV_TagToGhostLru(g);
      if (!oldest) oldest = g;
    }
    for (int i = 0; i < c.cleans; i++) CleanTag(2000 * 128 + 128ull * i, 0);
    TV_CacheTag* tag = HashedTag(3000 * 128, 0);
    // Read after the tag was popped, so freeing it shows as exactly one more.
    uint32_t freeTags = TV_FreeCacheTagCount;

    TV_TagToGhostLru(tag);
    EXPECT_EQ(tag->pLru == &TV_GhostLru, c.kept);
    EXPECT_EQ(static_cast<int>(TV_GhostLru.Entries), c.ghostsAfter);
    if (!c.kept) {
      EXPECT_EQ(TV_FreeCacheTagCount, freeTags + 1);
      EXPECT_EQ(TV_TagHash[TV_TagHashBucket(tag->Image.LineLba)] == tag, false) << "unhashed";
    }
    if (c.ghosts) {
      EXPECT_NE(oldest->pLru, &TV_GhostLru) << "the oldest ghost made room";
    }

    // Empties both lists so the next case starts from zero entries. Each tag is unhashed before it
    // is pushed, or its bucket would still point to a free tag.
    while (TV_GhostLru.pTail) {
      TV_CacheTag* g = TV_LruRemoveTail(&TV_GhostLru);
      TV_TagUnhash(g);
      TV_PushFreeCacheTag(g);
    }
    while (TV_CleanLru.pTail) {
      TV_CacheTag* t = TV_LruRemoveTail(&TV_CleanLru);
      TV_TagUnhash(t);
      TV_PushFreeCacheTag(t);
    }
  }
}

}  // namespace
}  // namespace tvtest
