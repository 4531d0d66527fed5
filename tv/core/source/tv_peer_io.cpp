// Duplication of host writes to the source of a copy link: while a Copy task copies the source to
// its peer, every write goes to both arrays so that the copy never falls behind the host; reads,
// and writes of the source's own reserved sectors, go to the source only. The host completes when
// both halves are done, with the source half's status; a failed peer half asks the peer's task to
// end.
//
// States: TV_PeerEntryDriver -> (write) TV_PeerWriteGetPeerIoc -> TV_PeerIoIssue ->
// TV_PeerIoChildDone (each half) -> (peer half failed: the host completed) TV_PeerIoFinish frees the
// peer half once the peer's task was asked to end.
//
// The link block of the host IOC holds the halves: slot 1 the source half, slot 0 the peer half.
// Each half's ChildrenCompletedIo is its done mark.
#include "tv/address_maps.h"
#include "tv/array_drivers.h"
#include "tv/logical_device.h"
#include "tv/tasks.h"

namespace {

constexpr uint32_t kDoNotWait = 0x40000000u;

TV_IOC*& SourceHalf(TV_IOC* host) { return host->pGrantedIoc[1]; }
TV_IOC*& PeerHalf(TV_IOC* host) { return host->pGrantedIoc[0]; }

// The peer counts as linked while its record is there with a handle.
TV_CoreLogicalDevice* LinkedPeer(const TV_CoreLogicalDevice* source) {
  TV_CoreLogicalDevice* peer = source ? source->CopyPeer : nullptr;
  return peer && peer->Key.DeviceHandle != 0 ? peer : nullptr;
}

void FillHalf(TV_IOC* half, TV_IOC* host, uint16_t handle) {
  half->Handle = handle;
  half->Route = host->Route;
  half->Flags = host->Flags;
  half->Lba = host->Lba;
  half->SectorCount = host->SectorCount;
  half->pSgSegment = host->pSgSegment;
  half->SgIndex = host->SgIndex;
  half->SgOffset = host->SgOffset;
  half->SgList = host->SgList;
  half->pHostIoc = host;
  half->Callback = TV_PeerIoChildDone;
  half->ChildrenCompletedIo = 0;
  if (host->Signature == TV_IOC_SIGNATURE) {
    half->Flags2 = host->Flags2;
    half->pParent = host;
  }
}

void FreeHalvesAndComplete(TV_IOC* host) {
  TV_IOC* source = SourceHalf(host);
  TV_IOC* peer = PeerHalf(host);
  SourceHalf(host) = PeerHalf(host) = nullptr;
  if (source) TV_FreeHostIoc(source);
  if (peer) TV_FreeHostIoc(peer);
  host->Callback(host);
}

// A write of the source's own reserved sectors (the copy's task-log sector): its LBA, one past the
// source's capacity, only names the line; on a larger peer that LBA is a block of the peer's data.
bool OwnSectorsOnly(const TV_IOC* host) {
  return host->Signature == TV_IOC_SIGNATURE && (host->Flags2 & (TV_IOC2_REGION_START | TV_IOC2_PROTECTED_COPY));
}

}  // namespace

void TV_PeerEntryDriver(TV_IOC* host) {
  const TV_CoreLogicalDevice* source = TV_LdOfHandle(host->Handle);
  const bool write = (host->Flags & TV_IOC_WRITE) != 0 && !OwnSectorsOnly(host);
  if (write && !LinkedPeer(source)) {
    host->Status = TV_STATUS_NO_PEER;
    TV_ScheduleCallback(host);
    return;
  }
  SourceHalf(host) = PeerHalf(host) = nullptr;
  host->SavedCallback = host->Callback;
  host->Callback = write ? TV_PeerWriteGetPeerIoc : TV_PeerIoIssue;
  TV_AllocHostIoc(host, &SourceHalf(host));
}

void TV_PeerWriteGetPeerIoc(TV_IOC* host) {
  host->Callback = TV_PeerIoIssue;
  TV_AllocHostIoc(host, &PeerHalf(host));
}

void TV_PeerIoIssue(TV_IOC* host) {
  TV_CoreLogicalDevice* source = TV_LdOfHandle(host->Handle);
  TV_CoreLogicalDevice* peer = LinkedPeer(source);
  TV_IOC* own = SourceHalf(host);
  TV_IOC* copy = PeerHalf(host);
  FillHalf(own, host, host->Handle);
  if (copy) FillHalf(copy, host, peer ? peer->Key.DeviceHandle : 0);
  if (!source || (copy && !peer)) {
    own->Status = host->Status = TV_STATUS_NO_PEER;
    own->ChildrenCompletedIo = 1;
    if (copy) copy->ChildrenCompletedIo = 1;
    TV_ScheduleCallback(own);
    return;
  }
  host->Status = TV_STATUS_SUCCESS;
  source->Slots.AltEntryDriver(own);
  if (copy) TV_DriverTable[peer->Key.DeviceHandle & 0xFF].EntryDriver(copy);
}

void TV_PeerIoChildDone(TV_IOC* half) {
  half->ChildrenCompletedIo = 1;
  TV_IOC* host = half->pHostIoc;
  TV_IOC* own = SourceHalf(host);
  TV_IOC* copy = PeerHalf(host);
  if (!own->ChildrenCompletedIo || (copy && !copy->ChildrenCompletedIo)) return;
  host->Callback = host->SavedCallback;
  host->Status = own->Status;
  if (copy && copy->Status != TV_STATUS_SUCCESS) {
    // The copy can no longer be complete: its task is asked to end. The host does not wait for it:
    // it completes first, as the removal of a task that does not run drains the source, and the
    // drain would wait for this very request.
    PeerHalf(host) = nullptr;
    copy->pHostIoc = nullptr;
    copy->pParent = nullptr;
    FreeHalvesAndComplete(host);
    copy->DeviceKey = (uint64_t)copy->Handle | (uint64_t)copy->Route << 16;
    copy->Flags2 &= ~kDoNotWait;
    copy->Callback = TV_PeerIoFinish;
    TV_RemoveLogicalDeviceTask(copy);
    return;
  }
  FreeHalvesAndComplete(host);
}

void TV_PeerIoFinish(TV_IOC* copy) { TV_FreeHostIoc(copy); }
