// The package as the emulated server installs it: the port stand-in calls DriverEntry of
// "norvix700" for the functions whose description names that driver.
#include <mutex>

#include "miniport/miniport.h"
#include "storport/port.h"

void norvix700::RegisterDriverPackage() {
  static std::once_flag once;
  std::call_once(once, [] { storport::RegisterMiniport("norvix700", DriverEntry); });
}
