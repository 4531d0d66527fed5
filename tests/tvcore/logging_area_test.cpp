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
#include "tv/tasks.h"
#include "tv/logical_device.h"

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
    host.SetCpu(24 * kMiB);
    host.SetData(10 * kMiB);
    memset(Area(), 0xA5, kMiB);  // what the region held before: no header
    ASSERT_EQ(host.Start(), std::vector<uint32_t>{0});
  }
  uint8_t* Area() { return reinterpret_cast<uint8_t*>(host.services.DataMemBase); }
  uint64_t Base() { return host.services.DataMemBase; }
  void Restart() {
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
  // Each stack is built over its log, one slot per entry, all of them free.
  ASSERT_NE(TV_WriteLogStack, nullptr);
  ASSERT_NE(TV_TaskLogStackPtr, nullptr);
  ASSERT_NE(TV_Log32Stack, nullptr);
  EXPECT_EQ(TV_WriteLogCount, write.count);
  EXPECT_EQ(TV_WriteLogFree, write.count);
  EXPECT_EQ(TV_WriteLogReplayCount, 0u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(TV_WriteLogStack[7]), Base() + write.offset + 7 * 20);
  EXPECT_EQ(TV_TaskLogMemoryMaxStackEntries, task.count);
  EXPECT_EQ(TV_TaskLogFreeCount, task.count);
  EXPECT_EQ(TV_TaskLogMemoryStackPtr, task.count - 1);
  EXPECT_EQ(reinterpret_cast<uint64_t>(TV_TaskLogStackPtr[3]), Base() + task.offset + 3 * 112);
  EXPECT_EQ(TV_Log32Count, third.count);
  EXPECT_EQ(TV_Log32Free, third.count);
}

TEST_F(LoggingStart, ASecondStartOverTheKeptAreaAttachesAllThreeLogs) {
  uint8_t before[104];
  memcpy(before, Area(), sizeof before);
  for (uint32_t i = 0; i < 3; i++) rec::Put64(Area() + 8 + 32 * i + 4, 0xDEAD0000u + i);  // stale addresses
  rec::Put64(Area() + 4096, 0x77);  // a live write-log entry survives the start
  rec::Put32(Area() + 4096 + 16, 8);
  Restart();
  for (uint32_t i = 0; i < 3; i++) {
    const Log was = ReadLog(before, i), now = ReadLog(Area(), i);
    EXPECT_EQ(now.offset, was.offset) << i;
    EXPECT_EQ(now.count, was.count) << i;
    EXPECT_EQ(now.address, Base() + now.offset) << "log " << i << " address rewritten";
  }
  EXPECT_EQ(rec::Get64(Area() + 4096), 0x77u) << "an attached area is not zeroed";
  EXPECT_EQ(TV_WriteLogReplayCount, 1u);
  EXPECT_EQ(TV_WriteLogNotAttached, 0u);
  ASSERT_NE(TV_WriteLogStack, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(TV_WriteLogStack[0]), Base() + 4096);
  EXPECT_NE(TV_TaskLogStackPtr, nullptr);
  EXPECT_NE(TV_Log32Stack, nullptr);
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
    EXPECT_EQ(TV_TaskLogStackPtr != nullptr, c.taskAttached) << c.name;
    EXPECT_EQ(TV_Log32Stack != nullptr, c.thirdAttached) << c.name;
    EXPECT_EQ(TV_WriteLogStack != nullptr, c.writeAttached) << c.name;
    // The start sequence clears the mark at its end; the attach alone keeps it for a log it
    // could not take back.
    TV_InitLoggingMemory(&TV_MemoryAreas[TV_MEMCID_LOGGING]);
    EXPECT_EQ(TV_WriteLogNotAttached, c.writeAttached ? 0u : 1u) << c.name;
  }
}

// A task log as the area keeps it: memory form, its checksum over the packed image.
struct TaskRecord {
  uint64_t id = 0;
  uint16_t handle = 0;
  uint32_t kind = 0, flags = 0, spare20 = 0, spare88 = 0;
  uint64_t next = 0;
};

void PutTaskRecord(uint8_t* at, const TaskRecord& r) {
  memset(at, 0, 112);
  rec::Put64(at + 8, r.id);
  rec::Put16(at + 16, r.handle);
  rec::Put32(at + 20, r.spare20);
  rec::Put32(at + 28, r.kind);
  rec::Put64(at + 32, r.next);
  rec::Put32(at + 52, r.flags);
  rec::Put32(at + 72, 1);
  rec::Put32(at + 88, r.spare88);
  uint8_t image[104] = {};
  memcpy(image + 8, at + 8, 12);   // id, handle, sub id
  memcpy(image + 24, at + 28, 48);  // kind .. state
  rec::Put64(image, rec::Checksum(image + 8, 96));
  memcpy(at, image, 8);
}

TEST_F(LoggingStart, KeptWriteLogEntriesMoveToTheFrontForTheReplay) {
  const Log write = ReadLog(Area(), kWrite);
  uint8_t* log = Area() + write.offset;
  for (uint32_t i : {3u, 7u}) {
    rec::Put64(log + 20 * i, 0xA000 + i);
    rec::Put64(log + 20 * i + 8, 100 * i);
    rec::Put32(log + 20 * i + 16, 8 + i);
  }
  rec::Put64(log + 20 * 5, 0xDEAD);  // an entry without a count is free whatever else it holds
  Restart();
  EXPECT_EQ(rec::Get64(log), 0xA003u);
  EXPECT_EQ(rec::Get32(log + 16), 11u);
  EXPECT_EQ(rec::Get64(log + 20), 0xA007u);
  EXPECT_EQ(rec::Get64(log + 28), 700u);
  for (uint32_t at = 40; at < 200; at++) ASSERT_EQ(log[at], 0) << "byte " << at << " of slots 2..9";
  EXPECT_EQ(TV_WriteLogReplayCount, 2u);
  EXPECT_EQ(TV_WriteLogFree, write.count - 2);
  // A write's entry comes from the free top and goes back there.
  TV_WRITE_LOG_ENTRY* entry = TV_WriteLogStack[TV_WriteLogTop];
  TV_WriteLogTop--, TV_WriteLogFree--;
  TV_FreeWriteLogEntry(entry);
  EXPECT_EQ(TV_WriteLogFree, write.count - 2);
  EXPECT_EQ(TV_WriteLogStack[TV_WriteLogTop], entry);
}

TEST_F(LoggingStart, KeptTaskLogsAreCompactedAndDuplicatesRemoved) {
  const Log task = ReadLog(Area(), kTask);
  uint8_t* log = Area() + task.offset;
  const TaskRecord a{0x51, 1, 21334, 0x1, 0, 0, 0x800};
  TaskRecord twin = a;
  twin.spare20 = 9, twin.spare88 = 4;  // spare words are not compared
  const TaskRecord b{0x52, 2, 21336, 0x1, 0, 0, 0x1000};
  TaskRecord dropped = b;
  dropped.kind = 0;  // a record without task kind is not kept
  PutTaskRecord(log + 112 * 2, a);
  PutTaskRecord(log + 112 * 3, twin);
  PutTaskRecord(log + 112 * 5, dropped);
  PutTaskRecord(log + 112 * 6, b);
  // The stacks as the start builds them over a kept area (the start's replay that follows drops
  // records of arrays it does not know; TaskRestart and WriteLogReplay test it).
  TV_InitTaskLogStack(&TV_LoggingHeader.TaskLog);
  EXPECT_EQ(TV_TaskLogReplayCount, 2u);
  EXPECT_EQ(TV_TaskLogFreeCount, task.count - 2);
  EXPECT_EQ(rec::Get64(log + 8), 0x51u);
  EXPECT_EQ(rec::Get64(log + 112 + 8), 0x52u);
  for (uint32_t at = 224; at < 112 * 8; at++) ASSERT_EQ(log[at], 0) << "byte " << at;
  auto* first = static_cast<const TV_TASK_LOG*>(TV_TaskLogStackPtr[0]);
  EXPECT_TRUE(TV_ValidateTaskLog(first));

  // Releasing one array's records leaves the other's kept record for its replay.
  TV_ReleaseTaskLogsOfDevice(1);
  EXPECT_EQ(rec::Get64(log + 8), 0u);
  EXPECT_EQ(rec::Get64(log + 112 + 8), 0x52u);
}

TEST_F(LoggingStart, TaskLogsAreHandedOutOnceAndComeBackOnce) {
  const uint32_t count = TV_TaskLogMemoryMaxStackEntries;
  TV_TASK_LOG* record = TV_GetTaskLog();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->TaskKind, 1u) << "the in-use mark";
  EXPECT_EQ(TV_TaskLogFreeCount, count - 1);
  EXPECT_FALSE(TV_TaskLogInFreeRange(record, 0, 0));
  TV_FreeTaskLog(record);
  TV_FreeTaskLog(record);
  EXPECT_EQ(TV_TaskLogFreeCount, count);
  EXPECT_EQ(TV_TaskLogMemoryStackPtr, count - 1) << "pushed once";
  EXPECT_EQ(record->TaskKind, 0u);

  // None left: the caller learns it.
  const uint32_t free = TV_TaskLogFreeCount;
  TV_TaskLogFreeCount = 0;
  EXPECT_EQ(TV_GetTaskLog(), nullptr);
  TV_TaskLogFreeCount = free;

  // Clearing without freeing unmarks the record but leaves the array its pointer.
  TV_CoreLogicalDevice* array = TV_AllocLogicalDevice(1, 2, 1, 1);
  ASSERT_NE(array, nullptr);
  array->Key.DeviceHandle = 7;
  TV_CoreLogicalDeviceTable[7] = array;
  array->pTaskLog = TV_GetTaskLog();
  TV_ClearTaskLog(7, 0);
  EXPECT_NE(array->pTaskLog, nullptr);
  EXPECT_EQ(static_cast<TV_TASK_LOG*>(array->pTaskLog)->TaskKind, 0u);
  TV_ClearTaskLog(7, 1);
  EXPECT_EQ(array->pTaskLog, nullptr);
  EXPECT_EQ(TV_TaskLogFreeCount, count);
  TV_CoreLogicalDeviceTable[7] = nullptr;
  TV_FreeLogicalDevice(array);
}

TEST(TaskLogRecords, ValidityTestsOfACheckpoint) {
  uint8_t bytes[112];
  PutTaskRecord(bytes, {0x77, 3, 21332, 0x1, 0, 0, 0x4000});
  TV_TASK_LOG record;
  memcpy(&record, bytes, sizeof record);
  EXPECT_TRUE(TV_ValidateTaskLog(&record));
  TV_TASK_LOG noFlags = record;
  noFlags.TransformFlags = 0;
  TV_TASK_LOG_IMAGE image;
  TV_PackTaskLog(&noFlags, &image);
  noFlags.Checksum = TV_MetadataChecksum(reinterpret_cast<uint8_t*>(&image) + 8, 96);
  EXPECT_FALSE(TV_ValidateTaskLog(&noFlags)) << "transform flags 0: not a task's checkpoint";
  TV_TASK_LOG corrupt = record;
  corrupt.NextRegionStart ^= 1;
  EXPECT_FALSE(TV_ValidateTaskLog(&corrupt));
  // An earlier version checksummed 64 bytes of the memory form.
  TV_TASK_LOG legacy = record;
  legacy.Checksum = rec::Checksum(reinterpret_cast<uint8_t*>(&legacy) + 8, 64);
  EXPECT_FALSE(TV_ValidateTaskLog(&legacy));
  EXPECT_TRUE(TV_TaskLogChecksumLegacy(&legacy));
  EXPECT_FALSE(TV_TaskLogChecksumLegacy(&corrupt));
}

}  // namespace
}  // namespace tvtest
