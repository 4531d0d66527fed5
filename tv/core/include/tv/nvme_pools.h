// Pools of the concurrent NVMe fast path: NVMe-pool IOCs, the 16 KiB buffers of the NVMe data
// area and the large scatter-gather extensions the adapter layer carves, each on a StorPort
// interlocked list with a locked free counter, and the FIFOs of requests waiting for them.
#pragma once

#include <cstdint>

#include "kernel/nt.h"
#include "tv/init.h"
#include "tv/ioc.h"

struct TV_NVMeLargeR5Buffer;

#define TV_NVME_IOC_RESERVE 500     // a request needs more free IOCs than this to start
#define TV_NVME_BUFFER_RESERVE 500  // ... and more free buffers than this for its first one

extern SLIST_HEADER TV_NVMeIocSList;
extern volatile LONG TV_NVMeIocFreeCount;
extern TV_IOC* TV_LargeIoReserveNVMe[TV_LARGE_IO_RESERVE];  // a stack: the first Free are there
extern uint32_t TV_LargeIoReserveFreeNVMe;
extern uint32_t TV_IocCountNVMe;  // carved less the large-request reserve

extern SLIST_HEADER TV_NVMeBufferSList;
extern volatile LONG TV_NVMeBufferFreeCount;
extern uint64_t TV_NVMeBufferBase;    // the NVMe data area rounded up to 16 KiB
extern uint32_t TV_NVMeBufferCarved;  // buffers with a list entry
extern SLIST_ENTRY TV_NVMeBufferEntries[TV_NVME_BUFFER_TABLE];

// Waiters, in arrival order (linked through pNextInQueue; buffer waiters through pWaitNext), each
// FIFO with its spin flag; the IOC FIFOs also count their waiters.
extern TV_IOC* pIocWaitingQueueHeadNVMe;  // several IOCs: WantedIocs into pGrantDest
extern TV_IOC* pIocWaitingQueueTailNVMe;
extern volatile LONG TV_IocWaitersNVMe;
extern volatile LONG TV_IocWaiterLockNVMe;
extern TV_IOC* pSingleIocWaitingQueueHeadNVMe;  // one IOC into pGrantDest
extern TV_IOC* pSingleIocWaitingQueueTailNVMe;
extern volatile LONG TV_SingleIocWaitersNVMe;
extern volatile LONG TV_SingleIocWaiterLockNVMe;
extern TV_IOC* pNVMeBufferWaitingQueueHead;
extern TV_IOC* pNVMeBufferWaitingQueueTail;
extern volatile LONG TV_NVMeBufferWaiterLock;

// The large extensions: records and their list entries (entry k belongs to record k) in the pool
// the adapter layer allocates; no records while nothing was carved.
extern SLIST_HEADER TVNVMeLargeR5BufferSList;
extern volatile LONG TV_NVMeLargeR5BufferFreeCount;
extern TV_NVMeLargeR5Buffer* TV_NVMeLargeR5BufferBase;
extern SLIST_ENTRY* TV_NVMeLargeR5BufferEntries;
extern uint32_t TV_NVMeLargeR5BufferCarved;

// ---- IOCs --------------------------------------------------------------------------------------
void TV_InterlockedNVMeCoreIocPush(TV_IOC* ioc);
// Pops n IOCs into dest (inheriting from parent when given): 1, or 0 with nothing taken.
uint32_t TV_InterlockedNVMeCoreIocPop(TV_IOC* parent, TV_IOC** dest, uint32_t n);
// n IOCs into dest, then ioc's Callback at once; or ioc waits in arrival order and is called on
// the freeing processor once they are granted.
void TV_NVMeGetIocs(TV_IOC* ioc, TV_IOC** dest, uint32_t n);
// Appends to the single-IOC FIFO; the caller holds its flag, sets pGrantDest and counts the waiter.
void TV_QueueNVMeIocWaiter(TV_IOC* ioc);
// One IOC into slot, then ioc's Callback at once; or ioc waits on the single-IOC FIFO.
void TV_NVMeGetOneIoc(TV_IOC* ioc, TV_IOC** slot);
// Frees to the pool and wakes waiters (the multi-IOC FIFO first; one FIFO per call). The nullable
// form accepts null and then only wakes.
void TV_NVMeFreeIoc(TV_IOC* ioc);
void TV_NVMeFreeIocNullable(TV_IOC* ioc);
// Frees ChildIocs[ChildCount - 1 .. 0]; ioc itself, when among them, goes last.
void TV_NVMeFreeChildIocs(TV_IOC* ioc);

// ---- Buffers -----------------------------------------------------------------------------------
void TV_InterlockedNVMeBufferPush(uint64_t address);
uint64_t TV_InterlockedNVMeBufferPop(void);  // 0 when none is free
// Fills n entries of a chained list (only the empty ones with fillEmptyOnly): 1, or 0 with
// nothing taken and the entries it filled cleared.
uint32_t TV_FillSglNVMeBuffers(TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly);
// Fills the list, then ioc's Callback at once; or ioc waits for the buffer-waiter DPC, which
// fills the list and calls grant (Callback when null).
void TV_NVMeGetBuffers(TV_IOC* ioc, TV_SglSegment* sgl, uint32_t n, uint32_t fillEmptyOnly, TV_IocCallback grant);
// Returns every buffer of the list; the caller's one-byte counter, when given, drops once per
// entry walked.
void TV_FreeSglNVMeBuffers(TV_SglSegment* sgl, uint8_t* counter);
// The buffer-waiter DPC's work: the first waiter is filled and granted when its buffers can now be
// had (else it stays first); with no waiter the IOC waiters are woken.
void TV_NVMeServeBufferWaiter(void);

// ---- Large extensions --------------------------------------------------------------------------
void TV_InterlockedNVMeLargeR5BufferPush(TV_NVMeLargeR5Buffer* record);
// A record from the list, or from the NVMe allocator with PathFlags 0x40 on ioc (return it with
// TV_FREE_NVMe); null when neither has one.
TV_NVMeLargeR5Buffer* TV_InterlockedNVMeLargeR5BufferPop(TV_IOC* ioc);
