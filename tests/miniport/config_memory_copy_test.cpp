// The configuration copy in persistent memory against the member disks' commits, the memory kept
// over a power cut. A cut at each write of a commit (an array's creation, its deletion) never
// leaves the copy naming a configuration newer than the disks' (its commit record is rewritten
// after the members'): the array left alone comes back as it was, a creation no member committed
// is not there, a deletion cut short leaves the array whole. A copy one commit older than every
// member (the members committed a deletion, the copy's commit record not yet rewritten) does not
// bring the deleted array back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mgmt_rig.h"
#include "tv/array_management.h"
#include "tv/management.h"
#include "tv/metadata.h"

namespace {

using fixtures::CommandBlock;
using namespace store;

constexpr uint32_t kParameters = 32;
constexpr uint32_t kCommitLba = 20481;  // then the packet ring up to its end
constexpr uint32_t kRingEnd = 0x6000;
constexpr uint32_t kDisks = 3;

// Three members, their write caches kept on (a start switches off a cache no policy keeps on),
// so a cut drops what a member took and did not flush: a mirror on drives 1 and 2 stays; the tests
// create and delete one on 2 and 3.
struct CopyRig : mgmt::MgmtRig {
  CopyRig() : MgmtRig(kDisks, 512) {
    areaAt = reinterpret_cast<uint8_t*>(TV_ConfigurationArea->Address) - rig.server().pmem()->data();
    EXPECT_EQ(CreateMirror({1, 2}), TV_STATUS_SUCCESS);
    EXPECT_TRUE(rig.KeepWriteCachesOn({1, 2, 3}));
    Restart();  // the array as a start finds it
    for (uint32_t d = 1; d <= kDisks; d++) EXPECT_TRUE(rig.Disk(d).write_cache()) << "drive " << d;
    kept = Arrays();
  }
  uint32_t CreateMirror(std::vector<uint32_t> drives) {
    return Create(TV_LEVEL_MIRRORED, std::move(drives), {}, 64, TV_CREATE_NO_TASK);
  }
  uint32_t Delete(uint64_t id) {
    CommandBlock b = Block(TV_CMD_DELETE_DEVICE, kParameters + 8 + 16);
    b.U32(36, 1);
    mgmt::ArrayEntry(b, kParameters + 8, TV_FindLogicalHandleById(id));
    return Run(b);
  }
  // The installed arrays but the one left alone.
  std::vector<ArrayView> Others() {
    std::vector<ArrayView> out = Arrays();
    std::erase_if(out, [this](const ArrayView& a) { return a.id == kept[0].id; });
    return out;
  }
  uint64_t Writes() {
    uint64_t n = 0;
    for (uint32_t d = 1; d <= kDisks; d++) n += rig.Disk(d).counters().writes;
    return n;
  }
  uint8_t* CommitInMemory() { return rig.server().pmem()->data() + areaAt + TV_NV_COMMIT_OFFSET; }
  // A power cut, the memory kept; `whileOff` sees the disks and the memory as the start finds them.
  void Restart(const std::function<void()>& whileOff = {}, bool cold = false) {
    client.reset();
    ASSERT_TRUE(rig.RestartServer(cold ? iotest::Rig::Restart::kColdStart : iotest::Rig::Restart::kPowerCut, whileOff));
    client = std::make_unique<fixtures::ManagementClient>(rig.host(), "hba0");
  }
  size_t areaAt;
  std::vector<ArrayView> kept;
};

// The generation of a valid commit record, else 0.
uint64_t Generation(const uint8_t* record) {
  const rec::Commit c = rec::DecodeCommit(record);
  return c.checksum == rec::SectorChecksum(record) ? c.generation : 0;
}

// A change cut at each write of its commit in turn (the packets and commit records, at each
// write's arrival: the writes before it have completed, a commit record written before it has been
// flushed). After each restart `check` is given the newest generation the disks committed and the
// one the change started from.
void CutAtEachWrite(CopyRig& r, const std::function<void()>& setUp, const std::function<uint32_t()>& change,
                    const std::function<void(uint64_t disks, uint64_t start)>& check) {
  setUp();
  std::vector<uint64_t> commitWrites;  // their places in the change's writes, from 1
  uint64_t seen = 0;
  for (uint32_t d = 1; d <= kDisks; d++)
    r.rig.Disk(d).WatchWrites([&](uint64_t lba, uint64_t) {
      seen++;
      if (lba >= kCommitLba && lba < kRingEnd) commitWrites.push_back(seen);
    });
  ASSERT_EQ(change(), TV_STATUS_SUCCESS);
  for (uint32_t d = 1; d <= kDisks; d++) r.rig.Disk(d).WatchWrites(nullptr);
  ASSERT_EQ(commitWrites.size(), 2u * kDisks) << "a packet and a commit record on each member";
  for (const uint64_t k : commitWrites) {
    SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(seen));
    setUp();
    const uint64_t start = TV_ConfigGenerationNumber;
    r.rig.server().CutPowerAtWrite(k, 0);
    change();
    ASSERT_TRUE(r.rig.server().power_was_cut());
    uint64_t memory = 0, disks = 0;
    r.Restart([&] {
      memory = Generation(r.CommitInMemory());
      for (uint32_t d = 1; d <= kDisks; d++) disks = std::max(disks, Generation(Peek(r.rig, d, kCommitLba).data()));
    });
    EXPECT_GE(memory, start) << "the copy kept its commit";
    EXPECT_LE(memory, disks) << "the copy never names a commit the disks have not taken";
    EXPECT_EQ(Describe(Arrays()).find(Describe(r.kept)), 0u) << "the array left alone\n" << Describe(Arrays());
    check(disks, start);
  }
}

// Until a member takes the new commit record the creation is not there; a member that took it
// installs the array from its packet (the members the cut left outdated count as missing).
TEST(MemoryCopyCuts, ACreationCutAtEachWrite) {
  CopyRig r;
  CutAtEachWrite(
      r,
      [&] {
        for (const ArrayView& a : r.Others()) ASSERT_EQ(r.Delete(a.id), TV_STATUS_SUCCESS);
      },
      [&] { return r.CreateMirror({2, 3}); },
      [&](uint64_t disks, uint64_t start) {
        EXPECT_EQ(r.Others().size(), disks > start ? 1u : 0u) << Describe(Arrays());
      });
}

// A deletion cut short leaves the array as it was, whichever members took the commit without it.
TEST(MemoryCopyCuts, ADeletionCutAtEachWriteLeavesTheArrayWhole) {
  CopyRig r;
  std::vector<ArrayView> touched;
  CutAtEachWrite(
      r,
      [&] {
        if (r.Others().empty()) {
          ASSERT_EQ(r.CreateMirror({2, 3}), TV_STATUS_SUCCESS);
          r.Restart();  // as a start finds it
        }
        touched = r.Others();
      },
      [&] { return r.Delete(touched[0].id); },
      [&](uint64_t, uint64_t) {
        EXPECT_EQ(Describe(r.Others()), Describe(touched));
        ASSERT_EQ(touched.size(), 1u);
        EXPECT_EQ(touched[0].state, TV_LD_NORMAL);
      });
}

// The members took the commit of a deletion; the power went before the copy's commit record was
// rewritten, so the copy still names the configuration with the array. The array stays deleted:
// not installed offline from the copy, not committed back to the members.
TEST(MemoryCopy, AnArrayTheMembersDeletedStaysDeletedWhenTheCopyMissedTheCommit) {
  CopyRig r;
  ASSERT_EQ(r.CreateMirror({2, 3}), TV_STATUS_SUCCESS);
  const uint64_t deleted = r.Others().at(0).id;
  const std::vector<uint8_t> before(r.CommitInMemory(), r.CommitInMemory() + 512);
  ASSERT_EQ(r.Delete(deleted), TV_STATUS_SUCCESS);
  uint64_t memory = 0, disks = ~0ull;
  r.Restart([&] {
    memcpy(r.CommitInMemory(), before.data(), before.size());
    memory = Generation(r.CommitInMemory());
    for (uint32_t d = 1; d <= kDisks; d++) disks = std::min(disks, Generation(Peek(r.rig, d, kCommitLba).data()));
  });
  ASSERT_EQ(memory + 1, disks) << "every member one commit ahead of the copy";
  EXPECT_EQ(Describe(Arrays()), Describe(r.kept));
  EXPECT_EQ(TV_FindLogicalHandleById(deleted), 0u);
  r.Restart({}, true);
  EXPECT_EQ(Describe(Arrays()), Describe(r.kept)) << "nothing committed it back";
}

// Only drive 1 (not a member of the new mirror) took the creation's commit record: its packet
// names the mirror, drives 2 and 3 missed the commit and do not count, so the mirror comes back
// offline with both elements released. It holds no space on them: a new mirror fits there at
// once, and the leftover, deleted, stays deleted.
TEST(MemoryCopyCuts, ACreationOnlyAnotherMemberCommittedHoldsNoSpace) {
  CopyRig r;
  std::vector<uint64_t> commitWrites;
  uint64_t seen = 0;
  for (uint32_t d = 1; d <= kDisks; d++)
    r.rig.Disk(d).WatchWrites([&, d](uint64_t lba, uint64_t) {
      seen++;
      if (lba == kCommitLba && d == 2) commitWrites.push_back(seen);
    });
  ASSERT_EQ(r.CreateMirror({2, 3}), TV_STATUS_SUCCESS);
  for (uint32_t d = 1; d <= kDisks; d++) r.rig.Disk(d).WatchWrites(nullptr);
  ASSERT_EQ(commitWrites.size(), 1u);
  ASSERT_EQ(r.Delete(r.Others().at(0).id), TV_STATUS_SUCCESS);
  r.rig.server().CutPowerAtWrite(commitWrites[0], 0);
  r.CreateMirror({2, 3});
  ASSERT_TRUE(r.rig.server().power_was_cut());
  uint64_t g[kDisks + 1] = {};
  r.Restart([&] {
    for (uint32_t d = 1; d <= kDisks; d++) g[d] = Generation(Peek(r.rig, d, kCommitLba).data());
  });
  ASSERT_EQ(g[1], g[2] + 1) << "only drive 1 took the commit";
  ASSERT_EQ(g[2], g[3]);
  EXPECT_EQ(Describe(Arrays()).find(Describe(r.kept)), 0u) << Describe(Arrays());
  const std::vector<ArrayView> left = r.Others();
  ASSERT_EQ(left.size(), 1u) << Describe(Arrays());
  EXPECT_EQ(left[0].state, TV_LD_OFFLINE);
  for (const ElementView& e : left[0].elements) {
    EXPECT_EQ(e.regionSize, 0u) << Describe(left);
    EXPECT_TRUE(e.flags & TV_ELEMENT_OFFLINE) << Describe(left);
  }
  ASSERT_EQ(r.CreateMirror({2, 3}), TV_STATUS_SUCCESS) << "drives 2 and 3 are free";
  ASSERT_EQ(r.Delete(left[0].id), TV_STATUS_SUCCESS);
  r.Restart({}, true);
  const std::vector<ArrayView> now = r.Others();
  ASSERT_EQ(now.size(), 1u) << Describe(Arrays());
  EXPECT_NE(now[0].id, left[0].id);
  EXPECT_EQ(now[0].state, TV_LD_NORMAL);
  EXPECT_EQ(Describe(Arrays()).find(Describe(r.kept)), 0u) << Describe(Arrays());
}

}  // namespace
