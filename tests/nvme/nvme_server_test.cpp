// The controller kind on the emulated server: description keys, the built model, hostsim.
#include <sstream>

#include "commands.h"
#include "nvme_rig.h"
#include "server/server.h"

namespace nvme_test {
namespace {

TEST(NvmeServer, DescriptionErrorsNameTheLine) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"nvme name=n0\nnamespace controller=n0 nsid=0 size=1M\n", "line 2: nsid must be 1 to"},
      {"nvme name=n0 nn=2\n\nnamespace controller=n0 nsid=3 size=1M\n",
       "line 3: namespace id 3 is above the controller's NN of 2"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M formats=512 format=1\n", "line 2: unknown LBA format 1"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M sector=4096 formats=512,4096+8\n",
       "line 2: LBA format 0 holds 512-byte blocks"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M formats=520\n", "line 2: LBA format '520'"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M concurrency=0\n", "line 2: concurrency must be 1 to 256"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M concurrency=300\n", "line 2: concurrency must be 1 to 256"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M service_us=-1\n", "line 2: service_us must be 1 to"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M read_us=0\n", "line 2: read_us must be 1 to 10000000"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M write_us=10000001\n", "line 2: write_us must be 1 to"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M media_mbs=0\n", "line 2: media_mbs must be 1 to 64000"},
      {"nvme name=n0 link_mbs=64001\n", "line 1: link_mbs must be 1 to 64000"},
      {"nvme name=n0 link_mbs=0\n", "line 1: link_mbs must be 1 to 64000"},
      {"nvme name=n0\nnamespace controller=n0 nsid=1 size=1M ranges=2:1:0\n", "line 2: LBA range '2:1:0'"},
      {"server processors=2\nnvme name=n0 mqes=0\n", "line 2: mqes must be 1 to 65535"},
      {"nvme name=n0 bar=12K\n", "line 1: bar must be a power of two"},
      {"nvme name=n0 msi=3\n", "line 1: msi must be"},
      {"nvme name=n0 inactive_nsid=maybe\n", "line 1: inactive_nsid must be zero or invalid"},
      {"nvme name=n0 stride=2\n", "line 1: unknown key 'stride'"},
  };
  for (const auto& c : cases) {
    server::Description d;
    std::string error;
    // `d` and `error` are fresh for each case, so an earlier message cannot satisfy a later check.
    EXPECT_FALSE(server::ParseDescription(c.text, &d, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// One description is followed from text to the running controller: first its configuration, then
// PCI configuration space, then the CAP register.
TEST(NvmeServer, ControllersAreBuiltFromTheDescription) {
  const char* text =
      "server processors=2\n"
      "nvme name=nv0 subvendor=0x1234 mdts=3 queues=2 msix=4 dstrd=2 to=0 nn=2 vector_cpus=1,0 ready_us=50\n"
      "namespace controller=nv0 nsid=2 size=1M sector=4096 serial=S2 model=M2 formats=4096,4096+8 ranges=2:3:0:0"
      " concurrency=2 service_us=40\n";
  server::Description d;
  std::string error;
  ASSERT_TRUE(server::ParseDescription(text, &d, &error)) << error;
  auto s = server::Server::InMemory(d, &error);
  // The `s &&` test makes a failed build end the test with its error text instead of a call
  // through a null pointer.
  ASSERT_TRUE(s && s->Start(&error)) << error;
  // The cast yields null if the function is some other kind of device, which the next check
  // catches.
  auto* nvme = dynamic_cast<dev::NvmeController*>(s->Function("nv0"));
  ASSERT_NE(nvme, nullptr);
  const dev::NvmeConfig& config = nvme->config();
  EXPECT_EQ(config.mdts, 3);
  EXPECT_EQ(config.max_io_queues, 2);
  EXPECT_EQ(config.msix_vectors, 4);
  EXPECT_EQ(config.nn, 2u);
  EXPECT_EQ(config.vector_cpus, std::vector<unsigned>({1, 0}));
  // Serial and model are written on the namespace line but end up in the controller's
  // configuration.
  EXPECT_EQ(config.serial, "S2");
  EXPECT_EQ(config.model, "M2");
  ASSERT_EQ(config.namespaces.size(), 1u);
  EXPECT_EQ(config.namespaces[0].nsid, 2u);
  // Pointer equality: the namespace must use the very store the server hands out for nsid 2, not a
  // second one of the same size.
  EXPECT_EQ(config.namespaces[0].store, s->Disk("nv0", 2));
  EXPECT_EQ(config.namespaces[0].formats.size(), 2u);
  // The second format, 4096+8, is a 4096-byte block with 8 bytes of metadata.
  EXPECT_EQ(config.namespaces[0].formats[1].metadata_size, 8);
  EXPECT_TRUE(config.namespaces[0].has_ranges);
  // In 2:3:0:0 the second field holds the attributes.
  EXPECT_EQ(config.namespaces[0].ranges[0].attributes, 3);
  EXPECT_EQ(config.namespaces[0].concurrency, 2u);
  EXPECT_EQ(config.namespaces[0].service_us, 40u);
  EXPECT_EQ(nvme->ConfigRead(dev::pcicfg::kSubsystemVendor, 2), 0x1234u);
  // Class 01h, subclass 08h and interface 02h identify an NVM Express controller.
  EXPECT_EQ(nvme->ConfigRead(dev::pcicfg::kClass, 1), 0x01u);
  EXPECT_EQ(nvme->ConfigRead(dev::pcicfg::kSubclass, 1), 0x08u);
  EXPECT_EQ(nvme->ConfigRead(dev::pcicfg::kProgIf, 1), 0x02u);
  // The register is read inside Enter, in the server's context. CAP bits 35:32 hold the doorbell
  // stride (dstrd=2) and bits 31:24 the ready timeout (to=0).
  s->Enter([&] {
    uint64_t cap = nvme->Read(0, 0, 8);
    EXPECT_EQ((cap >> 32) & 0xF, 2u);
    EXPECT_EQ((cap >> 24) & 0xFF, 0u);
  });
  s->Stop();
}

TEST(NvmeServer, HostsimGivesEachNvmeDiskItsOwnController) {
  fixtures::TempDir tmp;
  std::ostringstream out, err;
  // Create writes the server to the directory; Open below reads it back, so the saved description
  // is what gets tested.
  ASSERT_EQ(hostsim::Create({tmp / "srv", "--sata", "1", "--nvme", "3", "--size", "1M"}, out, err), 0) << err.str();
  std::string error;
  auto s = server::Server::Open(tmp / "srv", &error);
  ASSERT_TRUE(s) << error;
  unsigned controllers = 0;
  for (const auto& c : s->description().controllers) {
    // The SATA disk asked for above brings a controller of another kind, which must not be
    // counted.
    if (c.kind != "nvme") continue;
    ++controllers;
    auto disks = s->description().DisksOf(c.name);
    ASSERT_EQ(disks.size(), 1u) << c.name;
    // For these disks the port is the namespace id. It is 1 on each controller, rather than
    // running 1, 2, 3 across them.
    EXPECT_EQ(disks[0]->port, 1u);
  }
  EXPECT_EQ(controllers, 3u);
  // Create's output is dropped so that it cannot satisfy the search for Show's lines.
  out.str("");
  ASSERT_EQ(hostsim::Show({tmp / "srv"}, out, err), 0);
  for (const char* line : {"nvme nvme0", "nvme nvme1", "nvme nvme2", "nsid  1"})
    EXPECT_NE(out.str().find(line), std::string::npos) << line << "\n" << out.str();
  ASSERT_TRUE(s->Start(&error)) << error;
  // The saved description must also yield live controllers, each with one namespace.
  for (const char* name : {"nvme0", "nvme1", "nvme2"}) {
    auto* nvme = dynamic_cast<dev::NvmeController*>(s->Function(name));
    ASSERT_NE(nvme, nullptr) << name;
    EXPECT_EQ(nvme->config().namespaces.size(), 1u);
  }
  s->Stop();
}

}  // namespace
}  // namespace nvme_test
