// The WMI support library.
#include "storport/wmilib.h"

#include <cstring>

#include "kernel/loop.h"

// Routes WMI requests to the callbacks in a SCSI_WMILIB_CONTEXT and keeps each outcome in the
// request context. ScsiPortWmiDispatchFunction resets that context, then either builds the
// registration answer here or turns the data path GUID into a GuidList index and hands it to the
// callback for the minor function. Refusals go through ScsiPortWmiPostProcess, and the two getters
// read back the status and size it stored. Fired events take a separate path into a list attached
// to the kernel loop.
#define WMILIB_SRB_STATUS_SUCCESS 0x01
#define WMILIB_SRB_STATUS_ERROR 0x04
#define WMILIB_SRB_STATUS_INVALID_REQUEST 0x06
#define WMILIB_SRB_STATUS_DATA_OVERRUN 0x12

namespace {

// Compares GUIDs by value and skips entries without one. The first of any duplicates wins, and
// *index stays untouched when nothing matches.
bool FindGuid(PSCSI_WMILIB_CONTEXT lib, const void* dataPath, ULONG* index) {
  if (!dataPath) return false;
  for (ULONG i = 0; i < lib->GuidCount; ++i)
    if (lib->GuidList[i].Guid && memcmp(lib->GuidList[i].Guid, dataPath, sizeof(GUID)) == 0) {
      *index = i;
      return true;
    }
  return false;
}

// The registration answer: GUIDs and the MOF resource name.
BOOLEAN AnswerRegInfo(PSCSI_WMILIB_CONTEXT lib, PVOID device, PSCSIWMI_REQUEST_CONTEXT request) {
  const WCHAR* mof = nullptr;
  // TRUE from the callback is passed up at once, with no answer built and no status posted.
  if (lib->QueryWmiRegInfo && lib->QueryWmiRegInfo(device, request, &mof)) return TRUE;
  size_t mofChars = 0;
  while (mof && mof[mofChars]) ++mofChars;
  // The name follows the GUID array: two GUIDs and a three-character name take the header, 32
  // bytes of GUIDs and four WCHARs, the last being the terminator.
  ULONG mofOffset = sizeof(SCSIWMI_REGINFO_ANSWER) + lib->GuidCount * sizeof(GUID);
  ULONG needed = mofOffset + static_cast<ULONG>((mofChars + 1) * sizeof(WCHAR));
  // Checked before the first write, so a short buffer stays unchanged while the caller can still
  // read the needed size from ReturnSize.
  if (request->BufferSize < needed) {
    ScsiPortWmiPostProcess(request, WMILIB_SRB_STATUS_DATA_OVERRUN, needed);
    return FALSE;
  }
  SCSIWMI_REGINFO_ANSWER head = {needed, lib->GuidCount, mofOffset, 0};
  memcpy(request->Buffer, &head, sizeof head);
  for (ULONG i = 0; i < lib->GuidCount; ++i)
    memcpy(request->Buffer + sizeof head + i * sizeof(GUID), lib->GuidList[i].Guid, sizeof(GUID));
  memset(request->Buffer + mofOffset, 0, (mofChars + 1) * sizeof(WCHAR));
  if (mofChars) memcpy(request->Buffer + mofOffset, mof, mofChars * sizeof(WCHAR));
  ScsiPortWmiPostProcess(request, WMILIB_SRB_STATUS_SUCCESS, needed);
  return FALSE;
}

}  // namespace

extern "C" {

BOOLEAN ScsiPortWmiDispatchFunction(PSCSI_WMILIB_CONTEXT lib, UCHAR minor, PVOID device,
                                    PSCSIWMI_REQUEST_CONTEXT request, PVOID dataPath, ULONG bufferSize,
                                    PVOID buffer) {
  if (!lib || !request) {
    kern::Fail("ScsiPortWmiDispatchFunction: no WMI library context or request context");
    return FALSE;
  }
  // The context may carry results of an earlier request, so they are reset before a callback can
  // run.
  request->MinorFunction = minor;
  request->BufferSize = bufferSize;
  request->Buffer = static_cast<PUCHAR>(buffer);
  request->ReturnStatus = WMILIB_SRB_STATUS_SUCCESS;
  request->ReturnSize = 0;
  if (bufferSize && !buffer) {
    ScsiPortWmiPostProcess(request, WMILIB_SRB_STATUS_ERROR, 0);
    return FALSE;
  }
  // Handled ahead of the GUID lookup because registration needs no data path.
  if (minor == IRP_MN_REGINFO) return AnswerRegInfo(lib, device, request);

  ULONG index = 0;
  if (!FindGuid(lib, dataPath, &index)) {
    ScsiPortWmiPostProcess(request, WMILIB_SRB_STATUS_ERROR, 0);
    return FALSE;
  }
  switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
      if (!lib->QueryWmiDataBlock) break;
      ULONG count = minor == IRP_MN_QUERY_ALL_DATA ? lib->GuidList[index].InstanceCount : 1;
      // Holds at least one element even for zero instances. It dies when this call returns, so the
      // callback must not keep the pointer.
      std::vector<ULONG> lengths(count ? count : 1, 0);
      return lib->QueryWmiDataBlock(device, request, index, 0, count, lengths.data(), bufferSize, request->Buffer);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
      if (!lib->SetWmiDataBlock) break;
      return lib->SetWmiDataBlock(device, request, index, 0, bufferSize, request->Buffer);
    case IRP_MN_CHANGE_SINGLE_ITEM:
      if (!lib->SetWmiDataItem) break;
      return lib->SetWmiDataItem(device, request, index, 0, 0, bufferSize, request->Buffer);
    case IRP_MN_EXECUTE_METHOD:
      if (!lib->ExecuteWmiMethod) break;
      return lib->ExecuteWmiMethod(device, request, index, 0, 0, bufferSize, bufferSize, request->Buffer);
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION: {
      if (!lib->WmiFunctionControl) break;
      // Two flags cover the four codes: IRP_MN_DISABLE_EVENTS gives events true and enable false,
      // hence ScsiWmiEventControl with false.
      bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
      bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
      return lib->WmiFunctionControl(device, request, index, events ? ScsiWmiEventControl : ScsiWmiDataBlockControl,
                                     enable);
    }
    default:
      break;
  }
  // Reached through break: an unknown minor function or a callback left null.
  ScsiPortWmiPostProcess(request, WMILIB_SRB_STATUS_INVALID_REQUEST, 0);
  return FALSE;
}

VOID ScsiPortWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT request, UCHAR srbStatus, ULONG bufferUsed) {
  request->ReturnStatus = srbStatus;
  request->ReturnSize = bufferUsed;
}

UCHAR ScsiPortWmiGetReturnStatus(PSCSIWMI_REQUEST_CONTEXT request) { return request->ReturnStatus; }

ULONG ScsiPortWmiGetReturnSize(PSCSIWMI_REQUEST_CONTEXT request) { return request->ReturnSize; }

// The GUID and payload are copied, so the caller may reuse both afterwards. guid must not be null;
// a null or empty payload records an event without data.
VOID ScsiPortWmiFireAdapterEvent(PVOID extension, const GUID* guid, ULONG instance, ULONG size, PVOID data) {
  storport::WmiEventRecord record{extension, *guid, instance, {}};
  if (size && data) record.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  storport::FiredWmiEvents().push_back(std::move(record));
}

}  // extern "C"

namespace storport {

std::vector<WmiEventRecord>& FiredWmiEvents() {
  return kern::Loop().Attachment<std::vector<WmiEventRecord>>("storport.wmi.events");
}

}  // namespace storport
