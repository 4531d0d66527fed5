/*
 * Opens a server folder as one locked session, powers the emulated server on and off, applies and
 * saves its disk faults, and turns the RAID driver's raw configuration packet into plain records.
 * RunCommand carries a command through Open, the command's own work and Finish, which stops the
 * server and, after bad input, puts back any kept copies of the folder's files. host_ and client_
 * exist only after Start, and without the RAID driver client_ stays null. faults_ is loaded in
 * Open, applied at power-on, and rebuilt from the disks and saved by Stop and PowerCut.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "devices/ahci_hba.h"
#include "devices/ovx3.h"
#include "miniport/miniport.h"
#include "tv/array_management.h"
#include "tv/config_packet.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/tasks.h"
#include "tv/transform_map.h"

namespace hostsim {

// Runs before the RAID driver's entry at each power-on (set while a session starts).
std::function<void(server::Server&)> g_power_on;

namespace {

constexpr const char* kFaultsFile = "faults.txt";
constexpr const char* kArraysFile = "arrays.txt";  // "array HANDLE id 0xID": what the folder last saw
constexpr uint64_t kSecond = 1'000'000;

// The field need not end in a NUL: strnlen stops at size. Padding spaces go from both ends, so a
// field of blanks gives an empty string and a padded serial compares equal to the description's.
std::string Trimmed(const char* text, size_t size) {
  std::string s(text, strnlen(text, size));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

bool RunsDriver(const server::Server& s, const std::string& driver) {
  for (const auto& c : s.description().controllers)
    if (c.driver == driver) return true;
  return false;
}

// The Ovx3 model's handle of a device whose data is `store` (0 when the adapter has none).
uint16_t Ovx3HandleOf(dev::Ovx3Adapter* adapter, const dev::DiskStore* store) {
  for (uint16_t h : adapter->DeviceHandles())
    if (adapter->DeviceStore(h) == store) return h;
  return 0;
}

// A description without a "type" key counts as not NVMe.
bool IsNvmeDevice(const server::DiskDesc& d) {
  auto type = d.extra.find("type");
  return type != d.extra.end() && type->second == "nvme";
}

// A device of the description put back as the server's start made it.
dev::Ovx3DeviceConfig Ovx3Device(const server::DiskDesc& d, dev::DiskStore* store, bool timed) {
  dev::Ovx3DeviceConfig device;
  device.timed = timed;
  dev::ParseOvx3DeviceKeys(d.extra, &device);  // the description's check took them
  // The description's port is the device's persistent id; Ovx3DiskAt relies on the same rule to
  // find a disk by its address.
  device.persistent_id = static_cast<uint16_t>(d.port);
  device.store = store;
  device.serial = d.serial;
  return device;
}

// Copies the data extents of a file (a missing file is left missing).
// Writes the 4 KiB blocks of `data` (at `at` in the file) that hold anything but zeros; the
// others stay holes of the sized file and read back as the zeros they were. Images hold long runs
// of written zeros (an array's initialisation), which need not be copied.
bool WriteNonZero(int fd, const char* data, size_t length, off_t at) {
  // Takes turns between a run of blocks with data, written by one pwrite, and a run of zero
  // blocks, skipped. For 12 KiB holding data, zeros, data it writes 4 KiB at 0 and 4 KiB at 8192.
  // The file must already have its full size, as zeros at its end are not written.
  static const char zero[4096] = {};
  for (size_t from = 0; from < length;) {
    size_t end = from;
    while (end < length && memcmp(data + end, zero, std::min(sizeof zero, length - end)) != 0)
      end += std::min(sizeof zero, length - end);
    // end equals from when the buffer starts with zeros, and then nothing is written. A short
    // write counts as a failure.
    if (end > from && pwrite(fd, data + from, end - from, at + static_cast<off_t>(from)) != static_cast<ssize_t>(end - from))
      return false;
    from = end;
    while (from < length && memcmp(data + from, zero, std::min(sizeof zero, length - from)) == 0)
      from += std::min(sizeof zero, length - from);
  }
  return true;
}

constexpr size_t kCopyBytes = 1 << 20;

// A missing source is a success that creates no target; PutBack reads the missing copy as a file
// that did not exist before the run.
bool CopySparse(const std::string& from, const std::string& to, std::string* why) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return true;
    *why = from + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  const int out = fstat(in, &st) == 0 ? open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  // The size is set before the data, so a hole at the end of the source still counts towards the
  // copy's length.
  bool ok = out >= 0 && ftruncate(out, st.st_size) == 0;
  // One buffer for every copy, left as it is between them: each pread fills what it uses, and a
  // new zeroed megabyte per file cost more than copying the file.
  static const std::unique_ptr<char[]> buffer(new char[kCopyBytes]);
  // Hops from one data extent to the next, so holes are never read. The end of the file counts as
  // a hole, so SEEK_HOLE finds an end for the last extent too.
  for (off_t at = 0; ok && at < st.st_size;) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // no data behind
    const off_t hole = lseek(in, data, SEEK_HOLE);
    for (off_t p = data; ok && p < hole;) {
      const ssize_t n = pread(in, buffer.get(), std::min<off_t>(kCopyBytes, hole - p), p);
      // A read of nothing inside an extent is a failure, while a short read just moves p on and
      // the loop reads the rest.
      ok = n > 0 && WriteNonZero(out, buffer.get(), static_cast<size_t>(n), p);
      p += n > 0 ? n : 0;
    }
    at = hole;
  }
  if (!ok) *why = to + ": " + strerror(errno);
  if (out >= 0) close(out);
  close(in);
  return ok;
}

}  // namespace

// Accepts "0x" and 1 to 16 hex digits, which always fit 64 bits, so no overflow check is needed.
// The prefix is what tells an id from a decimal handle. On failure the output is left alone.
bool ParseId(const std::string& text, uint64_t* out) {
  if (text.size() < 3 || text.size() > 18 || text.compare(0, 2, "0x") != 0) return false;
  for (size_t i = 2; i < text.size(); i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  *out = strtoull(text.c_str() + 2, nullptr, 16);
  return true;
}

// The form written to arrays.txt, which ParseId reads back when the folder is opened again.
std::string IdText(uint64_t id) {
  char text[24];
  snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(id));
  return text;
}

// Digits only, so the signs and leading spaces that strtoull would accept are refused. The largest
// 64-bit value has 20 digits; a larger number of that length is caught through errno.
bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // strtoull does not clear errno on success, so an old error would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// Divides by 1024 until the value is below it or TiB is reached: 1536 gives "1.5 KiB".
std::string HumanBytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  char text[32];
  snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

// Appends a pair per option in the order given, with an empty value for a flag that takes none.
// The word after an option that takes a value is taken as it is, even if it looks like another
// option.
bool ParseOptions(const Args& args, size_t from, const std::vector<std::string>& known,
                  std::vector<std::pair<std::string, std::string>>* out, std::string* why) {
  for (size_t i = from; i < args.size(); i++) {
    const std::string& flag = args[i];
    bool found = false;
    bool takesValue = true;
    for (const std::string& k : known) {
      // A known name ending in '!' takes no value.
      if (k == flag || (k.back() == '!' && k.substr(0, k.size() - 1) == flag)) {
        found = true;
        takesValue = k.back() != '!';
      }
    }
    if (!found) {
      *why = "unknown option '" + flag + "'";
      return false;
    }
    for (const auto& [name, value] : *out)
      if (name == flag) {
        *why = "option " + flag + " given twice";
        return false;
      }
    if (!takesValue) {
      out->push_back({flag, ""});
      continue;
    }
    if (i + 1 >= args.size()) {
      *why = "option " + flag + " needs a value";
      return false;
    }
    out->push_back({flag, args[++i]});
  }
  return true;
}

// ---- Faults kept in the folder -------------------------------------------------------------------

bool LoadFaults(const std::string& dir, std::vector<DiskFault>* faults, std::string* why) {
  // A missing file means no faults. The first line that does not parse ends the load with its
  // number; blank lines are skipped. A range line reads "disk 2 medium-error 100+8", and "100"
  // alone means one sector.
  faults->clear();
  std::ifstream in(dir + "/" + kFaultsFile);
  if (!in) return true;  // none
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    std::istringstream words(line);
    std::string disk, kind, range;
    uint64_t number = 0;
    std::string numberText;
    if (!(words >> disk)) continue;
    DiskFault f;
    bool ok = disk == "disk" && (words >> numberText) && ParseNumber(numberText, &number) && number < 1024 &&
              (words >> kind);
    // After a failed parse number may still be 0, but the entry is added to the list only while ok
    // holds.
    f.disk = static_cast<unsigned>(number);
    if (ok && kind == "removed") {
      f.kind = DiskFault::kRemoved;
    } else if (ok && kind == "failed") {
      f.kind = DiskFault::kFailed;
    } else if (ok && (kind == "medium-error" || kind == "uncorrectable") && (words >> range)) {
      f.kind = kind == "medium-error" ? DiskFault::kMediumError : DiskFault::kUncorrectable;
      const size_t plus = range.find('+');
      ok = ParseNumber(range.substr(0, plus), &f.first) &&
           ParseNumber(plus == std::string::npos ? "1" : range.substr(plus + 1), &f.count) && f.count > 0;
    } else {
      ok = false;
    }
    if (!ok) {
      *why = std::string(kFaultsFile) + " line " + std::to_string(n) + ": not a fault: " + line;
      return false;
    }
    faults->push_back(f);
  }
  return true;
}

// Writes the lines LoadFaults reads. An empty list removes the file instead, and a file that is
// already absent counts as success.
bool SaveFaults(const std::string& dir, const std::vector<DiskFault>& faults, std::string* why) {
  const std::string path = dir + "/" + kFaultsFile;
  if (faults.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *why = "cannot remove " + path + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  std::ofstream out(path, std::ios::trunc);
  for (const DiskFault& f : faults) {
    out << "disk " << f.disk << ' ';
    if (f.kind == DiskFault::kRemoved) out << "removed\n";
    if (f.kind == DiskFault::kFailed) out << "failed\n";
    if (f.kind == DiskFault::kMediumError) out << "medium-error " << f.first << '+' << f.count << '\n';
    if (f.kind == DiskFault::kUncorrectable) out << "uncorrectable " << f.first << '+' << f.count << '\n';
  }
  // The stream buffers its output, so a full disk may not show until the flush.
  if (!out.flush()) {
    *why = "cannot write " + path;
    return false;
  }
  return true;
}

// ---- What the configuration image says ----------------------------------------------------------

std::string ArrayInfo::LevelName() const {
  if (level == TV_LEVEL_LEGACY) return "single disk";
  if (level == TV_LEVEL_VOLUME) return "volume";
  if (level == TV_LEVEL_STRIPED) return spans > 1 ? "RAID50" : "RAID5";
  if (level == TV_LEVEL_MIRRORED) {
    // A mirrored level with one disk per span has no mirror: several spans are RAID0 and one is a
    // single disk. Four spans of two disks give RAID10.
    if (per_span == 1) return spans > 1 ? "RAID0" : "single disk";
    return spans > 1 ? "RAID10" : "RAID1";
  }
  return "level " + std::to_string(level);
}

std::string ArrayInfo::StateName() const {
  switch (state) {
    case TV_LD_NORMAL:
      return "normal";
    case TV_LD_CRITICAL:
      return "degraded";
    case TV_LD_OFFLINE:
      return "offline";
    default:
      return "state " + std::to_string(state);
  }
}

// The empty string means no task; RunWait skips an array by it.
std::string ArrayInfo::TaskName() const {
  switch (task) {
    case TV_TASK_NONE:
      return "";
    case TV_TASK_TRANSFORM:
      return "transform";
    case TV_TASK_CREATE:
      return "create";
    case TV_TASK_CHECK:
      return "check";
    case TV_TASK_COPY:
      return "copy";
    case TV_TASK_RESTORE:
      return "rebuild";
    case TV_TASK_CHECK_BITMAP:
      return "bitmap check";
    case TV_TASK_FLUSH_BITMAP:
      return "bitmap flush";
    case TV_TASK_ZERO:
      return "zero";
    default:
      return "task " + std::to_string(task);
  }
}

// Zero when there is no task, and also for a zero capacity, which would otherwise be divided by.
// The watermark is capped at the capacity, so the result stays between 0 and 1. A downward
// transform starts at the top, so a watermark at 25 of 100 means 0.75 done.
double ArrayInfo::Progress() const {
  if (!task || !capacity) return 0;
  const uint64_t done = std::min(watermark, capacity);
  const double p = static_cast<double>(done) / static_cast<double>(capacity);
  return (transform_flags & TV_TRANSFORM_DOWN) ? 1 - p : p;
}

// The pointer leads into this image's own list and lasts only as long as the list is unchanged.
const ArrayInfo* ConfigImage::Array(uint32_t handle) const {
  for (const ArrayInfo& a : arrays)
    if (a.handle == handle) return &a;
  return nullptr;
}

std::string StatusText(uint32_t status) {
  switch (status) {
    case TV_STATUS_SUCCESS:
      return "done";
    case TV_STATUS_FAILED:
      return "the driver could not do it";
    case TV_STATUS_INVALID_REQUEST:
      return "the driver refused the request as invalid";
    case TV_STATUS_NO_SUCH_DRIVE:
      return "no such disk";
    case TV_STATUS_UNKNOWN_WRITE_COMMAND:
      return "the driver does not serve this command yet";
    case TV_STATUS_UNAVAILABLE:
      return "not available";
    case TV_STATUS_REFUSED:
      return "no such array or disk";
    case TV_STATUS_STALE_GENERATION:
      return "the configuration changed meanwhile";
    case TV_STATUS_CONFIG_HELD:
      return "the configuration is held";
    case TV_STATUS_TASK_ACTIVE:
      return "a background task is running";
    case TV_STATUS_OFFLINE:
      return "a disk is offline or missing";
    case TV_STATUS_DUPLICATE_DEVICES:
      return "a disk is listed twice";
    case TV_STATUS_NO_SPACE:
      return "not enough free space on the disks";
    case TV_STATUS_NO_HANDLE:
      return "no free array handle";
    case TV_STATUS_NO_SPARE:
      return "no spare";
    case TV_STATUS_NO_MEMORY:
      return "the driver is out of memory";
    case TV_STATUS_NOT_MEMBER_DISK:
      return "a disk is not initialised for arrays";
    case TV_STATUS_BUSY:
      return "the array is busy";
    case TV_STATUS_NO_STATE:
      return "a disk has no state";
    case TV_STATUS_SMART_ERROR:
      return "a disk reports a SMART error";
    default:
      return "status " + std::to_string(status);
  }
}

// ---- The session ------------------------------------------------------------------------------------

std::unique_ptr<Session> Session::Open(const std::string& dir, const std::string& command, std::ostream& err,
                                       int* rc, bool undo) {
  *rc = kExitBadInput;
  // The early returns below leave *rc at bad input; it becomes success only at the end.
  std::string why;
  auto s = std::unique_ptr<Session>(new Session);
  s->dir_ = dir;
  s->undo_ = undo;
  s->server_ = server::Server::Open(dir, &why);
  if (!s->server_) {
    err << "hostsim " << command << ": " << why << '\n';
    return nullptr;
  }
  s->raid_ = RunsDriver(*s->server_, "norvix700");
  if (!s->raid_ && !RunsDriver(*s->server_, "ovx3drv")) {
    err << "hostsim " << command << ": no controller of " << dir << " runs a driver of the package (see hostsim install)\n";
    return nullptr;
  }
  // A second hostsim on the same folder would run a second server on its images.
  s->lock_ = open((dir + "/description.txt").c_str(), O_RDONLY | O_CLOEXEC);
  // The lock is exclusive and is not waited for, so a second process fails at once. It lasts until
  // the descriptor is closed in the destructor or the process ends. The fault and array files are
  // read after it, when no other hostsim can be rewriting them.
  if (s->lock_ < 0 || flock(s->lock_, LOCK_EX | LOCK_NB) != 0) {
    err << "hostsim " << command << ": the server in " << dir << " is running (another hostsim holds it)\n";
    return nullptr;
  }
  if (!LoadFaults(dir, &s->faults_, &why)) {
    err << "hostsim " << command << ": " << why << '\n';
    return nullptr;
  }
  std::ifstream seen(dir + "/" + kArraysFile);
  for (std::string line; std::getline(seen, line);) {
    std::istringstream words(line);
    std::string array, id;
    uint64_t handle = 0, value = 0;
    std::string handleText, idWord;
    // A line that does not fit is passed over: losing one costs only the check of that handle,
    // whereas a bad line in faults.txt refuses the folder.
    if ((words >> array >> handleText >> idWord >> id) && array == "array" && idWord == "id" &&
        ParseNumber(handleText, &handle) && ParseId(id, &value))
      s->seen_[static_cast<uint32_t>(handle)] = value;
  }
  // These pointers lead into the server's description, so they must be dropped before server_ is
  // reset, as Finish does.
  for (const server::DiskDesc& d : s->server_->description().disks) s->disks_.push_back(&d);
  *rc = kExitOk;
  return s;
}

// server_ is null when Open failed early. The lock is released after the kept copy is deleted, so
// another hostsim cannot find the folder half tidied.
Session::~Session() {
  if (server_ && server_->running()) Stop();
  Discard();
  if (lock_ >= 0) close(lock_);
}

int Session::Finish(int rc) {
  if (server_->running()) Stop();
  // Only bad input undoes the run; after success or a failure the changed files stay, and the
  // destructor deletes the copies.
  if (rc == kExitBadInput && !kept_.empty()) {
    // The names are gathered first, because Changing reads them through disks_, which is emptied
    // before the server goes.
    const std::vector<std::string> files = Changing();
    disks_.clear();
    server_.reset();  // closes the images
    PutBack(files);
  }
  return rc;
}

// The files a run changes: the disk images, persistent memory, variables, registry, faults.
std::vector<std::string> Session::Changing() const {
  std::vector<std::string> files = {"pmem.img", "variables.txt", "registry.txt", kFaultsFile, kArraysFile};
  for (const server::DiskDesc* d : disks_) files.push_back(d->image);
  return files;
}

bool Session::Keep(std::string* why) {
  const std::string kept = dir_ + "/.kept";
  std::error_code ec;
  // A copy left behind by a run that did not end properly is thrown away; create_directory would
  // otherwise report that the folder exists.
  std::filesystem::remove_all(kept, ec);
  if (!std::filesystem::create_directory(kept, ec)) {
    *why = ec.message();
    return false;
  }
  // Set before the copying starts, so that Discard can remove a partial copy when one file fails.
  kept_ = kept;
  for (const std::string& file : Changing())
    if (!CopySparse(dir_ + "/" + file, kept + "/" + file, why)) {
      Discard();
      return false;
    }
  return true;
}

void Session::PutBack(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::string copy = kept_ + "/" + file, original = dir_ + "/" + file;
    // Renaming replaces the original without copying its data again, since both names are under
    // the same folder.
    if (access(copy.c_str(), F_OK) == 0)
      rename(copy.c_str(), original.c_str());
    else
      unlink(original.c_str());  // it was not there before
  }
  Discard();
}

void Session::Discard() {
  // Does nothing when no copy is kept, so it may follow PutBack or a failed Keep without harm.
  if (kept_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(kept_, ec);
  kept_.clear();
}

namespace {

// Why a handle is refused: it names another array (or none) than the one the folder last saw.
std::string Renumbered(uint32_t handle, const uint64_t* now, uint64_t seen, const uint32_t* moved) {
  // A null now means the handle holds no array; a null moved means the remembered array was found
  // under no other handle.
  return "handle " + std::to_string(handle) + " " +
         (now ? "now belongs to array " + IdText(*now) : std::string("holds no array now")) + ", not to array " +
         IdText(seen) + " that this folder last saw under it (" +
         (moved ? "now handle " + std::to_string(*moved) : std::string("gone")) + "): name the array by its id or name";
}

}  // namespace

// Asks the array's own LUN instead of reading the configuration, so it needs nothing but the host
// side. False means no such LUN or a failed command. The eight bytes at offset 16 end exactly at
// the 24 requested.
bool Session::LunArrayId(uint32_t handle, uint64_t* id) {
  const host::Lun* lun = ArrayLun(handle);
  if (!lun) return false;
  uint8_t page[24] = {};
  host::Command c;
  c.cdb = {0x12, 0x01, 0x83, 0x00, sizeof page, 0x00};  // INQUIRY, the identification page
  c.direction = host::Direction::kIn;
  c.data = page;
  c.length = sizeof page;
  if (!host_->Send(adapter_, lun->address, c).ok()) return false;
  memcpy(id, page + 16, sizeof *id);  // the array's id follows the adapter's
  return true;
}

bool Session::CheckHandle(uint32_t handle, std::string* why) {
  const auto seen = seen_.find(handle);
  // A handle the folder has no record of is accepted, as there is nothing to compare it with.
  if (seen == seen_.end()) return true;
  uint64_t now = 0;
  const bool present = LunArrayId(handle, &now);
  if (present && now == seen->second) return true;
  // Zero is never a valid array handle, so it can stand for "not found".
  uint32_t moved = 0;
  for (const host::Lun& lun : host_->Luns()) {
    uint64_t id = 0;
    // The reverse of ArrayLun's rule: target 5 is handle 4. Target 0 wraps to a huge number, which
    // ArrayLun refuses.
    const uint32_t other = lun.address.target - 1u;
    if (lun.adapter == adapter_ && lun.address.path == TV_PATH_ARRAYS && lun.address.lun == 0 && other != handle &&
        LunArrayId(other, &id) && id == seen->second)
      moved = other;
  }
  *why = Renumbered(handle, present ? &now : nullptr, seen->second, moved ? &moved : nullptr);
  return false;
}

// Tries the word as a hex id, then as a decimal handle, then as a name; the first form that fits
// decides, so an array named "12" cannot be reached by that name. The result points into image,
// and on null the reason is set.
const ArrayInfo* Session::FindArray(const ConfigImage& image, const std::string& word, std::string* why) const {
  auto byId = [&](uint64_t id) -> const ArrayInfo* {
    for (const ArrayInfo& a : image.arrays)
      if (a.id == id) return &a;
    return nullptr;
  };
  uint64_t number = 0;
  if (ParseId(word, &number)) {
    if (const ArrayInfo* a = byId(number)) return a;
    *why = "no array with id " + word;
    return nullptr;
  }
  if (ParseNumber(word, &number)) {
    // The range is tested before the cast: 4294967297 cut to 32 bits would become handle 1.
    const ArrayInfo* a = number <= 0xFFFF ? image.Array(static_cast<uint32_t>(number)) : nullptr;
    const auto seen = number <= 0xFFFF ? seen_.find(static_cast<uint32_t>(number)) : seen_.end();
    // A handle that now names a different array, or none, is refused rather than followed, since
    // the caller may still mean the array it knew.
    if (seen != seen_.end() && (!a || a->id != seen->second)) {
      const ArrayInfo* moved = byId(seen->second);
      const uint32_t movedHandle = moved ? moved->handle : 0;
      *why = Renumbered(static_cast<uint32_t>(number), a ? &a->id : nullptr, seen->second, moved ? &movedHandle : nullptr);
      return nullptr;
    }
    if (!a) *why = "the host sees no array with handle " + word;
    return a;
  }
  const ArrayInfo* named = nullptr;
  for (const ArrayInfo& a : image.arrays) {
    if (a.name != word) continue;
    // Two arrays may share a name; taking the first could send a command to the wrong one.
    if (named) {
      *why = "more than one array is named '" + word + "': give its handle or id";
      return nullptr;
    }
    named = &a;
  }
  if (!named) *why = "bad target '" + word + "' (no array has that handle, id or name)";
  return named;
}

// Replaces the whole record in memory and on disk, so arrays that are gone are forgotten. It has
// to come after FindArray or CheckHandle, which compare against the old record.
void Session::NoteArrays(const ConfigImage& image) {
  seen_.clear();
  std::ofstream out(dir_ + "/" + kArraysFile, std::ios::trunc);
  for (const ArrayInfo& a : image.arrays) {
    seen_[a.handle] = a.id;
    out << "array " << a.handle << " id " << IdText(a.id) << '\n';
  }
}

// The folder is args[0], so the caller must have checked that there is one. rc is used only when
// Open fails; otherwise the command's code passes through Finish.
int RunCommand(const std::string& name, const Args& args, std::ostream& err, const std::function<int(Session&)>& verb) {
  int rc;
  auto s = Session::Open(args[0], name, err, &rc);
  if (!s) return rc;
  return s->Finish(verb(*s));
}

dev::DiskStore* Session::Store(unsigned disk) {
  if (disk >= disks_.size()) return nullptr;
  return server_->Disk(disks_[disk]->controller, disks_[disk]->port);
}

bool Session::IsSata(unsigned disk) const {
  if (disk >= disks_.size()) return false;
  const server::ControllerDesc* c = server_->description().FindController(disks_[disk]->controller);
  return c && c->kind == "ahci";
}

bool Session::IsOvx3Device(unsigned disk) const {
  if (disk >= disks_.size()) return false;
  const server::ControllerDesc* c = server_->description().FindController(disks_[disk]->controller);
  return c && c->kind == "ovx3";
}

bool Session::NeedsRaid(const std::string& command, std::ostream& err) const {
  if (raid_) return true;
  err << "hostsim " << command << ": no controller of " << dir_ << " runs the RAID driver (see hostsim install)\n";
  return false;
}

std::string AddressText(const host::Lun& lun) {
  return lun.adapter + ':' + std::to_string(lun.address.path) + ':' + std::to_string(lun.address.target) + ':' +
         std::to_string(lun.address.lun);
}

// Reads NAME:BUS:TARGET:LUN. The last part takes the rest of the text, so a further colon fails as
// a bad number. Each number is held to 255 before it is cut to a byte, and nothing is stored
// unless all of them fit.
bool ParseAddress(const std::string& text, std::string* adapter, storport::Address* address) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  uint64_t parts[3];
  size_t at = colon + 1;
  for (int i = 0; i < 3; i++) {
    const size_t end = i < 2 ? text.find(':', at) : text.size();
    if (end == std::string::npos || !ParseNumber(text.substr(at, end - at), &parts[i]) || parts[i] > 255) return false;
    at = end + 1;
  }
  *adapter = text.substr(0, colon);
  *address = {static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]), static_cast<uint8_t>(parts[2])};
  return true;
}

// Gives the disk's index in the description, or -1. Bus 1, target 5 looks for port 1 * 128 + 5 =
// 133 on that adapter; only LUN 0 can match.
int Session::Ovx3DiskAt(const std::string& text) const {
  std::string adapter;
  storport::Address a;
  if (!ParseAddress(text, &adapter, &a) || a.lun != 0) return -1;
  // The driver places a device by its persistent id: bus id / 128, target id % 128.
  const uint32_t id = a.path * 128u + a.target;
  for (unsigned n = 0; n < disks_.size(); n++)
    if (IsOvx3Device(n) && disks_[n]->controller == adapter && disks_[n]->port == id) return static_cast<int>(n);
  return -1;
}

// A plain number is an array handle and anything else must be a full address. 254 is the largest
// handle, as ArrayLun puts it one target higher, in a byte.
bool Session::FindTarget(const std::string& text, host::Lun* lun, std::string* shown, std::string* why) const {
  uint64_t handle = 0;
  if (ParseNumber(text, &handle)) {
    if (handle == 0 || handle > 254) {
      *why = "bad target '" + text + "' (an array handle or ADAPTER:BUS:TARGET:LUN)";
      return false;
    }
    const host::Lun* found = raid_ ? ArrayLun(static_cast<uint32_t>(handle)) : nullptr;
    if (!found) {
      *why = raid_ ? "the host sees no array with handle " + text
                   : "no controller of " + dir_ + " runs the RAID driver, so there is no array " + text;
      return false;
    }
    *lun = *found;
    *shown = "array " + text;
    return true;
  }
  std::string adapter;
  storport::Address address;
  if (!ParseAddress(text, &adapter, &address)) {
    *why = "bad target '" + text + "' (an array handle or ADAPTER:BUS:TARGET:LUN)";
    return false;
  }
  const host::Lun* found = host_ ? host_->FindLun(adapter, address) : nullptr;
  // A target without sectors answers on the bus but cannot carry reads and writes, so it is
  // refused too.
  if (!found || !found->sectors) {
    *why = std::string(found ? "the host sees no disk at " : "the host sees no target at ") + text +
           " (hostsim start lists the targets)";
    return false;
  }
  *lun = *found;
  *shown = text;
  return true;
}

// Used both at power-on and on a running server. An unknown disk number, which faults.txt may
// hold, is ignored.
void Session::ApplyLive(const DiskFault& f) {
  dev::DiskStore* store = Store(f.disk);
  if (!store) return;
  const server::DiskDesc* d = disks_[f.disk];
  switch (f.kind) {
    case DiskFault::kRemoved:
      if (auto* hba = dynamic_cast<dev::AhciHba*>(server_->Function(d->controller))) hba->RemoveDisk(d->port);
      if (auto* ovx = dynamic_cast<dev::Ovx3Adapter*>(server_->Function(d->controller))) {
        // The handle is looked up by the store and before the removal; 0 means the device is gone
        // already.
        const uint16_t handle = Ovx3HandleOf(ovx, store);
        if (!handle) return;
        ovx->RemoveDevice(handle);
        // A running adapter tells the driver through a topology change: the device is gone.
        if (server_->running()) ovx->Raise(ovx->TopologyEvent(IsNvmeDevice(*d), {{handle, 2}}));
      }
      return;
    case DiskFault::kFailed:
      store->SetFailed(true);
      return;
    case DiskFault::kMediumError:
      store->AddMediumError({f.first, f.count, dev::FaultOp::kRead, true});
      return;
    case DiskFault::kUncorrectable:
      store->MarkUncorrectable(f.first, f.count);
      return;
  }
}

void Session::ApplyAtPowerOn() {
  // Each driver package's start calls this; the faults go on once per power-on.
  if (applied_) return;
  // Cleared again by Start, so a restart within the session applies the faults anew.
  applied_ = true;
  for (const DiskFault& f : faults_) ApplyLive(f);
}

// Undoes a removal on the model and leaves the fault list to the caller. Unlike Store, it does not
// check the disk number, which must be within the description.
void Session::Insert(unsigned disk) {
  const server::DiskDesc* d = disks_[disk];
  if (auto* hba = dynamic_cast<dev::AhciHba*>(server_->Function(d->controller))) hba->InsertDisk(d->port);
  if (auto* ovx = dynamic_cast<dev::Ovx3Adapter*>(server_->Function(d->controller))) {
    dev::DiskStore* store = Store(disk);
    // The device is still present, and adding it again would give one store two handles.
    if (Ovx3HandleOf(ovx, store)) return;
    const uint16_t handle = ovx->AddDevice(Ovx3Device(*d, store, !server_->description().fast_disks));
    ovx->Raise(ovx->DeviceEvent(7, handle));  // device added
  }
}

// Rebuilds faults_ from what the disks hold now, so it has to run while the session still has its
// server. Removals and failures are carried over as they are.
void Session::KeepMediumErrors() {
  // A medium error the driver's repair rewrote is remapped by the disk: it is not kept.
  std::vector<DiskFault> kept;
  for (const DiskFault& f : faults_) {
    if (f.kind == DiskFault::kUncorrectable) continue;  // taken from the disks below
    if (f.kind != DiskFault::kMediumError) {
      kept.push_back(f);
      continue;
    }
    dev::DiskStore* store = Store(f.disk);
    if (!store) continue;
    // One fault may come back as several: if 100+8 was set and the store now holds 100+3 and
    // 104+4, both lie within it and both are kept, while sector 103 is dropped.
    for (const dev::MediumErrorRange& r : store->medium_errors())
      if (r.first >= f.first && r.first + r.count <= f.first + f.count) kept.push_back({f.disk, DiskFault::kMediumError, r.first, r.count});
  }
  // The sectors the drivers marked uncorrectable stay marked, as on a real disk.
  for (unsigned disk = 0; disk < disks_.size(); disk++)
    if (dev::DiskStore* store = Store(disk))
      for (const auto& [first, count] : store->uncorrectable()) kept.push_back({disk, DiskFault::kUncorrectable, first, count});
  faults_ = kept;
}

bool Session::Start(std::ostream& err) {
  RegisterPackages();
  std::string why;
  // Copied before the power-on changes anything, and once only: a restart in the same session
  // keeps the first copy, so an undo goes back to the state before the command.
  if (undo_ && kept_.empty() && !Keep(&why)) {
    err << "cannot keep a copy of " << dir_ << ": " << why << '\n';
    return false;
  }
  failures_.clear();
  previous_handler_ = kern::GetFailureHandler();
  // The messages are collected instead of going to the handler that was set before, which is
  // remembered for when the running server is stopped or cut.
  kern::SetFailureHandler([this](const std::string& message) { failures_.push_back(message); });
  applied_ = false;
  // The hook is set for the length of the start alone, because it holds a pointer to this session.
  g_power_on = [this](server::Server&) { ApplyAtPowerOn(); };
  const bool started = server_->Start(&why);
  g_power_on = nullptr;
  if (!started) {
    err << "the server did not start: " << why << '\n';
    return false;
  }
  if (raid_ && !CoreCameUp(*server_)) {
    err << "the RAID driver's core did not come up" << CoreNotUpReason(*server_) << '\n';
    return false;
  }
  // Built only after the server runs; the enumeration that follows fills the LUN list searched
  // below.
  host_ = std::make_unique<host::Host>(*server_);
  if (!host_->WaitForEnumeration()) {
    err << "the host side did not finish enumerating\n";
    return false;
  }
  for (const host::Lun& lun : host_->Luns()) {
    const server::ControllerDesc* c = server_->description().FindController(lun.adapter);
    // The adapter is recognised by both its driver and its configuration LUN; the first one found
    // serves all later management calls.
    if (c && c->driver == "norvix700" && lun.address.path == TV_PATH_CONFIG) {
      adapter_ = lun.adapter;
      break;
    }
  }
  // Without the RAID driver the session is ready here. client_ stays null, so commands that need
  // it ask NeedsRaid first.
  if (!raid_) return true;
  if (adapter_.empty()) {
    err << "the RAID driver presents no configuration device\n";
    return false;
  }
  client_ = std::make_unique<host::ManagementClient>(*host_, adapter_);
  return true;
}

// The faults are taken from the disks and saved before the server stops. The client is released
// before the host it was built on.
void Session::Stop() {
  if (!server_->running()) return;
  KeepMediumErrors();
  std::string why;
  SaveFaults(dir_, faults_, &why);
  client_.reset();
  host_.reset();
  server_->Stop();
  kern::SetFailureHandler(previous_handler_);
}

// Differs from Stop only in how the server ends. The faults are saved all the same, since a disk's
// defects outlast a loss of power.
void Session::PowerCut() {
  if (!server_->running()) return;
  KeepMediumErrors();
  std::string why;
  SaveFaults(dir_, faults_, &why);
  client_.reset();
  host_.reset();
  server_->PowerCut();
  kern::SetFailureHandler(previous_handler_);
}

// Stops early when no event is pending, since nothing further could happen in the time left.
// Without a host it does nothing.
void Session::RunFor(uint64_t micros) {
  if (host_) {
    const uint64_t until = server_->loop().Now() + micros;
    host_->RunUntil([&] { return server_->loop().Now() >= until || server_->loop().PendingCount() == 0; });
  }
}

void Session::Rescan() {
  host_->Rescan(adapter_);
  host_->WaitForEnumeration();
}

// An array sits at target handle + 1, so handle 3 is target 4, and 254 becomes 255, the last that
// fits the byte.
const host::Lun* Session::ArrayLun(uint32_t handle) const {
  if (!host_ || handle == 0 || handle > 254) return nullptr;
  return host_->FindLun(adapter_, {TV_PATH_ARRAYS, static_cast<uint8_t>(handle + 1), 0});
}

uint32_t Session::Write(const host::CommandBlock& block) {
  uint64_t generation = 0;
  // The generation sits at byte 8 of the block and is the key under which a refusal can be looked
  // up afterwards.
  memcpy(&generation, block.bytes.data() + 8, sizeof generation);
  // The driver keeps a status by generation only for writes it refused.
  if (client_->Write(block).ok()) return TV_STATUS_SUCCESS;
  const uint32_t status = client_->WriteStatus(generation);
  // The write has failed by now, so a lookup that says success has no refusal to report; it is
  // turned into a failure so the caller does not take it for done.
  return status == TV_STATUS_SUCCESS ? TV_STATUS_FAILED : status;
}

// Reads one sector to learn the packet's size, reads the whole if that was not enough, then checks
// each offset before using it. A malformed array record returns false with the image partly
// filled, so the caller must not use it then.
bool Session::ReadConfig(ConfigImage* image, std::string* why) {
  const std::vector<uint8_t> current(4, 0);  // generation 0: the current image
  host::Reply reply = client_->Read(TV_CMD_GET_CONFIG_INFO, current, 1);
  if (reply.data.size() < sizeof(TV_ConfigPacketHeader)) {
    *why = "the configuration read failed";
    return false;
  }
  TV_ConfigPacketHeader h;
  memcpy(&h, reply.data.data(), sizeof h);
  // The size is bounded before it sets the length of the next read, so a damaged header cannot ask
  // for more than 64 MiB.
  if (h.Magic != TV_PACKET_MAGIC || h.PacketSize < sizeof h || h.PacketSize > (64u << 20)) {
    *why = "the configuration image has no valid header";
    return false;
  }
  // Sectors are rounded up: a packet of 1300 bytes takes 3.
  if (!reply.ok()) reply = client_->Read(TV_CMD_GET_CONFIG_INFO, current, (h.PacketSize + 511) / 512);
  if (!reply.ok() || reply.data.size() < h.PacketSize) {
    *why = "the configuration read failed";
    return false;
  }
  const uint8_t* p = reply.data.data();
  const uint64_t size = h.PacketSize;
  // Compares with size - at, after at is known to be within the packet, so large offsets cannot
  // wrap round and pass.
  auto inside = [&](uint64_t at, uint64_t bytes) { return at <= size && bytes <= size - at; };
  if (!inside(h.HeaderSize, h.DiskRecordBytes) || !inside(h.LogicalRecordOffset, h.LogicalRecordBytes)) {
    *why = "the configuration image's records lie outside it";
    return false;
  }
  *image = ConfigImage{};
  image->generation = h.GenerationNumber;
  // One entry per disk of the description, in its order. A disk the driver does not report keeps
  // found false.
  image->disks.resize(disks_.size());
  for (unsigned n = 0; n < disks_.size(); n++) image->disks[n].number = n;
  for (uint64_t at = h.HeaderSize; at + TV_PHYSICAL_RECORD_FULL_BYTES <= h.HeaderSize + h.DiskRecordBytes;
       at += TV_PHYSICAL_RECORD_FULL_BYTES) {
    TV_PhysicalDeviceRecord r;
    memcpy(&r, p + at, sizeof r);
    const std::string serial = Trimmed(r.IdentityText + 40, 20);
    for (unsigned n = 0; n < disks_.size(); n++) {
      // Records are matched by serial. An entry is filled once, so two disks with equal serials
      // take two records in turn.
      if (disks_[n]->serial != serial || image->disks[n].found) continue;
      DiskInfo& d = image->disks[n];
      d.found = true;
      d.id = r.DeviceId, d.handle = r.DeviceHandle, d.sub_id = r.SubId;
      d.type = r.Type, d.state = r.State, d.marks = r.Marks;
      d.capacity = r.Capacity, d.largest_free = r.LargestFree;
      d.is4k = r.Is4K == 1;
      break;
    }
  }
  auto diskOf = [&](uint64_t id) {
    // Id 0 matches no disk, so an empty member slot gives -1 instead of some disk.
    for (const DiskInfo& d : image->disks)
      if (d.found && d.id == id && id) return static_cast<int>(d.number);
    return -1;
  };
  bool partnerNext = false;
  for (uint64_t at = h.LogicalRecordOffset; at + sizeof(TV_LogicalDeviceRecordHeader) <= h.LogicalRecordOffset + h.LogicalRecordBytes;) {
    TV_LogicalDeviceRecordHeader r;
    memcpy(&r, p + at, sizeof r);
    const uint64_t elements = uint64_t{r.SpanCount} * r.ElementsPerSpan;
    // The record must be at least as long as its header, which also makes sure the loop moves
    // forward. The elements and the keys behind them must lie inside the packet.
    if (r.Kind != TV_RECORD_KIND_LOGICAL || r.RecordSize < sizeof r || !inside(at, r.RecordSize) ||
        !inside(at + r.ElementOffset, elements * TV_ELEMENT_RECORD_BYTES) ||
        !inside(at + r.ElementOffset + elements * TV_ELEMENT_RECORD_BYTES,
                uint64_t{r.ParentCount + r.SpareCount} * TV_KEY_RECORD_BYTES)) {
      *why = "an array record of the configuration image is malformed";
      return false;
    }
    // A task's target layout follows its array's record; the array stands for both.
    const bool partner = partnerNext;
    partnerNext = r.PartnerFollows == 1;
    if (partner) {
      at += r.RecordSize;
      continue;
    }
    ArrayInfo a;
    a.handle = r.Key.DeviceHandle, a.sub_id = r.Key.SubId, a.id = r.Key.DeviceId;
    a.name = Trimmed(r.Text, sizeof r.Text);
    a.level = r.Level, a.state = r.State, a.spans = r.SpanCount, a.per_span = r.ElementsPerSpan;
    a.capacity = r.Capacity, a.sector = r.SectorSize ? r.SectorSize : 512;
    a.task = r.TaskKind, a.task_status = r.TaskStatus, a.transform_flags = r.TransformFlags;
    a.watermark = r.Watermark;
    for (uint64_t e = 0; e < elements; e++) {
      TV_ElementRecord x;
      memcpy(&x, p + at + r.ElementOffset + e * TV_ELEMENT_RECORD_BYTES, sizeof x);
      // A member whose disk is not found stays in the list with -1, so the array's full width can
      // still be seen; an unknown spare, below, is left out.
      a.members.push_back({diskOf(x.DeviceId), x.DeviceId, x.Flags});
    }
    // The spares' keys come after those of the parents, which are skipped at 16 bytes each.
    const uint64_t keys = at + r.ElementOffset + elements * TV_ELEMENT_RECORD_BYTES + uint64_t{r.ParentCount} * 16;
    for (uint32_t s = 0; s < r.SpareCount; s++) {
      TV_PackedDeviceKey k;
      memcpy(&k, p + keys + 16 * s, sizeof k);
      if (diskOf(k.DeviceId) >= 0) a.spares.push_back(diskOf(k.DeviceId));
    }
    image->arrays.push_back(a);
    at += r.RecordSize;
  }
  return true;
}

}  // namespace hostsim
