// Requests that pass the generic path on the emulated server: host commands to a pass-through disk
// on bus 2 travelling as raw commands, raw NVMe commands, physical pass-through reads and writes of
// one drive bounced through the core's cache buffers, and controller commands.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "hw/common.h"
#include "hw/nvme.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/statistics.h"

namespace {

using host::Direction;
using iotest::Cdb;
using iotest::Rig;
using iotest::RigOptions;
using iotest::Send;

const char* const kAtapiLine = "  sata controller=hba0 port=7 size=8M serial=DVD7 preset=atapi\n";

std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A request the way a caller inside the driver hands one to the core: a record of its own, its
// data list in up to three chained segments.
struct CoreRequest {
  alignas(16) TV_IOC ioc{};
  TV_SglSegment more[2]{};
  bool done = false;
};

void CoreRequestDone(TV_IOC* ioc) { reinterpret_cast<CoreRequest*>(ioc)->done = true; }

// Lays the list over `data` in entries of the given lengths, 17 to a segment.
void LayList(CoreRequest& r, uint8_t* data, const std::vector<uint32_t>& lengths) {
  TV_SglSegment* segments[3] = {&r.ioc.SgList, &r.more[0], &r.more[1]};
  size_t at = 0;
  for (size_t i = 0; i < lengths.size(); i++) {
    TV_SglSegment* s = segments[i / TV_SGL_ENTRIES];
    s->Entries[i % TV_SGL_ENTRIES] = {reinterpret_cast<uintptr_t>(data + at), lengths[i], 0};
    s->EntryCount = static_cast<uint8_t>(i % TV_SGL_ENTRIES + 1);
    if (i % TV_SGL_ENTRIES == 0 && i) segments[i / TV_SGL_ENTRIES - 1]->pNext = s;
    at += lengths[i];
  }
  r.ioc.pSgSegment = &r.ioc.SgList;
}

void Prepare(CoreRequest& r, uint16_t handle, uint16_t route, uint32_t flags, uint64_t lba, uint32_t count) {
  r.ioc.HeadGuard = TV_IOC_HEAD_GUARD;
  r.ioc.TailGuard = TV_IOC_TAIL_GUARD;
  r.ioc.Signature = TV_TOP_IOC_SIGNATURE;
  r.ioc.Handle = handle;
  r.ioc.Route = route;
  r.ioc.Flags = flags;
  r.ioc.Lba = lba;
  r.ioc.SectorCount = count;
  r.ioc.Callback = CoreRequestDone;
  if (!r.ioc.pSgSegment) r.ioc.pSgSegment = &r.ioc.SgList;
}

// Enters the core on the serialised path and runs the loop until the request is back.
bool Perform(Rig& rig, CoreRequest& r, void (*entry)(TV_IOC*) = nullptr) {
  rig.loop().Schedule(
      0,
      [&r, entry] {
        TVAcquireInterruptLock();
        if (entry)
          entry(&r.ioc);
        else
          TV_Services->CorePerformIo(&r.ioc);
        TVReleaseInterruptLock();
      },
      0, DISPATCH_LEVEL, "core request");
  return rig.loop().RunUntil([&r] { return r.done; });
}

// The drive number whose device record sits on this AHCI port.
uint16_t DriveOnPort(uint32_t port, bool nvme = false) {
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount; i++) {
    const TV_HW_DeviceRecord* d = TV_HW_CMN_PhysicalDriveTable[i].Device;
    if (d && d->Port == port && ((d->Flags & TV_HW_DEV_NVME) != 0) == nvme) return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

// Records what each bus-1 request of a drive carried on its way to the controller layer.
struct BusTap {
  struct Seen {
    uint64_t lba;
    uint32_t count;
  };
  explicit BusTap(uint16_t drive) {
    drive_ = drive;
    seen_ = &seen;
    real_ = TV_Services->OsBusIo[0];
    TV_Services->OsBusIo[0] = Entry;
  }
  ~BusTap() { TV_Services->OsBusIo[0] = real_; }
  std::vector<Seen> seen;

 private:
  static void Entry(TV_IOC* ioc) {
    if (ioc->Handle == drive_) seen_->push_back({ioc->Lba, ioc->SectorCount});
    real_(ioc);
  }
  static inline uint16_t drive_;
  static inline std::vector<Seen>* seen_;
  static inline TV_IocCallback real_;
};

// ---- Pass-through disks on bus 2 --------------------------------------------------------------

TEST(RawIo, HostCommandsToAnAtapiDeviceTravelAsRawCommands) {
  RigOptions o;
  o.disks = 2;
  o.extraLines = kAtapiLine;
  Rig rig(o);
  const storport::Address dvd{TV_PATH_PASS, 7, 0};
  const std::vector<uint8_t> image = Pattern(7, 2 * 2048);
  rig.server().Disk("hba0", 7)->Poke(4 * 3, 8, image.data());  // blocks 3 and 4
  const uint32_t raw = TV_RawRequests;

  std::vector<uint8_t> inquiry(96, 0xEE);
  host::Result r = Send(rig, dvd, Cdb({0x12, 0, 0, 0, 96, 0}, 6), Direction::kIn, inquiry.data(), 96);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.transferred, 36u) << "what the device sent";
  EXPECT_EQ(inquiry[0], 0x05);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&inquiry[8]), 5), "ATAPI");

  std::vector<uint8_t> data(2 * 2048);
  r = Send(rig, dvd, Cdb({0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 10), Direction::kIn, data.data(), 4096);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.transferred, 4096u);
  EXPECT_EQ(data, image);

  // A read past the medium comes back with the device's sense.
  r = Send(rig, dvd, Cdb({0x28, 0, 0, 0x40, 0, 0, 0, 0, 1, 0}, 10), Direction::kIn, data.data(), 2048);
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
  EXPECT_TRUE(r.srb_status & SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(r.sense_key(), SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(r.asc(), 0x21);
  EXPECT_EQ(r.transferred, 0u);

  // A buffer shorter than what the device sends: the command fails at once, nothing beyond it
  // is touched.
  iotest::Guarded shortBuffer(2048);
  r = Send(rig, dvd, Cdb({0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 10), Direction::kIn, shortBuffer.data(), 2048);
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
  EXPECT_TRUE(shortBuffer.GuardIntact());

  EXPECT_EQ(TV_RawRequests - raw, 4u);
  EXPECT_EQ(TV_RawChildrenInFlight, 0u);
  EXPECT_EQ(TV_IoStatistics.BusIosInFlight, 0u);
  EXPECT_EQ(iotest::OutstandingOnTargets(), 0);
  EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
}

// SYNCHRONIZE CACHE to a pass-through disk reaches it and answers with what the disk did: once it
// is done, a power cut keeps every write acknowledged before it.
TEST(RawIo, SynchronizeCacheToAPassThroughDiskFlushesIt) {
  RigOptions o;
  o.disks = 1;
  o.extraLines = kAtapiLine;
  Rig rig(o);
  const storport::Address dvd{TV_PATH_PASS, 7, 0};
  dev::DiskStore& disk = *rig.server().Disk("hba0", 7);
  disk.SetWriteCache(true);
  const std::vector<uint8_t> first = Pattern(1, 2048), second = Pattern(2, 2048);
  auto write = [&](uint32_t block, std::vector<uint8_t> data) {
    return Send(rig, dvd, Cdb({0x2A, 0, 0, 0, 0, static_cast<uint8_t>(block), 0, 0, 1, 0}, 10), Direction::kOut,
                data.data(), 2048);
  };
  ASSERT_TRUE(write(5, first).ok());
  const uint64_t flushes = disk.counters().flushes;
  for (const std::vector<uint8_t>& cdb :
       {Cdb({0x35}, 10), Cdb({0x91}, 16)}) {
    host::Result r = Send(rig, dvd, cdb, Direction::kNone, nullptr, 0);
    EXPECT_TRUE(r.ok());
  }
  EXPECT_EQ(disk.counters().flushes - flushes, 2u);
  ASSERT_TRUE(write(6, second).ok());  // after the last flush: the cut may take it
  disk.PowerCut();
  std::vector<uint8_t> back(2048);
  disk.Peek(5 * 4, 4, back.data());
  EXPECT_EQ(back, first);
  disk.Peek(6 * 4, 4, back.data());
  EXPECT_NE(back, second) << "an unflushed write survived the cut: the test shows nothing";

  // A flush the disk cannot do fails with the disk's sense.
  disk.SetFailed(true);
  host::Result r = Send(rig, dvd, Cdb({0x35}, 10), Direction::kNone, nullptr, 0);
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
  EXPECT_EQ(r.sense_key(), 0x04);
  disk.SetFailed(false);
}

// A pass-through read or write whose data flags point the other way than its CDB is refused
// before the drive sees it: a read never fills a data-out buffer, a write never sends a data-in one.
TEST(RawIo, APassThroughReadOrWriteAgainstItsDataDirectionIsRefused) {
  RigOptions o;
  o.disks = 1;
  o.extraLines = kAtapiLine;
  Rig rig(o);
  const storport::Address dvd{TV_PATH_PASS, 7, 0};
  dev::DiskStore& disk = *rig.server().Disk("hba0", 7);
  const std::vector<uint8_t> stored = Pattern(3, 2048);
  ASSERT_TRUE(Send(rig, dvd, Cdb({0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 10), Direction::kOut,
                   const_cast<uint8_t*>(stored.data()), 2048)
                  .ok());
  const uint64_t reads = disk.counters().reads, writes = disk.counters().writes;
  std::vector<uint8_t> buffer = Pattern(4, 2048);
  const std::vector<uint8_t> before = buffer;
  host::Result r = Send(rig, dvd, Cdb({0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 10), Direction::kOut, buffer.data(), 2048);
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(buffer, before) << "the data-out buffer was filled";
  r = Send(rig, dvd, Cdb({0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 10), Direction::kIn, buffer.data(), 2048);
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(disk.counters().reads, reads);
  EXPECT_EQ(disk.counters().writes, writes);
  std::vector<uint8_t> back(2048);
  disk.Peek(5 * 4, 4, back.data());
  EXPECT_EQ(back, stored);
  EXPECT_EQ(iotest::OutstandingOnTargets(), 0);
}

// Raw commands during a rescan are refused; a raw child whose route names no bus routine fails.
TEST(RawIo, RawCommandsWithoutABusOrDuringARescanAreRefused) {
  RigOptions o;
  o.disks = 2;
  Rig rig(o);
  struct Case {
    const char* name;
    uint16_t route;
    bool rescan;
    uint32_t status;
  };
  const Case cases[] = {
      {"bus 0", 0x8, false, TV_STATUS_NO_BUS},
      {"an empty bus slot", 7, false, TV_STATUS_NO_BUS},
      {"during a rescan", 1, true, TV_STATUS_REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRequest r;
    Prepare(r, DriveOnPort(0), c.route, TV_IOC_RAW | TV_IOC_READ, 0, 0);
    const uint32_t saved = TV_RescanInProgress;
    if (c.rescan) TV_RescanInProgress = 1;
    ASSERT_TRUE(Perform(rig, r, TV_StartRawIo));
    TV_RescanInProgress = saved;
    EXPECT_EQ(r.ioc.Status, c.status);
    EXPECT_EQ(r.ioc.Callback, CoreRequestDone);
    EXPECT_EQ(TV_IoStatistics.BusIosInFlight, 0u);
    EXPECT_EQ(TV_OutstandingHostIocs, 0u);
  }
}

// A Get Log Page built by the caller goes to the controller as it stands and brings the log back.
TEST(RawIo, ARawNVMeGetLogPageReturnsTheLog) {
  RigOptions o;
  o.disks = 1;
  o.nvme = {iotest::NVMeSpec{}};
  o.nvme[0].keys = "msix=4 critical_warning=0x04";
  Rig rig(o);
  const uint16_t drive = DriveOnPort(0, true);
  ASSERT_NE(drive, 0);
  NVMeCommand command{};
  command.Opcode = 0x02;
  command.Nsid = 0xFFFFFFFFu;
  command.Cdw10 = 0x7Fu << 16 | 0x02;  // 128 dwords of the SMART / Health log
  // The controller reads into memory the port gave out.
  void* memory = nullptr;
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  high.QuadPart = -1;
  StorPortAllocateContiguousMemorySpecifyCacheNode(TV_GlobalDeviceExtension, 4096, low, high, boundary, MmCached, 0,
                                                   &memory);
  ASSERT_NE(memory, nullptr);
  uint8_t* log = static_cast<uint8_t*>(memory);
  memset(log, 0xEE, 512);
  CoreRequest r;
  LayList(r, log, {512});
  Prepare(r, drive, 1, TV_IOC_RAW | TV_IOC_RAW_QUEUE | TV_IOC_READ, 0, 512);
  r.ioc.pHwCommandBlock = &command;
  r.ioc.HwQueueSelector = 0;  // the admin queue
  ASSERT_TRUE(Perform(rig, r));
  EXPECT_EQ(r.ioc.Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(log[0], 0x04) << "critical warning";
  EXPECT_NE(log[1] | log[2], 0) << "composite temperature";
  EXPECT_EQ(TV_RawChildrenInFlight, 0u);
  StorPortFreeContiguousMemorySpecifyCache(TV_GlobalDeviceExtension, memory, 4096, MmCached);
}

// ---- Physical pass-through ----------------------------------------------------------------------

struct BounceCase {
  const char* name;
  uint32_t sectorSize;
  std::vector<uint32_t> entries;  // host list entry lengths
};

void BounceThroughCacheBuffers(Rig& rig, const BounceCase& c) {
  SCOPED_TRACE(c.name);
  const uint16_t drive = DriveOnPort(1);
  ASSERT_NE(drive, 0);
  const uint32_t ss = c.sectorSize, line = ss == 4096 ? 16 : 128;
  const uint64_t lba = 100;
  const uint32_t sectors = 200, bytes = sectors * ss;
  uint32_t listed = 0;
  for (uint32_t e : c.entries) listed += e;
  ASSERT_EQ(listed, bytes);
  const uint32_t flags4K = ss == 4096 ? TV_IOC_4K : 0;
  std::vector<BusTap::Seen> expected;
  for (uint64_t at = lba, left = sectors; left;) {
    const uint32_t b = static_cast<uint32_t>(std::min<uint64_t>(left, line - at % line));
    expected.push_back({at, b});
    at += b, left -= b;
  }

  // Write: the disk gets exactly the host's bytes, nothing around them.
  const std::vector<uint8_t> data = Pattern(ss, bytes);
  const std::vector<uint8_t> zeros(ss, 0);
  {
    std::vector<uint8_t> host = data;
    BusTap tap(drive);
    CoreRequest w;
    LayList(w, host.data(), c.entries);
    Prepare(w, drive, 1, TV_IOC_WRITE | flags4K, lba, sectors);
    ASSERT_TRUE(Perform(rig, w));
    EXPECT_EQ(w.ioc.Status, TV_STATUS_SUCCESS);
    ASSERT_EQ(tap.seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_EQ(tap.seen[i].lba, expected[i].lba) << "piece " << i;
      EXPECT_EQ(tap.seen[i].count, expected[i].count) << "piece " << i;
    }
  }
  std::vector<uint8_t> disk(bytes + 2 * ss);
  rig.Disk(2).Peek(lba - 1, sectors + 2, disk.data());
  EXPECT_EQ(0, memcmp(disk.data() + ss, data.data(), bytes));
  EXPECT_EQ(0, memcmp(disk.data(), zeros.data(), ss)) << "the sector before";
  EXPECT_EQ(0, memcmp(disk.data() + ss + bytes, zeros.data(), ss)) << "the sector after";

  // Read back into the same list shape.
  std::vector<uint8_t> back(bytes, 0xEE);
  CoreRequest r;
  LayList(r, back.data(), c.entries);
  Prepare(r, drive, 1, TV_IOC_READ | flags4K, lba, sectors);
  ASSERT_TRUE(Perform(rig, r));
  EXPECT_EQ(r.ioc.Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(back, data);

  // A failing middle piece fails the request; the pieces around it still move their data.
  rig.Disk(2).AddMediumError({lba + expected[0].count + 3, 1, dev::FaultOp::kRead, true});
  std::fill(back.begin(), back.end(), 0xEE);
  CoreRequest bad;
  LayList(bad, back.data(), c.entries);
  Prepare(bad, drive, 1, TV_IOC_READ | flags4K, lba, sectors);
  ASSERT_TRUE(Perform(rig, bad));
  EXPECT_NE(bad.ioc.Status, TV_STATUS_SUCCESS);
  const uint32_t first = expected[0].count * ss, last = expected.back().count * ss;
  EXPECT_EQ(0, memcmp(back.data(), data.data(), first));
  EXPECT_EQ(0, memcmp(back.data() + bytes - last, data.data() + bytes - last, last));
  rig.Disk(2).ClearMediumErrors();

  EXPECT_EQ(TV_SectorsInFlight, 0u);
  EXPECT_EQ(TV_BuffersInFlight, 0u);
  EXPECT_EQ(TV_OutstandingHostIocs, 0u);
  EXPECT_EQ(TV_IoStatistics.MemoryMovesInFlight, 0u);
  EXPECT_EQ(TV_IoStatistics.BusIosInFlight, 0u);
  EXPECT_EQ(TV_ActiveParentListHead, nullptr);
}

TEST(RawIo, APhysicalPassThroughIsCutAtLinesAndBouncedThroughCacheBuffers) {
  // 200 sectors at 100: 28, 128 and 44 sectors (12, 11 x 16 and 12 on 4096-byte sectors).
  const std::vector<uint32_t> sixteen4K(16, 4096);
  std::vector<uint32_t> aligned = {28 * 512};  // piece ends on an entry; the next after entry 16
  aligned.insert(aligned.end(), 16, 4096);
  aligned.push_back(44 * 512);
  std::vector<uint32_t> odd(17, 6000);  // pieces end inside entries, the list runs on a second segment
  odd.push_back(200 * 512 - 17 * 6000);
  std::vector<uint32_t> odd4K(17, 48000);
  odd4K.push_back(200 * 4096 - 17 * 48000);
  const BounceCase cases[] = {
      {"one entry", 512, {200 * 512}},
      {"pieces end on entry and segment ends", 512, aligned},
      {"entries across segments", 512, odd},
      {"4096-byte sectors", 4096, {200 * 4096}},
      {"4096-byte sectors across segments", 4096, odd4K},
  };
  for (uint32_t sectorSize : {512u, 4096u}) {
    RigOptions o;
    o.disks = 2;
    o.sectorSize = sectorSize;
    Rig rig(o);
    for (const BounceCase& c : cases)
      if (c.sectorSize == sectorSize) BounceThroughCacheBuffers(rig, c);
  }
}

// ---- Controller commands ------------------------------------------------------------------------

// A command block longer than the one buffer it is copied into is refused before any copy.
TEST(RawIo, AControllerCommandLongerThanOneBufferIsRefused) {
  RigOptions o;
  o.disks = 1;
  Rig rig(o);
  std::vector<uint8_t> block(17 * 1024, 0x5A);
  CoreRequest r;
  LayList(r, block.data(), {static_cast<uint32_t>(block.size())});
  Prepare(r, TV_HANDLE_CONTROL, 1, TV_IOC_WRITE, 0, 34);
  ASSERT_TRUE(Perform(rig, r));
  EXPECT_EQ(r.ioc.Status, TV_STATUS_UNAVAILABLE);
  EXPECT_EQ(TV_OutstandingHostIocs, 0u);
  EXPECT_EQ(TV_ActiveIoCount, 0u);
}

}  // namespace
