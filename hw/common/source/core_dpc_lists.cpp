// The lists on which the core's NVMe path hands work to the serialised core: the continuation list
// (element-error reports) and the mirror fan-out list (reads for the mirror recovery). Their DPCs
// belong to the adapter layer. Kept apart from the other lists so that the core links only these.
#include "common_private.h"

TV_HW_IocList TV_HW_CMN_ContinuationDpcList = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};
TV_HW_IocList TV_HW_CMN_MirrorFanoutDpcList = {nullptr, nullptr, 0, TV_HW_LINK_SHARED};

void TV_HW_CMN_QueueContinuationDpc(TV_IOC* ioc, TV_IocCallback continuation) {
  ioc->HwContinuation = continuation;
  TV_HW_CMN_Append(&TV_HW_CMN_ContinuationDpcList, ioc);
}

void TV_HW_CMN_IssueContinuationDpc(void) { TV_HW_CMN_IssueAdapterDpc(TV_HW_CMN_Adapter.IssueContinuationDpc); }

void TV_HW_CMN_QueueMirrorFanoutDpc(TV_IOC* ioc) { TV_HW_CMN_Append(&TV_HW_CMN_MirrorFanoutDpcList, ioc); }

void TV_HW_CMN_IssueMirrorFanoutDpc(void) { TV_HW_CMN_IssueAdapterDpc(TV_HW_CMN_Adapter.IssueMirrorFanoutDpc); }
