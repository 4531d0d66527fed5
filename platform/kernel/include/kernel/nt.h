// Kernel and HAL routines as the drivers call them: basic types, interrupt request levels,
// spin locks, interlocked singly-linked lists, interlocked operations, stall, counters,
// firmware variables, debug print. Implemented over the emulated server's event loop.
#pragma once

#include <cstddef>
#include <cstdint>

// Windows is LLP64: LONG and ULONG are 32 bits wide.
typedef uint8_t UCHAR, BOOLEAN, *PUCHAR, *PBOOLEAN;
typedef int8_t CHAR, *PCHAR;
typedef uint16_t USHORT, WCHAR, *PUSHORT, *PWCHAR;
typedef int16_t SHORT;
typedef uint32_t ULONG, DWORD, *PULONG, *PDWORD;
typedef int32_t LONG, *PLONG, NTSTATUS;
typedef uint64_t ULONG64, ULONGLONG, *PULONG64, *PULONGLONG;
typedef int64_t LONG64, LONGLONG, *PLONG64;
typedef uintptr_t ULONG_PTR, SIZE_T;
typedef intptr_t LONG_PTR;
typedef void VOID, *PVOID;
typedef UCHAR KIRQL, *PKIRQL;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009A)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BB)
#define STATUS_VARIABLE_NOT_FOUND ((NTSTATUS)0xC0000100)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define DEVICE_LEVEL 5  // the level interrupt routines run at in the emulated server
#define HIGH_LEVEL 15

typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER, PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;

// Spin locks: the word holds the owner (processor + 1) while held.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef LONG EX_SPIN_LOCK, *PEX_SPIN_LOCK;

// Interlocked singly-linked lists. Entries must be 16-byte aligned.
typedef struct alignas(16) _SLIST_ENTRY {
  struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

typedef union alignas(16) _SLIST_HEADER {
  struct {
    PSLIST_ENTRY First;
    USHORT Depth;
    USHORT Sequence;
    ULONG Guard;  // a short spin guard: safe on real threads
  } s;
  ULONGLONG Alignment[2];
} SLIST_HEADER, *PSLIST_HEADER;
static_assert(sizeof(SLIST_HEADER) == 16, "SLIST_HEADER is 16 bytes");

extern "C" {

// Interrupt request level of the current virtual processor.
KIRQL KeGetCurrentIrql(void);
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);

// Processors.
ULONG KeGetCurrentProcessorNumber(void);
ULONG KeQueryActiveProcessorCount(PULONG64 ActiveProcessors);

// Spin locks (non-recursive; pairing asserted).
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
void ExAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK SpinLock);
void ExReleaseSpinLockExclusiveFromDpcLevel(PEX_SPIN_LOCK SpinLock);
KIRQL ExAcquireSpinLockExclusive(PEX_SPIN_LOCK SpinLock);
void ExReleaseSpinLockExclusive(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql);

// Local interrupt disable on the current processor (returns the previous state).
BOOLEAN KeDisableInterrupts(void);
void KeRestoreInterrupts(BOOLEAN Enable);

// Interlocked singly-linked lists.
void InitializeSListHead(PSLIST_HEADER ListHead);
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry);
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead);
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead);
USHORT QueryDepthSList(PSLIST_HEADER ListHead);

// Interlocked operations (return the value the Windows routine returns).
LONG InterlockedIncrement(volatile LONG* Addend);
LONG InterlockedDecrement(volatile LONG* Addend);
LONG InterlockedExchange(volatile LONG* Target, LONG Value);
LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value);
LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand);
LONG InterlockedOr(volatile LONG* Destination, LONG Value);
LONG InterlockedAnd(volatile LONG* Destination, LONG Value);
LONG64 InterlockedIncrement64(volatile LONG64* Addend);
LONG64 InterlockedDecrement64(volatile LONG64* Addend);
LONG64 InterlockedExchange64(volatile LONG64* Target, LONG64 Value);
LONG64 InterlockedExchangeAdd64(volatile LONG64* Addend, LONG64 Value);
LONG64 InterlockedCompareExchange64(volatile LONG64* Destination, LONG64 Exchange, LONG64 Comparand);
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand);

// Time: stall advances the virtual clock.
void KeStallExecutionProcessor(ULONG MicroSeconds);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);  // 100 ns units
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement(void);                    // 100 ns units per tick

// Physical addresses are identity-mapped.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);

// Stops the system: reported as a failure, then the process ends.
[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2,
                               ULONG_PTR Parameter3, ULONG_PTR Parameter4);

// Firmware environment variables (UEFI), over the server's variable store.
NTSTATUS ExGetFirmwareEnvironmentVariable(const char* VariableName, const GUID* VendorGuid, PVOID Value,
                                          PULONG ValueLength, PULONG Attributes);
NTSTATUS ExSetFirmwareEnvironmentVariable(const char* VariableName, const GUID* VendorGuid, PVOID Value,
                                          ULONG ValueLength, ULONG Attributes);

// Debug print, with the %I64x / %0NI64x conversions; ends in the server's debug sink.
ULONG DbgPrint(const char* Format, ...);
int KeFormatString(char* Buffer, size_t Size, const char* Format, ...);

// Kernel pool.
PVOID ExAllocatePoolWithTag(ULONG PoolType, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

}  // extern "C"

#define NonPagedPool 0
#define NonPagedPoolNx 512
