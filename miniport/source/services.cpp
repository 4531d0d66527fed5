// The services record the adapter layer hands the RAID core, its filling and the completion of
// the core's start, and the services behind the slots this layer fills: battery status, memory
// copies, the core's timer list, state notices, events, debug output and the timed trace.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "miniport/miniport.h"
#include "miniport_private.h"
#include "storport/extra.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/parity.h"

// Connects the RAID core to the adapter layer. TVMiniportStartCore fills one services record,
// publishes it and calls TV_Initialize with TVCoreStarted as the completion; on code 0,
// TVCoreBecameReady rebuilds the targets, marks the core ready and lets a parked request go on.
// Most other routines sit behind slots of that record and are called by the core. Many depend on
// the global extension and do nothing, or answer no, while there is none.
char TV_TimedTraceLine[TV_TRACE_LINE_BYTES];

namespace {

// Counter value of the previous trace line; zero means there was none, so the first line shows 0
// microseconds.
LARGE_INTEGER gLastTrace;

// A model number outside the name table gives an empty name instead of a read past its end.
void CopyModelText(char* out) {
  const uint32_t model = TVSupportedControllerTable[TV_ModelRow][TV_COL_MODEL];
  const char* name = model < TV_MODEL_NAMES ? TVControllerModelNames[model] : "";
  memset(out, 0, sizeof(TV_OsServicesRecord.ControllerModel));
  strncpy(out, name, sizeof(TV_OsServicesRecord.ControllerModel));
  // An underscore at index 6 ends the name there: "ABCDEF_X" becomes "ABCDEF".
  if (out[6] == '_') out[6] = 0;
}

// The firmware's one-shot request is the core's to take while Windows has seen no bus change.
uint32_t TakeOneShotBeforeBusChange(void) {
  // Clearing the flag makes the answer 1 at most once per firmware request. After the bus change
  // is reported the answer is 0 and the flag is left as it is.
  if (!TV_NVMeModeOneShot || TV_BusChangeReported) return 0;
  TV_NVMeModeOneShot = 0;
  return 1;
}

// Copies the memory bases and sizes as they are now, so they must be set before the core starts;
// later changes to the globals do not reach the record.
void FillServices(TV_OsServices* s) {
  s->CpuMemId = TV_CPU_MEM_ID;
  s->CpuMemBase = TV_CpuMemBase;
  s->CpuMemSize = TV_CPU_AREA_BYTES;
  s->DataMemId = TV_DATA_MEM_ID;
  s->DataMemBase = TV_DataMemBase;
  s->DataMemSize = TV_DataMemSize;
  s->CacheFlushMode = 0;
  s->FlashMemId = 0, s->FlashMemBase = 0, s->FlashMemSize = 0;
  s->StaticMemId = 0, s->StaticMemBase = 0, s->StaticMemSize = 0;
  s->StackMemId = TV_STACK_MEM_ID;
  s->GlobalMemId = TV_GLOBAL_MEM_ID;
  s->ThirdMemId = TV_THIRD_MEM_ID;
  s->OsGetBatteryStatus = TVMiniportGetBatteryStatus;
  s->EmptySlot = nullptr;
  s->OsSgCopy = TVCopySgListService;
  s->OsSgCompare = TVCompareSgListsService;
  s->OsSgXor = TVXorSgListsService;
  s->OsMemCopy = TVMiniportMemCopy;
  s->OsMemZero = TVMiniportMemZero;
  s->OsStartTimer = TVMiniportStartTimer;
  s->OsNotifyState = TVMiniportNotifyState;
  s->OsPostEvent = TVMiniportPostEvent;
  s->OsDebugPrint = TVMiniportDebugPrint;
  s->BusCount = 1;
  memset(s->OsBusIo, 0, sizeof(s->OsBusIo));
  s->OsBusIo[0] = TV_HW_CMN_DeviceIO;
  TV_SetDriveWriteCacheRoutine = TV_HW_CMN_SetDriveWriteCache;
  TV_DebugDataRoutine = TV_HW_CMN_CollectDebugData;
  memset(s->BusScanWord, 0, sizeof(s->BusScanWord));
  // Each IOC's extension must hold the controller context plus this layer's own part, because
  // TVTimerNodeOf places the timer node right behind the context.
  s->IocOsExtensionSize =
      TV_AdapterIocExtensionSize > TV_MIN_IOC_OS_EXTENSION ? TV_AdapterIocExtensionSize : TV_MIN_IOC_OS_EXTENSION;
  // ControllerId was set by discovery from the primary controller.
}

}  // namespace

// The result of the start arrives through TVCoreStarted; the return value is 1 in every case.
uint32_t TVMiniportStartCore(void) {
  TV_ConfigChannelTableInit(&TV_HW_CMN_ConfigChannels, TV_HW_CMN_ConfigChannelSlots, TV_HW_CMN_CONFIG_CHANNELS);
  TV_HW_CMN_InventoryWord = TV_INVENTORY_WORD;
  TV_TimerList = nullptr;

  TV_OsServices* s = &TV_OsServicesRecord;
  FillServices(s);
  CopyModelText(s->ControllerModel);
  s->StartTimestamp = KeQueryPerformanceCounter(nullptr).u.LowPart;
  s->CorePerformIo = nullptr;
  s->ControllerStatus = 0;
  s->TunableOverrideMask = 0;
  s->InOrderTransfers = 0;
  s->AlignedIoPolicy = 1;
  s->LdSupport = 1;
  s->ConfigChangeLevelLimit = 5;

  TV_CoreStartCount++;
  // The record and the one-shot hook are in place before TV_Initialize, so the core finds them
  // from its first step.
  TV_Services = s;
  TV_TakeOneShotBeforeBusChange = TakeOneShotBeforeBusChange;
  TV_Initialize(s, TVCoreStarted);
  TV_CoreStarted = 1;
  return 1;
}

void TVCoreStarted(uint32_t code) {
  if (code != 0) {
    // A core that did not initialise takes no requests: it is never marked ready.
    TV_MP_PRINT("TVCoreStarted: core initialisation failed with %d\n", code);
    return;
  }
  // The parked request may start directly here, whereas TV_RescanComplete passes false because it
  // runs under the interrupt lock.
  TVCoreBecameReady(true);
}

void TVStartParkedRequest(void) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global || !global->CoreReady || !global->ParkedRequest) return;
  PSCSI_REQUEST_BLOCK parked = static_cast<PSCSI_REQUEST_BLOCK>(global->ParkedRequest);
  // Emptied before the call: clearing it afterwards would wipe a request that start-I/O parked
  // again.
  global->ParkedRequest = nullptr;
  TVMiniportStartIo(global, parked);
}

// The arrays are rebuilt before either ready flag is set, so no request is let through to the old
// targets.
void TVCoreBecameReady(bool startParkedNow) {
  TVInitLogicalArrays();
  TV_CoreReady = 1;
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global) return;
  global->CoreReady = 1;
  if (!TV_BusChangeReported) {
    TV_BusChangeReported = 1;
    StorPortNotification(BusChangeDetected, global, STOR_ALL_PATHS);
  }
  // The dump instance starts the parked request at once, even when the caller asked to wait.
  if (startParkedNow || TV_DumpMode) TVStartParkedRequest();
}

// The write-back cache image, the logs and the configuration copy live in the Data area: the
// backup power is good only while the platform keeps that memory through a power loss. Otherwise
// the answer keeps write-back caching off, so no acknowledged write waits in memory a cut loses.
static bool TVDataAreaPersistent(void) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  return global && TV_DataMemBase && TV_DataMemSize &&
         StorPortMemoryIsPersistent(global, reinterpret_cast<PVOID>(TV_DataMemBase), TV_DataMemSize);
}

// Only batteryOk depends on real state; the other answers are fixed. Output pointers may be null,
// but a given table must have room for TV_BATTERY_TABLE_WORDS words, filled 80, 78, 76 and so on.
uint32_t TVMiniportGetBatteryStatus(uint32_t* batteryOk, uint32_t* secondFlag, uint32_t* third, uint32_t* valueA,
                                    uint32_t* valueB, uint32_t* table) {
  (void)third;
  if (batteryOk) *batteryOk = TVDataAreaPersistent() ? 1 : 0;
  if (secondFlag) *secondFlag = 0;
  if (valueA) *valueA = 4320;
  if (valueB) *valueB = 1440;
  if (table)
    for (uint32_t i = 0; i < TV_BATTERY_TABLE_WORDS; i++) table[i] = 80 - 2 * i;
  return TV_BATTERY_TABLE_WORDS;
}

void TVMiniportMemCopy(void* destination, const void* source, uint16_t, uint16_t, uint32_t length) {
  // memmove allows the two ranges to overlap, and a zero length touches neither pointer.
  if (length) memmove(destination, source, length);
}

void TVMiniportMemZero(void* address, uint16_t, uint32_t length) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  // Whole words are written only when address and length are both multiples of 4: 12 bytes at
  // 0x1000 take three word writes, 10 bytes go to memset.
  if ((at & 3) == 0 && (length & 3) == 0) {
    uint32_t* words = static_cast<uint32_t*>(address);
    for (uint32_t i = 0; i < length / 4; i++) words[i] = 0;
  } else if (length) {
    memset(address, 0, length);
  }
}

// The node shares the IOC's extension with the controller context, so its place depends on
// TV_HW_IocContextSize, which DriverEntry sets. Null means the IOC has no extension.
TVTimerNode* TVTimerNodeOf(TV_IOC* ioc) {
  if (!ioc->pOsExtension) return nullptr;
  return reinterpret_cast<TVTimerNode*>(static_cast<uint8_t*>(ioc->pOsExtension) + TV_HW_IocContextSize);
}

void TVMiniportStartTimer(TV_IOC* ioc) {
  TVTimerNode* node = TVTimerNodeOf(ioc);
  if (!node) {
    // An IOC without an extension has no room for a node: it continues at once.
    TV_MP_PRINT("TVMiniportStartTimer: IOC %p has no timer node\n", ioc);
    ioc->Status = TV_STATUS_SUCCESS;
    TV_ScheduleCallback(ioc);
    return;
  }
  const TV_SgListOpRequest* args = static_cast<const TV_SgListOpRequest*>(ioc->pCallArgs);
  // Without call arguments the delay is 0, and the IOC still goes through the timer list.
  const uint32_t delay = args ? static_cast<uint32_t>(args->TimerDelay) : 0;
  TVTimerListInsert(node, ioc, delay);
}

void TVMiniportNotifyState(uint32_t bits, uint32_t, uint32_t) {
  // Only bit 0x10 matters: 0x12 asks for the rescan, 0x0F does not.
  if ((bits & 0x10) && TV_GlobalDeviceExtension) TVBusRescan();
}

void TVMiniportPostEvent(uint16_t code, const uint32_t* arguments) {
  TV_PendingLedWrite record;
  void* request = AENToCfgWrite(code, arguments, &record);
  if (!record.Row) return;  // the event switches no LED
  // The record lives on this stack, so a queued write needs a heap copy. A missing request or a
  // failed allocation is reported through TV_LED_RequestFailed instead of being queued.
  TV_PendingLedWrite* entry =
      request ? static_cast<TV_PendingLedWrite*>(TV_MALLOC(sizeof(TV_PendingLedWrite))) : nullptr;
  if (!entry) {
    TV_LED_RequestFailed(&record);
    return;
  }
  *entry = record;
  entry->Next = nullptr;
  TV_HW_LedWriteQueue& q = TV_PendingLedWriteQueue;
  // Appending at the tail keeps the writes in event order; an empty queue gets the entry as its
  // head too.
  if (q.Tail)
    static_cast<TV_PendingLedWrite*>(q.Tail)->Next = entry;
  else
    q.Head = entry;
  q.Tail = entry;
}

uint32_t TVMiniportDebugPrint(const char*, ...) { return 1; }

void TVFormatTimedTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LARGE_INTEGER frequency;
  LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
  uint64_t ticks = gLastTrace.QuadPart ? static_cast<uint64_t>(now.QuadPart - gLastTrace.QuadPart) : 0;
  gLastTrace = now;
  // Multiplying before dividing keeps the fraction of a second: 25000 ticks at 10000000 per second
  // give 2500 microseconds.
  uint32_t micros =
      frequency.QuadPart ? static_cast<uint32_t>(ticks * 1000000ull / static_cast<uint64_t>(frequency.QuadPart)) : 0;
  int n = snprintf(TV_TimedTraceLine, sizeof TV_TimedTraceLine, TV_DumpMode ? "%10.0u  HIBERDUMP: " : "%10.0u  ",
                   micros);
  // The message is added only if the prefix fitted, and is cut at the end of the line buffer.
  if (n > 0 && static_cast<size_t>(n) < sizeof TV_TimedTraceLine)
    vsnprintf(TV_TimedTraceLine + n, sizeof TV_TimedTraceLine - n, format, args);
  va_end(args);
}

void TVFormatTimedTraceLevel(uint32_t level, const char* format, ...) {
  if (level > 1) return;
  va_list args;
  va_start(args, format);
  char message[TV_TRACE_LINE_BYTES];
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // Passed as an argument, not as the format, so a percent sign in the finished message is not
  // interpreted again.
  TVFormatTimedTrace("%s", message);
}

// Acquire and release share one handle and both test the global extension, so calls must be
// paired, not nested, and the extension must stay the same in between.
void TVAcquireInterruptLock(void) {
  if (!TV_GlobalDeviceExtension) return;
  StorPortNotification(AcquireSpinLock, TV_GlobalDeviceExtension, InterruptLock, nullptr, &TV_InterruptLockHandle);
}

void TVReleaseInterruptLock(void) {
  if (!TV_GlobalDeviceExtension) return;
  StorPortNotification(ReleaseSpinLock, TV_GlobalDeviceExtension, &TV_InterruptLockHandle);
}
