// The runtime trace: its header page and information block, the filter mask, long payloads,
// wraps, the 128-byte buffer of crash-dump mode, the IOC's text trace taken in at bring-up, and
// the "RTTrace" IOCTL. The buffer is read back by the tests' own reader (bench.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "bench.h"

namespace {

using dev::Ovx3Adapter;
using ovx3test::Bench;
using ovx3test::IoctlBuffer;
using ovx3test::TracedEntries;
using ovx3test::TracedEntry;
namespace m = dev::ovx3;

constexpr uint32_t kRtt = 0x80727474;
constexpr size_t kInfo = 3968;

template <class T>
T At(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// A fresh trace of `size` bytes (S) with the default mask, switched on; the periodic timers are
// stopped so that only the test records.
void FreshTrace(Bench& b, uint32_t size) {
  b.StopPeriodicTimers();
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerAdapterControl, 0};
    a.RuntimeTraceSize = size;
    ovx3::InitTraceBufferDefaultFilter(&a, 0, &ctx);
    ovx3::SetTraceEnable(&a.Trace, 1);
  }, DISPATCH_LEVEL);
}

void Trace(Bench& b, uint32_t id, const void* payload = nullptr, uint32_t length = 0) {
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerAdapterControl, 0};
    ovx3::TracePoint(&b.adapter(), id, payload, length, &ctx);
  }, DISPATCH_LEVEL);
}

// Trace points 0x100 + n carrying n as their first 8 payload bytes, `extra` bytes more.
void TraceNumbered(Bench& b, uint64_t n, uint32_t extra) {
  std::vector<uint8_t> payload(8 + extra, 0x5C);
  memcpy(payload.data(), &n, 8);
  Trace(b, 0x100, payload.data(), static_cast<uint32_t>(payload.size()));
}

uint64_t Number(const TracedEntry& e) { return At<uint64_t>(e.payload.data()); }

bool RtTrace(Bench& b, IoctlBuffer& io) {
  bool ok = false;
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerStartIo, 0};
    ok = ovx3::IoctlRtTrace(&b.adapter(), &io.srb, 0, &ctx);
  }, DISPATCH_LEVEL);
  return ok;
}

TEST(Ovx3Trace, HeaderPageInformationBlockAndTheIocsLines) {
  Bench b;
  ASSERT_TRUE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  const uint8_t* buffer = a.RuntimeTraceBuffer.Virtual;
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(memcmp(buffer, "CRIC", 4), 0);
  EXPECT_EQ(At<uint16_t>(buffer + 4), 0);
  EXPECT_EQ(At<uint16_t>(buffer + 6), 3968);
  EXPECT_EQ(At<uint32_t>(buffer + 8), 1u);
  EXPECT_EQ(At<uint32_t>(buffer + 12), 204800u - 128);
  EXPECT_EQ(At<uint64_t>(buffer + 16), 0u);
  const uint8_t* info = buffer + kInfo;
  EXPECT_STREQ(reinterpret_cast<const char*>(info), "ovx3drv.sys");
  STOR_ADDRESS port{};
  b.Run([&] { StorPortGetSystemPortNumber(&a, &port); });
  EXPECT_EQ(At<uint16_t>(info + 16), port.Port);
  EXPECT_STREQ(reinterpret_cast<const char*>(info + 32), "8.04.05.00");
  EXPECT_STREQ(reinterpret_cast<const char*>(info + 48), "1.30.05.002.660");  // the adapter's facts
  EXPECT_STREQ(reinterpret_cast<const char*>(info + 64), "3.0");
  EXPECT_EQ(At<uint32_t>(info + 68), 204800u);
  EXPECT_EQ(At<uint32_t>(info + 76), 0x3FBF00u);
  EXPECT_EQ(At<uint32_t>(info + 96), 0x63AF3AA1u);
  EXPECT_EQ(info[104], 1);
  EXPECT_EQ(a.Trace.Marker, 0xA5A5FAADu);

  std::vector<TracedEntry> entries = TracedEntries(a);
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(At<uint32_t>(info + 72), entries.size());
  EXPECT_EQ(At<uint32_t>(info + 100), 0u);  // nothing dropped yet
  EXPECT_EQ(At<uint32_t>(info + 108), entries.back().offset + entries.back().length);
  EXPECT_EQ(entries[0].id, 2u);
  EXPECT_EQ(entries[0].flags, 1);
  EXPECT_EQ(entries[0].back, 0);
  EXPECT_EQ(entries[0].kind, ovx3::kCallerFindAdapter);
  // The IOC's lines, uploaded at bring-up, come next in their order, each with its zero.
  for (size_t i = 0; i < 3; ++i) {
    const TracedEntry& e = entries[1 + i];
    EXPECT_EQ(e.id, 256u);
    EXPECT_STREQ(reinterpret_cast<const char*>(e.payload.data()), b.model().firmware_trace_lines[i].c_str());
    EXPECT_EQ(e.back, entries[i].length);
  }
  LARGE_INTEGER now;
  b.server().Enter([&] { KeQuerySystemTime(&now); });
  EXPECT_LE(entries.back().time, static_cast<uint64_t>(now.QuadPart));
  EXPECT_GT(entries.back().time + 100'000'000ull, static_cast<uint64_t>(now.QuadPart));  // within 10 s
}

// With the default mask 0x3FBF00: ids 0x100-0x2FF and 0x20000-0x2000A are recorded, the firmware
// machine's 0x400003-0x400025 are not.
TEST(Ovx3Trace, TheDefaultMaskDecidesWhatIsRecorded) {
  Bench b;
  ASSERT_TRUE(b.found());
  FreshTrace(b, 204800);
  std::set<uint32_t> kept;
  for (uint32_t id = 0x100; id <= 0x2FF; ++id) Trace(b, id), kept.insert(id);
  for (uint32_t id = 0x20000; id <= 0x2000A; ++id) Trace(b, id), kept.insert(id);
  for (uint32_t id = 0x400003; id <= 0x400025; ++id) Trace(b, id);
  std::set<uint32_t> recorded;
  for (const TracedEntry& e : TracedEntries(b.adapter()))
    if (e.id != 2) recorded.insert(e.id);
  EXPECT_EQ(recorded, kept);
  // Switched off, nothing is recorded; without a buffer only the id is kept.
  size_t before = TracedEntries(b.adapter()).size();
  ovx3::SetTraceEnable(&b.adapter().Trace, 0);
  Trace(b, 0x100);
  EXPECT_EQ(TracedEntries(b.adapter()).size(), before);
}

// A payload that makes the entry longer than 1024 bytes is recorded as id 257 with its address,
// its own id's bits 0-11, the raised length, the flag word and 20.
TEST(Ovx3Trace, ALongPayloadBecomesId257) {
  Bench b;
  ASSERT_TRUE(b.found());
  FreshTrace(b, 204800);
  std::vector<uint8_t> payload(1020, 0xAB);
  Trace(b, 0x12345, payload.data(), 1020);
  Trace(b, 0x100, payload.data(), 1000);  // 20 + 1000: fits; 1001 would be raised to 1008
  std::vector<TracedEntry> entries = TracedEntries(b.adapter());
  ASSERT_EQ(entries.size(), 3u);
  const TracedEntry& e = entries[1];
  EXPECT_EQ(e.id, 257u);
  EXPECT_EQ(e.length, 44);
  EXPECT_EQ(At<uint64_t>(e.payload.data()), reinterpret_cast<uintptr_t>(payload.data()));
  EXPECT_EQ(At<uint32_t>(e.payload.data() + 8), 0x345u);
  EXPECT_EQ(At<uint16_t>(e.payload.data() + 12), 1024);
  EXPECT_EQ(At<uint16_t>(e.payload.data() + 14), 0);
  EXPECT_EQ(At<uint16_t>(e.payload.data() + 18), 20);
  EXPECT_EQ(entries[2].id, 0x100u);
  EXPECT_EQ(entries[2].length, 1020);
}

// A small buffer wrapped many times: the oldest entries are dropped, the rest follow one another
// with each back length the length of the entry before (the first entry after a wrap counts the
// wrap marker too; the oldest has 0), and the terminator's is the last entry's.
TEST(Ovx3Trace, WrapsDropTheOldestEntriesAndKeepTheBackLengths) {
  Bench b;
  ASSERT_TRUE(b.found());
  constexpr uint32_t kArea = 600;
  FreshTrace(b, 128 + kArea);
  for (uint64_t n = 0; n < 300; ++n) {
    TraceNumbered(b, n, static_cast<uint32_t>(n % 5) * 8);
    std::vector<TracedEntry> entries = TracedEntries(b.adapter());
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(Number(entries.back()), n);
    const uint8_t* info = b.adapter().RuntimeTraceBuffer.Virtual + kInfo;
    ASSERT_EQ(At<uint32_t>(info + 72), entries.size());
    EXPECT_EQ(entries[0].back, 0);
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].id == 0x100 && entries[i - 1].id == 0x100) {
        ASSERT_EQ(Number(entries[i]), Number(entries[i - 1]) + 1);
      }
      bool wrapped = entries[i].offset < entries[i - 1].offset;
      ASSERT_EQ(entries[i].back, entries[i - 1].length + (wrapped ? 8 : 0)) << n << " " << i;
    }
    uint32_t write = At<uint32_t>(info + 108);
    const uint8_t* area = b.adapter().RuntimeTraceBuffer.Virtual + 4096;
    ASSERT_LE(write + 8, kArea);
    ASSERT_EQ(At<uint16_t>(area + write + 4), entries.back().length);
    ASSERT_EQ(At<uint32_t>(info + 100), entries[0].offset);
  }
  // Many wraps later only the newest few survive, ending with the last one written.
  std::vector<TracedEntry> entries = TracedEntries(b.adapter());
  EXPECT_GT(Number(entries.front()), 250u);
  EXPECT_LT(entries.size(), 30u);
}

// S = 128 (crash-dump mode): no entry area, marker 0, and nothing is written behind the header page.
TEST(Ovx3Trace, A128ByteBufferRecordsNothing) {
  Bench b;
  ASSERT_TRUE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  memset(a.RuntimeTraceBuffer.Virtual + 4096, 0xEE, 256);
  FreshTrace(b, 128);
  EXPECT_EQ(a.Trace.Marker, 0u);
  EXPECT_EQ(a.Trace.Size, 128u);
  Trace(b, 0x100);
  Trace(b, 0x200, "12345678", 8);
  EXPECT_TRUE(TracedEntries(a).empty());
  EXPECT_EQ(At<uint32_t>(a.RuntimeTraceBuffer.Virtual + kInfo + 72), 0u);
  EXPECT_EQ(At<uint32_t>(a.RuntimeTraceBuffer.Virtual + 12), 0u);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(a.RuntimeTraceBuffer.Virtual[4096 + i], 0xEE) << i;
}

TEST(Ovx3Trace, FormatFirmwareVersion) {
  struct Case {
    uint8_t version[8];
    const char* text;
  } cases[] = {
      {{0x34, 0x12, 0, 0, 2, 5, 30, 1}, "1.30.05.002.660"},       // build 4660
      {{0xE7, 0x03, 9, 9, 255, 199, 7, 17}, "7.07.99.255.999"},  // byte 7 17 → 7, 199 → 99
  };
  for (const Case& k : cases) {
    char out[16];
    memset(out, 0x7F, sizeof out);
    ovx3::FormatFirmwareVersion(k.version, out);
    EXPECT_STREQ(out, k.text);
  }
}

// The IOC's own trace: lines that wrap in its text area come in their order; a bad head, a failed
// or unanswered upload and offsets that name nothing import nothing (and say so).
TEST(Ovx3Trace, TheIocsTraceAtBringUp) {
  struct Case {
    const char* name;
    std::function<void(Ovx3Adapter&)> set;
    size_t lines;
    uint32_t traced;
    const char* message;
  } cases[] = {
      {"lines that wrap", [](Ovx3Adapter& model) {
         model.firmware_trace_lines = {"first line", "second line, which wraps", "third"};
         model.firmware_trace_first = 204800 / 2 - 64 - 4096 - 20;
       }, 3, 0, nullptr},
      {"a bad head", [](Ovx3Adapter& model) { model.firmware_trace_bad_head = true; }, 0, 616, nullptr},
      {"start equals end", [](Ovx3Adapter& model) { model.firmware_trace_start = model.firmware_trace_end = 9; }, 0,
       619, nullptr},
      {"offsets outside the text", [](Ovx3Adapter& model) { model.firmware_trace_end = 1u << 20; }, 0, 616, nullptr},
      {"a failed upload", [](Ovx3Adapter& model) { model.SetReply(m::kFnDiagUpload, {.ioc_status = 0x0004}); }, 0, 0,
       "Diag buffer upload request FAILED"},
      {"no answer", [](Ovx3Adapter& model) { model.SetReply(m::kFnDiagUpload, {.never = true}); }, 0, 0,
       "Diag buffer upload request TIMEOUT"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> lines;
    Bench b({.configure = [&](Ovx3Adapter& model) {
      k.set(model);
      lines = model.firmware_trace_lines;
    }});
    ASSERT_TRUE(b.found());
    std::vector<std::string> got;
    bool traced = false;
    for (const TracedEntry& e : TracedEntries(b.adapter())) {
      if (e.id == 256) got.emplace_back(reinterpret_cast<const char*>(e.payload.data()));
      traced |= e.id == k.traced;
    }
    EXPECT_EQ(got, std::vector<std::string>(lines.begin(), lines.begin() + k.lines));
    if (k.traced) {
      EXPECT_TRUE(traced);
    }
    if (k.message) {
      EXPECT_TRUE(ovx3test::LoggedEvent(b.port(), k.message, ovx3::kEventError));
    }
    EXPECT_EQ(b.adapter().DiagUploadState, 0u);
  }
}

// Lines of a small trace stop before their entries would reach the text they come from.
TEST(Ovx3Trace, TheIocsLinesNeverReachTheirOwnText) {
  Bench b({.configure = [](Ovx3Adapter& model) { model.firmware_trace_lines.assign(1000, "x"); },
           .parameters = "RTTraceBufferSize=16384"});
  ASSERT_TRUE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  constexpr uint32_t kText = (16384 - 128) / 2;  // the second half of the entry area
  size_t lines = 0;
  bool stopped = false;
  for (const TracedEntry& e : TracedEntries(a)) {
    if (e.id == 256) {
      ++lines;
      EXPECT_LE(e.offset + e.length + 8u, 16384 - 128 - kText);
    }
    stopped |= e.id == 621;
  }
  EXPECT_TRUE(stopped);
  EXPECT_GT(lines, 100u);
  EXPECT_LT(lines, 1000u);
}

// Sub-commands 1, 2 and 4, refusals of short buffers with their codes, and a dead adapter.
TEST(Ovx3Trace, RtTraceInformationSettingsAndRefusals) {
  Bench b;
  ASSERT_TRUE(b.found());
  FreshTrace(b, 4096);
  ovx3::Ovx3AdapterExtension& a = b.adapter();

  IoctlBuffer info(100, "RTTrace", kRtt);
  info.Put32(32, 1);
  ASSERT_TRUE(RtTrace(b, info));
  EXPECT_EQ(info.ReturnCode(), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.bytes.data() + 28), "3.0");
  EXPECT_EQ(info.Get32(48), 4096u);
  EXPECT_EQ(info.Get32(52), 1u);
  EXPECT_EQ(info.Get32(56), 0x3FBF00u);
  EXPECT_EQ(info.bytes[60], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.bytes.data() + 61), "8.04.05.00");
  EXPECT_EQ(info.bytes[72], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.bytes.data() + 77), "1.30.05.002.660");
  EXPECT_EQ(info.Get32(96), 0x63AF3AA1u);
  EXPECT_EQ(info.Get32(44), 127u);
  EXPECT_EQ(info.Get32(40), 0u);

  auto set = [&](uint32_t what, uint32_t control, uint8_t enable, uint32_t mask) {
    IoctlBuffer io(100, "RTTrace", kRtt);
    io.Put32(32, 2);
    io.Put32(36, control);
    io.Put32(44, what);
    io.bytes[60] = enable;
    io.Put32(56, mask);
    EXPECT_TRUE(RtTrace(b, io));
    return io;
  };
  // Off (entry 3), the mask changed (entry 6 with both masks), on again (entry 4).
  set(1, 4, 0, 0);
  EXPECT_EQ(a.Trace.InfoBlock[104], 0);
  set(2, 4, 0, 0xFFFFFFFF);
  set(1, 4, 1, 0);
  std::vector<TracedEntry> entries = TracedEntries(a);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].id, 3u);
  EXPECT_EQ(entries[2].id, 6u);
  EXPECT_EQ(At<uint32_t>(entries[2].payload.data()), 0x3FBF00u);
  EXPECT_EQ(At<uint32_t>(entries[2].payload.data() + 4), 0xFFFFFFFFu);
  EXPECT_EQ(entries[3].id, 4u);
  // Re-initialising needs word 36 bit 2 as well; without it the bit is cleared in the answer.
  IoctlBuffer kept = set(4, 0, 0, 0);
  EXPECT_EQ(kept.Get32(44), 0u);
  EXPECT_EQ(TracedEntries(a).size(), 4u);
  set(4 | 1 | 2, 4, 1, 0x3FBF00);
  entries = TracedEntries(a);
  ASSERT_EQ(entries.size(), 4u);  // started, re-initialised, on, mask
  EXPECT_EQ(entries[0].id, 2u);
  EXPECT_EQ(entries[1].id, 5u);

  IoctlBuffer block(172, "RTTrace", kRtt);
  block.Put32(32, 4);
  ASSERT_TRUE(RtTrace(b, block));
  EXPECT_EQ(memcmp(block.bytes.data() + 44, a.RuntimeTraceBuffer.Virtual + kInfo, 128), 0);

  struct Short {
    uint32_t sub;
    size_t size;
    uint32_t requested;
    uint32_t code;
  } shorts[] = {{1, 99, 0, 2}, {2, 99, 0, 2}, {3, 67, 20, 3}, {3, 100, 0xFFFFFFF0u, 3}, {4, 171, 0, 5}, {9, 100, 0, 1}};
  for (const Short& s : shorts) {
    SCOPED_TRACE(s.sub);
    IoctlBuffer io(s.size, "RTTrace", kRtt);
    io.Put32(32, s.sub);
    io.Put32(44, s.requested);
    EXPECT_FALSE(RtTrace(b, io));
    EXPECT_EQ(io.ReturnCode(), s.code);
    if (s.code != 1) {
      EXPECT_EQ(io.Get32(40), 2u);
    }
  }
  // The header's length counts too.
  IoctlBuffer claimed(200, "RTTrace", kRtt);
  claimed.Put32(24, 71);
  claimed.Put32(32, 1);
  EXPECT_FALSE(RtTrace(b, claimed));
  EXPECT_EQ(claimed.ReturnCode(), 2u);

  a.AdapterKilled = 1;  // whatever was done, a dead adapter answers 64025
  IoctlBuffer dead(100, "RTTrace", kRtt);
  dead.Put32(32, 1);
  RtTrace(b, dead);
  EXPECT_EQ(dead.ReturnCode(), 64025u);
  a.AdapterKilled = 0;
}

// Sub-command 3 from the oldest and from the cursor, across one and several wraps: whole entries,
// the terminator when it fits (word 36 = 2, the cursor cleared), else the cursor stays.
TEST(Ovx3Trace, RtTraceReadsFromTheOldestAndFromTheCursor) {
  Bench b;
  ASSERT_TRUE(b.found());
  constexpr uint32_t kArea = 1024;
  FreshTrace(b, 128 + kArea);
  auto read = [&](bool fromOldest, uint32_t requested, uint32_t* control) {
    IoctlBuffer io(48 + requested, "RTTrace", kRtt);
    io.Put32(32, 3);
    io.Put32(36, fromOldest ? 1 : 0);
    io.Put32(44, requested);
    EXPECT_TRUE(RtTrace(b, io));
    *control = io.Get32(36);
    EXPECT_EQ(io.Get32(40), 0u);
    return std::vector<uint8_t>(io.bytes.begin() + 48, io.bytes.begin() + 48 + io.Get32(44));
  };
  // The entries in a read: numbers of the numbered ones, and whether it ends with the terminator.
  auto numbers = [](const std::vector<uint8_t>& bytes, bool* terminated) {
    std::vector<uint64_t> out;
    *terminated = false;
    for (size_t at = 0; at + 8 <= bytes.size();) {
      uint32_t id = At<uint32_t>(&bytes[at]);
      uint16_t length = At<uint16_t>(&bytes[at + 6]);
      if (id == 0) {
        *terminated = length == 8 && at + 8 == bytes.size();
        break;
      }
      if (id == 0x100) out.push_back(At<uint64_t>(&bytes[at + 20]));
      at += length;
    }
    return out;
  };

  uint64_t next = 0;
  uint32_t control;
  bool terminated;
  for (int wraps : {1, 5}) {
    SCOPED_TRACE(wraps);
    for (uint64_t end = next + static_cast<uint64_t>(wraps) * kArea / 36; next < end; ++next) TraceNumbered(b, next, 8);
    std::vector<TracedEntry> entries = TracedEntries(b.adapter());
    std::vector<uint8_t> all = read(true, 4096, &control);
    EXPECT_EQ(control, 2u);
    std::vector<uint64_t> got = numbers(all, &terminated);
    EXPECT_TRUE(terminated);
    std::vector<uint64_t> expected;
    for (const TracedEntry& e : entries)
      if (e.id == 0x100) expected.push_back(Number(e));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.back(), next - 1);
  }

  // From the cursor in pieces of two entries, one more written between the reads and wrapping:
  // every number comes once and in order, and the read that reaches the write position ends
  // with the terminator.
  std::vector<uint64_t> seen = numbers(read(true, 100, &control), &terminated);
  EXPECT_EQ(control, 0u);
  ASSERT_FALSE(seen.empty());
  for (int round = 0; round < 200 && control != 2; ++round) {
    TraceNumbered(b, next++, 8);
    std::vector<uint64_t> got = numbers(read(false, 100, &control), &terminated);
    EXPECT_EQ(control == 2, terminated);
    for (uint64_t n : got) {
      EXPECT_EQ(n, seen.back() + 1);
      seen.push_back(n);
    }
  }
  EXPECT_EQ(control, 2u);
  EXPECT_EQ(seen.back(), next - 1);
  EXPECT_GT(seen.size(), kArea / 36 + 10);  // it went past a wrap
  EXPECT_EQ(b.adapter().Trace.Reader, nullptr);

  // A cursor whose entry is dropped moves with the oldest: the next read starts there.
  numbers(read(true, 100, &control), &terminated);
  ASSERT_EQ(control, 0u);
  for (uint64_t end = next + 3 * kArea / 36; next < end; ++next) TraceNumbered(b, next, 8 * (next % 3));
  std::vector<uint64_t> got = numbers(read(false, 100, &control), &terminated);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), Number(TracedEntries(b.adapter()).front()));
}

}  // namespace
