// The RAID core's child IOCs on an NVMe drive: the command and PRP list built from the IOC, the
// submission on the current processor's queue, and the pool copies and retry lists of the commands
// that cannot go now (no free entry, a reset pending, a retryable error, a controller reset).
#include <cstring>

#include "nvme_private.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kPrpEntries = NVME_PRP_BUFFER_BYTES / sizeof(uint64_t);

bool IsRawNVMe(const TV_IOC* ioc) {
  return (ioc->Flags & (TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE)) == (TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE);
}

uint64_t TransferBytes(const TV_IOC* ioc) {
  // A Flush moves no data, whatever count the IOC carries.
  if (!IsRawNVMe(ioc) && !(ioc->Flags & (TV_IOC_READ | TV_IOC_WRITE))) return 0;
  if (ioc->Flags & TV_IOC_BYTE_LENGTH) return ioc->SectorCount;
  return static_cast<uint64_t>(ioc->SectorCount) * ((ioc->Flags & TV_IOC_4K) ? 4096 : 512);
}

// Pages a piece of a buffer touches.
uint64_t PagesOf(uint64_t address, uint64_t length) {
  uint64_t pages = length >> 12;
  if ((address & 0xFFF) || (length & 0xFFF)) pages += 1 + (((address & 0xFFF) + (length & 0xFFF) - 1) >> 12);
  return pages;
}

// The pool copies of a parked command: command and PRP list.
bool CopyForPark(NVMeDeviceExtension* nvme, TV_IOC* ioc, const NVMeCommand& command, const uint64_t* list,
                 uint32_t count) {
  void* cmd = nullptr;
  void* prp = nullptr;
  StorPortAllocatePool(nvme->AdapterExtension, sizeof(NVMeCommand), NVME_POOL_TAG, &cmd);
  StorPortAllocatePool(nvme->AdapterExtension, NVME_PRP_BUFFER_BYTES, NVME_POOL_TAG, &prp);
  if (!cmd || !prp) {
    if (cmd) StorPortFreePool(nvme->AdapterExtension, cmd);
    if (prp) StorPortFreePool(nvme->AdapterExtension, prp);
    return false;
  }
  memcpy(cmd, &command, sizeof(command));
  memcpy(prp, list, NVME_PRP_BUFFER_BYTES);
  ioc->pHwCommand = cmd;
  ioc->pHwPrpList = prp;
  ioc->HwPrpCount = count;
  ioc->pHwNVMe = nvme;
  return true;
}

void Fail(TV_IOC* ioc, uint32_t status, uint32_t event) {
  if (event) TV_HW_CMN_PostDriveEvent(event, ioc);
  ioc->Status = status;
  NVMeCompleteIoc(ioc);
}

// The command and PRPs of an IOC; false when its buffer cannot be described or the slot's list
// would not hold it.
bool Build(NVMeDeviceExtension* nvme, TV_IOC* ioc, NVMeCommand* command, uint64_t* list, uint32_t* count) {
  TV_HW_NVMe_BuildRwCommand(ioc, command);
  if (IsRawNVMe(ioc) && !ioc->pHwCommandBlock) return false;
  if (!TV_HW_NVMe_BuildPrpList(ioc, list, command, count)) return false;
  return *count <= 2 || *count - 1 <= nvme->PrpListBytes / 8;
}

// Parks an IOC whose command goes again later: retry list A (after a reset) or B (retryable error).
// A completion polled above dispatch level (a drive command's flush) has no pool for the copies:
// the error is final there.
void Park(NVMeDeviceExtension* nvme, TV_IOC* ioc, uint32_t event, void (*queue)(TV_IOC*), uint64_t failedAt) {
  TV_HW_NVMe_SetDataErrorAt(ioc, failedAt);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
    NVMeCompleteIoc(ioc);
    return;
  }
  TV_HW_CMN_PostDriveEvent(event, ioc);
  NVMeCommand command;
  uint64_t list[kPrpEntries];
  uint32_t count = 0;
  if (!Build(nvme, ioc, &command, list, &count)) {
    NVMeCompleteIoc(ioc);
    return;
  }
  if (!CopyForPark(nvme, ioc, command, list, count)) {
    Fail(ioc, ioc->Status, 1169);
    return;
  }
  queue(ioc);
}

// A command that has to wait is parked with pool copies, and pool memory is not to be had above
// dispatch level (a start under the interrupt lock, as from the done-list DPC): such a start goes
// again from the start DPC, which runs outside the lock. The crash-dump instance has no DPCs.
bool StartLater(NVMeDeviceExtension* nvme, TV_IOC* ioc) {
  if (TV_DumpMode || KeGetCurrentIrql() <= DISPATCH_LEVEL) return false;
  TV_HW_CMN_QueueNVMeStart(nvme, ioc);
  return true;
}

}  // namespace

TV_HW_PhysicalDrive* NVMeEntryOfIoc(const TV_IOC* ioc) {
  uint32_t index = TV_HW_CMN_DriveIndex(ioc->Handle);
  return index < TV_HW_MAX_DRIVES ? &TV_HW_CMN_PhysicalDriveTable[index] : nullptr;
}

void TV_HW_NVMe_BuildRwCommand(TV_IOC* ioc, NVMeCommand* command) {
  memset(command, 0, sizeof(*command));
  if (IsRawNVMe(ioc)) {
    if (ioc->pHwCommandBlock) memcpy(command, ioc->pHwCommandBlock, sizeof(*command));
    return;
  }
  const bool read = (ioc->Flags & TV_IOC_READ) != 0, write = (ioc->Flags & TV_IOC_WRITE) != 0;
  command->Opcode = read ? NVME_IO_READ : write ? NVME_IO_WRITE : NVME_IO_FLUSH;
  const TV_HW_PhysicalDrive* entry = NVMeEntryOfIoc(ioc);
  command->Nsid = entry && entry->Device ? entry->Device->NamespaceId : 0;
  if (!read && !write) return;
  command->Cdw10 = static_cast<uint32_t>(ioc->Lba);
  command->Cdw11 = static_cast<uint32_t>(ioc->Lba >> 32);
  command->Cdw12 = (ioc->SectorCount - 1) & 0xFFFFu;
}

BOOLEAN TV_HW_NVMe_BuildPrpList(TV_IOC* ioc, uint64_t* prpList, NVMeCommand* command, uint32_t* count) {
  *count = 0;
  command->Prp1 = command->Prp2 = 0;
  uint64_t left = TransferBytes(ioc);
  if (left == 0) return TRUE;
  TV_SglSegment* seg = ioc->pSgSegment;
  uint32_t index = ioc->SgIndex, offset = ioc->SgOffset;
  bool first = true;
  while (left) {
    while (seg && index >= seg->EntryCount) seg = seg->pNext, index = 0;
    if (!seg || index >= TV_SGL_ENTRIES) return FALSE;
    const TV_SglEntry& e = seg->Entries[index];
    uint64_t piece = offset < e.Length ? e.Length - offset : 0;
    if (piece > left) piece = left;
    if (piece == 0 || e.Address == 0) return FALSE;
    auto* va = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.Address + offset));
    uint64_t done = 0;
    while (done < piece) {
      ULONG mapped = 0;
      const uint32_t want = static_cast<uint32_t>(piece - done > 0xFFFFF000u ? 0xFFFFF000u : piece - done);
      PHYSICAL_ADDRESS pa = TV_HW_CMN_GetPhysicalAddress(nullptr, ioc, va + done, &mapped, 0, want);
      uint64_t run = mapped < want ? mapped : want;
      if (TV_DumpMode) {
        const uint64_t toPageEnd = kPage - (static_cast<uint64_t>(pa.QuadPart) & 0xFFF);
        if (run > toPageEnd) run = toPageEnd;
      }
      if (pa.QuadPart == 0 || run == 0) return FALSE;
      uint64_t address = static_cast<uint64_t>(pa.QuadPart);
      // Only the first page of a transfer may start inside a page, and only the last may end
      // inside one: anything else PRPs cannot describe.
      if ((!first && (address & 0xFFF)) || (run < left - done && ((address + run) & 0xFFF))) return FALSE;
      const uint64_t pages = PagesOf(address, run);
      for (uint64_t p = 0; p < pages; p++) {
        const uint32_t page = ++*count;
        if (page > NVME_MAX_PRP_PAGES) return FALSE;
        if (page == 1) {
          command->Prp1 = address;
        } else if (page == 2) {
          command->Prp2 = address;
        } else {
          if (page == 3) {
            prpList[0] = command->Prp2;
            command->Prp2 = 0;
          }
          prpList[page - 2] = address;
        }
        // The first page runs to the next page boundary, the others are whole pages.
        address = first ? (address & ~uint64_t{0xFFF}) + kPage : address + kPage;
        first = false;
      }
      done += run;
    }
    left -= piece;
    offset += static_cast<uint32_t>(piece);
    if (offset >= e.Length) index++, offset = 0;
  }
  return TRUE;
}

uint32_t TV_HW_NVMe_Internal_StartIo(NVMeDeviceExtension* nvme, TV_IOC* ioc) {
  ioc->Status = TV_STATUS_SUCCESS;
  const uint32_t selector = IsRawNVMe(ioc) ? ioc->HwQueueSelector : 1;
  NVMeCommand command;
  uint64_t list[kPrpEntries];
  uint32_t count = 0;
  if (!Build(nvme, ioc, &command, list, &count)) {
    Fail(ioc, TV_STATUS_UNAVAILABLE, 1167);
    return 0;
  }
  ioc->HwQueueSelector = static_cast<uint8_t>(selector);
  if (nvme->ResetPending) {
    if (StartLater(nvme, ioc)) return 0;
    if (!CopyForPark(nvme, ioc, command, list, count)) {
      Fail(ioc, TV_STATUS_UNAVAILABLE, 1167);
      return 0;
    }
    TV_HW_CMN_QueueRetryC(ioc);
    return 0;
  }
  if (TVProcessIo(nvme, &command, ioc, list, count, selector)) return 1;
  if (nvme->Shutdown) {
    ioc->Status = TV_STATUS_OFFLINE;
    if (TV_HW_CMN_IsTopIoc(ioc) || TV_HW_CMN_IsNVMePathIoc(ioc) || TV_DumpMode) {
      TV_HW_CMN_QueuePolled(ioc);
    } else {
      TV_HW_CMN_QueueDone(ioc, ioc->Callback);
      TV_HW_CMN_IssueAdapterDpc(TV_HW_CMN_Adapter.IssueDoneListDpc);
    }
    return 0;
  }
  if (StartLater(nvme, ioc)) return 0;
  if (!CopyForPark(nvme, ioc, command, list, count)) {
    Fail(ioc, TV_STATUS_UNAVAILABLE, 1167);
    return 0;
  }
  TV_HW_CMN_QueueRetryC(ioc);
  return 0;
}

void TV_HW_NVMe_ParkRetryable(NVMeDeviceExtension* nvme, TV_IOC* ioc, uint64_t failedAt) {
  Park(nvme, ioc, 1168, TV_HW_CMN_QueueRetryB, failedAt);
}

void TV_HW_NVMe_ParkForReissue(NVMeDeviceExtension* nvme, TV_IOC* ioc) {
  Park(nvme, ioc, 1170, TV_HW_CMN_QueueRetryA, NVME_NO_LBA);
}

void TV_HW_NVMe_ParkChainForReissue(NVMeDeviceExtension* nvme, TV_IOC* chain) {
  while (chain) {
    TV_IOC* next = chain->pHwPendingNext;
    chain->pHwPendingNext = nullptr;
    TV_HW_NVMe_ParkForReissue(nvme, chain);
    chain = next;
  }
}
