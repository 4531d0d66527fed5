// The parity engine's machines as the core's paths reach them.
//
// PLACEHOLDER: the stripe read, read rebuild, parity pre-read and the RAID5 destage come with the
// rest of the parity engine (the writes are in tv_parity_full_stripe.cpp, tv_parity_rmw.cpp and
// tv_parity_single_unit.cpp). Until then a machine keeps its contract without a
// transfer: it records the hand-over, frees the IOCs it was granted, untracks the leader, counts
// the piece on the parent with 25 and frees the leader; a read rebuild or a RAID5 destage resumes
// its IOC with 25; a pre-read does nothing.
#include "tv/array_drivers.h"
#include "tv/nvme_io.h"
#include "tv/parity.h"
#include "tv_generic_io_private.h"

uint32_t TV_OpenWriteHoles;
TV_ParityHandOverRecord TV_ParityHandOvers;

static void TV_ParityPieceUnavailable(TV_IOC* leader, uint32_t machine) {
  const uint32_t granted = leader->ChildCount < TV_IOC_MAX_CHILDREN ? leader->ChildCount : TV_IOC_MAX_CHILDREN;
  TV_ParityHandOvers.Calls[machine]++;
  TV_ParityHandOvers.LastIocs[machine] = granted;
  TV_ParityHandOvers.LastSectors[machine] = leader->SectorCount;
  for (uint32_t i = 0; i < granted; i++) {
    TV_FreeIoc(leader->ChildIocs[i]);
    leader->ChildIocs[i] = nullptr;
  }
  leader->ChildCount = 0;
  TV_UntrackIoc(leader);
  TV_CountPieceOnParent(leader, TV_STATUS_UNAVAILABLE);
  TV_FreeIoc(leader);
}

void TV_StripeReadDoneGetIocs(TV_IOC* leader) { TV_ParityPieceUnavailable(leader, TV_PARITY_STRIPE_READ); }

static void TV_ResumeUnavailable(TV_IOC* ioc) {
  ioc->Status = TV_STATUS_UNAVAILABLE;
  TV_ScheduleCallback(ioc);
}

void TV_StartParityPreRead(TV_IOC*) {}
void TV_FlushDirtyDataRAID5(TV_IOC* ioc) { TV_ResumeUnavailable(ioc); }

// The NVMe path's machines end the piece as the path does, from any processor: the stripe left,
// the IOCs back in the NVMe pool, the piece counted.
void TV_StartParityPreReadNVMe(TV_IOC*) {}

static void TV_ParityPieceUnavailableNVMe(TV_IOC* leader) { TV_GenericIoEndPieceNVMe(leader, TV_STATUS_UNAVAILABLE); }

void TV_StartStripeReadNVMe(TV_IOC* leader) { TV_ParityPieceUnavailableNVMe(leader); }
