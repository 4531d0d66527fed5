// The core rescan after hardware changes: once the core can take it, a management write with
// command 16 on the control handle goes to the core under a paused adapter; its completion clears
// the change state and resumes the adapter. Two waits keep the request back: the AHCI timer's
// port-change wait after a SATA drive came or went, and the NVMe removal wait, which lets the
// NVMe lists drain and, after the request, lets degraded arrays settle before the flags clear.
#include <cstring>

#include "common_private.h"
#include "tv/array_drivers.h"
#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/os_services.h"
#include "tv/periodic.h"
#include "tv/tasks.h"

uint32_t TV_HW_CMN_RemovalWaitCount;

namespace {

constexpr uint32_t kBlockBytes = 1024;
constexpr uint32_t kWriteFlags = 0x200002u;
constexpr uint32_t kApiMajor = 2, kApiMinor = 1;
constexpr uint32_t kRemovalWaitMs = 1000;
constexpr uint32_t kRemovalWaits = 5;
constexpr uint32_t kDrainWaitMs = 500;

bool BuffersAllowRescan(void) {
  return 2ull * (TV_CacheBufferCount + TV_CleanLru.BufferCount) >= TV_ActiveBuffersLimitLower;
}

bool Due(void) {
  if (TV_HW_CMN_DeviceRemovalPending && !TV_HW_CMN_RemovalRescanArmed) return false;
  if ((TV_HW_CMN_PortDriveRemoved || TV_HW_CMN_PortDriveInserted) && TV_HW_CMN_PortChangeWaitRunning &&
      !TV_HW_CMN_PortChangeWaitDone)
    return false;
  if (TV_HW_CMN_RescanRequestActive || !TV_HW_CMN_HwConfigChanged) return false;
  if (!TV_InitDone || TV_DumpMode || !TV_IocStack || TV_IocStackTop == 0) return false;
  return BuffersAllowRescan();
}

void PauseOwned(void) {
  if (TV_HW_CMN_Adapter.PauseAdapter) TV_HW_CMN_Adapter.PauseAdapter(0);
}

// A degraded redundant array (not a volume, legacy or single-element array) whose rebuild could
// still start: the removal waits for it.
bool Settling(const TV_CoreLogicalDevice* ld) {
  if (!ld || ld->State == TV_LD_OFFLINE || !TV_LdHasFailedElement(ld)) return false;
  if (ld->Level >= TV_LEVEL_VOLUME && ld->Level <= TV_LEVEL_LEGACY) return false;
  if ((ld->Level == TV_LEVEL_STRIPED || ld->Level == TV_LEVEL_MIRRORED) && ld->SpanCount * ld->ElementsPerSpan == 1)
    return false;
  return ld->RedundancyClass != TV_CLASS_NONE;
}

// True when the removal wait goes on: the callback runs again later.
bool RemovalWaitsMore(TV_IOC* ioc) {
  for (uint32_t i = 0; i < TV_HW_CMN_RemovalArraysIdleCount; i++) {
    const TV_CoreLogicalDevice* ld = TV_HW_CMN_RemovalArraysIdle[i];
    if (!ld || (ld->RedundancyClass == TV_CLASS_MIRROR && TV_LdHasFailedElement(ld) && ld->TaskKind == TV_TASK_RESTORE))
      continue;
    if (Settling(ld) && ld->TaskMarker == TV_TASK_RUNNING && TV_HW_CMN_RemovalWaitCount <= 4) {
      TV_HW_CMN_RemovalWaitCount++;
      TV_ScheduleDelay(ioc, kRemovalWaitMs);
      return true;
    }
  }
  uint32_t unrestored = 0;
  for (uint32_t i = 0; i < TV_HW_CMN_RemovalArraysBusyCount; i++) {
    const TV_CoreLogicalDevice* ld = TV_HW_CMN_RemovalArraysBusy[i];
    if (Settling(ld) && ld->TaskKind != TV_TASK_RESTORE) unrestored++;
  }
  if (unrestored && TV_HW_CMN_RemovalWaitCount < kRemovalWaits) {
    TV_HW_CMN_RemovalWaitCount++;
    TV_ScheduleDelay(ioc, kRemovalWaitMs);
    return true;
  }
  return false;
}

void ClearRemoval(void) {
  memset(TV_HW_CMN_RemovalArraysIdle, 0, sizeof(TV_HW_CMN_RemovalArraysIdle));
  memset(TV_HW_CMN_RemovalArraysBusy, 0, sizeof(TV_HW_CMN_RemovalArraysBusy));
  TV_HW_CMN_RemovalArraysIdleCount = TV_HW_CMN_RemovalArraysBusyCount = 0;
  TV_HW_CMN_RemovalWaitCount = 0;
  TV_HW_CMN_RemovalArraysListed = 0;
  TV_HW_CMN_RemovalRescanArmed = 0;
  TV_HW_CMN_DeviceRemovalPending = 0;
}

bool NVMeListsDrained(void) {
  return !TV_HW_CMN_MirrorFanoutDpcList.Head && !pNVMeCallbackQueueHead && !TV_HW_CMN_PolledList.Head;
}

}  // namespace

void TV_HW_CMN_RequestCoreRescan(void) {
  if (!Due()) return;
  PauseOwned();
  auto* block = static_cast<uint8_t*>(TV_MALLOC(kBlockBytes));
  if (!block) return;  // the change stays wanted: the next caller tries again
  memset(block, 0, kBlockBytes);
  const int32_t command = TV_CMD_RESCAN;
  memcpy(block, &command, sizeof command);
  memcpy(block + 24, &kApiMajor, sizeof kApiMajor);
  memcpy(block + 28, &kApiMinor, sizeof kApiMinor);
  TV_IOC* ioc = TV_PopIoc(nullptr);
  TV_InitIoc(ioc);
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Handle = TV_HANDLE_CONTROL;
  ioc->Flags = kWriteFlags;
  ioc->SectorCount = 1;
  ioc->SgList.EntryCount = 1;
  ioc->SgList.MemId = TV_Services ? TV_Services->CpuMemId : 0;
  ioc->SgList.Entries[0].Address = reinterpret_cast<uintptr_t>(block);
  ioc->SgList.Entries[0].Length = kBlockBytes;
  ioc->pSgSegment = &ioc->SgList;
  ioc->pCallArgs = block;
  ioc->Callback = TV_HW_CMN_RescanRequestDone;
  TV_HW_CMN_QueueCompletion(ioc, TV_PerformIo);
  TV_HW_CMN_RescanRequestActive = 1;
  TV_HW_CMN_HwConfigChanged = 0;
}

void TV_HW_CMN_RescanRequestDone(TV_IOC* ioc) {
  // The block goes once, even when the removal wait brings this callback back.
  if (ioc->pCallArgs) {
    TV_FREE(ioc->pCallArgs);
    ioc->pCallArgs = nullptr;
    ioc->SgList.EntryCount = 0;
    // A core busy with another rescan took nothing in: the change is still to be seen.
    if (ioc->Status == TV_STATUS_BUSY) TV_HW_CMN_HwConfigChanged = 1;
  }
  if (TV_HW_CMN_DeviceRemovalPending && TV_HW_CMN_RemovalRescanArmed) {
    if (TV_HW_CMN_RemovalArraysListed && RemovalWaitsMore(ioc)) return;
    TV_FreeIoc(ioc);
    TV_HW_CMN_RescanRequestActive = 0;
    ClearRemoval();
  } else {
    TV_FreeIoc(ioc);
    TV_HW_CMN_RescanRequestActive = 0;
    TV_HW_CMN_PortDriveRemoved = TV_HW_CMN_PortDriveInserted = 0;
    TV_HW_CMN_PortChangeWaitRunning = TV_HW_CMN_PortChangeWaitDone = 0;
  }
  if (!TV_HW_CMN_HwConfigChanged && TV_HW_CMN_Adapter.ResumeAdapter) TV_HW_CMN_Adapter.ResumeAdapter(0);
}

void TV_HW_CMN_PortChangeDone(TV_IOC* ioc) {
  TV_FreeIoc(ioc);
  TV_HW_CMN_PortChangeWaitDone = 1;
  TV_HW_CMN_RequestCoreRescan();
}

void TV_HW_CMN_StartPortChangeWait(void) {
  if (!TV_IocStack || TV_IocStackTop == 0) return;  // the next tick tries again
  TV_IOC* ioc = TV_PopIoc(nullptr);
  TV_InitIoc(ioc);
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->Callback = TV_HW_CMN_PortChangeDone;
  TV_HW_CMN_PortChangeWaitRunning = 1;
  TV_HW_CMN_PortChangeWaitDone = 0;
  TV_ScheduleDelay(ioc, TV_HW_PORT_CHANGE_WAIT_MS);
}

void TV_HW_CMN_NVMeRemovalWait(TV_IOC* ioc) {
  if (!NVMeListsDrained()) {
    // A core timer runs under the interrupt lock, which the NVMe path's steps take themselves:
    // what waits on the lists goes on from the IOC-callback DPC.
    TV_HW_CMN_RunPolledList();
    if (TV_IOC* next = TV_TakeOneCallbackNVMe(nullptr)) TV_HW_CMN_ContinueNVMeIoc(next);
    TV_ScheduleDelay(ioc, kDrainWaitMs);
    return;
  }
  TV_HW_CMN_HwConfigChanged = 1;
  TV_HW_CMN_RemovalRescanArmed = 1;
  TV_FreeIoc(ioc);
  TV_HW_CMN_RequestCoreRescan();
  // Without a SATA controller no timer drains the completion list: the request goes in now.
  TV_HW_CMN_DrainCompletions();
}
