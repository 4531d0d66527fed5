// hostsim: runs the driver package on an emulated server kept in a folder.
#include <unistd.h>

#include <iostream>

#include "commands.h"

int main(int argc, char** argv) {
  hostsim::RegisterPackages();
  hostsim::Args args(argv + 1, argv + argc);
  if (args.empty()) return hostsim::Usage(std::cerr);
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "create") return hostsim::Create(args, std::cout, std::cerr);
  if (command == "show") return hostsim::Show(args, std::cout, std::cerr);
  if (command == "install") return hostsim::Install(args, std::cout, std::cerr);
  if (command == "start") return hostsim::Start(args, std::cout, std::cerr);
  hostsim::g_terminal = isatty(STDOUT_FILENO);
  if (command == "array") return hostsim::Array(args, std::cout, std::cerr);
  if (command == "io") return hostsim::Io(args, std::cout, std::cerr);
  if (command == "fault") return hostsim::Fault(args, std::cout, std::cerr);
  if (command == "wait") return hostsim::Wait(args, std::cout, std::cerr);
  if (command == "demo") return hostsim::Demo(args, std::cout, std::cerr);
  std::cerr << "hostsim: unknown command '" << command << "'\n";
  return hostsim::Usage(std::cerr);
}
