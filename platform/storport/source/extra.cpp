// Port services beyond the core set.
#include "storport/extra.h"

#include "storport/storport.h"

extern "C" {

ULONG StorPortQueryPerformanceCounter(PVOID, PLARGE_INTEGER frequency, PLARGE_INTEGER counter) {
  LARGE_INTEGER f;
  LARGE_INTEGER c = KeQueryPerformanceCounter(&f);
  if (frequency) *frequency = f;
  if (counter) *counter = c;
  return STOR_STATUS_SUCCESS;
}

}  // extern "C"
