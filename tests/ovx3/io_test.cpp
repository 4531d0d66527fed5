// Host I/O through ovx3drv to the devices behind an emulated adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "bench.h"
#include "host/host.h"

namespace {

using ovx3test::Bench;

const char* kFourKinds =
    "ovx3disk controller=hba port=0 size=64M type=sas\n"
    "ovx3disk controller=hba port=1 size=64M type=sata\n"
    "ovx3disk controller=hba port=130 size=64M type=nvme\n"
    "ovx3disk controller=hba port=3 size=64M type=vd\n";

TEST(Ovx3Io, FourKindsReadAndWrite) {
  Bench b({.disks = kFourKinds});
  ASSERT_TRUE(b.found());
  host::Host h(b.server());
  ASSERT_TRUE(h.WaitForEnumeration());
  auto disks = h.Disks();
  ASSERT_EQ(disks.size(), 4u);
  for (const host::Lun& l : disks) {
    SCOPED_TRACE(l.product);
    std::vector<uint8_t> out(4096), in(4096);
    std::mt19937 rng(l.address.target);
    for (auto& x : out) x = static_cast<uint8_t>(rng());
    EXPECT_TRUE(h.Write(l, 100, 8, out.data()).ok());
    EXPECT_TRUE(h.Read(l, 100, 8, in.data()).ok());
    EXPECT_EQ(in, out);
  }
}

}  // namespace
