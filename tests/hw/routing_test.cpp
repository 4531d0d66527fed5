// The bus routine: by drive number (or UNMAP drive id) to management I/O, a SATA controller's
// StartIo or the NVMe driver, with the statuses of bad requests, error injection and the events
// of uncorrectable-sector marking.
#include <cstring>

#include "hw_fixture.h"
#include "tv/events.h"
#include "tv/init.h"

namespace hwtest {
namespace {

class Routing : public HwServer {
 public:
  void SetUp() override {
    HwServer::SetUp();
    // Gives four drives, numbered from 1: drive 1 is s0 port 0, drive 2 is s0 port 2, drive 3 is
    // s1 port 1 and drive 4 is the NVMe drive. The cases below depend on this order.
    Boot(
        "hwsata name=s0 primary=1\n"
        "hwsata name=s1\n"
        "hwnvme name=n\n"
        "hwdrive controller=s0 port=0 sectors=4096 serial=P0\n"
        "hwdrive controller=s0 port=2 sectors=4096 serial=P2\n"
        "hwdrive controller=s1 port=1 sectors=4096 serial=Q1\n");
    FillNvme("n", "NV", 1, 1);
    Run([] { TV_HW_CMN_StartControllers(); });
    ASSERT_EQ(TV_HW_CMN_PhysicalDriveCount, 4u);
  }
  // Sends the IOC down the bus routine as the core does, then lets the DPCs run.
  void Send(TestIoc& ioc, unsigned cpu = 1) {
    // Enters at dispatch level, on processor 1 unless the test picks another.
    Run([&] { TV_HW_CMN_DeviceIO(ioc.get()); }, DISPATCH_LEVEL, cpu);
    RunUntilIdle();
  }
  // Takes a table index, which is one less than the drive number: Entry(2) is drive 3.
  TV_HW_PhysicalDrive& Entry(uint32_t index) { return TV_HW_CMN_PhysicalDriveTable[index]; }
};

// Polled means that the request is still open when the bus routine is done and completes when the
// polled list is run. CalledBack means that it completes without reaching a StartIo.
enum class Where { StartIoS0, StartIoS1, Polled, CalledBack };

struct Case {
  const char* name;
  IocKind kind;
  uint16_t drive;
  uint32_t flags;
  uint32_t count;
  uint16_t route;
  // A plain function pointer, so a setup cannot capture anything and is handed the fixture and the
  // request instead.
  void (*setup)(Routing*, TestIoc&);
  Where where;
  // The status the request completes with. Operations that reach the SATA model end with 1.
  uint32_t status;
  uint32_t port;  // StartIo: the port whose record the operation got
};

TEST_F(Routing, RoutesEachChildRequestByItsDrive) {
  auto nothing = [](Routing*, TestIoc&) {};
  // Drives 0 and 1 both lead to table entry 0. UNMAP ignores the drive number: its case passes 7,
  // past the table, and still reaches s1 port 1 through the drive id. Drive 5 is the first number
  // past the four entries. A count of 0 is refused for a plain read in sectors, but passes when
  // given in bytes or with a raw command.
  const Case cases[] = {
      {"drive 1", IocKind::Core, 1, TV_IOC_READ, 8, 0, nothing, Where::StartIoS0, 1, 0},
      {"drive 0 names the first entry too", IocKind::Core, 0, TV_IOC_READ, 8, 0, nothing, Where::StartIoS0, 1, 0},
      {"drive 2", IocKind::Core, 2, TV_IOC_WRITE, 8, 0, nothing, Where::StartIoS0, 1, 2},
      {"drive 3 on the second controller", IocKind::Core, 3, TV_IOC_READ, 8, 0, nothing, Where::StartIoS1, 1, 1},
      {"management drive: a write without its request block", IocKind::Core, 0xFFFF, TV_IOC_WRITE, 1, 0, nothing,
       Where::CalledBack, 21, 0},
      {"a bus left in the route", IocKind::Core, 1, TV_IOC_READ, 8, 1, nothing, Where::CalledBack, 36, 0},
      {"sector count 0", IocKind::Core, 1, TV_IOC_READ, 0, 0, nothing, Where::CalledBack, 6, 0},
      {"count 0 given in bytes", IocKind::Core, 1, TV_IOC_READ | TV_IOC_BYTE_LENGTH, 0, 0, nothing, Where::StartIoS0,
       1, 0},
      {"count 0 of a raw command", IocKind::Core, 1, TV_IOC_RAW, 0, 0, nothing, Where::StartIoS0, 1, 0},
      {"drive past the table", IocKind::Core, 5, TV_IOC_READ, 8, 0, nothing, Where::CalledBack, 29, 0},
      {"drive far past the table", IocKind::Core, 0xFFFE, TV_IOC_READ, 8, 0, nothing, Where::CalledBack, 29, 0},
      {"UNMAP names its drive by id", IocKind::Core, 7, TV_IOC_UNMAP, 8, 0,
       [](Routing* t, TestIoc& ioc) { ioc->TargetDriveId = t->Entry(2).Device->DriveId; }, Where::StartIoS1, 1, 1},
      {"UNMAP of an unknown drive id", IocKind::Core, 1, TV_IOC_UNMAP, 8, 0,
       [](Routing*, TestIoc& ioc) { ioc->TargetDriveId = 0x1234; }, Where::CalledBack, 29, 0},
      {"SATA controller not active", IocKind::Core, 3, TV_IOC_READ, 8, 0,
       [](Routing* t, TestIoc&) { t->Ctrl("s1")->State = TV_HW_STATE_SATA_ADDED; }, Where::CalledBack, 42, 0},
      {"SATA drive missing", IocKind::Core, 2, TV_IOC_READ, 8, 0,
       [](Routing* t, TestIoc&) { t->Entry(1).Device->State = TV_HW_DRIVE_MISSING; }, Where::CalledBack, 42, 0},
      {"NVMe drive missing", IocKind::Core, 4, TV_IOC_READ, 8, 0,
       [](Routing* t, TestIoc&) { t->Entry(3).Device->State = TV_HW_DRIVE_MISSING; }, Where::CalledBack, 42, 0},
      {"NVMe controller not active", IocKind::NVMePath, 4, TV_IOC_READ, 8, 0,
       [](Routing* t, TestIoc&) { t->Ctrl("n")->State = TV_HW_STATE_NVME_REMOVED; }, Where::Polled, 42, 0},
      {"NVMe record shut down", IocKind::Top, 4, TV_IOC_READ, 8, 0,
       [](Routing* t, TestIoc&) { t->Ext("n")->nvme.Shutdown = 1; }, Where::Polled, 42, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestIoc ioc(c.kind, c.drive, c.flags, 64, c.count);
    ioc->Route = c.route;
    // Runs after the request is filled in, so a setup can change the request as well as the
    // controllers and drives.
    c.setup(this, ioc);
    // The server is shared by all cases and the lists keep growing, so each case compares against
    // the lengths before its own request.
    size_t s0 = Sata("s0")->started.size(), s1 = Sata("s1")->started.size();
    Send(ioc);

    EXPECT_EQ(Sata("s0")->started.size() - s0, c.where == Where::StartIoS0 ? 1u : 0u);
    EXPECT_EQ(Sata("s1")->started.size() - s1, c.where == Where::StartIoS1 ? 1u : 0u);
    if (c.where == Where::StartIoS0 || c.where == Where::StartIoS1) {
      TestSata* model = Sata(c.where == Where::StartIoS0 ? "s0" : "s1");
      EXPECT_EQ(model->started.back(), ioc.get());
      // The port record shows that the drive was resolved to the right port and not just to the
      // right controller.
      EXPECT_EQ(model->port_info_seen.back(), &model->port_records[c.port]);
    }
    if (c.where == Where::Polled) {
      // Completing at once would be wrong for these request kinds, so this is checked before the
      // list is run.
      EXPECT_EQ(ioc.completions, 0u);
      Run([] { TV_HW_CMN_RunPolledList(); }, DISPATCH_LEVEL);
    }
    // Exactly one completion on every path, since a second one would finish a request its owner
    // may have reused.
    EXPECT_EQ(ioc.completions, 1u);
    EXPECT_EQ(ioc.completed_status, c.status);
    // Undo what the case changed.
    Ctrl("s1")->State = Ctrl("n")->State = TV_HW_STATE_ACTIVE;
    Ext("n")->nvme.Shutdown = 0;
    for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount; i++) Entry(i).Device->State = TV_HW_DRIVE_USABLE;
  }
  // Missing drives and inactive controllers set up by hand do not count as a removal. The next
  // test shows what does.
  EXPECT_EQ(TV_HW_CMN_DeviceRemovalPending, 0u);
}

TEST_F(Routing, AnNVMeControllerWhoseRegistersReadAllOnesIsTakenForRemoved) {
  // Reads from a PCI Express device that is gone return all ones. State and Shutdown are left as
  // they were, so the register is the one sign of the removal.
  Nvme("n")->vs = 0xFFFFFFFF;
  TestIoc core(IocKind::Core, 4);
  Send(core);
  EXPECT_EQ(core.completions, 1u);
  EXPECT_EQ(core.completed_status, 42u);
  EXPECT_EQ(Ext("n")->nvme.Shutdown, 1);
  EXPECT_EQ(TV_HW_CMN_DeviceRemovalPending, 1u);
}

TEST_F(Routing, InjectedErrorsFailTheirKindOfIoUntilTheCountRunsOut) {
  struct Io {
    uint32_t flags;
    uint64_t lba;
    uint32_t count;
    uint32_t status;
  };
  struct Injection {
    const char* name;
    // Type 1 hits every request, 2 reads and 3 writes. The block must lie inside the request's
    // range, and count is the number of requests to fail.
    uint32_t type, block, count;
    std::vector<Io> ios;
  };
  // In the first case the write at 96 covers block 100 but is no read, and the read at 101 starts
  // behind it, so both pass and use up nothing. The reads at 96 (blocks 96 to 103) and at 100 fail
  // and spend the count of 2, so the last read passes.
  const Injection cases[] = {
      {"reads only",
       2,
       100,
       2,
       {{TV_IOC_WRITE, 96, 8, 1}, {TV_IOC_READ, 101, 8, 1}, {TV_IOC_READ, 96, 8, 25}, {TV_IOC_READ, 100, 1, 25},
        {TV_IOC_READ, 96, 8, 1}}},
      {"every IO", 1, 50, 1, {{TV_IOC_WRITE, 50, 1, 25}, {TV_IOC_WRITE, 50, 1, 1}}},
      {"writes only", 3, 7, 1, {{TV_IOC_READ, 0, 8, 1}, {TV_IOC_WRITE, 0, 8, 25}, {TV_IOC_WRITE, 0, 8, 1}}},
      {"a count of 0 injects once", 1, 9, 0, {{TV_IOC_READ, 9, 1, 25}, {TV_IOC_READ, 9, 1, 1}}},
  };
  for (const Injection& c : cases) {
    SCOPED_TRACE(c.name);
    TV_HW_PhysicalDrive& entry = Entry(1);  // drive 2: controller 0, port 2
    entry.InjectType = c.type;
    entry.InjectBlock = c.block;
    entry.InjectCount = c.count;
    // Rewinds the ring so that the comparison sees the events of this case alone.
    TV_EventRingIndex = 0;
    std::vector<RingEvent> expected;
    for (const Io& io : c.ios) {
      TestIoc ioc(IocKind::Core, 2, io.flags, io.lba, io.count);
      Send(ioc);
      EXPECT_EQ(ioc.completed_status, io.status) << io.lba;
      if (io.status == 25) {
        // A failed request posts two events: one for its direction with controller 0 and port 2,
        // then 1052 with the low and high halves of the address.
        expected.push_back({(io.flags & TV_IOC_READ) ? 1047u : 1041u, 0, 2});
        expected.push_back({1052, static_cast<uint32_t>(io.lba), 0});
      }
    }
    EXPECT_EQ(RingEvents(), expected);
    EXPECT_EQ(entry.InjectType, 0u) << "cleared when the count ran out";
    EXPECT_EQ(entry.InjectBlock, 0u);
  }
}

TEST_F(Routing, MarkingASectorUncorrectablePostsTheOutcome) {
  for (uint32_t status : {1u, 3u}) {
    TV_EventRingIndex = 0;
    Sata("s1")->start_status = status;
    // The address needs more than 32 bits, so both halves show in the event: 0x100000005 is posted
    // as 5 and 1.
    TestIoc ioc(IocKind::Core, 3, TV_IOC_WRITE | TV_IOC_MARK_UNCORRECTABLE, 0x100000005ull, 1);
    Send(ioc);
    EXPECT_EQ(RingEvents(), (std::vector<RingEvent>{{status == 3 ? 1159u : 1158u, 1, 1}, {1052, 5, 1}}));
    EXPECT_EQ(ioc.completions, 1u);
    EXPECT_EQ(ioc.completed_status, status);
  }
  // A mark that completes later is posted with its own outcome, when it completes.
  TV_EventRingIndex = 0;
  // StartIo now leaves the request open, and the test plays the device's part in completing it.
  Sata("s1")->complete_in_start = false;
  TestIoc later(IocKind::Core, 3, TV_IOC_WRITE | TV_IOC_MARK_UNCORRECTABLE, 9, 1);
  Send(later);
  EXPECT_TRUE(RingEvents().empty()) << "nothing is known before the command completes";
  later->Status = 3;
  // Goes through the callback the request holds at this moment. That must both post the event and
  // pass the completion on, because one completion is expected below.
  Run([&] { later->Callback(later.get()); }, DISPATCH_LEVEL);
  EXPECT_EQ(RingEvents(), (std::vector<RingEvent>{{1159, 1, 1}, {1052, 9, 0}}));
  EXPECT_EQ(later.completions, 1u);
  EXPECT_EQ(later.completed_status, 3u);
}

// Management opcode 9 type 8 marks a sector through the drive's SATA controller; a drive whose
// controller has no such command fails once.
TEST_F(Routing, ManagementMarksSectorsOnlyOnSataDrives) {
  TV_OsServices services{};
  // Copies the request block out of the caller's buffer with an ordinary move, as the test's
  // addresses are plain pointers.
  services.OsMemCopy = [](void* to, const void* from, uint16_t, uint16_t, uint32_t n) { memmove(to, from, n); };
  TV_Services = &services;
  for (uint16_t drive : {uint16_t{2}, uint16_t{4}}) {
    SCOPED_TRACE(drive);
    std::vector<uint8_t> block(1024, 0);
    block[0] = 9;
    // Layout of the block as used here: opcode at 0, drive number at 32, type at 36 and sector
    // address at 40.
    memcpy(block.data() + 32, &drive, 2);
    block[36] = 8;
    block[40] = 0x77;
    // Two sectors match the 1024 bytes of the block. Drive 0xFFFF is the management drive.
    TestIoc ioc(IocKind::Core, 0xFFFF, TV_IOC_WRITE, 0, 2);
    ioc->SgList.EntryCount = 1;
    ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(block.data()), 1024, 0};
    size_t started = Sata("s0")->started.size();
    Send(ioc);
    EXPECT_EQ(ioc.completions, 1u);
    if (drive == 2) {
      EXPECT_EQ(Sata("s0")->started.size(), started + 1);
      // The management request itself is turned into the marking write: its address goes from 0 to
      // 0x77 and its count from 2 to 1.
      EXPECT_EQ(ioc->Lba, 0x77u);
      EXPECT_EQ(ioc->SectorCount, 1u);
      EXPECT_EQ(ioc.completed_status, TV_STATUS_SUCCESS);
    } else {
      EXPECT_EQ(ioc.completed_status, TV_STATUS_FAILED) << "the NVMe drive";
    }
  }
  // The table of services is a local variable, so the global must be cleared before it goes out of
  // scope.
  TV_Services = nullptr;
}

// Feature commands leave NVMe drives alone; a flush goes to the NVMe driver, and one that cannot
// reach the drive (this record never started) fails the command.
TEST_F(Routing, DriveCommandsOnNVMeDrives) {
  uint32_t result = 0;
  // Called directly, the feature setter reports that the drive is NVMe. The loop below shows that
  // the command built on it still ends in success.
  Run([&] { result = TV_HW_CMN_SetDriveWriteCache(4, 0x4000); });
  EXPECT_EQ(result, TV_HW_STATUS_NVME_DRIVE);
  for (uint32_t sub : {0x4000u, 0x4004u}) {
    std::vector<uint8_t> block(1024, 0);
    const uint32_t count = 1;
    const uint16_t drive = 4;
    // The subcommand is at 32, the number of drives at 36 and the list of drive numbers starts at
    // 48.
    memcpy(block.data() + 32, &sub, 4);
    memcpy(block.data() + 36, &count, 4);
    memcpy(block.data() + 48, &drive, 2);
    TestIoc ioc(IocKind::Core, 0xFFFF, TV_IOC_WRITE, 0, 2);
    // Calls the command handler without the bus routine, so the result is read from the request's
    // Status and not from a completion.
    Run([&] { TV_HW_CMN_DriveCommand(block.data(), ioc.get()); });
    EXPECT_EQ(ioc->Status, sub == 0x4004 ? TV_STATUS_OFFLINE : TV_STATUS_SUCCESS) << std::hex << sub;
  }
}

}  // namespace
}  // namespace hwtest
