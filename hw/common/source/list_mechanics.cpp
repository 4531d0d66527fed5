// The mechanics of the controller layer's IOC lists: append, take one or all, walk, and the
// requeue of what a retry pass keeps; the stored continuation and the kinds of IOC.
#include "common_private.h"
#include "tv/logical_device.h"

uint32_t TV_TimerRebaseFrom;

namespace {

TV_IOC** LinkOf(const TV_HW_IocList* list, TV_IOC* ioc) {
  switch (list->Link) {
    case TV_HW_LINK_START:
      return &ioc->pHwStartNext;
    case TV_HW_LINK_DONE:
      return &ioc->pHwDoneNext;
    default:
      return &ioc->pHwListNext;
  }
}

}  // namespace

void TV_HW_CMN_PutBackInFront(TV_HW_IocList* list, TV_HW_IocList* chain) {
  if (!chain->Head) return;
  TV_SpinFlagAcquire(&list->Flag);
  if (list->Head)
    *LinkOf(list, chain->Tail) = list->Head;
  else
    list->Tail = chain->Tail;
  list->Head = chain->Head;
  TV_SpinFlagRelease(&list->Flag);
}

void TV_HW_CMN_AppendLocked(TV_HW_IocList* list, TV_IOC* ioc) {
  *LinkOf(list, ioc) = nullptr;
  if (list->Tail)
    *LinkOf(list, list->Tail) = ioc;
  else
    list->Head = ioc;
  list->Tail = ioc;
}

void TV_HW_CMN_Append(TV_HW_IocList* list, TV_IOC* ioc) {
  TV_SpinFlagAcquire(&list->Flag);
  TV_HW_CMN_AppendLocked(list, ioc);
  TV_SpinFlagRelease(&list->Flag);
}

TV_IOC* TV_HW_CMN_TakeOne(TV_HW_IocList* list, bool* moreLeft) {
  TV_SpinFlagAcquire(&list->Flag);
  TV_IOC* ioc = list->Head;
  if (ioc) {
    if (ioc == list->Tail)
      list->Head = list->Tail = nullptr;
    else
      list->Head = *LinkOf(list, ioc);
  }
  if (moreLeft) *moreLeft = list->Head != nullptr;
  TV_SpinFlagRelease(&list->Flag);
  return ioc;
}

TV_IOC* TV_HW_CMN_TakeAll(TV_HW_IocList* list, TV_IOC** tail) {
  TV_SpinFlagAcquire(&list->Flag);
  TV_IOC* head = list->Head;
  *tail = list->Tail;
  list->Head = list->Tail = nullptr;
  TV_SpinFlagRelease(&list->Flag);
  return head;
}

TV_IOC* TV_HW_CMN_ListNext(const TV_HW_IocList* list, TV_IOC* ioc, TV_IOC* tail) {
  return ioc == tail ? nullptr : *LinkOf(list, ioc);
}

void TV_HW_CMN_CallBack(TV_IOC* ioc) {
  if (ioc->Callback)
    ioc->Callback(ioc);
  else
    TV_PRINT("%s: IOC 0x%p has no callback\n", "TV_HW_CMN", ioc);
}

void TV_HW_CMN_RunContinuation(TV_IOC* ioc) {
  TV_IocCallback continuation = ioc->HwContinuation;
  if (continuation)
    continuation(ioc);
  else
    TV_HW_CMN_CallBack(ioc);
}

bool TV_HW_CMN_IsTopIoc(const TV_IOC* ioc) { return ioc->Signature != TV_IOC_SIGNATURE; }

bool TV_HW_CMN_IsNVMePathIoc(const TV_IOC* ioc) { return (ioc->PathFlags & TV_PATH_NVME_POOL) != 0; }

uint32_t TV_HW_CMN_StampAge(uint32_t stamp) {
  uint32_t now = TV_TimerNowMs;
  if (stamp <= now) return now - stamp;
  // The count is below the stamp: either the adapter layer rebased it to 0 (the stamp then lies
  // below the count it rebased from) or the 32-bit count wrapped by itself.
  if (TV_TimerRebaseFrom != 0 && stamp <= TV_TimerRebaseFrom) return (TV_TimerRebaseFrom - stamp) + now;
  return now - stamp;
}

