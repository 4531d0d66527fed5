// Parity arrays on the test bus for the parity machines' core tests: RAID5 and RAID50 arrays on
// both paths, the reference model of their member images, and what the bus saw per element.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "fixtures/parity_model.h"
#include "hw/common.h"
#include "io_fixture.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/malloc.h"
#include "tv/nvme_io.h"
#include "tv/nvme_pools.h"
#include "tv/statistics.h"
#include "tv/stripe_lock.h"

namespace tvtest {

// A member command: element, offset from the element's data start, sectors.
using Range = std::tuple<uint32_t, uint64_t, uint32_t>;

class ParityCoreTest : public IoTest {
 protected:
  // Room for the NVMe path's reserve of buffers and for arrays of many members.
  void StartCore() override { StartNVMeCore(host); }
  void SetUp() override {
    IoTest::SetUp();
    TV_Services->AlignedIoPolicy = 1;
  }

  TV_CoreLogicalDevice* Raid5(uint32_t handle, uint32_t members, uint32_t spans, bool is4K, bool nvme = false) {
    TV_CoreLogicalDevice* array = MakeBusArray(handle, TV_LEVEL_STRIPED, spans, members, is4K, 0x4000);
    if (nvme) {
      array->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(sizeof(TV_StripeLockTable)));
      memset(array->ParityWorkArea, 0, sizeof(TV_StripeLockTable));
      TV_DriverTable[handle].NVMeEntryDriver = TV_StartGenericIoNVMe;
      TV_DriverTable[handle].NVMeExitDriver = TV_ExitDriver;
    }
    return array;
  }
  // The members in the disk list: a write that missed a member ends after the drive-error commit,
  // which revalidates the array against that list (an array of unknown disks goes offline).
  void ListMembers(const TV_CoreLogicalDevice* array) {
    for (uint32_t s = 0; s < array->SpanCount; s++)
      for (uint32_t e = 0; e < array->ElementsPerSpan; e++) {
        const TV_DeviceKey& key = array->SpanTable[s][e].Key;
        AddDisk(key.DeviceId, key.DeviceHandle, key.SubId);
      }
  }
  static fixtures::ParityModel ModelOf(const TV_CoreLogicalDevice* array) {
    return fixtures::ParityModel({array->ElementsPerSpan, array->SpanCount, array->Is4K ? 4096u : 512u});
  }
  // Member sectors that differ from the model; members in `skip` (span x members + member) are
  // expected untouched (all zeros).
  uint32_t Mismatches(uint32_t handle, const fixtures::ParityModel& model, const std::vector<uint32_t>& skip = {}) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    const uint32_t bytes = model.layout().sectorBytes;
    std::vector<uint8_t> sector(bytes);
    uint32_t wrong = 0;
    for (const fixtures::MemberSector& at : model.Touched()) {
      const uint32_t element = at.span * array->ElementsPerSpan + at.member;
      Disk(handle, element)->Peek(array->SpanTable[at.span][at.member].DataStart + at.offset, 1, sector.data());
      std::vector<uint8_t> expected = model.Expected(at);
      if (std::find(skip.begin(), skip.end(), element) != skip.end()) expected.assign(bytes, 0);
      wrong += sector != expected;
    }
    return wrong;
  }
  // The drive handles of the array's elements, taken before a failure can change them.
  std::vector<uint16_t> Drives(uint32_t handle) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    std::vector<uint16_t> drives;
    for (uint32_t s = 0; s < array->SpanCount; s++)
      for (uint32_t e = 0; e < array->ElementsPerSpan; e++) drives.push_back(array->SpanTable[s][e].Key.DeviceHandle);
    return drives;
  }
  // Member writes per element since the log was cleared, and all reads.
  std::map<uint32_t, uint32_t> WritesPerElement(const std::vector<uint16_t>& drives) {
    std::map<uint32_t, uint32_t> writes;
    for (const fixtures::BusCommand& c : bus_.log())
      for (uint32_t k = 0; k < drives.size(); k++)
        if (drives[k] == c.handle && c.write) writes[k]++;
    return writes;
  }
  uint32_t Reads() {
    uint32_t reads = 0;
    for (const fixtures::BusCommand& c : bus_.log()) reads += !c.write;
    return reads;
  }
  void PerformNVMe(HostIo* io) {
    TV_PerformIoNVMe(io->ioc());
    RunLoop();
  }
  // A request run to its end: on the NVMe path with the reports its pieces made delivered.
  void Go(HostIo* io, bool nvme) {
    if (!nvme) return Perform(io);
    PerformNVMe(io);
    DeliverReports();
  }

  // The reads and the writes the bus saw since its log was cleared.
  std::set<Range> Seen(uint32_t handle, bool writes) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    const std::vector<uint16_t> drives = drives_.at(handle);
    std::set<Range> seen;
    for (const fixtures::BusCommand& c : bus_.log()) {
      if (c.write != writes) continue;
      for (uint32_t k = 0; k < drives.size(); k++) {
        if (drives[k] != c.handle) continue;
        const uint32_t span = k / array->ElementsPerSpan, e = k % array->ElementsPerSpan;
        seen.insert({k, c.lba - array->SpanTable[span][e].DataStart, c.sectors});
      }
    }
    return seen;
  }

  // An array whose first stripes hold the pattern of a full-stripe write, nothing of it cached.
  TV_CoreLogicalDevice* Filled(uint32_t handle, uint32_t members, uint32_t spans, bool is4K, bool nvme,
                               fixtures::ParityModel* model) {
    TV_CoreLogicalDevice* array = Raid5(handle, members, spans, is4K, nvme);
    drives_[handle] = Drives(handle);
    *model = ModelOf(array);
    const uint64_t W = model->layout().StripeSectors();
    const uint32_t stripes = 2 * spans;
    HostIo* fill = NewIo(handle, 0, (uint32_t)(stripes * W), TV_IOC_WRITE, 100 + handle);
    Go(fill, nvme);
    EXPECT_EQ(fill->status(), TV_STATUS_SUCCESS);
    model->Write(0, stripes * W, fill->data.get());
    Remember(0, stripes * W, fill->data.get(), model->layout().sectorBytes);
    while (TV_CleanLru.Entries) TV_EvictCleanTag();
    bus_.ClearLog();
    return array;
  }

  // A host write of the pattern of seed that must succeed; the model and the shadow follow it.
  HostIo* WriteChecked(uint32_t handle, uint64_t lba, uint32_t count, uint32_t seed, bool nvme,
                       fixtures::ParityModel* model) {
    HostIo* write = NewIo(handle, lba, count, TV_IOC_WRITE, seed);
    Go(write, nvme);
    EXPECT_EQ(write->completions, 1);
    EXPECT_EQ(write->status(), TV_STATUS_SUCCESS);
    model->Write(lba, count, write->data.get());
    Remember(lba, count, write->data.get(), model->layout().sectorBytes);
    return write;
  }

  // The array's contents as the host wrote them.
  void Remember(uint64_t lba, uint64_t sectors, const uint8_t* data, uint32_t bytes) {
    if (shadow_.size() < (lba + sectors) * bytes) shadow_.resize((lba + sectors) * bytes);
    memcpy(shadow_.data() + lba * bytes, data, sectors * bytes);
  }
  // Reads [lba, lba + sectors) back and compares it with what the host wrote.
  void ExpectReadBack(uint32_t handle, uint64_t lba, uint32_t sectors, bool nvme) {
    HostIo* read = NewIo(handle, lba, sectors, TV_IOC_READ);
    Go(read, nvme);
    ASSERT_EQ(read->status(), TV_STATUS_SUCCESS);
    const uint32_t bytes = SectorBytes(handle);
    EXPECT_EQ(memcmp(read->data.get(), shadow_.data() + lba * bytes, (size_t)sectors * bytes), 0);
  }
  // Member sectors that differ from the model, elements in `ignore` not looked at.
  uint32_t MismatchesExcept(uint32_t handle, const fixtures::ParityModel& model, const std::vector<uint32_t>& ignore) {
    const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
    std::vector<uint8_t> sector(model.layout().sectorBytes);
    uint32_t wrong = 0;
    for (const fixtures::MemberSector& at : model.Touched()) {
      const uint32_t element = at.span * array->ElementsPerSpan + at.member;
      if (std::find(ignore.begin(), ignore.end(), element) != ignore.end()) continue;
      Disk(handle, element)->Peek(array->SpanTable[at.span][at.member].DataStart + at.offset, 1, sector.data());
      wrong += sector != model.Expected(at);
    }
    return wrong;
  }
  // The array sectors named by the 1130 events since `from`, each followed by its 1052.
  std::vector<uint64_t> Rewritten(size_t from) {
    std::vector<uint64_t> lbas;
    for (size_t i = from; i < host.events.size(); i++) {
      if (host.events[i].code != TV_EVENT_BLOCK_REWRITTEN) continue;
      EXPECT_TRUE(i + 1 < host.events.size() && host.events[i + 1].code == TV_EVENT_SECTOR_LBA);
      if (i + 1 < host.events.size())
        lbas.push_back(host.events[i + 1].args[0] | (uint64_t)host.events[i + 1].args[1] << 32);
    }
    return lbas;
  }
  // The failed members' reports of the NVMe path, handed to the serialised core, and what the
  // core's commit resumes: a write piece a report carries is counted once the failure is
  // committed. Returns the reports delivered.
  uint32_t DeliverReports() {
    uint32_t reports = 0;
    while (TV_HW_CMN_ContinuationDpcList.Head) {
      while (TV_IOC* ioc = TV_HW_CMN_TakeOne(&TV_HW_CMN_ContinuationDpcList, nullptr)) {
        reports += ioc->HwContinuation == TV_DriveErrorNotify;
        ioc->HwContinuation(ioc);
      }
      RunLoop();
    }
    return reports;
  }
  void ExpectSettled(const InFlight& before, LONG nvmeIocs, LONG nvmeBuffers) {
    while (TV_CleanLru.Entries) TV_EvictCleanTag();
    EXPECT_EQ(InFlight::Now(), before);
    EXPECT_EQ(TV_NVMeIocFreeCount, nvmeIocs);
    EXPECT_EQ(TV_NVMeBufferFreeCount, nvmeBuffers);
    EXPECT_EQ(TV_IoStatistics.MemoryMovesInFlight, 0u);
    EXPECT_EQ(TV_IoStatistics.XorsInFlight, 0u);
  }

  // The line of `lba` on the Dirty LRU with `mask` of one quarter's sectors dirty (`fill` bytes).
  TV_CacheTag* DirtyLine(uint32_t handle, uint64_t lba, uint32_t quarter, uint32_t mask = 0xFFFFFFFFu,
                         uint8_t fill = 0x5A) {
    TV_IOC probe{};
    probe.DeviceKey = handle;
    probe.LineLba = lba;
    probe.Callback = [](TV_IOC*) {};
    TV_TagGetLock(&probe);
    RunLoop();
    TV_RunCallbackReadyQueue();  // the granted probe leaves the ready queue before its frame ends
    TV_CacheTag* dirty = probe.pTag;
    if (!dirty) return nullptr;
    dirty->Image.BufferAddress[quarter] = TV_CacheBufferStack[--TV_CacheBufferCount];
    memset(reinterpret_cast<void*>(dirty->Image.BufferAddress[quarter]), fill, 16384);
    dirty->ValidMask[quarter] = dirty->Image.DirtyMask[quarter] = mask;
    TV_TagReleaseLock(&probe);
    TV_TagToDirtyLru(dirty);
    return dirty;
  }

  std::map<uint32_t, std::vector<uint16_t>> drives_;
  std::vector<uint8_t> shadow_;
};

}  // namespace tvtest
