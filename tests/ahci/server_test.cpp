// The "ahci" controller kind on the emulated server: description keys, refused descriptions,
// and hostsim's inventory of HBAs and disks.
#include <sstream>

#include "ahci_fixture.h"
#include "commands.h"
#include "server/server.h"

namespace ahcitest {
namespace {

// Parses the text, builds an in-memory server from it and starts it. Failures are recorded with
// EXPECT, which does not stop the function, so the result may be null or a server whose start
// failed; the caller has to check the pointer before using it.
std::unique_ptr<server::Server> Boot(const std::string& text) {
  server::Description d;
  std::string error;
  EXPECT_TRUE(server::ParseDescription(text, &d, &error)) << error;
  auto s = server::Server::InMemory(d, &error);
  EXPECT_TRUE(s && s->Start(&error)) << error;
  return s;
}

TEST(AhciKind, DescriptionKeysReachTheModel) {
  auto s = Boot(
      "ahci name=hba0 ports=4 cap=-sncq,+ems speed=2 reset-delay=never config=0x108:3\n"
      "sata controller=hba0 port=1 size=64M preset=no-48bit,ssd identify=168:5 new-firmware=F2 model=\"Disk One\""
      " concurrency=2 service=300\n"
      "sata controller=hba0 port=3 size=8M preset=atapi\n"
      "sata controller=hba0 port=2 size=8M rpm=5400 seek=4000 media-mbs=150\n");
  ASSERT_TRUE(s);
  kern::LoopScope scope(&s->loop());
  // The cast yields null both for a missing function and for one of another type, so the assertion
  // below covers either case.
  auto* hba = dynamic_cast<dev::AhciHba*>(s->Function("hba0"));
  ASSERT_NE(hba, nullptr);
  EXPECT_EQ(hba->ids().device, 0x1BA6);
  EXPECT_EQ(hba->ConfigRead(0x108, 1), 3u);
  EXPECT_TRUE(hba->HasDisk(1));
  EXPECT_TRUE(hba->HasDisk(3));
  Client c(s->loop(), *hba);
  const uint32_t cap = c.Hba(CAP);
  // CAP bits 4:0 hold the number of ports minus one, so ports=4 reads as 3.
  EXPECT_EQ(cap & 0x1F, 3u);
  EXPECT_FALSE(cap & CAP_SNCQ);
  EXPECT_TRUE(cap & CAP_EMS);
  // CAP bits 23:20 give the interface speed, where 2 is the second generation, as speed=2 asked.
  // PI has one bit per port: ports 0 to 3 give 0xF.
  EXPECT_EQ((cap >> 20) & 0xF, 2u);
  EXPECT_EQ(c.Hba(PI), 0xFu);
  c.Enable();
  ASSERT_TRUE(c.WaitReady(1));
  ASSERT_TRUE(c.StartPort(1));
  std::array<uint16_t, 256> w;
  // The clock is read after the port is ready and started, so the difference covers IDENTIFY alone
  // and must equal service=300 exactly.
  const kern::Micros before = s->loop().Now();
  ASSERT_TRUE(c.Identify(1, &w));
  EXPECT_EQ(s->loop().Now() - before, 300u) << "the disk's own service time";
  // Bit 10 of word 83 reports 48-bit addressing, which no-48bit clears. Word 217 is the rotation
  // rate, where 1 means a non-rotating medium. Word 27 starts the model text with the first
  // character in the high byte, so "Disk One" begins with 'D' and 'i'.
  EXPECT_FALSE(w[83] & (1 << 10));
  EXPECT_EQ(w[217], 1);
  EXPECT_EQ(w[168], 5);
  EXPECT_EQ(w[27], ('D' << 8) | 'i');
  ASSERT_TRUE(c.WaitReady(3));
  // This is the signature of a packet device. It is read without starting the port, since
  // readiness is enough.
  EXPECT_EQ(c.Reg(3, PxSIG), 0xEB140101u);
  ASSERT_TRUE(c.WaitReady(2));
  ASSERT_TRUE(c.StartPort(2));
  ASSERT_TRUE(c.Identify(2, &w));
  EXPECT_EQ(w[217], 5400);
}

TEST(AhciKind, BadDescriptionsAreRefusedNamingTheLine) {
  const std::string head = "ahci name=h\n";
  struct Case {
    std::string line;
    std::string message;
  };
  // Several values lie just outside their range, such as port 32, depth 33 and media-mbs 64001.
  // Messages are matched as substrings, so some entries give only the beginning.
  const Case cases[] = {
      {"sata controller=h port=1 size=1M preset=fast", "line 2: unknown preset 'fast'"},
      {"sata controller=h port=32 size=1M", "line 2: port must be 0 to 31"},
      {"sata controller=h port=1 size=1M depth=33", "line 2: depth must be 1 to 32"},
      {"sata controller=h port=1 size=1M preset=4k-native", "line 2: preset 4k-native needs sector=4096"},
      {"sata controller=h port=1 size=1M sector=4096 preset=atapi", "line 2: an atapi device needs"},
      {"sata controller=h port=1 size=1M identify=255:1", "line 2: identify takes word:value pairs"},
      {"sata controller=h port=1 size=1M colour=red", "line 2: unknown key 'colour'"},
      {"sata controller=h port=1 size=1M concurrency=0", "line 2: concurrency must be 1 to 256"},
      {"sata controller=h port=1 size=1M concurrency=257", "line 2: concurrency must be 1 to 256"},
      {"sata controller=h port=1 size=1M service=-5", "line 2: service must be 1 to 10000000 microseconds"},
      {"sata controller=h port=1 size=1M service=never", "line 2: service must be 1 to"},
      {"sata controller=h port=1 size=1M service=0", "line 2: service must be 1 to"},
      {"sata controller=h port=1 size=1M seek=10000001", "line 2: seek must be 1 to 10000000 microseconds"},
      {"sata controller=h port=1 size=1M media-mbs=0", "line 2: media-mbs must be 1 to 64000 MB/s"},
      {"sata controller=h port=1 size=1M media-mbs=64001", "line 2: media-mbs must be 1 to 64000 MB/s"},
      {"sata controller=h port=1 size=1M rpm=-7200", "line 2: rpm must be 1025 to 65534"},
      {"sata controller=h port=1 size=1M speed=4", "line 2: speed must be 1, 2 or 3"},
  };
  for (const Case& c : cases) {
    // A fresh description and error for each case keep text left by an earlier refusal from
    // satisfying the search.
    server::Description d;
    std::string error;
    EXPECT_FALSE(server::ParseDescription(head + c.line + "\n", &d, &error)) << c.line;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  const Case controllers[] = {
      {"ahci name=h cap=+warp", "line 1: unknown CAP flag 'warp'"},
      {"ahci name=h ports=40", "line 1: ports must be 1 to 32"},
      {"ahci name=h ports=4 pi=0x10", "line 1: pi names ports beyond the 4 ports"},
      {"ahci name=h link-up=soon", "line 1: bad link-up 'soon'"},
      {"ahci name=h config=0x10:1", "line 1: config takes offset:byte pairs"},
  };
  for (const Case& c : controllers) {
    server::Description d;
    std::string error;
    EXPECT_FALSE(server::ParseDescription(c.line + "\n", &d, &error)) << c.line;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // Port 5 passes the general 0 to 31 range but not this controller, which has only ports 0 and 1.
  server::Description d;
  std::string error;
  EXPECT_FALSE(server::ParseDescription("ahci name=h ports=2\nsata controller=h port=5 size=1M\n", &d, &error));
  EXPECT_NE(error.find("line 2: port 5 is not a port of h"), std::string::npos) << error;
}

TEST(AhciKind, HostsimPlacesSataDisksOnHbasOfEightPorts) {
  fixtures::TempDir dir;
  std::ostringstream out, err;
  ASSERT_EQ(hostsim::Create({dir / "s", "--sata", "10", "--size", "16M"}, out, err), 0) << err.str();
  std::ostringstream shown;
  ASSERT_EQ(hostsim::Show({dir / "s"}, shown, err), 0);
  const std::string text = shown.str();
  for (const char* expected : {"ahci hba0", "ahci hba1", "pci 8086:1ba6", "port  7", "serial ES000007", "fw 1.00",
                               "16.0 MiB"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  std::string why;
  // Opening the directory that Create filled checks that the stored server really boots, beyond
  // what Show prints.
  auto s = server::Server::Open(dir / "s", &why);
  ASSERT_TRUE(s && s->Start(&why)) << why;
  auto* hba1 = dynamic_cast<dev::AhciHba*>(s->Function("hba1"));
  ASSERT_NE(hba1, nullptr);
  // Ten disks at eight per HBA leave two for hba1, on ports 0 and 1, so port 2 is the first empty
  // one.
  EXPECT_TRUE(hba1->HasDisk(1));
  EXPECT_FALSE(hba1->HasDisk(2));
  s->Stop();
}

}  // namespace
}  // namespace ahcitest
