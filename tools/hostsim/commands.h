// hostsim commands: each takes its arguments and writes to out/err; returns the exit code.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace server {
class Server;
}

namespace hostsim {

using Args = std::vector<std::string>;
int Create(const Args& args, std::ostream& out, std::ostream& err);
int Show(const Args& args, std::ostream& out, std::ostream& err);
int Demo(const Args& args, std::ostream& out, std::ostream& err);
int Install(const Args& args, std::ostream& out, std::ostream& err);
// Boots the folder's server with its drivers, shows what the host and the RAID driver see, stops.
int Start(const Args& args, std::ostream& out, std::ostream& err);
// The same on a server already open (its packages registered); `name` is how it is shown.
int StartServer(server::Server& server, const std::string& name, std::ostream& out, std::ostream& err);
// Makes the package's drivers (norvix700, ovx3drv) known to the emulated server.
void RegisterPackages();
int Usage(std::ostream& err);

}  // namespace hostsim
