// The cache flush of a drive command on an NVMe drive: a flush IOC to the drive's namespace,
// waited for by polling its completion queues, so that the command can return its status.
#include <cstring>

#include "nvme_private.h"

namespace {

constexpr uint32_t kPollUs = 1000;

// The IOC comes first: the completion finds its wait record from it.
struct FlushWait {
  TV_IOC Ioc;
  void* Extension;
  volatile LONG Done;  // 1 completed, 2 given up by the waiter (the completion frees the record)
  uint32_t Status;
};
static_assert(offsetof(FlushWait, Ioc) == 0);

void FlushDone(TV_IOC* ioc) {
  auto* wait = reinterpret_cast<FlushWait*>(ioc);
  wait->Status = ioc->Status;
  if (InterlockedCompareExchange(&wait->Done, 1, 0) == 2) StorPortFreePool(wait->Extension, wait);
}

}  // namespace

uint32_t TV_HW_NVMe_FlushDrive(uint32_t driveIndex) {
  if (driveIndex >= TV_HW_CMN_PhysicalDriveCount) return TV_STATUS_NO_SUCH_DRIVE;
  TV_HW_PhysicalDrive* entry = &TV_HW_CMN_PhysicalDriveTable[driveIndex];
  TV_HW_CommonCtrlInfo* controller = TV_HW_CMN_ControllerOfEntry(entry);
  if (!controller || controller->Kind != TV_HW_KIND_NVME) return TV_STATUS_NO_SUCH_DRIVE;
  if (controller->State != TV_HW_STATE_ACTIVE || !TV_HW_CMN_NVMePresent(controller, entry)) return TV_STATUS_OFFLINE;
  NVMeDeviceExtension* nvme = controller->pNVMe;
  if (nvme->StartState != NVME_START_READY) return TV_STATUS_OFFLINE;

  void* memory = nullptr;
  if (StorPortAllocatePool(nvme->AdapterExtension, sizeof(FlushWait), NVME_POOL_TAG, &memory) != STOR_STATUS_SUCCESS ||
      !memory)
    return TV_STATUS_NO_MEMORY;
  auto* wait = static_cast<FlushWait*>(memory);
  memset(wait, 0, sizeof(*wait));
  wait->Extension = nvme->AdapterExtension;
  TV_IOC* ioc = &wait->Ioc;
  ioc->Handle = static_cast<uint16_t>(driveIndex + 1);
  ioc->Flags = TV_IOC_BYTE_LENGTH;  // no data: a Flush
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = FlushDone;
  TV_HW_NVMe_Internal_StartIo(nvme, ioc);

  for (uint32_t waited = 0; !wait->Done && waited < NVME_COMMAND_TIMEOUT_MS * 1000; waited += kPollUs) {
    for (uint32_t q = 1; q <= nvme->CplQueuesCreated && !wait->Done; q++) {
      BOOLEAN seen = FALSE;
      IoCompletionRoutine(nvme, &seen, q);
    }
    if (!wait->Done) NVMeStall(kPollUs, nvme->DumpMode);
  }
  if (InterlockedCompareExchange(&wait->Done, 2, 0) == 0) return TV_STATUS_TIMED_OUT;
  const uint32_t status = wait->Status;
  StorPortFreePool(nvme->AdapterExtension, wait);
  return status;
}
