// Interlocked lists through the port: the kernel's lists with the port's status codes, argument
// checks in place of the kernel's assertions, and the failures a test scripts.
#include "internal.h"

using namespace storport;

namespace {
// A scripted failure of the adapter's port, if any: the call then changes nothing.
bool Scripted(PVOID ext, ULONG* status) {
  AdapterState* a = FindAdapter(ext);
  if (!a || !a->port->script.fail_slist) return false;
  --a->port->script.fail_slist;
  *status = a->port->script.slist_status;
  return true;
}

bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }
}  // namespace

extern "C" {

ULONG StorPortInitializeSListHead(PVOID HwDeviceExtension, PSLIST_HEADER SListHead) {
  if (!SListHead || !Aligned(SListHead)) return STOR_STATUS_INVALID_PARAMETER;
  ULONG status;
  if (Scripted(HwDeviceExtension, &status)) return status;
  InitializeSListHead(SListHead);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortInterlockedPushEntrySList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY ListEntry,
                                        PSLIST_ENTRY* Result) {
  if (!SListHead || !ListEntry || !Result || !Aligned(SListHead) || !Aligned(ListEntry))
    return STOR_STATUS_INVALID_PARAMETER;
  ULONG status;
  if (Scripted(HwDeviceExtension, &status)) return status;
  *Result = InterlockedPushEntrySList(SListHead, ListEntry);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortInterlockedPopEntrySList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY* Result) {
  if (!SListHead || !Result || !Aligned(SListHead)) return STOR_STATUS_INVALID_PARAMETER;
  ULONG status;
  if (Scripted(HwDeviceExtension, &status)) return status;
  *Result = InterlockedPopEntrySList(SListHead);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortInterlockedFlushSList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY* Result) {
  if (!SListHead || !Result || !Aligned(SListHead)) return STOR_STATUS_INVALID_PARAMETER;
  ULONG status;
  if (Scripted(HwDeviceExtension, &status)) return status;
  *Result = InterlockedFlushSList(SListHead);
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortQueryDepthSList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PUSHORT Result) {
  if (!SListHead || !Result || !Aligned(SListHead)) return STOR_STATUS_INVALID_PARAMETER;
  ULONG status;
  if (Scripted(HwDeviceExtension, &status)) return status;
  *Result = QueryDepthSList(SListHead);
  return STOR_STATUS_SUCCESS;
}

}  // extern "C"
