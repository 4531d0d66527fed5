// What the background tasks' files share.
#pragma once

#include "tv/logical_device.h"

// Calls visit for every record that may name a block shared between arrays: each array of the
// table, then its target, copy peer and pending version, in handle order.
void TV_ForEachLinkedRecord(void (*visit)(TV_CoreLogicalDevice* record, void* context), void* context);
// The installed array with that 64-bit id; null for 0 or none.
TV_CoreLogicalDevice* TV_TaskDeviceById(uint64_t id);
// The removed event of a task kind (none for kinds without one), with the array's handle.
void TV_PostTaskRemovedEvent(uint32_t kind, uint32_t handle);
// The failed event of a task kind, with the array's handle.
void TV_PostTaskFailedEvent(uint32_t kind, uint32_t handle);
// Clears the task fields of an array (its state back to NORMAL unless kept).
void TV_ResetTaskFields(TV_CoreLogicalDevice* array, bool keepState);
// A new record of the shape asked holding a copy of `from`: none of its queues, task or links.
TV_CoreLogicalDevice* TV_NewTargetRecord(const TV_CoreLogicalDevice* from, uint32_t spans, uint32_t elementsPerSpan,
                                         uint32_t parents, uint32_t spares);
// Whether the array of `handle` waits for a Check Bitmap (writes may be unfinished since an
// unclean stop) that may start now; the IOC is pointed at it.
bool TV_BitmapCheckDue(TV_IOC* ioc, uint32_t handle);
