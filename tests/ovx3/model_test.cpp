// The emulated Ovx3 adapter, driven by a small hand-written client (no driver code).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "devices/dma.h"
#include "devices/mmio.h"
#include "devices/ovx3.h"
#include "fixtures/platform.h"

namespace {

using namespace dev::ovx3;

// Copies through memcpy, so a field can be read at whatever offset it lies, without an alignment
// or aliasing rule to keep.
template <class T>
T Get(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
// T is named at the call because it fixes how many bytes are written: Put<uint16_t>(f + 28, 17)
// writes two, while a deduced int would overwrite the field behind it.
template <class T>
void Put(uint8_t* p, T v) {
  memcpy(p, &v, sizeof v);
}

// A client that talks to the adapter the way a driver would, with its own queues.
struct Client {
  // A request takes 128 bytes, a reply descriptor 16. The free queues have one slot more than
  // there are buffers (17 for 16 frames, 5 for 4 sense buffers), so the host index of a filled
  // queue differs from 0. The sizes come from the parameters, not from the members of the same
  // names, which are initialised later.
  explicit Client(dev::Ovx3Config config = {}, unsigned request_entries = 8, unsigned reply_entries = 4)
      : loop(4), scope(&loop), requests(request_entries * 128), replies(reply_entries * 16), facts(104),
        info(120), frames(16 * 128), free_queue(17 * 8), sense(4 * 256), sense_free(5 * 8),
        request_entries(request_entries), reply_entries(reply_entries) {
    adapter = std::make_unique<dev::Ovx3Adapter>("hba", config);
    regs = static_cast<uint8_t*>(dev::MmioMap(adapter.get(), config.register_bar));
    // The buffer begins with its own size, the 120 bytes allocated above; PostInit hands its
    // address to the adapter.
    Put<uint32_t>(info.data(), 120);
  }
  // The body runs before the members are destroyed, so the adapter still exists when its registers
  // are unmapped.
  ~Client() { dev::MmioUnmap(regs); }

  uint32_t Read(uint32_t offset) { return static_cast<uint32_t>(dev::MmioRead(regs + offset, 4)); }
  void Write(uint32_t offset, uint32_t value) { dev::MmioWrite(regs + offset, 4, value); }

  void Enable() {
    // Reply entries go in the upper half, request entries in the lower: the defaults 4 and 8 give
    // 0x00040008.
    Write(kAdminQueueEntries, reply_entries << 16 | request_entries);
    Write(kAdminRequestAddressLow, static_cast<uint32_t>(requests.physical()));
    Write(kAdminRequestAddressHigh, static_cast<uint32_t>(requests.physical() >> 32));
    Write(kAdminReplyAddressLow, static_cast<uint32_t>(replies.physical()));
    Write(kAdminReplyAddressHigh, static_cast<uint32_t>(replies.physical() >> 32));
    // Enable comes last, once sizes and addresses are in place; the read keeps the other bits of
    // the register.
    Write(kIocConfig, Read(kIocConfig) | kConfigEnable);
  }
  // Polls every 1000 µs of loop time, so the default limit allows 1000 reads. With several bits,
  // set = true waits until all of them are set, and set = false until at least one is clear.
  bool WaitStatus(uint32_t bits, bool set, kern::Micros limit = 1'000'000) {
    for (kern::Micros t = 0; t < limit; t += 1000) {
      if (((Read(kIocStatus) & bits) == bits) == set) return true;
      loop.Stall(1000);
    }
    return false;
  }
  // The slot is cleared first because the ring reuses it. The fill callback runs after tag and
  // function are stored and before the index write that hands the request over. Callers must leave
  // room in the ring, as the index simply wraps from 7 to 0.
  void Post(uint8_t function, uint16_t tag, const std::function<void(uint8_t*)>& fill = {}) {
    uint8_t* f = requests.data() + pi * 128;
    memset(f, 0, 128);
    Put<uint16_t>(f, tag);
    f[3] = function;
    if (fill) fill(f);
    pi = (pi + 1) % request_entries;
    Write(kAdminRequestPI, pi);
  }
  // The next new descriptor, or null.
  const uint8_t* Peek() {
    // Bit 0 of the word at offset 14 is the phase. An entry left from the previous pass carries
    // the opposite value, so no producer index is needed. Nothing advances here: another call
    // returns the same descriptor until Consume.
    const uint8_t* d = replies.data() + ci * 16;
    return (Get<uint16_t>(d + 14) & 1) == phase ? d : nullptr;
  }
  // Expects a descriptor to be there. Read what Peek returned before calling this, since the index
  // write gives the slot back. With four entries the fourth call sets ci to 0 and turns the phase
  // from 1 to 0.
  void Consume() {
    if (++ci == reply_entries) {
      ci = 0;
      phase ^= 1;
    }
    Write(kAdminReplyCI, ci);
  }
  void Unlock() {
    for (uint32_t k : kKeySequence) Write(kWriteSequence, k);
  }
  void PostFacts() {
    Post(kFnFacts, kTagInit, [&](uint8_t* f) {
      Put<uint64_t>(f + 16, facts.physical());
      Put<uint32_t>(f + 24, 104);
      f[31] = 0x08;
    });
  }
  // The entries are written before the index that makes them valid, and that index is one past the
  // last: 16 covers slots 0 to 15. Count may be at most 16, the number of frames allocated.
  void FillFreeQueues(unsigned count) {
    for (unsigned i = 0; i < count; ++i) Put<uint64_t>(free_queue.data() + 8 * i, frames.physical() + 128 * i);
    for (unsigned i = 0; i < 4; ++i) Put<uint64_t>(sense_free.data() + 8 * i, sense.physical() + 256 * i);
    free_index = count;
    Write(kReplyFreeHostIndex, count);
    Write(kSenseFreeHostIndex, 4);
  }
  // The first return after a fill of 16 goes to slot 16, and the index wraps to 0.
  void ReturnFrame(uint64_t address) {
    Put<uint64_t>(free_queue.data() + 8 * free_index, address);
    free_index = (free_index + 1) % 17;
    Write(kReplyFreeHostIndex, free_index);
  }
  // The free queues must be filled beforehand, because the adapter takes their entries while it
  // handles this request.
  void PostInit() {
    Post(kFnInit, kTagInit, [&](uint8_t* f) {
      const uint8_t version[4] = {0x00, 0x1B, 0x00, 0x03};
      memcpy(f + 12, version, 4);
      f[25] = 3;
      // Queue depths include the spare slot, so 17 and 5 here, and the modulo in ReturnFrame has
      // to agree with the 17.
      Put<uint16_t>(f + 28, 17);
      Put<uint64_t>(f + 32, free_queue.physical());
      Put<uint16_t>(f + 44, 5);
      // Must equal the spacing at which FillFreeQueues lays out the sense buffers.
      Put<uint16_t>(f + 46, 256);
      Put<uint64_t>(f + 48, sense_free.physical());
      Put<uint64_t>(f + 56, info.physical());
    });
  }
  // Ends with all 16 frames held by the adapter and one reply descriptor consumed, so a test
  // starts at ci = 1. It returns void because the ASSERT macros require that.
  void BringUp() {
    Enable();
    ASSERT_TRUE(WaitStatus(kStatusReady, true));
    FillFreeQueues(16);
    PostInit();
    const uint8_t* d = Peek();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(Get<uint16_t>(d + 14) >> 12, kDescAddress);  // the first frame of the new pool
    // The address is read from the descriptor before Consume releases it.
    ReturnFrame(Get<uint64_t>(d));
    Consume();
  }

  // The loop and its scope are declared first and so outlive the rest; the adapter comes after the
  // DMA buffers and is destroyed before them.
  kern::EventLoop loop;
  kern::LoopScope scope;
  dev::DmaBuffer requests, replies, facts, info, frames, free_queue, sense, sense_free;
  std::unique_ptr<dev::Ovx3Adapter> adapter;
  uint8_t* regs = nullptr;
  unsigned request_entries, reply_entries;
  uint16_t pi = 0, ci = 0;
  unsigned free_index = 0;
  // The phase expected in the first pass after an enable; a test that resets the adapter must set
  // this and both indices back itself.
  uint16_t phase = 1;
};

TEST(Ovx3Model, ConfigSpaceCapabilitiesAndBarOrder) {
  for (unsigned bar : {0u, 1u}) {
    dev::Ovx3Config config;
    config.register_bar = bar;
    config.security_state = 0xC;
    Client c(config);
    dev::Ovx3Adapter& a = *c.adapter;
    EXPECT_FALSE(a.bar(bar).io);
    EXPECT_TRUE(a.bar(1 - bar).io);
    // Standard list: the MSI-X capability names its table in the register BAR.
    unsigned cap = a.ConfigRead(0x34, 1), msix = 0;
    // The guard ends the walk even if the next pointers form a loop.
    for (int guard = 0; cap && guard < 8; ++guard, cap = a.ConfigRead(cap + 1, 1))
      if (a.ConfigRead(cap, 1) == 0x11) msix = cap;
    ASSERT_NE(msix, 0u);
    // The low three bits of this dword name the BAR, the rest is the table's offset in it.
    EXPECT_EQ(a.ConfigRead(msix + 4, 4), kMsixTableOffset | bar);
    // The field holds the table size less one, so 15 means 16 vectors.
    EXPECT_EQ(a.ConfigRead(msix + 2, 2) & 0x7FF, 15u);
    // Extended list: the serial-number capability carries the security state.
    unsigned ext = 0x100, serial = 0;
    for (int guard = 0; ext && guard < 16; ++guard) {
      // The header has the capability ID in its low 16 bits and the next offset in bits 20 to 31.
      uint32_t h = a.ConfigRead(ext, 4);
      if ((h & 0xFFFF) == 3) serial = ext;
      ext = h >> 20;
    }
    ASSERT_NE(serial, 0u);
    EXPECT_EQ(a.ConfigRead(serial + 4, 4), 0xCu);
    a.ConfigWrite(serial + 4, 4, 0);  // read-only
    EXPECT_EQ(a.ConfigRead(serial + 4, 4), 0xCu);
    // The entry sizes the adapter presents in IocConfig survive the driver's writes.
    c.Write(kIocConfig, 0);
    EXPECT_EQ((c.Read(kIocConfig) >> 16) & 0xFF, 0x47u);
  }
  dev::Ovx3Config looping;
  looping.extended_chain_loops = true;
  Client l(looping);
  // The capability at 0x140 points back to the first one at 0x100, so a walk without a bound would
  // not end.
  EXPECT_EQ(l.adapter->ConfigRead(0x140, 4) >> 20, 0x100u);
  dev::Ovx3Config invalid;
  invalid.extended_id_invalid = true;
  Client i(invalid);
  EXPECT_GT(i.adapter->ConfigRead(0x100, 2), 0xFFu);
}

TEST(Ovx3Model, EnableReadyAndAdminReplies) {
  Client c;
  dev::Ovx3Adapter& a = *c.adapter;
  c.Enable();
  EXPECT_EQ(c.Read(kIocStatus) & kStatusReady, 0u);  // ready comes after a delay
  ASSERT_TRUE(c.WaitStatus(kStatusReady, true));
  // The stalls in WaitStatus move the loop's clock, which makes the delay measurable.
  EXPECT_GE(c.loop.Now(), a.ready_delay_us);

  // Before IOC INIT the adapter holds no frames: FACTS is answered with a status descriptor.
  c.PostFacts();
  const uint8_t* d = c.Peek();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Get<uint16_t>(d + 14), 0x3001);  // status, phase 1
  EXPECT_EQ(Get<uint16_t>(d + 8), 1);        // request consumer index
  EXPECT_EQ(Get<uint16_t>(d + 12), kTagInit);
  EXPECT_EQ(Get<uint16_t>(d), 0);
  EXPECT_EQ(Get<uint16_t>(c.facts.data() + 0x18), 1024);
  EXPECT_EQ(c.facts.data()[0x27], 0x02);
  c.Consume();

  // Unknown functions get an error status.
  c.Post(0x55, 0x1234);
  d = c.Peek();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Get<uint16_t>(d), kStatusInvalidFunction);
  EXPECT_EQ(Get<uint16_t>(d + 12), 0x1234);
  c.Consume();

  // IOC INIT takes the free queues; afterwards internal requests get address replies.
  c.FillFreeQueues(16);
  c.PostInit();
  ASSERT_NE(c.Peek(), nullptr);
  c.Consume();
  // Of the 16 frames lent, one carried the IOC INIT reply and was not returned.
  EXPECT_EQ(a.held_reply_frames(), 15u);
  EXPECT_EQ(a.held_sense_buffers(), 4u);
  c.Post(kFnEventNotification, kTagInit);
  d = c.Peek();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Get<uint16_t>(d + 14) >> 12, kDescAddress);
  uint64_t frame = Get<uint64_t>(d);
  EXPECT_EQ(frame, c.frames.physical() + 128);  // frames are used in the order they were lent
  const uint8_t* f = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(frame));
  EXPECT_EQ(f[3], kFnEventNotification);
  EXPECT_EQ(Get<uint16_t>(f), kTagInit);
  EXPECT_EQ(a.held_reply_frames(), 14u);
  // The phase flips at the wrap (this is the fourth descriptor of a four-entry queue).
  c.Consume();
  EXPECT_EQ(c.phase, 0);
  c.Post(kFnPortEnable, 0xADA1);
  d = c.Peek();
  ASSERT_NE(d, nullptr);
  // This tag is not the internal one, so the answer is a status descriptor (type 3) although
  // frames are held; its phase bit is now 0.
  EXPECT_EQ(Get<uint16_t>(d + 14), 0x3000);
  c.Consume();

  std::vector<std::string> expected = {"admin queue 0x00040008", "enable", "ready", "FACTS", "unknown function 0x55",
                                       "IOC INIT", "IOC INIT taken: 16 reply frames, 4 sense buffers",
                                       "EVENT NOTIFICATION", "PORT ENABLE"};
  EXPECT_EQ(a.Log(), expected);
}

TEST(Ovx3Model, ReplyPlansDelayWithholdFailAndType) {
  Client c;
  dev::Ovx3Adapter& a = *c.adapter;
  c.BringUp();
  a.SetReply(kFnPortEnable, {.delay_us = 5'000'000, .times = 1});
  c.Post(kFnPortEnable, 0xADA1);
  EXPECT_EQ(c.Peek(), nullptr);
  // Looks on both sides of the 5 s delay: nothing at 4.9 s, the reply by 5.1 s.
  c.loop.RunFor(4'900'000);
  EXPECT_EQ(c.Peek(), nullptr);
  c.loop.RunFor(200'000);
  ASSERT_NE(c.Peek(), nullptr);
  c.Consume();

  a.SetReply(kFnPortEnable, {.never = true, .times = 1});
  c.Post(kFnPortEnable, 0xADA1);
  c.loop.RunFor(60'000'000);
  EXPECT_EQ(c.Peek(), nullptr);

  a.SetReply(kFnPortEnable, {.ioc_status = kStatusInternalError, .log_info = 0x31170000, .times = 1});
  c.Post(kFnPortEnable, 0xADA1);
  const uint8_t* d = c.Peek();
  ASSERT_NE(d, nullptr);
  // Bit 0x8000 accompanies the log info at offset 4; the unknown-function reply in the test above
  // had its status without it.
  EXPECT_EQ(Get<uint16_t>(d), 0x8000 | kStatusInternalError);
  EXPECT_EQ(Get<uint32_t>(d + 4), 0x31170000u);
  c.Consume();

  // Internal-tag replies can come as any descriptor type, invalid ones included.
  for (int type : {1, 2, 9}) {
    a.SetReply(kFnFacts, {.descriptor_type = type, .times = 1});
    c.PostFacts();
    d = c.Peek();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Get<uint16_t>(d + 14) >> 12, type);
    c.Consume();
  }
  // Facts fields are settable per request.
  a.facts.resize(2);
  a.facts[1].max_outstanding = 8;
  // Drops the three FACTS of the loop above, so the count below is 2. Both answers land in the
  // same buffer, which therefore shows the later one.
  a.ClearLog();
  c.PostFacts();
  c.Consume();
  c.PostFacts();
  c.Consume();
  EXPECT_EQ(Get<uint16_t>(c.facts.data() + 0x18), 8);
  EXPECT_EQ(a.CountLogged("FACTS"), 2u);
}

TEST(Ovx3Model, HostDiagnosticKeySoftResetAndUnitReset) {
  Client c;
  dev::Ovx3Adapter& a = *c.adapter;
  c.BringUp();
  a.RaiseFault(0x1234);
  EXPECT_EQ(c.Read(kFaultCode), 0x1234u);
  // A wrong value in the sequence starts it over; the host-diagnostic register stays locked.
  for (uint32_t k : {kKeySequence[0], kKeySequence[1], 0x99u, kKeySequence[3]}) c.Write(kWriteSequence, k);
  c.Write(kHostDiagnostic, kDiagSoftReset);
  EXPECT_TRUE(a.Logged("host diagnostic written while locked"));
  EXPECT_EQ(c.Read(kHostDiagnostic) & kDiagWriteEnable, 0u);
  c.Unlock();
  EXPECT_EQ(c.Read(kHostDiagnostic) & kDiagWriteEnable, kDiagWriteEnable);
  // The value left here turns up as the reset reason in the adapter's log.
  c.Write(kScratchpad0, 11);
  c.Write(kHostDiagnostic, c.Read(kHostDiagnostic) | kDiagSoftReset);
  EXPECT_EQ(c.Read(kIocStatus) & (kStatusReady | kStatusFault), 0u);
  EXPECT_EQ(c.Read(kIocConfig) & kConfigEnable, 0u);
  // History is still clear right after the write and appears only later, so a client has to poll
  // for it.
  EXPECT_EQ(c.Read(kIocStatus) & kStatusResetHistory, 0u);
  ASSERT_TRUE(c.WaitStatus(kStatusResetHistory, true));
  EXPECT_TRUE(a.Logged("soft reset reason 11"));
  c.Write(kIocStatus, c.Read(kIocStatus));  // acknowledged by writing it back
  EXPECT_EQ(c.Read(kIocStatus) & kStatusResetHistory, 0u);
  c.Write(kWriteSequence, kKeyClose);
  EXPECT_EQ(c.Read(kHostDiagnostic) & kDiagWriteEnable, 0u);
  EXPECT_EQ(a.held_reply_frames(), 0u);  // the reset forgot the free queues

  // Clearing enable is a message-unit reset; with the knob the ready bit stays set.
  c.pi = c.ci = 0;
  c.phase = 1;
  c.BringUp();
  a.ready_stays_after_unit_reset = true;
  c.Write(kIocConfig, c.Read(kIocConfig) & ~kConfigEnable);
  ASSERT_TRUE(c.WaitStatus(kStatusResetHistory, true));
  EXPECT_EQ(c.Read(kIocStatus) & kStatusReady, kStatusReady);

  // Knobs: the key never opens; a soft reset never shows reset history.
  a.key_never_opens = true;
  c.Unlock();
  EXPECT_EQ(c.Read(kHostDiagnostic) & kDiagWriteEnable, 0u);
  a.key_never_opens = false;
  a.reset_history_never = true;
  // Clears the history left by the unit reset; otherwise the wait below would succeed at once on
  // the old bit.
  c.Write(kIocStatus, c.Read(kIocStatus));
  c.Unlock();
  c.Write(kHostDiagnostic, kDiagWriteEnable | kDiagSoftReset);
  EXPECT_FALSE(c.WaitStatus(kStatusResetHistory, true, 5'000'000));
}

TEST(Ovx3Model, FreeQueueEntriesAreCheckedUpToTheHostIndex) {
  struct Case {
    const char* name;
    // Takes the client because the addresses depend on the buffers of that run.
    std::function<uint64_t(Client&, uint64_t taken)> entry;
    // Null where the adapter should accept the entry.
    const char* breach;
  };
  const Case cases[] = {
      {"the frame it lent", [](Client&, uint64_t taken) { return taken; }, nullptr},
      {"zero", [](Client&, uint64_t) { return uint64_t{0}; }, "is 0"},
      {"foreign", [](Client& c, uint64_t) { return c.facts.physical(); }, "never lent"},
      {"still held", [](Client& c, uint64_t) { return c.frames.physical() + 128 * 5; }, "already held"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new client for each case, so one breach cannot affect the next.
    Client c;
    c.BringUp();
    // Takes a frame out of the adapter's hold, 16 down to 15, so that handing it back is
    // legitimate. Frame 5, used by the "still held" case, stays with the adapter.
    std::vector<uint64_t> taken = c.adapter->TakeReplyFrames(1);
    ASSERT_EQ(taken.size(), 1u);
    fixtures::ExpectFailures failures;
    c.ReturnFrame(k.entry(c, taken[0]));
    if (k.breach) {
      EXPECT_TRUE(failures.Saw(k.breach)) << (failures.messages().empty() ? "" : failures.messages()[0]);
    } else {
      EXPECT_TRUE(failures.messages().empty());
      EXPECT_EQ(c.adapter->held_reply_frames(), 16u);
    }
  }
  // A host index past the queue is a breach too, and so is handing back a frame twice.
  Client c;
  c.BringUp();
  {
    // Has a scope of its own, so it is gone before the next collector is set up.
    fixtures::ExpectFailures twice;
    uint64_t frame = c.adapter->TakeReplyFrames(1)[0];
    c.ReturnFrame(frame);
    // The first return put the frame back in the adapter's hold, which makes this one the breach.
    c.ReturnFrame(frame);
    EXPECT_TRUE(twice.Saw("already held"));
  }
  fixtures::ExpectFailures failures;
  // Five entries have indices 0 to 4, so 5 is the first value out of range.
  c.Write(kSenseFreeHostIndex, 5);
  EXPECT_TRUE(failures.Saw("beyond 5 entries"));
}

}  // namespace
