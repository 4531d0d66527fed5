// What the two internal-request machines share.
#pragma once

#include "tv/ioc.h"

// Sends a child to the bus in the low 3 bits of its Route (the route moves on to the next hop);
// it completes through TV_ExternalCallDone into `continuation`, with 36 when the bus has no
// routine.
void TV_InternalIoSend(TV_IOC* child, TV_IocCallback continuation);
