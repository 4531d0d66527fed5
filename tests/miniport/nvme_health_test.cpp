// An NVMe controller's own device extension and its drive's health on the emulated server: the
// SMART / Health polls of the controller timer and the predicted failures they raise, the status
// check of requests addressed to the controller, and its PnP requests.
#include <algorithm>
#include <cstring>

#include "nvme_fixture.h"
#include "tv/init.h"
#include "tv/nvme_pools.h"

namespace {

using nvmetest::Child;
using nvmetest::Kind;
using nvmetest::NVMeTest;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint32_t kSmartWordFailure = 0x80000000u;

uint64_t LogPages(nvmetest::NVMeRig& nv) {
  auto counters = nv.Model("nvme0").counters();
  auto it = counters.admin_commands.find(NVME_ADMIN_GET_LOG_PAGE);
  return it == counters.admin_commands.end() ? 0 : it->second;
}

uint32_t& SmartWord(nvmetest::NVMeRig& nv) {
  TV_HW_CommonCtrlInfo* c = nullptr;
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] && TV_AllControllerInfo[i]->pNVMe == &nv.Nvme("nvme0")) c = TV_AllControllerInfo[i];
  EXPECT_NE(c, nullptr);
  return static_cast<NVMeControllerPrivate*>(c->pControllerPrivate)->Port.Capability[1];
}

// The events posted while the test watches, by code.
struct Events {
  Events() {
    seen_ = &seen;
    real_ = TV_Services->OsPostEvent;
    TV_Services->OsPostEvent = [](uint16_t code, const uint32_t*) { seen_->push_back(code); };
  }
  ~Events() { TV_Services->OsPostEvent = real_; }
  size_t Count(uint16_t code) const { return static_cast<size_t>(std::count(seen.begin(), seen.end(), code)); }
  std::vector<uint16_t> seen;

 private:
  static inline std::vector<uint16_t>* seen_;
  static inline TV_OsPostEventRoutine real_;
};

// Puts the poll interval back however a test ends.
struct IntervalGuard {
  uint32_t saved = TV_SmartPollInterval;
  ~IntervalGuard() { TV_SmartPollInterval = saved; }
};

iotest::RigOptions OneController(const std::string& keys = "msix=4") {
  iotest::RigOptions o;
  o.disks = 1;
  o.nvme = {nvmetest::Controller("nvme0", keys)};
  return o;
}

// The polls come every interval from the timer's start; none with interval 0, none while the data
// path is short of buffers.
TEST_F(NVMeTest, SmartPollsComeEveryIntervalWhileBuffersLast) {
  Boot(OneController());
  IntervalGuard guard;
  const uint32_t interval = TV_SmartPollInterval;
  ASSERT_EQ(interval, 288u);
  // Seconds the controller timer has counted since it started.
  auto* priv = static_cast<NVMeControllerPrivate*>(nullptr);
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] && TV_AllControllerInfo[i]->pNVMe == &nv->Nvme("nvme0"))
      priv = static_cast<NVMeControllerPrivate*>(TV_AllControllerInfo[i]->pControllerPrivate);
  ASSERT_NE(priv, nullptr);
  auto runToSecond = [&](uint32_t second) {
    ASSERT_TRUE(nv->RunUntil([&] { return priv->SecondsCount >= second; }, 60 * kSecond));
    nv->loop().RunFor(200'000);
  };
  // The count is moved on to shortly before the first poll, as 280 seconds of ticks would.
  ASSERT_LT(priv->SecondsCount, interval - 8);
  nv->Run([&] { priv->SecondsCount = interval - 8; });
  const uint64_t before = LogPages(*nv);
  runToSecond(interval - 1);
  EXPECT_EQ(LogPages(*nv), before);
  runToSecond(interval);
  EXPECT_EQ(LogPages(*nv), before + 1);
  // Every interval after: a short one keeps the run short.
  TV_SmartPollInterval = 4;
  runToSecond(interval + 8);  // 292 and 296
  EXPECT_EQ(LogPages(*nv), before + 3);

  TV_SmartPollInterval = 0;
  runToSecond(interval + 20);
  EXPECT_EQ(LogPages(*nv), before + 3) << "interval 0: no polls";
  TV_SmartPollInterval = 4;

  // Fewer than 250 free buffers of the data path: the poll leaves them alone.
  std::vector<uint64_t> taken;
  while (TV_NVMeBufferFreeCount >= 250) taken.push_back(TV_InterlockedNVMeBufferPop());
  const LONG freeBuffers = TV_NVMeBufferFreeCount;
  const LONG freeIocs = TV_NVMeIocFreeCount;
  runToSecond(interval + 28);
  EXPECT_EQ(LogPages(*nv), before + 3) << "no command without buffers";
  EXPECT_EQ(TV_NVMeBufferFreeCount, freeBuffers);
  EXPECT_EQ(TV_NVMeIocFreeCount, freeIocs) << "the IOC went back";
  for (uint64_t b : taken) TV_InterlockedNVMeBufferPush(b);
  runToSecond(interval + 32);
  EXPECT_EQ(LogPages(*nv), before + 4);
}

// Critical-warning bits raise a predicted failure once; the temperature bit does not; a log that
// could not be read changes nothing; a clear log clears it.
TEST_F(NVMeTest, CriticalWarningsRaiseAPredictedFailureOnce) {
  Boot(OneController());
  IntervalGuard guard;
  TV_SmartPollInterval = 1;  // a poll every second keeps the test short
  Events events;
  uint32_t& word = SmartWord(*nv);
  auto pollOnce = [&] {
    const uint64_t polls = LogPages(*nv);
    ASSERT_TRUE(nv->RunUntil([&] { return LogPages(*nv) > polls; }, 3 * kSecond));
    nv->loop().RunFor(100'000);
  };
  struct Step {
    const char* name;
    uint8_t warning;
    bool failLog;
    bool failure;     // bit 31 afterwards
    size_t reports;   // events 1061 so far
  };
  const Step steps[] = {
      {"temperature only", 0x02, false, false, 0},
      {"spare below threshold", 0x01, false, true, 1},
      {"still warning", 0x04 | 0x01, false, true, 1},
      {"log read fails with a clear log", 0x00, true, true, 1},
      {"warnings gone", 0x00, false, false, 1},
      {"read-only medium", 0x08, false, true, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    nv->Model("nvme0").SetCriticalWarning(s.warning);
    nv->Model("nvme0").ClearFaults();
    if (s.failLog) {
      dev::NvmeCommandFault f;
      f.queue = 0;
      f.opcode = NVME_ADMIN_GET_LOG_PAGE;
      f.sc = 0x02;
      f.dnr = true;
      f.count = 0;
      nv->Model("nvme0").AddFault(f);
    }
    pollOnce();
    EXPECT_EQ((word & kSmartWordFailure) != 0, s.failure);
    EXPECT_EQ(events.Count(1061), s.reports);
  }
  nv->Model("nvme0").ClearFaults();
}

// ---- Requests to the controller's own extension ---------------------------------------------------

uint8_t SendTo(nvmetest::NVMeRig& nv, storport::Request& r) {
  nv.adapter("nvme0")->Submit(&r);
  EXPECT_TRUE(nv.RunUntil([&] { return r.completed; }));
  return SRB_STATUS(r.srb_status);
}

TEST_F(NVMeTest, TheStatusCheckRefusesReadsOfAFormattedNamespaceAndAnswersBusyDuringAReset) {
  Boot(OneController());
  NVMeDeviceExtension& nvme = nv->Nvme("nvme0");
  std::vector<uint8_t> data(512);
  auto request = [&](const std::vector<uint8_t>& cdb) {
    storport::Request r;
    r.address = {0, 0, 0};
    r.cdb = cdb;
    if (cdb[0] == 0x28) {
      r.data = data.data();
      r.data_length = 512;
      r.srb_flags = SRB_FLAGS_DATA_IN;
    }
    return r;
  };
  struct Case {
    const char* name;
    uint32_t format;     // a format runs: 1 on LUN 0, 2 the whole namespace
    uint8_t state;       // the start-up state
    uint8_t op;
    uint8_t status;
  };
  const Case cases[] = {
      {"READ(10) while LUN 0 is formatted", 1, NVME_START_READY, 0x28, SRB_STATUS_INVALID_REQUEST},
      {"READ(10) while the namespace is formatted", 2, NVME_START_READY, 0x28, SRB_STATUS_INVALID_REQUEST},
      {"TEST UNIT READY while LUN 0 is formatted", 1, NVME_START_READY, 0x00, SRB_STATUS_SUCCESS},
      {"TEST UNIT READY during a reset", 0, NVME_START_WAIT_READY, 0x00, SRB_STATUS_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t state = nvme.StartState;
    nv->Run([&] {
      nvme.FormatRunning = c.format != 0;
      nvme.FormatLun = 0;
      nvme.FormatWholeNamespace = c.format == 2;
      nvme.StartState = c.state;
    });
    storport::Request r = request(c.op == 0x28 ? std::vector<uint8_t>{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}
                                               : std::vector<uint8_t>(6, 0));
    EXPECT_EQ(SendTo(*nv, r), c.status);
    nv->Run([&] {
      nvme.FormatRunning = 0;
      nvme.FormatWholeNamespace = 0;
      nvme.StartState = state;
    });
  }
}

TEST_F(NVMeTest, ASurpriseRemovalFailsThePendingCoreIocsAndAnswersCapabilities) {
  Boot(OneController());
  // A read the controller never answers stays pending.
  dev::NvmeCommandFault drop;
  drop.queue = dev::NvmeCommandFault::kAnyIoQueue;
  drop.opcode = NVME_IO_READ;
  drop.action = dev::NvmeFaultAction::kDrop;
  nv->Model("nvme0").AddFault(drop);
  uint8_t* buffer = nv->Buffer(4096);
  Child read(Kind::Core, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, buffer, 4096);
  nv->Run([&] { TV_HW_CMN_DeviceIO(read.get()); });
  nv->loop().RunFor(100'000);
  EXPECT_EQ(read.completions, 0u);

  // Capabilities: a block under 8 bytes is refused; else removable.
  STOR_DEVICE_CAPABILITIES caps{};
  caps.Version = 1;
  caps.SurpriseRemovalOK = 1;  // not among the bits cleared
  caps.UniqueID = 1;
  caps.LockSupported = 1;
  storport::Request query;
  query.function = SRB_FUNCTION_PNP;
  query.pnp_action = StorQueryCapabilities;
  query.address = {0, 0, 0};
  query.data = &caps;
  query.data_length = 4;
  EXPECT_EQ(SendTo(*nv, query), SRB_STATUS_INVALID_REQUEST);
  storport::Request query2 = query;
  query2.completed = false;
  query2.data_length = sizeof caps;
  EXPECT_EQ(SendTo(*nv, query2), SRB_STATUS_SUCCESS);
  EXPECT_EQ(caps.Version, 0);
  EXPECT_EQ(caps.Removable, 1u);
  EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
  EXPECT_EQ(caps.UniqueID, 0u);
  EXPECT_EQ(caps.LockSupported, 0u);

  storport::Request removal;
  removal.function = SRB_FUNCTION_PNP;
  removal.pnp_action = StorSurpriseRemoval;
  removal.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
  removal.address = {0, 0, 0};
  EXPECT_EQ(SendTo(*nv, removal), SRB_STATUS_SUCCESS);
  ASSERT_TRUE(nv->RunUntil([&] { return read.completions > 0; }));
  EXPECT_EQ(read.completions, 1u);
  EXPECT_EQ(read.status, TV_STATUS_OFFLINE);
  EXPECT_EQ(nv->Nvme("nvme0").DeviceRemoved, 1u);
}

}  // namespace
