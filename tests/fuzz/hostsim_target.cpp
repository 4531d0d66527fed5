// hostsim's arguments: up to four command lines (one a line, words split at blanks) run in a
// scratch folder; a folder argument is kept inside it. What must hold:
// - every command exits with 0, 1 (failed, saying why) or 2 (usage), and never crashes;
// - create and install leave a whole server that show then opens, or the folder as it was;
// - show and a failing command change nothing in the folder.
// `demo` (a fixed scenario of its own) is left out.
#include <sstream>

#include "commands.h"
#include "fixtures/platform.h"
#include "folder_helpers.h"
#include "fuzz/fuzz.h"

namespace {

// A folder argument inside the scratch folder: no separators, no parent steps.
std::string Inside(const fixtures::TempDir& scratch, std::string word) {
  for (char& c : word)
    if (c == '/' || c == '\0') c = '_';
  if (word.empty() || word == "." || word == "..") word = "_" + word;
  return scratch / word;
}

void RunHostsim(const uint8_t* data, size_t size) {
  fixtures::TempDir scratch;
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  for (int n = 0; n < 4 && std::getline(lines, line); n++) {
    std::istringstream words(line);
    hostsim::Args args;
    for (std::string w; words >> w;) args.push_back(w);
    if (args.empty()) continue;
    const std::string command = args.front();
    args.erase(args.begin());
    if (!args.empty() && args[0].rfind("--", 0) != 0) args[0] = Inside(scratch, args[0]);
    const std::string folder = args.empty() ? "" : args[0];
    const fuzzfs::Listing before = folder.empty() ? fuzzfs::Listing{} : fuzzfs::List(folder);
    std::ostringstream out, err;
    int rc;
    if (command == "create")
      rc = hostsim::Create(args, out, err);
    else if (command == "show")
      rc = hostsim::Show(args, out, err);
    else if (command == "install")
      rc = hostsim::Install(args, out, err);
    else
      rc = hostsim::Usage(err);
    FUZZ_CHECK(rc == 0 || rc == 1 || rc == 2) << command << " exited with " << rc;
    FUZZ_CHECK(rc == 0 || !err.str().empty()) << command << " failed without saying why";
    if (folder.empty()) continue;
    const fuzzfs::Listing after = fuzzfs::List(folder);
    if (rc != 0 || command == "show") {
      FUZZ_CHECK(after == before) << command << " (exit " << rc << ") changed " << folder << ": " << err.str();
      continue;
    }
    std::ostringstream shown, why;
    FUZZ_CHECK(hostsim::Show({folder}, shown, why) == 0) << "the folder does not show after " << command << ": " << why.str();
    FUZZ_CHECK(fuzzfs::List(folder) == after) << "show changed the folder";
  }
}

}  // namespace

NV_FUZZ_TARGET(hostsim, RunHostsim,
               {"create s --sata 2 --size 1M\nshow s\ncreate s --sata 1\nshow s\n",
                "create a --sata 0 --nvme 1 --size 64K --sector 4096 --processors 2\ninstall a\nshow a\n",
                "create x --sata 9 --size 16M\nshow x\nshow y\n", "show\ncreate\ncreate --sata 1\nfrobnicate s\n"},
               {"create ", "show ", "install ", " --sata ", " --nvme ", " --size ", " --sector ", " --processors ",
                "512", "4096", "1M", "64K", "16T", "\n", " s", "..", "/", "description.txt", "hba0-port0.img"},
               1024);
