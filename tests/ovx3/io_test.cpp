// Host I/O through ovx3drv to the devices behind an emulated adapter: reads and writes of every
// CDB size from every processor, the scatter-gather lists the adapter checks, and the requests
// the driver answers itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "bench.h"
#include "host/host.h"
#include "io_requests.h"

namespace {

using ovx3test::Bench;
using ovx3test::Cdb;
using ovx3test::Ovx3Cdb16;
using storport::Request;

// The four kinds at 512 and 4096-byte sectors; persistent id 130 sits on bus 1, target 2.
const char* kEightDevices =
    "ovx3disk controller=hba port=0 size=64M type=sas\n"
    "ovx3disk controller=hba port=1 size=64M type=sata\n"
    "ovx3disk controller=hba port=130 size=64M type=nvme\n"
    "ovx3disk controller=hba port=3 size=64M type=vd\n"
    "ovx3disk controller=hba port=4 size=64M sector=4096 type=sas\n"
    "ovx3disk controller=hba port=5 size=64M sector=4096 type=sata\n"
    "ovx3disk controller=hba port=6 size=64M sector=4096 type=nvme\n"
    "ovx3disk controller=hba port=7 size=64M sector=4096 type=vd\n";

TEST(Ovx3Io, SeededReadsAndWritesFromEveryProcessorLandAtTheirBlocks) {
  Bench b({.disks = kEightDevices});
  ASSERT_TRUE(b.found());
  host::Host h(b.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  std::vector<host::Lun> disks = h.Disks();
  ASSERT_EQ(disks.size(), 8u);
  ASSERT_NE(h.FindLun("hba", {1, 2, 0}), nullptr);  // persistent id 130
  std::mt19937_64 rng(38);
  for (const host::Lun& l : disks) {
    SCOPED_TRACE(l.product + " at " + std::to_string(l.address.path) + ":" + std::to_string(l.address.target));
    uint32_t pid = l.address.path * 128u + l.address.target;
    dev::DiskStore* store = b.server().Disk("hba", pid);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(l.sector_size, store->sector_size());
    for (int size : {6, 10, 16}) {
      // One request per processor: the port spreads submissions over them.
      std::vector<Request> writes(4), reads(4);
      std::vector<std::vector<uint8_t>> out(4), in(4);
      std::vector<uint64_t> lbas(4);
      uint64_t quarter = store->sectors() / 4;
      for (int i = 0; i < 4; ++i) {
        // Two blocks at least: a 512-byte READ(10) or WRITE(10) to a virtual disk is answered busy.
        uint32_t blocks = 2 + rng() % 8;
        lbas[i] = i * quarter + rng() % (quarter - 16);
        out[i].resize(size_t{blocks} * l.sector_size);
        for (auto& x : out[i]) x = static_cast<uint8_t>(rng());
        in[i].assign(out[i].size(), 0);
        writes[i] = ovx3test::ReadWrite(true, size, lbas[i], blocks, out[i].data(), l.sector_size, l.address);
        reads[i] = ovx3test::ReadWrite(false, size, lbas[i], blocks, in[i].data(), l.sector_size, l.address);
      }
      ASSERT_TRUE(ovx3test::RunAll(b, writes));
      ASSERT_TRUE(ovx3test::RunAll(b, reads));
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(SRB_STATUS(writes[i].srb_status), SRB_STATUS_SUCCESS) << size;
        EXPECT_EQ(SRB_STATUS(reads[i].srb_status), SRB_STATUS_SUCCESS) << size;
        EXPECT_EQ(in[i], out[i]) << size;
        std::vector<uint8_t> media(out[i].size());
        store->Peek(lbas[i], out[i].size() / l.sector_size, media.data());
        EXPECT_EQ(media, out[i]) << size;
        // Each request went through its processor's queue pair and came back there.
        EXPECT_EQ(writes[i].complete_cpu, writes[i].submit_cpu);
        EXPECT_EQ(reads[i].complete_cpu, reads[i].submit_cpu);
      }
    }
  }
  std::map<uint16_t, uint64_t> perQueue = b.model().requests_per_queue();
  ASSERT_EQ(perQueue.size(), 4u);
  for (auto& [queue, count] : perQueue) EXPECT_GE(count, 48u) << queue;  // 8 devices x 3 sizes x 2
}

TEST(Ovx3Io, TheAdapterChecksTheScatterGatherLists) {
  struct Case {
    uint32_t elements;
    std::vector<unsigned> segments;
    std::vector<uint32_t> chains;
  } cases[] = {
      {1, {1}, {}},
      {4, {4}, {}},
      {5, {3, 2}, {32}},
      {300, {3, 255, 42}, {4096, 672}},
  };
  Bench b({.script = [](storport::Script& s) { s.sg_element_bytes = 512; },
           .parameters = "MaxSGList=300",
           .disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.elements);
    std::vector<uint8_t> out(512 * k.elements), in(out.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + k.elements);
    std::vector<Request> w = {ovx3test::ReadWrite(true, 16, 64, k.elements, out.data(), 512, {0, 0, 0})};
    ASSERT_TRUE(ovx3test::RunAll(b, w));
    EXPECT_EQ(SRB_STATUS(w[0].srb_status), SRB_STATUS_SUCCESS);
    dev::Ovx3SglShape shape = b.model().last_sgl();
    EXPECT_EQ(shape.segments, k.segments);
    EXPECT_EQ(shape.chain_lengths, k.chains);
    EXPECT_EQ(shape.bytes, out.size());
    std::vector<Request> r = {ovx3test::ReadWrite(false, 10, 64, k.elements, in.data(), 512, {0, 0, 0})};
    ASSERT_TRUE(ovx3test::RunAll(b, r));
    EXPECT_EQ(in, out);
  }
}

// The layout itself, from a hand-made list: a buffer start inside the list and a length short of
// its end, and the lists it refuses.
TEST(Ovx3Io, SglLayoutSkipsToTheStartAndStopsAtTheLength) {
  alignas(16) uint8_t raw[sizeof(STOR_SCATTER_GATHER_LIST) + 2 * sizeof(STOR_SCATTER_GATHER_ELEMENT)] = {};
  auto* list = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(raw);
  list->NumberOfElements = 3;
  const uint64_t at[3] = {0x10000, 0x20000, 0x30000};
  const uint32_t lengths[3] = {1000, 2000, 3000};
  for (int i = 0; i < 3; ++i) {
    list->List[i].PhysicalAddress.QuadPart = static_cast<LONGLONG>(at[i]);
    list->List[i].Length = lengths[i];
  }
  ovx3::Sge sgl[4] = {};
  std::vector<uint8_t> chain(4096);
  ASSERT_TRUE(ovx3::LayOutSgl(list, 1500, 2000, sgl, chain.data(), 0x90000, 1));
  EXPECT_EQ(sgl[0].Address, at[1] + 500);
  EXPECT_EQ(sgl[0].Length, 1500u);
  EXPECT_EQ(sgl[0].Flags, ovx3::kSgeFlagsSimple);
  EXPECT_EQ(sgl[1].Address, at[2]);
  EXPECT_EQ(sgl[1].Length, 500u);
  EXPECT_EQ(sgl[1].Flags, ovx3::kSgeFlagsEndOfList);
  EXPECT_FALSE(ovx3::LayOutSgl(list, 1500, 4600, sgl, chain.data(), 0x90000, 1));  // 100 bytes short

  // 4 + 255 elements fit one chain segment; one more needs a second.
  std::vector<uint8_t> big(sizeof(STOR_SCATTER_GATHER_LIST) + 300 * sizeof(STOR_SCATTER_GATHER_ELEMENT));
  auto* many = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(big.data());
  many->NumberOfElements = 300;
  for (int i = 0; i < 300; ++i) {
    many->List[i].PhysicalAddress.QuadPart = 0x100000 + i * 512;
    many->List[i].Length = 512;
  }
  EXPECT_TRUE(ovx3::LayOutSgl(many, 0, 258 * 512, sgl, chain.data(), 0x90000, 1));
  EXPECT_EQ(sgl[3].Flags, ovx3::kSgeFlagsLastChain);
  EXPECT_EQ(sgl[3].Length, 255u * 16);
  EXPECT_FALSE(ovx3::LayOutSgl(many, 0, 259 * 512, sgl, chain.data(), 0x90000, 1));
}

}  // namespace

namespace {

// What the driver answers without the adapter.
TEST(Ovx3Io, RequestsTheDriverAnswersItself) {
  Bench b({.parameters = "BlockSyncCache=1",
           .disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"
                    "ovx3disk controller=hba port=3 size=64M type=vd\n"});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  std::vector<uint8_t> buffer(4096);
  auto run = [&](Request r) {
    EXPECT_TRUE(ovx3test::RunOne(b, r));
    return r;
  };
  uint64_t sent = b.model().scsi_requests;

  // Absent devices and addresses past the table: selection time-out.
  EXPECT_EQ(run(ovx3test::Command({0, 9, 0}, {0x00, 0, 0, 0, 0, 0})).srb_status, SRB_STATUS_SELECTION_TIMEOUT);
  // SYNCHRONIZE CACHE(16) ends at once.
  Ovx3Cdb16 sync = {0x91};
  EXPECT_EQ(run(ovx3test::Command({0, 0, 0}, sync.bytes())).srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(b.model().scsi_requests, sent);

  // A 512-byte READ(10) to a virtual disk: busy, and the bus is looked at again.
  unsigned changes = b.port().bus_changes();
  Request small = ovx3test::ReadWrite(false, 10, 0, 1, buffer.data(), 512, {0, 3, 0});
  EXPECT_EQ(run(small).srb_status, SRB_STATUS_BUSY);
  EXPECT_EQ(b.port().bus_changes(), changes + 1);
  EXPECT_EQ(b.model().scsi_requests, sent);
  EXPECT_EQ(run(ovx3test::ReadWrite(false, 10, 0, 8, buffer.data(), 512, {0, 3, 0})).srb_status, SRB_STATUS_SUCCESS);

  // Every tag of every pool in use: busy, and nothing reaches the adapter.
  std::vector<void*> taken;
  for (uint32_t p = 0; p < a.PoolsInUse; ++p)
    for (uint32_t s = 0; s < a.TagsPerPool; ++s) a.TagPools[p][s].Srb = &taken;
  sent = b.model().scsi_requests;
  EXPECT_EQ(run(ovx3test::ReadWrite(false, 10, 0, 8, buffer.data(), 512, {0, 0, 0})).srb_status, SRB_STATUS_BUSY);
  EXPECT_EQ(ovx3test::LastTraced(a), 588u);
  EXPECT_EQ(b.model().scsi_requests, sent);
  for (uint32_t p = 0; p < a.PoolsInUse; ++p)
    for (uint32_t s = 0; s < a.TagsPerPool; ++s) a.TagPools[p][s].Srb = nullptr;
  EXPECT_EQ(run(ovx3test::ReadWrite(false, 10, 0, 8, buffer.data(), 512, {0, 0, 0})).srb_status, SRB_STATUS_SUCCESS);

  // Requests of other functions.
  Request shutdown;
  shutdown.function = SRB_FUNCTION_SHUTDOWN;
  EXPECT_EQ(run(shutdown).srb_status, SRB_STATUS_BAD_FUNCTION);
  Request abort;
  abort.function = SRB_FUNCTION_ABORT_COMMAND;
  EXPECT_EQ(run(abort).srb_status, SRB_STATUS_ABORT_FAILED);
  Request reset;
  reset.function = SRB_FUNCTION_RESET_LOGICAL_UNIT;
  EXPECT_EQ(run(reset).srb_status, SRB_STATUS_SUCCESS);  // a LUN reset the device answers
  Request pnp;
  pnp.function = SRB_FUNCTION_PNP;
  pnp.pnp_action = StorQueryCapabilities;
  EXPECT_EQ(run(pnp).srb_status, SRB_STATUS_BAD_FUNCTION);
  // A CDB carried in a variable-length block is no CDB the driver builds from.
  Request variable = ovx3test::Command({0, 0, 0}, {0x00, 0, 0, 0, 0, 0});
  variable.variable_cdb = true;
  EXPECT_EQ(run(variable).srb_status, SRB_STATUS_ERROR);
}

// With 129 devices the second bus has one: index 129 is past the table.
TEST(Ovx3Io, AnIndexPastTheDeviceTableIsNoDevice) {
  Bench b({.configure = [](dev::Ovx3Adapter& model) { model.facts[0].max_persistent_id = 129; },
           .disks = "ovx3disk controller=hba port=128 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  EXPECT_EQ(b.port().buses(), 2);
  Request there = ovx3test::Command({1, 0, 0}, {0x00, 0, 0, 0, 0, 0});
  Request past = ovx3test::Command({1, 1, 0}, {0x00, 0, 0, 0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, there));
  ASSERT_TRUE(ovx3test::RunOne(b, past));
  EXPECT_EQ(there.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(past.srb_status, SRB_STATUS_SELECTION_TIMEOUT);
}

}  // namespace

namespace {

// UNMAP to a PCIe device on the first two silicon revisions.
TEST(Ovx3Io, UnmapWorkaroundOfTheFirstTwoRevisions) {
  struct Case {
    const char* name;
    uint8_t revision;  // PCI revision of device 0x00A5: 0 is the first silicon, other values the second
    uint16_t list;     // parameter list length in the CDB
    uint16_t descriptors;  // block descriptor data length in the parameter data
    uint32_t data_length;
    uint8_t status;
    int sent_length;  // -1: not sent
    bool sense_05_1a;
  } cases[] = {
      {"first: no parameters", 0, 0, 0, 0, SRB_STATUS_SUCCESS, -1, false},
      {"first: 20 bytes", 0, 20, 16, 20, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, -1, true},
      {"first: longer than its descriptors", 0, 40, 16, 40, SRB_STATUS_SUCCESS, 24, false},
      {"first: as long as its descriptors", 0, 24, 16, 24, SRB_STATUS_SUCCESS, 24, false},
      {"first: descriptors outside the data", 0, 40, 16, 2, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 40, false},
      {"second: 60 bytes", 1, 60, 48, 60, SRB_STATUS_SUCCESS, 56, false},
      {"second: 56 bytes", 1, 56, 48, 56, SRB_STATUS_SUCCESS, 56, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.configure = [&](dev::Ovx3Adapter& model) {
               dev::Ovx3Config c = model.settings();
               c.ids.revision = k.revision;
               model.Reconfigure(c);
             },
             .disks = "ovx3disk controller=hba port=0 size=64M type=nvme\n"});
    ASSERT_TRUE(b.found());
    EXPECT_EQ(b.adapter().SiliconRevision, k.revision == 0 ? 1u : 2u);
    std::vector<uint8_t> data(64, 0);
    data[1] = static_cast<uint8_t>(k.descriptors + 6);
    data[3] = static_cast<uint8_t>(k.descriptors);
    const size_t fit = std::min<size_t>(k.descriptors / 16u, (data.size() - 8) / 16);  // as the list holds
    for (size_t d = 0; d < fit; ++d) {
      data[8 + 16 * d + 7] = static_cast<uint8_t>(16 * (d + 1));  // LBA
      data[8 + 16 * d + 11] = 8;                                  // blocks
    }
    Cdb cdb(10, 0);
    cdb[0] = SCSIOP_UNMAP;
    cdb[7] = static_cast<uint8_t>(k.list >> 8);
    cdb[8] = static_cast<uint8_t>(k.list);
    uint64_t sent = b.model().scsi_requests;
    Request r = ovx3test::Command({0, 0, 0}, cdb, data.data(), k.data_length, false);
    ASSERT_TRUE(ovx3test::RunOne(b, r));
    EXPECT_EQ(r.srb_status, k.status);
    // The answered and the sent requests are counted for the watchdog.
    EXPECT_EQ(b.adapter().UnmapWorkaroundAnswered, k.sent_length < 0 ? 1 : 0);
    EXPECT_EQ(b.adapter().UnmapWorkaroundSent, k.sent_length < 0 ? 0 : 1);
    if (k.sent_length < 0) {
      EXPECT_EQ(b.model().scsi_requests, sent);
    } else {
      ASSERT_EQ(b.model().scsi_requests, sent + 1);
      std::vector<uint8_t> seen = b.model().last_cdb();
      EXPECT_EQ(seen[7] << 8 | seen[8], k.sent_length);
    }
    if (k.sense_05_1a) {
      ASSERT_GE(r.sense.size(), 14u);
      EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
      EXPECT_EQ(r.sense[0], 0x70);
      EXPECT_EQ(r.sense[2], SCSI_SENSE_ILLEGAL_REQUEST);
      EXPECT_EQ(r.sense[12], SCSI_ADSENSE_PARAMETER_LIST_LENGTH);
    }
  }
}

}  // namespace

namespace {

// Request entries larger than the frame carry the frame and zeros behind it.
TEST(Ovx3Io, LargerRequestEntriesCarryTheFrameThenZeros) {
  Bench b({.configure = [](dev::Ovx3Adapter& model) {
             dev::Ovx3Config c = model.settings();
             c.request_entry_log2 = 8;
             model.Reconfigure(c);
             model.facts[0].request_frame_words = 64;
           },
           .script = [](storport::Script& s) { s.sg_element_bytes = 512; },
           .disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  EXPECT_EQ(b.adapter().RequestEntrySize, 256);
  // A chained list leaves its segment right behind the frame in the request's context.
  std::vector<uint8_t> out(512 * 40, 0x77), in(out.size());
  std::vector<Request> w = {ovx3test::ReadWrite(true, 10, 0, 40, out.data(), 512, {0, 0, 0})};
  std::vector<Request> r = {ovx3test::ReadWrite(false, 10, 0, 40, in.data(), 512, {0, 0, 0})};
  ASSERT_TRUE(ovx3test::RunAll(b, w));
  ASSERT_TRUE(ovx3test::RunAll(b, r));
  EXPECT_EQ(w[0].srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(in, out);
}

// Throttled devices: requests are marked throttled from the high watermark on, and the sectors
// of a request answered busy at posting are given back.
TEST(Ovx3Io, TheThrottleMarksRequestsAndGivesBackWhatWasNotSent) {
  Bench b({.configure = [](dev::Ovx3Adapter& model) {
             model.facts[0].throttle_data_length = 1;  // 8 sectors
             model.facts[0].max_throttle_groups = 1;
             model.facts[0].max_devices_per_throttle_group = 4;
             model.facts[0].throttle_low = 1;   // 2048 sectors
             model.facts[0].throttle_high = 2;  // 4096 sectors
             model.AddDevice({.kind = dev::Ovx3DeviceKind::kVirtualDisk, .persistent_id = 0, .flags = 0x10,
                              .group = 1, .low_mib = 1, .high_mib = 1});
           },
           .parameters = "ReqQEntries=128",
           .processors = 1});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  b.model().HoldReplies(true);
  std::vector<std::vector<uint8_t>> data(127, std::vector<uint8_t>(65536));
  std::vector<Request> writes;
  for (unsigned i = 0; i < 127; ++i)
    writes.push_back(ovx3test::ReadWrite(true, 10, 128 * i, 128, data[i].data(), 512, {0, 0, 0}));
  for (Request& w : writes) b.port().Submit(&w);
  b.Settle();
  EXPECT_EQ(a.PendingSectors, 127 * 128);
  EXPECT_EQ(a.ThrottlingActive, 1);
  EXPECT_EQ(a.ThrottleGroupTable[1].Active, 1);
  // The group reached its 2048 sectors with the 16th request, the adapter its 4096 with the 32nd.
  EXPECT_EQ(b.model().CountLogged("throttled request"), 127u - 15u);
  EXPECT_FALSE(b.model().Logged("one mark only"));

  // The queue is full: the next is answered busy and takes nothing with it.
  std::vector<uint8_t> more(65536);
  Request busy = ovx3test::ReadWrite(true, 10, 0, 128, more.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, busy));
  EXPECT_EQ(busy.srb_status, SRB_STATUS_BUSY);
  EXPECT_EQ(a.PendingSectors, 127 * 128);

  b.model().HoldReplies(false);
  EXPECT_TRUE(b.loop().RunUntil([&] {
    for (const Request& w : writes)
      if (!w.completed) return false;
    return true;
  }));
  EXPECT_EQ(a.PendingSectors, 0);
  EXPECT_EQ(a.ThrottlingActive, 0);
  EXPECT_EQ(a.ThrottleGroupTable[1].Active, 0);
}

}  // namespace

namespace {

// Power requests: a device power-down holds the request for the shutdown, which completes it; a
// second one while the shutdown has run completes at once. An IOCTL without its header is
// refused, and leaves the IOCTL slot free.
TEST(Ovx3Io, PowerAndIoctlRequests) {
  Bench b({.disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  std::vector<uint8_t> ioctl(64, 0);
  Request control;
  control.function = SRB_FUNCTION_IO_CONTROL;
  control.data = ioctl.data();
  control.data_length = static_cast<uint32_t>(ioctl.size());
  control.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
  ASSERT_TRUE(ovx3test::RunOne(b, control));
  EXPECT_EQ(control.srb_status, SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(a.IoctlBusy, 0);

  auto powerDown = [&] {
    Request power;
    power.function = SRB_FUNCTION_POWER;
    power.power_action = StorPowerActionShutdown;
    power.power_state = StorPowerDeviceD3;
    power.power_flags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    EXPECT_TRUE(ovx3test::RunOne(b, power));
    return power.srb_status;
  };
  // While a shutdown runs, another power-down has nothing to wait for: it completes.
  a.ShutdownState = 3;
  EXPECT_EQ(powerDown(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(a.ShutdownSrb, nullptr);
  EXPECT_EQ(a.ShutdownState, 3u);
  EXPECT_EQ(a.SystemPoweringDown, 1);
  a.ShutdownState = 0;
  EXPECT_EQ(powerDown(), SRB_STATUS_SUCCESS);  // held, and completed by the shutdown
  EXPECT_EQ(a.ShutdownState, 7u);
  EXPECT_EQ(a.ShutdownSrb, nullptr);
  EXPECT_EQ(powerDown(), SRB_STATUS_NO_DEVICE);  // the adapter is stopped now (a runtime trace exists)
}

}  // namespace
