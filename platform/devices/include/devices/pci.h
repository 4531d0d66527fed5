// The emulated PCI bus: functions with configuration space and BARs whose MMIO accesses reach
// the function's device model, INTx and MSI/MSI-X delivery, surprise removal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/loop.h"

namespace dev {

struct PciLocation {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  bool operator==(const PciLocation&) const = default;
};

struct PciIds {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint16_t subsystem_vendor = 0;
  uint16_t subsystem = 0;
  uint8_t revision = 0;
  uint8_t class_code = 0;  // base class
  uint8_t subclass = 0;
  uint8_t prog_if = 0;
};

// Standard configuration-space offsets (type 0 header).
namespace pcicfg {
constexpr unsigned kVendorId = 0x00, kDeviceId = 0x02, kCommand = 0x04, kStatus = 0x06, kRevision = 0x08,
                   kProgIf = 0x09, kSubclass = 0x0A, kClass = 0x0B, kHeaderType = 0x0E, kBar0 = 0x10,
                   kSubsystemVendor = 0x2C, kSubsystem = 0x2E, kCapabilities = 0x34, kInterruptLine = 0x3C,
                   kInterruptPin = 0x3D;
constexpr uint16_t kCommandMemory = 0x0002, kCommandBusMaster = 0x0004, kCommandIntxDisable = 0x0400;
constexpr uint16_t kStatusCapList = 0x0010, kStatusInterrupt = 0x0008;
}  // namespace pcicfg

struct Bar {
  uint64_t size = 0;  // 0: not implemented
  bool io = false;
  bool is64 = false;
};

// What a function's interrupts reach: the port driver connects these.
struct InterruptWires {
  std::function<void(bool asserted)> intx;                  // line level changes
  std::function<void(uint32_t message, unsigned cpu)> msi;  // a message signalled
};

// An image a model may keep of one BAR's registers: the dword an aligned dword read of each
// offset returns, kept current wherever the model's state changes. While the image is live and
// none of the model's timed actions is due (the clock is before `*due`), such reads are answered
// from it without the model; every other access reaches the model as before.
struct RegisterImage {
  const uint32_t* words = nullptr;
  uint64_t size = 0;  // bytes from the BAR's start
  unsigned bar = 0;
  bool live = false;  // the model clears it while its reads answer otherwise (all ones ...)
  const kern::EventLoop* clock = nullptr;
  const kern::Micros* due = nullptr;

  bool Answers(unsigned at_bar, uint64_t offset, unsigned bytes) const {
    return live && ((at_bar ^ bar) | (bytes ^ 4) | (offset & 3)) == 0 && offset < size && clock->Now() < *due;
  }
};

// Base of every device model on the bus.
class PciFunction {
 public:
  PciFunction(std::string name, const PciIds& ids);
  virtual ~PciFunction() = default;
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  const std::string& name() const { return name_; }
  PciLocation location() const { return location_; }
  void set_location(PciLocation at) { location_ = at; }
  const PciIds& ids() const { return ids_; }

  // Configuration space (4096 bytes; the first 256 are the classic space).
  uint32_t ConfigRead(unsigned offset, unsigned size) const;
  void ConfigWrite(unsigned offset, unsigned size, uint32_t value);
  uint8_t* config() { return config_.data(); }
  uint16_t command() const;

  // BARs.
  void SetBar(unsigned index, const Bar& bar);
  const Bar& bar(unsigned index) const { return bars_[index]; }
  // Register accesses; a removed function reads all ones and ignores writes.
  uint64_t Read(unsigned bar, uint64_t offset, unsigned size) {
    ++register_reads;
    if (removed_) return size >= 8 ? ~0ull : ((1ull << (8 * size)) - 1);
    if (image_.Answers(bar, offset, size)) [[likely]] {
#ifdef NDEBUG
      return image_.words[offset / 4];
#else
      return CheckedImageRead(bar, offset);
#endif
    }
    return OnRead(bar, offset, size);
  }
  void Write(unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
    ++register_writes;
    if (removed_) return;
    OnWrite(bar, offset, size, value);
  }

  // The register image its model keeps (none until the model sets one up).
  RegisterImage& register_image() { return image_; }

  // Interrupts. The line is level-triggered: models assert it while a cause is pending.
  void SetIntx(bool asserted);
  bool intx_asserted() const { return intx_; }
  void SignalMessage(uint32_t message, unsigned cpu = 0);
  InterruptWires& wires() { return wires_; }

  // Surprise removal: every read returns all ones from now on.
  void SurpriseRemove();
  bool removed() const { return removed_; }

  // Power-on reset of the model (server start).
  virtual void Reset() {}
  // Orderly stop / power cut of the server.
  virtual void Stop() {}
  virtual void PowerCut() {}

  // Counters every model keeps.
  uint64_t register_reads = 0, register_writes = 0, interrupts_raised = 0;

 private:
  // What every register access looks at, beside its counters (the configuration space
  // below would part them by 4 KiB).
  bool removed_ = false;
  RegisterImage image_;

 protected:
  virtual uint64_t OnRead(unsigned bar, uint64_t offset, unsigned size) = 0;
  virtual void OnWrite(unsigned bar, uint64_t offset, unsigned size, uint64_t value) = 0;
  // Called after a configuration write lands (command register, MSI-X control ...).
  virtual void OnConfigWrite(unsigned /*offset*/, unsigned /*size*/) {}
  // Bytes of configuration space a model keeps read-only beyond the standard ones.
  virtual bool ConfigWritable(unsigned offset) const;

 private:
  std::string name_;
  PciIds ids_;
  PciLocation location_;
  std::array<uint8_t, 4096> config_{};
  std::array<Bar, 6> bars_{};
  InterruptWires wires_;
  bool intx_ = false;
  // Debug builds answer from the image only after the model agreed with it.
  uint32_t CheckedImageRead(unsigned bar, uint64_t offset);
};

class PciBus {
 public:
  // Places a function at the next free device number of bus 0 unless a location is given.
  PciFunction& Add(std::unique_ptr<PciFunction> function);
  PciFunction& Add(std::unique_ptr<PciFunction> function, PciLocation at);
  PciFunction* Find(PciLocation at) const;
  PciFunction* FindByName(const std::string& name) const;
  const std::vector<std::unique_ptr<PciFunction>>& functions() const { return functions_; }

  // Configuration access by location; a missing function reads all ones (vendor 0xFFFF).
  uint32_t ConfigRead(PciLocation at, unsigned offset, unsigned size) const;
  void ConfigWrite(PciLocation at, unsigned offset, unsigned size, uint32_t value);

 private:
  std::vector<std::unique_ptr<PciFunction>> functions_;
  uint8_t next_device_ = 1;
};

}  // namespace dev
