// ovx3drv as a driver package of the emulated server.
#include "ovx3/ovx3drv.h"
#include "storport/port.h"

namespace ovx3 {

void RegisterDriverPackage() { storport::RegisterMiniport("ovx3drv", DriverEntry); }

}  // namespace ovx3
