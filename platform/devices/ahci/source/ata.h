// ATA and ATAPI definitions of the model: commands, status and error bits, the command as the
// register FIS carries it and the device's answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/loop.h"

namespace dev::ahci {

namespace ata {
// Status register.
constexpr uint8_t kBsy = 0x80, kDrdy = 0x40, kDf = 0x20, kDsc = 0x10, kDrq = 0x08, kErr = 0x01;
constexpr uint8_t kStatusGood = kDrdy | kDsc;  // 0x50
constexpr uint8_t kStatusError = kDrdy | kDsc | kErr;
// Error register.
constexpr uint8_t kIcrc = 0x80, kUnc = 0x40, kIdnf = 0x10, kAbrt = 0x04;
// Device register.
constexpr uint8_t kDeviceLba = 0x40, kDeviceFua = 0x80;

// Commands.
constexpr uint8_t kDataSetManagement = 0x06, kReadDmaExt = 0x25, kReadLogExt = 0x2F, kWriteDmaExt = 0x35,
                  kWriteUncorrectableExt = 0x45, kReadFpdmaQueued = 0x60, kWriteFpdmaQueued = 0x61,
                  kDownloadMicrocode = 0x92, kPacket = 0xA0, kIdentifyPacketDevice = 0xA1, kSmart = 0xB0,
                  kReadDma = 0xC8, kWriteDma = 0xCA, kFlushCache = 0xE7, kIdentifyDevice = 0xEC,
                  kFlushCacheExt = 0xEA, kSetFeatures = 0xEF;

// SMART subcommands (FEATURES) and the signature in LBA mid and high.
constexpr uint8_t kSmartReadData = 0xD0, kSmartReadThresholds = 0xD1, kSmartAutosave = 0xD2,
                  kSmartOfflineImmediate = 0xD4, kSmartReadLog = 0xD5, kSmartWriteLog = 0xD6, kSmartEnable = 0xD8,
                  kSmartDisable = 0xD9, kSmartReturnStatus = 0xDA;
constexpr uint8_t kSmartLbaMid = 0x4F, kSmartLbaHigh = 0xC2, kSmartTrippedMid = 0xF4, kSmartTrippedHigh = 0x2C;

// Logs.
constexpr uint8_t kLogDirectory = 0x00, kLogSummaryError = 0x01, kLogComprehensiveError = 0x02,
                  kLogSelfTest = 0x06, kLogNcqError = 0x10, kLogOem = 0x99, kLogSctCommand = 0xE0;

// Signatures (count, LBA low, mid, high) after reset.
constexpr uint32_t kSignatureAta = 0x00000101, kSignatureAtapi = 0xEB140101;
}  // namespace ata

namespace scsi {
constexpr uint8_t kTestUnitReady = 0x00, kRequestSense = 0x03, kInquiry = 0x12, kReadCapacity = 0x25,
                  kRead10 = 0x28, kWrite10 = 0x2A, kSynchronizeCache10 = 0x35, kSynchronizeCache16 = 0x91;
constexpr uint8_t kKeyNone = 0, kKeyMediumError = 3, kKeyHardwareError = 4, kKeyIllegalRequest = 5;
constexpr uint32_t kBlock = 2048;
}  // namespace scsi

// One command as the host-to-device register FIS carries it.
struct AtaCommand {
  uint8_t command = 0;
  uint16_t features = 0;
  uint64_t lba = 0;  // all 48 bits as sent
  uint8_t device = 0;
  uint16_t count = 0;
  uint8_t control = 0;
  uint8_t packet[16] = {};  // ATAPI command block
  uint64_t lba28() const { return (lba & 0xFFFFFF) | (uint64_t(device & 0x0F) << 24); }
  uint8_t lba_low() const { return lba & 0xFF; }
  uint8_t lba_mid() const { return (lba >> 8) & 0xFF; }
  uint8_t lba_high() const { return (lba >> 16) & 0xFF; }
};

// How the device answers: the protocol it ran, the registers of its final FIS, its timing.
enum class Protocol { kNonData, kPioIn, kPioOut, kDma, kQueued };

struct AtaOutcome {
  Protocol protocol = Protocol::kNonData;
  uint8_t status = ata::kStatusGood;
  uint8_t error = 0;
  uint64_t lba = 0;
  uint16_t count = 0;
  uint8_t device = 0;
  kern::Micros latency = 0;
  bool hang = false;         // no answer ever comes
  bool abort_queue = false;  // the outstanding queued commands were dropped
  bool crc = false, crc_fatal = false;
  uint8_t tag = 0;           // queued commands
  uint16_t queued_count = 0;
  // For the command's timing: the bytes it moved to or from the medium (a write the cache took
  // moves none) and whether it read them, at `lba`.
  uint64_t media_bytes = 0;
  bool media_read = false;
  bool failed() const { return status & ata::kErr; }
};

// Data movement of one command through its PRD table.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual uint64_t capacity() const = 0;
  // Moves what fits; false when the PRDs end first or host memory is out of reach.
  virtual bool ToHost(const uint8_t* data, size_t length) = 0;
  virtual bool FromHost(uint8_t* data, size_t length) = 0;
  virtual bool broken() const = 0;  // an access went wrong; the port reports it
  // The host memory of the next `length` bytes when one PRD holds them all and they are
  // registered for DMA, else null: the device then moves them in place, one copy instead of two,
  // and calls Moved() once they did.
  virtual uint8_t* InPlace(size_t /*length*/) { return nullptr; }
  virtual void Moved(size_t /*length*/, bool /*to_host*/) {}
};

}  // namespace dev::ahci
