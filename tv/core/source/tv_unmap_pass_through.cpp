// UNMAP pass-through: an admitted UNMAP goes whole, as one child, to the bus routine, which sends
// it to the drive named by the request's drive id; the host takes the child's status and count.
// The child frees the TRIM list it was handed (an allocation of the core's allocator).
#include "tv/address_maps.h"
#include "tv/entry.h"
#include "tv/generic_io.h"
#include "tv/malloc.h"
#include "tv/os_services.h"
#include "tv/statistics.h"
#include "tv_private.h"

void TV_PassThroughUNMAPIoInternalIOC(TV_IOC* host) {
  TV_StatRaise(&TV_HostRequestsInCore, &TV_IoStatistics.HostRequestsInCoreMax);
  TV_IOC* child = host->pGrantedIoc[0];
  host->pGrantedIoc[0] = nullptr;
  child->Status = TV_STATUS_SUCCESS;
  child->Flags2 = 0;
  child->pParent = child->pHostIoc = host;
  child->Handle = host->Handle;
  child->Route = host->Route;
  child->DeviceKey = host->Handle | static_cast<uint64_t>(host->Route) << 16;
  child->TargetDriveId = host->TargetDriveId;
  child->Flags = host->Flags | TV_IOC_UNMAP;
  child->Lba = host->Lba;
  child->SectorCount = host->SectorCount;
  child->pSgSegment = host->pSgSegment;
  child->SgIndex = host->SgIndex;
  child->SgOffset = host->SgOffset;
  child->SgList.MemId = host->SgList.MemId;
  child->Timeout = host->Timeout;
  if (host->Flags & TV_IOC_UNMAP) child->pLd = TV_RouteHostIo(host);
  child->Callback = TV_PassThroughUNMAPIoTransferDone;
  const uint32_t bus = child->Route & 7;
  child->Route = static_cast<uint16_t>(child->Route >> 3);
  TV_StatRaise(&TV_IoStatistics.BusIosInFlight, &TV_IoStatistics.BusIosInFlightMax);
  TV_UnmapCount++;
  TV_PRINT("%s: UNMAP command recieved in IOC layer handle.Internal : %d\n", "TV_PassThroughUNMAPIoInternalIOC",
           host->Handle);
  child->ExternalSavedCallback = child->Callback;
  child->Callback = TV_ExternalCallDone;
  TV_PRINT("UNMAP : RoutingPath : %d SectorStart : 0x%x SectorCount : %d \n", child->Route, (uint32_t)child->Lba,
           child->SectorCount);
  TV_IocCallback routine = bus ? TV_Services->OsBusIo[bus - 1] : nullptr;
  if (!routine) {  // a route to a bus without a routine reaches nothing
    child->Status = TV_STATUS_NO_BUS;
    TV_ExternalCallDone(child);
    return;
  }
  routine(child);
}

void TV_PassThroughUNMAPIoTransferDone(TV_IOC* child) {
  TV_StatLower(&TV_BusIosInFlight);
  TV_IOC* host = child->pHostIoc;
  host->Callback = host->SavedCallback;
  host->Flags = host->SavedFlags;
  host->Status = child->Status;
  host->SectorCount = child->SectorCount;
  // Only a list of the core's allocator is the core's to free.
  TV_SglSegment* segment = child->pSgSegment;
  TV_SglEntry* list = segment && segment->BufferKind == TV_SGL_KIND_ALLOCATOR ? &segment->Entries[0] : nullptr;
  if (list && list->Address) {
    TV_FREE(reinterpret_cast<void*>(static_cast<uintptr_t>(list->Address)));
    list->Address = 0;
    list->Length = 0;
  }
  TV_FreeHostIoc(child);
  TV_StatLower(&TV_HostRequestsInCore);
  // Admission counted the UNMAP apart from the outstanding host IOs, so only its own count drops.
  TV_StatLower(&TV_IoStatistics.SplitRequestsInFlight);
  TV_PRINT("%s: UNMAP command processed in IOC layer status : %d \n", "TV_PassThroughUNMAPIoTransferDone",
           host->Status);
  host->Callback(host);
}
