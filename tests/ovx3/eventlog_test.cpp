// How ovx3drv reports: the system event log, the ring and its DPC, the ETW fallback, and the
// suppression of repeated LogInfo values.
#include <gtest/gtest.h>

#include <cstring>

#include "bench.h"

namespace {

using ovx3test::Bench;

// Caller context for messages logged from a plain Run, outside the reply DPC and HwInitialize,
// which the tests below set up by themselves.
ovx3::CallerContext Control() { return {ovx3::kCallerAdapterControl, 0}; }

// Counts whole-text matches, so "LogInfo" does not also count "LogInfo received" or
// "LogInfo(BABBLING)".
size_t Count(const std::vector<std::string>& texts, const std::string& text) {
  return std::count(texts.begin(), texts.end(), text);
}

TEST(Ovx3EventLog, BeforeTheAdapterIsUpMessagesGoStraightToTheSystemLog) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  std::string hundred(100, 'x');
  // Index 71 is the last character that survives the cut to 72. Being different from the rest, it
  // shows a cut that is one too short.
  hundred[71] = 'y';
  size_t before = b.port().system_events().size();
  b.Run([&] {
    ovx3::CallerContext ctx = Control();
    // Clearing the flag is enough to select the direct path. It is set again before Run returns,
    // so later work on the adapter uses the ring.
    a.AdapterUp = 0;  // as during bring-up
    ovx3::LogAdapterEvent(&a, 0x1234, ovx3::kEventWarning, hundred.c_str(), 0, &ctx);
    ovx3::LogAdapterEvent(&a, 7, ovx3::kEventInformation, "", 0, &ctx);
    a.AdapterUp = 1;
  });
  const auto& events = b.port().system_events();
  // No loop time passes between the calls and this check, so the two records cannot have come
  // through the DPC.
  ASSERT_EQ(events.size(), before + 2);
  const auto& e = events[before];
  EXPECT_EQ(e.error_code, ovx3::kEventWarning);
  // The value is stored low byte first: 0x1234 becomes 34 12 00 00.
  EXPECT_EQ(e.dump_data, (std::vector<uint8_t>{0x34, 0x12, 0, 0}));
  ASSERT_EQ(e.strings.size(), 1u);
  EXPECT_EQ(e.strings[0], hundred.substr(0, 72));
  EXPECT_TRUE(events[before + 1].strings.empty());  // no string for an empty message
}

TEST(Ovx3EventLog, TheRingDropsWhenFullAndWarnsOnce) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  size_t before = b.port().system_events().size();
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerReplyDpc, 0};
    // Messages 0 to 18 fill the ring, and 19 to 24 are dropped: six losses, but only one warning.
    for (int i = 0; i < 25; ++i)
      ovx3::LogAdapterEvent(&a, i, ovx3::kEventError, ("message " + std::to_string(i)).c_str(), 0, &ctx);
    EXPECT_EQ(b.port().system_events().size(), before);  // all wait for the DPC
  }, DISPATCH_LEVEL);
  b.loop().RunFor(1'000'000);
  std::vector<std::string> texts = ovx3test::SystemEventTexts(b.port());
  // Removes the records made before the test, so that index 0 is the first one written by the DPC.
  texts.erase(texts.begin(), texts.begin() + before);
  ASSERT_EQ(texts.size(), 20u);  // 19 kept (one slot always free) and one warning
  // The warning is written ahead of the messages that were kept, although the drop happened after
  // them.
  EXPECT_EQ(texts[0], "System Log Event dropped");
  EXPECT_EQ(b.port().system_events()[before].error_code, ovx3::kEventWarning);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(texts[i + 1], "message " + std::to_string(i));
  EXPECT_EQ(Count(texts, "System Log Event dropped"), 1u);

  // From HwInitialize a record waits in the ring for the DPC's next run.
  before = b.port().system_events().size();
  b.Run([&] {
    ovx3::CallerContext init = {ovx3::kCallerHwInitialize, 1};
    ovx3::LogAdapterEvent(&a, 1, ovx3::kEventInformation, "from initialise", 0, &init);
  }, DEVICE_LEVEL);
  b.loop().RunFor(1'000'000);
  // A second has passed and the record is still waiting: logging from HwInitialize does not start
  // the DPC.
  EXPECT_EQ(b.port().system_events().size(), before);
  b.Run([&] {
    ovx3::CallerContext ctx = Control();
    // A record from another context starts the DPC, which empties the whole ring, oldest first, so
    // both come out.
    ovx3::LogAdapterEvent(&a, 2, ovx3::kEventInformation, "later", 0, &ctx);
  });
  b.loop().RunFor(1'000'000);
  texts = ovx3test::SystemEventTexts(b.port());
  ASSERT_EQ(texts.size(), before + 2);
  EXPECT_EQ(texts[before], "from initialise");
  EXPECT_EQ(texts[before + 1], "later");
}

TEST(Ovx3EventLog, EtwFallsBackToTheSystemLog) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  // The script decides which status StorPort's ETW call returns, and with it the path the driver
  // takes.
  storport::Script& script = storport::Port::Of(b.server()).script();
  const uint32_t data[2] = {0xAABBCCDD, 0x11223344};
  // Logs one message with two data words, then lets the DPC run so that a fallback record has
  // reached the system log before the checks.
  auto log = [&] {
    b.Run([&] {
      ovx3::CallerContext ctx = Control();
      ovx3::EtwLogMessage(&a, data, sizeof data, ovx3::kEventError, "with data", 0, &ctx);
    });
    b.Settle();  // the event-message DPC
  };
  size_t etw = b.port().etw_log().size(), system = b.port().system_events().size();
  script.etw_status = STOR_STATUS_SUCCESS;
  log();
  ASSERT_EQ(b.port().etw_log().size(), etw + 1);
  EXPECT_EQ(b.port().etw_log().back().message, "with data");
  EXPECT_EQ(b.port().etw_log().back().data.size(), 8u);
  // A message that ETW accepts must not appear in the system log too.
  EXPECT_EQ(b.port().system_events().size(), system);

  script.etw_status = STOR_STATUS_NOT_IMPLEMENTED;  // the first data word becomes the value
  log();
  ASSERT_EQ(b.port().system_events().size(), system + 1);
  EXPECT_EQ(b.port().system_events().back().strings[0], "with data");
  EXPECT_EQ(b.port().system_events().back().error_code, ovx3::kEventError);
  // Only the first word fits the record, low byte first: 0xAABBCCDD gives DD CC BB AA. The second
  // word is lost on this path.
  EXPECT_EQ(b.port().system_events().back().dump_data, (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));

  script.etw_status = STOR_STATUS_UNSUCCESSFUL;  // the status is logged instead
  log();
  ASSERT_EQ(b.port().system_events().size(), system + 2);
  EXPECT_EQ(b.port().system_events().back().strings[0], "StorPortEtwLogError API failed,it's RetCode logged");
  EXPECT_EQ(b.port().system_events().back().error_code, ovx3::kEventWarning);
  // The four bytes are the failing status, 0xC1000001, low byte first.
  EXPECT_EQ(b.port().system_events().back().dump_data, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0xC1}));
  EXPECT_EQ(ovx3test::LastTraced(a), 548u);
}

// ETW messages from a given index on. Callers pass the log size taken before a step, so bring-up
// messages stay out.
std::vector<std::string> EtwTexts(Bench& b, size_t from) {
  std::vector<std::string> out;
  const auto& log = b.port().etw_log();
  for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].message);
  return out;
}

TEST(Ovx3EventLog, RepeatedLogInfoIsReportedAtFixedCounts) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  size_t from = b.port().etw_log().size();
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerReplyDpc, 0};
    // The same value 12000 times in one go, with no time passing, so no entry ages between the
    // reports.
    for (int i = 0; i < 12000; ++i) ovx3::ReportLogInfo(&a, 0x31170000, 0x0021, 1, 2, 3, 0, &ctx);
  }, DISPATCH_LEVEL);
  std::vector<std::string> texts = EtwTexts(b, from);
  // Seven messages stand for 12000 reports: one for the first sight, four plain repeats and two
  // marked as babbling.
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "LogInfo received");
  EXPECT_EQ(Count(texts, "LogInfo"), 4u);
  EXPECT_EQ(Count(texts, "LogInfo(BABBLING)"), 2u);
  // The data record: LogInfo, count, the three byte values, the 16-bit value.
  const std::vector<uint8_t>& last = b.port().etw_log().back().data;
  ASSERT_EQ(last.size(), 16u);
  uint32_t words[4];
  memcpy(words, last.data(), 16);
  EXPECT_EQ(words[0], 0x31170000u);
  // The last message was sent at count 10000; the 2000 reports after it stayed silent.
  EXPECT_EQ(words[1], 10000u);
  EXPECT_EQ(last[8], 1);
  EXPECT_EQ(last[9], 2);
  EXPECT_EQ(last[10], 3);
  // The byte values take offsets 8 to 10, so the 16-bit value begins at the next word, offset 12.
  EXPECT_EQ(words[3], 0x0021u);
}

TEST(Ovx3EventLog, TheEleventhLogInfoReplacesTheOneSilentLongestAndAnHourForgets) {
  Bench b;
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  auto report = [&](uint32_t value) {
    b.Run([&] {
      ovx3::CallerContext ctx = {ovx3::kCallerReplyDpc, 0};
      ovx3::ReportLogInfo(&a, value, 0, 0, 0, 0, 0, &ctx);
    }, DISPATCH_LEVEL);
  };
  // Ten values fill the table, and the first of them arms the timer that ages the entries.
  for (uint32_t v = 1; v <= 10; ++v) report(v);
  EXPECT_EQ(a.LogInfoArmed, 1);
  b.loop().RunFor(10'200'000);  // one timer run: everything 10 s older
  for (uint32_t v = 2; v <= 10; ++v) report(v);  // seen again: young
  // Reports up to here only prepare the ages; the messages compared below start at this index.
  size_t from = b.port().etw_log().size();
  // Value 1 has been silent for 10 s while the others were just renewed, so 11 takes its place.
  // Value 2 is still known and counts as a repeat.
  report(11);
  report(2);
  report(1);  // forgotten: new again
  EXPECT_EQ(EtwTexts(b, from), (std::vector<std::string>{"LogInfo received", "LogInfo", "LogInfo received"}));
  // Periodic timers would otherwise use up the event limit during more than an hour of simulated
  // time.
  b.StopPeriodicTimers();
  // 3700 s is a little over the hour after which a silent value is forgotten.
  b.loop().RunFor(3'700'000'000ull, {.max_events = 100'000, .max_time = 4'000'000'000ull});
  for (const ovx3::LogInfoEntry& e : a.LogInfoTable) EXPECT_EQ(e.Value, 0u);
  // With the table empty there is nothing left to age, so the timer is no longer armed.
  EXPECT_EQ(a.LogInfoArmed, 0);
}

}  // namespace
