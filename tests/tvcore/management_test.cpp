// Management channels, the write-status ring, and the management requests the core serves so far.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core_host.h"
#include "tv/entry.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/sequences.h"

namespace tvtest {
namespace {

class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_Services = &host.services;
    heap = static_cast<uint8_t*>(aligned_alloc(64, kHeapBytes));
    TV_InitMallocPool(&TV_MallocPool, reinterpret_cast<uint64_t>(heap), kHeapBytes);
    TV_ConfigChannelTableInit(&table, slots, 4);
  }
  void TearDown() override { free(heap); }
  // A read request block: the read command, then parameters.
  std::vector<uint8_t> ReadRequest(uint32_t command, size_t bytes) {
    std::vector<uint8_t> r(bytes);
    for (size_t i = 0; i < bytes; i++) r[i] = static_cast<uint8_t>(i * 7 + 1);
    memcpy(r.data(), &command, 4);
    return r;
  }
  bool HeapIsEmpty() const { return TV_MallocPool.pFirst->Free && !TV_MallocPool.pFirst->pNext; }
  static constexpr uint32_t kHeapBytes = 256 * 1024;
  CoreHost host;
  uint8_t* heap = nullptr;
  TV_CONFIG_CHANNEL_SLOT slots[4];
  TV_CONFIG_CHANNEL_TABLE table{};
};

TEST_F(Channels, RegistrationTakesTheLastFreeSlotAndCopiesTheRequest) {
  std::vector<uint8_t> request = ReadRequest(4096, 480);
  EXPECT_EQ(TV_ConfigChannelAdd(&table, 16, request.data(), 50, 480), TV_STATUS_SUCCESS);
  EXPECT_EQ(slots[3].ChannelId, 16u);
  EXPECT_EQ(slots[3].Sequence, 1u);
  ASSERT_NE(slots[3].pRequest, nullptr);
  EXPECT_EQ(memcmp(slots[3].pRequest, request.data(), TV_READ_REQUEST_BYTES), 0);
  EXPECT_EQ(TV_ConfigChannelAdd(&table, 32, request.data(), 50, 480), TV_STATUS_SUCCESS);
  EXPECT_EQ(slots[2].ChannelId, 32u);
  EXPECT_EQ(slots[2].Sequence, 2u);

  EXPECT_EQ(TV_ConfigChannelAdd(&table, 16, request.data(), 50, 480), TV_STATUS_CHANNEL_IN_USE);
  EXPECT_EQ(TV_ConfigChannelAdd(&table, 48, request.data(), 50, 480), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_ConfigChannelAdd(&table, 64, request.data(), 50, 480), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_ConfigChannelAdd(&table, 80, request.data(), 50, 480), TV_STATUS_NO_MEMORY) << "no free slot";
  EXPECT_EQ(table.Sequence, 5u);

  TV_ConfigChannelRemove(&table, 999);  // unknown: nothing changes
  TV_ConfigChannelRemove(&table, 0);
  for (uint32_t id : {16u, 32u, 48u, 64u}) TV_ConfigChannelRemove(&table, id);
  for (const TV_CONFIG_CHANNEL_SLOT& slot : slots) {
    EXPECT_EQ(slot.ChannelId, 0u);
  }
  EXPECT_TRUE(HeapIsEmpty()) << "every copy went back to the heap";

  TV_CONFIG_CHANNEL_TABLE empty{};
  EXPECT_EQ(TV_ConfigChannelAdd(&empty, 16, request.data(), 50, 480), TV_STATUS_NO_MEMORY);
  TV_ConfigChannelRemove(&empty, 16);
}

// The copy size follows the read command; a size beyond what the write carried is refused.
TEST_F(Channels, CopySizeFollowsTheCommandAndStaysInsideTheWrite) {
  struct Case {
    const char* name;
    uint32_t command;
    uint32_t countOffset;
    int64_t count;
    uint32_t carried;
    uint32_t status;
    uint32_t copied;
  };
  const Case cases[] = {
      {"plain read", 4096, 0, 0, 480, 1, 172},
      {"plain read, short write", 4096, 0, 0, 171, 48, 0},
      {"item table", 4108, 24, 3, 480, 1, 172 + 48},
      {"item table past the write", 4108, 24, 20, 480, 48, 0},
      {"negative item count", 4108, 24, -1, 480, 48, 0},
      {"huge negative count", 4108, 24, INT32_MIN, 65504, 48, 0},
      {"counted items", 4109, 8, 10, 480, 1, 172 + 160},
      {"counted items past the write", 4109, 8, 0xFFFFFFFFu, 65504, 48, 0},
      {"large fixed request", 4116, 0, 0, 65504, 1, 16556},
      {"large fixed request, short write", 4116, 0, 0, 992, 48, 0},
      {"nothing carried", 4096, 0, 0, 0, 48, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> request = ReadRequest(c.command, 65504);
    if (c.countOffset) {
      uint32_t word = static_cast<uint32_t>(c.count);
      memcpy(request.data() + c.countOffset, &word, 4);
    }
    EXPECT_EQ(TV_ConfigChannelAdd(&table, 16, request.data(), 50, c.carried), c.status);
    if (c.status == 1) {
      TV_PoolBlock* block = reinterpret_cast<TV_PoolBlock*>(static_cast<uint8_t*>(slots[3].pRequest) - 24);
      EXPECT_EQ(block->Size, (c.copied + 63) & ~63u);
      EXPECT_EQ(memcmp(slots[3].pRequest, request.data(), c.copied), 0);
      TV_ConfigChannelRemove(&table, 16);
    }
    EXPECT_EQ(slots[3].ChannelId, 0u);
    EXPECT_TRUE(HeapIsEmpty());
  }
}

TEST_F(Channels, NoMemoryForTheCopyIsRefused) {
  alignas(64) static uint8_t tiny[200];
  TV_InitMallocPool(&TV_MallocPool, reinterpret_cast<uint64_t>(tiny), sizeof(tiny));
  std::vector<uint8_t> request = ReadRequest(4096, 480);
  EXPECT_EQ(TV_ConfigChannelAdd(&table, 16, request.data(), 50, 480), TV_STATUS_NO_MEMORY);
  EXPECT_EQ(slots[3].ChannelId, 0u);
  EXPECT_EQ(table.Sequence, 1u);
}

TEST_F(Channels, ChannelIdsAreMultiplesOf16AndWrap) {
  EXPECT_EQ(TV_ConfigNextChannelId(&table), 16u);
  EXPECT_EQ(TV_ConfigNextChannelId(&table), 32u);
  table.LastChannelId = 0x7FFFE0;
  EXPECT_EQ(TV_ConfigNextChannelId(&table), 0x7FFFF0u);
  EXPECT_EQ(TV_ConfigNextChannelId(&table), 16u);
}

TEST(WriteStatusRing, EntriesAreIndexedByGeneration) {
  TV_ConfigWriteStatusReset();
  for (const TV_CONFIG_WRITE_STATUS& e : TV_ConfigWriteStatusRing) {
    EXPECT_EQ(e.Generation, 0u);
    EXPECT_EQ(e.Status, 1u);
  }
  TV_ConfigRecordWriteStatus(0x123456789ull + 32, 38);
  const TV_CONFIG_WRITE_STATUS& e = TV_ConfigWriteStatusRing[(0x123456789ull + 32) & 31];
  EXPECT_EQ(e.Generation, 0x123456789ull + 32);
  EXPECT_EQ(e.Status, 38u);
}

// Management requests on the control handle, through the core's entry.
class ManagementRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSmallCore(host);
    g_ran.clear();
  }
  TV_IOC* Write(int32_t command, uint32_t bytes = 1024) {
    block.assign(bytes, 0);
    if (bytes >= 4) memcpy(block.data(), &command, 4);
    request = HostRecord{};
    TV_IOC* ioc = &request.ioc;
    ioc->Handle = TV_HANDLE_CONTROL;
    ioc->Flags = TV_IOC_WRITE;
    ioc->SectorCount = 2;
    ioc->Callback = RecordRun;
    ioc->SgList.EntryCount = 1;
    ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(block.data()), bytes, 0};
    ioc->pSgSegment = &ioc->SgList;
    return ioc;
  }
  CoreHost host;
  std::vector<uint8_t> block;
  HostRecord request;
};

TEST_F(ManagementRequests, RescanCommandIsServedAndOthersAreUnknown) {
  struct Case {
    const char* name;
    int32_t command;
    uint32_t bytes;
    uint32_t flags;
    bool rescanRunning;
    uint32_t status;
    bool event;
  };
  const Case cases[] = {
      {"rescan", TV_CMD_RESCAN, 1024, TV_IOC_WRITE, false, TV_STATUS_SUCCESS, true},
      {"rescan while one runs", TV_CMD_RESCAN, 1024, TV_IOC_WRITE, true, TV_STATUS_BUSY, true},
      {"another write command", 5, 1024, TV_IOC_WRITE, false, TV_STATUS_UNKNOWN_OPCODE, false},
      {"a read", TV_CMD_RESCAN, 1024, TV_IOC_READ, false, TV_STATUS_UNKNOWN_OPCODE, false},
      {"a write too short for a command", TV_CMD_RESCAN, 3, TV_IOC_WRITE, false, TV_STATUS_UNKNOWN_OPCODE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ran.clear();
    host.events.clear();
    TV_IOC* ioc = Write(c.command, c.bytes);
    ioc->Flags = c.flags;
    TV_RescanInProgress = c.rescanRunning;
    host.services.CorePerformIo(ioc);
    TV_RescanInProgress = 0;
    EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc}) << "completed once";
    EXPECT_EQ(ioc->Status, c.status);
    EXPECT_EQ(host.events.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(host.events[0].code, TV_EVENT_RESCAN_REQUESTED);
    }
  }
}

TEST_F(ManagementRequests, ArrayRequestsFailUntilArraysExist) {
  TV_IOC* ioc = Write(0);
  ioc->Handle = 1;
  host.services.CorePerformIo(ioc);
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc});
  EXPECT_EQ(ioc->Status, TV_STATUS_OUTSIDE_ARRAY);
}

}  // namespace
}  // namespace tvtest
