// WMI: one event GUID with one 4-byte data block, served through the WMI support library.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

// The driver's WMI event GUID, shared with its MOF description and the tools that listen for it.
const GUID Ovx3WmiEventGuid = {0x5F0A83C2, 0x6E4B, 0x4D91, {0x9A, 0x3B, 0x0C, 0x7E, 0x21, 0xD4, 0xB6, 0xF5}};
// The library refers to a block by its index in this list, so guidIndex 0 in the callbacks means
// this GUID, which has one instance.
static SCSIWMIGUIDREGINFO kGuidList[1] = {{&Ovx3WmiEventGuid, 1, 0}};
static const WCHAR kMofResourceName[] = {'M', 'o', 'f', 'R', 'e', 's', 'o', 'u', 'r', 'c', 'e', 0};

static BOOLEAN WmiQueryRegInfo(PVOID, PSCSIWMI_REQUEST_CONTEXT, const WCHAR** mofResourceName) {
  *mofResourceName = kMofResourceName;
  return FALSE;
}

static BOOLEAN WmiQueryDataBlock(PVOID, PSCSIWMI_REQUEST_CONTEXT request, ULONG guidIndex, ULONG, ULONG,
                                 PULONG instanceLengths, ULONG bufferAvail, PUCHAR buffer) {
  if (guidIndex != 0) {
    ScsiPortWmiPostProcess(request, SRB_STATUS_ERROR, 0);
  } else if (bufferAvail < 4 || !buffer) {
    // For an overrun the size is what the caller must provide: 3 bytes available end here with 4
    // reported.
    ScsiPortWmiPostProcess(request, SRB_STATUS_DATA_OVERRUN, 4);
  } else {
    memset(buffer, 0, 4);
    if (instanceLengths) instanceLengths[0] = 4;
    ScsiPortWmiPostProcess(request, SRB_STATUS_SUCCESS, 4);
  }
  // FALSE tells the library that the request is not pending; its outcome was already set by
  // ScsiPortWmiPostProcess.
  return FALSE;
}

static BOOLEAN WmiFunctionControl(PVOID deviceContext, PSCSIWMI_REQUEST_CONTEXT request, ULONG guidIndex,
                                  SCSIWMI_ENABLE_DISABLE_CONTROL function, BOOLEAN enable) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceContext);
  // Other controls and indexes change nothing but still succeed below.
  if (function == ScsiWmiEventControl && guidIndex == 0) adapter->WmiEventEnabled = enable ? 1 : 0;
  ScsiPortWmiPostProcess(request, SRB_STATUS_SUCCESS, 0);
  return FALSE;
}

// Nothing is sent until WmiFunctionControl has seen the event enabled. The event carries no data.
void FireWmiEvent(Ovx3AdapterExtension* adapter) {
  if (adapter->WmiEventEnabled) ScsiPortWmiFireAdapterEvent(adapter, &Ovx3WmiEventGuid, 0, 0, nullptr);
}

// Must run before HandleWmiSrb uses the context. Callbacks not set here stay null from the memset.
void InitWmiContext(Ovx3AdapterExtension* adapter) {
  SCSI_WMILIB_CONTEXT& lib = adapter->WmiLibContext;
  memset(&lib, 0, sizeof lib);
  lib.GuidCount = 1;
  lib.GuidList = kGuidList;
  lib.QueryWmiRegInfo = WmiQueryRegInfo;
  lib.QueryWmiDataBlock = WmiQueryDataBlock;
  lib.WmiFunctionControl = WmiFunctionControl;
}

static void Complete(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, UCHAR status, ULONG length) {
  // Length and status must be in place before RequestComplete, which gives the SRB back to the
  // port driver.
  srb->DataTransferLength = length;
  srb->SrbStatus = status;
  StorPortNotification(RequestComplete, adapter, srb);
}

void HandleWmiSrb(Ovx3AdapterExtension* adapter, PSTORAGE_REQUEST_BLOCK srb, uint16_t callerTag,
                  CallerContext* ctx) {
  auto* wmi = reinterpret_cast<PSRBEX_DATA_WMI>(FindDataBlock(srb, SrbExDataTypeWmi, sizeof(SRBEX_DATA_WMI)));
  if (!wmi) {
    TracePoint(adapter, 521, nullptr, 0, ctx);
    LogAdapterEvent(adapter, 0, kEventError, "ExSRB does not have an expected CDB16 or 32 data block(WMI)", callerTag,
                    ctx);
    Complete(adapter, srb, SRB_STATUS_ERROR, 0);
    return;
  }
  // A request not addressed to the adapter itself succeeds with no data.
  if (!(wmi->WMIFlags & SRB_WMI_FLAGS_ADAPTER_REQUEST)) {
    Complete(adapter, srb, SRB_STATUS_SUCCESS, 0);
    return;
  }
  // The request's own context holds the library's request record while it may pend.
  auto* request = static_cast<PSCSIWMI_REQUEST_CONTEXT>(srb->MiniportContext);
  // The record must start zeroed, since the dispatch and the callbacks keep their state in it.
  memset(request, 0, sizeof *request);
  request->UserContext = srb;
  // The adapter passed here reaches the callbacks as deviceContext. A true result means the
  // request is pending, so it must not be completed here; otherwise the status and size come from
  // the callback's ScsiPortWmiPostProcess.
  if (ScsiPortWmiDispatchFunction(&adapter->WmiLibContext, wmi->WMISubFunction, adapter, request, wmi->DataPath,
                                  srb->DataTransferLength, srb->DataBuffer))
    return;
  Complete(adapter, srb, ScsiPortWmiGetReturnStatus(request), ScsiPortWmiGetReturnSize(request));
}

}  // namespace ovx3
