// hostsim array: creates, lists and deletes arrays and assigns spares through the management
// protocol on the RAID driver's configuration device, as a management application does.
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "session.h"
#include "tv/array_management.h"
#include "tv/config_store.h"
#include "tv/generic_io.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"
#include "tv/management.h"

namespace hostsim {
namespace {

// Byte offset at which a command's parameters begin. CreateBlock adds it to reach the name and the
// disk entries, and LargestSize uses it twice: to cut the header off the request and to find the
// size in the reply.
constexpr uint32_t kParameters = 32;
constexpr uint64_t kMiB = 1 << 20;
// Goes into the first parameter word, byte 32, of the TV_CMD_MANAGE_DEVICE block that Spare sends.
constexpr uint32_t kAssignGlobalSpare = 31908;

// An array's shape as the driver takes it: spans times per_span is the disk count. RAID10 over 6
// disks gives 3 spans of 2, with 3 disks' worth of data.
struct Layout {
  uint32_t level = 0, spans = 0, per_span = 0, data_disks = 0;
};

// The driver's form of a RAID level over n disks; false with a message.
bool LayoutOf(const std::string& level, size_t n, Layout* l, std::string* why) {
  // The layout is filled in before the disk count is checked, so its values mean something only
  // when the result is true.
  const uint32_t disks = static_cast<uint32_t>(n);
  // RAID0 has no level of its own here: it is the mirrored level with one disk per span, so 4
  // disks become 4 spans of 1. RAID1 is the reverse, 1 span of n disks.
  if (level == "0") {
    *l = {TV_LEVEL_MIRRORED, disks, 1, disks};
    if (n >= 2) return true;
    *why = "RAID0 needs at least 2 disks";
  } else if (level == "1") {
    *l = {TV_LEVEL_MIRRORED, 1, disks, 1};
    if (n >= 2) return true;
    *why = "RAID1 needs at least 2 disks";
  } else if (level == "5") {
    *l = {TV_LEVEL_STRIPED, 1, disks, disks - 1};
    if (n >= 3) return true;
    *why = "RAID5 needs at least 3 disks";
  } else if (level == "10") {
    *l = {TV_LEVEL_MIRRORED, disks / 2, 2, disks / 2};
    // The halving above drops a remainder, so 5 disks would give 2 spans of 2 and lose one; the
    // parity test refuses that.
    if (n >= 4 && n % 2 == 0) return true;
    *why = "RAID10 needs an even number of disks, at least 4";
  } else {
    *why = "unknown level '" + level + "' (0, 1, 5 or 10)";
  }
  return false;
}

// Appends to out, so numbers already in it count as duplicates too. On failure out can hold the
// numbers read before the bad one, and why says what was wrong.
bool ParseDiskList(const std::string& text, size_t disks, std::vector<unsigned>* out, std::string* why) {
  std::stringstream in(text);
  std::string word;
  // Empty text gives no words and ends as "no disks listed"; a trailing comma adds no word, so
  // "0,1," reads as disks 0 and 1.
  while (std::getline(in, word, ',')) {
    uint64_t n = 0;
    if (!ParseNumber(word, &n)) {
      *why = "bad disk number '" + word + "'";
      return false;
    }
    // The range is checked on the 64-bit value, before the cast to unsigned below could turn a
    // huge number into a small valid one.
    if (n >= disks) {
      *why = "no disk " + word + " (the server has disks 0 to " + std::to_string(disks - 1) + ")";
      return false;
    }
    if (std::find(out->begin(), out->end(), n) != out->end()) {
      *why = "disk " + word + " is listed twice";
      return false;
    }
    out->push_back(static_cast<unsigned>(n));
  }
  if (out->empty()) *why = "no disks listed";
  return !out->empty();
}

// Writes one disk entry: id at 0, handle at 8, sub id at 10. Entries are spaced 16 bytes apart, so
// callers reserve 16 bytes for each although only the first 12 are set here.
void Entry(host::CommandBlock& b, size_t at, const DiskInfo& d) {
  b.U64(at, d.id).U16(at + 8, d.handle).U16(at + 10, d.sub_id);
}

// Who uses a disk besides free space: an array's member or spare, or the global spares.
std::string UserOf(const ConfigImage& image, unsigned disk) {
  // The returned text ends the "is in use" message in Usable, and an empty string means the disk
  // is free. Element flags are not looked at, so a disk that a failed member still names counts as
  // in use.
  if (image.disks[disk].marks & TV_PHYS_MARK_GLOBAL_SPARE) return "it is a global spare";
  for (const ArrayInfo& a : image.arrays) {
    // Legacy entries do not claim their disks, so a disk that only such an entry names can still
    // be taken.
    if (a.level == TV_LEVEL_LEGACY) continue;
    for (const MemberInfo& m : a.members)
      if (m.disk == static_cast<int>(disk)) return "it is a member of array " + std::to_string(a.handle);
    for (int s : a.spares)
      if (s == static_cast<int>(disk)) return "it is a spare of array " + std::to_string(a.handle);
  }
  return "";
}

// A disk the RAID driver can take into an array: reported, online, not removed or failed.
bool Usable(Session& s, const ConfigImage& image, unsigned disk, std::string* why) {
  // The session's own faults come first so that the message can say "removed" or "failed" instead
  // of the general "missing or offline". The disk number must already be in range, because it
  // indexes image.disks below; ParseDiskList has checked it against the server's disks.
  for (const DiskFault& f : s.faults())
    if (f.disk == disk && (f.kind == DiskFault::kRemoved || f.kind == DiskFault::kFailed)) {
      *why = "disk " + std::to_string(disk) + " is " + (f.kind == DiskFault::kRemoved ? "removed" : "failed");
      return false;
    }
  const DiskInfo& d = image.disks[disk];
  if (!d.found || d.state != TV_PHYS_ONLINE) {
    *why = "disk " + std::to_string(disk) + " is missing or offline for the RAID driver";
    return false;
  }
  const std::string user = UserOf(image, disk);
  if (!user.empty()) {
    *why = "disk " + std::to_string(disk) + " is in use: " + user;
    return false;
  }
  return true;
}

// Makes the listed disks members the driver can place arrays on (write 4); a disk that is one
// already is left alone. False with a message.
bool Initialise(Session& s, ConfigImage* image, const std::vector<unsigned>& disks, std::string* why) {
  std::vector<unsigned> blank;
  for (unsigned n : disks)
    if (image->disks[n].type != TV_PHYS_MEMBER) blank.push_back(n);
  // With nothing to initialise, no command is sent and the caller's image stays as it was read.
  if (blank.empty()) return true;
  // 44 bytes come before the entries: for 3 blank disks the block is 92 bytes, with entries at 44,
  // 60 and 76 and the count at 36.
  host::CommandBlock b(TV_CMD_INITIALIZE_DEVICE_LIST, image->generation, 44 + 16 * blank.size());
  b.U32(36, static_cast<uint32_t>(blank.size())).U32(40, 0);
  for (size_t i = 0; i < blank.size(); i++) Entry(b, 44 + 16 * i, image->disks[blank[i]]);
  const uint32_t status = s.Write(b);
  if (status != TV_STATUS_SUCCESS) {
    *why = "initialising the disks failed: " + StatusText(status);
    return false;
  }
  // Refreshes the caller's image after the write, because the next command takes its generation
  // and its disk entries from it.
  return s.ReadConfig(image, why);
}

// What Create gathers from the options. A size_mib of 0 means as large as possible and is replaced
// by LargestSize's answer before the create command is sent.
struct CreateRequest {
  Layout layout;
  std::vector<unsigned> disks;
  uint64_t size_mib = 0;
  uint32_t policy = 0;
  std::string name;
};

// Builds the block for both the size query and the real create, so the driver judges the same
// request twice. With 3 disks it is 232 bytes, the entries at 184, 200 and 216.
host::CommandBlock CreateBlock(const CreateRequest& r, const ConfigImage& image, uint32_t flags) {
  host::CommandBlock b(TV_CMD_CREATE_DEVICE, image.generation, kParameters + 152 + 16 * r.disks.size());
  b.U32(32, r.layout.level).U32(36, static_cast<uint32_t>(r.disks.size())).U32(40, 0).U32(44, r.policy);
  b.U32(48, flags).U64(52, r.size_mib).U64(60, 0).U32(68, r.layout.spans).U32(72, r.layout.per_span);
  // The copy has no bound of its own: it relies on Create's limit of 31 characters, which keeps
  // the name, starting at byte 88, well short of the entries at 184.
  std::copy(r.name.begin(), r.name.end(), b.bytes.begin() + kParameters + 56);
  for (size_t i = 0; i < r.disks.size(); i++) Entry(b, kParameters + 152 + 16 * i, image.disks[r.disks[i]]);
  return b;
}

// Read 4109: the largest array the request could make, in MiB (0 when refused).
uint64_t LargestSize(Session& s, const CreateRequest& r, const ConfigImage& image, uint32_t* status) {
  // The read passes its parameters separately, so the block is built only to be stripped of its
  // first 32 bytes.
  const host::CommandBlock block = CreateBlock(r, image, 0);
  const std::vector<uint8_t> parameters(block.bytes.begin() + kParameters, block.bytes.end());
  // Room for 1024 bytes plus 16 per disk, rounded up to whole 512-byte sectors: 3 disks need 1072
  // bytes, so 3 sectors.
  const uint32_t sectors = static_cast<uint32_t>((1024 + 16 * r.disks.size() + 511) / 512);
  host::Reply reply = s.client().Read(TV_CMD_CONFIG_READ_CREATE, parameters, sectors);
  // The size takes 8 bytes at parameter offset 20, hence the minimum of 28; a shorter reply is
  // handled like a failed read.
  if (!reply.ok() || reply.data.size() < kParameters + 28) {
    *status = s.client().WriteStatus(0);
    return 0;
  }
  uint64_t size = 0;
  // The size sits at byte 52, which is not a multiple of 8, so it is copied out instead of being
  // read through a cast pointer.
  memcpy(&size, reply.data.data() + kParameters + 20, sizeof size);
  *status = TV_STATUS_SUCCESS;
  return size;
}

// Works in stages: options are checked in full before the server is started, disks are checked
// before one is written to, and success is reported only after the new array is found in a fresh
// read of the configuration.
int Create(Session& s, const Args& args, std::ostream& out, std::ostream& err) {
  std::vector<std::pair<std::string, std::string>> options;
  std::string why;
  if (!ParseOptions(args, 2, {"--level", "--disks", "--size", "--strip", "--name", "--cache"}, &options, &why)) {
    err << "hostsim array create: " << why << '\n';
    return kExitBadInput;
  }
  CreateRequest r;
  std::string level;
  uint64_t size = 0;
  r.policy = TV_POLICY_DISK_CACHE_DEFAULT | TV_CACHE_READ | TV_CACHE_WRITE_BACK;
  bool ok = true;
  // Stops at the first bad option, so why still holds the message for that one.
  for (const auto& [flag, value] : options) {
    if (flag == "--level") level = value;
    if (flag == "--disks") ok = ok && ParseDiskList(value, s.disks().size(), &r.disks, &why);
    // An explicit size of 0 is refused here because 0 later stands for "no size given".
    if (flag == "--size" && !(server::ParseSize(value, &size) && size > 0)) {
      why = "bad size '" + value + "'";
      ok = false;
    }
    // 64 is the one strip size accepted, so the value is checked and then dropped; the create
    // block does not carry it.
    if (flag == "--strip" && value != "64") {
      why = "the driver lays arrays out in 64 KiB strips only (--strip 64)";
      ok = false;
    }
    if (flag == "--name") {
      r.name = value;
      // Bytes above 0x7E are refused whether char is signed or not: as negative values they fall
      // below 0x20.
      if (r.name.size() > 31 || std::any_of(r.name.begin(), r.name.end(), [](char c) { return c < 0x20 || c > 0x7E; })) {
        why = "an array name is up to 31 printable characters";
        ok = false;
      }
    }
    if (flag == "--cache") {
      if (value == "write-through") {
        r.policy = TV_POLICY_DISK_CACHE_DEFAULT | TV_CACHE_READ;
      } else if (value != "write-back") {
        why = "the cache is write-back or write-through";
        ok = false;
      }
    }
    if (!ok) break;
  }
  if (ok && level.empty()) why = "--level is needed", ok = false;
  if (ok && r.disks.empty()) why = "--disks is needed", ok = false;
  if (ok) ok = LayoutOf(level, r.disks.size(), &r.layout, &why);
  if (!ok) {
    err << "hostsim array create: " << why << '\n';
    return kExitBadInput;
  }
  // Rounds up to whole MiB, so 1.5 MiB becomes 2 and a single byte becomes 1, while 0 stays 0 and
  // asks for the largest size.
  r.size_mib = (size + kMiB - 1) / kMiB;

  if (!s.EnsureStarted(err)) return kExitFailed;
  ConfigImage image;
  if (!s.ReadConfig(&image, &why)) {
    err << "hostsim array create: " << why << '\n';
    return kExitFailed;
  }
  // Every disk is checked before Initialise writes to the first, so one unusable disk in the list
  // leaves the others unchanged.
  for (unsigned n : r.disks) {
    if (!Usable(s, image, n, &why)) {
      err << "hostsim array create: " << why << '\n';
      return kExitBadInput;
    }
  }
  if (!Initialise(s, &image, r.disks, &why)) {
    err << "hostsim array create: " << why << '\n';
    return kExitFailed;
  }
  uint32_t status = TV_STATUS_SUCCESS;
  if (!r.size_mib) {
    r.size_mib = LargestSize(s, r, image, &status);
    // A successful answer of 0 MiB is turned into a no-space refusal, which keeps a create with
    // size 0 from being sent.
    if (status == TV_STATUS_SUCCESS && !r.size_mib) status = TV_STATUS_NO_SPACE;
  }
  if (status == TV_STATUS_SUCCESS) status = s.Write(CreateBlock(r, image, 0));
  if (status != TV_STATUS_SUCCESS) {
    err << "hostsim array create: the driver refused: " << StatusText(status) << '\n';
    return kExitBadInput;
  }
  s.Rescan();  // the host sees the new array (or a handle's new array) at once
  ConfigImage after;
  // Points into after, so it is valid only while that image lives. The new array is the one whose
  // handle was absent from the earlier image or had another id there, which also catches a reused
  // handle.
  const ArrayInfo* made = nullptr;
  if (s.ReadConfig(&after, &why))
    for (const ArrayInfo& a : after.arrays)
      if (a.level != TV_LEVEL_LEGACY && (!image.Array(a.handle) || image.Array(a.handle)->id != a.id)) made = &a;
  if (!made) {
    err << "hostsim array create: the driver answered success but shows no new array\n";
    return kExitFailed;
  }
  s.NoteArrays(after);
  out << "created array " << made->handle << " (id " << IdText(made->id) << "): " << made->LevelName() << ' ' << HumanBytes(made->capacity * made->sector)
      << (made->TaskName().empty() ? "" : ", " + made->TaskName() + " task running") << '\n';
  return kExitOk;
}

void PrintArrays(const ConfigImage& image, std::ostream& out) {
  bool any = false;
  for (const ArrayInfo& a : image.arrays) {
    any = true;
    out << "array " << a.handle << " (id " << IdText(a.id) << ")" << (a.name.empty() ? "" : " \"" + a.name + "\"") << ": "
        << a.LevelName() << ", "
        << HumanBytes(a.capacity * a.sector) << ", " << a.StateName();
    if (!a.TaskName().empty()) {
      char pct[16];
      // Progress is a fraction, so 0.42 prints as 42%.
      snprintf(pct, sizeof pct, "%.0f%%", 100 * a.Progress());
      out << ", " << a.TaskName() << " " << pct;
    }
    out << '\n' << "  members:";
    for (const MemberInfo& m : a.members) {
      out << ' ' << (m.disk >= 0 ? "disk " + std::to_string(m.disk) : std::string("(none)"));
      // The mask covers more than one way to be missing: the offline bit picks "offline", and the
      // rest show as "failed". Rebuilding is considered only for a member that is not missing.
      if (m.flags & TV_ELEMENT_MISSING_MASK) {
        out << (m.flags & TV_ELEMENT_OFFLINE ? " offline" : " failed");
      } else if (a.task == TV_TASK_RESTORE && m.flags & TV_ELEMENT_TASK_MARKS) {
        out << " rebuilding";
      } else {
        out << " online";
      }
      if (&m != &a.members.back()) out << ',';
    }
    out << '\n';
    if (!a.spares.empty()) {
      out << "  spares:";
      for (int sp : a.spares) out << " disk " << sp;
      out << '\n';
    }
  }
  if (!any) out << "no arrays\n";
  for (const DiskInfo& d : image.disks)
    if (d.found && (d.marks & TV_PHYS_MARK_GLOBAL_SPARE)) out << "global spare: disk " << d.number << '\n';
  // Disks the driver reports that hold nothing of an array: a re-inserted disk shows here, and
  // what it can be used for.
  for (const DiskInfo& d : image.disks) {
    if (!d.found || (d.marks & TV_PHYS_MARK_GLOBAL_SPARE)) continue;
    bool held = false;
    const ArrayInfo* left = nullptr;  // an array whose failed element still names the disk
    // Unlike UserOf, this counts legacy arrays as well, so a disk held by one is not listed as
    // free below.
    for (const ArrayInfo& a : image.arrays) {
      for (const MemberInfo& m : a.members)
        if (m.disk == static_cast<int>(d.number)) {
          if (m.flags & TV_ELEMENT_MISSING_MASK)
            left = &a;
          else
            held = true;
        }
      for (int sp : a.spares) held = held || sp == static_cast<int>(d.number);
    }
    // A working place in one array outweighs a failed element in another, so left matters only for
    // a disk that nothing holds.
    if (held) continue;
    out << "disk " << d.number << ": ";
    if (left)
      out << "outdated: its place in array " << left->handle << " failed";
    else if (d.type == TV_PHYS_MEMBER)
      out << "free, in no array";
    else if (d.type == TV_PHYS_LEGACY)
      out << "foreign partitions";
    else
      out << "no RAID metadata (made a member when an array or spare takes it)";
    if (d.state != TV_PHYS_ONLINE) out << ", offline";
    out << '\n';
  }
}

int List(Session& s, std::ostream& out, std::ostream& err) {
  if (!s.EnsureStarted(err)) return kExitFailed;
  ConfigImage image;
  std::string why;
  if (!s.ReadConfig(&image, &why)) {
    err << "hostsim array list: " << why << '\n';
    return kExitFailed;
  }
  PrintArrays(image, out);
  s.NoteArrays(image);
  return kExitOk;
}

int Delete(Session& s, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 3) {
    err << "hostsim array delete: give the handle, id or name of one array\n";
    return kExitBadInput;
  }
  if (!s.EnsureStarted(err)) return kExitFailed;
  ConfigImage image;
  std::string why;
  if (!s.ReadConfig(&image, &why)) {
    err << "hostsim array delete: " << why << '\n';
    return kExitFailed;
  }
  const ArrayInfo* a = s.FindArray(image, args[2], &why);
  if (!a) {
    err << "hostsim array delete: " << why << '\n';
    return kExitBadInput;
  }
  const uint32_t handle = a->handle;
  // 40 bytes and a single 16-byte entry with the fields laid out as in Entry: id, handle, sub id.
  host::CommandBlock b(TV_CMD_DELETE_DEVICE, image.generation, 40 + 16);
  b.U32(36, 1).U64(40, a->id).U16(48, a->handle).U16(50, a->sub_id);
  const uint32_t status = s.Write(b);
  if (status != TV_STATUS_SUCCESS) {
    err << "hostsim array delete: the driver refused: " << StatusText(status) << '\n';
    // A command the driver does not know is a failure of the tool's run, while other refusals are
    // put down to the request.
    return status == TV_STATUS_UNKNOWN_WRITE_COMMAND ? kExitFailed : kExitBadInput;
  }
  ConfigImage after;
  // The driver's success is not taken on its word: the configuration is read again and the handle
  // must be gone from it.
  if (!s.ReadConfig(&after, &why) || after.Array(a->handle)) {
    err << "hostsim array delete: the driver answered success but array " << a->handle << " is still there\n";
    return kExitFailed;
  }
  s.Rescan();
  s.NoteArrays(after);
  out << "deleted array " << handle << '\n';
  return kExitOk;
}

int Spare(Session& s, const Args& args, std::ostream& out, std::ostream& err) {
  std::vector<unsigned> disks;
  std::string why;
  // The argument count is tested first because args[2] exists only when it is 3. A list such as
  // "2,3" parses without a message, so why stays empty and the general text is printed.
  if (args.size() != 3 || !ParseDiskList(args[2], s.disks().size(), &disks, &why) || disks.size() != 1) {
    err << "hostsim array spare: " << (why.empty() ? "give one disk number" : why) << '\n';
    return kExitBadInput;
  }
  if (!s.EnsureStarted(err)) return kExitFailed;
  ConfigImage image;
  if (!s.ReadConfig(&image, &why) || !Usable(s, image, disks[0], &why)) {
    err << "hostsim array spare: " << why << '\n';
    return kExitBadInput;
  }
  // A disk that is not yet a member is made one first, and the refreshed image supplies the entry
  // and generation for the command below.
  if (!Initialise(s, &image, disks, &why)) {
    err << "hostsim array spare: " << why << '\n';
    return kExitFailed;
  }
  host::CommandBlock b(TV_CMD_MANAGE_DEVICE, image.generation, kParameters + 60 + 16);
  b.U32(32, kAssignGlobalSpare).U32(52, 1);
  Entry(b, kParameters + 60, image.disks[disks[0]]);
  const uint32_t status = s.Write(b);
  if (status != TV_STATUS_SUCCESS) {
    err << "hostsim array spare: the driver refused: " << StatusText(status) << '\n';
    return status == TV_STATUS_UNKNOWN_WRITE_COMMAND ? kExitFailed : kExitBadInput;
  }
  out << "disk " << disks[0] << " is a global spare\n";
  return kExitOk;
}

}  // namespace

// Reads args[1] without a check, so a caller must pass at least two arguments, as Array makes sure
// before it opens a session.
int RunArray(Session& s, const Args& args, std::ostream& out, std::ostream& err) {
  if (!s.NeedsRaid("array", err)) return kExitBadInput;
  const std::string& verb = args[1];
  if (verb == "create") return Create(s, args, out, err);
  if (verb == "list" && args.size() == 2) return List(s, out, err);
  if (verb == "delete") return Delete(s, args, out, err);
  if (verb == "spare") return Spare(s, args, out, err);
  err << "hostsim array: unknown request '" << verb << "'\n";
  return Usage(err);
}

int Array(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) return Usage(err);
  return RunCommand("array", args, err, [&](Session& s) { return RunArray(s, args, out, err); });
}

}  // namespace hostsim
