// Arrays over disk-store images on the test bus, and host requests with data buffers, for the
// tests of the core's request entry and generic I/O path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "fixtures/test_bus.h"
#include "model_fixture.h"

namespace tvtest {

constexpr uint64_t kDataSize = 0x10000;  // sectors per element

// A buffer on its own pages, as a request's buffer is: lists of whole-page entries over it are
// what NVMe members can be given.
struct PageFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

// One host request with its own data buffer, described by a chained list of equal entries.
struct HostIo {
  HostRecord record;
  std::vector<std::unique_ptr<TV_SglSegment>> segments;
  std::unique_ptr<uint8_t[], PageFree> data;
  uint64_t bytes = 0;
  int completions = 0;
  TV_IOC* ioc() { return &record.ioc; }
  uint32_t status() { return record.ioc.Status; }
};

// Where a sector of an array lives: element index (span x elements + element) and member LBA.
struct Placement {
  uint32_t element;
  uint64_t memberLba;
};

// The byte an array sector holds at an offset in a test pattern.
uint8_t PatternByte(uint32_t handle, uint64_t lba, uint32_t offset, uint32_t seed);

class IoTest : public ModelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An array with one disk-store image per element on the test bus.
  TV_CoreLogicalDevice* MakeBusArray(uint32_t handle, uint32_t level, uint32_t spans, uint32_t elements,
                                     bool is4K = false, uint64_t dataSize = kDataSize);
  dev::DiskStore* Disk(uint32_t handle, uint32_t element) { return disks_.at(handle).at(element).get(); }

  // A request of sectors at lba (flags: read or write, the array's 4K flag added), its list cut in
  // entries of entryBytes; a write carries the pattern of seed.
  HostIo* NewIo(uint32_t handle, uint64_t lba, uint32_t sectors, uint32_t flags, uint32_t seed = 1,
                uint32_t entryBytes = 4096);
  // Enters requests through the services record's entry and runs the loop until nothing is left.
  void Perform(HostIo* io);
  void RunLoop();
  // A control-handle request (STOP, SHUTDOWN, RESCAN by its flag).
  HostIo* Control(uint32_t flags);

  uint32_t SectorBytes(uint32_t handle) const;

  kern::EventLoop loop_;
  kern::LoopScope scope_{&loop_};
  fixtures::TestBus bus_;

 private:
  std::map<uint32_t, std::vector<std::unique_ptr<dev::DiskStore>>> disks_;
};

// The IO path's in-flight counters, to compare before and after a run.
struct InFlight {
  uint32_t freeIocs, outstandingIos, reads, writes, sectors, buffers, hostRequests, busIos, tracked, hostIocs,
      freeBuffers, reserve;
  static InFlight Now();
  bool operator==(const InFlight&) const = default;
};
std::ostream& operator<<(std::ostream& out, const InFlight& f);

}  // namespace tvtest
