// The logging area at core start: the layout of a fresh area for a pool of N IOCs (worked sizes,
// areas too small for the logs), the header a start writes into the Data area, and a second
// start over the kept region that attaches the logs again, or only those whose descriptors it can
// trust. The header is read and edited byte by byte from its record table.
#include <gtest/gtest.h>

#include <cstring>

#include "core_host.h"
#include "fixtures/records.h"
#include "tv/logging_area.h"
#include "tv/sequences.h"
#include "tv/metadata.h"
#include "tv/pending_services.h"
#include "tv/tasks.h"

namespace tvtest {
namespace {

namespace rec = fixtures::records;

// A descriptor as the header stores it: offset 8, 40 and 72 for the three logs.
struct Log {
  uint32_t offset;
  uint64_t address;
  uint32_t bytes, count, entrySize, magic, mark;
};

Log ReadLog(const uint8_t* header, uint32_t which) {
  const uint8_t* d = header + 8 + 32 * which;
  return {rec::Get32(d), rec::Get64(d + 4), rec::Get32(d + 12), rec::Get32(d + 16),
          rec::Get32(d + 20), rec::Get32(d + 24), rec::Get32(d + 28)};
}

constexpr uint32_t kWrite = 0, kTask = 1, kThird = 2;
constexpr uint32_t kEntrySize[3] = {20, 112, 32};
constexpr uint32_t kMagic[3] = {0x2773E694, 0xDFAB5DE7, 0x5ED5040E};

struct Placed {
  uint32_t offset, count;
};

TEST(LoggingArea, FreshLayoutsPlaceEveryLogInsideTheArea) {
  struct Case {
    const char* name;
    uint32_t area, iocs;
    Placed write, task, third;
  } cases[] = {
      // 1024 entries are exactly five pages; the task log follows at 24576.
      {"N 1000", 0x100000, 1000, {4096, 1024}, {24576, 4498}, {528384, 16000}},
      // 1228 entries (24560 bytes) in six pages.
      {"N 1100", 0x100000, 1100, {4096, 1228}, {28672, 4461}, {528384, 15872}},
      // Write log and 12 KiB fill the area: no task log, 128 third-log entries.
      {"no room for task logs", 0x10000, 2500, {4096, 2662}, {57344, 0}, {57344, 128}},
      // A full pool in 64 KiB of Static: the third log would start at the end.
      {"64 KiB, 3000 IOCs", 0x10000, 3000, {4096, 3072}, {65536, 0}, {65536, 0}},
      // ... and in an area a little larger it gets the entries that fit.
      {"66000 bytes, 3000 IOCs", 66000, 3000, {4096, 3072}, {65536, 0}, {65536, 14}},
  };
  for (const Case& c : cases) {
    TV_LOGGING_AREA_HEADER header;
    TV_LoggingAreaLayout(c.area, 0x40000000, c.iocs, &header);
    uint8_t bytes[104];
    memcpy(bytes, &header, sizeof bytes);
    EXPECT_EQ(rec::Get32(bytes), 0x17325A96u) << c.name;
    EXPECT_EQ(rec::Get32(bytes + 4), 3u) << c.name;
    const Placed expected[3] = {c.write, c.task, c.third};
    for (uint32_t i = 0; i < 3; i++) {
      const Log log = ReadLog(bytes, i);
      EXPECT_EQ(log.offset, expected[i].offset) << c.name << " log " << i;
      EXPECT_EQ(log.count, expected[i].count) << c.name << " log " << i;
      EXPECT_EQ(log.entrySize, kEntrySize[i]) << c.name;
      EXPECT_EQ(log.bytes, log.count * kEntrySize[i]) << c.name;
      EXPECT_EQ(log.magic, kMagic[i]) << c.name;
      EXPECT_EQ(log.mark, 0x10001u) << c.name;
      EXPECT_EQ(log.address, 0x40000000u + log.offset) << c.name;
      EXPECT_LE(uint64_t{log.offset} + log.bytes, c.area) << c.name << " log " << i << " reaches past the area";
    }
  }
}

// A core whose logging area is the first MiB of the Data region.
class LoggingStart : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_ResetPendingTaskServices();
    host.SetCpu(24 * kMiB);
    host.SetData(10 * kMiB);
    memset(Area(), 0xA5, kMiB);  // what the region held before: no header
    ASSERT_EQ(host.Start(), std::vector<uint32_t>{0});
  }
  void TearDown() override { TV_ResetPendingTaskServices(); }
  uint8_t* Area() { return reinterpret_cast<uint8_t*>(host.services.DataMemBase); }
  uint64_t Base() { return host.services.DataMemBase; }
  void Restart() {
    TV_ResetPendingTaskServices();
    host.completions.clear();
    ASSERT_EQ(host.Start(), std::vector<uint32_t>{0});
  }
  CoreHost host;
};

TEST_F(LoggingStart, AFreshAreaGetsTheHeaderAndEmptyLogs) {
  ASSERT_EQ(TV_MemoryAreas[TV_MEMCID_LOGGING].Address, Base());
  ASSERT_EQ(TV_MemoryAreas[TV_MEMCID_LOGGING].Size, kMiB);
  const uint8_t* area = Area();
  EXPECT_EQ(rec::Get32(area), 0x17325A96u);
  const Log write = ReadLog(area, kWrite), task = ReadLog(area, kTask), third = ReadLog(area, kThird);
  // One write-log entry for every IOC of the pool, in whole pages.
  EXPECT_EQ(write.offset, 4096u);
  EXPECT_GE(write.count, TV_IocStackCapacity);
  EXPECT_GT(write.count + 1, (write.count * 20 + 4095) / 4096 * 4096 / 20);
  EXPECT_EQ(task.offset, 4096 + (write.bytes + 4095) / 4096 * 4096);
  EXPECT_EQ(third.offset, task.offset + (task.bytes + 4095) / 4096 * 4096);
  EXPECT_LE(third.offset + third.bytes, kMiB);
  for (const Log& log : {write, task, third}) EXPECT_EQ(log.address, Base() + log.offset);
  for (uint32_t at = 104; at < kMiB; at += 4093) ASSERT_EQ(area[at], 0) << "byte " << at << " not zeroed";
  EXPECT_EQ(TV_WriteLogNotAttached, 0u) << "the start sequence's last step clears the mark";
  EXPECT_EQ(TV_DoLogIos, 1u);
  // Each stack is built once over its log, with one slot per entry.
  const TV_PendingTaskServiceRecord& calls = TV_PendingTaskServices;
  EXPECT_EQ(calls.WriteLogStack.Count, 1u);
  EXPECT_EQ(calls.TaskLogStack.Count, 1u);
  EXPECT_EQ(calls.Log32Stack.Count, 1u);
  EXPECT_EQ(memcmp(&calls.WriteLogStack.Descriptor, area + 8, 32), 0);
  EXPECT_EQ(memcmp(&calls.Log32Stack.Descriptor, area + 72, 32), 0);
  EXPECT_NE(TV_WriteLogStack, nullptr);
  EXPECT_NE(TV_TaskLogStackPtr, nullptr);
  EXPECT_NE(TV_Log32Stack, nullptr);
}

TEST_F(LoggingStart, ASecondStartOverTheKeptAreaAttachesAllThreeLogs) {
  uint8_t before[104];
  memcpy(before, Area(), sizeof before);
  for (uint32_t i = 0; i < 3; i++) rec::Put64(Area() + 8 + 32 * i + 4, 0xDEAD0000u + i);  // stale addresses
  Area()[5000] = 0x77;  // a live write-log entry's byte survives the start
  Restart();
  for (uint32_t i = 0; i < 3; i++) {
    const Log was = ReadLog(before, i), now = ReadLog(Area(), i);
    EXPECT_EQ(now.offset, was.offset) << i;
    EXPECT_EQ(now.count, was.count) << i;
    EXPECT_EQ(now.address, Base() + now.offset) << "log " << i << " address rewritten";
  }
  EXPECT_EQ(Area()[5000], 0x77) << "an attached area is not zeroed";
  EXPECT_EQ(TV_WriteLogNotAttached, 0u);
  EXPECT_EQ(TV_PendingTaskServices.WriteLogStack.Count, 1u);
  EXPECT_EQ(TV_PendingTaskServices.TaskLogStack.Count, 1u);
  EXPECT_EQ(TV_PendingTaskServices.Log32Stack.Count, 1u);
  EXPECT_EQ(TV_PendingTaskServices.WriteLogStack.Descriptor.Address, Base() + 4096);
}

TEST_F(LoggingStart, DescriptorsThatCannotBeTrustedLeaveTheirLogUnattached) {
  struct Case {
    const char* name;
    uint32_t log, field, value;  // field: byte offset in the descriptor
    bool writeAttached, taskAttached, thirdAttached;
  } cases[] = {
      {"third-log magic", kThird, 24, 0x12345678, true, true, false},
      {"write log without entries", kWrite, 16, 0, false, true, true},
      {"write log past the area", kWrite, 16, kMiB / 20, false, true, true},
      {"task log over the header", kTask, 0, 64, true, false, true},
      {"third log of 64-byte entries", kThird, 20, 64, true, true, false},
  };
  uint8_t good[104];
  memcpy(good, Area(), sizeof good);
  for (const Case& c : cases) {
    memcpy(Area(), good, sizeof good);
    rec::Put32(Area() + 8 + 32 * c.log + c.field, c.value);
    Restart();
    EXPECT_EQ(rec::Get32(Area()), 0x17325A96u) << c.name << ": the area is attached, not formatted";
    EXPECT_EQ(TV_PendingTaskServices.WriteLogStack.Count, c.writeAttached ? 1u : 0u) << c.name;
    EXPECT_EQ(TV_PendingTaskServices.TaskLogStack.Count, c.taskAttached ? 1u : 0u) << c.name;
    EXPECT_EQ(TV_PendingTaskServices.Log32Stack.Count, c.thirdAttached ? 1u : 0u) << c.name;
    EXPECT_EQ(TV_Log32Stack != nullptr, c.thirdAttached) << c.name;
    EXPECT_EQ(TV_WriteLogStack != nullptr, c.writeAttached) << c.name;
    // The start sequence clears the mark at its end; the attach alone keeps it for a log it
    // could not take back.
    TV_InitLoggingMemory(&TV_MemoryAreas[TV_MEMCID_LOGGING]);
    EXPECT_EQ(TV_WriteLogNotAttached, c.writeAttached ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace tvtest
