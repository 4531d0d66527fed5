// The controller layer on an emulated server: test controllers of type code 15 (operations that
// record their calls) and small NVMe register blocks on the PCI bus, a test miniport whose adapter
// extensions hold the controller records and the global adapter's DPCs, and doubles for the
// routines of later parts of the driver. The NVMe records are filled by hand and never started:
// the NVMe driver submits nothing on them (its own tests run on the emulated controller).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/pci.h"
#include "hw/common.h"
#include "hw/nvme.h"
#include "server/server.h"
#include "storport/storport.h"
#include "tv/ioc.h"

namespace hwtest {

// ---- Device models -----------------------------------------------------------------------------

struct TestDrive {
  uint32_t port = 0;
  std::string serial, model, firmware;
  uint64_t sectors = 0;
  bool atapi = false;
  bool predicted = false;
};

// A controller of the test type: its operations (below) read and change this model directly.
class TestSata : public dev::PciFunction {
 public:
  TestSata(const server::ControllerDesc& desc, const std::vector<server::AttachedDisk>& disks);
  std::vector<TestDrive> drives;
  bool primary = false;
  uint32_t type_code = 15;
  bool work_pending = false;  // what IsrCheck answers
  bool masked = false;        // DisableInterrupts keeps the line down
  unsigned id_failures = 0;   // the ids operation fails this many times first
  uint64_t id = 0;
  uint32_t start_status = TV_STATUS_SUCCESS;  // StartIo completes an IOC at once with this
  bool complete_in_start = true;
  std::vector<TV_IOC*> started;
  std::vector<void*> port_info_seen;
  uint32_t port_records[TV_HW_DEVICES_PER_CONTROLLER] = {};  // the PortInfo of each port
  bool masked_under_lock = true;  // every DisableInterrupts ran under the hardware lock, interrupts off
  unsigned disables = 0, enables = 0, processed = 0;
  void Raise();

 protected:
  uint64_t OnRead(unsigned, uint64_t, unsigned) override { return 0; }
  void OnWrite(unsigned, uint64_t, unsigned, uint64_t) override {}
};

// The registers of an NVMe controller that the common layer touches: VS, INTMS and INTMC.
class TestNvme : public dev::PciFunction {
 public:
  TestNvme(const server::ControllerDesc& desc);
  uint32_t vs = 0x00010300;
  uint32_t intms_writes = 0, intmc_writes = 0;
  bool masked_under_lock = true;

 protected:
  uint64_t OnRead(unsigned bar, uint64_t offset, unsigned size) override;
  void OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;
};

// ---- The test miniport -------------------------------------------------------------------------

struct Extension {
  dev::PciFunction* function;
  uint32_t kind;
  uint8_t* registers;
  uint8_t present;
  TV_HW_DiscoveryDescriptor descriptor;
  uint32_t discover_result;
  STOR_DPC start_dpc, continuation_dpc, mirror_dpc, done_dpc, deferred_dpc, port_dpc[8];
  NVMeLunExtension luns[NVME_LUNS];
  NVMeDeviceExtension nvme;
  TV_HW_CommonCtrlInfo controller;
};

// What the doubles and the test operations saw.
struct Record {
  std::vector<std::string> calls;  // "Init 0", "StartIo 1 port 2", ...
  struct Delay {
    TV_IOC* ioc;
    uint32_t ms;
    TV_IocCallback callback;
  };
  std::vector<Delay> delays;
  unsigned resumes = 0;
  uint32_t parked_srb_result = 1;
  unsigned parked_srb_calls = 0;
  unsigned mirror_fanouts = 0;
  unsigned id_failures = 0;  // ids operation failures of controllers without a model
  unsigned dpc_depth = 0;
};
extern Record rec;

// Installs the test type as entry 0 of the type table.
void InstallTestType(uint32_t memoryNeed = 0x10000);
// Clears every word of the controller layer, the doubles' record and the early event ring.
void ResetLayer(void);

// The count of calls that start with a text.
size_t Calls(const std::string& prefix);

// An IOC as the layers hand them to the bus routine.
enum class IocKind { Core, NVMePath, Top };
struct TestIoc {
  explicit TestIoc(IocKind kind = IocKind::Core, uint16_t drive = 1, uint32_t flags = TV_IOC_READ, uint64_t lba = 0,
                   uint32_t count = 8);
  TV_IOC* operator->() { return ioc; }
  TV_IOC* get() { return ioc; }
  TV_IOC* ioc;
  unsigned completions = 0;
  uint32_t completed_status = 0;
  std::unique_ptr<uint8_t[]> memory;
};

// The server fixture: a description in, the adapters found by the test miniport out.
class HwServer : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  // Starts a server of the given description lines (controllers "hwsata", "hwnvme"; drives
  // "hwdrive"); every controller is given to the test miniport.
  void Boot(const std::string& description);
  Extension* Ext(const std::string& controller);
  TV_HW_CommonCtrlInfo* Ctrl(const std::string& controller) { return &Ext(controller)->controller; }
  TestSata* Sata(const std::string& controller);
  TestNvme* Nvme(const std::string& controller);
  // Fills an NVMe record as the NVMe start-up would: identify data, namespaces.
  void FillNvme(const std::string& controller, const std::string& serial, uint32_t nsid, uint32_t namespacesFound,
                uint64_t nsze = 0x100000, uint8_t lbads = 9);
  // Runs driver code on the server's loop at a level.
  void Run(const std::function<void()>& fn, uint8_t irql = PASSIVE_LEVEL, unsigned cpu = 0);
  void RunUntilIdle();
  kern::EventLoop& loop() { return server_->loop(); }

  std::unique_ptr<server::Server> server_;
};

// Early-ring events (code, first argument, second argument) in the order written.
struct RingEvent {
  uint32_t code, a1, a2;
  bool operator==(const RingEvent&) const = default;
};
std::vector<RingEvent> RingEvents(void);

}  // namespace hwtest
