// The two carriers of array management's commands to a bus: a read command registers its
// parameter block under the bus's channel ID (management write opcode 1) and reads the result
// into the caller's list; a write command sends the caller's command block as one 16 KiB
// management write.
// States of both, in the order they run: start (work record, 16 KiB buffer, one IOC) -> the
// management write on that IOC -> (read command) the read on the caller's IOC -> release.
#include <cstring>

#include "tv/malloc.h"
#include "tv/management.h"
#include "tv_discovery_private.h"

namespace {

constexpr uint32_t kFirmwareFrame = 37, kDriveFirmwareFrame = 50;

struct TV_CommandWork {
  TV_IocCallback SavedCallback;
  uint32_t SavedState;
  void* SavedCallArgs;
  uint32_t SavedFlags2;
  TV_IOC* Child;
  uint8_t* Buffer;  // TV_MGMT_COMMAND_BYTES
  uint32_t Bus;
};

TV_CommandWork* TV_CommandWorkOf(TV_IOC* ioc) { return static_cast<TV_CommandWork*>(ioc->pCallArgs); }

void TV_CommandFinish(TV_IOC* ioc, uint32_t status) {
  TV_CommandWork* work = TV_CommandWorkOf(ioc);
  ioc->Callback = work->SavedCallback;
  ioc->State = work->SavedState;
  ioc->pCallArgs = work->SavedCallArgs;
  ioc->Flags2 = work->SavedFlags2;
  TV_FREE(work->Buffer);
  TV_FREE(work);
  ioc->Status = status;
  ioc->Callback(ioc);
}

void TV_PutWord(uint8_t* p, uint32_t value) { memcpy(p, &value, sizeof value); }

// The work record and buffer, the caller saved; the IOC continues at `next` with one more IOC.
// Statuses 36 (no such bus) and 48 end the command at once.
void TV_CommandBegin(TV_IOC* ioc, TV_IocCallback next) {
  const uint32_t bus = ioc->Route & 7;
  if (bus == 0 || bus > TV_Services->BusCount || !TV_Services->OsBusIo[bus - 1]) {
    ioc->Status = TV_STATUS_NO_BUS;
    ioc->Callback(ioc);
    return;
  }
  auto* work = static_cast<TV_CommandWork*>(TV_MALLOC(sizeof(TV_CommandWork)));
  uint8_t* buffer = work ? static_cast<uint8_t*>(TV_MALLOC(TV_MGMT_COMMAND_BYTES)) : nullptr;
  if (!buffer) {
    if (work) TV_FREE(work);
    ioc->Status = TV_STATUS_NO_MEMORY;
    ioc->Callback(ioc);
    return;
  }
  memset(work, 0, sizeof *work);
  memset(buffer, 0, TV_MGMT_COMMAND_BYTES);
  work->Buffer = buffer;
  work->Bus = bus;
  work->SavedCallback = ioc->Callback;
  work->SavedState = ioc->State;
  work->SavedCallArgs = ioc->pCallArgs;
  work->SavedFlags2 = ioc->Flags2;
  ioc->pCallArgs = work;
  ioc->Callback = next;
  TV_GetIocs(ioc, &work->Child, 1);
}

// Sends the buffer on the child; `written` gets the child back.
void TV_CommandSend(TV_IOC* ioc, TV_IocCallback written) {
  TV_CommandWork* work = TV_CommandWorkOf(ioc);
  TV_PutWord(work->Buffer + 4, TV_Services->BusScanWord[work->Bus - 1]);
  TV_IOC* child = work->Child;
  TV_MgmtPrepare(child, work->Bus, TV_IOC_WRITE, 0, work->Buffer, TV_MGMT_COMMAND_BYTES);
  child->pParent = ioc;
  child->Callback = written;
  TV_MgmtStart(child);
}

// The child's status; the child goes back to the pool.
uint32_t TV_CommandChildBack(TV_IOC* child) {
  const uint32_t status = child->Status;
  TV_CommandWorkOf(child->pParent)->Child = nullptr;
  TV_FreeIoc(child);
  return status;
}

// ---- Read command -------------------------------------------------------------------------------

void TV_ReadCommandGotIoc(TV_IOC* ioc);
void TV_ReadCommandWritten(TV_IOC* child);
void TV_ReadCommandDone(TV_IOC* ioc);

void TV_ReadCommandGotIoc(TV_IOC* ioc) {
  TV_CommandWork* work = TV_CommandWorkOf(ioc);
  TV_PutWord(work->Buffer, TV_MGMT_OPCODE_REGISTER);
  if (work->SavedCallArgs)
    TV_Services->OsMemCopy(work->Buffer + TV_MGMT_PARAMETERS, work->SavedCallArgs, TV_Services->CpuMemId,
                           TV_Services->CpuMemId, TV_MGMT_READ_REQUEST_BYTES);
  TV_CommandSend(ioc, TV_ReadCommandWritten);
}

void TV_ReadCommandWritten(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  const uint32_t status = TV_CommandChildBack(child);
  if (status != TV_STATUS_SUCCESS) {
    TV_CommandFinish(ioc, status);
    return;
  }
  // The result comes into the caller's own list and count, in the caller's sector size: the
  // controller layer copies it there itself, so no bounce buffers stand between.
  const uint32_t bus = TV_CommandWorkOf(ioc)->Bus;
  ioc->Flags2 |= TV_IOC2_USE_CALLER_LIST;
  ioc->Handle = TV_HANDLE_CONTROL;
  ioc->Route = static_cast<uint16_t>(bus);
  ioc->Lba = TV_Services->BusScanWord[bus - 1];
  ioc->Flags = TV_IOC_READ | (ioc->Flags & TV_IOC_4K);
  ioc->Callback = TV_ReadCommandDone;
  TV_MgmtStart(ioc);
}

void TV_ReadCommandDone(TV_IOC* ioc) { TV_CommandFinish(ioc, ioc->Status); }

// ---- Write command ------------------------------------------------------------------------------

void TV_WriteCommandGotIoc(TV_IOC* ioc);
void TV_WriteCommandWritten(TV_IOC* child);

void TV_WriteCommandGotIoc(TV_IOC* ioc) {
  TV_CommandWork* work = TV_CommandWorkOf(ioc);
  const TV_SglSegment* segment = ioc->pSgSegment ? ioc->pSgSegment : &ioc->SgList;
  const uint32_t index = ioc->SgIndex;
  const TV_SglEntry* entry = index < TV_SGL_ENTRIES ? &segment->Entries[index] : nullptr;
  const uint8_t* block = entry && entry->Address ? reinterpret_cast<const uint8_t*>(entry->Address) + ioc->SgOffset : nullptr;
  const uint32_t held = block && ioc->SgOffset < entry->Length ? entry->Length - ioc->SgOffset : 0;
  uint32_t opcode = 0;
  if (held >= sizeof opcode) TV_Services->OsMemCopy(&opcode, block, TV_Services->CpuMemId, segment->MemId, sizeof opcode);
  // Firmware frames go out whole, as the caller built them.
  const uint32_t bytes =
      opcode == kFirmwareFrame || opcode == kDriveFirmwareFrame ? TV_MGMT_COMMAND_BYTES : TV_CONFIG_COMMAND_BYTES;
  if (held < bytes) {
    TV_FreeIoc(work->Child);
    work->Child = nullptr;
    TV_CommandFinish(ioc, TV_STATUS_EMPTY_REQUEST);
    return;
  }
  TV_Services->OsMemCopy(work->Buffer, block, TV_Services->CpuMemId, segment->MemId, bytes);
  TV_CommandSend(ioc, TV_WriteCommandWritten);
}

void TV_WriteCommandWritten(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_CommandFinish(ioc, TV_CommandChildBack(child));
}

}  // namespace

void TV_ControllerReadCommand(TV_IOC* ioc) { TV_CommandBegin(ioc, TV_ReadCommandGotIoc); }

void TV_ControllerWriteCommand(TV_IOC* ioc) { TV_CommandBegin(ioc, TV_WriteCommandGotIoc); }
