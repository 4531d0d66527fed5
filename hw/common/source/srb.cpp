// Field access for both request forms. An extended request's address and data blocks are used
// only when they lie wholly inside the request.
#include "hw/srb.h"

#include <cstring>

#include "hw/nvme.h"

namespace {

// The cast checks nothing, so TVSrbIsExtended has to be asked first; on a legacy request the
// extended fields would be read from unrelated bytes.
const STORAGE_REQUEST_BLOCK* Ex(const SCSI_REQUEST_BLOCK* request) {
  return reinterpret_cast<const STORAGE_REQUEST_BLOCK*>(request);
}

// A block of the extended request at an offset, when it fits inside the request.
const uint8_t* BlockAt(const STORAGE_REQUEST_BLOCK* srb, uint32_t offset, uint32_t size) {
  // Offsets below the offset table would overlay the fixed header and are refused, 0 among them.
  // Testing offset against SrbLength first keeps the subtraction from wrapping: with SrbLength 256
  // and offset 248, a size of 16 exceeds the 8 bytes left and gives null.
  if (offset < offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) || offset > srb->SrbLength ||
      size > srb->SrbLength - offset)
    return nullptr;
  return reinterpret_cast<const uint8_t*>(srb) + offset;
}

// Returns the first block whose type the predicate accepts, or null; later blocks of an accepted
// type are not looked at.
const SRBEX_DATA* FindBlock(const SCSI_REQUEST_BLOCK* request, bool (*wanted)(SRBEXDATATYPE)) {
  const STORAGE_REQUEST_BLOCK* srb = Ex(request);
  const uint32_t tableEnd = offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) + srb->NumSrbExData * sizeof(ULONG);
  // The count is tested before tableEnd is relied on: up to 64 entries add at most 256 bytes. The
  // table itself must end inside the request before its offsets are read.
  if (srb->NumSrbExData > 64 || tableEnd > srb->SrbLength) return nullptr;
  for (ULONG i = 0; i < srb->NumSrbExData; i++) {
    // Type and Length can be read only once the 8-byte head is known to fit; Length counts the
    // bytes after that head.
    const uint8_t* head = BlockAt(srb, srb->SrbExDataOffset[i], 8);
    // A bad or zero offset skips that entry alone, so a usable block later in the table is still
    // found.
    if (!head) continue;
    const auto* block = reinterpret_cast<const SRBEX_DATA*>(head);
    if (!wanted(block->Type) || !BlockAt(srb, srb->SrbExDataOffset[i], 8 + block->Length)) continue;
    return block;
  }
  return nullptr;
}

bool IsCdbBlock(SRBEXDATATYPE t) {
  return t == SrbExDataTypeScsiCdb16 || t == SrbExDataTypeScsiCdb32 || t == SrbExDataTypeScsiCdbVar;
}
bool IsPnpBlock(SRBEXDATATYPE t) { return t == SrbExDataTypePnP; }
bool IsPowerBlock(SRBEXDATATYPE t) { return t == SrbExDataTypePower; }

// The CDB block of an extended request; the 16- and 32-byte forms share their head.
SRBEX_DATA* CdbBlock(const SCSI_REQUEST_BLOCK* request) {
  if (!TVSrbIsExtended(request)) return nullptr;
  if (Ex(request)->SrbFunction != SRB_FUNCTION_EXECUTE_SCSI) return nullptr;
  // The const is cast away because the status and sense-length setters write through the block.
  return const_cast<SRBEX_DATA*>(FindBlock(request, IsCdbBlock));
}

}  // namespace

// Function lies at the same place in both forms, so it can be read before the form is known; the
// other accessors branch on this test.
bool TVSrbIsExtended(const SCSI_REQUEST_BLOCK* request) {
  return request->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
}

// In an extended request Function holds only the marker of the form, and the real function is in
// SrbFunction.
uint32_t TVSrbFunction(const SCSI_REQUEST_BLOCK* request) {
  return TVSrbIsExtended(request) ? Ex(request)->SrbFunction : request->Function;
}

uint8_t TVSrbStatus(const SCSI_REQUEST_BLOCK* request) { return request->SrbStatus; }

void TVSrbSetStatus(SCSI_REQUEST_BLOCK* request, uint8_t status) { request->SrbStatus = status; }

// Path, target and LUN are all 0xFF when an extended request has no usable BTL8 address, so
// callers need no separate failure result.
void TVSrbAddress(const SCSI_REQUEST_BLOCK* request, uint8_t* path, uint8_t* target, uint8_t* lun) {
  *path = *target = *lun = 0xFF;
  if (!TVSrbIsExtended(request)) {
    *path = request->PathId;
    *target = request->TargetId;
    *lun = request->Lun;
    return;
  }
  const STORAGE_REQUEST_BLOCK* srb = Ex(request);
  const uint8_t* at = BlockAt(srb, srb->AddressOffset, sizeof(STOR_ADDR_BTL8));
  if (!at) return;
  const auto* address = reinterpret_cast<const STOR_ADDR_BTL8*>(at);
  if (address->Type != STOR_ADDRESS_TYPE_BTL8) return;
  *path = address->Path;
  *target = address->Target;
  *lun = address->Lun;
}

// Packs LUN, path and target into one comparable value: LUN 1, path 0, target 2 give 0x010002. A
// request without a usable address gives 0xFFFFFF.
uint32_t TVSrbAddressKey(const SCSI_REQUEST_BLOCK* request) {
  uint8_t path, target, lun;
  TVSrbAddress(request, &path, &target, &lun);
  return uint32_t(lun) << 16 | uint32_t(path) << 8 | target;
}

// The pointer returned leads into the request itself, so it lasts no longer than the request. Null
// comes with length 0 for functions other than SCSI execute.
const uint8_t* TVSrbCdb(const SCSI_REQUEST_BLOCK* request, uint32_t* length) {
  *length = 0;
  if (!TVSrbIsExtended(request)) {
    if (request->Function != SRB_FUNCTION_EXECUTE_SCSI) return nullptr;
    *length = request->CdbLength > 16 ? 16 : request->CdbLength;
    return request->Cdb;
  }
  SRBEX_DATA* block = CdbBlock(request);
  if (!block) return nullptr;
  if (block->Type == SrbExDataTypeScsiCdbVar) {
    auto* v = reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(block);
    const uint32_t room = block->Length + 8 - offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb);
    *length = v->CdbLength > room ? room : v->CdbLength;
    return v->Cdb;
  }
  if (block->Type == SrbExDataTypeScsiCdb32) {
    auto* c = reinterpret_cast<SRBEX_DATA_SCSI_CDB32*>(block);
    *length = c->CdbLength > 32 ? 32 : c->CdbLength;
    return c->Cdb;
  }
  // IsCdbBlock lets through three types and two are handled above, so this is the 16-byte form.
  auto* c = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(block);
  *length = c->CdbLength > 16 ? 16 : c->CdbLength;
  return c->Cdb;
}

// 0xFF stands for no CDB or an empty one, and cannot be told from a CDB that really starts with
// 0xFF.
uint8_t TVSrbOpcode(const SCSI_REQUEST_BLOCK* request) {
  uint32_t length;
  const uint8_t* cdb = TVSrbCdb(request, &length);
  return cdb && length ? cdb[0] : 0xFF;
}

void TVSrbSetScsiStatus(SCSI_REQUEST_BLOCK* request, uint8_t status) {
  if (!TVSrbIsExtended(request)) {
    // Other functions lay their own structures over the legacy request, as the PnP and power casts
    // below do, so this field is written only for SCSI execute.
    if (request->Function == SRB_FUNCTION_EXECUTE_SCSI) request->ScsiStatus = status;
    return;
  }
  SRBEX_DATA* block = CdbBlock(request);
  if (!block) return;
  // The variable-length block has its own head layout and needs its own cast.
  if (block->Type == SrbExDataTypeScsiCdbVar)
    reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(block)->ScsiStatus = status;
  else
    reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(block)->ScsiStatus = status;
}

void* TVSrbSenseBuffer(const SCSI_REQUEST_BLOCK* request, uint32_t* length) {
  *length = 0;
  if (!TVSrbIsExtended(request)) {
    if (request->Function != SRB_FUNCTION_EXECUTE_SCSI || !request->SenseInfoBuffer) return nullptr;
    *length = request->SenseInfoBufferLength;
    return request->SenseInfoBuffer;
  }
  SRBEX_DATA* block = CdbBlock(request);
  if (!block) return nullptr;
  void* buffer;
  if (block->Type == SrbExDataTypeScsiCdbVar) {
    auto* v = reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(block);
    buffer = v->SenseInfoBuffer;
    *length = v->SenseInfoBufferLength;
  } else {
    auto* c = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(block);
    buffer = c->SenseInfoBuffer;
    *length = c->SenseInfoBufferLength;
  }
  // Keeps the rule that a null buffer comes with length 0, even when the block states a length.
  if (!buffer) *length = 0;
  return buffer;
}

// Overwrites the same field TVSrbSenseBuffer reports as the buffer's size, so whoever fills the
// buffer must fetch that size before calling this.
void TVSrbSetSenseLength(SCSI_REQUEST_BLOCK* request, uint8_t length) {
  if (!TVSrbIsExtended(request)) {
    if (request->Function == SRB_FUNCTION_EXECUTE_SCSI) request->SenseInfoBufferLength = length;
    return;
  }
  SRBEX_DATA* block = CdbBlock(request);
  if (!block) return;
  if (block->Type == SrbExDataTypeScsiCdbVar)
    reinterpret_cast<SRBEX_DATA_SCSI_CDB_VAR*>(block)->SenseInfoBufferLength = length;
  else
    reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(block)->SenseInfoBufferLength = length;
}

uint32_t TVSrbFlags(const SCSI_REQUEST_BLOCK* request) {
  return TVSrbIsExtended(request) ? Ex(request)->SrbFlags : request->SrbFlags;
}

uint32_t TVSrbDataLength(const SCSI_REQUEST_BLOCK* request) {
  return TVSrbIsExtended(request) ? Ex(request)->DataTransferLength : request->DataTransferLength;
}

void TVSrbSetDataLength(SCSI_REQUEST_BLOCK* request, uint32_t length) {
  if (TVSrbIsExtended(request))
    reinterpret_cast<STORAGE_REQUEST_BLOCK*>(request)->DataTransferLength = length;
  else
    request->DataTransferLength = length;
}

void* TVSrbDataBuffer(const SCSI_REQUEST_BLOCK* request) {
  return TVSrbIsExtended(request) ? Ex(request)->DataBuffer : request->DataBuffer;
}

uint32_t TVSrbTimeout(const SCSI_REQUEST_BLOCK* request) {
  return TVSrbIsExtended(request) ? Ex(request)->TimeOutValue : request->TimeOutValue;
}

// The per-request area hangs on a different field in each form; the pointer is returned unchecked,
// null included.
TVSrbExtension* TVSrbExtensionOf(const SCSI_REQUEST_BLOCK* request) {
  void* area = TVSrbIsExtended(request) ? Ex(request)->MiniportContext : request->SrbExtension;
  return static_cast<TVSrbExtension*>(area);
}

// action and flags are written only when the result is true. An extended request is recognised by
// its PnP block, without a look at SrbFunction.
bool TVSrbPnp(const SCSI_REQUEST_BLOCK* request, uint32_t* action, uint32_t* flags) {
  if (!TVSrbIsExtended(request)) {
    if (request->Function != SRB_FUNCTION_PNP) return false;
    const auto* pnp = reinterpret_cast<const SCSI_PNP_REQUEST_BLOCK*>(request);
    *action = pnp->PnPAction;
    *flags = pnp->SrbPnPFlags;
    return true;
  }
  const auto* block = reinterpret_cast<const SRBEX_DATA_PNP*>(FindBlock(request, IsPnpBlock));
  // FindBlock checks a block against its own stated Length, which may be shorter than the
  // structure; adding the 8-byte head makes Length comparable with sizeof.
  if (!block || block->Length + 8 < sizeof(SRBEX_DATA_PNP)) return false;
  *action = block->PnPAction;
  *flags = block->SrbPnPFlags;
  return true;
}

// Follows TVSrbPnp: action stays untouched on false, and the extended form is recognised by its
// power block.
bool TVSrbPowerAction(const SCSI_REQUEST_BLOCK* request, uint32_t* action) {
  if (!TVSrbIsExtended(request)) {
    if (request->Function != SRB_FUNCTION_POWER) return false;
    *action = reinterpret_cast<const SCSI_POWER_REQUEST_BLOCK*>(request)->PowerAction;
    return true;
  }
  const auto* block = reinterpret_cast<const SRBEX_DATA_POWER*>(FindBlock(request, IsPowerBlock));
  if (!block || block->Length + 8 < sizeof(SRBEX_DATA_POWER)) return false;
  *action = block->PowerAction;
  return true;
}

// The caller chooses the SRB status, while the SCSI status is fixed at CHECK CONDITION to go with
// the sense key and codes. The data length becomes 0 because a rejected request moved no data.
void TVSrbReject(SCSI_REQUEST_BLOCK* request, uint8_t status, uint8_t key, uint8_t asc, uint8_t ascq) {
  TVSrbSetStatus(request, status);
  TVSrbSetDataLength(request, 0);
  NVMeSetSenseData(request, SCSISTAT_CHECK_CONDITION, key, asc, ascq);
}
