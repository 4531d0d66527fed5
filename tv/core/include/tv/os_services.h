// The services record the adapter layer fills and hands to the RAID core: memory regions,
// copy and timer services, the buses to the disks, events, debug output and a few policy words.
// The core keeps a pointer to it for its whole life and writes its request entry back into it.
#pragma once

#include <cstdint>

struct TV_IOC;

typedef void (*TV_IocCallback)(TV_IOC* ioc);

typedef uint32_t (*TV_OsGetBatteryStatusRoutine)(uint32_t* batteryOk, uint32_t* secondFlag, uint32_t* third,
                                                 uint32_t* valueA, uint32_t* valueB, uint32_t* table);
typedef void (*TV_OsMemCopyRoutine)(void* destination, const void* source, uint16_t destinationAreaId,
                                    uint16_t sourceAreaId, uint32_t length);
typedef void (*TV_OsMemZeroRoutine)(void* address, uint16_t areaId, uint32_t length);
typedef void (*TV_OsNotifyStateRoutine)(uint32_t bits, uint32_t zero, uint32_t bitsAgain);
typedef void (*TV_OsPostEventRoutine)(uint16_t code, const uint32_t* arguments);
typedef uint32_t (*TV_OsDebugPrintRoutine)(const char* format, ...);

#define TV_OS_BUS_SLOTS 7

struct TV_OsServices {
  uint16_t CpuMemId;
  uint64_t CpuMemBase;
  uint32_t CpuMemSize;
  uint16_t DataMemId;
  uint64_t DataMemBase;
  uint32_t DataMemSize;
  uint32_t CacheFlushMode;
  uint16_t FlashMemId;
  uint64_t FlashMemBase;
  uint32_t FlashMemSize;
  uint16_t StaticMemId;
  uint64_t StaticMemBase;
  uint32_t StaticMemSize;
  uint16_t StackMemId;
  uint16_t GlobalMemId;
  uint16_t ThirdMemId;  // handed over but read by nobody
  TV_OsGetBatteryStatusRoutine OsGetBatteryStatus;
  void* EmptySlot;  // never filled, never called
  TV_IocCallback OsSgCopy;
  TV_IocCallback OsSgCompare;
  TV_IocCallback OsSgXor;
  TV_OsMemCopyRoutine OsMemCopy;
  TV_OsMemZeroRoutine OsMemZero;
  TV_IocCallback OsStartTimer;
  TV_OsNotifyStateRoutine OsNotifyState;
  TV_OsPostEventRoutine OsPostEvent;
  TV_OsDebugPrintRoutine OsDebugPrint;
  uint32_t BusCount;
  TV_IocCallback OsBusIo[TV_OS_BUS_SLOTS];  // index = bus number - 1
  uint32_t BusScanWord[TV_OS_BUS_SLOTS];
  uint32_t IocOsExtensionSize;  // bytes of every IOC kept for the adapter and controller layers
  uint64_t ControllerId;
  uint32_t StartTimestamp;
  uint32_t InOrderTransfers;
  uint32_t AlignedIoPolicy;
  uint32_t LdSupport;
  uint32_t ConfigChangeLevelLimit;
  char ControllerModel[32];
  TV_IocCallback CorePerformIo;  // written by TV_Initialize
  uint32_t ControllerStatus;
  uint32_t TunableOverrideMask;  // bit i: setting word i takes TunableOverride[i]
  uint32_t TunableOverride[32];
  void* LdSummaryList;
};

// The record the core works with; published by TV_Initialize.
extern TV_OsServices* TV_Services;

// Core diagnostics go through the services record when it has a printer.
#define TV_PRINT(...)                                                         \
  do {                                                                        \
    if (TV_Services && TV_Services->OsDebugPrint) TV_Services->OsDebugPrint(__VA_ARGS__); \
  } while (0)
