// The RAID core's child IOCs on NVMe drives: through the bus routine to the namespaces at the right
// LBAs (serialised ones by way of the start DPC, top IOCs at once), the PRPs the controller walks,
// flushes, the refusals of transfers PRPs or a command entry's list cannot hold, and the crash-dump
// instance's polled controller.
#include <cstring>

#include "nvme_fixture.h"

namespace nvmetest {
namespace {

using DataPath = NVMeTest;

// The submission-queue entry a command of processor p went out in, and its command entry.
struct Issued {
  NVMeCommand command;
  const NVMeCMDEntry* entry;
};
Issued LastCommand(NVMeDeviceExtension& n, uint32_t processor) {
  const NVMeSubQueueInfo& sq = n.pSubQueueInfo[n.pProcessorTable[processor].SubQueueId];
  const uint16_t slot = static_cast<uint16_t>((sq.Tail + sq.Entries - 1) % sq.Entries);
  Issued i;
  memcpy(&i.command, sq.pRing + slot * sizeof(NVMeCommand), sizeof(NVMeCommand));
  i.entry = &sq.pCmdEntries[i.command.CommandId];
  return i;
}

uint64_t IoCount(NVMeRig& nv, const char* name, uint8_t opcode) {
  const auto& io = nv.Model(name).counters().io_commands;
  auto it = io.find(opcode);
  return it == io.end() ? 0 : it->second;
}

// Drive command 0x4004 (cache flush) for one drive.
std::vector<uint8_t> FlushDriveBlock(uint32_t drive) {
  std::vector<uint8_t> block(1024, 0);
  const uint32_t sub = 0x4004, count = 1;
  const uint16_t number = static_cast<uint16_t>(drive);
  memcpy(block.data() + 32, &sub, 4);
  memcpy(block.data() + 36, &count, 4);
  memcpy(block.data() + 48, &number, 2);
  return block;
}

TEST_F(DataPath, ChildIocsReadAndWriteTheNamespacesAtTheirLbas) {
  Boot();
  struct Case {
    const char* controller;
    Kind kind;
    uint64_t lba;
    uint32_t bytes;
    uint32_t offset;  // of the buffer into its page
  };
  const Case cases[] = {
      {"nvme0", Kind::Core, 0, 512, 0},        {"nvme0", Kind::Core, 77, 8192, 0},
      {"nvme0", Kind::Top, 1000, 65536, 512},  {"nvme0", Kind::Core, 4095, 65536, 1000},
      {"nvme0", Kind::Top, 31, 4608, 3580},    {"nvme1", Kind::Core, 0, 4096, 0},
      {"nvme1", Kind::Top, 9, 65536, 0},       {"nvme1", Kind::Core, 8191 - 16, 65536, 512},
  };
  uint8_t* buffer = nv->Buffer(128 * 1024);
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controller) + " lba " + std::to_string(c.lba) + " bytes " + std::to_string(c.bytes) +
                 " offset " + std::to_string(c.offset));
    dev::DiskStore& disk = nv->Namespace(c.controller);
    const uint32_t sector = disk.sector_size(), count = c.bytes / sector;
    const uint32_t flags4K = sector == 4096 ? TV_IOC_4K : 0;
    uint8_t* data = buffer + c.offset;
    Fill(data, c.bytes, seed);
    Child write(c.kind, nv->Drive(c.controller), TV_IOC_WRITE | flags4K, c.lba, count, data, c.bytes);
    uint64_t rung = 0;
    const uint64_t before = nv->Model(c.controller).counters().doorbells;
    nv->Run([&] {
      TV_HW_CMN_DeviceIO(write.get());
      rung = nv->Model(c.controller).counters().doorbells - before;
    }, DISPATCH_LEVEL, 2);
    // A serialised IOC waits for the start DPC; a top IOC is on the controller when the call returns.
    EXPECT_EQ(rung, c.kind == Kind::Top ? 1u : 0u);
    ASSERT_TRUE(nv->RunUntil([&] { return write.completions == 1; }));
    EXPECT_EQ(write.status, TV_STATUS_SUCCESS);
    std::vector<uint8_t> stored(c.bytes);
    disk.Peek(c.lba, count, stored.data());
    EXPECT_EQ(memcmp(stored.data(), data, c.bytes), 0) << "the write landed elsewhere";

    memset(data, 0, c.bytes);
    Child read(c.kind, nv->Drive(c.controller), TV_IOC_READ | flags4K, c.lba, count, data, c.bytes);
    nv->Send(read, 3);
    EXPECT_EQ(read.status, TV_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(stored.data(), data, c.bytes), 0);
    seed += 13;
  }
}

TEST_F(DataPath, PrpsAreWhatTheControllerWalks) {
  Boot();
  NVMeDeviceExtension& n = nv->Nvme("nvme0");
  uint8_t* buffer = nv->Buffer(80 * 1024);
  const uint32_t drive = nv->Drive("nvme0");

  Child twoPages(Kind::NVMePath, drive, TV_IOC_READ, 0, 16, buffer, 8192);
  nv->Send(twoPages, 1);
  Issued i = LastCommand(n, 1);
  EXPECT_EQ(i.command.Prp1, reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(i.command.Prp2, reinterpret_cast<uintptr_t>(buffer) + 4096) << "the second page, no list";

  Child listed(Kind::NVMePath, drive, TV_IOC_READ, 0, 128, buffer + 512, 65536);
  nv->Send(listed, 1);
  EXPECT_EQ(listed.status, TV_STATUS_SUCCESS);
  i = LastCommand(n, 1);
  EXPECT_EQ(i.command.Prp1, reinterpret_cast<uintptr_t>(buffer) + 512);
  EXPECT_EQ(i.command.Prp2, i.entry->PrpListPhysical);
  const uint64_t* list = reinterpret_cast<const uint64_t*>(i.entry->pPrpList);
  for (uint32_t k = 0; k < 16; k++) EXPECT_EQ(list[k], reinterpret_cast<uintptr_t>(buffer) + 4096 * (k + 1)) << k;
}

// What PRPs or the command entry's list cannot hold fails with 25 and event 1167 before anything
// is copied or sent.
TEST_F(DataPath, TransfersTheListsCannotHoldAreRefused) {
  struct Case {
    const char* name;
    uint32_t maxTx;
    bool raw;
    uint32_t bytes, offset;
    uint32_t status;
  };
  const Case cases[] = {
      {"33 pages fit a list of 32", 0, false, 33 * 4096, 0, TV_STATUS_SUCCESS},
      {"34 pages do not", 0, false, 34 * 4096, 0, TV_STATUS_UNAVAILABLE},
      {"a raw command's list is checked too", 0, true, 34 * 4096, 0, TV_STATUS_UNAVAILABLE},
      {"a raw command that fits goes", 0, true, 16 * 4096, 0, TV_STATUS_SUCCESS},
      {"256 pages with MaxTXSize 1 MiB", 0x100000, false, 1u << 20, 0, TV_STATUS_SUCCESS},
      {"257 pages never", 0x100000, false, 1u << 20, 512, TV_STATUS_UNAVAILABLE},
      {"MaxTXSize 4096 still holds a 64 KiB line", 4096, false, 65536, 512, TV_STATUS_SUCCESS},
  };
  uint32_t booted = ~0u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.maxTx != booted) {  // one server per MaxTXSize
      iotest::RigOptions o = TwoControllers();
      o.nvme = {Controller("nvme0", "msix=4 mdts=0")};
      o.beforeEntry = [&c](server::Server& s) {
        if (c.maxTx)
          s.registry().SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\norvix700\\Parameters\\Device",
                                "MaxTXSize", c.maxTx);
      };
      Boot(o);
      booted = c.maxTx;
    }
    ASSERT_EQ(nv->Nvme("nvme0").StartState, NVME_START_READY);
    std::vector<std::pair<uint16_t, uint32_t>> events;
    static std::vector<std::pair<uint16_t, uint32_t>>* seen;
    seen = &events;
    TV_OsPostEventRoutine post = TV_Services->OsPostEvent;
    TV_Services->OsPostEvent = [](uint16_t code, const uint32_t* a) { seen->push_back({code, a[0]}); };
    uint8_t* buffer = nv->Buffer(c.bytes + 4096);
    NVMeCommand raw{};
    raw.Opcode = NVME_IO_READ;
    raw.Nsid = 1;
    raw.Cdw12 = c.bytes / 512 - 1;
    const uint32_t flags = c.raw ? TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE | TV_IOC_READ : TV_IOC_READ;
    Child read(Kind::Top, nv->Drive("nvme0"), flags, 0, c.raw ? c.bytes : c.bytes / 512, buffer + c.offset, c.bytes);
    read->pHwCommandBlock = &raw;
    read->HwQueueSelector = 1;
    const uint64_t before = IoCount(*nv, "nvme0", NVME_IO_READ);
    nv->Send(read, 1);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(IoCount(*nv, "nvme0", NVME_IO_READ) - before, c.status == TV_STATUS_SUCCESS ? 1u : 0u);
    const bool refused = c.status != TV_STATUS_SUCCESS;
    EXPECT_EQ(events.size(), refused ? 1u : 0u);
    if (refused && !events.empty()) {
      EXPECT_EQ(events[0].first, 1167);
    }
    TV_Services->OsPostEvent = post;
  }
}

// An IOC with neither read nor write is a Flush of the namespace, and so is drive command 0x4004;
// a flush that fails fails the command.
TEST_F(DataPath, FlushesEmptyTheNamespacesCache) {
  Boot();
  dev::DiskStore& disk = nv->Namespace("nvme0");
  uint8_t* data = nv->Buffer(4096);
  const uint32_t drive = nv->Drive("nvme0");
  auto write = [&] {
    Child w(Kind::Core, drive, TV_IOC_WRITE, 40, 8, data, 4096);
    nv->Send(w);
    EXPECT_GT(disk.CachedSectors(), 0u);
  };
  write();
  Child flush(Kind::Core, drive, 0, 0, 1, nullptr, 0);
  nv->Send(flush);
  EXPECT_EQ(flush.status, TV_STATUS_SUCCESS);
  EXPECT_EQ(IoCount(*nv, "nvme0", NVME_IO_FLUSH), 1u);
  EXPECT_EQ(disk.CachedSectors(), 0u);

  const std::vector<uint8_t> block = FlushDriveBlock(drive);
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "done");
    write();
    if (fails) {
      dev::NvmeCommandFault f;
      f.queue = dev::NvmeCommandFault::kAnyIoQueue;
      f.opcode = NVME_IO_FLUSH;
      f.sc = 0x06;
      f.dnr = true;
      nv->Model("nvme0").AddFault(f);
    }
    Child command(Kind::Core, 0xFFFF, TV_IOC_WRITE, 0, 2, nullptr, 0);
    nv->Run([&] {
      TVAcquireInterruptLock();
      TV_HW_CMN_DriveCommand(block.data(), command.get());
      TVReleaseInterruptLock();
    });
    EXPECT_EQ(command->Status, fails ? TV_STATUS_UNAVAILABLE : TV_STATUS_SUCCESS);
    EXPECT_EQ(disk.CachedSectors() == 0, !fails);
  }
}

// Drive command 0x4004 waits for its flush under the interrupt lock, polling the controller's
// completion queues; what else it finds there completes as from the message DPC. An NVMe-path IOC
// (whose continuation takes the interrupt lock where it needs the serialised core) is left to the
// IOC-callback DPC and runs once the lock is given back.
TEST_F(DataPath, ADriveCommandsFlushLeavesWhatItsPollFindsToTheDpcs) {
  Boot();
  const uint32_t drive = nv->Drive("nvme0");
  uint8_t* data = nv->Buffer(4096);
  Fill(data, 4096, 9);
  struct Seen {
    bool underLock = false;
  };
  static Seen seen;
  seen = {};
  Child path(Kind::NVMePath, drive, TV_IOC_WRITE, 80, 8, data, 4096);
  path->Callback = [](TV_IOC* done) {
    seen.underLock = KeGetCurrentIrql() > DISPATCH_LEVEL;
    TVAcquireInterruptLock();  // as the NVMe path's own steps do
    TVReleaseInterruptLock();
    Child* self = static_cast<Child*>(done->pCallArgs);
    self->completions++;
    self->status = done->Status;
  };
  const std::vector<uint8_t> block = FlushDriveBlock(drive);
  Child command(Kind::Core, 0xFFFF, TV_IOC_WRITE, 0, 2, nullptr, 0);
  unsigned pathUnderLock = 0;
  nv->Run([&] {
    TV_HW_CMN_DeviceIO(path.get());
    TVAcquireInterruptLock();
    TV_HW_CMN_DriveCommand(block.data(), command.get());
    pathUnderLock = path.completions;
    TVReleaseInterruptLock();
  });
  EXPECT_EQ(command->Status, TV_STATUS_SUCCESS);
  EXPECT_EQ(pathUnderLock, 0u) << "the NVMe-path IOC was called back under the interrupt lock";
  ASSERT_TRUE(nv->RunUntil([&] { return path.completions == 1; }));
  EXPECT_FALSE(seen.underLock);
  EXPECT_EQ(path.status, TV_STATUS_SUCCESS);
  EXPECT_EQ(nv->Namespace("nvme0").CachedSectors(), 0u) << "the flush came after the write";
}

// The crash-dump instance finds the NVMe controllers the normal instance recorded, brings each up
// polled with one queue pair in its slice of the dump region, and reads polled.
TEST_F(DataPath, TheDumpInstanceRunsEachControllerPolled) {
  Boot();
  const uint32_t drive = nv->Drive("nvme0");
  uint8_t* data = nv->Buffer(4096);
  Fill(data, 4096, 99);
  Child write(Kind::Core, drive, TV_IOC_WRITE, 12, 8, data, 4096);
  nv->Send(write);
  ASSERT_EQ(write.status, TV_STATUS_SUCCESS);

  storport::Adapter* dump = storport::Port::Of(nv->server()).LoadDumpInstance(*nv->adapter("hba0"));
  ASSERT_NE(dump, nullptr);
  NVMeDeviceExtension* polled = nullptr;
  for (uint32_t i = 0; i < TV_DUMP_RECORDS; i++) {
    const TVDumpControllerRecord& r = TVDumpBarTable->Records[i];
    if (r.Kind != TV_KIND_NVME) continue;
    NVMeDeviceExtension& n = TVDumpImageOf(TVDumpBarTable, i)->NVMe;
    SCOPED_TRACE(i);
    EXPECT_EQ(n.StartState, NVME_START_READY);
    EXPECT_EQ(n.DumpMode, 1);
    EXPECT_EQ(n.IoSubQueuesAllocated, 1u);
    EXPECT_EQ(n.SubQueuesCreated, 1u);
    EXPECT_LE(n.DumpBufferOffset, NVME_DUMP_BUFFER_BYTES);
    if (memcmp(n.IdentifyController + NVME_IDC_SN, "nvme0", 5) == 0) polled = &n;
  }
  ASSERT_NE(polled, nullptr);
  uint32_t dumpDrive = 0;
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount; i++) {
    const TV_HW_PhysicalDrive& e = TV_HW_CMN_PhysicalDriveTable[i];
    if (TV_AllControllerInfo[e.ControllerIndex] && TV_AllControllerInfo[e.ControllerIndex]->pNVMe == polled)
      dumpDrive = i + 1;
  }
  ASSERT_NE(dumpDrive, 0u);
  memset(data, 0, 4096);
  Child read(Kind::Core, dumpDrive, TV_IOC_READ, 12, 8, data, 4096);
  nv->Run([&] { TV_HW_CMN_DeviceIO(read.get()); });
  EXPECT_EQ(read.completions, 1u) << "polled to its end inside the call";
  EXPECT_EQ(read.status, TV_STATUS_SUCCESS);
  uint8_t expected[4096];
  Fill(expected, sizeof expected, 99);
  EXPECT_EQ(memcmp(data, expected, sizeof expected), 0);
}

}  // namespace
}  // namespace nvmetest
