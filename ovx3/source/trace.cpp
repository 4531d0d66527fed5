// Trace points. While no runtime trace buffer exists a trace point only keeps its id.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

void SetLastTraceId(Ovx3AdapterExtension* adapter, uint32_t id) { adapter->LastTraceId = id; }

// PLACEHOLDER: the runtime trace buffer (entries, filter mask, enable byte) replaces this; until it
// exists no information block is ever set up, so every trace point keeps only its id.
void TracePoint(Ovx3AdapterExtension* adapter, uint32_t id, const void*, uint32_t, CallerContext*) {
  SetLastTraceId(adapter, id);
}

// PLACEHOLDER: the runtime trace buffer's set-up replaces this; the descriptor stays clear.
void InitTraceBufferDefaultFilter(Ovx3AdapterExtension*, uint16_t, CallerContext*) {}

// PLACEHOLDER: the import of the controller's own trace replaces this; nothing is imported.
void ImportFirmwareTrace(Ovx3AdapterExtension*, uint16_t, CallerContext*) {}

void SetTraceEnable(TraceDescriptor* trace, uint8_t enable) {
  // No effect without a buffer or with another value.
  if (!trace->InfoBlock || enable > 1) return;
  trace->InfoBlock[104] = enable;
}

// PLACEHOLDER: posting the runtime trace as diagnostic buffer type 16 replaces this; nothing is
// posted while no buffer exists.
void PostTraceDiagBuffer(Ovx3AdapterExtension*, uint16_t, CallerContext*) {}

void ClearTraceDescriptor(TraceDescriptor* trace) { memset(trace, 0, sizeof *trace); }

}  // namespace ovx3
