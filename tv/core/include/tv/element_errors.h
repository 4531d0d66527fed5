// Element errors: a member IO that failed becomes the failure of the element it went to; the
// array's fate is decided, the element marked, the drive event posted and a commit of the
// configuration queued, which runs later under the configuration write lock, one array at a time.
#pragma once

#include <cstdint>

#include "tv/ioc.h"
#include "tv/logical_device.h"

// Arrays waiting for a drive-error commit, by handle.
extern uint16_t TV_DriveErrorPending[TV_MAX_LOGICAL_DEVICES];

// The element a child IO went to (its layout re-mapped as a read), or null.
TV_CoreLogicalElement* TV_LdFindElementOfIo(TV_IOC* ioc);
// Status 37 only records the failing LBA; any other failure fails the element (or, when its loss
// takes the array offline, marks it failed for now without a commit).
void TV_ElementIoError(TV_IOC* ioc, TV_CoreLogicalElement* element);
// The failure of an element of a layout of the array of the handle: the array's fate decided, the
// element marked, the drive event posted and the commit queued.
void TV_ElementFails(TV_CoreLogicalDevice* layout, uint32_t handle, TV_CoreLogicalElement* element);
// Acknowledged data of the array of the handle is dropped (event 1048 posted): the elements whose
// failure took the array offline fail for good and the commit is queued, so that no start brings
// the array back answering the older data its members hold as good.
void TV_LdDataDropped(uint32_t handle);
// A disk whose cache flush failed may have lost what it held: each element of the array (and of
// its task partner) on it fails. False when the array cannot do without them.
bool TV_LdFailElementsOnDisk(uint32_t handle, uint64_t deviceId);
// A member disk pulled from its port (the controller layer's drive number) lost what its volatile
// cache held, writes its arrays acknowledged and had not flushed among them: with its write cache
// on, its elements fail as after a failed cache flush, so that the disk, put back before the
// rescan looked, is not taken for a current member.
void TV_LdMemberPulled(uint16_t driveNumber);
// The NVMe path's report: an NVMe-pool IOC handled under the interrupt lock, then freed.
void TV_DriveErrorNotify(TV_IOC* ioc);
// Asks for a commit of the array of the handle.
void TV_DriveErrorQueueAdd(uint32_t handle);
// The committer's continuation: the waiters of the commit that ended resume, then the next array
// whose flag is set.
void TV_DriveErrorQueueNext(TV_IOC* ioc);
// A write that missed a copy of its array (the IOC's handle) while the array's drive-error commit
// is queued or running waits for that commit: true when parked; it resumes in `resume` with its
// Status failed if the commit failed, or at once failed when the array's last commit failed, so a
// write is never acknowledged while a member it missed still counts current on disk.
bool TV_WaitForDriveErrorCommit(TV_IOC* ioc, TV_IocCallback resume);
// A write about to leave out a member while its array's drive-error commit is still to come (an
// element failed and not yet committed, or the commit queued or running) waits for that commit
// before any member write goes: true when parked, resumed as TV_WaitForDriveErrorCommit resumes.
// Written first, the survivors would hold data the member lacks while the disks still count it
// current, and a power cut with the cache image lost would bring it back so.
bool TV_WaitForCommitBeforeWrites(TV_IOC* ioc, TV_IocCallback resume);
// The commit of one array (the committer IOC's Handle) under the lock.
void TV_CommitDriveError(TV_IOC* ioc);
// Writes parked for a commit must not wait behind another owner of the configuration write lock:
// that owner may wait for them (a drain, a cache line one of them holds) while the commit queues
// behind it. The commit then runs beside the owner, under its hold (never while a rescan reads the
// disks into the model); configuration updates still run one at a time.
bool TV_CommitGoesBesideOwner(void);
// A commit queued for the lock goes beside its owner now, when writes wait for it (a rescan that
// has read the disks calls it, its replay flushing the caches under the lock).
void TV_LetCommitInBesideOwner(void);
// The commit's child asks for the lock (or goes beside its owner); it is told when it has it.
void TV_CommitLockAsked(TV_IOC* child);
void TV_CommitLockHeld(void);
// An element of the array or its partner is failed and no commit has marked it Updated yet.
bool TV_LdHasUncommittedFailure(const TV_CoreLogicalDevice* array);
// Failed elements of the IOC's array and its partner get Updated (a rebuild restores them).
void TV_LdMarkElementsRebuild(TV_IOC* ioc);
// A drive-error commit notes the failed elements of its array it is about to write, and once the
// writes are in marks only those Updated: an element that failed meanwhile waits for the next.
void TV_LdNoteCommittedFailures(TV_IOC* ioc);
void TV_LdMarkCommittedFailures(TV_IOC* ioc);
// Decides the states of the IOC's array and its partner and reports critical and offline arrays.
void TV_LdRevalidate(TV_IOC* ioc);
void TV_ResetDriveErrors(void);
