// The persistent event log over a Data region the test keeps between core starts: a fresh log,
// a resumed one, a header that does not fit (re-created with the reason), a full ring and the
// lost-record reply of a read, the events kept before the services record, and the status notices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core_host.h"
#include "fixtures/records.h"
#include "tv/events.h"

namespace tvtest {
namespace {

namespace rec = fixtures::records;

constexpr uint32_t kData = 10 * kMiB;
constexpr uint32_t kArea = 0x200000;
constexpr uint32_t kCapacity = (kArea - 5264) / 40;  // 52297 record slots

struct Record {
  uint16_t code;
  uint32_t sequence;
  uint32_t a1;
};

// The Data region outlives the core starts; the log is its user-message area.
class EventLog : public ::testing::Test {
 protected:
  EventLog() : data_(static_cast<uint8_t*>(aligned_alloc(16384, kData)), free) { memset(data_.get(), 0, kData); }
  void Start() {
    host_.reset();  // one host at a time: the services record is the core's
    host_ = std::make_unique<CoreHost>();
    host_->SetCpu(24 * kMiB);
    host_->SetDataGiven(data_.get(), kData);
    ASSERT_EQ(host_->Start(), std::vector<uint32_t>{0});
    ASSERT_EQ(TV_MemoryAreas[TV_MEMCID_USER_MESSAGE].Kind, TV_MEMKIND_DATA);
    area_ = reinterpret_cast<uint8_t*>(TV_MemoryAreas[TV_MEMCID_USER_MESSAGE].Address);
  }
  uint32_t Word(uint32_t offset) const { return rec::Get32(area_ + offset); }
  uint64_t LogId() const { return rec::Get64(area_ + 8); }
  uint32_t NextSequence() const { return Word(36); }
  Record At(uint32_t slot) const {
    const uint8_t* r = area_ + 44 + 40 * slot;
    return {rec::Get16(r), rec::Get32(r + 4), rec::Get32(r + 8)};
  }
  // The records from sequence `first` on, as a reader copies them.
  std::vector<Record> From(uint32_t first) const {
    std::vector<Record> out;
    for (uint32_t s = first; s < NextSequence(); s++) out.push_back(At((Word(32) + s - 3) % kCapacity));
    return out;
  }
  std::unique_ptr<uint8_t, void (*)(void*)> data_;
  std::unique_ptr<CoreHost> host_;
  uint8_t* area_ = nullptr;
};

TEST_F(EventLog, AFreshLogStartsWithItsFirstRecordThenResumesAfterItsLast) {
  Start();
  EXPECT_EQ(rec::Get64(area_), 0x0519640910AB9934ull);
  EXPECT_EQ(Word(16), 0x02001290u);
  EXPECT_EQ(Word(20), kArea - 512);
  EXPECT_EQ(Word(24), kCapacity);
  EXPECT_EQ(Word(28), 0u) << "wrap";
  EXPECT_EQ(Word(32), 0u) << "start index";
  const Record first = At(0);
  EXPECT_EQ(first.code, TV_EVENT_LOG_CREATED);
  EXPECT_EQ(first.sequence, 3u);
  EXPECT_EQ(first.a1, 0u) << "start-up events carry no arguments";
  const uint64_t id = LogId();
  EXPECT_NE(id, 0u);
  TV_PostEvent(2, 1013, 4, 5, 0, 0, 0, 0, 0, 0);
  TV_PostEvent(2, 1015, 1, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(NextSequence(), 6u);

  Start();  // the same region: the log goes on
  EXPECT_EQ(LogId(), id);
  const std::vector<Record> records = From(3);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].code, 1013);
  EXPECT_EQ(records[1].a1, 4u);
  EXPECT_EQ(records[3].code, TV_EVENT_LOG_RESUMED);
  EXPECT_EQ(records[3].sequence, 6u);
  EXPECT_EQ(Word(40), 3u) << "nothing delivered yet";
}

TEST_F(EventLog, AHeaderThatDoesNotFitIsRecreatedWithItsReason) {
  struct Case {
    const char* name;
    uint32_t offset, value;
    uint16_t reason;
  } cases[] = {{"version", 16, 0x02001289, TV_EVENT_LOG_VERSION},
               {"size", 20, kArea, TV_EVENT_LOG_SIZE},
               {"capacity", 24, kCapacity - 1, TV_EVENT_LOG_CAPACITY},
               {"start index past the capacity", 32, kCapacity + 1, TV_EVENT_LOG_START_INDEX},
               {"start index at the capacity", 32, kCapacity, 0}};
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = LogId();
    rec::Put32(area_ + c.offset, c.value);
    Start();
    if (!c.reason) {
      EXPECT_EQ(LogId(), id) << "accepted";
      EXPECT_EQ(From(NextSequence() - 1)[0].code, TV_EVENT_LOG_RESUMED);
      continue;
    }
    EXPECT_NE(LogId(), id) << "a new log";
    const std::vector<Record> records = From(3);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].code, TV_EVENT_LOG_CREATED);
    EXPECT_EQ(records[1].code, c.reason);
    EXPECT_EQ(records[1].a1, 0u);
  }
  // No signature at all: created, without a reason.
  rec::Put64(area_, 0);
  Start();
  EXPECT_EQ(From(3).size(), 1u);
}

TEST_F(EventLog, AFullRingOverwritesItsOldestAndAReaderLearnsWhatItLost) {
  Start();
  for (uint32_t i = 0; i < kCapacity + 9; i++) TV_PostEvent(2, 1100, i, 0, 0, 0, 0, 0, 0, 0);
  const uint32_t seq = NextSequence();  // 1001 and the posts: 3 + capacity + 10
  ASSERT_EQ(seq, 3 + kCapacity + 10);
  const uint32_t oldest = seq - kCapacity;
  uint64_t address, logId;
  uint32_t bytes, next;
  uint16_t areaId;
  // The oldest records: from the oldest slot to the end of the slot array.
  uint32_t n = TV_GetUserMessages(1, 40 * kCapacity, &address, &bytes, &areaId, &next, &logId, 0);
  const uint32_t oldestSlot = (oldest - 3) % kCapacity;
  EXPECT_EQ(n, kCapacity - oldestSlot);
  EXPECT_EQ(address, reinterpret_cast<uint64_t>(area_ + 44 + 40 * oldestSlot));
  EXPECT_EQ(bytes, 40 * n);
  EXPECT_EQ(areaId, TV_MemoryAreas[TV_MEMCID_USER_MESSAGE].MemId);
  EXPECT_EQ(next, oldest + n);
  EXPECT_EQ(logId, LogId());
  EXPECT_EQ(Word(40), oldest + n) << "the read cursor moved, in the area too";
  // An overwritten record: the lost-record reply, and where to go on.
  n = TV_GetUserMessages(5, 400, &address, &bytes, &areaId, &next, &logId, 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(bytes, 40u);
  EXPECT_EQ(next, oldest);
  EXPECT_EQ(rec::Get16(reinterpret_cast<const uint8_t*>(address)), TV_EVENT_LOG_LOST);
  // What the buffer holds, one at a time, nothing new, and beyond the end.
  EXPECT_EQ(TV_GetUserMessages(oldest, 120, &address, &bytes, &areaId, &next, &logId, 0), 3u);
  EXPECT_EQ(TV_GetUserMessages(oldest, 120, &address, &bytes, &areaId, &next, &logId, 1), 1u);
  EXPECT_EQ(TV_GetUserMessages(oldest, 39, &address, &bytes, &areaId, &next, &logId, 0), 0u);
  EXPECT_EQ(TV_GetUserMessages(0, 4000, &address, &bytes, &areaId, &next, &logId, 0), 0u);
  EXPECT_EQ(next, seq);
  EXPECT_EQ(TV_GetUserMessages(0xFFFFFFF0u, 4000, &address, &bytes, &areaId, &next, &logId, 0), 0u);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(TV_GetUserMessages(2, 4000, &address, &bytes, &areaId, &next, &logId, 0), 10u) << "from the cursor on";
}

// The controller layer keeps what it posts before the services record in a ring of 128: the
// start replays the last 128 of 130, oldest first, into the log.
TEST_F(EventLog, EventsBeforeTheCoreAreReplayedIntoTheLog) {
  TV_EventRingIndex = 0;
  for (uint32_t i = 0; i < 130; i++) TV_LogEventToRing(1200, i, 0, 0);
  Start();
  const std::vector<Record> records = From(3);
  ASSERT_EQ(records.size(), 129u);
  EXPECT_EQ(records[0].code, TV_EVENT_LOG_CREATED);
  EXPECT_EQ(records[1].a1, 2u) << "the two oldest were overwritten";
  EXPECT_EQ(records[128].a1, 129u);
  EXPECT_EQ(TV_EventRingIndex, 0u);
}

TEST_F(EventLog, EventsTellTheAdapterLayerOfStatusChanges) {
  Start();
  TV_CoreStarted = 1;  // as the adapter layer sets it once the core is up
  host_->notices.clear();
  host_->events.clear();
  const uint32_t level = TV_Services->ControllerStatus;
  TV_PostEvent(level, 1100, 0, 0, 0, 0, 0, 0, 0, 0);
  TV_PostEvent(3, 1100, 0, 0, 0, 0, 0, 0, 0, 0);
  TV_PostEvent(2, 1100, 0, 0, 0, 0, 0, 0, 0, 0);
  TV_SetControllerStatus(5, 2);
  TV_SetControllerStatus(1, 9);
  TV_SetControllerStatus(4, 0);
  TV_CoreStarted = 0;
  EXPECT_EQ(host_->notices, (std::vector<uint32_t>{4, 1, 2, 0x10, 8, 0x14}));
  EXPECT_EQ(TV_Services->ControllerStatus, 2u) << "a level above 5 changes nothing";
  EXPECT_EQ(host_->events.size(), 3u) << "every event reaches OsPostEvent";
}

}  // namespace
}  // namespace tvtest
