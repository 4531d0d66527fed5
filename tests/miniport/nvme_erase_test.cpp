// The cryptographic erase of NVMe drives by drive commands 0x4023-0x4025 on the emulated server:
// the answers and results in the core's write-status ring, the Sanitize Status log followed to the
// end of a sanitize, the result word, the events, and the device model's failures on each step.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "config_rig.h"
#include "fixtures/records.h"
#include "nvme_fixture.h"
#include "tv/discovery.h"
#include "tv/management.h"

namespace {

using nvmetest::NVMeTest;
namespace rec = fixtures::records;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint8_t kSanitize = 0x84, kFormat = 0x80, kGetLog = 0x02;

// One SATA disk and an NVMe controller nvme<i> per key line.
iotest::RigOptions Controllers(const std::vector<std::string>& keys) {
  iotest::RigOptions o;
  o.disks = 1;
  for (size_t i = 0; i < keys.size(); i++) o.nvme.push_back(nvmetest::Controller("nvme" + std::to_string(i), "msix=2 " + keys[i]));
  return o;
}

class Erase : public NVMeTest {
 protected:
  // Sends one drive command for a drive through the controller write path; its status.
  uint32_t Command(uint32_t sub, uint16_t drive, uint64_t generation, uint32_t count = 1) {
    std::vector<uint8_t> block = cfgtest::DriveCommand(sub, {drive}, count);
    rec::Put64(block.data() + 8, generation);
    cfgtest::CoreIoc ioc(nv->rig());
    ioc.UseBuffer(block.data(), static_cast<uint32_t>(block.size()));
    ioc->Route = 1;
    return ioc.Run(TV_ControllerWriteCommand);
  }
  // The ring's status for a generation; 0 when its entry holds another one.
  uint32_t Ring(uint64_t generation) {
    const TV_CONFIG_WRITE_STATUS& e = TV_ConfigWriteStatusRing[generation & (TV_WRITE_STATUS_ENTRIES - 1)];
    return e.Generation == generation ? e.Status : 0;
  }
  uint64_t Admin(uint8_t opcode) {
    auto counters = nv->Model(name).counters();
    auto it = counters.admin_commands.find(opcode);
    return it == counters.admin_commands.end() ? 0 : it->second;
  }
  uint32_t Result() { return nv->Nvme(name).SanitizeResult; }
  size_t Count(const cfgtest::EventRecorder& events, uint32_t code) {
    size_t n = 0;
    for (const auto& e : events.events) n += e.code == code && e.a1 == drive;
    return n;
  }
  void Fill(uint8_t seed) {
    std::vector<uint8_t> data(8 * 512);
    nvmetest::Fill(data.data(), data.size(), seed);
    ASSERT_TRUE(nv->Namespace(name).Write(40, 8, data.data()).ok());
  }
  bool Zeroed() {
    std::vector<uint8_t> data(8 * 512, 0xEE);
    EXPECT_TRUE(nv->Namespace(name).Read(40, 8, data.data()).ok());
    for (uint8_t b : data)
      if (b) return false;
    return true;
  }
  // The controller the helpers address, and its drive.
  std::string name;
  uint32_t drive = 0;
  // One controller with its keys, a pattern on its namespace.
  void Start(const std::string& keys, uint8_t seed) {
    Boot(Controllers({keys}));
    Use(0);
    Fill(seed);
  }
  void Use(uint32_t i) {
    name = "nvme" + std::to_string(i);
    drive = nv->Drive(name);
    ASSERT_NE(drive, 0u);
  }
};

// 0x4023 names the erase the drive's controller data offers; a list without an NVMe drive of the
// table is refused and nothing is written.
TEST_F(Erase, TheSupportedEraseIsAnsweredInTheRingAndBadListsAreRefused) {
  struct Case {
    const char* keys;
    uint32_t answer;
  } cases[] = {{"sanicap=1 fna=4", 87}, {"sanicap=0 fna=4", 88}, {"sanicap=2 fna=0", 89}};
  Boot(Controllers({cases[0].keys, cases[1].keys, cases[2].keys}));
  for (uint32_t i = 0; i < 3; i++) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.keys);
    Use(i);
    EXPECT_EQ(Command(0x4023, static_cast<uint16_t>(drive), 0x41 + i), TV_STATUS_SUCCESS);
    EXPECT_EQ(Ring(0x41 + i), k.answer);
  }
  Use(0);
  uint16_t sata = 0;
  for (uint32_t i = 0; i < TV_HW_MAX_DRIVES && !sata; i++)
    if (TV_HW_CMN_PhysicalDriveTable[i].Device && !(TV_HW_CMN_PhysicalDriveTable[i].Device->Flags & TV_HW_DEV_NVME))
      sata = static_cast<uint16_t>(i + 1);
  ASSERT_NE(sata, 0);
  for (uint32_t sub : {0x4023u, 0x4024u, 0x4025u}) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(Command(sub, static_cast<uint16_t>(drive), 0x50, 0), TV_STATUS_NO_SUCH_DRIVE) << "no entry";
    EXPECT_EQ(Command(sub, sata, 0x51), TV_STATUS_NO_SUCH_DRIVE) << "a SATA drive";
    EXPECT_EQ(Command(sub, 40, 0x52), TV_STATUS_NO_SUCH_DRIVE) << "past the table";
    EXPECT_EQ(Ring(0x50) + Ring(0x51) + Ring(0x52), 0u);
  }
  EXPECT_EQ(Admin(kSanitize) + Admin(kFormat), 0u);
  // The erase runs on the start-up record: not while the controller is being reset.
  nv->Nvme(name).ResetPending = 1;
  EXPECT_EQ(Command(0x4024, static_cast<uint16_t>(drive), 0x53), TV_STATUS_NO_SUCH_DRIVE);
  nv->Nvme(name).ResetPending = 0;
  EXPECT_EQ(Admin(kSanitize), 0u);
}

// A sanitize that the drive estimates at 30 s is followed by the status log: running (102, 1187),
// read again 30000 units later, then completed (110, 1189) with the namespace erased. A second
// request meanwhile is answered 102 and sends nothing.
TEST_F(Erase, ASanitizeIsFollowedThroughItsStatusLogToTheEnd) {
  Start("sanitize_us=30000000 sanitize_estimate=30", 7);
  cfgtest::EventRecorder events;
  EXPECT_EQ(Command(0x4024, static_cast<uint16_t>(drive), 0x61), TV_STATUS_SUCCESS);
  ASSERT_TRUE(nv->RunUntil([&] { return Count(events, 1187) == 1; }));
  const uint64_t firstRead = nv->loop().Now();
  EXPECT_EQ(Ring(0x61), TV_HW_ERASE_SANITIZE_ACCEPTED);
  EXPECT_EQ(Count(events, 1186), 1u);
  EXPECT_EQ(Admin(kGetLog), 1u);
  EXPECT_EQ(Result(), TV_HW_ERASE_SANITIZE_RUNNING);
  EXPECT_EQ(rec::Get32(nv->Nvme(name).pSanitizeLog + 4), 0x0Cu) << "crypto erase with unrestricted exit";

  EXPECT_EQ(Command(0x4024, static_cast<uint16_t>(drive), 0x62), TV_STATUS_SUCCESS);
  EXPECT_EQ(Ring(0x62), TV_HW_ERASE_SANITIZE_RUNNING);
  EXPECT_EQ(Admin(kSanitize), 1u) << "no second sanitize";

  nv->loop().RunFor(29 * kSecond);
  EXPECT_EQ(Admin(kGetLog), 1u) << "not re-read before the estimate";
  ASSERT_TRUE(nv->RunUntil([&] { return Result() == TV_HW_ERASE_COMPLETED; }, 3 * kSecond));
  EXPECT_EQ(Admin(kGetLog), 2u);
  EXPECT_GE(nv->loop().Now() - firstRead, 30 * kSecond);
  EXPECT_EQ(Count(events, 1189), 1u);
  EXPECT_TRUE(Zeroed());
}

// The drive's failures at each step: a sanitize failing once is issued again without unrestricted
// exit, failing twice ends the erase (111, 1188); a sanitize that ends failed (111); a status log
// that cannot be read (114, 1192); no free IOC for the re-check (114, 1192).
TEST_F(Erase, TheDrivesFailuresEndInTheirResults) {
  struct Case {
    const char* name;
    const char* keys;
    std::vector<dev::NvmeCommandFault> faults;
    bool takeIocs;
    uint32_t result;
    uint32_t event;
    uint64_t sanitizes;
    uint32_t ring;  // the management result at the end
  } cases[] = {
      {"failed once", "sanitize_us=1000", {{0, kSanitize, -1, -1, 0, 1, dev::NvmeFaultAction::kStatus, 0, 0x1C}},
       false, 110, 1189, 2, 100},
      {"failed twice", "sanitize_us=1000", {{0, kSanitize, -1, -1, 0, 2, dev::NvmeFaultAction::kStatus, 0, 0x1C}},
       false, 111, 1188, 2, 101},
      {"ends failed", "sanitize_us=1000 sanitize_fails=1", {}, false, 111, 1188, 1, 100},
      {"log unreadable", "sanitize_us=1000", {{0, kGetLog, -1, -1, 0, 1, dev::NvmeFaultAction::kStatus, 0, 0x02}},
       false, 114, 1192, 1, 100},
      {"no IOC for the re-check", "sanitize_us=5000000 sanitize_estimate=1",
       {{0, kGetLog, -1, -1, 0, 1, dev::NvmeFaultAction::kDelay, 0, 0, false, 500000}}, true, 114, 1192, 1, 100},
  };
  std::vector<std::string> keys;
  for (const Case& k : cases) keys.push_back(k.keys);
  Boot(Controllers(keys));
  for (uint32_t i = 0; i < std::size(cases); i++) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    Use(i);
    for (const auto& f : k.faults) nv->Model(name).AddFault(f);
    cfgtest::EventRecorder events;
    EXPECT_EQ(Command(0x4024, static_cast<uint16_t>(drive), 0x70), TV_STATUS_SUCCESS);
    // The core's free IOCs are kept away (as they come back) until the status log answers.
    std::vector<TV_IOC*> taken;
    auto takeAll = [&] {
      cfgtest::OnCore(nv->rig(), [&] {
        while (TV_IocStackTop) taken.push_back(TV_PopIoc(nullptr));
      });
    };
    bool ended = false;
    for (int step = 0; step < 800 && !ended; step++) {
      if (k.takeIocs) takeAll();
      nv->loop().RunFor(5000);
      ended = Result() == k.result;
    }
    cfgtest::OnCore(nv->rig(), [&] {
      for (TV_IOC* ioc : taken) TV_FreeIoc(ioc);
    });
    ASSERT_TRUE(ended) << "result " << Result();
    EXPECT_EQ(Count(events, k.event), 1u);
    EXPECT_EQ(Admin(kSanitize), k.sanitizes);
    EXPECT_EQ(Ring(0x70), k.ring);
  }
}

// Format NVM with cryptographic erase: completed (112, 1190) with the namespace erased, or failed
// (113, 1191).
TEST_F(Erase, AFormatWithCryptographicEraseReportsItsEnd) {
  Start("", 3);
  cfgtest::EventRecorder events;
  EXPECT_EQ(Command(0x4025, static_cast<uint16_t>(drive), 0x81), TV_STATUS_SUCCESS);
  ASSERT_TRUE(nv->RunUntil([&] { return Ring(0x81) == TV_HW_ERASE_FORMAT_COMPLETED; }));
  EXPECT_EQ(Count(events, 1190), 1u);
  EXPECT_TRUE(Zeroed());
  nv->Model(name).AddFault({0, kFormat, -1, -1, 0, 1, dev::NvmeFaultAction::kStatus, 0, 0x0A});
  EXPECT_EQ(Command(0x4025, static_cast<uint16_t>(drive), 0x82), TV_STATUS_SUCCESS);
  ASSERT_TRUE(nv->RunUntil([&] { return Ring(0x82) == TV_HW_ERASE_FORMAT_FAILED; }));
  EXPECT_EQ(Count(events, 1191), 1u);
  EXPECT_EQ(Admin(kFormat), 2u);
}

}  // namespace
