// The stripe lock of parity arrays: pieces of the NVMe fast path and direct I/O take the lock of
// their stripe before they touch it. Readers share a stripe, a writer holds it alone, waiters are
// served in arrival order. The serialised core and the NVMe path share the table, so a waiter
// granted by the other side is resumed across execution contexts.
#pragma once

#include <cstdint>

#include "kernel/nt.h"
#include "tv/ioc.h"

#define TV_STRIPE_LOCK_BUCKETS 4096u

// One FIFO of every IOC that holds or waits for a stripe of this bucket, in arrival order, linked
// through pStripeNext.
struct TV_StripeLockBucket {
  TV_IOC* pHead;
  TV_IOC* pTail;
  volatile LONG SpinFlag;
  uint32_t Count;
};

// An array's ParityWorkArea. Bucket = stripe number & 0xFFF.
struct TV_StripeLockTable {
  TV_StripeLockBucket Buckets[TV_STRIPE_LOCK_BUCKETS];
};
static_assert(sizeof(TV_StripeLockBucket) == 24);
static_assert(sizeof(TV_StripeLockTable) == 96 * 1024);

// 1: granted; 0: the IOC waits and its continuation (stored before the call) runs once resumed.
// Always 1 in the crash-dump instance and for a handle without an array record.
uint32_t TV_NVMeStripeLockAcquire(TV_IOC* ioc);
// Leaves the stripe; returns the waiter it granted (at most one), to be resumed last.
TV_IOC* TV_NVMeStripeLockRelease(TV_IOC* ioc);
// Continues a granted waiter in its own context: an NVMe-pool IOC on the NVMe side, a core-pool IOC
// under the serialised core. releaserPathFlags are those of the IOC that released.
void TV_NVMeStripeLockResume(TV_IOC* waiter, uint32_t releaserPathFlags);
