// A small hand-written AHCI host for the model's tests and benchmark: it owns command lists,
// received-FIS areas and command tables in registered DMA memory, builds register FISes and
// PRD tables, and issues and waits for commands on the virtual clock. Its register names are
// its own, written from the AHCI 1.3 and ATA command descriptions.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "devices/ahci_hba.h"
#include "devices/dma.h"
#include "kernel/loop.h"

namespace ahcitest {

// Generic host control.
constexpr uint32_t CAP = 0x00, GHC = 0x04, IS = 0x08, PI = 0x0C, VS = 0x10, CCC_CTL = 0x14;
constexpr uint32_t GHC_AE = 1u << 31, GHC_IE = 1u << 1, GHC_HR = 1u << 0;
constexpr uint32_t CAP_S64A = 1u << 31, CAP_SNCQ = 1u << 30, CAP_SSS = 1u << 27, CAP_SCLO = 1u << 24,
                   CAP_SAM = 1u << 18, CAP_EMS = 1u << 6;
// Port registers.
constexpr uint32_t PxCLB = 0x00, PxCLBU = 0x04, PxFB = 0x08, PxFBU = 0x0C, PxIS = 0x10, PxIE = 0x14, PxCMD = 0x18,
                   PxTFD = 0x20, PxSIG = 0x24, PxSSTS = 0x28, PxSCTL = 0x2C, PxSERR = 0x30, PxSACT = 0x34,
                   PxCI = 0x38;
constexpr uint32_t IS_TFES = 1u << 30, IS_HBFS = 1u << 29, IS_HBDS = 1u << 28, IS_IFS = 1u << 27,
                   IS_INFS = 1u << 26, IS_OFS = 1u << 24, IS_PRCS = 1u << 22, IS_PCS = 1u << 6, IS_DPS = 1u << 5,
                   IS_SDBS = 1u << 3, IS_PSS = 1u << 1, IS_DHRS = 1u << 0;
constexpr uint32_t CMD_ST = 1u << 0, CMD_SUD = 1u << 1, CMD_CLO = 1u << 3, CMD_FRE = 1u << 4, CMD_FR = 1u << 14,
                   CMD_CR = 1u << 15, CMD_ESP = 1u << 21;
constexpr uint32_t SERR_N = 1u << 16, SERR_C = 1u << 21, SERR_H = 1u << 22, SERR_X = 1u << 26;
constexpr uint32_t TFD_BSY = 0x80, TFD_DRQ = 0x08, TFD_ERR = 0x01;
// Received-FIS area offsets.
constexpr uint32_t FIS_DMA_SETUP = 0x00, FIS_PIO_SETUP = 0x20, FIS_D2H = 0x40, FIS_SDB = 0x58;
// ATA.
constexpr uint8_t ATA_READ_DMA = 0xC8, ATA_WRITE_DMA = 0xCA, ATA_READ_DMA_EXT = 0x25, ATA_WRITE_DMA_EXT = 0x35,
                  ATA_READ_FPDMA = 0x60, ATA_WRITE_FPDMA = 0x61, ATA_IDENTIFY = 0xEC, ATA_IDENTIFY_PACKET = 0xA1,
                  ATA_SET_FEATURES = 0xEF, ATA_FLUSH_EXT = 0xEA, ATA_FLUSH = 0xE7, ATA_SMART = 0xB0,
                  ATA_READ_LOG_EXT = 0x2F, ATA_DSM = 0x06, ATA_WRITE_UNC = 0x45, ATA_MICROCODE = 0x92,
                  ATA_PACKET = 0xA0;
constexpr uint8_t ERR_ICRC = 0x80, ERR_UNC = 0x40, ERR_IDNF = 0x10, ERR_ABRT = 0x04;

constexpr unsigned kPorts = 32, kSlots = 32, kTableSize = 0x1000, kMaxPrds = (kTableSize - 0x80) / 16;

struct Prd {
  uint64_t address;
  uint32_t length;
  bool interrupt = false;
};

// A host-to-device register FIS.
struct H2D {
  uint8_t command = 0;
  uint64_t lba = 0;
  uint16_t count = 0;
  uint16_t features = 0;
  uint8_t device = 0x40;
  uint8_t control = 0;
  bool command_bit = true;
  std::array<uint8_t, 20> Bytes() const {
    std::array<uint8_t, 20> f{};
    f[0] = 0x27, f[1] = command_bit ? 0x80 : 0, f[2] = command, f[3] = features & 0xFF;
    f[4] = lba & 0xFF, f[5] = (lba >> 8) & 0xFF, f[6] = (lba >> 16) & 0xFF, f[7] = device;
    f[8] = (lba >> 24) & 0xFF, f[9] = (lba >> 32) & 0xFF, f[10] = (lba >> 40) & 0xFF, f[11] = features >> 8;
    f[12] = count & 0xFF, f[13] = count >> 8, f[15] = control;
    return f;
  }
};

// Read or write of `count` sectors in the command's own form (READ DMA, EXT or FPDMA QUEUED).
inline H2D ReadWrite(uint8_t command, uint64_t lba, uint32_t count, unsigned tag = 0) {
  H2D f;
  f.command = command;
  f.lba = lba;
  const uint16_t n = static_cast<uint16_t>(count & 0xFFFF);  // 0 stands for the maximum
  if (command == ATA_READ_FPDMA || command == ATA_WRITE_FPDMA) {
    f.features = n;
    f.count = static_cast<uint16_t>(tag << 3);
  } else if (command == ATA_READ_DMA || command == ATA_WRITE_DMA) {
    f.lba = lba & 0xFFFFFF;
    f.device = static_cast<uint8_t>(0x40 | ((lba >> 24) & 0xF));
    f.count = n & 0xFF;
  } else {
    f.count = n;
  }
  return f;
}

inline bool IsWriteCommand(uint8_t c) {
  return c == ATA_WRITE_DMA || c == ATA_WRITE_DMA_EXT || c == ATA_WRITE_FPDMA || c == ATA_DSM ||
         c == ATA_MICROCODE;
}

class Client {
 public:
  Client(kern::EventLoop& loop, dev::AhciHba& hba) : loop_(loop), hba_(hba) {
    hba_.wires().intx = [this](bool on) {
      intx_ = on;
      if (on) ++intx_edges_;
    };
  }
  ~Client() { hba_.wires().intx = nullptr; }

  kern::EventLoop& loop() { return loop_; }
  dev::AhciHba& hba() { return hba_; }
  bool intx() const { return intx_; }
  unsigned intx_edges() const { return intx_edges_; }

  uint32_t Hba(uint32_t offset) { return static_cast<uint32_t>(hba_.Read(5, offset, 4)); }
  void SetHba(uint32_t offset, uint32_t value) { hba_.Write(5, offset, 4, value); }
  uint32_t Reg(unsigned port, uint32_t offset) { return Hba(0x100 + 0x80 * port + offset); }
  void SetReg(unsigned port, uint32_t offset, uint32_t value) { SetHba(0x100 + 0x80 * port + offset, value); }

  // Runs the loop until pred holds or max_us of virtual time went by.
  bool WaitFor(const std::function<bool()>& pred, kern::Micros max_us = 5'000'000) {
    const kern::Micros deadline = loop_.Now() + max_us;
    while (!pred()) {
      if (loop_.PendingCount() == 0 || loop_.Now() >= deadline) return false;
      loop_.RunOne();
    }
    return true;
  }
  void Settle(kern::Micros us) { loop_.RunFor(us); }

  void Enable() { SetHba(GHC, GHC_AE | GHC_IE); }

  // Waits for PhyRdy and the signature.
  bool WaitReady(unsigned port) {
    return WaitFor([&] { return (Reg(port, PxSSTS) & 0xF) == 3 && !(Reg(port, PxTFD) & (TFD_BSY | TFD_DRQ)); });
  }

  // Programs the command list and FIS area, clears errors, starts FRE then ST.
  bool StartPort(unsigned port) {
    Memory& m = Mem(port);
    SetReg(port, PxCLB, static_cast<uint32_t>(m.list));
    SetReg(port, PxCLBU, static_cast<uint32_t>(m.list >> 32));
    SetReg(port, PxFB, static_cast<uint32_t>(m.fis));
    SetReg(port, PxFBU, static_cast<uint32_t>(m.fis >> 32));
    SetReg(port, PxSERR, ~0u);
    SetReg(port, PxIS, ~0u);
    SetReg(port, PxIE, 0x7D40005B);
    SetReg(port, PxCMD, Reg(port, PxCMD) | CMD_FRE);
    if (!WaitFor([&] { return Reg(port, PxCMD) & CMD_FR; }, 100'000)) return false;
    SetReg(port, PxCMD, Reg(port, PxCMD) | CMD_ST);
    return WaitFor([&] { return Reg(port, PxCMD) & CMD_CR; }, 100'000);
  }

  bool StopPort(unsigned port) {
    SetReg(port, PxCMD, Reg(port, PxCMD) & ~CMD_ST);
    return WaitFor([&] { return !(Reg(port, PxCMD) & CMD_CR); }, 100'000);
  }

  // Clears an error stop: ST off and on, errors cleared.
  bool Recover(unsigned port) {
    if (!StopPort(port)) return false;
    SetReg(port, PxSERR, ~0u);
    SetReg(port, PxIS, ~0u);
    SetReg(port, PxCMD, Reg(port, PxCMD) | CMD_ST);
    return WaitFor([&] { return Reg(port, PxCMD) & CMD_CR; }, 100'000);
  }

  // Fills the slot's header and table. cfl in dwords; the header's PRDBC starts at 0.
  void Build(unsigned port, unsigned slot, const H2D& fis, const std::vector<Prd>& prds, bool write,
             const uint8_t* packet = nullptr, unsigned cfl = 5) {
    Memory& m = Mem(port);
    uint8_t* table = Table(port, slot);
    memset(table, 0, 0x80 + 16 * prds.size());
    auto bytes = fis.Bytes();
    memcpy(table, bytes.data(), bytes.size());
    if (packet) memcpy(table + 0x40, packet, 16);
    for (size_t i = 0; i < prds.size() && i < kMaxPrds; ++i) {
      uint8_t* e = table + 0x80 + 16 * i;
      Put32(e, static_cast<uint32_t>(prds[i].address));
      Put32(e + 4, static_cast<uint32_t>(prds[i].address >> 32));
      Put32(e + 12, ((prds[i].length - 1) & 0x3FFFFF) | (prds[i].interrupt ? 1u << 31 : 0));
    }
    uint8_t* h = Header(port, slot);
    const uint64_t ctba = m.table0 + uint64_t(slot) * kTableSize;
    Put32(h, (cfl & 0x1F) | (packet ? 1u << 5 : 0) | (write ? 1u << 6 : 0) | uint32_t(prds.size()) << 16);
    Put32(h + 4, 0);
    Put32(h + 8, static_cast<uint32_t>(ctba));
    Put32(h + 12, static_cast<uint32_t>(ctba >> 32));
  }

  void Issue(unsigned port, uint32_t slots, bool queued = false) {
    if (queued) SetReg(port, PxSACT, slots);
    SetReg(port, PxCI, slots);
  }

  // Waits until the slots left PxCI and PxSACT, or a fatal error or TFES stopped the port.
  bool Wait(unsigned port, uint32_t slots, kern::Micros max_us = 5'000'000) {
    return WaitFor(
        [&] {
          return !((Reg(port, PxCI) | Reg(port, PxSACT)) & slots) ||
                 (Reg(port, PxIS) & (IS_TFES | IS_HBFS | IS_HBDS | IS_IFS | IS_OFS));
        },
        max_us);
  }

  struct Result {
    bool done = false;  // the slot completed without error
    uint32_t tfd = 0;
    uint32_t is = 0;
    uint8_t status() const { return tfd & 0xFF; }
    uint8_t error() const { return (tfd >> 8) & 0xFF; }
  };

  // One command from build to completion (slot 0 unless given).
  Result Run(unsigned port, const H2D& fis, const std::vector<Prd>& prds, unsigned slot = 0,
             const uint8_t* packet = nullptr) {
    const bool queued = fis.command == ATA_READ_FPDMA || fis.command == ATA_WRITE_FPDMA;
    Build(port, slot, fis, prds, IsWriteCommand(fis.command), packet);
    Issue(port, 1u << slot, queued);
    Result r;
    Wait(port, 1u << slot);
    r.is = Reg(port, PxIS);
    r.tfd = Reg(port, PxTFD);
    r.done = !((Reg(port, PxCI) | Reg(port, PxSACT)) & (1u << slot)) && !(r.is & IS_TFES);
    return r;
  }

  // IDENTIFY (or IDENTIFY PACKET DEVICE) into words.
  bool Identify(unsigned port, std::array<uint16_t, 256>* words, bool packet = false) {
    dev::DmaBuffer buffer(512);
    H2D f;
    f.command = packet ? ATA_IDENTIFY_PACKET : ATA_IDENTIFY;
    f.device = 0;
    if (!Run(port, f, {{buffer.physical(), 512}}).done) return false;
    memcpy(words->data(), buffer.data(), 512);
    return true;
  }

  uint8_t* Header(unsigned port, unsigned slot) { return Ptr(Mem(port).list + 32 * slot); }
  uint8_t* Table(unsigned port, unsigned slot) { return Ptr(Mem(port).table0 + uint64_t(slot) * kTableSize); }
  uint8_t* Fis(unsigned port, uint32_t offset) { return Ptr(Mem(port).fis + offset); }
  uint32_t ByteCount(unsigned port, unsigned slot) { return Get32(Header(port, slot) + 4); }

  // Points the port's command list or FIS area somewhere else (for wild-DMA cases).
  void SetCommandList(unsigned port, uint64_t address) {
    Mem(port).list = address;
    SetReg(port, PxCLB, static_cast<uint32_t>(address));
    SetReg(port, PxCLBU, static_cast<uint32_t>(address >> 32));
  }

  static void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
  static uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }

 private:
  struct Memory {
    std::unique_ptr<dev::DmaBuffer> buffer;
    uint64_t list = 0, fis = 0, table0 = 0;
  };
  Memory& Mem(unsigned port) {
    Memory& m = memory_[port];
    if (!m.buffer) {
      // Command list (1 KiB), FIS area (256 bytes), then 32 command tables.
      m.buffer = std::make_unique<dev::DmaBuffer>(0x1000 + kSlots * kTableSize, 4096);
      m.list = m.buffer->physical();
      m.fis = m.list + 0x400;
      m.table0 = m.list + 0x1000;
    }
    return m;
  }
  static uint8_t* Ptr(uint64_t physical) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(physical)); }

  kern::EventLoop& loop_;
  dev::AhciHba& hba_;
  std::array<Memory, kPorts> memory_;
  bool intx_ = false;
  unsigned intx_edges_ = 0;
};

// Splits [data, data + length) into n even-sized pieces whose PRDs run in order while the
// pieces lie in reverse order in memory: a PRD walk that skips or repeats one shows in the data.
inline std::vector<Prd> Scatter(uint8_t* data, uint32_t length, unsigned n) {
  std::vector<Prd> prds;
  uint32_t piece = (length / n) & ~1u, done = 0;
  uint8_t* end = data + length;
  for (unsigned i = 0; i < n; ++i) {
    uint32_t size = i + 1 == n ? length - done : piece;
    end -= size;
    prds.push_back({reinterpret_cast<uintptr_t>(end), size});
    done += size;
  }
  return prds;
}

// The bytes the PRDs describe, in PRD order.
inline std::vector<uint8_t> Gather(const std::vector<Prd>& prds) {
  std::vector<uint8_t> out;
  for (const auto& p : prds) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(p.address));
    out.insert(out.end(), at, at + p.length);
  }
  return out;
}

inline void Fill(uint8_t* data, size_t length, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    data[i] = static_cast<uint8_t>(x);
  }
}

}  // namespace ahcitest
