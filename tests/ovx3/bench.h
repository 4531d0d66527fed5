// An emulated server with one Ovx3 adapter that ovx3drv drives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "devices/ovx3.h"
#include "server/server.h"
#include "storport/port.h"

namespace ovx3test {

struct Options {
  std::function<void(dev::Ovx3Adapter&)> configure;  // runs before the driver loads
  std::function<void(storport::Script&)> script;     // the port's answers, likewise
  std::string parameters;                            // the driver-parameter string
  unsigned processors = 4;
  std::string disks;  // description lines of the adapter's devices ("ovx3disk controller=hba ...")
  std::string adapter_keys;  // more keys of the adapter's line ("link_mbs=1500")
  bool timed = false;        // the devices' media and links take their time (else disks=fast)
};

class Bench {
 public:
  explicit Bench(const Options& options = {});
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  server::Server& server() { return *server_; }
  kern::EventLoop& loop() { return server_->loop(); }
  dev::Ovx3Adapter& model() { return *model_; }
  storport::Adapter& port() { return *port_; }
  ovx3::Ovx3AdapterExtension& adapter() { return *static_cast<ovx3::Ovx3AdapterExtension*>(port_->extension()); }
  bool found() const;

  // Runs driver code on the server's loop, as the port would call it.
  void Run(const std::function<void()>& fn, uint8_t irql = PASSIVE_LEVEL, unsigned cpu = 0);
  // Lets the DPCs and interrupts that are due run (10 ms of virtual time).
  void Settle();
  // Cancels the adapter's periodic timers (the watchdog and the 2 ms I/O-rate timer), for tests
  // that run long stretches of virtual time.
  void StopPeriodicTimers();

 private:
  std::unique_ptr<server::Server> server_;
  dev::Ovx3Adapter* model_ = nullptr;
  storport::Adapter* port_ = nullptr;
};

// The runtime trace as a tool reads it from the bytes of the buffer (header page, information
// block at 3968, entries from 4096), written from the layout tables.
struct TracedEntry {
  uint32_t offset = 0;  // from the entry area
  uint32_t id = 0;
  uint16_t back = 0, length = 0;
  uint64_t time = 0;
  uint16_t flags = 0, kind = 0;
  std::vector<uint8_t> payload;
};
// From the oldest entry to the terminator; a wrap marker goes on at the first entry.
std::vector<TracedEntry> TracedEntries(const ovx3::Ovx3AdapterExtension& adapter);
// The id of the newest entry (the one before the terminator), or the id kept without a buffer.
uint32_t LastTraced(const ovx3::Ovx3AdapterExtension& adapter);
bool Traced(const ovx3::Ovx3AdapterExtension& adapter, uint32_t id);

// A miniport IOCTL (SRB_IO_CONTROL header, then the payload) in a request block, for handlers
// called directly. Fields are read and written at their byte offsets in the buffer.
struct IoctlBuffer {
  std::vector<uint8_t> bytes;
  STORAGE_REQUEST_BLOCK srb{};
  IoctlBuffer(size_t size, const char* signature, uint32_t code);
  uint32_t Get32(size_t offset) const;
  void Put32(size_t offset, uint32_t value);
  uint32_t ReturnCode() const { return Get32(20); }
};

// The entries of `log` that contain the fragments, in this order (each may have others between).
bool InOrder(const std::vector<std::string>& log, const std::vector<std::string>& fragments);

// The system events the adapter logged, as text.
std::vector<std::string> SystemEventTexts(storport::Adapter& adapter);
bool LoggedEvent(storport::Adapter& adapter, const std::string& fragment, uint32_t code = 0);
// The same once the event-message DPC has passed the adapter's messages on.
bool LoggedEvent(Bench& bench, const std::string& fragment, uint32_t code = 0);

}  // namespace ovx3test
