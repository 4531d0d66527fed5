/*
 * Backs arrays with in-memory requests' targets: one disk store per element, attached to the test
 * bus, and host requests that own their buffers. SetUp installs the bus, copy, XOR and compare
 * services that the core calls. A test builds an array, then a request, and Perform enters it
 * through the services record and drains the event loop. Completion comes back through IoDone,
 * which counts it on the request and appends it to the shared completion list.
 */
#include "io_fixture.h"

#include <cstring>
#include <map>

#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/parity.h"
#include "tv/statistics.h"

namespace tvtest {
namespace {
// A deque, since appending leaves existing elements in place: the pointers NewIo returns, and the
// IOCs inside them, stay valid until the next clear.
std::deque<HostIo> g_ios;

void IoDone(TV_IOC* ioc) {
  reinterpret_cast<HostIo*>(ioc)->completions++;  // the record leads the HostIo
  g_completed.push_back(ioc);
}
}  // namespace

uint8_t PatternByte(uint32_t handle, uint64_t lba, uint32_t offset, uint32_t seed) {
  uint64_t x = (lba * 0x9E3779B97F4A7C15ull) ^ (uint64_t)handle << 40 ^ (uint64_t)seed << 56 ^ offset;
  x ^= x >> 29;
  return (uint8_t)(x * 0xBF58476D1CE4E5B9ull >> 56);
}

void IoTest::SetUp() {
  ModelTest::SetUp();
  g_ios.clear();
  host.services.OsBusIo[0] = fixtures::TestBus::OsBusIo;
  host.services.OsSgCopy = TVCopySgListService;
  host.services.OsSgXor = TVXorSgListsService;
  host.services.OsSgCompare = TVCompareSgListsService;
}

void IoTest::TearDown() {
  host.services.OsBusIo[0] = nullptr;
  ModelTest::TearDown();
  // Cleared last, so request records and buffers still exist while the base teardown runs.
  g_ios.clear();
}

TV_CoreLogicalDevice* IoTest::MakeBusArray(uint32_t handle, uint32_t level, uint32_t spans, uint32_t elements,
                                           bool is4K, uint64_t dataSize) {
  TV_CoreLogicalDevice* array = MakeArray(handle, level, spans, elements, is4K, dataSize);
  auto& disks = disks_[handle];
  // Building a handle again drops its former stores, so pointers got earlier from Disk() end here.
  disks.clear();
  for (uint32_t s = 0; s < spans; s++) {
    for (uint32_t e = 0; e < elements; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[s][e];
      auto disk = std::make_unique<dev::DiskStore>(element.DataStart + dataSize + 64, is4K ? 4096 : 512);
      bus_.Attach(element.Key.DeviceHandle, element.Key.SubId >> 3, disk.get());
      // Pushed in span order, giving index s * elements + e, which Disk() expects; the bus holds a
      // raw pointer while this list owns the store.
      disks.push_back(std::move(disk));
    }
  }
  return array;
}

uint32_t IoTest::SectorBytes(uint32_t handle) const {
  const TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[handle];
  return array && array->Is4K ? 4096 : 512;
}

HostIo* IoTest::NewIo(uint32_t handle, uint64_t lba, uint32_t sectors, uint32_t flags, uint32_t seed,
                      uint32_t entryBytes) {
  HostIo& io = g_ios.emplace_back();
  // The range check keeps handles past the table from indexing it; they count in 512-byte sectors.
  const uint32_t sectorBytes = handle < TV_MAX_LOGICAL_DEVICES ? SectorBytes(handle) : 512;
  io.bytes = (uint64_t)sectors * sectorBytes;
  // Whole pages, as aligned_alloc wants a multiple of the alignment: 9 sectors of 512 are 4608
  // bytes and take 8192. An empty request still gets one page.
  const size_t rounded = (io.bytes + 4095) / 4096 * 4096;
  io.data.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, rounded ? rounded : 4096)));
  memset(io.data.get(), 0, rounded ? rounded : 4096);
  if (flags & TV_IOC_WRITE) {
    uint8_t* data = io.data.get();  // not through the holder per byte: the filling is most of a request
    for (uint64_t b = 0; b < io.bytes; b++)
      data[b] = PatternByte(handle, lba + b / sectorBytes, (uint32_t)(b % sectorBytes), seed);
  }
  uint64_t done = 0;
  TV_SglSegment* previous = nullptr;
  // Runs at least once, so a request of no sectors has an empty segment for pSgSegment to name.
  do {
    auto segment = std::make_unique<TV_SglSegment>();
    uint32_t i = 0;
    for (; i < TV_SGL_ENTRIES && done < io.bytes; i++) {
      const uint64_t length = std::min<uint64_t>(entryBytes, io.bytes - done);
      segment->Entries[i].Address = reinterpret_cast<uint64_t>(io.data.get() + done);
      segment->Entries[i].Length = (uint32_t)length;
      done += length;
    }
    segment->EntryCount = (uint8_t)i;
    if (previous) previous->pNext = segment.get();
    previous = segment.get();
    io.segments.push_back(std::move(segment));
  } while (done < io.bytes);
  TV_IOC* ioc = io.ioc();
  ioc->Handle = (uint16_t)handle;
  ioc->Lba = lba;
  ioc->SectorCount = sectors;
  ioc->Flags = flags | (sectorBytes == 4096 ? TV_IOC_4K : 0);
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = IoDone;
  ioc->pSgSegment = io.segments[0].get();
  ioc->Timeout = 30;
  return &io;
}

HostIo* IoTest::Control(uint32_t flags) {
  HostIo* io = NewIo(TV_HANDLE_CONTROL, 0, 0, flags);
  // Restores exactly the caller's flags, whatever NewIo added.
  io->ioc()->Flags = flags;
  return io;
}

void IoTest::Perform(HostIo* io) {
  host.services.CorePerformIo(io->ioc());
  RunLoop();
}

// A failed assertion leaves only this function; the caller carries on.
void IoTest::RunLoop() { ASSERT_TRUE(loop_.RunUntilIdle()); }

InFlight InFlight::Now() {
  // Positional: the order must match the fields of InFlight, all uint32_t, so a swap would still
  // compile.
  return {TV_IocStackTop,      TV_OutstandingIos, TV_OutstandingReads,   TV_OutstandingWrites,
          TV_SectorsInFlight,  TV_BuffersInFlight, TV_HostRequestsInCore, TV_BusIosInFlight,
          TV_ActiveIoCount,    TV_OutstandingHostIocs, TV_CacheBufferCount, TV_LargeIoReserveFree};
}

std::ostream& operator<<(std::ostream& out, const InFlight& f) {
  return out << "{iocs " << f.freeIocs << ", ios " << f.outstandingIos << ", reads " << f.reads << ", writes "
             << f.writes << ", sectors " << f.sectors << ", buffers " << f.buffers << ", host " << f.hostRequests
             << ", bus " << f.busIos << ", tracked " << f.tracked << ", host iocs " << f.hostIocs
             << ", free buffers " << f.freeBuffers << ", reserve " << f.reserve << "}";
}

}  // namespace tvtest
