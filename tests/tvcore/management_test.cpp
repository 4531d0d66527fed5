// Management channels, the write-status ring, and the management command processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core_host.h"
#include "hw/common.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/metadata.h"
#include "tv/parity.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/sequences.h"
#include "tv/tasks.h"
#include "tv/write_lock.h"

namespace tvtest {
namespace {

// Checks the management path at two levels: the channel table and the status ring called directly,
// then requests sent to the control handle as a host would. A write carries a command block with a
// generation and an API version. A reader reads LBA 0 for a channel id, writes a read request
// registered under that id, then reads at the LBA equal to the id, which runs the request and
// releases the channel. Failures can be looked up in a ring by generation. The heap, tables and
// switches are globals, so cases undo their changes and compare resource counts.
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
  // Freed blocks merge with free neighbours, so a single free block means nothing is still
  // allocated.
  bool HeapIsEmpty() const { return TV_MallocPool.pFirst->Free && !TV_MallocPool.pFirst->pNext; }
  static constexpr uint32_t kHeapBytes = 256 * 1024;
  CoreHost host;
  uint8_t* heap = nullptr;
  TV_CONFIG_CHANNEL_SLOT slots[4];
  TV_CONFIG_CHANNEL_TABLE table{};
};

// Slots are taken from the end of the table, 3 before 2. The sequence number starts at 1 and
// refusals do not move it: four successes and two refusals leave it at 5.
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
  // A countOffset of 0 means no count, since offset 0 holds the command. The count is 64 bits wide
  // so that the initializers can hold both INT32_MIN and 0xFFFFFFFF; its low 32 bits go into the
  // request. The carried value is what the write is said to have brought, and copied is what the
  // slot must keep.
  struct Case {
    const char* name;
    uint32_t command;
    uint32_t countOffset;
    int64_t count;
    uint32_t carried;
    uint32_t status;
    uint32_t copied;
  };
  // The item requests take 172 bytes plus 16 per item: 3 items need 220, while 20 need 492 and
  // exceed 480. A product in 32 bits would not do for the check: INT32_MIN * 16 wraps to 0 and
  // 0xFFFFFFFF * 16 to -16, giving sizes of 172 and 156 that seem to fit.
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
    // The vector has the full 65504 bytes in each case, so a refusal comes from the carried
    // argument and not from the real length.
    std::vector<uint8_t> request = ReadRequest(c.command, 65504);
    if (c.countOffset) {
      uint32_t word = static_cast<uint32_t>(c.count);
      memcpy(request.data() + c.countOffset, &word, 4);
    }
    EXPECT_EQ(TV_ConfigChannelAdd(&table, 16, request.data(), 50, c.carried), c.status);
    if (c.status == 1) {
      // The header in front of the payload tells the allocated size, which is the copied size
      // rounded up to 64: 172 gives 192 and 16556 gives 16576.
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
  // 200 bytes leave 176 behind the header, but the 172-byte copy rounds up to 192. The slot and
  // the sequence number must stay as they were.
  alignas(64) static uint8_t tiny[200];
  TV_InitMallocPool(&TV_MallocPool, reinterpret_cast<uint64_t>(tiny), sizeof(tiny));
  std::vector<uint8_t> request = ReadRequest(4096, 480);
  EXPECT_EQ(TV_ConfigChannelAdd(&table, 16, request.data(), 50, 480), TV_STATUS_NO_MEMORY);
  EXPECT_EQ(slots[3].ChannelId, 0u);
  EXPECT_EQ(table.Sequence, 1u);
}

// Ids advance by 16 and start over at 16 when the next would be 0x800000. Skipping 0 matters
// because 0 marks a free slot, and LBA 0 is where a reader asks for an id.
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
  // Adding 32 keeps the low five bits, so this generation lands in entry 9 just as 0x123456789
  // would. The entry keeps the full 64-bit generation, which shows who wrote it.
  TV_ConfigRecordWriteStatus(0x123456789ull + 32, 38);
  const TV_CONFIG_WRITE_STATUS& e = TV_ConfigWriteStatusRing[(0x123456789ull + 32) & 31];
  EXPECT_EQ(e.Generation, 0x123456789ull + 32);
  EXPECT_EQ(e.Status, 38u);
}

// Management requests on the control handle, through the core's entry: command blocks and
// transfers against statuses, ring entries and effects, with the pool back where it was after
// every request.

// Free bytes of the core's allocator pool.
uint32_t FreeHeapBytes() {
  // Payload bytes are counted and headers are not, so a missed merge changes the sum just as a
  // lost block does: an extra split costs 24 bytes.
  uint32_t bytes = 0;
  for (const TV_PoolBlock* b = TV_MallocPool.pFirst; b; b = b->pNext)
    if (b->Free) bytes += b->Size;
  return bytes;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

class Processor : public ::testing::Test {
 protected:
  // Order matters: the copy and notify services are in place before the core starts, the adapter
  // calls are saved before the recorder replaces them, and the snapshot comes last so that what
  // the core took at its start belongs to the baseline.
  void SetUp() override {
    host.services.OsSgCopy = TVCopySgListService;
    host.services.OsNotifyState = [](uint32_t bits, uint32_t, uint32_t) { g_notified.push_back(bits); };
    StartSmallCore(host);
    TV_ConfigGenerationNumber = kGeneration;
    savedAdapter = TV_HW_CMN_Adapter;
    RecordAdapterCalls();
    g_notified.clear();
    start = Snapshot();
  }
  void TearDown() override {
    for (auto& [row, handler] : patched) row->Handler = handler;
    TV_HW_CMN_Adapter = savedAdapter;
  }
  // What a request may borrow and must give back: IOCs, cached buffers, heap bytes and channel
  // slots. Tests compare a snapshot from before a request with one from after it.
  struct Balance {
    uint32_t iocs, buffers, heap, slots;
    bool operator==(const Balance&) const = default;
  };
  static Balance Snapshot() {
    uint32_t slots = 0;
    for (uint32_t i = 0; i < TV_ConfigChannels.SlotCount; i++) slots += TV_ConfigChannels.pSlots[i].ChannelId != 0;
    return {TV_IocStackTop, TV_CacheBufferCount, FreeHeapBytes(), slots};
  }
  // A test handler in a row whose own handler comes later; put back after the test.
  void Install(int32_t command, TV_ConfigHandler handler) {
    TV_ConfigWriteRow* row = TV_ConfigWriteRowOf(command);
    patched.emplace_back(row, row->Handler);
    row->Handler = handler;
  }

  // Layout the tests rely on: command at 0, channel id at 4 for registrations, generation at 8,
  // wait flag at 16, API version 2.1 at 24 and 28, parameters from 32. The rest is zero, so a case
  // sets just the words it is about. The size must be at least 32 bytes.
  static std::vector<uint8_t> Block(int32_t command, uint64_t generation = kGeneration, size_t bytes = 512) {
    std::vector<uint8_t> b(bytes, 0);
    Put32(b, 0, static_cast<uint32_t>(command));
    Put64(b, 8, generation);
    Put32(b, 24, 2);
    Put32(b, 28, 1);
    return b;
  }
  // One request on the control handle; it must complete exactly once.
  uint32_t Submit(uint32_t flags, uint64_t lba, std::vector<uint8_t>& data, uint32_t sectors) {
    // The list entry covers the whole vector whatever the sector count says, so a caller can claim
    // more or less than the memory holds. A completion may wait in the ready queue, which is why
    // the queue is drained before the result is checked.
    auto record = std::make_unique<HostRecord>();
    TV_IOC* ioc = &record->ioc;
    ioc->Handle = TV_HANDLE_CONTROL;
    ioc->Flags = flags;
    ioc->Lba = lba;
    ioc->SectorCount = sectors;
    ioc->Callback = RecordRun;
    ioc->SgList.EntryCount = 1;
    ioc->SgList.MemId = 10;
    ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(data.data()), static_cast<uint32_t>(data.size()), 0};
    ioc->pSgSegment = &ioc->SgList;
    g_ran.clear();
    host.services.CorePerformIo(ioc);
    TV_RunCallbackReadyQueue();
    EXPECT_EQ(g_ran, std::vector<TV_IOC*>{ioc}) << "completed once";
    EXPECT_EQ(ioc->Flags, flags) << "flags given back";
    // Moving the owner leaves the record at its address, so ioc stays valid for the return below;
    // the previous request's record is freed here.
    last = std::move(record);
    return ioc->Status;
  }
  // Taken by value because the block is padded with zeros to whole sectors: 512 bytes become 4096
  // for a 4K write, while the caller's vector keeps its size.
  uint32_t Write(std::vector<uint8_t> block, bool is4K = false) {
    const uint32_t sector = is4K ? 4096 : 512;
    block.resize((block.size() + sector - 1) / sector * sector);
    return Submit(TV_IOC_WRITE | (is4K ? TV_IOC_4K : 0), 0, block, static_cast<uint32_t>(block.size() / sector));
  }
  uint32_t Read(uint64_t lba, std::vector<uint8_t>& into, bool is4K = false) {
    const uint32_t sector = is4K ? 4096 : 512;
    return Submit(TV_IOC_READ | (is4K ? TV_IOC_4K : 0), lba, into, static_cast<uint32_t>(into.size() / sector));
  }
  // Reading LBA 0 yields a fresh id in the first word but takes no slot; that happens when a
  // request is registered under the id.
  uint32_t Channel(bool is4K = false) {
    std::vector<uint8_t> sector(is4K ? 4096 : 512, 0xEE);
    EXPECT_EQ(Read(0, sector, is4K), TV_STATUS_SUCCESS);
    return Get32(sector, 0);
  }
  // Registers a read request (read command, parameters from byte 4) under a fresh channel.
  uint32_t Register(uint32_t readCommand, std::vector<uint8_t> parameters = {}, uint32_t* channel = nullptr) {
    // The read request is embedded at byte 32: its command there, its parameters from 36, cut to
    // the 476 bytes that remain of 512. Generation 0x5555 differs from the core's, which
    // registrations allow, and it becomes the last decoded one.
    const uint32_t id = Channel();
    std::vector<uint8_t> b = Block(TV_CMD_WRITE_PART_OF_READ, 0x5555);
    Put32(b, 4, id);
    Put32(b, 32, readCommand);
    parameters.resize(std::min<size_t>(parameters.size(), b.size() - 36));
    std::copy(parameters.begin(), parameters.end(), b.begin() + 36);
    if (channel) *channel = id;
    return Write(b);
  }
  // Indexes by the low five bits, so the entry may belong to another generation; compare
  // Generation where that matters.
  TV_CONFIG_WRITE_STATUS Ring(uint64_t generation) const { return TV_ConfigWriteStatusRing[generation & 31]; }

  static constexpr uint64_t kGeneration = 0x1234;
  static std::vector<uint32_t> g_notified;
  CoreHost host;
  TV_HW_AdapterCalls savedAdapter{};
  Balance start{};
  std::vector<std::pair<TV_ConfigWriteRow*, TV_ConfigHandler>> patched;
  std::unique_ptr<HostRecord> last;
};
std::vector<uint32_t> Processor::g_notified;

TEST_F(Processor, WriteCommandsGetTheirStatusRingEntryAndEffect) {
  const uint64_t stale = kGeneration - 1;
  // The block is a function so that it is built after the before step has run. The before and
  // after steps must cancel out, because resource counts are taken ahead of the first and compared
  // behind the second, and later cases start from the same globals.
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> block;
    uint32_t status;
    bool ring;  // an entry {block generation, status}
    std::function<void()> before = [] {};
    std::function<void()> after = [] {};
  };
  auto with = [](int32_t command, std::function<void(std::vector<uint8_t>&)> edit, uint64_t generation = kGeneration) {
    return [=] {
      std::vector<uint8_t> b = Block(command, generation);
      edit(b);
      return b;
    };
  };
  auto plain = [&](int32_t command, uint64_t generation = kGeneration) { return with(command, [](auto&) {}, generation); };
  // The version is checked for registrations too, although these skip the generation check.
  // Support switched off gives the same status 38 as a stale generation, and the wildcard passes
  // both. A refusal does not imply a ring entry: command 45 returns 43 and leaves the ring alone.
  const Case cases[] = {
      {"API 2.0, even on command 1", with(TV_CMD_WRITE_PART_OF_READ, [](auto& b) { Put32(b, 28, 0); }), 61, true},
      {"API 3.1", with(5, [](auto& b) { Put32(b, 24, 3); }), 61, true},
      {"stale generation", plain(TV_CMD_CREATE_DEVICE, stale), 38, true},
      {"logical-device support off", plain(5), 38, true, [] { TV_Services->LdSupport = 0; },
       [] { TV_Services->LdSupport = 1; }},
      {"wildcard generation skips the check", plain(5, TV_CONFIG_WILDCARD_GENERATION), 1, false,
       [] { TV_Services->LdSupport = 0; }, [] { TV_Services->LdSupport = 1; }},
      {"store request block with any generation", plain(TV_CMD_STORE_REQUEST_BLOCK, stale), 1, false},
      {"hold refuses", plain(5), 39, true, [] { TV_ConfigChangeHold = 1; }, [] { TV_ConfigChangeHold = 0; }},
      {"hold lets the commit command in, which ends it", plain(TV_CMD_UPDATE_CONFIG), 1, false,
       [] { TV_ConfigChangeHold = 1; },
       [] {
         EXPECT_EQ(TV_ConfigChangeHold, 0u);
         TV_ConfigGenerationNumber = kGeneration;  // the commit moved it on
       }},
      {"hold lets registrations in, so reads keep working",
       with(TV_CMD_WRITE_PART_OF_READ, [](auto& b) { Put32(b, 4, 16), Put32(b, 32, TV_CMD_GET_WRITE_STATUS); }), 1,
       false, [] { TV_ConfigChangeHold = 1; },
       [] {
         // Taking the request empties the slot and hands over its heap copy, which has to be freed
         // here for the resource counts to match.
         TV_ConfigChangeHold = 0;
         void* registered = TV_ConfigChannelTake(&TV_ConfigChannels, 16);
         ASSERT_NE(registered, nullptr);
         TV_FREE(registered);
       }},
      {"unknown code 0", plain(0), 22, true},
      {"unknown code 11", plain(11), 22, true},
      {"unknown code 51", plain(51), 22, true},
      {"negative code", plain(-1), 22, true},
      {"a split that names no mirror", plain(TV_CMD_SPLIT_MIRROR), 7, true},
      {"injection entry 0 is reserved", plain(TV_CMD_SET_INJECTION_POINT), TV_STATUS_UNKNOWN_WRITE_COMMAND, true},
      {"injection entry past the table", with(TV_CMD_SET_INJECTION_POINT_MEM, [](auto& b) { Put32(b, 32, 22); }),
       TV_STATUS_UNKNOWN_WRITE_COMMAND, true},
      {"injection entry armed for any device",
       with(TV_CMD_SET_INJECTION_POINT_BBR, [](auto& b) { Put32(b, 32, 11), Put32(b, 36, 2); }), 1, false, [] {},
       [] {
         EXPECT_EQ(TV_ErrorInjectionTableBBR[11].Remaining, 2u);
         // Word 40 of the block stayed 0, which is stored as the filter 0xFFFF. The count is
         // cleared below because the table is global and the point would stay armed for later
         // cases.
         EXPECT_EQ(TV_ErrorInjectionTableBBR[11].DeviceFilter, 0xFFFFu);
         TV_ErrorInjectionTableBBR[11].Remaining = 0;
       }},
      {"a transform pauses the adapter and names no array here", plain(TV_CMD_TRANSFORM_DEVICE), 29, true, [] {},
       [] { EXPECT_FALSE(AdapterCalls().empty()); }},
      {"refused 45", plain(45), 43, false},
      {"accepted 5", plain(5), 1, false},
      {"accepted 6", plain(6), 1, false},
      {"accepted 46", plain(46), 1, false},
      {"drive letter", plain(TV_CMD_DRIVE_LETTER), 1, false},
      {"deferred print on", plain(TV_CMD_DEFERRED_PRINT_ON), 1, false, [] { TV_DeferredPrintSwitch = 0; },
       [] { EXPECT_EQ(TV_DeferredPrintSwitch, 1u); }},
      {"deferred print off", plain(TV_CMD_DEFERRED_PRINT_OFF), 1, false, [] { TV_DeferredPrintSwitch = 1; },
       [] { EXPECT_EQ(TV_DeferredPrintSwitch, 0u); }},
      {"deferred print mark", plain(TV_CMD_DEFERRED_PRINT_MARK), 1, false, [] { TV_DeferredPrintCount = 7; },
       [] { EXPECT_EQ(TV_DeferredPrintMark, 7u); }},
      {"deferred print reset", plain(TV_CMD_DEFERRED_PRINT_RESET), 1, false,
       [] { TV_DeferredPrintCount = TV_DeferredPrintMark = TV_DeferredPrintReserved = TV_DeferredPrintSwitch = 3; },
       [] {
         EXPECT_EQ(TV_DeferredPrintCount + TV_DeferredPrintMark + TV_DeferredPrintReserved + TV_DeferredPrintSwitch, 0u);
       }},
      {"memory check", plain(TV_CMD_CHECK_MEMORY), 1, false},
      {"post event", with(TV_CMD_POST_EVENT, [](auto& b) {
         b[32] = 0x34, b[33] = 0x12;
         for (uint32_t i = 0; i < 8; i++) Put32(b, 36 + 4 * i, 100 + i);
       }),
       1, false, [] {},
       [] {
         ASSERT_EQ(Host().events.size(), 1u);
         EXPECT_EQ(Host().events[0].code, 0x1234);
         EXPECT_EQ(Host().events[0].args, (std::array<uint32_t, 8>{100, 101, 102, 103, 104, 105, 106, 107}));
       }},
      {"check of an unknown controller reaches none", with(TV_CMD_CHECK_CONTROLLER, [](auto& b) { Put64(b, 32, 77); }),
       1, false},
      {"command to an unknown controller reaches none",
       with(TV_CMD_CONTROLLER_COMMAND, [](auto& b) { Put64(b, 32, 77); }), 1, false},
      {"command to a known controller on no bus is refused", with(TV_CMD_CONTROLLER_COMMAND, [](auto& b) { Put64(b, 32, 0xC0); }),
       TV_STATUS_NO_BUS, true, [] {
         TV_ControllerRecords[0].ControllerId = 0xC0;
         TV_ControllerRecordCount = 1;
       },
       [] { TV_ControllerRecordCount = 0; }},
  };
  for (bool is4K : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (is4K ? ", 4096-byte sectors" : ", 512-byte sectors"));
    // A reset ring holds status 1 throughout, so an entry left by an earlier case cannot influence
    // the checks below.
    TV_ConfigWriteStatusReset();
    Host().events.clear();
    const Balance before = Snapshot();
    c.before();
    const std::vector<uint8_t> block = c.block();
    const uint64_t generation = *reinterpret_cast<const uint64_t*>(block.data() + 8);
    EXPECT_EQ(Write(block, is4K), c.status);
    c.after();
    const TV_CONFIG_WRITE_STATUS entry = Ring(generation);
    if (c.ring) {
      EXPECT_EQ(entry.Generation, generation);
      EXPECT_EQ(entry.Status, c.status);
    } else {
      EXPECT_EQ(entry.Status, 1u) << "done commands write no ring entry";
    }
    // The stored block stays with the core after the command ends, so the resource counts are not
    // compared for it.
    if (block[0] != TV_CMD_STORE_REQUEST_BLOCK) {
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

TEST_F(Processor, WritesOfNoSectorsOrMoreThanTheBuffersHoldAreRefusedBeforeAnyCopy) {
  // The buffers hold 65536 bytes: 129 * 512 = 66048 and 17 * 4096 = 69632 exceed that, while 128 *
  // 512 and 16 * 4096 reach it exactly.
  std::vector<uint8_t> big = Block(5, kGeneration, 65536 + 512);
  struct Case {
    const char* name;
    uint32_t sectors;
    bool is4K;
  } const cases[] = {{"no sectors", 0, false}, {"129 sectors", 129, false}, {"17 sectors of 4096", 17, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_ConfigWriteStatusReset();
    // The refusal comes before the block is read, so its ring entry goes under the core's current
    // generation. Moving that three ahead of the one in the block shows which of the two was used.
    TV_ConfigGenerationNumber = kGeneration + 3;  // no command generation is known yet
    EXPECT_EQ(Submit(TV_IOC_WRITE | (c.is4K ? TV_IOC_4K : 0), 0, big, c.sectors), 22u);
    EXPECT_EQ(Ring(kGeneration + 3).Generation, kGeneration + 3);
    EXPECT_EQ(Ring(kGeneration + 3).Status, 22u);
    EXPECT_EQ(Snapshot(), start);
  }
  // The largest write the buffers hold, in both sector sizes.
  TV_ConfigGenerationNumber = kGeneration;
  EXPECT_EQ(Submit(TV_IOC_WRITE, 0, big, 128), 1u);
  EXPECT_EQ(Submit(TV_IOC_WRITE | TV_IOC_4K, 0, big, 16), 1u);
  // A request whose list holds less than it claims moves what fits and fails.
  std::vector<uint8_t> small = Block(5);
  EXPECT_EQ(Submit(TV_IOC_WRITE, 0, small, 2), TV_STATUS_UNAVAILABLE);
  // Neither read nor write: nothing was done.
  EXPECT_EQ(Submit(0, 0, small, 1), 22u);
  EXPECT_EQ(Snapshot(), start);
}

// What the write did not carry reads as zero, never as what the buffers held before.
TEST_F(Processor, BytesBehindTheWrittenDataReadAsZero) {
  static std::vector<uint8_t> seen;
  Install(TV_CMD_CREATE_DEVICE, [](TV_IOC* command) {
    const auto* block = reinterpret_cast<const uint8_t*>(command->SgList.Entries[0].Address);
    seen.assign(block, block + command->SgList.Entries[0].Length);
    EXPECT_EQ(command->State, 113u);
    EXPECT_EQ(command->Flags2 & TV_IOC2_WAIT_FOR_END, TV_IOC2_WAIT_FOR_END);
    command->Status = TV_STATUS_SUCCESS;
    command->Callback(command);
  });
  // This write fills the buffers with 0xAB so that they are dirty when the pool hands them out
  // again. The next one brings 1024 bytes, and the other 64512 must be zero.
  std::vector<uint8_t> dirty = Block(5, kGeneration, 65536);
  std::fill(dirty.begin() + 32, dirty.end(), 0xAB);
  EXPECT_EQ(Write(dirty), 1u);
  std::vector<uint8_t> block = Block(TV_CMD_CREATE_DEVICE, kGeneration, 1024);
  Put32(block, 16, 1);  // wait for the end
  std::fill(block.begin() + 32, block.end(), 0x5A);
  EXPECT_EQ(Write(block), 1u);
  ASSERT_EQ(seen.size(), 65536u);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), seen.begin()));
  EXPECT_EQ(std::count(seen.begin() + 1024, seen.end(), 0), 65536 - 1024);
  EXPECT_EQ(Snapshot(), start);
}

TEST_F(Processor, StoredRequestBlockIsWhatTheWriteCarriedInItsSectorSize) {
  for (bool is4K : {false, true}) {
    SCOPED_TRACE(is4K);
    // Two sectors are written in either size, and exactly those 1024 or 8192 bytes are stored, not
    // the whole buffers. Generation 9 is not the core's, which this command accepts.
    std::vector<uint8_t> block = Block(TV_CMD_STORE_REQUEST_BLOCK, 9, is4K ? 8192 : 1024);
    for (size_t i = 32; i < block.size(); i++) block[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Write(block, is4K), 1u);
    ASSERT_EQ(TV_StoredRequestBytes, block.size());
    EXPECT_EQ(memcmp(TV_StoredRequestBlock, block.data(), block.size()), 0);
  }
}

TEST_F(Processor, ChannelIdsWrapAndTheirSectorCarriesNothingElse) {
  for (bool is4K : {false, true}) {
    SCOPED_TRACE(is4K);
    // Buffers full of old data come back to the pool first.
    std::vector<uint8_t> dirty = Block(5, kGeneration, 65536);
    std::fill(dirty.begin() + 32, dirty.end(), 0xAB);
    EXPECT_EQ(Write(dirty), 1u);
    // Set back in both rounds so that each sees the wrap: 0x7FFFF0, then 16, then 32. The sector
    // starts as 0xEE, so counting zeros behind the first word finds bytes that were not sent as
    // well as leftovers of 0xAB.
    TV_ConfigChannels.LastChannelId = 0x7FFFE0;
    std::vector<uint8_t> sector(is4K ? 4096 : 512, 0xEE);
    EXPECT_EQ(Read(0, sector, is4K), 1u);
    EXPECT_EQ(Get32(sector, 0), 0x7FFFF0u);
    EXPECT_EQ(std::count(sector.begin() + 4, sector.end(), 0), static_cast<long>(sector.size() - 4));
    EXPECT_EQ(Read(0, sector, is4K), 1u);
    EXPECT_EQ(Get32(sector, 0), 16u);
    EXPECT_EQ(Read(0, sector, is4K), 1u);
    EXPECT_EQ(Get32(sector, 0), 32u);
  }
  std::vector<uint8_t> nothing(512);
  EXPECT_EQ(Submit(TV_IOC_READ, 0, nothing, 0), TV_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Snapshot(), start);
}

TEST_F(Processor, RegistrationRules) {
  std::vector<uint8_t> b = Block(TV_CMD_WRITE_PART_OF_READ, 0x9999);
  Put32(b, 4, 16);
  Put32(b, 32, TV_CMD_GET_WRITE_STATUS);
  EXPECT_EQ(Write(b), 1u) << "any generation";
  EXPECT_EQ(Write(b), TV_STATUS_CHANNEL_IN_USE);
  // A free slot carries id 0, so registering 0 reports the id as in use while one remains. With
  // the 20 slots full the answer becomes no memory.
  Put32(b, 4, 0);
  EXPECT_EQ(Write(b), TV_STATUS_CHANNEL_IN_USE) << "0 while a slot is free";
  for (uint32_t i = 2; i <= 20; i++) {
    Put32(b, 4, 16 * i);
    EXPECT_EQ(Write(b), 1u);
  }
  Put32(b, 4, 16 * 21);
  EXPECT_EQ(Write(b), TV_STATUS_NO_MEMORY) << "the 21st";
  Put32(b, 4, 0);
  EXPECT_EQ(Write(b), TV_STATUS_NO_MEMORY) << "0 with no slot free";
  EXPECT_EQ(Ring(0x9999).Status, 1u) << "registrations write no ring entry";
  for (uint32_t i = 1; i <= 20; i++) TV_ConfigChannelRemove(&TV_ConfigChannels, 16 * i);
  EXPECT_EQ(Snapshot(), start);

  // Item counts that are negative or larger than the data sent.
  struct Case {
    uint32_t command, countAt;
    int32_t count;
    uint32_t bytes, status;
  } const cases[] = {
      {TV_CMD_CONFIG_READ_TRANSFORM, 24, -1, 512, 48},      {TV_CMD_CONFIG_READ_TRANSFORM, 24, 20, 512, 48},
      {TV_CMD_CONFIG_READ_TRANSFORM, 24, 19, 512, 1},       {TV_CMD_CONFIG_READ_CREATE, 8, 20, 512, 48},
      {TV_CMD_CONFIG_READ_CREATE, 8, 0x7FFFFFFF, 65536, 48}, {TV_CMD_GET_SMARTLOG_DATA, 0, 0, 16384, 48},
      {TV_CMD_GET_SMARTLOG_DATA, 0, 0, 16896, 1},
  };
  // The request starts at byte 32, so 512 bytes carry 480: at 172 bytes plus 16 per item, 19 items
  // need 476 and fit, 20 need 492 and do not. Likewise 16384 bytes carry 16352 and 16896 carry
  // 16864, on either side of the fixed 16556.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << " count " << c.count << " in " << c.bytes);
    std::vector<uint8_t> r = Block(TV_CMD_WRITE_PART_OF_READ, kGeneration, c.bytes);
    Put32(r, 4, 48);
    Put32(r, 32, c.command);
    if (c.countAt) Put32(r, 32 + c.countAt, static_cast<uint32_t>(c.count));
    EXPECT_EQ(Write(r), c.status);
    TV_ConfigChannelRemove(&TV_ConfigChannels, 48);
    EXPECT_EQ(Snapshot(), start);
  }
}

TEST_F(Processor, ReadsRunTheRegisteredCommandOnce) {
  // Write status: 1 for a generation that never failed, else the stored status.
  struct Case {
    const char* name;
    uint64_t generation;
    uint32_t reply;
  } const statuses[] = {{"never failed", kGeneration + 1, 1}, {"failed", kGeneration + 40, 38},
                        {"same low bits", kGeneration + 8, 38}};
  for (bool is4K : {false, true})
  for (const Case& c : statuses) {
    SCOPED_TRACE(testing::Message() << c.name << (is4K ? ", 4096-byte sectors" : ", 512-byte sectors"));
    const uint32_t sector = is4K ? 4096 : 512, flags = TV_IOC_READ | (is4K ? TV_IOC_4K : 0);
    TV_ConfigWriteStatusReset();  // the released channel's refusal below lands in the ring too
    // kGeneration + 40 and kGeneration + 8 both have the low five bits 28, so they share this
    // entry and the read answers 38 for either. kGeneration + 1 uses entry 21, which the reset
    // left at 1.
    TV_ConfigRecordWriteStatus(kGeneration + 40, 38);
    std::vector<uint8_t> parameters(8);
    memcpy(parameters.data(), &c.generation, 8);
    uint32_t channel;
    ASSERT_EQ(Register(TV_CMD_GET_WRITE_STATUS, parameters, &channel), 1u);
    // Two sectors of memory for a one-sector read, so that an overrun would show in the second.
    std::vector<uint8_t> reply(2 * sector, 0xEE);
    EXPECT_EQ(Submit(flags, channel, reply, 1), 1u);
    EXPECT_EQ(Get32(reply, 0), c.reply);
    EXPECT_EQ(std::count(reply.begin() + 4, reply.begin() + sector, 0), sector - 4)
        << "one whole sector, zero past the reply";
    EXPECT_EQ(reply[sector], 0xEE) << "one sector moved";
    EXPECT_EQ(Submit(flags, channel, reply, 1), TV_STATUS_UNKNOWN_CHANNEL) << "the channel was released";
    EXPECT_EQ(Snapshot(), start);
  }

  // Refusals of the processor itself go to the ring under the last decoded generation.
  struct Refusal {
    const char* name;
    uint32_t command;
    uint32_t status;
  } const refusals[] = {{"refused 4100", TV_CMD_READ_REFUSED_NO_CHANNEL, 24},
                        {"refused 4122", TV_CMD_READ_REFUSED, 43},
                        {"unknown 4101", 4101, 20},
                        {"unknown 4095", 4095, 20}};
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    uint32_t channel;
    ASSERT_EQ(Register(c.command, {}, &channel), 1u);
    // A read brings no generation of its own, so its refusal is filed under that of the last
    // decoded block, here the registration.
    EXPECT_EQ(TV_LastConfigGeneration, 0x5555u);
    std::vector<uint8_t> reply(512);
    EXPECT_EQ(Submit(TV_IOC_READ, channel, reply, 1), c.status);
    EXPECT_EQ(Ring(0x5555).Generation, 0x5555u);
    EXPECT_EQ(Ring(0x5555).Status, c.status);
    EXPECT_EQ(Snapshot(), start) << "the channel was released";
  }

  // A read that cannot take the whole reply moves nothing; an LBA is compared in full.
  uint32_t channel;
  ASSERT_EQ(Register(TV_CMD_GET_WRITE_STATUS, {}, &channel), 1u);
  std::vector<uint8_t> reply(512, 0xEE);
  // Cut to 32 bits, this LBA would match the channel and run the request. Compared in full it does
  // not, and the registration is still there for the next read.
  EXPECT_EQ(Submit(TV_IOC_READ, channel + (1ull << 32), reply, 1), TV_STATUS_UNKNOWN_CHANNEL);
  EXPECT_EQ(Submit(TV_IOC_READ, channel, reply, 0), TV_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(reply[0], 0xEE);
  EXPECT_EQ(Submit(TV_IOC_READ, 16 * 999, reply, 1), TV_STATUS_UNKNOWN_CHANNEL) << "never registered";
  // Equal counts also show that the read refused for its size released the channel, since a slot
  // still in use would differ from the start.
  EXPECT_EQ(Snapshot(), start);
}

// An event page on 4096-byte sectors: the 512-byte descriptor, then the record at byte 512 of the
// one sector read (one 512-byte sector has no room past the descriptor); the descriptor's word at
// 48 locates the log's control record.
TEST_F(Processor, AnEventPageOnFourKSectorsCarriesItsRecordBehindTheDescriptor) {
  ASSERT_NE(TV_UserMessageControlRecord(), 0u) << "the core opened its event log";
  uint64_t at = 0, logId = 0;
  uint32_t bytes = 0, sequence = 0;
  uint16_t area = 0;
  // The sequence number taken here is where the reader starts, so the event posted next is the one
  // record behind it. Both rounds ask from that same number.
  TV_GetUserMessages(0, 0, &at, &bytes, &area, &sequence, &logId, 1);  // the newest position
  TV_PostEvent(0, 1999, 42, 0, 0, 0, 0, 0, 0, 0);
  for (bool is4K : {false, true}) {
    SCOPED_TRACE(is4K ? "4096-byte sectors" : "512-byte sectors");
    std::vector<uint8_t> parameters(4);
    memcpy(parameters.data(), &sequence, 4);
    uint32_t channel;
    ASSERT_EQ(Register(TV_CMD_GET_EVENTS, parameters, &channel), 1u);
    std::vector<uint8_t> reply(is4K ? 4096 : 512, 0xEE);
    ASSERT_EQ(Submit(TV_IOC_READ | (is4K ? TV_IOC_4K : 0), channel, reply, 1), 1u);
    EXPECT_EQ(Get32(reply, 8), is4K ? 1u : 0u) << "records behind the descriptor";
    EXPECT_EQ(Get32(reply, 48) | uint64_t{Get32(reply, 52)} << 32, TV_UserMessageControlRecord());
    // With 512-byte sectors the reply ends with the descriptor, so the offsets from 512 on would
    // lie outside the vector.
    if (!is4K) continue;
    EXPECT_EQ(Get32(reply, 32), 40u);
    EXPECT_EQ(Get32(reply, 512) & 0xFFFF, 1999u);
    EXPECT_EQ(Get32(reply, 520), 42u);
  }
}

// Each injection table is listed whole, with its count and the generation in the reserved entry;
// a point armed through its command shows its count and filter, and the one name longer than the
// field is listed cut to 59 characters.
TEST_F(Processor, InjectionTablesAreListedWithTheirCountsAndArmedPoints) {
  std::vector<uint8_t> arm = Block(TV_CMD_SET_INJECTION_POINT);
  Put32(arm, 32, 7), Put32(arm, 36, 3), Put32(arm, 40, 12);
  ASSERT_EQ(Write(arm), 1u);
  const std::string longName = "MEM_TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors";
  ASSERT_EQ(longName.size(), 61u);
  struct Case {
    uint32_t command, count;
    const char* first;
  } const cases[] = {{4105, 26, "TV_StartMerge"}, {4106, 12, "BBR_TV_UncachedNonStripeWriteDoneOldDataReads"},
                     {4114, 22, "MEM_TV_GenericIoFinishIoBufferedRead"}};
  // The counts include the reserved entry 0, so 26 means points 1 to 25, and entry 26 has an empty
  // name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    uint32_t channel;
    ASSERT_EQ(Register(c.command, {}, &channel), 1u);
    std::vector<uint8_t> reply(10 * 512, 0xEE);
    ASSERT_EQ(Submit(TV_IOC_READ, channel, reply, 10), 1u);
    // The ten sectors give 5120 bytes, which must cover this whole array, because its full size is
    // copied out of the reply.
    TV_ErrorInjectionEntry entries[TV_INJECTION_TABLE_ENTRIES];
    memcpy(entries, reply.data(), sizeof entries);
    EXPECT_EQ(entries[0].Remaining, c.count);
    EXPECT_EQ(entries[0].Reserved, TV_ConfigGenerationNumber);
    EXPECT_STREQ(entries[1].Name, c.first);
    for (uint32_t k = 1; k < c.count; k++) EXPECT_EQ(entries[k].Index, k);
    EXPECT_EQ(entries[c.count].Name[0], 0) << "nothing past the registered points";
    if (c.command == 4105) {
      EXPECT_STREQ(entries[7].Name, "TV_UncachedStripeWriteWritesDone");
      EXPECT_EQ(entries[7].Remaining, 3u);
      EXPECT_EQ(entries[7].DeviceFilter, 12u);
      EXPECT_STREQ(entries[25].Name, "FORCE_WRITE_HOLE_EXIT");
    }
    if (c.command == 4114) {
      // The listed name has to end in a zero byte, since std::string reads up to one; the
      // 61-character name loses its last two characters.
      EXPECT_EQ(std::string(entries[19].Name), longName.substr(0, 59));
    }
  }
  TV_ErrorInjectionTable[7].Remaining = 0;
}

// Rescan, quiesce and shutdown run their sequences; rescan, shutdown and write 4 are followed by
// the post-configuration check, which pauses the adapter while it waits for the lock.
TEST_F(Processor, SequencesRunWithThePostConfigurationCheckAfterThem) {
  struct Case {
    const char* name;
    int32_t command;
    std::function<void()> before;
    uint32_t status;
    bool check;  // followed by the post-configuration check
  } const cases[] = {
      {"rescan", TV_CMD_RESCAN, [] {}, 1, true},
      {"rescan of a stopped core", TV_CMD_RESCAN, [] { TV_CoreStopped = 1; }, 60, true},
      {"rescan while the rescan list is filled", TV_CMD_RESCAN, [] { TV_RescanActive = 1; }, 60, true},
      {"rescan after an NVMe hot plug", TV_CMD_RESCAN, [] { TV_NVMeHotPlugSeen = 1; }, 60, true},
      {"rescan with the tasks shut down", TV_CMD_RESCAN, [] { TV_TaskShutdownActive = 1; }, 1, true},
      {"quiesce", TV_CMD_QUIESCE, [] {}, 1, false},
      {"shutdown", TV_CMD_CONFIG_SHUTDOWN, [] {}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_ConfigWriteStatusReset();
    Host().events.clear();
    AdapterCalls().clear();
    c.before();
    const Balance before = Snapshot();
    const uint64_t generation = c.command == TV_CMD_RESCAN ? 0x77 : TV_ConfigGenerationNumber;  // any for a rescan
    EXPECT_EQ(Write(Block(c.command, generation)), c.status);
    // The flags are cleared right after the write and ahead of the checks, because a failing
    // ASSERT leaves the test and would otherwise leave them set for the next one.
    TV_CoreStopped = 0;
    TV_RescanActive = TV_NVMeHotPlugSeen = TV_TaskShutdownActive = 0;
    EXPECT_EQ(Ring(generation).Status, c.status);
    if (c.command == TV_CMD_RESCAN) {
      ASSERT_FALSE(Host().events.empty());
      // The event is expected for refused rescans too, so posting it must not depend on the
      // outcome.
      EXPECT_EQ(Host().events[0].code, TV_EVENT_RESCAN_REQUESTED);
    }
    if (c.check) {
      ASSERT_GE(AdapterCalls().size(), 2u);
      // Just the last two calls are compared, because a sequence may pause and resume the adapter
      // itself before the check does.
      EXPECT_EQ(std::vector<std::string>(AdapterCalls().end() - 2, AdapterCalls().end()),
                (std::vector<std::string>{"pause 1", "resume 1"}));
    }
    EXPECT_EQ(pConfigWriteLockOwner, nullptr);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(Processor, InitializationResumesAndIsFollowedByTheCheck) {
  Install(TV_CMD_INITIALIZE_DEVICE_LIST, [](TV_IOC* command) {
    EXPECT_EQ(TV_ResumeAfterInitialize, 1u) << "set before the handler";
    EXPECT_EQ(command->State, 146u);
    if (TV_ResumeAfterInitialize) TV_HW_CMN_Adapter.ResumeAdapter(0);
    command->Status = TV_STATUS_SUCCESS;
    command->Callback(command);
  });
  EXPECT_EQ(Write(Block(TV_CMD_INITIALIZE_DEVICE_LIST)), 1u);
  EXPECT_EQ(AdapterCalls(), (std::vector<std::string>{"pause 0", "resume 0", "pause 1", "resume 1"}));
  EXPECT_EQ(Snapshot(), start);
}

TEST_F(Processor, ControllerStatusOfKindThreeIsRaised) {
  TV_CoreStarted = 1;  // as the adapter layer marks it
  EXPECT_EQ(Write(Block(TV_CMD_SET_CONTROLLER_STATUS)), 1u);
  EXPECT_EQ(g_notified, std::vector<uint32_t>{8});
  TV_CoreStarted = 0;
}

// Test handlers stand in for the commands whose owners come later.
std::vector<TV_IOC*> g_heldCommands;
// Leaves the command unfinished so that a test can have several running at once. They must be
// ended later through EndHeld, since their resources stay taken until then.
void HoldCommand(TV_IOC* command) { g_heldCommands.push_back(command); }
// Draining the ready queue here means that the host's completion and a possible resume have
// happened on return. The list is not shortened, so indexes stay valid, and an index may be ended
// just once.
void EndHeld(size_t i, uint32_t status) {
  TV_IOC* command = g_heldCommands[i];
  command->Status = status;
  command->Callback(command);
  TV_RunCallbackReadyQueue();
}

TEST_F(Processor, PausedCommandsPauseAtDispatchAndResumeAsTheirKindAsks) {
  g_heldCommands.clear();
  Install(TV_CMD_DELETE_DEVICE, [](TV_IOC* command) {
    EXPECT_EQ(TV_RescanResumeWanted, 1u) << "set before the handler: a rescan it asks for resumes";
    EXPECT_EQ(AdapterCalls(), std::vector<std::string>{"pause 0"});
    EXPECT_EQ(command->State, 115u);
    command->Status = TV_STATUS_SUCCESS;
    // Finishes through the ready queue, so the completion runs when Submit drains it and not
    // inside the handler.
    TV_ScheduleCallback(command);
  });
  TV_RescanResumeWanted = 0;
  EXPECT_EQ(Write(Block(TV_CMD_DELETE_DEVICE)), 1u);
  EXPECT_EQ(TV_RescanResumeWanted, 1u) << "the deletion started: the bus rescan resumes";
  EXPECT_EQ(AdapterCalls(), std::vector<std::string>{"pause 0"});
  EXPECT_EQ(Snapshot(), start);

  // Write 8: only the last of two running commands resumes, when it finishes.
  AdapterCalls().clear();
  Install(TV_CMD_TRANSFORM_DEVICE, HoldCommand);
  std::vector<std::unique_ptr<HostRecord>> requests;
  // Built by hand because Submit expects a request to complete before it returns. The block dies
  // at the end of each round, which works because its data is in the core's buffers by the time
  // the handler holds the command.
  for (int i = 0; i < 2; i++) {
    std::vector<uint8_t> block = Block(TV_CMD_TRANSFORM_DEVICE);
    auto record = std::make_unique<HostRecord>();
    TV_IOC* ioc = &record->ioc;
    ioc->Handle = TV_HANDLE_CONTROL;
    ioc->Flags = TV_IOC_WRITE;
    ioc->SectorCount = 1;
    ioc->Callback = RecordRun;
    ioc->SgList.EntryCount = 1;
    ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(block.data()), 512, 0};
    ioc->pSgSegment = &ioc->SgList;
    host.services.CorePerformIo(ioc);
    TV_RunCallbackReadyQueue();
    // The records must outlive the loop, as the held commands write their status into them when
    // they end.
    requests.push_back(std::move(record));
  }
  ASSERT_EQ(g_heldCommands.size(), 2u);
  // The count goes from 2 to 1 to 0 as the held commands end, and the adapter resumes on reaching
  // 0. The event command that finishes in between must not be counted as one of them.
  EXPECT_EQ(TV_ConfigResumePending, 2u);
  EXPECT_EQ(Write(Block(TV_CMD_POST_EVENT)), 1u);
  EXPECT_EQ((std::vector<std::string>{"pause 0", "pause 0"}), AdapterCalls()) << "the finish of another command";
  g_ran.clear();
  EndHeld(0, 1);
  EXPECT_EQ(g_ran, std::vector<TV_IOC*>{&requests[0]->ioc});
  EXPECT_EQ((std::vector<std::string>{"pause 0", "pause 0"}), AdapterCalls()) << "another command still runs";
  // Ended with status 3 instead of success: it still reaches the host and the ring, and the
  // adapter still resumes, so a failed command does not leave it paused.
  EndHeld(1, 3);
  EXPECT_EQ(requests[1]->ioc.Status, 3u);
  EXPECT_EQ(Ring(kGeneration).Status, 3u);
  EXPECT_EQ((std::vector<std::string>{"pause 0", "pause 0", "resume 0"}), AdapterCalls());
  EXPECT_EQ(TV_ConfigResumePending, 0u);
  EXPECT_EQ(Snapshot(), start);
}
}  // namespace
}  // namespace tvtest
