// Helpers shared by the sources of the adapter layer's I/O side.
#pragma once

#include <cstdint>

#include "miniport/miniport.h"
#include "tv/init.h"
#include "tv/logical_device.h"
#include "tv/os_services.h"
#include "tv/nvme_io.h"

// The request-extension marks of what a request raised on its target, so that whichever side
// finishes it drops exactly that.
#define TV_SRB_COUNTED_OUTSTANDING 0x1u
#define TV_SRB_COUNTED_UNMAP 0x2u

// Records that a request raised the counters of its target slot.
void TVCountOnTarget(PSCSI_REQUEST_BLOCK request, uint32_t slot, uint32_t marks);
// Drops the counters the request raised, clears ActiveRequest when it is this request and
// completes it to the port.
void TVFinishRequest(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request);
// Completes a request with a status, nothing counted.
void TVCompleteWithStatus(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request, uint8_t status);

// The range list a record owns goes back to the allocation pool once, whichever side finishes.
void TVTopIocFreeTrim(TVTopIoc* record);

// The descriptor of the address a request names.
inline uint32_t TVKeyPath(uint32_t key) { return (key >> 8) & 0xFF; }
inline uint32_t TVKeyTarget(uint32_t key) { return key & 0xFF; }
inline uint32_t TVKeyLun(uint32_t key) { return (key >> 16) & 0xFF; }

// The parked request of an extension completed with a status; 1 when one was parked.
uint32_t TVCompleteParked(TVDeviceExtension* extension, uint8_t status);

// Core entry through the services record.
void TVCorePerformIo(TV_IOC* ioc);

// The adapter timer interval of a non-global extension.
uint32_t TVNonGlobalTimerInterval(void);

// The answer to DUMP_POINTERS (in BuildIo).
void TVAnswerDumpPointers(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request);
