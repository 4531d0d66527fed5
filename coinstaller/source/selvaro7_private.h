// Routines shared by the co-installer's sources.
#pragma once

#include "selvaro7/selvaro7.h"

// The last error, or `fallback` when a failing call left none: a failure never reads as 0.
DWORD Selvaro7LastErrorOr(DWORD fallback);

// DIF_INSTALLDEVICE before the installation: keeps the device installer's choice or installs
// the driver that is to own the device instead.
DWORD Selvaro7ChooseDriver(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
