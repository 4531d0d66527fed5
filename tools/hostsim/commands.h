// hostsim commands: each takes its arguments and writes to out/err; returns the exit code.
#pragma once

#include <cstdint>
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
// Runs the started server until the RAID driver's core is up; false when it did not come up.
bool CoreCameUp(server::Server& server);
// Why the RAID driver's core did not come up, as its adapters logged it ("" when none said).
std::string CoreNotUpReason(server::Server& server);
// "1.5 MiB".
std::string HumanBytes(uint64_t bytes);
// Makes the package's drivers (norvix700, ovx3drv) known to the emulated server.
void RegisterPackages();
int Usage(std::ostream& err);
// The command line without the program name: runs its command and returns the exit status.
int Main(Args args, std::ostream& out, std::ostream& err, bool terminal);
// The main job on a server folder (each starts the server with its drivers and stops it).
int Array(const Args& args, std::ostream& out, std::ostream& err);  // create, list, delete, spare
int Io(const Args& args, std::ostream& out, std::ostream& err);     // write, read, verify
int Fault(const Args& args, std::ostream& out, std::ostream& err);  // the disk store's faults
int Wait(const Args& args, std::ostream& out, std::ostream& err);   // background tasks to their end
// Whether progress is shown as a bar (a terminal) or as a line per 10 %.
extern bool g_terminal;

}  // namespace hostsim
