// Host I/O through norvix700 on the emulated server: reads and writes of arrays reaching the
// member disks, the busy answers, the handshake of submitter and completion, status and sense
// translation, UNMAP, and the SCSI answers of the targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "devices/ahci_hba.h"
#include "hw/common.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "tv/malloc.h"
#include "tv/statistics.h"

namespace {

using host::Direction;
using iotest::ArraySpec;
using iotest::Cdb;
using iotest::Guarded;
using iotest::FreeHeapBytes;
using iotest::OutstandingOnTargets;
using iotest::Placement;
using iotest::ReadWrite;
using iotest::Rig;
using iotest::RigOptions;
using iotest::Send;

constexpr uint8_t kConfigPath = TV_PATH_CONFIG;

// Striping uses the same mirrored level as Raid1 below: ArraySpec's defaults give one copy per
// span, so n drives become n spans of one copy. The default level stays in place, and the drive
// order decides which span a disk serves.
ArraySpec Raid0(uint32_t handle, std::vector<uint32_t> drives) {
  ArraySpec a;
  a.handle = handle;
  // The size has to be read before the vector is moved from on the next line; swapped, the spec
  // could claim zero spans.
  a.spans = static_cast<uint32_t>(drives.size());
  a.drives = std::move(drives);
  return a;
}

// The mirror image of Raid0: the single default span stays and the drives become its copies, so a
// unit of the array lies on all the listed drives.
ArraySpec Raid1(uint32_t handle, std::vector<uint32_t> drives) {
  ArraySpec a;
  a.handle = handle;
  a.copies = static_cast<uint32_t>(drives.size());
  a.drives = std::move(drives);
  return a;
}

// A disk without metadata: what it offers of UNMAP it reports itself (the ssd preset).
ArraySpec Legacy(uint32_t handle, uint32_t drive) {
  // One span of one copy on a single drive. The level is what makes the rig write no metadata for
  // the disk.
  ArraySpec a;
  a.handle = handle;
  a.level = TV_LEVEL_LEGACY;
  a.drives = {drive};
  return a;
}

// The target id is one above the array handle, so handle 1 answers at target 2. The core's
// TVTargetTable, by contrast, is indexed in these tests with the handle itself. The cast to eight
// bits limits usable handles to 254.
storport::Address ArrayAddress(uint32_t handle) { return {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0}; }

// Seeded from the argument alone, so a failing comparison repeats with the same bytes on the next
// run. Each output byte is the low byte of one generator step.
std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Stands between the adapter layer and the core's entry: a test takes the requests it wants and
// finishes them itself, at once or later on the loop, the way a core path not built yet would.
class CoreTap {
 public:
  using Take = std::function<bool(TV_IOC*)>;
  // Swaps the core's entry in the service table for Entry. The handler is stored first, so a
  // request that arrives once the entry is swapped finds it. One tap may live at a time: a second
  // would save Entry itself as the real entry, and a request it passes on would then call itself
  // without end.
  explicit CoreTap(Take take) {
    take_ = std::move(take);
    real_ = TV_Services->CorePerformIo;
    TV_Services->CorePerformIo = Entry;
  }
  // Puts the saved entry back before dropping the handler. The tests declare the tap after the
  // rig, so it is gone before the rig is torn down, and handlers that capture the rig by reference
  // stay valid for the tap's whole life.
  ~CoreTap() {
    TV_Services->CorePerformIo = real_;
    take_ = nullptr;
  }
  // Finishes a taken IOC later, on the serialised path as the core would.
  static void FinishLater(Rig& rig, TV_IOC* ioc, uint32_t status, kern::Micros delay) {
    // Only the pointer is captured, so the IOC must stay allocated until the event runs; it does,
    // because its owner waits for this very callback. The status is stored before the callback,
    // which reads it to build the answer, and the lock is held around both.
    rig.loop().Schedule(
        delay,
        [ioc, status] {
          TVAcquireInterruptLock();
          ioc->Status = status;
          ioc->Callback(ioc);
          TVReleaseInterruptLock();
        },
        0, DISPATCH_LEVEL, "tap completion");
  }

 private:
  // A handler that returns true has taken over the duty to complete the IOC, and may already have
  // done so, which is why nothing touches it afterwards. Returning false hands it to the real
  // core, including any change the handler made to it.
  static void Entry(TV_IOC* ioc) {
    if (take_ && take_(ioc)) return;
    real_(ioc);
  }
  // Static because the service table holds a plain function pointer with no room for a context;
  // Entry can reach the handler and the saved entry only this way.
  static inline Take take_;
  static inline TV_IocCallback real_;
};

// ---- Reads and writes ------------------------------------------------------------------------

struct Transfer {
  const char* name;
  // Address and count are in sectors of the array, so the same 64 KiB is 128 blocks at 512 bytes
  // and 16 blocks at 4096.
  uint64_t lba;
  uint32_t blocks;
  bool sixteen;  // explicit READ(16)/WRITE(16) instead of the host's own choice
};

// Writes and reads back through the whole stack, then reads the member disks directly at the
// places Rig::Place computes. The second step matters because a wrong mapping used alike for write
// and read would still return the right data to the host.
void ReadAndWriteArrays(uint32_t sectorSize, const std::vector<Transfer>& transfers) {
  SCOPED_TRACE("sector size " + std::to_string(sectorSize));
  // The two arrays share no drive and together use the rig's default five disks, so a block found
  // on a member can only have come from the array under test.
  const ArraySpec raid0 = Raid0(1, {1, 2, 3}), raid1 = Raid1(2, {4, 5});
  RigOptions o;
  o.sectorSize = sectorSize;
  o.arrays = {raid0, raid1};
  Rig rig(o);
  for (const ArraySpec& a : {raid0, raid1}) {
    const host::Lun* lun = rig.ArrayLun(a.handle);
    ASSERT_NE(lun, nullptr) << "array " << a.handle;
    EXPECT_EQ(lun->sector_size, sectorSize);
    for (const Transfer& t : transfers) {
      SCOPED_TRACE(std::string(t.name) + " on array " + std::to_string(a.handle));
      const uint32_t bytes = t.blocks * sectorSize;
      std::vector<uint8_t> data = Pattern(a.handle * 1000 + static_cast<uint32_t>(t.lba), bytes), back(bytes);
      if (t.sixteen) {
        // Send issues a single command for the whole transfer, so it has to fit the adapter's
        // limit; otherwise a failure would say nothing about 16-byte CDBs.
        ASSERT_LE(bytes, rig.adapter().max_transfer());
        EXPECT_TRUE(Send(rig, ArrayAddress(a.handle), ReadWrite(true, true, t.lba, t.blocks), Direction::kOut,
                         data.data(), bytes)
                        .ok());
        EXPECT_TRUE(Send(rig, ArrayAddress(a.handle), ReadWrite(false, true, t.lba, t.blocks), Direction::kIn,
                         back.data(), bytes)
                        .ok());
      } else {
        ASSERT_TRUE(rig.host().Write(*lun, t.lba, t.blocks, data.data()).ok());
        ASSERT_TRUE(rig.host().Read(*lun, t.lba, t.blocks, back.data()).ok());
      }
      EXPECT_EQ(back, data);
      // Every block lies on each copy of its span where the layout puts it.
      std::vector<uint8_t> block(sectorSize);
      for (uint32_t i = 0; i < t.blocks; i++) {
        const Placement p = rig.Place(a, t.lba + i);
        for (uint32_t c = 0; c < a.copies; c++) {
          // Drives are listed span by span, so copy c of span s stands at s * copies + c. For the
          // stripe, span 2 gives index 2, drive 3; for the mirror, copy 1 of span 0 gives index 1,
          // drive 5.
          const uint32_t drive = a.drives[p.span * a.copies + c];
          ASSERT_TRUE(rig.Disk(drive).Read(p.memberLba, 1, block.data()).ok());
          ASSERT_EQ(0, memcmp(block.data(), data.data() + size_t{i} * sectorSize, sectorSize))
              << "block " << i << " on drive " << drive << " at " << p.memberLba;
        }
      }
    }
    // Checked after each array, so a request left counted on a target is caught next to the
    // transfers that caused it.
    EXPECT_EQ(OutstandingOnTargets(), 0);
  }
  // The stack top counts free request records: back at its full size, it shows that no record was
  // leaked and none was returned twice.
  EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
}

TEST(HostIo, ReadsAndWritesReachTheMembersWhereTheLayoutPutsThem) {
  // A 64 KiB unit is 128 sectors here. The transfer at 100 covers sectors 100 to 227, so 28 blocks
  // fall in unit 0 and 100 in unit 1. The one at 383 begins on the last sector of unit 2 (256 to
  // 383) and puts its other 63 blocks in unit 3, where a three-drive stripe wraps to its first
  // drive.
  ReadAndWriteArrays(512, {{"512 B", 0, 1, false},
                           {"64 KiB across a unit edge", 100, 128, false},
                           {"1 MiB across units and lines", 1000, 2048, false},
                           {"16-byte CDBs", 383, 64, true}});
  // The same edges with 16 sectors to a unit: blocks 10 to 25 split 6 and 10 over units 0 and 1,
  // and block 47 is the last of unit 2, so the remaining 7 of the 8 blocks lie in unit 3.
  ReadAndWriteArrays(4096, {{"4 KiB", 5, 1, false},
                            {"64 KiB across a unit edge", 10, 16, false},
                            {"1 MiB across units and lines", 100, 256, false},
                            {"16-byte CDBs", 47, 8, true}});
}

// ---- Busy answers, the handshake, exactly-once completion -----------------------------------

storport::Request* NewRead(std::vector<std::unique_ptr<storport::Request>>& all, storport::Address to,
                           std::vector<uint8_t>& buffer, uint64_t lba, uint32_t bytes) {
  // The vector owns the request and the caller gets a bare pointer. That pointer survives later
  // additions, since growing the vector moves the owning pointers and not the requests. The data
  // buffer is merely referenced and must outlive the completion.
  auto r = std::make_unique<storport::Request>();
  r->address = to;
  // The block count assumes 512-byte sectors, so this helper suits only rigs with the default
  // sector size.
  r->cdb = ReadWrite(false, false, lba, bytes / 512);
  r->data = buffer.data();
  r->data_length = bytes;
  r->srb_flags = SRB_FLAGS_DATA_IN;
  all.push_back(std::move(r));
  return all.back().get();
}

// The same read is sent twice with a REPORT LUNS in between. Nothing else changes, so the query
// alone must be what turns BUSY into SUCCESS.
TEST(HostIo, DataRequestsAreBusyUntilWindowsAskedForTheLuns) {
  RigOptions o;
  o.arrays = {Raid0(1, {1, 2, 3})};
  // An enumerating host would send the LUN query itself, and the first read would then no longer
  // meet the busy state.
  o.enumerate = false;
  Rig rig(o);
  ASSERT_TRUE(rig.WaitForBusChange());
  std::vector<std::unique_ptr<storport::Request>> requests;
  std::vector<uint8_t> buffer(4096);
  auto run = [&](storport::Request* r) {
    rig.adapter().Submit(r);
    EXPECT_TRUE(rig.loop().RunUntil([r] { return r->completed; }));
    // SRB_STATUS masks off the flag bits, such as the one for valid autosense, so that the bare
    // code can be compared.
    return SRB_STATUS(r->srb_status);
  };
  EXPECT_EQ(run(NewRead(requests, ArrayAddress(1), buffer, 0, 512)), SRB_STATUS_BUSY);
  auto luns = std::make_unique<storport::Request>();
  luns->address = ArrayAddress(1);
  // Bytes 6 to 9 hold the allocation length, high byte first: 16 is the 8-byte header and one
  // 8-byte LUN entry, matching the data length below.
  luns->cdb = Cdb({SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 16}, 12);
  luns->data = buffer.data();
  luns->data_length = 16;
  luns->srb_flags = SRB_FLAGS_DATA_IN;
  EXPECT_EQ(run(luns.get()), SRB_STATUS_SUCCESS);
  EXPECT_EQ(run(NewRead(requests, ArrayAddress(1), buffer, 0, 512)), SRB_STATUS_SUCCESS);
}

TEST(HostIo, TheRequestRecordsBoundWhatIsInFlightAndEveryRequestCompletesOnce) {
  // 18 arrays take 20 requests each; the disks answer after 20 ms, so all are in flight at once.
  RigOptions o;
  o.hbaExtra = "latency=20000";
  for (uint32_t h = 1; h <= 18; h++) {
    // Spreads the 18 single-disk arrays over the five disks in turn: drive 1 carries arrays 1, 6,
    // 11 and 16.
    ArraySpec a = Raid0(h, {(h - 1) % 5 + 1});
    // At 512 bytes a sector this is 2 MiB per array, in place of the default that would give each
    // one a whole disk's worth of data.
    a.dataSectors = 4096;
    o.arrays.push_back(a);
  }
  Rig rig(o);
  std::vector<std::unique_ptr<storport::Request>> requests;
  std::vector<std::vector<uint8_t>> buffers(360, std::vector<uint8_t>(512));
  unsigned done = 0;
  for (uint32_t h = 1; h <= 18; h++) {
    // The 20 requests per array must match the port's queue depth; with a smaller depth the port,
    // not the record stack, would limit what is in flight.
    ASSERT_EQ(rig.adapter().QueueDepth(ArrayAddress(h)), 20u);
    for (uint32_t i = 0; i < 20; i++) {
      // The buffer index is taken before NewRead appends its request, so request k gets buffer k
      // and no two reads share memory.
      storport::Request* r = NewRead(requests, ArrayAddress(h), buffers[requests.size()], i, 512);
      r->done = [&done](storport::Request&) { done++; };
    }
  }
  // The loop is not run between submissions, so no disk completion can give a record back while
  // later requests still ask for one.
  for (auto& r : requests) rig.adapter().Submit(r.get());
  ASSERT_TRUE(rig.loop().RunUntil([&] { return done == requests.size(); }));
  unsigned busy = 0, ok = 0;
  for (auto& r : requests) {
    busy += SRB_STATUS(r->srb_status) == SRB_STATUS_BUSY;
    ok += SRB_STATUS(r->srb_status) == SRB_STATUS_SUCCESS;
  }
  // The 360 requests exceed the record stack, and exactly the surplus must be turned away: as many
  // succeed as there are records, and the rest come back BUSY instead of waiting.
  EXPECT_EQ(busy, 360u - TV_TOP_IOC_STACK);
  EXPECT_EQ(ok, uint32_t{TV_TOP_IOC_STACK});
  // 100 ms is five times the disk latency, long enough for a late second completion to show up in
  // the counter.
  rig.loop().RunFor(100000);
  EXPECT_EQ(done, requests.size());  // nothing completed twice (the port would also have said so)
  EXPECT_EQ(OutstandingOnTargets(), 0);
  EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
}

// Covers both orders in which the submit path and the completion can meet: the callback running
// after the submit call returned, and running inside it. A request must be finished by exactly one
// side in either case.
TEST(HostIo, SubmitterAndCompletionFinishARequestOnceInEitherOrder) {
  RigOptions o;
  o.arrays = {Raid0(1, {1, 2, 3})};
  Rig rig(o);
  // The read ends exactly on the array's last sector, which also shows that the range check
  // accepts the final blocks.
  const uint64_t capacity = TVTargetTable[1].Capacity;
  std::vector<uint8_t> buffer(4096);
  // A read through the core completes from the disks' interrupt after the submit call.
  EXPECT_TRUE(Send(rig, ArrayAddress(1), ReadWrite(false, false, capacity - 2, 2), Direction::kIn, buffer.data(), 1024)
                  .ok());
  // Taken by a stand-in of the core and finished inside the call, or later.
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "completion after the submit call" : "completion inside the submit call");
    CoreTap tap([&](TV_IOC* ioc) {
      if (later)
        CoreTap::FinishLater(rig, ioc, TV_STATUS_SUCCESS, 5000);
      else {
        // The callback runs while the adapter is still inside its call to the core, so when that
        // call returns, the request has already been completed under it.
        ioc->Status = TV_STATUS_SUCCESS;
        ioc->Callback(ioc);
      }
      return true;
    });
    EXPECT_TRUE(Send(rig, ArrayAddress(1), ReadWrite(false, false, 0, 1), Direction::kIn, buffer.data(), 512).ok());
  }
  EXPECT_EQ(OutstandingOnTargets(), 0);
  EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
}

// ---- Bad input ---------------------------------------------------------------------------------

TEST(HostIo, BadDataRequestsGetAClearStatus) {
  RigOptions o;
  o.arrays = {Raid0(1, {1, 2, 3})};
  Rig rig(o);
  std::vector<uint8_t> buffer(8192);
  struct Case {
    const char* name;
    storport::Address to;
    std::vector<uint8_t> cdb;
    Direction direction;
    uint32_t length;
    uint8_t status;
  };
  // The codes separate kinds of refusal: a length that is no multiple of the sector (700 bytes) is
  // an ERROR, an opcode at odds with its data direction or one not supported is an
  // INVALID_REQUEST, and an address without an array is NO_DEVICE.
  const Case cases[] = {
      {"length not a whole sector", ArrayAddress(1), ReadWrite(false, false, 0, 1), Direction::kIn, 700,
       SRB_STATUS_ERROR},
      {"READ with data out", ArrayAddress(1), ReadWrite(false, false, 0, 1), Direction::kOut, 512,
       SRB_STATUS_INVALID_REQUEST},
      {"WRITE with data in", ArrayAddress(1), ReadWrite(true, false, 0, 1), Direction::kIn, 512,
       SRB_STATUS_INVALID_REQUEST},
      {"unknown address", ArrayAddress(9), ReadWrite(false, false, 0, 1), Direction::kIn, 512, SRB_STATUS_NO_DEVICE},
      {"READ(6)", ArrayAddress(1), Cdb({SCSIOP_READ6, 0, 0, 0, 1, 0}, 6), Direction::kIn, 512,
       SRB_STATUS_INVALID_REQUEST},
  };
  std::vector<uint8_t> before(512);
  // Array sector 0, which the cases address, lies on the first data sector of drive 1, so this is
  // where a refused write would show.
  ASSERT_TRUE(rig.Disk(1).Read(rig.DataStart(1), 1, before.data()).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::Result r = Send(rig, c.to, c.cdb, c.direction, buffer.data(), c.length);
    EXPECT_EQ(SRB_STATUS(r.srb_status), c.status);
  }
  // Nothing of the refused requests reached a disk.
  std::vector<uint8_t> after(512);
  ASSERT_TRUE(rig.Disk(1).Read(rig.DataStart(1), 1, after.data()).ok());
  EXPECT_EQ(after, before);
  EXPECT_EQ(OutstandingOnTargets(), 0);
  EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
}

// The CDB decides what moves: exactly its blocks, in range, in the direction of the command.
TEST(HostIo, ReadsAndWritesMoveExactlyTheBlocksTheCdbAddresses) {
  for (const uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE("sector size " + std::to_string(ss));
    RigOptions o;
    o.sectorSize = ss;
    o.arrays = {Raid0(1, {1, 2, 3})};
    Rig rig(o);
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    // The highest valid address; the range cases start on it or one past it.
    const uint64_t last = TVTargetTable[1].Capacity - 1;
    // Different seeds give different patterns, so a block's content tells whether it was
    // overwritten or left alone.
    const std::vector<uint8_t> old = Pattern(ss, 4 * ss), fresh = Pattern(ss + 1, 4 * ss);
    // Sums the write counters of all three members. A refused write must leave the sum unchanged,
    // which is stricter than comparing contents: rewriting the same data would show too.
    auto memberWrites = [&] {
      uint64_t n = 0;
      for (uint32_t d = 1; d <= 3; d++) n += rig.Disk(d).counters().writes;
      return n;
    };
    struct Case {
      const char* name;
      std::vector<uint8_t> cdb;
      Direction direction;
      // The size of the host's buffer, chosen apart from the block count in the CDB so that the
      // two can disagree.
      uint32_t dataBlocks;
      uint8_t srb;
      uint8_t asc;  // with sense key ILLEGAL REQUEST; 0: no sense
      uint32_t blocksMoved;
    };
    // A buffer larger than the CDB's count is fine and only the CDB's blocks move; a smaller one
    // is refused with INVALID CDB. The two cases starting on the last block are both out of range
    // and short of data, and expect ILLEGAL BLOCK, so the range must be judged before the buffer
    // size. A missing data direction is refused without sense.
    const Case cases[] = {
        {"WRITE(10) of 2 blocks with 3 blocks of data", ReadWrite(true, false, 100, 2), Direction::kOut, 3,
         SRB_STATUS_SUCCESS, 0, 2},
        {"READ(10) of 1 block into 3 blocks of buffer", ReadWrite(false, false, 100, 1), Direction::kIn, 3,
         SRB_STATUS_SUCCESS, 0, 1},
        {"WRITE(10) of 0 blocks with a block of data", ReadWrite(true, false, 100, 0), Direction::kOut, 1,
         SRB_STATUS_SUCCESS, 0, 0},
        {"WRITE(16) of 0 blocks with a block of data", ReadWrite(true, true, 100, 0), Direction::kOut, 1,
         SRB_STATUS_SUCCESS, 0, 0},
        {"READ(16) of 0 blocks", ReadWrite(false, true, 100, 0), Direction::kIn, 1, SRB_STATUS_SUCCESS, 0, 0},
        {"WRITE(10) of 4 blocks with 2 blocks of data", ReadWrite(true, false, 100, 4), Direction::kOut, 2,
         SRB_STATUS_INVALID_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0},
        {"READ(16) of 3 blocks into 1 block", ReadWrite(false, true, 100, 3), Direction::kIn, 1,
         SRB_STATUS_INVALID_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0},
        {"READ(10) of 65535 blocks at the last block", ReadWrite(false, false, last, 65535), Direction::kIn, 1,
         SRB_STATUS_INVALID_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK, 0},
        {"WRITE(10) of 8 blocks at the last block", ReadWrite(true, false, last, 8), Direction::kOut, 1,
         SRB_STATUS_INVALID_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK, 0},
        {"WRITE(16) past the last block", ReadWrite(true, true, last + 1, 1), Direction::kOut, 1,
         SRB_STATUS_INVALID_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK, 0},
        {"WRITE(16) without a data direction", ReadWrite(true, true, 100, 2), Direction::kNone, 2,
         SRB_STATUS_INVALID_REQUEST, 0, 0},
        {"READ(10) without a data direction", ReadWrite(false, false, 100, 1), Direction::kNone, 1,
         SRB_STATUS_INVALID_REQUEST, 0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Blocks 100 to 103 and the last block are reset for each case, so a result never depends on
      // what the previous case wrote.
      ASSERT_TRUE(rig.host().Write(*lun, 100, 4, old.data()).ok());
      ASSERT_TRUE(rig.host().Write(*lun, last, 1, old.data()).ok());
      const bool write = c.cdb[0] == SCSIOP_WRITE || c.cdb[0] == SCSIOP_WRITE16;
      Guarded buffer(c.dataBlocks * ss);
      if (write) memcpy(buffer.data(), fresh.data(), buffer.length);
      // Taken after the two preparing writes, so that these do not count as writes of the command
      // under test.
      const uint64_t writesBefore = memberWrites();
      // The last argument is the buffer's full size, guard included, while the transfer length
      // covers just the data part.
      host::Result r = Send(rig, ArrayAddress(1), c.cdb, c.direction, buffer.data(), buffer.length, buffer.bytes.size());
      EXPECT_EQ(SRB_STATUS(r.srb_status), c.srb);
      EXPECT_EQ(c.asc != 0, (r.srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0);
      if (c.asc) {
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r.sense_key(), SCSI_SENSE_ILLEGAL_REQUEST);
        EXPECT_EQ(r.asc(), c.asc);
      }
      if (r.ok()) {
        EXPECT_EQ(r.transferred, c.blocksMoved * ss);
      }
      EXPECT_TRUE(buffer.GuardIntact());
      if (!write) {
        EXPECT_EQ(memberWrites(), writesBefore);
        // Refused reads have no blocks to compare, so for them this passes trivially and the next
        // check demands that the whole buffer still holds its fill byte.
        EXPECT_EQ(0, memcmp(buffer.data(), old.data(), size_t{c.blocksMoved} * ss));
        EXPECT_TRUE(std::all_of(buffer.bytes.begin() + size_t{c.blocksMoved} * ss, buffer.bytes.end(),
                                [&](uint8_t b) { return b == buffer.fill; }))
            << "the buffer was written past the blocks read";
        continue;
      }
      if (!c.blocksMoved) {
        EXPECT_EQ(memberWrites(), writesBefore) << "a disk was written";
      }
      // The blocks after the CDB's keep what they held.
      std::vector<uint8_t> now(4 * ss), expected = old;
      // The expected content is the old data with just the moved blocks replaced. For the write of
      // 2 blocks with 3 blocks of data, 100 and 101 become fresh while 102 must not receive the
      // buffer's third block.
      memcpy(expected.data(), fresh.data(), size_t{c.blocksMoved} * ss);
      ASSERT_TRUE(rig.host().Read(*lun, 100, 4, now.data()).ok());
      EXPECT_EQ(now, expected);
      ASSERT_TRUE(rig.host().Read(*lun, last, 1, now.data()).ok());
      EXPECT_EQ(0, memcmp(now.data(), old.data(), ss)) << "the last block changed";
    }
    EXPECT_EQ(OutstandingOnTargets(), 0);
    EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
  }
}

// ---- Status translation ------------------------------------------------------------------------

TEST(HostIo, CoreStatusesBecomeSrbStatusAndSense) {
  RigOptions o;
  o.arrays = {Raid0(1, {1, 2, 3})};
  // The device's port number is also its target id on the pass-through path, hence the 7 in the
  // address below.
  o.extraLines = "  sata controller=hba0 port=7 size=8M serial=DVD7 preset=atapi\n";
  Rig rig(o);
  const storport::Address dvd{TV_PATH_PASS, 7, 0};
  std::vector<uint8_t> buffer(4096);

  // A medium error of a member disk comes back as MEDIUM ERROR.
  rig.Disk(2).AddMediumError({rig.DataStart(1), 1, dev::FaultOp::kRead, true});
  // Sector 128 is the first of unit 1, which the stripe puts on the first data sector of drive 2,
  // where the error was planted.
  host::Result medium = Send(rig, ArrayAddress(1), ReadWrite(false, false, 128, 1), Direction::kIn, buffer.data(), 512);
  EXPECT_EQ(SRB_STATUS(medium.srb_status), SRB_STATUS_ERROR);
  EXPECT_TRUE(medium.srb_status & SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(medium.scsi_status, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(medium.sense_key(), SCSI_SENSE_MEDIUM_ERROR);
  rig.Disk(2).ClearMediumErrors();

  struct Case {
    const char* name;
    storport::Address to;
    // The raw status the tap stores in the IOC in place of the core.
    uint32_t core;
    bool driveSense;
    uint8_t srb;
    uint8_t senseKey;  // 0: no sense
  };
  // The same core status can translate differently by target: 35 is a plain ERROR on an array but
  // COMMAND_TIMEOUT on the pass-through device, where the drive's own sense must survive as well.
  // 78 becomes BUSY, an answer that invites the host to try again.
  const Case cases[] = {
      {"success", ArrayAddress(1), 1, false, SRB_STATUS_SUCCESS, 0},
      {"data error", ArrayAddress(1), 80, false, SRB_STATUS_ERROR, SCSI_SENSE_MEDIUM_ERROR},
      {"held too long", ArrayAddress(1), 78, false, SRB_STATUS_BUSY, 0},
      {"unavailable", ArrayAddress(1), 25, false, SRB_STATUS_ERROR, 0},
      {"timed out, not pass-through", ArrayAddress(1), 35, false, SRB_STATUS_ERROR, 0},
      {"pass-through timed out with the drive's sense", dvd, 35, true, SRB_STATUS_COMMAND_TIMEOUT,
       SCSI_SENSE_NOT_READY},
      {"pass-through failed without sense", dvd, 25, false, SRB_STATUS_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreTap tap([&](TV_IOC* ioc) {
      // The cast relies on the TV_IOC being at the very start of the adapter's request record,
      // which is how the sense buffer is reached from the IOC.
      auto* record = reinterpret_cast<TVTopIoc*>(ioc);
      if (c.driveSense) {
        auto* sense = static_cast<uint8_t*>(record->SenseBuffer);
        memset(sense, 0, record->SenseLength);
        // Fixed-format sense: the key sits in byte 2 and the additional code in byte 12, the two
        // values checked after the command. The buffer is cleared first so no stale bytes mix in.
        sense[0] = 0x70;
        sense[2] = SCSI_SENSE_NOT_READY;
        sense[12] = 0x3A;
        ioc->Flags |= 0x8000000u;
      }
      CoreTap::FinishLater(rig, ioc, c.core, 1000);
      return true;
    });
    // The pass-through device gets a raw READ(10) of one block with a 2048-byte buffer, the array
    // a read of one 512-byte sector.
    const std::vector<uint8_t> cdb = c.to.path == TV_PATH_PASS ? Cdb({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 10)
                                                              : ReadWrite(false, false, 0, 1);
    host::Result r = Send(rig, c.to, cdb, Direction::kIn, buffer.data(), c.to.path == TV_PATH_PASS ? 2048 : 512);
    EXPECT_EQ(SRB_STATUS(r.srb_status), c.srb);
    EXPECT_EQ(c.senseKey != 0, (r.srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0);
    if (c.senseKey) {
      EXPECT_EQ(r.sense_key(), c.senseKey);
    }
    if (c.driveSense) {
      EXPECT_EQ(r.asc(), 0x3A);
    }
  }
  EXPECT_EQ(OutstandingOnTargets(), 0);
  EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
}

// ---- UNMAP --------------------------------------------------------------------------------------

std::vector<uint8_t> UnmapList(const std::vector<std::pair<uint64_t, uint32_t>>& descriptors) {
  // An 8-byte header, then 16 bytes per descriptor, with all numbers stored high byte first.
  std::vector<uint8_t> list(8 + 16 * descriptors.size(), 0);
  // The first length leaves out its own two bytes, the second counts descriptors alone. Two
  // descriptors make a list of 40 bytes with lengths 38 and 32.
  const uint32_t data = static_cast<uint32_t>(list.size() - 2), block = static_cast<uint32_t>(16 * descriptors.size());
  list[0] = uint8_t(data >> 8), list[1] = uint8_t(data);
  list[2] = uint8_t(block >> 8), list[3] = uint8_t(block);
  for (size_t i = 0; i < descriptors.size(); i++) {
    uint8_t* d = &list[8 + 16 * i];
    for (int b = 0; b < 8; b++) d[b] = uint8_t(descriptors[i].first >> (56 - 8 * b));
    // The count fills bytes 8 to 11 of the descriptor; the last four are reserved and keep the
    // zero they were created with.
    for (int b = 0; b < 4; b++) d[8 + b] = uint8_t(descriptors[i].second >> (24 - 8 * b));
  }
  return list;
}

// The parameter list length goes in bytes 7 and 8. It is passed separately from the list so that a
// test can announce a length the data does not have.
std::vector<uint8_t> UnmapCdb(uint32_t listLength) {
  return Cdb({SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, uint8_t(listLength >> 8), uint8_t(listLength), 0}, 10);
}

struct TrimEntry {
  uint64_t lba;
  uint32_t length;
  bool operator==(const TrimEntry&) const = default;
};

// Decodes the TRIM list handed to the core, reading it straight from the address of the first
// scatter entry. An entry is 8 bytes, low byte first: six of address and two of count. Sector 100
// with count 0xFFFF is 64 00 00 00 00 00 FF FF. Entries with a zero count are padding and are
// dropped.
std::vector<TrimEntry> TrimEntriesOf(const TV_IOC* ioc) {
  std::vector<TrimEntry> out;
  const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(ioc->SgList.Entries[0].Address));
  for (uint32_t at = 0; at + 8 <= ioc->SgList.Entries[0].Length; at += 8) {
    uint64_t lba = 0;
    for (int i = 0; i < 6; i++) lba |= uint64_t(p[at + i]) << (8 * i);
    const uint32_t length = p[at + 6] | uint32_t(p[at + 7]) << 8;
    if (length) out.push_back({lba, length});
  }
  return out;
}

// Through the core's pass-through the ranges reach the drive as one TRIM command, whether the
// drive answers at once or after a while; the core frees the TRIM list, once.
TEST(HostIo, UnmapOfALegacyTargetReachesTheDriveAsTrimRanges) {
  for (uint64_t latency : {0ull, 3000ull}) {
    SCOPED_TRACE("drive latency " + std::to_string(latency));
    RigOptions o;
    o.disks = 3;
    o.diskMiB = 128;
    o.diskPreset = "no-write-cache,ssd";
    // The legacy disk is drive 1 but array 2, so a mix-up of handle, target and drive number
    // cannot go unnoticed.
    o.arrays = {Raid0(1, {2, 3}), Legacy(2, 1)};
    Rig rig(o);
    rig.Disk(1).SetLatency(latency);
    const uint64_t capacity = TVTargetTable[2].Capacity;
    const uint64_t driveId = TV_HW_CMN_PhysicalDriveTable[0].Device->DriveId;
    // Baselines for the leak checks at the end, taken before the first UNMAP.
    const uint32_t heap = FreeHeapBytes();
    const uint32_t inCore = TV_IoStatistics.HostRequestsInCore, busIos = TV_IoStatistics.BusIosInFlight;
    const uint32_t inFlight = TV_IoStatistics.SplitRequestsInFlight;

    // What the core is handed (the range list of the target's drive, in 512-byte sectors), passed on.
    std::vector<std::vector<TrimEntry>> seen;
    // Observes without taking: both returns are false, so the real core still carries the request
    // out.
    CoreTap tap([&](TV_IOC* ioc) {
      if (!(ioc->Flags & TV_IOC_UNMAP)) return false;
      EXPECT_EQ(ioc->TargetDriveId, driveId);
      EXPECT_EQ(ioc->Handle, 2u);
      EXPECT_EQ(uint64_t{ioc->SectorCount} * 512, ioc->SgList.Entries[0].Length);
      seen.push_back(TrimEntriesOf(ioc));
      return false;
    });
    uint64_t trims = 0;
    // The CDB's list length and the transferred bytes are set apart from each other. The copy is
    // padded to the transfer size so that Send never reads past it, and the record of seen lists
    // and the trim baseline restart with each call.
    auto unmap = [&](const std::vector<uint8_t>& list, uint32_t listLength, uint32_t transfer) {
      std::vector<uint8_t> copy = list;
      copy.resize(std::max<size_t>(copy.size(), transfer));
      seen.clear();
      trims = rig.Disk(1).counters().trims;
      return Send(rig, ArrayAddress(2), UnmapCdb(listLength), Direction::kOut, copy.data(), transfer);
    };
    auto plain = [&](const std::vector<uint8_t>& list) {
      return unmap(list, static_cast<uint32_t>(list.size()), static_cast<uint32_t>(list.size()));
    };
    auto trimmed = [&] { return rig.Disk(1).counters().trims - trims; };

    // Trimmed sectors read back zero.
    std::vector<uint8_t> marked(512 * 4, 0xA5), back(512 * 4);
    rig.Disk(1).Poke(100, 4, marked.data());
    // Marks the last two sectors of the range as well, so that a split which loses its tail would
    // be noticed.
    rig.Disk(1).Poke(100 + 0x1FFFE, 2, marked.data());
    EXPECT_TRUE(plain(UnmapList({{100, 0x20000}})).ok());
    ASSERT_EQ(seen.size(), 1u);
    // A TRIM entry's count has 16 bits, so 0x20000 sectors need three entries: two of 0xFFFF cover
    // 0x1FFFE and the last takes the remaining 2.
    EXPECT_EQ(seen[0], (std::vector<TrimEntry>{{100, 0xFFFF}, {100 + 0xFFFF, 0xFFFF}, {100 + 0x1FFFE, 2}}));
    EXPECT_GE(trimmed(), 1u);
    rig.Disk(1).Peek(100, 4, back.data());
    EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0));
    rig.Disk(1).Peek(100 + 0x1FFFE, 2, back.data());
    EXPECT_EQ(std::count(back.begin(), back.begin() + 1024, 0), 1024);

    // 63 ranges fit one list; one more is refused before the core.
    std::vector<std::pair<uint64_t, uint32_t>> many;
    for (uint32_t i = 0; i < 63; i++) many.push_back({i * 100ull, 10});
    EXPECT_TRUE(plain(UnmapList(many)).ok());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), 63u);
    EXPECT_GE(trimmed(), 1u);
    many.push_back({10000, 10});
    EXPECT_EQ(SRB_STATUS(plain(UnmapList(many)).srb_status), SRB_STATUS_INVALID_REQUEST);
    many.pop_back();
    // Back at 63 descriptors, but 0x10000 splits into 0xFFFF and 1, which makes 64 ranges. The
    // limit therefore applies to the ranges after splitting, not to the descriptors.
    many.back().second = 0x10000;  // this one needs two ranges
    EXPECT_EQ(SRB_STATUS(plain(UnmapList(many)).srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(trimmed(), 0u);

    // Counts of zero only: done without the core.
    EXPECT_TRUE(plain(UnmapList({{0, 0}, {500, 0}})).ok());
    EXPECT_TRUE(seen.empty());

    // Past the capacity: ILLEGAL REQUEST, LBA out of range.
    host::Result past = plain(UnmapList({{capacity - 4, 8}}));
    EXPECT_EQ(SRB_STATUS(past.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(past.sense_key(), SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(past.asc(), SCSI_ADSENSE_ILLEGAL_BLOCK);
    EXPECT_TRUE(seen.empty());
    // The counterpart of the refused case: these 8 sectors end exactly at the capacity and must
    // pass.
    EXPECT_TRUE(plain(UnmapList({{capacity - 8, 8}})).ok());
    EXPECT_EQ(trimmed(), 1u);

    // Parameter lists that do not hold what they announce.
    const std::vector<uint8_t> two = UnmapList({{0, 8}, {64, 8}});
    // The full list is 40 bytes: an 8-byte header and two descriptors. Each line breaks one
    // agreement between the CDB's length, the header's own lengths and the bytes that arrive.
    EXPECT_EQ(SRB_STATUS(unmap(two, 40, 24).srb_status), SRB_STATUS_INVALID_REQUEST);  // transfer short
    EXPECT_EQ(SRB_STATUS(unmap(two, 24, 40).srb_status), SRB_STATUS_INVALID_REQUEST);  // list length short
    EXPECT_EQ(SRB_STATUS(unmap(two, 40, 4).srb_status), SRB_STATUS_INVALID_REQUEST);   // no header

    // An array target takes no UNMAP: the host's list is no allocation of the core.
    seen.clear();
    const std::vector<uint8_t> one = UnmapList({{0, 8}});
    std::vector<uint8_t> copy = one;
    EXPECT_EQ(SRB_STATUS(Send(rig, ArrayAddress(1), UnmapCdb(24), Direction::kOut, copy.data(), 24).srb_status),
              SRB_STATUS_ERROR);
    // The refusal must come before the core is called, since the core would free the list it is
    // handed.
    EXPECT_TRUE(seen.empty());

    // 10 ms outlasts the slower latency of 3 ms, so work that finishes late has released its
    // memory before the pool is compared.
    rig.loop().RunFor(10000);
    EXPECT_EQ(FreeHeapBytes(), heap);  // neither a range list nor a work record is left behind
    EXPECT_EQ(TV_IoStatistics.HostRequestsInCore, inCore);
    EXPECT_EQ(TV_IoStatistics.BusIosInFlight, busIos);
    EXPECT_EQ(TV_IoStatistics.SplitRequestsInFlight, inFlight);
    EXPECT_EQ(OutstandingOnTargets(), 0);
    EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
  }
}

// Through the core's pass-through to the controller layer: a drive id that names no drive (as
// after the drive left) is refused there with 29, and the TRIM list is freed once.
TEST(HostIo, AnUnmapToADriveIdOfNoDriveIsRefusedAndItsListFreed) {
  RigOptions o;
  o.diskPreset = "no-write-cache,ssd";
  o.arrays = {Legacy(1, 1)};
  Rig rig(o);
  const uint32_t heap = FreeHeapBytes();
  const uint32_t inCore = TV_IoStatistics.HostRequestsInCore, busIos = TV_IoStatistics.BusIosInFlight;
  const uint32_t inFlight = TV_IoStatistics.SplitRequestsInFlight;
  const uint64_t trims = rig.Disk(1).counters().trims;
  CoreTap tap([&](TV_IOC* ioc) {
    if (!(ioc->Flags & TV_IOC_UNMAP)) return false;
    // Alters the id between the adapter layer and the core, then passes the request on, so the
    // adapter has seen a valid drive and the lookup further down fails.
    ioc->TargetDriveId ^= 0x5A5A5A5A5A5Aull;
    return false;
  });
  const std::vector<uint8_t> list = UnmapList({{0, 8}});
  std::vector<uint8_t> copy = list;
  host::Result r = Send(rig, ArrayAddress(1), UnmapCdb(24), Direction::kOut, copy.data(), 24);
  // Just failure is required here; the point of the test is the balance of memory and counters
  // after the error path.
  EXPECT_FALSE(r.ok());
  rig.loop().RunFor(10000);
  EXPECT_EQ(rig.Disk(1).counters().trims, trims);
  EXPECT_EQ(FreeHeapBytes(), heap);
  EXPECT_EQ(TV_IoStatistics.HostRequestsInCore, inCore);
  EXPECT_EQ(TV_IoStatistics.BusIosInFlight, busIos);
  EXPECT_EQ(TV_IoStatistics.SplitRequestsInFlight, inFlight);
  EXPECT_EQ(OutstandingOnTargets(), 0);
  EXPECT_EQ(TVTopIocStackTop, uint32_t{TV_TOP_IOC_STACK});
}

TEST(HostIo, AnUnmapWaitsForAGrantWhileTheTargetHasRequestsInFlight) {
  RigOptions o;
  o.diskPreset = "no-write-cache,ssd";
  // The 50 ms latency keeps the read in flight across the UNMAPs below, which the tap finishes
  // after 1 ms without going near the disk.
  o.hbaExtra = "latency=50000";
  o.arrays = {Legacy(1, 1)};
  Rig rig(o);
  CoreTap tap([&](TV_IOC* ioc) {
    if (!(ioc->Flags & TV_IOC_UNMAP)) return false;
    CoreTap::FinishLater(rig, ioc, TV_STATUS_SUCCESS, 1000);
    return true;
  });
  std::vector<uint8_t> buffer(512), list = UnmapList({{0, 8}});
  storport::Request read;
  read.address = ArrayAddress(1);
  read.cdb = ReadWrite(false, false, 1000, 1);
  read.data = buffer.data();
  read.data_length = 512;
  read.srb_flags = SRB_FLAGS_DATA_IN;
  auto submitUnmap = [&] {
    std::vector<uint8_t> copy = list;
    return Send(rig, ArrayAddress(1), UnmapCdb(24), Direction::kOut, copy.data(), 24);
  };
  // Starts with no grants at all, so the first UNMAP meets a busy target with nothing to allow it.
  for (uint32_t w = 0; w < TV_UNMAP_GRANT_WORDS; w++) TV_UnmapGrantMask[w] = 0;
  rig.adapter().Submit(&read);
  EXPECT_EQ(SRB_STATUS(submitUnmap().srb_status), SRB_STATUS_BUSY);
  TVSetAllUnmapGrants();
  EXPECT_TRUE(submitUnmap().ok());  // the grant is used up
  // Gives the success above its meaning: the read was still in flight, so it was the grant that
  // let the UNMAP through.
  EXPECT_FALSE(read.completed);
  EXPECT_EQ(SRB_STATUS(submitUnmap().srb_status), SRB_STATUS_BUSY);
  // The read and its buffer live on the stack and are destroyed before the rig, so the request has
  // to be completed before the test returns.
  ASSERT_TRUE(rig.loop().RunUntil([&] { return read.completed; }));
  EXPECT_TRUE(submitUnmap().ok());  // nothing in flight: no grant needed
  EXPECT_EQ(OutstandingOnTargets(), 0);
}

}  // namespace
