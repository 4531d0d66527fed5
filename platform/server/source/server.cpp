// Server life cycle over a folder: description.txt, one image per disk, pmem.img, variables.txt,
// registry.txt.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/server.h"

namespace server {
namespace {
// Its presence is what makes a folder a server: Create writes it last and Open looks for it first.
constexpr const char* kDescriptionFile = "description.txt";

// Goes through a temporary file and a rename, so a reader finds either the old text or the new
// one. The inner block closes the stream before the rename.
bool WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// NTSTATUS is signed, so the error codes come out negative: 0xC0000100 becomes -1073741568. A
// value outside the enum falls through to 0xC0000001, the general failure.
int32_t ToNtStatus(fw::VarStatus s) {
  switch (s) {
    case fw::VarStatus::kOk: return 0;
    case fw::VarStatus::kNotFound: return static_cast<int32_t>(0xC0000100);        // variable not found
    case fw::VarStatus::kBufferTooSmall: return static_cast<int32_t>(0xC0000023);  // buffer too small
    case fw::VarStatus::kNotUefi: return static_cast<int32_t>(0xC0000002);         // not implemented
    case fw::VarStatus::kDeviceError: return static_cast<int32_t>(0xC0000185);     // I/O device error
    case fw::VarStatus::kInvalidParameter: return static_cast<int32_t>(0xC000000D);
  }
  return static_cast<int32_t>(0xC0000001);
}
}  // namespace

// Builds a new server in a folder: check the description, claim the folder, create the disk
// images, write variables and registry, and the description last. The caller must pass an error
// string, as it is written without a null test. Nothing is started.
std::unique_ptr<Server> Server::Create(const std::string& dir, const Description& description, std::string* error) {
  // Check the description as a reader would see it.
  Description checked;
  // Formatting and parsing again applies the parser's checks to a description built in code, and
  // the parsed copy is the one used from here on.
  if (!ParseDescription(FormatDescription(description), &checked, error)) return nullptr;
  // Only into a new or empty folder, so no file of an earlier server becomes part of this one.
  std::error_code ec;
  // Creates only the last part of the path, so the parent must exist. Whether the folder was made
  // here decides what undo may delete.
  const bool made = mkdir(dir.c_str(), 0755) == 0;
  if (!made) {
    if (errno != EEXIST || !std::filesystem::is_directory(dir, ec)) {
      *error = "cannot create " + dir + ": " + strerror(errno);
      return nullptr;
    }
    // A folder that cannot be listed is refused like one that is not empty.
    if (!std::filesystem::is_empty(dir, ec) || ec) {
      *error = dir + (std::filesystem::exists(dir + "/" + kDescriptionFile, ec) ? " already holds a server"
                                                                                 : " is not empty");
      return nullptr;
    }
  }
  // Built completely, or nothing is left.
  auto undo = [&] {
    if (made) {
      std::filesystem::remove_all(dir, ec);
      return;
    }
    // The folder was there before the call, so only what has been put into it goes.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry, ec);
  };
  std::unique_ptr<Server> s(new Server);
  s->dir_ = dir;
  s->description_ = checked;
  if (!s->OpenDisks(error, /*create=*/true)) {
    // The server holds the disk stores, so it is destroyed before their files are deleted; the
    // same order is kept below.
    s.reset();
    undo();
    return nullptr;
  }
  s->variables_ = std::make_unique<fw::VariableStore>(s->PathOf("variables.txt"));
  // The description's variables seed the store only when a server is made. Open reads
  // variables.txt instead, so later changes by the guest are not overwritten.
  for (const auto& v : checked.variables) s->variables_->Put(v.name, v.guid, v.attributes, v.data);
  s->registry_ = std::make_unique<Registry>(s->PathOf("registry.txt"));
  // The description comes last: a folder holding it is a whole server.
  if (!s->variables_->Save() || !s->registry_->Save() ||
      !WriteFile(dir + "/" + kDescriptionFile, FormatDescription(checked))) {
    *error = "cannot write the server files in " + dir;
    s.reset();
    undo();
    return nullptr;
  }
  return s;
}

// Reads an existing folder back. Any file that fails to load fails the whole call, and the folder
// is left for the caller to look at.
std::unique_ptr<Server> Server::Open(const std::string& dir, std::string* error) {
  std::ifstream in(dir + "/" + kDescriptionFile);
  if (!in) {
    *error = dir + " holds no server (no " + kDescriptionFile + ")";
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::unique_ptr<Server> s(new Server);
  s->dir_ = dir;
  if (!ParseDescription(text.str(), &s->description_, error)) {
    *error = dir + "/" + kDescriptionFile + ": " + *error;
    return nullptr;
  }
  s->variables_ = std::make_unique<fw::VariableStore>(s->PathOf("variables.txt"));
  if (!s->variables_->Load(error)) return nullptr;
  s->registry_ = std::make_unique<Registry>(s->PathOf("registry.txt"));
  if (!s->registry_->Load(error)) return nullptr;
  if (!s->OpenDisks(error)) return nullptr;
  return s;
}

// A server without a folder: dir_ stays empty, which is what OpenDisks, UpdateDescription and
// Start test to keep from using files.
std::unique_ptr<Server> Server::InMemory(const Description& description, std::string* error) {
  Description checked;
  if (!ParseDescription(FormatDescription(description), &checked, error)) return nullptr;
  std::unique_ptr<Server> s(new Server);
  s->description_ = checked;
  s->variables_ = std::make_unique<fw::VariableStore>();
  for (const auto& v : checked.variables) s->variables_->Put(v.name, v.guid, v.attributes, v.data);
  s->registry_ = std::make_unique<Registry>();
  if (!s->OpenDisks(error)) return nullptr;
  return s;
}

// A server destroyed while running loses power rather than shutting down; call Stop first if
// drivers and disks are to finish in order.
Server::~Server() {
  if (running_) PowerCut();
}

// Opens one store per disk, keyed by controller name and port. The stores belong to the server,
// not to a run, so their content outlasts Stop and PowerCut. With create set, the image files are
// made new.
bool Server::OpenDisks(std::string* error, bool create) {
  disks_.clear();
  for (const auto& d : description_.disks) {
    std::unique_ptr<dev::DiskStore> store;
    if (dir_.empty()) {
      store = std::make_unique<dev::DiskStore>(d.sectors, d.sector_size);
    } else {
      store = dev::DiskStore::OpenFile(PathOf(d.image), d.sectors, d.sector_size, error, create);
      if (!store) return false;
    }
    disks_[{d.controller, d.port}] = std::move(store);
  }
  return true;
}

bool Server::UpdateDescription(const Description& description, std::string* error) {
  Description checked;
  if (!ParseDescription(FormatDescription(description), &checked, error)) return false;
  // The file is written before the copy in memory changes, so a failed write leaves both at the
  // old description.
  if (!dir_.empty() && !WriteFile(PathOf(kDescriptionFile), FormatDescription(checked))) {
    *error = "cannot write the description";
    return false;
  }
  description_ = checked;
  return true;
}

// Powers the server on: a fresh loop and bus, firmware state, one PCI function per controller,
// then the driver packages. Disks, variables and registry carry over from the previous run.
bool Server::Start(std::string* error, bool cold_start) {
  if (running_) {
    *error = "the server is already running";
    return false;
  }
  loop_ = std::make_unique<kern::EventLoop>(description_.processors, description_.seed);
  bus_ = std::make_unique<dev::PciBus>();
  smbios_ = fw::SmbiosTable();
  for (const auto& s : description_.smbios) smbios_.Add(s);
  // Volatile variables last for one power-on only, so they go at every start, warm or cold.
  variables_->DropVolatile();
  variables_->SetMode(description_.uefi ? fw::VariableStore::Mode::kNormal : fw::VariableStore::Mode::kAbsent);
  // With a folder the memory is mapped again from its file at each start. Without one the object
  // itself is the only copy, so it is rebuilt only when absent or of another size.
  if (!dir_.empty() || !pmem_ || pmem_->size() != description_.pmem_bytes) {
    pmem_ = std::make_unique<fw::PersistentMemory>(description_.pmem_bytes, PathOf("pmem.img"), cold_start, error);
    // With a size of zero there is no persistent memory, and a failed mapping does not matter.
    if (description_.pmem_bytes && !pmem_->ok()) return false;
  } else if (cold_start) {
    pmem_->Clear();  // a server without folder keeps its memory between starts, but not this one
  }

  // The callbacks hold a plain pointer to the store. That holds because neither Start nor Stop
  // replaces variables_, while the loop owning the callbacks is dropped at the end of each run.
  fw::VariableStore* vars = variables_.get();
  loop_->firmware.get = [vars](const std::string& name, const uint8_t guid[16], void* value, uint32_t* length,
                               uint32_t* attributes) {
    fw::Guid g;
    memcpy(g.data(), guid, 16);
    return ToNtStatus(vars->Get(name, g, value, length, attributes));
  };
  loop_->firmware.set = [vars](const std::string& name, const uint8_t guid[16], const void* value, uint32_t length,
                               uint32_t attributes) {
    fw::Guid g;
    memcpy(g.data(), guid, 16);
    return ToNtStatus(vars->Set(name, g, value, length, attributes));
  };

  for (const auto& c : description_.controllers) {
    const ControllerKind* kind = FindControllerKind(c.kind);
    if (!kind || !kind->create) {
      *error = "no device model for controller kind '" + c.kind + "'";
      return false;
    }
    std::vector<AttachedDisk> attached;
    // The models only borrow: desc points into description_ and the store stays owned by disks_.
    for (const DiskDesc* d : description_.DisksOf(c.name)) attached.push_back({d, disks_[{c.name, d->port}].get()});
    std::unique_ptr<dev::PciFunction> f;
    {
      // Calls into device and driver code run with this server's loop in scope, here and in Stop
      // and PowerCut; a new call of that sort needs the same.
      kern::LoopScope scope(loop_.get());
      f = kind->create(*this, c, attached);
    }
    if (!f) {
      *error = "the model of " + c.name + " could not be built";
      return false;
    }
    if (c.has_location)
      bus_->Add(std::move(f), c.location);
    else
      bus_->Add(std::move(f));
  }
  // Set before the packages start, so if one fails the server still counts as running, and Stop,
  // PowerCut or the destructor takes down what was built.
  running_ = true;

  // Driver packages, in the order controllers name them.
  started_.clear();
  // Each package starts once, however many controllers name it. Drivers a, b, a on three
  // controllers give the order a, b, and a receives the first and third function together.
  std::vector<std::string> order;
  for (const auto& c : description_.controllers)
    if (!c.driver.empty() && std::find(order.begin(), order.end(), c.driver) == order.end()) order.push_back(c.driver);
  for (const auto& name : order) {
    const DriverPackage* package = FindDriverPackage(name);
    if (!package) continue;  // nothing installed under that name: the functions stay unclaimed
    std::vector<dev::PciFunction*> functions;
    for (const auto& c : description_.controllers)
      if (c.driver == name) functions.push_back(bus_->FindByName(c.name));
    bool ok = false;
    {
      kern::LoopScope scope(loop_.get());
      ok = package->start(*this, functions, error);
    }
    if (!ok) {
      *error = "driver package " + name + " failed to start: " + *error;
      return false;
    }
    // Added only after a successful start, so a package that failed gets neither stop nor
    // power_cut.
    started_.push_back(package);
  }
  return true;
}

// The orderly shutdown. Packages stop in reverse order of their start, while the functions they
// drive still work; then the functions stop, and last the disks are flushed and synced, once
// nothing above them writes any more.
void Server::Stop() {
  if (!running_) return;
  if (cut_.fired) {
    PowerCut();  // the power is gone already: nothing stops in order
    return;
  }
  {
    kern::LoopScope scope(loop_.get());
    for (auto it = started_.rbegin(); it != started_.rend(); ++it)
      if ((*it)->stop) (*it)->stop(*this);
    for (auto& f : bus_->functions()) f->Stop();
  }
  for (auto& [key, disk] : disks_) {
    disk->Flush();
    disk->Sync();
  }
  // The persistent memory's pages are left to the system's write-back: the next start, in this
  // process or another, maps the same file and finds them. Forcing them out while they are mapped
  // write-protects each dirty page with a TLB shootdown: a tenth of what the hostsim tests cost.
  registry_->Save();
  started_.clear();
  // The functions were created within the loop's scope, so the bus that owns them is dropped
  // before the loop.
  bus_.reset();
  loop_.reset();
  running_ = false;
}

// Arms a power cut at the k-th write, counted over all disks together; sectors is how much of that
// write still gets through. Zero for k never fires, and a new call replaces an earlier count.
void Server::CutPowerAtWrite(uint64_t k, uint64_t sectors) {
  cut_ = WriteCut{};
  cut_.left = k;
  cut_.sectors = sectors;
  for (auto& [key, disk] : disks_) disk->GateWrites([this](uint64_t, uint64_t count) { return CutGate(count); });
}

uint64_t Server::CutGate(uint64_t count) {
  // The count falls by one per write and fires on reaching zero. With k = 3 the first two writes
  // pass whole and the third cuts; if it has 8 sectors and the limit is 5, it returns 5.
  if (cut_.fired || !cut_.left || --cut_.left) return count;
  cut_.fired = true;
  // Memory and disks are frozen at the same moment, so together they show one instant. The devices
  // run on until Stop or PowerCut takes them down.
  if (pmem_) pmem_->Freeze();
  for (auto& [key, disk] : disks_) disk->Freeze();
  return std::min(count, cut_.sectors);
}

// Takes the server down without a clean stop: packages first, then functions, then disks, each
// told of the lost power. On a stopped server it only removes the write gates and thaws the
// memory.
void Server::PowerCut() {
  // Disarms the count first, so writes made during the teardown cannot set off another cut: with
  // left at 0, CutGate passes them whole.
  cut_ = WriteCut{};
  if (!running_) {
    for (auto& [key, disk] : disks_) disk->GateWrites(nullptr);
    if (pmem_) pmem_->Thaw();
    return;
  }
  {
    kern::LoopScope scope(loop_.get());
    for (auto it = started_.rbegin(); it != started_.rend(); ++it)
      if ((*it)->power_cut) (*it)->power_cut(*this);
    for (auto& f : bus_->functions()) f->PowerCut();
  }
  for (auto& [key, disk] : disks_) disk->PowerCut();
  started_.clear();
  bus_.reset();
  loop_.reset();
  running_ = false;
  // Nothing runs any more: what the memory held at a cut at a write is what it holds now.
  if (pmem_) pmem_->Thaw();
}

// Null if the description has no disk there. The store stays owned by the server and can be used
// while it is stopped as well.
dev::DiskStore* Server::Disk(const std::string& controller, uint32_t port) {
  auto it = disks_.find({controller, port});
  return it == disks_.end() ? nullptr : it->second.get();
}

// Null while no bus exists. The function belongs to the bus, so the pointer is good only until the
// next Stop or PowerCut.
dev::PciFunction* Server::Function(const std::string& controller) {
  return bus_ ? bus_->FindByName(controller) : nullptr;
}

// Runs fn at once on the calling thread with the server's loop in scope, for callers that use
// devices or drivers from outside. Call it on a started server, as loop_ is null after Stop or
// PowerCut.
void Server::Enter(const std::function<void()>& fn) {
  kern::LoopScope scope(loop_.get());
  fn();
}

}  // namespace server
