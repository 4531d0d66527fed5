// The tables of management write and read commands and the commands the processor runs itself.
// A row whose handler belongs to another part of array management has no handler yet and answers
// 22 (writes) or 20 (reads) until it is filled.
#include <cstring>

#include "tv/array_management.h"
#include "tv/discovery.h"
#include "tv/entry.h"
#include "tv/error_injection.h"
#include "tv/events.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/sequences.h"
#include "tv/tasks.h"
#include "hw/common.h"

// Maps management command numbers to table rows, and carries out the few commands that need no
// other part of array management. A caller looks a number up and gets a pointer to its row, or
// null. The row says whether the command is answered at once by a small status routine, has a
// reply filled in for it, is refused, or goes to a handler that takes over the IOC. Handlers here
// end a command through Continue or pass it on to a routine that then owns its completion. The
// stored request block outlives the command that set it, until another store or a reset of the
// management state replaces it.
void* TV_StoredRequestBlock;
// Length in bytes of the block above. The two are always changed together here, so a null block
// goes with a length of 0.
uint32_t TV_StoredRequestBytes;

namespace {

// The offset counts bytes from the start of the block, not from its parameters, and the caller
// must keep offset + 4 inside the block. Copying the bytes avoids any demand on alignment.
uint32_t Word(const TV_CONFIG_COMMAND* block, uint32_t offset) {
  uint32_t value;
  memcpy(&value, reinterpret_cast<const uint8_t*>(block) + offset, sizeof value);
  return value;
}

// Acknowledges a command without doing any work; rows 5, 6 and 46 use it.
uint32_t Accepted(const TV_CONFIG_COMMAND*, uint32_t) { return TV_STATUS_SUCCESS; }
uint32_t Refused(const TV_CONFIG_COMMAND*, uint32_t) { return TV_STATUS_COMMAND_REFUSED; }

uint32_t DriveLetter(const TV_CONFIG_COMMAND*, uint32_t) {
  TV_PRINT("TV_CMD_DRIVE_LETTER - ignoring\n");
  return TV_STATUS_SUCCESS;
}

uint32_t DeferredPrintOff(const TV_CONFIG_COMMAND*, uint32_t) {
  TV_DeferredPrintSwitch = 0;
  return TV_STATUS_SUCCESS;
}

uint32_t DeferredPrintOn(const TV_CONFIG_COMMAND*, uint32_t) {
  TV_DeferredPrintSwitch = 1;
  return TV_STATUS_SUCCESS;
}

uint32_t DeferredPrintMark(const TV_CONFIG_COMMAND*, uint32_t) {
  // The count itself runs on, so the mark keeps the value it had when this command arrived.
  TV_DeferredPrintMark = TV_DeferredPrintCount;
  return TV_STATUS_SUCCESS;
}

uint32_t DeferredPrintReset(const TV_CONFIG_COMMAND*, uint32_t) {
  // The chain also clears the switch, so a reset leaves it as the off command does, and it takes
  // the on command to set it again.
  TV_DeferredPrintMark = TV_DeferredPrintCount = TV_DeferredPrintReserved = TV_DeferredPrintSwitch = 0;
  return TV_STATUS_SUCCESS;
}

uint32_t SetControllerStatus(const TV_CONFIG_COMMAND*, uint32_t) {
  TV_SetControllerStatus(3, 0);
  return TV_STATUS_SUCCESS;
}

// Commands 12, 13 and 32: entry index at 32, remaining count at 36, device handle at 40. An entry
// the table does not have names nothing the command knows: 22.
template <uint32_t Table>
uint32_t ArmInjection(const TV_CONFIG_COMMAND* block, uint32_t) {
  // The table is a template argument because a row holds a bare function pointer with no room for
  // an extra value; each of the three rows gets its own instance.
  const uint32_t status = TV_ArmErrorInjection(Table, Word(block, 32), Word(block, 36), Word(block, 40));
  return status == TV_STATUS_SUCCESS ? status : TV_STATUS_UNKNOWN_WRITE_COMMAND;
}

// ---- Handlers of the processor's own ------------------------------------------------------------

void Continue(TV_IOC* command, uint32_t status) {
  // The status must be in place before the IOC is handed over: from then on its callback may run,
  // so a handler returns without touching the command again.
  command->Status = status;
  TV_ScheduleCallback(command);
}

const TV_CONFIG_COMMAND* BlockOf(const TV_IOC* command) {
  // The block is reached through the first scatter-gather entry alone, so that entry must hold an
  // address the CPU can read directly.
  return reinterpret_cast<const TV_CONFIG_COMMAND*>(command->SgList.Entries[0].Address);
}

void Rescan(TV_IOC* command) {
  // Posted before the checks below, so a request that is then answered busy still leaves its
  // event.
  TV_PostEvent(TV_Services->ControllerStatus, TV_EVENT_RESCAN_REQUESTED, 0, 0, 0, 0, 0, 0, 0, 0);
  const bool coreActive = TV_InitDone && !TV_CoreStopped;
  // A rescan starts only with the core running and no other rescan under way. The hot plug flag
  // blocks it only at exactly 1; another nonzero value does not.
  if (!coreActive || TV_RescanActive || TV_RescanInProgress || TV_NVMeHotPlugSeen == 1) {
    Continue(command, TV_STATUS_BUSY);
    return;
  }
  TV_ConfigRescan(command);
}

void Quiesce(TV_IOC* command) { TV_ConfigQuiesce(command); }

void Shutdown(TV_IOC* command) { TV_ConfigShutdown(command); }

void PostEvent(TV_IOC* command) {
  const TV_CONFIG_COMMAND* block = BlockOf(command);
  uint16_t code;
  memcpy(&code, block->Parameters, sizeof code);
  uint32_t a[8];
  // Eight words at offsets 36, 40 and so on up to 64, so the block must be readable through byte
  // 67.
  for (uint32_t i = 0; i < 8; i++) a[i] = Word(block, 36 + 4 * i);
  TV_PostEvent(TV_Services->ControllerStatus, code, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  Continue(command, TV_STATUS_SUCCESS);
}

// The stored block is what the write carried, in the request's own sector size.
void StoreRequestBlock(TV_IOC* command) {
  // The size comes from the parent request, not from the command IOC: 8 sectors make 4096 bytes,
  // or 32768 when the 4K flag is set.
  const uint32_t bytes = command->pParent->SectorCount * ((command->pParent->Flags & TV_IOC_4K) ? 4096u : 512u);
  // The new copy is allocated before the old one is released, so a failed allocation leaves the
  // earlier block and its length as they were.
  void* copy = TV_MALLOC(bytes);
  if (!copy) {
    Continue(command, TV_STATUS_FAILED);
    return;
  }
  TV_Services->OsMemCopy(copy, BlockOf(command), TV_Services->CpuMemId, TV_Services->CpuMemId, bytes);
  if (TV_StoredRequestBlock) TV_FREE(TV_StoredRequestBlock);
  TV_StoredRequestBlock = copy;
  TV_StoredRequestBytes = bytes;
  Continue(command, TV_STATUS_SUCCESS);
}

// Read 4118: the status of the ring entry of the generation's low five bits.
uint32_t WriteStatus(TV_IOC*, const uint8_t* request, uint8_t* reply) {
  uint64_t generation;
  memcpy(&generation, request + 4, sizeof generation);
  // Masking works as a remainder because the entry count is a power of two. With 32 entries,
  // generations 5 and 37 both land on entry 5, so the answer is what was last recorded there.
  const uint32_t status = TV_ConfigWriteStatusRing[generation & (TV_WRITE_STATUS_ENTRIES - 1)].Status;
  memcpy(reply, &status, sizeof status);
  // Success here is the outcome of the read; the status of the write asked about travels in the
  // four reply bytes.
  return TV_STATUS_SUCCESS;
}

// Reads 4105, 4106 and 4114: the listing of one injection table.
template <uint32_t Table>
uint32_t ListInjection(TV_IOC*, const uint8_t*, uint8_t* reply) {
  return TV_ListErrorInjectionTable(Table, TV_ConfigGenerationNumber, reply);
}

constexpr uint16_t kBlockFinish = 148;

// Immediate rows carry their routine in the last field and handler rows theirs in the one before;
// a row with neither leaves both null. The lookup stops at the first match, so a command number
// must appear only once. The table is not const, and callers get a pointer through which a row can
// be changed.
TV_ConfigWriteRow gWriteRows[] = {
    {TV_CMD_WRITE_PART_OF_READ, TV_CONFIG_ROW_REGISTER, 0, nullptr, nullptr},
    {TV_CMD_CREATE_DEVICE, TV_CONFIG_ROW_HANDLER, 113, TV_CreateDevice, nullptr},
    {TV_CMD_DELETE_DEVICE, TV_CONFIG_ROW_PAUSE_DELETE, 115, TV_DeleteDevice, nullptr},
    {TV_CMD_INITIALIZE_DEVICE_LIST, TV_CONFIG_ROW_PAUSE_INITIALIZE, 146, TV_InitializeDeviceList, nullptr},
    {5, TV_CONFIG_ROW_DONE, 0, nullptr, Accepted},
    {6, TV_CONFIG_ROW_DONE, 0, nullptr, Accepted},
    {TV_CMD_MANAGE_DEVICE, TV_CONFIG_ROW_HANDLER, 117, TV_ManageDevice, nullptr},
    {TV_CMD_TRANSFORM_DEVICE, TV_CONFIG_ROW_PAUSE_TRANSFORM, 118, TV_TransformDevice, nullptr},
    {TV_CMD_INJECT_DRIVE_ERROR, TV_CONFIG_ROW_HANDLER, 114, TV_ForwardControllerCommand, nullptr},
    {TV_CMD_DRIVE_LETTER, TV_CONFIG_ROW_DONE, 0, nullptr, DriveLetter},
    {TV_CMD_SET_INJECTION_POINT, TV_CONFIG_ROW_DONE, 0, nullptr, ArmInjection<TV_INJECTION_PLAIN>},
    {TV_CMD_SET_INJECTION_POINT_BBR, TV_CONFIG_ROW_DONE, 0, nullptr, ArmInjection<TV_INJECTION_BBR>},
    {TV_CMD_SPLIT_MIRROR, TV_CONFIG_ROW_HANDLER, 116, TV_SplitDevice, nullptr},
    {TV_CMD_UPDATE_CONFIG, TV_CONFIG_ROW_HANDLER, 119, TV_CommitConfigCommand, nullptr},
    {TV_CMD_RESCAN, TV_CONFIG_ROW_HANDLER, 146, Rescan, nullptr},
    {17, TV_CONFIG_ROW_HANDLER, 140, TV_ExportDevices, nullptr},
    {TV_CMD_QUIESCE, TV_CONFIG_ROW_HANDLER, 141, Quiesce, nullptr},
    {TV_CMD_DEFERRED_PRINT_OFF, TV_CONFIG_ROW_DONE, 0, nullptr, DeferredPrintOff},
    {TV_CMD_DEFERRED_PRINT_ON, TV_CONFIG_ROW_DONE, 0, nullptr, DeferredPrintOn},
    {TV_CMD_DEFERRED_PRINT_MARK, TV_CONFIG_ROW_DONE, 0, nullptr, DeferredPrintMark},
    {TV_CMD_DEFERRED_PRINT_RESET, TV_CONFIG_ROW_DONE, 0, nullptr, DeferredPrintReset},
    {TV_CMD_CHECK_MEMORY, TV_CONFIG_ROW_DONE_REPORT, 0, nullptr, nullptr},
    {TV_CMD_SET_CONTROLLER_STATUS, TV_CONFIG_ROW_DONE, 0, nullptr, SetControllerStatus},
    {TV_CMD_MANAGE_PHYSICAL_DEVICE, TV_CONFIG_ROW_HANDLER, kBlockFinish, TV_ManagePhysicalDevice, nullptr},
    {TV_CMD_CONFIG_SHUTDOWN, TV_CONFIG_ROW_HANDLER, 146, Shutdown, nullptr},
    {TV_CMD_SET_INJECTION_POINT_MEM, TV_CONFIG_ROW_DONE, 0, nullptr, ArmInjection<TV_INJECTION_MEM>},
    {34, TV_CONFIG_ROW_HANDLER, kBlockFinish, TV_ControlDeviceTasks, nullptr},
    {TV_CMD_TRANSFORM_DEVICE_ONLINE, TV_CONFIG_ROW_HANDLER, kBlockFinish, TV_TransformDevice, nullptr},
    {TV_CMD_RESTORE_PREVIOUS_CONFIG, TV_CONFIG_ROW_HANDLER, kBlockFinish, TV_RestorePreviousConfig, nullptr},
    {TV_CMD_UPDATE_CONTROLLER_FIRMWARE, TV_CONFIG_ROW_HANDLER, kBlockFinish, TV_ForwardControllerCommand, nullptr},
    {TV_CMD_POST_EVENT, TV_CONFIG_ROW_HANDLER, kBlockFinish, PostEvent, nullptr},
    {40, TV_CONFIG_ROW_HANDLER, kBlockFinish, TV_SwapDeviceHandles, nullptr},
    {TV_CMD_CHECK_CONTROLLER, TV_CONFIG_ROW_CONTROLLER, 114, TV_ForwardControllerCommand, nullptr},
    {TV_CMD_STORE_REQUEST_BLOCK, TV_CONFIG_ROW_HANDLER, kBlockFinish, StoreRequestBlock, nullptr},
    {TV_CMD_WRITE_PHYSICAL_DEVICE, TV_CONFIG_ROW_HANDLER, kBlockFinish, TV_WritePhysicalDevice, nullptr},
    {45, TV_CONFIG_ROW_DONE, 0, nullptr, Refused},
    {46, TV_CONFIG_ROW_DONE, 0, nullptr, Accepted},
    {TV_CMD_BUZZ_ON, TV_CONFIG_ROW_DONE, 0, nullptr, nullptr},
    {TV_CMD_BUZZ_OFF, TV_CONFIG_ROW_DONE, 0, nullptr, nullptr},
    {TV_CMD_CONTROLLER_COMMAND, TV_CONFIG_ROW_CONTROLLER, 114, TV_ForwardControllerCommand, nullptr},
    {TV_CMD_UPDATE_DRIVE_FIRMWARE, TV_CONFIG_ROW_HANDLER, kBlockFinish, TV_ForwardControllerCommand, nullptr},
};

// Builds a row answered from a reply of a fixed byte count. Leaving out the fill routine makes a
// row with a null one, which stays valid as a table entry.
TV_ConfigReadRow Reply(uint32_t command, uint16_t state, uint32_t bytes, TV_ConfigReplyFill fill = nullptr) {
  return {command, TV_CONFIG_ROW_REPLY, state, 0, bytes, nullptr, fill};
}
TV_ConfigReadRow Handler(uint32_t command, uint16_t state, TV_ConfigHandler handler = nullptr) {
  return {command, TV_CONFIG_ROW_HANDLER, state, 0, 0, handler, nullptr};
}
// The status stored in the row is the whole answer: it has no state, size, handler or fill
// routine.
TV_ConfigReadRow Refusal(uint32_t command, uint32_t status) {
  return {command, TV_CONFIG_ROW_REFUSED, 0, status, 0, nullptr, nullptr};
}

// The rows come from ordinary function calls, so the table may be filled only during static
// initialisation; a lookup from another file's static initialiser could come too early. Some
// commands share a state and a fill routine, such as 4103 and 4104.
TV_ConfigReadRow gReadRows[] = {
    Handler(TV_CMD_GET_CONFIG_INFO, 122, TV_GetConfigInfo),
    Reply(4097, 263, 100, TV_FillSystemStatus),
    Handler(TV_CMD_GET_EVENTS, 125, TV_GetEvents),
    Reply(4099, 263, 100, TV_FillSystemStatus),
    Refusal(TV_CMD_READ_REFUSED_NO_CHANNEL, TV_STATUS_UNKNOWN_CHANNEL),
    Reply(4103, 107, 660, TV_FillStatistics),
    Reply(4104, 107, 660, TV_FillStatistics),
    Reply(4105, 108, TV_INJECTION_TABLE_BYTES, ListInjection<TV_INJECTION_PLAIN>),
    Reply(4106, 109, TV_INJECTION_TABLE_BYTES, ListInjection<TV_INJECTION_BBR>),
    Handler(4107, 123, TV_GetConfigChange),
    Handler(TV_CMD_CONFIG_READ_TRANSFORM, 139, TV_ConfigRead),
    Handler(TV_CMD_CONFIG_READ_CREATE, 145, TV_ConfigRead),
    Reply(4110, 252, 20, TV_FillDeferredPrintCounters),
    Reply(4111, 253, 256, TV_FillFirstDeferredPrint),
    Reply(4112, 261, 4400, TV_FillTunables),
    Reply(4114, 276, TV_INJECTION_TABLE_BYTES, ListInjection<TV_INJECTION_MEM>),
    Handler(TV_CMD_GET_SMARTLOG_DATA, 150, TV_GetSmartLogData),
    Handler(TV_CMD_READ_CONTROLLER_FIRMWARE, 154, TV_ReadControllerFirmware),
    Reply(TV_CMD_GET_WRITE_STATUS, TV_CONFIG_WRITE_STATUS_REPLY, 4, WriteStatus),
    Handler(TV_CMD_READ_USER_DATA, 154, TV_ReadStoredRequestBlock),
    Handler(TV_CMD_READ_PHYSICAL_DEVICE, 154, TV_ReadPhysicalDevice),
    Refusal(TV_CMD_READ_REFUSED, TV_STATUS_COMMAND_REFUSED),
    Handler(4123, 154, TV_GetDebugData),
    Handler(TV_CMD_PHYSICAL_DEVICE_COMMAND_IN, 154, TV_PhysicalDeviceCommand),
    Handler(TV_CMD_PHYSICAL_DEVICE_COMMAND_OUT, 154, TV_PhysicalDeviceCommand),
};

}  // namespace

// Null means the table has no row for the command, which the caller must check. The pointer leads
// into the table itself, so it stays valid and must not be freed.
TV_ConfigWriteRow* TV_ConfigWriteRowOf(int32_t command) {
  for (TV_ConfigWriteRow& row : gWriteRows)
    if (row.Command == command) return &row;
  return nullptr;
}

TV_ConfigReadRow* TV_ConfigReadRowOf(uint32_t command) {
  for (TV_ConfigReadRow& row : gReadRows)
    if (row.Command == command) return &row;
  return nullptr;
}

// Must run only once the heap has been remade: the stored block is dropped without being freed,
// since its old address means nothing to the new heap. The command tables are left alone, so a row
// changed at run time keeps its change.
void TV_ResetManagementState(void) {
  TV_LastConfigGeneration = 0;
  TV_ConfigResumePending = 0;
  TV_RescanResumeWanted = 0;
  TV_ResumeAfterInitialize = 0;
  TV_StoredRequestBlock = nullptr;  // its heap was made afresh
  TV_StoredRequestBytes = 0;
}
