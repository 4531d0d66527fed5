// The controller's own register, structure and status definitions, written from the NVMe
// standard (revision 1.3 behaviour). Nothing here is shared with a driver.
#pragma once

#include <cstdint>

namespace dev::nvme_defs {

// Controller registers (BAR0).
constexpr uint32_t kCap = 0x00, kVs = 0x08, kIntms = 0x0C, kIntmc = 0x10, kCc = 0x14, kCsts = 0x1C, kNssr = 0x20,
                   kAqa = 0x24, kAsq = 0x28, kAcq = 0x30, kDoorbells = 0x1000;

// CC fields.
constexpr uint32_t kCcEn = 1u << 0;
constexpr unsigned kCcCssShift = 4, kCcMpsShift = 7, kCcAmsShift = 11, kCcShnShift = 14, kCcIosqesShift = 16,
                   kCcIocqesShift = 20;
// CSTS fields.
constexpr uint32_t kCstsRdy = 1u << 0, kCstsCfs = 1u << 1;
constexpr unsigned kCstsShstShift = 2;
constexpr uint32_t kShstNormal = 0, kShstOccurring = 1, kShstComplete = 2;

// Submission queue entry (64 bytes): dword offsets.
constexpr unsigned kSqeSize = 64, kCqeSize = 16;

// Admin opcodes.
constexpr uint8_t kAdminDeleteSq = 0x00, kAdminCreateSq = 0x01, kAdminGetLogPage = 0x02, kAdminDeleteCq = 0x04,
                  kAdminCreateCq = 0x05, kAdminIdentify = 0x06, kAdminSetFeatures = 0x09,
                  kAdminGetFeatures = 0x0A, kAdminAsyncEvent = 0x0C, kAdminFormatNvm = 0x80,
                  kAdminSanitize = 0x84;
// I/O opcodes.
constexpr uint8_t kIoFlush = 0x00, kIoWrite = 0x01, kIoRead = 0x02;

// Feature identifiers.
constexpr uint8_t kFeatArbitration = 0x01, kFeatLbaRangeType = 0x03, kFeatNumberOfQueues = 0x07,
                  kFeatInterruptCoalescing = 0x08;

// Log identifiers.
constexpr uint8_t kLogError = 0x01, kLogSmart = 0x02, kLogSanitize = 0x81;

// Status code types and codes.
constexpr uint8_t kSctGeneric = 0, kSctCommand = 1, kSctMedia = 2;
namespace sc {
// Generic.
constexpr uint8_t kSuccess = 0x00, kInvalidOpcode = 0x01, kInvalidField = 0x02, kDataTransferError = 0x04,
                  kInternalError = 0x06, kAbortSqDeleted = 0x08, kInvalidNamespace = 0x0B,
                  kSequenceError = 0x0C, kInvalidPrpOffset = 0x13, kSanitizeFailed = 0x1C,
                  kSanitizeInProgress = 0x1D, kLbaOutOfRange = 0x80;
// Command specific.
constexpr uint8_t kCqInvalid = 0x00, kInvalidQueueId = 0x01, kInvalidQueueSize = 0x02, kAerLimit = 0x05,
                  kInvalidVector = 0x08, kInvalidLogPage = 0x09, kInvalidFormat = 0x0A,
                  kInvalidQueueDeletion = 0x0C, kNotSaveable = 0x0D;
// Media and data integrity.
constexpr uint8_t kWriteFault = 0x80, kUnrecoveredRead = 0x81;
}  // namespace sc

// The status half-word of a completion (bits 31:16 of dword 3): P, SC, SCT, DNR.
constexpr uint16_t Status(uint8_t sct, uint8_t code, bool dnr = false) {
  return static_cast<uint16_t>((code << 1) | ((sct & 7) << 9) | (dnr ? 0x8000 : 0));
}
constexpr uint16_t kOk = 0;

// Identify controller data offsets.
namespace idc {
constexpr unsigned kVid = 0, kSsvid = 2, kSn = 4, kMn = 24, kFr = 64, kRab = 72, kMdts = 77, kCntlid = 78,
                   kVer = 80, kOacs = 256, kAcl = 258, kAerl = 259, kLpa = 261, kElpe = 262, kSanicap = 328,
                   kSqes = 512, kCqes = 513, kMaxcmd = 514, kNn = 516, kOncs = 520, kFuses = 522, kFna = 524,
                   kVwc = 525;
}
// Identify namespace data offsets.
namespace idn {
constexpr unsigned kNsze = 0, kNcap = 8, kNuse = 16, kNlbaf = 25, kFlbas = 26, kMc = 27, kLbaf = 128;
}

// Sanitize actions (CDW10 bits 2:0) and SANICAP bits.
constexpr uint8_t kSanactExitFailure = 1, kSanactBlockErase = 2, kSanactOverwrite = 3, kSanactCryptoErase = 4;
// Sanitize status (SSTAT bits 2:0).
constexpr uint16_t kSstatNever = 0, kSstatDone = 1, kSstatRunning = 2, kSstatFailed = 3;
constexpr uint16_t kSstatGlobalDataErased = 1u << 8;

// PCI capability identifiers.
constexpr uint8_t kCapMsi = 0x05, kCapMsix = 0x11;

}  // namespace dev::nvme_defs
