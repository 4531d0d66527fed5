// The sector-by-sector recovery of a mirror read of the NVMe path whose copies all failed.
//
// PLACEHOLDER: the NVMe twin of the serialised mirror recovery replaces this, on the round
// decisions the serialised machine makes. Until then the recovery declines: the leader resumes its
// RepairCallback at once with its failure status unchanged.
#include "tv/nvme_io.h"

void TV_StartMirrorRecoveryNVMe(TV_IOC* leader) { leader->RepairCallback(leader); }
