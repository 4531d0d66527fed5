// TV_Initialize brings the core up once per start of the driver: it plans and places the memory
// areas, builds the heaps, the IOC pools, the configuration memory and the cache, writes its request
// entry into the services record and starts the configuration init sequence on a fresh IOC. The
// completion is called exactly once: 0 when the init sequence has finished, else the error.
//
// Steps, in order: reset, keep the services, plan, place, heaps, event log, IOC pool, NVMe IOC
// pool, logging area, configuration memory, cache, NVMe data, request entry and overrides, init
// sequence.
#include <cstring>

#include "tv/cache.h"
#include "tv/config_store.h"
#include "tv/tasks.h"
#include "tv/drivers.h"
#include "tv/element_errors.h"
#include "tv/entry.h"
#include "tv/events.h"
#include "tv/init.h"
#include "tv/direct_io.h"
#include "tv/nvme_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/management.h"
#include "tv/metadata.h"
#include "tv/model.h"
#include "tv/sequences.h"
#include "tv/write_lock.h"
#include "tv_private.h"

// Brings the core up and takes it down again. Until the heaps exist, an error goes straight to the
// completion; afterwards TV_FailInit stores the code in TV_InitError and TV_InitFailed releases
// the model before reporting it. TV_InitProgress gathers a bit per finished step, and its malloc
// bit decides whether that release runs. The last step may finish later: TV_ConfigInit gets an IOC
// whose callback is TV_InitDoneCallback, and the closing loop runs the callbacks that are ready.
TV_OsServices* TV_Services;
uint32_t TV_DumpMode;
uint16_t TV_CoreMemId;
uint32_t TV_InitProgress;
TV_DeviceKey TV_CoreDeviceKey;

static TV_InitCompletion TV_InitCompletionRoutine;
// Carries the code from TV_FailInit to TV_InitFailed, which takes no argument.
static uint32_t TV_InitError;

static void TV_CompleteInit(uint32_t code) {
  // Copied and cleared before the call, so a second arrival finds null and does nothing, and a
  // completion that starts TV_Initialize again does not have its new pointer wiped afterwards.
  TV_InitCompletion completion = TV_InitCompletionRoutine;
  TV_InitCompletionRoutine = nullptr;  // called once, then forgotten
  if (completion) completion(code);
}

// The assignments and memsets drop addresses left from an earlier start without freeing them.
// TV_Initialize runs this before it stores anything, so values set later are not lost.
static void TV_ResetCoreState(void) {
  TV_ResetIocState();
  TV_ResetCacheLists();
  TV_ResetNVMePools();
  TV_ResetNVMeIoState();
  TV_ResetDirectIoState();
  TV_ResetRequestPath();
  TV_ResetTunables();
  TV_ResetDriverTable();
  TV_ResetConfigModel();
  TV_ResetConfigWriteLock();
  TV_ResetUserMessages();
  TV_ResetDriveErrors();
  memset(TV_MemoryAreas, 0, sizeof(TV_MemoryAreas));
  memset(&TV_Plan, 0, sizeof(TV_Plan));
  memset(&TV_MallocPool, 0, sizeof(TV_MallocPool));
  memset(&TV_MallocPoolNVMe, 0, sizeof(TV_MallocPoolNVMe));
  TV_InitProgress = 0;
  TV_InitError = 0;
  TV_ConfigurationArea = nullptr;
  TV_NvConfigValid = 0;
  TV_NvCommittedChecksum = TV_NvLastOnlineGeneration = 0;
  TV_NvPacketSize = 0;
  TV_ConfigGenerationNumber = 0;
  // Static storage, so the slots outlive this call; the same array is handed over at every start.
  static TV_CONFIG_CHANNEL_SLOT coreChannelSlots[TV_CONFIG_CHANNEL_SLOTS];
  TV_ConfigChannelTableInit(&TV_ConfigChannels, coreChannelSlots, TV_CONFIG_CHANNEL_SLOTS);
  TV_ConfigWriteStatusReset();
  TV_ResetManagementState();
  TV_ResetArrayScan();
}

// Id indexes TV_MemoryAreas; Name serves the trace.
struct TV_AreaPlacement {
  uint32_t Id;
  const char* Name;
};

// Placement order of the areas within their regions.
static const TV_AreaPlacement TV_PlacementOrder[] = {
    {TV_MEMCID_LOGGING, "TV_MEMCID_LOGGING"},
    {TV_MEMCID_USER_MESSAGE, "TV_MEMCID_USER_MESSAGE"},
    {TV_MEMCID_DATA, "TV_MEMCID_DATA"},
    {TV_MEMCID_DATA_NVMe, "TV_MEMCID_DATA_NVME"},
    {TV_MEMCID_CONFIGURATION, "TV_MEMCID_CONFIGURATION"},
    {TV_MEMCID_IOC_POOL, "TV_MEMCID_IOC_POOL"},
    {TV_MEMCID_IOC_POOL_NVMe, "TV_MEMCID_IOC_POOL_NVMe"},
    {TV_MEMCID_CACHE_TAG, "TV_MEMCID_CACHE_TAG"},
    {TV_MEMCID_DATA_PTR_NVMe, "TV_MEMCID_DATA_PTR_NVMe"},
    {TV_MEMCID_MALLOC_POOL, "TV_MEMCID_MALLOC_POOL"},
    {TV_MEMCID_MALLOC_POOL_NVMe, "TV_MEMCID_MALLOC_POOL_NVMe"},
};

// Passes one shared bases record by address for all areas, so the order of the table is the order
// of placement. The first nonzero result stops the loop and is returned.
static uint32_t TV_PlaceAreas(const TV_OsServices* services) {
  TV_MemoryBases bases = {services->CpuMemBase, services->DataMemBase, services->StaticMemBase,
                          services->FlashMemBase};
  for (const TV_AreaPlacement& placement : TV_PlacementOrder) {
    TV_PRINT("%s:%d calling TV_InitUpdateAddress %s\n", "TV_Initialize", __LINE__, placement.Name);
    uint32_t r = TV_InitUpdateAddress(&TV_MemoryAreas[placement.Id], &bases);
    if (r) return r;
  }
  return 0;
}

// Failure exit once the heaps are up. The code has to be stored first, because TV_InitFailed hands
// TV_InitError to the completion.
static void TV_FailInit(uint32_t code) {
  TV_InitError = code;
  TV_InitFailed();
}

// The outcome arrives through the completion, which can run before this function returns, so the
// caller must have its own state ready before calling.
void TV_Initialize(TV_OsServices* services, TV_InitCompletion completion) {
  TV_ResetCoreState();

  TV_Services = services;
  TV_InitCompletionRoutine = completion;
  TV_SetControllerStatus(1, 1);

  TV_CoreMemId = services->CpuMemId;
  memset(&TV_CoreDeviceKey, 0, sizeof(TV_CoreDeviceKey));
  TV_CoreDeviceKey.DeviceId = services->ControllerId;
  TV_CoreDeviceKey.DeviceHandle = TV_HANDLE_CONTROL;
  // Changes the driver's own services record, and does so before the layout is computed from that
  // record.
  if (services->ControllerId == 0) services->LdSupport = 0;

  // Passed by address: after planning it holds the unused remainder that the next trace prints,
  // while the full sizes stay in the services record.
  TV_MemorySizes sizes = {services->CpuMemSize, services->DataMemSize, services->StaticMemSize,
                          services->FlashMemSize};
  uint32_t r = TV_InitComputeMemoryLayout(services, &sizes);
  if (r) {
    // No heap exists yet, so there is no model to release and the completion is called directly.
    TV_CompleteInit(r);
    return;
  }
  TV_PRINT("Unused memory space - Flash:%d, Static:%d, Data:%d, CPU:%d\n", sizes.Flash, sizes.Static, sizes.Data,
           sizes.Cpu);

  // The adapter layer's extension sits directly behind each IOC, so one record covers both. Must
  // be set before TV_InitIOCPoolMemory, which derives its stride from it.
  TV_IocSize = static_cast<uint32_t>(sizeof(TV_IOC)) + services->IocOsExtensionSize;
  if ((r = TV_PlaceAreas(services))) {
    TV_CompleteInit(r);
    return;
  }

  TV_MemoryArea* areas = TV_MemoryAreas;
  TV_PRINT("%s:%d calling TV_InitMallocPoolMemory TV_MEMCID_MALLOC_POOL\n", "TV_Initialize", __LINE__);
  TV_InitMallocPool(&TV_MallocPool, areas[TV_MEMCID_MALLOC_POOL].Address, areas[TV_MEMCID_MALLOC_POOL].Size);
  TV_PRINT("%s:%d calling TV_InitMallocPoolMemoryNVMe TV_MEMCID_MALLOC_POOL_NVMe\n", "TV_Initialize", __LINE__);
  TV_InitMallocPool(&TV_MallocPoolNVMe, areas[TV_MEMCID_MALLOC_POOL_NVMe].Address,
                    areas[TV_MEMCID_MALLOC_POOL_NVMe].Size);
  // From this bit on, TV_InitFailed runs TV_FreeCoreMemory, so later errors leave through
  // TV_FailInit instead of calling the completion directly.
  TV_InitProgress |= TV_INIT_PROGRESS_MALLOC;

  TV_MemoryArea* messages = &areas[TV_MEMCID_USER_MESSAGE];
  TV_PRINT("%s:%d calling TV_InitUserMessageMemory TV_MEMCID_USER_MESSAGE\n", "TV_Initialize", __LINE__);
  TV_InitUserMessageMemory(services->GlobalMemId, messages->Address, messages->MemId,
                           messages->Kind == TV_MEMKIND_CPU, messages->Size);
  TV_ReplayEventRing();

  TV_PRINT("%s:%d calling TV_InitIOCPoolMemory TV_MEMCID_IOC_POOL\n", "TV_Initialize", __LINE__);
  // Has to come before the TV_PopIoc that starts the init sequence.
  TV_InitIOCPoolMemory(&areas[TV_MEMCID_IOC_POOL]);
  TV_InitProgress |= TV_INIT_PROGRESS_IOC_POOL;
  TV_PRINT("%s:%d calling TV_InitIOCPoolMemoryNVMe TV_MEMCID_IOC_POOL_NVMe\n", "TV_Initialize", __LINE__);
  TV_InitIOCPoolMemoryNVMe(&areas[TV_MEMCID_IOC_POOL_NVMe]);
  TV_InitProgress |= TV_INIT_PROGRESS_IOC_POOL_NVME;

  TV_PRINT("%s:%d calling TV_InitLoggingMemory TV_MEMCID_LOGGING\n", "TV_Initialize", __LINE__);
  if ((r = TV_InitLoggingMemory(&areas[TV_MEMCID_LOGGING]))) {
    TV_FailInit(r);
    return;
  }
  TV_InitProgress |= TV_INIT_PROGRESS_LOGGING;

  TV_PRINT("%s:%d calling TV_InitConfigurationMemory TV_MEMCID_CONFIGURATION\n", "TV_Initialize", __LINE__);
  TV_InitConfigurationMemory(&areas[TV_MEMCID_CONFIGURATION]);
  TV_InitProgress |= TV_INIT_PROGRESS_CONFIGURATION;

  TV_PRINT("%s:%d calling TV_InitDataAndCacheMemory TV_MEMCID_DATA & TV_MEMCID_CACHE_TAG\n", "TV_Initialize",
           __LINE__);
  if ((r = TV_InitDataAndCacheMemory(&areas[TV_MEMCID_DATA], &areas[TV_MEMCID_CACHE_TAG]))) {
    TV_FailInit(r);
    return;
  }
  TV_InitProgress |= TV_INIT_PROGRESS_CACHE;

  TV_PRINT("%s:%d calling TV_InitDataMemoryNVMe TV_MEMCID_DATA_NVMe & TV_MEMCID_DATA_PTR_NVMe\n", "TV_Initialize",
           __LINE__);
  TV_InitDataMemoryNVMe(&areas[TV_MEMCID_DATA_NVMe], &areas[TV_MEMCID_DATA_PTR_NVMe]);
  TV_InitProgress |= TV_INIT_PROGRESS_NVME_DATA;

  // Gives the adapter layer its way into the core, so it is written after the pools, the
  // configuration memory and the cache are set up.
  services->CorePerformIo = TV_PerformIo;
  TV_ApplySettingOverrides(services);

  TV_ResetRequestPath();
  TV_RestartDone = 1;
  TV_ResetDriverTable();
  // Popped without waiting, and TV_PopIoc does not test for an empty stack. The area must
  // therefore yield more IOCs than the drive-error IOC and the large-IO reserve have already
  // taken.
  TV_IOC* ioc = TV_PopIoc(nullptr);
  ioc->Callback = TV_InitDoneCallback;
  ioc->State = 1;
  services->LdSummaryList = nullptr;
  TV_PRINT("CpuMemory.SizeInBytes:0x%08x\n", services->CpuMemSize);
  TV_PRINT("DataMemory.SizeInBytes:0x%08x\n", services->DataMemSize);
  TV_PRINT("calling configInit\n");
  TV_ConfigInit(ioc);
  // Drains the queue on the caller's thread, including callbacks queued by the callbacks
  // themselves. The counter is raised around each one, so code it reaches can tell that a drain is
  // running. If the init sequence is still waiting when the queue runs empty, TV_InitDoneCallback
  // comes later.
  while (pCallbackReadyQueueHead) {
    TV_CallbackQueueRunning++;
    TV_RunOneCallback();
    TV_CallbackQueueRunning--;
  }
}

// The IOC is back in the pool and the controller status has moved on before the completion runs,
// so requests the driver starts from there find both settled.
void TV_InitDoneCallback(TV_IOC* ioc) {
  TV_FreeIoc(ioc);
  TV_SetControllerStatus(1, 2);
  TV_CompleteInit(0);
}

// The completion comes last, after the release and the final status. TV_InitError must hold a
// nonzero code by then, since 0 would tell the driver that the start succeeded.
void TV_InitFailed(void) {
  TV_SetControllerStatus(1, 4);
  if (TV_InitProgress & TV_INIT_PROGRESS_MALLOC) TV_FreeCoreMemory();
  TV_SetControllerStatus(1, 0);
  TV_CompleteInit(TV_InitError);
}

// Releases the model: the disk records, every array with its transform partner (and their
// bitmaps and task regions), the configuration's own disk records and the summary list.
uint32_t TV_FreeCoreMemory(void) {
  TV_PhysicalDeviceListHead* lists[] = {&TV_PhysicalDeviceList, &TV_RescanPhysicalDeviceList};
  for (TV_PhysicalDeviceListHead* list : lists) {
    uint32_t n = 0;
    // The count bounds the walk as well as the null link, so a chain that loops back still ends: a
    // Count of 3 frees at most three records.
    for (TV_CorePhysicalDevice* disk = list->pHead; disk && n < list->Count; n++) {
      TV_CorePhysicalDevice* next = disk->Next;
      TV_FREE(disk);
      disk = next;
    }
    *list = TV_PhysicalDeviceListHead{};
  }
  // Starts at 1 because handle 0 does not stand for an array.
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    // Bitmaps and task regions are released while the links between the layouts are still in
    // place; pTransform is nulled so it cannot be freed twice.
    TV_CoreLogicalDevice* layouts[] = {array->TransformPartner, array->PendingVersion, array};
    for (TV_CoreLogicalDevice* layout : layouts) {
      if (!layout) continue;
      TV_FreeLogicalBitmap(layout);
      if (layout->pTransform) TV_FREE(layout->pTransform);
      layout->pTransform = nullptr;
    }
    TV_CoreLogicalDevice* partner = array->TransformPartner;
    TV_CoreLogicalDevice* pending = array->PendingVersion;
    // The links are kept in locals and cut before any record is freed, so the array never points
    // at released memory.
    array->TransformPartner = array->PendingVersion = nullptr;
    TV_FreeLogicalDevice(partner);
    if (pending) {
      // A pending version can have a partner of its own, which is detached and freed ahead of it.
      TV_CoreLogicalDevice* pendingPartner = pending->TransformPartner;
      pending->TransformPartner = nullptr;
      TV_FreeLogicalDevice(pendingPartner);
    }
    TV_FreeLogicalDevice(pending);
    TV_FreeLogicalDevice(array);  // clears its slot and every other link to it
    TV_CoreLogicalDeviceTable[h] = nullptr;
  }
  if (TV_ConfigPhysicalDeviceList) TV_FREE(TV_ConfigPhysicalDeviceList);
  TV_ConfigPhysicalDeviceList = nullptr;
  TV_ForgetStoredOffline();
  TV_FreeLogicalSummaryList();
  // Runs after the frees above, so what they released is no longer outstanding when it reports.
  TV_ReportMemoryLeaks();
  return 0;
}
