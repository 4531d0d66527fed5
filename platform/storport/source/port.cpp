// Driver instances and the adapter life cycle: registration as a driver package, DriverEntry and
// StorPortInitialize, the start of each PCI function (HwFindAdapter, HwInitialize, passive
// initialisation), adapter control, stop, surprise removal, the dump instance and teardown.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "devices/dma.h"
#include "devices/mmio.h"
#include "internal.h"
#include "kernel/memory.h"
#include "server/server.h"

namespace storport {
namespace {
// Maps a device extension's address to its adapter. Port routines receive only the extension, so
// this map leads back to the state. The mutex also covers each bump of g_extensions_version.
std::mutex g_extensions_mutex;
std::map<const void*, AdapterState*> g_extensions;

const char* ControlName(SCSI_ADAPTER_CONTROL_TYPE type) {
  switch (type) {
    case ScsiQuerySupportedControlTypes: return "ScsiQuerySupportedControlTypes";
    case ScsiStopAdapter: return "ScsiStopAdapter";
    case ScsiRestartAdapter: return "ScsiRestartAdapter";
    case ScsiSetBootConfig: return "ScsiSetBootConfig";
    case ScsiSetRunningConfig: return "ScsiSetRunningConfig";
    case ScsiAdapterPower: return "ScsiAdapterPower";
    case ScsiAdapterSurpriseRemoval: return "ScsiAdapterSurpriseRemoval";
    case ScsiAdapterSerialNumber: return "ScsiAdapterSerialNumber";
    default: return "AdapterControl";
  }
}

std::string Hex(ULONG v) {
  char t[16];
  snprintf(t, sizeof t, "0x%08X", v);
  return t;
}

// Runs the loop until a request of the port itself completes; fails naming it otherwise.
bool RunUntilCompleted(PortState& port, Request& r, kern::Micros limit = 600'000'000) {
  // Steps the loop by hand until the completion sets r.completed. Three things end the wait early:
  // an empty loop, since nothing is left that could complete the request, the step count, which
  // stops events that keep rescheduling themselves without time moving, and the deadline on the
  // loop's own clock.
  kern::EventLoop& loop = *port.loop;
  kern::LoopScope scope(&loop);
  const kern::Micros deadline = loop.Now() + limit;
  for (uint64_t n = 0; !r.completed; ++n) {
    if (loop.PendingCount() == 0 || n > 50'000'000 || loop.Now() > deadline) {
      kern::Fail("%s was never completed", r.name.c_str());
      return false;
    }
    loop.RunOne();
  }
  return true;
}

std::string ParametersKey(const Instance& inst) { return inst.registry_path + "\\Parameters\\Device"; }
}  // namespace

// ------------------------------------------------------------------------------------------
// Extensions and ports.

constinit thread_local LastAdapter t_last_adapter;
// Goes up by one whenever the map changes, so a t_last_adapter entry carrying an older number can
// be told to be stale.
std::atomic<uint64_t> g_extensions_version{1};

AdapterState* FindAdapterInMap(const void* extension) {
  std::lock_guard<std::mutex> lock(g_extensions_mutex);
  auto it = g_extensions.find(extension);
  AdapterState* a = it == g_extensions.end() ? nullptr : it->second;
  // A miss is remembered too, with a null adapter. The version is read while the mutex is held, so
  // it belongs to exactly the map that was searched. A later RegisterExtension of the same address
  // raises the version and outdates this entry.
  t_last_adapter = {extension, a, g_extensions_version.load(std::memory_order_relaxed)};
  return a;
}

void UnknownExtension(const void* extension, const char* routine) {
  kern::Fail("%s: %p is not the device extension of any adapter", routine, extension);
}

bool TakeScripted(unsigned& counter) {
  // Counts down scripted events: a counter of 2 answers true, true, then false. The test for zero
  // comes first because the unsigned counter would otherwise wrap to a huge value.
  if (!counter) return false;
  --counter;
  return true;
}

void RegisterExtension(const void* extension, AdapterState* adapter) {
  std::lock_guard<std::mutex> lock(g_extensions_mutex);
  g_extensions[extension] = adapter;
  g_extensions_version.fetch_add(1, std::memory_order_release);
}

void UnregisterExtension(const void* extension) {
  std::lock_guard<std::mutex> lock(g_extensions_mutex);
  g_extensions.erase(extension);
  // Bumped after the erase and still under the mutex, so a cached pointer to this adapter stops
  // matching the current version before the adapter's memory goes.
  g_extensions_version.fetch_add(1, std::memory_order_release);
}

PortState& PortOf(kern::EventLoop& loop) {
  PortState& port = loop.Attachment<PortState>("storport");
  // The attachment belongs to the loop, so the back pointer is filled on first use and stays the
  // same afterwards.
  if (!port.loop) port.loop = &loop;
  return port;
}

Port& Port::Of(kern::EventLoop& loop) { return PortOf(loop).handle; }

namespace {
std::mutex g_scripts_mutex;
std::map<const server::Server*, Script> g_next_scripts;
}  // namespace

void Port::ScriptNextStart(server::Server& server, const Script& script) {
  std::lock_guard<std::mutex> lock(g_scripts_mutex);
  // The script is parked under the server's address until Port::Of(server) first binds a port to
  // that server. A second call before then replaces the first script.
  g_next_scripts[&server] = script;
}

Port& Port::Of(server::Server& server) {
  PortState& port = PortOf(server.loop());
  // Runs once per port. The waiting script is moved into the port and erased, so it applies to one
  // start only; later calls skip the map and just return the handle.
  if (!port.server) {
    port.server = &server;
    std::lock_guard<std::mutex> lock(g_scripts_mutex);
    auto it = g_next_scripts.find(&server);
    if (it != g_next_scripts.end()) {
      port.script = it->second;
      g_next_scripts.erase(it);
    }
  }
  return port.handle;
}

PortState::~PortState() {
  // The body runs before the members are destroyed, so each extension address is still valid here.
  // The AdapterState destructors free the memory afterwards, when no map entry points at it any
  // more.
  for (auto& inst : instances)
    for (auto& a : inst->adapters) UnregisterExtension(a->extension);
}

// The port passes itself as the owner of the region; FindRegion searches with the same owner.
dev::DmaHandle PortState::AddRegion(const void* start, size_t length) { return dev::DmaRegister(start, length, this); }

void PortState::RemoveRegion(const void* start) { dev::DmaUnregister(start); }

void PortState::RemoveRegion(dev::DmaHandle handle, const void* start) { dev::DmaUnregister(handle, start); }

bool PortState::FindRegion(uintptr_t address, dev::DmaRegion* region) const {
  return dev::DmaFind(address, this, region);
}

Instance* PortState::NormalInstance(const std::string& name) const {
  // A dump instance carries the same name as the normal one it was made from, so the name alone
  // does not decide.
  for (auto& inst : instances)
    if (inst->name == name && !inst->dump) return inst.get();
  return nullptr;
}

unsigned PortState::Nodes() const {
  // No scripted node count means one node. The cap at the processor count keeps a node from ending
  // up without a processor in NodeOf.
  unsigned n = script.numa_nodes ? script.numa_nodes : 1;
  return std::min(n, Processors());
}

// Splits the processors into consecutive blocks. With 8 processors and 2 nodes, processor 3 gives
// 3 * 2 / 8 = 0 and processor 4 gives 1.
unsigned PortState::NodeOf(unsigned cpu) const { return cpu * Nodes() / Processors(); }

unsigned PortState::PickCpu(unsigned preferred) const {
  unsigned n = Processors();
  preferred %= n;
  // At PASSIVE_LEVEL the current processor is passed over in favour of the next. With 4 processors
  // a preference of 5 becomes 1, and if the caller is itself running on 1 at that level the answer
  // is 2. A single processor leaves no choice.
  if (n > 1 && preferred == loop->CurrentProcessor() && loop->CurrentIrql() == PASSIVE_LEVEL)
    return (preferred + 1) % n;
  return preferred;
}

void PortState::NotifyStarted(Adapter& a) {
  // Works on a copy because a callback may add or remove listeners, which would invalidate an
  // iteration over the original. A listener removed during the round is still called in that
  // round, so its captures have to outlive it. The other notifications do the same.
  auto copy = listeners;
  for (auto& l : copy)
    if (l.listener.started) l.listener.started(a);
}

void PortState::NotifyStopped(Adapter& a) {
  auto copy = listeners;
  for (auto& l : copy)
    if (l.listener.stopped) l.listener.stopped(a);
}

void PortState::NotifyBusChange(Adapter& a, uint8_t path) {
  auto copy = listeners;
  for (auto& l : copy)
    if (l.listener.bus_change) l.listener.bus_change(a, path);
}

void PortState::NotifyShutdown() {
  if (shutdown_notified) return;
  // Set before the callbacks, so a listener that leads back here does not start a second round.
  shutdown_notified = true;
  auto copy = listeners;
  for (auto& l : copy)
    if (l.listener.shutdown) l.listener.shutdown();
}

Script& Port::script() { return state_->script; }

std::vector<Adapter*> Port::Adapters() const {
  std::vector<Adapter*> out;
  // Includes dump adapters and those whose start failed; callers that need a working one check
  // started().
  for (auto& inst : state_->instances)
    for (auto& a : inst->adapters) out.push_back(&a->handle);
  return out;
}

Adapter* Port::Find(const std::string& controller) const {
  for (auto& inst : state_->instances)
    if (!inst->dump)
      for (auto& a : inst->adapters)
        if (a->name == controller) return &a->handle;
  return nullptr;
}

int Port::AddListener(Listener listener) {
  // Ids come from a counter and not from the position in the vector, so removing one listener
  // leaves the ids of the others valid.
  int id = state_->next_listener++;
  state_->listeners.push_back({id, std::move(listener)});
  return id;
}

void Port::RemoveListener(int id) {
  auto& ls = state_->listeners;
  ls.erase(std::remove_if(ls.begin(), ls.end(), [id](const ListenerEntry& e) { return e.id == id; }), ls.end());
}

// ------------------------------------------------------------------------------------------
// Adapter state.

AdapterState::AdapterState(PortState* p, Instance* inst, dev::PciFunction* f, unsigned i)
    : port(p), instance(inst), function(f), index(i), name(f ? f->name() : "?") {
  // The locks keep the addresses of their lock words and of name, so the state must not move after
  // construction. StartAdapter holds it by unique_ptr, which keeps the address when the adapters
  // vector grows.
  interrupt_lock = Lock{&interrupt_word, "InterruptLock", &name, -1, DEVICE_LEVEL};
  startio_lock = Lock{&startio_word, "StartIoLock", &name, -1, DISPATCH_LEVEL};
  held.reserve(8);
}

// The extension comes from aligned_alloc in StartAdapter, which free() accepts. Release leaves it
// alone, so the pointer and its map entry last until the state itself is destroyed.
AdapterState::~AdapterState() { free(extension); }

void AdapterState::CheckLocksReleased(const char* routine) {
  // A lock word holds the owner's processor number plus one, with 0 for a free lock: processor 0
  // appears as 1. Locks that another processor holds stay in the list untouched. A lock left over
  // by the miniport is reported and then cleared, so later callers do not wait on it.
  unsigned me = loop().CurrentProcessor() + 1;
  for (auto it = held.begin(); it != held.end();) {
    if (*it->word == me) {
      kern::Fail("%s returned holding the %s", routine, it->Name().c_str());
      *it->word = 0;
      it = held.erase(it);
    } else {
      ++it;
    }
  }
}

// The common way into the miniport. fn has run by the time this returns, which lets callers
// capture locals by reference and read the results straight away.
void AdapterState::Call(const char* routine, unsigned cpu, uint8_t irql, const std::function<void()>& fn) {
  loop().RunOn(cpu, irql, [&] {
    {
      // The inner block ends this unlock before CheckLocksReleased walks the held list, so the
      // check runs with the platform lock taken again.
      kern::PlatformUnlock miniport;
      fn();
    }
    CheckLocksReleased(routine);
  });
}

uint32_t AdapterState::DepthOf(const LunState& l) const {
  // A dump adapter works with one request at a time. Otherwise either the initialisation data or
  // the configuration may allow several requests per unit; without both, the depth is 1.
  if (dump) return 1;
  if (!instance->init.MultipleRequestPerLu && !config.MultipleRequestPerLu) return 1;
  // A depth set for the unit wins over the configured initial depth, and that over the port's
  // default. With no unit depth, an initial depth of 64 and MaxIOsPerLun of 32, the result is 32
  // before the final cap.
  uint32_t depth = l.depth ? l.depth : (config.InitialLunQueueDepth ? config.InitialLunQueueDepth : kDefaultLunQueueDepth);
  if (config.MaxIOsPerLun && depth > config.MaxIOsPerLun) depth = config.MaxIOsPerLun;
  return std::min(depth, kMaxLunQueueDepth);
}

// Gives back what the adapter holds, except the extension. kNone marks a released adapter, so a
// second call does nothing and control calls are refused. Interrupts go first, so no handler runs
// against memory that is being freed, and each DMA region is unregistered before its memory is
// released.
void AdapterState::Release() {
  if (phase == Phase::kNone) return;
  DisconnectInterrupts(this);
  for (auto& slab : slabs)
    for (size_t i = 0; i < slab.count; ++i) {
      RequestRecord& rec = slab.records[i];
      // A request still out at teardown has its data buffer registered. Only the registration ends
      // here; the buffer belongs to whoever submitted the request.
      if (rec.data_registered) {
        port->RemoveRegion(rec.data_registration, rec.DataBuffer());
        rec.data_registered = false;
      }
      if (rec.srb_extension) port->RemoveRegion(rec.srb_extension);
      free(rec.srb_extension);
      rec.srb_extension = nullptr;
    }
  if (uncached) {
    port->RemoveRegion(uncached);
    // Persistent uncached memory loses its registration and the adapter's pointer, but its mapping
    // is kept.
    if (!uncached_persistent) kern::UnmapZeroed(uncached, uncached_size);
    uncached = nullptr;
    uncached_persistent = false;
  }
  for (auto& [p, c] : contiguous) {
    port->RemoveRegion(p);
    kern::UnmapZeroed(c.map_base, c.map_length);
  }
  contiguous.clear();
  if (dump_region) {
    port->RemoveRegion(dump_region);
    kern::UnmapZeroed(dump_region, dump_region_size);
    dump_region = nullptr;
  }
  for (auto& [p, n] : pool) {
    port->RemoveRegion(p);
    FreePoolBlock(p, n);
  }
  pool.clear();
  for (auto* b : registry_buffers) free(b);
  registry_buffers.clear();
  for (auto& [bar, base] : windows) dev::MmioUnmap(base);
  windows.clear();
  phase = Phase::kNone;
}

// ------------------------------------------------------------------------------------------
// Registration.

namespace {
void BuildConfig(AdapterState* a) {
  // Fills in what the miniport sees on entry to HwFindAdapter. It may change the fields there, and
  // TakeConfig reads them back. SP_UNINITIALIZED_VALUE marks limits that are still open, so the
  // port can tell them from values the miniport chose.
  PORT_CONFIGURATION_INFORMATION& c = a->config;
  const HW_INITIALIZATION_DATA& init = a->instance->init;
  memset(&c, 0, sizeof c);
  c.Length = sizeof c;
  dev::PciLocation loc = a->function->location();
  c.SystemIoBusNumber = loc.bus;
  c.AdapterInterfaceType = PCIBus;
  // Level and vector follow the adapter's index within its instance: the third adapter, index 2,
  // gets 0x12.
  c.BusInterruptLevel = 0x10 + a->index;
  c.BusInterruptVector = 0x10 + a->index;
  c.InterruptMode = LevelSensitive;
  c.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
  c.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
  c.DmaChannel = SP_UNINITIALIZED_VALUE;
  c.DmaPort = SP_UNINITIALIZED_VALUE;
  // Access ranges from the BARs, as configuration space holds them.
  a->ranges.clear();
  for (unsigned i = 0; i < 6; ++i) {
    const dev::Bar& bar = a->function->bar(i);
    if (bar.size == 0) continue;
    uint64_t low = a->function->ConfigRead(dev::pcicfg::kBar0 + 4 * i, 4);
    // The low bits of a BAR are flags, two for I/O and four for memory. A memory BAR reading
    // 0xFEB00004 gives the address 0xFEB00000.
    uint64_t address = low & (bar.io ? ~0x3ull : ~0xFull);
    // A 64-bit BAR keeps its upper half in the next register. The last of the six has no next one,
    // hence i < 5.
    if (bar.is64 && i < 5) address |= uint64_t(a->function->ConfigRead(dev::pcicfg::kBar0 + 4 * (i + 1), 4)) << 32;
    ACCESS_RANGE r{};
    r.RangeStart.QuadPart = static_cast<LONGLONG>(address);
    // RangeLength has 32 bits, so a BAR of 4 GiB or more is reported as 0xFFFFFFFF instead of
    // being cut to its low bits.
    r.RangeLength = static_cast<ULONG>(std::min<uint64_t>(bar.size, 0xFFFFFFFFull));
    r.RangeInMemory = !bar.io;
    a->ranges.push_back(r);
    // Skips the register that held the upper half: a 64-bit BAR 0 uses slots 0 and 1, and the next
    // range is looked for at 2.
    if (bar.is64) ++i;
  }
  // The array is at least as long as the count the miniport asked for, because it may walk that
  // many entries. Asking for 6 on a function with 2 BARs yields 4 empty ones.
  size_t want = std::max<size_t>(init.NumberOfAccessRanges, a->ranges.size());
  a->ranges.resize(want);  // unused entries stay zero
  c.NumberOfAccessRanges = init.NumberOfAccessRanges;
  // Points into a->ranges, so that vector must not be resized while the miniport can still use the
  // configuration.
  c.AccessRanges = reinterpret_cast<ACCESS_RANGE(*)[]>(a->ranges.data());
  for (auto& id : c.InitiatorBusId) id = 0xFF;
  c.ScatterGather = TRUE;
  c.Master = TRUE;
  c.Dma32BitAddresses = TRUE;
  c.MapBuffers = init.MapBuffers;
  c.NeedPhysicalAddresses = init.NeedPhysicalAddresses;
  c.TaggedQueuing = init.TaggedQueuing;
  c.AutoRequestSense = init.AutoRequestSense;
  c.MultipleRequestPerLu = init.MultipleRequestPerLu;
  c.ReceiveEvent = init.ReceiveEvent;
  c.SrbType = (init.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK) ? SRB_TYPE_STORAGE_REQUEST_BLOCK
                                                                         : SRB_TYPE_SCSI_REQUEST_BLOCK;
  c.AddressType = STORAGE_ADDRESS_TYPE_BTL8;
  PCI_SLOT_NUMBER slot{};
  slot.u.bits.DeviceNumber = loc.device;
  slot.u.bits.FunctionNumber = loc.function;
  c.SlotNumber = slot.u.AsULONG;
  c.DeviceExtensionSize = init.DeviceExtensionSize;
  c.SpecificLuExtensionSize = init.SpecificLuExtensionSize;
  c.SrbExtensionSize = init.SrbExtensionSize;
  c.Dma64BitAddresses = SCSI_DMA64_SYSTEM_SUPPORTED;
  c.SynchronizationModel = StorSynchronizeHalfDuplex;
  c.InterruptSynchronizationMode = InterruptSupportNone;
  c.FeatureSupport = init.FeatureSupport;
}

// The values the port works with after HwFindAdapter, from what the miniport wrote back.
void TakeConfig(AdapterState* a) {
  const PORT_CONFIGURATION_INFORMATION& c = a->config;
  // Zero and the untouched marker both mean that the miniport set no limit, and both take the
  // default.
  a->max_transfer = c.MaximumTransferLength == SP_UNINITIALIZED_VALUE || c.MaximumTransferLength == 0
                        ? kDefaultMaxTransfer
                        : c.MaximumTransferLength;
  // Here zero is kept and not replaced by the default; Adapter::max_transfer() reads it as no
  // limit from the break count.
  a->physical_breaks = c.NumberOfPhysicalBreaks == SP_UNINITIALIZED_VALUE ? kDefaultPhysicalBreaks
                                                                            : c.NumberOfPhysicalBreaks;
  a->buses = c.NumberOfBuses ? c.NumberOfBuses : kDefaultBuses;
  a->targets = c.MaximumNumberOfTargets ? c.MaximumNumberOfTargets : kDefaultTargets;
  a->luns = c.MaximumNumberOfLogicalUnits ? c.MaximumNumberOfLogicalUnits : kDefaultLuns;
  // The larger of the two sizes counts, so HwFindAdapter can raise the per-request extension but
  // not shrink it below the registered size.
  a->srb_extension_size = std::max(c.SrbExtensionSize, a->instance->init.SrbExtensionSize);
}

std::string ArgumentString(PortState& port, Instance& inst) {
  std::string text;
  if (port.server) {
    server::RegValue v;
    // Only a REG_SZ value is used, up to its first zero byte or to its end if it has none. Without
    // a server or such a value the text stays empty.
    if (port.server->registry().GetValue(ParametersKey(inst), "DriverParameter", &v) && v.type == server::kRegSz)
      text.assign(v.data.begin(), std::find(v.data.begin(), v.data.end(), 0));
  }
  // The dump marker goes in front of the registry text: "a=1" becomes "dump=1;a=1". With no
  // registry text it is still "dump=1;".
  if (inst.dump) text = "dump=1;" + text;
  return text;
}
}  // namespace

AdapterState* StartAdapter(Instance* inst, dev::PciFunction* function, bool dump, void* dump_region,
                           size_t dump_region_size, void* dump_data) {
  // Returns the adapter even when the start fails; it then stays in the instance as kFailed until
  // teardown releases it. Callers therefore look at running() and not at the pointer.
  PortState& port = *inst->port;
  inst->adapters.push_back(std::make_unique<AdapterState>(&port, inst, function, inst->adapters.size()));
  AdapterState* a = inst->adapters.back().get();
  // Counts over all instances of the port, unlike the index, which starts at 0 in each instance.
  a->system_port = port.next_system_port++;
  a->dump = dump;
  a->phase = Phase::kFindAdapter;
  // An extension of size 0 still gets a block, since its address is the adapter's key in the
  // extension map.
  a->extension_size = std::max<size_t>(inst->init.DeviceExtensionSize, 1);
  // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 163 / 64 = 2
  // blocks, so 128.
  size_t rounded = (a->extension_size + 63) / 64 * 64;
  a->extension = static_cast<uint8_t*>(aligned_alloc(64, rounded));
  memset(a->extension, 0, rounded);
  // Must come before HwFindAdapter, because the miniport already hands this extension to port
  // routines from there.
  RegisterExtension(a->extension, a);
  // The bus driver has turned on decoding and bus mastering before a function's driver starts.
  const uint16_t command = static_cast<uint16_t>(function->ConfigRead(dev::pcicfg::kCommand, 2));
  function->ConfigWrite(dev::pcicfg::kCommand, 2,
                        command | dev::pcicfg::kCommandMemory | dev::pcicfg::kCommandBusMaster);
  BuildConfig(a);
  if (dump) {
    a->dump_region = dump_region;
    a->dump_region_size = dump_region_size;
    a->config.DumpRegion.VirtualBase = static_cast<PUCHAR>(dump_region);
    // Virtual and physical addresses are the same number here, so the pointer serves as both.
    a->config.DumpRegion.PhysicalBase.QuadPart = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(dump_region));
    a->config.DumpRegion.Length = static_cast<ULONG>(dump_region_size);
    a->config.MiniportDumpData = dump_data;
    a->config.DumpMode = DUMP_MODE_CRASH;
  }
  a->argument_string = ArgumentString(port, *inst);
  // The miniport takes a writable string, so it gets a copy and argument_string keeps the original
  // text. The copy ends with this function and must not be kept by the miniport.
  std::vector<char> args(a->argument_string.begin(), a->argument_string.end());
  args.push_back(0);

  ULONG found = SP_RETURN_NOT_FOUND;
  BOOLEAN again = FALSE;
  a->calls.push_back("HwFindAdapter");
  a->Call("HwFindAdapter", 0, PASSIVE_LEVEL, [&] {
    found = inst->init.HwFindAdapter(a->extension, inst->hw_context, nullptr,
                                     a->argument_string.empty() ? nullptr : args.data(), &a->config, &again);
  });
  // Kept for Adapter::again() only. Further adapters come from further PCI functions, not from
  // another HwFindAdapter call.
  a->again = again != 0;
  if (found != SP_RETURN_FOUND) {
    a->phase = Phase::kFailed;
    kern::DebugWrite("storport: " + a->name + ": HwFindAdapter answered " + std::to_string(found) + "\n");
    return a;
  }
  TakeConfig(a);
  // Follows TakeConfig because the miniport's choices are final only now. A dump adapter gets no
  // interrupts; its requests finish by polling.
  if (!dump) ConnectInterrupts(a);
  SetPerformanceDefaults(a);

  a->phase = Phase::kInitialize;
  BOOLEAN ok = FALSE;
  a->calls.push_back("HwInitialize");
  a->Call("HwInitialize", 0, DEVICE_LEVEL, [&] {
    // HwInitialize runs at DEVICE_LEVEL under the interrupt lock. The lock has to be dropped
    // inside the lambda, or CheckLocksReleased would report it as left behind, and only if
    // TakeLock really took it.
    bool locked = TakeLock(a->interrupt_lock, "HwInitialize");
    ok = inst->init.HwInitialize(a->extension);
    if (locked) DropLock(a->interrupt_lock, "HwInitialize");
  });
  if (!ok) {
    a->phase = Phase::kFailed;
    // Interrupts were connected before HwInitialize, so this failure has to undo them; a failure
    // of HwFindAdapter comes before that point.
    DisconnectInterrupts(a);
    kern::DebugWrite("storport: " + a->name + ": HwInitialize failed\n");
    return a;
  }
  if (a->passive) {
    // Runs after HwInitialize has returned, at PASSIVE_LEVEL and without the interrupt lock. The
    // separate phase lets the port tell this step from the one before.
    a->phase = Phase::kPassive;
    a->calls.push_back("HwPassiveInitializeRoutine");
    PHW_PASSIVE_INITIALIZE_ROUTINE routine = a->passive;
    a->Call("HwPassiveInitializeRoutine", 0, PASSIVE_LEVEL, [&] { routine(a->extension); });
  }
  // The miniport calls above may have changed the phase. Only a start that is still in one of its
  // own steps becomes running, so another outcome is not overwritten.
  if (a->phase == Phase::kPassive || a->phase == Phase::kInitialize) a->phase = Phase::kRunning;
  if (a->running()) {
    SchedulePump(a);
    port.NotifyStarted(a->handle);
  }
  return a;
}

extern "C" ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2, PHW_INITIALIZATION_DATA HwInitializationData,
                                    PVOID HwContext) {
  kern::PlatformLock platform;
  (void)Argument2;
  kern::EventLoop* loop = kern::CurrentLoop();
  if (!loop) {
    kern::Fail("StorPortInitialize: called outside an emulated server");
    return STOR_STATUS_INVALID_DEVICE_STATE;
  }
  PortState& port = PortOf(*loop);
  Instance* inst = nullptr;
  // A normal DriverEntry passes on the driver object it was given, which names its instance. A
  // dump instance is entered with null arguments, so it is found through loading_dump, which
  // LoadDumpInstance sets around the call.
  if (Argument1) {
    auto* object = static_cast<Instance::DriverObject*>(Argument1);
    if (object->signature != kDriverObjectSignature) {
      kern::Fail("StorPortInitialize: %p is not a driver object of the port", Argument1);
      return STOR_STATUS_INVALID_PARAMETER;
    }
    inst = object->instance;
  } else {
    inst = port.loading_dump;
    if (!inst) {
      kern::Fail("StorPortInitialize: null arguments while no dump instance is being loaded");
      return STOR_STATUS_INVALID_PARAMETER;
    }
  }
  if (!HwInitializationData) {
    kern::Fail("StorPortInitialize: null initialisation data");
    return STOR_STATUS_INVALID_PARAMETER;
  }
  const HW_INITIALIZATION_DATA& d = *HwInitializationData;
  // The size has to match exactly, as the whole record is copied below; a different size means the
  // miniport was built against another layout.
  if (d.HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
    kern::Fail("StorPortInitialize: HwInitializationDataSize is %u, the record has %zu bytes",
               d.HwInitializationDataSize, sizeof(HW_INITIALIZATION_DATA));
    return STOR_STATUS_INVALID_PARAMETER;
  }
  if (!d.HwFindAdapter || !d.HwStartIo || !d.HwInitialize || !d.HwInterrupt) {
    kern::Fail("StorPortInitialize: HwFindAdapter, HwInitialize, HwStartIo and HwInterrupt are required");
    return STOR_STATUS_INVALID_PARAMETER;
  }
  // A scripted status takes effect after the checks but before anything is stored, so the instance
  // stays uninitialised.
  if (port.script.initialize_status) return *port.script.initialize_status;
  // A driver may register once for each bus type, so another bus is no error. The instance stays
  // uninitialised, though, and a driver that offers nothing for PCI is turned down by the package
  // start.
  if (d.AdapterInterfaceType != PCIBus) return STOR_STATUS_SUCCESS;  // nothing of that bus here
  // Copied by value, since the miniport usually builds the record on its own stack.
  inst->init = d;
  inst->hw_context = HwContext;
  inst->initialized = true;
  return STOR_STATUS_SUCCESS;
}

namespace {
Instance* NewInstance(PortState& port, const std::string& name, DriverEntryRoutine entry, bool dump) {
  // Held by unique_ptr, so the Instance pointers in the driver object and in the adapters stay
  // valid when the vector grows.
  port.instances.push_back(std::make_unique<Instance>());
  Instance* inst = port.instances.back().get();
  inst->port = &port;
  inst->name = name;
  inst->entry = entry;
  inst->dump = dump;
  inst->driver_object.instance = inst;
  inst->registry_path = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name;
  return inst;
}

void SendShutdownPower(AdapterState* a) {
  if (!a->running()) return;
  // The request lives on this stack frame, which is why the function waits for its completion
  // before returning.
  Request r;
  r.name = "POWER (shutdown) of " + a->name;
  r.function = SRB_FUNCTION_POWER;
  r.power_action = StorPowerActionShutdown;
  r.power_state = StorPowerDeviceD3;
  r.power_flags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
  a->handle.Submit(&r);
  RunUntilCompleted(*a->port, r);
}

void PowerDown(AdapterState* a) {
  // The power request has to go first: Stop takes the adapter out of the running phase, and
  // SendShutdownPower does nothing for an adapter that is not running.
  SendShutdownPower(a);
  a->handle.Stop();
}

void TearDown(PortState& port, const std::string& name, bool orderly) {
  for (auto& inst : port.instances) {
    // Normal and dump instances share the name, so both are torn down here.
    if (inst->name != name) continue;
    for (auto& a : inst->adapters) {
      // Looks for requests that were never completed, before Release frees their extensions. A
      // frozen instance is left out, because a crash or an earlier teardown cut its requests off.
      if (orderly && !inst->frozen) CheckNeverCompleted(a.get());
      a->Release();
    }
    inst->frozen = true;
  }
}
}  // namespace

void RegisterMiniport(const std::string& name, DriverEntryRoutine entry) {
  server::DriverPackage package;
  package.name = name;
  package.start = [name, entry](server::Server& s, const std::vector<dev::PciFunction*>& functions,
                                std::string* error) {
    PortState& port = *Port::Of(s).state();
    Instance* inst = NewInstance(port, name, entry, false);
    ULONG status = 0;
    // StorPortInitialize is called from inside entry and fills in inst, so inst->initialized can
    // be checked as soon as this returns.
    s.loop().RunOn(0, PASSIVE_LEVEL, [&] { status = entry(&inst->driver_object, inst->registry_path.data()); });
    if (status != STOR_STATUS_SUCCESS) {
      *error = "DriverEntry of " + name + " returned " + Hex(status);
      return false;
    }
    if (!inst->initialized) {
      *error = "DriverEntry of " + name + " registered no PCI miniport with StorPortInitialize";
      return false;
    }
    // A function whose adapter fails to start does not fail the package; the others still get
    // their start.
    for (dev::PciFunction* f : functions)
      if (f) StartAdapter(inst, f, false, nullptr, 0, nullptr);
    return true;
  };
  package.stop = [name](server::Server& s) {
    PortState& port = PortOf(s.loop());
    // Listeners hear of the shutdown while the adapters are still running, so they can still send
    // requests.
    port.NotifyShutdown();
    if (Instance* inst = port.NormalInstance(name))
      if (!inst->frozen)
        for (auto it = inst->adapters.rbegin(); it != inst->adapters.rend(); ++it) PowerDown(it->get());
    TearDown(port, name, true);
  };
  package.power_cut = [name](server::Server& s) { TearDown(PortOf(s.loop()), name, false); };
  server::RegisterDriverPackage(std::move(package));
}

// ------------------------------------------------------------------------------------------
// Adapter control and life cycle.

const std::string& Adapter::name() const { return state_->name; }
dev::PciFunction* Adapter::function() const { return state_->function; }
bool Adapter::dump() const { return state_->dump; }
bool Adapter::started() const { return state_->running(); }
bool Adapter::removed() const { return state_->phase == Phase::kRemoved; }
bool Adapter::again() const { return state_->again; }
void* Adapter::extension() const { return state_->extension; }
const PORT_CONFIGURATION_INFORMATION& Adapter::config() const { return state_->config; }
const HW_INITIALIZATION_DATA& Adapter::init_data() const { return state_->instance->init; }
const std::vector<std::string>& Adapter::calls() const { return state_->calls; }
const std::string& Adapter::argument_string() const { return state_->argument_string; }
const std::vector<ErrorLogEntry>& Adapter::error_log() const { return state_->error_log; }
const std::vector<EtwLogEntry>& Adapter::etw_log() const { return state_->etw_log; }
const std::vector<SystemEventEntry>& Adapter::system_events() const { return state_->system_events; }
unsigned Adapter::bus_changes() const { return state_->bus_changes; }
unsigned Adapter::resets_detected() const { return state_->resets_detected; }
unsigned Adapter::messages() const { return state_->messages; }
uint8_t Adapter::buses() const { return state_->buses; }
uint8_t Adapter::targets() const { return state_->targets; }
uint8_t Adapter::luns() const { return state_->luns; }

uint32_t Adapter::max_transfer() const {
  // Each physical break covers one page of 4096 bytes. 17 breaks give 69632 bytes, which wins over
  // a max_transfer of 131072.
  uint64_t by_breaks = state_->physical_breaks ? uint64_t(state_->physical_breaks) * 4096 : ~0ull;
  return static_cast<uint32_t>(std::min<uint64_t>(state_->max_transfer, by_breaks));
}

std::vector<bool> Adapter::SupportedControlTypes(ULONG max) {
  AdapterState* a = state_;
  std::vector<bool> out;
  if (!a->instance->init.HwAdapterControl || a->phase == Phase::kNone) return out;
  // Guard bytes behind the list show a miniport that fills more entries than it was given.
  constexpr size_t kGuard = 32;
  std::vector<uint8_t> memory(offsetof(SCSI_SUPPORTED_CONTROL_TYPE_LIST, SupportedTypeList) + max + kGuard, 0xA5);
  auto* list = reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(memory.data());
  list->MaxControlType = max;
  // Only the entries offered are cleared. The guard behind them keeps its 0xA5 pattern, which the
  // loop below compares.
  memset(list->SupportedTypeList, 0, max);
  a->Call("HwAdapterControl(ScsiQuerySupportedControlTypes)", 0, PASSIVE_LEVEL, [&] {
    a->instance->init.HwAdapterControl(a->extension, ScsiQuerySupportedControlTypes, list);
  });
  for (size_t i = 0; i < kGuard; ++i)
    if (memory[memory.size() - kGuard + i] != 0xA5) {
      kern::Fail("HwAdapterControl(ScsiQuerySupportedControlTypes) of %s wrote past the %u entries it was given",
                 a->name.c_str(), max);
      break;
    }
  for (ULONG i = 0; i < max; ++i) out.push_back(list->SupportedTypeList[i] != 0);
  return out;
}

namespace {
// Adapter control on a processor: a stop of one adapter may run while another's stop waits.
SCSI_ADAPTER_CONTROL_STATUS ControlOn(AdapterState* a, SCSI_ADAPTER_CONTROL_TYPE type, void* parameters,
                                      unsigned cpu) {
  if (!a->instance->init.HwAdapterControl || a->phase == Phase::kNone) return ScsiAdapterControlUnsuccessful;
  // Each control is sent only if the miniport lists it as supported. The query itself is exempt,
  // as it is the way to find out. A refused control does not appear in calls.
  if (type != ScsiQuerySupportedControlTypes) {
    std::vector<bool> supported = a->handle.SupportedControlTypes(ScsiAdapterControlMax);
    if (static_cast<size_t>(type) >= supported.size() || !supported[type]) return ScsiAdapterControlUnsuccessful;
  }
  std::string what = std::string("HwAdapterControl(") + ControlName(type) + ")";
  a->calls.push_back(what);
  SCSI_ADAPTER_CONTROL_STATUS status = ScsiAdapterControlUnsuccessful;
  a->Call(what.c_str(), cpu, PASSIVE_LEVEL,
          [&] { status = a->instance->init.HwAdapterControl(a->extension, type, parameters); });
  return status;
}

void StopOn(AdapterState* a, unsigned cpu) {
  // Makes a second stop harmless. The phase changes only after the miniport's stop routine
  // returns, so the adapter still counts as running during it; then the queued requests fail and
  // the listeners are told.
  if (!a->running()) return;
  ControlOn(a, ScsiStopAdapter, nullptr, cpu);
  a->phase = Phase::kStopped;
  FailQueued(a, SRB_STATUS_NO_HBA);
  a->port->NotifyStopped(a->handle);
}
}  // namespace

SCSI_ADAPTER_CONTROL_STATUS Adapter::Control(SCSI_ADAPTER_CONTROL_TYPE type, void* parameters) {
  return ControlOn(state_, type, parameters, 0);
}

void Adapter::Stop() { StopOn(state_, 0); }

bool Adapter::Poll(const std::function<bool()>& pred, kern::Micros max_time) {
  // The dump instance's port polls HwInterrupt while requests are out (its dump poll); its
  // timers run as on the loop.
  kern::EventLoop& loop = state_->loop();
  kern::LoopScope scope(&loop);
  kern::RunLimits limits;
  limits.max_time = max_time;
  return loop.RunUntil(pred, limits);
}

bool Adapter::Restart() {
  AdapterState* a = state_;
  // Only a stopped adapter can be restarted. If the miniport lacks the control or refuses it, the
  // phase stays kStopped and no listener is called.
  if (a->phase != Phase::kStopped) return false;
  if (Control(ScsiRestartAdapter, nullptr) != ScsiAdapterControlSuccess) return false;
  a->phase = Phase::kRunning;
  SchedulePump(a);
  a->port->NotifyStarted(*this);
  return true;
}

void Adapter::SurpriseRemove() {
  AdapterState* a = state_;
  // The function goes first, so the miniport handles the following request and controls with its
  // hardware already gone.
  a->function->SurpriseRemove();
  if (a->running()) {
    Request r;
    r.name = "PNP (surprise removal) of " + a->name;
    r.function = SRB_FUNCTION_PNP;
    r.pnp_action = StorSurpriseRemoval;
    r.pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    Submit(&r);
    RunUntilCompleted(*a->port, r);
    Control(ScsiAdapterSurpriseRemoval, nullptr);
    // Sent directly and not through StopOn, so the queued requests fail with SRB_STATUS_NO_DEVICE
    // below instead of SRB_STATUS_NO_HBA, and the listeners hear of one stop only.
    Control(ScsiStopAdapter, nullptr);
    if (a->instance->init.HwFreeAdapterResources)
      a->Call("HwFreeAdapterResources", 0, PASSIVE_LEVEL,
              [&] { a->instance->init.HwFreeAdapterResources(a->extension); });
  }
  // Reached for adapters that were not running as well; they are also marked removed and reported
  // to the listeners.
  a->phase = Phase::kRemoved;
  DisconnectInterrupts(a);
  FailQueued(a, SRB_STATUS_NO_DEVICE);
  a->port->NotifyStopped(*this);
}

Adapter* Port::Offer(const std::string& driver, dev::PciFunction* function) {
  Instance* inst = state_->NormalInstance(driver);
  if (!inst || inst->frozen || !inst->initialized || !function) return nullptr;
  kern::LoopScope scope(state_->loop);
  // The handle is returned even if the start failed, so the caller has to check started(). Null
  // means that nothing was tried.
  return &StartAdapter(inst, function, false, nullptr, 0, nullptr)->handle;
}

void Port::StopTogether(const std::vector<Adapter*>& adapters, kern::Micros gap) {
  kern::EventLoop& loop = *state_->loop;
  kern::LoopScope scope(&loop);
  for (Adapter* a : adapters) SendShutdownPower(a->state());
  // The later stops are scheduled before the first one begins, because that one runs right here
  // and may wait inside the miniport. With 3 adapters, 2 processors and a gap of 100, adapter 1
  // stops at 100 on processor 1 and adapter 2 at 200 on processor 0.
  for (size_t i = 1; i < adapters.size(); ++i) {
    const unsigned cpu = static_cast<unsigned>(i % loop.ProcessorCount());
    AdapterState* a = adapters[i]->state();
    loop.Schedule(gap * i, [a, cpu] { StopOn(a, cpu); }, cpu, PASSIVE_LEVEL, "adapter stop");
  }
  if (!adapters.empty()) StopOn(adapters[0]->state(), 0);
  // Stops that found no earlier one waiting run now.
  loop.RunUntil([&adapters] {
    for (const Adapter* a : adapters)
      if (a->started()) return false;
    return true;
  });
}

Adapter* Port::LoadDumpInstance(Adapter& boot, uint32_t dump_region_bytes) {
  PortState& port = *state_;
  AdapterState* b = boot.state();
  Instance* normal = b->instance;
  MINIPORT_DUMP_POINTERS pointers{};
  Request r;
  r.name = "DUMP_POINTERS of " + b->name;
  r.function = SRB_FUNCTION_DUMP_POINTERS;
  r.data = &pointers;
  r.data_length = sizeof pointers;
  r.srb_flags = SRB_FLAGS_DATA_IN;
  void* dump_data = nullptr;
  // The dump data has to be fetched while the normal instance still works, before its interrupts
  // are disconnected. If the request fails, the dump instance starts with a null pointer instead.
  if (b->running()) {
    boot.Submit(&r);
    if (RunUntilCompleted(port, r) && SRB_STATUS(r.srb_status) == SRB_STATUS_SUCCESS)
      dump_data = pointers.MiniportPrivateDumpData;
  }
  // The system has crashed: nothing of the normal instance runs from here on.
  for (auto& a : normal->adapters) DisconnectInterrupts(a.get());
  // Frozen instances take no new functions through Offer, are not powered down when the package
  // stops, and are not checked for open requests at teardown.
  normal->frozen = true;

  Instance* inst = NewInstance(port, normal->name, normal->entry, true);
  ULONG status = 0;
  // Set only around the entry call, so null arguments to StorPortInitialize at other times are
  // still reported as an error.
  port.loading_dump = inst;
  port.loop->RunOn(0, PASSIVE_LEVEL, [&] { status = inst->entry(nullptr, nullptr); });
  port.loading_dump = nullptr;
  if (status != STOR_STATUS_SUCCESS || !inst->initialized) {
    kern::DebugWrite("storport: the dump instance of " + normal->name + " did not register (" + Hex(status) + ")\n");
    return nullptr;
  }
  // The caller's size comes first, then what the normal miniport requested in its configuration,
  // then the default.
  size_t bytes = dump_region_bytes ? dump_region_bytes
                                   : (b->config.RequestedDumpBufferSize ? b->config.RequestedDumpBufferSize
                                                                        : kDumpRegionDefault);
  // The miniport is told the length asked for; the mapping is whole pages.
  const size_t asked = bytes;
  // Rounds up to whole pages: 5000 bytes are mapped as 8192, while the miniport is told 5000.
  bytes = (bytes + 4095) / 4096 * 4096;
  void* region = kern::MapZeroed(bytes);
  if (!region) return nullptr;
  port.AddRegion(region, bytes);
  // From here the adapter owns the region, and its Release unregisters and unmaps it even if the
  // start fails.
  AdapterState* a = StartAdapter(inst, b->function, true, region, asked, dump_data);
  return a->running() ? &a->handle : nullptr;
}

}  // namespace storport
