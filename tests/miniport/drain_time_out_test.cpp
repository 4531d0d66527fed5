// A drained step whose drain never ends: a host write hangs on a member of a mirror, the step waits
// for it, the drain's time-out ends the wait. A step that only changes a setting goes on and leaves
// the time-out mark for its caller; a step that would free the record refuses with 35. Either
// way the requests held meanwhile are released and the hung write lands once the port's own
// time-out and retry end it: nothing written is lost.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/nvme_controller.h"
#include "fixtures/management_client.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/drivers.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/periodic.h"
#include "tv/tasks.h"

namespace {

using fixtures::CommandBlock;
using iotest::ArraySpec;
using iotest::DrainTimeOut;
using iotest::HeldWrite;
using iotest::Rig;
using iotest::RigOptions;

constexpr uint32_t kSetCachePolicy = 31912;
constexpr uint32_t kBlocks = 8;

RigOptions OneMirror(uint32_t sector) {
  RigOptions o;
  o.disks = 2;
  o.diskPreset = "";  // the members' write caches on, as a user keeps them
  o.memberCachesOn = true;
  o.sectorSize = sector;
  ArraySpec a;
  a.handle = 1;
  a.level = TV_LEVEL_MIRRORED;
  a.copies = 2;
  a.drives = {1, 2};
  o.arrays = {a};
  return o;
}

void ArrayEntry(CommandBlock& b, size_t at, const TV_CoreLogicalDevice* d) {
  b.U64(at, d->Key.DeviceId).U16(at + 8, d->Key.DeviceHandle).U16(at + 10, d->Key.SubId);
}

// The driver's status of a write: only a failure is kept for the generation.
uint32_t Send(fixtures::ManagementClient& client, const CommandBlock& b) {
  uint64_t generation;
  memcpy(&generation, b.bytes.data() + 8, sizeof generation);
  return client.Write(b).ok() ? TV_STATUS_SUCCESS : client.WriteStatus(generation);
}

CommandBlock CachePolicy(const TV_CoreLogicalDevice* d) {
  CommandBlock b(TV_CMD_MANAGE_DEVICE, TV_ConfigGenerationNumber, 32 + 60);
  b.U32(32, kSetCachePolicy).U32(56, 0);
  ArrayEntry(b, 36, d);
  return b;
}

// A Check of the rig's mirror, as a user starts one (write 7, code 31904).
uint32_t StartCheck(fixtures::ManagementClient& client) {
  CommandBlock check(TV_CMD_MANAGE_DEVICE, TV_ConfigGenerationNumber, 32 + 60);
  check.U32(32, TV_REQUEST_CHECK);
  ArrayEntry(check, 36, TV_CoreLogicalDeviceTable[1]);
  return Send(client, check);
}

CommandBlock Delete(const TV_CoreLogicalDevice* d) {
  CommandBlock b(TV_CMD_DELETE_DEVICE, TV_ConfigGenerationNumber, 32 + 8 + 16);
  b.U32(36, 1);
  ArrayEntry(b, 40, d);
  return b;
}

class DrainTimeOutTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DrainTimeOutTest, TheStepGoesOnOrRefusesAndNoHostWriteIsLost) {
  const uint32_t sector = GetParam();
  struct Case {
    const char* step;
    CommandBlock (*block)(const TV_CoreLogicalDevice*);
    uint32_t status;
  } cases[] = {
      {"cache policy: goes on, the mark left for its caller", CachePolicy, TV_STATUS_SUCCESS},
      {"delete: refused, the array kept", Delete, TV_STATUS_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Rig rig(OneMirror(sector));
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    fixtures::ManagementClient client(rig.host(), "hba0");
    TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);

    HeldWrite hung(rig, 1, 2, 0, kBlocks, 0xA1);
    // A write that arrives while the step waits is held by the drain and released by the step.
    std::vector<uint8_t> later(size_t{kBlocks} * sector, 0xB2);
    bool laterDone = false;
    host::Result laterResult;
    DrainTimeOut timeOut(rig, 1, [&] {
      rig.host().Begin(*lun, 4 * kBlocks, kBlocks, later.data(), true, [&](const host::Result& x) {
        laterResult = x;
        laterDone = true;
      });
    });
    EXPECT_EQ(Send(client, c.block(d)), c.status);
    ASSERT_TRUE(timeOut.fired()) << "the step drained the array";
    ASSERT_EQ(TV_CoreLogicalDeviceTable[1], d) << "the array is kept";
    EXPECT_EQ(d->pDrainIoc, nullptr);
    EXPECT_EQ(d->TaskFlags & TV_TASKF_DRAINING, 0u);
    if (c.status == TV_STATUS_SUCCESS) {
      EXPECT_NE(d->TaskFlags & TV_TASKF_DRAIN_TIMED_OUT, 0u) << "a step that goes on leaves the mark";
    }

    ASSERT_TRUE(hung.Finish()) << "the port's time-out and retry end the hung write";
    ASSERT_TRUE(rig.host().RunUntil([&] { return laterDone; }));
    EXPECT_TRUE(laterResult.ok());
    struct Written {
      uint64_t lba;
      const std::vector<uint8_t>* data;
    } written[] = {{0, &hung.data}, {4 * kBlocks, &later}};
    for (const Written& w : written) {
      std::vector<uint8_t> back(w.data->size());
      ASSERT_TRUE(rig.host().Read(*lun, w.lba, kBlocks, back.data()).ok());
      EXPECT_TRUE(back == *w.data) << "host read at " << w.lba;
      const uint64_t member = rig.Place(*rig.Array(1), w.lba).memberLba;
      for (uint32_t drive : {1u, 2u}) {
        std::vector<uint8_t> media(w.data->size());
        rig.Disk(drive).Peek(member, kBlocks, media.data());
        EXPECT_TRUE(media == *w.data) << "drive " << drive << " at " << w.lba;
      }
    }
    EXPECT_EQ(d->State, TV_LD_NORMAL) << "the retry landed: no member failed";
    EXPECT_EQ(iotest::OutstandingOnTargets(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sectors, DrainTimeOutTest, ::testing::Values(512u, 4096u));

}  // namespace

// ---- A stop whose drain cannot end -----------------------------------------------------------------

// The stop's waits: every event that its watchdog posted (handle, kind).
struct StopWaitEvents {
  StopWaitEvents() {
    g_events = this;
    next = TV_Services->OsPostEvent;
    TV_Services->OsPostEvent = Posted;
  }
  ~StopWaitEvents() {
    if (TV_Services) TV_Services->OsPostEvent = next;
    g_events = nullptr;
  }
  static void Posted(uint16_t code, const uint32_t* args) {
    if (code == TV_EVENT_STOP_WAIT_ENDED) g_events->ended.push_back({args[0], args[1]});
    if (g_events->next) g_events->next(code, args);
  }
  static inline StopWaitEvents* g_events;
  TV_OsPostEventRoutine next;
  std::vector<std::pair<uint32_t, uint32_t>> ended;
};

struct StopCase {
  uint32_t sector;
  bool tickOff;  // the stop of a second adapter turns the tick off before the STOP
  const char* name;
};

class StopWatchTest : public ::testing::TestWithParam<StopCase> {};

// A STOP (the tick turned off first, as the stop of a second adapter does, when asked) that
// completes once the watchdog's bound has passed, and not much later.
void StopWithinTheBound(Rig& rig, bool tickOff) {
  const kern::Micros start = rig.loop().Now();
  uint32_t stopped = 0;
  rig.loop().RunOn(0, PASSIVE_LEVEL, [&] {
    if (tickOff) TV_TickEnabled = 0;
    stopped = TVSendInternalCommand(TV_GlobalDeviceExtension, TV_INTERNAL_STOP);
  });
  const kern::Micros took = rig.loop().Now() - start;
  EXPECT_EQ(stopped, 1u) << "the STOP completed";
  EXPECT_EQ(TV_CoreStopped, 1u);
  EXPECT_GE(took, kern::Micros{TV_STOP_WAIT_LIMIT_S} * 1'000'000) << "the wait took its bound";
  EXPECT_LT(took, kern::Micros{TV_STOP_WAIT_LIMIT_S + 5} * 1'000'000) << "and no longer";
}

// A host write hangs on a mirror member and no time-out of the port ends it. The STOP's drain of
// the mirror waits for it; past the bound the watchdog ends the drain with its event and the
// sequence goes on: the members' caches are flushed, so the write answered before the STOP reads
// back after a power cut and the next start; the member whose cache could not be flushed is out.
TEST_P(StopWatchTest, AStopWhoseDrainCannotEndEndsWithinTheBound) {
  const StopCase c = GetParam();
  Rig rig(OneMirror(c.sector));
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> before(size_t{kBlocks} * c.sector, 0x5C);
  ASSERT_TRUE(rig.host().Write(*lun, 0, kBlocks, before.data()).ok());

  // The hung write goes to the port itself: a time-out the member's command never reaches.
  constexpr uint64_t kHungAt = 4 * kBlocks;
  rig.Disk(2).HangCommands(1, rig.Place(*rig.Array(1), kHungAt).memberLba, kBlocks, dev::FaultOp::kWrite);
  std::vector<uint8_t> hung(size_t{kBlocks} * c.sector, 0xA7);
  storport::Request write;
  write.address = lun->address;
  write.cdb = iotest::ReadWrite(true, false, kHungAt, kBlocks);
  write.data = hung.data();
  write.data_length = static_cast<uint32_t>(hung.size());
  write.srb_flags = SRB_FLAGS_DATA_OUT;
  write.timeout_s = 1'000'000;
  rig.adapter().Submit(&write);
  rig.loop().RunFor(50'000);
  ASSERT_FALSE(write.completed) << "the write was to hang on drive 2";

  StopWaitEvents events;
  StopWithinTheBound(rig, c.tickOff);
  ASSERT_FALSE(events.ended.empty());
  EXPECT_EQ(events.ended[0], (std::pair<uint32_t, uint32_t>{1, TV_STOP_WAIT_DRAIN}));
  EXPECT_FALSE(write.completed);

  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
  std::vector<uint8_t> back(before.size());
  ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), 0, kBlocks, back.data()).ok());
  EXPECT_TRUE(back == before);
  // Drive 2 never ended a command, so the STOP could not flush its cache: the copy it held of the
  // answered write was lost with the power, and had the start trusted it, a rewrite of the live
  // write-log range could have copied it over drive 1's. So the STOP failed drive 2's element and
  // committed that on drive 1 before it ended: the start finds drive 1 the only current copy, and
  // the array reads it where the write the STOP left in flight may have reached drive 1 alone.
  rig.loop().RunFor(5'000'000);
  const TV_CoreLogicalDevice* array = TV_LdOfHandle(1);
  ASSERT_NE(array, nullptr);
  for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
    const TV_CoreLogicalElement* element = TV_LdElement(array, 0, e);
    ASSERT_NE(element, nullptr);
    const bool out = (element->Flags & TV_ELEMENT_MISSING_MASK) != 0;
    EXPECT_EQ(out, rig.Array(1)->drives[e] == 2) << "element " << e << " flags " << element->Flags;
  }
  const uint64_t member = rig.Place(*rig.Array(1), kHungAt).memberLba;
  std::vector<uint8_t> one(hung.size()), read(hung.size());
  rig.Disk(1).Peek(member, kBlocks, one.data());
  ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), kHungAt, kBlocks, read.data()).ok());
  EXPECT_TRUE(read == one) << "the array reads other than drive 1 where the hung write was";
}

// The core STOP sent with the tick off, as the stop of a second adapter sends it: the command
// time-outs still run while it waits, so it ends before the watchdog's bound, with no watchdog event.
void ExpectATickOffStopEndsInTime(Rig& rig) {
  StopWaitEvents events;
  const kern::Micros start = rig.loop().Now();
  uint32_t stopped = 0;
  rig.loop().RunOn(0, PASSIVE_LEVEL, [&] {
    TV_TickEnabled = 0;
    stopped = TVSendInternalCommand(TV_GlobalDeviceExtension, TV_INTERNAL_STOP);
  });
  EXPECT_EQ(stopped, 1u);
  EXPECT_LT(rig.loop().Now() - start, kern::Micros{TV_STOP_WAIT_LIMIT_S} * 1'000'000) << "ended by the time-out";
  EXPECT_TRUE(events.ended.empty());
}

// A Check's read hangs on the second copy when the STOP turns the tick off first, as the stop of a
// second adapter does: the command time-outs still run while the STOP waits, so the read ends, the
// task shuts down and the STOP completes before the watchdog's bound, with no watchdog event
// (without them the read hung for good and a write-back destage behind such a read stayed in
// memory only). What was written before reads back after a power cut and the next start.
TEST(StopWatchTask, AStopWithTheTickOffStillTimesOutATaskReadThatHangs) {
  Rig rig(OneMirror(512));
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> before(size_t{kBlocks} * 512, 0x6D);
  ASSERT_TRUE(rig.host().Write(*lun, 0, kBlocks, before.data()).ok());
  rig.Disk(2).HangCommands(1, rig.DataStart(1), 1 << 20, dev::FaultOp::kRead);
  fixtures::ManagementClient client(rig.host(), "hba0");
  ASSERT_EQ(StartCheck(client), TV_STATUS_SUCCESS);
  ASSERT_TRUE(rig.loop().RunUntil([&] { return rig.Disk(2).counters().faults > 0; }, kern::RunLimits{10'000'000, 5'000'000}))
      << "the check's read was to hang on drive 2";

  ExpectATickOffStopEndsInTime(rig);

  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
  std::vector<uint8_t> back(before.size());
  ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), 0, kBlocks, back.data()).ok());
  EXPECT_TRUE(back == before);
}

// The same with an NVMe member of a write-back mirror that stops answering while the STOP destages
// (the tick off, as the stop of an NVMe adapter turns it off): its command time-out still ends the
// write, the member's element fails and that is committed on the other copy, so the STOP writes the
// whole cache back before its bound. What the host wrote reads back after a cold start, from the
// copy that answered, and the member that stopped answering stays out. The same when the
// controller does not become ready after the reset its time-out asked for.
TEST(StopWatchNVMe, AStopWithTheTickOffStillTimesOutAnNVMeDestageThatHangs) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "not ready after its reset" : "reset works");
    RigOptions o;
    o.disks = 1;
    o.diskPreset = "";
    iotest::AddNVMe(o, 1, 64);
    // The first copy on the SATA disk, so that the array's writes go through the cache.
    ArraySpec a;
    a.copies = 2, a.drives = {1, 2}, a.dataSectors = (24ull << 20) / 512, a.cacheSetting = TV_CACHE_WRITE_BACK;
    o.arrays = {a};
    Rig rig(o);
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    TV_TouchedMapDelay = 100000000;
    ASSERT_TRUE(rig.loop().RunUntil([] { return TV_BatteryIsOk != 0; })) << "write-back on";
    TV_FlushDataDelay = 600000;  // only the STOP writes the cache back
    std::vector<uint8_t> data(size_t{64} * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    ASSERT_TRUE(rig.host().Write(*lun, 100, 64, data.data()).ok());
    ASSERT_GT(TV_DirtyLru.Entries, 0u) << "the write waits in the array's cache";
    rig.Disk(2).HangCommands(1'000'000);
    auto* model = dynamic_cast<dev::NvmeController*>(rig.server().Function("nvme0"));
    ASSERT_NE(model, nullptr);
    if (stuck) model->SetReadyStuck(true);

    ExpectATickOffStopEndsInTime(rig);
    EXPECT_EQ(TV_DirtyLru.Entries, 0u) << "the STOP wrote the cache back";

    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kColdStart, [&] { rig.Disk(2).HangCommands(0); }));
    lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(rig.host().Read(*lun, 100, 64, back.data()).ok());
    EXPECT_TRUE(back == data) << "the write the STOP destaged was lost";
    const TV_CoreLogicalDevice* array = TV_LdOfHandle(1);
    ASSERT_NE(array, nullptr);
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
      const TV_CoreLogicalElement* element = TV_LdElement(array, 0, e);
      ASSERT_NE(element, nullptr);
      EXPECT_EQ((element->Flags & TV_ELEMENT_MISSING_MASK) != 0, rig.Array(1)->drives[e] == 2)
          << "element " << e << " flags " << element->Flags;
    }
  }
}

// An NVMe controller on a line interrupt has no command time-out scan: a Check's read that hangs
// on such a member holds the STOP's task shutdown until the watchdog's bound ends that wait with
// its event, and the STOP completes; what was written before reads back after a power cut.
TEST(StopWatchTask, AStopWhoseTaskReadHangsOnAnNVMeMemberEndsWithinTheBound) {
  RigOptions o = OneMirror(512);
  o.disks = 1;
  iotest::AddNVMe(o, 1, 64);
  o.nvme[0].keys = "msix=0 msi=0";
  o.arrays[0].drives = {1, 2};
  o.arrays[0].dataSectors = (24ull << 20) / 512;
  Rig rig(o);
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  std::vector<uint8_t> before(size_t{kBlocks} * 512, 0x4B);
  ASSERT_TRUE(rig.host().Write(*lun, 0, kBlocks, before.data()).ok());
  rig.Disk(2).HangCommands(1'000'000, rig.DataStart(1), 1 << 20, dev::FaultOp::kRead);
  fixtures::ManagementClient client(rig.host(), "hba0");
  ASSERT_EQ(StartCheck(client), TV_STATUS_SUCCESS);
  ASSERT_TRUE(rig.loop().RunUntil([&] { return rig.Disk(2).counters().faults > 0; }, kern::RunLimits{10'000'000, 5'000'000}))
      << "the check's read was to hang on drive 2";

  StopWaitEvents events;
  StopWithinTheBound(rig, true);
  EXPECT_EQ(events.ended, (std::vector<std::pair<uint32_t, uint32_t>>{{1, TV_STOP_WAIT_TASK_SHUTDOWN}}));

  ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut, [&] { rig.Disk(2).HangCommands(0); }));
  std::vector<uint8_t> back(before.size());
  ASSERT_TRUE(rig.host().Read(*rig.ArrayLun(1), 0, kBlocks, back.data()).ok());
  EXPECT_TRUE(back == before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StopWatchTest,
                         ::testing::Values(StopCase{512, false, "Tick512"}, StopCase{4096, false, "Tick4K"},
                                           StopCase{512, true, "TickOff512"}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A Check whose reads hang on the second copy (each read ends after two command time-outs, as a
// medium error) is under way when the server stops and, after a power cut, again after the start.
// The mirror is whole: a host read over the check's region is served, not held until it is
// answered busy.
TEST(CheckHoldingHostReads, AReadOverARegionWhoseCheckReadsHangIsServed) {
  for (const uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    Rig rig(OneMirror(sector));
    const host::Lun* lun = rig.ArrayLun(1);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> before(size_t{kBlocks} * sector, 0x3C);
    ASSERT_TRUE(rig.host().Write(*lun, 0, kBlocks, before.data()).ok());
    rig.Disk(2).HangCommands(20, rig.DataStart(1), 1 << 20, dev::FaultOp::kRead);
    fixtures::ManagementClient client(rig.host(), "hba0");
    ASSERT_EQ(StartCheck(client), TV_STATUS_SUCCESS);
    rig.loop().RunFor(1'000'000);
    uint32_t stopped = 0;
    rig.loop().RunOn(0, PASSIVE_LEVEL, [&] { stopped = TVSendInternalCommand(TV_GlobalDeviceExtension, TV_INTERNAL_STOP); });
    EXPECT_EQ(stopped, 1u);
    rig.loop().RunFor(200'000'000);

    ASSERT_TRUE(rig.RestartServer(Rig::Restart::kPowerCut));
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->State, TV_LD_NORMAL);
    ASSERT_EQ(d->TaskMarker, TV_TASK_RUNNING) << "the check goes on after the start";
    std::vector<uint8_t> back(before.size());
    const host::Result read = rig.host().Read(*rig.ArrayLun(1), 0, kBlocks, back.data());
    EXPECT_TRUE(read.ok()) << "SRB status " << int(read.srb_status);
    EXPECT_EQ(read.retries, 0u) << "never answered busy";
    EXPECT_TRUE(back == before);
    EXPECT_EQ(d->State, TV_LD_NORMAL);
  }
}

}  // namespace

namespace {

// A host flush whose drain waits on a write hung on a mirror member; meanwhile a second host
// flush and a cache-policy change of the same array come. The second flush waits in the array's
// flush queue; the policy step finds the array held by the first flush's drain and waits for it
// to end instead of taking the array as drained: taken so, it cleared that drain's IOC and went
// on with the write in flight, and the first flush was never answered. Once the port's time-out
// and retry end the write, both flushes are answered good, the step succeeds, no drain wait was
// ended (no event), and a write the drain held goes on only after the first flush was answered.
TEST(DrainStepOnADrainingArray, AFlushWaitingOnAHungWriteIsAnsweredThroughASettingStep) {
  Rig rig(OneMirror(512));
  const host::Lun* lun = rig.ArrayLun(1);
  ASSERT_NE(lun, nullptr);
  fixtures::ManagementClient client(rig.host(), "hba0");
  TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(d, nullptr);
  StopWaitEvents events;
  HeldWrite hung(rig, 1, 2, 0, kBlocks, 0xA1);
  auto flush = [&](storport::Request& r) {
    r.address = lun->address;
    r.cdb.assign(10, 0);
    r.cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
    r.timeout_s = 1'000'000;
    rig.adapter().Submit(&r);
  };
  storport::Request first, second;
  flush(first);
  ASSERT_TRUE(rig.loop().RunUntil([&] { return first.completed || d->pDrainIoc; }));
  ASSERT_FALSE(first.completed) << "the flush's drain waits for the write";
  std::vector<uint8_t> later(size_t{kBlocks} * 512, 0xB2);
  bool laterDone = false, laterBeforeFlush = false;
  host::Result laterResult;
  rig.host().Begin(*lun, 4 * kBlocks, kBlocks, later.data(), true, [&](const host::Result& x) {
    laterResult = x;
    laterDone = true;
    laterBeforeFlush = !first.completed;
  });
  flush(second);
  rig.loop().RunFor(5000);
  EXPECT_EQ(Send(client, CachePolicy(d)), TV_STATUS_SUCCESS);
  ASSERT_TRUE(hung.Finish()) << "the port's time-out and retry end the hung write";
  ASSERT_TRUE(rig.host().RunUntil([&] { return first.completed && second.completed && laterDone; }))
      << "first flush " << first.completed << ", second " << second.completed << ", later write " << laterDone;
  EXPECT_EQ(SRB_STATUS(first.srb_status), SRB_STATUS_SUCCESS);
  EXPECT_EQ(SRB_STATUS(second.srb_status), SRB_STATUS_SUCCESS);
  EXPECT_TRUE(laterResult.ok());
  EXPECT_FALSE(laterBeforeFlush) << "a write the flush's drain held went on before the flush ended";
  EXPECT_TRUE(events.ended.empty()) << "the flush's drain ended by itself";
  EXPECT_EQ(d->pDrainIoc, nullptr);
  EXPECT_NE(TV_DriverTable[1].EntryDriver, TV_HoldEntryDriver) << "the hold was lifted";
  EXPECT_EQ(d->CacheSetting, 0u);
  for (const auto* w : {&hung.data, &later}) {
    const uint64_t at = w == &later ? 4 * kBlocks : 0;
    const uint64_t member = rig.Place(*rig.Array(1), at).memberLba;
    for (uint32_t drive : {1u, 2u}) {
      std::vector<uint8_t> media(w->size());
      rig.Disk(drive).Peek(member, kBlocks, media.data());
      EXPECT_TRUE(media == *w) << "drive " << drive << " at " << at;
    }
  }
  EXPECT_EQ(iotest::OutstandingOnTargets(), 0);
}

}  // namespace
