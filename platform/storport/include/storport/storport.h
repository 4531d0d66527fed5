// The port driver the miniports run under: the StorPort routines and records they use.
#pragma once

#include "kernel/nt.h"

#define STOR_STATUS_SUCCESS 0x00000000u
#define STOR_STATUS_UNSUCCESSFUL 0xC1000001u
#define STOR_STATUS_NOT_IMPLEMENTED 0xC1000002u
#define STOR_STATUS_INSUFFICIENT_RESOURCES 0xC1000003u
#define STOR_STATUS_BUFFER_TOO_SMALL 0xC1000004u
#define STOR_STATUS_INVALID_PARAMETER 0xC100000Du
#define STOR_STATUS_INVALID_DEVICE_STATE 0xC1000010u

extern "C" {

// Interlocked singly-linked lists through the port.
ULONG StorPortInitializeSListHead(PVOID HwDeviceExtension, PSLIST_HEADER SListHead);
ULONG StorPortInterlockedPushEntrySList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY ListEntry,
                                        PSLIST_ENTRY* Result);
ULONG StorPortInterlockedPopEntrySList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY* Result);

}  // extern "C"
