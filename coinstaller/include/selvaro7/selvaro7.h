// selvaro7: the co-installer of the norvix700 package. The device installer calls
// CoInstallerEntry for each installation step of the package's devices.
#pragma once

#include "setup/setup.h"

// Settings of the package.
#define SELVARO7_NVME_MODE_VARIABLE "NVMEModeRT"
#define SELVARO7_NVME_MODE_GUID "{6f3c29a4-81d7-4b52-9e0a-3d5c7b18e246}"  // the platform vendor's
#define SELVARO7_OEM_VENDOR_TEXT "1E7A"  // the OEM's PCI vendor ID as text
#define SELVARO7_SERVICE_KEY "SYSTEM\\CurrentControlSet\\Services\\norvixf6"
#define SELVARO7_UPDATE_VALUE "IsUpdate"
#define SELVARO7_DRIVER_UPDATE 2

// Install sections the driver choice recognises (a section name containing the text).
#define SELVARO7_SECTION_INBOX_NVME "Stornvme_Inst"
#define SELVARO7_SECTION_RAID_NVME "norvix_Inst_VST_nvme"
#define SELVARO7_SECTION_RAID_SATA "norvix_Inst_VST"

// NVMe modes the firmware setting gives.
#define SELVARO7_NVME_RAID 0
#define SELVARO7_NVME_NON_RAID 1
#define SELVARO7_SATA_NON_RAID 3  // NVMe non-RAID mode not supported
#define SELVARO7_LEGACY_BIOS 4

// Bits of NVMEModeRT as the co-installer reads them.
#define SELVARO7_MODE_RAID_BIT 0x0001
#define SELVARO7_MODE_VALID_BIT 0x0002
#define SELVARO7_MODE_SEEN_NON_RAID_BIT 0x0004
#define SELVARO7_MODE_OWN_ALL_BIT 0x0010

extern "C" {

DWORD CoInstallerEntry(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                       PCOINSTALLER_CONTEXT_DATA Context);

// 0 when the output was set from the firmware variable (or, for the mode, the legacy-BIOS
// case); else the Win32 error.
DWORD GetNvmeModeFromUefi(DWORD* NvmeMode);
DWORD GetNvmeOwnershipFromUefi(DWORD* OwnAll);
// The same from the SMBIOS texts "26[0]"/"26[1]" and "31[0]"/"31[1]".
DWORD GetNvmeModeFromSmbios(DWORD* NvmeMode);
DWORD GetNvmeOwnershipFromSmbios(DWORD* OwnAll);

// Stores IsUpdate under the service key; TRUE when the value was written.
BOOL SetRegKeyForDrvUpdate(DWORD RegKey_DrvUpdate);

}  // extern "C"
