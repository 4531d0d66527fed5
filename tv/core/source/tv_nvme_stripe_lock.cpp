// The stripe lock of parity arrays, shared by the NVMe fast path (any processor) and direct I/O
// of the serialised core. The IOC itself is the queue entry: no allocation, one bucket scan under
// the bucket's spin flag per acquire and per release, and nothing waits inside the flag.
#include "hw/common.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/stripe_lock.h"
#include "tv/tasks.h"

namespace {

const TV_CoreLogicalDevice* ArrayOf(const TV_IOC* ioc) {
  return TV_LdOfHandle(static_cast<uint32_t>(ioc->DeviceKey & 0xFFFF));
}

// Below the region a transform is working on, the stripes are those of the new layout.
const TV_CoreLogicalDevice* GeometryOf(const TV_IOC* ioc, const TV_CoreLogicalDevice* array) {
  const TV_CoreLogicalDevice* partner = array->TransformPartner;
  if (array->TaskKind == TV_TASK_TRANSFORM && partner && ioc->LineLba < array->NVMeRegionStart) return partner;
  return array;
}

uint64_t StripeNumberOf(const TV_IOC* ioc, const TV_CoreLogicalDevice* geometry) {
  const uint64_t line = geometry->Is4K ? 16 : 128;
  uint64_t width = geometry->ElementsPerSpan <= 2
                       ? geometry->SpanCount
                       : static_cast<uint64_t>(geometry->SpanCount) * (geometry->ElementsPerSpan - 1);
  if (width == 0) width = 1;
  return ioc->LineLba / (line * width);
}

TV_StripeLockTable* TableOf(const TV_CoreLogicalDevice* array) {
  if (array->ParityWorkArea) return array->ParityWorkArea;
  const TV_CoreLogicalDevice* partner = array->TransformPartner;
  return partner ? partner->ParityWorkArea : nullptr;
}

TV_StripeLockBucket* BucketOf(TV_StripeLockTable* table, uint64_t stripe) {
  return &table->Buckets[stripe & (TV_STRIPE_LOCK_BUCKETS - 1)];
}

bool IsWrite(const TV_IOC* ioc) { return (ioc->Flags & TV_IOC_WRITE) != 0; }

}  // namespace

uint32_t TV_NVMeStripeLockAcquire(TV_IOC* ioc) {
  if (TV_DumpMode) return 1;
  const TV_CoreLogicalDevice* array = ArrayOf(ioc);
  if (!array) return 1;
  const uint64_t stripe = StripeNumberOf(ioc, GeometryOf(ioc, array));
  ioc->StripeNumber = stripe;
  ioc->pStripeNext = nullptr;
  ioc->StripeGranted = 1;
  TV_StripeLockTable* table = TableOf(array);
  if (!table) return 1;  // nothing else can lock this array's stripes
  TV_StripeLockBucket* bucket = BucketOf(table, stripe);
  TV_SpinFlagAcquire(&bucket->SpinFlag);
  bool conflict = false;
  for (TV_IOC* other = bucket->pHead; other && !conflict; other = other->pStripeNext)
    conflict = other->StripeNumber == stripe && (IsWrite(ioc) || IsWrite(other));
  if (bucket->pTail)
    bucket->pTail->pStripeNext = ioc;
  else
    bucket->pHead = ioc;
  bucket->pTail = ioc;
  bucket->Count++;
  ioc->StripeGranted = conflict ? 0 : 1;
  TV_SpinFlagRelease(&bucket->SpinFlag);
  return conflict ? 0 : 1;
}

TV_IOC* TV_NVMeStripeLockRelease(TV_IOC* ioc) {
  if (TV_DumpMode) return nullptr;
  const TV_CoreLogicalDevice* array = ArrayOf(ioc);
  TV_StripeLockTable* table = array ? TableOf(array) : nullptr;
  if (!table) return nullptr;
  // The stripe it joined under, whatever the geometry says now.
  const uint64_t stripe = ioc->StripeNumber;
  TV_StripeLockBucket* bucket = BucketOf(table, stripe);
  TV_SpinFlagAcquire(&bucket->SpinFlag);
  TV_IOC* previous = nullptr;
  TV_IOC* at = bucket->pHead;
  while (at && at != ioc) {
    previous = at;
    at = at->pStripeNext;
  }
  if (!at) {
    TV_SpinFlagRelease(&bucket->SpinFlag);
    return nullptr;
  }
  if (previous)
    previous->pStripeNext = ioc->pStripeNext;
  else
    bucket->pHead = ioc->pStripeNext;
  if (bucket->pTail == ioc) bucket->pTail = previous;
  ioc->pStripeNext = nullptr;
  bucket->Count--;
  ioc->StripeGranted = 0;
  // The first waiter of the stripe may run unless a writer holds it, or it writes while readers do.
  TV_IOC* granted = nullptr;
  bool readerHolds = false;
  for (TV_IOC* other = bucket->pHead; other; other = other->pStripeNext) {
    if (other->StripeNumber != stripe) continue;
    if (other->StripeGranted) {
      if (IsWrite(other)) break;
      readerHolds = true;
      continue;
    }
    if (!(IsWrite(other) && readerHolds)) {
      other->StripeGranted = 1;
      granted = other;
    }
    break;
  }
  TV_SpinFlagRelease(&bucket->SpinFlag);
  return granted;
}

void TV_NVMeStripeLockResume(TV_IOC* waiter, uint32_t releaserPathFlags) {
  if (!waiter || TV_DumpMode) return;
  const bool waiterNVMe = (waiter->PathFlags & TV_PATH_NVME_POOL) != 0;
  const bool releaserNVMe = (releaserPathFlags & TV_PATH_NVME_POOL) != 0;
  if (waiterNVMe == releaserNVMe) {
    if (waiterNVMe)
      waiter->Callback(waiter);
    else
      TV_ScheduleCallback(waiter);
  } else if (waiterNVMe) {
    // An NVMe-pool IOC must not run inside the serialised core.
    if (TV_HW_CMN_Adapter.QueueIocCallbackDpc) TV_HW_CMN_Adapter.QueueIocCallbackDpc(waiter);
  } else {
    // A core-pool IOC continues under the core's serialisation.
    if (TV_HW_CMN_Adapter.QueueCallbackReadyDpc) TV_HW_CMN_Adapter.QueueCallbackReadyDpc(waiter);
  }
}
