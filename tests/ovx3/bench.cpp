/*
 * Builds an in-memory server with one ovx3 adapter, starts it, and gives tests the means to drive
 * and inspect the driver. The constructor turns the options into a description, stores the driver
 * parameter and catches the device model through a creation hook while the server starts. Tests
 * then run code on a chosen processor and IRQL through Run and let pending work finish with
 * Settle. The remaining helpers decode the driver's trace buffer, prepare IOCTL requests and
 * search the logs.
 */
#include "bench.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ovx3/ovx3drv.h"

namespace ovx3test {

Bench::Bench(const Options& options) {
  // A function-local static runs its initializer once, so the package is registered a single time
  // however many benches a process makes.
  static bool registered = [] {
    ovx3::RegisterDriverPackage();
    return true;
  }();
  (void)registered;
  server::Description d;
  std::string error;
  std::string text =
      "server processors=" + std::to_string(options.processors) + " pmem=64K" + (options.timed ? "" : " disks=fast") +
      "\novx3 name=hba driver=ovx3drv " + options.adapter_keys + "\n" + options.disks;
  EXPECT_TRUE(server::ParseDescription(text, &d, &error)) << error;
  server_ = server::Server::InMemory(d, &error);
  EXPECT_TRUE(server_) << error;
  if (!options.parameters.empty()) {
    server::RegValue v{server::kRegSz, std::vector<uint8_t>(options.parameters.begin(), options.parameters.end())};
    // The string's bytes are copied without a terminator, so the NUL of a REG_SZ value is added
    // here.
    v.data.push_back(0);
    server_->registry().SetValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\ovx3drv\\Parameters\\Device",
                                 "DriverParameter", v);
  }
  // The hook has to be in place before Start, when it is to catch the model. It captures `options`
  // and `this` by reference, so it is removed straight after Start rather than left to outlive
  // them.
  dev::Ovx3Adapter::SetCreationHook([&](dev::Ovx3Adapter& model) {
    model_ = &model;
    if (options.script) options.script(storport::Port::Of(kern::Loop()).script());
    if (options.configure) options.configure(model);
  });
  EXPECT_TRUE(server_->Start(&error)) << error;
  dev::Ovx3Adapter::SetCreationHook(nullptr);
  port_ = storport::Port::Of(*server_).Find("hba");
  EXPECT_NE(port_, nullptr);
  // found() reads through `port_`, so the null test must come first.
  if (port_ && found()) Settle();  // the messages of the start reach the system log
}

Bench::~Bench() {
  if (server_ && server_->running()) server_->PowerCut();
}

bool Bench::found() const {
  for (const std::string& call : port_->calls())
    if (call == "HwInitialize") return true;  // the port goes on only after a found adapter
  return false;
}

void Bench::Run(const std::function<void()>& fn, uint8_t irql, unsigned cpu) {
  server_->Enter([&] { loop().RunOn(cpu, irql, fn); });
}

void Bench::Settle() { loop().RunFor(10'000); }

void Bench::StopPeriodicTimers() {
  ovx3::Ovx3AdapterExtension& a = adapter();
  Run([&] {
    // A time of 0 cancels a StorPort timer. The I/O rate timer is cancelled only if its handle
    // exists.
    StorPortRequestTimerCall(&a, ovx3::WatchdogTimerCallback, 0);
    if (a.IoRateTimer) StorPortRequestTimer(&a, a.IoRateTimer, ovx3::IoRateTimerCallback, nullptr, 0, 0);
  }, DISPATCH_LEVEL);
}

namespace {
// Copies the value out, since a field may lie at an address not aligned for its type.
template <class T>
T Field(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
// The info block is the last 128 bytes of the first 4096 (3968 + 128), and the entries start right
// behind it.
constexpr size_t kInfo = 3968, kEntries = 4096;
}  // namespace

// Walks the entries from the start offset in the info block and returns them in that order.
// Missing or inconsistent sizes give an empty list; a malformed entry ends the walk and keeps what
// was read.
std::vector<TracedEntry> TracedEntries(const ovx3::Ovx3AdapterExtension& a) {
  std::vector<TracedEntry> out;
  const uint8_t* base = a.RuntimeTraceBuffer.Virtual;
  if (!base || a.RuntimeTraceBuffer.Size < kEntries) return out;
  const uint8_t* info = base + kInfo;
  uint32_t size = Field<uint32_t>(info + 68);
  // The stored size includes the 128-byte info block. A size of 4224 means 4096 bytes of entries
  // and needs a buffer of at least 8192. Sizes up to 128 are refused before the subtraction below
  // could wrap.
  if (size <= 128 || size + kInfo > a.RuntimeTraceBuffer.Size) return out;
  const uint8_t* area = base + kEntries;
  const uint32_t areaSize = size - 128;
  uint32_t at = Field<uint32_t>(info + 100);
  // The step limit ends the walk even if wrap markers or offsets form a loop.
  for (size_t guard = 0; guard < areaSize / 8 + 2 && at + 8 <= areaSize; ++guard) {
    const uint8_t* e = area + at;
    uint32_t id = Field<uint32_t>(e);
    uint16_t length = Field<uint16_t>(e + 6);
    if (id == 0) break;
    // Id 1 marks a wrap: the walk goes on at the start of the area. Id 0 marks the end.
    if (id == 1) {
      at = 0;
      continue;
    }
    // The length includes the 20-byte header, so an entry of 28 has 8 bytes of payload. Anything
    // shorter than 20 would give a reversed payload range below.
    if (length < 20 || at + length > areaSize) break;
    TracedEntry t;
    t.offset = at;
    t.id = id;
    t.back = Field<uint16_t>(e + 4);
    t.length = length;
    t.time = Field<uint64_t>(e + 8);
    t.flags = Field<uint16_t>(e + 16);
    t.kind = Field<uint16_t>(e + 18);
    t.payload.assign(e + 20, e + length);
    out.push_back(std::move(t));
    at += length;
  }
  return out;
}

// Finds the newest entry without a walk. The slot at the write offset already holds the distance
// back to the entry before it: with write at 96 and a distance of 28, the id is read at 68. A zero
// distance, or one past the start of the area, gives 0. Without a buffer or info block, the
// adapter's own last id is used.
uint32_t LastTraced(const ovx3::Ovx3AdapterExtension& a) {
  const uint8_t* base = a.RuntimeTraceBuffer.Virtual;
  if (!base || !a.Trace.InfoBlock) return a.LastTraceId;
  const uint8_t* area = base + kEntries;
  uint32_t write = Field<uint32_t>(base + kInfo + 108);
  uint16_t back = Field<uint16_t>(area + write + 4);
  return back && back <= write ? Field<uint32_t>(area + write - back) : 0;
}

bool Traced(const ovx3::Ovx3AdapterExtension& a, uint32_t id) {
  for (const TracedEntry& e : TracedEntries(a))
    if (e.id == id) return true;
  return false;
}

// Fills in the 28-byte SRB_IO_CONTROL header; for a size of 92 its length field is 64. A smaller
// buffer stays all zero, which lets a test send a truncated request. The SRB points into `bytes`,
// so resizing that vector could leave the pointer dangling.
IoctlBuffer::IoctlBuffer(size_t size, const char* signature, uint32_t code) : bytes(size, 0) {
  if (size >= 28) {
    Put32(0, 28);
    memcpy(bytes.data() + 4, signature, strnlen(signature, 8));
    Put32(16, code);
    Put32(24, static_cast<uint32_t>(size - 28));
  }
  srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
  srb.SrbFunction = SRB_FUNCTION_IO_CONTROL;
  srb.DataBuffer = bytes.data();
  srb.DataTransferLength = static_cast<ULONG>(size);
}

uint32_t IoctlBuffer::Get32(size_t offset) const { return Field<uint32_t>(bytes.data() + offset); }

void IoctlBuffer::Put32(size_t offset, uint32_t value) { memcpy(bytes.data() + offset, &value, 4); }

// Each fragment must match a later line than the one before, with other lines allowed between. One
// line cannot serve two fragments: log {"a b", "c"} fails for {"a", "b"}.
bool InOrder(const std::vector<std::string>& log, const std::vector<std::string>& fragments) {
  size_t at = 0;
  for (const std::string& f : fragments) {
    while (at < log.size() && log[at].find(f) == std::string::npos) ++at;
    if (at == log.size()) return false;
    ++at;
  }
  return true;
}

std::vector<std::string> SystemEventTexts(storport::Adapter& adapter) {
  std::vector<std::string> out;
  // An event without strings still adds an empty text, so positions match the event list.
  for (const auto& e : adapter.system_events()) out.push_back(e.strings.empty() ? "" : e.strings[0]);
  return out;
}

// Settles first so that messages still on their way are counted; the overload below searches the
// logs as they stand.
bool LoggedEvent(Bench& bench, const std::string& fragment, uint32_t code) {
  bench.Settle();
  return LoggedEvent(bench.port(), fragment, code);
}

// Looks in the system events, by their first string, and then in the ETW log. A code of 0 matches
// any error code.
bool LoggedEvent(storport::Adapter& adapter, const std::string& fragment, uint32_t code) {
  for (const auto& e : adapter.system_events())
    if (!e.strings.empty() && e.strings[0].find(fragment) != std::string::npos && (!code || e.error_code == code))
      return true;
  for (const auto& e : adapter.etw_log())
    if (e.message.find(fragment) != std::string::npos && (!code || e.error_code == code)) return true;
  return false;
}

}  // namespace ovx3test
