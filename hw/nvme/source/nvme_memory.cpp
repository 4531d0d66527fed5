// Memory of the NVMe driver: physically contiguous blocks and pool from the port, or in crash-dump
// mode the next bytes of the dump buffer; physical addresses; and the release of everything a
// controller holds.
#include <cstring>

#include "nvme_private.h"

namespace {

constexpr uint32_t kAnyNode = 0x80000000u;

// Crash-dump mode: the next bytes of the 0x50000-byte dump buffer, 16-byte aligned.
void* TakeDumpBuffer(NVMeDeviceExtension* nvme, uint32_t size, uint32_t alignment) {
  // The alignment must be a power of two and applies to the offset, not to the address: from
  // offset 100, an alignment of 16 gives 112 and one of 4096 gives 4096. Blocks are not given back
  // singly; InitializeForDump reclaims them all by rewinding the offset.
  uint32_t at = (nvme->DumpBufferOffset + alignment - 1) & ~(alignment - 1);
  // The offset is checked first so that the subtraction cannot wrap.
  if (!nvme->pDumpBuffer || at > NVME_DUMP_BUFFER_BYTES || size > NVME_DUMP_BUFFER_BYTES - at) {
    NVME_PRINT("Unable to allocate %d bytes at DumpBuffer offset %d.\n", size, nvme->DumpBufferOffset);
    return nullptr;
  }
  nvme->DumpBufferOffset = at + size;
  void* p = nvme->pDumpBuffer + at;
  memset(p, 0, size);
  return p;
}

// The size must be the one the block was allocated with, which is why the queue records keep
// theirs. In crash-dump mode the pointer is only cleared.
void FreeContiguous(NVMeDeviceExtension* nvme, void** block, uint32_t size) {
  if (*block && !nvme->DumpMode) StorPortFreeContiguousMemorySpecifyCache(nvme->AdapterExtension, *block, size, MmCached);
  *block = nullptr;
}

void FreePool(NVMeDeviceExtension* nvme, void** block) {
  if (*block && !nvme->DumpMode) StorPortFreePool(nvme->AdapterExtension, *block);
  *block = nullptr;
}

template <typename T>
void FreePoolOf(NVMeDeviceExtension* nvme, T** block) {
  // A T** cannot be passed as a void**, so the pointer goes through a local and the caller's own
  // is cleared separately.
  void* p = *block;
  FreePool(nvme, &p);
  *block = nullptr;
}

}  // namespace

// Returns zeroed, physically contiguous memory or null. The given node is tried first and any node
// second, so distant memory is preferred to failure. Crash-dump mode ignores the node.
void* NVMeAllocateMem(NVMeDeviceExtension* nvme, uint32_t size, uint32_t node) {
  if (nvme->DumpMode) return TakeDumpBuffer(nvme, size, 4096);
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  high.QuadPart = -1;
  void* p = nullptr;
  ULONG status = StorPortAllocateContiguousMemorySpecifyCacheNode(nvme->AdapterExtension, size, low, high, boundary,
                                                                  MmCached, node, &p);
  if (status != STOR_STATUS_SUCCESS || !p) {
    NVME_PRINT("NVMeAllocateMem: Failure from node=%d, sts=0x%x\n", node, status);
    p = nullptr;
    status = StorPortAllocateContiguousMemorySpecifyCacheNode(nvme->AdapterExtension, size, low, high, boundary,
                                                              MmCached, kAnyNode, &p);
    if (status != STOR_STATUS_SUCCESS || !p) {
      NVME_PRINT("NVMeAllocateMem: Failure from Node 0, sts=0x%x\n", status);
      return nullptr;
    }
  }
  memset(p, 0, size);
  return p;
}

void* NVMeAllocatePool(NVMeDeviceExtension* nvme, uint32_t size) {
  if (nvme->DumpMode) return TakeDumpBuffer(nvme, size, 16);
  void* p = nullptr;
  ULONG status = StorPortAllocatePool(nvme->AdapterExtension, size, NVME_POOL_TAG, &p);
  if (status != STOR_STATUS_SUCCESS || !p) {
    NVME_PRINT("NVMeAllocatePool:<Error> Failure, sts=0x%x\n", status);
    return nullptr;
  }
  memset(p, 0, size);
  return p;
}

// Gives the address of the first byte only and drops the length the port reports, so it holds for
// a whole buffer only if that is contiguous. A result of 0 is logged but still returned.
uint64_t NVMeGetPhysAddr(NVMeDeviceExtension* nvme, void* address) {
  PHYSICAL_ADDRESS pa{};
  if (nvme->DumpMode) {
    pa = MmGetPhysicalAddress(address);
  } else {
    ULONG length = 0;
    pa = StorPortGetPhysicalAddress(nvme->AdapterExtension, nullptr, address, &length);
  }
  if (pa.QuadPart == 0) NVME_PRINT("NVMeGetPhysAddr: <Error> Invalid phys addr.\n");
  return static_cast<uint64_t>(pa.QuadPart);
}

// Copes with a half-finished set-up: null pointers are skipped, and those released here are
// cleared so that a second call does not free them again.
void NVMeFreeBuffers(NVMeDeviceExtension* nvme) {
  NVMeFreeSanitizeLog(nvme);
  void* block = nvme->pDataBuffer;
  FreeContiguous(nvme, &block, NVME_DATA_BUFFER_BYTES);
  nvme->pDataBuffer = nullptr;
  block = nvme->pLunExtension;
  FreeContiguous(nvme, &block, NVME_LUN_AREA_BYTES);
  nvme->pLunExtension = nullptr;
  // The rings hang from the queue records, so they are released before the records. The records
  // come zeroed, so a queue that was not allocated has null pointers here.
  if (nvme->pSubQueueInfo) {
    for (uint32_t q = 0; q <= nvme->ActiveProcessors; q++) {
      NVMeSubQueueInfo& sq = nvme->pSubQueueInfo[q];
      FreeContiguous(nvme, &sq.pRingAllocation, sq.RingAllocationSize);
      FreeContiguous(nvme, &sq.pPrpAllocation, sq.PrpAllocationSize);
    }
  }
  // The learning buffer is reachable only through the start request, so it has to go first.
  if (nvme->pStartRequest && nvme->pStartRequest->pLearningBuffer) FreePool(nvme, &nvme->pStartRequest->pLearningBuffer);
  FreePoolOf(nvme, &nvme->pStartRequest);
  FreePoolOf(nvme, &nvme->pMessageTable);
  FreePoolOf(nvme, &nvme->pProcessorTable);
  FreePoolOf(nvme, &nvme->pNodeTable);
  FreePoolOf(nvme, &nvme->pGroupTable);
  FreePoolOf(nvme, &nvme->pSubQueueInfo);
  FreePoolOf(nvme, &nvme->pCplQueueInfo);
  FreePoolOf(nvme, &nvme->pMessageDpcs);
  // With the counts at 0, loops over the created queues, such as the polling in
  // TV_HW_NVMe_FlushDrive, no longer reach the freed records.
  nvme->SubQueuesCreated = nvme->CplQueuesCreated = 0;
  nvme->IoSubQueuesAllocated = nvme->IoCplQueuesAllocated = 0;
  nvme->IoQueuesAllocated = 0;
}
