// The logging area of the write log, task logs and the third log.
#include "tv/init.h"
#include "tv/sequences.h"

// PLACEHOLDER: the logging area proper formats or re-attaches its header and logs; until it is
// built no log is kept (TV_DoLogIos stays 0), which is no failure.
uint32_t TV_InitLoggingMemory(TV_MemoryArea*) { return 0; }
