// Start-up that fails or ends early: each failure of the state machine ends in state 0xFF with its
// error bit, an error-log entry and the buffers freed, and later I/O never reaches the freed
// queues; the namespace walk skips inactive namespaces and keeps to the LUNs that exist; a
// controller removed while the passive initialisation waits ends the wait.
#include "nvme_fixture.h"

namespace nvmetest {
namespace {

using Failures = NVMeTest;

dev::NvmeController& ModelOf(server::Server& s, const std::string& name = "nvme0") {
  return *dynamic_cast<dev::NvmeController*>(s.Function(name));
}

dev::NvmeCommandFault AdminFault(uint8_t opcode, uint32_t skip = 0,
                                 dev::NvmeFaultAction action = dev::NvmeFaultAction::kStatus) {
  dev::NvmeCommandFault f;
  f.queue = 0;
  f.opcode = opcode;
  f.skip = skip;
  f.action = action;
  f.sc = 0x06;  // internal error
  f.dnr = true;
  return f;
}

// Every failure on a controller of its own, all on one server.
TEST_F(Failures, EachStartUpFailureEndsFailedWithItsErrorLoggedAndNothingHeld) {
  struct Case {
    const char* name;
    const char* keys;
    std::function<void(dev::NvmeController&)> fault;
    uint32_t code;
  };
  static const Case cases[] = {
      {"RDY never set", "msix=4 to=2", [](dev::NvmeController& m) { m.SetReadyStuck(true); }, NVME_FATAL_READY},
      {"identify controller fails", "msix=4",
       [](dev::NvmeController& m) { m.AddFault(AdminFault(NVME_ADMIN_IDENTIFY)); }, NVME_FATAL_IDENTIFY_CONTROLLER},
      {"identify namespace fails", "msix=4",
       [](dev::NvmeController& m) { m.AddFault(AdminFault(NVME_ADMIN_IDENTIFY, 1)); }, NVME_FATAL_IDENTIFY_NAMESPACE},
      {"64 KiB transfers below MaxTXSize", "msix=4 mdts=4", nullptr, NVME_FATAL_TRANSFER_SIZE},
      {"arbitration refused", "msix=4",
       [](dev::NvmeController& m) { m.AddFault(AdminFault(NVME_ADMIN_SET_FEATURES, 1)); }, NVME_FATAL_ARBITRATION},
      {"create SQ fails", "msix=4",
       [](dev::NvmeController& m) { m.AddFault(AdminFault(NVME_ADMIN_CREATE_SQ)); }, NVME_FATAL_CREATE_SQ},
      {"a command never completes", "msix=4 to=2",
       [](dev::NvmeController& m) { m.AddFault(AdminFault(NVME_ADMIN_IDENTIFY, 0, dev::NvmeFaultAction::kDrop)); },
       NVME_FATAL_TIMEOUT},
  };
  constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
  iotest::RigOptions o = TwoControllers();
  o.nvme.clear();
  for (size_t i = 0; i < kCases; i++) o.nvme.push_back(Controller("nvme" + std::to_string(i), cases[i].keys));
  o.beforeEntry = [](server::Server& s) {
    for (size_t i = 0; i < kCases; i++)
      if (cases[i].fault) cases[i].fault(ModelOf(s, "nvme" + std::to_string(i)));
  };
  Boot(o);
  uint8_t* data = nv->Buffer(4096);
  for (size_t i = 0; i < kCases; i++) {
    const Case& c = cases[i];
    const std::string name = "nvme" + std::to_string(i);
    SCOPED_TRACE(c.name);
    NVMeDeviceExtension& n = nv->Nvme(name);
    EXPECT_EQ(n.StartState, NVME_START_FAILED);
    EXPECT_EQ(n.ErrorBits, c.code);
    bool logged = false;
    for (const storport::ErrorLogEntry& e : nv->adapter(name)->error_log())
      logged |= e.error_code == NVME_ERROR_LOG_CODE && e.unique_id == c.code;
    EXPECT_TRUE(logged);
    EXPECT_EQ(n.pSubQueueInfo, nullptr);
    EXPECT_EQ(n.pCplQueueInfo, nullptr);
    EXPECT_EQ(n.pLunExtension, nullptr);
    EXPECT_EQ(n.pDataBuffer, nullptr);
    EXPECT_EQ(n.pStartRequest, nullptr);
    EXPECT_EQ(n.Shutdown, 1);
    EXPECT_EQ(nv->Model(name).outstanding(), 0u);

    // A later IOC fails and reaches nothing of the controller.
    const uint32_t drive = nv->Drive(name);
    ASSERT_NE(drive, 0u);
    const uint64_t commands = nv->Model(name).counters().io_commands.size();
    for (Kind kind : {Kind::Core, Kind::Top}) {
      Child read(kind, drive, TV_IOC_READ, 0, 8, data, 4096);
      nv->Run([&] { TV_HW_CMN_DeviceIO(read.get()); });
      nv->Run([] { TV_HW_CMN_RunPolledList(); });
      EXPECT_TRUE(nv->RunUntil([&] { return read.completions == 1; }));
      EXPECT_EQ(read.status, TV_STATUS_OFFLINE);
    }
    EXPECT_EQ(nv->Model(name).counters().io_commands.size(), commands);
  }
}

void SetNamespaces(server::Server& s, uint32_t value) {
  s.registry().SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\norvix700\\Parameters\\Device", "Namespaces",
                        value);
}

iotest::NVMeSpec WithNamespaces(const char* keys, std::vector<uint32_t> nsids, const char* nsKeys = "") {
  iotest::NVMeSpec c = Controller("nvme0", keys);
  c.namespaces.clear();
  for (uint32_t id : nsids) c.namespaces.push_back({id, 8, 512, nsKeys});
  return c;
}

// The walk over the namespaces: an inactive one is skipped, only LUN extensions that exist get a
// namespace, and a range that hides or protects a namespace is followed.
TEST_F(Failures, TheNamespaceWalkKeepsToItsLuns) {
  struct Case {
    const char* name;
    iotest::NVMeSpec controller;
    std::vector<uint32_t> luns;  // namespace ids of LUN 0 and 1
    uint32_t found;
    uint8_t readOnly;
  };
  struct Group {
    uint32_t namespacesParameter;
    std::vector<Case> cases;  // one controller each
  };
  const Group groups[] = {
      {2,
       {{"namespace 2 of 3 inactive", WithNamespaces("msix=4 nn=3 inactive_nsid=invalid", {1, 3}), {1, 3}, 2, 0},
        {"three namespaces, two LUNs", WithNamespaces("msix=4", {1, 2, 3}), {1, 2}, 3, 0}}},
      {1,
       {{"three namespaces, one LUN", WithNamespaces("msix=4", {1, 2, 3}), {1, 0}, 3, 0},
        {"a hidden range", WithNamespaces("msix=4", {1}, "ranges=0:3:0:0"), {0, 0}, 1, 0},
        {"a range that may not be overwritten", WithNamespaces("msix=4", {1}, "ranges=0:0:0:0"), {1, 0}, 1, 1}}},
  };
  for (const Group& g : groups) {
    iotest::RigOptions o = TwoControllers();
    o.nvme.clear();
    for (size_t i = 0; i < g.cases.size(); i++) {
      o.nvme.push_back(g.cases[i].controller);
      o.nvme.back().name = "nvme" + std::to_string(i);
    }
    o.beforeEntry = [&g](server::Server& s) { SetNamespaces(s, g.namespacesParameter); };
    Boot(o);
    for (size_t i = 0; i < g.cases.size(); i++) {
      const Case& c = g.cases[i];
      SCOPED_TRACE(c.name);
      NVMeDeviceExtension& n = nv->Nvme("nvme" + std::to_string(i));
      ASSERT_EQ(n.StartState, NVME_START_READY);
      EXPECT_EQ(n.NamespacesFound, c.found);
      for (uint32_t lun = 0; lun < NVME_LUNS; lun++) {
        EXPECT_EQ(n.pLunExtension[lun].NamespaceId, c.luns[lun]) << "LUN " << lun;
        EXPECT_EQ(n.pLunExtension[lun].Visible, c.luns[lun] ? 1u : 0u) << "LUN " << lun;
      }
      EXPECT_EQ(n.pLunExtension[0].ReadOnly, c.readOnly);
    }
  }
}

TEST_F(Failures, AControllerRemovedDuringThePassiveWaitEndsTheWait) {
  iotest::RigOptions o = TwoControllers();
  o.nvme = {Controller("nvme0", "msix=4 ready_us=3000000")};
  // Half a second after the driver enabled the controller, well before RDY would be set.
  o.beforeEntry = [](server::Server& s) {
    struct Watch {
      static void Check(kern::EventLoop* loop, dev::NvmeController* m) {
        if (m->counters().enables == 0) {
          loop->Schedule(10'000, [loop, m] { Check(loop, m); }, 1, 0, "watch nvme0");
          return;
        }
        loop->Schedule(500'000, [m] { m->SurpriseRemove(); }, 1, 0, "remove nvme0");
      }
    };
    Watch::Check(&s.loop(), &ModelOf(s));
  };
  Boot(o);
  NVMeDeviceExtension& n = nv->Nvme("nvme0");
  EXPECT_EQ(n.StartState, NVME_START_READY);
  EXPECT_EQ(n.DeviceRemoved, 1);
}

}  // namespace
}  // namespace nvmetest
