// Access to the fields of a request whatever its form: the classic SCSI_REQUEST_BLOCK or the
// extended STORAGE_REQUEST_BLOCK with its address and data blocks. Every read of an address, CDB,
// buffer, sense area, PnP or power block goes through these, in the adapter layer and in the NVMe
// driver alike.
#pragma once

#include <cstdint>

#include "storport/storport.h"

struct TVSrbExtension;

bool TVSrbIsExtended(const SCSI_REQUEST_BLOCK* request);
uint32_t TVSrbFunction(const SCSI_REQUEST_BLOCK* request);
uint8_t TVSrbStatus(const SCSI_REQUEST_BLOCK* request);
void TVSrbSetStatus(SCSI_REQUEST_BLOCK* request, uint8_t status);
void TVSrbAddress(const SCSI_REQUEST_BLOCK* request, uint8_t* path, uint8_t* target, uint8_t* lun);
// LUN << 16 | PathId << 8 | TargetId.
uint32_t TVSrbAddressKey(const SCSI_REQUEST_BLOCK* request);
// The CDB and its length (0 and null when the request carries none).
const uint8_t* TVSrbCdb(const SCSI_REQUEST_BLOCK* request, uint32_t* length);
uint8_t TVSrbOpcode(const SCSI_REQUEST_BLOCK* request);
void TVSrbSetScsiStatus(SCSI_REQUEST_BLOCK* request, uint8_t status);
void* TVSrbSenseBuffer(const SCSI_REQUEST_BLOCK* request, uint32_t* length);
void TVSrbSetSenseLength(SCSI_REQUEST_BLOCK* request, uint8_t length);
uint32_t TVSrbFlags(const SCSI_REQUEST_BLOCK* request);
uint32_t TVSrbDataLength(const SCSI_REQUEST_BLOCK* request);
void TVSrbSetDataLength(SCSI_REQUEST_BLOCK* request, uint32_t length);
void* TVSrbDataBuffer(const SCSI_REQUEST_BLOCK* request);
uint32_t TVSrbTimeout(const SCSI_REQUEST_BLOCK* request);
TVSrbExtension* TVSrbExtensionOf(const SCSI_REQUEST_BLOCK* request);
// PnP and power blocks; false when the request has none.
bool TVSrbPnp(const SCSI_REQUEST_BLOCK* request, uint32_t* action, uint32_t* flags);
bool TVSrbPowerAction(const SCSI_REQUEST_BLOCK* request, uint32_t* action);

// A rejected command: status, CHECK CONDITION with fixed sense, and no data.
void TVSrbReject(SCSI_REQUEST_BLOCK* request, uint8_t status, uint8_t key, uint8_t asc, uint8_t ascq);

// Big-endian CDB fields.
inline uint32_t TVBe16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t TVBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t TVBe64(const uint8_t* p) { return uint64_t(TVBe32(p)) << 32 | TVBe32(p + 4); }
inline void TVPutBe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void TVPutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void TVPutBe64(uint8_t* p, uint64_t v) {
  TVPutBe32(p, uint32_t(v >> 32));
  TVPutBe32(p + 4, uint32_t(v));
}
