// Interlocked lists through the port: the kernel's lists with the port's status codes, argument
// checks in place of the kernel's assertions, and the failures a test scripts.
#include <atomic>

#include "internal.h"

using namespace storport;

namespace {
// The skip count is used up before the fail count. With skip 2 and fail 1, calls one and two go
// through, the third fails and the fourth goes through.
std::atomic<unsigned> g_unowned_skip{0}, g_unowned_fail{0};
std::atomic<ULONG> g_unowned_status{STOR_STATUS_UNSUCCESSFUL};

// Calls without a device extension follow the process-wide script.
bool ScriptedUnowned(ULONG* status) {
  unsigned skip = g_unowned_skip.load();
  // A failed exchange reloads skip, so the loop ends with the value this call decremented, or with
  // zero when nothing was left to skip. Concurrent calls each use up their own count.
  while (skip && !g_unowned_skip.compare_exchange_weak(skip, skip - 1)) {
  }
  if (skip) return false;
  unsigned fail = g_unowned_fail.load();
  while (fail && !g_unowned_fail.compare_exchange_weak(fail, fail - 1)) {
  }
  if (!fail) return false;
  *status = g_unowned_status.load();
  return true;
}

// A scripted failure of the adapter's port, if any: the call then changes nothing.
bool Scripted(PVOID ext, ULONG* status) {
  if (!ext) return ScriptedUnowned(status);
  // An extension that belongs to no adapter gets no scripted failure.
  AdapterState* a = FindAdapter(ext);
  if (!a || !a->port->script.fail_slist) return false;
  --a->port->script.fail_slist;
  *status = a->port->script.slist_status;
  return true;
}

// The list functions need 16-byte alignment of header and entries on 64-bit systems. An address
// ending in 8 leaves 8 under the mask and is refused.
bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }
}  // namespace

void storport::ScriptUnownedSListFailures(unsigned skip, unsigned fail, ULONG status) {
  // The status goes in before the fail count, so a call that uses up one of the new failures reads
  // the new status.
  g_unowned_status = status;
  g_unowned_fail = fail;
  g_unowned_skip = skip;
}

extern "C" {

ULONG StorPortInitializeSListHead(PVOID HwDeviceExtension, PSLIST_HEADER SListHead) {
  if (!SListHead || !Aligned(SListHead)) return STOR_STATUS_INVALID_PARAMETER;
  ULONG status;
  // Arguments are checked first, so an invalid call uses up no scripted failure.
  if (Scripted(HwDeviceExtension, &status)) return status;
  InitializeSListHead(SListHead);
  return STOR_STATUS_SUCCESS;
}

// Result receives the former first entry, null if the list was empty. On any error it is left
// unwritten and the entry is not linked.
ULONG StorPortInterlockedPushEntrySList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY ListEntry,
                                        PSLIST_ENTRY* Result) {
  if (!SListHead || !ListEntry || !Result || !Aligned(SListHead) || !Aligned(ListEntry))
    return STOR_STATUS_INVALID_PARAMETER;
  ULONG status;
  if (Scripted(HwDeviceExtension, &status)) return status;
  *Result = InterlockedPushEntrySList(SListHead, ListEntry);
  return STOR_STATUS_SUCCESS;
}

// An empty list is no error: the call succeeds and Result is null.
ULONG StorPortInterlockedPopEntrySList(PVOID HwDeviceExtension, PSLIST_HEADER SListHead, PSLIST_ENTRY* Result) {
  if (!SListHead || !Result || !Aligned(SListHead)) return STOR_STATUS_INVALID_PARAMETER;
  ULONG status;
  if (Scripted(HwDeviceExtension, &status)) return status;
  *Result = InterlockedPopEntrySList(SListHead);
  return STOR_STATUS_SUCCESS;
}

// Detaches the whole chain in one step; Result is its first entry, or null.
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
