// The NVMe mode and ownership from the firmware variable NVMEModeRT, or from the texts the
// platform puts in its SMBIOS table.
#include <cstring>

#include "selvaro7_private.h"

namespace {

const DWORD kRawSmbiosLengthOffset = 4;
const DWORD kRawSmbiosTableOffset = 8;
const DWORD kSettingTextLength = 5;  // "26[0]"

// Opens the process token and enables the privilege that firmware variables need. On success
// the caller closes *Token.
DWORD EnableFirmwarePrivilege(HANDLE* Token) {
  TOKEN_PRIVILEGES privileges;
  DWORD error;

  *Token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, Token)) {
    *Token = NULL;
    return Selvaro7LastErrorOr(ERROR_ACCESS_DENIED);
  }
  memset(&privileges, 0, sizeof privileges);
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueA(NULL, SE_SYSTEM_ENVIRONMENT_NAME, &privileges.Privileges[0].Luid)) {
    error = Selvaro7LastErrorOr(ERROR_NO_SUCH_PRIVILEGE);
  } else if (!AdjustTokenPrivileges(*Token, FALSE, &privileges, 0, NULL, NULL)) {
    error = Selvaro7LastErrorOr(ERROR_ACCESS_DENIED);
  } else {
    // Success with "not all assigned" means the privilege is still off.
    error = GetLastError() == ERROR_NOT_ALL_ASSIGNED ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS;
  }
  if (error != ERROR_SUCCESS) {
    CloseHandle(*Token);
    *Token = NULL;
  }
  return error;
}

// Reads the two bytes of the variable; any other size is refused.
DWORD ReadModeVariable(USHORT* Value) {
  UCHAR bytes[2] = {0, 0};
  DWORD read = GetFirmwareEnvironmentVariableA(SELVARO7_NVME_MODE_VARIABLE, SELVARO7_NVME_MODE_GUID, bytes,
                                               sizeof bytes);
  if (read == 0) return Selvaro7LastErrorOr(ERROR_INVALID_DATA);
  if (read != sizeof bytes) return ERROR_INVALID_DATA;
  *Value = (USHORT)(bytes[0] | bytes[1] << 8);
  return ERROR_SUCCESS;
}

DWORD WriteModeVariable(USHORT Value) {
  UCHAR bytes[2] = {(UCHAR)(Value & 0xFF), (UCHAR)(Value >> 8)};
  if (!SetFirmwareEnvironmentVariableA(SELVARO7_NVME_MODE_VARIABLE, SELVARO7_NVME_MODE_GUID, bytes, sizeof bytes))
    return Selvaro7LastErrorOr(ERROR_GEN_FAILURE);
  return ERROR_SUCCESS;
}

// Searches the raw SMBIOS data for "<Prefix>0]" and "<Prefix>1]" (Prefix is three characters)
// and sets *Setting from the first one found, or to NoMatch when neither is there. Only the
// bytes the table query returned are searched, however long the table says it is; a table of
// fewer than five bytes leaves *Setting alone.
DWORD ScanSmbiosSetting(const char* Prefix, DWORD OnZero, DWORD OnOne, DWORD NoMatch, DWORD* Setting) {
  UINT size;
  UINT read;
  UCHAR* raw;
  DWORD length;
  DWORD available;
  DWORD scanned;
  DWORD position;
  const UCHAR* table;

  size = GetSystemFirmwareTable(RSMB_PROVIDER_SIGNATURE, 0, NULL, 0);
  if (size == 0) return Selvaro7LastErrorOr(ERROR_INVALID_DATA);
  raw = (UCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
  if (raw == NULL) return ERROR_OUTOFMEMORY;
  read = GetSystemFirmwareTable(RSMB_PROVIDER_SIGNATURE, 0, raw, size);
  if (read != size) {
    DWORD error = Selvaro7LastErrorOr(ERROR_INVALID_DATA);
    HeapFree(GetProcessHeap(), 0, raw);
    return error;
  }

  length = 0;
  available = 0;
  if (size >= kRawSmbiosTableOffset) {
    memcpy(&length, raw + kRawSmbiosLengthOffset, sizeof length);
    available = size - kRawSmbiosTableOffset;
  }
  scanned = length < available ? length : available;
  table = raw + kRawSmbiosTableOffset;
  if (scanned >= kSettingTextLength) {
    *Setting = NoMatch;
    for (position = 0; position + kSettingTextLength <= scanned; position++) {
      const UCHAR* text = table + position;
      if (memcmp(text, Prefix, 3) != 0 || text[4] != ']') continue;
      if (text[3] == '0') {
        *Setting = OnZero;
        break;
      }
      if (text[3] == '1') {
        *Setting = OnOne;
        break;
      }
    }
  }
  HeapFree(GetProcessHeap(), 0, raw);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

DWORD GetNvmeModeFromUefi(DWORD* NvmeMode) {
  HANDLE token;
  USHORT value = 0;
  DWORD error;

  *NvmeMode = SELVARO7_NVME_NON_RAID;
  error = EnableFirmwarePrivilege(&token);
  if (error != ERROR_SUCCESS) return error;

  error = ReadModeVariable(&value);
  if (error == ERROR_INVALID_FUNCTION) {
    *NvmeMode = SELVARO7_LEGACY_BIOS;  // no UEFI firmware
    error = ERROR_SUCCESS;
  } else if (error == ERROR_SUCCESS) {
    if (!(value & SELVARO7_MODE_VALID_BIT))
      *NvmeMode = SELVARO7_SATA_NON_RAID;
    else
      *NvmeMode = (value & SELVARO7_MODE_RAID_BIT) ? SELVARO7_NVME_RAID : SELVARO7_NVME_NON_RAID;
    // Tell the firmware that non-RAID mode was seen; only that bit changes.
    if (*NvmeMode == SELVARO7_NVME_NON_RAID) error = WriteModeVariable((USHORT)(value | SELVARO7_MODE_SEEN_NON_RAID_BIT));
  }
  CloseHandle(token);
  return error;
}

DWORD GetNvmeOwnershipFromUefi(DWORD* OwnAll) {
  HANDLE token;
  USHORT value = 0;
  DWORD error;

  *OwnAll = 0;
  error = EnableFirmwarePrivilege(&token);
  if (error != ERROR_SUCCESS) return error;
  error = ReadModeVariable(&value);
  if (error == ERROR_SUCCESS) *OwnAll = (value & SELVARO7_MODE_OWN_ALL_BIT) ? 1 : 0;
  CloseHandle(token);
  return error;
}

DWORD GetNvmeModeFromSmbios(DWORD* NvmeMode) {
  *NvmeMode = SELVARO7_NVME_NON_RAID;
  return ScanSmbiosSetting("26[", SELVARO7_NVME_NON_RAID, SELVARO7_NVME_RAID, SELVARO7_SATA_NON_RAID, NvmeMode);
}

DWORD GetNvmeOwnershipFromSmbios(DWORD* OwnAll) {
  *OwnAll = 0;
  return ScanSmbiosSetting("31[", 1, 0, 0, OwnAll);
}

}  // extern "C"
