// Timed devices behind the adapter, driven from the host side through ovx3drv: their data crosses
// their own links and the adapter's, their media take the time of their kind, a cache flush the
// time to write what the cache held, and descriptions with figures no device has are refused.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "bench.h"
#include "host/host.h"
#include "server/server.h"

namespace ovx3test {
namespace {

struct Load {
  uint32_t sectors = 8;  // of 512 bytes, per request
  bool random = false, write = false;
  unsigned total = 0;  // requests on each target
  unsigned depth = 32;  // on each target
};

// A timed adapter of the description's devices, the host side enumerated on it.
struct Timed {
  explicit Timed(const std::string& disks, const std::string& adapter_keys = "")
      : bench(Options{.disks = disks, .adapter_keys = adapter_keys, .timed = true}), host(bench.server()) {
    EXPECT_TRUE(host.WaitForEnumeration());
  }

  // Keeps `load.depth` requests in flight on each target until `load.total` of each completed:
  // the virtual time that took.
  kern::Micros Stream(const std::vector<uint8_t>& targets, const Load& load) {
    struct Target {
      const host::Lun* lun = nullptr;
      std::vector<uint8_t> data;
      unsigned issued = 0, done = 0;
    };
    std::vector<Target> t(targets.size());
    std::mt19937_64 rng(7);
    const uint64_t blocks = bench.server().Disk("hba", 0)->sectors() / load.sectors;
    std::function<void(size_t, unsigned)> issue = [&](size_t i, unsigned slot) {
      const uint64_t block = load.random ? rng() % blocks : t[i].issued % blocks;
      ++t[i].issued;
      host.Begin(*t[i].lun, block * load.sectors, load.sectors, t[i].data.data() + size_t{slot} * load.sectors * 512,
                 load.write, [&, i, slot](const host::Result& r) {
                   EXPECT_TRUE(r.ok());
                   ++t[i].done;
                   if (t[i].issued < load.total) issue(i, slot);
                 });
    };
    const kern::Micros start = bench.loop().Now();
    for (size_t i = 0; i < targets.size(); ++i) {
      t[i].lun = host.FindLun("hba", {0, targets[i], 0});
      if (!t[i].lun) return ADD_FAILURE() << "no target " << unsigned(targets[i]), 0;
      t[i].data.assign(size_t{load.depth} * load.sectors * 512, 0x5A);
      for (unsigned slot = 0; slot < load.depth && t[i].issued < load.total; ++slot) issue(i, slot);
    }
    EXPECT_TRUE(host.RunUntil([&] {
      for (const Target& one : t)
        if (one.done < load.total) return false;
      return true;
    }));
    return bench.loop().Now() - start;
  }

  Bench bench;
  host::Host host;
};

// A device line of the adapter "hba": a disk of 64 GiB, whose random requests seek as far as a
// real disk's do (its media are sparse).
std::string Device(unsigned port, const std::string& keys) {
  return "ovx3disk controller=hba port=" + std::to_string(port) + " size=64G " + keys + "\n";
}

TEST(Ovx3Timing, ATargetNeverBeatsItsLinksAtDepth) {
  struct Case {
    const char* name;
    std::string disks, adapter_keys;
    std::vector<uint8_t> targets;
    Load load;
    double low, high;  // MB/s, all targets together
  };
  // Flash whose media outrun every link: only the links bound what it moves.
  const std::string flash = " preset=ssd media-mbs=64000 concurrency=32", sas = "type=sas" + flash;
  const Load reads{512, false, false, 24, 16}, writes{512, false, true, 24, 16};
  const Case cases[] = {
      {"SAS at 12 Gb/s, 256 KiB reads", Device(0, sas), "", {0}, reads, 1100, 1200},
      {"SAS at 3 Gb/s, 256 KiB writes", Device(0, sas + " speed=1"), "", {0}, writes, 270, 300},
      {"SATA at 6 Gb/s, 256 KiB reads", Device(0, "type=sata" + flash), "", {0}, reads, 550, 600},
      {"NVMe at 3500 MB/s, 256 KiB reads", Device(0, "type=nvme media_mbs=64000"), "", {0}, reads, 3200, 3500},
      {"two SAS targets, an adapter link of 1500 MB/s", Device(0, sas) + Device(1, sas), "link_mbs=1500", {0, 1}, reads,
       1350, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timed rig(c.disks, c.adapter_keys);
    const kern::Micros took = rig.Stream(c.targets, c.load);
    ASSERT_GT(took, 0u);
    const double mbs = double(c.targets.size()) * c.load.total * c.load.sectors * 512 / double(took);
    EXPECT_GE(mbs, c.low);
    EXPECT_LE(mbs, c.high);
  }
}

struct MediaCase {
  const char* name;
  std::string disk;
  Load load;
  double low, high;  // requests a second, or MB/s where `mbs`
  bool mbs = false;
};

// Each case on a device of its own, the only one of its adapter.
void ExpectRates(const std::vector<MediaCase>& cases) {
  for (const MediaCase& c : cases) {
    SCOPED_TRACE(c.name);
    Timed rig(Device(0, c.disk));
    const kern::Micros took = rig.Stream({0}, c.load);
    ASSERT_GT(took, 0u);
    const double per_second = c.load.total * 1e6 / double(took);
    const double measured = c.mbs ? per_second * c.load.sectors * 512 / 1e6 : per_second;
    EXPECT_GE(measured, c.low);
    EXPECT_LE(measured, c.high);
  }
}

TEST(Ovx3Timing, ADiskSeeksAndWaitsForItsSectors) {
  ExpectRates({
      // A SAS or SATA device is a 7200-rpm disk unless its line says otherwise.
      {"7200 rpm, random 4 KiB reads", "type=sas", {8, true, false, 400}, 150, 200},
      {"7200 rpm, random 4 KiB reads at depth 1", "type=sata", {8, true, false, 60, 1}, 60, 100},
      {"7200 rpm, sequential 64 KiB reads", "type=sas", {128, false, false, 128}, 180, 200, true},
      {"15000 rpm and 3.5 ms seeks, random 4 KiB reads", "type=sas rpm=15000 seek=3500", {8, true, false, 400}, 300,
       500},
      // A virtual disk stripes over four 7200-rpm disks: each sees about a quarter of the depth.
      {"virtual disk, random 4 KiB reads", "type=vd", {8, true, false, 600}, 400, 720},
      {"virtual disk, sequential 256 KiB reads", "type=vd", {512, false, false, 48}, 700, 800, true},
  });
}

TEST(Ovx3Timing, FlashServesFromItsChannels) {
  ExpectRates({
      {"SAS, the flash preset, random 4 KiB reads", "type=sas preset=ssd", {8, true, false, 600}, 80000, 100000},
      {"NVMe, random 4 KiB reads", "type=nvme", {8, true, false, 1000}, 300000, 400000},
  });
}

TEST(Ovx3Timing, AFlushAndAForcedWriteTakeTheirMediaTime) {
  for (const char* type : {"type=sas", "type=vd"}) {
    SCOPED_TRACE(type);
    Timed rig(Device(0, type));
    dev::DiskStore& store = *rig.bench.server().Disk("hba", 0);
    store.SetWriteCache(true);
    const host::Lun* lun = rig.host.FindLun("hba", {0, 0, 0});
    ASSERT_NE(lun, nullptr);
    // 8 MiB into the cache cross the links alone.
    const kern::Micros writes = rig.Stream({0}, {128, false, true, 128, 8});
    EXPECT_LT(writes, 15'000u);
    EXPECT_EQ(store.CachedSectors(), 8u * 2048);
    // The flush writes them at 200 MB/s: one disk's, or each member's share of them.
    const unsigned disks = std::string(type) == "type=vd" ? 4 : 1;
    const kern::Micros media = 8u * 1048576 / 200 / disks;
    kern::Micros start = rig.bench.loop().Now();
    ASSERT_TRUE(rig.host.Flush(*lun).ok());
    EXPECT_GE(rig.bench.loop().Now() - start, media);
    EXPECT_LT(rig.bench.loop().Now() - start, media + 20'000);
    EXPECT_EQ(store.CachedSectors(), 0u);
    start = rig.bench.loop().Now();
    ASSERT_TRUE(rig.host.Flush(*lun).ok());
    EXPECT_LT(rig.bench.loop().Now() - start, 1000u) << "an empty cache flushes at once";
    // A write with FUA goes past the cache to the medium.
    std::vector<uint8_t> data(1 << 20, 0x3C);
    start = rig.bench.loop().Now();
    ASSERT_TRUE(rig.host.Write(*lun, 1 << 16, 2048, data.data(), true).ok());
    EXPECT_GE(rig.bench.loop().Now() - start, kern::Micros{1048576 / 200 / disks});
    EXPECT_EQ(store.CachedSectors(), 0u);
  }
}

TEST(Ovx3Timing, FiguresNoDeviceHasAreRefusedNamingTheLine) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"ovx3 name=hba link_mbs=0\n", "line 1: link_mbs must be 1 to 64000"},
      {"ovx3 name=hba link_mbs=64001\n", "line 1: link_mbs must be 1 to 64000"},
      {"ovx3 name=hba vectors=0\n", "line 1: bad vectors '0'"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M type=tape\n", "line 2: bad type 'tape'"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M seek=0\n",
       "line 2: seek must be 1 to 10000000 microseconds"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M type=sata service=10000001\n",
       "line 2: service must be 1 to 10000000 microseconds"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M media-mbs=64001\n",
       "line 2: media-mbs must be 1 to 64000"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M rpm=-7200\n", "line 2: rpm must be 1025 to 65534"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M speed=4\n", "line 2: speed must be 1, 2 or 3"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M preset=no-ncq\n", "line 2: unknown preset 'no-ncq'"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M type=vd members=1\n", "line 2: members must be 2 to 32"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M type=vd strip=48\n", "line 2: strip must be 4 to 1024"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M members=2\n",
       "line 2: members does not apply to a SAS device"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M type=nvme read_us=0\n",
       "line 2: read_us must be 1 to 10000000"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M type=nvme link_mbs=70000\n",
       "line 2: link_mbs must be 1 to 64000"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M type=nvme rpm=7200\n",
       "line 2: rpm does not apply to an NVMe device"},
      {"ovx3 name=hba\novx3disk controller=hba port=0 size=1M colour=red\n", "line 2: unknown key 'colour'"},
  };
  for (const Case& c : cases) {
    server::Description d;
    std::string error;
    EXPECT_FALSE(server::ParseDescription(c.line, &d, &error)) << c.line;
    EXPECT_NE(error.find(c.message), std::string::npos) << "for:\n" << c.line << "got: " << error;
  }
}

}  // namespace
}  // namespace ovx3test
