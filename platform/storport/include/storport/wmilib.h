// The WMI support library for SCSI miniports: a miniport describes its GUIDs and callbacks in a
// context record, hands every WMI request to the dispatch routine, and fires events. A callback
// may keep a request pending and finish it later through ScsiPortWmiPostProcess.
#pragma once

#include <string>
#include <vector>

#include "kernel/nt.h"

// WMI minor functions carried in a WMI request's sub-function.
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09

typedef enum _SCSIWMI_ENABLE_DISABLE_CONTROL { ScsiWmiEventControl = 0, ScsiWmiDataBlockControl = 1 } SCSIWMI_ENABLE_DISABLE_CONTROL;

typedef struct _SCSIWMIGUIDREGINFO {
  const GUID* Guid;
  ULONG InstanceCount;
  ULONG Flags;
} SCSIWMIGUIDREGINFO, *PSCSIWMIGUIDREGINFO;

// One request as the library hands it to the callbacks.
typedef struct _SCSIWMI_REQUEST_CONTEXT {
  PVOID UserContext;  // the miniport's own (its request block)
  ULONG BufferSize;
  PUCHAR Buffer;
  UCHAR MinorFunction;
  UCHAR ReturnStatus;  // an SRB status
  ULONG ReturnSize;
} SCSIWMI_REQUEST_CONTEXT, *PSCSIWMI_REQUEST_CONTEXT;

// Callbacks return TRUE when they keep the request pending (and post-process it later).
typedef BOOLEAN (*PSCSIWMI_QUERY_REGINFO)(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                         const WCHAR** MofResourceName);
typedef BOOLEAN (*PSCSIWMI_QUERY_DATABLOCK)(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                           ULONG GuidIndex, ULONG InstanceIndex, ULONG InstanceCount,
                                           PULONG InstanceLengthArray, ULONG BufferAvail, PUCHAR Buffer);
typedef BOOLEAN (*PSCSIWMI_SET_DATABLOCK)(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                         ULONG GuidIndex, ULONG InstanceIndex, ULONG BufferSize, PUCHAR Buffer);
typedef BOOLEAN (*PSCSIWMI_SET_DATAITEM)(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                        ULONG GuidIndex, ULONG InstanceIndex, ULONG DataItemId, ULONG BufferSize,
                                        PUCHAR Buffer);
typedef BOOLEAN (*PSCSIWMI_EXECUTE_METHOD)(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                          ULONG GuidIndex, ULONG InstanceIndex, ULONG MethodId,
                                          ULONG InBufferSize, ULONG OutBufferSize, PUCHAR Buffer);
typedef BOOLEAN (*PSCSIWMI_FUNCTION_CONTROL)(PVOID DeviceContext, PSCSIWMI_REQUEST_CONTEXT RequestContext,
                                            ULONG GuidIndex, SCSIWMI_ENABLE_DISABLE_CONTROL Function,
                                            BOOLEAN Enable);

typedef struct _SCSI_WMILIB_CONTEXT {
  ULONG GuidCount;
  PSCSIWMIGUIDREGINFO GuidList;
  PSCSIWMI_QUERY_REGINFO QueryWmiRegInfo;
  PSCSIWMI_QUERY_DATABLOCK QueryWmiDataBlock;
  PSCSIWMI_SET_DATABLOCK SetWmiDataBlock;
  PSCSIWMI_SET_DATAITEM SetWmiDataItem;
  PSCSIWMI_EXECUTE_METHOD ExecuteWmiMethod;
  PSCSIWMI_FUNCTION_CONTROL WmiFunctionControl;
} SCSI_WMILIB_CONTEXT, *PSCSI_WMILIB_CONTEXT;

// What a registration-information request answers: this header, then GuidCount GUIDs, then the
// MOF resource name (16-bit characters, zero terminated).
typedef struct _SCSIWMI_REGINFO_ANSWER {
  ULONG Size;
  ULONG GuidCount;
  ULONG MofNameOffset;
  ULONG Reserved;
} SCSIWMI_REGINFO_ANSWER;

extern "C" {

// Dispatches one WMI request to the callbacks. Returns TRUE when the request is pending; else its
// outcome is in RequestContext (ScsiPortWmiGetReturnStatus / ScsiPortWmiGetReturnSize). A data
// path that names no GUID of the context answers SRB_STATUS_ERROR without calling anything.
BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT WmiLibInfo, UCHAR MinorFunction, PVOID DeviceContext,
                                    PSCSIWMI_REQUEST_CONTEXT RequestContext, PVOID DataPath, ULONG BufferSize,
                                    PVOID Buffer);
// Called by a callback (now or later) with the outcome: an SRB status and the bytes used (or
// needed, when the status says the buffer was too small).
VOID ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT RequestContext, UCHAR SrbStatus, ULONG BufferUsed);
UCHAR ScsiPortWmiGetReturnStatus(PSCSIWMI_REQUEST_CONTEXT RequestContext);
ULONG ScsiPortWmiGetReturnSize(PSCSIWMI_REQUEST_CONTEXT RequestContext);
// Fires an event of the adapter: the port records it for the listeners (and tests).
VOID ScsiPortWmiFireAdapterEvent(PVOID HwDeviceExtension, const GUID* Guid, ULONG InstanceIndex, ULONG EventDataSize,
                                 PVOID EventData);

}  // extern "C"

namespace storport {

// Events fired on the current server, in order.
struct WmiEventRecord {
  void* extension;
  GUID guid;
  ULONG instance;
  std::vector<uint8_t> data;
};
std::vector<WmiEventRecord>& FiredWmiEvents();

}  // namespace storport
