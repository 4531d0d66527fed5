// Native command queueing: seeded out-of-order completion, an error on one tag and the error
// log that ends it, a non-queued command while tags are outstanding.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>

#include "ahci_fixture.h"

namespace ahcitest {
namespace {

// Adds two helpers to the HBA fixture: one runs a full queue of reads on port 0 and reports the
// order they finished in, the other fetches the queued-error log. Both need the port started
// beforehand. Neither clears an error, so after IS_TFES a test calls Recover() before it sends the
// next command, ReadLog() included.
class NcqTest : public HbaTest {
 protected:
  // Issues 32 queued reads (tag t reads 8 sectors at 8t) and records the order in which the
  // tags leave PxSACT; stops at an error.
  std::vector<unsigned> IssueAll(dev::DmaBuffer& buffer) {
    // The buffer must hold 32 * 4096 bytes, because tag t writes its own 4 KiB slice at offset
    // 4096 * t. Tag 5, for example, reads LBA 40 to 47 into offset 20480, so the data shows which
    // tag wrote where even when tags finish out of order.
    for (unsigned tag = 0; tag < 32; ++tag)
      client->Build(0, tag, ReadWrite(ATA_READ_FPDMA, 8 * tag, 8, tag), {{buffer.physical() + 4096 * tag, 4096}},
                    false);
    client->Issue(0, ~0u, true);
    std::vector<unsigned> order;
    // Starts with every bit set, as Issue() has just handed over tags 0 to 31. A tag already gone
    // at the first poll is therefore still recorded.
    uint32_t last = ~0u;
    client->WaitFor([&] {
      const uint32_t now = Reg(0, PxSACT);
      // Tags that leave between two polls are recorded in ascending order, whatever order they
      // really finished in. With last = 0xF and now = 0x5, tags 1 and 3 are added, 1 first.
      for (unsigned tag = 0; tag < 32; ++tag)
        if ((last & ~now) & (1u << tag)) order.push_back(tag);
      last = now;
      // After an error the aborted tags stay set in PxSACT and it never reaches 0, so IS_TFES has
      // to end the wait too. The result of the wait is dropped; callers judge by the length of the
      // order or by the registers.
      return now == 0 || (Reg(0, PxIS) & IS_TFES);
    });
    return order;
  }

  // Reads the one-sector log page 10h with a non-queued command; the page number goes in the low
  // byte of the LBA. The bytes are copied out whether or not the command succeeded, so they mean
  // something only when *ok is true.
  std::array<uint8_t, 512> ReadLog(unsigned port, bool* ok) {
    dev::DmaBuffer log(512);
    H2D f;
    f.command = ATA_READ_LOG_EXT;
    f.lba = 0x10;
    f.count = 1;
    *ok = client->Run(port, f, {{log.physical(), 512}}).done;
    std::array<uint8_t, 512> out;
    memcpy(out.data(), log.data(), 512);
    return out;
  }
};

TEST_F(NcqTest, ThirtyTwoQueuedReadsFinishInASeededOrderOtherThanIssueOrder) {
  std::vector<std::vector<unsigned>> orders;
  // Both runs build a new HBA from the same seed, so nothing carries over but the configuration.
  // That makes the two orders comparable.
  for (int run = 0; run < 2; ++run) {
    dev::AhciHbaConfig config;
    config.seed = 42;
    Make(config);
    dev::DiskStore* disk = AddDisk(0);
    // 256 sectors are exactly what the 32 reads cover: 32 tags of 8 sectors, or 131072 bytes. The
    // memcmp below thus checks the slice of each tag.
    std::vector<uint8_t> pattern(256 * 512);
    Fill(pattern.data(), pattern.size(), 9);
    disk->Poke(0, 256, pattern.data());
    Up(0);
    dev::DmaBuffer buffer(32 * 4096);
    orders.push_back(IssueAll(buffer));
    ASSERT_EQ(orders.back().size(), 32u);
    EXPECT_EQ(0, memcmp(buffer.data(), pattern.data(), pattern.size()));
    EXPECT_EQ(hba->disk_counters(0).commands[ATA_READ_FPDMA], 32u);
    EXPECT_EQ(hba->counters().bytes_read, 32u * 4096);
  }
  std::vector<unsigned> issue(32);
  std::iota(issue.begin(), issue.end(), 0u);
  EXPECT_NE(orders[0], issue);
  EXPECT_EQ(orders[0], orders[1]);  // the same seed gives the same order
}

TEST_F(NcqTest, AnErrorOnOneTagAbortsTheRestUntilLog10hNamesIt) {
  AddDisk(0);
  Up(0);
  dev::AtaFault fault;
  fault.kind = dev::AtaFaultKind::kNcqError;
  fault.tag = 5;
  hba->InjectFault(0, fault);
  dev::DmaBuffer buffer(32 * 4096);
  auto order = IssueAll(buffer);
  ASSERT_TRUE(Reg(0, PxIS) & IS_TFES);
  // The failing tag must not count as finished. Other tags may have completed before the error, so
  // the test makes no claim about how many are in the list.
  EXPECT_EQ(std::count(order.begin(), order.end(), 5u), 0);
  EXPECT_TRUE(Reg(0, PxSACT) & (1u << 5));
  // PxTFD holds the status byte in bits 0 to 7 and the error byte in bits 8 to 15. The same error
  // byte is byte 3 of the Set Device Bits FIS checked below.
  EXPECT_EQ((Reg(0, PxTFD) >> 8) & 0xFF, ERR_UNC);
  EXPECT_TRUE(Reg(0, PxTFD) & TFD_ERR);
  EXPECT_EQ(client->Fis(0, FIS_SDB)[3], ERR_UNC);
  // A snapshot to compare with after a long wait: if an aborted read still completed, its bit
  // would go out and the two values would differ.
  const uint32_t left = Reg(0, PxSACT);
  client->Settle(1'000'000);
  EXPECT_EQ(Reg(0, PxSACT), left);  // the others were dropped, not finished

  ASSERT_TRUE(client->Recover(0));
  // Recover() gets the port running again but does not end the error state of the device, which
  // answers ordinary commands with ABRT until the log has been read. This refused command is an
  // error of its own, hence the second Recover() before the log read.
  auto r = client->Run(0, ReadWrite(ATA_READ_DMA_EXT, 0, 8), {{buffer.physical(), 4096}});
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.error(), ERR_ABRT);

  // The log read itself may fail; the device stays in its error state then.
  dev::AtaFault log_fails;
  log_fails.kind = dev::AtaFaultKind::kLogFails;
  hba->InjectFault(0, log_fails);
  bool ok;
  ASSERT_TRUE(client->Recover(0));
  ReadLog(0, &ok);
  EXPECT_FALSE(ok);
  // The injected fault is used up by the failed read. The port needs recovering once more, and
  // then the same log read succeeds and still describes the first error, tag 5.
  ASSERT_TRUE(client->Recover(0));
  auto log = ReadLog(0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(log[0], 5);     // NQ clear, tag 5
  EXPECT_EQ(log[3], ERR_UNC);
  EXPECT_EQ(log[4], 40);    // LBA of tag 5
  EXPECT_EQ(log[12], 8);    // its count
  uint8_t sum = 0;
  // The last byte of the page is a checksum chosen so that all 512 bytes add up to 0 modulo 256,
  // which is why the sum is kept in a uint8_t.
  for (uint8_t b : log) sum = static_cast<uint8_t>(sum + b);
  EXPECT_EQ(sum, 0);
  // Reading the log ended the error state, so queued commands are accepted again, even on the tag
  // that failed. The commands refused in between do not add to queued_errors.
  EXPECT_TRUE(client->Run(0, ReadWrite(ATA_READ_FPDMA, 0, 8, 5), {{buffer.physical(), 4096}}, 5).done);
  EXPECT_EQ(hba->disk_counters(0).queued_errors, 1u);
}

TEST_F(NcqTest, ANonQueuedCommandWhileTagsAreOutstandingAbortsThemAll) {
  dev::AhciHbaConfig config;
  // Long enough that the eight reads are still outstanding when the flush goes out after
  // Settle(10).
  config.command_latency = 100'000;
  Make(config);
  AddDisk(0);
  Up(0);
  dev::DmaBuffer buffer(9 * 4096);
  for (unsigned tag = 0; tag < 8; ++tag)
    client->Build(0, tag, ReadWrite(ATA_READ_FPDMA, 8 * tag, 8, tag), {{buffer.physical() + 4096 * tag, 4096}}, false);
  client->Issue(0, 0xFF, true);
  client->Settle(10);
  H2D flush;
  flush.command = ATA_FLUSH_EXT;
  // Slot 10 lies outside the tags 0 to 7 in use, so the bits of the flush and of the reads can be
  // told apart in PxCI and PxSACT.
  client->Build(0, 10, flush, {}, false);
  client->Issue(0, 1u << 10);
  // Wait() also returns true when the command ends in an error: the next checks find IS_TFES set
  // and bit 10 still in PxCI. Success has to be checked separately.
  ASSERT_TRUE(client->Wait(0, 1u << 10));
  EXPECT_TRUE(Reg(0, PxIS) & IS_TFES);
  EXPECT_EQ((Reg(0, PxTFD) >> 8) & 0xFF, ERR_ABRT);
  // The reads left PxCI when the device accepted them and are now tracked in PxSACT alone. The
  // refused flush is the one command that keeps its PxCI bit.
  EXPECT_EQ(Reg(0, PxCI), 1u << 10);
  client->Settle(1'000'000);
  EXPECT_EQ(Reg(0, PxSACT), 0xFFu);  // none of the queued reads finishes
  ASSERT_TRUE(client->Recover(0));
  bool ok;
  auto log = ReadLog(0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(log[0], 0x80);  // NQ: the error was a non-queued command's
  EXPECT_TRUE(client->Run(0, flush, {}).done);
}

TEST_F(NcqTest, QueuedCommandsNeedTheFeatureAndATagWithinTheDepth) {
  dev::SataDiskConfig depth16;
  depth16.queue_depth = 16;
  dev::SataDiskConfig no_ncq;
  no_ncq.ncq = false;
  AddDisk(0, 1 << 16, 512, depth16);
  AddDisk(1, 1 << 16, 512, no_ncq);
  Up(0);
  ASSERT_TRUE(client->StartPort(1));
  std::array<uint16_t, 256> id;
  ASSERT_TRUE(client->Identify(0, &id));
  // IDENTIFY word 75 holds the queue depth minus one, so a depth of 16 reads as 15 and the valid
  // tags are 0 to 15. Bit 8 of word 76 announces queued commands.
  EXPECT_EQ(id[75], 15);
  EXPECT_TRUE(id[76] & 0x100);
  ASSERT_TRUE(client->Identify(1, &id));
  EXPECT_FALSE(id[76] & 0x100);
  dev::DmaBuffer buffer(4096);
  EXPECT_TRUE(client->Run(0, ReadWrite(ATA_READ_FPDMA, 0, 8, 15), {{buffer.physical(), 4096}}, 15).done);
  // Tag 16 is the first one past the depth: the HBA has a slot for it, but the disk refuses the
  // command. Tag 15 just before is the highest that works.
  EXPECT_EQ(client->Run(0, ReadWrite(ATA_READ_FPDMA, 0, 8, 16), {{buffer.physical(), 4096}}, 16).error(), ERR_ABRT);
  EXPECT_EQ(client->Run(1, ReadWrite(ATA_READ_FPDMA, 0, 8, 0), {{buffer.physical(), 4096}}).error(), ERR_ABRT);
  ASSERT_TRUE(client->Recover(1));
  EXPECT_TRUE(client->Run(1, ReadWrite(ATA_READ_DMA_EXT, 0, 8), {{buffer.physical(), 4096}}, 1).done);
}

// The disk service model: a disk works on `concurrency` commands at a time, each for its service
// time. Issues 32 queued reads on each port given and records when each tag leaves PxSACT.
struct Finished {
  unsigned port, tag;
  // Virtual time of the poll that first saw the tag gone from PxSACT.
  kern::Micros at;
};

class ServiceTest : public NcqTest {
 protected:
  // Builds the commands of every port before it takes the start time, so the times cover service
  // and not preparation. Results are in order of time; those seen in one poll are ordered by
  // position in `ports`, then by tag. An error does not end the wait early, so callers check the
  // number of results first.
  std::vector<Finished> Serve(const std::vector<unsigned>& ports, kern::Micros* start) {
    // The HBA writes to these buffers by physical address, so they have to live until the wait is
    // over.
    std::vector<std::unique_ptr<dev::DmaBuffer>> buffers;
    for (unsigned port : ports) {
      buffers.push_back(std::make_unique<dev::DmaBuffer>(32 * 4096));
      for (unsigned tag = 0; tag < 32; ++tag)
        client->Build(port, tag, ReadWrite(ATA_READ_FPDMA, 8 * tag, 8, tag),
                      {{buffers.back()->physical() + 4096 * tag, 4096}}, false);
    }
    *start = loop.Now();
    for (unsigned port : ports) client->Issue(port, ~0u, true);
    std::vector<Finished> finished;
    std::vector<uint32_t> last(ports.size(), ~0u);
    client->WaitFor([&] {
      bool all = true;
      for (size_t i = 0; i < ports.size(); ++i) {
        const uint32_t now = Reg(ports[i], PxSACT);
        for (unsigned tag = 0; tag < 32; ++tag)
          if ((last[i] & ~now) & (1u << tag)) finished.push_back({ports[i], tag, loop.Now()});
        last[i] = now;
        all = all && now == 0;
      }
      return all;
    });
    return finished;
  }

  void MakeTimed(unsigned disks, dev::SataDiskConfig disk) {
    dev::AhciHbaConfig config;
    // Jitter would shift the completion times; without it they are exact multiples of the service
    // time and can be compared with EXPECT_EQ.
    config.ncq_jitter = 0;
    Make(config);
    for (unsigned port = 0; port < disks; ++port) AddDisk(port, 1 << 16, 512, disk);
    for (unsigned port = 0; port < disks; ++port) Up(port);
  }
};

TEST_F(ServiceTest, ADiskOfConcurrencyOneServesItsQueueOneCommandAfterAnother) {
  struct Case {
    const char* name;
    unsigned concurrency;
    bool ssd;
    unsigned per_round;  // commands finishing together
  };
  // A concurrency of 0 leaves the choice to the disk: one command at a time by default, four when
  // rotation is 1.
  for (const Case& c : {Case{"default disk", 0, false, 1}, Case{"ssd preset", 0, true, 4},
                        Case{"concurrency 8", 8, false, 8}}) {
    SCOPED_TRACE(c.name);
    dev::SataDiskConfig disk;
    disk.concurrency = c.concurrency;
    disk.service_time = 100;
    if (c.ssd) disk.rotation = 1;
    MakeTimed(1, disk);
    kern::Micros start;
    auto finished = Serve({0}, &start);
    ASSERT_EQ(finished.size(), 32u);
    for (size_t i = 0; i < finished.size(); ++i) {
      // Commands finish in rounds of per_round, 100 us apart. With four at a time, indices 0 to 3
      // finish at 100, 4 to 7 at 200 and the last, 31, at 100 * (7 + 1) = 800. One at a time, the
      // last finishes at 3200.
      EXPECT_EQ(finished[i].at - start, 100 * (i / c.per_round + 1)) << "command " << i;
      if (c.per_round == 1) {
        EXPECT_EQ(finished[i].tag, i) << "served in the order issued";
      }
    }
  }
}

TEST_F(ServiceTest, TwoDisksServeTwiceTheCommandsOfOneInTheSameTime) {
  dev::SataDiskConfig disk;
  disk.service_time = 50;
  MakeTimed(2, disk);
  kern::Micros start;
  auto one = Serve({0}, &start);
  ASSERT_EQ(one.size(), 32u);
  const kern::Micros alone = one.back().at - start;
  auto two = Serve({0, 1}, &start);
  ASSERT_EQ(two.size(), 64u);
  EXPECT_EQ(alone, 32u * 50);
  EXPECT_EQ(two.back().at - start, alone) << "the second disk doubles what is served in that time";
}

// Timed disks: every command's data crosses the port's link in turn and the disk's media serve
// it. Keeps `depth` queued commands of `sectors` sectors busy on each port given until `total`
// finished on each; returns the virtual time from the first issue to the last answer.
class TimedTest : public NcqTest {
 protected:
  // Cases fill this by position: {8, true, false, 60, 1} means random reads of 8 sectors, 60 in
  // total, one at a time. The depth may not exceed 32, because a tag is a bit in a 32-bit mask.
  struct Load {
    uint32_t sectors = 8;
    bool random = false, write = false;
    unsigned total = 256, depth = 32;
  };

  // Fills the queue of each port up to the depth, then reuses a tag as soon as a poll finds it
  // finished. With total 256 and depth 32, 32 commands go out at the start and 224 follow
  // completions. State is indexed by position in `ports`, and so is `stores`, so the position must
  // equal the port number, as it does for {0} and {0, 1}.
  kern::Micros Stream(const std::vector<unsigned>& ports, const Load& load) {
    const uint64_t bytes = uint64_t(load.sectors) * 512;
    std::vector<std::unique_ptr<dev::DmaBuffer>> buffers;
    std::vector<unsigned> issued(ports.size()), done(ports.size());
    std::vector<uint32_t> busy(ports.size());
    // The fixed seed gives the same random addresses in each call, which keeps measured times
    // repeatable.
    std::mt19937_64 rng(7);
    auto issue = [&](size_t i, unsigned tag) {
      // Counts whole command-sized pieces, so no command runs past the end of the disk. With 1 <<
      // 21 sectors and 2048 per command the span is 1024, and sequential command 1024 wraps to LBA
      // 0.
      const uint64_t span = stores[i]->sectors() / load.sectors;
      const uint64_t lba = (load.random ? rng() % span : issued[i] % span) * load.sectors;
      client->Build(ports[i], tag, ReadWrite(load.write ? ATA_WRITE_FPDMA : ATA_READ_FPDMA, lba, load.sectors, tag),
                    {{buffers[i]->physical() + bytes * tag, static_cast<uint32_t>(bytes)}}, load.write);
      ++issued[i], busy[i] |= 1u << tag;
      client->Issue(ports[i], 1u << tag, true);
    };
    const kern::Micros start = loop.Now();
    for (size_t i = 0; i < ports.size(); ++i) {
      buffers.push_back(std::make_unique<dev::DmaBuffer>(bytes * load.depth));
      for (unsigned tag = 0; tag < load.depth && issued[i] < load.total; ++tag) issue(i, tag);
    }
    EXPECT_TRUE(client->WaitFor(
        [&] {
          bool all = true;
          for (size_t i = 0; i < ports.size(); ++i) {
            // Masking with `busy` leaves out tags that were not issued. It is a snapshot, so a tag
            // issued again inside the loop below is not counted twice in this pass.
            const uint32_t finished = busy[i] & ~Reg(ports[i], PxSACT);
            EXPECT_FALSE(Reg(ports[i], PxIS) & IS_TFES);
            for (unsigned tag = 0; tag < 32; ++tag) {
              if (!((finished >> tag) & 1)) continue;
              // The busy bit must be cleared before issue() sets it again for the next command on
              // the same tag.
              busy[i] &= ~(1u << tag), ++done[i];
              if (issued[i] < load.total) issue(i, tag);
            }
            all = all && done[i] == load.total;
          }
          return all;
        },
        600'000'000));
    return loop.Now() - start;
  }

  void MakeDisks(unsigned disks, dev::SataDiskConfig disk, unsigned link_speed = 3, uint64_t sectors = 1ull << 27) {
    dev::AhciHbaConfig config;
    config.speed = link_speed;
    Make(config);
    stores.clear();  // the disks of the HBA before
    disk.timed = true;
    for (unsigned port = 0; port < disks; ++port) AddDisk(port, sectors, 512, disk);
    for (unsigned port = 0; port < disks; ++port) Up(port);
  }
};

// A rotation value of 1 is how ATA marks a disk that does not rotate. Without a rate, media_mbs
// stays empty and the disk model picks its own.
dev::SataDiskConfig Flash(std::optional<uint64_t> media_mbs = std::nullopt) {
  dev::SataDiskConfig disk;
  disk.rotation = 1;
  disk.media_mbs = media_mbs;
  return disk;
}

TEST_F(TimedTest, ADiskServesWhatItsLinkAndMediaCarry) {
  struct Case {
    const char* name;
    dev::SataDiskConfig disk;
    unsigned link_speed;
    TimedTest::Load load;
    double low, high;  // MB/s, or commands a second where `iops`
    bool iops;
  };
  // SATA sends ten bits on the wire per data byte, so links of 6, 3 and 1.5 Gb/s carry at most
  // 600, 300 and 150 MB/s. Those are the upper limits of the first three cases; the lower ones
  // leave room for overhead.
  const Case cases[] = {
      // Media faster than any link: the link is the bound.
      {"1 MiB reads over 6 Gb/s", Flash(64000), 3, {2048, false, false, 32}, 570, 600, false},
      {"1 MiB reads over 1.5 Gb/s", Flash(64000), 1, {2048, false, false, 16}, 140, 150, false},
      {"1 MiB writes over 3 Gb/s", Flash(64000), 2, {2048, false, true, 16}, 285, 300, false},
      // The default disk: 7200 rpm, its IDENTIFY says so.
      {"7200 rpm, random 4 KiB reads", {}, 3, {8, true, false, 400}, 150, 200, true},
      {"7200 rpm, random 4 KiB reads at depth 1", {}, 3, {8, true, false, 60, 1}, 60, 100, true},
      {"7200 rpm, sequential 64 KiB reads", {}, 3, {128, false, false, 256}, 180, 200, false},
      // The ssd preset: a flash disk.
      {"flash, random 4 KiB reads", Flash(), 3, {8, true, false, 2000}, 80000, 100000, true},
      {"flash, sequential 64 KiB reads", Flash(), 3, {128, false, false, 600}, 470, 520, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rotating disk needs room to seek; the others need none.
    MakeDisks(1, c.disk, c.link_speed, c.disk.rotation == 1 ? 1 << 21 : 1ull << 27);
    const kern::Micros took = Stream({0}, c.load);
    ASSERT_GT(took, 0u);
    // Times are in microseconds. If 32 reads of 1 MiB took 56000 us, that would be about 571
    // commands a second, or about 599 MB/s.
    const double per_second = c.load.total * 1e6 / double(took);
    const double measured = c.iops ? per_second : per_second * c.load.sectors * 512 / 1e6;
    EXPECT_GE(measured, c.low);
    EXPECT_LE(measured, c.high);
  }
}

TEST_F(TimedTest, TwoDisksOnTwoPortsServeTwiceOne) {
  MakeDisks(2, Flash(64000), 3, 1 << 21);
  const TimedTest::Load load{2048, false, false, 32};
  const kern::Micros one = Stream({0}, load);
  const kern::Micros two = Stream({0, 1}, load);
  // Allows 2 percent more time for twice the data. On a shared link the second run would take
  // about twice as long.
  EXPECT_LE(two, one + one / 50) << "each port has its own link";
}

TEST_F(TimedTest, AFlushTakesTheTimeToWriteWhatTheCacheHoldsAtTheMediaRate) {
  MakeDisks(1, Flash(100), 3, 1 << 16);
  ASSERT_TRUE(stores[0]->write_cache());
  // The commands are sequential and do not wrap, so they touch 16384 different sectors and the
  // cache count below is exact. At 600 MB/s the 8 MiB take about 14000 us; at the media rate they
  // would take about 83900 us, far over the limit.
  const kern::Micros writes = Stream({0}, {2048, false, true, 8});  // 8 MiB into the cache
  EXPECT_LT(writes, 20'000u) << "the cache takes writes at the link's speed";
  EXPECT_EQ(stores[0]->CachedSectors(), 8u * 2048);
  H2D flush;
  flush.command = ATA_FLUSH_EXT;
  const kern::Micros start = loop.Now();
  ASSERT_TRUE(client->Run(0, flush, {}).done);
  const kern::Micros took = loop.Now() - start;
  // 100 MB/s is 100 bytes per microsecond, so 8388608 bytes take 83886 us. The upper limit adds
  // 1000 us for the command itself.
  EXPECT_GE(took, 8u * 1048576 / 100);  // 100 MB/s
  EXPECT_LT(took, 8u * 1048576 / 100 + 1000);
  EXPECT_EQ(stores[0]->CachedSectors(), 0u);
  const kern::Micros start_empty = loop.Now();
  ASSERT_TRUE(client->Run(0, flush, {}).done);
  EXPECT_LT(loop.Now() - start_empty, 1000u) << "an empty cache flushes at once";
}

}  // namespace
}  // namespace ahcitest
