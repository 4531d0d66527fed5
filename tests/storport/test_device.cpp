// The test block device.
#include "test_device.h"

#include <cstring>
#include <vector>

#include "devices/dma.h"
#include "kernel/loop.h"
#include "server/server.h"

namespace testdev {

// Emulates a one-command-at-a-time disk behind memory-mapped registers. A driver enables it,
// writes sector, count and buffer address, then the command register; that write moves the data by
// DMA at once and schedules Finish, which sets the done bit and signals by line or message.
// RegisterKind makes the device available to server configurations.
TestDisk::TestDisk(const std::string& name, const dev::PciIds& ids, dev::DiskStore* store, unsigned msix_vectors)
    : PciFunction(name, ids), store_(store) {
  // Without an attached disk the device brings its own 2048 sectors of 512 bytes, 1 MiB.
  if (!store_) {
    own_ = std::make_unique<dev::DiskStore>(2048, 512);
    store_ = own_.get();
  }
  SetBar(0, dev::Bar{4096, false, false});
  if (msix_vectors) {
    // One MSI-X capability at 0x40: id, next, message control (table size - 1).
    uint8_t* c = config();
    c[dev::pcicfg::kCapabilities] = 0x40;
    c[dev::pcicfg::kStatus] |= dev::pcicfg::kStatusCapList;
    c[0x40] = 0x11;
    c[0x41] = 0;
    uint16_t control = static_cast<uint16_t>(msix_vectors - 1);
    memcpy(&c[0x42], &control, 2);
  }
}

uint64_t TestDisk::OnRead(unsigned, uint64_t offset, unsigned size) {
  switch (offset) {
    case reg::kId: return id_value;
    case reg::kControl: return control_;
    case reg::kStatus: {
      // Ready is worked out at each read and not stored: enabled at 1000 µs, the bit reads 1 from
      // 1200 µs on.
      uint32_t ready = (control_ & 1) && kern::Loop().Now() >= enabled_at_ + kReadyDelayUs ? 1 : 0;
      return status_ | ready;
    }
    case reg::kResult: return result_;
    case reg::kSectors: return size == 8 ? store_->sectors() : static_cast<uint32_t>(store_->sectors());
    default: return 0;
  }
}

void TestDisk::OnWrite(unsigned, uint64_t offset, unsigned, uint64_t value) {
  switch (offset) {
    case reg::kControl:
      // Only the change from 0 to 1 restarts the delay; rewriting the register while enabled does
      // not.
      if ((value & 1) && !(control_ & 1)) enabled_at_ = kern::Loop().Now();
      control_ = static_cast<uint32_t>(value);
      if (!(control_ & 2)) SetIntx(false);
      break;
    case reg::kStatus:
      // Only the done bit can be cleared this way, and clearing it also lowers the interrupt line.
      status_ &= ~(static_cast<uint32_t>(value) & 2);
      if (!(status_ & 2)) SetIntx(false);
      break;
    case reg::kLba: lba_ = value; break;
    case reg::kCount: count_ = static_cast<uint32_t>(value); break;
    case reg::kAddress: address_ = value; break;
    case reg::kCommand: {
      // A refused command sets neither the done bit nor an interrupt; only the result tells.
      if (busy_ || !(control_ & 1)) {
        result_ = 2;
        return;
      }
      busy_ = true;
      ++counters.commands;
      uint32_t command = static_cast<uint32_t>(value);
      std::vector<uint8_t>& data = data_;
      data.resize(size_t(count_) * store_->sector_size());
      dev::DiskResult r;
      if (command == 1) {
        r = store_->Read(lba_, count_, data.data());
        if (r.ok() && !dev::DmaWrite(name(), address_, data.data(), data.size())) r.status = dev::DiskStatus::kFailed;
      } else if (command == 2) {
        // Memory is read first, so a failed DMA leaves the store unchanged.
        if (!dev::DmaRead(name(), address_, data.data(), data.size())) r.status = dev::DiskStatus::kFailed;
        if (r.ok()) r = store_->Write(lba_, count_, data.data());
      } else if (command == 3) {
        r = store_->Flush();
      } else {
        r.status = dev::DiskStatus::kFailed;
      }
      // A failed read gives 1, an unknown command such as 9 gives 2.
      result_ = r.ok() ? 0 : (command <= 3 ? 1 : 2);
      kern::Loop().Schedule(kCommandDelayUs + r.latency_us, [this] { Finish(); }, kern::kAnyProcessor, 0,
                            "testdisk command");
      break;
    }
    default: break;
  }
}

void TestDisk::Finish() {
  busy_ = false;
  status_ |= 2;
  // The done bit is already set here, so a driver that polls with interrupts off still sees
  // completion.
  if (!(control_ & 2)) return;
  if (control_ & 4) {
    ++counters.messages;
    SignalMessage(0);
  } else {
    ++counters.interrupts;
    SetIntx(true);
  }
}

void RegisterKind() {
  server::ControllerKind kind;
  kind.kind = "testdisk";
  kind.disk_kind = "testmedia";
  kind.controller_keys = {"msix"};
  kind.default_ids = {0x1AF4, 0x7E57, 0x1AF4, 0x0001, 0x01, 0x01, 0x80, 0x00};
  kind.max_port = 0;
  kind.create = [](server::Server&, const server::ControllerDesc& c, const std::vector<server::AttachedDisk>& disks) {
    unsigned vectors = 0;
    auto it = c.extra.find("msix");
    if (it != c.extra.end()) vectors = static_cast<unsigned>(std::stoul(it->second));
    // Port 0 is the only one, so only the first disk counts; with none, the constructor makes its
    // own store.
    return std::make_unique<TestDisk>(c.name, c.ids, disks.empty() ? nullptr : disks[0].store, vectors);
  };
  server::RegisterControllerKind(kind);
}

}  // namespace testdev
