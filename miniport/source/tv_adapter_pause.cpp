// Pause and resume of the global adapter with the bookkeeping the core, the configuration store
// and the controller layer share, and the PnP requests of an adapter.
#include <cstring>

#include "miniport/miniport.h"
#include "miniport_private.h"
#include "tv/periodic.h"
#include "tv_private.h"
#include "hw/srb.h"

uint32_t TV_PowerAction;
uint32_t TV_PnpRemoveCount;
uint32_t TV_AdapterPaused;
uint32_t TV_AdapterResumePending;
uint32_t TV_AdapterResumeFailed;
uint32_t TV_AdapterResumeRetryKind;

namespace {

constexpr ULONG kPauseSeconds = 30;
constexpr uint32_t kPauseRetries = 5;
constexpr ULONG kPauseRetryUs = 500;

// The port takes pauses and resumes at dispatch level or below. The serialised core asks for
// them under the interrupt lock: such a request waits here, in the order asked, for the pause
// DPC.
enum PauseKind : uint8_t { kPauseAdapter, kResumeAdapter, kPauseDevice, kResumeDevice };
struct PauseRequest {
  PauseKind kind;
  uint32_t argument;  // the flag, or the array handle
};
constexpr uint32_t kPauseRequests = 16;
PauseRequest gPauseRequests[kPauseRequests];
uint32_t gPauseFirst, gPauseCount;

bool AboveDispatch(void) { return KeGetCurrentIrql() > DISPATCH_LEVEL; }

uint32_t PauseAdapterNow(uint32_t flag) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global) return 0;
  TV_AdapterResumeFailed = 0;
  if (flag == 0) TV_AdapterResumePending = 1;
  for (uint32_t attempt = 0;; attempt++) {
    if (StorPortPause(global, kPauseSeconds)) break;
    if (attempt == kPauseRetries) return 0;
    StorPortStallExecution(kPauseRetryUs);
  }
  TV_AdapterPaused = 1;
  return 1;
}

uint32_t ResumeAdapterNow(uint32_t flag) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global) return 0;
  if (flag == 1 && TV_AdapterResumePending) return 0;
  if (flag == 0) {
    if (!TV_AdapterResumePending) return 0;
    TV_AdapterResumePending = 0;
  }
  if (!StorPortResume(global)) {
    TV_AdapterResumeFailed = 1;
    TV_AdapterResumeRetryKind = flag;
    // An owned pause stays owned, or the timer DPC's retry of this resume would find nothing to do.
    if (flag == 0) TV_AdapterResumePending = 1;
    return 0;
  }
  TV_AdapterPaused = 0;
  TV_AdapterResumeFailed = 0;
  return 1;
}

// The slot presenting the array; the last match wins.
const TVTarget* TargetOfArray(uint32_t handle) {
  const TVTarget* found = nullptr;
  for (const TVTarget& t : TVTargetTable)
    if (t.LdIndex && t.LdIndex == handle) found = &t;
  return found;
}

uint32_t DeviceNow(PauseKind kind, uint32_t handle) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  const TVTarget* t = global ? TargetOfArray(handle) : nullptr;
  if (!t) return 0;
  const auto path = static_cast<UCHAR>(t->Address >> 8), target = static_cast<UCHAR>(t->Address & 0x7F),
             lun = static_cast<UCHAR>(t->Address >> 16);
  return kind == kPauseDevice ? StorPortPauseDevice(global, path, target, lun, kPauseSeconds)
                              : StorPortResumeDevice(global, path, target, lun);
}

uint32_t RunNow(const PauseRequest& r) {
  switch (r.kind) {
    case kPauseAdapter:
      return PauseAdapterNow(r.argument);
    case kResumeAdapter:
      return ResumeAdapterNow(r.argument);
    default:
      return DeviceNow(r.kind, r.argument);
  }
}

// Requests that waited go first, so the port sees them in the order they were asked.
void RunWaiting(void) {
  while (gPauseCount) {
    const PauseRequest r = gPauseRequests[gPauseFirst];
    gPauseFirst = (gPauseFirst + 1) % kPauseRequests;
    gPauseCount--;
    RunNow(r);
  }
}

uint32_t Request(PauseKind kind, uint32_t argument) {
  const PauseRequest r = {kind, argument};
  if (!AboveDispatch()) {
    RunWaiting();
    return RunNow(r);
  }
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  // The crash-dump instance runs polled, with no DPC to run the request: it pauses nothing.
  if (!global || TV_DumpMode) return 0;
  if (gPauseCount == kPauseRequests) {
    TV_MP_PRINT("TVPauseAdapter: %d pause requests wait already, request %d dropped\n", gPauseCount, kind);
    if (kind == kResumeAdapter) {  // the timer DPC retries a resume that failed
      TV_AdapterResumeFailed = 1;
      TV_AdapterResumeRetryKind = argument;
    }
    return 0;
  }
  gPauseRequests[(gPauseFirst + gPauseCount) % kPauseRequests] = r;
  gPauseCount++;
  StorPortIssueDpc(global, &global->Dpcs[TV_DPC_PAUSE], nullptr, nullptr);
  return 1;
}

}  // namespace

uint32_t TVPauseAdapter(uint32_t flag) { return Request(kPauseAdapter, flag); }
uint32_t TVResumeAdapter(uint32_t flag) { return Request(kResumeAdapter, flag); }
uint32_t TVPauseArrayDevice(uint32_t handle) { return Request(kPauseDevice, handle); }
uint32_t TVResumeArrayDevice(uint32_t handle) { return Request(kResumeDevice, handle); }

VOID TVPauseDpc(PSTOR_DPC, PVOID, PVOID, PVOID) { RunWaiting(); }

void TVResetPauseRequests(void) { gPauseFirst = gPauseCount = 0; }

uint8_t TVHandlePnpSrb(TVDeviceExtension* extension, PSCSI_REQUEST_BLOCK request) {
  uint32_t action, flags;
  if (!TVSrbIsExtended(request) || !TVSrbPnp(request, &action, &flags)) return SRB_STATUS_INVALID_REQUEST;
  switch (action) {
    case StorStartDevice:
    case StorFilterResourceRequirements:
      return SRB_STATUS_SUCCESS;
    case StorRemoveDevice:
      TVAdapterTimer(extension);
      TV_AdapterRestartPending = 1;
      TV_PnpRemoveCount++;
      return SRB_STATUS_SUCCESS;
    case StorStopDevice:
      TV_AdapterRestartPending = 1;
      extension->Ready = 0;
      if (extension != TV_GlobalDeviceExtension) TV_HW_CMN_DeleteController(&extension->Controller);
      return SRB_STATUS_SUCCESS;
    case StorQueryCapabilities: {
      void* buffer = TVGetSrbSystemAddress(extension, request);
      if (buffer && TVSrbDataLength(request) >= sizeof(STOR_DEVICE_CAPABILITIES)) {
        memset(buffer, 0, TVSrbDataLength(request));
        static_cast<STOR_DEVICE_CAPABILITIES*>(buffer)->Version = 1;
      }
      return SRB_STATUS_SUCCESS;
    }
    default:
      return SRB_STATUS_INVALID_REQUEST;
  }
}
