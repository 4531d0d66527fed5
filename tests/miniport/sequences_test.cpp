// The configuration sequences on file-backed member disks with write caches on: arrays and their
// data across an orderly restart, a power cut and a cold start; a member failing under host
// writes and the drive-error commit; the rescan command; and the adapter paused around every
// metadata write of a sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/management_client.h"
#include "fixtures/platform.h"
#include "store_rig.h"
#include "tv/drivers.h"
#include "tv/array_drivers.h"
#include "tv/element_errors.h"
#include "tv/events.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/tasks.h"
#include "tv/sequences.h"
#include "tv/write_lock.h"
#include "miniport/miniport.h"

namespace {

using host::CommandBlock;
using host::ManagementClient;
using iotest::ArraySpec;
using iotest::Rig;
using iotest::RigOptions;
namespace rec = fixtures::records;

constexpr uint32_t kMirror = 1, kStripe = 2;  // handles
constexpr uint32_t kBlocks = 64;              // sectors of one pattern write

// A RAID1 on drives 1 and 2 and a RAID0 on drives 3 and 4, in a server kept in a folder.
RigOptions TwoArrays(uint32_t sector, const std::string& folder) {
  RigOptions o;
  o.disks = 4;
  o.sectorSize = sector;
  o.diskPreset = "";  // write caches on
  o.memberCachesOn = true;
  o.folder = folder;
  ArraySpec mirror;
  mirror.handle = kMirror, mirror.copies = 2, mirror.drives = {1, 2};
  ArraySpec stripe;
  stripe.handle = kStripe, stripe.spans = 2, stripe.drives = {3, 4};
  o.arrays = {mirror, stripe};
  return o;
}

std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data(bytes);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  return data;
}

// The places a test writes: the first sectors, a write over the first span boundary of a stripe,
// and the last sectors.
std::vector<uint64_t> Places(const host::Lun& lun) { return {0, 128 - kBlocks / 2, lun.sectors - kBlocks}; }

void WritePatterns(Rig& rig, uint32_t handle, uint32_t seed) {
  const host::Lun* lun = rig.ArrayLun(handle);
  ASSERT_NE(lun, nullptr) << handle;
  for (uint64_t lba : Places(*lun)) {
    const std::vector<uint8_t> data = Pattern(seed + static_cast<uint32_t>(lba), size_t{kBlocks} * lun->sector_size);
    ASSERT_TRUE(rig.host().Write(*lun, lba, kBlocks, data.data()).ok()) << handle << " at " << lba;
  }
}

void ExpectPatterns(Rig& rig, uint32_t handle, uint32_t seed) {
  const host::Lun* lun = rig.ArrayLun(handle);
  ASSERT_NE(lun, nullptr) << handle;
  for (uint64_t lba : Places(*lun)) {
    std::vector<uint8_t> data(size_t{kBlocks} * lun->sector_size);
    ASSERT_TRUE(rig.host().Read(*lun, lba, kBlocks, data.data()).ok()) << handle << " at " << lba;
    EXPECT_TRUE(data == Pattern(seed + static_cast<uint32_t>(lba), data.size())) << handle << " at " << lba;
  }
}

// The event log's records from the oldest on: code and sequence.
struct Logged {
  uint32_t code, sequence;
  uint32_t arguments[2];
};
std::vector<Logged> EventLog(Rig& rig) {
  std::vector<Logged> out;
  cfgtest::OnCore(rig, [&] {
    uint32_t which = 1;
    for (;;) {
      uint64_t address = 0, logId = 0;
      uint32_t bytes = 0, next = 0;
      uint16_t area = 0;
      const uint32_t n = TV_GetUserMessages(which, 1 << 16, &address, &bytes, &area, &next, &logId, 0);
      if (n == 0) break;
      const auto* records = reinterpret_cast<const TV_UserMessage*>(address);
      for (uint32_t i = 0; i < n; i++)
        out.push_back({records[i].Code, records[i].Sequence, {records[i].Arguments[0], records[i].Arguments[1]}});
      which = next;
    }
  });
  return out;
}

size_t CountCode(const std::vector<Logged>& log, uint32_t code) {
  size_t n = 0;
  for (const Logged& l : log) n += l.code == code;
  return n;
}

// The arrays of the newest packet a member holds, read with the independent decoder.
struct Committed {
  uint64_t generation = 0;
  std::vector<rec::Array> arrays;
};
Committed CommittedOn(Rig& rig, uint32_t drive) {
  const uint32_t sector = store::SectorOf(rig, drive);
  const std::vector<uint8_t> commitSector = store::Peek(rig, drive, sector == 4096 ? 2561 : 20481);
  const rec::Commit commit = rec::DecodeCommit(commitSector.data());
  Committed c;
  c.generation = commit.generation;
  const std::vector<uint8_t> packet = store::Peek(rig, drive, commit.offset, (commit.size + sector - 1) / sector);
  const rec::Header header = rec::DecodeHeader(packet.data());
  for (uint32_t at = header.logicalOffset; at < header.logicalOffset + header.logicalBytes;) {
    rec::Array a;
    if (!rec::DecodeArray(packet.data() + at, packet.size() - at, &a) || a.recordSize == 0) break;
    c.arrays.push_back(a);
    at += a.recordSize;
  }
  return c;
}

const rec::Array* ArrayOf(const Committed& c, uint32_t handle) {
  for (const rec::Array& a : c.arrays)
    if (a.key.handle == handle) return &a;
  return nullptr;
}

// The formats of the core's diagnostics while alive.
struct CorePrints {
  CorePrints() {
    self = this;
    saved = TV_Services->OsDebugPrint;
    TV_Services->OsDebugPrint = Print;
  }
  ~CorePrints() {
    TV_Services->OsDebugPrint = saved;
    self = nullptr;
  }
  bool Saw(const std::string& fragment) const { return text.find(fragment) != std::string::npos; }
  // The formats alone: the core's use the platform's own length modifiers.
  static uint32_t Print(const char* format, ...) {
    if (self) self->text += format;
    return 1;
  }
  static inline CorePrints* self = nullptr;
  decltype(TV_OsServices::OsDebugPrint) saved;
  std::string text;
};

// The adapter's pauses and resumes from the port's call log: name and virtual time.
struct PortCall {
  std::string what;
  uint64_t at;
};
std::vector<PortCall> PauseCalls(const storport::Adapter& adapter, size_t from = 0) {
  std::vector<PortCall> calls;
  const std::vector<std::string>& all = adapter.calls();
  for (size_t i = from; i < all.size(); i++) {
    const size_t at = all[i].find(" @ ");
    if (at != std::string::npos) calls.push_back({all[i].substr(0, at), std::stoull(all[i].substr(at + 3))});
  }
  return calls;
}

// Metadata writes (below the members' data) with their virtual time and whether the port held
// the adapter paused meanwhile.
struct MetadataWrites {
  struct Write {
    uint32_t drive;
    uint64_t lba, at;
    bool paused;
  };
  MetadataWrites(Rig& r, std::vector<uint32_t> drives) : rig(r), watched(std::move(drives)) {
    for (uint32_t drive : watched) {
      const uint64_t reserve = iotest::kReserveMiB * (store::kMiB / rig.Disk(drive).sector_size());
      rig.Disk(drive).WatchWrites([this, drive, reserve](uint64_t lba, uint64_t) {
        if (lba < reserve) writes.push_back({drive, lba, rig.loop().Now(), rig.adapter().Paused()});
      });
    }
  }
  ~MetadataWrites() {
    for (uint32_t drive : watched) rig.Disk(drive).WatchWrites(nullptr);
  }
  Rig& rig;
  std::vector<uint32_t> watched;
  std::vector<Write> writes;
  bool knowsPauses = true;
};

// Every metadata write ran with the adapter paused, after a pause and before the resume that
// follows it in the call log.
void ExpectWritesInsidePauses(const MetadataWrites& m, const std::vector<PortCall>& calls) {
  ASSERT_FALSE(m.writes.empty());
  for (const MetadataWrites::Write& w : m.writes) {
    SCOPED_TRACE("drive " + std::to_string(w.drive) + " lba " + std::to_string(w.lba));
    EXPECT_TRUE(w.paused || !m.knowsPauses);
    const PortCall* pause = nullptr;
    const PortCall* resume = nullptr;
    for (const PortCall& c : calls) {
      if (c.at <= w.at && c.what.rfind("StorPortPause", 0) == 0) pause = &c, resume = nullptr;
      if (c.at >= w.at && c.what == "StorPortResume" && !resume) resume = &c;
    }
    EXPECT_NE(pause, nullptr);
    EXPECT_NE(resume, nullptr);
  }
}

// ---- Restarts -------------------------------------------------------------------------------------

struct RestartCase {
  uint32_t sector;
  Rig::Restart how;
  const char* name;
};

class Restarts : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restarts, ArraysAndTheirDataComeBackFromTheMemberDisks) {
  const RestartCase c = GetParam();
  fixtures::TempDir dir;
  Rig rig(TwoArrays(c.sector, dir / "srv"));
  const std::vector<store::ArrayView> before = store::Arrays();
  ASSERT_EQ(before.size(), 2u) << store::Describe(before);
  const uint64_t mirrorSectors = rig.ArrayLun(kMirror)->sectors, stripeSectors = rig.ArrayLun(kStripe)->sectors;
  WritePatterns(rig, kMirror, 100);
  WritePatterns(rig, kStripe, 200);
  const uint64_t generation = TV_ConfigGenerationNumber;
  const std::vector<Logged> logBefore = EventLog(rig);

  // An orderly stop is told SHUTDOWN first (once: the core's shutdown covers every array); before
  // a power cut the host flushed what it wrote.
  if (c.how == Rig::Restart::kStop) {
    EXPECT_TRUE(rig.host().Shutdown(*rig.ArrayLun(kMirror)).ok());
  } else {
    for (uint32_t handle : {kMirror, kStripe}) EXPECT_TRUE(rig.host().Flush(*rig.ArrayLun(handle)).ok()) << handle;
  }
  ASSERT_TRUE(rig.RestartServer(c.how));

  const std::vector<store::ArrayView> after = store::Arrays();
  EXPECT_EQ(after, before) << store::Describe(after) << "---\n" << store::Describe(before);
  for (const store::ArrayView& a : after) EXPECT_EQ(a.state, TV_LD_NORMAL) << a.handle;
  ASSERT_NE(rig.ArrayLun(kMirror), nullptr);
  ASSERT_NE(rig.ArrayLun(kStripe), nullptr);
  EXPECT_EQ(rig.ArrayLun(kMirror)->sectors, mirrorSectors);
  EXPECT_EQ(rig.ArrayLun(kStripe)->sectors, stripeSectors);
  ExpectPatterns(rig, kMirror, 100);
  ExpectPatterns(rig, kStripe, 200);
  EXPECT_GT(TV_ConfigGenerationNumber, generation) << "the start committed again";

  // The event log lies in the persistent memory: a stop or a power cut keeps it, and it goes on
  // behind the first start's records with the resumed event; a cold start makes it anew.
  const std::vector<Logged> log = EventLog(rig);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().code, TV_EVENT_LOG_CREATED);
  EXPECT_EQ(log.front().sequence, TV_USER_MESSAGE_FIRST_SEQUENCE);
  const bool kept = c.how != Rig::Restart::kColdStart;
  EXPECT_EQ(CountCode(log, TV_EVENT_LOG_CREATED), 1u);
  EXPECT_EQ(CountCode(log, TV_EVENT_LOG_RESUMED), kept ? 1u : 0u);
  if (kept) {
    ASSERT_GT(log.size(), logBefore.size());
    for (size_t i = 0; i < logBefore.size(); i++) {
      EXPECT_EQ(log[i].code, logBefore[i].code) << i;
      EXPECT_EQ(log[i].sequence, logBefore[i].sequence) << i;
    }
    EXPECT_GE(log[logBefore.size()].sequence, logBefore.back().sequence + 1) << "the numbers go on";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Restarts,
                         ::testing::Values(RestartCase{512, Rig::Restart::kStop, "Stop512"},
                                           RestartCase{4096, Rig::Restart::kStop, "Stop4K"},
                                           RestartCase{512, Rig::Restart::kPowerCut, "PowerCut512"},
                                           RestartCase{4096, Rig::Restart::kPowerCut, "PowerCut4K"},
                                           RestartCase{512, Rig::Restart::kColdStart, "ColdStart512"}),
                         [](const auto& info) { return std::string(info.param.name); });


// ---- A start over a member with bad metadata --------------------------------------------------------

// What a case does to a member's commit record or to the packet it names, the disks at rest.
using Damage = void (*)(Rig& rig, uint32_t drive);

uint64_t CommitLbaOf(Rig& rig, uint32_t drive) { return store::SectorOf(rig, drive) == 4096 ? 2561 : 20481; }

void CommitPacketSize1000(Rig& rig, uint32_t drive) {
  const uint32_t sector = store::SectorOf(rig, drive);
  rec::Commit c = rec::DecodeCommit(store::Peek(rig, drive, CommitLbaOf(rig, drive)).data());
  c.size = 1000;  // sealed again: only the value is wrong
  store::Poke(rig, drive, CommitLbaOf(rig, drive), rec::EncodeCommit(c, sector));
}

void PacketSizeFourTimes(Rig& rig, uint32_t drive) {
  const rec::Commit c = rec::DecodeCommit(store::Peek(rig, drive, CommitLbaOf(rig, drive)).data());
  std::vector<uint8_t> first = store::Peek(rig, drive, c.offset);
  rec::Put32(first.data() + 24, c.size * 4);
  store::Poke(rig, drive, c.offset, first);
}

void BothSizes(Rig& rig, uint32_t drive) {
  PacketSizeFourTimes(rig, drive);
  CommitPacketSize1000(rig, drive);
}

void OneByteOfThePacket(Rig& rig, uint32_t drive) {
  const rec::Commit c = rec::DecodeCommit(store::Peek(rig, drive, CommitLbaOf(rig, drive)).data());
  std::vector<uint8_t> first = store::Peek(rig, drive, c.offset);
  first[280] = first[280] == 0xB5 ? 0xB4 : 0xB5;
  store::Poke(rig, drive, c.offset, first);
}

struct BadMemberCase {
  const char* name;
  uint32_t sector;
  Damage damage;
  std::vector<uint32_t> drives;
};

void PrintTo(const BadMemberCase& c, std::ostream* os) { *os << c.name; }

class BadMember : public ::testing::TestWithParam<BadMemberCase> {};

// The members whose metadata a case damaged are refused with an event naming each; the arrays
// come back from the sound members as they were, with the host's data, and the start's commit
// writes every member anew, so the next cold start finds them too.
TEST_P(BadMember, ArraysComeBackFromTheSoundMembers) {
  const BadMemberCase c = GetParam();
  Rig rig(TwoArrays(c.sector, ""));
  const std::vector<store::ArrayView> before = store::Arrays();
  ASSERT_EQ(before.size(), 2u) << store::Describe(before);
  WritePatterns(rig, kMirror, 100);
  WritePatterns(rig, kStripe, 200);
  for (uint32_t handle : {kMirror, kStripe}) ASSERT_TRUE(rig.host().Flush(*rig.ArrayLun(handle)).ok());
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart, [&] {
    for (uint32_t drive : c.drives) c.damage(rig, drive);
  }));
  EXPECT_EQ(store::Describe(store::Arrays()), store::Describe(before));
  ExpectPatterns(rig, kMirror, 100);
  ExpectPatterns(rig, kStripe, 200);
  std::vector<uint32_t> named;
  for (const Logged& e : EventLog(rig))
    if (e.code == TV_EVENT_MEMBER_METADATA_REFUSED) named.push_back(e.arguments[1] + 1);  // drive n on port n - 1
  EXPECT_EQ(named, c.drives);
  const uint64_t generation = CommittedOn(rig, 4).generation;
  for (uint32_t d = 1; d <= 4; d++) {
    const Committed now = CommittedOn(rig, d);
    EXPECT_EQ(now.generation, generation) << "drive " << d << " took the start's commit";
    EXPECT_EQ(now.arrays.size(), 2u) << "drive " << d;
  }
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart));
  EXPECT_EQ(store::Describe(store::Arrays()), store::Describe(before));
  ExpectPatterns(rig, kStripe, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, BadMember,
    ::testing::Values(BadMemberCase{"CommitSize", 512, CommitPacketSize1000, {1}},
                      BadMemberCase{"HeaderSize", 512, PacketSizeFourTimes, {1}},
                      BadMemberCase{"BothSizesOnTwoMembers", 512, BothSizes, {1, 2}},
                      BadMemberCase{"OneByte", 512, OneByteOfThePacket, {1}},
                      BadMemberCase{"OneByte4K", 4096, OneByteOfThePacket, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Element failures -----------------------------------------------------------------------------

const TV_CoreLogicalElement& ElementOf(uint32_t handle, uint32_t index) {
  const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[handle];
  return a->SpanTable[index / a->ElementsPerSpan][index % a->ElementsPerSpan];
}

// No commit runs or waits, and the last one's resume of the adapter has been made.
bool CommitterIdle() { return TV_DriveErrorIoc != nullptr && !pConfigWriteLockOwner && !TV_AdapterPaused; }

bool FailsAllIo(uint32_t handle) {
  const TV_DriverRow& row = TV_DriverTable[handle];
  return row.EntryDriver == TV_FailIoDriver && row.ExitDriver == TV_FailIoDriver &&
         row.NVMeEntryDriver == TV_FailIoDriver && row.NVMeExitDriver == TV_FailIoDriver;
}

size_t Count1013(const cfgtest::EventRecorder& events) {
  size_t n = 0;
  for (const auto& e : events.events) n += e.code == 1013;
  return n;
}

// A member IO of the array on the copy `copy` of its first span that failed with `status`, as
// the IO path reports it: for IO that no host request can make.
void ReportMemberFailure(Rig& rig, uint32_t handle, uint32_t copy, uint64_t lba, uint32_t status) {
  cfgtest::OnCore(rig, [&] {
    TV_IOC* ioc = TV_PopIoc(nullptr);
    ioc->DeviceKey = handle;
    ioc->Lba = ioc->LineLba = lba;
    ioc->SectorCount = 8;
    ioc->Flags = TV_IOC_WRITE;
    ioc->Flags2 = copy;
    ioc->PathFlags = 0;
    ioc->Status = status;
    TV_ElementIoErrorFind(ioc);
    TV_FreeIoc(ioc);
  });
}

// The sectors of an array's first `kBlocks` as its member `drive` holds them.
std::vector<uint8_t> OnMember(Rig& rig, uint32_t handle, uint32_t drive) {
  return store::Peek(rig, drive, rig.DataStart(handle), kBlocks);
}

class ElementFailure : public ::testing::TestWithParam<Rig::Restart> {};

TEST_P(ElementFailure, AMirrorLosingAMemberCommitsItCriticalUnderThePause) {
  fixtures::TempDir dir;
  Rig rig(TwoArrays(512, dir / "srv"));
  WritePatterns(rig, kMirror, 100);
  ASSERT_TRUE(rig.host().Flush(*rig.ArrayLun(kMirror)).ok());
  const uint64_t generation = CommittedOn(rig, 1).generation;
  const size_t callsBefore = rig.adapter().calls().size();
  const host::Lun& lun = *rig.ArrayLun(kMirror);
  const std::vector<uint8_t> written = Pattern(300, size_t{kBlocks} * lun.sector_size);
  {
    cfgtest::EventRecorder events;
    MetadataWrites metadata(rig, {1});
    rig.Disk(2).SetFailed(true);
    EXPECT_TRUE(rig.host().Write(lun, 0, kBlocks, written.data()).ok()) << "the survivor took it";
    ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
    EXPECT_EQ(Count1013(events), 1u) << "posted once for the element";
    EXPECT_EQ(TV_CoreLogicalDeviceTable[kMirror]->State, TV_LD_CRITICAL);
    EXPECT_EQ(ElementOf(kMirror, 1).Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED),
              TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED) << "marked for rebuild after the commit";
    EXPECT_EQ(ElementOf(kMirror, 0).Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED), 0u);
    EXPECT_FALSE(FailsAllIo(kMirror));
    ExpectWritesInsidePauses(metadata, PauseCalls(rig.adapter(), callsBefore));
  }
  // The critical array goes on serving the host from the survivor.
  std::vector<uint8_t> data(written.size());
  ASSERT_TRUE(rig.host().Read(lun, 0, kBlocks, data.data()).ok());
  EXPECT_TRUE(data == written);
  WritePatterns(rig, kMirror, 400);
  ExpectPatterns(rig, kMirror, 400);
  // The survivor holds the commit: the element failed, the array critical.
  const Committed survivor = CommittedOn(rig, 1);
  EXPECT_GT(survivor.generation, generation);
  const rec::Array* mirror = ArrayOf(survivor, kMirror);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->state, TV_LD_CRITICAL);
  ASSERT_EQ(mirror->elements.size(), 2u);
  EXPECT_EQ(mirror->elements[1].flags & TV_ELEMENT_FAILED, TV_ELEMENT_FAILED);
  EXPECT_EQ(mirror->elements[0].flags & 0xC030u, 0u);
  EXPECT_FALSE(rig.adapter().Paused());

  // An orderly stop, or a power cut after the host flushed: critical on the survivor, which holds
  // what was written after the failure.
  if (GetParam() == Rig::Restart::kStop) {
    EXPECT_TRUE(rig.host().Shutdown(lun).ok());
  } else {
    EXPECT_TRUE(rig.host().Flush(lun).ok());
  }
  ASSERT_TRUE(rig.RestartServer(GetParam()));
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kMirror]->State, TV_LD_CRITICAL);
  EXPECT_NE(ElementOf(kMirror, 1).Flags & TV_ELEMENT_FAILED, 0u);
  EXPECT_EQ(ElementOf(kMirror, 0).Flags & 0xC030u, 0u);
  EXPECT_TRUE(OnMember(rig, kMirror, 1) == Pattern(400, written.size()));
  ExpectPatterns(rig, kMirror, 400);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kStripe]->State, TV_LD_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Restarts, ElementFailure, ::testing::Values(Rig::Restart::kStop, Rig::Restart::kPowerCut));

// The two arrays on members without write caches, in no folder.
RigOptions TwoArraysUncached() {
  RigOptions o = TwoArrays(512, "");
  o.diskPreset = "no-write-cache";
  o.memberCachesOn = false;
  return o;
}

// The commit of a mirror member's failure cut at the arrival of a member's commit record (the
// writes before it done), drive 2 back at the restart: the mirror comes back as it was before
// the failure or critical with drive 2 out (once drive 1, the survivor, holds the commit), the
// host reads what it wrote, and the stripe on drives 3 and 4, torn between two commits, is whole.
TEST(ElementFailure, AFailureCommitCutAtACommitRecordLeavesAConsistentMirror) {
  constexpr uint64_t kCommitLba = 20481;
  const auto Build = [] { return TwoArraysUncached(); };
  // Where the first commit record each drive takes lies among the writes from the host write on.
  std::vector<uint64_t> at(5, 0);
  {
    Rig rig(Build());
    uint64_t seen = 0;
    for (uint32_t d = 1; d <= 4; d++)
      rig.Disk(d).WatchWrites([&, d](uint64_t lba, uint64_t) {
        seen++;
        if (lba == kCommitLba && !at[d]) at[d] = seen;
      });
    rig.Disk(2).SetFailed(true);
    const std::vector<uint8_t> data = Pattern(300, size_t{kBlocks} * 512);
    ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(kMirror), 0, kBlocks, data.data()).ok());
    ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
    for (uint32_t d = 1; d <= 4; d++) rig.Disk(d).WatchWrites(nullptr);
    ASSERT_TRUE(at[1] && at[3] && at[4] && !at[2]) << "a commit record on every drive but the failed one";
  }
  struct Cut {
    uint32_t drive;
    Rig::Restart how;
  };
  for (const Cut cut : {Cut{1, Rig::Restart::kPowerCut}, Cut{3, Rig::Restart::kPowerCut}, Cut{3, Rig::Restart::kColdStart}}) {
    SCOPED_TRACE("cut at drive " + std::to_string(cut.drive) + "'s commit record" +
                 (cut.how == Rig::Restart::kColdStart ? ", cold" : ""));
    Rig rig(Build());
    const uint64_t before = CommittedOn(rig, 1).generation;
    const host::Lun& lun = *rig.ArrayLun(kMirror);
    const std::vector<uint8_t> written = Pattern(300, size_t{kBlocks} * lun.sector_size);
    rig.Disk(2).SetFailed(true);
    rig.server().CutPowerAtWrite(at[cut.drive], 0);
    rig.host().Write(lun, 0, kBlocks, written.data());
    rig.host().RunUntil(CommitterIdle);
    ASSERT_TRUE(rig.server().power_was_cut());
    uint64_t survivor = 0;
    ASSERT_TRUE(rig.RestartServer(cut.how, [&] {
      rig.Disk(2).SetFailed(false);
      survivor = CommittedOn(rig, 1).generation;
    }));
    const TV_CoreLogicalDevice* mirror = TV_CoreLogicalDeviceTable[kMirror];
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(mirror->State, survivor > before ? TV_LD_CRITICAL : TV_LD_NORMAL);
    EXPECT_EQ(ElementOf(kMirror, 0).Flags & 0xC030u, 0u);
    if (mirror->State == TV_LD_CRITICAL) {
      EXPECT_NE(ElementOf(kMirror, 1).Flags & 0xC030u, 0u) << "drive 2 out";
    }
    std::vector<uint8_t> data(written.size());
    ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(kMirror), 0, kBlocks, data.data()).ok());
    EXPECT_TRUE(data == written);
    EXPECT_EQ(TV_CoreLogicalDeviceTable[kStripe]->State, TV_LD_NORMAL);
    const uint32_t state = mirror->State;
    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart));
    EXPECT_EQ(TV_CoreLogicalDeviceTable[kMirror]->State, state) << "what the start found is what the members hold";
  }
}

// A host write whose copy to drive 2 fails, the power cut as the failure's commit reaches drive
// 1's commit record, drive 2 back at the restart: a write the host heard of as done before the cut
// is on every member the mirror still counts current, so it is read back whichever copy serves it.
TEST(ElementFailure, AWriteAcknowledgedBeforeTheFailureCommitSurvivesACutOfTheCommit) {
  constexpr uint64_t kCommitLba = 20481;
  const auto Build = [] { return TwoArraysUncached(); };
  uint64_t at = 0;
  {
    Rig rig(Build());
    uint64_t seen = 0;
    for (uint32_t d = 1; d <= 4; d++)
      rig.Disk(d).WatchWrites([&, d](uint64_t lba, uint64_t) {
        seen++;
        if (d == 1 && lba == kCommitLba && !at) at = seen;
      });
    rig.Disk(2).SetFailed(true);
    const std::vector<uint8_t> data = Pattern(300, size_t{kBlocks} * 512);
    ASSERT_TRUE(rig.host().Write(*rig.ArrayLun(kMirror), 0, kBlocks, data.data()).ok());
    ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
    for (uint32_t d = 1; d <= 4; d++) rig.Disk(d).WatchWrites(nullptr);
    ASSERT_NE(at, 0u);
  }
  for (const Rig::Restart how : {Rig::Restart::kPowerCut, Rig::Restart::kColdStart}) {
    SCOPED_TRACE(how == Rig::Restart::kColdStart ? "cold" : "memory kept");
    Rig rig(Build());
    const host::Lun& lun = *rig.ArrayLun(kMirror);
    const std::vector<uint8_t> written = Pattern(300, size_t{kBlocks} * lun.sector_size);
    rig.Disk(2).SetFailed(true);
    rig.server().CutPowerAtWrite(at, 0);
    const bool acknowledged = rig.host().Write(lun, 0, kBlocks, written.data()).ok() && !rig.server().power_was_cut();
    rig.host().RunUntil(CommitterIdle);
    ASSERT_TRUE(rig.server().power_was_cut());
    EXPECT_FALSE(acknowledged) << "done before drive 1 took the failure";
    ASSERT_TRUE(rig.RestartServer(how, [&] { rig.Disk(2).SetFailed(false); }));
    std::vector<uint8_t> data(written.size());
    ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(kMirror), 0, kBlocks, data.data()).ok());
    if (acknowledged) {
      EXPECT_TRUE(data == written) << "the host was told it was written";
    }
    ASSERT_TRUE(rig.host().Flush(*rig.ArrayLun(kMirror)).ok());
    for (uint32_t e : {0u, 1u}) {
      if (ElementOf(kMirror, e).Flags & 0xC030u) continue;
      EXPECT_TRUE(OnMember(rig, kMirror, e + 1) == data) << "drive " << e + 1 << " is current and holds what is read";
    }
    if (acknowledged) {
      // Drive 1 lost: whatever still serves the mirror serves the acknowledged write.
      rig.Disk(1).SetFailed(true);
      if (rig.host().Read(*rig.ArrayLun(kMirror), 0, kBlocks, data.data()).ok()) {
        EXPECT_TRUE(data == written) << "drive 2 serves a write it missed";
      }
    }
  }
}

TEST(ElementFailure, TheSecondMirrorLossAndAStripeLossTakeTheirArraysOfflineWithoutACommit) {
  fixtures::TempDir dir;
  Rig rig(TwoArrays(512, dir / "srv"));
  const host::Lun& lun = *rig.ArrayLun(kMirror);
  const std::vector<uint8_t> written = Pattern(5, size_t{kBlocks} * lun.sector_size);
  rig.Disk(2).SetFailed(true);
  ASSERT_TRUE(rig.host().Write(lun, 0, kBlocks, written.data()).ok());
  ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
  ASSERT_EQ(TV_CoreLogicalDeviceTable[kMirror]->State, TV_LD_CRITICAL);
  std::vector<uint8_t> data(written.size());
  ASSERT_TRUE(rig.host().Read(lun, 0, kBlocks, data.data()).ok());
  EXPECT_TRUE(data == written);
  const uint64_t generation = CommittedOn(rig, 1).generation;
  const uint64_t stripeGeneration = CommittedOn(rig, 4).generation;

  // The survivor fails under a host write: the write fails, the mirror goes offline and its row
  // fails every request from then on.
  rig.Disk(1).SetFailed(true);
  const std::vector<uint8_t> lost = Pattern(6, written.size());
  EXPECT_FALSE(rig.host().Write(lun, 0, kBlocks, lost.data()).ok());
  ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kMirror]->State, TV_LD_OFFLINE);
  EXPECT_EQ(ElementOf(kMirror, 0).Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_FAILED_NOT_PERMANENT),
            TV_ELEMENT_FAILED_NOT_PERMANENT);
  EXPECT_TRUE(FailsAllIo(kMirror));
  EXPECT_FALSE(rig.host().Read(lun, 0, kBlocks, data.data()).ok());

  // A stripe that loses a member under a host write: offline at once, nothing committed.
  rig.Disk(3).SetFailed(true);
  const host::Lun& stripe = *rig.ArrayLun(kStripe);
  EXPECT_FALSE(rig.host().Write(stripe, 0, kBlocks, written.data()).ok());
  ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kStripe]->State, TV_LD_OFFLINE);
  EXPECT_TRUE(FailsAllIo(kStripe));
  EXPECT_EQ(ElementOf(kStripe, 0).Flags & TV_ELEMENT_FAILED, 0u) << "not made permanent";
  EXPECT_EQ(CommittedOn(rig, 4).generation, stripeGeneration) << "no commit";
  EXPECT_EQ(CommittedOn(rig, 1).generation, generation) << "no commit";

  // The disks that failed last come back: their packets still have the mirror critical and the
  // stripe whole.
  rig.Disk(1).SetFailed(false);
  rig.Disk(3).SetFailed(false);
  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kStop));
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kMirror]->State, TV_LD_CRITICAL);
  EXPECT_TRUE(OnMember(rig, kMirror, 1) == written);
  EXPECT_FALSE(FailsAllIo(kMirror));
  ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(kMirror), 0, kBlocks, data.data()).ok());
  EXPECT_TRUE(data == written);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kStripe]->State, TV_LD_NORMAL);
  EXPECT_FALSE(FailsAllIo(kStripe));
}

TEST(ElementFailure, MediumErrorsAndUnknownIoFailNoElement) {
  fixtures::TempDir dir;
  Rig rig(TwoArrays(512, dir / "srv"));
  WritePatterns(rig, kMirror, 100);
  const uint64_t generation = CommittedOn(rig, 1).generation;
  cfgtest::EventRecorder events;
  // A medium error of both copies: the read fails, the elements stay.
  for (uint32_t drive : {1u, 2u}) rig.Disk(drive).AddMediumError({rig.DataStart(kMirror), 8, dev::FaultOp::kRead, true});
  const host::Lun& lun = *rig.ArrayLun(kMirror);
  std::vector<uint8_t> data(size_t{kBlocks} * lun.sector_size);
  EXPECT_FALSE(rig.host().Read(lun, 0, kBlocks, data.data()).ok());
  // A medium error of a stripe member fails the read and only keeps the failing LBA; an IO of no
  // array changes nothing.
  const uint64_t bad = rig.DataStart(kStripe) + 20;
  rig.Disk(3).AddMediumError({bad, 1, dev::FaultOp::kRead, true});
  EXPECT_FALSE(rig.host().Read(*rig.ArrayLun(kStripe), 0, kBlocks, data.data()).ok());
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kStripe]->FailedLba, rig.DataStart(kStripe)) << "the member IO's";
  ReportMemberFailure(rig, 77, 0, 0, TV_STATUS_UNAVAILABLE);
  ASSERT_TRUE(rig.host().RunUntil(CommitterIdle));
  for (uint32_t handle : {kMirror, kStripe}) {
    EXPECT_EQ(TV_CoreLogicalDeviceTable[handle]->State, TV_LD_NORMAL) << handle;
    for (uint32_t e : {0u, 1u}) EXPECT_EQ(ElementOf(handle, e).Flags & 0xC030u, 0u) << handle << " " << e;
  }
  EXPECT_EQ(Count1013(events), 0u);
  EXPECT_EQ(CommittedOn(rig, 1).generation, generation);
}

// ---- The rescan command ---------------------------------------------------------------------------

// No task of the array stops while set.
TEST(RescanCommand, UnchangedDisksSkipTheConfigurationReadAndStillCommitUnderThePause) {
  fixtures::TempDir dir;
  Rig rig(TwoArrays(512, dir / "srv"));
  const std::vector<store::ArrayView> before = store::Arrays();
  const uint64_t generation = CommittedOn(rig, 1).generation;
  const size_t callsBefore = rig.adapter().calls().size();
  ManagementClient client(rig.host(), "hba0");
  {
    CorePrints prints;
    MetadataWrites metadata(rig, {1, 2, 3, 4});
    ASSERT_TRUE(client.Write(CommandBlock(TV_CMD_RESCAN, 0x77)).ok());
    EXPECT_EQ(client.WriteStatus(0x77), 1u);
    EXPECT_TRUE(prints.Saw("TV_CheckRescanPhysicalDevice"));
    EXPECT_FALSE(prints.Saw("Call  TV_ReadConfig")) << "nothing changed";
    EXPECT_TRUE(prints.Saw("TV_ConfigRescan: Call  TV_UpdateConfig"));
    EXPECT_TRUE(prints.Saw("TV_ConfigRescan: Call  TV_FlushLogs"));
    EXPECT_TRUE(prints.Saw("TV_ConfigRescan: Call  TV_CheckRebuildAll"));
    ExpectWritesInsidePauses(metadata, PauseCalls(rig.adapter(), callsBefore));
  }
  EXPECT_GT(CommittedOn(rig, 1).generation, generation);
  EXPECT_EQ(store::Arrays(), before);
  EXPECT_FALSE(rig.adapter().Paused());
  WritePatterns(rig, kMirror, 9);
  ExpectPatterns(rig, kMirror, 9);
}

TEST(RescanCommand, ATaskThatWillNotStopAbandonsTheRescanWithTheLockReleased) {
  fixtures::TempDir dir;
  Rig rig(TwoArrays(512, dir / "srv"));
  const uint64_t generation = CommittedOn(rig, 1).generation;
  ManagementClient client(rig.host(), "hba0");
  // A task marker that no shutdown request clears: the array's task will not stop.
  TV_CoreLogicalDevice* mirror = TV_CoreLogicalDeviceTable[kMirror];
  ASSERT_NE(mirror, nullptr);
  mirror->TaskMarker = TV_TASK_RUNNING;
  CorePrints prints;
  client.Write(CommandBlock(TV_CMD_RESCAN, 0x78));
  EXPECT_NE(client.WriteStatus(0x78), 1u);
  mirror->TaskMarker = 0;
  EXPECT_FALSE(prints.Saw("TV_DrainAllLogicalDevice")) << "nothing drained";
  EXPECT_FALSE(prints.Saw("TV_ScanBus"));
  EXPECT_EQ(pConfigWriteLockOwner, nullptr);
  EXPECT_EQ(TV_TaskShutdownActive, 0u);
  EXPECT_EQ(CommittedOn(rig, 1).generation, generation);
  EXPECT_FALSE(rig.adapter().Paused());
  WritePatterns(rig, kMirror, 5);
  ExpectPatterns(rig, kMirror, 5);
}


TEST(RescanCommand, AMemberRemovedChangesTheListsAndTheConfigurationIsReadAgain) {
  fixtures::TempDir dir;
  Rig rig(TwoArrays(512, dir / "srv"));
  const uint64_t generation = CommittedOn(rig, 1).generation;
  const uint64_t removedId = rig.DiskId(2);
  ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(1));
  ManagementClient client(rig.host(), "hba0");
  CorePrints prints;
  ASSERT_TRUE(client.Write(CommandBlock(TV_CMD_RESCAN, 0x79)).ok());
  EXPECT_EQ(client.WriteStatus(0x79), 1u);
  EXPECT_TRUE(prints.Saw("Call  TV_ConfigUpdatePhysicalDeviceChange")) << "a disk vanished";
  EXPECT_TRUE(prints.Saw("Call  TV_ReadConfig"));
  bool listed = false;
  uint32_t walked = 0;
  for (const TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && walked < TV_PhysicalDeviceList.Count;
       disk = disk->Next, walked++)
    listed = listed || disk->DeviceId == removedId;
  EXPECT_FALSE(listed) << "the rescan's list became the main list";
  EXPECT_EQ(TV_RescanPhysicalDeviceList.Count, 0u) << "the old list freed";
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kMirror]->State, TV_LD_CRITICAL);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[kStripe]->State, TV_LD_NORMAL);
  EXPECT_GT(CommittedOn(rig, 1).generation, generation);
  EXPECT_FALSE(rig.adapter().Paused());
}

// Every sector the patterns of `seed` wrote to an array lies where the array keeps it on its
// members' media, on every copy whose disk is still in the server.
void ExpectPatternsOnMedia(Rig& rig, uint32_t handle, uint32_t seed, const std::vector<uint32_t>& gone) {
  const host::Lun* lun = rig.ArrayLun(handle);
  const ArraySpec* a = rig.Array(handle);
  ASSERT_TRUE(lun && a) << handle;
  const uint32_t sector = lun->sector_size;
  for (uint64_t lba : Places(*lun)) {
    const std::vector<uint8_t> data = Pattern(seed + static_cast<uint32_t>(lba), size_t{kBlocks} * sector);
    for (uint32_t i = 0; i < kBlocks; i++) {
      const iotest::Placement at = rig.Place(*a, lba + i);
      for (uint32_t c = 0; c < a->copies; c++) {
        const uint32_t drive = a->drives[at.span * a->copies + c];
        if (std::find(gone.begin(), gone.end(), drive) != gone.end()) continue;
        std::vector<uint8_t> media(sector);
        rig.Disk(drive).Peek(at.memberLba, 1, media.data());
        ASSERT_TRUE(memcmp(media.data(), data.data() + size_t{i} * sector, sector) == 0)
            << "array " << handle << " sector " << lba + i << " is not on drive " << drive;
      }
    }
  }
}

// A plain rescan command (16) sent by a management application right after a disk went or came
// moves the arrays' member keys over the rebuilt drive table: the host writes that follow land on
// each array's own disks, never on a drive that took another's number.
TEST(RescanCommand, AfterADiskWentOrCameTheArraysWritesLandOnTheirOwnDisks) {
  struct Case {
    const char* change;
    std::vector<uint32_t> pulled;    // rig drives pulled before the rescan
    std::vector<uint32_t> inserted;  // put back in front of the arrays' disks
  } cases[] = {
      {"the mirror's first member pulled", {1}, {}},
      {"a disk in front of the arrays put back", {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    RigOptions o = TwoArrays(512, "");
    o.disks = 5;  // drive 1 in no array
    o.arrays[0].drives = {2, 3};
    o.arrays[1].drives = {4, 5};
    if (!c.pulled.empty()) o.arrays[0].drives = {1, 2}, o.arrays[1].drives = {3, 4};
    Rig rig(o);
    for (uint32_t drive : c.inserted) {
      // Gone first, and the rescans that follow over, so that it comes back as a new disk in front.
      ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(drive - 1));
      rig.loop().RunFor(20'000'000);
    }
    WritePatterns(rig, kMirror, 3);
    WritePatterns(rig, kStripe, 4);
    for (uint32_t drive : c.pulled) ASSERT_TRUE(cfgtest::Hba(rig).RemoveDisk(drive - 1));
    for (uint32_t drive : c.inserted) ASSERT_TRUE(cfgtest::Hba(rig).InsertDisk(drive - 1));
    rig.loop().RunFor(100'000);
    ManagementClient client(rig.host(), "hba0");
    ASSERT_TRUE(client.Write(CommandBlock(TV_CMD_RESCAN, 0x7A)).ok());
    EXPECT_EQ(client.WriteStatus(0x7A), 1u);
    WritePatterns(rig, kMirror, 30);
    WritePatterns(rig, kStripe, 40);
    ExpectPatternsOnMedia(rig, kMirror, 30, c.pulled);
    ExpectPatternsOnMedia(rig, kStripe, 40, c.pulled);
    // And once every change the hardware asked for has been handled.
    rig.loop().RunFor(30'000'000);
    WritePatterns(rig, kMirror, 50);
    WritePatterns(rig, kStripe, 60);
    ExpectPatternsOnMedia(rig, kMirror, 50, c.pulled);
    ExpectPatternsOnMedia(rig, kStripe, 60, c.pulled);
    ExpectPatterns(rig, kStripe, 60);
  }
}

// The comparison of the rescan's disk list with the known one, on copies of the rig's own records:
// the same disks give 16, one more 32, one gone or under another handle 64.
TEST(RescanCommand, TheComparisonTellsUnchangedAddedAndChangedDisks) {
  fixtures::TempDir dir;
  Rig rig(TwoArrays(512, dir / "srv"));
  cfgtest::OnCore(rig, [] {
    std::vector<TV_CorePhysicalDevice> known;
    uint32_t walked = 0;
    for (const TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && walked < TV_PhysicalDeviceList.Count;
         disk = disk->Next, walked++)
      known.push_back(*disk);
    ASSERT_GE(known.size(), 4u);
    const TV_PhysicalDeviceListHead saved = TV_RescanPhysicalDeviceList;
    auto compare = [&saved](std::vector<TV_CorePhysicalDevice> found) {
      for (size_t i = 0; i < found.size(); i++) found[i].Next = i + 1 < found.size() ? &found[i + 1] : nullptr;
      TV_RescanPhysicalDeviceList = TV_PhysicalDeviceListHead{found.data(), static_cast<uint16_t>(found.size()), 0, 0};
      const uint32_t result = TV_CheckRescanPhysicalDevice();
      TV_RescanPhysicalDeviceList = saved;
      return result;
    };
    EXPECT_EQ(compare(known), TV_RESCAN_UNCHANGED);
    std::vector<TV_CorePhysicalDevice> added = known;
    added.push_back(known.back());
    added.back().DeviceId ^= 0x5A5A0000u;
    added.back().DeviceHandle = 0x77;
    EXPECT_EQ(compare(added), TV_RESCAN_DISKS_ADDED);
    std::vector<TV_CorePhysicalDevice> removed = known;
    removed.erase(removed.begin() + 1);
    EXPECT_EQ(compare(removed), TV_RESCAN_CHANGED);
    std::vector<TV_CorePhysicalDevice> moved = known;
    moved[1].DeviceHandle = 0x78;
    EXPECT_EQ(compare(moved), TV_RESCAN_CHANGED);
  });
}

// ---- Pauses of the start and the shutdown ---------------------------------------------------------

TEST(SequencePauses, TheStartCommitsAndTheShutdownFlushesWithTheAdapterPaused) {
  fixtures::TempDir dir;
  RigOptions o = TwoArrays(512, dir / "srv");
  o.memberCachesOn = false;  // only the start's own writes are watched
  std::vector<MetadataWrites::Write> startWrites;
  o.beforeEntry = [&startWrites](server::Server& s) {
    const uint64_t reserve = iotest::kReserveMiB * (store::kMiB / 512);
    for (uint32_t drive : {1u, 3u})
      s.Disk("hba0", drive - 1)->WatchWrites([&startWrites, &s, drive, reserve](uint64_t lba, uint64_t) {
        if (lba < reserve) startWrites.push_back({drive, lba, s.loop().Now(), false});
      });
  };
  Rig rig(o);
  for (uint32_t drive : {1u, 3u}) rig.Disk(drive).WatchWrites(nullptr);
  MetadataWrites start(rig, {});
  start.writes = startWrites;
  start.knowsPauses = false;
  ExpectWritesInsidePauses(start, PauseCalls(rig.adapter()));

  // SHUTDOWN runs its sequence under the lock: a pause and its resume, and the data on the media.
  WritePatterns(rig, kStripe, 11);
  const size_t callsBefore = rig.adapter().calls().size();
  const uint64_t flushes = rig.Disk(3).counters().flushes;
  ASSERT_TRUE(rig.host().Shutdown(*rig.ArrayLun(kStripe)).ok());
  const std::vector<PortCall> calls = PauseCalls(rig.adapter(), callsBefore);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().what.rfind("StorPortPause", 0), 0u);
  EXPECT_EQ(calls.back().what, "StorPortResume");
  EXPECT_GT(rig.Disk(3).counters().flushes, flushes);
  EXPECT_EQ(rig.Disk(3).CachedSectors(), 0u);
  EXPECT_FALSE(rig.adapter().Paused());
}

}  // namespace
