// Pools of the concurrent NVMe fast path: NVMe-pool IOCs and the 16 KiB buffers of the NVMe data
// area, each on a StorPort interlocked list with a locked free counter.
#pragma once

#include <cstdint>

#include "kernel/nt.h"
#include "tv/init.h"
#include "tv/ioc.h"

#define TV_NVME_IOC_RESERVE 500  // a request needs more free IOCs than this to start

extern SLIST_HEADER TV_NVMeIocSList;
extern volatile LONG TV_NVMeIocFreeCount;
extern TV_IOC* TV_LargeIoReserveNVMe[TV_LARGE_IO_RESERVE];
extern uint32_t TV_IocCountNVMe;  // carved less the large-request reserve

extern SLIST_HEADER TV_NVMeBufferSList;
extern volatile LONG TV_NVMeBufferFreeCount;
extern uint64_t TV_NVMeBufferBase;    // the NVMe data area rounded up to 16 KiB
extern uint32_t TV_NVMeBufferCarved;  // buffers with a list entry
extern SLIST_ENTRY TV_NVMeBufferEntries[TV_NVME_BUFFER_TABLE];

void TV_InterlockedNVMeCoreIocPush(TV_IOC* ioc);
// Pops n IOCs into dest (inheriting from parent when given): 1, or 0 with nothing taken.
uint32_t TV_InterlockedNVMeCoreIocPop(TV_IOC* parent, TV_IOC** dest, uint32_t n);
void TV_InterlockedNVMeBufferPush(uint64_t address);
uint64_t TV_InterlockedNVMeBufferPop(void);  // 0 when none is free
