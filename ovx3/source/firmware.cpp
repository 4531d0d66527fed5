// Firmware download and activation.
#include "adapter.h"

namespace ovx3 {

// PLACEHOLDER: being built.
void HbaFwReloadFsm(Ovx3AdapterExtension* adapter, bool resume, ReplyHeader*, uint16_t callerTag, CallerContext* ctx) {
  if (resume) return;
  PSTORAGE_REQUEST_BLOCK srb = adapter->PendingIoctlSrb;
  adapter->PendingIoctlSrb = nullptr;
  if (srb) CompleteIoctl(adapter, srb, SRB_STATUS_SUCCESS, 1, callerTag, ctx);
}

}  // namespace ovx3
