// The cache flush of a drive command on an NVMe drive: a flush IOC to the drive's namespace,
// waited for by polling its completion queues, so that the command can return its status. Drive
// commands run under the adapter's interrupt lock, where no pool can be had: the IOCs come from a
// few records of their own.
#include <cstring>

#include "nvme_private.h"

namespace {

constexpr uint32_t kPollUs = 1000;
constexpr uint32_t kFlushRecords = 8;

// The IOC comes first: the completion finds its record from it.
struct FlushWait {
  TV_IOC Ioc;
  volatile LONG State;  // kFree, kWaiting, kDone, kAbandoned
  uint32_t Status;
};
static_assert(offsetof(FlushWait, Ioc) == 0);
enum : LONG { kFree = 0, kWaiting = 1, kDone = 2, kAbandoned = 3 };

FlushWait gFlushes[kFlushRecords];

FlushWait* TakeRecord(void) {
  for (FlushWait& w : gFlushes)
    if (InterlockedCompareExchange(&w.State, kWaiting, kFree) == kFree) return &w;
  return nullptr;
}

// A waiter that gave up leaves the record to the completion.
void FlushDone(TV_IOC* ioc) {
  auto* wait = reinterpret_cast<FlushWait*>(ioc);
  wait->Status = ioc->Status;
  if (InterlockedCompareExchange(&wait->State, kDone, kWaiting) == kAbandoned) InterlockedExchange(&wait->State, kFree);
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

  FlushWait* wait = TakeRecord();
  if (!wait) return TV_STATUS_BUSY;
  TV_IOC* ioc = &wait->Ioc;
  memset(ioc, 0, sizeof(*ioc));
  ioc->Handle = static_cast<uint16_t>(driveIndex + 1);
  ioc->Flags = TV_IOC_BYTE_LENGTH;  // no data: a Flush
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = FlushDone;
  NVMeCommand command;
  TV_HW_NVMe_BuildRwCommand(ioc, &command);
  if (!TVProcessIo(nvme, &command, ioc, nullptr, 0, 1)) {
    InterlockedExchange(&wait->State, kFree);
    return nvme->Shutdown ? TV_STATUS_OFFLINE : TV_STATUS_BUSY;
  }
  for (uint32_t waited = 0; wait->State == kWaiting && waited < NVME_COMMAND_TIMEOUT_MS * 1000; waited += kPollUs) {
    for (uint32_t q = 1; q <= nvme->CplQueuesCreated && wait->State == kWaiting; q++) {
      BOOLEAN seen = FALSE;
      IoCompletionRoutine(nvme, &seen, q);
    }
    if (wait->State == kWaiting) NVMeStall(kPollUs, nvme->DumpMode);
  }
  if (InterlockedCompareExchange(&wait->State, kAbandoned, kWaiting) == kWaiting) return TV_STATUS_TIMED_OUT;
  const uint32_t status = wait->Status;
  InterlockedExchange(&wait->State, kFree);
  return status;
}
