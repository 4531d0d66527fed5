// PLACEHOLDER: the disk-class side replaces these; every call fails loudly until then.
#include "host/host.h"

namespace host {
namespace {
Result NotBuilt(const char* what) {
  kern::Fail("%s: the host side is not built yet", what);
  return {};
}
}  // namespace

struct Host::Impl {};
Host::Host(server::Server&, Options) : impl_(new Impl) {}
Host::~Host() { delete impl_; }
bool Host::WaitForEnumeration() { NotBuilt("Host::WaitForEnumeration"); return false; }
std::vector<Lun> Host::Luns() const { return {}; }
std::vector<Lun> Host::Disks() const { return {}; }
const Lun* Host::FindLun(const std::string&, Address) const { return nullptr; }
unsigned Host::enumerations() const { return 0; }
Result Host::Send(const std::string&, Address, const Command&) { return NotBuilt("Host::Send"); }
Result Host::SendRequest(const std::string&, storport::Request&) { return NotBuilt("Host::SendRequest"); }
Result Host::Read(const Lun&, uint64_t, uint32_t, void*) { return NotBuilt("Host::Read"); }
Result Host::Write(const Lun&, uint64_t, uint32_t, const void*, bool) { return NotBuilt("Host::Write"); }
Result Host::Flush(const Lun&) { return NotBuilt("Host::Flush"); }
Result Host::Shutdown(const Lun&) { return NotBuilt("Host::Shutdown"); }
bool Host::RunUntil(const std::function<bool()>&) { NotBuilt("Host::RunUntil"); return false; }

}  // namespace host
