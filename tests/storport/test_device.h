// A trivial emulated block device for the port's tests: one MMIO BAR, one command at a time, a
// sector store behind DMA, completion by line interrupt or interrupt message 0, and an optional
// MSI-X capability. Its registers are written down here and, independently, in the test miniport.
#pragma once

#include <memory>

#include "devices/disk_store.h"
#include "devices/pci.h"

namespace testdev {

// Register map (BAR 0, 4 KiB).
namespace reg {
constexpr unsigned kId = 0x00;       // reads kIdValue
constexpr unsigned kControl = 0x04;  // bit 0 enable, bit 1 interrupts on, bit 2 use message 0
constexpr unsigned kStatus = 0x08;   // bit 0 ready, bit 1 done (write 1 to clear)
constexpr unsigned kLba = 0x10;      // 64-bit
constexpr unsigned kCount = 0x18;    // sectors
constexpr unsigned kAddress = 0x20;  // 64-bit physical address of the buffer
constexpr unsigned kCommand = 0x28;  // 1 read, 2 write, 3 flush: starts the command
constexpr unsigned kResult = 0x2C;   // 0 good, 1 medium error, 2 bad command
constexpr unsigned kSectors = 0x30;  // capacity in sectors (64-bit)
}  // namespace reg
constexpr uint32_t kIdValue = 0x7E57D15C;
constexpr uint64_t kReadyDelayUs = 200;    // enable -> ready
constexpr uint64_t kCommandDelayUs = 50;   // command -> done

struct Counters {
  uint64_t commands = 0, interrupts = 0, messages = 0;
};

class TestDisk : public dev::PciFunction {
 public:
  TestDisk(const std::string& name, const dev::PciIds& ids, dev::DiskStore* store, unsigned msix_vectors);
  dev::DiskStore* store() { return store_; }
  Counters counters;
  uint32_t id_value = kIdValue;  // a test may present another device

 protected:
  uint64_t OnRead(unsigned bar, uint64_t offset, unsigned size) override;
  void OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) override;

 private:
  void Finish();
  dev::DiskStore* store_;
  std::unique_ptr<dev::DiskStore> own_;
  uint32_t control_ = 0, status_ = 0, result_ = 0, count_ = 0;
  uint64_t lba_ = 0, address_ = 0, enabled_at_ = 0;
  bool busy_ = false;
  std::vector<uint8_t> data_;  // of the command at hand, kept from one to the next
};

// Registers the controller kind "testdisk" (disks: "testmedia"); key msix=<vectors> adds an
// MSI-X capability.
void RegisterKind();

}  // namespace testdev
