// Interlocked lists through the port: the kernel's lists with the port's status codes.
#include "storport/storport.h"

extern "C" {

ULONG StorPortInitializeSListHead(PVOID, PSLIST_HEADER SListHead) {
  if (!SListHead) return STOR_STATUS_INVALID_PARAMETER;
  InitializeSListHead(SListHead);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortInterlockedPushEntrySList(PVOID, PSLIST_HEADER SListHead, PSLIST_ENTRY ListEntry,
                                        PSLIST_ENTRY* Result) {
  if (!SListHead || !ListEntry || !Result) return STOR_STATUS_INVALID_PARAMETER;
  *Result = InterlockedPushEntrySList(SListHead, ListEntry);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortInterlockedPopEntrySList(PVOID, PSLIST_HEADER SListHead, PSLIST_ENTRY* Result) {
  if (!SListHead || !Result) return STOR_STATUS_INVALID_PARAMETER;
  *Result = InterlockedPopEntrySList(SListHead);
  return STOR_STATUS_SUCCESS;
}

}  // extern "C"
