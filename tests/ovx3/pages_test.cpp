// Configuration pages: driver pages 1 and 2 read by polling at bring-up and driver page 2 again
// through the admin queue, manufacturing page 0 through the admin queue while bring-up waits; the
// diagnostic buffers page 1 sizes, posted and written by the adapter; the runtime trace posted.
#include <gtest/gtest.h>

#include <cstring>

#include "bench.h"

namespace {

using dev::Ovx3Adapter;
using dev::Ovx3Page;
using ovx3test::Bench;
using ovx3test::InOrder;
using ovx3test::IoctlBuffer;
namespace m = dev::ovx3;

constexpr uint32_t K = 1024;
constexpr uint32_t kCim = 0x8043494D;

void SetDriverPage1(Ovx3Adapter& model, const dev::Ovx3DiagSizes& sizes) {
  model.SetPage(m::kPageDriver, 1, Ovx3Adapter::DriverPage1(sizes));
}

// "CIM" sub-command 9: driver page 2 read again through the admin queue, with the action given.
bool ReReadPage2(Bench& b, uint8_t action, uint32_t* returnCode) {
  IoctlBuffer io(64, "VELMORIX", kCim);
  io.Put32(28, 9);
  io.bytes[32] = action;
  bool ok = false;
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerStartIo, 0};
    ok = ovx3::IoctlAdapterInfo(&b.adapter(), &io.srb, 0, &ctx);
  }, DISPATCH_LEVEL);
  *returnCode = io.ReturnCode();
  b.Settle();
  return ok;
}

TEST(Ovx3Pages, BringUpReadsThePagesPostsTheBuffersAndTheTrace) {
  Bench b({.configure = [](Ovx3Adapter& model) { SetDriverPage1(model, {32, 8, 8, 48, 16, 16}); }});
  ASSERT_TRUE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  // Driver pages by polling before and after the memory, manufacturing page 0 after IOC INIT.
  EXPECT_TRUE(InOrder(b.model().Log(),
                      {"FACTS", "CONFIG type 3 page 1 action 0", "CONFIG type 3 page 1 action 2",
                       "CONFIG type 3 page 2 action 0", "CONFIG type 3 page 2 action 2", "IOC INIT",
                       "DIAG BUFFER UPLOAD type 16", "CONFIG type 1 page 0 action 0", "CONFIG type 1 page 0 action 2",
                       "EVENT NOTIFICATION", "PORT ENABLE", "DIAG BUFFER POST type 1 length 32768",
                       "DIAG BUFFER POST type 2 length 49152", "DIAG BUFFER POST type 16"}));
  EXPECT_STREQ(a.BoardTracer, "TRC-5A01-000173");
  EXPECT_EQ(a.DriverPage2Valid, 1);
  EXPECT_EQ(a.DiagPostPending, 0);

  // Page 1's sizes in KiB; both buffers posted and written into by the adapter.
  const uint8_t types[2] = {m::kDiagTrace, m::kDiagFirmware};
  const uint32_t sizes[2] = {32 * K, 48 * K};
  b.model().WriteDiagnosticData();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ovx3::DiagBuffer& d = a.Diag[i];
    EXPECT_EQ(d.Size, sizes[i]);
    EXPECT_EQ(d.MinSize, (i ? 16 : 8) * K);
    EXPECT_EQ(d.Decrement, (i ? 16 : 8) * K);
    EXPECT_EQ(d.State, ovx3::kDiagPosted);
    dev::Ovx3DiagBufferState held = b.model().diag_buffer(types[i]);
    EXPECT_TRUE(held.posted);
    EXPECT_EQ(held.address, d.Physical);
    EXPECT_EQ(held.length, sizes[i]);
    EXPECT_GE(held.writes, 2u);
    EXPECT_EQ(memcmp(d.Virtual, dev::kDiagRecordMagic, 4), 0);
    uint64_t written;
    memcpy(&written, static_cast<uint8_t*>(d.Virtual) + 8, 8);
    EXPECT_EQ(written, held.writes);
  }

  // The runtime trace as buffer type 16 of S + 3968 bytes, and its entry 264 with the length.
  dev::Ovx3DiagBufferState trace = b.model().diag_buffer(m::kDiagDriverTrace);
  EXPECT_TRUE(trace.posted);
  EXPECT_EQ(trace.address, a.RuntimeTraceBuffer.Physical);
  EXPECT_EQ(trace.length, 204800u + 3968);
  bool posted = false;
  for (const ovx3test::TracedEntry& e : ovx3test::TracedEntries(a))
    if (e.id == 264) posted = e.payload.size() == 8 && memcmp(e.payload.data(), &trace.length, 4) == 0;
  EXPECT_TRUE(posted);
}

// A page-1 size not above the IOC's own buffer of that kind turns that buffer off.
TEST(Ovx3Pages, ABufferNoLargerThanTheIocsOwnIsOff) {
  Bench b({.configure = [](Ovx3Adapter& model) {
    model.facts[0].trace_buffer_size = 64 * K;
    model.facts[0].firmware_buffer_size = 64 * K - 1;
  }});
  ASSERT_TRUE(b.found());
  EXPECT_EQ(b.adapter().Diag[ovx3::kDiagTrace].Size, 0u);
  EXPECT_EQ(b.adapter().Diag[ovx3::kDiagTrace].State, ovx3::kDiagNotInUse);
  EXPECT_EQ(b.adapter().Diag[ovx3::kDiagFirmware].Size, 64 * K);
  EXPECT_FALSE(b.model().diag_buffer(m::kDiagTrace).posted);
  EXPECT_TRUE(b.model().diag_buffer(m::kDiagFirmware).posted);
}

// StorPort refuses contiguous areas above a limit: both buffers shrink by their decrements, one
// below its minimum is dropped with its warning, and bring-up fails with code 17 only when both
// are gone and the area still cannot be had.
TEST(Ovx3Pages, ARefusedDmaAreaShrinksTheBuffersPage1Gives) {
  uint64_t bare;
  {
    Bench b({.configure = [](Ovx3Adapter& model) { SetDriverPage1(model, {}); }});
    ASSERT_TRUE(b.found());
    bare = b.adapter().DmaAreaSize;
  }
  struct Case {
    const char* name;
    uint64_t limit;
    bool found;
  } cases[] = {{"room for 40 KiB", bare + 40 * K, true}, {"no room at all", bare - 1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.configure = [](Ovx3Adapter& model) { SetDriverPage1(model, {64, 16, 16, 64, 32, 16}); },
             .script = [&](storport::Script& script) { script.contiguous_limit = k.limit; }});
    EXPECT_EQ(b.found(), k.found);
    ovx3::Ovx3AdapterExtension& a = b.adapter();
    EXPECT_TRUE(ovx3test::LoggedEvent(b.port(), "memory for FW Diag",
                                      ovx3::kEventWarning));
    if (k.found) {
      // 64 → 48 → 32 → 16 for the trace buffer; the firmware buffer falls below 32 at 16.
      EXPECT_EQ(a.Diag[ovx3::kDiagTrace].Size, 16 * K);
      EXPECT_EQ(a.Diag[ovx3::kDiagFirmware].Size, 0u);
      EXPECT_EQ(a.DmaAreaSize, bare + 16 * K);
      EXPECT_EQ(b.model().diag_buffer(m::kDiagTrace).length, 16 * K);
      EXPECT_FALSE(b.model().diag_buffer(m::kDiagFirmware).posted);
    } else {
      EXPECT_TRUE(ovx3test::LoggedEvent(b.port(), "memory for Trace D",
                                        ovx3::kEventWarning));
      EXPECT_EQ(a.InitFailureCode, ovx3::kInitNoDmaArea);
    }
  }
}

// A failed read of page 1 leaves both buffers off; of page 2, the triggers invalid. A reply that
// comes after the wait gave up finds the read failed and changes nothing.
TEST(Ovx3Pages, FailedReadsAtBringUp) {
  struct Case {
    const char* name;
    uint8_t page, action;
    dev::Ovx3ReplyPlan plan;
  } cases[] = {
      {"page 1 header fails", 1, m::kActionHeader, {.ioc_status = m::kStatusInvalidPage}},
      {"page 1 fails", 1, m::kActionCurrent, {.ioc_status = m::kStatusInvalidPage}},
      {"page 2 header fails", 2, m::kActionHeader, {.ioc_status = m::kStatusInvalidPage}},
      {"page 2 fails", 2, m::kActionCurrent, {.ioc_status = m::kStatusInvalidPage}},
      {"page 2 answered late", 2, m::kActionCurrent, {.delay_us = 11'000'000}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b({.configure = [&](Ovx3Adapter& model) {
      model.SetPage(m::kPageDriver, 2, Ovx3Adapter::DriverPage2(0, {{.kind = dev::Ovx3Trigger::kReply}}));
      model.SetPageReply(m::kPageDriver, k.page, k.action, k.plan);
    }});
    ASSERT_TRUE(b.found());
    ovx3::Ovx3AdapterExtension& a = b.adapter();
    b.loop().RunFor(2'000'000);
    EXPECT_EQ(a.ConfigReplyState, 0u);
    if (k.page == 1) {
      EXPECT_EQ(a.Diag[ovx3::kDiagTrace].Size, 0u);
      EXPECT_EQ(a.Diag[ovx3::kDiagFirmware].Size, 0u);
      EXPECT_FALSE(b.model().diag_buffer(m::kDiagTrace).posted);
      EXPECT_EQ(a.DriverPage2Valid, 1);
    } else {
      EXPECT_EQ(a.Diag[ovx3::kDiagTrace].State, ovx3::kDiagPosted);
      EXPECT_EQ(a.DriverPage2Valid, 0);
      EXPECT_EQ(b.model().diag_releases, 0u);  // the reply trigger of the page is not armed
    }
    if (k.plan.delay_us) {  // the late reply, passed over
      EXPECT_TRUE(ovx3test::Traced(a, 565));
    }
  }
}

// Driver page 2 read again through the admin queue: the page request is built from the header its
// reply delivered (here of a new version and length), and only the page's reply makes the
// triggers valid; a failure of either request, or a page over 8192 bytes, makes them invalid.
TEST(Ovx3Pages, Page2ReadAgainThroughTheAdminQueue) {
  Bench b;
  ASSERT_TRUE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  ASSERT_EQ(a.DriverPage2Valid, 1);
  ASSERT_EQ(a.TriggerEntries, 0u);
  Ovx3Page two = Ovx3Adapter::DriverPage2(0, std::vector<dev::Ovx3Trigger>(3));
  two.version = 7;
  b.model().SetPage(m::kPageDriver, 2, two);
  const uint8_t actions[3][2] = {{1, m::kActionCurrent}, {2, m::kActionDefault}, {3, m::kActionPersistent}};
  uint32_t code = 0;
  for (const auto& action : actions) {
    SCOPED_TRACE(int(action[0]));
    b.model().ClearLog();
    b.model().SetPageReply(m::kPageDriver, 2, action[1], {.delay_us = 50'000, .times = 1});
    ASSERT_TRUE(ReReadPage2(b, action[0], &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(a.ConfigReplyState, 3u);  // the header came back, the page is on its way
    EXPECT_EQ(a.DriverPage2Valid, 1);   // the page read before still counts
    b.loop().RunFor(100'000);
    EXPECT_EQ(a.ConfigReplyState, 6u);
    EXPECT_EQ(a.DriverPage2Valid, 1);
    EXPECT_EQ(a.TriggerEntries, 3u);
    EXPECT_TRUE(InOrder(b.model().Log(), {"CONFIG type 3 page 2 action 0",
                                          "CONFIG type 3 page 2 action " + std::to_string(action[1])}));
    EXPECT_FALSE(b.model().Logged("another version or length"));
  }

  struct Failure {
    const char* name;
    std::function<void(Ovx3Adapter&)> set;
    bool traced575;
  } failures[] = {
      {"header fails", [](Ovx3Adapter& model) {
         model.SetPageReply(m::kPageDriver, 2, m::kActionHeader, {.ioc_status = m::kStatusInvalidPage, .times = 1});
       }, false},
      {"page fails", [](Ovx3Adapter& model) {
         model.SetPageReply(m::kPageDriver, 2, m::kActionCurrent, {.ioc_status = m::kStatusInvalidPage, .times = 1});
       }, false},
      {"page over 8192 bytes", [&](Ovx3Adapter& model) {
         Ovx3Page big = two;
         big.claim_words = 2049;
         model.SetPage(m::kPageDriver, 2, big);
       }, true},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    b.model().SetPage(m::kPageDriver, 2, two);
    ASSERT_TRUE(ReReadPage2(b, 1, &code));
    ASSERT_EQ(a.ConfigReplyState, 6u);
    f.set(b.model());
    ASSERT_TRUE(ReReadPage2(b, 1, &code));
    b.loop().RunFor(100'000);
    EXPECT_EQ(a.ConfigReplyState, 7u);
    EXPECT_EQ(a.DriverPage2Valid, 0);
    EXPECT_EQ(ovx3test::LastTraced(a) == 575, f.traced575);
  }

  // An unknown action, and a read while one is on its way, are refused.
  b.model().SetPage(m::kPageDriver, 2, two);
  EXPECT_FALSE(ReReadPage2(b, 4, &code));
  EXPECT_EQ(code, 64030u);
  b.model().SetPageReply(m::kPageDriver, 2, m::kActionHeader, {.delay_us = 1'000'000, .times = 1});
  ASSERT_TRUE(ReReadPage2(b, 1, &code));
  EXPECT_FALSE(ReReadPage2(b, 1, &code));
  EXPECT_EQ(code, 64024u);
  b.loop().RunFor(1'100'000);
  EXPECT_EQ(a.ConfigReplyState, 6u);
}

// An IOC that never answers the manufacturing page's header is asked again, one piece of the
// 512-byte area each time: 64 time-outs of AdminReplyTimeout, then "NOT AVAILABLE".
TEST(Ovx3Pages, AnUnansweredManufacturingHeaderCostsSixtyFourTimeouts) {
  Bench b({.configure = [](Ovx3Adapter& model) {
    model.SetPageReply(m::kPageManufacturing, 0, m::kActionHeader, {.never = true});
  }});
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  EXPECT_STREQ(a.BoardTracer, "NOT AVAILABLE");
  EXPECT_EQ(a.MfgPageDataLeft, 0u);
  EXPECT_GE(b.loop().Now(), 64u * 10'000'000);
  EXPECT_TRUE(ovx3test::LoggedEvent(b.port(), "Config request TIMEDOUT", ovx3::kEventError));
  // The IOC answered none of them: the 64th found the admin queue full, and so does EVENT
  // NOTIFICATION after them.
  EXPECT_EQ(b.model().CountLogged("CONFIG type 1 page 0 action 0"), 63u);
  EXPECT_TRUE(ovx3test::LoggedEvent(b.port(), "AdminQueueRequestPost Failed: Admin queue is full"));
  EXPECT_FALSE(b.found());
  EXPECT_EQ(a.InitFailureCode, ovx3::kInitEventsNotPosted);
}

// A header of another page or without length is asked again; a short page still gives the 32
// bytes at offset 112, read from the area.
TEST(Ovx3Pages, ManufacturingPageOfOddShapes) {
  Ovx3Page shortPage = Ovx3Adapter::ManufacturingPage0("");
  shortPage.bytes.resize(116);
  memcpy(shortPage.bytes.data() + 112, "ABCD", 4);
  Bench b({.configure = [&](Ovx3Adapter& model) {
    model.SetPage(m::kPageManufacturing, 0, shortPage);
    model.SetPageReply(m::kPageManufacturing, 0, m::kActionCurrent, {.ioc_status = m::kStatusInvalidPage, .times = 1});
  }});
  ASSERT_TRUE(b.found());
  EXPECT_STREQ(b.adapter().BoardTracer, "ABCD");
  EXPECT_EQ(b.model().CountLogged("CONFIG type 1 page 0 action 2"), 2u);  // the failed one again

  // A 56-byte page asked for seven times in vain: the eighth lies at 400 of the area, and offset
  // 112 of it is the area's end. Nothing from behind the area is taken.
  Ovx3Page tiny = Ovx3Adapter::ManufacturingPage0("");
  tiny.bytes.resize(56);
  Bench late({.configure = [&](Ovx3Adapter& model) {
    model.SetPage(m::kPageManufacturing, 0, tiny);
    model.SetPageReply(m::kPageManufacturing, 0, m::kActionCurrent, {.ioc_status = m::kStatusInvalidPage, .times = 7});
  }});
  ASSERT_TRUE(late.found());
  EXPECT_EQ(late.model().CountLogged("CONFIG type 1 page 0 action 2"), 8u);
  EXPECT_STREQ(late.adapter().BoardTracer, "");
}

// Crash-dump mode reads no driver page and keeps both diagnostic buffers off; its trace of 128
// bytes has no entry area and stays off.
TEST(Ovx3Pages, CrashDumpReadsNoDriverPage) {
  Bench b;
  ASSERT_TRUE(b.found());
  b.model().ClearLog();
  storport::Adapter* dump = storport::Port::Of(b.server()).LoadDumpInstance(b.port());
  ASSERT_NE(dump, nullptr);
  auto& a = *static_cast<ovx3::Ovx3AdapterExtension*>(dump->extension());
  ASSERT_EQ(a.AdapterState, ovx3::kAdapterOperational);
  EXPECT_TRUE(b.model().Logged("IOC INIT"));
  EXPECT_FALSE(b.model().Logged("CONFIG type 3"));
  EXPECT_FALSE(b.model().Logged("DIAG BUFFER"));
  EXPECT_EQ(a.Diag[ovx3::kDiagTrace].Size, 0u);
  EXPECT_EQ(a.Diag[ovx3::kDiagFirmware].Size, 0u);
  EXPECT_EQ(a.DriverPage2Valid, 0);
  EXPECT_EQ(a.Trace.Size, 128u);
  EXPECT_EQ(a.Trace.Marker, 0u);
  ASSERT_NE(a.Trace.InfoBlock, nullptr);
  EXPECT_EQ(a.Trace.InfoBlock[104], 0);  // off
  EXPECT_TRUE(ovx3test::TracedEntries(a).empty());

  IoctlBuffer io(64, "VELMORIX", kCim);
  io.Put32(28, 9);
  io.bytes[32] = 1;
  bool ok = true;
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerStartIo, 0};
    ok = ovx3::IoctlAdapterInfo(&a, &io.srb, 0, &ctx);
  }, DISPATCH_LEVEL);
  EXPECT_FALSE(ok);
  EXPECT_EQ(io.ReturnCode(), 64031u);
}

}  // namespace
