// torture: seeded random runs of the whole stack. A seed makes a server (SATA and NVMe disks of 512-
// and 4096-byte sectors, member write caches on or off, persistent memory kept or lost at a power
// cut), arrays made through the management protocol as a management application makes them, and a
// list of steps: host writes, reads and flushes, orderly restarts and power cuts, disk faults (failure,
// removal and insertion, medium errors, hung commands, a SMART trip) that keep every redundant array
// within its tolerance, management work (create, delete, spares, check, copy, transform) and silent
// corruption of a member followed at once by a check of its array. Every host block
// carries a stamp (array, LBA, generation); the rig's own model of what each block may hold is
// checked against every block the arrays hold after every step, and the configuration the driver
// reports against the arrays the rig made; so is the configuration on the members' media, decoded
// from their images (every member's commit record and the packet it names check out, the members
// of the newest commit hold the same records); once tasks have ended and the caches are written back,
// every RAID5 row's members XOR to zero and mirror copies are equal on the member images.
//
//   torture --seed N [--steps K] [--keep i,j,..] [--shrink] [-v]   one run (replayed exactly)
//   torture --seeds A-B [--steps K]                                 a range of seeds
//   torture --minutes M [--seed N]                                  seeds from N until time is up
//   torture --list FILE [--part I/N]                                "seed [steps] [nvme-removal]" lines (every Nth from the Ith)
//   -v logs each step, each write and each array's state; --watch LBA logs every read of that block
//   --nvme-removal: a fault step may also pull an NVMe drive off the PCI bus (a surprise removal)
//   and a later one put it back (a new function offered to the driver); the choice comes from a
//   stream of its own, so the runs without the option stay as they were
//
// Each run is made in a child process, so a crash, a sanitizer's abort or a run that stops moving is
// that seed's failure and the next seed runs. Exits 0 only when every run held. A failure prints the
// seed, its step list and the first broken invariant; --shrink drops steps while the run still fails and prints the shortest list found.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <execinfo.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/management_client.h"
#include "devices/ahci_hba.h"
#include "devices/pci.h"
#include "io_fixture.h"
#include "kernel/loop.h"
#include "server/server.h"
#include "storport/port.h"
#include "tv/array_management.h"
#include "tv/config_packet.h"
#include "tv/generic_io.h"
#include "tv/ioc.h"
#include "tv/logical_device.h"
#include "tv/management.h"
#include "tv/tasks.h"

namespace {

using Rng = std::mt19937_64;
constexpr uint64_t kStampMagic = 0x4B434F4C42545254ull;  // the first word of every stamped block
constexpr uint64_t kMiB = 1 << 20;
constexpr kern::Micros kSecond = 1'000'000;
constexpr kern::Micros kStepBound = 1800 * kSecond;  // virtual time one step may take
constexpr uint64_t kAny = ~0ull;  // a block a check may have kept in any form

uint64_t Pick(Rng& r, uint64_t n) { return n ? r() % n : 0; }
bool Chance(Rng& r, unsigned percent) { return Pick(r, 100) < percent; }

// ---- The stamp ------------------------------------------------------------------------------------

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void Stamp(uint8_t* block, uint32_t bytes, uint64_t incarnation, uint64_t lba, uint64_t generation) {
  uint64_t* w = reinterpret_cast<uint64_t*>(block);
  w[0] = kStampMagic, w[1] = incarnation, w[2] = lba, w[3] = generation;
  for (uint32_t i = 4; i < bytes / 8; i++) w[i] = Mix(generation * 0x10001 + lba * 31 + i);
}

// The blocks [from, to) of an array may hold stamps of the array numbered `incarnation`.
struct StampRange {
  uint64_t incarnation, from, to;
};

// What a block read back holds: 0 for anything that is not a whole stamp of this array or of one
// copied onto it (data of an earlier array, zeros), the generation of a whole stamp; a broken or
// misplaced stamp is an error. Generations are unique within a run, whatever array they went to.
bool ReadStamp(const uint8_t* block, uint32_t bytes, const std::vector<StampRange>& stamps, uint64_t lba,
               uint64_t* generation, std::string* why) {
  const uint64_t* w = reinterpret_cast<const uint64_t*>(block);
  *generation = 0;
  if (w[0] != kStampMagic) return true;
  if (std::none_of(stamps.begin(), stamps.end(),
                   [&](const StampRange& r) { return r.incarnation == w[1] && r.from <= lba && lba < r.to; }))
    return true;
  if (w[2] != lba) {
    *why = "holds the stamp of LBA " + std::to_string(w[2]) + " generation " + std::to_string(w[3]);
    return false;
  }
  for (uint32_t i = 4; i < bytes / 8; i++)
    if (w[i] != Mix(w[3] * 0x10001 + lba * 31 + i)) {
      *why = "holds a torn block of generation " + std::to_string(w[3]) + " (word " + std::to_string(i) + ")";
      return false;
    }
  *generation = w[3];
  return true;
}

// ---- The model ------------------------------------------------------------------------------------

// What one block may hold: `now` the generations a read may return (0: never written by the host),
// `durable` what a power cut may fall back to, `since` what was written after the last flush.
// `apart`: on a mirror, what a power cut left the block's copies free to hold apart (a write it
// split between them) until a Create, Check or Check Bitmap passes it; reads come from the first
// copy meanwhile, so once that copy is out, the others' may show.
struct Cell {
  std::vector<uint64_t> now{0}, durable{0}, since, apart;
};

void Add(std::vector<uint64_t>& set, uint64_t g) {
  if (std::find(set.begin(), set.end(), g) == set.end()) set.push_back(g);
}

// A failed host request's answer, for the failure message.
std::string Answer(const host::Result& res) {
  return "SRB status " + std::to_string(res.srb_status) + ", SCSI status " + std::to_string(res.scsi_status) + ", sense " +
         std::to_string(res.sense_key()) + "/" + std::to_string(res.asc());
}

std::string Join(const std::vector<uint64_t>& set) {
  std::string s;
  for (uint64_t g : set) {
    if (!s.empty()) s += ',';
    s += std::to_string(g);
  }
  return s;
}

struct Layout {
  const char* name;
  uint32_t level, spans, perSpan;
};

// Every level the management protocol offers that n disks can hold, at its widest.
std::vector<Layout> LayoutsOver(uint32_t n) {
  std::vector<Layout> layouts;
  if (n >= 2) layouts.push_back({"RAID0", TV_LEVEL_MIRRORED, n, 1});
  if (n >= 2) layouts.push_back({"RAID1", TV_LEVEL_MIRRORED, 1, 2});
  if (n >= 2) layouts.push_back({"volume", TV_LEVEL_VOLUME, n, 1});
  if (n >= 3) layouts.push_back({"RAID5", TV_LEVEL_STRIPED, 1, n});
  if (n >= 4) layouts.push_back({"RAID10", TV_LEVEL_MIRRORED, n / 2, 2});
  if (n >= 6) layouts.push_back({"RAID50", TV_LEVEL_STRIPED, 2, n / 2});
  return layouts;
}

// An array the rig made: what the driver reported of it and the rig's model of its blocks.
struct ArrayModel {
  uint64_t incarnation = 0;  // the rig's number of the array, unique within a run
  uint64_t id = 0;           // the driver's
  uint16_t handle = 0, subId = 0;
  Layout layout{};
  uint32_t sector = 512;
  uint64_t sectors = 0;
  bool writeBack = false;
  std::vector<uint32_t> drives;  // rig drive numbers, span by span, as made
  std::map<uint64_t, Cell> cells;
  // Whose stamps it may hold where: its own; after a copy onto it, below the source's size, the
  // source's only (what the source held of earlier arrays, its own old blocks among them, is not
  // its data) and a new incarnation of its own for the writes that follow; after a transform that
  // grew it, likewise its stamps so far below its old size only.
  std::vector<StampRange> stamps;
  bool lost = false;  // a member of an array without redundancy failed: its data is gone
  // A parity array a power cut stopped: its bitmap may mark any of its rows (see MayBeUnreadable).
  bool marked = false;
  // A power cut stopped it once: marks a task kept over that cut (a transform's, a Check Bitmap's)
  // may outlive orderly stops, and a later start takes them for the cut's.
  bool cut = false;
  // A mirror's first copy of each span, as last seen: the copy its reads come from while a cut's
  // copies stand apart (see Cell::apart); 0 where none was seen.
  std::vector<uint32_t> firstCopies;
  // A copy target while its copy runs: the id of its source. The host leaves it alone meanwhile;
  // the source's writes reach it too.
  uint64_t copyOf = 0;
  // A transform asked and not yet seen ended: the layout and disks asked for.
  bool transforming = false;
  Layout next{};
  std::vector<uint32_t> nextDrives;
  bool Mirrors() const { return layout.level == TV_LEVEL_MIRRORED && layout.perSpan >= 2; }
  uint32_t Redundancy() const {
    return layout.perSpan >= (layout.level == TV_LEVEL_STRIPED ? 3u : 2u) && layout.level != TV_LEVEL_VOLUME ? 1 : 0;
  }
  uint32_t Unit() const { return 65536 / sector; }
};

// ---- The configuration as the management application reads it -------------------------------------

struct DiskInfo {
  uint64_t id = 0;
  uint16_t handle = 0, subId = 0;
  uint32_t type = 0, state = 0;
  bool found = false;
};

struct ArrayInfo {
  uint64_t id = 0;
  uint16_t handle = 0, subId = 0;
  uint32_t level = 0, state = 0, spans = 0, perSpan = 0, task = 0;
  uint64_t capacity = 0, copySource = 0, copyTarget = 0;
  uint64_t watermark = 0;  // how far a task has come
  uint32_t taskStatus = 0, taskFlags = 0;
  std::vector<TV_ElementRecord> elements;
  std::vector<TV_ElementRecord> partner;  // the elements of a task's target layout
};

struct ConfigImage {
  uint64_t generation = 0;
  std::vector<DiskInfo> disks;  // by rig drive number - 1
  std::vector<ArrayInfo> arrays;
  const ArrayInfo* Find(uint64_t id) const {
    for (const ArrayInfo& a : arrays)
      if (a.id == id) return &a;
    return nullptr;
  }
};

std::string Trimmed(const char* text, size_t n) {
  std::string s(text, strnlen(text, n));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// ---- The configuration on the members' media ---------------------------------------------------------
// Decoded from the member images with the on-disk layouts alone (none of the drivers' code): the
// anchor, the commit record after it and the packet the commit names.

// The metadata checksum: per 64-bit word, two 16-bit lanes swapped (chosen by the word's and the
// sum's low bits, or by the word's index when they agree), then XORed in; the word count is 16 bits.
uint64_t MetaSum(const uint8_t* p, size_t bytes) {
  uint64_t sum = 0;
  const uint16_t words = static_cast<uint16_t>(bytes / 8);
  for (uint32_t i = 0; i < words; i++) {
    uint64_t w;
    memcpy(&w, p + 8 * size_t{i}, 8);
    unsigned j = w & 3, k = sum & 3;
    if (j == k) j = i & 3, k = (i + 1) & 3;
    const uint64_t a = (w >> (16 * j)) & 0xFFFF, b = (w >> (16 * k)) & 0xFFFF;
    w &= ~((0xFFFFull << (16 * j)) | (0xFFFFull << (16 * k)));
    sum ^= w | a << (16 * k) | b << (16 * j);
  }
  return sum;
}

template <class T>
T Field(const std::vector<uint8_t>& b, size_t at) {
  T v{};
  if (at + sizeof v <= b.size()) memcpy(&v, b.data() + at, sizeof v);
  return v;
}

struct MediaArray {
  uint64_t id = 0;
  uint32_t level = 0, spans = 0, perSpan = 0;
};

struct MediaConfig {
  uint64_t generation = 0;  // of the commit
  std::vector<uint8_t> records;  // the packet's disk and array records as written
  std::vector<MediaArray> arrays;  // the arrays of the packet (a partner that follows its array left out)
};

// A member's configuration as its media hold it; "" when it decodes, else what is wrong.
std::string DecodeMedia(dev::DiskStore& disk, uint32_t sector, MediaConfig* out) {
  const uint64_t anchorLba = sector == 4096 ? 2560 : 20480;
  const uint64_t ringStart = sector == 4096 ? 2816 : 0x5800, ringEnd = sector == 4096 ? 3072 : 0x6000;
  std::vector<uint8_t> anchor(sector), commit(sector);
  disk.Peek(anchorLba, 1, anchor.data());
  disk.Peek(anchorLba + 1, 1, commit.data());
  if (Field<uint64_t>(anchor, 8) != 0x6E6F766173736554ull || Field<uint32_t>(anchor, 44) != 0x30000)
    return "its anchor is not a member's";
  if (Field<uint64_t>(anchor, 0) != MetaSum(anchor.data() + 8, 504)) return "its anchor's checksum is wrong";
  if (Field<uint64_t>(commit, 0) != MetaSum(commit.data() + 8, 504)) return "its commit record's checksum is wrong";
  const uint32_t at = Field<uint32_t>(commit, 8), bytes = Field<uint32_t>(commit, 12);
  if (!bytes || bytes >= 0x100000 || bytes % sector || at < ringStart || at + bytes / sector > ringEnd)
    return "its commit record names no packet in the ring (" + std::to_string(at) + "+" + std::to_string(bytes) + ")";
  std::vector<uint8_t> packet(bytes);
  disk.Peek(at, bytes / sector, packet.data());
  if (Field<uint64_t>(packet, 12) != 0xE1E10000ull || Field<uint32_t>(packet, 24) != bytes)
    return "the committed packet at " + std::to_string(at) + " has no header of its size";
  const uint64_t sum = MetaSum(packet.data() + 12, bytes - 12);
  if (Field<uint64_t>(packet, 0) != sum || Field<uint64_t>(commit, 16) != sum)
    return "the committed packet at " + std::to_string(at) + " does not checksum to what its commit took";
  out->generation = Field<uint64_t>(commit, 24);
  if (Field<uint64_t>(packet, 52) >= out->generation) return "the packet is not older than its commit";
  const uint32_t header = Field<uint32_t>(packet, 36), diskBytes = Field<uint32_t>(packet, 40);
  const uint32_t logical = Field<uint32_t>(packet, 44), logicalBytes = Field<uint32_t>(packet, 48);
  if (header != 512 || logical != header + diskBytes || diskBytes % 128 || logical + uint64_t{logicalBytes} > bytes)
    return "the packet's record areas do not fit it";
  for (uint32_t r = header; r < logical; r += 128)
    if (Field<uint32_t>(packet, r) != 9660) return "a disk record of the packet has kind " + std::to_string(Field<uint32_t>(packet, r));
  bool partner = false;
  for (uint32_t r = logical; r < logical + logicalBytes;) {
    const uint32_t spans = Field<uint32_t>(packet, r + 108), per = Field<uint32_t>(packet, r + 112);
    const uint32_t parents = Field<uint32_t>(packet, r + 116), spares = Field<uint32_t>(packet, r + 140);
    const uint32_t size = Field<uint32_t>(packet, r + 144), elements = Field<uint32_t>(packet, r + 4);
    if (Field<uint32_t>(packet, r) != 9661 || !spans || spans > 256 || !per || per > 64 || !parents || parents > 16 ||
        spares > 256 || size != 512 + 64 * spans * per + 16 * (parents + spares) || elements < 512 ||
        elements + 64ull * spans * per > size || r + uint64_t{size} > logical + uint64_t{logicalBytes})
      return "an array record of the packet at offset " + std::to_string(r) + " is malformed";
    if (!partner) {
      MediaArray a;
      a.id = Field<uint64_t>(packet, r + 44), a.level = Field<uint32_t>(packet, r + 12), a.spans = spans, a.perSpan = per;
      out->arrays.push_back(a);
    }
    partner = Field<uint32_t>(packet, r + 136) == 1;
    r += size;
  }
  out->records.assign(packet.begin() + header, packet.begin() + logical + logicalBytes);
  return "";
}

// ---- Setup of a seed -------------------------------------------------------------------------------

struct Setup {
  iotest::RigOptions options;
  std::vector<std::string> serials;  // by rig drive number - 1
  bool cachesOn = false;
  bool keepMemory = true;  // a power cut keeps the persistent memory
  std::string Describe() const {
    std::ostringstream o;
    o << options.disks << " SATA of " << options.sectorSize << " bytes";
    for (const iotest::NVMeSpec& c : options.nvme)
      o << ", " << c.name << " of " << c.namespaces[0].sector << " bytes";
    o << "; member caches " << (cachesOn ? "on" : "off") << "; persistent memory " << (keepMemory ? "kept" : "lost")
      << " at a power cut";
    return o.str();
  }
};

Setup MakeSetup(uint64_t seed) {
  Rng r(Mix(seed) ^ 0x5E7u);
  Setup s;
  iotest::RigOptions& o = s.options;
  o.disks = 2 + static_cast<unsigned>(Pick(r, 5));
  o.sectorSize = Chance(r, 30) ? 4096 : 512;
  o.diskMiB = 1024;
  s.cachesOn = Chance(r, 60);
  o.diskPreset = s.cachesOn ? "" : "no-write-cache";
  s.keepMemory = Chance(r, 60);
  for (unsigned i = 0; i < o.disks; i++) s.serials.push_back("IOD" + std::to_string(i));
  // NVMe controllers of one namespace each.
  const unsigned controllers = static_cast<unsigned>(Pick(r, 3));
  for (unsigned i = 0; i < controllers; i++) {
    iotest::NVMeSpec c;
    c.name = "nvme" + std::to_string(i);
    c.namespaces = {{1, 1024, Chance(r, 30) ? 4096u : 512u, ""}};
    s.serials.push_back(c.name + "N1");
    o.nvme.push_back(c);
  }
  return s;
}

// ---- Steps ---------------------------------------------------------------------------------------

enum class Kind {
  kWrite, kRead, kFlush, kCreate, kWaitTasks, kStop, kPowerCut, kFault, kManage, kCorrupt, kConsistent, kCopy, kTransform,
  kCount
};
const char* const kKindNames[] = {"write", "read",   "flush",   "create",     "wait",  "restart",  "power-cut",
                                  "fault", "manage", "corrupt", "consistent", "copy",  "transform"};

struct Step {
  Kind kind;
  uint64_t seed;  // the step's own choices
};

std::vector<Step> MakeSteps(uint64_t seed, unsigned count) {
  Rng r(Mix(seed) ^ 0x57E95u);
  // Weights of the kinds, in the order of Kind, up to kConsistent.
  const unsigned weights[] = {34, 14, 7, 4, 5, 4, 6, 10, 8, 3, 5};
  unsigned total = 0;
  for (unsigned w : weights) total += w;
  std::vector<Step> steps;
  for (unsigned i = 0; i < count; i++) {
    uint64_t p = Pick(r, total);
    unsigned k = 0;
    while (p >= weights[k]) p -= weights[k++];
    Step step{static_cast<Kind>(k), r()};
    // Two in five management steps start a copy or a transform instead, chosen from the step's own
    // seed: the draws of the list stay those of the kinds before them, so a seed replays as it did
    // up to its first such step.
    const uint64_t task = Mix(step.seed ^ 0x7A5Cu);
    if (step.kind == Kind::kManage && task % 100 < 40) step.kind = (task >> 8) & 1 ? Kind::kTransform : Kind::kCopy;
    steps.push_back(step);
  }
  return steps;
}

// ---- One run --------------------------------------------------------------------------------------

class Run {
 public:
  Run(uint64_t seed, bool verbose, bool nvmeRemoval)
      : seed_(seed), verbose_(verbose), nvmeRemoval_(nvmeRemoval), setup_(MakeSetup(seed)) {}

  // Runs the steps; "" when every invariant held, else the first broken one. `started` hears of each
  // step as it begins.
  std::string Go(const std::vector<Step>& steps, size_t* failedAt, const std::function<void(size_t)>& started);
  const Setup& setup() const { return setup_; }

 private:
  bool Fail(const std::string& why) {
    // What the stand-ins reported meanwhile (a host command that never came back) says why.
    if (failure_.empty()) failure_ = why + (platform_.empty() || why.rfind("platform", 0) == 0 ? "" : " [" + platform_.front() + "]");
    return false;
  }
  void Log(const std::string& text) {
    if (verbose_) printf("  %s\n", text.c_str());
  }
  host::Host& host() { return rig_->host(); }
  kern::EventLoop& loop() { return rig_->loop(); }
  host::ManagementClient Client() { return host::ManagementClient(host(), "hba0"); }

  bool Start();
  bool ReadConfig(ConfigImage* image, bool quiet = false);
  uint32_t Write(const host::CommandBlock& block);
  bool InitialiseAll();
  bool KeepCachesOn();
  const host::Lun* LunOf(const ArrayModel& a);

  bool Do(const Step& step);
  bool DoWrite(Rng& r);
  bool DoRead(Rng& r);
  bool DoFlush(Rng& r);
  bool DoCreate(Rng& r);
  bool DoWaitTasks();
  bool DoRestart(bool orderly, Rng& r);
  bool DoFault(Rng& r, uint64_t stepSeed);
  // NVMe surprise removal (--nvme-removal): the controller of a drive leaves the PCI bus, and a
  // new function for its namespaces is offered to the driver to put it back.
  bool RemoveNVMe(uint32_t drive);
  bool InsertNVMe(uint32_t drive);
  const std::string& ControllerOf(uint32_t drive) const { return setup_.options.nvme[drive - setup_.options.disks - 1].name; }
  bool DoManage(Rng& r);
  bool DoCorrupt(Rng& r);
  bool DoConsistent();
  bool DoCopy(Rng& r);
  bool DoTransform(Rng& r);
  bool WaitAndFlush();
  // Copies and transforms: whether an array could start one, whether a copy's link holds, and the
  // model's follow-up of those the driver has ended.
  bool Sound(const ConfigImage& image, const ArrayModel& a);
  bool InTask(uint32_t drive);
  bool CopyLinked(const ArrayModel& source);
  bool Settle(const ConfigImage& image);

  // Faults: a drive hit is failed, removed, hung, SMART-tripped or has medium errors left.
  bool Hit(uint32_t drive);
  bool NoteMarks();
  void FollowCopies(const ConfigImage& image);
  void CopiesOut(ArrayModel& a, uint64_t lba, Cell& c);
  bool ReadErrorsOnly(uint32_t drive);
  uint32_t DriveOf(const ConfigImage& image, uint64_t diskId) const;
  bool Tolerates(const ConfigImage& image, uint32_t drive);
  bool MayFail(const ArrayModel& a);
  bool MayBeUnreadable(const ArrayModel& a, uint64_t lba, uint32_t count);
  bool LostWithItsDisks(const ConfigImage& image, const ArrayModel& a);
  dev::AhciHba* Hba() { return dynamic_cast<dev::AhciHba*>(rig_->server().Function("hba0")); }
  // Where a block of an array lies on one element: the element's index and the member sector.
  bool Place(const ConfigImage& image, const ArrayModel& a, uint64_t lba, uint32_t copy, uint32_t* drive, uint64_t* sector);
  bool RowConsistent(const ConfigImage& image, const ArrayModel& a, uint64_t lba);
  std::vector<uint64_t> WriteHoles(const ConfigImage& image, const ArrayModel& a);
  void LogMembers(const ArrayModel& a, uint64_t lba);
  ArrayModel* FindModel(uint64_t id) {
    for (ArrayModel& a : arrays_)
      if (a.id == id) return &a;
    return nullptr;
  }

  bool CheckAll();
  bool CheckConfig();
  bool Away(uint32_t drive, const ConfigImage* image);
  static bool Unread(uint32_t drive, const ConfigImage* image);
  bool Returned(const ArrayInfo& info, const ConfigImage& image);
  bool MayHoldDeleted(uint64_t id);
  bool CheckMedia();
  std::string Newest(const MediaConfig* first, uint64_t newest);
  bool CheckRange(ArrayModel& a, uint64_t lba, uint32_t count);

  uint64_t seed_;
  bool verbose_;
  bool nvmeRemoval_;
  Setup setup_;
  std::unique_ptr<iotest::Rig> rig_;
  std::vector<ArrayModel> arrays_;
  uint64_t generation_ = 0, incarnations_ = 0;
  unsigned restarts_ = 0;
  uint64_t watch_ = ~0ull;  // a block whose reads the log shows
  // The checks' read buffer, kept from one range to the next: a new one per range cost more in
  // first touches of its pages than the reads it took.
  std::vector<uint8_t> readBuffer_;
 public:
  void Watch(uint64_t lba) { watch_ = lba; }
 private:
  std::string failure_;
  std::vector<std::string> platform_;  // what the stand-ins reported as misuse
  std::set<uint32_t> removed_, hung_, tripped_;
  std::set<uint32_t> back_;  // failed drives answering again, no read of the driver's since
  // The arrays deleted, each with the disks that took its delete's commit. One deleted while every
  // element was away (no disk, marked missing, or on a drive failed, pulled or hung) had no member
  // take the delete, so a start that finds one of them again may install the array from it as it
  // stood. Any deleted array may come back while every disk that took the delete is away: the
  // newest configuration a start can read is then older than the delete. It comes back to the
  // model then.
  struct Deleted {
    ArrayModel model;
    bool membersAway = false;
    std::set<uint32_t> took, elements;  // rig drive numbers
  };
  std::vector<Deleted> deleted_;
};

std::string Run::Go(const std::vector<Step>& steps, size_t* failedAt, const std::function<void(size_t)>& started) {
  *failedAt = 0;
  kern::SetFailureHandler([this](const std::string& m) { platform_.push_back(m); });
  const int gtestParts = ::testing::UnitTest::GetInstance()->ad_hoc_test_result().total_part_count();
  auto broken = [&]() -> bool {
    if (!platform_.empty()) Fail("platform failure: " + platform_.front());
    const testing::TestResult& t = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
    for (int i = gtestParts; i < t.total_part_count(); i++)
      if (t.GetTestPartResult(i).failed()) Fail(std::string("rig check: ") + t.GetTestPartResult(i).summary());
    return !failure_.empty();
  };
  if (!Start() || broken()) {
    kern::SetFailureHandler(nullptr);
    return "setup: " + failure_;
  }
  for (size_t i = 0; i < steps.size(); i++) {
    *failedAt = i;
    started(i);
    const unsigned restarts = restarts_;
    const kern::Micros before = loop().Now();
    Log("step " + std::to_string(i) + ": " + kKindNames[static_cast<int>(steps[i].kind)]);
    // A restart brings a loop of its own, its clock from zero.
    const bool done = Do(steps[i]);
    const kern::Micros took = loop().Now() - (restarts == restarts_ ? before : 0);
    if (done && took > kStepBound) Fail("the step took " + std::to_string(took / kSecond) + " s of virtual time");
    if (failure_.empty()) CheckConfig();
    if (verbose_ && watch_ != ~0ull)
      for (const ArrayModel& a : arrays_)
        if (a.cells.count(watch_)) {
          Log("  members under the watched block of array " + std::to_string(a.handle) + " before the check:");
          LogMembers(a, watch_);
        }
    if (failure_.empty()) CheckAll();
    if (failure_.empty()) CheckMedia();
    if (broken()) break;
  }
  if (failure_.empty()) *failedAt = steps.size();
  rig_.reset();
  kern::SetFailureHandler(nullptr);
  return failure_;
}

bool Run::Start() {
  iotest::RigOptions o = setup_.options;
  rig_ = std::make_unique<iotest::Rig>(o);
  if (!rig_->server().running()) return Fail("the server did not start");
  if (!InitialiseAll()) return false;
  Rng r(Mix(seed_) ^ 0xA77A75u);
  const unsigned arrays = 1 + static_cast<unsigned>(Pick(r, 3));
  for (unsigned i = 0; i < arrays && failure_.empty(); i++) DoCreate(r);
  if (!failure_.empty()) return false;
  return KeepCachesOn();
}

// ---- Management -------------------------------------------------------------------------------------

bool Run::ReadConfig(ConfigImage* image, bool quiet) {
  auto fail = [&](const char* why) { return quiet ? false : Fail(why); };
  host::ManagementClient client = Client();
  const std::vector<uint8_t> current(4, 0);
  host::Reply reply = client.Read(TV_CMD_GET_CONFIG_INFO, current, 1);
  TV_ConfigPacketHeader h;
  if (reply.data.size() < sizeof h) return fail("the configuration read failed");
  memcpy(&h, reply.data.data(), sizeof h);
  if (h.Magic != TV_PACKET_MAGIC || h.PacketSize < sizeof h || h.PacketSize > (64u << 20))
    return fail("the configuration image has no valid header");
  if (!reply.ok()) reply = client.Read(TV_CMD_GET_CONFIG_INFO, current, (h.PacketSize + 511) / 512);
  if (!reply.ok() || reply.data.size() < h.PacketSize) return fail("the configuration read failed");
  const uint8_t* p = reply.data.data();
  const uint64_t size = h.PacketSize;
  auto inside = [&](uint64_t at, uint64_t bytes) { return at <= size && bytes <= size - at; };
  if (!inside(h.HeaderSize, h.DiskRecordBytes) || !inside(h.LogicalRecordOffset, h.LogicalRecordBytes))
    return fail("the configuration image's records lie outside it");
  *image = ConfigImage{};
  image->generation = h.GenerationNumber;
  image->disks.resize(setup_.serials.size());
  for (uint64_t at = h.HeaderSize; at + TV_PHYSICAL_RECORD_FULL_BYTES <= h.HeaderSize + h.DiskRecordBytes;
       at += TV_PHYSICAL_RECORD_FULL_BYTES) {
    TV_PhysicalDeviceRecord r;
    memcpy(&r, p + at, sizeof r);
    const std::string serial = Trimmed(r.IdentityText + 40, 20);
    for (size_t n = 0; n < setup_.serials.size(); n++) {
      if (setup_.serials[n] != serial || image->disks[n].found) continue;
      image->disks[n] = {r.DeviceId, r.DeviceHandle, r.SubId, r.Type, r.State, true};
      break;
    }
  }
  bool partnerNext = false;
  for (uint64_t at = h.LogicalRecordOffset; at + sizeof(TV_LogicalDeviceRecordHeader) <= h.LogicalRecordOffset + h.LogicalRecordBytes;) {
    TV_LogicalDeviceRecordHeader r;
    memcpy(&r, p + at, sizeof r);
    const uint64_t elements = uint64_t{r.SpanCount} * r.ElementsPerSpan;
    if (r.Kind != TV_RECORD_KIND_LOGICAL || r.RecordSize < sizeof r || !inside(at, r.RecordSize) ||
        !inside(at + r.ElementOffset, elements * TV_ELEMENT_RECORD_BYTES))
      return fail("an array record of the configuration image is malformed");
    const bool partner = partnerNext && !image->arrays.empty();  // a task's target layout follows its array's record
    partnerNext = r.PartnerFollows == 1;
    std::vector<TV_ElementRecord> records;
    for (uint64_t e = 0; e < elements; e++) {
      TV_ElementRecord x;
      memcpy(&x, p + at + r.ElementOffset + e * TV_ELEMENT_RECORD_BYTES, sizeof x);
      records.push_back(x);
    }
    if (partner) {
      image->arrays.back().partner = records;
    } else {
      ArrayInfo a;
      a.id = r.Key.DeviceId, a.handle = r.Key.DeviceHandle, a.subId = r.Key.SubId;
      a.level = r.Level, a.state = r.State, a.spans = r.SpanCount, a.perSpan = r.ElementsPerSpan;
      a.task = r.TaskKind, a.capacity = r.Capacity, a.copySource = r.CopySourceId, a.copyTarget = r.CopyTargetId;
      a.watermark = r.Watermark, a.taskStatus = r.TaskStatus, a.taskFlags = r.TaskFlags;
      a.elements = records;
      image->arrays.push_back(a);
    }
    at += r.RecordSize;
  }
  return true;
}

// A management write; the driver's status of it (a refusal read back by its generation).
uint32_t Run::Write(const host::CommandBlock& block) {
  host::ManagementClient client = Client();
  uint64_t generation;
  memcpy(&generation, block.bytes.data() + 8, sizeof generation);
  return client.Write(block).ok() ? TV_STATUS_SUCCESS : client.WriteStatus(generation);
}

void Entry(host::CommandBlock& b, size_t at, const DiskInfo& d) { b.U64(at, d.id).U16(at + 8, d.handle).U16(at + 10, d.subId); }

// Every disk becomes a member the driver can place arrays on (write 4), as before a first create.
bool Run::InitialiseAll() {
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  std::vector<DiskInfo> blank;
  for (size_t n = 0; n < image.disks.size(); n++) {
    if (!image.disks[n].found) return Fail("the driver does not report disk " + setup_.serials[n]);
    if (image.disks[n].type != TV_PHYS_MEMBER) blank.push_back(image.disks[n]);
  }
  if (blank.empty()) return true;
  host::CommandBlock b(TV_CMD_INITIALIZE_DEVICE_LIST, image.generation, 44 + 16 * blank.size());
  b.U32(36, static_cast<uint32_t>(blank.size())).U32(40, 0);
  for (size_t i = 0; i < blank.size(); i++) Entry(b, 44 + 16 * i, blank[i]);
  const uint32_t status = Write(b);
  if (status != TV_STATUS_SUCCESS) return Fail("initialising the disks failed with status " + std::to_string(status));
  host().Rescan("hba0");
  host().WaitForEnumeration();
  return true;
}

// With the member caches on, the policy "on" is recorded for every SATA disk (write 29, 0x4000)
// as a user keeps a drive's cache on, so later starts leave them on too.
bool Run::KeepCachesOn() {
  if (!setup_.cachesOn) return true;
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  constexpr uint32_t kWriteCacheOn = 0x4000;
  // The SATA disks not hit by a fault, and that the driver holds online: one a start wrote off
  // (failed then, answering now) is refused until a rescan takes it back.
  std::vector<uint32_t> sound;
  for (uint32_t d = 1; d <= setup_.options.disks; d++)
    if (!Hit(d) && image.disks[d - 1].found && image.disks[d - 1].state != TV_PHYS_OFFLINE) sound.push_back(d);
  if (sound.empty()) return true;
  host::CommandBlock b(TV_CMD_MANAGE_PHYSICAL_DEVICE, image.generation, 1024);
  b.U32(32, kWriteCacheOn).U32(36, static_cast<uint32_t>(sound.size()));
  for (size_t i = 0; i < sound.size(); i++) Entry(b, 40 + 16 * i, image.disks[sound[i] - 1]);
  const uint32_t status = Write(b);
  if (status != TV_STATUS_SUCCESS) return Fail("the write-cache policy command failed with status " + std::to_string(status));
  for (uint32_t d : sound)
    if (!rig_->Disk(d).write_cache()) return Fail("disk " + setup_.serials[d - 1] + " kept its cache off");
  return true;
}

const host::Lun* Run::LunOf(const ArrayModel& a) { return rig_->ArrayLun(a.handle); }

// A create of a random level over random disks of one sector size, random size and cache policy.
bool Run::DoCreate(Rng& r) {
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  std::map<uint32_t, std::vector<uint32_t>> bySector;
  for (uint32_t d = 1; d <= setup_.serials.size(); d++)
    if (!Hit(d)) bySector[rig_->SectorOf(d)].push_back(d);
  if (bySector.empty()) return true;
  std::vector<uint32_t> pool = std::next(bySector.begin(), static_cast<long>(Pick(r, bySector.size())))->second;
  std::shuffle(pool.begin(), pool.end(), r);
  const uint32_t n = static_cast<uint32_t>(pool.size());
  const std::vector<Layout> layouts = LayoutsOver(n);
  if (layouts.empty()) return true;
  Layout l = layouts[Pick(r, layouts.size())];
  if (l.level == TV_LEVEL_STRIPED && l.spans == 1) l.perSpan = 3 + static_cast<uint32_t>(Pick(r, n - 2));
  if (l.level != TV_LEVEL_STRIPED && l.perSpan == 1) l.spans = 2 + static_cast<uint32_t>(Pick(r, n - 1));
  const uint32_t count = l.spans * l.perSpan;
  std::vector<uint32_t> drives(pool.begin(), pool.begin() + count);
  const bool writeBack = Chance(r, 60);
  const uint64_t sizeMiB = 16 + Pick(r, 40);
  const uint32_t policy = TV_POLICY_DISK_CACHE_DEFAULT | TV_CACHE_READ | (writeBack ? TV_CACHE_WRITE_BACK : 0);
  constexpr uint32_t kParameters = 32;
  host::CommandBlock b(TV_CMD_CREATE_DEVICE, image.generation, kParameters + 152 + 16 * count);
  constexpr uint32_t kZeroTask = 0x10000;
  const uint32_t flags = Chance(r, 15) ? kZeroTask : 0;
  b.U32(32, l.level).U32(36, count).U32(40, 0).U32(44, policy).U32(48, flags).U64(52, sizeMiB).U64(60, 0);
  b.U32(68, l.spans).U32(72, l.perSpan).U32(84, 50 + static_cast<uint32_t>(Pick(r, 50)));
  for (uint32_t i = 0; i < count; i++) Entry(b, kParameters + 152 + 16 * i, image.disks[drives[i] - 1]);
  std::string what = std::string(l.name) + " of " + std::to_string(sizeMiB) + " MiB over";
  for (uint32_t d : drives) what += " " + setup_.serials[d - 1];
  const uint32_t status = Write(b);
  if (status != TV_STATUS_SUCCESS) {
    Log("create " + what + ": refused with status " + std::to_string(status));
    return true;
  }
  ConfigImage after;
  if (!ReadConfig(&after)) return false;
  const ArrayInfo* made = nullptr;
  for (const ArrayInfo& a : after.arrays)
    if (a.level != TV_LEVEL_LEGACY && !image.Find(a.id)) made = &a;
  if (!made) return Fail("create " + what + " answered success but shows no new array");
  // The host's scan asks once: an array that answers busy while its start commits is asked again.
  for (int tries = 0; tries < 60; tries++) {
    host().Rescan("hba0");
    host().WaitForEnumeration();
    const host::Lun* lun = rig_->ArrayLun(made->handle);
    if (lun && lun->sectors) break;
    loop().RunFor(kSecond);
  }
  ArrayModel m;
  m.incarnation = ++incarnations_;
  m.stamps = {{m.incarnation, 0, ~0ull}};
  m.id = made->id, m.handle = made->handle, m.subId = made->subId;
  m.layout = l, m.drives = drives, m.writeBack = writeBack;
  m.layout.spans = made->spans, m.layout.perSpan = made->perSpan;  // as the driver records the level
  const host::Lun* lun = LunOf(m);
  if (!lun) return Fail("the host sees no disk of array " + std::to_string(m.handle));
  m.sector = lun->sector_size, m.sectors = lun->sectors;
  if (!m.sector || !m.sectors)
    return Fail("the host reads no capacity of array " + std::to_string(m.handle) + " (" + what + "; the driver reports " +
                std::to_string(made->capacity) + " sectors)");
  if (m.sectors < sizeMiB * kMiB / m.sector) return Fail("array " + std::to_string(m.handle) + " is smaller than asked");
  Log("created array " + std::to_string(m.handle) + ": " + what + (writeBack ? ", write-back" : ", write-through"));
  arrays_.push_back(std::move(m));
  return true;
}

// Waits until no array runs a task (bounded by the step's time bound).
bool Run::DoWaitTasks() {
  const kern::Micros until = loop().Now() + kStepBound;
  while (loop().Now() < until) {
    ConfigImage image;
    if (!ReadConfig(&image)) return false;
    bool busy = false;
    for (const ArrayInfo& a : image.arrays) busy = busy || a.task != TV_TASK_NONE;
    if (!busy) return Settle(image);
    if (verbose_ && loop().Now() + kStepBound - until >= 300 * kSecond && (until - loop().Now()) % (300 * kSecond) < 5 * kSecond)
      for (const ArrayInfo& a : image.arrays)
        if (a.task)
          Log("  waiting: array " + std::to_string(a.handle) + " task " + std::to_string(a.task) + " at " +
              std::to_string(a.watermark) + " status " + std::to_string(a.taskStatus));
    loop().RunFor(5 * kSecond);
  }
  return Fail("the arrays' tasks did not end within the bound");
}

// ---- Host I/O ----------------------------------------------------------------------------------------

// Writes a batch of non-overlapping stamped ranges to one array, all in flight at once. An
// acknowledged write makes its blocks hold it; a failed one leaves them holding either; a write
// acknowledged after a power cut fired was never heard of.
bool Run::DoWrite(Rng& r) {
  if (arrays_.empty()) return true;
  ArrayModel& a = arrays_[Pick(r, arrays_.size())];
  if (a.lost || a.copyOf) return true;
  const host::Lun* lun = LunOf(a);
  if (!lun && MayFail(a)) return true;  // offline since a member's fault: the host let it go
  if (!lun) return Fail("the host lost array " + std::to_string(a.handle));
  // A copy source's writes reach its target as well while the link holds: exactly when it held
  // from before the batch to after it, else perhaps.
  ArrayModel* target = nullptr;
  for (ArrayModel& t : arrays_) target = t.copyOf == a.id ? &t : target;
  const bool linkedBefore = target && CopyLinked(a);
  const unsigned depth = 1 + static_cast<unsigned>(Pick(r, 8));
  const uint32_t most = std::min<uint32_t>(host().MaxSectors(*lun), a.sector == 4096 ? 64 : 512);
  struct Io {
    uint64_t lba;
    uint32_t count;
    uint64_t generation;
    std::vector<uint8_t> data;
    bool done = false, ok = false, heard = false;
  };
  std::vector<Io> ios;
  // Mostly near the start, where blocks get rewritten; sometimes anywhere.
  const uint64_t span = Chance(r, 70) ? std::min<uint64_t>(a.sectors, 4096) : a.sectors;
  for (unsigned i = 0; i < depth; i++) {
    Io io;
    io.count = 1 + static_cast<uint32_t>(Chance(r, 50) ? Pick(r, 16) : Pick(r, most));
    io.lba = Pick(r, span - std::min<uint64_t>(span - 1, io.count));
    if (io.lba + io.count > a.sectors) io.count = static_cast<uint32_t>(a.sectors - io.lba);
    bool overlaps = false;
    for (const Io& o : ios) overlaps = overlaps || (io.lba < o.lba + o.count && o.lba < io.lba + io.count);
    if (overlaps) continue;
    io.generation = ++generation_;
    io.data.resize(uint64_t{io.count} * a.sector);
    for (uint32_t s = 0; s < io.count; s++) Stamp(&io.data[uint64_t{s} * a.sector], a.sector, a.incarnation, io.lba + s, io.generation);
    ios.push_back(std::move(io));
  }
  for (Io& io : ios)
    host().Begin(*lun, io.lba, io.count, io.data.data(), true, [this, &io](const host::Result& res) {
      io.done = true, io.ok = res.ok(), io.heard = !rig_->server().power_was_cut();
    });
  if (!host().RunUntil([&] { return std::all_of(ios.begin(), ios.end(), [](const Io& io) { return io.done; }); }))
    return Fail("a write to array " + std::to_string(a.handle) + " did not complete");
  const bool linked = linkedBefore && CopyLinked(a);
  for (const Io& io : ios) {
    for (uint32_t s = 0; target && s < io.count; s++) {
      Cell& c = target->cells[io.lba + s];
      if (io.ok && io.heard && linked) c.now = {io.generation}, c.apart.clear();
      else Add(c.now, io.generation);
      Add(c.since, io.generation);
    }
    for (uint32_t s = 0; s < io.count; s++) {
      Cell& c = a.cells[io.lba + s];
      if (io.ok && io.heard) c.now = {io.generation}, c.apart.clear();
      else Add(c.now, io.generation);
      Add(c.since, io.generation);
    }
    Log("write " + std::to_string(io.lba) + "+" + std::to_string(io.count) + " of array " + std::to_string(a.handle) +
        " generation " + std::to_string(io.generation) + (io.ok ? "" : " failed") + (io.heard ? "" : " unheard"));
    if (!io.ok && io.heard && !MayFail(a))
      return Fail("write " + std::to_string(io.lba) + "+" + std::to_string(io.count) + " of array " + std::to_string(a.handle) +
                  " (" + a.layout.name + ") failed within its tolerance");
  }
  return true;
}

bool Run::DoRead(Rng& r) {
  if (arrays_.empty()) return true;
  ArrayModel& a = arrays_[Pick(r, arrays_.size())];
  if (a.lost || a.copyOf) return true;
  const uint64_t span = Chance(r, 70) ? std::min<uint64_t>(a.sectors, 4096) : a.sectors;
  const uint32_t count = 1 + static_cast<uint32_t>(Pick(r, a.sector == 4096 ? 64 : 512));
  const uint64_t lba = Pick(r, span);
  return CheckRange(a, lba, static_cast<uint32_t>(std::min<uint64_t>(count, a.sectors - lba)));
}

// A host flush of one array or of all: what each block holds now is what a power cut keeps.
bool Run::DoFlush(Rng& r) {
  const bool all = Chance(r, 40);
  const size_t which = Pick(r, arrays_.size());
  for (size_t i = 0; i < arrays_.size(); i++) {
    if (!all && i != which) continue;
    ArrayModel& a = arrays_[i];
    if (a.lost || a.copyOf) continue;
    const host::Lun* lun = LunOf(a);
    if (!lun && MayFail(a)) continue;
    if (!lun) return Fail("the host lost array " + std::to_string(a.handle));
    const host::Result res = host().Flush(*lun);
    if (!res.ok() && MayFail(a)) continue;
    if (!res.ok()) return Fail("the flush of array " + std::to_string(a.handle) + " failed (" + Answer(res) + ")");
    for (auto& [lba, c] : a.cells) c.durable = c.now, c.since.clear();
  }
  return true;
}

// An orderly stop (then a warm or cold start) keeps everything acknowledged; a power cut, at once or
// at a random write to come, keeps per block what was flushed or anything written after it.
// The start takes the marks it finds for a stop without shutdown's where no task but a Check
// Bitmap ran (another task's array keeps its marks across an orderly stop too): an array a cut
// stopped once may be found so after any later start.
bool Run::NoteMarks() {
  ConfigImage after;
  if (!ReadConfig(&after)) return false;
  for (ArrayModel& a : arrays_) {
    const ArrayInfo* info = after.Find(a.id);
    const bool untasked = info && (info->task == TV_TASK_NONE || info->task == TV_TASK_CHECK_BITMAP);
    a.marked = a.marked || (a.cut && untasked && a.layout.level == TV_LEVEL_STRIPED && a.Redundancy());
  }
  return true;
}

// A power cut that split a mirror write between the copies (one member's cache dropped its part,
// or the cut fell between the member writes) leaves them apart; the start finds the region marked
// and the reads there go to the first copy until a Create, Check or Check Bitmap has passed it and
// copied the first copy over the others. Should the first copy go out before that, the reads come
// from another copy, which may hold another of the values the cut allowed: nothing else holds the
// first copy's any more. So while the first copy of a block's span is out (its drive hit, or its
// element failed or replaced since it was last seen), a block that may stand apart may read as any
// of those values again. Once the sync has passed a block (or the array has no task left), or the
// host wrote it, its copies agree.
void Run::FollowCopies(const ConfigImage& image) {
  for (ArrayModel& a : arrays_) {
    const ArrayInfo* info = image.Find(a.id);
    if (!a.Mirrors() || a.lost || a.copyOf || a.transforming || !info || info->level != TV_LEVEL_MIRRORED ||
        info->elements.size() != uint64_t{info->spans} * info->perSpan)
      continue;
    if (a.firstCopies.size() != info->spans) a.firstCopies.assign(info->spans, 0);
    const uint64_t U = a.Unit();
    for (uint32_t span = 0; span < info->spans; span++) {
      const TV_ElementRecord& e = info->elements[span * info->perSpan];
      const uint32_t d = DriveOf(image, e.DeviceId);
      const uint32_t seen = a.firstCopies[span];
      const bool out = !d || (e.Flags & TV_ELEMENT_MISSING_MASK) || Hit(d) || (seen && seen != d);
      a.firstCopies[span] = d;
      if (!out) continue;
      for (auto& [lba, c] : a.cells)
        if ((lba / U) % info->spans == span)
          for (uint64_t g : c.apart) Add(c.now, g);
    }
    const bool syncs = info->task == TV_TASK_CREATE || info->task == TV_TASK_CHECK || info->task == TV_TASK_CHECK_BITMAP;
    for (auto& [lba, c] : a.cells)
      if (info->task == TV_TASK_NONE || (syncs && lba < info->watermark)) c.apart.clear();
  }
}

// The same at a read, for a first copy hit since the configuration was last read.
void Run::CopiesOut(ArrayModel& a, uint64_t lba, Cell& c) {
  if (c.apart.empty() || !a.Mirrors() || a.firstCopies.empty()) return;
  const uint32_t d = a.firstCopies[(lba / a.Unit()) % a.firstCopies.size()];
  if (!d || Hit(d))
    for (uint64_t g : c.apart) Add(c.now, g);
}

bool Run::DoRestart(bool orderly, Rng& r) {
  restarts_++;
  if (orderly) {
    for (ArrayModel& a : arrays_)
      for (auto& [lba, c] : a.cells) c.durable = c.now, c.since.clear();
    const bool cold = Chance(r, 50);
    Log(cold ? "orderly stop, cold start" : "orderly stop and start");
    if (!rig_->RestartServer(cold ? iotest::Rig::Restart::kStopCold : iotest::Rig::Restart::kStop))
      return Fail("the server did not come back after an orderly stop");
    if (!NoteMarks()) return false;
  } else {
    ConfigImage image;
    if (!ReadConfig(&image)) return false;
    if (Chance(r, 70)) {
      // The cut comes at a write of the next batch (host data or the metadata beside it).
      rig_->server().CutPowerAtWrite(1 + Pick(r, 40), Chance(r, 50) ? ~0ull : Pick(r, 8));
      if (!DoWrite(r)) return false;
      for (unsigned i = 0; i < 3 && !rig_->server().power_was_cut(); i++)
        if (!DoWrite(r)) return false;
    }
    for (ArrayModel& a : arrays_) {
      const std::vector<uint64_t> holes = WriteHoles(image, a);
      for (auto& [lba, c] : a.cells) {
        for (uint64_t g : c.since) Add(c.durable, g);
        c.now = c.durable, c.since.clear();
        if (a.Mirrors() && !a.lost && c.now.size() > 1)
          for (uint64_t g : c.now) Add(c.apart, g);
      }
      for (uint64_t lba : holes) Add(a.cells[lba].now, kAny), Add(a.cells[lba].durable, kAny);
    }
    Log(rig_->server().power_was_cut() ? "power cut at a write" : "power cut");
    for (ArrayModel& a : arrays_) a.cut = true;
    if (!rig_->RestartServer(setup_.keepMemory ? iotest::Rig::Restart::kPowerCut : iotest::Rig::Restart::kColdStart))
      return Fail("the server did not come back after a power cut");
    if (!NoteMarks()) return false;
  }
  removed_.clear();  // the bus comes back with every disk in its place
  back_.clear();     // and the start read every disk that answers
  return true;
}

// A parity array that misses a member of a span rebuilds that member's blocks from the others. A
// power cut that lets one member keep a write not yet flushed while another (its volatile cache
// dropped, or the cut falling between the two) loses the row's new parity, or the other way round,
// leaves the row's parity not matching its data: nothing can tell afterwards, and the missing
// member's block of the row reads back as whatever the XOR of the others gives. The blocks of the
// missing members in the rows written since the last flush, by the address map (parity element of
// row r: r mod n; the data units of a row fill the other elements in order).
std::vector<uint64_t> Run::WriteHoles(const ConfigImage& image, const ArrayModel& a) {
  std::vector<uint64_t> holes;
  const ArrayInfo* info = image.Find(a.id);
  if (!info || a.lost || a.transforming || a.layout.level != TV_LEVEL_STRIPED || info->perSpan < 3) return holes;
  const uint64_t U = a.Unit(), n = info->perSpan, W = (n - 1) * U, R = info->spans * W;
  std::vector<int64_t> out(info->spans, -1);  // the one element a span misses
  for (uint32_t span = 0; span < info->spans; span++)
    for (uint32_t k = 0; k < n; k++) {
      const TV_ElementRecord& e = info->elements[span * n + k];
      const uint32_t d = DriveOf(image, e.DeviceId);
      if (!d || (e.Flags & TV_ELEMENT_MISSING_MASK) || (Hit(d) && !ReadErrorsOnly(d))) out[span] = k;
    }
  for (const auto& [lba, c] : a.cells) {
    if (c.since.empty()) continue;
    const uint64_t row = lba / R, span = lba % R / W, q = lba % W;
    if (out[span] < 0) continue;
    const uint64_t parity = row % n, missing = static_cast<uint64_t>(out[span]);
    if (missing == parity) continue;  // the row's data is all there
    const uint64_t chunk = missing < parity ? missing : missing - 1;
    const uint64_t hole = row * R + span * W + chunk * U + q % U;
    if (hole < a.sectors) holes.push_back(hole);
  }
  return holes;
}

bool Run::Do(const Step& step) {
  Rng r(step.seed);
  switch (step.kind) {
    case Kind::kWrite: return DoWrite(r);
    case Kind::kRead: return DoRead(r);
    case Kind::kFlush: return DoFlush(r);
    case Kind::kCreate: return DoCreate(r) && KeepCachesOn();
    case Kind::kWaitTasks: return DoWaitTasks();
    case Kind::kStop: return DoRestart(true, r);
    case Kind::kPowerCut: return DoRestart(false, r);
    case Kind::kFault: return DoFault(r, step.seed);
    case Kind::kManage: return DoManage(r);
    case Kind::kCorrupt: return DoCorrupt(r);
    case Kind::kConsistent: return DoConsistent();
    case Kind::kCopy: return DoCopy(r);
    case Kind::kTransform: return DoTransform(r);
    case Kind::kCount: break;
  }
  return true;
}


// ---- Faults -----------------------------------------------------------------------------------------

// A drive hit by nothing but medium errors on read: it still takes writes.
bool Run::ReadErrorsOnly(uint32_t drive) {
  dev::DiskStore& d = rig_->Disk(drive);
  const std::vector<dev::MediumErrorRange> errors = d.medium_errors();
  return !d.failed() && !removed_.count(drive) && !hung_.count(drive) && !tripped_.count(drive) && !errors.empty() &&
         std::all_of(errors.begin(), errors.end(), [](const dev::MediumErrorRange& m) { return m.op == dev::FaultOp::kRead; });
}

bool Run::Hit(uint32_t drive) {
  dev::DiskStore& d = rig_->Disk(drive);
  return d.failed() || !d.medium_errors().empty() || removed_.count(drive) || hung_.count(drive) || tripped_.count(drive);
}

uint32_t Run::DriveOf(const ConfigImage& image, uint64_t diskId) const {
  for (size_t n = 0; n < image.disks.size(); n++)
    if (diskId && image.disks[n].found && image.disks[n].id == diskId) return static_cast<uint32_t>(n + 1);
  return 0;
}

// A lost array none of whose disks the driver can read (every one failed or pulled, or failed when
// the driver last looked: a failed disk that answers again is not probed until a rescan finds it):
// the driver's configuration may no longer hold it, though the members' media still do. A disk that
// failed through a start and answers a later probe is online but no member: its packet is unread.
bool Run::LostWithItsDisks(const ConfigImage& image, const ArrayModel& a) {
  if (!a.lost) return false;
  for (uint32_t d : a.drives) {
    const DiskInfo& known = image.disks[d - 1];
    if (!rig_->Disk(d).failed() && !removed_.count(d) && known.found && known.state != TV_PHYS_OFFLINE &&
        known.type != TV_PHYS_UNTYPED)
      return false;
  }
  return true;
}

// A parity array after a power cut that found no task but a Check Bitmap on it: the driver's bitmap
// may mark any of its rows as written since the last consistent point (a mark covers a whole
// region, and the driver cannot tell which rows of it were being written), and the parity of such
// a row may not match its data. A data block whose own member sector cannot be read (a medium
// error there) then has nothing to be rebuilt from and reads as an error, before the Check Bitmap
// and after it (a row the check cannot read whole keeps its mark), and so do the other blocks of
// its unit read with it. So does a block of a drive that failed as a whole while its element is
// still in: both disk drivers answer any failed read as a medium error, so the first reads of such
// a drive look like bad sectors until its element fails.
bool Run::MayBeUnreadable(const ArrayModel& a, uint64_t lba, uint32_t count) {
  ConfigImage image;
  if (!a.marked || !ReadConfig(&image, true)) return false;
  const ArrayInfo* info = image.Find(a.id);
  if (!info || info->perSpan < 3) return false;
  const uint64_t U = a.Unit(), n = info->perSpan, W = (n - 1) * U, R = info->spans * W;
  // The driver reads a unit whole (a write-back array its cache line) and fails the read when a
  // sector of it is lost: a block is refused with its unit.
  for (uint64_t b = lba - lba % U; b < (lba + count + U - 1) / U * U; b++) {
    const uint64_t row = b / R, chunk = b % W / U, parity = row % n;
    uint32_t drive;
    uint64_t sector;
    if (!Place(image, a, b, static_cast<uint32_t>(chunk < parity ? chunk : chunk + 1), &drive, &sector)) continue;
    if (rig_->Disk(drive).failed()) return true;
    for (const dev::MediumErrorRange& m : rig_->Disk(drive).medium_errors())
      if (m.op != dev::FaultOp::kWrite && m.first <= sector && sector < m.first + m.count) return true;
  }
  return false;
}

// An array whose data may be refused: one without redundancy with a member hit.
bool Run::MayFail(const ArrayModel& a) {
  if (a.Redundancy()) return false;
  for (uint32_t d : a.drives)
    if (Hit(d)) return true;
  return false;
}

// Whether every redundant array stays within its tolerance with `drive` hit too: per span, the
// elements that are out (no disk, marked missing, or on a drive hit) at most its redundancy.
bool Run::Tolerates(const ConfigImage& image, uint32_t drive) {
  if (InTask(drive)) return false;
  for (const ArrayModel& a : arrays_) {
    const ArrayInfo* info = image.Find(a.id);
    if (!info || !a.Redundancy() || a.lost) continue;
    for (uint32_t span = 0; span < info->spans; span++) {
      uint32_t out = 0;
      for (uint32_t k = 0; k < info->perSpan; k++) {
        const TV_ElementRecord& e = info->elements[span * info->perSpan + k];
        const uint32_t d = DriveOf(image, e.DeviceId);
        out += !d || (e.Flags & TV_ELEMENT_MISSING_MASK) || d == drive || Hit(d);
      }
      if (out > a.Redundancy()) return false;
    }
  }
  return true;
}

// One fault on one drive, chosen so that every redundant array stays within its tolerance; an
// array without redundancy that loses a member is lost to the model.
bool Run::DoFault(Rng& r, uint64_t stepSeed) {
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  const uint32_t drives = static_cast<uint32_t>(setup_.serials.size()), sata = setup_.options.disks;
  const uint32_t kind = static_cast<uint32_t>(Pick(r, 100));
  // The NVMe removals' choices come from the step's second stream: the first one draws as it
  // does without them. A pulled drive is put back more often than a fault ends by itself, so
  // that its return (hot-plugged, then rebuilt or written off) is met within a run.
  Rng nvme(Mix(stepSeed ^ 0x4E564D6552ull));
  if (nvmeRemoval_) {
    std::vector<uint32_t> pulled;
    for (uint32_t d = sata + 1; d <= drives; d++)
      if (removed_.count(d)) pulled.push_back(d);
    if (!pulled.empty() && Chance(nvme, 40)) {
      const uint32_t d = pulled[Pick(nvme, pulled.size())];
      Log("fault: " + setup_.serials[d - 1] + " put back");
      if (!InsertNVMe(d)) return false;
      removed_.erase(d);
      loop().RunFor(5 * kSecond);
      return true;
    }
  }
  if (kind < 20) {  // a failed or removed disk comes back as it was
    std::vector<uint32_t> out;
    for (uint32_t d = 1; d <= drives; d++)
      if (rig_->Disk(d).failed() || removed_.count(d)) out.push_back(d);
    if (out.empty()) return true;
    const uint32_t d = out[Pick(r, out.size())];
    Log("fault: " + setup_.serials[d - 1] + " back");
    if (removed_.count(d) && d > sata) {
      if (!InsertNVMe(d)) return false;
      removed_.erase(d);
    } else if (removed_.count(d)) {
      if (!Hba()->InsertDisk(d - 1)) return Fail("inserting " + setup_.serials[d - 1] + " again failed");
      removed_.erase(d);
    } else {
      rig_->Disk(d).SetFailed(false);
      back_.insert(d);  // no bus change tells the driver
    }
    loop().RunFor(5 * kSecond);
    return true;
  }
  std::vector<uint32_t> ok;
  for (uint32_t d = 1; d <= drives; d++)
    if (!Hit(d) && Tolerates(image, d)) ok.push_back(d);
  if (ok.empty()) return true;
  const uint32_t d = ok[Pick(r, ok.size())];
  dev::DiskStore& disk = rig_->Disk(d);
  const std::string name = setup_.serials[d - 1];
  // Where an NVMe drive would fail in place of a SATA disk's removal, it may be pulled instead.
  if (nvmeRemoval_ && d > sata && kind >= 35 && kind < 50 && Chance(nvme, 70)) {
    Log("fault: " + name + " surprise-removed");
    if (!RemoveNVMe(d)) return false;
    removed_.insert(d);
  } else if (kind < 35 || (kind < 50 && d > sata)) {
    Log("fault: " + name + " fails");
    disk.SetFailed(true);
  } else if (kind < 50) {
    Log("fault: " + name + " removed");
    if (!Hba()->RemoveDisk(d - 1)) return Fail("removing " + name + " failed");
    removed_.insert(d);
  } else if (kind < 80) {
    // Medium errors inside an element's data on the drive, or anywhere near the front of it.
    uint64_t first = Pick(r, 1 << 20);
    for (const ArrayInfo& a : image.arrays)
      for (const TV_ElementRecord& e : a.elements)
        if (DriveOf(image, e.DeviceId) == d && e.DataSize && Chance(r, 70)) first = e.DataStart + Pick(r, std::min<uint64_t>(e.DataSize, 8192));
    const uint64_t count = 1 + Pick(r, 64);
    const dev::FaultOp op = static_cast<dev::FaultOp>(1 + Pick(r, 3));
    Log("fault: " + name + " medium errors " + std::to_string(first) + "+" + std::to_string(count) + " op " +
        std::to_string(static_cast<int>(op)));
    disk.AddMediumError({first, count, op, true});
  } else if (kind < 92 || d > sata) {
    const uint64_t hangs = 1 + Pick(r, 3);
    Log("fault: " + name + " hangs its next " + std::to_string(hangs) + " commands");
    disk.HangCommands(hangs);
    hung_.insert(d);
  } else {
    Log("fault: " + name + " SMART trip");
    Hba()->SetSmartTripped(d - 1, true);
    tripped_.insert(d);
  }
  for (ArrayModel& a : arrays_)
    if (!a.Redundancy() && std::find(a.drives.begin(), a.drives.end(), d) != a.drives.end() &&
        (disk.failed() || removed_.count(d)))
      a.lost = true;
  return true;
}

// The driver's adapter of an NVMe drive's controller on the bus now: the newest of its name not
// removed (a controller put back is a new function of the same name).
static storport::Adapter* LiveAdapter(server::Server& s, const std::string& controller) {
  storport::Adapter* live = nullptr;
  for (storport::Adapter* a : storport::Port::Of(s).Adapters())
    if (!a->dump() && a->name() == controller && a->started() && !a->removed()) live = a;
  return live;
}

bool Run::RemoveNVMe(uint32_t drive) {
  storport::Adapter* a = LiveAdapter(rig_->server(), ControllerOf(drive));
  if (!a) return Fail("no running adapter of " + setup_.serials[drive - 1] + " to remove");
  a->SurpriseRemove();
  return true;
}

// As a drive pushed back into its slot: the bus gets a new function of the controller over the
// same namespaces, and the driver is offered it as an adapter that arrives late.
bool Run::InsertNVMe(uint32_t drive) {
  server::Server& s = rig_->server();
  const std::string& controller = ControllerOf(drive);
  const server::ControllerDesc* c = s.description().FindController(controller);
  const server::ControllerKind* kind = c ? server::FindControllerKind(c->kind) : nullptr;
  if (!kind || !kind->create) return Fail("no model to put " + setup_.serials[drive - 1] + " back with");
  std::vector<server::AttachedDisk> attached;
  for (const server::DiskDesc* x : s.description().DisksOf(controller)) attached.push_back({x, s.Disk(controller, x->port)});
  std::unique_ptr<dev::PciFunction> f;
  s.Enter([&] { f = kind->create(s, *c, attached); });
  if (!f) return Fail("the model of " + setup_.serials[drive - 1] + " could not be built again");
  dev::PciFunction& added = s.bus().Add(std::move(f));
  storport::Adapter* a = storport::Port::Of(s).Offer("norvix700", &added);  // the miniport's instance
  if (!a || !a->started()) {
    std::string calls;
    for (const std::string& x : a ? a->calls() : std::vector<std::string>{}) calls += " " + x;
    return Fail("the driver did not start " + setup_.serials[drive - 1] + " put back" + (a ? ":" + calls : " (not offered)"));
  }
  return true;
}

// ---- Management -------------------------------------------------------------------------------------

// A delete, a spare (global, or dedicated with its rebuild), or a check, as an application sends them.
bool Run::DoManage(Rng& r) {
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  const uint32_t kind = static_cast<uint32_t>(Pick(r, 100));
  if (arrays_.empty()) return true;
  ArrayModel& a = arrays_[Pick(r, arrays_.size())];
  const ArrayInfo* info = image.Find(a.id);
  if (!info && LostWithItsDisks(image, a)) return true;
  if (!info) return Fail("array " + std::to_string(a.handle) + " is gone from the configuration");
  std::string what;
  uint32_t status;
  auto manage = [&](uint32_t code, const std::vector<uint32_t>& disks) {
    host::CommandBlock b(TV_CMD_MANAGE_DEVICE, image.generation, 32 + 60 + 16 * disks.size());
    b.U32(32, code).U64(36, a.id).U16(44, a.handle).U16(46, a.subId).U32(52, static_cast<uint32_t>(disks.size()));
    for (size_t i = 0; i < disks.size(); i++) Entry(b, 92 + 16 * i, image.disks[disks[i] - 1]);
    return Write(b);
  };
  if (kind < 15) {
    what = "delete array " + std::to_string(a.handle);
    host::CommandBlock b(TV_CMD_DELETE_DEVICE, image.generation, 40 + 16);
    b.U32(36, 1).U64(40, a.id).U16(48, a.handle).U16(50, a.subId);
    // With every disk failed or pulled no disk can take the delete's commit: the driver refuses
    // it, its array (whose data went with its disks) gone from memory and kept on the media.
    bool noDisk = true;
    for (uint32_t d = 1; d <= setup_.serials.size(); d++) noDisk = noDisk && (rig_->Disk(d).failed() || removed_.count(d));
    if (noDisk) return true;
    // The source of a running copy stays: its target would hold a part of it.
    for (const ArrayModel& t : arrays_)
      if (t.copyOf == a.id) return true;
    Deleted gone;
    gone.membersAway = !a.copyOf && !a.transforming;
    for (const TV_ElementRecord& e : info->elements) {
      const uint32_t d = DriveOf(image, e.DeviceId);
      gone.membersAway = gone.membersAway && (!d || (e.Flags & TV_ELEMENT_MISSING_MASK) || Away(d, nullptr));
      if (d) gone.elements.insert(d);
    }
    // The disks that take its commit: those present and answering that the driver holds as online
    // members (a failed disk that answers again is not one before a rescan finds it).
    for (uint32_t d = 1; d <= setup_.serials.size(); d++) {
      const DiskInfo& known = image.disks[d - 1];
      if (!Away(d, nullptr) && known.found && known.type == TV_PHYS_MEMBER && known.state != TV_PHYS_OFFLINE) gone.took.insert(d);
    }
    status = Write(b);
    if (status == TV_STATUS_SUCCESS) {
      // Its members kept what reached them: what was flushed, or anything written after.
      gone.model = a;
      for (auto& [lba, c] : gone.model.cells) {
        for (uint64_t g : c.durable) Add(c.now, g);
        for (uint64_t g : c.since) Add(c.now, g);
        c.durable = c.now, c.since.clear();
      }
      deleted_.push_back(std::move(gone));
      arrays_.erase(arrays_.begin() + (&a - arrays_.data()));
      host().Rescan("hba0");
      host().WaitForEnumeration();
    }
  } else if (kind < 55) {
    // A disk no array uses becomes a spare: global, or dedicated to the array (which starts a
    // rebuild when the array misses an element).
    std::set<uint32_t> used;
    for (const ArrayInfo& x : image.arrays) {
      for (const TV_ElementRecord& e : x.elements) used.insert(DriveOf(image, e.DeviceId));
      for (const TV_ElementRecord& e : x.partner) used.insert(DriveOf(image, e.DeviceId));
    }
    std::vector<uint32_t> free;
    for (uint32_t d = 1; d <= setup_.serials.size(); d++)
      if (!used.count(d) && !Hit(d) && rig_->SectorOf(d) == a.sector) free.push_back(d);
    if (free.empty()) return true;
    const uint32_t d = free[Pick(r, free.size())];
    const bool global = kind < 35;
    what = std::string(global ? "global spare " : "dedicated spare of array " + std::to_string(a.handle) + ": ") +
           setup_.serials[d - 1];
    status = manage(global ? 31908u : 31906u, {d});
  } else {
    what = "check of array " + std::to_string(a.handle);
    status = manage(TV_REQUEST_CHECK, {});
  }
  Log(what + ": status " + std::to_string(status));
  return true;
}

// ---- Copies and transforms -----------------------------------------------------------------------
// The rig keeps faults away from the disks of an array while it copies or transforms, and starts
// one only on sound arrays: the tasks must then run to their end across restarts and power cuts.

// An array the model knows whole, without a task, whose every element is on a disk no fault hit.
bool Run::Sound(const ConfigImage& image, const ArrayModel& a) {
  const ArrayInfo* info = image.Find(a.id);
  if (!info || a.lost || a.copyOf || a.transforming || info->task != TV_TASK_NONE || info->copySource || info->copyTarget)
    return false;
  for (const ArrayModel& t : arrays_)
    if (t.copyOf == a.id) return false;
  for (const TV_ElementRecord& e : info->elements) {
    const uint32_t d = DriveOf(image, e.DeviceId);
    if (!d || (e.Flags & TV_ELEMENT_MISSING_MASK) || Hit(d)) return false;
  }
  return true;
}

// A disk of an array that copies or transforms (either side, either layout).
bool Run::InTask(uint32_t drive) {
  for (const ArrayModel& a : arrays_) {
    bool busy = a.transforming || a.copyOf;
    for (const ArrayModel& t : arrays_) busy = busy || t.copyOf == a.id;
    if (busy && (std::count(a.drives.begin(), a.drives.end(), drive) ||
                 std::count(a.nextDrives.begin(), a.nextDrives.end(), drive)))
      return true;
  }
  return false;
}

// Whether the driver reports the array as a copy source now; false when it cannot be asked.
bool Run::CopyLinked(const ArrayModel& source) {
  ConfigImage image;
  if (rig_->server().power_was_cut() || !ReadConfig(&image, true)) return false;
  const ArrayInfo* info = image.Find(source.id);
  return info && info->task == TV_TASK_COPY && info->copyTarget;
}

// A copy of one array onto another of its sector size and at least its size (write 35), its link
// removed at its end. The target holds, from then on, what the source held, block by block, with
// the source's writes since: the model gives it the source's cells now and the same writes after.
bool Run::DoCopy(Rng& r) {
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  std::vector<std::pair<ArrayModel*, ArrayModel*>> pairs;
  for (ArrayModel& s : arrays_)
    for (ArrayModel& t : arrays_)
      if (&s != &t && s.sector == t.sector && t.sectors >= s.sectors && Sound(image, s) && Sound(image, t))
        pairs.push_back({&s, &t});
  if (pairs.empty()) return true;
  auto [source, target] = pairs[Pick(r, pairs.size())];
  const ArrayInfo &s = *image.Find(source->id), &t = *image.Find(target->id);
  host::CommandBlock b(TV_CMD_TRANSFORM_DEVICE_ONLINE, image.generation, 512);
  constexpr uint32_t kRemoveLinkAtEnd = 1;
  b.U64(32, s.id).U16(40, s.handle).U16(42, s.subId).U64(48, t.id).U16(56, t.handle).U16(58, t.subId);
  b.U64(64, 0).U64(72, 0).U32(80, kRemoveLinkAtEnd).U32(84, 50 + static_cast<uint32_t>(Pick(r, 50)));
  const uint32_t status = Write(b);
  const std::string what = "copy of array " + std::to_string(source->handle) + " (" + source->layout.name + ") onto array " +
                           std::to_string(target->handle) + " (" + target->layout.name + ")";
  Log(what + ": status " + std::to_string(status));
  if (status != TV_STATUS_SUCCESS) return true;
  for (auto it = target->cells.begin(); it != target->cells.end();)
    it = it->first < source->sectors ? target->cells.erase(it) : std::next(it);
  for (const auto& [lba, c] : source->cells) target->cells[lba] = c, target->cells[lba].apart.clear();
  std::vector<StampRange> stamps;
  for (StampRange s : target->stamps)
    if (s.from = std::max(s.from, source->sectors); s.from < s.to) stamps.push_back(s);
  for (StampRange s : source->stamps)
    if (s.to = std::min(s.to, source->sectors); s.from < s.to) stamps.push_back(s);
  target->incarnation = ++incarnations_;
  stamps.push_back({target->incarnation, 0, ~0ull});
  target->stamps = std::move(stamps);
  target->copyOf = source->id;
  return true;
}

// A transform of an array to a random layout over random disks of its sector size (its own
// among them, mostly), at least its size (write 8). The host's data stays at every LBA while it
// runs and after; the array takes the new layout when it ends.
bool Run::DoTransform(Rng& r) {
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  std::vector<ArrayModel*> candidates;
  for (ArrayModel& a : arrays_)
    if (Sound(image, a)) candidates.push_back(&a);
  if (candidates.empty()) return true;
  ArrayModel& a = *candidates[Pick(r, candidates.size())];
  const ArrayInfo& info = *image.Find(a.id);
  std::vector<uint32_t> own, other;
  for (uint32_t d = 1; d <= setup_.serials.size(); d++) {
    if (Hit(d) || InTask(d) || rig_->SectorOf(d) != a.sector) continue;
    (std::count(a.drives.begin(), a.drives.end(), d) ? own : other).push_back(d);
  }
  std::shuffle(own.begin(), own.end(), r);
  std::shuffle(other.begin(), other.end(), r);
  std::vector<uint32_t> pool = Chance(r, 70) ? own : std::vector<uint32_t>{};
  pool.insert(pool.end(), other.begin(), other.end());
  pool.resize(std::min<size_t>(pool.size(), 2 + Pick(r, pool.size())));
  const uint32_t n = static_cast<uint32_t>(pool.size());
  const std::vector<Layout> layouts = LayoutsOver(n);
  if (layouts.empty()) return true;
  const Layout l = layouts[Pick(r, layouts.size())];
  const uint32_t count = l.spans * l.perSpan;
  const uint64_t sizeMiB = (info.capacity * a.sector + kMiB - 1) / kMiB + Pick(r, 24);
  host::CommandBlock b(TV_CMD_TRANSFORM_DEVICE, image.generation, 156 + 16 * count);
  b.U32(32, l.level).U64(36, info.id).U16(44, info.handle).U16(46, info.subId).U32(52, count).U32(56, 0).U32(60, 0);
  b.U64(64, sizeMiB).U32(72, l.spans).U32(76, l.perSpan).U32(80, 0).U32(84, 0).U32(88, 50 + static_cast<uint32_t>(Pick(r, 50)));
  for (uint32_t i = 0; i < count; i++) Entry(b, 156 + 16 * i, image.disks[pool[i] - 1]);
  std::string what = "transform of array " + std::to_string(a.handle) + " (" + a.layout.name + ") to " + l.name + " of " +
                     std::to_string(sizeMiB) + " MiB over";
  for (uint32_t i = 0; i < count; i++) what += " " + setup_.serials[pool[i] - 1];
  const uint32_t status = Write(b);
  Log(what + ": status " + std::to_string(status));
  if (status != TV_STATUS_SUCCESS) return true;
  a.transforming = true;
  a.next = l;
  a.nextDrives.assign(pool.begin(), pool.begin() + count);
  return true;
}

// Follows the copies and transforms the driver has ended: a copy target is the host's again, a
// transformed array has its new layout (and perhaps more sectors); a transform that ended in the
// old layout failed, since nothing hit its disks.
bool Run::Settle(const ConfigImage& image) {
  for (ArrayModel& a : arrays_) {
    const ArrayInfo* info = image.Find(a.id);
    if (a.copyOf) {
      const ArrayInfo* s = image.Find(a.copyOf);
      const bool running = (s && s->task == TV_TASK_COPY && s->copyTarget == a.id) || (info && info->task == TV_TASK_COPY);
      if (!running) {
        Log("the copy onto array " + std::to_string(a.handle) + " ended");
        a.copyOf = 0;
      }
    }
    if (!a.transforming || !info || info->task == TV_TASK_TRANSFORM) continue;
    const std::string name = "array " + std::to_string(a.handle) + " (" + a.layout.name + ")";
    const bool shape = info->spans == a.next.spans && info->perSpan == a.next.perSpan;
    if (info->level != a.next.level || (!shape && a.next.level != TV_LEVEL_VOLUME))
      return Fail("the transform of " + name + " to " + a.next.name + " ended with level " + std::to_string(info->level) + " " +
                  std::to_string(info->spans) + "x" + std::to_string(info->perSpan));
    a.transforming = false;
    a.layout = a.next;
    a.layout.spans = info->spans, a.layout.perSpan = info->perSpan;
    a.drives.clear();
    for (const TV_ElementRecord& e : info->elements)
      if (const uint32_t d = DriveOf(image, e.DeviceId)) a.drives.push_back(d);
    a.nextDrives.clear();
    host().Rescan("hba0");
    host().WaitForEnumeration();
    const host::Lun* lun = LunOf(a);
    if (!lun) return Fail("the host lost " + name + " at the end of its transform");
    if (lun->sectors < a.sectors) return Fail(name + " shrank in its transform");
    Log("the transform of array " + std::to_string(a.handle) + " to " + a.layout.name + " ended: " +
        std::to_string(lun->sectors) + " sectors");
    if (lun->sectors > a.sectors) {
      // The grown part holds what its disks held before, the old layout's blocks of this very array
      // among them: none of it is data of the array, whose own stamps end at its old size.
      for (StampRange& s : a.stamps) s.to = std::min(s.to, a.sectors);
      a.incarnation = ++incarnations_;
      a.stamps.push_back({a.incarnation, 0, ~0ull});
    }
    a.sectors = lun->sectors;
  }
  return true;
}

bool Run::WaitAndFlush() {
  if (!DoWaitTasks()) return false;
  for (ArrayModel& a : arrays_) {
    if (a.lost || a.copyOf) continue;
    const host::Lun* lun = LunOf(a);
    if (!lun && MayFail(a)) continue;
    if (!lun) return Fail("the host lost array " + std::to_string(a.handle));
    const host::Result res = host().Flush(*lun);
    if (!res.ok() && !MayFail(a)) return Fail("the flush of array " + std::to_string(a.handle) + " failed (" + Answer(res) + ")");
    for (auto& [lba, c] : a.cells) c.durable = c.now, c.since.clear();
  }
  return true;
}

// The member sector of an array block on copy (mirror) or member (RAID5 span) `copy`: 64 KiB units
// over the spans; a mirror's copies hold the same unit, a RAID5 span's members hold one row.
bool Run::Place(const ConfigImage& image, const ArrayModel& a, uint64_t lba, uint32_t copy, uint32_t* drive,
                uint64_t* sector) {
  const ArrayInfo* info = image.Find(a.id);
  if (!info || !info->spans || !info->perSpan) return false;
  if (info->level == TV_LEVEL_VOLUME) {
    // A volume concatenates its elements.
    if (copy) return false;
    uint64_t before = 0;
    for (const TV_ElementRecord& e : info->elements) {
      if (lba < before + e.DataSize) {
        *drive = DriveOf(image, e.DeviceId);
        *sector = e.DataStart + lba - before;
        return *drive != 0;
      }
      before += e.DataSize;
    }
    return false;
  }
  const uint64_t U = a.Unit();
  uint64_t span, row;
  if (a.layout.level == TV_LEVEL_STRIPED) {
    const uint64_t stripe = lba / ((info->perSpan - 1) * U);
    span = stripe % info->spans, row = stripe / info->spans;
  } else {
    span = (lba / U) % info->spans, row = (lba / U) / info->spans;
  }
  const TV_ElementRecord& e = info->elements[span * info->perSpan + copy];
  *drive = DriveOf(image, e.DeviceId);
  *sector = e.DataStart + row * U + lba % U;
  return *drive != 0;
}

// The members holding a block agree: mirror copies are equal, a RAID5 row XORs to zero.
bool Run::RowConsistent(const ConfigImage& image, const ArrayModel& a, uint64_t lba) {
  const ArrayInfo* info = image.Find(a.id);
  if (!info) return true;
  std::vector<uint8_t> sum(a.sector, 0), first, one(a.sector);
  for (uint32_t k = 0; k < info->perSpan; k++) {
    uint32_t drive;
    uint64_t sector;
    if (!Place(image, a, lba, k, &drive, &sector)) return true;
    rig_->Disk(drive).Peek(sector, 1, one.data());
    if (a.layout.level == TV_LEVEL_STRIPED) {
      for (uint32_t i = 0; i < a.sector; i++) sum[i] ^= one[i];
    } else if (first.empty()) {
      first = one;
    } else if (one != first) {
      return Fail("the copies of LBA " + std::to_string(lba) + " of array " + std::to_string(a.handle) + " (" +
                  a.layout.name + ") differ on the members");
    }
  }
  if (a.layout.level == TV_LEVEL_STRIPED && std::any_of(sum.begin(), sum.end(), [](uint8_t b) { return b; }))
    return Fail("the row of LBA " + std::to_string(lba) + " of array " + std::to_string(a.handle) + " (" + a.layout.name +
                ") does not XOR to zero on the members");
  return true;
}

// With -v, what each member holds under a block: the stamp's LBA and generation.
void Run::LogMembers(const ArrayModel& a, uint64_t lba) {
  ConfigImage image;
  if (!verbose_ || !ReadConfig(&image) || !image.Find(a.id)) return;
  std::vector<uint8_t> one(a.sector);
  for (uint32_t k = 0; k < image.Find(a.id)->perSpan; k++) {
    uint32_t drive;
    uint64_t sector;
    if (!Place(image, a, lba, k, &drive, &sector)) continue;
    rig_->Disk(drive).Peek(sector, 1, one.data());
    const uint64_t* w = reinterpret_cast<const uint64_t*>(one.data());
    Log("  member " + std::to_string(k) + " (" + setup_.serials[drive - 1] + " sector " + std::to_string(sector) + "): " +
        (w[0] == kStampMagic ? "array " + std::to_string(w[1]) + " LBA " + std::to_string(w[2]) + " generation " + std::to_string(w[3])
                             : std::string("no stamp")));
  }
}

// Once tasks have ended and every cache is written back, the redundant arrays whose members are
// all sound agree with themselves on every block the host wrote.
bool Run::DoConsistent() {
  if (!WaitAndFlush()) return false;
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  for (const ArrayModel& a : arrays_) {
    const ArrayInfo* info = image.Find(a.id);
    if (!info || a.lost || !a.Redundancy() || info->task != TV_TASK_NONE) continue;
    bool sound = true;
    for (const TV_ElementRecord& e : info->elements) {
      const uint32_t d = DriveOf(image, e.DeviceId);
      sound = sound && d && !(e.Flags & TV_ELEMENT_MISSING_MASK) && !Hit(d);
    }
    if (!sound) continue;
    std::set<uint64_t> rows;  // one block per row and offset is enough
    const uint64_t rowBlocks = a.layout.level == TV_LEVEL_STRIPED ? (info->perSpan - 1) * a.Unit() : a.Unit();
    for (const auto& [lba, c] : a.cells) {
      const uint64_t key = lba / rowBlocks * a.Unit() + lba % a.Unit();
      if (rows.insert(key).second && !RowConsistent(image, a, lba)) return false;
    }
  }
  return true;
}

// Silent corruption: bytes of one member sector change under the stack, and a check of the array
// runs at once, before the host reads there. The blocks of that member row may then hold anything
// the check kept; afterwards the members agree there.
bool Run::DoCorrupt(Rng& r) {
  if (!WaitAndFlush()) return false;
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  std::vector<ArrayModel*> candidates;
  for (ArrayModel& a : arrays_) {
    const ArrayInfo* info = image.Find(a.id);
    if (!info || a.lost || !a.Redundancy() || a.cells.empty() || info->task != TV_TASK_NONE) continue;
    bool sound = true;
    for (const TV_ElementRecord& e : info->elements) {
      const uint32_t d = DriveOf(image, e.DeviceId);
      sound = sound && d && !(e.Flags & TV_ELEMENT_MISSING_MASK) && !Hit(d);
    }
    if (sound) candidates.push_back(&a);
  }
  if (candidates.empty()) return true;
  ArrayModel& a = *candidates[Pick(r, candidates.size())];
  const ArrayInfo* info = image.Find(a.id);
  const uint64_t lba = std::next(a.cells.begin(), static_cast<long>(Pick(r, a.cells.size())))->first;
  const uint32_t member = static_cast<uint32_t>(Pick(r, info->perSpan));
  uint32_t drive;
  uint64_t sector;
  if (!Place(image, a, lba, member, &drive, &sector)) return true;
  if (!RowConsistent(image, a, lba)) return false;
  std::vector<uint8_t> block(a.sector);
  rig_->Disk(drive).Peek(sector, 1, block.data());
  block[64 + Pick(r, a.sector - 64)] ^= static_cast<uint8_t>(1 + Pick(r, 255));
  rig_->Disk(drive).Poke(sector, 1, block.data());
  // Every block of the row at that offset may be the one changed.
  const uint64_t U = a.Unit();
  if (a.layout.level == TV_LEVEL_STRIPED) {
    const uint64_t stripeBlocks = (info->perSpan - 1) * U, start = lba / stripeBlocks * stripeBlocks;
    for (uint64_t k = 0; k + 1 < info->perSpan; k++) Add(a.cells[start + k * U + lba % U].now, kAny);
  } else {
    Add(a.cells[lba].now, kAny);
  }
  Log("corrupt: " + setup_.serials[drive - 1] + " sector " + std::to_string(sector) + " under LBA " + std::to_string(lba) +
      " of array " + std::to_string(a.handle) + ", then a check");
  host::CommandBlock b(TV_CMD_MANAGE_DEVICE, image.generation, 32 + 60);
  b.U32(32, TV_REQUEST_CHECK).U64(36, a.id).U16(44, a.handle).U16(46, a.subId);
  const uint32_t status = Write(b);
  if (status != TV_STATUS_SUCCESS) return Fail("the check of array " + std::to_string(a.handle) + " was refused with status " + std::to_string(status));
  if (verbose_ && ReadConfig(&image)) Log("check started: task " + std::to_string(image.Find(a.id)->task));
  if (!WaitAndFlush() || !ReadConfig(&image)) return false;
  if (verbose_) {
    std::vector<uint8_t> now(a.sector);
    rig_->Disk(drive).Peek(sector, 1, now.data());
    Log(std::string("after the check the changed sector ") + (now == block ? "is still changed" : "was rewritten"));
  }
  return RowConsistent(image, a, lba);
}

// ---- Checks -----------------------------------------------------------------------------------------

// Reads a range and checks each block against the model; a block read is what it holds from now on.
bool Run::CheckRange(ArrayModel& a, uint64_t lba, uint32_t count) {
  const host::Lun* lun = LunOf(a);
  if (!lun && MayFail(a)) return true;
  if (!lun) return Fail("the host lost array " + std::to_string(a.handle));
  // Zeros before each read, as in a new buffer: a read that moved no data finds no earlier stamps.
  const size_t bytes = size_t{count} * a.sector;
  if (readBuffer_.size() < bytes) readBuffer_.resize(bytes);
  uint8_t* const data = readBuffer_.data();
  memset(data, 0, bytes);
  const host::Result res = host().Read(*lun, lba, count, data);
  const std::string where = "array " + std::to_string(a.handle) + " (" + a.layout.name + ")";
  if (!res.ok() && MayFail(a)) return true;
  if (!res.ok() && res.sense_key() == 3 && MayBeUnreadable(a, lba, count)) {
    Log("read of " + std::to_string(count) + " at " + std::to_string(lba) + " of " + where +
        " unreadable: a block of it has no readable sector and its row may not match its parity");
    return true;
  }
  if (!res.ok())
    return Fail("read of " + std::to_string(count) + " at " + std::to_string(lba) + " of " + where + " failed (" + Answer(res) + ")");
  for (uint32_t s = 0; s < count; s++) {
    uint64_t g;
    std::string why;
    auto it = a.cells.find(lba + s);
    if (it != a.cells.end()) CopiesOut(a, lba + s, it->second);
    const bool any = it != a.cells.end() && std::find(it->second.now.begin(), it->second.now.end(), kAny) != it->second.now.end();
    if (!ReadStamp(&data[uint64_t{s} * a.sector], a.sector, a.stamps, lba + s, &g, &why)) {
      if (!any) return Fail("LBA " + std::to_string(lba + s) + " of " + where + " " + why);
      g = kAny;
    }
    if (any) {
      it->second.now = {g};
      continue;
    }
    if (it == a.cells.end()) {
      if (g) return Fail("LBA " + std::to_string(lba + s) + " of " + where + " holds generation " + std::to_string(g) + " never written there");
      continue;
    }
    Cell& c = it->second;
    if (lba + s == watch_) Log("read " + std::to_string(lba + s) + " of array " + std::to_string(a.handle) + ": generation " + std::to_string(g) + " of {" + Join(c.now) + "}");
    if (std::find(c.now.begin(), c.now.end(), g) == c.now.end()) {
      LogMembers(a, lba + s);
      return Fail("LBA " + std::to_string(lba + s) + " of " + where + " holds generation " + std::to_string(g) + ", expected one of {" +
                  Join(c.now) + "}");
    }
    c.now = {g};
  }
  return true;
}

// Every block the model knows of, read in runs of neighbours.
bool Run::CheckAll() {
  for (ArrayModel& a : arrays_) {
    if (a.lost || a.copyOf) continue;
    const uint32_t most = a.sector == 4096 ? 64 : 512;
    std::vector<uint64_t> lbas;
    for (const auto& [lba, c] : a.cells) lbas.push_back(lba);
    for (size_t i = 0; i < lbas.size();) {
      size_t j = i + 1;
      while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < most) j++;
      if (!CheckRange(a, lbas[i], static_cast<uint32_t>(j - i))) return false;
      i = j;
    }
  }
  return true;
}

// The configuration the driver reports holds exactly the rig's arrays, as they were made.
bool Run::CheckConfig() {
  ConfigImage image;
  if (!ReadConfig(&image)) return false;
  // A start hands the arrays the free handles in the order of the configuration: the rig follows
  // its arrays by their ids.
  for (ArrayModel& a : arrays_)
    if (const ArrayInfo* info = image.Find(a.id)) {
      a.handle = info->handle, a.subId = info->subId;
      // An array without redundancy that a member's fault took offline (a write refused, say) has
      // lost its data as a failed member would lose it; a redundant one may not go.
      if (info->state == TV_LD_OFFLINE && !a.lost && !a.Redundancy() &&
          std::any_of(a.drives.begin(), a.drives.end(), [&](uint32_t d) { return Hit(d) && !ReadErrorsOnly(d); })) {
        Log("array " + std::to_string(a.handle) + " went offline with a member hit: its data is lost");
        a.lost = true;
      }
    }
  if (!Settle(image)) return false;
  FollowCopies(image);
  if (verbose_) {
    std::string line = "  disks:";
    for (size_t n = 0; n < image.disks.size(); n++)
      line += " " + setup_.serials[n] + (image.disks[n].found ? ":" + std::to_string(image.disks[n].type) + "/" + std::to_string(image.disks[n].state) : ":-");
    Log(line);
  }
  if (verbose_)
    for (const ArrayInfo& a : image.arrays) {
      std::string flags;
      for (const TV_ElementRecord& e : a.elements) {
        const uint32_t d = DriveOf(image, e.DeviceId);
        flags.append(" ").append(d ? setup_.serials[d - 1] : "?").append(":").append(std::to_string(e.Flags));
        if (a.level == TV_LEVEL_VOLUME)
          flags.append("@").append(std::to_string(e.DataStart)).append("+").append(std::to_string(e.DataSize))
              .append(" in ").append(std::to_string(e.RegionStart)).append("+").append(std::to_string(e.RegionSize));
      }
      Log("  array " + std::to_string(a.handle) + " state " + std::to_string(a.state) + " task " + std::to_string(a.task) +
          (a.task ? " at " + std::to_string(a.watermark) + " status " + std::to_string(a.taskStatus) + " flags " +
                        std::to_string(a.taskFlags)
                  : "") +
          " elements" + flags);
      if (!a.partner.empty() && a.task) {
        std::string target;
        for (const TV_ElementRecord& e : a.partner) {
          const uint32_t d = DriveOf(image, e.DeviceId);
          target.append(" ").append(d ? setup_.serials[d - 1] : "?").append("@").append(std::to_string(e.DataStart))
              .append("+").append(std::to_string(e.DataSize)).append(" in ").append(std::to_string(e.RegionStart))
              .append("+").append(std::to_string(e.RegionSize)).append(" flags ").append(std::to_string(e.Flags));
        }
        Log("    target" + target);
      }
    }
  for (const ArrayModel& a : arrays_) {
    const ArrayInfo* info = image.Find(a.id);
    const std::string name = "array " + std::to_string(a.handle) + " (" + a.layout.name + ")";
    if (!info && LostWithItsDisks(image, a)) continue;
    if (!info) return Fail(name + " is gone from the configuration");
    if (info->level != a.layout.level || info->spans != a.layout.spans || info->perSpan != a.layout.perSpan)
      return Fail(name + " changed its layout");
  }
  // No two elements share a member's sectors.
  std::map<uint64_t, std::vector<std::pair<const ArrayInfo*, const TV_ElementRecord*>>> byDisk;
  for (const ArrayInfo& info : image.arrays)
    for (const TV_ElementRecord& e : info.elements)
      if (e.DeviceId) byDisk[e.DeviceId].push_back({&info, &e});
  for (const auto& [disk, list] : byDisk)
    for (size_t i = 0; i < list.size(); i++)
      for (size_t j = i + 1; j < list.size(); j++) {
        const TV_ElementRecord &x = *list[i].second, &y = *list[j].second;
        if (x.RegionStart < y.RegionStart + y.RegionSize && y.RegionStart < x.RegionStart + x.RegionSize)
          return Fail("elements of arrays " + std::to_string(list[i].first->handle) + " and " +
                      std::to_string(list[j].first->handle) + " overlap on a disk (" + std::to_string(x.RegionStart) +
                      "+" + std::to_string(x.RegionSize) + ", " + std::to_string(y.RegionStart) + "+" +
                      std::to_string(y.RegionSize) + ")");
      }
  for (const ArrayInfo& info : image.arrays) {
    if (info.level == TV_LEVEL_LEGACY) continue;
    bool known = false;
    for (const ArrayModel& a : arrays_) known = known || a.id == info.id;
    if (!known && !Returned(info, image)) return Fail("array " + std::to_string(info.handle) + " appeared that no command made");
  }
  return true;
}

// A drive failed, pulled or hung: no start reads it. A hung drive answers again after its hung
// commands, so with the driver's configuration at hand one it reports as an online member was read.
bool Run::Away(uint32_t drive, const ConfigImage* image) {
  if (rig_->Disk(drive).failed() || removed_.count(drive)) return true;
  return hung_.count(drive) && Unread(drive, image);
}

// The driver's configuration shows no online member on the drive (or is not at hand).
bool Run::Unread(uint32_t drive, const ConfigImage* image) {
  const DiskInfo* known = image ? &image->disks[drive - 1] : nullptr;
  return !known || !known->found || known->type != TV_PHYS_MEMBER || known->state == TV_PHYS_OFFLINE;
}

// Whether a deleted array may be back now: no member took its delete, or every disk that did is away.
bool Run::MayHoldDeleted(uint64_t id) {
  for (const Deleted& x : deleted_)
    if (x.model.id == id && std::all_of(x.took.begin(), x.took.end(), [&](uint32_t d) { return Away(d, nullptr); }))
      return true;
  return false;
}

// A deleted array installed again from a member that never heard of the delete: it holds its data
// as it was, in the layout it had, where its disks are there.
bool Run::Returned(const ArrayInfo& info, const ConfigImage& image) {
  auto it = std::find_if(deleted_.begin(), deleted_.end(), [&](const Deleted& x) { return x.model.id == info.id; });
  if (it == deleted_.end() || info.level != it->model.layout.level || info.spans != it->model.layout.spans ||
      info.perSpan != it->model.layout.perSpan)
    return false;
  if (!it->membersAway && !std::all_of(it->took.begin(), it->took.end(), [&](uint32_t d) { return Away(d, &image); }))
    return false;
  ArrayModel a = std::move(it->model);
  std::set<uint32_t> disks(a.drives.begin(), a.drives.end());
  disks.insert(it->elements.begin(), it->elements.end());
  const bool membersAway = it->membersAway;
  deleted_.erase(it);
  a.handle = info.handle, a.subId = info.subId;
  a.lost = std::any_of(disks.begin(), disks.end(), [&](uint32_t d) { return Away(d, &image); });
  Log("array " + std::to_string(a.handle) + " (" + a.layout.name + "), deleted while " +
      (membersAway ? "its members were away" : "the disks that took the delete are away now") + ", came back" +
      (a.lost ? " without all its members" : ""));
  arrays_.push_back(std::move(a));
  host().Rescan("hba0");
  host().WaitForEnumeration();
  return true;
}

// Every member's configuration decodes from its media; the members that took the newest commit hold
// the same records, and those records hold the rig's arrays as made and no other. A failed disk
// takes no commit and its configuration is read by no start: the generations a start counts on
// from the disks it can read may reach the number the failed disk holds with other records. So
// may a hung disk's that the driver wrote off (a start whose reads of it timed out), and a failed
// disk's that answers again: no bus change tells the driver, so no read has taken it in yet. The
// read that finds both reads them as a split: the commit in force (or, at a cold start, the first
// disk's) is the current one, the other is read behind it, and its commit brings both to one. Such
// a failed disk may hold a newer number too (its own line of commits, taken while the running
// members were away): until the driver reads it, the newest commit is the newest of the others.
bool Run::CheckMedia() {
  std::vector<MediaConfig> members(setup_.serials.size());
  uint64_t newest = 0;
  for (uint32_t d = 1; d <= members.size(); d++) {
    const std::string why = DecodeMedia(rig_->Disk(d), rig_->SectorOf(d), &members[d - 1]);
    if (!why.empty()) return Fail("the configuration on " + setup_.serials[d - 1] + ": " + why);
  }
  if (verbose_) {
    std::string line = "  members' configuration generations (arrays):";
    for (uint32_t d = 1; d <= members.size(); d++)
      line += " " + setup_.serials[d - 1] + " " + std::to_string(members[d - 1].generation) + " (" +
              std::to_string(members[d - 1].arrays.size()) + ")";
    Log(line);
  }
  // The driver's view, read once and only when needed: reading it costs virtual time, and a seed
  // replays its steps.
  ConfigImage image;
  bool asked = false, known = false;
  auto seen = [&]() -> const ConfigImage* {
    if (!asked) asked = true, known = ReadConfig(&image, true);
    return known ? &image : nullptr;
  };
  // A failed drive answering again that no read of the driver's took in yet is left out where its
  // records would fail the check (see above).
  std::set<uint32_t> unread;
  std::vector<uint32_t> at;  // the drives that hold the newest commit
  auto differing = [&]() -> uint32_t {
    for (uint32_t d : at)
      if (members[d - 1].records != members[at.front() - 1].records) return d;
    return 0;
  };
  // The newest commit of the drives not left out; false when its members hold different records.
  auto newestOf = [&]() {
    newest = 0;
    for (uint32_t d = 1; d <= members.size(); d++)
      if (!rig_->Disk(d).failed() && !unread.count(d)) newest = std::max(newest, members[d - 1].generation);
    at.clear();
    for (uint32_t d = 1; d <= members.size(); d++)
      if (members[d - 1].generation == newest && !rig_->Disk(d).failed() && !unread.count(d)) at.push_back(d);
    if (!differing()) return true;
    seen();
    at.erase(std::remove_if(at.begin(), at.end(),
                            [&](uint32_t d) { return (hung_.count(d) && Away(d, seen())) || (back_.count(d) && Unread(d, seen())); }),
             at.end());
    if (const uint32_t d = differing())
      return Fail("the members at generation " + std::to_string(newest) + " hold different records (" +
                  setup_.serials[d - 1] + ")");
    return true;
  };
  if (!newestOf()) return false;
  std::string why = Newest(at.empty() ? nullptr : &members[at.front() - 1], newest);
  if (!why.empty() && std::any_of(at.begin(), at.end(), [&](uint32_t d) { return back_.count(d) && Unread(d, seen()); })) {
    for (uint32_t d : back_)
      if (Unread(d, seen())) unread.insert(d);
    if (!newestOf()) return false;
    why = Newest(at.empty() ? nullptr : &members[at.front() - 1], newest);
  }
  return why.empty() || Fail(why);
}

// What the members that took the newest commit hold against the rig's arrays: empty when it
// holds them as made and no other.
std::string Run::Newest(const MediaConfig* first, uint64_t newest) {
  if (!first || newest == 0) return "";  // every member failed: nothing holds the configuration
  for (const ArrayModel& a : arrays_) {
    const MediaArray* found = nullptr;
    for (const MediaArray& x : first->arrays) found = x.id == a.id ? &x : found;
    const std::string name = "array " + std::to_string(a.handle) + " (" + a.layout.name + ")";
    if (!found) return name + " is gone from the members' configuration";
    const bool before = found->level == a.layout.level && found->spans == a.layout.spans && found->perSpan == a.layout.perSpan;
    if (!before && !(a.transforming && found->level == a.next.level))
      return name + " changed its layout on the members (" + std::to_string(found->level) + " " +
             std::to_string(found->spans) + "x" + std::to_string(found->perSpan) + ")";
  }
  for (const MediaArray& x : first->arrays) {
    bool known = x.level == TV_LEVEL_LEGACY || MayHoldDeleted(x.id);
    for (const ArrayModel& a : arrays_) known = known || a.id == x.id;
    if (!known) return "the members' configuration holds an array no command made";
  }
  return "";
}

// ---- Driver --------------------------------------------------------------------------------------------

struct Outcome {
  std::string failure;
  size_t failedAt = 0;
};

uint64_t g_watch = ~0ull;  // --watch: a block whose reads the log shows

constexpr int kStepRealSeconds = 300;  // real time a step may take before its run is taken as hung
// Real time one event may run without returning. Driver code that spins inside one event (a
// callback queue that never empties, say) moves no virtual time, so no step bound sees it.
constexpr int kEventRealSeconds = 30;

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

// The spinning thread prints where it is and the run ends.
void PrintStackAndExit(int) {
  static const char head[] = "torture: the stack of the thread that runs the events:\n";
  if (write(2, head, sizeof head - 1) < 0) _exit(3);
  if (__sanitizer_print_stack_trace) {
    __sanitizer_print_stack_trace();
  } else {
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  }
  _exit(3);
}

// Watches, in a run's process, that some event loop still runs events. When none ended for
// kEventRealSeconds it writes the run's outcome to the pipe itself (the step that was running)
// and has the main thread print its stack and end the process.
class EventWatchdog {
 public:
  EventWatchdog(int fd, const std::atomic<size_t>& step) : fd_(fd), step_(step), main_(pthread_self()) {
    signal(SIGUSR1, PrintStackAndExit);
    thread_ = std::thread([this] { Watch(); });
  }
  ~EventWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void Watch() {
    uint64_t seen = kern::EventLoop::EventsRunInProcess();
    auto since = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      const uint64_t now = kern::EventLoop::EventsRunInProcess();
      if (now != seen) {
        seen = now, since = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - since < std::chrono::seconds(kEventRealSeconds)) continue;
      char line[160];
      const int n = snprintf(line, sizeof line, "E %zu one event ran %d s of real time without returning (a spin in it: its stack is printed)\n",
                             step_.load(), kEventRealSeconds);
      if (write(fd_, line, static_cast<size_t>(n)) < 0) _exit(3);
      pthread_kill(main_, SIGUSR1);
      wake_.wait_for(lock, std::chrono::seconds(10), [this] { return stop_; });
      _exit(3);  // the stack could not be printed
    }
  }
  int fd_;
  const std::atomic<size_t>& step_;
  pthread_t main_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs the steps in a child process, so that a crash, a sanitizer's abort or a run that stops moving
// ends that run alone and is reported as its failure. The child sends through a pipe the index of
// each step it begins and at the end its outcome ("E failedAt failure").
Outcome RunOnce(uint64_t seed, const std::vector<Step>& steps, bool verbose, bool nvmeRemoval) {
  Outcome o;
  fflush(stdout);
  fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) return o.failure = "setup: no pipe for the run", o;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]), close(fds[1]);
    return o.failure = "setup: the run's process could not be made", o;
  }
  if (pid == 0) {
    close(fds[0]);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // what was logged before a crash is not lost with the buffer
    FILE* out = fdopen(fds[1], "w");
    std::atomic<size_t> step{0};
    Run run(seed, verbose, nvmeRemoval);
    run.Watch(g_watch);
    if (verbose) printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), run.setup().Describe().c_str());
    {
      EventWatchdog watchdog(fds[1], step);
      o.failure = run.Go(steps, &o.failedAt, [&](size_t i) { step = i, fprintf(out, "S %zu\n", i), fflush(out); });
    }
    std::replace(o.failure.begin(), o.failure.end(), '\n', ' ');
    fprintf(out, "E %zu %s\n", o.failedAt, o.failure.c_str());
    fclose(out);
    fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check, whose finding fails the run, then an end that skips the static destructors,
    // where the sanitizer took each global out one by one (a twentieth of a short run).
    __lsan_do_leak_check();
    _exit(0);
#else
    exit(0);
#endif
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  bool begun = false, ended = false, hung = false;
  std::string line;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, kStepRealSeconds * 1000) == 0) {
      hung = true;
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    if (!fgets(buffer, sizeof buffer, in)) break;
    line += buffer;
    if (line.back() != '\n') continue;
    line.pop_back();
    if (line[0] == 'S') {
      o.failedAt = strtoull(line.c_str() + 2, nullptr, 10), begun = true;
    } else if (line[0] == 'E') {
      char* rest = nullptr;
      o.failedAt = strtoull(line.c_str() + 2, &rest, 10);
      o.failure = *rest ? rest + 1 : "";
      ended = true;
    }
    line.clear();
  }
  fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ended && (clean || !o.failure.empty())) return o;
  std::string why;
  if (hung)
    why = "no progress in " + std::to_string(kStepRealSeconds) + " s of real time (the run was ended)";
  else if (WIFSIGNALED(status))
    why = std::string("the run died of signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  else
    why = "the run ended with exit status " + std::to_string(WEXITSTATUS(status)) + " (a sanitizer's report above)";
  o.failure = (begun ? "" : "setup: ") + why;
  if (ended) o.failedAt = steps.size();  // past the last step: the leak check at the end
  return o;
}

std::string StepList(const std::vector<Step>& steps, const std::vector<size_t>& index) {
  std::string s;
  for (size_t i = 0; i < steps.size(); i++)
  {
    if (!s.empty()) s += ' ';
    s += std::to_string(index[i]) + ":" + kKindNames[static_cast<int>(steps[i].kind)];
  }
  return s;
}

// A seed to run: its steps (0: the default) and whether NVMe drives may be pulled.
struct SeedRun {
  uint64_t seed;
  unsigned steps;
  bool nvmeRemoval;
};

struct Args {
  std::vector<SeedRun> seeds;
  double minutes = 0;
  unsigned steps = 30;
  bool shrink = false, verbose = false;
  bool nvmeRemoval = false;  // --nvme-removal: every seed runs with it
  std::vector<size_t> keep;
};

int Usage() {
  fprintf(stderr,
          "usage: torture (--seed N | --seeds A-B | --minutes M [--seed N] | --list FILE) [--steps K] [--keep i,j,..]\n"
          "               [--part I/N] [--shrink] [-v] [--watch LBA] [--nvme-removal]\n"
          "  --nvme-removal  fault steps may also surprise-remove NVMe drives and put them back\n"
          "  a --list line: seed [steps] [nvme-removal]  # cause\n");
  return 2;
}

// Runs a seed; on a failure prints it with its steps (and the shrunk list). True when it held.
bool RunSeed(uint64_t seed, unsigned count, bool nvmeRemoval, const Args& args, uint64_t* stepsRun) {
  std::vector<Step> all = MakeSteps(seed, count);
  std::vector<size_t> index;
  std::vector<Step> steps;
  for (size_t i = 0; i < all.size(); i++)
    if (args.keep.empty() || std::find(args.keep.begin(), args.keep.end(), i) != args.keep.end())
      steps.push_back(all[i]), index.push_back(i);
  Outcome o = RunOnce(seed, steps, args.verbose, nvmeRemoval);
  *stepsRun += o.failedAt;
  if (o.failure.empty()) return true;
  const size_t at = o.failedAt < index.size() ? index[o.failedAt] : index.size();
  const char* option = nvmeRemoval ? " --nvme-removal" : "";
  printf("FAIL seed %llu%s at step %zu: %s\n  setup: %s\n  steps: %s\n", static_cast<unsigned long long>(seed), option, at,
         o.failure.c_str(), MakeSetup(seed).Describe().c_str(), StepList(steps, index).c_str());
  if (args.shrink) {
    // Drops the steps after the failing one, then each other step that the failure does not need.
    steps.resize(std::min(steps.size(), o.failedAt + 1));
    index.resize(steps.size());
    for (size_t i = steps.size(); i-- > 0;) {
      std::vector<Step> fewer;
      std::vector<size_t> fewerIndex;
      for (size_t j = 0; j < steps.size(); j++)
        if (j != i) fewer.push_back(steps[j]), fewerIndex.push_back(index[j]);
      Outcome f = RunOnce(seed, fewer, false, nvmeRemoval);
      if (!f.failure.empty()) steps = fewer, index = fewerIndex, o = f;
    }
    std::string keep;
    for (size_t i : index) {
      if (!keep.empty()) keep += ',';
      keep += std::to_string(i);
    }
    printf("  shortest: %s\n  replay: torture --seed %llu --steps %u --keep %s%s\n  fails with: %s\n",
           StepList(steps, index).c_str(), static_cast<unsigned long long>(seed), count, keep.c_str(), option, o.failure.c_str());
  }
  fflush(stdout);
  return false;
}

bool ParseRange(const std::string& text, uint64_t* a, uint64_t* b) {
  char* end = nullptr;
  *a = strtoull(text.c_str(), &end, 0);
  if (*end == 0) return *b = *a, true;
  if (*end != '-') return false;
  *b = strtoull(end + 1, &end, 0);
  return *end == 0 && *b >= *a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  bool haveSeed = false;
  uint64_t first = 1, part = 1, parts = 1;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    uint64_t x = 0, y = 0;
    if (a == "--seed" && more && ParseRange(argv[++i], &x, &y) && x == y) {
      first = x, haveSeed = true;
    } else if (a == "--seeds" && more && ParseRange(argv[++i], &x, &y)) {
      for (uint64_t s = x; s <= y; s++) args.seeds.push_back({s, 0, false});
    } else if (a == "--minutes" && more) {
      args.minutes = atof(argv[++i]);
    } else if (a == "--steps" && more) {
      args.steps = static_cast<unsigned>(atoi(argv[++i]));
    } else if (a == "--keep" && more) {
      std::stringstream in(argv[++i]);
      std::string w;
      while (std::getline(in, w, ',')) args.keep.push_back(strtoull(w.c_str(), nullptr, 10));
    } else if (a == "--list" && more) {
      std::ifstream in(argv[++i]);
      if (!in) return Usage();
      std::string line;
      // "seed [steps] [nvme-removal]", a comment after '#'.
      while (std::getline(in, line)) {
        std::stringstream words(line.substr(0, line.find('#')));
        std::string word;
        if (!(words >> word)) continue;
        SeedRun run{strtoull(word.c_str(), nullptr, 10), 0, false};
        while (words >> word) {
          if (word == "nvme-removal") run.nvmeRemoval = true;
          else if (isdigit(static_cast<unsigned char>(word[0])) && !run.steps) run.steps = static_cast<unsigned>(atoi(word.c_str()));
          else return Usage();
        }
        args.seeds.push_back(run);
      }
    } else if (a == "--part" && more && sscanf(argv[++i], "%" SCNu64 "/%" SCNu64, &part, &parts) == 2 &&
               parts > 0 && part >= 1 && part <= parts) {
    } else if (a == "--watch" && more) {
      g_watch = strtoull(argv[++i], nullptr, 0);
    } else if (a == "--nvme-removal") {
      args.nvmeRemoval = true;
    } else if (a == "--shrink") {
      args.shrink = true;
    } else if (a == "-v") {
      args.verbose = true;
    } else {
      return Usage();
    }
  }
  if (haveSeed && args.minutes == 0) args.seeds.push_back({first, 0, false});
  if (parts > 1) {  // ctest runs the fixed list in parts side by side
    std::vector<SeedRun> mine;
    for (size_t i = part - 1; i < args.seeds.size(); i += parts) mine.push_back(args.seeds[i]);
    args.seeds = mine;
  }
  if (args.seeds.empty() && args.minutes == 0) return Usage();
  uint64_t seeds = 0, steps = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  if (args.minutes > 0) {
    const auto until = start + std::chrono::duration<double, std::ratio<60>>(args.minutes);
    for (uint64_t s = first; std::chrono::steady_clock::now() < until; s++, seeds++)
      failed += !RunSeed(s, args.steps, args.nvmeRemoval, args, &steps);
  } else {
    for (const SeedRun& s : args.seeds) {
      failed += !RunSeed(s.seed, s.steps ? s.steps : args.steps, s.nvmeRemoval || args.nvmeRemoval, args, &steps);
      seeds++;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("torture: %llu seeds, %llu steps, %llu failed, %.1f s\n", static_cast<unsigned long long>(seeds),
         static_cast<unsigned long long>(steps), static_cast<unsigned long long>(failed), secs);
  return failed ? 1 : 0;
}
