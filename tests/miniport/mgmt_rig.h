// The rig of the management command tests: SATA member disks, the host and a management client on
// the configuration device, the driver's status of a write, host device entries of disks and
// arrays laid into command blocks, and a poll of the driver's state while a command runs.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "fixtures/management_client.h"
#include "kernel/loop.h"
#include "store_rig.h"
#include "tv/management.h"

namespace mgmt {

using fixtures::CommandBlock;

inline void Entry(CommandBlock& block, size_t at, uint64_t id, uint16_t handle, uint16_t subId) {
  block.U64(at, id).U16(at + 8, handle).U16(at + 10, subId);
}

inline void DiskEntry(CommandBlock& block, size_t at, uint32_t drive) {
  const TV_CorePhysicalDevice* disk = store::DiskRecord(drive);
  Entry(block, at, disk->DeviceId, disk->DeviceHandle, disk->SubId);
}

inline void ArrayEntry(CommandBlock& block, size_t at, uint32_t handle) {
  const TV_CoreLogicalDevice* d = TV_CoreLogicalDeviceTable[handle];
  Entry(block, at, d->Key.DeviceId, d->Key.DeviceHandle, d->Key.SubId);
}

// Runs `sample` on the loop every `everyUs` of virtual time while it lives: a watch on the
// driver's state, or a host request sent at the right moment, while a command runs.
class Poll {
 public:
  Poll(kern::EventLoop& loop, kern::Micros everyUs, std::function<void()> sample)
      : loop_(loop), every_(everyUs), sample_(std::move(sample)) {
    Arm();
  }
  ~Poll() { *alive_ = false; }
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;

 private:
  void Arm() {
    loop_.Schedule(every_, [this, alive = alive_] {
      if (!*alive) return;
      sample_();
      Arm();
    }, kern::kAnyProcessor, 0, "test poll");
  }
  kern::EventLoop& loop_;
  kern::Micros every_;
  std::function<void()> sample_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct MgmtRig {
  MgmtRig(unsigned disks, uint32_t sector) : rig(store::Options(disks, sector)) {
    std::vector<uint32_t> drives;
    for (uint32_t d = 1; d <= disks; d++) drives.push_back(d);
    store::MakeMembers(rig, drives);
    rig.CreateHost();
    client = std::make_unique<fixtures::ManagementClient>(rig.host(), "hba0");
  }
  // The driver's status of a write: a success leaves the ring entry of the generation as an
  // earlier failure left it, so only a failure is read back.
  uint32_t Run(const CommandBlock& b) {
    uint64_t generation;
    memcpy(&generation, b.bytes.data() + 8, sizeof generation);
    return client->Write(b).ok() ? TV_STATUS_SUCCESS : client->WriteStatus(generation);
  }
  CommandBlock Block(int32_t command, size_t bytes = 512) {
    return CommandBlock(command, TV_ConfigGenerationNumber, bytes);
  }
  // A one-span array of the level over the drives (write 2) with the spares and the create flags;
  // its Create task, when it has one, at the slowest pace.
  uint32_t Create(uint32_t level, std::vector<uint32_t> drives, std::vector<uint32_t> spares, uint64_t sizeMiB,
                  uint32_t flags = 0) {
    constexpr size_t kParameters = 32;
    CommandBlock b = Block(TV_CMD_CREATE_DEVICE, kParameters + 152 + 16 * drives.size());
    b.U32(32, level).U32(36, static_cast<uint32_t>(drives.size())).U32(40, static_cast<uint32_t>(spares.size()));
    b.U32(48, flags).U64(52, sizeMiB).U32(68, 1).U32(72, static_cast<uint32_t>(drives.size())).U32(84, 99);
    for (size_t i = 0; i < spares.size(); i++) DiskEntry(b, kParameters + 88 + 16 * i, spares[i]);
    for (size_t i = 0; i < drives.size(); i++) DiskEntry(b, kParameters + 152 + 16 * i, drives[i]);
    return Run(b);
  }
  // A 1xN RAID5 over the drives with its Create task at the slowest pace and the spares.
  uint32_t CreateRaid5(std::vector<uint32_t> drives, std::vector<uint32_t> spares, uint64_t sizeMiB) {
    return Create(TV_LEVEL_STRIPED, std::move(drives), std::move(spares), sizeMiB);
  }
  // Write 35: the array at `source` is copied whole onto the one at `target`, the link kept.
  uint32_t CopyLink(uint32_t source, uint32_t target) {
    CommandBlock b = Block(TV_CMD_TRANSFORM_DEVICE_ONLINE);
    b.U64(32, TV_CoreLogicalDeviceTable[source]->Key.DeviceId).U64(48, TV_CoreLogicalDeviceTable[target]->Key.DeviceId);
    b.U32(84, 50);
    return Run(b);
  }
  store::StoreRig rig;
  std::unique_ptr<fixtures::ManagementClient> client;
};

}  // namespace mgmt
