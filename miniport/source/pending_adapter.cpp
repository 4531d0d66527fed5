// PLACEHOLDER: the parts of this layer and of its neighbours that come later, each keeping its
// contract without pretending success:
//  - the request path (start-I/O, build-I/O, the target table and the request-record pools), the
//    DPCs and the 30 ms tick are replaced by the adapter layer's I/O part, which also completes
//    the interrupt entry (here only its SATA side with the port DPC);
//  - adapter control, bus reset, parked requests, resume and the bus rescan after a configuration
//    change by the adapter control part;
//  - the delayed adapter pause of NVMe hot plug by the configuration sequences;
//  - the NVMe driver's discovery and start-up by the NVMe controller record and start-up;
//  - the enclosure-LED lookup of posted events by the LED requests.
// The dump pointers, which the crash-dump instance needs of discovery, are answered for real.
#include <cstring>

#include "hw/ahci.h"
#include "miniport_private.h"
#include "tv/ioc.h"
#include "tv/malloc.h"

namespace {

bool IsExtended(PSCSI_REQUEST_BLOCK srb) { return srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK; }

uint32_t FunctionOf(PSCSI_REQUEST_BLOCK srb) {
  return IsExtended(srb) ? reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb)->SrbFunction : srb->Function;
}

void* DataOf(PSCSI_REQUEST_BLOCK srb, uint32_t* length) {
  if (IsExtended(srb)) {
    auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    *length = ex->DataTransferLength;
    return ex->DataBuffer;
  }
  *length = srb->DataTransferLength;
  return srb->DataBuffer;
}

void Complete(PVOID extension, PSCSI_REQUEST_BLOCK srb, uint8_t status) {
  srb->SrbStatus = status;  // the same byte in both request forms
  StorPortNotification(RequestComplete, extension, srb);
}

void AnswerDumpPointers(PVOID extension, PSCSI_REQUEST_BLOCK srb) {
  uint32_t length = 0;
  void* data = DataOf(srb, &length);
  const uint32_t needed = offsetof(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData) + sizeof(void*);
  if (!data || length < needed) {
    Complete(extension, srb, SRB_STATUS_INVALID_REQUEST);
    return;
  }
  auto* pointers = static_cast<PMINIPORT_DUMP_POINTERS>(data);
  memset(pointers, 0, length < sizeof(*pointers) ? length : sizeof(*pointers));
  pointers->Version = DUMP_MINIPORT_VERSION_1;
  pointers->Size = sizeof(MINIPORT_DUMP_POINTERS);
  pointers->MiniportPrivateDumpData = TVDumpBarTable;
  Complete(extension, srb, SRB_STATUS_SUCCESS);
}

VOID NoDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {}

VOID PortDpc(PSTOR_DPC, PVOID, PVOID argument, PVOID) {
  TVAcquireInterruptLock();
  TV_HW_CMN_PollControllers(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
  TVReleaseInterruptLock();
}

}  // namespace

BOOLEAN TVMiniportBuildIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
  if (FunctionOf(Srb) == SRB_FUNCTION_DUMP_POINTERS) {
    AnswerDumpPointers(HwDeviceExtension, Srb);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN TVMiniportStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
  // No target is presented yet.
  Complete(HwDeviceExtension, Srb, SRB_STATUS_NO_DEVICE);
  return TRUE;
}

// The SATA side of the interrupt entry: the controller layer claims and masks, and one port DPC
// polls under the interrupt lock. NVMe adapters claim nothing yet.
BOOLEAN TVMiniportInterrupt(PVOID HwDeviceExtension) {
  TVDeviceExtension* ext = TVExtensionOf(HwDeviceExtension);
  if (TV_HW_AHCI_InterruptHold) {
    TV_HW_CMN_DisableAllInterrupts();
    TV_HW_CMN_PollPending = 1;
    return TRUE;
  }
  if (ext->Kind != TV_KIND_AHCI) return FALSE;
  return TV_HW_CMN_ServiceInterrupts(&ext->Controller) ? TRUE : FALSE;
}

void TVIssuePortDpc(void* argument, uint32_t portIndex) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global || portIndex >= TV_PORT_DPCS) return;
  // Interrupts stay masked from now until the DPC has polled.
  if (StorPortIssueDpc(global, &global->Dpcs[TV_DPC_PORT0 + portIndex], argument, nullptr))
    TV_HW_CMN_DisableAllInterrupts();
}

BOOLEAN TVMiniportResetBus(PVOID, ULONG) { return TRUE; }

SCSI_ADAPTER_CONTROL_STATUS TVMiniportAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE ControlType, PVOID Parameters) {
  if (ControlType == ScsiQuerySupportedControlTypes && Parameters) {
    auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters);
    if (list->MaxControlType > ScsiQuerySupportedControlTypes) list->SupportedTypeList[ScsiQuerySupportedControlTypes] = TRUE;
    return ScsiAdapterControlSuccess;
  }
  return ScsiAdapterControlUnsuccessful;
}

VOID TVAdapterTimer(PVOID) {}

PHW_DPC_ROUTINE const TVDpcRoutines[TV_DPC_COUNT] = {NoDpc,   NoDpc,   NoDpc,   NoDpc,   NoDpc,   PortDpc,
                                                     PortDpc, PortDpc, PortDpc, PortDpc, PortDpc, PortDpc,
                                                     PortDpc, NoDpc,   NoDpc,   NoDpc,   NoDpc};

void TVResetTargetTable(void) {}
void TVInitLogicalArrays(void) {}
void TV_TopIocSlistInitialize(void) {}
void TVBusRescan(void) {}

void TV_AdapterPauseTimer(TV_IOC* ioc) {
  if (TV_AdapterPausePending) TV_AdapterPausePending--;
  TV_FreeIoc(ioc);
}

// Words of this layer the controller layer reads.
uint32_t TVAdapterRestartPolling;
uint32_t TV_BusRescanPending;

// What the controller layer calls of this layer while a global adapter exists: only the port DPC.
void TVPublishAdapterCalls(void) {
  TV_HW_CMN_Adapter = TV_HW_AdapterCalls{};
  TV_HW_CMN_Adapter.IssuePortDpc = TVIssuePortDpc;
}

void TVWithdrawAdapterCalls(void) { TV_HW_CMN_Adapter = TV_HW_AdapterCalls{}; }

uint32_t NVMeDiscoverAdapter(NVMeDeviceExtension*, PPORT_CONFIGURATION_INFORMATION, uint32_t) { return 0; }
BOOLEAN NVMeInitialize(NVMeDeviceExtension*) { return FALSE; }
BOOLEAN NVMePassiveInitialize(NVMeDeviceExtension*) { return FALSE; }

void* AENToCfgWrite(uint16_t code, const uint32_t*, TV_PendingLedWrite* pending) {
  memset(pending, 0, sizeof(*pending));
  pending->EventCode = code;
  return nullptr;  // no row of the table matches yet
}

void TV_LED_RequestFailed(TV_PendingLedWrite* pending) {
  if (pending->Request) TV_FREE(pending->Request);
  pending->Request = nullptr;
}
