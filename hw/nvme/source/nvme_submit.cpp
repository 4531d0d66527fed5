// Command submission of the NVMe driver: the queue of the current processor, a free command entry,
// the PRP list copied into the entry, the command copied into the ring and the tail doorbell; the
// pending chain of core IOCs per queue whose oldest command older than 5000 ms asks for a reset.
#include <cstring>

#include "nvme_private.h"
#include "tv/logical_device.h"

// Moves commands from core IOCs (TVProcessIo) and driver requests (ProcessIo) into a submission
// ring, and takes their entries back on completion. Both paths run Prepare, NVMeGetCmdEntry,
// CopyList and NVMeIssueCmd in that order, and undo the entry through NVMeCompleteCmdEntry when
// the ring has no room. The command id is the index of the entry in pCmdEntries, which is how a
// completion finds its owner. The queue's flag from NVMeSubFlag guards the ring tail and the
// pending chain of IOCs. A reset is only noted while the flag is held, and is carried out by
// NVMeResetIfWanted after the release.
NVMeCMDEntry* TV_NVMeDumpListTake(NVMeSubQueueInfo* sq);
void TV_NVMeDumpListPut(NVMeSubQueueInfo* sq, NVMeCMDEntry* entry);

namespace {

constexpr uint32_t kDumpPolls = 21;

// An empty chain is never too old. The limit itself counts as too old, so a caller that means
// "older than" passes the limit plus one.
bool CommandTooOld(const TV_IOC* oldest, uint32_t limitMs) {
  return oldest && TV_HW_CMN_StampAge(oldest->HwStartStamp) >= limitMs;
}

// Turns off only the resets asked for by age; a bad command id or an IOC missing from the chain
// still asks for one.
bool ResetChecksOn(void) { return !TV_NVMeRecoveryRunning && !TV_NVMeLegacyInterrupts; }

// IOCs are stamped just before they are appended, so the head is the oldest and the age checks
// need to look at nothing else.
void AppendPending(NVMeSubQueueInfo& sq, TV_IOC* ioc) {
  ioc->pHwPendingNext = nullptr;
  if (sq.pPendingTail)
    sq.pPendingTail->pHwPendingNext = ioc;
  else
    sq.pPendingHead = ioc;
  sq.pPendingTail = ioc;
}

// Commands may complete in any order, so the walk starts at the head and can stop anywhere. False
// means the IOC was not on this queue's chain.
bool UnlinkPending(NVMeSubQueueInfo& sq, TV_IOC* ioc) {
  TV_IOC* previous = nullptr;
  for (TV_IOC* at = sq.pPendingHead; at; previous = at, at = at->pHwPendingNext) {
    if (at != ioc) continue;
    if (previous)
      previous->pHwPendingNext = at->pHwPendingNext;
    else
      sq.pPendingHead = at->pHwPendingNext;
    // When the last IOC leaves, the tail falls back to the one before it, or to null on an empty
    // chain, which is what AppendPending tests.
    if (sq.pPendingTail == at) sq.pPendingTail = previous;
    at->pHwPendingNext = nullptr;
    return true;
  }
  return false;
}

// FreeEntryCount drops only after an entry was really taken; null means none was free or the pop
// failed.
NVMeCMDEntry* PopFree(NVMeDeviceExtension* nvme, NVMeSubQueueInfo& sq) {
  if (nvme->DumpMode) {
    NVMeCMDEntry* entry = TV_NVMeDumpListTake(&sq);
    if (entry) InterlockedDecrement(&sq.FreeEntryCount);
    return entry;
  }
  PSLIST_ENTRY item = nullptr;
  ULONG status = StorPortInterlockedPopEntrySList(nvme->AdapterExtension, &sq.FreeEntries, &item);
  if (status != STOR_STATUS_SUCCESS) {
    NVME_PRINT("InterlockedNVMeCMDEntryPop(): error returned by storPort Pop, error code: %d\n", status);
    return nullptr;
  }
  if (!item) {
    NVME_PRINT("InterlockedNVMeCMDEntryPop(): storPort Pop returned NULL for Slist Entry \n");
    return nullptr;
  }
  InterlockedDecrement(&sq.FreeEntryCount);
  return reinterpret_cast<NVMeCMDEntry*>(item);  // the link is the entry's first field
}

// The queue a selector names for the calling processor: 0 for the admin queue.
bool QueueOfSelector(NVMeDeviceExtension* nvme, uint32_t selector, uint32_t* queue) {
  *queue = 0;
  // Every selector other than 1 ends on queue 0, without a look at the processor map.
  if (selector != 1) return true;
  PROCESSOR_NUMBER number;
  if (!NVMeCurrentProcessor(nvme, &number)) return false;
  uint16_t sq = 0, cq = 0;
  if (NVMeMapCore2Queue(nvme, &number, &sq, &cq) != STOR_STATUS_SUCCESS) return false;
  *queue = sq;
  return true;
}

// The first steps of both submissions: a processor, a controller that takes commands, a queue.
bool Prepare(NVMeDeviceExtension* nvme, uint32_t selector, uint32_t* queue, const char* routine) {
  PROCESSOR_NUMBER number;
  if (!NVMeCurrentProcessor(nvme, &number)) return false;
  // TV_HW_NVMe_Internal_StartIo reads Shutdown again after a refusal, to end the IOC as offline
  // instead of parking it for a retry.
  if (nvme->Shutdown) {
    NVME_PRINT("%s:%d: error - IO happened when shutdown is set for this NVMe controller (HwDeviceExt:0x%X) \n",
               routine, __LINE__, nvme->AdapterExtension);
    return false;
  }
  // Without queue records (start-up failed and freed them) nothing is submitted.
  if (!nvme->pSubQueueInfo || !nvme->pCplQueueInfo) return false;
  return QueueOfSelector(nvme, selector, queue);
}

// Entries of a command's list: the pages after the first; it must fit the slot's list.
bool ListFits(const NVMeDeviceExtension* nvme, uint32_t prpCount) {
  // Two pages fit in PRP1 and PRP2 and need no list. A list of 4096 bytes holds 512 entries, so
  // 513 pages pass and 514 do not.
  return prpCount <= 2 || prpCount - 1 <= nvme->PrpListBytes / 8;
}

// The entry's own list is used because the caller's may be a stack array, gone before the
// controller reads it. Three pages copy two entries, 16 bytes. ListFits must have passed first,
// since nothing here checks the size.
void CopyList(NVMeCommand* command, NVMeCMDEntry* entry, const uint64_t* list, uint32_t prpCount) {
  if (prpCount <= 2) return;
  command->Prp2 = entry->PrpListPhysical;
  memcpy(entry->pPrpList, list, (prpCount - 1) * sizeof(uint64_t));
}

// Crash-dump mode: the completion is polled, one timer period apart.
bool PollDumpCompletion(NVMeDeviceExtension* nvme, uint32_t queue) {
  // The first poll comes without a wait, and a stall follows each poll that finds nothing, so
  // giving up takes 21 timer periods.
  for (uint32_t i = 0; i < kDumpPolls; i++) {
    if (NVMeInterruptHandler(nvme, 0, queue)) return true;
    NVMeStall(nvme->TimerPeriod ? nvme->TimerPeriod : NVME_TIMER_PERIOD_US, 1);
  }
  nvme->ErrorBits |= NVME_FATAL_POLL;
  // The failed state also keeps both submission routines from polling again for later commands.
  nvme->StartState = NVME_START_FAILED;
  NvmeLogError(nvme, NVME_FATAL_POLL);
  return false;
}

// A request without an SRB has nothing to complete; its issuer learns of the failure from the
// return value alone.
void CompleteSrb(NVMeDeviceExtension* nvme, NVMeRequestRecord* request, uint8_t status) {
  if (!request->pSrb) return;
  request->pSrb->SrbStatus = status;
  StorPortNotification(RequestComplete, nvme->AdapterExtension, request->pSrb);
}

}  // namespace

// The queue is stored plus one so that 0 can mean no reset wanted: queue 0 is stored as 1. A later
// call replaces the queue number of an earlier one.
void NVMeWantReset(NVMeDeviceExtension* nvme, uint32_t queue) {
  nvme->ResetRequested = 1;
  InterlockedExchange(&nvme->ResetWanted, static_cast<LONG>(queue + 1));
}

void NVMeResetIfWanted(NVMeDeviceExtension* nvme) {
  // The exchange reads and clears in one step, so of several processors arriving here only one
  // carries out a given request.
  LONG wanted = InterlockedExchange(&nvme->ResetWanted, 0);
  if (wanted) NVMeResetController(nvme, static_cast<uint32_t>(wanted - 1));
}

BOOLEAN InterlockedNVMeCMDEntryPush(NVMeDeviceExtension* nvme, NVMeSubQueueInfo* queue, NVMeCMDEntry* entry,
                                    volatile LONG* freeCount) {
  if (nvme->DumpMode) {
    TV_NVMeDumpListPut(queue, entry);
    InterlockedIncrement(freeCount);
    return TRUE;
  }
  PSLIST_ENTRY previous = nullptr;
  ULONG status = StorPortInterlockedPushEntrySList(nvme->AdapterExtension, &queue->FreeEntries, &entry->FreeLink,
                                                   &previous);
  if (status != STOR_STATUS_SUCCESS) {
    NVME_PRINT("InterlockedNVMeCMDEntryPush(): error returned by storPort Push, error code: %d\n", status);
    return FALSE;
  }
  // Counted only after the push succeeded, so the count does not include an entry that never
  // reached the list.
  InterlockedIncrement(freeCount);
  return TRUE;
}

// With isIoc set, the pending chain changes here, so the caller must hold the queue's flag.
// Success reserves an entry but no ring slot; that is taken in NVMeIssueCmd.
uint32_t NVMeGetCmdEntry(NVMeDeviceExtension* nvme, uint32_t queue, void* owner, NVMeCMDEntry** entry, BOOLEAN isIoc) {
  if (!entry || queue > nvme->SubQueuesCreated || !nvme->pSubQueueInfo) return STOR_STATUS_INVALID_PARAMETER;
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  // One slot always stays empty, so that a full ring differs from an empty one (Tail equal to
  // Head). With 64 entries, Tail 63 and Head 0 give 64 % 64 = 0, which is full. Testing Entries
  // first avoids a division by zero.
  if (sq.Entries == 0 || (sq.Tail + 1u) % sq.Entries == sq.Head) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  NVMeCMDEntry* e = PopFree(nvme, sq);
  if (!e) {
    NVME_PRINT("NVMeGetCmdEntry: <Error> Queue#%d is full!\n", queue);
    return STOR_STATUS_INSUFFICIENT_RESOURCES;
  }
  e->pOwner = owner;
  e->Pending = 1;
  *entry = e;
  if (!isIoc) return STOR_STATUS_SUCCESS;
  auto* ioc = static_cast<TV_IOC*>(owner);
  ioc->HwStartStamp = TV_TimerNowMs;
  // Read before the append: afterwards the head is never null and could be this new IOC itself. An
  // overdue head asks for a reset, yet the new command still gets its entry.
  const bool hadOthers = sq.pPendingHead != nullptr;
  AppendPending(sq, ioc);
  if (hadOthers && ResetChecksOn() && TV_HW_CMN_StampAge(sq.pPendingHead->HwStartStamp) > NVME_COMMAND_TIMEOUT_MS)
    NVMeWantReset(nvme, queue);
  return STOR_STATUS_SUCCESS;
}

// Takes the queue's flag itself, so callers must have released it.
uint32_t NVMeIssueCmd(NVMeDeviceExtension* nvme, uint32_t queue, const NVMeCommand* command) {
  if (queue > nvme->SubQueuesCreated || !nvme->pSubQueueInfo) return STOR_STATUS_INVALID_PARAMETER;
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  volatile LONG* flag = NVMeSubFlag(nvme, queue);
  TV_SpinFlagAcquire(flag);
  const uint16_t next = static_cast<uint16_t>((sq.Tail + 1u) % sq.Entries);
  // The room seen by NVMeGetCmdEntry may be gone by now, since other processors can advance Tail
  // in between; this test under the flag decides.
  if (next == sq.Head) {
    TV_SpinFlagRelease(flag);
    return STOR_STATUS_INSUFFICIENT_RESOURCES;
  }
  // The command must be whole in the ring before the doorbell, because the controller may fetch it
  // as soon as the new tail is written.
  memcpy(sq.pRing + uint32_t{sq.Tail} * sizeof(NVMeCommand), command, sizeof(NVMeCommand));
  sq.CommandsIssued++;
  sq.Tail = next;
  // Written while the flag is held, so that two processors cannot ring their tails in the wrong
  // order.
  NVMeWriteDoorbell(nvme, sq.pSubTDBL, sq.Tail);
  TV_SpinFlagRelease(flag);
  return STOR_STATUS_SUCCESS;
}

// Callers hold the queue's flag. A newHead of -1 leaves Head alone, for taking back a command that
// never reached the ring. The owner is set only when TRUE is returned.
BOOLEAN NVMeCompleteCmdEntry(NVMeDeviceExtension* nvme, uint32_t queue, int32_t newHead, uint16_t commandId,
                             void** owner) {
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  if (newHead >= 0 && newHead < sq.Entries) sq.Head = static_cast<uint16_t>(newHead);
  NVMeCMDEntry* entry = commandId < sq.Entries ? &sq.pCmdEntries[commandId] : nullptr;
  // Pending also catches a second completion of the same id. Setting Head one past Tail makes the
  // ring look full: with 64 entries and Tail 10, Head becomes 11, and both room tests refuse.
  if (!entry || !entry->Pending || !entry->pOwner) {
    // A completion the queue never issued: it takes no more commands until the reset.
    sq.Head = static_cast<uint16_t>((sq.Tail + 1u) % sq.Entries);
    NVMeWantReset(nvme, queue);
    return FALSE;
  }
  if (entry->IsIoc) {
    auto* ioc = static_cast<TV_IOC*>(entry->pOwner);
    if (!UnlinkPending(sq, ioc)) {
      if (!nvme->Shutdown) NVMeWantReset(nvme, queue);
    } else if (ResetChecksOn() && sq.pPendingHead && !nvme->Shutdown &&
               CommandTooOld(sq.pPendingHead, NVME_COMMAND_TIMEOUT_MS + 1)) {
      // The limit plus one makes this the same test as in NVMeGetCmdEntry: a head aged 5000 ms
      // stays, one aged 5001 ms asks for a reset.
      NVMeWantReset(nvme, queue);
    }
  }
  *owner = entry->pOwner;
  // The entry is cleared before the push, because another processor can take it as soon as it is
  // on the free list.
  entry->Pending = 0;
  entry->pOwner = nullptr;
  entry->IsIoc = 0;
  InterlockedNVMeCMDEntryPush(nvme, &sq, entry, &sq.FreeEntryCount);
  return TRUE;
}

// For a caller that holds the entry itself: it neither moves Head nor asks for a reset. It takes
// no flag, so the chain must be guarded by the caller. The unlink needs pOwner and so comes before
// the clearing.
void NVMeReleaseCmdEntry(NVMeDeviceExtension* nvme, uint32_t queue, NVMeCMDEntry* entry) {
  NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[queue];
  if (entry->IsIoc) UnlinkPending(sq, static_cast<TV_IOC*>(entry->pOwner));
  entry->Pending = 0;
  entry->pOwner = nullptr;
  entry->IsIoc = 0;
  InterlockedNVMeCMDEntryPush(nvme, &sq, entry, &sq.FreeEntryCount);
}

// Returns 1 once the command is in the ring, and 0 when it was refused or its dump-mode poll timed
// out. The IOC is not completed here on a refusal; the caller decides whether to park or end it.
uint32_t TVProcessIo(NVMeDeviceExtension* nvme, void* command, TV_IOC* ioc, void* prpList, uint32_t prpCount,
                     uint32_t queueSelector) {
  uint32_t queue;
  if (!command || !Prepare(nvme, queueSelector, &queue, "TVProcessIo")) return 0;
  if (!ListFits(nvme, prpCount)) return 0;
  volatile LONG* flag = NVMeSubFlag(nvme, queue);
  NVMeCMDEntry* entry = nullptr;
  TV_SpinFlagAcquire(flag);
  uint32_t status = NVMeGetCmdEntry(nvme, queue, ioc, &entry, TRUE);
  TV_SpinFlagRelease(flag);
  if (status != STOR_STATUS_SUCCESS) {
    NVMeResetIfWanted(nvme);
    return 0;
  }
  NVMeCommand cmd;
  memcpy(&cmd, command, sizeof(cmd));
  // NVMeGetCmdEntry has already chained the IOC, and completion unlinks it only if this mark is
  // set. It must be set before the issue, as the completion may follow at once.
  entry->IsIoc = 1;
  cmd.CommandId = entry->CommandId;
  CopyList(&cmd, entry, static_cast<const uint64_t*>(prpList), prpCount);
  if (NVMeIssueCmd(nvme, queue, &cmd) != STOR_STATUS_SUCCESS) {
    void* owner = nullptr;
    TV_SpinFlagAcquire(flag);
    NVMeCompleteCmdEntry(nvme, queue, -1, entry->CommandId, &owner);
    TV_SpinFlagRelease(flag);
    NVMeResetIfWanted(nvme);
    return 0;
  }
  // Carries out a reset noted for an overdue command, now that the flag is free and the new
  // command is in the ring.
  NVMeResetIfWanted(nvme);
  if (nvme->DumpMode && queue == 1 && nvme->StartState != NVME_START_FAILED && !PollDumpCompletion(nvme, queue))
    return 0;
  return 1;
}

// On FALSE the request's SRB, if it has one, is already completed: BUSY when there was no entry or
// ring room, ERROR otherwise.
BOOLEAN ProcessIo(NVMeDeviceExtension* nvme, NVMeRequestRecord* request, uint32_t queueSelector) {
  uint32_t queue;
  if (!Prepare(nvme, queueSelector, &queue, "ProcessIo")) {
    CompleteSrb(nvme, request, SRB_STATUS_ERROR);
    return FALSE;
  }
  if (!ListFits(nvme, request->PrpCount)) {
    CompleteSrb(nvme, request, SRB_STATUS_ERROR);
    return FALSE;
  }
  request->pNVMe = nvme;
  // Cleared so that NVMeMapStatusToSrb cannot read the completion of an earlier use of this
  // record.
  request->pCompletion = nullptr;
  NVMeCMDEntry* entry = nullptr;
  // No flag is taken, because a request never joins the pending chain; NVMeIssueCmd repeats the
  // room test under the flag.
  if (NVMeGetCmdEntry(nvme, queue, request, &entry, FALSE) != STOR_STATUS_SUCCESS) {
    CompleteSrb(nvme, request, SRB_STATUS_BUSY);
    return FALSE;
  }
  NVMeCommand cmd = request->Command;
  cmd.CommandId = entry->CommandId;
  CopyList(&cmd, entry, request->PrpEntries, request->PrpCount);
  if (NVMeIssueCmd(nvme, queue, &cmd) != STOR_STATUS_SUCCESS) {
    void* owner = nullptr;
    volatile LONG* flag = NVMeSubFlag(nvme, queue);
    TV_SpinFlagAcquire(flag);
    BOOLEAN released = NVMeCompleteCmdEntry(nvme, queue, -1, entry->CommandId, &owner);
    TV_SpinFlagRelease(flag);
    NVMeResetIfWanted(nvme);
    CompleteSrb(nvme, request, released ? SRB_STATUS_BUSY : SRB_STATUS_ERROR);
    return FALSE;
  }
  // In dump mode, admin commands are polled here only during start-up, before the state is ready
  // or failed.
  if (nvme->DumpMode && queue == 0 && nvme->StartState != NVME_START_READY &&
      nvme->StartState != NVME_START_FAILED && !PollDumpCompletion(nvme, queue)) {
    CompleteSrb(nvme, request, SRB_STATUS_ERROR);
    return FALSE;
  }
  return TRUE;
}

// Splits the buffer at page boundaries. For 10000 bytes starting 3584 into a page, the pieces are
// 512, 4096, 4096 and 1296: PrpCount is 4, and PrpEntries holds the last three addresses.
BOOLEAN NVMePreparePrpBuffer(NVMeDeviceExtension* nvme, NVMeRequestRecord* request, void* buffer, uint32_t length) {
  request->PrpCount = 0;
  request->Command.Prp1 = request->Command.Prp2 = 0;
  if (length == 0) return TRUE;
  if (!buffer) return FALSE;
  auto* at = static_cast<uint8_t*>(buffer);
  uint64_t left = length;
  while (left) {
    uint64_t physical = NVMeGetPhysAddr(nvme, at);
    // On this failure PrpCount and the addresses stay partly filled, so the request must not be
    // issued.
    if (!physical || request->PrpCount >= NVME_MAX_PRP_PAGES) return FALSE;
    const uint64_t inPage = 4096 - (physical & 0xFFF);
    const uint64_t piece = left < inPage ? left : inPage;
    const uint32_t page = request->PrpCount++;
    if (page == 0)
      request->Command.Prp1 = physical;
    else if (page == 1)
      request->Command.Prp2 = physical;
    // The second page goes into both PRP2 and the first list entry, as it is not yet known whether
    // a third page follows.
    if (page >= 1) request->PrpEntries[page - 1] = physical;
    at += piece;
    left -= piece;
  }
  // With a list, PRP2 names the list (set when the command is issued).
  if (request->PrpCount > 2) request->Command.Prp2 = 0;
  return TRUE;
}
