// Array creation through the management client on the configuration device: the sizes and
// element extents a create request gives, the size query's answer, refusals that leave nothing
// behind, and arrays created on SATA disks and on NVMe namespaces that run their Create task,
// survive a restart and keep host data; the free-extent finders on a fixture map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "host/management_client.h"
#include "store_rig.h"
#include "tv/array_management.h"
#include "tv/discovery.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/generic_io.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace {

using host::CommandBlock;
using host::ManagementClient;
using namespace store;

constexpr uint32_t kParameters = 32;

struct Request {
  uint32_t level = TV_LEVEL_STRIPED, spans = 1, perSpan = 4;
  uint64_t sizeMiB = 0;
  std::vector<uint32_t> drives;
  std::vector<uint32_t> spares;
  uint32_t flags = 0, policy = 0, priority = 0, preferred = 0, protect = 0;
  uint64_t id = 0;
  uint32_t deviceCount = ~0u;  // the count word; ~0: the drives' number
};

void Entry(CommandBlock& block, size_t at, uint32_t drive) {
  const TV_CorePhysicalDevice* disk = DiskRecord(drive);
  block.U64(at, disk ? disk->DeviceId : 0xBAD0000 + drive);
  block.U16(at + 8, disk ? disk->DeviceHandle : static_cast<uint16_t>(drive));
  block.U16(at + 10, disk ? disk->SubId : 1);
}

CommandBlock CreateBlock(const Request& r) {
  CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, kParameters + 152 + 16 * r.drives.size());
  b.U32(32, r.level).U32(36, r.deviceCount == ~0u ? static_cast<uint32_t>(r.drives.size()) : r.deviceCount);
  b.U32(40, static_cast<uint32_t>(r.spares.size())).U32(44, r.policy).U32(48, r.flags).U64(52, r.sizeMiB);
  b.U64(60, r.id).U32(68, r.spans).U32(72, r.perSpan).U32(76, r.protect).U32(80, r.preferred).U32(84, r.priority);
  for (size_t i = 0; i < r.spares.size(); i++) Entry(b, kParameters + 88 + 16 * i, r.spares[i]);
  for (size_t i = 0; i < r.drives.size(); i++) Entry(b, kParameters + 152 + 16 * i, r.drives[i]);
  return b;
}

// The driver's status of a create: the write's own, read back by its generation.
uint32_t Create(ManagementClient& client, const Request& r) {
  const uint64_t generation = TV_ConfigGenerationNumber;
  const host::Result result = client.Write(CreateBlock(r));
  const uint32_t status = client.WriteStatus(generation);
  EXPECT_EQ(result.ok(), status == TV_STATUS_SUCCESS) << status;
  return status;
}

struct CreateRig {
  CreateRig(unsigned disks, uint32_t sector, uint32_t diskMiB = 2048) : rig(Opts(disks, sector, diskMiB)) {
    std::vector<uint32_t> drives;
    for (uint32_t d = 1; d <= disks; d++) drives.push_back(d);
    MakeMembers(rig, drives);
    rig.CreateHost();
    client = std::make_unique<ManagementClient>(rig.host(), "hba0");
  }
  static iotest::RigOptions Opts(unsigned disks, uint32_t sector, uint32_t diskMiB) {
    iotest::RigOptions o = Options(disks, sector);
    o.diskMiB = diskMiB;
    return o;
  }
  uint32_t Create(const Request& r) { return ::Create(*client, r); }
  void Drop(uint32_t handle) {
    cfgtest::OnCore(rig, [handle] {
      TV_FreeLogicalDevice(TV_CoreLogicalDeviceTable[handle]);
      TV_CoreLogicalDeviceTable[handle] = nullptr;
      TV_LdSelectIoDispatch(handle);
    });
  }
  uint64_t MiB() { return kMiB / rig.Disk(1).sector_size(); }
  StoreRig rig;
  std::unique_ptr<ManagementClient> client;
};

// ---- Sizes and extents ------------------------------------------------------------------------

struct SizeCase {
  const char* name;
  uint32_t level, spans, perSpan;
  uint64_t askMiB, capacityMiB, regionMiB;
};

class CreateSizes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CreateSizes, CapacityAndElementExtentsFollowTheRequest) {
  CreateRig r(4, GetParam());
  const SizeCase cases[] = {
      {"RAID5 1x4 at 3000", TV_LEVEL_STRIPED, 1, 4, 3000, 3000, 1010},
      {"RAID5 1x4 at 3001 rounds up per element", TV_LEVEL_STRIPED, 1, 4, 3001, 3003, 1011},
      {"mirror 2x2 at 1001", TV_LEVEL_MIRRORED, 2, 2, 1001, 1002, 511},
      {"stripe of 4 at 400", TV_LEVEL_MIRRORED, 4, 1, 400, 400, 110},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request q;
    q.level = c.level, q.spans = c.spans, q.perSpan = c.perSpan, q.sizeMiB = c.askMiB, q.drives = {1, 2, 3, 4};
    q.flags = TV_CREATE_NO_TASK | TV_CREATE_NO_ZERO;
    ASSERT_EQ(r.Create(q), TV_STATUS_SUCCESS);
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Capacity, c.capacityMiB * r.MiB());
    EXPECT_EQ(d->Is4K, GetParam() == 4096);
    for (uint32_t s = 0; s < d->SpanCount; s++)
      for (uint32_t e = 0; e < d->ElementsPerSpan; e++) {
        const TV_CoreLogicalElement& x = d->SpanTable[s][e];
        EXPECT_EQ(x.RegionSize, c.regionMiB * r.MiB());
        EXPECT_EQ(x.DataStart, x.RegionStart + 10 * r.MiB());
        EXPECT_EQ(x.DataSize, (c.regionMiB - 10) * r.MiB());
        EXPECT_EQ(x.Key.DeviceId, DiskRecord(s * c.perSpan + e + 1)->DeviceId);
        EXPECT_TRUE(x.Flags & TV_ELEMENT_NEW_EXTENT);
      }
    r.Drop(1);
  }
}

// Volumes take what each member has: the first fit of what is still needed, else the largest
// extent; a member with no more than the reserve free is left out and the others renumbered.
TEST_P(CreateSizes, VolumesSpreadOverWhatTheMembersHaveFree) {
  CreateRig r(3, GetParam());
  const uint64_t mib = r.MiB();
  struct Case {
    const char* name;
    std::vector<uint64_t> freeMiB;
    uint64_t askMiB;
    std::vector<uint32_t> drives;             // of the created array, in order
    std::vector<uint64_t> dataMiB;
  } cases[] = {
      {"30, 100 and 100 free asking 150", {30, 100, 100}, 150, {1, 2, 3}, {20, 90, 40}},
      {"the second with 8 free", {30, 8, 400}, 150, {1, 3}, {20, 130}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fill each disk up to the free space the case wants with arrays of its own (handles 10..12).
    for (uint32_t i = 0; i < 3; i++) {
      Plan fill;
      fill.handle = 10 + i, fill.level = TV_LEVEL_MIRRORED, fill.drives = {i + 1};
      fill.shareMiB = 1536 - 10 - c.freeMiB[i];
      Install(r.rig, fill);
    }
    Request q;
    q.level = TV_LEVEL_VOLUME, q.spans = 3, q.perSpan = 1, q.sizeMiB = c.askMiB, q.drives = {1, 2, 3};
    ASSERT_EQ(r.Create(q), TV_STATUS_SUCCESS);
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[1];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Capacity, c.askMiB * mib);
    ASSERT_EQ(d->SpanCount, c.drives.size());
    EXPECT_EQ(d->ElementsPerSpan, 1u);
    for (uint32_t s = 0; s < d->SpanCount; s++) {
      EXPECT_EQ(d->SpanTable[s][0].Key.DeviceId, DiskRecord(c.drives[s])->DeviceId) << s;
      EXPECT_EQ(d->SpanTable[s][0].DataSize, c.dataMiB[s] * mib) << s;
    }
    EXPECT_EQ(d->TaskKind, 0u) << "a volume has no task";
    for (uint32_t h : {1u, 10u, 11u, 12u}) r.Drop(h);
  }
}

// Read 4109 answers the size query from the members' free space and changes nothing.
TEST_P(CreateSizes, TheSizeQueryAnswersWithoutCreating) {
  CreateRig r(4, GetParam());
  const uint64_t generation = TV_ConfigGenerationNumber;
  Request q;
  q.level = TV_LEVEL_STRIPED, q.drives = {1, 2, 3, 4};
  CommandBlock block = CreateBlock(q);
  // The read request carries the create parameters from its byte 4.
  std::vector<uint8_t> parameters(block.bytes.begin() + kParameters, block.bytes.end());
  const uint32_t sector = r.client->sector_size();
  const uint32_t replySectors = (1024 + 16 * 4 + sector - 1) / sector;
  host::Reply reply = r.client->Read(TV_CMD_CONFIG_READ_CREATE, parameters, replySectors);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.U32(0), 1u);
  const uint8_t* answer = reply.data.data() + kParameters;
  uint64_t size;
  memcpy(&size, answer + 20, 8);
  EXPECT_EQ(size, 3u * (1536 - 10)) << "three data elements of the largest free extent less the reserve";
  EXPECT_EQ(rec::Get32(answer + 0), TV_LEVEL_STRIPED);
  EXPECT_EQ(rec::Get32(answer + 4), 4u);
  EXPECT_EQ(rec::Get32(answer + 36), 1u);
  EXPECT_EQ(rec::Get32(answer + 40), 4u);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_EQ(TV_ConfigGenerationNumber, generation);
  // A read shorter than the reply gets the part that fits and 26.
  host::Reply cut = r.client->Read(TV_CMD_CONFIG_READ_CREATE, parameters, 1);
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(r.client->WriteStatus(TV_LastConfigGeneration), TV_STATUS_BUFFER_TOO_SMALL);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, CreateSizes, ::testing::Values(512u, 4096u));

// ---- Refusals ------------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  Request request;
  uint32_t status;
  std::function<void()> before = nullptr, after = nullptr;
};

Request Raid5Of(std::vector<uint32_t> drives, uint64_t size = 100) {
  Request q;
  q.drives = std::move(drives), q.sizeMiB = size;
  return q;
}

void ExpectRefusals(CreateRig& r, const std::vector<RefusalCase>& cases) {
  const uint32_t heap = iotest::FreeHeapBytes();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    const uint64_t generation = TV_ConfigGenerationNumber;
    EXPECT_EQ(r.Create(c.request), c.status);
    if (c.after) c.after();
    EXPECT_EQ(TV_CoreLogicalDeviceTable[1], nullptr);
    EXPECT_EQ(TV_ConfigGenerationNumber, generation) << "nothing committed";
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
    EXPECT_EQ(iotest::FreeHeapBytes(), heap);
  }
}

// A refused request leaves no record, commits nothing and frees the lock and its memory. A Legacy
// array is one disk passed through: a layout of more than one element is refused.
TEST(CreateRefusals, RequestsThatCannotBeLaidOut) {
  CreateRig r(4, 512, 1024);
  Request zeroAndNoTask = Raid5Of({1, 2, 3, 4});
  zeroAndNoTask.flags = TV_CREATE_ZERO_TASK | TV_CREATE_NO_TASK;
  Request protect9 = Raid5Of({1, 2, 3, 4});
  protect9.protect = 9;
  Request noSpans = Raid5Of({1, 2, 3, 4});
  noSpans.spans = 0;
  Request twoElements = Raid5Of({1, 2});
  twoElements.perSpan = 2;
  Request shortList = Raid5Of({1, 2, 3, 4});
  shortList.deviceCount = 3;
  Request pastTheWrite = Raid5Of({1, 2, 3, 4});
  pastTheWrite.deviceCount = 40;  // entries beyond the written block
  Request unknownPolicy = Raid5Of({1, 2, 3, 4});
  unknownPolicy.policy = TV_POLICY_DISK_CACHE_DEFAULT | 0x10000;  // a bit no map may add to a member request
  Request legacySpans = Raid5Of({1, 2});
  legacySpans.level = TV_LEVEL_LEGACY, legacySpans.spans = 2, legacySpans.perSpan = 1;
  legacySpans.flags = TV_CREATE_NO_TASK;  // no task to set up, which would refuse it with 3
  Request legacyElements = legacySpans;
  legacyElements.spans = 1, legacyElements.perSpan = 2;
  ExpectRefusals(r, {
                        {"zero task without a task", zeroAndNoTask, TV_STATUS_INVALID_REQUEST},
                        {"Legacy over two spans", legacySpans, TV_STATUS_INVALID_REQUEST},
                        {"Legacy of two elements", legacyElements, TV_STATUS_INVALID_REQUEST},
                        {"protect level 9", protect9, TV_STATUS_INVALID_REQUEST},
                        {"no spans", noSpans, TV_STATUS_INVALID_REQUEST},
                        {"RAID5 of two", twoElements, TV_STATUS_INVALID_REQUEST},
                        {"fewer entries than members", shortList, TV_STATUS_INVALID_REQUEST},
                        {"entries past the write", pastTheWrite, TV_STATUS_INVALID_REQUEST},
                        {"no size", Raid5Of({1, 2, 3, 4}, 0), TV_STATUS_INVALID_REQUEST},
                        {"unknown policy bit", unknownPolicy, TV_STATUS_INVALID_REQUEST},
                        {"duplicate disks", Raid5Of({1, 2, 3, 3}), TV_STATUS_DUPLICATE_DEVICES},
                        {"too large", Raid5Of({1, 2, 3, 4}, 3 * 600), TV_STATUS_NO_SPACE},
                    });
}

TEST(CreateRefusals, MembersThatCannotTakeAnElement) {
  CreateRig r(5, 512, 1024);
  cfgtest::OnCore(r.rig, [] { DiskRecord(5)->Type = TV_PHYS_UNTYPED; });  // a plain disk, no member
  ExpectRefusals(r, {
                        {"unknown disk", Raid5Of({1, 2, 3, 6}), TV_STATUS_OFFLINE},
                        {"failed disk", Raid5Of({1, 2, 3, 4}), TV_STATUS_OFFLINE, [&] { r.rig.Disk(4).SetFailed(true); },
                         [&] { r.rig.Disk(4).SetFailed(false); }},
                        {"not a member", Raid5Of({1, 2, 3, 5}), TV_STATUS_NOT_MEMBER_DISK},
                        {"SMART error", Raid5Of({1, 2, 3, 4}), TV_STATUS_SMART_ERROR,
                         [&] { cfgtest::OnCore(r.rig, [] { DiskRecord(2)->State = TV_PHYS_SMART_ERROR; }); },
                         [&] { cfgtest::OnCore(r.rig, [] { DiskRecord(2)->State = TV_PHYS_ONLINE; }); }},
                    });
}

TEST(CreateRefusals, NoFreeHandleAnswers46) {
  CreateRig r(4, 512, 1024);
  TV_CoreLogicalDevice* taken[TV_MAX_LOGICAL_DEVICES] = {};
  cfgtest::OnCore(r.rig, [&] {
    for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) taken[h] = TV_CoreLogicalDeviceTable[h] = TV_AllocLogicalDevice(1, 1, 1, 0);
  });
  Request q;
  q.drives = {1, 2, 3, 4}, q.sizeMiB = 30;
  EXPECT_EQ(r.Create(q), TV_STATUS_NO_HANDLE);
  cfgtest::OnCore(r.rig, [&] {
    for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
      TV_CoreLogicalDeviceTable[h] = nullptr;
      TV_FreeLogicalDevice(taken[h]);
    }
  });
}

TEST(CreateRefusals, MembersOfDifferentSectorSizesAreRefused) {
  iotest::RigOptions o = Options(1, 512);
  o.nvme = {iotest::NVMeSpec{}};
  o.nvme[0].namespaces[0].sector = 4096;
  o.nvme[0].namespaces[0].mib = 1024;
  StoreRig rig(o);
  const uint32_t nvme = rig.NVMeDrive("nvme0");
  ASSERT_NE(nvme, 0u);
  MakeMembers(rig, {1});
  const TV_CorePhysicalDevice* n = nullptr;
  for (TV_CorePhysicalDevice* d = TV_PhysicalDeviceList.pHead; d; d = d->Next)
    if (d->Is4K) n = d;
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(Call(rig, TV_WriteTessavonBootRecord, TV_DiskIocKey(n), TV_IOC_4K), TV_STATUS_SUCCESS);
  ASSERT_EQ(n->Type, TV_PHYS_MEMBER);
  rig.CreateHost();
  ManagementClient client(rig.host(), "hba0");
  CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, 1024);
  b.U32(32, TV_LEVEL_MIRRORED).U32(36, 2).U64(52, 20).U32(68, 1).U32(72, 2);
  Entry(b, kParameters + 152, 1);
  b.U64(kParameters + 168, n->DeviceId).U16(kParameters + 176, n->DeviceHandle).U16(kParameters + 178, n->SubId);
  const uint64_t generation = TV_ConfigGenerationNumber;
  EXPECT_FALSE(client.Write(b).ok());
  EXPECT_EQ(client.WriteStatus(generation), TV_STATUS_INVALID_REQUEST);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1], nullptr);
}

// ---- Created arrays on the disks -----------------------------------------------------------------

uint32_t Count(const cfgtest::EventRecorder& r, uint32_t code, uint32_t handle) {
  return static_cast<uint32_t>(std::count_if(r.events.begin(), r.events.end(),
                                             [&](const auto& e) { return e.code == code && e.a1 == handle; }));
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Arrays 1 (1x4 RAID5 asked with the disks' caches off), 2 (2x2 mirror, caches on) and 3 (a volume
// of three without its first 16 KiB zeroed) over the given members.
std::vector<Request> ThreeArrays(const std::vector<uint32_t>& raid5, const std::vector<uint32_t>& mirror,
                                 const std::vector<uint32_t>& volume) {
  Request a;
  a.drives = raid5, a.sizeMiB = 30, a.policy = TV_POLICY_DISK_CACHE_OFF;
  Request b;
  b.level = TV_LEVEL_MIRRORED, b.spans = 2, b.perSpan = 2, b.sizeMiB = 20;
  b.drives = mirror, b.policy = TV_POLICY_DISK_CACHE_ON;
  Request c;
  c.level = TV_LEVEL_VOLUME, c.spans = 3, c.perSpan = 1, c.sizeMiB = 30;
  c.drives = volume, c.flags = TV_CREATE_NO_ZERO, c.policy = TV_POLICY_DISK_CACHE_ON;
  return {a, b, c};
}

// Whether a parity array's stripe-lock table is a block of the core heap still in use.
bool TableInUse(const TV_CoreLogicalDevice* array) {
  for (const TV_PoolBlock* b = TV_MallocPool.pFirst; b; b = b->pNext)
    if (reinterpret_cast<const uint8_t*>(b) + TV_POOL_HEADER_BYTES == reinterpret_cast<const uint8_t*>(array->ParityWorkArea))
      return !b->Free;
  return false;
}

// Each array created, its task run to the end (the volume has none), NORMAL; the RAID5 keeps its
// stripe-lock table (the record the task ended with takes it over from the one it replaces).
void CreateAndRun(StoreRig& rig, ManagementClient& client, const std::vector<Request>& requests) {
  cfgtest::EventRecorder events;
  const uint64_t before = TV_ConfigGenerationNumber;
  for (const Request& q : requests) ASSERT_EQ(Create(client, q), TV_STATUS_SUCCESS);
  EXPECT_GT(TV_ConfigGenerationNumber, before) << "committed";
  ASSERT_TRUE(rig.loop().RunUntil([] {
    for (uint32_t h = 1; h <= 3; h++)
      if (!TV_CoreLogicalDeviceTable[h] || TV_CoreLogicalDeviceTable[h]->TaskMarker || TV_CoreLogicalDeviceTable[h]->TaskKind)
        return false;
    return pConfigWriteLockOwner == nullptr;
  }));
  for (uint32_t h = 1; h <= 3; h++) {
    SCOPED_TRACE(h);
    EXPECT_EQ(Count(events, 1138, h), 1u);
    EXPECT_EQ(Count(events, 1026, h), h == 3 ? 0u : 1u) << "the volume has no task";
    EXPECT_EQ(Count(events, 1027, h), 1u);
    EXPECT_EQ(TV_CoreLogicalDeviceTable[h]->State, TV_LD_NORMAL);
  }
  EXPECT_TRUE(TableInUse(TV_CoreLogicalDeviceTable[1])) << "the stripe-lock table was freed under the array";
}

// The host's view of arrays 1-3: the first 16 KiB zero unless skipped (array 3), data written
// before an orderly restart read back after it, the arrays found again as they were; `caches`
// checks the members' caches after the restart.
void HostDataSurvivesARestart(StoreRig& rig, uint32_t sector, const std::function<void()>& caches) {
  rig.host().Rescan("hba0");
  std::vector<uint8_t> data(64 * sector);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
  for (uint32_t h = 1; h <= 3; h++) {
    SCOPED_TRACE(h);
    const host::Lun* lun = rig.ArrayLun(h);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> head(32 * sector);
    ASSERT_TRUE(rig.host().Read(*lun, 0, 16384 / sector, head.data()).ok());
    EXPECT_EQ(AllZero(std::vector<uint8_t>(head.begin(), head.begin() + 16384)), h != 3)
        << "the first 16 KiB are zero unless skipped";
    ASSERT_TRUE(rig.host().Write(*lun, 1000, 64, data.data()).ok());
  }
  const auto arrays = Arrays();
  ASSERT_TRUE(rig.RestartServer(iotest::Rig::Restart::kStop));
  EXPECT_EQ(Describe(Arrays()), Describe(arrays));
  caches();
  for (uint32_t h = 1; h <= 3; h++) {
    SCOPED_TRACE(h);
    const host::Lun* lun = rig.ArrayLun(h);
    ASSERT_NE(lun, nullptr);
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(rig.host().Read(*lun, 1000, 64, back.data()).ok());
    EXPECT_EQ(back, data);
  }
}

class CreatedArrays : public ::testing::TestWithParam<uint32_t> {};

// A 1x4 RAID5, a 2x2 mirror and a volume of three: each commits, starts with 16 KiB of zeros
// (only the volume was asked to skip them), has its bitmap cleared on disk, runs its Create task to
// the end (the volume has none), follows the policy word's disk write cache, and after a restart
// is found again and gives back the host's data.
TEST_P(CreatedArrays, CreateRunsItsTaskAndTheArraysSurviveARestart) {
  const uint32_t sector = GetParam();
  CreateRig r(8, sector, 1024);
  const uint64_t mib = r.MiB();
  const uint64_t regionStart = 512 * mib, dataStart = regionStart + 10 * mib;
  const uint64_t bitmapAt = regionStart + 65536 / sector;
  std::vector<uint8_t> garbage(mib * sector, 0xA5), ones(sector, 0xFF);
  for (uint32_t d = 1; d <= 8; d++) {
    r.rig.Disk(d).Poke(dataStart, mib, garbage.data());
    r.rig.Disk(d).Poke(dataStart + 20 * mib, mib, garbage.data());  // where the volume's data starts
    r.rig.Disk(d).Poke(bitmapAt, 1, ones.data());
  }
  CreateAndRun(r.rig, *r.client, ThreeArrays({1, 2, 3, 4}, {5, 6, 7, 8}, {5, 6, 7}));
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->Capacity, 30 * mib);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[3]->SpanTable[0][0].RegionStart, regionStart + 20 * mib)
      << "the volume's first member lies behind the mirror's element";
  // The bitmaps of the redundant arrays are zero on their first member; the volume keeps none.
  EXPECT_TRUE(AllZero(Peek(r.rig, 1, bitmapAt)));
  EXPECT_TRUE(AllZero(Peek(r.rig, 5, bitmapAt)));
  for (uint32_t d = 1; d <= 8; d++) {
    SCOPED_TRACE(d);
    const TV_CorePhysicalDevice* disk = DiskRecord(d);
    const bool on = d >= 5;
    EXPECT_EQ(disk->DiskWriteCacheFlag & 7, on ? 3 : 1);
    EXPECT_EQ(disk->Features & 9, on ? 1u : 0u);
    EXPECT_EQ(r.rig.Disk(d).write_cache(), on);
  }

  // The disks start with their caches on; the configuration read applies the recorded policies.
  HostDataSurvivesARestart(r.rig, sector, [&] {
    for (uint32_t d = 1; d <= 8; d++) EXPECT_EQ(r.rig.Disk(d).write_cache(), d >= 5) << d;
  });
}

// The same arrays on four NVMe namespaces (rig drives 2-5), each holding elements of all three.
// An NVMe drive's write cache is not switched by the policy word (the controller layer answers 56
// for it): creation goes on, no policy is recorded and the drives keep their caches.
TEST_P(CreatedArrays, OnNVMeNamespacesTooTheirCachesLeftAsTheyAre) {
  const uint32_t sector = GetParam();
  iotest::RigOptions o = Options(1, sector);
  iotest::AddNVMe(o, 4, 1024, sector);
  StoreRig rig(o);
  MakeMembers(rig, {1, 2, 3, 4, 5});  // the SATA disk too, so that no Legacy array comes back
  const uint64_t mib = kMiB / sector, regionStart = 512 * mib;
  // Data where each array's elements start (the volume's behind both others' on drive 2).
  std::vector<uint8_t> garbage(mib * sector, 0xA5);
  for (uint32_t d = 2; d <= 5; d++)
    for (uint64_t at : {10, 25, 40}) rig.Disk(d).Poke(regionStart + at * mib, mib, garbage.data());
  rig.CreateHost();
  ManagementClient client(rig.host(), "hba0");
  std::vector<Request> requests = ThreeArrays({2, 3, 4, 5}, {2, 3, 4, 5}, {2, 3, 4});
  for (Request& q : requests) q.sizeMiB /= 2;  // the least the host is shown: 10 MiB
  CreateAndRun(rig, client, requests);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[3]->SpanTable[0][0].DataStart, regionStart + 40 * mib);
  auto untouched = [&] {
    for (uint32_t d = 2; d <= 5; d++) {
      EXPECT_EQ(DiskRecord(d)->DiskWriteCacheFlag & 7, 0) << d << ": no policy recorded";
      EXPECT_TRUE(rig.Disk(d).write_cache()) << d;
    }
  };
  untouched();
  HostDataSurvivesARestart(rig, sector, untouched);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, CreatedArrays, ::testing::Values(512u, 4096u));

// Array 1's LUN once the host's scans found it with its capacity (a new array answers early).
const host::Lun* PresentedLun(StoreRig& rig) {
  const host::Lun* lun = nullptr;
  for (int tries = 0; tries < 60 && !(lun && lun->sectors); tries++) {
    rig.host().Rescan("hba0");
    rig.host().WaitForEnumeration();
    lun = rig.ArrayLun(1);
    if (!(lun && lun->sectors)) rig.loop().RunFor(1'000'000);
  }
  return lun;
}

// A write-back RAID5 on four NVMe namespaces while its Create runs: host writes in batches, each
// read back as soon as the batch is answered. The Create's drains hold some of them, which then
// enter the serialised path; the reads take the NVMe path, which reads the members past the cache,
// so a held write must not be kept in the cache to be written back later.
TEST(CreatedArraysOnNVMe, WritesDuringTheCreateOfAWriteBackRAID5ReadBackAtOnce) {
  iotest::RigOptions o = Options(1, 512);
  iotest::AddNVMe(o, 4, 1024);
  StoreRig rig(o);
  MakeMembers(rig, {1, 2, 3, 4, 5});
  rig.CreateHost();
  ManagementClient client(rig.host(), "hba0");
  Request q;
  q.level = TV_LEVEL_STRIPED, q.perSpan = 4, q.sizeMiB = 64, q.drives = {2, 3, 4, 5};
  q.policy = TV_POLICY_DISK_CACHE_DEFAULT | TV_CACHE_READ | TV_CACHE_WRITE_BACK;
  ASSERT_EQ(Create(client, q), TV_STATUS_SUCCESS);
  const host::Lun* lun = PresentedLun(rig);
  ASSERT_TRUE(lun && lun->sectors);
  auto creating = [] { return TV_CoreLogicalDeviceTable[1] && TV_CoreLogicalDeviceTable[1]->TaskKind == TV_TASK_CREATE; };
  ASSERT_TRUE(creating());
  std::mt19937_64 random(7);
  unsigned batches = 0, wrong = 0;
  for (uint8_t fill = 1; creating() && batches < 200; fill++, batches++) {
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint64_t> lbas;
    unsigned done = 0;
    for (unsigned i = 0; i < 6; i++) {
      lbas.push_back(i * 8192 + random() % 8000);  // apart from each other
      data.emplace_back(64 * 512, fill);
    }
    for (unsigned i = 0; i < lbas.size(); i++)
      rig.host().Begin(*lun, lbas[i], 64, data[i].data(), true, [&](const host::Result& res) {
        EXPECT_TRUE(res.ok());
        done++;
      });
    ASSERT_TRUE(rig.host().RunUntil([&] { return done == lbas.size(); }));
    for (unsigned i = 0; i < lbas.size(); i++) {
      std::vector<uint8_t> back(64 * 512);
      ASSERT_TRUE(rig.host().Read(*lun, lbas[i], 64, back.data()).ok());
      wrong += back != data[i];
    }
  }
  EXPECT_GT(batches, 0u);
  EXPECT_EQ(wrong, 0u) << "of " << 6 * batches << " writes read back at once";
}

// Three SATA disks and an NVMe namespace of 4096-byte sectors: a RAID0 over SATA disk 3 and the
// namespace, then a RAID10 over SATA 1 and 2 | the namespace and SATA 3. At a cold start the
// namespace hangs its commands: it is listed under the id its elements name, but never identified
// (no capacity, no sector size). The arrays keep the sector size of their identified members: the
// RAID10 comes back degraded from the sound copy of each span with the host's data, the RAID0
// offline, every SATA element where it was; the next start, the namespace back, finds them as that
// start committed them.
TEST(CreatedArraysOnNVMe, ANamespaceHungAtAColdStartLeavesEverySATAElementInPlace) {
  constexpr uint32_t kSector = 4096;
  iotest::RigOptions o = Options(3, kSector);
  o.diskPreset = "no-write-cache";
  iotest::AddNVMe(o, 1, 1024, kSector);
  StoreRig rig(o);
  MakeMembers(rig, {1, 2, 3, 4});
  rig.CreateHost();
  ManagementClient client(rig.host(), "hba0");
  Request stripe, raid10;
  stripe.level = TV_LEVEL_MIRRORED, stripe.spans = 2, stripe.perSpan = 1, stripe.sizeMiB = 20, stripe.drives = {3, 4};
  raid10.level = TV_LEVEL_MIRRORED, raid10.spans = 2, raid10.perSpan = 2, raid10.sizeMiB = 20;
  raid10.drives = {1, 2, 4, 3};
  ASSERT_EQ(Create(client, stripe), TV_STATUS_SUCCESS);
  ASSERT_EQ(Create(client, raid10), TV_STATUS_SUCCESS);
  ASSERT_TRUE(rig.loop().RunUntil([] {
    for (uint32_t h = 1; h <= 2; h++)
      if (!TV_CoreLogicalDeviceTable[h] || TV_CoreLogicalDeviceTable[h]->TaskMarker || TV_CoreLogicalDeviceTable[h]->TaskKind)
        return false;
    return pConfigWriteLockOwner == nullptr;
  }));
  rig.host().Rescan("hba0");
  rig.host().WaitForEnumeration();
  const host::Lun* lun = rig.ArrayLun(2);
  ASSERT_TRUE(lun && lun->sectors);
  ASSERT_EQ(lun->sector_size, kSector);
  std::vector<uint8_t> data(64 * kSector), back(data.size());  // four units: both spans
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + i / kSector);
  ASSERT_TRUE(rig.host().Write(*lun, 32, 64, data.data()).ok());
  ASSERT_TRUE(rig.host().Flush(*lun).ok());
  const std::vector<ArrayView> made = Arrays();
  ASSERT_EQ(made.size(), 2u);
  const uint32_t nvme = rig.NVMeDrive("nvme0");
  const uint64_t nvmeId = DiskRecord(nvme)->DeviceId;

  // Every element but the namespace's as it was made (an element left out has no disk).
  auto sataElementsInPlace = [&] {
    const std::vector<ArrayView> now = Arrays();
    ASSERT_EQ(now.size(), made.size());
    for (size_t a = 0; a < made.size(); a++)
      for (size_t e = 0; e < made[a].elements.size(); e++) {
        const ElementView &was = made[a].elements[e], &is = now[a].elements.at(e);
        if (was.id == nvmeId) continue;
        SCOPED_TRACE("array " + std::to_string(a + 1) + " element " + std::to_string(e));
        EXPECT_EQ(is.id, was.id);
        EXPECT_EQ(is.regionStart, was.regionStart);
        EXPECT_EQ(is.regionSize, was.regionSize);
        EXPECT_EQ(is.dataStart, was.dataStart);
        EXPECT_EQ(is.dataSize, was.dataSize);
      }
  };
  auto readsBack = [&] {
    lun = rig.ArrayLun(2);
    ASSERT_TRUE(lun && lun->sectors);
    EXPECT_EQ(lun->sector_size, kSector);
    std::fill(back.begin(), back.end(), 0);
    ASSERT_TRUE(rig.host().Read(*lun, 32, 64, back.data()).ok());
    EXPECT_TRUE(back == data);
  };

  ASSERT_TRUE(rig.RestartServer(iotest::Rig::Restart::kColdStart, [&] { rig.Namespace("nvme0").HangCommands(1'000'000); }));
  const TV_CorePhysicalDevice* hung = TV_FindPhysicalDeviceById(nvmeId);
  ASSERT_NE(hung, nullptr) << "the namespace is listed under its id";
  ASSERT_EQ(hung->Capacity, 0u) << "and not identified";
  ASSERT_NE(TV_CoreLogicalDeviceTable[1], nullptr);
  ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1]->State, uint32_t{TV_LD_OFFLINE});
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->State, uint32_t{TV_LD_CRITICAL}) << "a sound copy of each span";
  sataElementsInPlace();
  readsBack();

  ASSERT_TRUE(rig.RestartServer(iotest::Rig::Restart::kStop, [&] { rig.Namespace("nvme0").HangCommands(0); }));
  ASSERT_NE(TV_CoreLogicalDeviceTable[2], nullptr);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[2]->State, uint32_t{TV_LD_CRITICAL}) << "the namespace missed the writes";
  sataElementsInPlace();
  readsBack();
}



// A Zero task asked by the create request (0x10000) with the wait-for-end mark: the write
// completes only when the task has ended, and the array, hidden while it is zeroed, is then
// presented with its data zeroed.
TEST(ZeroTaskCreation, TheMarkWaitsForTheEndAndTheArrayIsThenZeroedAndPresented) {
  CreateRig r(2, 512, 1024);
  const uint64_t mib = r.MiB(), dataStart = 512 * mib + 10 * mib;
  std::vector<uint8_t> garbage(mib * 512, 0xA5);
  for (uint32_t d = 1; d <= 2; d++) r.rig.Disk(d).Poke(dataStart, mib, garbage.data());
  Request q;
  q.level = TV_LEVEL_MIRRORED, q.spans = 1, q.perSpan = 2, q.sizeMiB = 2, q.drives = {1, 2};
  q.flags = TV_CREATE_ZERO_TASK | TV_CREATE_NO_ZERO;
  CommandBlock block = CreateBlock(q);
  block.Flags(1);
  const uint64_t generation = TV_ConfigGenerationNumber;
  ASSERT_TRUE(r.client->Write(block).ok()) << r.client->WriteStatus(generation);
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->TaskKind, 0u) << "the task had ended";
  EXPECT_FALSE(array->ArrayFlags & TV_ARRAY_NOT_PRESENTED);
  for (uint32_t d = 1; d <= 2; d++) EXPECT_TRUE(AllZero(Peek(r.rig, d, dataStart, 16))) << "drive " << d << " zeroed";
  r.rig.host().Rescan("hba0");
  EXPECT_NE(r.rig.ArrayLun(1), nullptr) << "presented";
}

// Without the mark the write comes back at once; the task still ends and presents the array.
TEST(ZeroTaskCreation, WithoutTheMarkTheTaskEndsAndTheArrayIsPresented) {
  CreateRig r(2, 512, 1024);
  Request q;
  q.level = TV_LEVEL_MIRRORED, q.spans = 1, q.perSpan = 2, q.sizeMiB = 2, q.drives = {1, 2};
  q.flags = TV_CREATE_ZERO_TASK | TV_CREATE_NO_ZERO;
  CommandBlock block = CreateBlock(q);
  const uint64_t generation = TV_ConfigGenerationNumber;
  ASSERT_TRUE(r.client->Write(block).ok()) << r.client->WriteStatus(generation);
  // The task's end puts the new layout's record in the handle slot: read it afresh each time.
  ASSERT_TRUE(r.rig.loop().RunUntil([] {
    const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[1];
    return a && a->TaskKind == 0 && !a->TaskMarker && pConfigWriteLockOwner == nullptr;
  }));
  EXPECT_FALSE(TV_CoreLogicalDeviceTable[1]->ArrayFlags & TV_ARRAY_NOT_PRESENTED);
  r.rig.host().Rescan("hba0");
  EXPECT_NE(r.rig.ArrayLun(1), nullptr) << "presented";
}

// A write-through array while its Create or a Check runs: a member refuses the host's write with
// a medium error, behind the task's watermark (the write goes by the task's second record) and
// ahead of it. The member's element fails and stays failed after the task's end kept one of the
// two records, so every read of an acknowledged write, before and after an orderly restart, gives
// it: none is served by the member that never got it.
struct TaskWriteCase {
  const char* name;
  uint32_t level, perSpan;
  bool check;  // the array created without its Create; a Check started
};

class TaskWrites : public ::testing::TestWithParam<TaskWriteCase> {};

// The case's array on the rig's first disks, its task past its first steps: its LUN, null if none.
const host::Lun* CreateWithTaskUnderWay(CreateRig& r, const TaskWriteCase& c) {
  const uint32_t task = c.check ? TV_TASK_CHECK : TV_TASK_CREATE;
  Request q;
  q.level = c.level, q.perSpan = c.perSpan, q.sizeMiB = 64;
  for (uint32_t d = 1; d <= c.perSpan; d++) q.drives.push_back(d);
  if (c.check) q.flags = TV_CREATE_NO_TASK;
  EXPECT_EQ(r.Create(q), TV_STATUS_SUCCESS);
  const host::Lun* lun = PresentedLun(r.rig);
  EXPECT_TRUE(lun && lun->sectors);
  if (c.check) {
    EXPECT_EQ(StartTask(r.rig, TV_REQUEST_CHECK, TV_REQUEST_CODE), TV_STATUS_SUCCESS);
  }
  EXPECT_TRUE(r.rig.loop().RunUntil([task] {
    const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[1];
    return a && a->TaskKind == task && a->Watermark >= 16384;
  })) << "the task is past its first steps";
  return lun && lun->sectors ? lun : nullptr;
}

TEST_P(TaskWrites, AWriteAMemberRefusesLeavesItsElementFailed) {
  const TaskWriteCase& c = GetParam();
  for (const bool behind : {true, false}) {
    SCOPED_TRACE(behind ? "behind the watermark" : "ahead of it");
    CreateRig r(c.perSpan, 512, 1024);
    const host::Lun* lun = CreateWithTaskUnderWay(r, c);
    ASSERT_TRUE(lun);
    const uint64_t lba = behind ? 4000 : TV_CoreLogicalDeviceTable[1]->Watermark + 32768;
    ASSERT_LT(lba + 16, lun->sectors);
    // The member holding the write's data: a mirror's second copy; in a RAID5 of 64 KiB units,
    // row r's parity is on member r mod n and its data units fill the others in order.
    uint32_t member = 1;
    uint64_t at = lba;
    if (c.level == TV_LEVEL_STRIPED) {
      const uint64_t unit = 128, row = lba / (unit * (c.perSpan - 1)), k = lba / unit % (c.perSpan - 1);
      const uint32_t parity = static_cast<uint32_t>(row % c.perSpan);
      member = static_cast<uint32_t>(k) < parity ? static_cast<uint32_t>(k) : static_cast<uint32_t>(k) + 1;
      at = row * unit + lba % unit;
    }
    const TV_CoreLogicalElement& element = TV_CoreLogicalDeviceTable[1]->SpanTable[0][member];
    r.rig.Disk(member + 1).AddMediumError({element.DataStart + at + 8, 40, dev::FaultOp::kWrite, false});
    const std::vector<uint8_t> written(16 * 512, 0x6B);
    const bool acknowledged = r.rig.host().Write(*lun, lba, 16, written.data()).ok();
    ASSERT_TRUE(r.rig.loop().RunUntil([] {
      const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[1];
      return a && a->TaskKind == 0 && !a->TaskMarker && pConfigWriteLockOwner == nullptr;
    }));
    std::vector<uint8_t> data(written.size());
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round ? "after an orderly restart" : "before");
      const TV_CoreLogicalElement& failed = TV_CoreLogicalDeviceTable[1]->SpanTable[0][member];
      EXPECT_EQ(failed.Flags & (TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED), TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED)
          << "the refusing member's element is failed and committed";
      for (int i = 0; acknowledged && i < 4; i++) {  // mirror reads take the copies in turn
        ASSERT_TRUE(r.rig.host().Read(*r.rig.ArrayLun(1), lba, 16, data.data()).ok());
        EXPECT_TRUE(data == written) << "read " << i;
      }
      if (!round) {
        ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kStop));
      }
    }
  }
}

const TaskWriteCase kTaskWrites[] = {
    {"MirrorCreate", TV_LEVEL_MIRRORED, 2, false},
    {"MirrorCheck", TV_LEVEL_MIRRORED, 2, true},
    {"Raid5Check", TV_LEVEL_STRIPED, 3, true},
};
INSTANTIATE_TEST_SUITE_P(Tasks, TaskWrites, ::testing::ValuesIn(kTaskWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// A write-through RAID5 whose Create or Check runs across an orderly stop and start: the task keeps
// the marks of the rows the host wrote meanwhile, and the start finds them. Those writes all ended
// before the stop, so their rows' parity matches their data: a data sector a member then cannot
// read, or the whole member failing, is rebuilt from the row's other units and parity as anywhere.
class KeptMarks : public ::testing::TestWithParam<TaskWriteCase> {};

TEST_P(KeptMarks, ATaskKeptAcrossAnOrderlyStopStillRebuild) {
  const TaskWriteCase& c = GetParam();
  const uint32_t task = c.check ? TV_TASK_CHECK : TV_TASK_CREATE;
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "the member fails as a whole" : "a sector of the member");
    CreateRig r(c.perSpan, 512, 1024);
    const host::Lun* lun = CreateWithTaskUnderWay(r, c);
    ASSERT_TRUE(lun);
    // One whole row behind the watermark, in 64 KiB units: row 15's parity on member 0.
    const uint64_t unit = 128, row = 15, lba = row * unit * (c.perSpan - 1);
    std::vector<uint8_t> written(unit * (c.perSpan - 1) * 512);
    for (size_t i = 0; i < written.size(); i++) written[i] = static_cast<uint8_t>(i * 7 + i / 512);
    ASSERT_TRUE(r.rig.host().Write(*lun, lba, static_cast<uint32_t>(unit * (c.perSpan - 1)), written.data()).ok());
    ASSERT_TRUE(r.rig.RestartServer(iotest::Rig::Restart::kStop));
    const TV_CoreLogicalDevice* a = TV_CoreLogicalDeviceTable[1];
    ASSERT_TRUE(a && a->TaskKind == task) << "the task resumed";
    ASSERT_NE(a->ArrayFlags & TV_ARRAY_BITMAP_DIRTY, 0u) << "the start found the task's marks";
    const uint32_t member = static_cast<uint32_t>(row % c.perSpan) == 1 ? 2 : 1;  // the first data unit's
    if (whole)
      r.rig.Disk(member + 1).SetFailed(true);
    else
      r.rig.Disk(member + 1).AddMediumError({a->SpanTable[0][member].DataStart + row * unit + 5, 1, dev::FaultOp::kRead});
    std::vector<uint8_t> back(written.size());
    const host::Result res = r.rig.host().Read(*r.rig.ArrayLun(1), lba, static_cast<uint32_t>(unit * (c.perSpan - 1)), back.data());
    ASSERT_TRUE(res.ok()) << "sense key " << static_cast<int>(res.sense_key());
    EXPECT_TRUE(back == written);
  }
}

const TaskWriteCase kKeptMarks[] = {
    {"Raid5Create", TV_LEVEL_STRIPED, 3, false},
    {"Raid5Check", TV_LEVEL_STRIPED, 3, true},
};
INSTANTIATE_TEST_SUITE_P(Tasks, KeptMarks, ::testing::ValuesIn(kKeptMarks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
