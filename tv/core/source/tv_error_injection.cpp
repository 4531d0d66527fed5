// The error-injection registry: three tables of named points (plain, bad-block repair, memory
// transfer), built once at cache initialisation, armed and listed through the management
// protocol. Only plain points are evaluated, each by the step routine it is bound to.
#include "tv/error_injection.h"

#include <cstring>

#include "tv/cache.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/logical_device.h"
#include "tv/os_services.h"
#include "tv/periodic.h"
#include "tv/tasks.h"
#include "tv_injection_steps.h"
#include "tv_parity_private.h"

// Makes chosen steps of the cache fail on demand. Initialisation copies three constant lists of
// name and routine pairs into the global tables, and from then on a request addresses a point by
// table number and index. Slot 0 holds no point: index 0 means invalid or not yet looked up, and
// listing borrows the slot for its own values. The firing check starts from a routine's address,
// finds the point bound to it and, if that is armed for the device, marks the IOC unavailable and
// uses up one shot. Before initialisation the counts are 0, so arming is refused and nothing
// fires.
TV_ErrorInjectionEntry TV_ErrorInjectionTable[TV_INJECTION_TABLE_ENTRIES];
TV_ErrorInjectionEntry TV_ErrorInjectionTableBBR[TV_INJECTION_TABLE_ENTRIES];
TV_ErrorInjectionEntry TV_ErrorInjectionTableMEM[TV_INJECTION_TABLE_ENTRIES];
// Slot 0 is included, so a count is one more than the number of points and valid indexes run from
// 1 to count - 1.
uint32_t TV_ErrorInjectionCount, TV_ErrorInjectionCountBBR, TV_ErrorInjectionCountMEM;

namespace {

struct Point {
  const char* Name;
  TV_IocCallback Routine;
};

// The position in a list fixes the index used for arming: TV_StartMerge is 1, TV_FinishFlushWrite
// is 2. Inserting an entry anywhere but at the end renumbers the points after it.
const Point kPlain[] = {
    {"TV_StartMerge", TV_StartMerge},
    {"TV_FinishFlushWrite", TV_FinishFlushWrite},
    {"TV_GenericIoFinishIoBufferedWrite", TV_GenericIoFinishIoBufferedWrite},
    {"TV_GenericIoFinishIoUnbuffered", TV_GenericIoFinishIoUnbuffered},
    {"TV_GenericIoTransferBufferedReadData", TV_GenericIoTransferBufferedReadData},
    {"TV_GenericIoMergeDirtyData", TV_GenericIoMergeDirtyData},
    {"TV_UncachedStripeWriteWritesDone", TV_UncachedStripeWriteWritesDone},
    {"TV_UncachedNonStripeWriteDoneWrites", TV_UncachedNonStripeWriteDoneWrites},
    {"TV_UncachedNonStripeWriteDataRebuildDoneReadData", TV_UncachedNonStripeWriteDataRebuildDoneReadData},
    {"TV_UncachedNonStripeWriteDoneOldDataReads", TV_UncachedNonStripeWriteDoneOldDataReads},
    {"TV_ReadRebuildDoneRead", TV_ReadRebuildDoneRead},
    {"TV_CachedStripeWriteWritesDone", TV_CachedStripeWriteWritesDone},
    {"TV_FlushDirtyDataRAID5NonStripeWriteDoneReads", TV_FlushDirtyDataRAID5NonStripeWriteDoneReads},
    {"TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone", TV_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone},
    {"TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads", TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads},
    {"TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite", TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite},
    {"TV_GenericIoAttemptBBRFinishRead", TV_GenericIoAttemptBBRFinishRead},
    {"TV_GenericIoAttemptBBRFinishWrite", TV_GenericIoAttemptBBRFinishWrite},
    {"TV_UncachedRMWStripeDoneRead", TV_UncachedRMWStripeDoneRead},
    {"TV_UncachedRMWStripeDoneWrites", TV_UncachedRMWStripeDoneWrites},
    {"TV_UncachedRMWStripeDoneRebuildRead", TV_UncachedRMWStripeDoneRebuildRead},
    {"TV_StripeReadDoneRead", TV_StripeReadDoneRead},
    {"TV_StripeReadRebuildDoneRead", TV_StripeReadRebuildDoneRead},
    {"FORCE_CORE_EXIT", TV_DoDataRates},
    {"FORCE_WRITE_HOLE_EXIT", TV_DoBusIoDoCallback},
};

// The routines here are bound in kPlain as well, so TV_ErrorInjectionName, which searches the
// plain table first, gives their plain names and not the BBR_ ones.
const Point kBBR[] = {
    {"BBR_TV_UncachedNonStripeWriteDoneOldDataReads", TV_UncachedNonStripeWriteDoneOldDataReads},
    {"BBR_TV_GenericIoTransferBufferedReadData", TV_GenericIoTransferBufferedReadData},
    {"BBR_TV_GenericIoMergeDirtyData", TV_GenericIoMergeDirtyData},
    {"BBR_TV_GenericIoFinishIoUnbuffered", TV_GenericIoFinishIoUnbuffered},
    {"BBR_TV_StartMerge", TV_StartMerge},
    {"BBR_TV_FlushDirtyDataRAID5NonStripeWriteDoneReads",
     TV_FlushDirtyDataRAID5NonStripeWriteDoneReads},
    {"BBR_TV_StripeReadDoneRead", TV_StripeReadDoneRead},
    {"BBR_TV_ReadRebuildDoneRead", TV_ReadRebuildDoneRead},
    {"BBR_TV_UncachedNonStripeWriteDataRebuildDoneReadData",
     TV_UncachedNonStripeWriteDataRebuildDoneReadData},
    {"BBR_TV_GenericIoAttemptBBRFinishRead", TV_GenericIoAttemptBBRFinishRead},
    {"BBR_TV_UncachedRMWStripeDoneRead", TV_UncachedRMWStripeDoneRead},
};

// TV_UncachedRMWStripeDoneRead is the one routine here that kPlain binds too; a name lookup for
// the others ends in this table.
const Point kMEM[] = {
    {"MEM_TV_GenericIoFinishIoBufferedRead", TV_GenericIoFinishIoBufferedRead},
    {"MEM_TV_GenericIoWriteDataBuffered", TV_GenericIoWriteDataBuffered},
    {"MEM_TV_GenericIoFinishIoCachedWrite", TV_GenericIoFinishIoCachedWrite},
    {"MEM_TV_UncachedRMWStripeDoneRead", TV_UncachedRMWStripeDoneRead},
    {"MEM_TV_UncachedRMWStripeDoneMemoryMove", TV_UncachedRMWStripeDoneMemoryMove},
    {"MEM_TV_UncachedRMWStripeDoneXor", TV_UncachedRMWStripeDoneXor},
    {"MEM_TV_UncachedStripeWriteDoneMemoryTransfer", TV_UncachedStripeWriteDoneMemoryTransfer},
    {"MEM_TV_UncachedStripeWriteDoneXor", TV_UncachedStripeWriteDoneXor},
    {"MEM_TV_UncachedNonStripeWriteDoneOldDataXor", TV_UncachedNonStripeWriteDoneOldDataXor},
    {"MEM_TV_UncachedNonStripeWriteDoneNewDataTransfer", TV_UncachedNonStripeWriteDoneNewDataTransfer},
    {"MEM_TV_UncachedNonStripeWriteDoneGenXorData", TV_UncachedNonStripeWriteDoneGenXorData},
    {"MEM_TV_ReadRebuildDoneXor", TV_ReadRebuildDoneXor},
    {"MEM_TV_UncachedNonStripeWriteDataRebuildDoneParityMove",
     TV_UncachedNonStripeWriteDataRebuildDoneParityMove},
    {"MEM_TV_UncachedNonStripeWriteDataRebuildDoneXors", TV_UncachedNonStripeWriteDataRebuildDoneXors},
    {"MEM_TV_StripeReadDoneMemoryMove", TV_StripeReadDoneMemoryMove},
    {"MEM_TV_StripeReadRebuildDoneXor", TV_StripeReadRebuildDoneXor},
    {"MEM_TV_MergeDirtyTag", TV_MergeDirtyTag},
    {"MEM_TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors",
     TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors},
    {"MEM_TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors",
     TV_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors},
    {"MEM_TV_FlushDirtyDataRAID5NonStripeWriteDoneXor", TV_FlushDirtyDataRAID5NonStripeWriteDoneXor},
    {"MEM_TV_CachedStripeWriteDoneXor", TV_CachedStripeWriteDoneXor},
};

struct Table {
  TV_ErrorInjectionEntry* Entries;
  uint32_t* Count;
  const Point* Points;
  // Number of points in the constant list, without slot 0; initialisation derives *Count from it.
  uint32_t Registered;
};

// N is deduced from the array, so the registered number follows the list when entries are added or
// removed.
template <size_t N>
constexpr Table TableOf(TV_ErrorInjectionEntry* entries, uint32_t* count, const Point (&points)[N]) {
  // The extra one is slot 0. A list that outgrows its table stops the build instead of writing
  // past the end at initialisation.
  static_assert(N + 1 <= TV_INJECTION_TABLE_ENTRIES);
  return {entries, count, points, static_cast<uint32_t>(N)};
}

// The order is the table number of the arm and list requests (0 plain, 1 BBR, 2 MEM) and also the
// search order of the name lookup.
const Table kTables[] = {
    TableOf(TV_ErrorInjectionTable, &TV_ErrorInjectionCount, kPlain),
    TableOf(TV_ErrorInjectionTableBBR, &TV_ErrorInjectionCountBBR, kBBR),
    TableOf(TV_ErrorInjectionTableMEM, &TV_ErrorInjectionCountMEM, kMEM),
};

// The number comes with a request, so it is checked here: 3 or more gives nullptr, which both
// callers turn into an invalid request.
const Table* TableNamed(uint32_t table) {
  return table < sizeof(kTables) / sizeof(kTables[0]) ? &kTables[table] : nullptr;
}

}  // namespace

// Running this again rebuilds the tables from scratch, which also disarms whatever was armed.
void TV_InitErrorInjectionTable(void) {
  for (const Table& table : kTables) {
    memset(table.Entries, 0, sizeof(TV_ErrorInjectionEntry) * TV_INJECTION_TABLE_ENTRIES);
    for (uint32_t k = 0; k < table.Registered; k++) {
      // Shifted by one to keep slot 0 free: the 25 plain points fill slots 1 to 25 and the count
      // becomes 26.
      TV_ErrorInjectionEntry* entry = &table.Entries[k + 1];
      // A name is copied up to its terminator and cut to what the field holds.
      const size_t length = strnlen(table.Points[k].Name, TV_INJECTION_NAME_BYTES - 1);
      TV_Services->OsMemCopy(entry->Name, table.Points[k].Name, TV_Services->GlobalMemId, TV_Services->GlobalMemId,
                             static_cast<uint32_t>(length));
      // The copied length leaves the terminator out, so it is set separately.
      entry->Name[length] = 0;
      entry->Index = k + 1;
      entry->Routine = table.Points[k].Routine;
    }
    *table.Count = table.Registered + 1;
  }
}

// Arming replaces the earlier setting and does not add to it; a count of 0 disarms the point.
uint32_t TV_ArmErrorInjection(uint32_t table, uint32_t index, uint32_t count, uint32_t device) {
  const Table* t = TableNamed(table);
  // Slot 0 is refused because it is no point, and the count bounds the index to slots that have a
  // routine.
  if (!t || index == 0 || index >= *t->Count) return TV_STATUS_INVALID_REQUEST;
  t->Entries[index].Remaining = count;
  // Device 0 in a request stands for no filter and is stored as the wildcard that the firing check
  // compares with.
  t->Entries[index].DeviceFilter = device ? device : TV_INJECTION_ANY_DEVICE;
  return TV_STATUS_SUCCESS;
}

// The caller's *point caches the index between calls, with 0 for not known yet, so the table is
// searched once per routine and not on each call. A routine without a plain point leaves it 0 and
// is searched for again next time.
bool TV_ErrorInjectionFires(TV_IocCallback routine, uint32_t* point, TV_IOC* ioc) {
  // The cached index is trusted only while it lies in the table and its slot still holds this
  // routine; otherwise it is looked up anew.
  if (*point == 0 || *point >= TV_ErrorInjectionCount || TV_ErrorInjectionTable[*point].Routine != routine) {
    *point = 0;
    for (uint32_t k = 1; k < TV_ErrorInjectionCount; k++)
      if (TV_ErrorInjectionTable[k].Routine == routine) {
        *point = k;
        break;
      }
    if (*point == 0) return false;
  }
  TV_ErrorInjectionEntry* entry = &TV_ErrorInjectionTable[*point];
  // The usual case of an unarmed point ends here, before the IOC is looked at.
  if (entry->Remaining == 0) return false;
  // A filter names the device the IOC is mapped to or the array it belongs to.
  const uint32_t filter = entry->DeviceFilter;
  // The array handle is compared only when the IOC has a layout, as pLd may be null.
  const bool matches = filter == TV_INJECTION_ANY_DEVICE || filter == ioc->Handle ||
                       (ioc->pLd && filter == ioc->pLd->Key.DeviceHandle);
  // A request for another device leaves the shots untouched: a point armed with 2 fires on the
  // next two matching requests, whatever passes in between.
  if (!matches) return false;
  ioc->Status = TV_STATUS_UNAVAILABLE;
  entry->Remaining--;
  TV_PRINT("%s: injected error dev:%d blk:%d\n", entry->Name, ioc->Handle, (uint32_t)ioc->LineLba);
  return true;
}

// The result points into the global table, so it is not the caller's to free, and initialising
// again rewrites the text behind it.
const char* TV_ErrorInjectionName(TV_IocCallback routine) {
  if (!routine) return nullptr;
  for (const Table& table : kTables)
    for (uint32_t k = 1; k < *table.Count; k++)
      if (table.Entries[k].Routine == routine) return table.Entries[k].Name;
  return nullptr;
}

// The reply buffer must have room for TV_INJECTION_TABLE_BYTES, since that much is copied however
// few points are registered.
uint32_t TV_ListErrorInjectionTable(uint32_t table, uint64_t generation, uint8_t* reply) {
  const Table* t = TableNamed(table);
  if (!t) return TV_STATUS_INVALID_REQUEST;
  // Slot 0 of the live table is filled in as the head of the reply: Remaining carries the count,
  // slot 0 included, and Reserved the caller's generation. No point is disturbed, because arming
  // and firing start at index 1.
  t->Entries[0].Remaining = *t->Count;
  t->Entries[0].Reserved = generation;
  memcpy(reply, t->Entries, TV_INJECTION_TABLE_BYTES);
  return TV_STATUS_SUCCESS;
}
