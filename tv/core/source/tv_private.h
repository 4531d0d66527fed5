// Helpers shared by the core's own sources.
#pragma once

#include <cstdint>

#include "tv/init.h"
#include "tv/ioc.h"

// FIFOs linked through pNextInQueue.
void TV_QueueAppend(TV_IOC** head, TV_IOC** tail, TV_IOC* ioc);
TV_IOC* TV_QueueUnlinkHead(TV_IOC** head, TV_IOC** tail);

// Resets a taken IOC the way TV_PopIoc does, inheriting from parent when given.
void TV_PrepareTakenIoc(TV_IOC* ioc, const TV_IOC* parent);
// 1 when ioc is a pool record (signature and both guards) that is out of its pool.
uint32_t TV_IocRecordUsable(const TV_IOC* ioc, const char* routine);

void TV_ResetBufferState(void);
void TV_ResetCacheLists(void);

// Carving of the pools at initialisation.
uint32_t TV_LayOutIocArea(TV_MemoryArea* area, uint64_t* first, uint64_t* stride);
void TV_InitIOCPoolMemory(TV_MemoryArea* area);
void TV_InitIOCPoolMemoryNVMe(TV_MemoryArea* area);
void TV_InitDataMemoryNVMe(TV_MemoryArea* dataArea, TV_MemoryArea* pointerArea);
void TV_ResetNVMePools(void);
void TV_ResetNVMeWaiters(void);

