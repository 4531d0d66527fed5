/*
 * Runs a small simulated server from start to stop, power cut and reopening, and checks what the
 * driver package, disk, firmware variables, registry and persistent memory show at each stage. A
 * text description yields one controller, whose device model turns a register write into a delayed
 * disk read plus an interrupt on the server's virtual clock. Some tests keep the server in memory,
 * others in a temporary folder that one server object leaves behind and the next opens. Kernel
 * routines, and the device write that schedules work, run inside Enter, while disks, variables and
 * registry are also reached directly through the server object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "devices/dma.h"
#include "fixtures/platform.h"
#include "kernel/nt.h"
#include "server/server.h"

namespace {

// A tiny device model: a doorbell write starts a "command" that completes after a delay with an
// interrupt; the disk behind it counts one read.
class TimerDevice : public dev::PciFunction {
 public:
  // The disk is borrowed and may be null when the description attaches none. A doorbell write
  // reads through it unchecked, so such a device must not be rung.
  TimerDevice(const std::string& name, dev::DiskStore* disk)
      : PciFunction(name, dev::PciIds{0x1AF4, 0x0001, 0, 0, 0, 0x01, 0x80, 0}), disk_(disk) {
    SetBar(0, dev::Bar{4096, false, false});
  }
  // Raised once per finished command. Register reads return it, and the first test polls it to
  // know when to stop running the loop.
  int completions = 0;

 protected:
  uint64_t OnRead(unsigned, uint64_t, unsigned) override { return static_cast<uint64_t>(completions); }
  // The value written is itself the delay, so writing 5000 completes the command 5000 ticks later
  // on the loop current at the time of the write. The callback captures this, so the device must
  // outlive it. The disk read comes before the count goes up, so whoever sees the new count also
  // finds the read in the disk's counters.
  void OnWrite(unsigned, uint64_t, unsigned, uint64_t value) override {
    kern::Loop().Schedule(value, [this] {
      uint8_t sector[512];
      disk_->Read(0, 1, sector);
      ++completions;
      SignalMessage(0, 1);
    });
  }

 private:
  dev::DiskStore* disk_;
};

// Ties the description words timerdev and timerdisk to TimerDevice. Each SmallServer call runs
// this again, so registering the same kind repeatedly in one process has to be harmless.
void RegisterTestKind() {
  server::ControllerKind kind;
  kind.kind = "timerdev";
  kind.disk_kind = "timerdisk";
  kind.create = [](server::Server&, const server::ControllerDesc& c, const std::vector<server::AttachedDisk>& disks) {
    // Just the first attached disk is used; further ones would be ignored.
    return std::make_unique<TimerDevice>(c.name, disks.empty() ? nullptr : disks[0].store);
  };
  server::RegisterControllerKind(kind);
}

// Builds the description shared by these tests: two processors, 64K of persistent memory, one
// controller t0 with a 1M disk, and a Boot variable. It names the driver package testpkg, which in
// this file the first test alone registers, so Start must also succeed without that package.
server::Description SmallServer() {
  RegisterTestKind();
  server::Description d;
  std::string error;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a parse
  // failure the caller still receives the description, however far it was filled.
  EXPECT_TRUE(server::ParseDescription(
      "server processors=2 pmem=64K\n"
      "timerdev name=t0 driver=testpkg\n"
      "timerdisk controller=t0 port=0 size=1M\n"
      "var name=Boot guid={00000000-0000-0000-0000-000000000001} attributes=7 data=0102\n",
      &d, &error))
      << error;
  return d;
}

// The package's hooks record their calls in order, which shows that Stop and PowerCut take
// different hooks and that a stopped server can start again.
TEST(Server, DeviceEventsAndDriverPackagesRunInVirtualTime) {
  std::vector<std::string> calls;
  std::vector<std::pair<uint32_t, unsigned>> messages;
  // The hooks capture calls and messages by reference, so the package has to be unregistered
  // before this test returns.
  server::RegisterDriverPackage(server::DriverPackage{
      "testpkg",
      [&](server::Server& s, const std::vector<dev::PciFunction*>& fns, std::string*) {
        calls.push_back("start " + std::to_string(fns.size()));
        fns[0]->wires().msi = [&](uint32_t m, unsigned cpu) {
          messages.emplace_back(m, cpu);
          // The interrupt must arrive with this server's loop as the current one, since driver
          // code finds its loop that way.
          EXPECT_EQ(kern::CurrentLoop(), &s.loop());
        };
        return true;
      },
      [&](server::Server&) { calls.push_back("stop"); },
      [&](server::Server&) { calls.push_back("power cut"); }});
  std::string error;
  auto s = server::Server::InMemory(SmallServer(), &error);
  ASSERT_TRUE(s) << error;
  ASSERT_TRUE(s->Start(&error)) << error;
  auto* f = static_cast<TimerDevice*>(s->Function("t0"));
  ASSERT_NE(f, nullptr);
  // OnWrite schedules on kern::Loop(), so the write is made inside Enter, where that is this
  // server's loop.
  s->Enter([&] { f->Write(0, 0, 4, 5000); });
  ASSERT_TRUE(s->loop().RunUntil([&] { return f->completions == 1; }));
  // Starting the server takes no virtual time: the clock stood at 0 when 5000 was written, so it
  // reads exactly 5000 at completion.
  EXPECT_EQ(s->loop().Now(), 5000u);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(s->Disk("t0", 0)->counters().reads, 1u);
  s->Stop();
  ASSERT_TRUE(s->Start(&error)) << error;
  s->PowerCut();
  server::UnregisterDriverPackage("testpkg");
  EXPECT_EQ(calls, (std::vector<std::string>{"start 1", "stop", "start 1", "power cut"}));
}

// Three server objects use one folder in turn: the first ends by power cut, the second by an
// orderly stop, and the third checks what was kept. Each block destroys its server before the next
// one opens the folder.
TEST(Server, FolderKeepsDisksVariablesAndPersistentMemoryAcrossRestart) {
  fixtures::TempDir dir;
  std::string error;
  std::string folder = dir / "srv";
  uint8_t flushed[512], unflushed[512];
  memset(flushed, 0x11, sizeof flushed);
  memset(unflushed, 0x22, sizeof unflushed);
  {
    auto s = server::Server::Create(folder, SmallServer(), &error);
    ASSERT_TRUE(s) << error;
    ASSERT_TRUE(s->Start(&error)) << error;
    s->pmem()->data()[100] = 0x5A;
    auto* disk = s->Disk("t0", 0);
    // With the cache on, a write reports success before it is durable, and Flush makes it so.
    // Sector 7 is flushed with 0x11 and then overwritten in the cache with 0x22, so after the cut
    // it must read 0x11. Sector 8 was just cached and must read 0.
    disk->SetWriteCache(true);
    ASSERT_TRUE(disk->Write(7, 1, flushed).ok());
    ASSERT_TRUE(disk->Flush().ok());
    ASSERT_TRUE(disk->Write(7, 1, unflushed).ok());
    ASSERT_TRUE(disk->Write(8, 1, unflushed).ok());
    s->Enter([] {
      GUID guid = {0x12, 0x34, 0x56, {1, 2, 3, 4, 5, 6, 7, 8}};
      uint8_t v[2] = {0xAB, 0xCD};
      // Attributes are bits: 1 non-volatile, 2 boot service, 4 runtime. So 7 is kept across the
      // restart, 6 lacks the non-volatile bit and is lost, and 5 asks for runtime access without
      // boot service access, which is refused.
      EXPECT_EQ(ExSetFirmwareEnvironmentVariable("Saved", &guid, v, 2, 7), STATUS_SUCCESS);
      EXPECT_EQ(ExSetFirmwareEnvironmentVariable("Volatile", &guid, v, 2, 6), STATUS_SUCCESS);
      EXPECT_EQ(ExSetFirmwareEnvironmentVariable("BadAttributes", &guid, v, 2, 5), STATUS_INVALID_PARAMETER);
    });
    s->PowerCut();
  }
  {
    // A new process: everything from the folder.
    auto s = server::Server::Open(folder, &error);
    ASSERT_TRUE(s) << error;
    ASSERT_TRUE(s->Start(&error)) << error;
    EXPECT_EQ(s->pmem()->data()[100], 0x5A);
    uint8_t buf[512];
    ASSERT_TRUE(s->Disk("t0", 0)->Read(7, 1, buf).ok());
    EXPECT_EQ(buf[0], 0x11) << "flushed data survives the power cut, unflushed does not";
    ASSERT_TRUE(s->Disk("t0", 0)->Read(8, 1, buf).ok());
    EXPECT_EQ(buf[0], 0);
    s->Enter([] {
      GUID guid = {0x12, 0x34, 0x56, {1, 2, 3, 4, 5, 6, 7, 8}};
      uint8_t v[4] = {};
      ULONG length = sizeof v, attributes = 0;
      EXPECT_EQ(ExGetFirmwareEnvironmentVariable("Saved", &guid, v, &length, &attributes), STATUS_SUCCESS);
      EXPECT_EQ(length, 2u);
      EXPECT_EQ(v[1], 0xCD);
      EXPECT_EQ(attributes, 7u);
      // The length is both input and output, so it is set again before each call; the read above
      // left it at 2.
      length = sizeof v;
      EXPECT_EQ(ExGetFirmwareEnvironmentVariable("Volatile", &guid, v, &length, &attributes), STATUS_VARIABLE_NOT_FOUND);
      // One byte of room for a two-byte value: the call fails but reports the 2 bytes needed.
      length = 1;
      EXPECT_EQ(ExGetFirmwareEnvironmentVariable("Saved", &guid, v, &length, &attributes), STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(length, 2u);
    });
    // No Flush follows, so the Stop below has to bring this sector to the disk.
    ASSERT_TRUE(s->Disk("t0", 0)->Write(9, 1, unflushed).ok());
    s->registry().SetDword("HKLM\\SYSTEM\\Test", "Value", 42);
    s->Stop();
  }
  {
    auto s = server::Server::Open(folder, &error);
    ASSERT_TRUE(s) << error;
    uint8_t buf[512];
    // Disks and registry are readable from an opened server before Start.
    ASSERT_TRUE(s->Disk("t0", 0)->Read(9, 1, buf).ok());
    EXPECT_EQ(buf[0], 0x22) << "an orderly stop flushes the caches";
    uint32_t value = 0;
    // Key and value names are looked up without regard to case; they were written in capitals and
    // mixed case.
    EXPECT_TRUE(s->registry().GetDword("hklm\\system\\test", "value", &value));
    EXPECT_EQ(value, 42u);
    ASSERT_TRUE(s->Start(&error, /*cold_start=*/true)) << error;
    EXPECT_EQ(s->pmem()->data()[100], 0) << "a cold start loses persistent memory";
    s->Stop();
  }
  // Create must not overwrite an existing server, even though no server object has the folder open
  // any more.
  EXPECT_FALSE(server::Server::Create(folder, SmallServer(), &error));
  EXPECT_NE(error.find("already holds a server"), std::string::npos);
}

// The power-cut stand-in: the k-th write after arming lets only its first sectors reach the disk,
// nothing after it does, and the next start finds the persistent memory as it was at that write,
// on a server in a folder and on one in memory alike; a cold start clears it.
TEST(Server, APowerCutAtAWriteKeepsWhatReachedTheDiskAndThePersistentMemoryOfThatInstant) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "in a folder" : "in memory");
    fixtures::TempDir dir;
    std::string error;
    auto s = folder ? server::Server::Create(dir / "srv", SmallServer(), &error)
                    : server::Server::InMemory(SmallServer(), &error);
    ASSERT_TRUE(s) << error;
    ASSERT_TRUE(s->Start(&error)) << error;
    dev::DiskStore* disk = s->Disk("t0", 0);
    std::vector<uint8_t> data(4 * 512, 0x33);
    // Arms the cut for the second write from here, letting 3 of its sectors through. The write at
    // 0 lands whole; the write at 10 lands in sectors 10 to 12 and loses 13; the write at 20 loses
    // everything.
    s->CutPowerAtWrite(2, 3);
    ASSERT_TRUE(disk->Write(0, 4, data.data()).ok());
    EXPECT_FALSE(s->power_was_cut());
    s->pmem()->data()[7] = 0x44;
    // The torn write still reports success, as does the one after it, so power_was_cut is what
    // tells that the cut happened.
    ASSERT_TRUE(disk->Write(10, 4, data.data()).ok());
    EXPECT_TRUE(s->power_was_cut());
    s->pmem()->data()[7] = 0x55;  // after the cut: lost
    s->pmem()->data()[9000] = 0x66;
    ASSERT_TRUE(disk->Write(20, 4, data.data()).ok());
    // The armed cut just freezes what will survive; the server keeps running until PowerCut takes
    // it down, and then it can start again.
    s->PowerCut();
    ASSERT_TRUE(s->Start(&error)) << error;
    EXPECT_EQ(s->pmem()->data()[7], 0x44);
    EXPECT_EQ(s->pmem()->data()[9000], 0);
    uint8_t sector[512];
    // The last sector of the first write, the last one kept and the first one lost of the second,
    // and the first of the third.
    const std::vector<std::pair<uint64_t, uint8_t>> expected = {{3, 0x33}, {12, 0x33}, {13, 0}, {20, 0}};
    for (const auto& [lba, byte] : expected) {
      ASSERT_TRUE(s->Disk("t0", 0)->Read(lba, 1, sector).ok());
      EXPECT_EQ(sector[0], byte) << "sector " << lba;
    }
    s->pmem()->data()[8] = 0x77;
    s->Stop();
    ASSERT_TRUE(s->Start(&error)) << error;
    EXPECT_EQ(s->pmem()->data()[8], 0x77) << "kept by an orderly stop";
    s->PowerCut();
    ASSERT_TRUE(s->Start(&error, /*cold_start=*/true)) << error;
    EXPECT_EQ(s->pmem()->data()[7], 0) << "a cold start loses persistent memory";
    s->PowerCut();
  }
}

// Checks the status a variable read gives on a machine without UEFI and in a failing mode, and the
// byte layout of the raw SMBIOS data.
TEST(Server, FirmwareModesAndSmbios) {
  server::Description d = SmallServer();
  d.uefi = false;
  fw::SmbiosStructure oem;
  oem.type = 11;
  // The formatted part following the structure's header holds one byte, the number of strings, and
  // must agree with the list below.
  oem.formatted = {2};
  oem.strings = {"26[1]", "31[0]"};
  d.smbios.push_back(oem);
  std::string error;
  auto s = server::Server::InMemory(d, &error);
  ASSERT_TRUE(s) << error;
  ASSERT_TRUE(s->Start(&error)) << error;
  s->Enter([] {
    GUID guid = {};
    uint8_t v[2];
    ULONG length = 2;
    EXPECT_EQ(ExGetFirmwareEnvironmentVariable("Boot", &guid, v, &length, nullptr), STATUS_NOT_IMPLEMENTED);
  });
  auto raw = s->smbios().RawSmbiosData();
  uint32_t length;
  // The data opens with 8 bytes whose last four hold the table's length, so the table starts at
  // raw[8]. The 5-byte structure (4 of header, 1 of count) ends at 13, where the strings begin.
  memcpy(&length, &raw[4], 4);
  EXPECT_EQ(length, raw.size() - 8);
  // type 11: header, count, "26[1]\0" "31[0]\0" "\0", then the end marker.
  EXPECT_EQ(raw[8], 11);
  EXPECT_EQ(raw[9], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&raw[13])), "26[1]");
  EXPECT_EQ(raw[8 + 5 + 6 + 6], 0);
  EXPECT_EQ(raw[8 + 5 + 6 + 6 + 1], 127);
  // Replaces the mode chosen by uefi = false, so the same read now fails with a different status.
  s->variables().SetMode(fw::VariableStore::Mode::kReadFails);
  s->Enter([] {
    GUID guid = {};
    uint8_t v[2];
    ULONG length = 2;
    EXPECT_EQ(ExGetFirmwareEnvironmentVariable("Boot", &guid, v, &length, nullptr), (NTSTATUS)0xC0000185);
  });
  s->Stop();
}

// Every name a description or a driver gives a variable reads back from the folder; files whose
// bytes are not what their writer writes are refused, naming the line and quoting its start.
TEST(Server, FolderFilesReadBackEveryNameAndRefuseBytesThatAreNotHexadecimal) {
  fixtures::TempDir dir;
  std::string error;
  server::Description d = SmallServer();
  server::VarDesc spaced;
  // The space and the percent sign would break a line of variables.txt, whose fields are separated
  // by spaces, unless the name is escaped.
  spaced.name = "Boot Order 100%";
  spaced.guid = {1};
  spaced.data = {0xAA};
  d.variables.push_back(spaced);
  const std::string folder = dir / "srv";
  // The returned server is destroyed at the end of this statement, which frees the folder for the
  // Open below.
  ASSERT_TRUE(server::Server::Create(folder, d, &error)) << error;
  {
    auto s = server::Server::Open(folder, &error);
    ASSERT_TRUE(s) << error;
    std::vector<uint8_t> data;
    ASSERT_TRUE(s->variables().Peek("Boot Order 100%", spaced.guid, &data, nullptr));
    EXPECT_EQ(data, spaced.data);
    // Tab and newline separate fields and lines in registry.txt, so this name also needs escaping.
    // The value has to reach the folder without a Start or Stop.
    s->registry().SetDword("HKLM\\SYSTEM\\Odd Key", "tab\tand\nline", 5);
  }
  {
    auto s = server::Server::Open(folder, &error);
    ASSERT_TRUE(s) << error;
    uint32_t value = 0;
    EXPECT_TRUE(s->registry().GetDword("HKLM\\SYSTEM\\Odd Key", "tab\tand\nline", &value));
    EXPECT_EQ(value, 5u);
  }
  // Puts text in place of a file, tries to open the folder, then restores the old bytes so that
  // each case starts from a good folder. The old content is read before the file is truncated, and
  // each temporary stream closes at the end of its statement, so Open sees the complete text.
  auto replaced = [&](const std::string& file, const std::string& text) {
    std::ifstream in(folder + "/" + file);
    std::stringstream old;
    old << in.rdbuf();
    std::ofstream(folder + "/" + file, std::ios::trunc) << text;
    const bool opened = server::Server::Open(folder, &error) != nullptr;
    std::ofstream(folder + "/" + file, std::ios::trunc) << old.str();
    return opened;
  };
  const std::string guid = "{00000000-0000-0000-0000-000000000001}";
  const std::string longName(120, 'N');
  struct Case {
    const char* file;
    std::string text;
    const char* where;
  } cases[] = {
      {"variables.txt", guid + " 7 Good 0102\n" + guid + " 7 Bad 01zz\n", "variables.txt:2: "},
      {"variables.txt", guid + " 7x Bad 01\n", "variables.txt:1: "},
      {"variables.txt", guid + " 7 " + longName + " 0g\n", "variables.txt:1: "},
      {"variables.txt", "{0000000-0000-0000-0000-0000000000001} 7 Bad 01\n", "variables.txt:1: "},
      {"registry.txt", "HKLM\\A\tv\t4\t2a000000\nHKLM\\A\tw\t4\t2a0000 0\n", "registry.txt:2: "},
      {"registry.txt", "HKLM\\A\tv\t4x\t2a000000\n", "registry.txt:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(replaced(c.file, c.text));
    EXPECT_NE(error.find(c.where), std::string::npos) << error;
    // The long name has 120 Ns, so 81 in a row could come just from a quote longer than 80
    // characters.
    EXPECT_EQ(error.find(std::string(81, 'N')), std::string::npos) << "more than 80 characters quoted: " << error;
  }
  EXPECT_TRUE(server::Server::Open(folder, &error)) << error;
}

}  // namespace
