// hostsim demo: the main job end to end on a fresh server folder, on one running server as an
// administrator would do it: a RAID5 with a spare and a mirror, seeded data written, flushed and
// verified after a restart, a RAID5 member pulled, the degraded array verified, the rebuild onto
// the spare watched, more data written with flushes and the power cut, and after the restart
// everything flushed verified; then a disk behind an Ovx3 adapter written through ovx3drv while
// the adapter faults, and verified after its recovery, and the adapter's NVMe device written and
// verified. A table of the steps and their results ends it.
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "demo.h"
#include "devices/ovx3.h"
#include "session.h"
#include "tv/logical_device.h"

namespace hostsim {
namespace {

struct Step {
  std::string what, result;
  bool failed = false;
};

class DemoRun {
 public:
  DemoRun(std::ostream& out, std::ostream& err, const DemoHook& hook) : out_(out), err_(err), hook_(hook) {}

  // Runs one step; its messages go to err as they come. rc 0 is "ok".
  int Run(const std::string& what, const std::string& shown, const std::function<int(std::ostream&)>& step) {
    out_ << "== " << shown << '\n';
    std::ostringstream why;
    const int rc = step(why);
    err_ << why.str();
    std::string first = why.str().substr(0, why.str().find('\n'));
    if (first.rfind("hostsim ", 0) == 0 && first.find(": ") != std::string::npos) first = first.substr(first.find(": ") + 2);
    if (rc == kExitOk)
      steps_.push_back({what, "ok"});
    else
      steps_.push_back({what, "FAILED: " + first, true});
    return rc;
  }
  void Failed(const std::string& what, const std::string& why) { steps_.push_back({what, "FAILED: " + why, true}); }
  void Hook(const std::string& step) {
    if (hook_) hook_(step);
  }

  int Table() {
    size_t width = 0;
    for (const Step& s : steps_) width = std::max(width, s.what.size());
    out_ << "\nstep" << std::string(width - 2, ' ') << "result\n";
    bool failed = false;
    for (const Step& s : steps_) {
      out_ << "  " << s.what << std::string(width + 2 - s.what.size(), ' ') << s.result << '\n';
      failed = failed || s.failed;
    }
    return failed ? kExitFailed : kExitOk;
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
  DemoHook hook_;
  std::vector<Step> steps_;
};

// The handle of the array of a name (0 when there is none).
uint32_t HandleOf(Session& s, const std::string& name) {
  ConfigImage image;
  std::string why;
  if (!s.ReadConfig(&image, &why)) return 0;
  for (const ArrayInfo& a : image.arrays)
    if (a.name == name) return a.handle;
  return 0;
}

std::string StateOf(Session& s, uint32_t handle) {
  ConfigImage image;
  std::string why;
  const ArrayInfo* a = s.ReadConfig(&image, &why) ? image.Array(handle) : nullptr;
  return a ? a->StateName() : "gone";
}

}  // namespace

int RunDemo(const std::string& dir, std::ostream& out, std::ostream& err, const DemoHook& hook) {
  DemoRun demo(out, err, hook);
  const std::string size = "1G";  // the driver keeps the first 512 MiB of every member for itself
  if (demo.Run("create the server", "hostsim create " + dir + " --sata 4 --nvme 2 --ovx3 1 --size " + size,
               [&](std::ostream& why) {
                 return Create({dir, "--sata", "4", "--nvme", "2", "--ovx3", "1", "--size", size}, out, why);
               }))
    return demo.Table();
  int rc;
  auto session = Session::Open(dir, "demo", err, &rc, false);
  if (!session) return kExitFailed;
  Session& s = *session;
  auto array = [&](const std::string& what, const Args& words) {
    Args args = {dir};
    args.insert(args.end(), words.begin(), words.end());
    std::string shown = "hostsim array";
    for (const std::string& w : args) shown += " " + w;
    return demo.Run(what, shown, [&](std::ostream& why) { return RunArray(s, args, out, why); });
  };
  auto io = [&](const std::string& what, const std::string& target, const Args& words,
                const std::function<void()>& midway = nullptr) {
    Args args = {dir, target};
    args.insert(args.end(), words.begin(), words.end());
    std::string shown = "hostsim io";
    for (const std::string& w : args) shown += " " + w;
    return demo.Run(what, shown, [&](std::ostream& why) { return RunIo(s, args, out, why, midway); });
  };
  auto wait = [&](const std::string& what) {
    return demo.Run(what, "hostsim wait " + dir, [&](std::ostream& why) { return RunWait(s, out, why); });
  };
  auto restart = [&](const std::string& what, const std::string& hookStep) {
    s.Stop();
    demo.Hook(hookStep);
    return demo.Run(what, "(the server starts again)", [&](std::ostream& why) { return s.Start(why) ? 0 : 1; });
  };

  if (array("RAID5 over disks 0-2", {"create", "--level", "5", "--disks", "0,1,2", "--size", "32M", "--name", "raid5",
                                       "--cache", "write-through"}))
    return demo.Table();
  array("disk 3 a global spare", {"spare", "3"});
  if (array("RAID1 over the NVMe disks 4-5", {"create", "--level", "1", "--disks", "4,5", "--size", "32M", "--name", "mirror"}))
    return demo.Table();
  const std::string raid5 = std::to_string(HandleOf(s, "raid5")), mirror = std::to_string(HandleOf(s, "mirror"));
  wait("initialisation of both arrays");
  array("the arrays", {"list"});
  io("4 MiB seeded onto the RAID5, flushed", raid5, {"write", "--size", "4M", "--depth", "8"});
  io("4 MiB seeded onto the RAID1, flushed", mirror, {"write", "--size", "4M", "--depth", "8"});
  if (restart("an orderly restart", "verify")) return demo.Table();
  io("RAID5 verified", raid5, {"verify", "--size", "4M"});
  io("RAID1 verified", mirror, {"verify", "--size", "4M"});

  demo.Run("disk 1 (a RAID5 member) pulled", "hostsim fault " + dir + " disk 1 remove",
           [&](std::ostream& why) { return RunFault(s, {dir, "disk", "1", "remove"}, out, why); });
  array("the arrays", {"list"});
  io("degraded RAID5 verified", raid5, {"verify", "--size", "4M"});
  wait("rebuild onto the spare");
  const std::string state = StateOf(s, HandleOf(s, "raid5"));
  if (state != "normal") demo.Failed("RAID5 rebuilt", "the array is " + state + " after the rebuild");
  array("the arrays", {"list"});

  // 32 blocks of 64 KiB flushed after each 8: everything up to 5.5 MiB is flushed.
  io("2 MiB more, flushed every 512 KiB, power cut", raid5,
     {"write", "--offset", "4M", "--size", "2M", "--flush-every", "8", "--power-cut"});
  if (restart("a start after the power cut", "after-power-cut")) return demo.Table();
  io("all flushed RAID5 data verified", raid5, {"verify", "--size", "5632K"});
  io("RAID1 verified", mirror, {"verify", "--size", "4M"});

  // ovx3drv: a disk behind the Ovx3 adapter written while the adapter faults; the driver resets
  // the adapter, the writes it ended are sent again, and everything acknowledged reads back.
  const std::string device = "ovx0:0:0:0";
  auto* adapter = dynamic_cast<dev::Ovx3Adapter*>(s.server().Function("ovx0"));
  io("4 MiB onto the Ovx3 adapter's SAS disk, the adapter faulting midway", device,
     {"write", "--size", "4M", "--depth", "8"}, [&] {
       out << "   (adapter ovx0 faults)\n";
       if (adapter) adapter->RaiseFault(0x2C01);
     });
  io("the Ovx3 disk verified after the adapter's recovery", device, {"verify", "--size", "4M"});
  // The adapter's NVMe device, written and read back without a fault: its figures are those of
  // flash behind the adapter's links.
  const std::string flash = "ovx0:0:1:0";
  io("4 MiB onto the Ovx3 adapter's NVMe device, flushed", flash, {"write", "--size", "4M", "--depth", "8"});
  io("the Ovx3 NVMe device verified", flash, {"verify", "--size", "4M"});
  s.Stop();
  return demo.Table();
}

int Demo(const Args& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) return Usage(err);
  char tmpl[] = "/tmp/hostsim-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    err << "hostsim demo: cannot make a temporary folder\n";
    return kExitFailed;
  }
  const int rc = RunDemo(std::string(tmpl) + "/server", out, err, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}

}  // namespace hostsim
