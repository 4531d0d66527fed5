// The XOR engine and the list compare against a byte-wise reference over chained lists whose
// entries are separate heap blocks (a read past an entry trips the address sanitizer), and the
// calling convention of the services and of the NVMe path's XOR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tv/parity.h"

namespace {

// A chained list of entries with the given lengths, each entry a heap block of its own, some
// starting at odd addresses.
struct List {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<uint8_t*> data;
  std::vector<uint32_t> lengths;
  std::vector<std::unique_ptr<TV_SglSegment>> segments;

  List(const std::vector<uint32_t>& entryLengths, uint32_t misalign = 0) : lengths(entryLengths) {
    for (size_t i = 0; i < lengths.size(); i++) {
      const uint32_t skew = (misalign * (uint32_t)(i + 1)) % 16;
      blocks.emplace_back(new uint8_t[lengths[i] + skew]);
      data.push_back(blocks.back().get() + skew);  // the entry still ends where its block ends
      if (i % TV_SGL_ENTRIES == 0) {
        segments.push_back(std::make_unique<TV_SglSegment>());
        if (segments.size() > 1) segments[segments.size() - 2]->pNext = segments.back().get();
      }
      TV_SglSegment* segment = segments.back().get();
      segment->Entries[i % TV_SGL_ENTRIES] = {reinterpret_cast<uint64_t>(data[i]), lengths[i], 0};
      segment->EntryCount++;
    }
  }
  TV_SglSegment* Head() { return segments.empty() ? nullptr : segments[0].get(); }

  // The k-th byte of a walk from (entry, offset).
  uint8_t& At(uint32_t entry, uint64_t offset, uint64_t k) {
    k += offset;
    while (k >= lengths[entry]) k -= lengths[entry++];
    return data[entry][k];
  }
  std::vector<uint8_t> Walk(uint32_t entry, uint32_t offset, uint64_t bytes) {
    std::vector<uint8_t> out;
    out.reserve(bytes);
    for (uint64_t skip = offset; out.size() < bytes; entry++, skip = 0) {
      const uint64_t take = std::min<uint64_t>(lengths[entry] - std::min<uint64_t>(skip, lengths[entry]),
                                               bytes - out.size());
      out.insert(out.end(), data[entry] + skip, data[entry] + skip + take);
    }
    return out;
  }
  // Where a walk from (entry, offset) begins in the snapshot: entries follow each other there.
  uint64_t Position(uint32_t entry, uint32_t offset) const {
    uint64_t at = offset;
    for (uint32_t i = 0; i < entry; i++) at += lengths[i];
    return at;
  }
  // Every byte of every entry, to see what a call changed.
  std::vector<uint8_t> Snapshot() const {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < data.size(); i++) out.insert(out.end(), data[i], data[i] + lengths[i]);
    return out;
  }
  void Fill(std::mt19937& rng) {
    uint64_t x = rng() | 1;
    for (size_t i = 0; i < data.size(); i++) {
      for (uint32_t b = 0; b < lengths[i]; b += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(data[i] + b, &x, std::min<uint32_t>(8, lengths[i] - b));
      }
    }
  }
};

uint32_t g_calls;
void CountCall(TV_IOC*) { g_calls++; }

struct Request {
  alignas(16) TV_IOC ioc{};
  std::vector<TV_SglSegment*> lists;
  Request(uint32_t sectors, bool is4K) {
    ioc.Flags = is4K ? TV_IOC_4K : 0;
    ioc.SgOp.SectorCount = sectors;
    ioc.pCallArgs = &ioc.SgOp;
    ioc.Callback = CountCall;
  }
  void Sources(const std::vector<List*>& sources) {
    lists.clear();
    for (List* l : sources) lists.push_back(l->Head());
    ioc.SgOp.ppSources = lists.data();
    ioc.SgOp.SourceCount = (uint32_t)lists.size();
  }
  // Runs one service; it must call the continuation exactly once.
  uint32_t Run(void (*service)(TV_IOC*)) {
    g_calls = 0;
    service(&ioc);
    EXPECT_EQ(g_calls, 1u);
    return ioc.Status;
  }
};

// Entry lengths that hold at least `bytes` from (start, offset): random entries before the start,
// a start entry longer than the offset, then random entries.
std::vector<uint32_t> RandomLengths(std::mt19937& rng, uint32_t start, uint32_t offset, uint64_t bytes, bool odd) {
  static const uint32_t kShapes[] = {0, 64, 512, 1024, 1536, 4096, 8192, 16384};
  auto pick = [&] {
    if (odd && rng() % 3 == 0) return 1 + (uint32_t)(rng() % 3000);
    const uint32_t shape = kShapes[rng() % 8];
    return shape ? shape : 64 * (uint32_t)(rng() % 100);
  };
  std::vector<uint32_t> lengths;
  for (uint32_t i = 0; i < start; i++) lengths.push_back(64 * (uint32_t)(rng() % 9));  // passed over: kept short
  lengths.push_back(offset + 64 * (1 + (uint32_t)(rng() % 64)));
  uint64_t held = lengths.back() - offset;
  while (held < bytes) {
    lengths.push_back(pick());
    held += lengths.back();
  }
  if (rng() % 4 == 0) lengths.push_back(pick());  // sometimes more than the walk needs
  return lengths;
}

struct XorRound {
  bool is4K;
  uint32_t sectors, sources, start, offset, mode;
  bool odd;  // entry lengths that are not multiples of 64
  std::vector<std::unique_ptr<List>> lists;  // [0] the destination
};

XorRound MakeRound(std::mt19937& rng, uint32_t sources, uint32_t mode) {
  XorRound r{};
  r.is4K = rng() % 3 == 0;
  r.sectors = 1 + (uint32_t)(rng() % (r.is4K ? 8 : 40));
  r.sources = sources;
  r.start = (uint32_t)(rng() % TV_SGL_ENTRIES);  // from entry 15 or 16 on the walk soon crosses a segment
  r.offset = rng() % 2 ? 0 : 64 * (uint32_t)(rng() % 16);
  r.mode = mode;
  r.odd = rng() % 4 == 0;
  const uint64_t bytes = (uint64_t)r.sectors * (r.is4K ? 4096 : 512);
  for (uint32_t i = 0; i <= sources; i++) {
    r.lists.push_back(std::make_unique<List>(RandomLengths(rng, r.start, r.offset, bytes, r.odd), rng() % 16));
    r.lists.back()->Fill(rng);
  }
  return r;
}

TEST(XorEngine, BothFormsEqualAByteWiseXorOverRandomChainedLists) {
  std::mt19937 rng(28);
  for (uint32_t round = 0; round < 80; round++) {
    static const uint32_t kCounts[] = {1, 2, 15, 16, 17, 31, 32, 33, 40};
    const uint32_t sources = round < 9 ? kCounts[round] : 1 + (uint32_t)(rng() % 40);
    static const uint32_t kModes[] = {0, TV_SGOP_OVERWRITE, TV_SGOP_COMPARE};
    const uint32_t mode = kModes[round % 3];
    XorRound r = MakeRound(rng, sources, mode);
    const bool direct = round % 4 < 2;
    SCOPED_TRACE(testing::Message() << "round " << round << " sources " << sources << " mode " << mode << " 4K "
                                    << r.is4K << " sectors " << r.sectors << " start " << r.start << "+"
                                    << r.offset << (r.odd ? " odd lengths" : "") << (direct ? " direct" : ""));
    const uint64_t bytes = (uint64_t)r.sectors * (r.is4K ? 4096 : 512);
    List& destination = *r.lists[0];
    std::vector<uint8_t> expected = mode == TV_SGOP_OVERWRITE ? std::vector<uint8_t>(bytes, 0)
                                                              : destination.Walk(r.start, r.offset, bytes);
    std::vector<List*> sourceLists;
    for (uint32_t s = 1; s <= sources; s++) sourceLists.push_back(r.lists[s].get());
    if (mode == TV_SGOP_COMPARE) expected.assign(bytes, 0);
    for (List* l : sourceLists) {
      std::vector<uint8_t> walk = l->Walk(r.start, r.offset, bytes);
      for (uint64_t k = 0; k < bytes; k++) expected[k] ^= walk[k];
    }
    // A compare checks a destination that holds the XOR of the sources, or one byte off it.
    uint32_t status = TV_STATUS_SUCCESS;
    if (mode == TV_SGOP_COMPARE) {
      for (uint64_t k = 0; k < bytes; k++) destination.At(r.start, r.offset, k) = expected[k];
      expected.assign(bytes, 0);
      if (rng() % 2) {
        r.lists[rng() % (sources + 1)]->At(r.start, r.offset, rng() % bytes) ^= 4;
        status = TV_STATUS_XOR_MISMATCH;
      }
    }
    std::vector<uint8_t> untouched = destination.Snapshot();
    const uint64_t at = destination.Position(r.start, r.offset);
    Request request(r.sectors, r.is4K);
    request.ioc.SgOp.pDestination = destination.Head();
    request.ioc.SgOp.DestinationIndex = r.start;
    request.ioc.SgOp.DestinationOffset = r.offset;
    request.ioc.SgOp.Mode = mode;
    request.Sources(sourceLists);
    ASSERT_EQ(request.Run(direct ? TVXorSgLists : TVXorSgListsService), status);
    // After a difference the walk's bytes are partly left as they were; only those outside it count.
    if (status != TV_STATUS_SUCCESS) expected = destination.Walk(r.start, r.offset, bytes);
    std::copy(expected.begin(), expected.end(), untouched.begin() + (ptrdiff_t)at);
    ASSERT_EQ(destination.Snapshot(), untouched) << "the walk's bytes are the result, the others unchanged";
  }
}

// A stripe of `sources` data lists and a parity list, all of 4 KiB entries, whose parity is the XOR
// of the data: a compare (mode 2) of it must come out zero.
struct Stripe {
  std::vector<std::unique_ptr<List>> data;
  List parity;
  Stripe(uint32_t sources, uint32_t entries, std::mt19937& rng) : parity(std::vector<uint32_t>(entries, 4096), 3) {
    std::vector<uint8_t> sum(entries * 4096u, 0);
    for (uint32_t s = 0; s < sources; s++) {
      data.push_back(std::make_unique<List>(std::vector<uint32_t>(entries, 4096), s));
      data.back()->Fill(rng);
      std::vector<uint8_t> walk = data.back()->Walk(0, 0, sum.size());
      for (size_t k = 0; k < sum.size(); k++) sum[k] ^= walk[k];
    }
    for (size_t k = 0; k < sum.size(); k++) parity.At(0, 0, k) = sum[k];
  }
  std::vector<List*> Sources() {
    std::vector<List*> out;
    for (auto& d : data) out.push_back(d.get());
    return out;
  }
};

struct CompareCase {
  const char* name;
  uint32_t sources;
  int differing;    // data list given one differing byte, -1 none
  uint32_t at;      // that byte's place in the walk
  uint32_t status;
};

TEST(XorEngine, ACompareLeavesZerosWhereTheStripeIsConsistentAndGoesOnPastADifference) {
  const CompareCase cases[] = {
      {"consistent stripe", 5, -1, 0, TV_STATUS_SUCCESS},
      {"a byte of data unit 3 differs in the second entry", 5, 3, 5000, TV_STATUS_XOR_MISMATCH},
      {"the first byte differs", 2, 0, 0, TV_STATUS_XOR_MISMATCH},
      {"the last byte differs", 16, 15, 3 * 4096 - 1, TV_STATUS_XOR_MISMATCH},
      {"20 sources compare in their second group", 20, -1, 0, TV_STATUS_SUCCESS},
      {"20 sources, a byte differs in the first group", 20, 2, 4100, TV_STATUS_XOR_MISMATCH},
      {"20 sources, a byte differs in the comparing group", 20, 18, 9000, TV_STATUS_XOR_MISMATCH},
  };
  std::mt19937 rng(32);
  for (const CompareCase& c : cases) {
    for (bool direct : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (direct ? ", direct" : ", service"));
      Stripe stripe(c.sources, 3, rng);
      const std::vector<uint8_t> parity = stripe.parity.Snapshot();
      if (c.differing >= 0) stripe.data[c.differing]->At(0, 0, c.at) ^= 0x10;
      // What the destination holds where the comparing group stops: the parity with the earlier
      // groups folded in.
      std::vector<uint8_t> folded = parity;
      for (uint32_t s = 0; c.sources > 16 && s < 16; s++) {
        std::vector<uint8_t> walk = stripe.data[s]->Walk(0, 0, folded.size());
        for (size_t k = 0; k < folded.size(); k++) folded[k] ^= walk[k];
      }
      Request request(24, false);
      request.ioc.SgOp.pDestination = stripe.parity.Head();
      request.ioc.SgOp.Mode = TV_SGOP_COMPARE;
      request.Sources(stripe.Sources());
      EXPECT_EQ(request.Run(direct ? TVXorSgLists : TVXorSgListsService), c.status);
      // Zero everywhere but from the differing block to the end of its 4 KiB chunk, which the
      // compare leaves as the earlier groups made it.
      std::vector<uint8_t> expected(parity.size(), 0);
      if (c.differing >= 0) {
        const size_t from = c.at & ~63u, to = (c.at & ~4095u) + 4096;
        std::copy(folded.begin() + (ptrdiff_t)from, folded.begin() + (ptrdiff_t)to, expected.begin() + (ptrdiff_t)from);
      }
      EXPECT_EQ(stripe.parity.Snapshot(), expected);
    }
  }
}

TEST(XorEngine, OverwriteAndCompareTogetherCheckThatTheSourcesAloneXorToZero) {
  std::mt19937 rng(3);
  Stripe stripe(6, 2, rng);
  std::vector<List*> sources = stripe.Sources();
  sources.push_back(&stripe.parity);  // data and parity together XOR to zero
  List destination(std::vector<uint32_t>{8192});
  destination.Fill(rng);
  Request request(16, false);
  request.ioc.SgOp.pDestination = destination.Head();
  request.ioc.SgOp.Mode = TV_SGOP_OVERWRITE | TV_SGOP_COMPARE;
  request.Sources(sources);
  EXPECT_EQ(request.Run(TVXorSgListsService), TV_STATUS_SUCCESS);
  EXPECT_EQ(destination.Snapshot(), std::vector<uint8_t>(8192, 0)) << "the destination's bytes are not read";
  stripe.parity.At(0, 0, 100) ^= 1;
  EXPECT_EQ(request.Run(TVXorSgListsService), TV_STATUS_XOR_MISMATCH);
}

// ---- List compare ---------------------------------------------------------------------------------

struct ListCompareCase {
  const char* name;
  std::vector<std::vector<uint32_t>> cuts;  // entry lengths of each list
  uint32_t offset, sectors;
  bool is4K;
  std::vector<std::pair<int, uint32_t>> flips;  // (list, byte of the walk) made to differ
  uint32_t status;
  uint16_t sector;
};

TEST(ListCompare, ReportsTheFirstDifferingSectorOfThePairsInOrder) {
  const std::vector<uint32_t> k4(8, 4096), k16(2, 16384), odd = {1536, 2560, 512, 8192, 8192, 8192, 8192};
  const uint16_t untouched = 0xBEEF;
  const ListCompareCase cases[] = {
      {"equal lists cut apart", {k4, k16, odd}, 0, 48, false, {}, TV_STATUS_SUCCESS, untouched},
      {"list 2 differs from list 1 in sector 5", {k4, k16, odd}, 0, 48, false, {{2, 5 * 512 + 17}},
       TV_STATUS_COMPARE_MISMATCH, 5},
      {"only the last byte of sector 9 differs", {k16, k4}, 0, 48, false, {{1, 10 * 512 - 1}},
       TV_STATUS_COMPARE_MISMATCH, 9},
      {"the first pair's difference is reported, not an earlier one of the second", {k4, k4, k4}, 0, 48, false,
       {{1, 7 * 512}, {2, 2 * 512}}, TV_STATUS_COMPARE_MISMATCH, 7},
      {"counted from the offset into entry 0", {k4, odd}, 1024, 40, false, {{0, 3 * 512 + 5}},
       TV_STATUS_COMPARE_MISMATCH, 3},
      {"4K sectors", {k16, k4}, 0, 8, true, {{0, 2 * 4096 + 4095}}, TV_STATUS_COMPARE_MISMATCH, 2},
      {"a difference past the compared sectors is not looked at", {k4, k4}, 0, 8, false, {{1, 8 * 512}},
       TV_STATUS_SUCCESS, untouched},
      {"one list compares nothing", {k4}, 0, 8, false, {}, TV_STATUS_SUCCESS, untouched},
  };
  std::mt19937 rng(33);
  for (const ListCompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<List>> lists;
    std::vector<List*> raw;
    std::vector<uint8_t> content(160 * 1024);
    for (auto& b : content) b = (uint8_t)rng();
    for (size_t i = 0; i < c.cuts.size(); i++) {
      lists.push_back(std::make_unique<List>(c.cuts[i], (uint32_t)i * 5));  // some sectors at odd addresses
      uint64_t total = 0;
      for (uint32_t l : c.cuts[i]) total += l;
      for (uint64_t k = 0; k < total; k++) lists.back()->At(0, 0, k) = content[k];
      raw.push_back(lists.back().get());
    }
    for (auto [list, at] : c.flips) lists[list]->At(0, c.offset, at) ^= 0x80;
    Request request(c.sectors, c.is4K);
    request.ioc.SgOp.DestinationOffset = c.offset;
    request.ioc.WantedIocs = untouched;
    request.Sources(raw);
    EXPECT_EQ(request.Run(TVCompareSgListsService), c.status);
    EXPECT_EQ(request.ioc.WantedIocs, c.sector);
  }
}

TEST(ListCompare, EqualsAByteWiseCompareOverRandomLists) {
  std::mt19937 rng(34);
  for (uint32_t round = 0; round < 60; round++) {
    const bool is4K = rng() % 3 == 0;
    const uint32_t sectorBytes = is4K ? 4096 : 512;
    const uint32_t sectors = 1 + (uint32_t)(rng() % (is4K ? 6 : 40));
    const uint32_t count = 2 + (uint32_t)(rng() % 5);
    const uint32_t offset = sectorBytes * (uint32_t)(rng() % 3);
    const uint64_t bytes = (uint64_t)sectors * sectorBytes;
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<uint8_t> content(offset + bytes);
    for (auto& b : content) b = (uint8_t)rng();
    std::vector<std::unique_ptr<List>> lists;
    std::vector<List*> raw;
    for (uint32_t i = 0; i < count; i++) {
      // Whole sectors per entry, cut differently in every list.
      std::vector<uint32_t> cut = {offset + sectorBytes * (1 + (uint32_t)(rng() % 4))};
      for (uint64_t held = cut[0]; held < offset + bytes; held += cut.back())
        cut.push_back(sectorBytes * (uint32_t)(rng() % 9));
      lists.push_back(std::make_unique<List>(cut, (uint32_t)(rng() % 16)));
      for (uint64_t k = 0; k < offset + bytes; k++) lists.back()->At(0, 0, k) = content[k];
      raw.push_back(lists.back().get());
    }
    for (uint32_t f = (uint32_t)(rng() % 3); f; f--) lists[rng() % count]->At(0, offset, rng() % bytes) ^= 1;
    uint32_t status = TV_STATUS_SUCCESS;
    uint16_t sector = 0;
    for (uint32_t i = 1; i < count && status == TV_STATUS_SUCCESS; i++) {
      const std::vector<uint8_t> a = lists[i - 1]->Walk(0, offset, bytes), b = lists[i]->Walk(0, offset, bytes);
      const auto difference = std::mismatch(a.begin(), a.end(), b.begin());
      if (difference.first != a.end()) {
        status = TV_STATUS_COMPARE_MISMATCH;
        sector = (uint16_t)((difference.first - a.begin()) / sectorBytes);
      }
    }
    Request request(sectors, is4K);
    request.ioc.SgOp.DestinationOffset = offset;
    request.Sources(raw);
    ASSERT_EQ(request.Run(TVCompareSgListsService), status);
    if (status != TV_STATUS_SUCCESS) {
      ASSERT_EQ(request.ioc.WantedIocs, sector);
    }
  }
}

// ---- Bad input ------------------------------------------------------------------------------------

struct BadCase {
  const char* name;
  std::vector<uint32_t> destination, source;  // the second source; the first always holds 8 KiB
  uint32_t sectors, start, sources;
  int nullPart;  // 0 none, 1 the destination, 2 the source array, 3 the second source, 4 an entry's memory
  uint32_t status;
};

TEST(SgServices, BadRequestsGetAStatusAndNeitherReadNorWritePastTheirLists) {
  const std::vector<uint32_t> k8 = {4096, 4096};
  const BadCase cases[] = {
      {"no destination list", k8, k8, 16, 0, 2, 1, TV_STATUS_UNAVAILABLE},
      {"no source array", k8, k8, 16, 0, 2, 2, TV_STATUS_UNAVAILABLE},
      {"a missing source list", k8, k8, 16, 0, 2, 3, TV_STATUS_UNAVAILABLE},
      {"an entry without memory", k8, k8, 16, 0, 2, 4, TV_STATUS_UNAVAILABLE},
      {"the destination ends before the count", {4096, 2048}, k8, 16, 0, 2, 0, TV_STATUS_UNAVAILABLE},
      {"a source ends before the count", k8, {4096, 4032}, 16, 0, 2, 0, TV_STATUS_UNAVAILABLE},
      {"a source of empty entries", k8, {0, 0, 0}, 1, 0, 2, 0, TV_STATUS_UNAVAILABLE},
      {"a start entry past a segment", k8, k8, 1, TV_SGL_ENTRIES, 2, 0, TV_STATUS_UNAVAILABLE},
      {"no sectors", k8, k8, 0, 0, 2, 0, TV_STATUS_SUCCESS},
      {"no sources", k8, k8, 16, 0, 0, 2, TV_STATUS_SUCCESS},
  };
  std::mt19937 rng(25);
  for (const BadCase& c : cases) {
    for (void (*service)(TV_IOC*) : {TVXorSgListsService, TVXorSgLists, TVCompareSgListsService}) {
      const bool isCompare = service == TVCompareSgListsService;
      SCOPED_TRACE(testing::Message() << c.name << (isCompare ? ", list compare" : ", XOR"));
      if (isCompare && (c.nullPart == 1 || c.start)) continue;  // the compare has no destination and starts in entry 0
      List destination(c.destination), first(k8), second(c.source);
      for (List* l : {&destination, &first, &second}) l->Fill(rng);
      if (c.nullPart == 4) second.Head()->Entries[1].Address = 0;
      std::vector<uint8_t> before[3] = {destination.Snapshot(), first.Snapshot(), second.Snapshot()};
      Request request(c.sectors, false);
      request.ioc.SgOp.pDestination = c.nullPart == 1 ? nullptr : destination.Head();
      request.ioc.SgOp.DestinationIndex = c.start;
      request.ioc.SgOp.Mode = TV_SGOP_OVERWRITE;
      request.ioc.WantedIocs = 0xBEEF;
      // The compare checks the destination's list against the others.
      std::vector<List*> lists = isCompare ? std::vector<List*>{&destination, &first, &second}
                                           : std::vector<List*>{&first, &second};
      request.Sources(lists);
      if (c.nullPart == 3) request.lists[1] = nullptr;
      if (c.nullPart == 2) request.ioc.SgOp.ppSources = nullptr;
      request.ioc.SgOp.SourceCount = c.sources ? (uint32_t)lists.size() : 0;
      EXPECT_EQ(request.Run(service), c.status);
      EXPECT_EQ(request.ioc.WantedIocs, 0xBEEF);
      EXPECT_EQ(destination.Snapshot(), before[0]) << "nothing is written";
      EXPECT_EQ(first.Snapshot(), before[1]);
      EXPECT_EQ(second.Snapshot(), before[2]);
    }
  }
}

// ---- The NVMe path's XOR ------------------------------------------------------------------------------

TEST(XorEngine, TheNVMePathsXorBuildsInTheIocsBlockAndHandsTheCallerItsStepBack) {
  std::mt19937 rng(7);
  List destination(std::vector<uint32_t>{16384}, 1), a({4096, 4096, 8192}), b({16384}), c({1024, 15360});
  for (List* l : {&destination, &a, &b, &c}) l->Fill(rng);
  const std::vector<uint8_t> sources[3] = {a.Snapshot(), b.Snapshot(), c.Snapshot()};
  TV_SglSegment* lists[3] = {a.Head(), b.Head(), c.Head()};
  memset(TVXorBlockScratch, 0x5A, sizeof TVXorBlockScratch);
  alignas(16) TV_IOC ioc{};
  ioc.Callback = CountCall;
  ioc.pCallArgs = nullptr;
  ioc.SgOp.DestinationIndex = 9;  // stale values the call replaces
  g_calls = 0;
  TV_XorListNVMe(&ioc, destination.Head(), 0x1234, 1024, lists, 3, 28, TV_SGOP_OVERWRITE);
  EXPECT_EQ(g_calls, 0u) << "the caller goes on by itself";
  EXPECT_EQ(ioc.Callback, CountCall);
  EXPECT_EQ(ioc.Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(ioc.pCallArgs, &ioc.SgOp);
  EXPECT_EQ(ioc.SgOp.DestinationIndex, 0u);
  std::vector<uint8_t> expected(28 * 512, 0);
  for (int s = 0; s < 3; s++)
    for (size_t k = 0; k < expected.size(); k++) expected[k] ^= sources[s][1024 + k];
  EXPECT_EQ(destination.Walk(0, 1024, expected.size()), expected);
  EXPECT_EQ(a.Snapshot(), sources[0]) << "sources are only read";
  EXPECT_EQ(b.Snapshot(), sources[1]);
  EXPECT_EQ(c.Snapshot(), sources[2]);
  // The IOC's block holds the last block built; the shared block of the service is left alone.
  EXPECT_EQ(std::vector<uint8_t>(ioc.XorBlock, ioc.XorBlock + 64),
            std::vector<uint8_t>(expected.end() - 64, expected.end()));
  EXPECT_EQ(std::vector<uint8_t>(TVXorBlockScratch, TVXorBlockScratch + 64), std::vector<uint8_t>(64, 0x5A));

  // A compare through the same call: the destination now equals the XOR, so it matches.
  TV_XorListNVMe(&ioc, destination.Head(), 0, 1024, lists, 3, 28, TV_SGOP_COMPARE);
  EXPECT_EQ(ioc.Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(destination.Walk(0, 1024, expected.size()), std::vector<uint8_t>(expected.size(), 0));
  TV_XorListNVMe(&ioc, destination.Head(), 0, 1024, lists, 3, 28, TV_SGOP_COMPARE);
  EXPECT_EQ(ioc.Status, TV_STATUS_XOR_MISMATCH);
  EXPECT_EQ(ioc.Callback, CountCall);
  EXPECT_EQ(g_calls, 0u);
}

}  // namespace
