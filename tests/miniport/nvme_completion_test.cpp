// Completions of NVMe commands: failed core IOCs with their statuses and events, retryable errors
// reissued from retry list B, the SRB status and sense data of driver requests, the phase bit over
// several wraps of a queue, completions the queue never issued, and the age of a pending command
// across a wrap of the millisecond count.
#include <cstring>

#include "hw/srb.h"
#include "nvme_fixture.h"
#include "tv/logical_device.h"

namespace nvmetest {
namespace {

using Completion = NVMeTest;

struct Event {
  uint16_t code;
  uint32_t a1, a2;
  bool operator==(const Event&) const = default;
};
std::vector<Event>* g_events;

// Records the events the controller layer posts while alive.
class Events {
 public:
  Events() : post_(TV_Services->OsPostEvent) {
    g_events = &events;
    TV_Services->OsPostEvent = [](uint16_t code, const uint32_t* a) { g_events->push_back({code, a[0], a[1]}); };
  }
  ~Events() { TV_Services->OsPostEvent = post_; }
  std::vector<Event> events;

 private:
  TV_OsPostEventRoutine post_;
};

dev::NvmeCommandFault IoFault(uint8_t opcode, uint8_t sct, uint8_t sc, bool dnr, uint32_t count = 1) {
  dev::NvmeCommandFault f;
  f.queue = dev::NvmeCommandFault::kAnyIoQueue;
  f.opcode = opcode;
  f.sct = sct;
  f.sc = sc;
  f.dnr = dnr;
  f.count = count;
  return f;
}

TEST_F(Completion, FailedChildIocsGetTheirStatusAndEvents) {
  Boot();
  const uint32_t drive = nv->Drive("nvme0");
  const uint32_t index = TV_HW_CMN_PhysicalDriveTable[drive - 1].ControllerIndex;
  uint8_t* data = nv->Buffer(4096);
  struct Case {
    const char* name;
    uint32_t flags;
    bool dnr;
    uint32_t failures;  // commands that fail before one succeeds
    uint32_t status;
    std::vector<uint16_t> events;
  };
  const Case cases[] = {
      {"read, do not retry", TV_IOC_READ, true, 1, 37, {1047, 1052}},
      {"write, do not retry", TV_IOC_WRITE, true, 1, 25, {1041, 1052}},
      {"read retried once from list B", TV_IOC_READ, false, 1, 1, {1047, 1052, 1168}},
      {"write retried and failing again", TV_IOC_WRITE, false, 2, 25, {1041, 1052, 1168, 1041, 1052, 1168, 1167}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nv->Model("nvme0").ClearFaults();
    nv->Model("nvme0").AddFault(
        IoFault(c.flags & TV_IOC_READ ? NVME_IO_READ : NVME_IO_WRITE, 0, 0x04, c.dnr, c.failures));
    Events seen;
    Child io(Kind::Core, drive, c.flags, 0x123456789ull & 0x7FFF, 8, data, 4096);
    nv->Send(io, 1);
    EXPECT_EQ(io.status, c.status);
    std::vector<uint16_t> codes;
    for (const Event& e : seen.events) {
      codes.push_back(e.code);
      if (e.code == 1047 || e.code == 1041) {
        EXPECT_EQ(e.a1, index);
      }
      if (e.code == 1052) {
        EXPECT_EQ(e.a1, io->Lba);
      }
    }
    EXPECT_EQ(codes, c.events);
    EXPECT_EQ(io->pHwCommand, nullptr) << "the pool copies went back";
  }
}

// The status of a driver request: SRB status and fixed sense data from the translation tables, and
// a status the tables do not name taken for an internal target failure.
TEST_F(Completion, DriverRequestsTranslateTheNVMeStatus) {
  Boot();
  NVMeDeviceExtension& n = nv->Nvme("nvme0");
  uint8_t* data = nv->Buffer(4096);
  struct Case {
    uint8_t sct, sc;
    uint8_t srb, scsi, key, asc, ascq;
  };
  const Case cases[] = {
      {0, 0x00, 0x01, 0x00, 0, 0, 0},          {2, 0x81, 0x84, 0x02, 0x3, 0x11, 0x00},
      {0, 0x82, 0x84, 0x02, 0x2, 0x04, 0x01},  {1, 0x0A, 0x84, 0x02, 0x5, 0x31, 0x01},
      {0, 0x07, 0x82, 0x40, 0xB, 0x00, 0x00},  {2, 0x85, 0x84, 0x02, 0xE, 0x1D, 0x00},
      {0, 0x50, 0x84, 0x02, 0x4, 0x44, 0x00},  {3, 0x01, 0x84, 0x02, 0x4, 0x44, 0x00},
      {2, 0x87, 0x84, 0x02, 0x4, 0x44, 0x00},
  };
  static bool s_done;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sct) + "/" + std::to_string(c.sc));
    nv->Model("nvme0").ClearFaults();
    if (c.sct || c.sc) nv->Model("nvme0").AddFault(IoFault(NVME_IO_READ, c.sct, c.sc, true));
    SCSI_REQUEST_BLOCK srb{};
    uint8_t sense[32];
    memset(sense, 0xEE, sizeof sense);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = 18;
    s_done = false;
    auto request = std::make_unique<NVMeRequestRecord>();
    memset(request.get(), 0, sizeof(NVMeRequestRecord));
    request->pSrb = &srb;
    request->Command.Opcode = NVME_IO_READ;
    request->Command.Nsid = 1;
    // The translation runs as the completion would run it; the SRB is no port request here.
    request->Callback = [](NVMeDeviceExtension*, NVMeRequestRecord* r) -> BOOLEAN {
      NVMeMapStatusToSrb(r);
      s_done = true;
      return FALSE;
    };
    BOOLEAN issued = FALSE;
    nv->Run([&] {
      ASSERT_TRUE(NVMePreparePrpBuffer(&n, request.get(), data, 4096));
      issued = ProcessIo(&n, request.get(), 1);
    });
    ASSERT_TRUE(issued);
    ASSERT_TRUE(nv->RunUntil([] { return s_done; }));
    EXPECT_EQ(srb.SrbStatus, c.srb);
    EXPECT_EQ(srb.ScsiStatus, c.scsi);
    if (c.scsi) {
      EXPECT_EQ(sense[0], 0x70);
      EXPECT_EQ(sense[2], c.key);
      EXPECT_EQ(sense[7], 10);
      EXPECT_EQ(sense[12], c.asc);
      EXPECT_EQ(sense[13], c.ascq);
      EXPECT_EQ(srb.SenseInfoBufferLength, 18);
    }
    EXPECT_EQ(sense[18], 0xEE) << "nothing past the sense buffer's 18 bytes";
  }
}

// 200 commands on a queue of 64: the phase bit flips at every wrap and the head doorbell keeps the
// controller's queue from filling.
TEST_F(Completion, ThePhaseBitHoldsOverSeveralWraps) {
  iotest::RigOptions o = TwoControllers();
  o.nvme.resize(1);
  o.beforeEntry = [](server::Server& s) {
    s.registry().SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\norvix700\\Parameters\\Device", "IoQEntries",
                          64);
  };
  Boot(o);
  NVMeDeviceExtension& n = nv->Nvme("nvme0");
  ASSERT_EQ(n.IoQueueEntries, 64u);
  const uint16_t queue = n.pProcessorTable[0].CplQueueId;
  const NVMeCplQueueInfo& cq = n.pCplQueueInfo[queue];
  const uint16_t head = cq.Head, phase = cq.Phase;
  const uint64_t doorbells = nv->Model("nvme0").counters().cq.at(queue).doorbells;
  uint8_t* data = nv->Buffer(40 * 512);
  uint32_t done = 0;
  for (uint32_t round = 0; round < 5; round++) {
    std::vector<std::unique_ptr<Child>> batch;
    for (uint32_t i = 0; i < 40; i++)
      batch.push_back(std::make_unique<Child>(Kind::NVMePath, nv->Drive("nvme0"), TV_IOC_READ, i, 1, data + 512 * i, 512));
    nv->Run([&] {
      for (auto& c : batch) TV_HW_CMN_DeviceIO(c->get());
    });
    ASSERT_TRUE(nv->RunUntil([&] {
      for (auto& c : batch)
        if (!c->completions) return false;
      return true;
    }));
    for (auto& c : batch) EXPECT_EQ(c->status, TV_STATUS_SUCCESS);
    done += 40;
  }
  EXPECT_EQ(cq.Head, (head + done) % 64);
  EXPECT_EQ(cq.Phase, (phase + (head + done) / 64) & 1);
  EXPECT_GT(nv->Model("nvme0").counters().cq.at(queue).doorbells, doorbells);
  EXPECT_EQ(nv->Model("nvme0").counters().bad_doorbells, 0u);
  EXPECT_EQ(nv->Model("nvme0").outstanding(), 0u);
}

// A completion naming a command id beyond the queue or another queue: the queue takes nothing more
// and the controller is reset; the command it never answered and the one that found no room are
// reissued after the reset and served.
TEST_F(Completion, ACompletionTheQueueNeverIssuedStopsTheQueueUntilTheReset) {
  struct Case {
    const char* name;
    dev::NvmeFaultAction action;
    uint16_t value;
  };
  for (const Case& c : {Case{"command id past the queue", dev::NvmeFaultAction::kBogusCid, 2000},
                        Case{"another queue's id", dev::NvmeFaultAction::kBogusSqid, 3}}) {
    SCOPED_TRACE(c.name);
    Boot();
    NVMeDeviceExtension& n = nv->Nvme("nvme0");
    const uint16_t queue = n.pProcessorTable[0].SubQueueId;
    dev::NvmeCommandFault f = IoFault(NVME_IO_READ, 0, 0, false);
    f.queue = queue;
    f.action = c.action;
    f.value = c.value;
    nv->Model("nvme0").AddFault(f);
    const uint64_t resets = nv->Model("nvme0").counters().resets;
    uint8_t* data = nv->Buffer(2 * 4096);
    Child stuck(Kind::NVMePath, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, data, 4096);
    nv->Run([&] { TV_HW_CMN_DeviceIO(stuck.get()); });
    ASSERT_TRUE(nv->RunUntil([&] { return n.ResetPending != 0; }));
    const NVMeSubQueueInfo& sq = n.pSubQueueInfo[queue];
    EXPECT_EQ(sq.Head, (sq.Tail + 1) % sq.Entries) << "the queue looks full";
    EXPECT_EQ(stuck.completions, 0u);
    // The next command of that processor waits on retry list C until the reset is over.
    Child next(Kind::NVMePath, nv->Drive("nvme0"), TV_IOC_READ, 8, 8, data + 4096, 4096);
    nv->Run([&] { TV_HW_CMN_DeviceIO(next.get()); });
    EXPECT_EQ(TV_HW_CMN_RetryListC.Head, next.get());
    ASSERT_TRUE(nv->RunUntil([&] { return stuck.completions && next.completions && !TV_NVMeRecoveryRunning; },
                             30'000'000));
    EXPECT_EQ(stuck.status, TV_STATUS_SUCCESS);
    EXPECT_EQ(next.status, TV_STATUS_SUCCESS);
    EXPECT_EQ(nv->Model("nvme0").counters().resets, resets + 1);
  }
}

// The age of the oldest pending command across a plain 32-bit wrap of the count is what passed, not
// a reset for nothing; past 5000 ms the next submission asks for one.
TEST_F(Completion, CommandAgesSurviveAWrapOfTheCount) {
  Boot();
  NVMeDeviceExtension& n = nv->Nvme("nvme0");
  dev::NvmeCommandFault slow = IoFault(NVME_IO_READ, 0, 0, false, 0);
  slow.action = dev::NvmeFaultAction::kDelay;
  slow.delay_us = 100'000;
  nv->Model("nvme0").AddFault(slow);
  uint8_t* data = nv->Buffer(3 * 4096);
  Child a(Kind::NVMePath, nv->Drive("nvme0"), TV_IOC_READ, 0, 8, data, 4096);
  Child b(Kind::NVMePath, nv->Drive("nvme0"), TV_IOC_READ, 8, 8, data + 4096, 4096);
  Child c(Kind::NVMePath, nv->Drive("nvme0"), TV_IOC_READ, 16, 8, data + 8192, 4096);
  uint32_t afterWrap = 0, afterLimit = 0;
  nv->Run([&] {
    const uint32_t now = TV_TimerNowMs, rebase = TV_TimerRebaseFrom;
    TV_TimerRebaseFrom = 0;
    TV_TimerNowMs = 0xFFFFFF00u;
    TV_HW_CMN_DeviceIO(a.get());
    TV_TimerNowMs = 100;  // 356 ms later, the count wrapped
    TV_HW_CMN_DeviceIO(b.get());
    afterWrap = n.ResetPending;
    TV_TimerNowMs = 0xFFFFFF00u + 5001;
    TV_HW_CMN_DeviceIO(c.get());
    afterLimit = n.ResetPending;
    TV_TimerNowMs = now;
    TV_TimerRebaseFrom = rebase;
  });
  EXPECT_EQ(afterWrap, 0u);
  EXPECT_EQ(afterLimit, 1u) << "the reset was made";
  ASSERT_TRUE(nv->RunUntil([&] { return a.completions && b.completions && c.completions && !TV_NVMeRecoveryRunning; },
                           30'000'000));
  EXPECT_EQ(a.status, TV_STATUS_SUCCESS);
  EXPECT_EQ(c.status, TV_STATUS_SUCCESS);
}

}  // namespace
}  // namespace nvmetest
