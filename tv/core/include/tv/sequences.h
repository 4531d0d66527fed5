// The configuration sequences that move the whole stack from one settled state to another (start,
// rescan, shutdown, quiesce), the background-task shutdown with its synchronous wrapper, the
// all-array steps they share, the rescan's comparison of the disk lists, the rescan marks of
// array management, and the logging area they set up.
#pragma once

#include <cstdint>

#include "tv/init.h"
#include "tv/ioc.h"

// State numbers the sequences share (the diagnostic messages show them).
#define TV_CORE_STATE_GET_IOC_DONE 2u
#define TV_CORE_STATE_LOCK_DONE 3u
#define TV_CORE_STATE_SCAN_BUS_DONE 11u
#define TV_CORE_STATE_READ_METADATA_DONE 12u
#define TV_CORE_STATE_READ_MBR_DONE 87u
#define TV_CORE_STATE_READ_CONFIG_DONE 15u
#define TV_CORE_STATE_UPDATE_FEATURES_STATE_DONE 85u
#define TV_CORE_STATE_CONFIG_CHECK_UPDATE_DONE 16u
#define TV_CORE_STATE_CONFIG_FLUSH_LOG_DONE 76u
#define TV_CORE_STATE_DRAIN_DONE 70u
#define TV_CORE_STATE_FLUSH_DONE 71u
#define TV_CORE_STATE_TASKS_DOWN 72u
#define TV_CORE_STATE_LOCK_AGAIN 73u
#define TV_CORE_STATE_TOUCHED_MAPS_DONE 229u
#define TV_CORE_STATE_LAST 243u
#define TV_CORE_STATE_LOGS_EMPTIED 257u
#define TV_CORE_STATE_DISKS_FLUSHED 258u
#define TV_CORE_STATE_MEMBERS_COMMITTED 259u

// The start: discovers the disks, reads the configuration, commits, replays the logs, checks
// rebuilds, marks the core initialised and replays what was held; resumes the IOC.
void TV_ConfigInit(TV_IOC* ioc);
// The same reading on a running system after quiescing the arrays; resumes the IOC with 1, 60
// when a task that would not stop made it give up, or the first failure of its work.
void TV_ConfigRescan(TV_IOC* ioc);
// STOP, SHUTDOWN and the flush of all arrays (IOC flag 0x200): tasks shut down (not for a flush),
// arrays drained, caches flushed, touched maps cleared, disks flushed; resumes the IOC with 1, or
// with the failure of a drain or cache flush.
void TV_ConfigShutdown(TV_IOC* ioc);
// Management quiesce: drains and flushes every array and empties the persistent logs.
void TV_ConfigQuiesce(TV_IOC* ioc);
// Shuts down every array's background task under the lock; resumes the IOC when the tasks are
// down.
void TV_ProcessBackgroundTaskShutdown(TV_IOC* ioc);
// Runs the task shutdown to its end before it returns (with the interrupt lock when asked).
void TV_ShutdownBackgroundTasksSync(uint32_t takeInterruptLock);

// All-array steps: one child per installed array that is not offline; each resumes the IOC with
// its State and Callback restored, Status 1, 48 when the bookkeeping could not be had, or the
// first failure of an array (the children completed stay counted in ChildrenCompletedIo).
void TV_DrainAllLogicalDevice(TV_IOC* ioc);
void TV_FlushCacheAllLogicalDevice(TV_IOC* ioc);
void TV_ShutdownTaskAllLogicalDevice(TV_IOC* ioc);

// The rescan's comparison of the main list with the rescan list, and its application.
#define TV_RESCAN_UNCHANGED 16u
#define TV_RESCAN_DISKS_ADDED 32u
#define TV_RESCAN_CHANGED 64u
uint32_t TV_CheckRescanPhysicalDevice(void);
void TV_ConfigUpdatePhysicalDeviceChange(void);
// Empties the rescan list and frees its records.
void TV_FreeRescanPhysicalDeviceList(void);

// Rescan marks of a partial rescan: every array and disk (all 1), or one array (handle 1-255)
// with its partner and their disks.
void TV_MarkDevicesForRescan(uint32_t handle, uint32_t all);
void TV_UnmarkDevicesForRescan(uint32_t handle, uint32_t all);
// The request (u32 count, then 20-byte array keys; `bytes` of it held): 1 when a disk of a listed
// array also holds an element of an array the request does not list, and for a count the bytes
// do not hold; else 0.
uint32_t TV_RequestSharesDisks(const void* request, uint32_t bytes);

// Sets up the logging area; a non-zero result fails the initialisation.
uint32_t TV_InitLoggingMemory(TV_MemoryArea* area);
// 1 from load until a write log is re-attached or the start sequence's first read has run.
extern uint32_t TV_WriteLogNotAttached;
