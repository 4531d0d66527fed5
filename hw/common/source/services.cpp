// Controller-layer services the drivers share: the physical address of a buffer of an IOC, the
// buffer that keeps the result of the last pass-through or SMART command, and the ATA feature code
// of a drive command.
#include <cstring>

#include "hw/common.h"
#include "storport/storport.h"
#include "tv/init.h"

uint8_t TV_HW_CMN_PassThroughBuffer[TV_HW_PASS_THROUGH_BYTES];

namespace {

constexpr uint32_t kPhysicalRetries = 1000;

// The port's request a host buffer belongs to; none for other lists and for UNMAP, whose range
// list is the driver's own memory.
PSCSI_REQUEST_BLOCK RequestOfList(const TV_IOC* ioc) {
  if (!ioc || (ioc->Flags & TV_IOC_UNMAP)) return nullptr;
  const TV_SglSegment* list = ioc->pSgSegment ? ioc->pSgSegment : &ioc->SgList;
  if (list->MemId != TV_MEMID_HOST_BUFFER) return nullptr;
  PSCSI_REQUEST_BLOCK request = nullptr;
  memcpy(&request, list->UserArea, sizeof request);
  return request;
}

}  // namespace

PHYSICAL_ADDRESS TV_HW_CMN_GetPhysicalAddress(void*, TV_IOC* ioc, void* virtualAddress, ULONG* length, uint32_t,
                                              uint32_t wanted) {
  PHYSICAL_ADDRESS pa{};
  ULONG got = 0;
  PSCSI_REQUEST_BLOCK request = RequestOfList(ioc);
  if (TV_DumpMode) {
    pa = MmGetPhysicalAddress(virtualAddress);
    got = wanted;
    if (pa.QuadPart == 0 && !request) TV_PRINT("GetPhysAddr: <Error> Invalid phys addr.\n");
  } else if (void* global = TV_HW_CMN_GetGlobalDeviceExtension()) {
    // A request's buffer is asked about with its request; the port may answer 0 for a while.
    uint32_t tries = request ? kPhysicalRetries : 1;
    do {
      pa = StorPortGetPhysicalAddress(global, request, virtualAddress, &got);
    } while (pa.QuadPart == 0 && --tries);
  }
  if (length) *length = pa.QuadPart ? got : 0;
  return pa;
}

uint32_t TV_HW_CMN_DriveFeatureCode(uint32_t subcode, uint32_t* capability) {
  constexpr uint32_t kLba48 = 0x1, kWriteCache = 0x20, kWriteCacheOn = 0x40, kLookAhead = 0x80, kLookAheadOn = 0x100;
  uint32_t word = *capability;
  uint8_t code = 0;
  switch (subcode) {
    case 0x4000:
      if (word & kWriteCache) word |= kWriteCacheOn, code = 0x02;
      break;
    case 0x4001:
      if (word & kWriteCache) word &= ~kWriteCacheOn, code = 0x82;
      break;
    case 0x4002:
      if (word & kLookAhead) word |= kLookAheadOn, code = 0xAA;
      break;
    case 0x4003:
      if (word & kLookAhead) word &= ~kLookAheadOn, code = 0x55;
      break;
    case 0x4004:
      code = (word & kLba48) ? 0xEA : 0xE7;  // FLUSH CACHE EXT, else FLUSH CACHE
      break;
    default:
      break;
  }
  *capability = word;
  return (word & ~0xFFu) | code;
}
