// hostsim fault: a disk store fault applied while the drivers run (a disk or an Ovx3 device pulled,
// a failing disk, a bad range), then kept in the folder's faults.txt, so every later start finds
// it, until cleared; an Ovx3 adapter's fault, which the driver's reset recovers; hostsim wait: runs until the background tasks end, showing their progress.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "devices/ovx3.h"
#include "session.h"
#include "tv/tasks.h"

namespace hostsim {
namespace {

// Virtual time counts microseconds, so one second is 1,000,000 units.
constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kSettle = 2 * kSecond;  // lets the driver see the change and commit it

}  // namespace

// Chooses how RunWait shows progress: true redraws a bar in place after a carriage return, false
// writes a fresh line only when the progress has moved to another tenth.
bool g_terminal = false;

// Only the word count and the family word are checked here, before a folder is opened. The minimum
// of four words is what lets RunFault and AdapterFault read args[2] and args[3].
int Fault(const Args& args, std::ostream& out, std::ostream& err) {
  // fault DIR disk N remove|insert|fail|medium-error LBA[+COUNT]|clear
  // fault DIR device ADAPTER:BUS:TARGET:LUN remove|insert
  // fault DIR adapter NAME fault
  if (args.size() < 4 || (args[1] != "disk" && args[1] != "device" && args[1] != "adapter")) return Usage(err);
  return RunCommand("fault", args, err, [&](Session& s) { return RunFault(s, args, out, err); });
}

namespace {

// An Ovx3 adapter faults with reads in flight on each of its disks; the driver's watchdog sees the
// fault and resets the adapter, and the reads it ended are sent again until they land.
int AdapterFault(Session& s, const Args& args, std::ostream& out, std::ostream& err) {
  const std::string& name = args[2];
  const server::ControllerDesc* c = s.server().description().FindController(name);
  if (args.size() != 4 || args[3] != "fault") return Usage(err);
  if (!c || c->kind != "ovx3" || c->driver != "ovx3drv") {
    err << "hostsim fault: no Ovx3 adapter " << name << " runs ovx3drv on this server\n";
    return kExitBadInput;
  }
  if (!s.EnsureStarted(err)) return kExitFailed;
  // The cast gives null both for a missing function and for one that is no Ovx3 model, so one test
  // covers the two cases.
  auto* model = dynamic_cast<dev::Ovx3Adapter*>(s.server().Function(name));
  if (!model) {
    err << "hostsim fault: adapter " << name << " is not on the bus\n";
    return kExitFailed;
  }
  // If the adapter has no disks this list stays empty: the conditions on the reads then hold from
  // the start, and the fault is still raised and reset, with 0 reads reported.
  std::vector<host::Lun> luns;
  for (const host::Lun& lun : s.host().Disks())
    if (lun.adapter == name) luns.push_back(lun);
  struct Read {
    std::vector<uint8_t> data;
    bool done = false, ok = false;
    unsigned tries = 0;
  };
  // Four reads per disk: read i goes to disk i / 4 and covers eight sectors from (i % 4) * 8. Read
  // 6, for example, is sectors 16 to 23 of the second disk.
  std::vector<Read> reads(luns.size() * 4);
  // A std::function rather than a plain lambda, because the completion calls it again to resend.
  // The callbacks hold references to these locals.
  std::function<void(size_t)> send = [&](size_t i) {
    const host::Lun& lun = luns[i / 4];
    reads[i].data.resize(8 * lun.sector_size);
    s.host().Begin(lun, (i % 4) * 8, 8, reads[i].data.data(), false, [&, i](const host::Result& r) {
      // A failure of whatever kind is sent again, up to eight times, which makes nine attempts.
      // done is set only by the last answer, so a read being resent still counts as outstanding.
      if (!r.ok() && reads[i].tries < 8) {
        reads[i].tries++;
        send(i);
        return;
      }
      reads[i].done = true, reads[i].ok = r.ok();
    });
  };
  // The adapter holds its answers until every read is at it, so the fault finds them in flight.
  model->HoldReplies(true);
  for (size_t i = 0; i < reads.size(); i++) send(i);
  s.host().RunUntil([&] { return model->held_replies() >= reads.size(); });
  // A faulted adapter answers nothing; what it held is forgotten by the reset, so the answers
  // are let go only once the driver has reset it.
  model->RaiseFault(0x2C01);
  s.host().RunUntil([&] { return model->Logged("soft reset reason"); });
  model->HoldReplies(false);
  const bool ended = s.host().RunUntil([&] {
    return std::all_of(reads.begin(), reads.end(), [](const Read& r) { return r.done; });
  });
  s.RunFor(kSettle);
  unsigned again = 0, lost = 0;
  // Adding a comparison adds 0 or 1, so this counts the reads that were resent, not the resends:
  // one read tried five times adds 1.
  for (const Read& r : reads) again += r.tries > 0, lost += !r.ok;
  if (!ended || lost) {
    // When the wait itself gave up, the message names all the reads instead of the lost ones,
    // since unanswered reads also have ok false.
    err << "hostsim fault: adapter " << name << " did not recover: " << (ended ? lost : reads.size())
        << " of its reads did not complete\n";
    return kExitFailed;
  }
  out << "adapter " << name << ": fault raised with " << reads.size() << " reads in flight; the driver reset it, "
      << again << " read" << (again == 1 ? " was" : "s were") << " sent again and all completed\n";
  return kExitOk;
}

}  // namespace

// Turns the words into a disk number and a DiskFault, refuses what contradicts the recorded
// faults, and only then starts the server, so that a bad request does not power it on. The change
// goes to the live disk first and to faults.txt last.
int RunFault(Session& session, const Args& args, std::ostream& out, std::ostream& err) {
  Session* s = &session;
  if (args[1] == "adapter") return AdapterFault(session, args, out, err);
  uint64_t n = 0;
  if (args[1] == "device") {
    const int at = s->Ovx3DiskAt(args[2]);
    if (at < 0) {
      err << "hostsim fault: no Ovx3 device at " << args[2] << " (ADAPTER:BUS:TARGET:LUN of an Ovx3 adapter's device)\n";
      return kExitBadInput;
    }
    if (args.size() != 4 || (args[3] != "remove" && args[3] != "insert")) return Usage(err);
    n = static_cast<uint64_t>(at);
  } else if (!ParseNumber(args[2], &n) || n >= s->disks().size()) {
    err << "hostsim fault: no disk " << args[2] << " (the server has disks 0 to " << s->disks().size() - 1 << ")\n";
    return kExitBadInput;
  }
  const unsigned disk = static_cast<unsigned>(n);
  const std::string& what = args[3];
  // Only medium-error takes a fifth word, the range; the check below is what allows args[4] to be
  // read.
  const size_t words = what == "medium-error" ? 5 : 4;
  if (args.size() != words) return Usage(err);
  std::vector<DiskFault>& faults = s->faults();
  // Looks in the recorded list, not at the disk model, so faults from earlier runs count as well.
  auto has = [&](DiskFault::Kind kind) {
    return std::any_of(faults.begin(), faults.end(), [&](const DiskFault& f) { return f.disk == disk && f.kind == kind; });
  };
  // Filled in for remove, fail and medium-error; insert and clear take the other branch below and
  // never use it.
  DiskFault added{disk};
  std::string why;
  if (what == "remove") {
    added.kind = DiskFault::kRemoved;
    if (!s->IsSata(disk) && !s->IsOvx3Device(disk))
      why = "disk " + args[2] + " is an NVMe namespace, which cannot be pulled (use fail)";
    else if (has(DiskFault::kRemoved)) why = "disk " + args[2] + " is removed already";
  } else if (what == "insert") {
    if (!has(DiskFault::kRemoved)) why = "disk " + args[2] + " is not removed";
  } else if (what == "fail") {
    added.kind = DiskFault::kFailed;
    if (has(DiskFault::kFailed)) why = "disk " + args[2] + " is failing already";
  } else if (what == "medium-error") {
    added.kind = DiskFault::kMediumError;
    const std::string& range = args[4];
    const size_t plus = range.find('+');
    const uint64_t sectors = s->Store(disk)->sectors();
    // Without a '+' the whole word is the LBA and the count is 1. The count is compared with
    // sectors - first, after first is known to be smaller, so no sum can overflow: on 100 sectors,
    // 90+20 is refused because 20 exceeds the 10 left.
    if (!ParseNumber(range.substr(0, plus), &added.first) ||
        !ParseNumber(plus == std::string::npos ? "1" : range.substr(plus + 1), &added.count) || added.count == 0 ||
        added.first >= sectors || added.count > sectors - added.first)
      why = "bad range '" + range + "' (LBA[+COUNT] inside the disk's " + std::to_string(sectors) + " sectors)";
  } else if (what != "clear") {
    return Usage(err);
  }
  if (!why.empty()) {
    err << "hostsim fault: " << why << '\n';
    return kExitBadInput;
  }
  if (!s->EnsureStarted(err)) return kExitFailed;
  dev::DiskStore* store = s->Store(disk);
  if (what == "insert" || what == "clear") {
    // A disk that is cleared while pulled is also put back; otherwise its removal record would
    // vanish below with the disk still missing.
    if (has(DiskFault::kRemoved)) s->Insert(disk);
    if (what == "clear") {
      store->SetFailed(false);
      store->ClearMediumErrors();
      store->ClearUncorrectable(0, store->sectors());
    }
    // Insert drops the removal record alone, so a disk with medium errors keeps them when it
    // returns. Clear drops all records of this disk, and neither touches another disk's.
    std::erase_if(faults, [&](const DiskFault& f) {
      return f.disk == disk && (what == "clear" || f.kind == DiskFault::kRemoved);
    });
  } else {
    // The fault joins the list only after the start, because the power-on applies all listed
    // faults: listed earlier, it would be applied twice.
    s->ApplyLive(added);
    faults.push_back(added);
  }
  s->RunFor(kSettle);
  if (!SaveFaults(s->dir(), faults, &why)) {
    err << "hostsim fault: " << why << '\n';
    return kExitFailed;
  }
  out << (args[1] == "device" ? "device " + args[2] : "disk " + std::to_string(disk)) << ": " << (what == "clear" ? "faults cleared" : what == "insert" ? "inserted" : what + " applied")
      << '\n';
  return kExitOk;
}

namespace {

// Draws 30 cells and rounds down: 0.5 gives 15 marks, 0.99 gives 29. p has to lie between 0 and 1,
// as Progress returns it; above 1 the count of dots would go negative.
std::string Bar(double p) {
  const int width = 30, filled = static_cast<int>(p * width);
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

}  // namespace

int Wait(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return Usage(err);
  return RunCommand("wait", args, err, [&](Session& s) { return RunWait(s, out, err); });
}

// Advances virtual time one second per round, rereads the configuration and compares its tasks
// with those of the round before. A task that has dropped out of the configuration has ended.
int RunWait(Session& session, std::ostream& out, std::ostream& err) {
  Session* s = &session;
  if (!s->NeedsRaid("wait", err)) return kExitBadInput;
  if (!s->EnsureStarted(err)) return kExitFailed;
  constexpr uint64_t kStep = kSecond, kLimit = 24 * 3600 * kSecond;
  struct Seen {
    std::string task;
    int shown = -1;  // tenths printed
    uint64_t watermark = 0, moved = 0;  // where it was and when it last moved (virtual time)
  };
  constexpr uint64_t kStalled = 30 * kSecond;
  std::map<uint32_t, Seen> running;
  std::map<uint32_t, std::string> ended;
  const uint64_t start = s->server().loop().Now();
  std::string why;
  for (;;) {
    ConfigImage image;
    if (!s->ReadConfig(&image, &why)) {
      err << "hostsim wait: " << why << '\n';
      return kExitFailed;
    }
    std::map<uint32_t, Seen> now;
    for (const ArrayInfo& a : image.arrays) {
      if (a.TaskName().empty()) continue;
      // The last round's entry is carried over only if the same task still runs on this handle. A
      // new task starts with shown at -1, which forces its first line even at 0%, and with a fresh
      // stall clock.
      Seen& seen = now[a.handle];
      seen = running.count(a.handle) && running[a.handle].task == a.TaskName()
                 ? running[a.handle]
                 : Seen{a.TaskName(), -1, a.watermark, s->server().loop().Now()};
      // Movement in either direction counts, since a transform may run its watermark downwards.
      if (a.watermark != seen.watermark) seen.watermark = a.watermark, seen.moved = s->server().loop().Now();
      // Both conditions are needed: a task marked as running may stand still for longer than 30
      // seconds and is then bounded only by the day's limit.
      if (a.task_status != TV_TASK_RUNNING && s->server().loop().Now() - seen.moved > kStalled) {
        if (g_terminal) out << '\n';
        err << "hostsim wait: the " << seen.task << " task of array " << a.handle
            << " is recorded but the driver does not run it (it was not resumed after the restart)\n";
        return kExitFailed;
      }
      // Steps of a tenth of the whole: 0.37 gives 3, and no further line comes until the value
      // reaches 0.4.
      const int tenths = static_cast<int>(a.Progress() * 10);
      char pct[16];
      snprintf(pct, sizeof pct, "%5.1f%%", 100 * a.Progress());
      if (g_terminal) {
        out << "\r  array " << a.handle << ' ' << seen.task << ' ' << Bar(a.Progress()) << ' ' << pct << std::flush;
      } else if (tenths != seen.shown) {
        out << "  array " << a.handle << ' ' << seen.task << ' ' << pct << '\n';
      }
      seen.shown = tenths;
    }
    for (const auto& [handle, seen] : running) {
      if (now.count(handle)) continue;
      // The array may have gone together with its task, in which case there is no state to report.
      const ArrayInfo* a = image.Array(handle);
      ended[handle] = seen.task + (a ? " ended, array " + a->StateName() : " ended with the array gone");
      if (g_terminal) out << '\n';
    }
    running = now;
    // An empty list ends the wait; if ended is empty too, no task was there from the first round
    // on.
    if (running.empty()) {
      for (const auto& [handle, how] : ended) out << "array " << handle << ": " << how << '\n';
      if (ended.empty()) out << "no background task is running\n";
      break;
    }
    if (s->server().loop().Now() - start > kLimit) {
      err << "hostsim wait: the tasks did not end within a day of virtual time\n";
      return kExitFailed;
    }
    s->RunFor(kStep);
  }
  return kExitOk;
}

}  // namespace hostsim
