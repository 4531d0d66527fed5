// The main job through hostsim on small server folders: arrays of each level created, listed,
// kept over a restart and deleted; seeded data written at a queue depth and verified, a tampered
// member image named by its block; a power cut after a flush; a pulled member and the rebuild;
// faults kept in the folder; bad input refused with exit 2 and the folder as it was; the demo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "commands.h"
#include "demo.h"
#include "devices/ovx3.h"
#include "fixtures/platform.h"
#include "session.h"
#include "tv/logical_device.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDataStart = 522 * kMiB;  // a first element's data: behind the reserve and the gap

struct Outcome {
  int rc;
  std::string out, err;
};

Outcome Command(const std::function<int(const hostsim::Args&, std::ostream&, std::ostream&)>& command,
            const hostsim::Args& args) {
  std::ostringstream out, err;
  const int rc = command(args, out, err);
  return {rc, out.str(), err.str()};
}

// A verb on an open session (the server started once for several verbs).
Outcome On(hostsim::Session& s, const hostsim::Args& args) {
  std::ostringstream out, err;
  int rc = 2;
  if (args[0] == "array") rc = hostsim::RunArray(s, {args.begin() + 1, args.end()}, out, err);
  if (args[0] == "io") rc = hostsim::RunIo(s, {args.begin() + 1, args.end()}, out, err);
  if (args[0] == "fault") rc = hostsim::RunFault(s, {args.begin() + 1, args.end()}, out, err);
  if (args[0] == "wait") rc = hostsim::RunWait(s, out, err);
  return {rc, out.str(), err.str()};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the folder's files hold: a digest of each file's non-zero 4 KiB blocks and their places
// (a block of zeros and a hole are the same), the regions with data read 1 MiB at a time.
std::map<std::string, uint64_t> Contents(const std::string& dir) {
  std::map<std::string, uint64_t> all;
  static const std::vector<char> zero(4096, 0);
  std::vector<char> chunk(1 << 20);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    uint64_t digest = 14695981039346656037ull;
    auto mix = [&digest](const char* bytes, size_t n) {
      for (size_t i = 0; i < n; i += 8) {
        uint64_t word = 0;
        memcpy(&word, bytes + i, std::min<size_t>(8, n - i));
        digest = (digest ^ word) * 1099511628211ull;
      }
    };
    const int fd = open(e.path().c_str(), O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < size;) {
      const off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) break;
      const off_t hole = lseek(fd, data, SEEK_HOLE);
      for (off_t p = data & ~off_t{4095}; p < hole; p += static_cast<off_t>(chunk.size())) {
        const ssize_t n = pread(fd, chunk.data(), std::min<off_t>(static_cast<off_t>(chunk.size()), hole - p), p);
        for (ssize_t b = 0; b < n; b += 4096) {
          const size_t length = std::min<size_t>(4096, static_cast<size_t>(n - b));
          if (memcmp(chunk.data() + b, zero.data(), length) == 0) continue;
          const uint64_t place = static_cast<uint64_t>(p + b);
          mix(reinterpret_cast<const char*>(&place), sizeof place);
          mix(chunk.data() + b, length);
        }
      }
      at = hole;
    }
    close(fd);
    all[e.path().filename()] = digest;
  }
  return all;
}

void FlipByte(const std::string& image, uint64_t at) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  const char c = static_cast<char>(f.get() ^ 0x5A);
  f.seekp(at);
  f.put(c);
}

struct Folder {
  explicit Folder(const hostsim::Args& create) {
    hostsim::Args args = {dir / "s"};
    args.insert(args.end(), create.begin(), create.end());
    const Outcome made = Command(hostsim::Create, args);
    EXPECT_EQ(made.rc, 0) << made.err;
  }
  std::unique_ptr<hostsim::Session> Open() {
    std::ostringstream err;
    int rc;
    auto s = hostsim::Session::Open(path(), "test", err, &rc, false);
    EXPECT_TRUE(s) << err.str();
    return s;
  }
  std::string path() const { return dir / "s"; }
  fixtures::TempDir dir;
};

class Levels : public ::testing::TestWithParam<const char*> {};

// RAID0, 1, 5 and 10 side by side: created, listed with their members, found again after a
// restart, and deleted.
TEST_P(Levels, EveryLevelIsCreatedListedKeptAndDeleted) {
  Folder f({"--sata", "11", "--size", "640M", "--sector", GetParam()});
  auto s = f.Open();
  struct Case {
    const char* level;
    const char* disks;
    const char* shown;
  } cases[] = {{"0", "0,1", "RAID0"}, {"1", "2,3", "RAID1"}, {"5", "4,5,6", "RAID5"}, {"10", "7,8,9,10", "RAID10"}};
  for (const Case& c : cases) {
    const Outcome made = On(*s, {"array", f.path(), "create", "--level", c.level, "--disks", c.disks, "--size", "16M",
                                 "--name", c.shown});
    EXPECT_EQ(made.rc, 0) << c.shown << ": " << made.err;
  }
  const Outcome waited = On(*s, {"wait", f.path()});
  EXPECT_EQ(waited.rc, 0) << waited.err;
  s.reset();
  const Outcome listed = Command(hostsim::Array, {f.path(), "list"});
  ASSERT_EQ(listed.rc, 0) << listed.err;
  for (const Case& c : cases)
    EXPECT_TRUE(Has(listed.out, "\"" + std::string(c.shown) + "\": " + c.shown + ", 16.0 MiB, normal")) << listed.out;
  EXPECT_TRUE(Has(listed.out, "members: disk 7 online, disk 8 online, disk 9 online, disk 10 online")) << listed.out;

  s = f.Open();
  hostsim::ConfigImage image;
  std::string why;
  std::ostringstream started;
  ASSERT_TRUE(s->Start(started) && s->ReadConfig(&image, &why)) << started.str() << why;
  for (const hostsim::ArrayInfo& a : image.arrays) {
    if (a.level == TV_LEVEL_LEGACY) continue;
    const Outcome gone = On(*s, {"array", f.path(), "delete", std::to_string(a.handle)});
    EXPECT_EQ(gone.rc, 0) << gone.err;
    EXPECT_TRUE(Has(gone.out, "deleted array " + std::to_string(a.handle))) << gone.out;
    hostsim::ConfigImage after;
    ASSERT_TRUE(s->ReadConfig(&after, &why)) << why;
    EXPECT_EQ(after.Array(a.handle), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Sectors, Levels, ::testing::Values("512", "4096"));

// Seeded blocks at depth 8 read back at another block size; a byte flipped on a member image
// while the server is stopped is named by the next verify.
TEST(Io, RoundTripsAndVerifyNamesATamperedBlock) {
  Folder f({"--sata", "2", "--size", "640M"});
  auto s = f.Open();
  ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "0", "--disks", "0,1", "--size", "16M"}).rc, 0);
  const Outcome wrote = On(*s, {"io", f.path(), "1", "write", "--size", "2M", "--depth", "8", "--seed", "7"});
  ASSERT_EQ(wrote.rc, 0) << wrote.err;
  EXPECT_TRUE(Has(wrote.out, "MB/s")) << wrote.out;
  const Outcome verified = On(*s, {"io", f.path(), "1", "verify", "--size", "2M", "--block", "12K", "--seed", "7"});
  EXPECT_EQ(verified.rc, 0) << verified.err;
  const Outcome otherSeed = On(*s, {"io", f.path(), "1", "verify", "--size", "64K", "--seed", "8"});
  EXPECT_EQ(otherSeed.rc, 1);
  EXPECT_TRUE(Has(otherSeed.err, "verify failed: array 1 LBA 0 (byte 0 of the sector)")) << otherSeed.err;
  s.reset();

  FlipByte(f.path() + "/hba0-port0.img", kDataStart + 700);
  const Outcome tampered = Command(hostsim::Io, {f.path(), "1", "verify", "--size", "2M", "--seed", "7"});
  EXPECT_EQ(tampered.rc, 1);
  EXPECT_TRUE(Has(tampered.err, "verify failed: array 1 LBA 1 (byte 188 of the sector): expected")) << tampered.err;
}

// An array too small for the host to be shown its capacity (under 10 MiB) is refused by io with
// exit 2, not divided by its sector size of 0.
TEST(Io, AnArrayTheHostReadsNoCapacityOfIsRefused) {
  Folder f({"--sata", "2", "--size", "640M"});
  auto s = f.Open();
  ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "1", "--disks", "0,1", "--size", "8M"}).rc, 0);
  const Outcome wrote = On(*s, {"io", f.path(), "1", "write", "--size", "64K"});
  EXPECT_EQ(wrote.rc, 2);
  EXPECT_TRUE(Has(wrote.err, "the host reads no capacity of")) << wrote.err;
}

// A write into the adapter's write-back cache is done when its final SYNCHRONIZE CACHE is: the
// figures count the flush, so they cannot beat what two 7200-rpm disks write.
TEST(Io, AWriteBackWriteCountsTheTimeOfItsFinalFlush) {
  Folder f({"--sata", "2", "--size", "640M"});
  auto s = f.Open();
  ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "0", "--disks", "0,1", "--size", "16M", "--cache",
                    "write-back"}).rc, 0);
  const Outcome wrote = On(*s, {"io", f.path(), "1", "write", "--size", "8M", "--depth", "8"});
  ASSERT_EQ(wrote.rc, 0) << wrote.err;
  double mbs = 0, p50 = 0, p99 = 0, total = 0, flush = 0;
  char p50_unit[4] = {}, p99_unit[4] = {}, total_unit[4] = {}, flush_unit[4] = {};
  const size_t at = wrote.out.find("): ");
  ASSERT_NE(at, std::string::npos) << wrote.out;
  ASSERT_EQ(sscanf(wrote.out.c_str() + at, "): %lf MB/s, %*f requests/s, latency p50 %lf %3s p99 %lf %3s %lf %3s with "
                   "the final flush's %lf %3s",
                   &mbs, &p50, p50_unit, &p99, p99_unit, &total, total_unit, &flush, flush_unit),
            9)
      << wrote.out;
  auto us = [](double v, const char* unit) { return v * (unit[0] == 'u' ? 1 : unit[0] == 'm' ? 1e3 : 1e6); };
  EXPECT_GT(mbs, 0);
  EXPECT_LE(mbs, 2 * 200 * 1.05) << wrote.out;
  EXPECT_LE(us(p50, p50_unit), us(p99, p99_unit));
  EXPECT_GE(us(total, total_unit), 8 * 1048576 / (2 * 200.0)) << wrote.out;
  EXPECT_GT(us(flush, flush_unit), 0) << wrote.out;
  EXPECT_LE(us(flush, flush_unit), us(total, total_unit));
}

// help, --help and -h print the usage and succeed.
TEST(Help, PrintsTheUsage) {
  for (const char* word : {"help", "--help", "-h"}) {
    const Outcome help = Command([](const hostsim::Args& a, std::ostream& out, std::ostream& err) {
      return hostsim::Main(a, out, err, false);
    }, {word});
    EXPECT_EQ(help.rc, 0) << word;
    EXPECT_TRUE(Has(help.out, "usage:\n  hostsim create DIR")) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

// A write with a flush every 8 blocks ends in a power cut: after the restart everything up to
// the last flush reads back.
TEST(Io, APowerCutAfterAFlushKeepsWhatWasFlushed) {
  Folder f({"--sata", "2", "--size", "640M"});
  auto s = f.Open();
  ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "1", "--disks", "0,1", "--size", "16M"}).rc, 0);
  ASSERT_EQ(On(*s, {"wait", f.path()}).rc, 0);
  const Outcome cut = On(*s, {"io", f.path(), "1", "write", "--size", "1M", "--block", "16K", "--depth", "4",
                              "--flush-every", "8", "--power-cut"});
  ASSERT_EQ(cut.rc, 0) << cut.err;
  EXPECT_TRUE(Has(cut.out, "flushed through byte 917504\npower cut\n")) << cut.out;
  EXPECT_FALSE(s->server().running());
  s.reset();
  const Outcome back = Command(hostsim::Io, {f.path(), "1", "verify", "--size", "896K", "--block", "16K"});
  EXPECT_EQ(back.rc, 0) << back.err;
}

// A RAID5 member pulled: the array runs degraded, its data verifies, and with a global spare the
// rebuild runs to a normal array that verifies.
TEST(Faults, ARemovedMemberIsRebuiltOntoTheSpare) {
  Folder f({"--sata", "4", "--size", "640M"});
  auto s = f.Open();
  ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "5", "--disks", "0,1,2", "--size", "16M", "--cache",
                    "write-through"})
                .rc,
            0);
  const Outcome spare = On(*s, {"array", f.path(), "spare", "3"});
  ASSERT_EQ(spare.rc, 0) << spare.err;
  ASSERT_EQ(On(*s, {"wait", f.path()}).rc, 0);
  ASSERT_EQ(On(*s, {"io", f.path(), "1", "write", "--size", "2M"}).rc, 0);
  ASSERT_EQ(On(*s, {"fault", f.path(), "disk", "1", "remove"}).rc, 0);
  const Outcome degraded = On(*s, {"io", f.path(), "1", "verify", "--size", "2M"});
  EXPECT_EQ(degraded.rc, 0) << degraded.err;
  const Outcome waited = On(*s, {"wait", f.path()});
  EXPECT_EQ(waited.rc, 0) << waited.err;
  // The rebuild may already have ended before the wait began.
  const Outcome listed = On(*s, {"array", f.path(), "list"});
  EXPECT_TRUE(Has(listed.out, "RAID5, 16.0 MiB, normal")) << waited.out << listed.out;
  EXPECT_TRUE(Has(listed.out, "disk 3 online")) << listed.out;
  EXPECT_EQ(On(*s, {"io", f.path(), "1", "verify", "--size", "2M"}).rc, 0);
}

// A rebuild onto a global spare makes the spare a member and no spare any more, also for the next
// start; a later member failure then degrades the array, and the stop that follows it ends. With
// a second spare free, the second rebuild goes onto that one. The data reads back either way
// (the configuration reads of hostsim wait come between the rebuild's regions).
struct SpareCase {
  const char* level;
  const char* members;
  const char* sata;
  const char* sector;
  bool secondSpare;
};

class SpareTaken : public ::testing::TestWithParam<SpareCase> {};

TEST_P(SpareTaken, TheSpareBecomesAMemberAndALaterFailureIsHandled) {
  const SpareCase& c = GetParam();
  Folder f({"--sata", c.sata, "--size", "640M", "--sector", c.sector});
  const std::string spare = std::to_string(std::stoi(c.sata) - (c.secondSpare ? 2 : 1));
  {
    auto s = f.Open();
    ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", c.level, "--disks", c.members, "--size", "64M",
                      "--cache", "write-through"})
                  .rc,
              0);
    ASSERT_EQ(On(*s, {"array", f.path(), "spare", spare}).rc, 0);
    if (c.secondSpare) {
      ASSERT_EQ(On(*s, {"array", f.path(), "spare", std::to_string(std::stoi(spare) + 1)}).rc, 0);
    }
    ASSERT_EQ(On(*s, {"wait", f.path()}).rc, 0);
    ASSERT_EQ(On(*s, {"io", f.path(), "1", "write", "--size", "32M"}).rc, 0);
    ASSERT_EQ(On(*s, {"fault", f.path(), "disk", "1", "remove"}).rc, 0);
    const Outcome waited = On(*s, {"wait", f.path()});
    ASSERT_EQ(waited.rc, 0) << waited.err;
  }
  const Outcome rebuilt = Command(hostsim::Array, {f.path(), "list"});
  EXPECT_TRUE(Has(rebuilt.out, ", normal\n  members: disk 0 online, disk " + spare + " online")) << rebuilt.out;
  EXPECT_FALSE(Has(rebuilt.out, "global spare: disk " + spare)) << rebuilt.out;

  const Outcome failed = Command(hostsim::Fault, {f.path(), "disk", "0", "fail"});
  ASSERT_EQ(failed.rc, 0) << failed.err;
  if (!c.secondSpare) {
    const Outcome listed = Command(hostsim::Array, {f.path(), "list"});
    // A RAID10 whose other span keeps both copies checks that span's bitmap regions meanwhile.
    EXPECT_TRUE(Has(listed.out, ", degraded")) << listed.out;
    EXPECT_TRUE(Has(listed.out, "\n  members: disk 0 offline, disk " + spare + " online")) << listed.out;
    const Outcome verified = Command(hostsim::Io, {f.path(), "1", "verify", "--size", "32M"});
    EXPECT_EQ(verified.rc, 0) << verified.err;
    return;
  }
  const Outcome waited = Command(hostsim::Wait, {f.path()});
  EXPECT_EQ(waited.rc, 0) << waited.err;
  const std::string next = std::to_string(std::stoi(spare) + 1);
  const Outcome listed = Command(hostsim::Array, {f.path(), "list"});
  EXPECT_TRUE(Has(listed.out, ", normal\n  members: disk " + next + " online, disk " + spare + " online")) << listed.out;
  EXPECT_FALSE(Has(listed.out, "global spare")) << listed.out;
  const Outcome verified = Command(hostsim::Io, {f.path(), "1", "verify", "--size", "32M"});
  EXPECT_EQ(verified.rc, 0) << verified.err;
}

INSTANTIATE_TEST_SUITE_P(Levels, SpareTaken,
                         ::testing::Values(SpareCase{"5", "0,1,2", "4", "512", false},
                                           SpareCase{"5", "0,1,2", "4", "4096", false},
                                           SpareCase{"10", "0,1,2,3", "5", "512", false},
                                           SpareCase{"5", "0,1,2", "5", "4096", true}));

// A rebuild onto the spare over sectors a survivor cannot read: RAID5 over disks 0-2, disk 3 a
// global spare, disk 0 unreadable at one sector of a row whose parity it holds and at one of a row
// whose parity was on the pulled disk 1. The rebuild is stopped once in order (or by a power cut)
// and runs again at the next start; it rebuilds every other sector and ends, the array normal with
// disk 3 a member. The two array sectors nothing gives read back as a medium error, at once and
// after a restart; everything else reads back as written.
struct LostCase {
  const char* sector;
  bool powerCut;
};

class RebuildOverLostSectors : public ::testing::TestWithParam<LostCase> {};

TEST_P(RebuildOverLostSectors, EndsWithTheUnreadableSectorsReadBackAsMediumErrors) {
  const LostCase& c = GetParam();
  const uint64_t sector = std::stoul(c.sector), unit = 65536 / sector, row = 2 * unit;
  const uint64_t dataStart = kDataStart / sector;
  // Row 39 keeps its parity on disk 0, row 40 on disk 1: disk 0 holds the first data unit there.
  const uint64_t lost[2] = {39 * row + 8 % unit, 40 * row + 20 % unit};
  const uint64_t bad[2] = {dataStart + 39 * unit + 8 % unit, dataStart + 40 * unit + 20 % unit};
  Folder f({"--sata", "4", "--size", "640M", "--sector", c.sector});
  {
    auto s = f.Open();
    ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "5", "--disks", "0,1,2", "--size", "64M", "--cache",
                      "write-through"})
                  .rc,
              0);
    ASSERT_EQ(On(*s, {"array", f.path(), "spare", "3"}).rc, 0);
    ASSERT_EQ(On(*s, {"wait", f.path()}).rc, 0);
    ASSERT_EQ(On(*s, {"io", f.path(), "1", "write", "--size", "32M"}).rc, 0);
    for (uint64_t lba : bad) ASSERT_EQ(On(*s, {"fault", f.path(), "disk", "0", "medium-error", std::to_string(lba)}).rc, 0);
    ASSERT_EQ(On(*s, {"fault", f.path(), "disk", "1", "remove"}).rc, 0);
    if (c.powerCut) {
      ASSERT_EQ(On(*s, {"io", f.path(), "1", "read", "--size", "1M", "--power-cut"}).rc, 0);
    }
  }
  const auto Check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const Outcome listed = Command(hostsim::Array, {f.path(), "list"});
    EXPECT_TRUE(Has(listed.out, "RAID5, 64.0 MiB, normal\n  members: disk 0 online, disk 3 online, disk 2 online"))
        << listed.out;
    const Outcome start = Command(hostsim::Io, {f.path(), "1", "verify", "--size", std::to_string(39 * row * sector)});
    EXPECT_EQ(start.rc, 0) << start.err << start.out;
    // Then up to each lost sector a sector at a time, at a queue depth: reads of one line side by
    // side with the read-ahead that meets the lost sector.
    uint64_t from = 39 * row;
    for (uint64_t lba : lost) {
      const Outcome good = Command(hostsim::Io, {f.path(), "1", "verify", "--offset", std::to_string(from * sector),
                                                 "--size", std::to_string((lba - from) * sector), "--block", c.sector});
      EXPECT_EQ(good.rc, 0) << good.err << good.out;
      const Outcome gone = Command(hostsim::Io, {f.path(), "1", "read", "--offset", std::to_string(lba * sector),
                                                 "--size", c.sector, "--block", c.sector});
      EXPECT_NE(gone.rc, 0) << "array sector " << lba << ": " << gone.out;
      EXPECT_TRUE(Has(gone.err, "medium error")) << gone.err;
      from = lba + 1;
    }
    const Outcome rest = Command(hostsim::Io, {f.path(), "1", "verify", "--offset", std::to_string(from * sector),
                                               "--size", std::to_string((32 << 20) - from * sector)});
    EXPECT_EQ(rest.rc, 0) << rest.err << rest.out;
  };
  const Outcome waited = Command(hostsim::Wait, {f.path()});
  ASSERT_EQ(waited.rc, 0) << waited.err << waited.out;
  Check("rebuilt");
  Check("again");
}

INSTANTIATE_TEST_SUITE_P(Sectors, RebuildOverLostSectors,
                         ::testing::Values(LostCase{"512", false}, LostCase{"4096", true}));

// Sectors lost on two members of a RAID5 (no rebuild), on SATA disks and on NVMe namespaces: the
// sequential reads at a queue depth around them, which share the lines and their read-ahead, give
// every good sector as written, and only the two array sectors nothing gives fail, each with a
// medium error.
class LostOnTwoMembers : public ::testing::TestWithParam<const char*> {};

TEST_P(LostOnTwoMembers, ReadsNextToThemGiveTheirData) {
  const uint64_t unit = 128, row = 2 * unit, dataStart = kDataStart / 512;
  // Row 39 keeps its parity on disk 0 and its first data unit on disk 1; row 40 its parity on
  // disk 1 and its first data unit on disk 0: both sectors are gone from data and parity.
  const uint64_t lost[2] = {39 * row + 8, 40 * row + 20};
  const uint64_t bad[2] = {dataStart + 39 * unit + 8, dataStart + 40 * unit + 20};
  // With NVMe members the folder keeps one SATA disk (disk 0, array 1) beside them.
  const bool nvme = GetParam() == std::string("nvme");
  const std::string array = nvme ? "2" : "1";
  const std::vector<std::string> disks = nvme ? std::vector<std::string>{"1", "2", "3"} : std::vector<std::string>{"0", "1", "2"};
  Folder f({"--sata", nvme ? "1" : "3", "--nvme", nvme ? "3" : "0", "--size", "640M"});
  {
    auto s = f.Open();
    const std::string members = disks[0] + "," + disks[1] + "," + disks[2];
    ASSERT_EQ(
        On(*s, {"array", f.path(), "create", "--level", "5", "--disks", members, "--size", "64M", "--cache", "write-through"}).rc,
        0);
    ASSERT_EQ(On(*s, {"wait", f.path()}).rc, 0);
    ASSERT_EQ(On(*s, {"io", f.path(), array, "write", "--size", "8M"}).rc, 0);
  }
  for (const std::string& disk : {disks[0], disks[1]})
    for (uint64_t lba : bad)
      ASSERT_EQ(Command(hostsim::Fault, {f.path(), "disk", disk, "medium-error", std::to_string(lba)}).rc, 0);
  // Each read below starts the server afresh: nothing is served from what the write cached.
  uint64_t from = 38 * row;
  for (uint64_t lba : lost) {
    const Outcome good = Command(hostsim::Io, {f.path(), array, "verify", "--offset", std::to_string(from * 512), "--size",
                                 std::to_string((lba - from) * 512), "--block", "512"});
    EXPECT_EQ(good.rc, 0) << good.err << good.out;
    const Outcome gone = Command(hostsim::Io, {f.path(), array, "read", "--offset", std::to_string(lba * 512), "--size", "512",
                                 "--block", "512"});
    EXPECT_NE(gone.rc, 0) << "array sector " << lba << ": " << gone.out;
    EXPECT_TRUE(Has(gone.err, "medium error")) << gone.err;
    from = lba + 1;
  }
  const Outcome rest = Command(hostsim::Io, {f.path(), array, "verify", "--offset", std::to_string(from * 512), "--size",
                               std::to_string(42 * row * 512 - from * 512), "--block", "512"});
  EXPECT_EQ(rest.rc, 0) << rest.err << rest.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, LostOnTwoMembers, ::testing::Values("sata", "nvme"));

// A pulled mirror member put back is listed among the disks in no array, and becomes a spare the
// degraded mirror rebuilds onto.
TEST(Faults, AReinsertedDiskIsListedAndCanBeMadeASpare) {
  Folder f({"--sata", "2", "--size", "640M"});
  auto s = f.Open();
  ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "1", "--disks", "0,1", "--size", "16M"}).rc, 0);
  ASSERT_EQ(On(*s, {"wait", f.path()}).rc, 0);
  ASSERT_EQ(On(*s, {"fault", f.path(), "disk", "1", "remove"}).rc, 0);
  EXPECT_FALSE(Has(On(*s, {"array", f.path(), "list"}).out, "disk 1: "));
  ASSERT_EQ(On(*s, {"fault", f.path(), "disk", "1", "insert"}).rc, 0);
  const Outcome listed = On(*s, {"array", f.path(), "list"});
  EXPECT_TRUE(Has(listed.out, "degraded\n  members: disk 0 online, (none) offline")) << listed.out;
  EXPECT_TRUE(Has(listed.out, "\ndisk 1: free, in no array\n")) << listed.out;
  const Outcome spare = On(*s, {"array", f.path(), "spare", "1"});
  EXPECT_EQ(spare.rc, 0) << spare.err;
  const Outcome waited = On(*s, {"wait", f.path()});
  EXPECT_EQ(waited.rc, 0) << waited.err;
  const Outcome after = On(*s, {"array", f.path(), "list"});
  EXPECT_TRUE(Has(after.out, "RAID1, 16.0 MiB, normal\n  members: disk 0 online, disk 1 online")) << after.out;
}

// The RAID core runs on a SATA controller's adapter, whichever order the platform lists the
// controllers in: NVMe controllers listed before the SATA controller are its drives all the same
// (a mirror over two of them is made, written, and read back after a restart). A server of NVMe
// drives alone cannot run the core: its start fails and says why.
TEST(Adapters, NVMeControllersListedFirstServeAndNVMeAloneIsRefusedWithItsReason) {
  {
    Folder f({"--sata", "1", "--nvme", "2", "--size", "640M"});
    // The NVMe controllers' lines (each with its namespace line) before the SATA controller's.
    const std::string description = f.path() + "/description.txt";
    std::ifstream in(description);
    std::vector<std::string> head, sata, nvme;
    std::vector<std::string>* block = &head;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ahci ", 0) == 0) block = &sata;
      if (line.rfind("nvme ", 0) == 0) block = &nvme;
      block->push_back(line);
    }
    in.close();
    ASSERT_FALSE(sata.empty());
    ASSERT_EQ(nvme.size(), 4u);
    std::ofstream rewritten(description, std::ios::trunc);
    for (const auto* lines : {&head, &nvme, &sata})
      for (const std::string& line : *lines) rewritten << line << '\n';
    rewritten.close();
    const Outcome shown = Command(hostsim::Show, {f.path()});
    ASSERT_TRUE(Has(shown.out, "nvme0")) << shown.out;

    auto s = f.Open();
    ASSERT_TRUE(s);
    const Outcome made = On(*s, {"array", f.path(), "create", "--level", "1", "--disks", "0,1", "--size", "16M"});
    ASSERT_EQ(made.rc, 0) << made.err;
    ASSERT_EQ(On(*s, {"io", f.path(), "1", "write", "--size", "2M", "--seed", "5"}).rc, 0);
    s.reset();
    const Outcome verified = Command(hostsim::Io, {f.path(), "1", "verify", "--size", "2M", "--seed", "5"});
    EXPECT_EQ(verified.rc, 0) << verified.err;
    const Outcome listed = Command(hostsim::Array, {f.path(), "list"});
    EXPECT_TRUE(Has(listed.out, "RAID1, 16.0 MiB")) << listed.out;
  }
  {
    Folder f({"--sata", "0", "--nvme", "3", "--size", "640M"});
    const Outcome started = Command(hostsim::Start, {f.path()});
    EXPECT_EQ(started.rc, 1);
    EXPECT_TRUE(Has(started.err, "no SATA controller to run it on")) << started.out << started.err;
    const Outcome made = Command(hostsim::Array, {f.path(), "create", "--level", "1", "--disks", "0,1"});
    EXPECT_NE(made.rc, 0);
    EXPECT_TRUE(Has(made.err, "no SATA controller to run it on")) << made.err;
  }
}

// A start that numbers the arrays again gives a mirror the handle of a single-disk array that went:
// the list shows each array's id beside its handle; the old handle is refused with exit 2 and the
// folder as it was; the id and the name still reach the mirror.
TEST(ArrayAddress, AHandleNowNamingAnotherArrayIsRefusedAndTheIdAndNameReachTheArray) {
  Folder f({"--sata", "2", "--nvme", "3", "--size", "640M"});
  const std::string d = f.path();
  const Outcome made =
      Command(hostsim::Array, {d, "create", "--level", "1", "--disks", "3,4", "--size", "16M", "--name", "keep"});
  ASSERT_EQ(made.rc, 0) << made.err;
  ASSERT_TRUE(Has(made.out, "created array 4 (id 0x")) << made.out;
  const std::string id = made.out.substr(made.out.find("(id ") + 4, made.out.find(')') - made.out.find("(id ") - 4);
  ASSERT_EQ(Command(hostsim::Wait, {d}).rc, 0);
  ASSERT_EQ(Command(hostsim::Io, {d, "4", "write", "--size", "1M"}).rc, 0);
  // The single-disk array of disk 2 goes: the next start numbers the mirror 3.
  ASSERT_EQ(Command(hostsim::Array, {d, "spare", "2"}).rc, 0);
  const auto before = Contents(d);
  for (const char* command : {"io", "array"}) {
    const Outcome o = command == std::string("io") ? Command(hostsim::Io, {d, "4", "verify", "--size", "1M"})
                                                   : Command(hostsim::Array, {d, "delete", "4"});
    EXPECT_EQ(o.rc, 2) << o.out << o.err;
    EXPECT_TRUE(Has(o.err, "handle 4 holds no array now, not to array " + id + " that this folder last saw under it (now "
                                "handle 3)")) << o.err;
    EXPECT_TRUE(Contents(d) == before) << command << ": the folder changed";
  }
  const Outcome byId = Command(hostsim::Io, {d, id, "verify", "--size", "1M"});
  EXPECT_EQ(byId.rc, 0) << byId.err;
  EXPECT_TRUE(Has(byId.out, "of array 3")) << byId.out;
  EXPECT_EQ(Command(hostsim::Io, {d, "keep", "verify", "--size", "1M"}).rc, 0);
  const Outcome listed = Command(hostsim::Array, {d, "list"});
  EXPECT_TRUE(Has(listed.out, "array 3 (id " + id + ") \"keep\": RAID1")) << listed.out;
  // What the list showed is what the folder saw: handle 3 is the mirror's now.
  EXPECT_EQ(Command(hostsim::Io, {d, "3", "verify", "--size", "1M"}).rc, 0);
  const Outcome gone = Command(hostsim::Array, {d, "delete", "keep"});
  EXPECT_EQ(gone.rc, 0) << gone.err;
  EXPECT_TRUE(Has(gone.out, "deleted array 3")) << gone.out;
}

// Faults stay in the folder: every later start finds the disk pulled until it is cleared.
TEST(Faults, AreKeptInTheFolderUntilCleared) {
  Folder f({"--sata", "2", "--size", "640M"});
  {
    auto s = f.Open();
    ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "1", "--disks", "0,1", "--size", "16M"}).rc, 0);
    ASSERT_EQ(On(*s, {"wait", f.path()}).rc, 0);
    ASSERT_EQ(On(*s, {"io", f.path(), "1", "write", "--size", "1M"}).rc, 0);
  }
  const Outcome pulled = Command(hostsim::Fault, {f.path(), "disk", "1", "remove"});
  ASSERT_EQ(pulled.rc, 0) << pulled.err;
  const Outcome marked = Command(hostsim::Fault, {f.path(), "disk", "0", "medium-error", "1000000+8"});
  ASSERT_EQ(marked.rc, 0) << marked.err;
  std::ifstream kept(f.path() + "/faults.txt");
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_EQ(text.str(), "disk 1 removed\ndisk 0 medium-error 1000000+8\n");
  const Outcome listed = Command(hostsim::Array, {f.path(), "list"});
  EXPECT_TRUE(Has(listed.out, "degraded\n  members: disk 0 online, (none) offline")) << listed.out;
  EXPECT_EQ(Command(hostsim::Io, {f.path(), "1", "verify", "--size", "1M"}).rc, 0);
  EXPECT_EQ(Command(hostsim::Fault, {f.path(), "disk", "1", "clear"}).rc, 0);
  EXPECT_EQ(Command(hostsim::Fault, {f.path(), "disk", "0", "clear"}).rc, 0);
  EXPECT_FALSE(std::filesystem::exists(f.path() + "/faults.txt"));
}

// Bad input: its message, exit 2, and every file of the folder as it was.
TEST(BadInput, IsRefusedWithItsMessageAndTheFolderAsItWas) {
  Folder f({"--sata", "5", "--size", "640M"});
  {
    auto s = f.Open();
    ASSERT_EQ(On(*s, {"array", f.path(), "create", "--level", "1", "--disks", "0,1", "--size", "16M"}).rc, 0);
    ASSERT_EQ(On(*s, {"wait", f.path()}).rc, 0);
  }
  ASSERT_EQ(Command(hostsim::Fault, {f.path(), "disk", "4", "remove"}).rc, 0);
  using Verb = std::function<int(const hostsim::Args&, std::ostream&, std::ostream&)>;
  const std::string d = f.path();
  const struct Case {
    Verb command;
    hostsim::Args args;
    const char* message;
  } cases[] = {
      {hostsim::Array, {d, "create", "--level", "7", "--disks", "2,3"}, "unknown level '7'"},
      {hostsim::Array, {d, "create", "--level", "1", "--disks", "2,9"}, "no disk 9 (the server has disks 0 to 4)"},
      {hostsim::Array, {d, "create", "--level", "1", "--disks", "2,4"}, "disk 4 is removed"},
      {hostsim::Array, {d, "create", "--level", "1", "--disks", "1,2"}, "disk 1 is in use: it is a member of array"},
      {hostsim::Array, {d, "create", "--level", "5", "--disks", "2,3", "--size", "16M"}, "RAID5 needs at least 3"},
      {hostsim::Array, {d, "create", "--level", "1", "--disks", "2,3", "--size", "400M"},
       "the driver refused: not enough free space on the disks"},
      {hostsim::Array, {d, "delete", "99"}, "no array with handle 99"},
      {hostsim::Array, {d, "spare", "0"}, "disk 0 is in use"},
      {hostsim::Io, {d, "99", "write"}, "the host sees no array with handle 99"},
      {hostsim::Io, {d, "disk", "write"}, "bad target 'disk'"},
      {hostsim::Io, {d, "1", "write", "--size", "1G"}, "lies beyond the 16.0 MiB of array 1"},
      {hostsim::Io, {d, "hba0:9:9:0", "write"}, "the host sees no target at hba0:9:9:0"},
      {hostsim::Io, {d, "hba0:1:0:0", "read"}, "the host sees no disk at hba0:1:0:0"},
      {hostsim::Fault, {d, "adapter", "ovx0", "fault"}, "no Ovx3 adapter ovx0 runs ovx3drv"},
      {hostsim::Fault, {d, "device", "ovx0:0:0:0", "remove"}, "no Ovx3 device at ovx0:0:0:0"},
      {hostsim::Io, {d, "1", "write", "--block", "1000"}, "whole 512-byte sectors"},
      {hostsim::Fault, {d, "disk", "7", "fail"}, "no disk 7"},
      {hostsim::Fault, {d, "disk", "2", "insert"}, "disk 2 is not removed"},
      {hostsim::Array, {f.dir / "nothing", "list"}, "holds no server"},
  };
  const auto before = Contents(d);
  for (const Case& c : cases) {
    const Outcome o = Command(c.command, c.args);
    EXPECT_EQ(o.rc, 2) << c.message << ": " << o.err;
    EXPECT_TRUE(Has(o.err, c.message)) << o.err;
    EXPECT_TRUE(Contents(d) == before) << c.message << ": the folder changed";
  }
  // A server of an unknown device type is not made: nothing of it is left.
  const Outcome unknown =
      Command(hostsim::Create, {f.dir / "other", "--ovx3", "1", "--ovx3-devices", "sas,tape", "--size", "64M"});
  EXPECT_EQ(unknown.rc, 2);
  EXPECT_TRUE(Has(unknown.err, "bad value 'sas,tape' for --ovx3-devices")) << unknown.err;
  EXPECT_FALSE(std::filesystem::exists(f.dir / "other"));
  // A folder a running hostsim holds is refused.
  auto held = f.Open();
  const Outcome busy = Command(hostsim::Array, {d, "list"});
  EXPECT_EQ(busy.rc, 2);
  EXPECT_TRUE(Has(busy.err, "is running (another hostsim holds it)")) << busy.err;
}

// A whole disk the RAID driver presents is written and verified by its host address, as any
// other target; a verify with another seed names the address and the block.
TEST(Io, ATargetIsWrittenAndVerifiedByItsAddress) {
  Folder f({"--sata", "2", "--size", "640M"});
  const Outcome started = Command(hostsim::Start, {f.path()});
  ASSERT_TRUE(Has(started.out, "hba0:0:2:0")) << started.out;
  const Outcome wrote = Command(hostsim::Io, {f.path(), "hba0:0:2:0", "write", "--size", "1M", "--seed", "3"});
  ASSERT_EQ(wrote.rc, 0) << wrote.err;
  EXPECT_TRUE(Has(wrote.out, "of hba0:0:2:0")) << wrote.out;
  EXPECT_EQ(Command(hostsim::Io, {f.path(), "hba0:0:2:0", "verify", "--size", "1M", "--seed", "3"}).rc, 0);
  const Outcome other = Command(hostsim::Io, {f.path(), "hba0:0:2:0", "verify", "--size", "64K", "--seed", "4"});
  EXPECT_EQ(other.rc, 1);
  EXPECT_TRUE(Has(other.err, "verify failed: hba0:0:2:0 LBA 0")) << other.err;
}

// ovx3drv through hostsim: a server of Ovx3 devices, data written while the adapter faults (the
// driver resets it and the requests it ended are sent again), every acknowledged block read back;
// an adapter fault with reads in flight; a device pulled, gone after a restart too, and put back
// with its data.
TEST(Ovx3, DataSurvivesAnAdapterFaultAndAPulledDeviceComesBack) {
  Folder f({"--sata", "0", "--ovx3", "1", "--ovx3-devices", "sas,sata,nvme", "--size", "64M"});
  const Outcome shown = Command(hostsim::Show, {f.path()});
  EXPECT_TRUE(Has(shown.out, "ovx3 ovx0") && Has(shown.out, "nvme device")) << shown.out;
  const Outcome started = Command(hostsim::Start, {f.path()});
  for (const char* a : {"ovx0:0:0:0", "ovx0:0:1:0", "ovx0:0:2:0"}) EXPECT_TRUE(Has(started.out, a)) << started.out;
  {
    auto s = f.Open();
    std::ostringstream out, err;
    std::ostringstream started;
    ASSERT_TRUE(s->Start(started)) << started.str();
    auto* model = dynamic_cast<dev::Ovx3Adapter*>(s->server().Function("ovx0"));
    ASSERT_NE(model, nullptr);
    const int rc = hostsim::RunIo(*s, {f.path(), "ovx0:0:0:0", "write", "--size", "2M", "--depth", "8"}, out, err,
                                  [&] { model->RaiseFault(0x2C01); });
    ASSERT_EQ(rc, 0) << err.str();
    EXPECT_TRUE(Has(out.str(), "sent again after a reset")) << out.str();
    EXPECT_EQ(On(*s, {"io", f.path(), "ovx0:0:0:0", "verify", "--size", "2M"}).rc, 0);
    const Outcome faulted = On(*s, {"fault", f.path(), "adapter", "ovx0", "fault"});
    EXPECT_EQ(faulted.rc, 0) << faulted.err;
    EXPECT_TRUE(Has(faulted.out, "the driver reset it")) << faulted.out;
    EXPECT_EQ(On(*s, {"io", f.path(), "ovx0:0:1:0", "write", "--size", "1M"}).rc, 0);
  }
  EXPECT_EQ(Command(hostsim::Io, {f.path(), "ovx0:0:0:0", "verify", "--size", "2M"}).rc, 0);
  const Outcome pulled = Command(hostsim::Fault, {f.path(), "device", "ovx0:0:1:0", "remove"});
  ASSERT_EQ(pulled.rc, 0) << pulled.err;
  const Outcome gone = Command(hostsim::Io, {f.path(), "ovx0:0:1:0", "verify", "--size", "1M"});
  EXPECT_EQ(gone.rc, 2);
  EXPECT_TRUE(Has(gone.err, "the host sees no target at ovx0:0:1:0")) << gone.err;
  {
    auto s = f.Open();
    ASSERT_EQ(On(*s, {"fault", f.path(), "device", "ovx0:0:1:0", "insert"}).rc, 0);
    const Outcome back = On(*s, {"io", f.path(), "ovx0:0:1:0", "verify", "--size", "1M"});
    EXPECT_EQ(back.rc, 0) << back.err;
  }
  EXPECT_FALSE(std::filesystem::exists(f.path() + "/faults.txt"));
  const Outcome array = Command(hostsim::Array, {f.path(), "list"});
  EXPECT_EQ(array.rc, 2);
  EXPECT_TRUE(Has(array.err, "runs the RAID driver")) << array.err;
}

// The demo's verify names the block of a member image flipped behind its back, and exits 1.
TEST(Demo, AFlippedMemberByteFailsItsVerifyWithTheBlockNamed) {
  fixtures::TempDir dir;
  std::ostringstream out, err;
  const std::string folder = dir / "demo";
  const int rc = hostsim::RunDemo(folder, out, err, [&](const std::string& step) {
    if (step == "verify") FlipByte(folder + "/hba0-port1.img", kDataStart + 3);  // LBA 0 is on disk 1
  });
  EXPECT_EQ(rc, 1) << out.str();
  const std::string text = out.str();
  const size_t row = text.find("\n  RAID5 verified ");
  ASSERT_NE(row, std::string::npos) << text;
  const std::string line = text.substr(row + 1, text.find('\n', row + 1) - row - 1);
  EXPECT_TRUE(Has(line, "FAILED: verify failed: array 1 LBA 0 (byte 3 of the sector): expected 00")) << line;
  EXPECT_TRUE(Has(text, "  RAID1 verified ")) << "the demo goes on to its table";
  for (const char* step : {"the adapter faulting midway", "the Ovx3 disk verified after the adapter's recovery"}) {
    const size_t at = text.find(step);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find('\n', at) - 2, 2), "ok") << text.substr(at, 120);
  }
}

}  // namespace
