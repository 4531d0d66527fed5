// Parity arrays on the test bus for the parity machines' core tests: RAID5 and RAID50 arrays on
// both paths, the reference model of their member images, and what the bus saw per element.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "fixtures/parity_model.h"
#include "io_fixture.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/malloc.h"
#include "tv/nvme_io.h"
#include "tv/stripe_lock.h"

namespace tvtest {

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
};

}  // namespace tvtest
