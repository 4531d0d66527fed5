/*
 * Checks the text form of a server in both directions. One test parses a description, checks the
 * resulting fields, then formats and parses it again to see that the text settles. The other gives
 * the parser malformed texts and expects each to be refused with a message that names the
 * offending line.
 */
#include <gtest/gtest.h>

#include "server/server.h"

namespace {

TEST(Description, ParsesAndFormatsRoundTrip) {
  // Port 3 is written before port 0, and the two disks give their size in different ways (size and
  // sectors), so the checks below cover ordering and conversion as well as plain parsing.
  const char* text =
      "# a small server\n"
      "server processors=2 seed=7 pmem=1M disks=fast\n"
      "ahci name=hba0 vendor=0x8086 device=0x2826 subsystem=0x1234 driver=norvix700\n"
      "  sata controller=hba0 port=3 size=64M sector=4096 model=\"Disk A\" serial=S1 firmware=F1\n"
      "  sata controller=hba0 port=0 sectors=1000 serial=S2 model=a\"b#c\n"
      "nvme name=n0\n"
      "  namespace controller=n0 nsid=1 size=1G\n"
      "var name=NVMEModeRT guid={12345678-9abc-def0-1122-334455667788} attributes=7 data=0200\n"
      "smbios type=11 data=02 strings=\"26[1]|31[0]\"\n";
  server::Description d;
  std::string error;
  ASSERT_TRUE(server::ParseDescription(text, &d, &error)) << error;
  EXPECT_EQ(d.processors, 2u);
  EXPECT_EQ(d.seed, 7u);
  EXPECT_EQ(d.pmem_bytes, 1u << 20);
  EXPECT_TRUE(d.fast_disks);
  ASSERT_EQ(d.controllers.size(), 2u);
  EXPECT_EQ(d.controllers[0].ids.subsystem, 0x1234);
  EXPECT_EQ(d.controllers[0].driver, "norvix700");
  auto disks = d.DisksOf("hba0");
  ASSERT_EQ(disks.size(), 2u);
  // DisksOf returns disks by port, not in the order of the text: port 0 stands second there but
  // comes first here.
  EXPECT_EQ(disks[0]->port, 0u);
  // 64M over 4096-byte sectors: 67108864 / 4096 = 16384.
  EXPECT_EQ(disks[1]->sectors, 16384u);
  EXPECT_EQ(disks[1]->model, "Disk A");
  // A quote or # inside an unquoted word is literal; the # at the start of the text's first line
  // opens a comment.
  EXPECT_EQ(disks[0]->model, "a\"b#c");
  ASSERT_EQ(d.variables.size(), 1u);
  EXPECT_EQ(d.variables[0].data, (std::vector<uint8_t>{0x02, 0x00}));
  ASSERT_EQ(d.smbios.size(), 1u);
  EXPECT_EQ(d.smbios[0].strings[1], "31[0]");

  server::Description again;
  ASSERT_TRUE(server::ParseDescription(server::FormatDescription(d), &again, &error)) << error;
  EXPECT_EQ(server::FormatDescription(again), server::FormatDescription(d));
  // The two texts would also match if the formatter left this key out, so the flag is checked by
  // itself.
  EXPECT_TRUE(again.fast_disks);
}

TEST(Description, RefusesBadInputNamingTheLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"server colour=blue\n", "line 1: unknown key 'colour'"},
      {"ahci name=h\n\nsata controller=h port=0 size=1M sector=520\n", "line 3: sector size must be 512 or 4096"},
      {"ahci name=h\nsata controller=h port=0 size=1000\n", "line 2: size '1000' is not a whole number of sectors"},
      {"ahci name=h\nsata controller=h port=0 size=0\n", "line 2: size '0'"},
      {"ahci name=h\nsata controller=h port=0 sectors=10 size=1M\n", "line 2: give exactly one of"},
      {"ahci name=h\nsata controller=h port=0 size=1M serial=X\nsata controller=h port=1 size=1M serial=X\n",
       "line 3: serial 'X' used twice"},
      {"ahci name=h\nsata controller=h port=32 size=1M\n", "line 2: port must be 0 to 31"},
      {"ahci name=h\nsata controller=h port=1 size=1M\nsata controller=h port=1 size=1M\n", "line 3: port 1 of h used twice"},
      {"sata controller=nobody port=0 size=1M\n", "line 1: no controller named 'nobody'"},
      {"nvme name=n\nsata controller=n port=0 size=1M\n", "line 2: a sata disk cannot hang on nvme"},
      {"ahci name=h\nahci name=h\n", "line 2: controller name 'h' used twice"},
      {"ahci name=h vendor=0x10000\n", "line 1: bad vendor"},
      {"ahci name=h\nsata controller=h port=0 size=1M image=../escape.img\n", "line 2: image must be a plain file name"},
      {"gpu name=g\n", "line 1: unknown item 'gpu'"},
      {"server processors=0\n", "line 1: processors must be 1 to 64"},
      {"server disks=slow\n", "line 1: disks must be timed or fast"},
      {"server\nserver\n", "line 2: a second server line"},
      {"var name=X guid=nonsense\n", "line 1: var needs a guid"},
      {"ahci name=\"h\n", "line 1: unterminated quote"},
      {"ahci name=h name=i\n", "line 1: 'name' given twice"},
      {"ahci name=h\nsata controller=h port=0 size=1M image=description.txt\n", "line 2: image 'description.txt' is a"},
      {"ahci name=h\nsata controller=h port=0 size=1M image=registry.txt\n", "line 2: image 'registry.txt' is a"},
      {"ahci name=h\nsata controller=h port=0 size=1M image=variables.txt\n", "line 2: image 'variables.txt' is a"},
      {"ahci name=h\nsata controller=h port=0 size=1M image=pmem.img\n", "line 2: image 'pmem.img' is a"},
      {"ahci name=h\nsata controller=h port=0 size=1M image=registry.txt.tmp\n", "line 2: image 'registry.txt.tmp' is a"},
  };
  for (const auto& c : cases) {
    server::Description d;
    std::string error;
    EXPECT_FALSE(server::ParseDescription(c.text, &d, &error)) << c.text;
    // A substring match: several entries hold just the start of the message, such as "size '0'" or
    // "is a".
    EXPECT_NE(error.find(c.message), std::string::npos) << "for:\n" << c.text << "got: " << error;
  }
}

}  // namespace
