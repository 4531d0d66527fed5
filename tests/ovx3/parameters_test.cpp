// The driver-parameter string.
#include <gtest/gtest.h>

#include "adapter.h"

namespace {

// Drives the driver-parameter string through two layers. The first table calls ParseParameter
// directly and pins its grammar: which entry matches, which digits count, and what is stored on a
// miss. The second feeds whole strings to ReadDriverParameters on an adapter extension already
// holding preset values, then looks at the fields. A row there therefore shows either a parsed and
// bounded value or a preset that survived.
TEST(Ovx3Parameters, ParseParameterFindsTheFirstWellFormedEntry) {
  struct Case {
    const char* string;
    const char* key;
    bool found;
    // Rows with found false carry 0 here, because a failed lookup is expected to store 0 and not
    // leave the output alone.
    uint32_t value;
  } cases[] = {
      {"dump=1", "dump", true, 1},
      {" \tdump \t= \t7 ;x=1", "dump", true, 7},
      {"dumpx=1", "dump", false, 0},                // a longer name is another key
      {"dumpx=1;dump=3", "dump", true, 3},
      {"Dump=1", "dump", false, 0},                 // case matters
      {"ReqQEntries=0x40", "ReqQEntries", true, 0x40},
      {"ReqQEntries=0X40", "ReqQEntries", false, 0},  // only a lower-case x starts hexadecimal
      {"x=0xAB", "x", false, 0},                    // lower-case hexadecimal digits only
      {"x=0xab", "x", true, 0xAB},
      {"x=0x", "x", true, 0},                       // the prefix alone is 0
      {"dump=;dump=5", "dump", true, 5},            // an empty value: the search goes on
      {"dump=", "dump", false, 0},
      {"dump", "dump", false, 0},
      {"dump=1;dump=0", "dump", true, 1},           // the first entry decides
      {"dump=1x;dump=1", "dump", false, 0},         // malformed, then valid: absent
      {"dump=\xff", "dump", false, 0},              // stray bytes
      {"dump=4294967297", "dump", true, 1},         // decimal wraps at 32 bits
      {"x=0x123456789", "x", true, 0x23456789},     // and so does hexadecimal
      {"du", "dump", false, 0},                     // shorter than the key
      {"a=1;;b=2 ;dump = 9", "dump", true, 9},
  };
  for (const Case& c : cases) {
    // A preset that no row expects, so a call that returns without writing the output fails the
    // second check even when its return value is right.
    uint32_t value = 0xDEAD;
    EXPECT_EQ(ovx3::ParseParameter(c.string, c.key, &value), c.found) << c.string;
    EXPECT_EQ(value, c.value) << c.string;
  }
}

// Limits work in both directions: 0x40 request entries come out as 128, while 100000 is cut to
// 0xFFFF. Timeouts are scaled by ten before being stored, so 11 gives 110, and 301 gives the
// ceiling of 3000 with the capped flag set. A trace size of 1001 is rounded up to 1004, the next
// multiple of four.
TEST(Ovx3Parameters, ValuesAreBoundedBeforeTheySizeAnything) {
  struct Case {
    const char* string;
    // Each row brings its own check because the rows look at different fields, and some at
    // several.
    std::function<void(const ovx3::Ovx3AdapterExtension&)> check;
  } cases[] = {
      {"ReqQEntries=0x40;RepQEntries=0X40", [](auto& a) { EXPECT_EQ(a.RequestQueueDepth, 128); EXPECT_EQ(a.ReplyQueueDepth, 4096); }},
      {"ReqQEntries=100000;RepQEntries=70000", [](auto& a) { EXPECT_EQ(a.RequestQueueDepth, 0xFFFF); EXPECT_EQ(a.ReplyQueueDepth, 0xFFFF); }},
      {"defaulttimeout=10", [](auto& a) { EXPECT_EQ(a.AdminReplyTimeout, 100u); }},
      {"defaulttimeout=11", [](auto& a) { EXPECT_EQ(a.AdminReplyTimeout, 110u); }},
      // No admin or ready wait beyond the 300 s of PORT ENABLE.
      {"defaulttimeout=300", [](auto& a) { EXPECT_EQ(a.AdminReplyTimeout, 3000u); EXPECT_EQ(a.DefaultTimeoutCapped, 0); }},
      {"defaulttimeout=301", [](auto& a) { EXPECT_EQ(a.AdminReplyTimeout, 3000u); EXPECT_EQ(a.DefaultTimeoutCapped, 1); }},
      {"defaulttimeout=0x4294967295", [](auto& a) { EXPECT_EQ(a.AdminReplyTimeout, 3000u); }},
      {"defaulttimeout=4294967295", [](auto& a) { EXPECT_EQ(a.AdminReplyTimeout, 3000u); }},
      {"MaxSGList=16", [](auto& a) { EXPECT_EQ(a.MaxSgList, 256u); }},
      {"MaxSGList=64", [](auto& a) { EXPECT_EQ(a.MaxSgList, 64u); }},
      {"MaxSGList=4294967295", [](auto& a) { EXPECT_GE(a.MaxSgList, 257u); EXPECT_LE(a.MaxSgList, 0xFFFFu); }},
      {"dump=1;MaxSGList=64", [](auto& a) { EXPECT_EQ(a.CrashDump, 1); EXPECT_EQ(a.MaxSgList, 256u); }},
      {"MaxSASQueueDepth=0;MaxLDQueueDepth=70000", [](auto& a) { EXPECT_EQ(a.MaxSasQueueDepth, 1); EXPECT_EQ(a.MaxLdQueueDepth, 0xFFFF); EXPECT_EQ(a.MaxSataQueueDepth, 0); }},
      {"RTTraceBufferSize=0", [](auto& a) { EXPECT_EQ(a.RuntimeTraceSize, ovx3::kRuntimeTraceDefault); }},
      {"RTTraceBufferSize=1001", [](auto& a) { EXPECT_EQ(a.RuntimeTraceSize, 1004u); }},
      {"RTTraceBufferSize=4294967295", [](auto& a) { EXPECT_EQ(a.RuntimeTraceSize, ovx3::kRuntimeTraceCeiling); }},
      {"DisableIOThrottle=2;BlockSyncCache=9", [](auto& a) { EXPECT_EQ(a.IoThrottleThreshold, 0xFFFF); EXPECT_EQ(a.BlockSyncCache, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.string);
    // A new extension for each row keeps one string's settings, such as CrashDump, from reaching
    // the next.
    auto adapter = std::make_unique<ovx3::Ovx3AdapterExtension>();
    // These presets are what a rejected entry leaves behind. RepQEntries=0X40 is malformed, so its
    // row expects the 4096 set here; request depth starts at 512, so the 128 expected in the same
    // row can only come from the string.
    adapter->RequestQueueDepth = 512;
    adapter->ReplyQueueDepth = 4096;
    adapter->AdminReplyTimeout = 100;
    adapter->MaxSgList = 256;
    adapter->RuntimeTraceSize = ovx3::kRuntimeTraceDefault;
    ovx3::ReadDriverParameters(adapter.get(), c.string);
    c.check(*adapter);
  }
}

}  // namespace
