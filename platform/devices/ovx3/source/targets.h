// The SCSI commands the devices behind the emulated adapter answer, on their disk stores. The
// adapter translates for SATA and NVMe devices and its virtual disks the same way, so one set of
// commands serves all four kinds (ATA PASS-THROUGH only reaches SATA devices).
#pragma once

#include <cstdint>
#include <vector>

#include "devices/disk_store.h"
#include "devices/ovx3.h"

namespace dev {
namespace ovx3 {

struct CdbResult {
  uint8_t status = 0;          // SCSI status
  std::vector<uint8_t> sense;  // with CHECK CONDITION
  uint64_t transferred = 0;    // bytes the command moved
  bool hang = false;           // never completes
  bool gone = false;           // the device does not answer at all
  uint64_t latency_us = 0;
  // For a timed device: the command went to the media (a read, a write, a cache flush) for
  // `sectors` at `lba`, moving `media_bytes` to or from the medium (none for a write the cache
  // took), which it read when `media_read`.
  bool media = false, media_read = false;
  uint64_t lba = 0, sectors = 0, media_bytes = 0;
};

enum class Direction { kNone, kIn, kOut };

// The direction a CDB moves data in (kNone when it moves none).
Direction DirectionOf(const uint8_t* cdb);

// Runs one CDB of a LUN: `data` holds `length` bytes (what the host sent for kOut; filled for kIn).
CdbResult RunCdb(const Ovx3DeviceConfig& config, DiskStore& store, uint8_t lun, const uint8_t* cdb,
                 std::vector<uint8_t>& data, uint32_t length);

// Fixed-format sense data.
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq);

}  // namespace ovx3
}  // namespace dev
