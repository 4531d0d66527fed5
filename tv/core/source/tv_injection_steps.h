// Step routines of the core's machines that the error-injection tables name but whose files keep
// them to themselves otherwise.
#pragma once

#include "tv/ioc.h"

// Declares step routines so that the error-injection tables can take their addresses from another
// source file. Each takes one IOC and returns nothing, which is the form of TV_IocCallback, so it
// can stand in an IOC's Callback. The definitions have to keep external linkage and exactly this
// signature; making one static or changing its parameter breaks the build of whatever refers to it
// here.
void TV_StartMerge(TV_IOC* read);
void TV_FinishFlushWrite(TV_IOC* copy);
void TV_GenericIoFinishIoCachedWrite(TV_IOC* leader);
// The parameter names differ, but their type is the same throughout, so the compiler does not
// notice when a step is given the wrong kind of IOC.
void TV_UncachedStripeWriteDoneMemoryTransfer(TV_IOC* member);
void TV_UncachedStripeWriteDoneXor(TV_IOC* stripe);
void TV_UncachedStripeWriteWritesDone(TV_IOC* member);
void TV_UncachedRMWStripeDoneRead(TV_IOC* member);
void TV_UncachedRMWStripeDoneRebuildRead(TV_IOC* member);
void TV_UncachedRMWStripeDoneWrites(TV_IOC* member);
void TV_UncachedRMWStripeDoneMemoryMove(TV_IOC* member);
void TV_UncachedRMWStripeDoneXor(TV_IOC* stripe);
void TV_UncachedNonStripeWriteDoneOldDataXor(TV_IOC* stripe);
void TV_UncachedNonStripeWriteDoneNewDataTransfer(TV_IOC* stripe);
void TV_UncachedNonStripeWriteDoneGenXorData(TV_IOC* stripe);
void TV_UncachedNonStripeWriteDoneWrites(TV_IOC* member);
void TV_UncachedNonStripeWriteDataRebuildDoneReadData(TV_IOC* member);
void TV_UncachedNonStripeWriteDataRebuildDoneParityMove(TV_IOC* stripe);
void TV_UncachedNonStripeWriteDataRebuildDoneXors(TV_IOC* stripe);
void TV_ReadRebuildDoneRead(TV_IOC* member);
void TV_ReadRebuildDoneXor(TV_IOC* read);
void TV_StripeReadDoneRead(TV_IOC* member);
void TV_StripeReadDoneMemoryMove(TV_IOC* member);
void TV_StripeReadRebuildDoneRead(TV_IOC* member);
void TV_StripeReadRebuildDoneXor(TV_IOC* stripe);
void TV_CachedStripeWriteDoneXor(TV_IOC* flush);
void TV_CachedStripeWriteWritesDone(TV_IOC* member);
void TV_FlushDirtyDataRAID5NonStripeWriteDoneReads(TV_IOC* member);
void TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone(TV_IOC* member);
void TV_FlushDirtyDataRAID5NonStripeWriteDoneMerge(TV_IOC* member);
void TV_FlushDirtyDataRAID5NonStripeWriteDoneXor(TV_IOC* flush);
void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(TV_IOC* member);
void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(TV_IOC* flush);
void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(TV_IOC* flush);
void TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(TV_IOC* member);
