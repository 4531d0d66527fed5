// The driver choice before a device is installed. The NVMe mode and the ownership flag come
// from the firmware variable (else SMBIOS); the drivers of the class list, then of the
// compatible list, are walked in order and the first one that decides ends the walk:
//   skip      not this one, look at the next;
//   stand     the device installer's own choice stands (the RAID driver keeps the device);
//   install   select this driver and install it through NEWDEV.DLL's InstallSelectedDriver.
// Every exit clears the FlagsEx bits set for the walk and frees what the walk took.
#include <cstring>

#include "selvaro7_private.h"

namespace {

const DWORD kWalkFlagsEx = DI_FLAGSEX_ALLOWEXCLUDEDDRVS | DI_FLAGSEX_INSTALLEDDRIVER;
const char kNewdevFile[] = "\\NEWDEV.DLL";

enum DriverAction { kDriverSkip, kDriverStand, kDriverInstall };

struct ChoiceInputs {
  DWORD NvmeMode;
  DWORD OwnAll;
  BOOL OemDevice;      // the device's first hardware ID holds the OEM vendor text
  BOOL InSystemSetup;  // DI_FLAGSEX_IN_SYSTEM_SETUP
};

// Whether the first FieldSize bytes of Field, up to a terminator, contain Text.
BOOL FieldContains(const char* Field, size_t FieldSize, const char* Text) {
  size_t length = strnlen(Field, FieldSize);
  size_t textLength = strlen(Text);
  size_t start;

  for (start = 0; start + textLength <= length; start++)
    if (memcmp(Field + start, Text, textLength) == 0) return TRUE;
  return FALSE;
}

DriverAction ClassifyDriver(const char* Section, size_t SectionSize, const ChoiceInputs* In) {
  if (FieldContains(Section, SectionSize, SELVARO7_SECTION_INBOX_NVME)) {
    // The RAID driver takes the drive: all drives, or the OEM's own.
    if (In->NvmeMode == SELVARO7_NVME_RAID && (In->OwnAll || In->OemDevice)) return kDriverSkip;
    return kDriverInstall;
  }
  // The NVMe section's name begins with the SATA one: test it first.
  if (FieldContains(Section, SectionSize, SELVARO7_SECTION_RAID_NVME)) {
    if (In->NvmeMode == SELVARO7_SATA_NON_RAID && In->InSystemSetup) return kDriverStand;
    if (In->NvmeMode != SELVARO7_NVME_RAID) return kDriverSkip;
    return (In->OwnAll || In->OemDevice) ? kDriverStand : kDriverSkip;
  }
  if (FieldContains(Section, SectionSize, SELVARO7_SECTION_RAID_SATA)) return kDriverStand;
  return kDriverInstall;
}

// The device's hardware IDs with two more zero bytes, so that even an unterminated value ends
// in a terminated string; all zero when the property cannot be read. Null: no memory.
char* ReadHardwareIds(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  DWORD required = 0;
  DWORD type = 0;
  DWORD size;
  char* ids;

  SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, DeviceInfoData, SPDRP_HARDWAREID, &type, NULL, 0, &required);
  size = required != 0 ? required : 1;
  ids = (char*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)size + 2);
  if (ids == NULL) return NULL;
  if (!SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, DeviceInfoData, SPDRP_HARDWAREID, &type, (PBYTE)ids, size,
                                         NULL))
    memset(ids, 0, (SIZE_T)size + 2);
  return ids;
}

// Selects the driver and has the device installer install it. *Newdev receives the loaded
// library, which the caller frees.
DWORD InstallDriver(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PSP_DRVINFO_DATA_A DriverInfo,
                    HMODULE* Newdev) {
  char path[MAX_PATH];
  UINT length;
  INSTALL_SELECTED_DRIVER_ROUTINE installSelectedDriver;
  DWORD reboot = FALSE;

  if (!SetupDiSetSelectedDriverA(DeviceInfoSet, DeviceInfoData, DriverInfo))
    return Selvaro7LastErrorOr(ERROR_NO_DRIVER_SELECTED);
  length = GetSystemDirectoryA(path, MAX_PATH);
  if (length == 0) return Selvaro7LastErrorOr(ERROR_INSUFFICIENT_BUFFER);
  if (length >= MAX_PATH || length + sizeof kNewdevFile > MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
  memcpy(path + length, kNewdevFile, sizeof kNewdevFile);
  *Newdev = LoadLibraryA(path);
  if (*Newdev == NULL) return ERROR_DI_DONT_INSTALL;
  installSelectedDriver = (INSTALL_SELECTED_DRIVER_ROUTINE)GetProcAddress(*Newdev, "InstallSelectedDriver");
  if (installSelectedDriver == NULL) return Selvaro7LastErrorOr(ERROR_PROC_NOT_FOUND);
  installSelectedDriver(NULL, DeviceInfoSet, NULL, TRUE, &reboot);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD Selvaro7ChooseDriver(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  ChoiceInputs in;
  SP_DEVINSTALL_PARAMS_A params;
  SP_DRVINFO_DATA_A info;
  SP_DRVINFO_DETAIL_DATA_A detail;
  DWORD classIndex = 0;
  DWORD compatibleIndex = 0;
  DWORD needed;
  DWORD result = ERROR_SUCCESS;
  char* hardwareIds = NULL;
  HMODULE newdev = NULL;

  if (GetNvmeModeFromUefi(&in.NvmeMode) != ERROR_SUCCESS) GetNvmeModeFromSmbios(&in.NvmeMode);
  if (GetNvmeOwnershipFromUefi(&in.OwnAll) != ERROR_SUCCESS) GetNvmeOwnershipFromSmbios(&in.OwnAll);

  memset(&params, 0, sizeof params);
  params.cbSize = sizeof params;
  if (!SetupDiGetDeviceInstallParamsA(DeviceInfoSet, DeviceInfoData, &params))
    return Selvaro7LastErrorOr(ERROR_INVALID_PARAMETER);
  in.InSystemSetup = (params.FlagsEx & DI_FLAGSEX_IN_SYSTEM_SETUP) != 0;
  params.FlagsEx |= kWalkFlagsEx;
  if (SetupDiSetDeviceInstallParamsA(DeviceInfoSet, DeviceInfoData, &params) &&
      !SetupDiBuildDriverInfoList(DeviceInfoSet, DeviceInfoData, SPDIT_CLASSDRIVER)) {
    result = Selvaro7LastErrorOr(ERROR_INVALID_PARAMETER);
    goto Done;
  }

  hardwareIds = ReadHardwareIds(DeviceInfoSet, DeviceInfoData);
  if (hardwareIds == NULL) {
    result = ERROR_OUTOFMEMORY;
    goto Done;
  }
  in.OemDevice = strstr(hardwareIds, SELVARO7_OEM_VENDOR_TEXT) != NULL;

  for (;;) {
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    if (!SetupDiEnumDriverInfoA(DeviceInfoSet, DeviceInfoData, SPDIT_CLASSDRIVER, classIndex, &info)) {
      if (!SetupDiBuildDriverInfoList(DeviceInfoSet, DeviceInfoData, SPDIT_COMPATDRIVER)) break;
      if (!SetupDiEnumDriverInfoA(DeviceInfoSet, DeviceInfoData, SPDIT_COMPATDRIVER, compatibleIndex, &info)) break;
      compatibleIndex++;
    }
    classIndex++;

    // A buffer of the fixed part: the section name comes even when the IDs do not fit.
    memset(&detail, 0, sizeof detail);
    detail.cbSize = sizeof detail;
    needed = 0;
    if (!SetupDiGetDriverInfoDetailA(DeviceInfoSet, DeviceInfoData, &info, &detail, sizeof detail, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      break;

    DriverAction action = ClassifyDriver(detail.SectionName, sizeof detail.SectionName, &in);
    if (action == kDriverSkip) continue;
    if (action == kDriverInstall) result = InstallDriver(DeviceInfoSet, DeviceInfoData, &info, &newdev);
    break;
  }

Done:
  if (newdev != NULL) FreeLibrary(newdev);
  params.FlagsEx &= ~kWalkFlagsEx;
  SetupDiSetDeviceInstallParamsA(DeviceInfoSet, DeviceInfoData, &params);
  if (hardwareIds != NULL) HeapFree(GetProcessHeap(), 0, hardwareIds);
  return result;
}
