// NVMe controllers found, reset and brought to their running state by the driver's entry,
// find-adapter, HwInitialize and passive initialisation: queue pairs per processor, the learned
// processor-to-message map, the drive table, the interrupt modes the controller allows, what
// discovery takes from the controller and the registry, and every start-up failure.
#include <cstring>
#include <set>

#include "nvme_fixture.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"

namespace nvmetest {
namespace {

using StartUp = NVMeTest;

std::string Text(const char* field, size_t n) {
  std::string s(field, n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(StartUp, EachControllerRunsWithAQueuePairPerProcessorAndItsNamespaceIsADrive) {
  Boot();
  struct Expect {
    const char* name;
    uint64_t sectors;
    uint8_t is4K;
  };
  for (const Expect& e : {Expect{"nvme0", 16u << 11, 0}, Expect{"nvme1", 32u << 8, 1}}) {
    SCOPED_TRACE(e.name);
    NVMeDeviceExtension& n = nv->Nvme(e.name);
    EXPECT_EQ(n.StartState, NVME_START_READY);
    EXPECT_EQ(n.Running, 1);
    EXPECT_EQ(n.ErrorBits, 0u);
    EXPECT_EQ(n.InterruptMode, NVME_INTERRUPT_MSIX);
    EXPECT_EQ(n.MsiMessagesGranted, 4u);
    EXPECT_EQ(n.SubQueuesCreated, 4u);
    EXPECT_EQ(n.CplQueuesCreated, 4u);
    EXPECT_EQ(n.AllShareQueue1, 0);
    std::set<uint16_t> queues;
    for (uint32_t p = 0; p < 4; p++) queues.insert(n.pProcessorTable[p].SubQueueId);
    EXPECT_EQ(queues, (std::set<uint16_t>{1, 2, 3, 4}));
    // Created twice: once to learn the messages, once with what was learned.
    EXPECT_EQ(nv->Model(e.name).counters().admin_commands.at(NVME_ADMIN_CREATE_SQ), 8u);

    const uint32_t drive = nv->Drive(e.name);
    ASSERT_NE(drive, 0u);
    const TV_HW_DeviceRecord& d = *TV_HW_CMN_PhysicalDriveTable[drive - 1].Device;
    EXPECT_EQ(d.State, TV_HW_DRIVE_USABLE);
    EXPECT_EQ(d.NamespaceId, 1u);
    EXPECT_EQ(d.Capacity, e.sectors);
    EXPECT_EQ(d.Is4K, e.is4K);
    EXPECT_EQ(Text(d.Serial, sizeof d.Serial), std::string(e.name) + "N1");
    EXPECT_EQ(Text(d.Model, sizeof d.Model), "Emulated NVMe Controller");
  }
  // The large extensions of the NVMe path are carved from the adapter's pool, all free.
  ASSERT_EQ(TV_NVMeLargePoolPresent, 1u);
  const uint32_t records = TV_NVMeLargePoolSize / (sizeof(SLIST_ENTRY) + sizeof(TV_NVMeLargeR5Buffer));
  EXPECT_GT(records, 4000u);
  EXPECT_EQ(TV_NVMeLargeR5BufferCarved, records);
  EXPECT_EQ(TV_NVMeLargeR5BufferFreeCount, static_cast<LONG>(records));
  auto* pool = static_cast<uint8_t*>(TV_NVMeLargePool);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(TV_NVMeLargeR5BufferEntries), pool);
  EXPECT_LE(reinterpret_cast<uint8_t*>(TV_NVMeLargeR5BufferBase + records), pool + TV_NVMeLargePoolSize);
}

// Messages reach processors in an order of their own: each processor ends up submitting on the
// queue whose message is delivered to it, and its completions come back on it.
TEST_F(StartUp, TheLearnedMapIsWhereEachMessagesDpcRan) {
  iotest::RigOptions o = TwoControllers();
  o.nvme.resize(1);
  o.script.message_cpus = {3, 2, 0, 1};
  Boot(o);
  NVMeDeviceExtension& n = nv->Nvme("nvme0");
  ASSERT_EQ(n.StartState, NVME_START_READY);
  uint8_t* buffer = nv->Buffer(4096);
  for (uint32_t p = 0; p < 4; p++) {
    SCOPED_TRACE(p);
    const NVMeProcessorEntry& e = n.pProcessorTable[p];
    EXPECT_EQ(e.Learned, 1u);
    ASSERT_LT(e.MsiMessage, 4);
    EXPECT_EQ(o.script.message_cpus[e.MsiMessage], p);
    EXPECT_EQ(n.pCplQueueInfo[e.CplQueueId].MsiMessage, e.MsiMessage);
    EXPECT_EQ(n.pMessageTable[e.MsiMessage].CplQueueId, e.CplQueueId);
    const uint64_t before = nv->Model("nvme0").counters().sq.at(e.SubQueueId).commands;
    Child read(Kind::NVMePath, nv->Drive("nvme0"), TV_IOC_READ, p, 8, buffer, 4096);
    nv->Send(read, p);
    EXPECT_EQ(read.status, TV_STATUS_SUCCESS);
    EXPECT_EQ(read.cpu, p) << "completed on the submitting processor";
    EXPECT_EQ(nv->Model("nvme0").counters().sq.at(e.SubQueueId).commands, before + 1);
  }
}

// One MSI message, no message at all, or fewer queues than processors: the controller still runs,
// sharing queues, and without learning reads where messages are shared.
TEST_F(StartUp, SharedMessagesAndQueuesStillCarryIo) {
  struct Case {
    const char* name;
    const char* keys;
    uint32_t mode;
    uint32_t queues;
    uint64_t learningReads;
  };
  const Case cases[] = {
      {"one MSI message", "msix=0 msi=1", NVME_INTERRUPT_MSI, 1, 0},
      {"line interrupt", "msix=0 msi=0", NVME_INTERRUPT_LINE, 1, 0},
      // Two queues learned for four messages: the messages are shared from then on.
      {"two queues for four processors", "msix=4 queues=2", NVME_INTERRUPT_MSIX, 2, 2},
  };
  // One controller of each kind on one server.
  iotest::RigOptions o = TwoControllers();
  o.nvme.clear();
  for (size_t i = 0; i < 3; i++) o.nvme.push_back(Controller("nvme" + std::to_string(i), cases[i].keys));
  Boot(o);
  EXPECT_EQ(TV_NVMeLegacyInterrupts, 1u);
  uint8_t* data = nv->Buffer(4096);
  for (size_t i = 0; i < 3; i++) {
    const Case& c = cases[i];
    const std::string name = "nvme" + std::to_string(i);
    SCOPED_TRACE(c.name);
    NVMeDeviceExtension& n = nv->Nvme(name);
    ASSERT_EQ(n.StartState, NVME_START_READY);
    EXPECT_EQ(n.InterruptMode, c.mode);
    EXPECT_EQ(n.pMessageTable[0].Shared, 1);
    EXPECT_EQ(n.AllShareQueue1, 1);
    EXPECT_EQ(n.SubQueuesCreated, c.queues);
    std::set<uint16_t> queues;
    for (uint32_t p = 0; p < 4; p++) queues.insert(n.pProcessorTable[p].SubQueueId);
    EXPECT_EQ(queues.size(), c.queues);
    const auto& io = nv->Model(name).counters().io_commands;
    // Besides the learning reads the start sequence read the namespace's anchor and boot record.
    EXPECT_EQ(io.count(NVME_IO_READ) ? io.at(NVME_IO_READ) : 0, c.learningReads + 2);
    for (uint32_t p = 0; p < 4; p++) {
      Fill(data, 4096, static_cast<uint8_t>(p + 1));
      Child write(Kind::Core, nv->Drive(name), TV_IOC_WRITE, 64 * p, 8, data, 4096);
      nv->Send(write, p);
      EXPECT_EQ(write.status, TV_STATUS_SUCCESS);
      memset(data, 0, 4096);
      Child read(Kind::Top, nv->Drive(name), TV_IOC_READ, 64 * p, 8, data, 4096);
      nv->Send(read, p);
      EXPECT_EQ(read.status, TV_STATUS_SUCCESS);
      uint8_t expected[4096];
      Fill(expected, sizeof expected, static_cast<uint8_t>(p + 1));
      EXPECT_EQ(memcmp(data, expected, sizeof expected), 0) << "processor " << p;
    }
    if (c.mode == NVME_INTERRUPT_LINE) {
      EXPECT_GT(nv->Model(name).counters().intx_assertions, 0u);
    }
  }
}

void SetParameter(server::Server& s, const char* name, uint32_t value) {
  s.registry().SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\norvix700\\Parameters\\Device", name, value);
}

// What discovery takes from the controller's registers and the registry.
struct DiscoveryCase {
  const char* name;
  const char* keys;
  std::vector<std::pair<const char*, uint32_t>> parameters;
  uint32_t readyTimeoutUs, ioEntries, prpListBytes, breaks;
};

void CheckDiscovery(NVMeTest* t, std::unique_ptr<NVMeRig>& nv, const DiscoveryCase& c);

TEST_F(StartUp, DiscoveryFollowsTheControllersRegisters) {
  const DiscoveryCase cases[] = {
      {"CAP.TO 0 waits half a second", "msix=4 to=0", {}, 500000, 1024, 256, 32},
      {"IoQEntries 4096 on MQES 1023", "msix=4 mqes=1023", {{"IoQEntries", 4096}}, 10'000'000, 1024, 256, 32},
      {"IoQEntries 100 rounds to 128", "msix=4", {{"IoQEntries", 100}}, 10'000'000, 128, 256, 32},
  };
  for (const DiscoveryCase& c : cases) CheckDiscovery(this, nv, c);
}

TEST_F(StartUp, DiscoveryFollowsTheTransferSize) {
  const DiscoveryCase cases[] = {
      {"MaxTXSize 1 MiB", "msix=4 mdts=8", {{"MaxTXSize", 0x100000}}, 10'000'000, 1024, 2048, 256},
      {"MaxTXSize 4096 keeps a list of 32", "msix=4", {{"MaxTXSize", 4096}}, 10'000'000, 1024, 256, 1},
      {"out of range values keep the default", "msix=4", {{"MaxTXSize", 0x200000}, {"Namespaces", 3}}, 10'000'000,
       1024, 256, 32},
  };
  for (const DiscoveryCase& c : cases) CheckDiscovery(this, nv, c);
}

void CheckDiscovery(NVMeTest*, std::unique_ptr<NVMeRig>& nv, const DiscoveryCase& c) {
  SCOPED_TRACE(c.name);
  iotest::RigOptions o = TwoControllers();
  o.nvme = {Controller("nvme0", c.keys)};
  o.beforeEntry = [&c](server::Server& s) {
    for (auto& [name, value] : c.parameters) SetParameter(s, name, value);
  };
  nv.reset();
  nv = std::make_unique<NVMeRig>(o);
  NVMeDeviceExtension& n = nv->Nvme("nvme0");
  ASSERT_EQ(n.StartState, NVME_START_READY);
  EXPECT_EQ(n.ReadyTimeoutUs, c.readyTimeoutUs);
  EXPECT_EQ(n.IoQueueEntries, c.ioEntries);
  EXPECT_EQ(n.pSubQueueInfo[1].Entries, c.ioEntries);
  EXPECT_EQ(n.PrpListBytes, c.prpListBytes);
  EXPECT_EQ(nv->adapter("nvme0")->config().NumberOfPhysicalBreaks, c.breaks);
  EXPECT_EQ(n.Namespaces, 1u);
}

TEST_F(StartUp, ARegisterRangeTooShortForTheDoorbellsIsRefused) {
  iotest::RigOptions o = TwoControllers();
  o.nvme = {Controller("nvme0", "msix=4 bar=0x1000"), Controller("nvme1", "msix=4 bar=0x2000 dstrd=7")};
  Boot(o);
  EXPECT_FALSE(nv->adapter("nvme0")->started()) << "4096 bytes hold no doorbells";
  // A stride of 512 bytes leaves room for the admin queue and three I/O queue pairs in 8 KiB.
  NVMeDeviceExtension& n = nv->Nvme("nvme1");
  ASSERT_EQ(n.StartState, NVME_START_READY);
  EXPECT_EQ(n.DoorbellStride, 512u);
  EXPECT_EQ(n.SubQueuesSupported, 3u);
  for (uint32_t q = 1; q <= n.SubQueuesCreated; q++)
    EXPECT_LE(reinterpret_cast<uintptr_t>(n.pCplQueueInfo[q].pCplHDBL) + 4,
              reinterpret_cast<uintptr_t>(n.pRegisters) + 0x2000);
}

// Six processors and four queues: processors 4 and 5 share queues 1 and 2; a 1024-entry queue has
// 65 pages of PRP lists.
TEST_F(StartUp, SixProcessorsShareFourQueues) {
  iotest::RigOptions o = TwoControllers();
  o.processors = 6;
  o.nvme = {Controller("nvme0", "msix=8 queues=4")};
  Boot(o);
  NVMeDeviceExtension& n = nv->Nvme("nvme0");
  ASSERT_EQ(n.StartState, NVME_START_READY);
  std::vector<uint16_t> queues;
  for (uint32_t p = 0; p < 6; p++) queues.push_back(n.pProcessorTable[p].SubQueueId);
  EXPECT_EQ(queues, (std::vector<uint16_t>{1, 2, 3, 4, 1, 2}));
  EXPECT_EQ(n.AllShareQueue1, 1);
  EXPECT_EQ(n.pSubQueueInfo[1].PrpAllocationSize, 65u * 4096);
  EXPECT_EQ(n.pSubQueueInfo[1].PrpListsPerPage, 16u);
}

// An affinity mask with holes names processors beyond the table: discovery fails, nothing is
// written past it.
TEST_F(StartUp, ASparseAffinityMaskFailsTheProcessorEnumeration) {
  iotest::RigOptions o = TwoControllers();
  o.nvme.resize(1);
  o.script.sparse_affinity = 0x33;
  Boot(o);
  EXPECT_FALSE(nv->adapter("nvme0")->started());
  EXPECT_EQ(nv->Nvme("nvme0").pProcessorTable, nullptr);
}

// A ring placed across an 8 MiB boundary is allocated again twice as large, and the half whose
// ring keeps off the boundary holds the queue.
TEST_F(StartUp, RingsKeepOffEightMiBBoundaries) {
  constexpr uint64_t kRing = 1024 * 144 + 4096;
  struct Case {
    const char* name;
    uint64_t doubledAt;  // where the boundary lies in the doubled block
    uint64_t ringAt;     // where the ring must be
  };
  for (const Case& c : {Case{"lower half crosses", 8192, kRing}, Case{"upper half crosses", kRing + 8192, 0}}) {
    SCOPED_TRACE(c.name);
    iotest::RigOptions o = TwoControllers();
    o.nvme.resize(1);
    o.script.contiguous_across_8m = {{kRing, 8192}, {2 * kRing, c.doubledAt}};
    Boot(o);
    NVMeDeviceExtension& n = nv->Nvme("nvme0");
    ASSERT_EQ(n.StartState, NVME_START_READY);
    EXPECT_EQ(TV_NVMeRingBoundaryMoves, 1u);
    const NVMeSubQueueInfo& sq = n.pSubQueueInfo[1];
    EXPECT_EQ(sq.RingAllocationSize, 2 * kRing);
    EXPECT_EQ(sq.pRing, static_cast<uint8_t*>(sq.pRingAllocation) + c.ringAt);
    const uintptr_t start = reinterpret_cast<uintptr_t>(sq.pRing);
    EXPECT_EQ(start >> 23, (start + 1024 * 64 - 1) >> 23);
    // The queue works: its processor writes and reads.
    uint32_t processor = 0;
    while (n.pProcessorTable[processor].SubQueueId != 1) processor++;
    uint8_t* data = nv->Buffer(4096);
    Child write(Kind::NVMePath, nv->Drive("nvme0"), TV_IOC_WRITE, 8, 8, data, 4096);
    nv->Send(write, processor);
    EXPECT_EQ(write.status, TV_STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace nvmetest
