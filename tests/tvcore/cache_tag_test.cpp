// Cache-tag locks, tag allocation and the LRU lists, and the per-request cache policy.
#include <gtest/gtest.h>

#include <functional>

#include "model_fixture.h"
#include "tv/cache.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv_generic_io_private.h"

namespace tvtest {
namespace {

// Builds requests by hand and runs them through the tag lock, the tag allocator, the LRU lists,
// the cache policy and the placement step, then compares tag fields and globals with expected
// values. Io makes a request, Lock and Release pass it through the lock calls and drain the
// callback queue, and g_ran then lists the requests whose continuation ran, in order. The free-tag
// stack, the buffer stack, the wait queues and the policy settings are shared globals. Tests that
// stage them by hand therefore restore or empty what later steps depend on.
class TagTest : public ModelTest {
 protected:
  // Frees the requests before the base fixture tears down. This also runs when a failed ASSERT
  // leaves a test early, so no test frees its requests itself.
  void TearDown() override {
    for (TV_IOC* ioc : taken_) TV_FreeIoc(ioc);
    ModelTest::TearDown();
  }
  // A direct read of a line of array 1, continuing in RecordRun once it holds the lock.
  TV_IOC* Io(uint64_t lba, uint32_t count, uint32_t flags = TV_IOC_READ, uint32_t cacheFlags = TV_CACHE_DIRECT) {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    taken_.push_back(ioc);
    ioc->DeviceKey = 1;
    ioc->LineLba = lba;
    ioc->SectorCount = count;
    ioc->Flags = flags;
    ioc->CacheFlags = cacheFlags;
    ioc->Callback = RecordRun;
    return ioc;
  }
  // Asks for the lock; true when it was granted at once.
  bool Lock(TV_IOC* ioc) {
    // Clearing first means only grants caused by this call count. A false result normally means
    // the request is queued on the line or for a tag, and it shows up in g_ran after a later
    // release.
    g_ran.clear();
    TV_TagGetLock(ioc);
    TV_RunCallbackReadyQueue();
    return g_ran == std::vector<TV_IOC*>{ioc};
  }
  // Returns the requests this release let run, in order. An empty result means nobody was waiting
  // or other sharers still keep the waiters out.
  std::vector<TV_IOC*> Release(TV_IOC* ioc) {
    g_ran.clear();
    TV_TagReleaseLock(ioc);
    TV_RunCallbackReadyQueue();
    return g_ran;
  }
  std::vector<TV_IOC*> taken_;
};

// change edits both requests before either asks for the lock. Unchanged, they are direct reads of
// the first and the second 8 sectors of one line, which may share it.
struct ShareCase {
  const char* name;
  std::function<void(TV_IOC* holder, TV_IOC* candidate)> change;
  bool shares;
};

TEST_F(TagTest, OnlyDirectIosOfDisjointRangesShareALine) {
  TV_CoreLogicalDevice* degraded = MakeLooseArray(2, TV_LEVEL_MIRRORED, 1, 2);
  // Only the candidate of one case points at this array. One failed element is enough to refuse
  // sharing, although the ranges are disjoint and both requests are direct.
  degraded->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED;
  const ShareCase cases[] = {
      {"disjoint direct reads", [](TV_IOC*, TV_IOC*) {}, true},
      {"overlapping", [](TV_IOC*, TV_IOC* c) { c->LineLba -= 4; }, false},
      {"a write beside a read", [](TV_IOC*, TV_IOC* c) { c->Flags = TV_IOC_WRITE; }, false},
      {"4K beside 512", [](TV_IOC*, TV_IOC* c) { c->Flags |= TV_IOC_4K; }, false},
      {"buffered", [](TV_IOC* h, TV_IOC* c) { h->CacheFlags = c->CacheFlags = TV_CACHE_BUFFERED; }, false},
      {"write-back", [](TV_IOC* h, TV_IOC* c) { h->CacheFlags = c->CacheFlags = TV_CACHE_DIRECT | TV_CACHE_WRITE_BACK; }, false},
      {"read cache", [](TV_IOC* h, TV_IOC* c) { h->CacheFlags = c->CacheFlags = TV_CACHE_DIRECT | TV_CACHE_READ; }, false},
      {"other cache flags", [](TV_IOC*, TV_IOC* c) { c->CacheFlags |= TV_CACHE_IN_ORDER; }, false},
      {"a parity line", [](TV_IOC* h, TV_IOC* c) { h->DeviceKey = c->DeviceKey = 0x8001; }, false},
      {"a layout with a failed element", [degraded](TV_IOC*, TV_IOC* c) { c->pLd = degraded; }, false},
      {"the holder cached the line", [](TV_IOC* h, TV_IOC*) { h->Flags |= TV_IOC_LINE_CACHED; }, false},
  };
  uint64_t line = 0;
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh line of 128 sectors, so flags and cached contents left on an earlier
    // tag cannot affect it. The overlapping case runs at 256: the holder covers 256 to 263 and the
    // candidate 260 to 267, so they meet in 260 to 263.
    line += 128;
    TV_IOC* holder = Io(line, 8);
    TV_IOC* candidate = Io(line + 8, 8);
    c.change(holder, candidate);
    ASSERT_TRUE(Lock(holder));
    EXPECT_EQ(Lock(candidate), c.shares);
    // Either way the candidate runs once the holder is done.
    const std::vector<TV_IOC*> granted = Release(holder);
    // A candidate that shared has already run, so the release wakes nobody. One that was refused
    // is granted here.
    EXPECT_EQ(granted, c.shares ? std::vector<TV_IOC*>{} : std::vector<TV_IOC*>{candidate});
    // Both outcomes end alike: the candidate holds the tag, either promoted from sharer or woken
    // as waiter. The old holder's pTag is still readable after its release.
    EXPECT_EQ(holder->pTag->pHolder, candidate);
    Release(candidate);
  }
  TV_FreeLogicalDevice(degraded);
}

// Follows one tag through a whole life of its sharer chain and wait queue. The sector ranges are a
// 0 to 7, b 16 to 23, c 100 to 107, overlapping 4 to 19 and next 64 to 71.
TEST_F(TagTest, SharersHoldTogetherAndWaitersGoOneAtATime) {
  TV_IOC* a = Io(0, 8);
  TV_IOC* b = Io(16, 8);
  TV_IOC* c = Io(100, 8);
  TV_IOC* overlapping = Io(4, 16);  // meets a and b
  TV_IOC* next = Io(64, 8);         // would share with the waiter, but waits behind it
  ASSERT_TRUE(Lock(a));
  ASSERT_TRUE(Lock(b));
  ASSERT_TRUE(Lock(c));
  EXPECT_FALSE(Lock(overlapping));
  // next touches none of the three sharers, so it joins the chain at its tail, giving a, b, c,
  // next, while overlapping goes on waiting.
  EXPECT_TRUE(Lock(next)) << "a compatible IO shares even while others wait";
  TV_CacheTag* tag = a->pTag;
  EXPECT_EQ(Release(b), std::vector<TV_IOC*>{}) << "a sharer in the middle leaves the chain";
  // With b unlinked the chain is a, c, next, so the tail must not move.
  EXPECT_EQ(tag->pLastSharer, next);
  EXPECT_EQ(Release(a), std::vector<TV_IOC*>{}) << "the next sharer holds the line";
  // The holder is the head of the chain. When a leaves, c moves up, and overlapping stays blocked
  // because the line is still held.
  EXPECT_EQ(tag->pHolder, c);
  EXPECT_EQ(Release(next), std::vector<TV_IOC*>{});
  // Releasing the tail must move pLastSharer back to c, or the next sharer would be linked behind
  // a request that has left.
  EXPECT_EQ(tag->pLastSharer, c);
  EXPECT_EQ(Release(c), std::vector<TV_IOC*>{overlapping}) << "the last one out lets the waiter in, alone";
  EXPECT_EQ(tag->pHolder, overlapping);
  // A single owner is both head and tail of the chain.
  EXPECT_EQ(tag->pLastSharer, overlapping);

  TV_IOC* w1 = Io(0, 8);
  TV_IOC* w2 = Io(8, 8);  // meets the holder, not w1
  EXPECT_FALSE(Lock(w1));
  EXPECT_FALSE(Lock(w2));
  // w1 covers 0 to 7 and w2 8 to 15, so they could share, yet a release wakes just one waiter. w2
  // has to wait for the release of w1.
  EXPECT_EQ(Release(overlapping), std::vector<TV_IOC*>{w1}) << "only the first waiter";
  EXPECT_EQ(Release(w1), std::vector<TV_IOC*>{w2});
}

TEST_F(TagTest, LinesFarApartShareABucketButNotATag) {
  TV_IOC* low = Io(0x80, 8);
  TV_IOC* high = Io(0x100000080ull, 8);
  // The two lines differ only in bit 32, and both have 0x80 in their low 32 bits. They share a
  // bucket, so the lookup must compare the full 64-bit LBA or it would return the wrong line's
  // tag.
  ASSERT_EQ(TV_TagHashBucket(0x80), TV_TagHashBucket(0x100000080ull));
  EXPECT_TRUE(Lock(low));
  EXPECT_TRUE(Lock(high)) << "a line of its own, not a waiter";
  EXPECT_NE(low->pTag, high->pTag);
  EXPECT_EQ(TV_TagLookup(low), low->pTag);
  EXPECT_EQ(TV_TagLookup(high), high->pTag);
  EXPECT_EQ(high->pTag->Image.LineLba, 0x100000080ull);
  TV_IOC* otherArray = Io(0x80, 8);
  // The device key is part of a tag's identity: the same LBA under key 2 gets its own tag and is
  // granted while low still holds the line under key 1.
  otherArray->DeviceKey = 2;
  EXPECT_TRUE(Lock(otherArray));
  EXPECT_NE(otherArray->pTag, low->pTag);
}

TEST_F(TagTest, TagsComeFromTheFreeStackThenGhostThenCleanThenTheWait) {
  TV_CacheTag* ghost = TV_FreeCacheTagStack[--TV_FreeCacheTagCount];
  TV_CacheTag* clean = TV_FreeCacheTagStack[--TV_FreeCacheTagCount];
  // The count is saved after two tags were popped, so restoring it at the end does not put ghost
  // and clean back on the stack, where they would be free and in use at once.
  const uint32_t rest = TV_FreeCacheTagCount;
  // Only the count changes. The remaining entries stay in the array and become usable again when
  // the count is restored.
  TV_FreeCacheTagCount = 0;  // the stack looks empty
  ghost->Image.LineLba = 0x1000;
  TV_TagToGhostLru(ghost);
  clean->Image.LineLba = 0x2000;
  // The Clean tag gets a real buffer, so that recycling it has something to return. freeBuffers is
  // read after this pop, hence the expected count of one more.
  clean->Image.BufferAddress[0] = TV_CacheBufferStack[--TV_CacheBufferCount];
  clean->ValidMask[0] = 0xFFFFFFFF;
  TV_TagToCleanLru(clean);
  const uint32_t freeBuffers = TV_CacheBufferCount;

  TV_IOC* first = Io(0x4000, 8);
  TV_IOC* second = Io(0x4080, 8);
  TV_IOC* third = Io(0x4100, 8);
  TV_IOC* fourth = Io(0x4180, 8);
  EXPECT_TRUE(Lock(first));
  // The Ghost tag goes first. It carries no buffer here, so reusing it loses no cached data,
  // whereas reusing the Clean tag does.
  EXPECT_EQ(first->pTag, ghost);
  EXPECT_TRUE(Lock(second));
  EXPECT_EQ(second->pTag, clean);
  EXPECT_EQ(TV_CacheBufferCount, freeBuffers + 1) << "a recycled Clean tag gives its buffers back";
  EXPECT_EQ(clean->ValidMask[0], 0u);
  // Stack, Ghost and Clean lists are now all empty, so this request and the next queue for a tag
  // in order of arrival.
  EXPECT_FALSE(Lock(third));
  EXPECT_FALSE(Lock(fourth));
  EXPECT_EQ(TV_pTagWaitingQueueHead, third);

  // A freed tag serves the oldest waiter.
  g_ran.clear();
  TV_TagReleaseLock(first);
  TV_TagUnhash(ghost);
  TV_FreeCacheTag(ghost);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{third});
  EXPECT_EQ(third->pTag, ghost);
  EXPECT_EQ(TV_pTagWaitingQueueHead, fourth);
  // fourth is still queued, and TearDown will free it. Emptying the queue keeps a freed request
  // from being left on it.
  TV_pTagWaitingQueueHead = TV_pTagWaitingQueueTail = nullptr;
  TV_FreeCacheTagCount = rest;
}

TEST_F(TagTest, ReadAheadLinesRecordNoHitsForTheReadsThatFindThem) {
  TV_IOC* ahead = Io(0x800, 128, TV_IOC_READ | TV_IOC_READ_AHEAD, TV_CACHE_BUFFERED);
  ASSERT_TRUE(Lock(ahead));
  EXPECT_EQ(ahead->pTag->ReadAheadMark, 1u);
  Release(ahead);
  // Two counters are compared. A read that finds a read-ahead line raises TV_ReadHits but leaves
  // the window's Ones alone.
  const uint32_t ones = TV_ReadHitWindow.Ones, hits = TV_ReadHits;
  TV_IOC* read = Io(0x800, 8);
  ASSERT_TRUE(Lock(read));
  EXPECT_EQ(TV_ReadHitWindow.Ones, ones);
  EXPECT_EQ(TV_ReadHits, hits + 1);
  Release(read);
  // With the mark cleared by hand, the same line counts as an ordinary hit, and Ones goes up by
  // one.
  ahead->pTag->ReadAheadMark = 0;
  TV_IOC* later = Io(0x800, 8);
  ASSERT_TRUE(Lock(later));
  EXPECT_EQ(TV_ReadHitWindow.Ones, ones + 1);
}

TEST_F(TagTest, TheSortedDirtyListDestagesInAscendingLineOrder) {
  TV_DirtyLruMode = 1;
  TV_CacheTag* tags[3];
  const uint64_t lines[3] = {10, 30, 20};
  for (int i = 0; i < 3; i++) {
    tags[i] = TV_FreeCacheTagStack[--TV_FreeCacheTagCount];
    tags[i]->Image.LineLba = lines[i] * 128;
    TV_TagToDirtyLru(tags[i]);
  }
  std::vector<uint64_t> order;
  // From the head the list runs 30, 20, 10. Destaging takes from the tail, which gives the
  // ascending order checked below.
  for (TV_CacheTag* t = TV_DirtyLru.pHead; t; t = t->pLruNext) order.push_back(t->Image.LineLba / 128);
  EXPECT_EQ(order, (std::vector<uint64_t>{30, 20, 10}));
  std::vector<uint64_t> destaged;
  while (TV_CacheTag* t = TV_LruRemoveTail(&TV_DirtyLru)) destaged.push_back(t->Image.LineLba / 128);
  EXPECT_EQ(destaged, (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(TV_DirtyLru.Entries, 0u);
  // The hint and the flush cursor point into the list, so they must be null once it is empty.
  // Otherwise they would refer to tags that go back on the free stack.
  EXPECT_EQ(TV_DirtyLru.pHint, nullptr);
  EXPECT_EQ(TV_DirtyLru.pFlushCursor, nullptr);
  for (TV_CacheTag* t : tags) TV_PushFreeCacheTag(t);
}

// ---- Cache policy -----------------------------------------------------------------------------------

struct PolicyCase {
  const char* name;
  uint32_t level, elements, state, cacheSetting, battery;
  uint32_t flags, flags2;
  uint32_t inOrder, aligned, cachedStartsAt;
  uint32_t cacheFlags, copies, children, result;
};

TEST_F(TagTest, ThePolicyChoosesCacheModeCopiesAndChildren) {
  const uint32_t R = TV_IOC_READ, W = TV_IOC_WRITE, WB = TV_CACHE_WRITE_BACK, RC = TV_CACHE_READ;
  // The parity rows use TV_LEVEL_STRIPED with three elements. The plain striping row is
  // TV_LEVEL_MIRRORED with one element, which is why it expects one copy.
  const uint32_t M = TV_LEVEL_MIRRORED, P = TV_LEVEL_STRIPED, N = TV_LD_NORMAL, C = TV_LD_CRITICAL;
  // The child count follows from the mode: a direct write to a two-way mirror needs 2 children,
  // one for each copy, while reads and buffered writes need 1. So losing the battery turns the
  // write-back row from buffered with 1 child into direct with 2.
  const PolicyCase cases[] = {
      {"mirror read", M, 2, N, 0, 0, R, 0, 0, 1, 0, TV_CACHE_DIRECT, 2, 1, N},
      {"mirror write goes to every copy", M, 2, N, 0, 0, W, 0, 0, 1, 0, TV_CACHE_DIRECT, 2, 2, N},
      {"write-back with a good battery", M, 2, N, WB, 1, W, 0, 0, 1, 0, WB | TV_CACHE_BUFFERED, 2, 1, N},
      {"write-back without a battery", M, 2, N, WB, 0, W, 0, 0, 1, 0, TV_CACHE_DIRECT, 2, 2, N},
      {"read cache", M, 2, N, RC, 0, R, 0, 0, 1, 0, RC | TV_CACHE_BUFFERED, 2, 1, N},
      {"read cache below the cached start", M, 2, N, RC, 0, R, 0, 0, 1, 1000, TV_CACHE_DIRECT, 2, 1, N},
      {"a read of a critical array", M, 2, C, 0, 0, R, 0, 0, 1, 1000, TV_CACHE_BUFFERED, 2, 1, C},
      {"a parity write", P, 3, N, 0, 0, W, 0, 0, 1, 0, TV_CACHE_BUFFERED, 3, 1, N},
      {"a parity read", P, 3, N, 0, 0, R, 0, 0, 1, 0, TV_CACHE_DIRECT, 3, 1, N},
      {"a read-ahead", M, 2, N, 0, 0, R | TV_IOC_READ_AHEAD, 0, 0, 1, 0, TV_CACHE_BUFFERED, 2, 1, N},
      {"a task's own IO of a critical array", M, 2, C, 0, 0, R, 0x8000, 0, 1, 0, TV_CACHE_DIRECT, 2, 1, C},
      {"in-order transfers", M, 2, N, 0, 0, R, 0, 1, 1, 0, TV_CACHE_BUFFERED | TV_CACHE_IN_ORDER, 2, 1, N},
      {"aligned IO off", M, 1, N, 0, 0, W, 0, 0, 0, 0, TV_CACHE_BUFFERED, 1, 1, N},
      {"striping", M, 1, N, 0, 0, W, 0, 0, 1, 0, TV_CACHE_DIRECT, 1, 1, N},
      {"an offline array", M, 2, TV_LD_OFFLINE, 0, 0, R, 0, 0, 1, 0, 0, 0, 0, TV_LD_OFFLINE},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* array = MakeArray(1, c.level, 1, c.elements);
    array->State = c.state;
    array->CacheSetting = c.cacheSetting;
    TV_BatteryIsOk = c.battery;
    host.services.InOrderTransfers = c.inOrder;
    host.services.AlignedIoPolicy = c.aligned;
    // Every request in the table starts at sector 64, so a start of 1000 puts it below the cached
    // range and 0 puts it inside. The critical-array read stays buffered even with 1000.
    TV_CachedStartsAt = c.cachedStartsAt;
    TV_IOC* ioc = Io(64, 8, c.flags, 0);
    // The policy finds the array by Handle and stores it in pLd. Handle 9, used after the loop,
    // has no array and is answered as offline.
    ioc->Handle = 1;
    ioc->Flags2 = c.flags2;
    EXPECT_EQ(TV_SetIoCachePolicy(ioc), c.result);
    // An offline array is judged by its return value alone, so the zeros in that row are
    // placeholders.
    if (c.result == TV_LD_OFFLINE) continue;
    EXPECT_EQ(ioc->pLd, array);
    EXPECT_EQ(ioc->CacheFlags, c.cacheFlags);
    EXPECT_EQ(ioc->CopyCount, c.copies);
    EXPECT_EQ(ioc->ChildrenPerPiece, c.children);
  }
  TV_IOC* noArray = Io(0, 8);
  noArray->Handle = 9;
  EXPECT_EQ(TV_SetIoCachePolicy(noArray), TV_LD_OFFLINE);
  TV_BatteryIsOk = 0;
  TV_CachedStartsAt = 0;
  host.services.InOrderTransfers = 0;
  host.services.AlignedIoPolicy = 1;
}

TEST_F(TagTest, MisalignedHostDataTurnsDirectTransfersOff) {
  MakeArray(1, TV_LEVEL_MIRRORED, 1, 2);
  // The 8-byte alignment makes SgOffset the sole cause of misalignment: data plus 4 is not a
  // multiple of 8.
  alignas(8) uint8_t data[64];
  TV_SglSegment list{};
  list.EntryCount = 1;
  list.Entries[0] = {reinterpret_cast<uint64_t>(data), sizeof(data), 0};
  TV_IOC* misaligned = Io(0, 8);
  misaligned->Handle = 1;
  misaligned->pSgSegment = &list;
  misaligned->SgOffset = 4;
  TV_SetIoCachePolicy(misaligned);
  EXPECT_EQ(misaligned->CacheFlags, TV_CACHE_BUFFERED);
  // One misaligned request switches the policy off for the whole host, so the aligned request that
  // follows is buffered too.
  EXPECT_EQ(host.services.AlignedIoPolicy, 0u);
  TV_IOC* aligned = Io(0, 8);
  aligned->Handle = 1;
  aligned->pSgSegment = &list;
  TV_SetIoCachePolicy(aligned);
  EXPECT_EQ(aligned->CacheFlags, TV_CACHE_BUFFERED) << "until a rescan turns them on again";
  host.services.AlignedIoPolicy = 1;
}

// ---- Where a piece leaves its tag --------------------------------------------------------------------

struct PlacementCase {
  const char* name;
  uint32_t placement;
  bool dirty, tagWaiter, bufferWaiter, nvme, internal;
  TV_Lru* list;   // null: the tag was freed
  bool buffers;   // the tag keeps its buffer
};

TEST_F(TagTest, APieceEndPutsItsTagWhereTheLinesContentsBelong) {
  // Rows go from strongest to weakest condition. Dirty data stays on the Dirty list even with both
  // kinds of waiter, since it must not be dropped. A tag waiter needs the tag itself, so the tag
  // is freed, while a buffer waiter needs only memory, so the line stays known on the Ghost list
  // without its buffer.
  const PlacementCase cases[] = {
      {"write-back", TV_PLACE_WRITE_BACK, true, false, false, false, false, &TV_DirtyLru, true},
      {"buffered read of a dirty line", TV_PLACE_BUFFERED_READ, true, true, true, false, false, &TV_DirtyLru, true},
      {"buffered read, tag waiters", TV_PLACE_BUFFERED_READ, false, true, true, false, false, nullptr, false},
      {"buffered read, buffer waiters", TV_PLACE_BUFFERED_READ, false, false, true, false, false, &TV_GhostLru, false},
      {"buffered read", TV_PLACE_BUFFERED_READ, false, false, false, false, false, &TV_CleanLru, true},
      {"write-through, NVMe members", TV_PLACE_WRITE_THROUGH, false, false, false, true, false, nullptr, false},
      {"write-through, tag waiters", TV_PLACE_WRITE_THROUGH, false, true, false, false, false, nullptr, false},
      {"write-through, buffer waiters", TV_PLACE_WRITE_THROUGH, false, false, true, false, false, &TV_GhostLru, false},
      {"write-through", TV_PLACE_WRITE_THROUGH, false, false, false, false, false, &TV_CleanLru, true},
      {"unbuffered, NVMe members", TV_PLACE_UNBUFFERED, false, false, false, true, false, nullptr, false},
      {"unbuffered, tag waiters", TV_PLACE_UNBUFFERED, false, true, false, false, false, nullptr, false},
      {"unbuffered, internal request", TV_PLACE_UNBUFFERED, false, false, false, false, true, nullptr, false},
      {"unbuffered", TV_PLACE_UNBUFFERED, false, false, false, false, false, &TV_GhostLru, false},
  };
  TV_CoreLogicalDevice* array = MakeArray(1, TV_LEVEL_MIRRORED, 1, 2);
  uint64_t line = 0;
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetNVMeMembers(array, c.nvme);
    line += 128;
    TV_IOC* leader = Io(line, 8, TV_IOC_READ, TV_CACHE_BUFFERED);
    leader->Flags2 = c.internal ? 0x800u : 0;
    ASSERT_TRUE(Lock(leader));
    // The tag is remembered here because placement clears the leader's pTag.
    TV_CacheTag* tag = leader->pTag;
    tag->Image.BufferAddress[0] = TV_CacheBufferStack[--TV_CacheBufferCount];
    tag->ValidMask[0] = 0xFFFFFFFFu;
    tag->Image.DirtyMask[0] = c.dirty ? 0xFFu : 0;
    // A request that wants a tag of its own, and one that wants more buffers than there are.
    TV_IOC* tagWaiter = Io(0x100000 + line, 8);
    TV_IOC* bufferWaiter = Io(0, 0);
    if (c.tagWaiter) {
      // The waiter is queued by hand because free tags remain on the stack, and Lock would grant
      // it at once.
      tagWaiter->pTagNext = nullptr;
      TV_pTagWaitingQueueHead = TV_pTagWaitingQueueTail = tagWaiter;
    }
    if (c.bufferWaiter) {
      bufferWaiter->pWaitNext = nullptr;
      bufferWaiter->pWaitSgl = &bufferWaiter->SgList;
      // No release can satisfy this many buffers, so the waiter only signals demand and stays
      // queued until the test removes it.
      bufferWaiter->WaitBuffers = 1u << 30;
      pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = bufferWaiter;
    }
    g_ran.clear();
    TV_PlaceTagAtPieceEnd(leader, c.placement);
    TV_RunCallbackReadyQueue();
    pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = nullptr;
    EXPECT_EQ(leader->pTag, nullptr);
    // Compared with the leader and not with null, because a freed tag may already belong to
    // tagWaiter.
    EXPECT_NE(tag->pHolder, leader);
    if (c.list) {
      EXPECT_EQ(tag->pLru, c.list);
      // The lookup goes by device key and LBA, so it still works for a leader that no longer has a
      // tag.
      EXPECT_EQ(TV_TagLookup(leader), tag);
    } else {
      EXPECT_EQ(TV_TagLookup(leader), nullptr) << "unhashed";
    }
    EXPECT_EQ(tag->Image.BufferAddress[0] != 0, c.buffers);
    if (c.tagWaiter && !c.list) {
      EXPECT_EQ(g_ran, std::vector<TV_IOC*>{tagWaiter}) << "the freed tag goes to the request that waits";
      TV_TagReleaseLock(tagWaiter);
    }
    // In the dirty row no tag was freed and tagWaiter is still queued, so the queue is emptied
    // before the next case.
    TV_pTagWaitingQueueHead = TV_pTagWaitingQueueTail = nullptr;
  }
  SetNVMeMembers(array, false);
}

}  // namespace
}  // namespace tvtest
