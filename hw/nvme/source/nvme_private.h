// Helpers shared by the sources of the NVMe driver.
#pragma once

#include "common_private.h"
#include "hw/nvme.h"
#include "storport/storport.h"
#include "tv/init.h"
#include "tv/ioc.h"

// The driver's messages go to the kernel debugger.
#define NVME_PRINT(...) StorPortDebugPrint(STOR_DEBUG_ERROR, __VA_ARGS__)

// Registers of the controller.
inline uint32_t NVMeRead(NVMeDeviceExtension* nvme, uint32_t offset) { return TV_HW_CMN_NVMeRead(nvme, offset); }
inline void NVMeWrite(NVMeDeviceExtension* nvme, uint32_t offset, uint32_t value) {
  TV_HW_CMN_NVMeWrite(nvme, offset, value);
}
inline void NVMeWriteDoorbell(NVMeDeviceExtension* nvme, volatile uint32_t* doorbell, uint32_t value) {
  StorPortWriteRegisterUlong(nvme->AdapterExtension, const_cast<PULONG>(reinterpret_cast<volatile ULONG*>(doorbell)),
                             value);
}

// The spin flags of a queue: queue q uses flag q mod 129.
inline volatile LONG* NVMeSubFlag(NVMeDeviceExtension* nvme, uint32_t queue) {
  return &nvme->SubQueueFlags[queue % NVME_SPIN_FLAGS];
}
inline volatile LONG* NVMeCplFlag(NVMeDeviceExtension* nvme, uint32_t queue) {
  return &nvme->CplQueueFlags[queue % NVME_SPIN_FLAGS];
}

// A reset asked for under a queue spin flag is only noted there; the caller makes it once it
// holds no flag (the reset waits and runs core work that may submit to the same queue).
void NVMeWantReset(NVMeDeviceExtension* nvme, uint32_t queue);
void NVMeResetIfWanted(NVMeDeviceExtension* nvme);

// Gives a pending command entry back to its queue's free list (a core IOC leaves the pending
// chain); the caller holds the queue's submission flag.
void NVMeReleaseCmdEntry(NVMeDeviceExtension* nvme, uint32_t queue, NVMeCMDEntry* entry);

// Completes a core IOC of the NVMe driver: at once for top IOCs, NVMe-path IOCs and in crash-dump
// mode, else through the done list (an NVMe-path IOC completed under the interrupt lock, through
// the IOC-callback DPC).
inline void NVMeCompleteIoc(TV_IOC* ioc) { TV_HW_CMN_CompleteNVMeIoc(ioc); }

// Finishes a core IOC by the status of its completion: a retryable failure is parked for a retry,
// a final one gets its data error, a success status 1; `failedAt` is the sector the drive named
// (NVME_NO_LBA: none).
void NVMeFinishIoc(NVMeDeviceExtension* nvme, TV_IOC* ioc, uint16_t status, uint64_t failedAt);
// A core read or write that failed with a media error first reads the error log for the sector it
// failed at: true when that read went out (it finishes the IOC), false when the caller finishes it.
bool NVMeReadErrorPlace(NVMeDeviceExtension* nvme, TV_IOC* ioc, const NVMeCompletion& entry);

// The drive-table entry and controller of an IOC's drive (null when there is none).
TV_HW_PhysicalDrive* NVMeEntryOfIoc(const TV_IOC* ioc);

// min(submission queues supported, completion queues supported).
inline uint32_t NVMeQueuesSupported(const NVMeDeviceExtension* nvme) {
  return nvme->SubQueuesSupported < nvme->CplQueuesSupported ? nvme->SubQueuesSupported : nvme->CplQueuesSupported;
}

// Logical block bytes of an IDENTIFY NAMESPACE's formatted LBA format, and its metadata bytes.
uint32_t NVMeLbads(const uint8_t* identifyNamespace);
uint32_t NVMeMetadataBytes(const uint8_t* identifyNamespace);

// The processor the caller runs on, as a number over all groups; false when it cannot be had.
bool NVMeCurrentProcessor(NVMeDeviceExtension* nvme, PROCESSOR_NUMBER* number);

// Little-endian fields of controller data.
inline uint16_t NVMeLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t NVMeLe32(const uint8_t* p) { return NVMeLe16(p) | static_cast<uint32_t>(NVMeLe16(p + 2)) << 16; }
inline uint64_t NVMeLe64(const uint8_t* p) { return NVMeLe32(p) | static_cast<uint64_t>(NVMeLe32(p + 4)) << 32; }

// A fresh admin command in the start-up request record (its learning buffer kept).
NVMeRequestRecord* NVMeFreshStartRequest(NVMeDeviceExtension* nvme, uint8_t opcode, NVMeRequestCallback callback);

// The adapter layer's interrupt lock, under which the serialised core runs: taken here unless the
// caller runs under it already (above dispatch level); true when it was taken here.
bool NVMeTakeInterruptLock(void);
void NVMeGiveInterruptLock(bool taken);
// This adapter's own pause without time limit and its resume: the port takes them at dispatch
// level or below; above it nothing is asked (the status check answers busy until the state is
// 0x88 again).
void NVMePauseOwnAdapter(NVMeDeviceExtension* nvme);
void NVMeResumeOwnAdapter(NVMeDeviceExtension* nvme);
