// A server with test block devices given to the test miniport, for the port's and the host
// side's tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/server.h"
#include "storport/port.h"
#include "test_device.h"
#include "test_miniport.h"

namespace testmp {

constexpr const char* kDriver = "testmp";

// Registers the device kind and the miniport (once per process).
void RegisterAll();

// `lines` are extra description lines; by default one device "td0" with a 2048-sector disk.
class TestServer {
 public:
  explicit TestServer(const std::string& lines = "", const storport::Script& script = {},
                      const Control& control = {});
  ~TestServer();
  server::Server& server() { return *server_; }
  kern::EventLoop& loop() { return server_->loop(); }
  storport::Port& port() { return storport::Port::Of(*server_); }
  storport::Adapter& adapter(const std::string& name = "td0");
  testdev::TestDisk& device(const std::string& name = "td0");
  // Runs fn on a processor at a level, as driver code would run.
  void On(unsigned cpu, uint8_t irql, const std::function<void()>& fn) { loop().RunOn(cpu, irql, fn); }
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<server::Server> server_;
  bool started_ = false;
  std::string error_;
};

}  // namespace testmp
