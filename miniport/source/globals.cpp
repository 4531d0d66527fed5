// The process-wide state of the adapter layer, and its load values.
#include <cstring>

#include "hw/ahci.h"
#include "miniport/miniport.h"
#include "miniport_private.h"
#include "tv/array_drivers.h"
#include "tv/events.h"
#include "tv/init.h"
#include "tv/nvme_pools.h"

// Holds the adapter layer's global state and the one routine that puts it back to its load values.
// Those values stand in two places, the initialisers here and TVResetImageGlobals, and the two
// must agree. DriverEntry runs the reset before anything else, then discovery, the core's start
// and the timer work fill the words in. The reset also covers words defined in other sources, such
// as TV_DumpMode, so a new global needs a line there wherever it is defined.
TVDeviceExtension* TV_GlobalDeviceExtension;
TVDumpBarTableLayout* TVDumpBarTable;
uint32_t TV_AdapterFound;
uint32_t TV_NVMeAdapterFound;
uint32_t TV_NVMeAdaptersRefused;
// Loads as 255, not zero, so clearing this state in bulk would not restore it.
uint8_t TV_NVMeAdapterPresent = 255;
uint32_t TV_SataAdapterExpected;
uint32_t TV_SataInitCount;
uint32_t TV_AdapterInitState;
uint32_t TV_AllFoundArmed;
uint32_t TV_AllFoundSuppressed;
uint32_t TV_AllFoundDelay = TV_ALL_FOUND_DELAY_LOAD;
uint32_t TV_PassiveInitRan;
uint32_t TV_SataControllerMatched;
uint32_t TV_SecondVendorSataMatched;
uint32_t TV_AdapterPausePending;
uint32_t TV_AdapterPauseRetry;
uint32_t TV_AdapterRestartPending;
void* TV_NVMeLargePool;
uint32_t TV_NVMeLargePoolSize = TV_NVME_LARGE_POOL_LOAD;
uint32_t TV_NVMeLargePoolPresent;
uint8_t* TV_MappableMemoryStart;
uint8_t* TV_MappableMemoryEnd;
uint32_t TVAdapterRestartPolling;
uint32_t TV_BusRescanPending;
uint32_t TV_BusRescanRetry;
uint32_t TV_RescanRetry;
uint32_t TV_ModelRow;
uint32_t TV_TickEnabled;
uint32_t TV_CoreStartRequested;
uint32_t TV_CoreReady;
uint32_t TV_BusChangeReported;
uint32_t TV_DataMemSize;
uint64_t TV_DataMemBase;
uint64_t TV_CpuMemBase;
uint32_t TV_CoreStartCount;
TVTimerNode* TV_TimerList;
STOR_LOCK_HANDLE TV_InterruptLockHandle;
TV_OsServices TV_OsServicesRecord;
LONGLONG TV_NoGlobalAdapterSince;
uint32_t TV_NoSataControllerLogged;

// Must run before DriverEntry sets TV_DumpMode or reads the firmware variable, since it clears
// both results. Pointers are dropped without being freed.
void TVResetImageGlobals(void) {
  TV_DumpMode = 0;
  // The normal limit; DriverEntry lowers it to 2 for the crash-dump instance right after this
  // reset.
  TV_AhciDumpSlotLimit = 32;
  TV_NVMeNotRaidMode = 0;
  TV_ExpectedAdapterCount = 0;
  TV_ExpectedAdapterCountSet = TV_ExpectedAdapterCountValid = 0;
  TV_NVMeModeOneShot = 0;
  TV_HW_IocContextSize = TV_AdapterIocExtensionSize = 0;

  TV_GlobalDeviceExtension = nullptr;
  TVDumpBarTable = nullptr;  // pool of the previous image, gone with it
  TV_AdapterFound = TV_NVMeAdapterFound = TV_NVMeAdaptersRefused = 0;
  TV_NVMeAdapterPresent = 255;
  TV_SataAdapterExpected = TV_SataInitCount = 0;
  TV_AdapterInitState = 0;
  TV_AllFoundArmed = TV_AllFoundSuppressed = 0;
  TV_AllFoundDelay = TV_ALL_FOUND_DELAY_LOAD;
  TV_PassiveInitRan = 0;
  TV_SataControllerMatched = TV_SecondVendorSataMatched = 0;
  TV_AdapterPausePending = TV_NVMeHotPlugSeen = TV_AdapterPauseRetry = 0;
  TV_AdapterRestartPending = 0;
  TV_NVMeLargePool = nullptr;
  TV_NVMeLargePoolSize = TV_NVME_LARGE_POOL_LOAD;
  TV_NVMeLargePoolPresent = 0;
  // The core's list of the pool's extensions goes with the pool.
  memset(&TVNVMeLargeR5BufferSList, 0, sizeof(TVNVMeLargeR5BufferSList));
  // These four describe the same pool as the list cleared above and must be reset with it, or they
  // would point into memory of the previous image.
  TV_NVMeLargeR5BufferFreeCount = 0;
  TV_NVMeLargeR5BufferBase = nullptr;
  TV_NVMeLargeR5BufferEntries = nullptr;
  TV_NVMeLargeR5BufferCarved = 0;
  TV_MappableMemoryStart = TV_MappableMemoryEnd = nullptr;
  TVAdapterRestartPolling = TV_BusRescanPending = TV_BusRescanRetry = TV_RescanRetry = 0;
  TV_StopCount = TV_CoreStopSent = 0;
  TV_ModelRow = 0;
  TV_TickEnabled = TV_CoreStartRequested = 0;
  // With the report flag clear, the next TVCoreBecameReady that finds a global extension announces
  // a bus change again.
  TV_CoreReady = TV_BusChangeReported = 0;
  TV_DataMemoryReduced = 0;
  TV_DataMemSize = 0;
  TV_DataMemBase = TV_CpuMemBase = 0;
  TV_CoreStarted = TV_CoreStartCount = 0;
  TV_NoGlobalAdapterSince = 0;
  TV_NoSataControllerLogged = 0;
  // Timer nodes lie inside IOC extensions, so an old head would lead into IOCs of the previous
  // image.
  TV_TimerList = nullptr;
  memset(&TV_InterruptLockHandle, 0, sizeof(TV_InterruptLockHandle));
  memset(&TV_OsServicesRecord, 0, sizeof(TV_OsServicesRecord));
  // Stays null until TVMiniportStartCore publishes the filled record.
  TV_Services = nullptr;
  TV_InterruptLock = TV_InterruptLockHooks{};
  TVWithdrawAdapterCalls();
  TVResetIoGlobals();

  // The controller layer and the AHCI driver start from their load values in a fresh image.
  TV_HW_CMN_ResetLayer();
  TV_HW_AHCI_InterruptHold = 0;
  TV_InPassiveInit = 0;
  memset(TV_EventRing, 0, sizeof(TV_EventRing));
  TV_EventRingIndex = 0;
}
