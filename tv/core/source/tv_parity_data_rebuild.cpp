// Data rebuild of the single-unit write: the old value that could not be had (data or parity) is
// made from the surviving one and the other data units of the stripe.
//
// PLACEHOLDER: the rebuild itself comes with the rest of the single-unit write; until then the
// piece fails (failed flag, 25) and writes nothing.
#include "tv/ioc.h"
#include "tv/entry.h"
#include "tv_parity_private.h"

void TV_UncachedNonStripeWriteStartDataRebuild(TV_IOC* stripe) {
  stripe->ErrorReported = 1;
  TV_ParityExpect(stripe, 1);
  TV_IOC* data = stripe->ChildIocs[0];
  data->Callback = TV_UncachedNonStripeWriteDoneOldDataReads;
  TV_ScheduleCallback(data);
}

void TV_UncachedNonStripeWriteStartDataRebuildNVMe(TV_IOC* stripe) {
  stripe->ErrorReported = 1;
  TV_ParityExpect(stripe, 1);
  TV_UncachedNonStripeWriteDoneOldDataReadsNVMe(stripe->ChildIocs[0]);
}
