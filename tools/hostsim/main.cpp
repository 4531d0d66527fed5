// hostsim: runs the driver package on an emulated server kept in a folder.
#include <unistd.h>

#include <iostream>

#include "commands.h"

int main(int argc, char** argv) {
  hostsim::RegisterPackages();
  return hostsim::Main(hostsim::Args(argv + 1, argv + argc), std::cout, std::cerr, isatty(STDOUT_FILENO));
}
