// Helpers of the tests of the configuration on member disks: a rig of 1 GiB SATA disks with write
// caches on, members made and arrays laid out in the model on the rig's core, the reading steps
// run in order, a power cut with a restart, views of the installed arrays to compare, and on-disk
// images built with the independent record encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config_rig.h"
#include "fixtures/records.h"
#include "tv/config_store.h"

namespace store {

namespace rec = fixtures::records;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kControllerId = 0;  // the rig's, read from the services record

iotest::RigOptions Options(unsigned disks, uint32_t sector = 512);

// The start sequence presents each blank disk as a Legacy array; the tests of the store build
// their own arrays on a core that holds none.
void DropLegacyArrays(iotest::Rig& rig);

// The rig without a host: the core is up once the first bus change was reported.
struct StoreRig : iotest::Rig {
  explicit StoreRig(const iotest::RigOptions& options) : Rig(options) {
    WaitForBusChange();
    DropLegacyArrays(*this);
  }
};

// Runs a core routine on a fresh IOC (device key, flags) and the loop until it calls back.
uint32_t Call(iotest::Rig& rig, void (*entry)(TV_IOC*), uint64_t deviceKey = 0, uint32_t flags = 0);
// Starts a core routine on an IOC that is never given back (for runs a power cut ends); the
// returned count rises when it calls back.
const int* Start(iotest::Rig& rig, void (*entry)(TV_IOC*), uint32_t flags = 0);
// Hands a task request for array 1 to the task start as management would (kind 258: `code` names
// the task); the start's status.
uint32_t StartTask(iotest::Rig& rig, uint32_t code, uint16_t kind, uint32_t flags2 = 0);
uint64_t KeyOf(uint32_t drive);  // the device key word of drive n on bus 1
TV_CorePhysicalDevice* DiskRecord(uint32_t drive);
// Drive n's key as a host entry names it; a made-up key when the drive has no record.
TV_DeviceKey DiskDeviceKey(uint32_t drive);

// Scans the bus, then makes the drives members.
void MakeMembers(iotest::Rig& rig, const std::vector<uint32_t>& drives);
// Anchor, boot record and configuration read, in the order the sequences run them.
void ReadAll(iotest::Rig& rig);
// Drops the disks' caches and starts the server again: the start sequence reads the
// configuration (and commits it again); the Legacy arrays of blank disks are dropped. The
// persistent memory (cache image, logging area, event log, configuration copy) is kept, as the
// platform keeps it; a cold start loses it too.
void PowerCutAndRestart(iotest::Rig& rig, bool coldStart = false);
// The two halves: what the media hold after the cut can be looked at in between.
void PowerCut(iotest::Rig& rig);
void StartAgain(iotest::Rig& rig, bool coldStart = false);

// An array laid out in the model: each element's region starts `offsetMiB` into the user area,
// its data 10 MiB later, `shareMiB` of data per element.
struct Plan {
  uint32_t handle = 1;
  uint32_t level = 7158;
  uint32_t spans = 1, perSpan = 1;
  std::vector<uint32_t> drives;  // span by span
  uint64_t offsetMiB = 0;
  uint64_t shareMiB = 64;
  uint64_t id = 0;  // 0: 0xA000 + handle
};
TV_CoreLogicalDevice* Install(iotest::Rig& rig, const Plan& plan);

// What a test compares of an installed array.
struct ElementView {
  uint64_t id;
  uint16_t handle, subId;
  uint64_t regionStart, regionSize, dataStart, dataSize;
  uint32_t flags;
  bool operator==(const ElementView&) const = default;
};
struct ArrayView {
  uint64_t id;
  uint32_t handle, level, spans, perSpan, state;
  uint64_t capacity;
  std::vector<ElementView> elements;
  bool operator==(const ArrayView&) const = default;
};
std::vector<ArrayView> Arrays();
std::string Describe(const std::vector<ArrayView>& arrays);

// Watches the drive commands (opcode 29) sent to bus 1: drive and subcommand of each; with
// `failFlushOf` set, that disk fails the moment a cache flush for it is sent.
struct DriveCommandTap {
  explicit DriveCommandTap(iotest::Rig& rig, uint32_t failFlushOf = 0);
  ~DriveCommandTap();
  struct Command {
    uint32_t drive, subcommand;
    bool operator==(const Command&) const = default;
  };
  std::vector<Command> seen;
  iotest::Rig& rig;
  uint32_t failFlushOf;
  TV_IocCallback next;
};

// Records the management writes every bus's management device takes while it lives: the bus
// (1-based), the opcode and the first 1024 bytes of the block.
struct ManagementTap {
  ManagementTap();
  ~ManagementTap();
  struct Block {
    uint32_t bus, opcode;
    std::vector<uint8_t> bytes;
  };
  std::vector<Block> seen;
  std::vector<TV_IocCallback> next;
};

// Takes every block of the core's heap while it lives: allocations fail.
struct HeapExhausted {
  explicit HeapExhausted(iotest::Rig& rig);
  ~HeapExhausted();
  iotest::Rig& rig;
  std::vector<void*> blocks;
};

// The disk's sectors as the media holds them (cache included).
std::vector<uint8_t> Peek(iotest::Rig& rig, uint32_t drive, uint64_t lba, uint64_t count = 1);
void Poke(iotest::Rig& rig, uint32_t drive, uint64_t lba, const std::vector<uint8_t>& bytes);
uint32_t SectorOf(iotest::Rig& rig, uint32_t drive);

// The element records of an array record in the independent form, for images built by hand.
rec::Array ArrayRecord(const Plan& plan, const std::vector<uint64_t>& diskIds, uint32_t sector,
                       const std::vector<uint16_t>& handles);
// A member image: boot record, anchor, commit record naming a packet written to the ring start.
using Image = rec::MemberImage;
void WriteImage(iotest::Rig& rig, uint32_t drive, const Image& image);
// A packet of disk records for the ids and the given array records.
std::vector<uint8_t> Packet(uint64_t hostId, uint64_t generation, const std::vector<uint64_t>& diskIds,
                            const std::vector<rec::Array>& arrays, uint32_t sector);

}  // namespace store
