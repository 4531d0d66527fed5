// Direct I/O: background tasks and the logical bitmap writer move one transfer at array or member
// level without admission, splitting or cache. The caller's IOC describes the transfer; one child
// IOC carries it to the bus of its route, and the caller continues at its own Callback with its
// own State once it is done. The transfer lies within one member piece (the caller sees to that).
#pragma once

#include <cstdint>

#include "tv/ioc.h"

// State numbers in the caller's and the child's State.
#define TV_DIRECT_STATE_GRANTED 2u  // caller: the child was granted
#define TV_DIRECT_STATE_SUBMIT 21u  // child: to the bus routine
#define TV_DIRECT_STATE_DONE 6u     // child: the transfer is done

struct TV_DirectIoStatistics {
  uint32_t InFlight;
  uint64_t Sectors, SectorsRead, SectorsWritten;
  uint32_t MaxLatencyTicks;
};
extern TV_DirectIoStatistics TV_DirectIoStats;

// The transfer addresses the array LBA in LineLba (DeviceKey's handle names the array; Flags2
// 0x200000 with pLd gives the record) and is mapped to one member. Status 1, 37 for a medium error,
// 25 for any other failure (a refused mapping too, without a transfer).
void TV_StartDirectIo(TV_IOC* ioc);
// The transfer already addresses a member (Lba, Handle, Route). Status 1 or 25.
void TV_StartDirectPhysicalIo(TV_IOC* ioc);

void TV_ResetDirectIoState(void);
