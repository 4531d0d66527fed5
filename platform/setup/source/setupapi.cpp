// Device installation routines over the host's devices, and the configuration manager.
#include <cstddef>
#include <cstring>

#include "host_state.h"
#include "kernel/loop.h"

using setup::CurrentHost;
using setup::Device;
using setup::DriverNode;
using setup::BeginCall;
using setup::FailWith;
using setup::HostState;

namespace {

// The device a routine was handed; sets the last error and returns null when it names none.
Device* DeviceOf(HostState& s, HDEVINFO set, PSP_DEVINFO_DATA data) {
  // Relies on BeginCall having succeeded first, since CurrentHost() is dereferenced here.
  if (set != CurrentHost()->device_set()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  // The tests depend on their order: zero and too large are ruled out before Reserved - 1 is used
  // as an index. With two devices only 1 and 2 pass. The devinst must then match too, which
  // rejects data whose index and number disagree.
  if (data->Reserved == 0 || data->Reserved > s.devices.size() || s.devices[data->Reserved - 1].devinst != data->DevInst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &s.devices[data->Reserved - 1];
}

// The device a SetupDi call works on, or null (last error set) when the call is to fail.
Device* BeginDeviceCall(const char* routine, HDEVINFO set, PSP_DEVINFO_DATA data) {
  HostState* s = BeginCall(routine);
  return s ? DeviceOf(*s, set, data) : nullptr;
}

// Null means either an unknown type or a list not built yet. Callers that must tell these apart
// check the type themselves, as SetupDiEnumDriverInfoA does.
std::vector<DriverNode>* ListOf(Device& d, DWORD type) {
  if (type == SPDIT_CLASSDRIVER) return d.class_list_built ? &d.class_drivers : nullptr;
  if (type == SPDIT_COMPATDRIVER) return d.compatible_list_built ? &d.compatible_drivers : nullptr;
  return nullptr;
}

// Driver nodes are named in SP_DRVINFO_DATA_A.Reserved by list and index.
ULONG_PTR NodeToken(DWORD type, size_t index) { return static_cast<ULONG_PTR>(type) << 32 | (index + 1); }

// Undoes NodeToken: the upper half of Reserved is the list type, the lower half the index plus
// one. The first class driver is 0x100000001, which splits into type 1 and index 0. Only Reserved
// is consulted, not the DriverType field or the texts, and *type and *index are written only on
// success.
const DriverNode* NodeOf(Device& d, PSP_DRVINFO_DATA_A info, DWORD* type, size_t* index) {
  if (!info || info->cbSize != sizeof(SP_DRVINFO_DATA_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  DWORD t = static_cast<DWORD>(info->Reserved >> 32);
  size_t i = static_cast<size_t>(info->Reserved & 0xFFFFFFFF);
  std::vector<DriverNode>* list = ListOf(d, t);
  if (!list || i == 0 || i > list->size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  *type = t;
  *index = i - 1;
  return &(*list)[i - 1];
}

// Copies text into a fixed field; text that fills the field is left without its terminator,
// as a field of that size holds it.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  // Zeroing first terminates shorter text and clears old bytes: 10 characters in a 256-byte field
  // are followed by 246 zeros.
  memset(field, 0, N);
  memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

}  // namespace

extern "C" {

// The caller must set cbSize beforehand. Only the two flag words carry device state; the other
// fields come back zero.
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
  Device* d = BeginDeviceCall("SetupDiGetDeviceInstallParamsA", DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
    return FailWith(ERROR_INVALID_USER_BUFFER);
  memset(DeviceInstallParams, 0, sizeof *DeviceInstallParams);
  // The memset has just wiped the size, and SetupDiSetDeviceInstallParamsA demands it if the
  // caller hands the same structure back.
  DeviceInstallParams->cbSize = sizeof *DeviceInstallParams;
  DeviceInstallParams->Flags = d->flags;
  DeviceInstallParams->FlagsEx = d->flags_ex;
  return TRUE;
}

// Replaces both flag words whole, so a caller that wants to change one bit reads the parameters,
// edits them and stores them back. The remaining fields are ignored.
BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
  Device* d = BeginDeviceCall("SetupDiSetDeviceInstallParamsA", DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
    return FailWith(ERROR_INVALID_USER_BUFFER);
  d->flags = DeviceInstallParams->Flags;
  d->flags_ex = DeviceInstallParams->FlagsEx;
  // Keeps a history of each store, including one that repeats the same value.
  d->flags_ex_stored.push_back(d->flags_ex);
  return TRUE;
}

// Searches for nothing: the driver lists already belong to the device, and this only makes one of
// them visible to ListOf. Enumerating, reading details and selecting by node all need it first;
// repeating it changes nothing.
BOOL SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType) {
  Device* d = BeginDeviceCall("SetupDiBuildDriverInfoList", DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  if (DriverType == SPDIT_CLASSDRIVER) {
    d->class_list_built = true;
  } else if (DriverType == SPDIT_COMPATDRIVER) {
    d->compatible_list_built = true;
  } else {
    return FailWith(ERROR_INVALID_PARAMETER);
  }
  return TRUE;
}

// Callers count MemberIndex up from 0 until the call fails with ERROR_NO_MORE_ITEMS. The entry
// returned is also the key that the detail and selection routines take.
BOOL SetupDiEnumDriverInfoA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                            DWORD MemberIndex, PSP_DRVINFO_DATA_A DriverInfoData) {
  Device* d = BeginDeviceCall("SetupDiEnumDriverInfoA", DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  if (!DriverInfoData || DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_A))
    return FailWith(ERROR_INVALID_USER_BUFFER);
  // Checked apart from the list because ListOf gives null for a bad type too, which would
  // otherwise look like the end of the list.
  if (DriverType != SPDIT_CLASSDRIVER && DriverType != SPDIT_COMPATDRIVER) return FailWith(ERROR_INVALID_PARAMETER);
  std::vector<DriverNode>* list = ListOf(*d, DriverType);
  if (!list || MemberIndex >= list->size()) return FailWith(ERROR_NO_MORE_ITEMS);  // an unbuilt list is empty
  const DriverNode& node = (*list)[MemberIndex];
  memset(DriverInfoData, 0, sizeof *DriverInfoData);
  DriverInfoData->cbSize = sizeof *DriverInfoData;
  DriverInfoData->DriverType = DriverType;
  // Names the node by position, so it holds only while the list keeps its order.
  DriverInfoData->Reserved = NodeToken(DriverType, MemberIndex);
  CopyField(DriverInfoData->Description, node.description);
  CopyField(DriverInfoData->MfgName, node.provider);
  CopyField(DriverInfoData->ProviderName, node.provider);
  return TRUE;
}

// Usually called twice: once with no buffer to learn the size, then with a buffer of that size.
// *RequiredSize is set as soon as the node is found, so it is valid even when a later check fails.
BOOL SetupDiGetDriverInfoDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSP_DRVINFO_DATA_A DriverInfoData, PSP_DRVINFO_DETAIL_DATA_A DriverInfoDetailData,
                                 DWORD DriverInfoDetailDataSize, PDWORD RequiredSize) {
  Device* d = BeginDeviceCall("SetupDiGetDriverInfoDetailA", DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  DWORD type;
  size_t index;
  const DriverNode* node = NodeOf(*d, DriverInfoData, &type, &index);
  if (!node) return FALSE;
  std::vector<char> ids;
  // The extra 1 copies each string's own terminator.
  for (const auto& id : node->hardware_ids) ids.insert(ids.end(), id.c_str(), id.c_str() + id.size() + 1);
  ids.push_back(0);
  // Measured to the start of HardwareID, not with sizeof, which would also count the declared
  // character and the padding. A single ID "PCI\CC_0106" needs 11 characters, its terminator and
  // the list's end: 13 bytes beyond the fixed part.
  const size_t fixed = offsetof(SP_DRVINFO_DETAIL_DATA_A, HardwareID);
  const DWORD required = static_cast<DWORD>(fixed + ids.size());
  if (RequiredSize) *RequiredSize = required;
  if (!DriverInfoDetailData) {
    // No buffer and size 0 is the size query; no buffer with a nonzero size is a contradiction.
    return FailWith(DriverInfoDetailDataSize ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
  }
  // The size is tested first so that cbSize is read only from a buffer large enough to hold the
  // structure.
  if (DriverInfoDetailDataSize < sizeof(SP_DRVINFO_DETAIL_DATA_A) ||
      DriverInfoDetailData->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_A))
    return FailWith(ERROR_INVALID_USER_BUFFER);
  memset(DriverInfoDetailData, 0, sizeof(SP_DRVINFO_DETAIL_DATA_A));
  DriverInfoDetailData->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_A);
  CopyField(DriverInfoDetailData->SectionName, node->section);
  CopyField(DriverInfoDetailData->InfFileName, node->inf);
  CopyField(DriverInfoDetailData->DrvDescription, node->description);
  // The first ID counts as the hardware ID and the rest as compatible IDs, with the offset counted
  // from HardwareID. IDs of 11 and 13 characters make 12 + 14 + 1 = 27 bytes, so the offset is 12
  // and the length 15, final zero included. With a single ID both fields stay zero.
  if (node->hardware_ids.size() > 1) {
    DriverInfoDetailData->CompatIDsOffset = static_cast<DWORD>(node->hardware_ids[0].size() + 1);
    DriverInfoDetailData->CompatIDsLength = static_cast<DWORD>(ids.size()) - DriverInfoDetailData->CompatIDsOffset;
  }
  if (DriverInfoDetailDataSize < required) return FailWith(ERROR_INSUFFICIENT_BUFFER);  // fixed part filled
  memcpy(DriverInfoDetailData->HardwareID, ids.data(), ids.size());
  return TRUE;
}

// Serves the hardware IDs only; another property, or a device without IDs, fails with
// ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
  Device* d = BeginDeviceCall("SetupDiGetDeviceRegistryPropertyA", DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  if (Property != SPDRP_HARDWAREID || d->hardware_id.empty()) return FailWith(ERROR_INVALID_DATA);
  const DWORD size = static_cast<DWORD>(d->hardware_id.size());
  if (RequiredSize) *RequiredSize = size;
  if (PropertyRegDataType) *PropertyRegDataType = REG_MULTI_SZ;
  // Size and type are already written, so a call with no buffer works as a size query.
  if (!PropertyBuffer || PropertyBufferSize < size) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  memcpy(PropertyBuffer, d->hardware_id.data(), size);
  return TRUE;
}

BOOL SetupDiSetSelectedDriverA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               PSP_DRVINFO_DATA_A DriverInfoData) {
  Device* d = BeginDeviceCall("SetupDiSetSelectedDriverA", DeviceInfoSet, DeviceInfoData);
  if (!d) return FALSE;
  // Passing null clears the selection, after which an installation reports
  // ERROR_NO_DRIVER_SELECTED.
  if (!DriverInfoData) {
    d->has_selection = false;
    return TRUE;
  }
  DWORD type;
  size_t index;
  // A rejected node leaves the earlier selection in force.
  if (!NodeOf(*d, DriverInfoData, &type, &index)) return FALSE;
  // Only records the choice; the driver is installed later by InstallSelectedDriver or by the
  // installer's default step, which both read it through Selected().
  d->has_selection = true;
  d->selected_type = type;
  d->selected_index = index;
  return TRUE;
}

CONFIGRET CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG /*ulFlags*/) {
  DWORD error;
  HostState* s = BeginCall("CM_Locate_DevNodeA", &error);
  // The code goes back as the CONFIGRET itself, so a fault scripted for a CM_* routine should
  // carry a CR_* value.
  if (!s) return error;
  if (!pdnDevInst) return CR_INVALID_POINTER;
  if (pDeviceID && *pDeviceID) return CR_FAILURE;  // device instance IDs are not modelled; only the root
  *pdnDevInst = CurrentHost()->root_devinst();
  return CR_SUCCESS;
}

// Accepts the root or a listed device and only records the request with its flags; the device list
// does not change. An unknown number is refused and not recorded.
CONFIGRET CM_Reenumerate_DevNode(DEVINST dnDevInst, ULONG ulFlags) {
  DWORD error;
  HostState* s = BeginCall("CM_Reenumerate_DevNode", &error);
  if (!s) return error;
  bool known = dnDevInst == CurrentHost()->root_devinst();
  for (const auto& d : s->devices) known = known || d.devinst == dnDevInst;
  if (!known) return CR_INVALID_DEVNODE;
  s->reenumerations.emplace_back(dnDevInst, ulFlags);
  return CR_SUCCESS;
}

}  // extern "C"

namespace setup {

BOOL BuiltinInstallSelectedDriver(HWND /*hwndParent*/, HDEVINFO DeviceInfoSet, LPCWSTR /*Reserved*/,
                                  BOOL /*Backup*/, PDWORD bReboot) {
  // Faults are matched by the export's name, so a script must use "InstallSelectedDriver" and not
  // this function's name.
  HostState* s = BeginCall("InstallSelectedDriver");
  if (!s) return FALSE;
  if (DeviceInfoSet != CurrentHost()->device_set()) return FailWith(ERROR_INVALID_HANDLE);
  // InstallOne sets this only around DIF_INSTALLDEVICE, so a call from an earlier step fails with
  // ERROR_NO_DEVICE_SELECTED.
  Device* d = s->selected_device;
  if (!d) return FailWith(ERROR_NO_DEVICE_SELECTED);
  const DriverNode* node = d->Selected();
  if (!node) return FailWith(ERROR_NO_DRIVER_SELECTED);
  // The true marks the co-installer's work. InstallOne compares the last entry's section with the
  // selected driver's and skips its default installation when they match.
  d->installs.push_back({node->section, node->package, true});
  if (bReboot) *bReboot = FALSE;
  return TRUE;
}

}  // namespace setup
