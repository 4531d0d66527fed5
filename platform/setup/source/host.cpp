// The installation host: devices from the server description, scripted faults, current host.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_state.h"
#include "kernel/loop.h"

namespace setup {
namespace {

// The key must be known before any description that carries it is parsed.
[[maybe_unused]] const bool g_key_registered = (server::RegisterServerKey(kSystemSetupKey), true);

// One pointer per thread: a host made current on one thread is not current on another.
thread_local Host* t_current = nullptr;

constexpr uintptr_t kDeviceSetHandle = 0x5E700000;
// Device numbering starts one above this, so no device shares the root's number.
constexpr DEVINST kRootDevinst = 1;

// Appends one string of a multi-string with its terminator. The caller adds the extra zero that
// ends the list, as PciHardwareIds does.
void AddText(std::vector<uint8_t>* out, const std::string& text) {
  out->insert(out->end(), text.begin(), text.end());
  out->push_back(0);
}

}  // namespace

// Picks the list by the recorded type, then checks the index, so a selection that no longer fits
// its list gives null like no selection at all. The pointer goes into the device's own vector and
// lasts only until that list changes.
const DriverNode* Device::Selected() const {
  if (!has_selection) return nullptr;
  const auto& list = selected_type == SPDIT_CLASSDRIVER ? class_drivers : compatible_drivers;
  return selected_index < list.size() ? &list[selected_index] : nullptr;
}

// Builds the multi-string from the most specific ID to the least. Vendor 0x1234 and device 0x5678
// give the head "PCI\VEN_1234&DEV_5678", which all four strings share. In SUBSYS the subsystem
// comes before its vendor, and one more zero ends the list.
std::vector<uint8_t> PciHardwareIds(const dev::PciIds& ids) {
  char head[64], text[96];
  snprintf(head, sizeof head, "PCI\\VEN_%04X&DEV_%04X", ids.vendor, ids.device);
  std::vector<uint8_t> out;
  snprintf(text, sizeof text, "%s&SUBSYS_%04X%04X&REV_%02X", head, ids.subsystem, ids.subsystem_vendor, ids.revision);
  AddText(&out, text);
  snprintf(text, sizeof text, "%s&SUBSYS_%04X%04X", head, ids.subsystem, ids.subsystem_vendor);
  AddText(&out, text);
  snprintf(text, sizeof text, "%s&CC_%02X%02X%02X", head, ids.class_code, ids.subclass, ids.prog_if);
  AddText(&out, text);
  snprintf(text, sizeof text, "%s&CC_%02X%02X", head, ids.class_code, ids.subclass);
  AddText(&out, text);
  out.push_back(0);
  return out;
}

// Order matters here: SelectBestDriver takes the first entry, so for "nvme" the RAID driver is the
// default and the inbox driver is chosen only by an explicit selection. A kind other than these
// two gets an empty list.
std::vector<DriverNode> DefaultClassDrivers(const std::string& kind) {
  DriverNode raid_sata{"norvix_Inst_VST", "norvix700", "Norvix RAID Controller", "Norvix", "oem0.inf",
                       {"PCI\\CC_0106"}};
  DriverNode raid_nvme{"norvix_Inst_VST_nvme", "norvix700", "Norvix NVMe RAID", "Norvix", "oem0.inf",
                       {"PCI\\CC_010802"}};
  DriverNode inbox_nvme{"Stornvme_Inst", "stornvme", "Standard NVM Express Controller", "(Standard)", "stornvme.inf",
                        {"PCI\\CC_010802"}};
  if (kind == "ahci") return {raid_sata};
  if (kind == "nvme") return {raid_nvme, inbox_nvme};
  return {};
}

Host::Host(server::Server& server) : state_(std::make_unique<HostState>()) {
  HostState& s = *state_;
  s.server = &server;
  auto setting = server.description().extra.find(kSystemSetupKey);
  // Only the exact value "yes" counts; a missing key or another spelling leaves the host outside
  // system setup.
  s.in_system_setup = setting != server.description().extra.end() && setting->second == "yes";
  DEVINST next = kRootDevinst + 1;
  for (const auto& c : server.description().controllers) {
    // Skipped controllers use up no number: "ahci", another kind, then "nvme" become devices 2 and
    // 3.
    if (c.kind != "ahci" && c.kind != "nvme") continue;
    Device d;
    d.name = c.name;
    d.kind = c.kind;
    d.ids = c.ids;
    d.devinst = next++;
    d.flags_ex = s.in_system_setup ? DI_FLAGSEX_IN_SYSTEM_SETUP : 0;
    d.class_drivers = DefaultClassDrivers(c.kind);
    d.hardware_id = PciHardwareIds(c.ids);
    s.devices.push_back(std::move(d));
  }
  HostState::Module newdev;
  newdev.file = "NEWDEV.DLL";
  newdev.exports["InstallSelectedDriver"] = reinterpret_cast<FARPROC>(&BuiltinInstallSelectedDriver);
  s.modules.push_back(std::move(newdev));
  // Each privilege starts held but not enabled, so PrivilegeEnabled answers false until something
  // enables it.
  s.privileges = {{SE_SYSTEM_ENVIRONMENT_NAME, 22, true, false},
                  {"SeShutdownPrivilege", 19, true, false},
                  {"SeLoadDriverPrivilege", 10, true, false}};
}

// Drops the current pointer if it still names this host, then frees the blocks still recorded,
// which are those the callers never released.
Host::~Host() {
  if (t_current == this) t_current = nullptr;
  for (auto& [block, size] : state_->blocks) free(block);
}

server::Server& Host::server() { return *state_->server; }
bool Host::in_system_setup() const { return state_->in_system_setup; }
std::vector<Device>& Host::devices() { return state_->devices; }
DEVINST Host::root_devinst() const { return kRootDevinst; }

Device* Host::FindDevice(const std::string& name) {
  for (auto& d : state_->devices)
    if (d.name == name) return &d;
  return nullptr;
}

HDEVINFO Host::device_set() const { return reinterpret_cast<HDEVINFO>(kDeviceSetHandle); }

// Reserved carries the index plus one, so zero never names a device; DeviceOf reverses this. The
// device must be an element of this host's vector, since the index comes from pointer subtraction.
SP_DEVINFO_DATA Host::DeviceData(const Device& device) const {
  SP_DEVINFO_DATA data;
  memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  data.DevInst = device.devinst;
  data.Reserved = static_cast<ULONG_PTR>(&device - state_->devices.data()) + 1;
  return data;
}

void Host::SelectDevice(Device* device) { state_->selected_device = device; }

// The first `after` calls of the routine pass, then `times` calls fail with the error; zero times
// means every later call. With after 2 and times 1, the third call fails and the fourth passes.
void Host::FailCall(const std::string& routine, DWORD error, unsigned after, unsigned times) {
  state_->faults.push_back({routine, error, after, times});
}
void Host::ClearFaults() { state_->faults.clear(); }

void Host::SetSystemDirectory(const std::string& directory) { state_->system_directory = directory; }

// Clears only the present flag; the entry keeps its exports and its reference count.
void Host::RemoveModule(const std::string& file) {
  for (auto& m : state_->modules)
    if (strcasecmp(m.file.c_str(), file.c_str()) == 0) m.present = false;
}

// The file name matches in any case, but the export name must match exactly.
void Host::RemoveExport(const std::string& file, const std::string& name) {
  for (auto& m : state_->modules)
    if (strcasecmp(m.file.c_str(), file.c_str()) == 0) m.exports.erase(name);
}

void Host::SetPrivilegeHeld(const std::string& name, bool held) {
  for (auto& p : state_->privileges)
    if (strcasecmp(p.name, name.c_str()) == 0) {
      p.held = held;
      // A privilege that is not held cannot stay enabled. Giving it back later does not enable it
      // again.
      if (!held) p.enabled = false;
    }
}

bool Host::PrivilegeEnabled(const std::string& name) const {
  for (const auto& p : state_->privileges)
    if (strcasecmp(p.name, name.c_str()) == 0) return p.enabled;
  return false;
}

// The call count restarts with the new images, so calls made before do not count against them.
void Host::SetSmbiosImages(std::vector<std::vector<uint8_t>> images) {
  state_->smbios_images = std::move(images);
  state_->smbios_calls = 0;
}

size_t Host::open_handles() const { return state_->objects.size(); }
size_t Host::live_allocations() const { return state_->blocks.size(); }

// Sums references rather than modules: one module with two references counts as 2.
size_t Host::loaded_modules() const {
  size_t n = 0;
  for (const auto& m : state_->modules) n += m.references;
  return n;
}

const std::vector<std::pair<DEVINST, ULONG>>& Host::reenumerations() const { return state_->reenumerations; }

// Remembers the host that was current, so scopes can nest; they must end in reverse order for the
// right host to come back.
HostScope::HostScope(Host* host) : previous_(t_current) { t_current = host; }
HostScope::~HostScope() { t_current = previous_; }
Host* CurrentHost() { return t_current; }

namespace {

// Every fault of the routine counts the call; the first one due answers it.
HostState::Fault* DueFault(HostState& state, const char* routine) {
  // The loop goes on after a due fault is found, because later faults of the same routine must
  // still count this call down.
  HostState::Fault* due = nullptr;
  for (auto& f : state.faults) {
    if (f.routine != routine) continue;
    if (f.after > 0) {
      --f.after;
    } else if (!due) {
      due = &f;
    }
  }
  if (due && due->times == 1) due->routine.clear();  // spent
  // This must follow the check for 1. Done first, it would turn a count of 2 into 1 and the same
  // call would then retire the fault one failure early. A count of 0 is never touched, so that
  // fault stays.
  if (due && due->times > 1) --due->times;
  return due;
}

}  // namespace

// Runs before a routine looks at its arguments, so a scripted fault wins over any argument error.
HostState* BeginCall(const char* routine, DWORD* error) {
  DWORD code = ERROR_INVALID_FUNCTION;
  if (!t_current) {
    kern::Fail("%s: called with no installation host current", routine);
  } else if (HostState::Fault* fault = DueFault(t_current->state(), routine)) {
    code = fault->error;
  } else {
    // Success leaves the last error and *error as they were; callers may read *error only after a
    // null return.
    return &t_current->state();
  }
  SetLastError(code);
  if (error) *error = code;
  return nullptr;
}

BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace setup
