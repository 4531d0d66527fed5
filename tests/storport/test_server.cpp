// The test server.
#include "test_server.h"

#include <mutex>

#include "kernel/loop.h"

namespace testmp {

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    testdev::RegisterKind();
    storport::RegisterMiniport(kDriver, DriverEntry);
  });
}

TestServer::TestServer(const std::string& lines, const storport::Script& script, const Control& given) {
  RegisterAll();
  // Reset gives a fresh control, so it has to run before the caller's settings are copied in.
  Reset();
  control = given;
  // Given lines replace this default whole, so they must declare td0 themselves if the test relies
  // on the default device name.
  std::string text = lines.empty() ? "testdisk name=td0 driver=testmp\ntestmedia controller=td0 port=0 sectors=2048\n"
                                   : lines;
  server::Description d;
  if (!server::ParseDescription(text, &d, &error_)) {
    kern::Fail("test server description: %s", error_.c_str());
    return;
  }
  d.fast_disks = true;  // timing is not under test here
  server_ = server::Server::InMemory(d, &error_);
  if (!server_) {
    kern::Fail("test server: %s", error_.c_str());
    return;
  }
  storport::Port::ScriptNextStart(*server_, script);
  // A failed start raises no kern::Fail here; the test sees it through started() and error().
  started_ = server_->Start(&error_);
}

TestServer::~TestServer() {
  // server_ is null when the constructor returned early.
  if (server_ && server_->running()) server_->Stop();
}

storport::Adapter& TestServer::adapter(const std::string& name) {
  storport::Adapter* a = port().Find(name);
  if (!a) {
    kern::Fail("no adapter %s", name.c_str());
    // Static, so the returned reference outlives the call when kern::Fail returns.
    static storport::Adapter none(nullptr);
    return none;
  }
  return *a;
}

testdev::TestDisk& TestServer::device(const std::string& name) {
  // Unchecked cast: the name must be that of an existing test disk.
  return *static_cast<testdev::TestDisk*>(server_->Function(name));
}

}  // namespace testmp
