// The start queue of an AHCI port: IOCs that cannot start now wait in an elevator of two sweep
// lists in ascending LBA order, one being served while the other fills, beside a high-priority
// list for non-queued commands. Also the failing of queued work and of busy slots.
#include <cstring>

#include "ahci_private.h"

namespace {

TV_IOC*& Next(TV_IOC* ioc) { return ioc->pHwListNext; }

// Inserts into a list in ascending LBA order, after IOCs of the same LBA.
void InsertSorted(TV_HW_AHCI_PortStartQueue* q, uint32_t list, TV_IOC* ioc) {
  Next(ioc) = nullptr;
  q->Counts[list]++;
  TV_IOC* prev = nullptr;
  TV_IOC* at = q->Heads[list];
  while (at && at->Lba <= ioc->Lba) prev = at, at = Next(at);
  Next(ioc) = at;
  if (prev)
    Next(prev) = ioc;
  else
    q->Heads[list] = ioc;
  if (!at) q->Tails[list] = ioc;
}

// Unlinks an IOC of a list; returns the IOC that follows it in the sweep (the head after the tail).
TV_IOC* Unlink(TV_HW_AHCI_PortStartQueue* q, uint32_t list, TV_IOC* ioc) {
  TV_IOC* prev = nullptr;
  for (TV_IOC* at = q->Heads[list]; at && at != ioc; at = Next(at)) prev = at;
  TV_IOC* after = Next(ioc);
  if (prev)
    Next(prev) = after;
  else
    q->Heads[list] = after;
  if (q->Tails[list] == ioc) q->Tails[list] = prev;
  q->Counts[list]--;
  Next(ioc) = nullptr;
  return after ? after : q->Heads[list];
}

void Reset(TV_HW_AHCI_PortStartQueue* q) { memset(q, 0, sizeof(*q)); }

// The served list ran empty: the filled one is served from its head; filling moves to the emptied
// list when the new one is long or a switch was marked.
void ServeFilledList(TV_HW_AHCI_PortStartQueue* q) {
  uint32_t emptied = q->Serving;
  q->Serving = q->Filling;
  if (q->Counts[q->Serving] > TV_AHCI_SWEEP_LIMIT || q->SwitchFlag) {
    q->Filling = emptied;
    q->SwitchFlag = 0;
  }
  q->pNextStartIoc = q->Heads[q->Serving];
}

}  // namespace

bool TV_AhciQueueEmpty(const TV_HW_AHCI_PortStartQueue* q) {
  return q->Counts[0] == 0 && q->Counts[1] == 0 && q->Counts[TV_AHCI_QUEUE_HIGH] == 0;
}

void TV_AhciQueuePush(TV_HW_AHCI_PortStartQueue* q, TV_IOC* ioc) {
  if (ioc->Flags & TV_AHCI_IOC_NON_QUEUED) {
    bool wasEmpty = q->Counts[TV_AHCI_QUEUE_HIGH] == 0;
    InsertSorted(q, TV_AHCI_QUEUE_HIGH, ioc);
    if (wasEmpty) q->pHighPriorityNextStartIoc = ioc;
    return;
  }
  if (q->Serving == 0) q->SwitchFlag = 1;
  uint32_t& s = q->Serving;
  uint32_t& f = q->Filling;
  if (f == s) {
    if (q->Counts[f] > TV_AHCI_SWEEP_LIMIT) f = 1 - f;
  } else if (q->Counts[s] == 0 && (q->Counts[f] > TV_AHCI_SWEEP_LIMIT || q->SwitchFlag)) {
    q->SwitchFlag = 0;
    if (q->Counts[f] != 0) {
      uint32_t emptied = s;
      s = f;
      f = emptied;
      q->pNextStartIoc = q->Heads[s];
    }
  }
  bool wasEmpty = q->Counts[f] == 0;
  InsertSorted(q, f, ioc);
  if (f != s) return;
  if (wasEmpty) {
    q->pNextStartIoc = ioc;
  } else if (q->pNextStartIoc && ioc->Lba >= q->LastStartedLba && ioc->Lba < q->pNextStartIoc->Lba) {
    // It lies ahead of the sweep, before the IOC it would have taken next.
    q->pNextStartIoc = ioc;
  }
}

TV_IOC* TV_AhciQueuePop(TV_HW_AHCI_PortStartQueue* q) {
  if (q->Counts[TV_AHCI_QUEUE_HIGH]) {
    TV_IOC* ioc = q->pHighPriorityNextStartIoc ? q->pHighPriorityNextStartIoc : q->Heads[TV_AHCI_QUEUE_HIGH];
    TV_IOC* after = Unlink(q, TV_AHCI_QUEUE_HIGH, ioc);
    q->pHighPriorityNextStartIoc = q->Counts[TV_AHCI_QUEUE_HIGH] ? after : nullptr;
    return ioc;
  }
  uint32_t& s = q->Serving;
  uint32_t& f = q->Filling;
  if (q->Counts[s] == 0 && f != s && q->Counts[f] != 0) ServeFilledList(q);
  if (q->Counts[s] == 0) {
    Reset(q);
    return nullptr;
  }
  TV_IOC* ioc = q->pNextStartIoc ? q->pNextStartIoc : q->Heads[s];
  TV_IOC* after = Unlink(q, s, ioc);
  q->LastStartedLba = ioc->Lba;
  q->pNextStartIoc = q->Counts[s] ? after : nullptr;
  if (q->Counts[s] == 0) {
    if (f != s && q->Counts[f] != 0) {
      ServeFilledList(q);
    } else if (TV_AhciQueueEmpty(q)) {
      uint64_t last = q->LastStartedLba;
      Reset(q);
      q->LastStartedLba = last;
    }
  }
  return ioc;
}

void TV_FlushQueueList(TV_HW_AHCI_PortStartQueue* q) {
  while (TV_IOC* ioc = TV_AhciQueuePop(q)) {
    TV_AHCI_PRINT("TV_FlushQueueList: return IO error, p_ioc = 0x%x\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)));
    ioc->Status = TV_STATUS_UNAVAILABLE;
    TV_HW_CMN_QueueCompletion(ioc, ioc->Callback);
  }
  Reset(q);
}

void TV_HW_AHCI_FlushStartQueue(void* priv, uint32_t port) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || port >= TV_AHCI_PORTS) return;
  TV_FlushQueueList(&p->Queues[port]);
  // What stays pending of the non-queued kind is the one still running, if any.
  TV_HW_AHCI_PortRecord* r = &p->Ports[port];
  r->NonQueuedCount = r->NonQueuedInProgress ? 1 : 0;
}

void TV_FlushCommandQueue(void* priv, uint32_t port, uint32_t mode, uint32_t slotCount) {
  TV_HW_AHCI_ControllerPrivate* p = TV_AhciPrivate(priv);
  if (!p || port >= TV_AHCI_PORTS || !p->pSlotTable[port]) return;
  TV_HW_AHCI_SlotTable* t = p->pSlotTable[port];
  TV_HW_AHCI_PortRecord* r = &p->Ports[port];
  const uint32_t controller = TV_AhciControllerIndex(p);
  if (slotCount > t->Count) slotCount = t->Count;
  for (uint32_t s = 0; s < slotCount; s++) {
    TV_HW_AHCI_Slot* slot = &t->Slots[s];
    if (!(slot->Flags & TV_AHCI_SLOT_BUSY)) continue;
    TV_IOC* ioc = slot->pIoc;
    uint32_t started = slot->StartSecond;
    const uint32_t bit = 1u << s;
    r->IssuedMask &= ~bit;
    p->NcqMask[port] &= ~bit;
    TV_AhciReleaseSlot(p, port, slot);
    if (!ioc) continue;
    TV_AhciCountOff(p, port);
    if (ioc->Flags & TV_AHCI_IOC_NON_QUEUED) {
      r->NonQueuedInProgress = 0;
      if (mode != 1 && r->NonQueuedCount) r->NonQueuedCount--;
    }
    if (mode == 1) {
      TV_AHCI_PRINT("TV_FlushCommandQueue: retry IO, p_ioc = 0x%x, started_time %d\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)), started);
      ioc->Status = TV_STATUS_SUCCESS;
      TV_HW_CMN_QueueCompletion(ioc, TV_HW_CMN_DeviceIO);
    } else {
      TV_AHCI_PRINT("TV_FlushCommandQueue: return IO error, p_ioc = 0x%x, started_time %d\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioc)), started);
      TV_HW_CMN_PostEvent(TV_AHCI_EVENT_WRITE_ERROR, controller, port, 0);
      ioc->Status = TV_STATUS_UNAVAILABLE;
      TV_HW_CMN_QueueCompletion(ioc, ioc->Callback);
    }
  }
}

void TV_AhciStartNext(TV_HW_AHCI_ControllerPrivate* p, uint32_t port) {
  TV_IOC* ioc = TV_AhciQueuePop(&p->Queues[port]);
  if (ioc) TV_HW_CMN_QueueCompletion(ioc, TV_HW_CMN_DeviceIO);
}
