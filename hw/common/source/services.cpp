// Controller-layer services the drivers share: the physical address of a buffer of an IOC, and
// the buffer that keeps the result of the last pass-through or SMART command.
#include "hw/common.h"
#include "storport/storport.h"
#include "tv/init.h"

uint8_t TV_HW_CMN_PassThroughBuffer[TV_HW_PASS_THROUGH_BYTES];

PHYSICAL_ADDRESS TV_HW_CMN_GetPhysicalAddress(void*, TV_IOC* ioc, void* virtualAddress, ULONG* length, uint32_t,
                                              uint32_t wanted) {
  PHYSICAL_ADDRESS pa{};
  ULONG got = 0;
  // PLACEHOLDER: a host buffer (memory area 101) is asked about through the adapter layer's
  // request record once that record exists; until then it is asked about like any other buffer,
  // which gives the same answer for buffers the port knows.
  (void)ioc;
  if (TV_DumpMode) {
    pa = MmGetPhysicalAddress(virtualAddress);
    got = wanted;
    if (pa.QuadPart == 0) TV_PRINT("GetPhysAddr: <Error> Invalid phys addr.\n");
  } else {
    void* global = TV_HW_CMN_GetGlobalDeviceExtension();
    if (global) pa = StorPortGetPhysicalAddress(global, nullptr, virtualAddress, &got);
  }
  if (length) *length = pa.QuadPart ? got : 0;
  return pa;
}
