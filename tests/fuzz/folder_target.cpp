// The files of a server folder as a user or an earlier run left them: variables.txt and
// registry.txt replaced by the input (split at the first NUL byte), and a variable and a registry
// value a driver writes with names from the input. What must hold:
// - opening changes nothing in the folder, and a refused file is named with its line, quoting at
//   most 80 characters of it;
// - what was accepted is written back in a form that opens again and reads back the same;
// - any name a driver gives a variable or a value reads back from the folder.
#include <fstream>

#include "fixtures/platform.h"
#include "folder_helpers.h"
#include "fuzz/fuzz.h"
#include "server/server.h"

namespace {

const char* const kServer =
    "server processors=1 pmem=64K\n"
    "ahci name=hba0\n"
    "  sata controller=hba0 port=0 size=64K\n"
    "var name=Boot guid={00000000-0000-0000-0000-000000000001} attributes=7 data=0102\n";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void RunFolder(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string variables = input.substr(0, cut);
  std::string rest = cut == std::string::npos ? "" : input.substr(cut + 1);
  const size_t cut2 = rest.find('\0');
  const std::string registry = rest.substr(0, cut2);
  const std::string name = cut2 == std::string::npos ? "" : rest.substr(cut2 + 1);

  static server::Description description = [] {
    server::Description d;
    std::string error;
    FUZZ_CHECK(server::ParseDescription(kServer, &d, &error)) << error;
    return d;
  }();
  fixtures::TempDir scratch;
  const std::string dir = scratch / "server";
  std::string error;
  FUZZ_CHECK(server::Server::Create(dir, description, &error)) << error;
  Write(dir + "/variables.txt", variables);
  Write(dir + "/registry.txt", registry);

  const fuzzfs::Listing before = fuzzfs::List(dir);
  auto s = server::Server::Open(dir, &error);
  FUZZ_CHECK(fuzzfs::List(dir) == before) << "opening the folder changed it";
  if (!s) {
    const bool named = error.find("variables.txt:") != std::string::npos || error.find("registry.txt:") != std::string::npos;
    FUZZ_CHECK(named) << "a refused file is not named with its line: " << error;
    FUZZ_CHECK(error.size() <= dir.size() + 80 + 64) << "the error quotes more than 80 characters: " << error;
    return;
  }
  // What was accepted, written back, opens again and writes back the same.
  FUZZ_CHECK(s->variables().Save() && s->registry().Save());
  const std::string savedVariables = Read(dir + "/variables.txt"), savedRegistry = Read(dir + "/registry.txt");
  s.reset();
  s = server::Server::Open(dir, &error);
  FUZZ_CHECK(s) << "the folder does not open after writing back what it read: " << error;
  FUZZ_CHECK(s->variables().Save() && s->registry().Save());
  FUZZ_CHECK(Read(dir + "/variables.txt") == savedVariables) << "variables.txt reads back otherwise";
  FUZZ_CHECK(Read(dir + "/registry.txt") == savedRegistry) << "registry.txt reads back otherwise";

  // Names a driver gives read back whatever their bytes.
  if (name.empty()) return;
  const fw::Guid guid = {7};
  const std::vector<uint8_t> value = {0x5A, 0xA5};
  FUZZ_CHECK(s->variables().Set(name, guid, value.data(), 2, 7) == fw::VarStatus::kOk);
  s->registry().SetDword("HKLM\\SOFTWARE\\" + name, name, 0x12345678);
  s.reset();
  s = server::Server::Open(dir, &error);
  FUZZ_CHECK(s) << "a name a driver wrote keeps the folder from opening: " << error;
  std::vector<uint8_t> back;
  FUZZ_CHECK(s->variables().Peek(name, guid, &back, nullptr) && back == value) << "the variable did not read back";
  uint32_t dword = 0;
  FUZZ_CHECK(s->registry().GetDword("HKLM\\SOFTWARE\\" + name, name, &dword) && dword == 0x12345678)
      << "the registry value did not read back";
}

std::string Seed(const std::string& variables, const std::string& registry, const std::string& name) {
  return variables + std::string(1, '\0') + registry + std::string(1, '\0') + name;
}

}  // namespace

NV_FUZZ_TARGET(folder, RunFolder,
               {Seed("{00000000-0000-0000-0000-000000000001} 7 Boot 0102\n"
                     "{6f3c29a4-81d7-4b52-9e0a-3d5c7b18e246} 7 NVMEModeRT%20A 0300\n",
                     "HKLM\\SYSTEM\\CurrentControlSet\\Services\\norvixf6\tIsUpdate\t4\t02000000\n"
                     "HKLM\\SYSTEM\\Empty\t\t0\t\n",
                     "Boot Order"),
                Seed("{00000000-0000-0000-0000-000000000001} 3 Volatile\n", "HKLM\\A%25B\tx%09y\t1\t6100\n", "a\tb"),
                Seed("", "", "")},
               {"{00000000-0000-0000-0000-000000000001} ", " 7 ", "%20", "%", "\t", "\t4\t", "\t0\t", "\n", "HKLM\\",
                "0x", "zz", std::string(1, '\0')});
