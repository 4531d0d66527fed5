// Register set of the AHCI 1.3 host bus adapter as the model implements it: generic host
// control, the per-port block, command list, command table and received-FIS layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dev::ahci {

// Generic host control (offsets from ABAR).
namespace hba {
constexpr uint32_t kCap = 0x00, kGhc = 0x04, kIs = 0x08, kPi = 0x0C, kVs = 0x10, kCccCtl = 0x14, kCccPorts = 0x18,
                   kEmLoc = 0x1C, kEmCtl = 0x20, kCap2 = 0x24, kBohc = 0x28;
constexpr uint32_t kPortBase = 0x100, kPortStride = 0x80;
constexpr uint32_t kVersion13 = 0x00010300;
constexpr uint64_t kAbarSize = 0x2000;  // 32 port blocks fit below 0x1100
}  // namespace hba

// The ABAR as aligned dword reads return it: the HBA's register image.
struct PortRegisters {
  uint32_t clb, clbu, fb, fbu, is, ie, cmd, reserved0, tfd, sig, ssts, sctl, serr, sact, ci, sntf, fbs, devslp;
  uint32_t reserved1[14];
};
struct AbarRegisters {
  uint32_t cap, ghc, is, pi, vs, ccc_ctl, ccc_ports, em_loc, em_ctl, cap2, bohc;
  uint32_t reserved[(hba::kPortBase - 0x2C) / 4];
  PortRegisters ports[32];
  uint32_t beyond[(hba::kAbarSize - hba::kPortBase - 32 * hba::kPortStride) / 4];
};
static_assert(sizeof(PortRegisters) == hba::kPortStride && sizeof(AbarRegisters) == hba::kAbarSize);
static_assert(offsetof(AbarRegisters, ghc) == hba::kGhc && offsetof(AbarRegisters, em_ctl) == hba::kEmCtl &&
              offsetof(AbarRegisters, bohc) == hba::kBohc && offsetof(AbarRegisters, ports) == hba::kPortBase);

// CAP.
namespace cap {
constexpr uint32_t kS64A = 1u << 31, kSNCQ = 1u << 30, kSSNTF = 1u << 29, kSMPS = 1u << 28, kSSS = 1u << 27,
                   kSALP = 1u << 26, kSAL = 1u << 25, kSCLO = 1u << 24, kSAM = 1u << 18, kSPM = 1u << 17,
                   kFBSS = 1u << 16, kPMD = 1u << 15, kSSC = 1u << 14, kPSC = 1u << 13, kCCCS = 1u << 7,
                   kEMS = 1u << 6, kSXS = 1u << 5;
constexpr unsigned kIssShift = 20, kNcsShift = 8;
constexpr uint32_t kIssMask = 0xFu << kIssShift, kNcsMask = 0x1Fu << kNcsShift, kNpMask = 0x1F;
// The bits a description may set or clear (everything but NP, NCS and ISS, which have keys of their own).
constexpr uint32_t kFlagMask = ~(kIssMask | kNcsMask | kNpMask) & ~(1u << 19);
}  // namespace cap

// GHC.
namespace ghc {
constexpr uint32_t kAE = 1u << 31, kMRSM = 1u << 2, kIE = 1u << 1, kHR = 1u << 0;
}

// Port registers (offsets within a port block).
namespace px {
constexpr uint32_t kClb = 0x00, kClbu = 0x04, kFb = 0x08, kFbu = 0x0C, kIs = 0x10, kIe = 0x14, kCmd = 0x18,
                   kTfd = 0x20, kSig = 0x24, kSsts = 0x28, kSctl = 0x2C, kSerr = 0x30, kSact = 0x34, kCi = 0x38,
                   kSntf = 0x3C, kFbs = 0x40, kDevslp = 0x44;
}
static_assert(offsetof(PortRegisters, is) == px::kIs && offsetof(PortRegisters, cmd) == px::kCmd &&
              offsetof(PortRegisters, tfd) == px::kTfd && offsetof(PortRegisters, ssts) == px::kSsts &&
              offsetof(PortRegisters, ci) == px::kCi && offsetof(PortRegisters, devslp) == px::kDevslp);

// PxIS / PxIE bits.
namespace pis {
constexpr uint32_t kCPDS = 1u << 31, kTFES = 1u << 30, kHBFS = 1u << 29, kHBDS = 1u << 28, kIFS = 1u << 27,
                   kINFS = 1u << 26, kOFS = 1u << 24, kIPMS = 1u << 23, kPRCS = 1u << 22, kDMPS = 1u << 7,
                   kPCS = 1u << 6, kDPS = 1u << 5, kUFS = 1u << 4, kSDBS = 1u << 3, kDSS = 1u << 2, kPSS = 1u << 1,
                   kDHRS = 1u << 0;
// Bits software clears by writing one; UFS, PCS and PRCS follow PxSERR instead.
constexpr uint32_t kWriteClear = kCPDS | kTFES | kHBFS | kHBDS | kIFS | kINFS | kOFS | kIPMS | kDMPS | kDPS | kSDBS |
                                 kDSS | kPSS | kDHRS;
constexpr uint32_t kEnableMask = 0xFDC000FF;
// Errors after which the port stops fetching commands until software clears PxCMD.ST.
constexpr uint32_t kFatal = kTFES | kHBFS | kHBDS | kIFS | kOFS;
}  // namespace pis

// PxCMD bits.
namespace pcmd {
constexpr uint32_t kST = 1u << 0, kSUD = 1u << 1, kPOD = 1u << 2, kCLO = 1u << 3, kFRE = 1u << 4, kFR = 1u << 14,
                   kCR = 1u << 15, kCPS = 1u << 16, kPMA = 1u << 17, kHPCP = 1u << 18, kMPSP = 1u << 19,
                   kCPD = 1u << 20, kESP = 1u << 21, kFBSCP = 1u << 22, kAPSTE = 1u << 23, kATAPI = 1u << 24,
                   kDLAE = 1u << 25, kALPE = 1u << 26, kASP = 1u << 27;
constexpr unsigned kCcsShift = 8, kIccShift = 28;
constexpr uint32_t kCcsMask = 0x1Fu << kCcsShift, kIccMask = 0xFu << kIccShift;
}  // namespace pcmd

// PxSSTS / PxSCTL fields.
namespace sstatus {
constexpr uint32_t kDetNone = 0, kDetPresent = 1, kDetUp = 3, kDetOffline = 4;
constexpr uint32_t kIpmActive = 1, kIpmPartial = 2, kIpmSlumber = 6;
}  // namespace sstatus

// PxSERR bits.
namespace serr {
constexpr uint32_t kErrI = 1u << 0, kErrM = 1u << 1, kErrT = 1u << 8, kErrC = 1u << 9, kErrP = 1u << 10,
                   kErrE = 1u << 11, kDiagN = 1u << 16, kDiagI = 1u << 17, kDiagW = 1u << 18, kDiagB = 1u << 19,
                   kDiagD = 1u << 20, kDiagC = 1u << 21, kDiagH = 1u << 22, kDiagS = 1u << 23, kDiagT = 1u << 24,
                   kDiagF = 1u << 25, kDiagX = 1u << 26;
constexpr uint32_t kMask = 0x07FF0F03;
}  // namespace serr

namespace pis {
// PRCS, PCS and UFS as PxSERR's DIAG.N, X and F set them.
constexpr uint32_t kFromSerr = kPRCS | kPCS | kUFS;
constexpr uint32_t FromSerr(uint32_t value) {
  return (value & serr::kDiagN ? kPRCS : 0) | (value & serr::kDiagX ? kPCS : 0) | (value & serr::kDiagF ? kUFS : 0);
}
}  // namespace pis

// Command header (32 bytes per slot in the command list).
namespace hdr {
constexpr uint32_t kCflMask = 0x1F, kAtapi = 1u << 5, kWrite = 1u << 6, kPrefetch = 1u << 7, kReset = 1u << 8,
                   kClearBusy = 1u << 10;
constexpr unsigned kPrdtlShift = 16;
constexpr uint32_t kSize = 32;
}  // namespace hdr

// Command table: command FIS, ATAPI command, PRD table.
namespace tbl {
constexpr uint32_t kCfis = 0x00, kAcmd = 0x40, kPrdt = 0x80, kPrdSize = 16;
constexpr uint32_t kDbcMask = 0x3FFFFF, kPrdInterrupt = 1u << 31;
}  // namespace tbl

// Received-FIS area.
namespace rfis {
constexpr uint32_t kDsfis = 0x00, kPsfis = 0x20, kRfis = 0x40, kSdbfis = 0x58, kUfis = 0x60;
}

// FIS types.
namespace fis {
constexpr uint8_t kRegH2D = 0x27, kRegD2H = 0x34, kDmaSetup = 0x41, kPioSetup = 0x5F, kSetDeviceBits = 0xA1;
constexpr uint8_t kCommandBit = 0x80, kInterruptBit = 0x40, kDirectionToHost = 0x20;
constexpr uint8_t kControlSrst = 0x04;
}  // namespace fis

}  // namespace dev::ahci
