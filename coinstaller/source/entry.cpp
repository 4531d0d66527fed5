// CoInstallerEntry: dispatch by install function; the driver-update mark; re-enumeration.
#include "selvaro7_private.h"

namespace {

// The device tree is enumerated again once the device's files are in place.
void ReenumerateDeviceTree(void) {
  DEVINST root;
  if (CM_Locate_DevNodeA(&root, NULL, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) CM_Reenumerate_DevNode(root, 0);
}

}  // namespace

DWORD Selvaro7LastErrorOr(DWORD fallback) {
  DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

extern "C" {

BOOL SetRegKeyForDrvUpdate(DWORD RegKey_DrvUpdate) {
  HKEY key;
  DWORD disposition;
  LONG status;

  status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SELVARO7_SERVICE_KEY, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           NULL, &key, &disposition);
  if (status != ERROR_SUCCESS) return FALSE;
  status = RegSetValueExA(key, SELVARO7_UPDATE_VALUE, 0, REG_DWORD, (const BYTE*)&RegKey_DrvUpdate,
                          sizeof RegKey_DrvUpdate);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

DWORD CoInstallerEntry(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                       PCOINSTALLER_CONTEXT_DATA Context) {
  switch (InstallFunction) {
    case DIF_INSTALLDEVICEFILES:
      ReenumerateDeviceTree();
      return NO_ERROR;
    case DIF_ALLOW_INSTALL:
      SetRegKeyForDrvUpdate(SELVARO7_DRIVER_UPDATE);  // a failure does not stop the installation
      return NO_ERROR;
    case DIF_INSTALLDEVICE:
      if (Context == NULL || DeviceInfoData == NULL) return ERROR_INVALID_PARAMETER;
      if (Context->PostProcessing) return NO_ERROR;
      return Selvaro7ChooseDriver(DeviceInfoSet, DeviceInfoData);
    default:
      return NO_ERROR;
  }
}

}  // extern "C"
