// The management command processor through the host side on the configuration device: channel
// IDs, registrations and reads, the status of a generation, the paused commands against the
// port's call log in virtual time, and the pools back at their start values after every command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_rig.h"
#include "host/management_client.h"
#include "miniport/miniport.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/periodic.h"

namespace {

using host::CommandBlock;
using host::ManagementClient;
using host::Reply;
using iotest::Rig;
using iotest::RigOptions;

RigOptions Disks(uint32_t sector) {
  RigOptions o;
  o.disks = 2;
  o.sectorSize = sector;
  return o;
}

// A snapshot of the pools; the defaulted comparison needs all four values equal, so one leaked
// buffer or one request still out at a target fails the test that compares it with its start.
struct Balance {
  uint32_t heap, iocs, buffers;
  LONG outstanding;
  bool operator==(const Balance&) const = default;
};
// An IOC out for the delayed cache flush comes back when its wait ends: it is no leak.
Balance Now() {
  return {iotest::FreeHeapBytes(), TV_IocStackTop + TV_FlushDataPending, TV_CacheBufferCount,
          iotest::OutstandingOnTargets()};
}

uint32_t RegisteredChannels() {
  uint32_t n = 0;
  // A slot whose ChannelId is 0 is free, so each comparison adds 1 for a taken slot and 0 for a
  // free one.
  for (uint32_t i = 0; i < TV_ConfigChannels.SlotCount; i++) n += TV_ConfigChannels.pSlots[i].ChannelId != 0;
  return n;
}

// The adapter's pauses and resumes from the port's call log: name and virtual time in us.
struct PortCall {
  std::string what;
  uint64_t at;
};
// Keeps the log entries that carry a time and drops the rest. An entry "StorPortPause(30) @
// 1500000" becomes the name "StorPortPause(30)" and the time 1500000; the 3 skips the separator.
// Text after the separator that does not start with a number makes stoull throw.
std::vector<PortCall> PauseCalls(const storport::Adapter& adapter) {
  std::vector<PortCall> calls;
  for (const std::string& c : adapter.calls()) {
    const size_t at = c.find(" @ ");
    if (at == std::string::npos) continue;
    calls.push_back({c.substr(0, at), std::stoull(c.substr(at + 3))});
  }
  return calls;
}

class ManagementProcessor : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ManagementProcessor, ChannelsRegistrationsAndReadsThroughTheConfigurationDevice) {
  Rig rig(Disks(GetParam()));
  ManagementClient client(rig.host(), "hba0");
  const Balance start = Now();
  for (uint32_t expected : {16u, 32u, 48u}) EXPECT_EQ(client.TakeChannel(), expected);
  // IDs go up in steps of 16, so the next one is 0x7FFFE0 + 0x10 = 0x7FFFF0. The step after that
  // would reach 0x800000, and the counter starts again at 16.
  TV_ConfigChannels.LastChannelId = 0x7FFFE0;
  Reply id = client.ReadAt(0);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.U32(0), 0x7FFFF0u);
  EXPECT_EQ(std::count(id.data.begin() + 4, id.data.end(), 0), 508) << "nothing but the ID";
  EXPECT_EQ(client.TakeChannel(), 16u) << "wraps before 0x800000";

  // A registered read runs once and frees its slot.
  const uint32_t channel = client.TakeChannel();
  ASSERT_TRUE(client.Register(channel, TV_CMD_GET_WRITE_STATUS).ok());
  EXPECT_EQ(RegisteredChannels(), 1u);
  EXPECT_FALSE(client.Register(channel, TV_CMD_GET_WRITE_STATUS).ok()) << "duplicate";
  EXPECT_FALSE(client.Register(0, TV_CMD_GET_WRITE_STATUS).ok()) << "channel 0 while a slot is free";
  // Neither refusal may take a slot or disturb the registration already there. Channel 0 has to be
  // refused because it is the value that marks a free slot.
  EXPECT_EQ(RegisteredChannels(), 1u);
  Reply status = client.ReadAt(channel);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.U32(0), 1u);
  EXPECT_EQ(RegisteredChannels(), 0u);
  EXPECT_FALSE(client.ReadAt(channel).ok()) << "released";
  EXPECT_EQ(client.WriteStatus(0), TV_STATUS_UNKNOWN_CHANNEL) << "under the last decoded generation";
  EXPECT_FALSE(client.ReadAt(0, 0).ok()) << "a channel read of no sectors";
  EXPECT_EQ(client.WriteStatus(0), TV_STATUS_BUFFER_TOO_SMALL);

  // Twenty registrations fill the table.
  for (uint32_t i = 1; i <= 20; i++) ASSERT_TRUE(client.Register(0x1000 + 16 * i, TV_CMD_GET_WRITE_STATUS).ok()) << i;
  // The twenty channels are 0x1010 to 0x1140, so 0x2000 is no duplicate and only the full table
  // can refuse it.
  EXPECT_FALSE(client.Register(0x2000, TV_CMD_GET_WRITE_STATUS).ok()) << "the 21st";
  // Collecting the reads also empties the table. The bad item counts below need free slots, or
  // they would be refused for a full table instead of for their counts.
  for (uint32_t i = 1; i <= 20; i++) EXPECT_TRUE(client.ReadAt(0x1000 + 16 * i).ok());
  // Item counts that are negative or larger than the data sent.
  std::vector<uint8_t> negative(24, 0);
  // The payload starts at byte 4 of the read request, so its bytes 20 to 23 land at 24 to 27, and
  // four times 0xFF reads as the signed count -1.
  negative[20] = negative[21] = negative[22] = negative[23] = 0xFF;  // byte 24 of the read request
  EXPECT_FALSE(client.Register(client.TakeChannel(), TV_CMD_CONFIG_READ_TRANSFORM, negative).ok());
  std::vector<uint8_t> many(8, 0);
  many[4] = 100;  // byte 8: 100 items of 16 bytes, more than one sector carries
  EXPECT_FALSE(client.Register(client.TakeChannel(), TV_CMD_CONFIG_READ_CREATE, many).ok());
  // A registration refused for its item count leaves no slot behind.
  EXPECT_EQ(RegisteredChannels(), 0u);

  // A stale generation is refused and its status kept; the wildcard runs anything.
  const uint64_t stale = TV_ConfigGenerationNumber + 5;
  EXPECT_FALSE(client.Write(CommandBlock(5, stale)).ok());
  // The status is looked up by the generation the refused block carried, not by the current one.
  EXPECT_EQ(client.WriteStatus(stale), TV_STATUS_STALE_GENERATION);
  EXPECT_TRUE(client.Write(CommandBlock(5, TV_CONFIG_WILDCARD_GENERATION)).ok());
  EXPECT_TRUE(client.Write(CommandBlock(5, TV_ConfigGenerationNumber)).ok());
  EXPECT_FALSE(client.Write(CommandBlock(5, TV_ConfigGenerationNumber).Api(2, 0)).ok());
  EXPECT_EQ(client.WriteStatus(TV_ConfigGenerationNumber), TV_STATUS_API_VERSION);
  // With 512-byte sectors, 129 of them are 66048 bytes, one sector over the limit of 65536.
  EXPECT_FALSE(client.Write(CommandBlock(5, TV_ConfigGenerationNumber), 129).ok()) << "more than 64 KiB";
  // Cut to its low 32 bits this LBA would be 16, which is a valid channel ID, so the upper half
  // has to be looked at too.
  EXPECT_FALSE(client.ReadAt(0x100000000ull + 16).ok()) << "an LBA past 32 bits names no channel";
  // The refused commands must give back what they took just as the successful ones do.
  EXPECT_EQ(Now(), start);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, ManagementProcessor, ::testing::Values(512u, 4096u));

// Arming an injection point the table does not have (entry 0 is reserved, or one past the last)
// is refused with 22 and leaves its ring entry, as every refused write does; an entry it has is
// armed and answered at once.
TEST(ManagementInjection, AnEntryPastItsTableIsRefusedWithItsRingEntry) {
  Rig rig(Disks(512));
  ManagementClient client(rig.host(), "hba0");
  struct Table {
    int32_t command;
    uint32_t count;
  };
  for (const Table t : {Table{TV_CMD_SET_INJECTION_POINT, TV_ErrorInjectionCount},
                        Table{TV_CMD_SET_INJECTION_POINT_BBR, TV_ErrorInjectionCountBBR},
                        Table{TV_CMD_SET_INJECTION_POINT_MEM, TV_ErrorInjectionCountMEM}}) {
    // The three refused positions are the reserved entry, the first one past the end and one far
    // past it.
    for (uint32_t index : {0u, t.count, t.count + 1000}) {
      SCOPED_TRACE("command " + std::to_string(t.command) + ", entry " + std::to_string(index));
      const uint64_t generation = TV_ConfigGenerationNumber;
      // An accepted write under the same generation comes first, so the status read below belongs
      // to the refused write and is not left over from an earlier pass of the loop.
      ASSERT_TRUE(client.Write(CommandBlock(TV_CMD_SET_INJECTION_POINT, generation).U32(32, 1).U32(36, 0)).ok());
      EXPECT_FALSE(client.Write(CommandBlock(t.command, generation).U32(32, index).U32(36, 1)).ok());
      EXPECT_EQ(client.WriteStatus(generation), TV_STATUS_UNKNOWN_WRITE_COMMAND);
    }
    // Entry count - 1 is the last one the table has; with the refusal of entry count it pins the
    // bound exactly.
    EXPECT_TRUE(client.Write(CommandBlock(t.command, TV_ConfigGenerationNumber).U32(32, t.count - 1).U32(36, 0)).ok());
  }
}

// ---- Paused commands ----------------------------------------------------------------------------

Rig* g_rig;
// Virtual time in microseconds at which the replaced handler ran. The handlers capture nothing, so
// they reach the test through globals like this one.
uint64_t g_handlerAt;
// Each replaced row with the handler it had before, in the order of installation.
std::vector<std::pair<TV_ConfigWriteRow*, TV_ConfigHandler>> g_patched;

// The row's own handler comes back at the end of the test.
void Install(int32_t command, TV_ConfigHandler handler) {
  // The command must have a row in the table, since the pointer is used at once. The old handler
  // is saved before it is overwritten.
  TV_ConfigWriteRow* row = TV_ConfigWriteRowOf(command);
  g_patched.emplace_back(row, row->Handler);
  row->Handler = handler;
}

void EndNow(TV_IOC* command) {
  command->Status = TV_STATUS_SUCCESS;
  // EndLater leaves EndNow in Callback, so without this assignment the next line would call EndNow
  // again without end. TV_CoreConfigIo takes the command back and finishes it.
  command->Callback = TV_CoreConfigIo;
  command->Callback(command);
}

// A handler that ends its command 500 ms later.
void EndLater(TV_IOC* command) {
  g_handlerAt = g_rig->loop().Now();
  // Set before the delay is scheduled, because the end of the wait continues through Callback.
  command->Callback = EndNow;
  TV_ScheduleDelay(command, 500);
}

class Paused : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<Rig>(Disks(512));
    g_rig = rig.get();
    // Taken once the rig is up, so what the adapter holds after its start counts as the baseline.
    start = Now();
  }
  void TearDown() override {
    // Undone from the last to the first, so a row replaced twice ends with the handler it had at
    // the very beginning.
    for (auto it = g_patched.rbegin(); it != g_patched.rend(); ++it) it->first->Handler = it->second;
    g_patched.clear();
    g_rig = nullptr;
  }
  std::vector<PortCall> Calls() { return PauseCalls(rig->adapter()); }
  bool RunUntilCalls(size_t n) {
    // Here n counts the whole log since the adapter came up, not new calls, so callers pass their
    // earlier count plus what they expect.
    return rig->host().RunUntil([&] { return Calls().size() >= n; });
  }
  std::unique_ptr<Rig> rig;
  Balance start{};
};

constexpr uint64_t kMs = 1000;

// 1500 ms on the adapter's 30 ms tick.
void ExpectDelay(uint64_t from, uint64_t to, uint64_t ms) {
  // It must never come early, and may be late by two ticks. From 1000000 us, a delay of 1500 ms is
  // accepted between 2500000 and 2560000 us.
  EXPECT_GE(to, from + ms * kMs);
  EXPECT_LE(to, from + (ms + 60) * kMs);
}

TEST_F(Paused, DeletionPausesRunsItsHandlerLaterAndTheNextBusRescanResumes) {
  Install(TV_CMD_DELETE_DEVICE, [](TV_IOC* command) {
    g_handlerAt = g_rig->loop().Now();
    EXPECT_EQ(TV_RescanResumeWanted, 1u) << "set before the handler: a rescan it asks for resumes";
    EXPECT_EQ(TV_AdapterResumePending, 1u) << "an owned pause";
    EndNow(command);
  });
  ManagementClient client(rig->host(), "hba0");
  const size_t before = Calls().size();
  ASSERT_TRUE(client.Write(CommandBlock(TV_CMD_DELETE_DEVICE, TV_ConfigGenerationNumber)).ok());
  std::vector<PortCall> calls = Calls();
  // One new call only: the write is answered while the adapter is still paused, and the resume is
  // left to the bus rescan.
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().what, "StorPortPause(30)");
  ExpectDelay(calls.back().at, g_handlerAt, 1500);
  EXPECT_EQ(TV_RescanResumeWanted, 1u);
  EXPECT_TRUE(rig->adapter().Paused());

  cfgtest::OnCore(*rig, [] { TVBusRescan(); });
  ASSERT_TRUE(RunUntilCalls(before + 2));
  EXPECT_EQ(Calls().back().what, "StorPortResume");
  EXPECT_EQ(TV_RescanResumeWanted, 0u);
  EXPECT_FALSE(rig->adapter().Paused());
  EXPECT_EQ(Now(), start);
}

TEST_F(Paused, InitializationResumesInItsHandlerThenTheCheckPausesAndResumes) {
  Install(TV_CMD_INITIALIZE_DEVICE_LIST, [](TV_IOC* command) {
    g_handlerAt = g_rig->loop().Now();
    EXPECT_EQ(TV_ResumeAfterInitialize, 1u);
    // The handler does the resume itself, which is why a resume comes before the check's pause in
    // the log below.
    TV_HW_CMN_Adapter.ResumeAdapter(0);
    EndNow(command);
  });
  ManagementClient client(rig->host(), "hba0");
  const size_t before = Calls().size();
  ASSERT_TRUE(client.Write(CommandBlock(TV_CMD_INITIALIZE_DEVICE_LIST, TV_ConfigGenerationNumber)).ok());
  const std::vector<PortCall> all = Calls();
  // Leaves out the calls logged before the command, such as those from the adapter's start.
  std::vector<PortCall> calls(all.begin() + before, all.end());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].what, "StorPortPause(30)");
  ExpectDelay(calls[0].at, g_handlerAt, 1500);
  EXPECT_EQ(calls[1].what, "StorPortResume");
  EXPECT_EQ(calls[2].what, "StorPortPause(30)") << "the post-configuration check";
  EXPECT_EQ(calls[3].what, "StorPortResume");
  ExpectDelay(calls[2].at, calls[3].at, 1500);
  EXPECT_FALSE(rig->adapter().Paused());
  EXPECT_EQ(Now(), start);
}

TEST_F(Paused, TransformResumes1500AfterItsRequestCompletes) {
  Install(TV_CMD_TRANSFORM_DEVICE, EndLater);
  ManagementClient client(rig->host(), "hba0");
  const size_t before = Calls().size();
  ASSERT_TRUE(client.Write(CommandBlock(TV_CMD_TRANSFORM_DEVICE, TV_ConfigGenerationNumber)).ok());
  // Read as soon as the write returns. The resume is timed from this answer and not from the
  // handler, which ran about 500 ms earlier.
  const uint64_t completed = rig->loop().Now();
  ASSERT_TRUE(RunUntilCalls(before + 2));
  const std::vector<PortCall> all = Calls();
  std::vector<PortCall> calls(all.begin() + before, all.end());
  EXPECT_EQ(calls[0].what, "StorPortPause(30)");
  // Only the order is asked for here; pause and handler may share the same virtual time.
  EXPECT_LE(calls[0].at, g_handlerAt);
  EXPECT_EQ(calls[1].what, "StorPortResume");
  ExpectDelay(completed, calls[1].at, 1500);
  EXPECT_EQ(TV_ConfigResumePending, 0u);
  EXPECT_EQ(Now(), start);
}

TEST_F(Paused, RescanCommandIsFollowedByThePostConfigurationCheck) {
  ManagementClient client(rig->host(), "hba0");
  const size_t before = Calls().size();
  ASSERT_TRUE(client.Write(CommandBlock(TV_CMD_RESCAN, 0x1234)).ok()) << "any generation";
  const std::vector<PortCall> all = Calls();
  std::vector<PortCall> calls(all.begin() + before, all.end());
  // The rescan may log more than one pause and resume of its own, so the check's pair is picked
  // from the end of the list.
  ASSERT_GE(calls.size(), 4u) << "the rescan's pause, then the check's";
  EXPECT_EQ(calls[calls.size() - 2].what, "StorPortPause(30)");
  EXPECT_EQ(calls.back().what, "StorPortResume");
  EXPECT_FALSE(rig->adapter().Paused());
  // The status is kept under the number the sender chose, although it was not the current
  // generation.
  EXPECT_EQ(client.WriteStatus(0x1234), 1u);
  EXPECT_EQ(Now(), start);
}

TEST_F(Paused, RescanAfterAnNVMeHotPlugResumesTheOwnedPauseOnce3000Later) {
  rig->loop().RunOn(0, DISPATCH_LEVEL, [] { TVPauseAdapter(0); });
  ASSERT_TRUE(rig->adapter().Paused());
  TV_NVMeHotPlugSeen = 1;
  // Counted after the pause above, so that pause stays out of the list and only what the rescan
  // causes is looked at.
  const size_t before = Calls().size();
  cfgtest::OnCore(*rig, [] { TV_Rescan(); });
  // The flag going back to 0 marks the end of the rescan, and the 3000 ms run from there.
  ASSERT_TRUE(rig->host().RunUntil([] { return TV_NVMeHotPlugSeen == 0; }));
  const uint64_t completed = rig->loop().Now();
  ASSERT_TRUE(rig->host().RunUntil([&] { return !rig->adapter().Paused(); }));
  const std::vector<PortCall> all = Calls();
  std::vector<PortCall> calls(all.begin() + before, all.end());
  size_t resumes = 0;
  for (const PortCall& c : calls) resumes += c.what == "StorPortResume";
  EXPECT_EQ(resumes, 1u) << "the rescan's own lock does not resume an owned pause";
  ASSERT_FALSE(calls.empty());
  // The last call is the single resume, since the adapter has just been seen unpaused.
  ExpectDelay(completed, calls.back().at, 3000);
  EXPECT_EQ(TV_AdapterResumePending, 0u);
}

}  // namespace
