// Server descriptions: a refused one names its line; an accepted one formats to a text that reads
// back the same, and a folder made from it opens again with that description and its variables,
// or is not made at all.
#include <map>

#include "fixtures/platform.h"
#include "folder_helpers.h"
#include "fuzz/fuzz.h"
#include "server/server.h"

namespace {

// Each stage works on the result of the one before: parse, format, parse again, then create a
// folder and open it. Input refused by the parser or by Create ends the run early, after the check
// that belongs to that refusal.
void RunDescription(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  server::Description d;
  std::string error;
  if (!server::ParseDescription(text, &d, &error)) {
    // rfind with position 0 looks only at the start, so the message has to begin with "line ".
    FUZZ_CHECK(error.rfind("line ", 0) == 0) << error;
    return;
  }
  const std::string formatted = server::FormatDescription(d);
  server::Description again;
  FUZZ_CHECK(server::ParseDescription(formatted, &again, &error)) << error << "\n" << formatted;
  // Two formatted texts are compared, not the raw input, whose comments and spacing need not
  // survive the first parse.
  FUZZ_CHECK(server::FormatDescription(again) == formatted) << formatted << "---\n" << server::FormatDescription(again);

  fixtures::TempDir scratch;
  const std::string dir = scratch / "server";
  if (!server::Server::Create(dir, d, &error)) {
    // List gives an empty listing for a missing folder too. An empty folder left behind passes, a
    // single file in it does not.
    FUZZ_CHECK(!fuzzfs::Exists(dir) || fuzzfs::List(dir).empty()) << "a failed create left files: " << error;
    return;
  }
  auto opened = server::Server::Open(dir, &error);
  FUZZ_CHECK(opened) << "the folder made from the description does not open: " << error << "\n" << formatted;
  FUZZ_CHECK(server::FormatDescription(opened->description()) == formatted);
  // The last line of a name and GUID decides; only non-volatile variables outlive the folder.
  std::map<std::pair<std::string, fw::Guid>, const server::VarDesc*> last;
  // Assignment replaces an earlier entry with the same key, so of two var lines sharing name and
  // GUID the later stays. The pointers lead into d.variables, which must not change while the map
  // is in use.
  for (const auto& v : d.variables) last[{v.name, v.guid}] = &v;
  for (const auto& [key, v] : last) {
    std::vector<uint8_t> back;
    uint32_t attributes = 0;
    const bool kept = opened->variables().Peek(v->name, v->guid, &back, &attributes);
    // Non-volatile is bit 1 in UEFI, so attributes=7 has to read back, while 0x6, as in kOvx3,
    // must be absent.
    if (!(v->attributes & fw::kVarNonVolatile)) {
      FUZZ_CHECK(!kept) << "volatile variable '" << v->name << "' kept in the folder";
      continue;
    }
    FUZZ_CHECK(kept) << "variable '" << v->name << "' did not read back";
    FUZZ_CHECK(back == v->data && attributes == v->attributes) << "variable '" << v->name << "' changed";
  }
}

// Ports come out of order, and one disk is sized by bytes, the other by sectors.
const char* const kSmall =
    "# a small server\n"
    "server processors=2 seed=7 pmem=1M\n"
    "ahci name=hba0 vendor=0x8086 device=0x2826 subsystem=0x1234 driver=norvix700\n"
    "  sata controller=hba0 port=3 size=64M sector=4096 model=\"Disk A\" serial=S1 firmware=F1\n"
    "  sata controller=hba0 port=0 sectors=1000 serial=S2 preset=no-ncq,ssd\n"
    "nvme name=n0 mqes=63 queues=4\n"
    "  namespace controller=n0 nsid=1 size=1G\n"
    "var name=NVMEModeRT guid={12345678-9abc-def0-1122-334455667788} attributes=7 data=0200\n"
    "smbios type=11 data=02 strings=\"26[1]|31[0]\"\n";

const char* const kOvx3 =
    "server processors=4 firmware=uefi\n"
    "ovx3 name=sas0 register_bar=1 vectors=8 driver=ovx3drv\n"
    "var name=\"Boot Order\" guid={8be4df61-93ca-11d2-aa0d-00e098032b8c} attributes=0x6 data=0001\n";

}  // namespace

// No limit follows the dictionary, so Target's default max_size of 4096 applies.
NV_FUZZ_TARGET(description, RunDescription, {kSmall, kOvx3, "server\n", "ahci name=h\nsata controller=h port=0 size=1M\n"},
               {"server ", "processors=", "seed=", "pmem=", "firmware=bios", "ahci ", "nvme ", "ovx3 ", "sata ",
                "namespace ", "name=", "controller=", "port=", "nsid=", "size=", "sectors=", "sector=4096",
                "image=", "serial=", "model=", "var ", "guid={12345678-9abc-def0-1122-334455667788}", "attributes=",
                "data=", "smbios ", "type=", "handle=", "strings=", "driver=", "location=0:1.0", "\"", "\n",
                "preset=", "description.txt", "registry.txt", "variables.txt", "pmem.img", "variables.txt.tmp",
                " ", "=\" \"", "%"});
