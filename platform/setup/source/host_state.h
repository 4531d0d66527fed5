// What the installation host keeps, and the helpers its routines share.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "setup/host.h"

namespace setup {

class HostState {
 public:
  struct Fault {
    std::string routine;
    DWORD error;
    unsigned after;
    unsigned times;  // 0: every call
  };
  struct Object {
    enum Kind { kToken, kKey } kind;
    DWORD access;
    std::string key;  // registry path of a key
  };
  struct Module {
    std::string file;  // in the system directory
    std::map<std::string, FARPROC> exports;
    unsigned references = 0;
    bool present = true;
  };
  struct Privilege {
    const char* name;
    DWORD luid;
    bool held;
    bool enabled;
  };

  server::Server* server = nullptr;
  std::vector<Device> devices;
  Device* selected_device = nullptr;
  std::vector<Fault> faults;
  std::map<uintptr_t, Object> objects;
  uintptr_t next_object = 0x1000;
  std::map<void*, size_t> blocks;
  std::vector<Module> modules;
  std::string system_directory = "C:\\Windows\\system32";
  std::vector<Privilege> privileges;
  std::vector<std::vector<uint8_t>> smbios_images;
  size_t smbios_calls = 0;
  std::vector<std::pair<DEVINST, ULONG>> reenumerations;
  bool in_system_setup = false;
};

// The current host's state for a call of `routine`, or null when the call is to fail: no host
// is current (misuse, reported) or a scripted fault hits it. Then the last error and *error
// (when given) hold the failure's code.
HostState* BeginCall(const char* routine, DWORD* error = nullptr);
// Sets the last error and returns FALSE.
BOOL FailWith(DWORD error);

// NEWDEV.DLL's export: installs the selected driver of the set's selected device.
BOOL BuiltinInstallSelectedDriver(HWND hwndParent, HDEVINFO DeviceInfoSet, LPCWSTR Reserved, BOOL Backup,
                                  PDWORD bReboot);

}  // namespace setup
