// The disk-class side on the test miniport: the bus scan after start and bus change, sector
// transfers split at the adapter's limit, BUSY retries, sense of failed commands, pauses.
#include "host/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fixtures/platform.h"
#include "test_server.h"

namespace {

using testmp::TestServer;

// The i >> 9 term adds the sector number. Without it 31 * 512 is a multiple of 256 and every
// sector would hold the same bytes, so swapped sectors would go unnoticed. With seed 11, sector 0
// starts with 11 and sector 1 with 11 ^ 1 = 10.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed ^ (i * 31 + (i >> 9)));
  return v;
}

TEST(Host, EnumeratesAfterStartAndAgainAfterABusChange) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  auto luns = h.Luns();
  ASSERT_EQ(luns.size(), 1u);  // target 1 answers selection time-out: nothing there
  EXPECT_EQ(luns[0].product, "Test disk");
  EXPECT_EQ(luns[0].revision, "1.0");
  EXPECT_EQ(luns[0].sector_size, 512u);
  ASSERT_NE(h.FindLun("td0", {0, 0, 0}), nullptr);
  // Taken before the notification, so that the check below asks for exactly one further scan,
  // however many the start needed.
  const unsigned scans = h.enumerations();
  void* ext = t.adapter().extension();
  t.On(0, DISPATCH_LEVEL, [&] { StorPortNotification(BusChangeDetected, ext, 0); });
  ASSERT_TRUE(h.WaitForEnumeration());
  EXPECT_EQ(h.enumerations(), scans + 1);
  EXPECT_EQ(t.adapter().bus_changes(), 1u);
}

TEST(Host, TransfersAreSplitAtTheAdaptersLimit) {
  for (bool page_breaks : {false, true}) {
    SCOPED_TRACE(page_breaks ? "page by page" : "contiguous");
    storport::Script script;
    // Changes only how many device commands a request becomes; the data and the result must be the
    // same in both rounds.
    script.physical_page_breaks = page_breaks;
    TestServer t("", script);
    host::Host h(t.server());
    ASSERT_TRUE(h.WaitForEnumeration());
    host::Lun disk = h.Disks().at(0);
    // Page-aligned, so that every page is a whole number of sectors.
    auto pattern = Pattern(300 * 512, 11);
    // aligned_alloc takes a size that is a multiple of the alignment: 153600 bytes round up to 38
    // pages, 155648 bytes. The memory must go back through free, hence the deleter.
    std::unique_ptr<uint8_t, decltype(&free)> aligned(static_cast<uint8_t*>(aligned_alloc(4096, (pattern.size() + 4095) / 4096 * 4096)), free);
    std::copy(pattern.begin(), pattern.end(), aligned.get());
    std::span<uint8_t> data(aligned.get(), pattern.size());
    // The scan has already sent commands, so only the difference counts. The last request's 44
    // sectors are 22528 bytes, five and a half pages, which makes 6 commands page by page.
    const uint64_t before = t.device().counters.commands;
    host::Result w = h.Write(disk, 500, 300, data.data());
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.transferred, data.size());
    // 64 KiB per request: 128 + 128 + 44 sectors; page by page one device command per page.
    EXPECT_EQ(t.device().counters.commands - before, page_breaks ? 16 + 16 + 6 : 3u);
    // Peek looks at the store directly, so an error that the write and read paths share cannot
    // cancel itself out.
    std::vector<uint8_t> media(data.size());
    t.device().store()->Peek(500, 300, media.data());
    EXPECT_EQ(media, pattern);
    // Cleared so that a read that moves no data cannot pass on what the write left in the buffer.
    memset(data.data(), 0, data.size());
    ASSERT_TRUE(h.Read(disk, 500, 300, data.data()).ok());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), pattern.begin()));
  }
}

TEST(Host, BusyAnswersAreRetried) {
  testmp::Control control;
  control.answer_busy = true;
  TestServer t("", {}, control);
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  host::Lun disk = h.Disks().at(0);
  // Has to be scheduled before the blocking Read, which gets its good answer only once this event
  // ends the BUSY answers.
  t.loop().Schedule(50'000, [] { testmp::control.answer_busy = false; });
  std::vector<uint8_t> buffer(4096);
  host::Result r = h.Read(disk, 0, 8, buffer.data());
  EXPECT_TRUE(r.ok());
  EXPECT_GE(r.retries, 4u);
  EXPECT_GE(testmp::trace.busy_answers, 4u);

  testmp::control.answer_busy = true;
  host::Command once;
  // A READ(10) of one block at LBA 0: bytes 2 to 5 are the address, bytes 7 and 8 the block count,
  // matching the 512-byte length below.
  once.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  once.direction = host::Direction::kIn;
  once.data = buffer.data();
  once.length = 512;
  // With retries off, the first BUSY comes straight back to the caller.
  once.retry_busy = false;
  EXPECT_EQ(SRB_STATUS(h.Send("td0", {0, 0, 0}, once).srb_status), SRB_STATUS_BUSY);
  testmp::control.answer_busy = false;
}

// A class driver counts its BUSY retries from the first BUSY answer: a request the adapter held
// longer than the retry window before answering it busy is still retried, a bounded time.
TEST(Host, ABusyAnswerAfterALongHoldIsRetried) {
  testmp::Control control;
  control.hold = true;
  TestServer t("", {}, control);
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  host::Lun disk = h.Disks().at(0);
  void* ext = t.adapter().extension();
  // 150 seconds on the loop's clock, more than the 130 allowed for all retries below. The hold
  // ends before the held request is answered; otherwise its retry would be held too, with no event
  // left to answer it.
  t.loop().Schedule(150'000'000, [ext] {
    testmp::control.hold = false;
    testmp::AnswerHeldBusy(ext);
  }, kern::kAnyProcessor, DISPATCH_LEVEL, "busy after a hold");
  std::vector<uint8_t> buffer(4096);
  host::Result r = h.Read(disk, 0, 8, buffer.data());
  EXPECT_TRUE(r.ok()) << "SRB status " << unsigned(r.srb_status);
  EXPECT_EQ(r.retries, 1u);

  // An adapter that never stops answering BUSY gets its last answer back once the retries run out.
  testmp::control.answer_busy = true;
  const kern::Micros start = t.loop().Now();
  r = h.Read(disk, 0, 8, buffer.data());
  EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_BUSY);
  EXPECT_GT(r.retries, 1u);
  EXPECT_LE(t.loop().Now() - start, 130'000'000);
  testmp::control.answer_busy = false;
}

TEST(Host, FailedCommandsReturnTheirSense) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  host::Lun disk = h.Disks().at(0);
  std::vector<uint8_t> buffer(8 * 512);
  // Sectors 2044 to 2051 cross the end of the disk; the request has to fail as a whole with sense,
  // not come back short.
  host::Result beyond = h.Read(disk, 2044, 8, buffer.data());
  EXPECT_EQ(SRB_STATUS(beyond.srb_status), SRB_STATUS_ERROR);
  // Flag bits share the byte with the status, so the status is compared through SRB_STATUS() and
  // this flag is tested by itself.
  EXPECT_TRUE(beyond.srb_status & SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(beyond.scsi_status, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(beyond.sense_key(), SCSI_SENSE_ILLEGAL_REQUEST);
  EXPECT_EQ(beyond.asc(), SCSI_ADSENSE_ILLEGAL_BLOCK);

  t.device().store()->AddMediumError({64, 4, dev::FaultOp::kRead, true});
  // Sectors 60 to 67 begin on good media and run into the error at 64.
  host::Result medium = h.Read(disk, 60, 8, buffer.data());
  EXPECT_FALSE(medium.ok());
  EXPECT_EQ(medium.sense_key(), SCSI_SENSE_MEDIUM_ERROR);
  EXPECT_EQ(medium.asc(), SCSI_ADSENSE_UNRECOVERED_ERROR);
  // A failed read must not block the commands that follow it.
  EXPECT_TRUE(h.Flush(disk).ok());
  EXPECT_TRUE(h.Shutdown(disk).ok());
}

TEST(Host, RequestsWaitThroughAPause) {
  TestServer t;
  host::Host h(t.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  host::Lun disk = h.Disks().at(0);
  void* ext = t.adapter().extension();
  t.On(0, DISPATCH_LEVEL, [&] { StorPortPause(ext, 2); });
  // StorPortPause counts in seconds, the loop in microseconds. Nothing resumes the adapter, so the
  // read completes only when the pause runs out. Read the clock right after pausing: loop time
  // passing in between would shorten the measured wait below 2 seconds.
  const kern::Micros start = t.loop().Now();
  std::vector<uint8_t> buffer(512);
  ASSERT_TRUE(h.Read(disk, 3, 1, buffer.data()).ok());
  EXPECT_GE(t.loop().Now() - start, 2'000'000u);
}

}  // namespace
