// Process-level routines of the installation host: last error, handles, the process token,
// heap, registry, system directory, modules, firmware variables and the firmware table.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "firmware/firmware.h"
#include "host_state.h"
#include "kernel/loop.h"

using setup::BeginCall;
using setup::FailWith;
using setup::HostState;

namespace {

// Every thread has its own copy, so a failure on one thread cannot overwrite the code another
// thread is about to read with GetLastError.
thread_local DWORD t_last_error = ERROR_SUCCESS;

constexpr uintptr_t kCurrentProcess = ~uintptr_t{0};  // the pseudo handle
constexpr uintptr_t kProcessHeap = 0x4EA90000;
// Module handles are computed, not stored: the handle is the base plus the index in the module
// list times the stride. The third module (index 2) is 0x7FF20000.
constexpr uintptr_t kFirstModule = 0x7FF00000, kModuleStride = 0x10000;
constexpr const char* kMachineRoot = "HKLM";

// A handle of the wrong kind gives null just like an unknown one, so a registry key passed as a
// token fails as an invalid handle even though it is in the table.
HostState::Object* FindObject(HostState& s, const void* handle, HostState::Object::Kind kind) {
  auto it = s.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it != s.objects.end() && it->second.kind == kind ? &it->second : nullptr;
}

// The counter only moves forward, by 4 per object, so the value of a closed handle is not handed
// out again and a stale handle misses the table instead of finding a newer object.
void* NewObject(HostState& s, HostState::Object object) {
  uintptr_t handle = s.next_object;
  s.next_object += 4;
  s.objects[handle] = std::move(object);
  return reinterpret_cast<void*>(handle);
}

HostState::Privilege* FindPrivilege(HostState& s, DWORD luid) {
  for (auto& p : s.privileges)
    if (p.luid == luid) return &p;
  return nullptr;
}

// Reads only the enabled flag. Whether the privilege is held is checked earlier, when
// AdjustTokenPrivileges decides if it may be switched on. A name that is not in the table counts
// as disabled.
bool PrivilegeEnabled(HostState& s, const char* name) {
  for (const auto& p : s.privileges)
    if (strcasecmp(p.name, name) == 0) return p.enabled;
  return false;
}

// Reverses the handle arithmetic of LoadLibraryA: 0x7FF10000 gives index 1, while 0x7FF10004
// leaves a remainder and is refused. A module whose reference count has dropped to zero is refused
// too, so its handle stops working after the last FreeLibrary.
HostState::Module* ModuleOf(HostState& s, HMODULE handle) {
  uintptr_t h = reinterpret_cast<uintptr_t>(handle);
  if (h < kFirstModule || (h - kFirstModule) % kModuleStride) return nullptr;
  size_t index = (h - kFirstModule) / kModuleStride;
  return index < s.modules.size() && s.modules[index].references ? &s.modules[index] : nullptr;
}

DWORD ToWin32(fw::VarStatus status) {
  switch (status) {
    case fw::VarStatus::kOk: return ERROR_SUCCESS;
    case fw::VarStatus::kNotFound: return ERROR_ENVVAR_NOT_FOUND;
    case fw::VarStatus::kBufferTooSmall: return ERROR_INSUFFICIENT_BUFFER;
    case fw::VarStatus::kNotUefi: return ERROR_INVALID_FUNCTION;
    case fw::VarStatus::kDeviceError: return ERROR_IO_DEVICE;
    case fw::VarStatus::kInvalidParameter: return ERROR_INVALID_PARAMETER;
  }
  return ERROR_GEN_FAILURE;
}

// Checks common to both firmware-variable routines; 0 when the store may be reached.
DWORD FirmwareAccessError(HostState& s, LPCSTR name, LPCSTR guid_text, fw::Guid* guid) {
  // The order of the checks decides which error a caller sees. Without the privilege it is
  // ERROR_PRIVILEGE_NOT_HELD, even on a machine that has no UEFI firmware; the arguments are
  // judged last.
  if (!PrivilegeEnabled(s, SE_SYSTEM_ENVIRONMENT_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  if (!s.server->description().uefi) return ERROR_INVALID_FUNCTION;
  if (!name || !*name || !guid_text || !fw::ParseGuid(guid_text, guid)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

DWORD GetLastError(void) { return t_last_error; }
void SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(kCurrentProcess); }

// Accepts tokens only. Tokens and registry keys share one object table, so a key handle is found
// here but refused by its kind; it has to go to RegCloseKey. Closing a token twice fails because
// the first close erased the entry.
BOOL CloseHandle(HANDLE hObject) {
  HostState* s = BeginCall("CloseHandle");
  if (!s) return FALSE;
  auto it = s->objects.find(reinterpret_cast<uintptr_t>(hObject));
  if (it == s->objects.end() || it->second.kind != HostState::Object::kToken) {
    kern::Fail("CloseHandle: %p is not an open handle", hObject);
    return FailWith(ERROR_INVALID_HANDLE);
  }
  s->objects.erase(it);
  return TRUE;
}

// The requested access is recorded in the token object and not judged here. It takes effect in
// AdjustTokenPrivileges, which refuses a token opened without TOKEN_ADJUST_PRIVILEGES.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  HostState* s = BeginCall("OpenProcessToken");
  if (!s) return FALSE;
  if (reinterpret_cast<uintptr_t>(ProcessHandle) != kCurrentProcess) return FailWith(ERROR_INVALID_HANDLE);
  if (!TokenHandle) return FailWith(ERROR_INVALID_PARAMETER);
  *TokenHandle = NewObject(*s, {HostState::Object::kToken, DesiredAccess, {}});
  return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
  HostState* s = BeginCall("LookupPrivilegeValueA");
  if (!s) return FALSE;
  if (lpSystemName && *lpSystemName) return FailWith(ERROR_INVALID_PARAMETER);  // only this machine
  if (!lpName || !lpLuid) return FailWith(ERROR_INVALID_PARAMETER);
  for (const auto& p : s->privileges)
    if (strcasecmp(p.name, lpName) == 0) {
      // The identifier is the one in the privilege table, with the high part zero.
      // AdjustTokenPrivileges looks entries up by the same pair, so the result can be passed on
      // unchanged.
      lpLuid->LowPart = p.luid;
      lpLuid->HighPart = 0;
      return TRUE;
    }
  return FailWith(ERROR_NO_SUCH_PRIVILEGE);
}

// TRUE does not mean that every privilege was changed: callers must also read GetLastError, which
// is set on both successful paths. The flags live in the host state and not in the token, so
// closing the token does not undo the change.
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD /*BufferLength*/, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
  HostState* s = BeginCall("AdjustTokenPrivileges");
  if (!s) return FALSE;
  HostState::Object* token = FindObject(*s, TokenHandle, HostState::Object::kToken);
  if (!token) return FailWith(ERROR_INVALID_HANDLE);
  if (!(token->access & TOKEN_ADJUST_PRIVILEGES)) return FailWith(ERROR_ACCESS_DENIED);
  if (PreviousState) return FailWith(ERROR_INVALID_PARAMETER);  // the earlier state is not kept
  if (ReturnLength) *ReturnLength = 0;
  if (DisableAllPrivileges) {
    for (auto& p : s->privileges) p.enabled = false;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!NewState) return FailWith(ERROR_INVALID_PARAMETER);
  bool all_assigned = true;
  for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = NewState->Privileges[i];
    HostState::Privilege* p = entry.Luid.HighPart == 0 ? FindPrivilege(*s, entry.Luid.LowPart) : nullptr;
    // An entry that cannot be assigned is skipped and the rest are still applied. If the second of
    // three privileges is not held, the first and third change, the call returns TRUE and the last
    // error is ERROR_NOT_ALL_ASSIGNED.
    if (!p || !p->held) {
      all_assigned = false;
      continue;
    }
    p->enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

HANDLE GetProcessHeap(void) { return reinterpret_cast<HANDLE>(kProcessHeap); }

// A request for zero bytes still gets a block of one byte, so success is never a null pointer. The
// table records the size asked for, and HeapFree accepts only pointers entered there.
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  HostState* s = BeginCall("HeapAlloc");
  if (!s || reinterpret_cast<uintptr_t>(hHeap) != kProcessHeap) return nullptr;
  // Exactly the size asked for, so a read past its end is caught; fresh bytes are not zero
  // unless asked for.
  void* block = malloc(dwBytes ? dwBytes : 1);
  if (!block) return nullptr;
  memset(block, (dwFlags & HEAP_ZERO_MEMORY) ? 0 : 0xCD, dwBytes ? dwBytes : 1);
  s->blocks[block] = dwBytes;
  return block;
}

BOOL HeapFree(HANDLE hHeap, DWORD /*dwFlags*/, LPVOID lpMem) {
  HostState* s = BeginCall("HeapFree");
  if (!s || reinterpret_cast<uintptr_t>(hHeap) != kProcessHeap) return FailWith(ERROR_INVALID_HANDLE);
  // Freeing null succeeds and does nothing. Any other pointer must be in the block table, so a
  // second free of the same block is reported and never reaches free().
  if (!lpMem) return TRUE;
  auto it = s->blocks.find(lpMem);
  if (it == s->blocks.end()) {
    kern::Fail("HeapFree: %p is not a live block of the process heap", lpMem);
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  free(lpMem);
  s->blocks.erase(it);
  return TRUE;
}

// Errors come back as the return value, not through the last error, as in the other registry
// routines here. Each success creates a new handle, even for a key that is already open, and each
// needs its own RegCloseKey.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/, DWORD /*dwOptions*/,
                     REGSAM samDesired, const SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  DWORD error;
  HostState* s = BeginCall("RegCreateKeyExA", &error);
  if (!s) return static_cast<LONG>(error);
  if (!lpSubKey || !phkResult) return ERROR_INVALID_PARAMETER;
  std::string base;
  if (hKey == HKEY_LOCAL_MACHINE) {
    base = kMachineRoot;
  } else if (HostState::Object* parent = FindObject(*s, hKey, HostState::Object::kKey)) {
    base = parent->key;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  // The object stores the full path, so nested opens build on it: HKLM with "SOFTWARE" gives
  // "HKLM\SOFTWARE", and "Setup" under that handle gives "HKLM\SOFTWARE\Setup". An empty subkey
  // opens the base key again.
  std::string path = *lpSubKey ? base + "\\" + lpSubKey : base;
  server::Registry& registry = s->server->registry();
  // Must be read before CreateKey runs; afterwards the key exists in either case and the
  // disposition could no longer tell a new key from an old one.
  bool existed = registry.KeyExists(path);
  if (!existed) registry.CreateKey(path);
  *phkResult = static_cast<HKEY>(NewObject(*s, {HostState::Object::kKey, samDesired, path}));
  if (lpdwDisposition) *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  DWORD error;
  HostState* s = BeginCall("RegSetValueExA", &error);
  if (!s) return static_cast<LONG>(error);
  HostState::Object* key = FindObject(*s, hKey, HostState::Object::kKey);
  if (!key) return ERROR_INVALID_HANDLE;
  // The access was fixed when RegCreateKeyExA made the handle; a key opened without KEY_SET_VALUE
  // cannot be written through that handle.
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (cbData && !lpData) return ERROR_INVALID_PARAMETER;
  server::RegValue value;
  value.type = dwType;
  if (cbData) value.data.assign(lpData, lpData + cbData);
  s->server->registry().SetValue(key->key, lpValueName ? lpValueName : "", value);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
  DWORD error;
  HostState* s = BeginCall("RegCloseKey", &error);
  if (!s) return static_cast<LONG>(error);
  auto it = s->objects.find(reinterpret_cast<uintptr_t>(hKey));
  if (it == s->objects.end() || it->second.kind != HostState::Object::kKey) {
    kern::Fail("RegCloseKey: %p is not an open key", static_cast<void*>(hKey));
    return ERROR_INVALID_HANDLE;
  }
  s->objects.erase(it);
  return ERROR_SUCCESS;
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  HostState* s = BeginCall("GetSystemDirectoryA");
  if (!s) return 0;
  const std::string& dir = s->system_directory;
  // The result means two things. For the 19 characters of "C:\Windows\System32", a buffer of 20 is
  // filled and 19 is returned, without the terminator; a buffer of 19 stays untouched and 20 is
  // returned, with it. A result not below uSize therefore means nothing was copied.
  if (!lpBuffer || uSize <= dir.size()) return static_cast<UINT>(dir.size() + 1);  // the size it needs
  memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
  return static_cast<UINT>(dir.size());
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  HostState* s = BeginCall("LoadLibraryA");
  if (!s) return nullptr;
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (size_t i = 0; i < s->modules.size(); ++i) {
    HostState::Module& m = s->modules[i];
    std::string full = s->system_directory + "\\" + m.file;
    // The name matches as a bare file name or as a full path in the system directory, in any case.
    // No extension is added, so it must be written as the module list has it.
    if (!m.present || (strcasecmp(lpLibFileName, full.c_str()) != 0 && strcasecmp(lpLibFileName, m.file.c_str()) != 0))
      continue;
    // Loading the same module again returns the same handle with one more reference, so every
    // successful load needs its own FreeLibrary.
    ++m.references;
    return reinterpret_cast<HMODULE>(kFirstModule + i * kModuleStride);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  HostState* s = BeginCall("GetProcAddress");
  if (!s) return nullptr;
  HostState::Module* m = ModuleOf(*s, hModule);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto it = lpProcName ? m->exports.find(lpProcName) : m->exports.end();
  if (it == m->exports.end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

BOOL FreeLibrary(HMODULE hLibModule) {
  HostState* s = BeginCall("FreeLibrary");
  if (!s) return FALSE;
  HostState::Module* m = ModuleOf(*s, hLibModule);
  if (!m) {
    kern::Fail("FreeLibrary: %p is not a loaded module", static_cast<void*>(hLibModule));
    return FailWith(ERROR_INVALID_HANDLE);
  }
  --m->references;
  return TRUE;
}

DWORD GetFirmwareEnvironmentVariableA(LPCSTR lpName, LPCSTR lpGuid, PVOID pBuffer, DWORD nSize) {
  HostState* s = BeginCall("GetFirmwareEnvironmentVariableA");
  if (!s) return 0;
  fw::Guid guid;
  if (DWORD error = FirmwareAccessError(*s, lpName, lpGuid, &guid)) return FailWith(error);
  // A null buffer is passed on with length 0, whatever nSize says. The same variable comes back as
  // the result, while a failure returns 0 and leaves the reason in the last error; a buffer that
  // is too small does not tell the size needed.
  uint32_t length = pBuffer ? nSize : 0;
  fw::VarStatus status = s->server->variables().Get(lpName, guid, pBuffer, &length, nullptr);
  if (status != fw::VarStatus::kOk) return FailWith(ToWin32(status));
  return length;
}

BOOL SetFirmwareEnvironmentVariableA(LPCSTR lpName, LPCSTR lpGuid, PVOID pValue, DWORD nSize) {
  HostState* s = BeginCall("SetFirmwareEnvironmentVariableA");
  if (!s) return FALSE;
  fw::Guid guid;
  if (DWORD error = FirmwareAccessError(*s, lpName, lpGuid, &guid)) return FailWith(error);
  // User mode names no attributes: the variable is kept non-volatile with both accesses.
  const uint32_t attributes = fw::kVarNonVolatile | fw::kVarBootService | fw::kVarRuntime;
  fw::VarStatus status = s->server->variables().Set(lpName, guid, pValue, nSize, attributes);
  if (status != fw::VarStatus::kOk) return FailWith(ToWin32(status));
  return TRUE;
}

UINT GetSystemFirmwareTable(DWORD FirmwareTableProviderSignature, DWORD FirmwareTableID, PVOID pFirmwareTableBuffer,
                            DWORD BufferSize) {
  HostState* s = BeginCall("GetSystemFirmwareTable");
  if (!s) return 0;
  if (FirmwareTableProviderSignature != RSMB_PROVIDER_SIGNATURE || FirmwareTableID != 0)
    return FailWith(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> image;
  if (s->smbios_images.empty()) {
    fw::SmbiosTable table;
    for (const auto& structure : s->server->description().smbios) table.Add(structure);
    image = table.RawSmbiosData();
  } else {
    // Successive calls walk through the prepared images and then stay on the last one: with two
    // images, calls 1 to 4 get images 0, 1, 1 and 1. Size queries count as calls, so the table may
    // change between asking for its size and fetching it.
    image = s->smbios_images[std::min(s->smbios_calls, s->smbios_images.size() - 1)];
  }
  ++s->smbios_calls;
  // The full size is returned whether or not the table fitted, so a caller must compare the result
  // with its buffer size before using the buffer.
  if (!pFirmwareTableBuffer || BufferSize < image.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
  } else if (!image.empty()) {
    memcpy(pFirmwareTableBuffer, image.data(), image.size());
  }
  return static_cast<UINT>(image.size());
}

}  // extern "C"
