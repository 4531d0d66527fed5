// Diagnostic triggers of driver page 2 and the life of the two diagnostic buffers: releases
// through DIAG BUFFER RELEASE, the first release type and value kept, the adapter's writing
// stopped; page bit 61 and its reset; the IOC's status event; reading a buffer through "CIM".
#include <gtest/gtest.h>

#include <cstring>

#include "bench.h"
#include "io_requests.h"

namespace {

using dev::Ovx3Adapter;
using dev::Ovx3Trigger;
using ovx3test::Bench;
using ovx3test::IoctlBuffer;
using storport::Request;
namespace m = dev::ovx3;

constexpr uint32_t kCim = 0x8043494D;
constexpr const char* kDisk = "ovx3disk controller=hba port=0 size=64M type=sas\n";
constexpr uint64_t kBit61 = 1ull << 61, kBit63 = 1ull << 63, kBit62 = 1ull << 62;

ovx3test::Options WithPage2(uint64_t mask, std::vector<Ovx3Trigger> triggers, int count = -1) {
  return {.configure = [=](Ovx3Adapter& model) {
            model.SetPage(m::kPageDriver, 2, Ovx3Adapter::DriverPage2(mask, triggers, count));
          },
          .disks = kDisk};
}

const ovx3::DiagBuffer& Buffer(Bench& b, uint8_t type) { return b.adapter().Diag[type - 1]; }

// A read of the disk; `fault` makes its reply an address reply of that kind.
uint8_t Read(Bench& b, const dev::Ovx3IoFault* fault = nullptr) {
  if (fault) b.model().InjectIo(*fault);
  std::vector<uint8_t> data(4096);
  Request r = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  EXPECT_TRUE(ovx3test::RunOne(b, r));
  b.Settle();
  return r.srb_status;
}

void Raise(Bench& b, uint8_t code) {
  b.model().Raise({.code = code, .data = {0}});
  b.Settle();
}

// Writes the adapter made into a buffer after it was let go: none.
void ExpectWritingStopped(Bench& b, uint8_t type) {
  uint64_t before = b.model().diag_buffer(type).writes;
  b.model().WriteDiagnosticData();
  EXPECT_EQ(b.model().diag_buffer(type).writes, before) << "type " << int(type);
}

void ExpectStillWritten(Bench& b, uint8_t type) {
  uint64_t before = b.model().diag_buffer(type).writes;
  b.model().WriteDiagnosticData();
  EXPECT_EQ(b.model().diag_buffer(type).writes, before + 1) << "type " << int(type);
}

// Event, reply, sense and global triggers release the buffers their entry (or the mask) names
// through DIAG BUFFER RELEASE; the IOC's status event then marks them released; the release type
// and value are those of the first release.
TEST(Ovx3Triggers, EachKindReleasesTheBuffersItNames) {
  struct Case {
    const char* name;
    uint64_t mask;
    std::vector<Ovx3Trigger> triggers;
    std::function<void(Bench&)> fire;
    bool buffer1, buffer2;
    uint8_t releaseType;
    uint64_t value;
  } cases[] = {
      {"event 33, second entry", 0,
       {{.kind = Ovx3Trigger::kEvent, .event = 34}, {.kind = Ovx3Trigger::kEvent, .buffer2 = false, .event = 33}},
       [](Bench& b) { Raise(b, 33); }, true, false, 2, 1},
      {"reply status 0x4B with LogInfo 0x31170000 under mask 0xFFFF0000",
       0,
       {{.kind = Ovx3Trigger::kReply, .buffer1 = false, .ioc_status = 0x004B, .log_info = 0x31170000,
         .log_info_mask = 0xFFFF0000}},
       [](Bench& b) {
         dev::Ovx3IoFault other{.ioc_status = 0x004B, .log_info = 0x32170000};
         Read(b, &other);  // another LogInfo: nothing
         EXPECT_EQ(b.model().diag_releases, 0u);
         dev::Ovx3IoFault f{.ioc_status = 0x004B, .log_info = 0x311700AB};
         Read(b, &f);
       },
       false, true, 2, 0},
      {"sense key 3 ASC 0x11, any ASCQ", 0,
       {{.kind = Ovx3Trigger::kSense, .key = 3, .asc = 0x11, .ascq = 0xFF}},
       [](Bench& b) {
         dev::Ovx3IoFault other{.scsi_status = 2, .sense = {0x70, 0, 4, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0}};
         Read(b, &other);
         EXPECT_EQ(b.model().diag_releases, 0u);
         dev::Ovx3IoFault f{.scsi_status = 2, .sense = {0x70, 0, 3, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x05}};
         Read(b, &f);
       },
       true, true, 2, 0},
      {"global bit 2 with bits 63 and 62", kBit63 | kBit62 | 4, {},
       [](Bench& b) {
         b.Run([&] {
           ovx3::CallerContext ctx = {ovx3::kCallerTimer, 0};
           ovx3::CheckGlobalTrigger(&b.adapter(), 2, 0, &ctx);  // a bit not in the mask
           EXPECT_EQ(b.model().diag_releases, 0u);
           ovx3::CheckGlobalTrigger(&b.adapter(), 4, 0, &ctx);
         }, DISPATCH_LEVEL);
         b.Settle();
       },
       true, true, 3, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(WithPage2(k.mask, k.triggers));
    ASSERT_TRUE(b.found());
    ASSERT_EQ(b.adapter().DriverPage2Valid, 1);
    k.fire(b);
    EXPECT_EQ(b.model().diag_releases, unsigned(k.buffer1) + unsigned(k.buffer2));
    for (uint8_t type : {m::kDiagTrace, m::kDiagFirmware}) {
      SCOPED_TRACE(int(type));
      bool named = type == m::kDiagTrace ? k.buffer1 : k.buffer2;
      const ovx3::DiagBuffer& d = Buffer(b, type);
      if (named) {
        EXPECT_EQ(d.State, ovx3::kDiagReleased);
        EXPECT_EQ(d.ReleaseType, k.releaseType);
        EXPECT_EQ(d.ReleaseValue, k.value);
        EXPECT_EQ(d.ReleaseRequested, 0);
        EXPECT_TRUE(b.model().diag_buffer(type).released);
        ExpectWritingStopped(b, type);
      } else {
        EXPECT_EQ(d.State, ovx3::kDiagPosted);
        ExpectStillWritten(b, type);
      }
    }
    // A second trigger of another kind finds the buffers released: the first reason stays.
    b.Run([&] {
      ovx3::CallerContext ctx = {ovx3::kCallerTimer, 0};
      ovx3::FireDiagTrigger(&b.adapter(), ovx3::kReleaseGlobal, 99, 3, 0, &ctx);
    }, DISPATCH_LEVEL);
    if (k.buffer1) {
      EXPECT_EQ(Buffer(b, m::kDiagTrace).ReleaseType, k.releaseType);
      EXPECT_EQ(ovx3test::LastTraced(b.adapter()), k.buffer2 ? 651u : 277u);
    }
  }
}

// {0xFFFF, 0, 0} fires on the first address reply or status descriptor (success descriptors carry
// no status); while its release is on its way a second trigger does nothing (trace 652), and reads
// on every processor post one release per buffer.
TEST(Ovx3Triggers, AReplyTriggerForAnyStatusFiresOnTheFirstReply) {
  Bench b({.disks = kDisk});
  ASSERT_TRUE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  b.model().SetPage(m::kPageDriver, 2, Ovx3Adapter::DriverPage2(0, {{.kind = Ovx3Trigger::kReply}}));
  IoctlBuffer io(64, "VELMORIX", kCim);
  io.Put32(28, 9);
  io.bytes[32] = 1;
  b.Run([&] {
    ovx3::CallerContext ctx = {ovx3::kCallerStartIo, 0};
    EXPECT_TRUE(ovx3::IoctlAdapterInfo(&a, &io.srb, 0, &ctx));
  }, DISPATCH_LEVEL);
  b.Settle();
  ASSERT_EQ(a.ConfigReplyState, 6u);
  ASSERT_EQ(a.TriggerEntries, 1u);
  EXPECT_EQ(b.model().diag_releases, 0u);  // the page's own reply came before the page was taken

  EXPECT_EQ(Read(b), SRB_STATUS_SUCCESS);  // a success descriptor
  EXPECT_EQ(b.model().diag_releases, 0u);

  b.model().SetReply(m::kFnDiagRelease, {.delay_us = 500'000});
  std::vector<std::vector<uint8_t>> data(16, std::vector<uint8_t>(4096));
  std::vector<Request> reads;
  for (unsigned i = 0; i < 16; ++i) {
    b.model().InjectIo({.ioc_status = 0x0045, .transfer_count = 4096});
    reads.push_back(ovx3test::ReadWrite(false, 10, i * 8, 8, data[i].data(), 512, {0, 0, 0}));
  }
  ASSERT_TRUE(ovx3test::RunAll(b, reads));
  EXPECT_EQ(Buffer(b, m::kDiagTrace).ReleaseRequested, 1);
  EXPECT_EQ(b.model().diag_releases, 2u);
  EXPECT_TRUE(ovx3test::Traced(a, 652));
  b.loop().RunFor(600'000);
  for (uint8_t type : {m::kDiagTrace, m::kDiagFirmware}) {
    EXPECT_EQ(Buffer(b, type).State, ovx3::kDiagReleased);
    EXPECT_EQ(Buffer(b, type).ReleaseType, ovx3::kReleaseTrigger);
  }
}

// A release the IOC refuses leaves the buffer posted and releasable by the next trigger.
TEST(Ovx3Triggers, ARefusedReleaseCanBeTriedAgain) {
  Bench b(WithPage2(0, {{.kind = Ovx3Trigger::kEvent, .buffer2 = false, .event = 33}}));
  ASSERT_TRUE(b.found());
  b.model().SetReply(m::kFnDiagRelease, {.ioc_status = m::kStatusInvalidField, .times = 1});
  Raise(b, 33);
  const ovx3::DiagBuffer& d = Buffer(b, m::kDiagTrace);
  EXPECT_EQ(d.State, ovx3::kDiagPosted);
  EXPECT_EQ(d.ReleaseType, 0);
  EXPECT_EQ(d.ReleaseRequested, 0);
  EXPECT_EQ(b.adapter().DiagReleaseState, 3u);
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "Diag buffer release request FAILED", ovx3::kEventError));
  Raise(b, 33);
  EXPECT_EQ(d.State, ovx3::kDiagReleased);
  EXPECT_EQ(b.model().diag_releases, 2u);
}

// Page bit 61: a trigger releases every posted buffer without a request and resets the adapter
// with reason 21, unless a diagnostic save runs or a reset is under way already.
TEST(Ovx3Triggers, Bit61ReleasesEverythingAndResets) {
  struct Case {
    const char* name;
    bool saving, resetting;
    bool reset;
  } cases[] = {{"resets", false, false, true}, {"a save runs", true, false, false}, {"a reset runs", false, true, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench b(WithPage2(kBit61, {{.kind = Ovx3Trigger::kEvent, .buffer1 = false, .buffer2 = false, .event = 33}}));
    ASSERT_TRUE(b.found());
    ovx3::Ovx3AdapterExtension& a = b.adapter();
    b.model().save_in_progress = k.saving;
    a.ResetActive = k.resetting;
    Raise(b, 33);
    EXPECT_EQ(b.model().diag_releases, 0u);
    for (uint8_t type : {m::kDiagTrace, m::kDiagFirmware}) {
      EXPECT_EQ(Buffer(b, type).State, ovx3::kDiagReleased);
      EXPECT_EQ(Buffer(b, type).ReleaseType, ovx3::kReleaseTrigger);
      EXPECT_EQ(Buffer(b, type).ReleaseValue, 0u);
    }
    EXPECT_EQ(b.model().Logged("scratchpad0 21"), k.reset);
    if (k.reset) {
      EXPECT_EQ(a.ResetType, m::kDiagSoftReset);
      EXPECT_EQ(a.PrepareForResetActive, 0);
    } else {
      EXPECT_EQ(a.AdapterKilled, 0);
    }
  }
}

// Event 80: reason 2 pauses a buffer (state 3), 3 resumes it, 1 without a release of the
// driver's marks it released by the IOC (type 5); for a buffer not posted it is passed over.
TEST(Ovx3Triggers, TheIocsStatusEventMovesTheState) {
  Bench b;
  ASSERT_TRUE(b.found());
  const ovx3::DiagBuffer& trace = Buffer(b, m::kDiagTrace);
  auto status = [&](uint8_t type, uint8_t reason) {
    b.model().DiagBufferStatus(type, reason);
    b.Settle();
  };
  status(m::kDiagTrace, m::kDiagPaused);
  EXPECT_EQ(trace.State, ovx3::kDiagPaused);
  EXPECT_TRUE(ovx3test::Traced(b.adapter(), 298));
  status(m::kDiagTrace, m::kDiagResumed);
  EXPECT_EQ(trace.State, ovx3::kDiagPosted);
  EXPECT_TRUE(ovx3test::Traced(b.adapter(), 299));
  status(m::kDiagTrace, m::kDiagReleased);
  EXPECT_EQ(trace.State, ovx3::kDiagReleased);
  EXPECT_EQ(trace.ReleaseType, ovx3::kReleaseByIoc);
  EXPECT_EQ(ovx3test::LastTraced(b.adapter()), 276u);
  status(m::kDiagTrace, m::kDiagPaused);  // released: not posted any more
  EXPECT_EQ(trace.State, ovx3::kDiagReleased);
  EXPECT_EQ(ovx3test::LastTraced(b.adapter()), 653u);
  status(7, m::kDiagPaused);
  EXPECT_EQ(ovx3test::LastTraced(b.adapter()), 653u);
  EXPECT_EQ(Buffer(b, m::kDiagFirmware).State, ovx3::kDiagPosted);
}

// "CIM" 6 lists both buffers; 8 reads one only while the IOC does not write it (states 3 and 4),
// within the buffer and within the request.
TEST(Ovx3Triggers, BuffersAreReadOnlyWhenPausedOrReleased) {
  Bench b;
  ASSERT_TRUE(b.found());
  ovx3::Ovx3AdapterExtension& a = b.adapter();
  auto cim = [&](IoctlBuffer& io) {
    bool ok = false;
    b.Run([&] {
      ovx3::CallerContext ctx = {ovx3::kCallerStartIo, 0};
      ok = ovx3::IoctlAdapterInfo(&a, &io.srb, 0, &ctx);
    }, DISPATCH_LEVEL);
    return ok;
  };
  auto readBuffer = [&](uint32_t type, uint32_t offset, uint32_t length, size_t size, uint32_t* code) {
    IoctlBuffer io(size, "VELMORIX", kCim);
    io.Put32(28, 8);
    io.Put32(32, type);
    io.Put32(36, offset);
    io.Put32(40, length);
    bool ok = cim(io);
    *code = io.ReturnCode();
    if (ok) {
      EXPECT_EQ(io.srb.DataTransferLength, 32 + length);
      EXPECT_EQ(memcmp(io.bytes.data() + 32, static_cast<uint8_t*>(Buffer(b, uint8_t(type)).Virtual) + offset, length), 0);
    }
    return ok;
  };

  IoctlBuffer list(88, "VELMORIX", kCim);
  list.Put32(28, 6);
  b.model().DiagBufferStatus(m::kDiagFirmware, m::kDiagPaused);
  b.Settle();
  ASSERT_TRUE(cim(list));
  EXPECT_EQ(list.srb.DataTransferLength, 88u);
  EXPECT_EQ(list.bytes[32], 2);
  const uint8_t states[2] = {ovx3::kDiagPosted, ovx3::kDiagPaused};
  for (int i = 0; i < 2; ++i) {
    const uint8_t* e = list.bytes.data() + 40 + 24 * i;
    EXPECT_EQ(e[0], i + 1);
    EXPECT_EQ(e[1], states[i]);
    uint16_t kib;
    memcpy(&kib, e + 4, 2);
    EXPECT_EQ(kib, 64);
  }
  IoctlBuffer shortList(60, "VELMORIX", kCim);
  shortList.Put32(28, 6);
  ASSERT_TRUE(cim(shortList));
  EXPECT_EQ(shortList.srb.DataTransferLength, 33u);

  uint32_t code;
  EXPECT_FALSE(readBuffer(m::kDiagTrace, 0, 64, 256, &code));  // posted: the IOC writes it
  EXPECT_EQ(code, 64024u);
  EXPECT_TRUE(readBuffer(m::kDiagFirmware, 0, 64, 256, &code));  // paused: the adapter's record
  EXPECT_EQ(memcmp(Buffer(b, m::kDiagFirmware).Virtual, dev::kDiagRecordMagic, 4), 0);
  EXPECT_FALSE(readBuffer(m::kDiagFirmware, 64 * 1024 - 16, 32, 256, &code));  // past its end
  EXPECT_EQ(code, 64003u);
  EXPECT_FALSE(readBuffer(m::kDiagFirmware, 0, 200, 128, &code));  // more than the request holds
  EXPECT_EQ(code, 64002u);
  EXPECT_FALSE(readBuffer(5, 0, 16, 128, &code));
  EXPECT_EQ(code, 64012u);
  b.model().DiagBufferStatus(m::kDiagTrace, m::kDiagReleased);
  b.Settle();
  EXPECT_TRUE(readBuffer(m::kDiagTrace, 16, 100, 256, &code));  // released
}

// Only entries inside the page read count, whatever its count says.
TEST(Ovx3Triggers, TheCountIsBoundByThePage) {
  Bench b(WithPage2(0, {{.kind = Ovx3Trigger::kEvent, .event = 33}}, 400));
  ASSERT_TRUE(b.found());
  EXPECT_EQ(b.adapter().TriggerEntries, 1u);
  Raise(b, 34);  // not an entry (entries past the page read would be zeros: event 0)
  Raise(b, 0);
  EXPECT_EQ(b.model().diag_releases, 0u);
  Raise(b, 33);
  EXPECT_EQ(b.model().diag_releases, 2u);
}

}  // namespace
