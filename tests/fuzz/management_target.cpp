// Management commands through the configuration device of the whole norvix700 stack, beside a
// guarded mirror that no command names. The input is a sequence of steps: management writes built
// from templates of the commands that change arrays and disks (create, delete, device management,
// task control, split, swap, restore, rescan, quiesce ...), naming the other arrays and disks,
// then mutated byte by byte; disks failed, pulled and put back (seeds degrade mirrors and RAID5s
// so, before the commands meet them); virtual time let pass. What must hold after every step and
// at the end:
// - every management write completes (with whatever status) within bounds of virtual time;
// - the configuration write lock is free once the stack is idle;
// - no two arrays hold overlapping regions of one disk that is online (failed members' regions
//   count: the disk is still theirs), also once every pulled disk is put back at the end;
// - the guarded mirror keeps its record and reads back what was written to it.
// Each input starts on a freshly booted server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/management_client.h"
#include "fuzz/fuzz.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "store_rig.h"
#include "tv/array_management.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/write_lock.h"

namespace {

using host::CommandBlock;

constexpr unsigned kDisks = 7;        // 1-2 the guarded mirror, 3-7 for the commands
constexpr uint32_t kGuarded = 1;      // the guarded mirror's handle
constexpr uint32_t kGuardSectors = 64;
constexpr size_t kMaxSteps = 24;
constexpr uint32_t kMiB = 1 << 20;

// The first generation whose packet holds the guarded mirror: a restore goes back no further.
uint64_t g_guardedSince = 0;

struct Stack {
  std::unique_ptr<store::StoreRig> rig;
  std::unique_ptr<host::ManagementClient> client;
  uint64_t guardedId = 0;
  std::vector<TV_CoreLogicalElement> guardedElements;
  std::vector<uint8_t> pattern;
  std::vector<bool> pulled = std::vector<bool>(kDisks + 1, false);

  dev::AhciHba& Hba() { return *dynamic_cast<dev::AhciHba*>(rig->server().Function("hba0")); }

  uint32_t Run(const CommandBlock& b, bool* completed) {
    uint64_t generation;
    memcpy(&generation, b.bytes.data() + 8, sizeof generation);
    const host::Result r = client->Write(b);
    *completed = r.srb_status != SRB_STATUS_PENDING;
    if (!*completed) return 0;
    return r.ok() ? TV_STATUS_SUCCESS : client->WriteStatus(generation);
  }
};

std::vector<TV_CoreLogicalElement> ElementsOf(const TV_CoreLogicalDevice* d) {
  std::vector<TV_CoreLogicalElement> out;
  for (uint32_t s = 0; s < d->SpanCount; s++)
    for (uint32_t e = 0; e < d->ElementsPerSpan; e++)
      if (const TV_CoreLogicalElement* x = TV_LdElement(d, s, e)) out.push_back(*x);
  return out;
}

// The server with the guarded mirror over drives 1 and 2, written with a pattern and committed a
// few times more, so that no packet an older configuration could restore lacks it.
std::unique_ptr<Stack> Boot() {
  auto s = std::make_unique<Stack>();
  iotest::RigOptions o = store::Options(kDisks);
  s->rig = std::make_unique<store::StoreRig>(o);
  std::vector<uint32_t> members;
  for (uint32_t d = 1; d < kDisks; d++) members.push_back(d);  // drive 7 stays blank
  store::MakeMembers(*s->rig, members);
  s->rig->CreateHost();
  s->client = std::make_unique<host::ManagementClient>(s->rig->host(), "hba0");
  CommandBlock b(TV_CMD_CREATE_DEVICE, TV_ConfigGenerationNumber, 32 + 152 + 32);
  b.U32(32, TV_LEVEL_MIRRORED).U32(36, 2).U32(48, TV_CREATE_NO_TASK).U64(52, 32).U32(68, 1).U32(72, 2).U32(84, 1);
  for (uint32_t i = 0; i < 2; i++) {
    const TV_CorePhysicalDevice* disk = store::DiskRecord(i + 1);
    b.U64(32 + 152 + 16 * i, disk->DeviceId).U16(32 + 152 + 16 * i + 8, disk->DeviceHandle).U16(32 + 152 + 16 * i + 10, disk->SubId);
  }
  bool completed = false;
  const uint32_t created = s->Run(b, &completed);
  FUZZ_CHECK(created == TV_STATUS_SUCCESS && completed) << "the guarded mirror was not created: " << created;
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[kGuarded];
  FUZZ_CHECK(d && d->Level == TV_LEVEL_MIRRORED) << "the guarded mirror is not at handle " << kGuarded;
  s->guardedId = d->Key.DeviceId;
  s->guardedElements = ElementsOf(d);
  g_guardedSince = TV_ConfigGenerationNumber;
  for (int i = 0; i < 3; i++) s->Run(CommandBlock(TV_CMD_UPDATE_CONFIG, TV_ConfigGenerationNumber), &completed);
  s->rig->host().Rescan("hba0");
  const host::Lun* lun = s->rig->ArrayLun(kGuarded);
  FUZZ_CHECK(lun) << "the guarded mirror was not presented";
  s->pattern.resize(kGuardSectors * 512);
  for (size_t i = 0; i < s->pattern.size(); i++) s->pattern[i] = static_cast<uint8_t>(i * 7 + i / 512);
  FUZZ_CHECK(s->rig->host().Write(*lun, 0, kGuardSectors, s->pattern.data()).ok()) << "the guarded write failed";
  return s;
}

// ---- Command blocks -------------------------------------------------------------------------------

void Entry(CommandBlock& b, size_t at, uint64_t id, uint16_t handle, uint16_t subId) {
  if (at + 12 > b.bytes.size()) return;
  b.U64(at, id).U16(at + 8, handle).U16(at + 10, subId);
}

// The arrays a command may name: every one but the guarded mirror.
std::vector<uint32_t> OtherArrays() {
  std::vector<uint32_t> out;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++)
    if (TV_CoreLogicalDeviceTable[h] && TV_CoreLogicalDeviceTable[h]->Key.DeviceId != 0 && h != kGuarded) out.push_back(h);
  return out;
}

// An entry naming an array, a disk of drives 3-7, or nothing.
void SomeEntry(fuzz::Reader& in, CommandBlock& b, size_t at) {
  const uint8_t pick = in.U8();
  const std::vector<uint32_t> arrays = OtherArrays();
  if (pick % 3 == 0 && !arrays.empty()) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[arrays[in.U8() % arrays.size()]];
    Entry(b, at, d->Key.DeviceId, d->Key.DeviceHandle, d->Key.SubId);
  } else if (pick % 3 == 1) {
    const uint32_t drive = 3 + in.U8() % (kDisks - 2);
    if (const TV_CorePhysicalDevice* disk = store::DiskRecord(drive))
      Entry(b, at, disk->DeviceId, disk->DeviceHandle, disk->SubId);
    else
      Entry(b, at, store::DiskDeviceKey(drive).DeviceId, 0, 0);
  } else {
    Entry(b, at, in.U8() % 4 ? 0 : in.U64(), static_cast<uint16_t>(in.U8()), 0);
  }
}

void Drives(fuzz::Reader& in, CommandBlock& b, size_t at, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t drive = 3 + in.U8() % (kDisks - 2);
    if (const TV_CorePhysicalDevice* disk = store::DiskRecord(drive))
      Entry(b, at + 16 * i, disk->DeviceId, disk->DeviceHandle, disk->SubId);
  }
}

const uint32_t kManageCodes[] = {31900, 31901, 31902, 31903, 31904, 31905, 31906, 31907, 31908, 31909,
                                 31910, 31911, 31912, 31913, 31914, 31915, 31916, 31917};
const uint32_t kLevels[] = {TV_LEVEL_MIRRORED, TV_LEVEL_STRIPED, TV_LEVEL_VOLUME, TV_LEVEL_LEGACY, TV_LEVEL_RESERVED};

CommandBlock Build(fuzz::Reader& in, uint8_t kind) {
  const uint64_t generation = in.U8() % 16 ? TV_ConfigGenerationNumber : in.U8() % 2 ? TV_CONFIG_WILDCARD_GENERATION : in.U64();
  switch (kind % 14) {
    case 0: {  // create
      const uint32_t spans = 1 + in.U8() % 2, n = 1 + in.U8() % 4, spares = in.U8() % 3;
      const uint32_t count = spans * n + in.U8() % 2;
      CommandBlock b(TV_CMD_CREATE_DEVICE, generation, 32 + 152 + 16 * count);
      b.U32(32, kLevels[in.U8() % 5]).U32(36, count).U32(40, spares);
      const uint8_t policy = in.U8();
      b.U32(44, (policy & 1 ? TV_CACHE_READ : 0) | (policy & 2 ? TV_CACHE_WRITE_BACK : 0) |
                    (policy & 4 ? TV_POLICY_DISK_CACHE_DEFAULT : 0) | (policy & 8 ? 1u << (in.U8() % 32) : 0));
      const uint8_t flags = in.U8();
      b.U32(48, (flags & 1 ? TV_CREATE_NO_TASK : 0) | (flags & 2 ? TV_CREATE_NO_ZERO : 0) |
                    (flags & 4 ? TV_CREATE_ZERO_TASK : 0) | (flags & 8 ? TV_CREATE_SIZE_QUERY : 0));
      b.U64(52, 8 + in.U8() % 64).U32(68, spans).U32(72, n).U32(84, 1 + in.U8() % 99);
      Drives(in, b, 32 + 88, spares);
      Drives(in, b, 32 + 152, count);
      return b;
    }
    case 1: {  // delete
      const uint32_t count = in.U8() % 4;
      CommandBlock b(TV_CMD_DELETE_DEVICE, generation, 32 + 8 + 16 * count);
      b.U32(36, count);
      for (uint32_t i = 0; i < count; i++) SomeEntry(in, b, 40 + 16 * i);
      return b;
    }
    case 2: {  // device management
      const uint32_t disks = in.U8() % 3;
      CommandBlock b(TV_CMD_MANAGE_DEVICE, generation, 32 + 60 + 16 * disks);
      b.U32(32, kManageCodes[in.U8() % (sizeof kManageCodes / sizeof kManageCodes[0])]);
      SomeEntry(in, b, 36);
      b.U32(52, disks).U32(56, in.U8() % 2 ? in.U8() : in.U32());
      Drives(in, b, 92, disks);
      return b;
    }
    case 3: {  // task control: pause, resume or remove, now and then an unknown subcode
      const uint32_t count = in.U8() % 3;
      const uint8_t op = in.U8();
      CommandBlock b(34, generation, 44 + 16 * count);
      b.U32(32, op < 0xF0 ? 0x6000 + op % 3 : op).U32(40, count);
      for (uint32_t i = 0; i < count; i++) SomeEntry(in, b, 44 + 16 * i);
      return b;
    }
    case 4: {  // physical device management
      const uint32_t count = in.U8() % 3;
      static const uint32_t kSubcodes[] = {0x4000, 0x4001, 0x4022, 0x401B, 0x401C, 0x4010, 0x4011, 0x4012};
      CommandBlock b(TV_CMD_MANAGE_PHYSICAL_DEVICE, generation, 1024);
      b.U32(32, kSubcodes[in.U8() % 8]).U32(36, count);
      Drives(in, b, 40, count);
      return b;
    }
    case 5: {  // split, swap, online copy
      static const int32_t kCommands[] = {TV_CMD_SPLIT_MIRROR, 40, TV_CMD_TRANSFORM_DEVICE_ONLINE, 17};
      CommandBlock b(kCommands[in.U8() % 4], generation);
      SomeEntry(in, b, 32);
      SomeEntry(in, b, 48);
      b.U32(84, 50);
      return b;
    }
    case 6: {  // restore one of the last generations that hold the guarded mirror, now and then 0 or 1
      const uint8_t back = in.U8();
      const uint64_t stepsBack = 1 + back % 8;
      const uint64_t wanted = TV_ConfigGenerationNumber > stepsBack ? TV_ConfigGenerationNumber - stepsBack : 0;
      CommandBlock b(TV_CMD_RESTORE_PREVIOUS_CONFIG, generation);
      b.U32(32, static_cast<uint32_t>(back >= 0xF0 ? back % 2 : wanted < g_guardedSince ? g_guardedSince : wanted));
      return b;
    }
    case 7: return CommandBlock(TV_CMD_RESCAN, generation);
    case 8: return CommandBlock(TV_CMD_QUIESCE, generation);
    case 9: return CommandBlock(TV_CMD_UPDATE_CONFIG, generation);
    case 10: {  // device-list initialisation: a clean disk (type 0) or an initialised one (type 1)
      const uint32_t count = in.U8() % 3;
      const uint8_t type = in.U8();
      CommandBlock b(TV_CMD_INITIALIZE_DEVICE_LIST, generation);
      b.U32(36, count).U32(40, type < 0xF0 ? type % 2 : type);
      Drives(in, b, 44, count);
      return b;
    }
    case 11: {  // transform
      CommandBlock b(TV_CMD_TRANSFORM_DEVICE, generation, 1024);
      SomeEntry(in, b, 32);
      b.U32(48, kLevels[in.U8() % 3]).U32(52, 1).U32(56, 1 + in.U8() % 3);
      Drives(in, b, 32 + 152, 3);
      return b;
    }
    default: {  // any command of the table, its parameters from the input
      static const int32_t kAny[] = {5, 6, 15, 16, 18, 19, 20, 21, 22, 23, 28, 39, 43, 45, 46, 47, 48, 99};
      CommandBlock b(kAny[in.U8() % (sizeof kAny / sizeof kAny[0])], generation);
      for (size_t at = 32; at < 96; at += 4) b.U32(at, in.U8() % 4 ? in.U8() : in.U32());
      return b;
    }
  }
}

// ---- Checks -----------------------------------------------------------------------------------

// A disk that is away, or failed and answering nothing, is no array's until it comes back, and
// the read that finds it again leaves it to one: only the regions of online disks are checked, and
// every pulled disk is put back at the end for a last check.
bool Present(uint64_t id) {
  uint32_t walked = 0;
  for (const TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && walked < TV_PhysicalDeviceList.Count;
       disk = disk->Next, walked++)
    if (disk->DeviceId == id) return disk->State == TV_PHYS_ONLINE || disk->State == TV_PHYS_SMART_ERROR;
  return false;
}

void CheckRegions() {
  struct Held {
    uint64_t disk, start, end;
    uint32_t handle, level;
  };
  std::vector<Held> held;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (!d) continue;
    for (const TV_CoreLogicalElement& x : ElementsOf(d)) {
      if (x.Key.DeviceId == 0 || x.RegionSize == 0 || !Present(x.Key.DeviceId)) continue;
      for (const Held& o : held)
        FUZZ_CHECK(o.handle == h || o.disk != x.Key.DeviceId || x.RegionStart >= o.end ||
                   o.start >= x.RegionStart + x.RegionSize)
            << "arrays " << o.handle << " (level " << o.level << ") and " << h << " (level " << d->Level
            << ") overlap on disk " << std::hex << x.Key.DeviceId << std::dec << ": " << o.start << "+"
            << (o.end - o.start) << " and " << x.RegionStart << "+" << x.RegionSize << " (flags " << std::hex
            << x.Flags << ")";
      held.push_back({x.Key.DeviceId, x.RegionStart, x.RegionStart + x.RegionSize, h, d->Level});
    }
  }
}

void CheckGuarded(Stack& s, const char* when) {
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[kGuarded];
  FUZZ_CHECK(d && d->Key.DeviceId == s.guardedId) << when << ": the guarded mirror left its handle";
  const std::vector<TV_CoreLogicalElement> now = ElementsOf(d);
  FUZZ_CHECK(now.size() == s.guardedElements.size()) << when << ": the guarded mirror changed its layout";
  for (size_t i = 0; i < now.size(); i++)
    FUZZ_CHECK(now[i].Key.DeviceId == s.guardedElements[i].Key.DeviceId &&
               now[i].RegionStart == s.guardedElements[i].RegionStart &&
               now[i].RegionSize == s.guardedElements[i].RegionSize && now[i].Flags == s.guardedElements[i].Flags)
        << when << ": element " << i << " of the guarded mirror changed (flags " << std::hex << now[i].Flags << ")";
  FUZZ_CHECK(d->State == TV_LD_NORMAL) << when << ": the guarded mirror is in state " << d->State;
  s.rig->host().Rescan("hba0");
  const host::Lun* lun = s.rig->ArrayLun(kGuarded);
  FUZZ_CHECK(lun) << when << ": the guarded mirror is not presented";
  std::vector<uint8_t> back(s.pattern.size());
  const host::Result r = s.rig->host().Read(*lun, 0, kGuardSectors, back.data());
  FUZZ_CHECK(r.ok()) << when << ": the guarded read ended with SRB status 0x" << std::hex << int{r.srb_status};
  FUZZ_CHECK(back == s.pattern) << when << ": the guarded mirror reads back other data";
}

void CheckIdle(Stack& s, const char* when) {
  FUZZ_CHECK(s.rig->loop().RunUntil([] { return pConfigWriteLockOwner == nullptr; },
                                    kern::RunLimits{20'000'000, 120'000'000}))
      << when << ": the configuration write lock stays held (lock code " << pConfigWriteLockOwner->lockCode << ")";
}

// NV_FUZZ_TRACE set: each command's status and the arrays after it, for reading a replay.
bool Tracing() {
  static const bool on = getenv("NV_FUZZ_TRACE") != nullptr;
  return on;
}

void ShowArrays() {
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[h];
    if (!d) continue;
    fprintf(stderr, "  array %u level %u state %u task %u/%u:", h, d->Level, d->State, d->TaskKind, d->TaskStatus);
    for (const TV_CoreLogicalElement& x : ElementsOf(d))
      fprintf(stderr, " [%llx %u %llu+%llu f%x]", static_cast<unsigned long long>(x.Key.DeviceId), x.Key.DeviceHandle,
              static_cast<unsigned long long>(x.RegionStart), static_cast<unsigned long long>(x.RegionSize), x.Flags);
    fprintf(stderr, "\n");
  }
  uint32_t walked = 0;
  for (const TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead; disk && walked < TV_PhysicalDeviceList.Count;
       disk = disk->Next, walked++)
    fprintf(stderr, "  disk %llx handle %u type %x state %x marks %x\n", static_cast<unsigned long long>(disk->DeviceId),
            disk->DeviceHandle, disk->Type, disk->State, disk->Marks);
}

void RunManagement(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  std::unique_ptr<Stack> s = Boot();
  for (size_t step = 0; step < kMaxSteps && !in.empty(); step++) {
    const uint8_t kind = in.U8();
    if (kind >= 0xF0) {  // a disk of drives 3-7 fails, is pulled or comes back; time passes; a restart
      const uint32_t drive = 3 + in.U8() % (kDisks - 2);
      if (Tracing()) fprintf(stderr, "step %zu: disk step %02x on drive %u\n", step, kind, drive);
      switch (kind & 3) {
        case 0: s->rig->Disk(drive).SetFailed(true); break;
        case 1:
          if (!s->pulled[drive]) s->pulled[drive] = s->Hba().RemoveDisk(drive - 1);
          break;
        case 2:
          if (s->pulled[drive]) s->pulled[drive] = !s->Hba().InsertDisk(drive - 1);
          break;
        default: {
          const uint8_t pick = in.U8();
          if (kind & 4) {  // a host write to another array, so that its members' faults are met
            const uint8_t lba = in.U8();
            const std::vector<uint32_t> arrays = OtherArrays();
            if (arrays.empty()) break;
            s->rig->host().Rescan("hba0");
            if (const host::Lun* lun = s->rig->ArrayLun(arrays[pick % arrays.size()])) {
              std::vector<uint8_t> data(16 * lun->sector_size, kind);
              const host::Result r = s->rig->host().Write(*lun, lba % 64, 16, data.data());
              if (Tracing())
                fprintf(stderr, "  host write to array %u: SRB status 0x%x at %llu us\n", arrays[pick % arrays.size()],
                        r.srb_status, static_cast<unsigned long long>(s->rig->loop().Now()));
            }
            break;
          }
          if (kind & 8) {  // an orderly stop and a start over the same disks
            s->client.reset();
            FUZZ_CHECK(s->rig->RestartServer(iotest::Rig::Restart::kStop)) << "step " << step << ": the restart failed";
            s->client = std::make_unique<host::ManagementClient>(s->rig->host(), "hba0");
            // The start sets the elements' flags of its own: the guarded mirror keeps its disks and regions.
            const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[kGuarded];
            FUZZ_CHECK(d && d->Key.DeviceId == s->guardedId) << "step " << step << ": the guarded mirror left its handle";
            std::vector<TV_CoreLogicalElement> now = ElementsOf(d);
            FUZZ_CHECK(now.size() == s->guardedElements.size()) << "step " << step << ": the guarded mirror changed";
            for (size_t i = 0; i < now.size(); i++) {
              FUZZ_CHECK(now[i].Key.DeviceId == s->guardedElements[i].Key.DeviceId &&
                         now[i].RegionStart == s->guardedElements[i].RegionStart &&
                         now[i].RegionSize == s->guardedElements[i].RegionSize)
                  << "step " << step << ": element " << i << " of the guarded mirror changed at the start";
              s->guardedElements[i].Flags = now[i].Flags;
            }
            break;
          }
          s->rig->loop().RunFor(kern::Micros{1000} * (1 + pick) * 100);
          break;
        }
      }
      continue;
    }
    CommandBlock b = Build(in, kind);
    const uint32_t edits = kind & 0x80 ? 1 + in.U8() % 4 : 0;
    for (uint32_t e = 0; e < edits; e++) b.bytes[in.U16() % b.bytes.size()] = in.U8();
    int32_t command;
    memcpy(&command, b.bytes.data(), sizeof command);
    bool completed = false;
    const uint32_t status = s->Run(b, &completed);
    FUZZ_CHECK(completed) << "step " << step << ": write " << command << " never completed";
    if (Tracing()) {
      fprintf(stderr, "step %zu: write %d -> %u (generation %llu)\n", step, command, status,
              static_cast<unsigned long long>(TV_ConfigGenerationNumber));
      ShowArrays();
    }
    CheckIdle(*s, "after a step");
    CheckRegions();
  }
  s->rig->loop().RunFor(kern::Micros{5'000'000});
  CheckIdle(*s, "at the end");
  CheckRegions();
  // Every disk back, a failed one mended and pulled first: the bus change's read gives each to
  // one array, so from then on no two arrays may hold one region, whatever disk it is on.
  bool back = false;
  for (uint32_t drive = 3; drive <= kDisks; drive++) {
    if (!s->rig->Disk(drive).failed()) continue;
    s->rig->Disk(drive).SetFailed(false);
    if (!s->pulled[drive]) s->pulled[drive] = s->Hba().RemoveDisk(drive - 1);
  }
  s->rig->loop().RunFor(kern::Micros{2'000'000});
  for (uint32_t drive = 3; drive <= kDisks; drive++)
    if (s->pulled[drive]) back = s->Hba().InsertDisk(drive - 1) || back, s->pulled[drive] = false;
  if (back && Tracing()) fprintf(stderr, "every disk back at %llu us\n", static_cast<unsigned long long>(s->rig->loop().Now()));
  // A pulled disk pauses the adapter for the port-change wait and the rescan after it, some
  // seconds: only a pause that outlasts a minute stays.
  FUZZ_CHECK(s->rig->loop().RunUntil([] { return !TV_AdapterPaused; }, kern::RunLimits{20'000'000, 60'000'000}))
      << "the adapter stays paused";
  if (back) {
    s->rig->loop().RunFor(kern::Micros{5'000'000});
    FUZZ_CHECK(s->rig->loop().RunUntil([] { return !TV_AdapterPaused; }, kern::RunLimits{20'000'000, 60'000'000}))
        << "the adapter stays paused with every disk back";
    CheckIdle(*s, "with every disk back");
    if (Tracing()) ShowArrays();
    CheckRegions();
  }
  CheckGuarded(*s, "at the end");
}

std::string Step(uint8_t kind, std::initializer_list<uint8_t> bytes) {
  std::string out(1, static_cast<char>(kind));
  for (uint8_t b : bytes) out += static_cast<char>(b);
  return out;
}

// ---- Sequences around a degraded array --------------------------------------------------------------

// The biased mode: the input steers a sequence of the steps above that first makes a redundant
// array over drives 3-7 (a mirror, a RAID10, a RAID5 of three or four) and degrades it (a member
// failed or pulled, a host write that meets it), then leans on what met such arrays badly: deletes
// naming the array with its missing member's disk in the list, and restore, rescan and task control
// around it, with members put back, failed, pulled or initialised between them, and restarts.
std::string DegradedSequence(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  // Every read of the input is a statement of its own, so that the order of the reads is fixed.
  const uint8_t shape = in.U8() % 4;
  const bool parity = shape >= 2;
  const uint32_t spans = shape == 1 ? 2 : 1, n = parity ? 1 + shape : 2, count = spans * n;
  const uint8_t first = in.U8() % (kDisks - 2);
  std::vector<uint8_t> members;  // drive bytes of the steps: drive 3 + byte
  for (uint32_t i = 0; i < count; i++) members.push_back(static_cast<uint8_t>((first + i) % (kDisks - 2)));
  // The bytes of a create step: policy bits 1 read cache, 2 write-back; flag bit 1 no task.
  const uint8_t policy = in.U8() & 3;
  const uint8_t flags = in.U8() % 4 == 0 ? 0 : 1;  // sometimes with its initialisation
  std::string out = Step(0, {1, static_cast<uint8_t>(spans - 1), static_cast<uint8_t>(n - 1), 0, 0,
                             static_cast<uint8_t>(parity ? 1 : 0), policy, flags, 20, 50});
  for (uint8_t m : members) out += static_cast<char>(m);
  auto member = [&] { return members[in.U8() % members.size()]; };
  // A member failed or pulled, and a host write to the array that meets it.
  auto lose = [&](uint8_t drive) {
    const uint8_t how = in.U8() & 1 ? 0xF1 : 0xF0;
    const uint8_t lba = in.U8();
    return Step(how, {drive}) + Step(0xF7, {0, 0, lba});
  };
  const uint8_t lost = member();
  out += lose(lost) + Step(0xF3, {0, 20});
  auto entryOfArray = [&] { return std::string{0, static_cast<char>(in.U8() % 2)}; };
  auto entryOfDisk = [](uint8_t drive) { return std::string{1, static_cast<char>(drive)}; };
  for (size_t step = 0; step < kMaxSteps - 3 && !in.empty(); step++) {
    const uint8_t choice = in.U8() % 14;
    switch (choice) {
      case 0:
      case 1: {  // delete: the array, its missing member's disk, and maybe one more entry
        const uint8_t more = in.U8() % 2;
        std::string b = Step(1, {1, static_cast<uint8_t>(2 + more)});
        b += entryOfArray();
        b += entryOfDisk(lost);
        if (more) b += in.U8() % 2 ? entryOfDisk(member()) : entryOfArray();
        out += choice == 1 ? b + b : b;  // twice, as a management application retries it
        break;
      }
      case 2: {  // restore
        const uint8_t which = in.U8() % 2;
        out += Step(6, {1, which});
        break;
      }
      case 3: out += Step(7, {1}); break;  // rescan
      case 4: {  // task control naming the array and a member's disk
        const uint8_t op = in.U8() % 8;
        out += Step(3, {1, 2, op});
        out += entryOfArray();
        out += entryOfDisk(in.U8() % 2 ? lost : member());
        break;
      }
      case 5: out += Step(0xF2, {lost}); break;  // the lost member back
      case 6: out += lose(member()); break;
      case 7: {  // time passes
        const uint8_t tenths = in.U8();
        out += Step(0xF3, {0, tenths});
        break;
      }
      case 8: {  // a host write to one of the arrays the commands may name
        const uint8_t array = in.U8() % 2;
        const uint8_t lba = in.U8();
        out += Step(0xF7, {0, array, lba});
        break;
      }
      case 9: {  // a member initialised (it leaves the array), clean or as an initialised disk
        const uint8_t type = in.U8() % 2;
        out += Step(10, {1, 1, type, member()});
        break;
      }
      case 10: out += Step(0xFB, {0, 0}); break;  // an orderly stop and a start
      case 11: {  // restore one of the older generations
        const uint8_t back = in.U8() % 8;
        out += Step(6, {1, back});
        break;
      }
      case 12: {  // a drive made a spare of the array (31906) or a global one (31908), a rebuild to come
        const uint8_t code = in.U8() % 2 ? 6 : 8;
        const uint8_t array = in.U8() % 2, drive = in.U8();
        out += Step(2, {1, 1, code, 0, array, 1, 0, drive});
        break;
      }
      default: {  // any step, its bytes from the input
        const std::vector<uint8_t> bytes = in.Bytes(1 + in.U8() % 16);
        out.append(bytes.begin(), bytes.end());
        break;
      }
    }
  }
  return out;
}

void RunDegraded(const uint8_t* data, size_t size) {
  const std::string steps = DegradedSequence(data, size);
  if (Tracing()) {
    fprintf(stderr, "steps:");
    for (unsigned char c : steps) fprintf(stderr, " %u", c);
    fprintf(stderr, "\n");
  }
  RunManagement(reinterpret_cast<const uint8_t*>(steps.data()), steps.size());
}

NV_FUZZ_TARGET(management, RunManagement,
               {"",
                // a mirror over drives 3 and 4, then deleted
                Step(0, {1, 0, 1, 2, 0, 0, 1, 0, 20, 50, 0, 1}) + Step(1, {1, 1, 0, 0}),
                // a delete naming nothing, then a quiesce
                Step(1, {1, 1, 2, 0, 9}) + Step(8, {1}),
                // a create whose policy carries an unknown bit, then a command the table accepts
                Step(0, {1, 0, 1, 0, 8, 16, 1, 20, 50, 0, 1}) + Step(13, {1, 1}),
                // a RAID5 over drives 3-5, drive 4 pulled, the RAID5 deleted
                Step(0, {1, 0, 2, 0, 0, 1, 1, 20, 50, 0, 1, 2}) + Step(0xF1, {1}) + Step(0xF7, {0, 0}) + Step(0xF3, {20}) +
                    Step(1, {1, 1, 0, 0}),
                // a mirror, a member pulled and put back, restore, rescan, task control
                Step(0, {1, 0, 1, 0, 0, 0, 1, 20, 50, 0, 1}) + Step(0xF1, {0}) + Step(0xF7, {0, 0}) + Step(0xF3, {20}) + Step(0xF2, {0}) +
                    Step(6, {1, 0}) + Step(7, {1}) + Step(3, {1, 1, 1, 0, 0}),
                // a RAID5 over drives 3-5 whose drive 4 fails under a write, deleted twice
                Step(0, {1, 0, 2, 0, 0, 1, 1, 20, 50, 0, 1, 2}) + Step(0xF0, {1}) + Step(0xF7, {0, 0}) + Step(0xF3, {20}) +
                    Step(1, {1, 1, 0, 0}) + Step(1, {1, 1, 0, 0}),
                // a degraded mirror (a member pulled under a write), then a delete naming it and the pulled disk
                Step(0, {1, 0, 1, 0, 0, 0, 1, 20, 50, 0, 1}) + Step(0xF1, {0}) + Step(0xF7, {0, 0}) + Step(0xF3, {20}) +
                    Step(1, {1, 2, 0, 0, 1, 0}) + Step(1, {1, 2, 0, 0, 1, 0}),
                // a degraded mirror, its member back, restore, rescan, task control, then a delete of all
                Step(0, {1, 0, 1, 0, 0, 0, 1, 20, 50, 0, 1}) + Step(0xF0, {0}) + Step(0xF7, {0, 0}) + Step(0xF3, {20}) +
                    Step(6, {1, 1}) + Step(7, {1}) + Step(3, {1, 2, 1, 0, 0}) + Step(1, {1, 3, 0, 0, 1, 0, 0, 0}),
                // a Check whose key has the guarded mirror's handle and no id (the mirror was checked)
                Step(0x48, {0xff, 0xa1, 0x4c, 0x00, 0x01}),
                // a member disk deleted, then a delete refused for a count past its block (the adapter stayed paused)
                Step(0, {1, 1, 0x34, 1, 2, 0xf0, 1, 0xf7, 0, 0, 0xf3, 0x14, 1, 1}) + Step(1, {0, 0x9b, 1, 1}) +
                    Step(1, {0, 0, 0x1d, 0xde, 0xff}),
                // a mirror over drives 3 and 4 whose drive 4 is initialised, the packet before that
                // restored, a restart (drive 4 presented as a Legacy array beside the mirror's element)
                Step(0, {1, 0, 1, 0, 0, 0, 0, 1, 20, 50, 0, 1}) + Step(7, {1}) + Step(10, {1, 1, 1, 1}) +
                    Step(6, {1, 1}) + Step(0xFB, {0, 0}),
                // a Legacy layout of two spans over drives 3 and 4 (it mapped past its first
                // element), drive 4 initialised, a rescan
                Step(0, {1, 1, 0, 0, 0, 3, 0, 1, 20, 50, 0, 1}) + Step(10, {1, 1, 1, 1}) + Step(7, {1}),
                // a restart, drives 7 and 5 pulled, a host write to drive 7's Legacy array that reaches
                // its port before the removal is seen; both back at the end (the killed port ran it)
                Step(0xFB, {0, 0}) + Step(0xF1, {4}) + Step(0xF1, {2}) + Step(0xF7, {0, 0, 0})},
               {});

NV_FUZZ_TARGET(management_degraded, RunDegraded,
               {// a mirror, a member pulled, the delete of it and the pulled disk, twice; a rescan; again
                std::string{0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 3, 1, 0, 0},
                // a RAID5 of three, a member failed, restore, rescan, task control, the member back
                std::string{2, 1, 0, 1, 1, 0, 9, 2, 1, 3, 4, 5, 0, 0, 5, 0},
                // a RAID5 of four with write-back, a member pulled, deletes between rescans and time
                std::string{3, 0, 2, 1, 0, 1, 3, 0, 1, 0, 3, 7, 30, 1, 1, 0, 1},
                // a RAID10 with its initialisation, a member failed, task control, restore, a delete
                std::string{1, 0, 0, 0, 2, 0, 7, 9, 4, 1, 1, 0, 2, 1, 0, 1, 1, 0}},
               {});

}  // namespace
