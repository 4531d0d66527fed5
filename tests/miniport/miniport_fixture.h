// An emulated server that boots norvix700 on its AHCI functions, with the firmware variable and
// the port's answers scriptable before the driver's entry runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "firmware/firmware.h"
#include "server/server.h"
#include "storport/port.h"

namespace mptest {

// The driver name descriptions give; it starts norvix700 after the test's hook has run.
constexpr const char* kDriver = "nvtest";
constexpr uint64_t kSecond = 1'000'000;

// Description lines of one AHCI function with `disks` SATA disks.
std::string Hba(const std::string& name, uint16_t vendor, uint16_t device, uint16_t subsystem, unsigned disks = 2,
                const std::string& extra = "", bool offered = true);
// The NVMEModeRT line of a description.
std::string ModeVariable(uint16_t value);
fw::Guid ModeGuid();

struct Options {
  storport::Script script;
  // Runs once the loop exists, just before the driver's entry (the variable store, the bus).
  std::function<void(server::Server&)> before_entry;
  bool expect_start = true;
  std::string folder;  // a server folder to create; empty: the server lives in memory
};

class NvServer {
 public:
  explicit NvServer(const std::string& description, Options options = {});
  ~NvServer();
  server::Server& server() { return *server_; }
  kern::EventLoop& loop() { return server_->loop(); }
  storport::Port& port() { return storport::Port::Of(*server_); }
  storport::Adapter* adapter(const std::string& name) { return port().Find(name); }
  // A function of the description that was not offered at start, offered now.
  storport::Adapter* Offer(const std::string& name);
  void RunFor(uint64_t micros);
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<server::Server> server_;
  std::string error_;
};

}  // namespace mptest
