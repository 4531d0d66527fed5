// The management pass-through ("ovx").
#include "adapter.h"

namespace ovx3 {

// PLACEHOLDER: being built.
bool IoctlMessagePassThrough(Ovx3AdapterExtension*, PSTORAGE_REQUEST_BLOCK srb, uint16_t, CallerContext*) {
  static_cast<SRB_IO_CONTROL*>(srb->DataBuffer)->ReturnCode = 64009;
  return false;
}

void CompletePassThrough(Ovx3AdapterExtension* adapter, int kind, const ReplyDescriptor*, ReplyHeader*, uint16_t,
                         CallerContext* ctx) {
  TracePoint(adapter, 592, &kind, sizeof kind, ctx);
}

}  // namespace ovx3
