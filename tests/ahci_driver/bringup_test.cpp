// Bring-up of an HBA's ports and the device list: drives identified and set up in parallel work
// items during the passive-level start, their identity in the device records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "fixtures/ahci_adapter.h"

namespace {

using ahcifix::AhciServer;

const char* kFiveDevices =
    "ahci name=hba0\n"
    "sata controller=hba0 port=0 size=64M serial=NCQ-DISK-0 model=\"Queued Disk\" firmware=Q1\n"
    "sata controller=hba0 port=1 size=64M serial=DEPTH16-DISK preset=depth16\n"
    "sata controller=hba0 port=2 size=64M serial=LBA28-DISK preset=no-48bit\n"
    "sata controller=hba0 port=3 size=64M sector=4096 serial=4K-DISK preset=4k-native\n"
    "sata controller=hba0 port=7 size=8M serial=DVD preset=atapi\n";

std::string Text(const char* field, size_t size) { return std::string(field, size); }
std::string Padded(const std::string& text, size_t size) { return text + std::string(size - text.size(), ' '); }

TEST(AhciBringup, DevicesComeUpWithTheirIdentity) {
  AhciServer s(std::string("server processors=4\n") + kFiveDevices);
  ASSERT_TRUE(s.started());
  s.Rescan();
  for (uint32_t port : {0u, 1u, 2u, 3u, 7u}) {
    TV_HW_DeviceRecord* d = s.Device(port);
    EXPECT_EQ(d->State, TV_HW_DRIVE_USABLE) << "port " << port;
    EXPECT_EQ(d->Present, 1u);
    EXPECT_EQ(d->Port, port);
  }
  TV_HW_DeviceRecord* ncq = s.Device(0);
  EXPECT_EQ(Text(ncq->Model, 40), Padded("Queued Disk", 40));
  EXPECT_EQ(Text(ncq->Serial, 20), Padded("NCQ-DISK-0", 20));
  EXPECT_EQ(Text(ncq->FirmwareRevision, 8), Padded("Q1", 8));
  EXPECT_EQ(Text(ncq->Vendor, 8), "ATA     ");
  EXPECT_EQ(ncq->Capacity, 131072u);
  EXPECT_EQ(ncq->DriveId, TV_HW_CMN_SerialToDriveId(Padded("NCQ-DISK-0", 20).c_str()));
  EXPECT_TRUE(ncq->Flags & 0x200) << std::hex << ncq->Flags;
  EXPECT_EQ(ncq->Flags & 0x1000000, 0u);

  EXPECT_FALSE(s.Device(1)->Flags & 0x200) << "a drive of queue depth 16 never runs NCQ";
  EXPECT_EQ(s.Device(2)->Capacity, 131072u);
  TV_HW_DeviceRecord* big = s.Device(3);
  EXPECT_TRUE(big->Flags & 0x1000000);
  EXPECT_EQ(big->Is4K, 1u);
  EXPECT_EQ(big->Capacity, 16384u);

  TV_HW_DeviceRecord* dvd = s.Device(7);
  EXPECT_EQ(Text(dvd->Serial, 20), Padded("ATAPIport07", 20));
  EXPECT_EQ(Text(dvd->Vendor, 8), "ATAPI   ");
  EXPECT_EQ(dvd->Flags & 0x40400, 0x40400u);
  // The packet device is entered last in the drive table.
  EXPECT_EQ(s.Drive(7), TV_HW_CMN_PhysicalDriveCount);
  // Not OEM-qualified drives with NCQ are reported.
  EXPECT_TRUE(s.SawEvent(1164));
}

// Each port comes up in a work item of its own, on the processors other than the starter's; with
// one processor they come up in the caller.
TEST(AhciBringup, PortsComeUpInWorkItemsOnOtherProcessors) {
  auto workItems = [](const std::string& debug) {
    std::set<std::pair<int, int>> seen;  // (port, processor)
    const std::string key = "comes up in a work item on processor ";
    for (size_t at = debug.find("/Port "); at != std::string::npos; at = debug.find("/Port ", at + 1)) {
      size_t line = debug.find('\n', at);
      size_t k = debug.find(key, at);
      if (k == std::string::npos || k > line) continue;
      seen.insert({atoi(debug.c_str() + at + 6), atoi(debug.c_str() + k + key.size())});
    }
    return seen;
  };
  {
    AhciServer four(std::string("server processors=4\n") + kFiveDevices);
    ASSERT_TRUE(four.started());
    auto seen = workItems(four.debug());
    std::set<int> ports, cpus;
    for (auto& [port, cpu] : seen) ports.insert(port), cpus.insert(cpu);
    EXPECT_EQ(ports, std::set<int>({0, 1, 2, 3, 7}));
    EXPECT_EQ(cpus.count(0), 0u) << "the starter's processor waits";
    EXPECT_GE(cpus.size(), 3u);
  }
  AhciServer one(std::string("server processors=1\n") + kFiveDevices);
  ASSERT_TRUE(one.started());
  EXPECT_TRUE(workItems(one.debug()).empty());
  one.Rescan();
  EXPECT_EQ(one.Device(7)->State, TV_HW_DRIVE_USABLE);
}

// What a drive's IDENTIFY data says decides how it is set up; answers that make no sense are
// taken at what can be used.
TEST(AhciBringup, IdentifyData) {
  struct Case {
    const char* name;
    const char* disk;  // the rest of the disk line
    uint32_t state;
    uint32_t flags_mask, flags;
    uint64_t capacity;
    uint8_t read_opcode;  // what a read goes out as
  };
  const Case cases[] = {
      {"NCQ drive", "", 0x3000, 0x1000200, 0x200, 131072, 0x60},
      {"queue depth 16", "preset=depth16", 0x3000, 0x200, 0, 131072, 0x25},
      {"needs SET FEATURES to spin up", "identify=2:0x37C8,83:0x7448,86:0xB448", 0x3000, 0x200, 0x200, 131072, 0x60},
      {"incomplete IDENTIFY", "identify=0:0x0044", 0x3000, 0, 0, 131072, 0x60},
      {"4K words 106/117/118", "sector=4096 preset=4k-native", 0x3000, 0x1000000, 0x1000000, 16384, 0x60},
      {"word 106 alone is not 4K", "identify=106:0x5000", 0x3000, 0x1000000, 0, 131072, 0x60},
      {"48-bit capacity 0: the 28-bit one", "identify=100:0,101:0,102:0,103:0", 0x3000, 0, 0, 131072, 0xC8},
      {"capacity past 48 bits: what 48 bits address", "identify=103:1", 0x3000, 0, 0, (1ull << 48) - 1, 0x60},
      {"too small to be a disk", "identify=60:2048,61:0,100:2048,101:0", 0x3001, 0, 0, 0, 0},
      {"SMART predicts failure", "preset=smart-tripped", 0x3002, 0, 0, 131072, 0x60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AhciServer s(std::string("ahci name=hba0\nsata controller=hba0 port=0 size=64M serial=ID-TEST ") + c.disk + "\n");
    ASSERT_TRUE(s.started());
    s.Rescan();
    TV_HW_DeviceRecord* d = s.Device(0);
    if (c.state == 0x3001) {
      EXPECT_EQ(d->Present, 0u);
      EXPECT_EQ(s.Drive(0), 0);
      continue;
    }
    ASSERT_NE(s.Drive(0), 0);
    EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[s.Drive(0) - 1].Device->State, c.state);
    EXPECT_EQ(d->Flags & c.flags_mask, c.flags) << std::hex << d->Flags;
    EXPECT_EQ(d->Capacity, c.capacity);
    if (c.state == 0x3002) {
      EXPECT_EQ(d->PredictedFailure, 1u);
      EXPECT_TRUE(s.SawEvent(1061));
    }
    const bool big = (d->Flags & 0x1000000) != 0;
    ahcifix::Io* read = s.Read(s.Drive(0), 16, 2, s.Buffer(8192), big ? TV_IOC_4K : 0);
    ASSERT_TRUE(s.WaitAll({read}));
    EXPECT_EQ(read->status, TV_STATUS_SUCCESS);
    EXPECT_EQ(s.hba().disk_counters(0).commands[c.read_opcode], 1u);
  }
}

// Texts are kept at their fixed lengths: a 40-character model fills the field unterminated.
TEST(AhciBringup, TextsAtFixedLengths) {
  const std::string model = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ";
  AhciServer s("ahci name=hba0\nsata controller=hba0 port=0 size=64M serial=S1234567890123456789 model=" + model +
               "\n");
  ASSERT_TRUE(s.started());
  s.Rescan();
  EXPECT_EQ(Text(s.Device(0)->Model, 40), model);
  EXPECT_EQ(Text(s.Device(0)->Serial, 20), "S1234567890123456789");
}

// A drive that answers with another serial after a reconnect is a changed device (state 1);
// the device list takes it as new.
TEST(AhciBringup, ChangedDriveIsTakenAsNew) {
  AhciServer s("ahci name=hba0\nsata controller=hba0 port=0 size=64M serial=FIRST-DRIVE\n");
  ASSERT_TRUE(s.started());
  s.Rescan();
  const uint64_t first = s.Device(0)->DriveId;
  dev::DiskStore store(131072, 512);
  dev::SataDiskConfig config;
  config.serial = "SECOND-DRIVE";
  uint32_t state = 0;
  s.Locked([&] {
    TV_HW_CMN_DisableAllInterrupts();
    s.hba().RemoveDisk(0);
    s.hba().InsertDisk(0, &store, config);
    TV_HW_AHCI_ReconnectAndReInitPort(s.priv(), 0);
    TV_HW_AHCI_FinishDriveSetup(s.priv(), 0);
    state = s.PortState(0);
    TV_HW_CMN_EnableAllInterrupts(1, nullptr);
  });
  EXPECT_EQ(state, 1u);
  s.RunFor(3'000'000);
  s.Rescan();
  EXPECT_EQ(s.PortState(0), 3u);
  EXPECT_EQ(Text(s.Device(0)->Serial, 20), Padded("SECOND-DRIVE", 20));
  EXPECT_NE(s.Device(0)->DriveId, first);
  ahcifix::Io* read = s.Read(s.Drive(0), 0, 8, s.Buffer(4096));
  ASSERT_TRUE(s.WaitAll({read}));
  EXPECT_EQ(read->status, TV_STATUS_SUCCESS);
  s.hba().RemoveDisk(0);
  s.RunFor(2'000'000);
}

// Without CAP.S64A the command memory and the data must lie below 4 GiB; memory that is not one
// physical run takes the port out of use (event 1060).
TEST(AhciBringup, CommandMemory) {
  {
    AhciServer s("ahci name=hba0 cap=-s64a\nsata controller=hba0 port=0 size=64M serial=LOW\n");
    ASSERT_TRUE(s.started());
    s.Rescan();
    ASSERT_NE(s.Drive(0), 0);
    EXPECT_EQ(s.hba().Read(5, 0x100 + 0x04, 4), 0u) << "PxCLBU";
    uint8_t* data = s.Buffer(4096);
    EXPECT_LT(reinterpret_cast<uintptr_t>(data), uintptr_t{1} << 32);
    ahcifix::Io* w = s.Write(s.Drive(0), 0, 8, data);
    ASSERT_TRUE(s.WaitAll({w}));
    EXPECT_EQ(w->status, TV_STATUS_SUCCESS);
  }
  storport::Script pages;
  pages.physical_page_breaks = true;
  AhciServer s("ahci name=hba0\nsata controller=hba0 port=0 size=64M serial=BROKEN\n", pages);
  ASSERT_TRUE(s.started());
  s.Rescan();
  EXPECT_EQ(s.Drive(0), 0);
  bool reported = false;
  for (const ahcifix::Event& e : s.Events()) reported |= e == ahcifix::Event{1060, 0, 0};
  EXPECT_TRUE(reported);
}

}  // namespace
