// norvix700 on a server with one AHCI HBA (for the core) and NVMe controllers of the emulated
// kind: child IOCs built here go down the bus routine to the NVMe driver, and what reaches the
// namespaces is read back from the disk stores and the controller models.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/nvme_controller.h"
#include "hw/common.h"
#include "hw/nvme.h"
#include "io_fixture.h"
#include "miniport/miniport.h"
#include "tv/ioc.h"

namespace nvmetest {

// One NVMe controller of the default server: four processors, MSI-X with four vectors.
iotest::NVMeSpec Controller(const std::string& name, const std::string& keys = "msix=4", uint32_t sector = 512,
                            uint32_t mib = 16);
// An HBA of two SATA disks and two NVMe controllers nvme0 and nvme1.
iotest::RigOptions TwoControllers();

enum class Kind { Core, NVMePath, Top };

// A child IOC with one buffer entry, as the core hands them to the bus routine.
struct Child {
  Child(Kind kind, uint32_t drive, uint32_t flags, uint64_t lba, uint32_t count, void* buffer, uint32_t bytes);
  TV_IOC* operator->() { return ioc; }
  TV_IOC* get() { return ioc; }
  TV_IOC* ioc;
  unsigned completions = 0;
  uint32_t status = 0;
  unsigned cpu = 0;  // where the callback ran
  std::unique_ptr<uint8_t[]> memory;
};

class NVMeRig {
 public:
  explicit NVMeRig(iotest::RigOptions options = TwoControllers());
  ~NVMeRig();
  iotest::Rig& rig() { return *rig_; }
  kern::EventLoop& loop() { return rig_->loop(); }
  server::Server& server() { return rig_->server(); }
  storport::Adapter* adapter(const std::string& name) { return storport::Port::Of(server()).Find(name); }
  TVDeviceExtension* Ext(const std::string& name);
  NVMeDeviceExtension& Nvme(const std::string& name) { return Ext(name)->NVMe; }
  dev::NvmeController& Model(const std::string& name);
  dev::DiskStore& Namespace(const std::string& name, uint32_t nsid = 1) { return rig_->Namespace(name, nsid); }
  // The drive number of a controller's drive (table index + 1), 0 when it has none.
  uint32_t Drive(const std::string& name);
  // Memory devices may reach, freed with the rig.
  uint8_t* Buffer(uint32_t bytes);
  // Sends an IOC down the bus routine on a processor at dispatch level and runs until it is done.
  void Send(Child& child, unsigned cpu = 0);
  // Runs code on the loop.
  void Run(const std::function<void()>& fn, uint8_t irql = DISPATCH_LEVEL, unsigned cpu = 0);
  bool RunUntil(const std::function<bool()>& done, uint64_t micros = 2'000'000);

 private:
  std::unique_ptr<iotest::Rig> rig_;
  std::vector<std::pair<void*, uint32_t>> buffers_;
};

// A fresh server per test.
class NVMeTest : public ::testing::Test {
 protected:
  std::unique_ptr<NVMeRig> nv;
  void Boot(iotest::RigOptions options = TwoControllers()) {
    nv.reset();
    nv = std::make_unique<NVMeRig>(std::move(options));
  }
  void TearDown() override { nv.reset(); }
};

// A pattern of bytes that differs per position and per seed.
void Fill(uint8_t* p, size_t n, uint8_t seed);

}  // namespace nvmetest
