/*
 * Builds description text for AHCI functions and boots an emulated server from it. The constructor
 * registers a wrapped driver package, parses the text, creates the server, sets the port's script
 * and starts it; the wrapper runs the test's hook and then the real start routine. A failure
 * before the start is reported to the test and leaves no server, so the accessors must not be used
 * after it.
 */
#include "miniport_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "kernel/loop.h"
#include "miniport/miniport.h"

namespace mptest {
namespace {

// Set only while the constructor's Start call runs; the wrapped start routine reads it, since a
// package's start has no parameter for a test's hook.
std::function<void(server::Server&)> g_before_entry;

void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    norvix700::RegisterDriverPackage();
    const server::DriverPackage* real = server::FindDriverPackage("norvix700");
    server::DriverPackage hooked = *real;
    hooked.name = kDriver;
    hooked.start = [start = real->start](server::Server& s, const std::vector<dev::PciFunction*>& functions,
                                        std::string* error) {
      if (g_before_entry) g_before_entry(s);
      return start(s, functions, error);
    };
    server::RegisterDriverPackage(std::move(hooked));
  });
}

}  // namespace

// With offered false the line carries no driver= key, which leaves the function for a later Offer.
// The controller line, newline included, must fit in 255 characters.
std::string Hba(const std::string& name, uint16_t vendor, uint16_t device, uint16_t subsystem, unsigned disks,
                const std::string& extra, bool offered) {
  char line[256];
  snprintf(line, sizeof line, "ahci name=%s vendor=0x%04X device=0x%04X subvendor=0x1E7A subsystem=0x%04X %s%s%s\n",
           name.c_str(), vendor, device, subsystem, offered ? "driver=" : "", offered ? kDriver : "",
           extra.empty() ? "" : (" " + extra).c_str());
  std::string text = line;
  for (unsigned i = 0; i < disks; i++)
    text += "  sata controller=" + name + " port=" + std::to_string(i) + " size=64M serial=" + name + "D" +
            std::to_string(i) + "\n";
  return text;
}

fw::Guid ModeGuid() {
  fw::Guid g{};
  EXPECT_TRUE(fw::ParseGuid("{6f3c29a4-81d7-4b52-9e0a-3d5c7b18e246}", &g));
  return g;
}

std::string ModeVariable(uint16_t value) {
  char line[160];
  // The value goes out low byte first: 0x0102 becomes data=0201.
  snprintf(line, sizeof line, "var name=NVMEModeRT guid={6f3c29a4-81d7-4b52-9e0a-3d5c7b18e246} attributes=7 data=%02X%02X\n",
           value & 0xFF, value >> 8);
  return line;
}

NvServer::NvServer(const std::string& description, Options options) {
  RegisterOnce();
  server::Description d;
  if (!server::ParseDescription(description, &d, &error_)) {
    ADD_FAILURE() << "description: " << error_;
    return;
  }
  d.fast_disks = true;  // timing is not under test here
  server_ = options.folder.empty() ? server::Server::InMemory(d, &error_)
                                   : server::Server::Create(options.folder, d, &error_);
  if (!server_) {
    ADD_FAILURE() << "server: " << error_;
    return;
  }
  storport::Port::ScriptNextStart(*server_, options.script);
  g_before_entry = options.before_entry;
  bool started = server_->Start(&error_);
  // Cleared so that a later start in the same process does not call this test's hook, whose
  // captures may be gone.
  g_before_entry = nullptr;
  if (options.expect_start) {
    EXPECT_TRUE(started) << error_;
  }
}

NvServer::~NvServer() {
  // server_ is null when the constructor gave up early.
  if (server_ && server_->running()) server_->Stop();
}

storport::Adapter* NvServer::Offer(const std::string& name) {
  return port().Offer("norvix700", server_->Function(name));
}

void NvServer::RunFor(uint64_t micros) { loop().RunFor(micros); }

}  // namespace mptest
