// The physical drive table: drive ids, the rebuild at every rescan (controller order, entries,
// ATAPI, predicted failure, NVMe namespace layouts) and the disk nodes it touches.
#include <cstring>

#include "hw_fixture.h"
#include "tv/events.h"
#include "tv/logical_device.h"

namespace hwtest {
namespace {

// The routine takes a bare pointer with no length, so each serial here is a full 20 bytes, padded
// by hand. The second case is twenty NUL bytes: it must give an id of its own, different from that
// of twenty spaces, which shows that the routine does not stop at a NUL as a C string would.
TEST(DriveId, MatchesTheValuesWorkedOutByHand) {
  struct Case {
    const char* serial;
    uint64_t id;
  };
  // Each computed with pencil-and-paper arithmetic of the two 32-bit shift registers.
  const Case cases[] = {
      {"                    ", 0x2182AD0178E64219ull},
      {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 0x6592F85478B5B5B5ull},
      {"S1                  ", 0x1EC420ED6283DFECull},
      {"ABCDEFGHIJKLMNOPQRST", 0x0AB24401158101C8ull},
  };
  for (const Case& c : cases) EXPECT_EQ(TV_HW_CMN_SerialToDriveId(c.serial), c.id) << c.serial;
}

// Two numberings meet in this fixture: Entry takes a drive number, which goes through
// TV_HW_CMN_DriveIndex, while SerialOf takes a plain zero-based index into the table. With drives
// present, number 3 is index 2.
class DriveTable : public HwServer {
 protected:
  // Call this after Boot, which only discovers the adapters, and after FillNvme, since the first
  // build of the table reads the identify data. It may be called again in the same test to build
  // the table anew.
  void Start() {
    Run([] { TV_HW_CMN_StartControllers(); });
  }
  void Rescan() {
    Run([] { TV_HW_CMN_RescanAll(); });
  }
  // The number is not checked: one past the last drive gives TV_HW_MAX_DRIVES as the index, so
  // pass only numbers of drives that exist.
  const TV_HW_DeviceRecord& Entry(uint32_t driveNumber) {
    return *TV_HW_CMN_PhysicalDriveTable[TV_HW_CMN_DriveIndex(driveNumber)].Device;
  }
  // The serial field is 20 bytes with no terminator, so the length has to be given.
  std::string SerialOf(uint32_t index) {
    return std::string(TV_HW_CMN_PhysicalDriveTable[index].Device->Serial, 20);
  }
};

// The text must be at most 20 characters; a longer one makes the unsigned subtraction wrap and the
// string constructor throw. "A0" gets 18 spaces.
std::string Padded(const std::string& s) { return s + std::string(20 - s.size(), ' '); }

// The description mixes the kinds and lists port 1 ahead of port 0, so neither the order of
// discovery nor that of the description can produce the expected table by chance.
TEST_F(DriveTable, SataControllersComeFirstAndEveryDriveGetsItsNumber) {
  Boot(
      "hwnvme name=n0\n"
      "hwsata name=s0 primary=1\n"
      "hwnvme name=n1\n"
      "hwsata name=s1\n"
      "hwdrive controller=s0 port=1 sectors=2048 serial=A1\n"
      "hwdrive controller=s0 port=0 sectors=4096 serial=A0\n"
      "hwdrive controller=s0 port=3 sectors=2048 serial=CD0 atapi=1\n"
      "hwdrive controller=s1 port=2 sectors=2048 serial=B2 predicted=1\n"
      "hwdrive controller=s1 port=5 sectors=2048 serial=CD1 atapi=1\n");
  // The extensions exist only once Boot has found the adapters, and the table is built in Start,
  // so the identify data has to be filled in between.
  FillNvme("n0", "N0", 1, 1);
  FillNvme("n1", "N1", 1, 1);
  Start();

  const char* order[] = {"s0", "s1", "n0", "n1"};
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(TV_AllControllerInfo[i], Ctrl(order[i])) << i;
    EXPECT_EQ(Ctrl(order[i])->Index, i);
  }
  EXPECT_EQ(PrimaryIndex, 0u);
  EXPECT_EQ(Ctrl("n0")->Type.Ops.Timer, NVMeControllerTimer);
  EXPECT_EQ(Ctrl("n0")->Type.TimerPeriod, 100000u);

  // Ports in order per controller, then the NVMe drives, then one ATAPI device: the last found.
  ASSERT_EQ(TV_HW_CMN_PhysicalDriveCount, 6u);
  // Seven devices are described but six are entered: CD0 on s0 gives way to CD1 on s1, found
  // later.
  const std::string serials[] = {"A0", "A1", "B2", "N0", "N1", "CD1"};
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(SerialOf(i), Padded(serials[i])) << i;
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[0].ControllerIndex, 0u);
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[3].ControllerIndex, 2u);
  // The ATAPI entry stands last although its controller has index 1, so controller indexes do not
  // simply rise along the table.
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveTable[5].ControllerIndex, 1u);

  // Drive numbers 0 and 1 both name the first entry.
  EXPECT_EQ(&Entry(0), &Entry(1));
  EXPECT_EQ(&Entry(1), TV_HW_CMN_PhysicalDriveTable[0].Device);
  EXPECT_EQ(&Entry(2), TV_HW_CMN_PhysicalDriveTable[1].Device);
  // Six drives exist, so number 7 is the first one beyond them, and TV_HW_MAX_DRIVES is the answer
  // for a number that names no drive.
  EXPECT_EQ(TV_HW_CMN_DriveIndex(7), TV_HW_MAX_DRIVES);
  EXPECT_EQ(Entry(1).DriveId, TV_HW_CMN_SerialToDriveId(Padded("A0").c_str()));
  EXPECT_EQ(Entry(1).Capacity, 4096u);

  // A predicted failure is entered as 0x3002 at every rebuild.
  EXPECT_EQ(Entry(3).State, TV_HW_DRIVE_PREDICTED_FAILURE);
  // The device list operation writes the record afresh with the usable state and only a
  // PredictedFailure mark. The 0x3002 state would be lost here if the rebuild did not derive it
  // from that mark again.
  Rescan();
  EXPECT_EQ(Entry(3).State, TV_HW_DRIVE_PREDICTED_FAILURE);
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveCount, 6u);
}

// Five controllers with 13 disks each make 65 disks, one more than fits, and the ATAPI device
// would be one more still.
TEST_F(DriveTable, TheTableStopsAtSixtyFourEntriesAtapiIncluded) {
  std::string description = "hwsata name=s0 primary=1\n";
  for (int c = 1; c < 5; c++) description += "hwsata name=s" + std::to_string(c) + "\n";
  for (int c = 0; c < 5; c++)
    for (int p = 0; p < 13; p++)
      description += "hwdrive controller=s" + std::to_string(c) + " port=" + std::to_string(p) +
                     " sectors=64 serial=D" + std::to_string(c * 16 + p) + "\n";
  description += "hwdrive controller=s4 port=15 sectors=64 serial=CD atapi=1\n";
  Boot(description);
  Start();
  EXPECT_EQ(TV_HW_CMN_PhysicalDriveCount, 64u);
  // Index 63 is 4 * 13 + 11, which is port 11 of s4 with serial number 4 * 16 + 11 = 75. D76 on
  // port 12 and the ATAPI device are left out.
  EXPECT_EQ(SerialOf(63), Padded("D75"));
  for (uint32_t i = 0; i < 64; i++) EXPECT_FALSE(TV_HW_CMN_PhysicalDriveTable[i].Device->Flags & TV_HW_DEV_ATAPI);
}

// The fields nsid, found and lbads are the input handed to FillNvme; those after them are what the
// rebuild must make of it. A zero nsid stands for a LUN record that holds no namespace.
struct Layout {
  const char* name;
  uint32_t nsid, found;
  uint8_t lbads;
  uint32_t state, flags, namespaceId, portState;
  uint8_t is4k;
  bool event1165;
};

TEST_F(DriveTable, NVMeNamespaceLayouts) {
  // These three flags are expected in every case. The layout flag joins them when the only
  // namespace is not number 1, or when more than one was found.
  const uint32_t base = TV_HW_DEV_NVME_ALWAYS | TV_HW_DEV_NVME | TV_HW_DEV_NVME_BASE;
  const uint32_t layout = base | TV_HW_DEV_NVME_LAYOUT;
  const Layout cases[] = {
      {"namespace 1 alone", 1, 1, 9, TV_HW_DRIVE_USABLE, base, 1, 3, 0, false},
      {"namespace 1 of 4 KiB sectors", 1, 1, 12, TV_HW_DRIVE_USABLE, base, 1, 3, 1, false},
      {"namespace 2 alone", 2, 1, 9, TV_HW_DRIVE_UNSUPPORTED, layout, 2, 0, 0, false},
      {"two namespaces", 1, 2, 9, TV_HW_DRIVE_UNSUPPORTED, layout, 1, 0, 0, true},
      {"no namespace data", 0, 0, 9, TV_HW_DRIVE_MISSING, base, 0, 0, 0, false},
      {"two namespaces, none held", 0, 2, 9, TV_HW_DRIVE_MISSING, layout, 0, 0, 0, true},
  };
  Boot("hwnvme name=n\n");
  for (const Layout& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the index back empties the ring as RingEvents sees it, so an event of the previous
    // case cannot count for this one.
    TV_EventRingIndex = 0;
    FillNvme("n", "SN-LAYOUT", c.nsid, c.found, 0x200000, c.lbads);
    Start();
    ASSERT_EQ(TV_HW_CMN_PhysicalDriveCount, 1u);
    const TV_HW_DeviceRecord& d = Entry(1);
    EXPECT_EQ(d.State, c.state);
    EXPECT_EQ(d.Flags, c.flags);
    EXPECT_EQ(d.NamespaceId, c.namespaceId);
    // FillNvme writes the size even when nsid is 0, so a capacity of zero shows that the rebuild
    // does not take it from a record without a namespace.
    EXPECT_EQ(d.Capacity, c.nsid ? 0x200000u : 0u);
    EXPECT_EQ(d.Is4K, c.is4k);
    EXPECT_EQ(static_cast<NVMeControllerPrivate*>(Ctrl("n")->pControllerPrivate)->Port.State, c.portState);
    EXPECT_EQ(RingEvents() == (std::vector<RingEvent>{{1165, 0, 0}}), c.event1165);
  }
}

TEST_F(DriveTable, NVMeDeviceRecordCarriesTheIdentifyData) {
  Boot("hwnvme name=n\n");
  FillNvme("n", "SER-1", 1, 1);
  uint8_t* idc = Ext("n")->nvme.IdentifyController;
  idc[NVME_IDC_VWC] = 1;
  idc[NVME_IDC_FUSES] = 1;
  idc[NVME_IDC_LPA] = 1;
  // The vendor id is stored low byte first: 0x1028 becomes 0x28, 0x10. The match with
  // TV_OemPciVendorId is what sets the OEM flag below.
  idc[NVME_IDC_SSVID] = static_cast<uint8_t>(TV_OemPciVendorId);
  idc[NVME_IDC_SSVID + 1] = static_cast<uint8_t>(TV_OemPciVendorId >> 8);
  Start();
  const TV_HW_DeviceRecord& d = Entry(1);
  EXPECT_TRUE(d.Flags & TV_HW_DEV_OEM);
  EXPECT_EQ(d.DriveId, TV_HW_CMN_SerialToDriveId(Padded("SER-1").c_str()));
  EXPECT_EQ(std::string(d.Vendor, 8), "NVMe    ");
  // "TEST NVME SER-1" is 15 characters, so 25 spaces fill the field of 40.
  EXPECT_EQ(std::string(d.Model, 40), "TEST NVME SER-1" + std::string(25, ' '));
  EXPECT_EQ(std::string(d.FirmwareRevision, 8), "FW1     ");
  EXPECT_EQ(d.Attached, 1u);
  auto* priv = static_cast<NVMeControllerPrivate*>(Ctrl("n")->pControllerPrivate);
  EXPECT_EQ(d.PortInfo, &priv->Port);
  EXPECT_EQ(priv->Port.Capability[0], NVME_CAP0_WRITE_CACHE | NVME_CAP0_FUSED);
  EXPECT_EQ(priv->Port.Capability[1], NVME_CAP1_SMART | NVME_CAP1_OWN_NAMESPACE_LOG);
  EXPECT_EQ(Ctrl("n")->PortCount, 1u);
  EXPECT_EQ(priv->PortCount, 1u);
  EXPECT_TRUE(Ctrl("n")->Flags & TV_HW_CTRL_FINAL_INIT_DONE);
}

TEST_F(DriveTable, DeletedAndRemovedNVMeControllersContributeNoDrive) {
  Boot("hwsata name=s primary=1\nhwnvme name=n\nhwdrive controller=s port=0 sectors=64 serial=S\n");
  FillNvme("n", "N", 1, 1);
  Start();
  ASSERT_EQ(TV_HW_CMN_PhysicalDriveCount, 2u);
  for (uint32_t state : {TV_HW_STATE_NVME_DELETED, TV_HW_STATE_NVME_REMOVED}) {
    // The second pass goes from deleted straight to removed without a restart between them. In
    // both states the SATA drive stays as the one entry, and the device record of the NVMe
    // controller is cleared.
    Ctrl("n")->State = state;
    Rescan();
    EXPECT_EQ(TV_HW_CMN_PhysicalDriveCount, 1u);
    EXPECT_EQ(Ctrl("n")->Devices[0].DriveId, 0u);
    EXPECT_EQ(Ctrl("n")->Devices[0].Present, 0u);
  }
}

// Disk nodes of the configuration store that the rebuild touches.
class DriveNodes : public DriveTable {
 protected:
  // The node goes in at the head of the global list, while nodes_ owns it. Each node has its own
  // allocation, so the links stay valid when the vector grows.
  TV_CorePhysicalDevice* Node(uint64_t id, uint32_t type, uint32_t state) {
    nodes_.push_back(std::make_unique<TV_CorePhysicalDevice>());
    TV_CorePhysicalDevice* n = nodes_.back().get();
    *n = {};
    n->DeviceId = id;
    n->Type = type;
    n->State = state;
    n->Next = TV_PhysicalDeviceList.pHead;
    TV_PhysicalDeviceList.pHead = n;
    TV_PhysicalDeviceList.Count++;
    return n;
  }
  void TearDown() override {
    // The list is emptied first, since its pointers would otherwise outlive the nodes, which are
    // destroyed together with the fixture.
    TV_PhysicalDeviceList = {};
    DriveTable::TearDown();
  }
  std::vector<std::unique_ptr<TV_CorePhysicalDevice>> nodes_;
};

TEST_F(DriveNodes, NamespaceOneReturnsOnlyItsOwnNodesAndUntypedNodesGoMissing) {
  Boot("hwnvme name=n\n");
  uint64_t own = TV_HW_CMN_SerialToDriveId(Padded("OWN").c_str());
  TV_CorePhysicalDevice* mine = Node(own, TV_PHYS_MEMBER, TV_PHYS_ONLINE_OTHER);
  TV_CorePhysicalDevice* other = Node(0x1234, TV_PHYS_MEMBER, TV_PHYS_ONLINE_OTHER);
  TV_CorePhysicalDevice* untyped = Node(0x5678, 0, 0);

  // Two namespaces: the drive's nodes are unsupported, as the drive is.
  FillNvme("n", "OWN", 1, 2);
  // A pending removal holds back the offline mark for nodes without a type, so the untyped node
  // keeps state 0 through this build.
  TV_HW_CMN_DeviceRemovalPending = 1;
  Start();
  EXPECT_EQ(mine->State, TV_PHYS_ONLINE_OTHER);
  EXPECT_EQ(untyped->State, 0u) << "no missing marks while a removal is pending";

  // Namespace 1 alone: this drive's nodes return to online, no other drive's.
  FillNvme("n", "OWN", 1, 1);
  // With the word cleared, the next rebuild does two things at once: it returns the drive's own
  // node to online and marks the untyped one offline.
  TV_HW_CMN_DeviceRemovalPending = 0;
  Rescan();
  EXPECT_EQ(mine->State, TV_PHYS_ONLINE);
  EXPECT_EQ(other->State, TV_PHYS_ONLINE_OTHER);
  EXPECT_EQ(untyped->State, TV_PHYS_OFFLINE);

  // Namespace 2 alone marks the drive's nodes unsupported again.
  FillNvme("n", "OWN", 2, 1);
  Rescan();
  EXPECT_EQ(mine->State, TV_PHYS_ONLINE_OTHER);
}

}  // namespace
}  // namespace hwtest
