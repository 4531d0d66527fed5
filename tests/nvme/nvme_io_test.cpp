// The data path: Read, Write and Flush on the disk stores, PRP walking, wild DMA, bad requests.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "nvme_rig.h"

namespace nvme_test {
namespace {
using nvme_client::Command;
using nvme_client::Completion;

class DataPathTest : public testing::TestWithParam<uint32_t> {};

TEST_P(DataPathTest, ReadWriteAndFlushLandAtTheRightOffsets) {
  const uint32_t bs = GetParam();
  Rig rig({}, {Disk{1, 256, bs}});
  rig.Start(1);
  dev::DiskStore& store = rig.store();
  const uint64_t end_lba = store.sectors() - 32768 / bs;

  // 8 KiB at LBA 3 through PRP1 and PRP2 on two pages that are not adjacent.
  dev::DmaBuffer two(3 * 4096);
  Fill(two.data(), 4096, 1);
  Fill(two.data() + 8192, 4096, 2);
  ASSERT_TRUE(rig->Run(1, rig->WriteCmd(1, 3, 8192 / bs, two.physical(), two.physical() + 8192)).ok());
  // 32 KiB ending at the last LBA through a PRP list.
  dev::DmaBuffer big(8 * 4096), list(4096);
  Fill(big.data(), big.size(), 9);
  for (int i = 1; i < 8; ++i) {
    uint64_t entry = big.physical() + 4096 * i;
    memcpy(list.data() + 8 * (i - 1), &entry, 8);
  }
  ASSERT_TRUE(rig->Run(1, rig->WriteCmd(1, end_lba, 32768 / bs, big.physical(), list.physical())).ok());

  std::vector<uint8_t> media(8192);
  store.Peek(3, 8192 / bs, media.data());
  EXPECT_EQ(memcmp(media.data(), two.data(), 4096), 0);
  EXPECT_EQ(memcmp(media.data() + 4096, two.data() + 8192, 4096), 0);
  std::vector<uint8_t> around(bs, 0xEE);
  store.Peek(2, 1, around.data());
  EXPECT_TRUE(std::all_of(around.begin(), around.end(), [](uint8_t b) { return b == 0; }));
  store.Peek(3 + 8192 / bs, 1, around.data());
  EXPECT_TRUE(std::all_of(around.begin(), around.end(), [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> tail(32768);
  store.Peek(end_lba, 32768 / bs, tail.data());
  EXPECT_EQ(memcmp(tail.data(), big.data(), tail.size()), 0);

  // Read back through the list into fresh memory.
  memset(big.data(), 0, big.size());
  ASSERT_TRUE(rig->Run(1, rig->ReadCmd(1, end_lba, 32768 / bs, big.physical(), list.physical())).ok());
  EXPECT_EQ(memcmp(tail.data(), big.data(), tail.size()), 0);
  EXPECT_EQ(rig.controller().counters().bytes_written, 8192u + 32768u);
  EXPECT_EQ(rig.controller().counters().bytes_read, 32768u);

  // The volatile cache holds the writes until a Flush; FUA goes straight to the media.
  EXPECT_GT(store.CachedSectors(), 0u);
  Command flush{nvme_client::kFlush};
  flush.nsid = 1;
  ASSERT_TRUE(rig->Run(1, flush).ok());
  EXPECT_EQ(store.CachedSectors(), 0u);
  Command fua = rig->WriteCmd(1, 0, 4096 / bs, two.physical());
  fua.cdw12 |= 1u << 30;
  ASSERT_TRUE(rig->Run(1, fua).ok());
  EXPECT_EQ(store.CachedSectors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, DataPathTest, testing::Values(512u, 4096u));

struct PrpCase {
  const char* name;
  uint32_t offset;       // of PRP1 in its page
  uint32_t bytes;
  uint32_t list_offset;  // where the PRP list starts in its page
  int bad_entry;         // list entry given an offset (-1: none)
  bool bad_prp2;         // PRP2 of a two-page transfer given an offset
  uint8_t sc;            // expected status code (generic)
};

class PrpTest : public testing::TestWithParam<PrpCase> {};

// Reads the store into scattered pages described by PRP1, PRP2 and (chained) lists.
TEST_P(PrpTest, TransferFollowsTheEntries) {
  const PrpCase& p = GetParam();
  dev::NvmeConfig config;
  config.mdts = 5;  // 128 KiB
  Rig rig(config, {Disk{1, 1024, 512}});
  rig.Start(1);
  std::vector<uint8_t> media(512 * 1024);
  Fill(media.data(), media.size(), 5);
  rig.store().Poke(0, 1024, media.data());

  const unsigned kPages = 40;
  dev::DmaBuffer pool(kPages * 4096), list(2 * 4096);
  auto page = [&](unsigned k) { return pool.physical() + 4096ull * (kPages - 1 - k); };  // scattered
  unsigned pages = (p.offset + p.bytes + 4095) / 4096;
  uint64_t prp1 = page(0) + p.offset, prp2 = 0;
  if (pages == 2) prp2 = page(1) + (p.bad_prp2 ? 512 : 0);
  if (pages > 2) {
    prp2 = list.physical() + p.list_offset;
    unsigned slots = (4096 - p.list_offset) / 8, entries = pages - 1;
    uint8_t* at = list.data() + p.list_offset;
    for (unsigned e = 0; e < entries; ++e) {
      if (entries > slots && e == slots - 1) {  // chain to the second list page
        uint64_t next = list.physical() + 4096;
        memcpy(at, &next, 8);
        at = list.data() + 4096;
      }
      uint64_t entry = page(e + 1) + (int(e) == p.bad_entry ? 512 : 0);
      memcpy(at, &entry, 8);
      at += 8;
    }
  }
  Completion c = rig->Run(1, rig->ReadCmd(1, 0, p.bytes / 512, prp1, prp2));
  EXPECT_EQ(c.sct(), 0) << p.name;
  EXPECT_EQ(c.sc(), p.sc) << p.name;
  if (p.sc) return;
  uint64_t done = 0;
  for (unsigned k = 0; k < pages; ++k) {
    uint64_t start = k == 0 ? p.offset : 0, n = std::min<uint64_t>(4096 - start, p.bytes - done);
    const uint8_t* host = pool.data() + (page(k) - pool.physical()) + start;
    ASSERT_EQ(memcmp(host, media.data() + done, n), 0) << p.name << " page " << k;
    done += n;
  }
  EXPECT_EQ(done, p.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PrpTest,
    testing::Values(PrpCase{"one page at an offset", 256, 2048, 0, -1, false, 0},
                    PrpCase{"8 KiB aligned", 0, 8192, 0, -1, false, 0},
                    PrpCase{"64 KiB at offset 512", 512, 65536, 0, -1, false, 0},
                    PrpCase{"list at a page end chains", 0, 40960, 4096 - 32, -1, false, 0},
                    PrpCase{"offset in a list entry", 512, 65536, 0, 5, false, 0x13},
                    PrpCase{"PRP2 with an offset", 0, 8192, 0, -1, true, 0x13},
                    PrpCase{"PRP1 not dword aligned", 2, 1024, 0, -1, false, 0x13},
                    PrpCase{"above MDTS", 0, 135168, 0, -1, false, 0x02}));

TEST(NvmeIo, WildDmaFails) {
  Rig rig;
  rig.Start(0);
  std::vector<uint8_t> unregistered(8192, 0x5A);
  uint64_t at = reinterpret_cast<uintptr_t>(unregistered.data());
  {
    // A queue in memory no driver registered is refused at creation.
    fixtures::ExpectFailures failures;
    Command create{nvme_client::kCreateCq};
    create.prp1 = (at + 4095) & ~4095ull;
    create.cdw10 = 15u << 16 | 1;
    create.cdw11 = 1;
    EXPECT_FALSE(rig->Run(0, create).ok());
    EXPECT_TRUE(failures.Saw("wild DMA"));
  }
  ASSERT_TRUE(rig->AddQueuePairs(1));
  {
    fixtures::ExpectFailures failures;
    Completion c = rig->Run(1, rig->ReadCmd(1, 0, 8, at));
    EXPECT_TRUE(failures.Saw("wild DMA"));
    EXPECT_EQ(c.sc(), 0x04);  // data transfer error
  }
  EXPECT_TRUE(std::all_of(unregistered.begin(), unregistered.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST(NvmeIo, BadRequestsGetTheStandardStatus) {
  dev::NvmeConfig config;
  config.nn = 2;
  Rig rig(config, {Disk{1, 100, 512}});
  rig.Start(1);
  dev::DmaBuffer buf(4096);
  Command fused = rig->ReadCmd(1, 0, 1, buf.physical());
  fused.flags = 1;
  Command compare = rig->ReadCmd(1, 0, 1, buf.physical());
  compare.opcode = 0x05;
  struct {
    const char* what;
    Command cmd;
    uint8_t sc;
  } cases[] = {
      {"NSID 0", rig->ReadCmd(0, 0, 1, buf.physical()), 0x0B},
      {"inactive NSID", rig->ReadCmd(2, 0, 1, buf.physical()), 0x0B},
      {"NSID above NN", rig->WriteCmd(3, 0, 1, buf.physical()), 0x0B},
      {"broadcast NSID", rig->ReadCmd(0xFFFFFFFF, 0, 1, buf.physical()), 0x0B},
      {"start past NSZE", rig->ReadCmd(1, 100, 1, buf.physical()), 0x80},
      {"range past NSZE", rig->WriteCmd(1, 96, 8, buf.physical()), 0x80},
      {"unsupported opcode", compare, 0x01},
      {"fused command", fused, 0x02},
  };
  for (const auto& c : cases) {
    Completion done = rig->Run(1, c.cmd);
    EXPECT_EQ(done.sct(), 0) << c.what;
    EXPECT_EQ(done.sc(), c.sc) << c.what;
  }
}

TEST(NvmeIo, DiskStoreFaultsBecomeMediaStatus) {
  Rig rig;
  rig.Start(1);
  dev::DiskStore& store = rig.store();
  dev::DmaBuffer buf(4096);
  store.AddMediumError({10, 2, dev::FaultOp::kRead});
  store.AddMediumError({20, 1, dev::FaultOp::kWrite, false});
  Completion read = rig->Run(1, rig->ReadCmd(1, 8, 4, buf.physical()));
  EXPECT_EQ(read.sct(), 2);
  EXPECT_EQ(read.sc(), 0x81);
  dev::DmaBuffer log(4096);
  // The error log names the first LBA that failed, not the command's start.
  ASSERT_TRUE(rig->GetLogPage(0x01, 16, log).ok());
  EXPECT_EQ(U16(log.data() + 12) >> 1, 0x281u);
  EXPECT_EQ(U64(log.data() + 16), 10u);
  Completion write = rig->Run(1, rig->WriteCmd(1, 18, 4, buf.physical()));
  EXPECT_EQ(write.sct(), 2);
  EXPECT_EQ(write.sc(), 0x80);
  ASSERT_TRUE(rig->GetLogPage(0x01, 16, log).ok());
  EXPECT_EQ(U64(log.data() + 16), 20u);
  store.SetFailed(true);
  Completion failed = rig->Run(1, rig->ReadCmd(1, 0, 1, buf.physical()));
  EXPECT_EQ(failed.sc(), 0x06);
  EXPECT_TRUE(failed.dnr());
  store.SetFailed(false);
  // A command the store never finishes never completes.
  store.HangCommands(1);
  uint16_t cid = rig->Submit(1, rig->ReadCmd(1, 0, 1, buf.physical()));
  EXPECT_FALSE(rig->Wait(1, cid, nullptr, 1'000'000));
  EXPECT_EQ(rig.controller().outstanding(), 1u);
  // Latency of the store adds to the command's.
  store.SetLatency(700);
  kern::Micros before = rig->loop().Now();
  ASSERT_TRUE(rig->Run(1, rig->ReadCmd(1, 0, 1, buf.physical())).ok());
  EXPECT_GE(rig->loop().Now() - before, 700u);
}

// A namespace works on `concurrency` commands at a time, each for its service time: eight reads
// on one of concurrency 1 finish one after another, on one of the default 16 together.
TEST(NvmeIo, NamespacesServeTheirConcurrencyAtATime) {
  for (unsigned concurrency : {1u, 16u}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    dev::DiskStore store(4096, 512);
    dev::NvmeConfig config;
    dev::NvmeNamespaceConfig ns;
    ns.store = &store;
    ns.concurrency = concurrency;
    ns.service_us = 100;
    config.namespaces.push_back(ns);
    nvme_client::Client host(config);
    ASSERT_TRUE(host.Enable());
    ASSERT_TRUE(host.AddQueuePairs(1));
    dev::DmaBuffer buf(8 * 4096);
    const kern::Micros start = host.loop().Now();
    for (int i = 0; i < 8; ++i) host.Submit(1, host.ReadCmd(1, i, 1, buf.physical() + 4096 * i));
    std::vector<kern::Micros> done;
    EXPECT_TRUE(host.Settle([&] {
      host.Reap(1);
      while (done.size() < host.queue(1).seen.size()) done.push_back(host.loop().Now() - start);
      return done.size() == 8;
    }));
    ASSERT_EQ(done.size(), 8u);
    for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], concurrency == 1 ? 100 * (i + 1) : 100u);
  }
}

// Timed namespaces: keeps `depth` commands of `blocks` busy on each namespace given until
// `total` finished on each; the virtual time from the first submission to the last completion.
kern::Micros Stream(nvme_client::Client& host, const std::vector<uint32_t>& nsids, uint32_t blocks, bool write,
                    unsigned total, unsigned depth = 32) {
  const uint64_t bytes = uint64_t(blocks) * 512;
  dev::DmaBuffer buf(bytes * depth * nsids.size());
  std::map<uint16_t, size_t> slot_of;  // by command id
  std::vector<unsigned> issued(nsids.size()), done(nsids.size());
  host.queue(1).seen.clear();
  size_t reaped = 0;
  auto submit = [&](size_t i, size_t slot) {
    const uint64_t at = buf.physical() + bytes * slot;
    const uint64_t lba = (issued[i]++ % 1024) * blocks;
    auto c = write ? host.WriteCmd(nsids[i], lba, blocks, at, bytes > 4096 ? at + 4096 : 0)
                   : host.ReadCmd(nsids[i], lba, blocks, at, bytes > 4096 ? at + 4096 : 0);
    slot_of[host.Submit(1, c)] = slot;
  };
  const kern::Micros start = host.loop().Now();
  for (size_t i = 0; i < nsids.size(); ++i)
    for (unsigned k = 0; k < depth; ++k) submit(i, i * depth + k);
  EXPECT_TRUE(host.Settle(
      [&] {
        host.Reap(1);
        auto& seen = host.queue(1).seen;
        for (; reaped < seen.size(); ++reaped) {
          EXPECT_TRUE(seen[reaped].ok());
          const size_t slot = slot_of.at(seen[reaped].cid), i = slot / depth;
          if (++done[i] + depth <= total) submit(i, slot);
        }
        return std::all_of(done.begin(), done.end(), [&](unsigned n) { return n >= total; });
      },
      60'000'000));
  return host.loop().Now() - start;
}

dev::NvmeConfig TimedController(std::vector<dev::DiskStore*> stores, uint64_t read_us = 80, uint64_t media_mbs = 3000) {
  dev::NvmeConfig config;
  for (size_t i = 0; i < stores.size(); ++i) {
    dev::NvmeNamespaceConfig ns;
    ns.nsid = uint32_t(i + 1);
    ns.store = stores[i];
    ns.timed = true;
    ns.concurrency = 32;
    ns.read_us = read_us;
    ns.media_mbs = media_mbs;
    config.namespaces.push_back(ns);
  }
  return config;
}

// A flash namespace behind a PCIe Gen3 x4 link: several hundred thousand 4 KiB reads a second,
// about 3 GB/s of larger reads, and never more than its link carries.
TEST(NvmeTimed, ANamespaceServesWhatItsMediaAndLinkCarry) {
  dev::DiskStore store(1 << 20, 512);
  nvme_client::Client host(TimedController({&store}));
  ASSERT_TRUE(host.Enable());
  ASSERT_TRUE(host.AddQueuePairs(1, 256));
  const kern::Micros small = Stream(host, {1}, 8, false, 4000);
  const double iops = 4000 * 1e6 / double(small);
  EXPECT_GE(iops, 300000);
  EXPECT_LE(iops, 400000);
  const kern::Micros large = Stream(host, {1}, 16, false, 4000);
  const double mbs = 4000.0 * 8192 / double(large);
  EXPECT_GE(mbs, 2800);
  EXPECT_LE(mbs, 3300);
  const kern::Micros writes = Stream(host, {1}, 16, true, 4000);
  EXPECT_LE(4000.0 * 8192 / double(writes), 3500) << "writes into the cache are bound by the link";
  EXPECT_GE(4000.0 * 8192 / double(writes), 3000);
}

TEST(NvmeTimed, TheNamespacesOfAControllerShareItsLink) {
  dev::DiskStore one(1 << 16, 512), two(1 << 16, 512);
  nvme_client::Client host(TimedController({&one, &two}, 1, 64000));  // the media faster than the link
  ASSERT_TRUE(host.Enable());
  ASSERT_TRUE(host.AddQueuePairs(1, 256));
  const kern::Micros alone = Stream(host, {1}, 16, false, 2000);
  EXPECT_LE(2000.0 * 8192 / double(alone), 3500);
  EXPECT_GE(2000.0 * 8192 / double(alone), 3300);
  const kern::Micros both = Stream(host, {1, 2}, 16, false, 2000);
  EXPECT_GE(both, 2 * alone - alone / 50) << "two namespaces take twice as long over one link";
}

TEST(NvmeTimed, AFlushTakesTheTimeToWriteWhatTheCacheHoldsAtTheMediaRate) {
  dev::DiskStore store(1 << 16, 512);
  nvme_client::Client host(TimedController({&store}, 80, 100));
  ASSERT_TRUE(host.Enable());
  ASSERT_TRUE(host.AddQueuePairs(1, 256));
  ASSERT_TRUE(store.write_cache());
  Stream(host, {1}, 16, true, 1024, 32);  // 8 MiB into the cache
  EXPECT_EQ(store.CachedSectors(), 16u * 1024);
  nvme_client::Command flush;
  flush.opcode = nvme_client::kFlush;
  flush.nsid = 1;
  const kern::Micros start = host.loop().Now();
  EXPECT_TRUE(host.Run(1, flush).ok());
  const kern::Micros took = host.loop().Now() - start;
  EXPECT_GE(took, 8u * 1048576 / 100);  // 100 MB/s
  EXPECT_LT(took, 8u * 1048576 / 100 + 1000);
  EXPECT_EQ(store.CachedSectors(), 0u);
}

// Seeded jitter reorders completions; each still names its own command, and a run repeats.
TEST(NvmeIo, JitterReordersCompletionsReproducibly) {
  auto order = [] {
    dev::NvmeConfig config;
    config.jitter_us = 400;
    Rig rig(config);
    rig.Start(1);
    dev::DmaBuffer buf(32 * 4096);
    std::vector<uint16_t> cids;
    for (int i = 0; i < 32; ++i) cids.push_back(rig->Submit(1, rig->ReadCmd(1, i, 1, buf.physical() + 4096 * i)));
    EXPECT_TRUE(rig->Settle([&] {
      rig->Reap(1);
      return rig->queue(1).seen.size() == 32;
    }));
    std::vector<uint16_t> got;
    for (const Completion& c : rig->queue(1).seen) got.push_back(c.cid);
    EXPECT_EQ(std::set<uint16_t>(got.begin(), got.end()), std::set<uint16_t>(cids.begin(), cids.end()));
    EXPECT_NE(got, cids);
    return got;
  };
  EXPECT_EQ(order(), order());
}

}  // namespace
}  // namespace nvme_test

namespace nvme_test {
namespace {

// A namespace formatted with 8 bytes of metadata per block: Identify shows the formats, and a
// read fills the separate metadata buffer (the model keeps none: zeroes).
TEST(NvmeIo, MetadataTravelsInItsOwnBuffer) {
  dev::DiskStore store(64, 512);
  dev::NvmeConfig config;
  dev::NvmeNamespaceConfig ns;
  ns.store = &store;
  ns.formats = {{512, 8}, {512, 0}};
  config.namespaces.push_back(ns);
  nvme_client::Client host(config);
  ASSERT_TRUE(host.Enable());
  dev::DmaBuffer id(4096);
  ASSERT_TRUE(host.Identify(0, 1, id).ok());
  EXPECT_EQ(id.data()[25], 1);  // NLBAF: two formats
  EXPECT_EQ(id.data()[128], 8);  // LBAF0 MS
  EXPECT_EQ(id.data()[130], 9);  // LBAF0 LBADS
  EXPECT_EQ(id.data()[27] & 2, 2);  // metadata in a separate buffer
  ASSERT_TRUE(host.AddQueuePairs(1));
  dev::DmaBuffer data(4096), meta(64);
  memset(meta.data(), 0xFF, 64);
  Command read = host.ReadCmd(1, 0, 4, data.physical());
  read.mptr = meta.physical();
  ASSERT_TRUE(host.Run(1, read).ok());
  EXPECT_TRUE(std::all_of(meta.data(), meta.data() + 32, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(meta.data()[32], 0xFF);
  std::vector<uint8_t> wild(64);
  read.mptr = reinterpret_cast<uintptr_t>(wild.data());
  fixtures::ExpectFailures failures;
  EXPECT_EQ(host.Run(1, read).sc(), 0x04);
  EXPECT_TRUE(failures.Saw("wild DMA"));
}

// Without CQR the host may hand scattered pages for a queue; entries follow the page list.
TEST(NvmeIo, QueuesOnScatteredPages) {
  dev::NvmeConfig config;
  config.cqr = false;
  Rig rig(config);
  rig.Start(0);
  ASSERT_TRUE(rig->SetFeatures(0x07, 0).ok());
  // 128 entries: two pages of completion entries, eight of submission entries, in reverse order.
  dev::DmaBuffer pages(10 * 4096), lists(2 * 4096);
  auto list_of = [&](uint8_t* list, unsigned first, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      uint64_t p = pages.physical() + 4096ull * (first + count - 1 - i);
      memcpy(list + 8 * i, &p, 8);
    }
  };
  list_of(lists.data(), 0, 2);
  list_of(lists.data() + 4096, 2, 8);
  Command cq{nvme_client::kCreateCq};
  cq.prp1 = lists.physical();
  cq.cdw10 = 127u << 16 | 1;
  cq.cdw11 = 0;  // not contiguous, polled
  ASSERT_TRUE(rig->Run(0, cq).ok());
  Command sq{nvme_client::kCreateSq};
  sq.prp1 = lists.physical() + 4096;
  sq.cdw10 = 127u << 16 | 1;
  sq.cdw11 = 1u << 16;
  ASSERT_TRUE(rig->Run(0, sq).ok());
  // Drive the rings by hand at the addresses the lists give.
  auto sq_slot = [&](unsigned i) { return pages.data() + 4096 * (2 + 7 - i * 64 / 4096) + i * 64 % 4096; };
  auto cq_slot = [&](unsigned i) { return pages.data() + 4096 * (1 - i * 16 / 4096) + i * 16 % 4096; };
  dev::DmaBuffer buf(4096);
  for (unsigned i = 0; i < 130; ++i) {
    unsigned slot = i % 128;
    Command c = rig->ReadCmd(1, i % 64, 1, buf.physical());
    uint8_t* e = sq_slot(slot);
    memset(e, 0, 64);
    e[0] = c.opcode;
    uint16_t cid = uint16_t(i);
    memcpy(e + 2, &cid, 2);
    memcpy(e + 4, &c.nsid, 4);
    memcpy(e + 24, &c.prp1, 8);
    memcpy(e + 40, &c.cdw10, 4);
    memcpy(e + 48, &c.cdw12, 4);
    rig->RingSq(1, (slot + 1) % 128);
    uint16_t half = 0;
    ASSERT_TRUE(rig->Settle([&] {
      memcpy(&half, cq_slot(slot) + 14, 2);
      return bool(half & 1) == (i < 128);
    })) << i;
    uint16_t got;
    memcpy(&got, cq_slot(slot) + 12, 2);
    EXPECT_EQ(got, cid);
    EXPECT_EQ(half & 0xFFFE, 0);
    rig->RingCq(1, (slot + 1) % 128);
  }
}

}  // namespace
}  // namespace nvme_test
