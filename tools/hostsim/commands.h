// hostsim commands: each takes its arguments and writes to out/err; returns the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace hostsim {

using Args = std::vector<std::string>;
int Create(const Args& args, std::ostream& out, std::ostream& err);
int Show(const Args& args, std::ostream& out, std::ostream& err);
int Demo(const Args& args, std::ostream& out, std::ostream& err);
int Install(const Args& args, std::ostream& out, std::ostream& err);
int Usage(std::ostream& err);

}  // namespace hostsim
