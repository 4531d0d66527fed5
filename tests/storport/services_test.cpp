// Services of the port on a running adapter: timers, DPCs, work items, locks, memory and
// physical addresses, bus data, topology, registry, logs, interlocked lists, the
// extended-function entry and the checks that name a misused call.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "devices/dma.h"
#include "fixtures/platform.h"
#include "test_server.h"

namespace {

using testmp::TestServer;

// Timer callbacks return nothing, so each one leaves its firing time and a tag here. A test clears
// the list before it arms its timers, otherwise entries of an earlier test would be counted.
std::vector<std::pair<kern::Micros, int>> g_fired;
void TimerA(PVOID) { g_fired.push_back({kern::Loop().Now(), 'A'}); }
void TimerB(PVOID) { g_fired.push_back({kern::Loop().Now(), 'B'}); }
// The tag is read through the context pointer when the timer fires, not when it is requested, so
// the int behind it must still be alive then. The tag shows which of several requests to one timer
// won.
void TimerEx(PVOID, PVOID context) { g_fired.push_back({kern::Loop().Now(), *static_cast<int*>(context)}); }

// Covers both kinds of timer. In the first half the callback routine identifies the timer. In the
// second an allocated timer object does, so the same routine can be requested again with another
// context.
TEST(PortServices, TimerCallReArmedReplacesAndZeroCancels) {
  TestServer t;
  void* ext = t.adapter().extension();
  g_fired.clear();
  const kern::Micros start = t.loop().Now();
  // On runs the body on the given processor and level and has finished it when it returns. The
  // timers themselves fire later, while RunFor advances the loop's clock.
  t.On(0, DISPATCH_LEVEL, [&] {
    // The delay goes through a variable argument list, where nothing converts it, so the cast must
    // produce the exact type the callee reads.
    StorPortNotification(RequestTimerCall, ext, TimerA, ULONG(1000));
    StorPortNotification(RequestTimerCall, ext, TimerA, ULONG(5000));  // replaces the first
    StorPortNotification(RequestTimerCall, ext, TimerB, ULONG(2000));  // another routine: a timer of its own
    StorPortRequestTimerCall(ext, TimerB, 0);                          // cancelled
  });
  // The run goes well past 1000, 2000 and 5000, so a replaced or cancelled timer that still fired
  // would show up in the count.
  t.loop().RunFor(20'000);
  ASSERT_EQ(g_fired.size(), 1u);
  // The delay counts from the second request. The exact match also relies on arming the timers
  // taking no time on the loop's clock.
  EXPECT_EQ(g_fired[0].first - start, 5000u);
  EXPECT_EQ(g_fired[0].second, 'A');

  g_fired.clear();
  PVOID timer = nullptr;
  int one = 1, two = 2;
  t.On(1, DISPATCH_LEVEL, [&] {
    // A failed ASSERT inside a lambda returns from the lambda alone, and the test body after On
    // still runs.
    ASSERT_EQ(StorPortInitializeTimer(ext, &timer), STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortRequestTimer(ext, timer, TimerEx, &one, 100, 0), STOR_STATUS_SUCCESS);
    // The second request on a pending timer object replaces its delay and context together: one
    // firing at 300 with tag 2, and none at 100 with tag 1.
    EXPECT_EQ(StorPortRequestTimer(ext, timer, TimerEx, &two, 300, 0), STOR_STATUS_SUCCESS);
  });
  t.loop().RunFor(1'000);
  ASSERT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(g_fired[0].second, 2);
  t.On(1, DISPATCH_LEVEL, [&] {
    EXPECT_EQ(StorPortRequestTimer(ext, timer, TimerEx, &one, 100, 0), STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortRequestTimer(ext, timer, TimerEx, &one, 0, 0), STOR_STATUS_SUCCESS);  // cancels
    EXPECT_EQ(StorPortFreeTimer(ext, timer), STOR_STATUS_SUCCESS);
  });
  t.loop().RunFor(1'000);
  // The list was not cleared after the previous part, so a size still at 1 means the cancelled
  // request added nothing.
  EXPECT_EQ(g_fired.size(), 1u);
  // The collector has to exist before the misuse, because it gathers the failures reported while
  // it is in scope. The variable timer still holds the freed handle, and using that handle is the
  // misuse.
  fixtures::ExpectFailures failures;
  t.On(1, DISPATCH_LEVEL, [&] { StorPortRequestTimer(ext, timer, TimerEx, &one, 100, 0); });
  EXPECT_TRUE(failures.Saw("StorPortRequestTimer: timer"));
}

TEST(PortServices, ExtendedTimerInitialisationFailureIsScripted) {
  storport::Script script;
  script.fail_timer_init = 1;
  TestServer t("", script);
  // Starts as a non-null value so that the final check proves the failing call itself wrote null.
  PVOID timer = reinterpret_cast<PVOID>(1);
  t.On(0, DISPATCH_LEVEL, [&] {
    EXPECT_EQ(StorPortInitializeTimer(t.adapter().extension(), &timer), STOR_STATUS_INSUFFICIENT_RESOURCES);
  });
  EXPECT_EQ(timer, nullptr);
}

// What a DPC can observe about its own run: the processor and level it ran at, and the two
// arguments given when it was issued.
struct DpcRun {
  unsigned cpu;
  KIRQL level;
  PVOID a1, a2;
};
std::vector<DpcRun> g_dpc_runs;
void RecordDpc(PSTOR_DPC, PVOID, PVOID a1, PVOID a2) {
  g_dpc_runs.push_back({kern::Loop().CurrentProcessor(), KeGetCurrentIrql(), a1, a2});
}

TEST(PortServices, DpcIssuedTwiceBeforeItRunsRunsOnce) {
  TestServer t;
  void* ext = t.adapter().extension();
  // The port keeps working with this object after the issuing call returns, so it lives in the
  // test body, outside the lambdas, until both runs are over.
  STOR_DPC dpc;
  g_dpc_runs.clear();
  int x = 1, y = 2, z = 3;
  // Issued at device level, the DPC cannot run before the body ends, so the second issue finds it
  // still queued.
  t.On(2, DEVICE_LEVEL, [&] {
    StorPortInitializeDpc(ext, &dpc, RecordDpc);
    EXPECT_TRUE(StorPortIssueDpc(ext, &dpc, &x, &y));
    EXPECT_FALSE(StorPortIssueDpc(ext, &dpc, &z, &z));  // already queued
  });
  t.loop().RunFor(100);
  ASSERT_EQ(g_dpc_runs.size(), 1u);
  EXPECT_EQ(g_dpc_runs[0].cpu, 2u);
  EXPECT_EQ(g_dpc_runs[0].level, DISPATCH_LEVEL);
  // The refused issue leaves the queued arguments alone: x and y arrive, z does not.
  EXPECT_EQ(g_dpc_runs[0].a1, &x);
  EXPECT_EQ(g_dpc_runs[0].a2, &y);
  // Once it ran it can be issued again, and on a chosen processor.
  PROCESSOR_NUMBER three{0, 3, 0};
  BOOLEAN queued = FALSE;
  // Issued from processor 0 this time, so a run on processor 3 can only come from the target set
  // here. The notification form reports its result through the last pointer, not as a return
  // value.
  t.On(0, DISPATCH_LEVEL, [&] {
    EXPECT_EQ(StorPortSetTargetProcessorDpc(ext, &dpc, &three), STOR_STATUS_SUCCESS);
    StorPortNotification(IssueDpc, ext, &dpc, &z, nullptr, &queued);
  });
  EXPECT_TRUE(queued);
  t.loop().RunFor(100);
  ASSERT_EQ(g_dpc_runs.size(), 2u);
  EXPECT_EQ(g_dpc_runs[1].cpu, 3u);
}

// One record per step of a work item, so the order of the steps and their overlap in time can be
// checked afterwards.
struct WorkRecord {
  int item;
  unsigned cpu;
  KIRQL level;
  kern::Micros at;
};
std::vector<WorkRecord> g_work;
// Each run makes four records with a stall of 100 after each one. The stall lets the clock advance
// and other processors run, which is what allows several items to interleave.
void Work(PVOID, PVOID context, PVOID) {
  for (int step = 0; step < 4; ++step) {
    g_work.push_back({*static_cast<int*>(context), kern::Loop().CurrentProcessor(), KeGetCurrentIrql(), kern::Loop().Now()});
    StorPortStallExecution(100);
  }
}

TEST(PortServices, WorkItemsRunInterleavedOnOtherProcessorsWhileTheStarterStalls) {
  TestServer t;
  void* ext = t.adapter().extension();
  g_work.clear();
  // The items read these through pointers when they run, so the array must outlive the stall
  // below. Each value names its item in the records.
  int ids[3] = {0, 1, 2};
  kern::Micros stall_start = 0, stall_end = 0;
  t.On(0, PASSIVE_LEVEL, [&] {
    PVOID items[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(StorPortInitializeWorkItem(ext, &items[i]), STOR_STATUS_SUCCESS);
      ASSERT_EQ(StorPortQueueWorkItem(ext, Work, items[i], &ids[i]), STOR_STATUS_SUCCESS);
    }
    // Nothing has let the items run yet, so item 0 is still queued. In that state it can be
    // neither queued a second time nor freed.
    EXPECT_EQ(StorPortQueueWorkItem(ext, Work, items[0], &ids[0]), STOR_STATUS_BUSY);
    EXPECT_EQ(StorPortFreeWorkItem(ext, items[0]), STOR_STATUS_BUSY);
    stall_start = kern::Loop().Now();
    // One item needs 4 x 100 = 400, and even three in a row would need 1200, so all of them finish
    // within this stall. That is why the frees after it succeed.
    StorPortStallExecution(5000);
    stall_end = kern::Loop().Now();
    for (auto* item : items) EXPECT_EQ(StorPortFreeWorkItem(ext, item), STOR_STATUS_SUCCESS);
  });
  // Three items with four steps each.
  ASSERT_EQ(g_work.size(), 12u);
  std::map<int, std::vector<kern::Micros>> by_item;
  for (const WorkRecord& w : g_work) {
    // Processor 0 is busy stalling for the whole time, so the items have to run on others.
    EXPECT_NE(w.cpu, 0u);
    EXPECT_EQ(w.level, PASSIVE_LEVEL);
    EXPECT_GE(w.at, stall_start);
    EXPECT_LT(w.at, stall_end);
    by_item[w.item].push_back(w.at);
  }
  // Interleaved: the second item started before the first one finished.
  EXPECT_LT(by_item[1].front(), by_item[0].back());
}

// Each script field is a count of failures to inject. With a count of 1 the first call fails and
// the next one of the same kind works, which lets the test go on to the queue failure.
TEST(PortServices, WorkItemFailuresAreScripted) {
  storport::Script script;
  script.fail_work_item_init = 1;
  script.fail_work_item_queue = 1;
  TestServer t("", script);
  void* ext = t.adapter().extension();
  t.On(0, PASSIVE_LEVEL, [&] {
    PVOID item = nullptr;
    EXPECT_EQ(StorPortInitializeWorkItem(ext, &item), STOR_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(item, nullptr);
    ASSERT_EQ(StorPortInitializeWorkItem(ext, &item), STOR_STATUS_SUCCESS);
    // Work would read through its context, but a refused item never runs, so the null context is
    // not touched.
    EXPECT_EQ(StorPortQueueWorkItem(ext, Work, item, nullptr), STOR_STATUS_INSUFFICIENT_RESOURCES);
  });
}

// Lives at file scope because the lock is still held through this handle after the DPC routine has
// returned.
STOR_LOCK_HANDLE g_left_held;
void DpcThatKeepsALock(PSTOR_DPC, PVOID ext, PVOID, PVOID) {
  StorPortAcquireSpinLock(ext, StartIoLock, nullptr, &g_left_held);
}

TEST(PortServices, SpinLocksRaiseTheLevelAndMisuseIsNamed) {
  // Message locks need a driver that uses MSI, hence the control block. With msix=4 the messages
  // are 0 to 3, which makes 4 the first number out of range in the cases below.
  TestServer t("testdisk name=td0 driver=testmp msix=4\ntestmedia controller=td0 port=0 sectors=2048\n", {},
               [] {
                 testmp::Control c;
                 c.use_msi = true;
                 return c;
               }());
  void* ext = t.adapter().extension();
  t.On(0, DISPATCH_LEVEL, [&] {
    STOR_LOCK_HANDLE h;
    // The interrupt lock raises the caller to device level, and the handle remembers the level to
    // go back to on release.
    StorPortAcquireSpinLock(ext, InterruptLock, nullptr, &h);
    EXPECT_EQ(KeGetCurrentIrql(), DEVICE_LEVEL);
    StorPortReleaseSpinLock(ext, &h);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    ULONG old1, old2;
    EXPECT_EQ(StorPortAcquireMSISpinLock(ext, 1, &old1), STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortAcquireMSISpinLock(ext, 2, &old2), STOR_STATUS_SUCCESS);  // one lock per message
    // Released in reverse order, each with its own saved level. old2 was saved with lock 1 already
    // held, so old1 is the value that leads back to dispatch level and must be used last.
    EXPECT_EQ(StorPortReleaseMSISpinLock(ext, 2, old2), STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortReleaseMSISpinLock(ext, 1, old1), STOR_STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  });
  // A misuse and the text its failure message must contain.
  struct Case {
    const char* what;
    std::function<void()> misuse;
    const char* message;
  };
  STOR_LOCK_HANDLE h1, h2;
  ULONG old;
  for (const Case& c : std::vector<Case>{
           {"taken twice",
            [&] {
              StorPortAcquireSpinLock(ext, StartIoLock, nullptr, &h1);
              StorPortAcquireSpinLock(ext, StartIoLock, nullptr, &h2);
              // A reported failure does not end the body, so the lock taken first is still
              // released here. A later case takes the same lock and needs it free.
              StorPortReleaseSpinLock(ext, &h1);
            },
            "StorPortAcquireSpinLock: the StartIoLock of td0 is already held"},
           {"unknown lock", [&] { StorPortAcquireSpinLock(ext, STOR_SPINLOCK(7), nullptr, &h1); },
            "StorPortAcquireSpinLock: unknown lock 7"},
           {"released while not held",
            [&] {
              StorPortAcquireSpinLock(ext, StartIoLock, nullptr, &h1);
              StorPortReleaseSpinLock(ext, &h1);
              // The first release emptied the handle, so this one has nothing to give back.
              StorPortReleaseSpinLock(ext, &h1);
            },
            "StorPortReleaseSpinLock: the handle holds no lock"},
           {"message beyond the connected ones", [&] { StorPortAcquireMSISpinLock(ext, 4, &old); },
            "StorPortAcquireMSISpinLock: message 4 of td0"},
       }) {
    SCOPED_TRACE(c.what);
    // A fresh collector for each case, so a message from an earlier case cannot satisfy this one.
    fixtures::ExpectFailures failures;
    t.On(0, DISPATCH_LEVEL, c.misuse);
    EXPECT_TRUE(failures.Saw(c.message)) << (failures.messages().empty() ? "(none)" : failures.messages()[0]);
  }
  {
    fixtures::ExpectFailures failures;
    // A spin lock may raise the caller's level but never lower it. The StartIoLock belongs to
    // level 2, and a caller at level 5 is already above that.
    t.On(0, DEVICE_LEVEL, [&] { StorPortAcquireSpinLock(ext, StartIoLock, nullptr, &h1); });
    EXPECT_TRUE(failures.Saw("StartIoLock of td0 taken at level 5, above its level 2"));
  }
  {
    fixtures::ExpectFailures failures;
    STOR_DPC dpc;
    t.On(0, DISPATCH_LEVEL, [&] {
      StorPortInitializeDpc(ext, &dpc, DpcThatKeepsALock);
      StorPortIssueDpc(ext, &dpc, nullptr, nullptr);
    });
    // The DPC runs here, not inside On, so the collector and the DPC object must both still be in
    // scope. Nothing in this test gives the lock back, so a step added after this block cannot
    // count on it being free.
    t.loop().RunFor(100);
    EXPECT_TRUE(failures.Saw("HwDpcRoutine returned holding the StartIoLock of td0"));
  }
}

TEST(PortServices, ServicesCalledWrongAreNamed) {
  TestServer t;
  void* ext = t.adapter().extension();
  // Its address stands for something the port never handed out. The cases pass it as memory to
  // translate, as an extension and as pool to free.
  int local = 0;
  // Here the level is part of the case. The first three break the level rule itself, while the
  // others run at a level where a different rule is the one broken.
  struct Case {
    const char* what;
    uint8_t level;
    std::function<void()> call;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"pause above dispatch level", DEVICE_LEVEL, [&] { StorPortPause(ext, 1); },
            "StorPortPause called at level 5"},
           {"pool above dispatch level", DEVICE_LEVEL,
            [&] {
              PVOID p;
              StorPortAllocatePool(ext, 64, 0, &p);
            },
            "StorPortAllocatePool called at level 5"},
           {"work item above dispatch level", DEVICE_LEVEL,
            [&] {
              PVOID w;
              StorPortInitializeWorkItem(ext, &w);
            },
            "StorPortInitializeWorkItem called at level 5"},
           {"uncached extension after HwFindAdapter", PASSIVE_LEVEL,
            [&] { StorPortGetUncachedExtension(ext, const_cast<PPORT_CONFIGURATION_INFORMATION>(&t.adapter().config()), 64); },
            "StorPortGetUncachedExtension: td0 asked outside HwFindAdapter"},
           {"passive initialisation after HwInitialize", PASSIVE_LEVEL,
            [&] { StorPortEnablePassiveInitialization(ext, [](PVOID) -> BOOLEAN { return TRUE; }); },
            "StorPortEnablePassiveInitialization: td0 called it outside HwInitialize"},
           {"physical address of memory the port never gave", DISPATCH_LEVEL,
            [&] {
              ULONG n;
              StorPortGetPhysicalAddress(ext, nullptr, &local, &n);
            },
            "StorPortGetPhysicalAddress: "},
           {"physical address of null", DISPATCH_LEVEL,
            [&] {
              ULONG n;
              StorPortGetPhysicalAddress(ext, nullptr, nullptr, &n);
            },
            "StorPortGetPhysicalAddress: null address"},
           {"unknown extension", DISPATCH_LEVEL, [&] { StorPortResume(&local); },
            "StorPortResume: "},
           {"DPC never initialised", DISPATCH_LEVEL,
            [&] {
              // Zeroed but never passed to StorPortInitializeDpc, which is what the port has to
              // notice.
              STOR_DPC dpc{};
              StorPortIssueDpc(ext, &dpc, nullptr, nullptr);
            },
            "StorPortIssueDpc: DPC"},
           {"freeing pool the port never gave", DISPATCH_LEVEL, [&] { StorPortFreePool(ext, &local); },
            "StorPortFreePool: "},
       }) {
    SCOPED_TRACE(c.what);
    fixtures::ExpectFailures failures;
    t.On(0, c.level, c.call);
    EXPECT_TRUE(failures.Saw(c.message)) << (failures.messages().empty() ? "(none)" : failures.messages()[0]);
  }
}

TEST(PortServices, MemoryByNodeBelowFourGigabytesAndItsPhysicalAddresses) {
  storport::Script script;
  script.numa_nodes = 2;
  TestServer t("", script);
  // A reference to the port's own script, so a field set in the middle of the test affects the
  // calls that follow it.
  storport::Script& s = t.port().script();
  void* ext = t.adapter().extension();
  t.On(0, DISPATCH_LEVEL, [&] {
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    // The highest acceptable address is the last byte below 4 GB.
    high.QuadPart = 0xFFFFFFFFll;
    PVOID p = nullptr;
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext, 3 * 4096, low, high, boundary, MmCached, 1, &p),
              STOR_STATUS_SUCCESS);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p) + 3 * 4096, 1ull << 32);
    // Contiguous memory is registered for device access over its full length, and the registration
    // ends when the memory is freed.
    EXPECT_TRUE(dev::DmaIsRegistered(reinterpret_cast<uintptr_t>(p), 3 * 4096));
    ULONG length = 0;
    PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(ext, nullptr, static_cast<uint8_t*>(p) + 100, &length);
    // Physical addresses equal virtual ones here, so the offset of 100 carries over unchanged.
    EXPECT_EQ(uintptr_t(pa.QuadPart), reinterpret_cast<uintptr_t>(p) + 100);
    // The length counts from the given address to the end of the run: 12288 - 100 = 12188. With
    // page breaks on, the same question yields 4096 - 100 = 3996.
    EXPECT_EQ(length, 3u * 4096 - 100);
    s.physical_page_breaks = true;  // a short answer: the contiguous run ends at the page
    StorPortGetPhysicalAddress(ext, nullptr, static_cast<uint8_t*>(p) + 100, &length);
    EXPECT_EQ(length, 4096u - 100);
    s.zero_physical = 1;
    // A zero answer is how a failed translation looks to a driver.
    EXPECT_EQ(StorPortGetPhysicalAddress(ext, nullptr, p, &length).QuadPart, 0);
    EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(ext, p, 3 * 4096, MmCached), STOR_STATUS_SUCCESS);
    EXPECT_FALSE(dev::DmaIsRegistered(reinterpret_cast<uintptr_t>(p), 1));

    // A boundary is never crossed.
    boundary.QuadPart = 0x10000;
    // A highest address of 0 still yields memory, so it does not act as a limit.
    high.QuadPart = 0;
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext, 0x9000, low, high, boundary, MmCached,
                                                               MM_ANY_NODE_OK, &p),
              STOR_STATUS_SUCCESS);
    // The first and last byte must lie in the same 64 KB block. The -1 matters when the memory
    // ends exactly on a boundary: for a start of 0x17000 the end is 0x20000, but the last byte is
    // 0x1FFFF, still in block 1.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) / 0x10000, (reinterpret_cast<uintptr_t>(p) + 0x9000 - 1) / 0x10000);
    StorPortFreeContiguousMemorySpecifyCache(ext, p, 0x9000, MmCached);

    // Failures by node, as a driver that retries on any node meets them.
    s.fail_contiguous = 1;
    s.fail_contiguous_node = 1;
    boundary.QuadPart = 0;
    EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext, 4096, low, high, boundary, MmCached, 1, &p),
              STOR_STATUS_INSUFFICIENT_RESOURCES);
    // p still held the address freed above, so null here shows that the failing call cleared it.
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext, 4096, low, high, boundary, MmCached,
                                                               MM_ANY_NODE_OK, &p),
              STOR_STATUS_SUCCESS);
    StorPortFreeContiguousMemorySpecifyCache(ext, p, 4096, MmCached);
    s.fail_pool = 1;
    EXPECT_EQ(StorPortAllocatePool(ext, 100, 0x74736574u, &p), STOR_STATUS_INSUFFICIENT_RESOURCES);
    // The extended-function entry takes its arguments through a variable list, so the casts fix
    // the types it reads. The single scripted pool failure was used up by the call before.
    ASSERT_EQ(StorPortExtendedFunction(ExtFunctionAllocatePool, ext, ULONG(100), ULONG(0x74736574u), &p),
              STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortExtendedFunction(ExtFunctionFreePool, ext, p), STOR_STATUS_SUCCESS);
  });
}

TEST(PortServices, BusDataOfPresentAndMissingFunctions) {
  TestServer t;
  void* ext = t.adapter().extension();
  const auto& c = t.adapter().config();
  t.On(0, DISPATCH_LEVEL, [&] {
    // The conventional 256 bytes, a length that ends inside the extended area, and the full 4096
    // bytes of configuration space.
    for (ULONG length : {256u, 380u, 4096u}) {
      // The filler makes bytes that were never written stand out from real configuration data.
      std::vector<uint8_t> buffer(length, 0xEE);
      EXPECT_EQ(StorPortGetBusData(ext, PCIConfiguration, c.SystemIoBusNumber, c.SlotNumber, buffer.data(), length),
                length);
      // The vendor ID sits in the first two bytes, low byte first.
      EXPECT_EQ(buffer[0] | buffer[1] << 8, 0x1AF4);
      EXPECT_EQ(buffer[length - 1], t.device().ConfigRead(length - 1, 1));
    }
    PCI_SLOT_NUMBER empty{};
    empty.u.bits.DeviceNumber = 30;
    uint8_t buffer[256];
    // An empty slot does not answer 0: two bytes come back, holding the vendor ID 0xFFFF that PCI
    // uses for no device.
    EXPECT_EQ(StorPortGetBusData(ext, PCIConfiguration, 0, empty.u.AsULONG, buffer, sizeof buffer), 2u);
    EXPECT_EQ(buffer[0] | buffer[1] << 8, 0xFFFF);
    USHORT command = 0x0006;
    // Offset 4 is the PCI command register. 0x0006 sets bits 1 and 2, memory access and bus
    // mastering, and the device is asked for the value afterwards.
    EXPECT_EQ(StorPortSetBusDataByOffset(ext, PCIConfiguration, c.SystemIoBusNumber, c.SlotNumber, &command, 4, 2), 2u);
  });
  EXPECT_EQ(t.device().command(), 0x0006);
}

TEST(PortServices, ProcessorAndNodeTopology) {
  storport::Script script;
  script.numa_nodes = 2;
  TestServer t("", script);  // four processors
  void* ext = t.adapter().extension();
  t.On(2, DISPATCH_LEVEL, [&] {
    PROCESSOR_NUMBER me;
    ASSERT_EQ(StorPortGetCurrentProcessorNumber(ext, &me), STOR_STATUS_SUCCESS);
    EXPECT_EQ(me.Number, 2);
    USHORT groups = 0;
    EXPECT_EQ(StorPortExtendedFunction(ExtFunctionGetActiveGroupCount, ext, &groups), STOR_STATUS_SUCCESS);
    EXPECT_EQ(groups, 1);
    KAFFINITY mask = 0;
    EXPECT_EQ(StorPortGetGroupAffinity(ext, 0, &mask), STOR_STATUS_SUCCESS);
    // One bit per processor, so four processors give 0xF. Group 0 is the only group, and asking
    // for group 1 is an error.
    EXPECT_EQ(mask, 0xFu);
    EXPECT_EQ(StorPortGetGroupAffinity(ext, 1, &mask), STOR_STATUS_INVALID_PARAMETER);
    ULONG nodes = 0, highest = 0;
    StorPortGetActiveNodeCount(ext, &nodes);
    StorPortGetHighestNodeNumber(ext, &highest);
    EXPECT_EQ(nodes, 2u);
    // Nodes are numbered from 0, so the highest number is one less than the count.
    EXPECT_EQ(highest, 1u);
    GROUP_AFFINITY node1;
    ASSERT_EQ(StorPortGetNodeAffinity(ext, 1, &node1), STOR_STATUS_SUCCESS);
    // The four processors are split evenly: node 0 has 0 and 1 (mask 0x3), node 1 has 2 and 3
    // (mask 0xC).
    EXPECT_EQ(node1.Mask, 0xCu);

    // The size comes from a first call without a buffer.
    ULONG length = 0;
    EXPECT_EQ(StorPortGetLogicalProcessorRelationship(ext, nullptr, RelationNumaNodeEx, nullptr, &length),
              STOR_STATUS_BUFFER_TOO_SMALL);
    // One 48-byte record per node, 96 bytes in all. The second record therefore starts at offset
    // 48 of the buffer.
    EXPECT_EQ(length, 2u * 48);
    std::vector<uint8_t> buffer(length);
    auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data());
    ASSERT_EQ(StorPortGetLogicalProcessorRelationship(ext, nullptr, RelationNumaNodeEx, info, &length),
              STOR_STATUS_SUCCESS);
    EXPECT_EQ(info->Size, 48u);
    EXPECT_EQ(info->NumaNode.GroupCount, 1);
    EXPECT_EQ(info->NumaNode.GroupMask[0].Mask, 0x3u);
    auto* second = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data() + 48);
    EXPECT_EQ(second->NumaNode.NodeNumber, 1u);
    // The plain form carries its one group mask with a count of 0; one processor's node only.
    length = 48;
    ASSERT_EQ(StorPortGetLogicalProcessorRelationship(ext, &me, RelationNumaNode, info, &length), STOR_STATUS_SUCCESS);
    EXPECT_EQ(length, 48u);
    // me is processor 2, which belongs to node 1.
    EXPECT_EQ(info->NumaNode.NodeNumber, 1u);
    EXPECT_EQ(info->NumaNode.GroupCount, 0);
    std::vector<uint8_t> group(80);
    // The length is both input and output, so it is set to the buffer size again before the call.
    // A record for one group takes 80 bytes: 8 of header, 24 of counts and reserved space, 48 for
    // the group.
    length = 80;
    info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(group.data());
    ASSERT_EQ(StorPortGetLogicalProcessorRelationship(ext, nullptr, RelationGroup, info, &length), STOR_STATUS_SUCCESS);
    EXPECT_EQ(info->Size, 80u);
    EXPECT_EQ(info->Group.ActiveGroupCount, 1);
    EXPECT_EQ(info->Group.GroupInfo[0].ActiveProcessorCount, 4);
  });
}

TEST(PortServices, RegistryDwordParameters) {
  TestServer t;
  void* ext = t.adapter().extension();
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\testmp\\Parameters\\Device";
  t.server().registry().SetDword(key, "IoQEntries", 4096);
  // The key ending in 0 belongs to this adapter, the one without a number to all adapters of the
  // driver. Different values under the same name show which key a read used.
  t.server().registry().SetDword(key + "0", "IoQEntries", 64);
  t.On(0, PASSIVE_LEVEL, [&] {
    ULONG length = 4;
    PUCHAR buffer = StorPortAllocateRegistryBuffer(ext, &length);
    ASSERT_NE(buffer, nullptr);
    // The argument after the name picks the key: 1 reads the shared one and gives 4096, 0 reads
    // the adapter's own and gives 64.
    EXPECT_TRUE(StorPortRegistryRead(ext, (PUCHAR) "IoQEntries", 1, MINIPORT_REG_DWORD, buffer, &length));
    EXPECT_EQ(*reinterpret_cast<ULONG*>(buffer), 4096u);
    EXPECT_TRUE(StorPortRegistryRead(ext, (PUCHAR) "IoQEntries", 0, MINIPORT_REG_DWORD, buffer, &length));
    EXPECT_EQ(*reinterpret_cast<ULONG*>(buffer), 64u);
    // A value that was never set makes the read return FALSE.
    EXPECT_FALSE(StorPortRegistryRead(ext, (PUCHAR) "Namespaces", 1, MINIPORT_REG_DWORD, buffer, &length));
    StorPortFreeRegistryBuffer(ext, buffer);
  });
  t.port().script().fail_registry_buffer = 1;
  t.On(0, PASSIVE_LEVEL, [&] {
    ULONG length = 4;
    EXPECT_EQ(StorPortAllocateRegistryBuffer(ext, &length), nullptr);
  });
}

TEST(PortServices, LogsAndDebugOutputAreRecorded) {
  TestServer t;
  void* ext = t.adapter().extension();
  // Must exist before the debug print, since it collects the output written while it is in scope.
  fixtures::CaptureDebug debug;
  ULONG words[2] = {7, 8};
  t.On(0, DISPATCH_LEVEL, [&] {
    StorPortLogError(ext, nullptr, 0, 1, 0, SP_BAD_FW_WARNING, 0x42);
    EXPECT_EQ(StorPortEtwLogError(ext, nullptr, 0xC004AF02, "ovx3drv: Kill Adapter", words, sizeof words),
              STOR_STATUS_SUCCESS);
    std::string long_text(73, 'x');
    // A description of 73 characters is refused and not recorded, so the ETW log still has one
    // entry when it is checked below.
    EXPECT_EQ(StorPortEtwLogError(ext, nullptr, 1, long_text.c_str(), nullptr, 0), STOR_STATUS_INVALID_PARAMETER);
    const char* strings[] = {"System Log Event dropped"};
    STOR_LOG_EVENT_DETAILS details{};
    details.InterfaceRevision = STOR_CURRENT_LOG_INTERFACE_REVISION;
    details.Size = sizeof details;
    details.ErrorCode = 0x8004AF01;
    // Covers the first of the two words only, while the ETW call above passes both.
    details.DumpDataSize = 4;
    details.DumpData = words;
    details.StringCount = 1;
    details.StringList = strings;
    EXPECT_EQ(StorPortLogSystemEvent(ext, &details, nullptr), STOR_STATUS_SUCCESS);
    // %I64x reads a 64-bit argument, so the constant is widened to match.
    StorPortDebugPrint(STOR_DEBUG_ERROR, "value %I64x\n", ULONG64(0x1234));
  });
  const storport::Adapter& a = t.adapter();
  ASSERT_EQ(a.error_log().size(), 1u);
  EXPECT_EQ(a.error_log()[0].unique_id, 0x42u);
  EXPECT_EQ(a.error_log()[0].address, (storport::Address{0, 1, 0}));
  ASSERT_EQ(a.etw_log().size(), 1u);
  EXPECT_EQ(a.etw_log()[0].message, "ovx3drv: Kill Adapter");
  EXPECT_EQ(a.etw_log()[0].data.size(), sizeof words);
  ASSERT_EQ(a.system_events().size(), 1u);
  EXPECT_EQ(a.system_events()[0].strings.at(0), "System Log Event dropped");
  EXPECT_NE(debug.text().find("value 1234"), std::string::npos);
  // A platform without the ETW function answers so, and the driver falls back.
  t.port().script().etw_status = STOR_STATUS_NOT_IMPLEMENTED;
  t.On(0, DISPATCH_LEVEL, [&] {
    EXPECT_EQ(StorPortEtwLogError(ext, nullptr, 1, "text", nullptr, 0), STOR_STATUS_NOT_IMPLEMENTED);
  });
}

TEST(PortServices, InterlockedListsWithErrorCodesAndInjection) {
  TestServer t;
  void* ext = t.adapter().extension();
  SLIST_HEADER head;
  SLIST_ENTRY entries[3];
  PSLIST_ENTRY out = nullptr;
  t.On(0, DISPATCH_LEVEL, [&] {
    ASSERT_EQ(StorPortInitializeSListHead(ext, &head), STOR_STATUS_SUCCESS);
    // Each push stores the previous first entry in out: null, then entries[0], then entries[1].
    // The list then runs 2, 1, 0.
    for (auto& e : entries) ASSERT_EQ(StorPortInterlockedPushEntrySList(ext, &head, &e, &out), STOR_STATUS_SUCCESS);
    EXPECT_EQ(out, &entries[1]);
    USHORT depth = 0;
    EXPECT_EQ(StorPortQueryDepthSList(ext, &head, &depth), STOR_STATUS_SUCCESS);
    EXPECT_EQ(depth, 3);
    // Injected failures answer their status and change nothing.
    t.port().script().fail_slist = 2;
    t.port().script().slist_status = STOR_STATUS_UNSUCCESSFUL;
    out = nullptr;
    EXPECT_EQ(StorPortInterlockedPopEntrySList(ext, &head, &out), STOR_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(StorPortInterlockedPushEntrySList(ext, &head, &entries[0], &out), STOR_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(StorPortInterlockedPopEntrySList(ext, &head, &out), STOR_STATUS_SUCCESS);
    // Still the last entry pushed, so neither injected failure changed the list.
    EXPECT_EQ(out, &entries[2]);
    EXPECT_EQ(StorPortInterlockedFlushSList(ext, &head, &out), STOR_STATUS_SUCCESS);
    // Flush hands over the rest of the chain by its first entry and leaves the list empty. Popping
    // an empty list is a success that yields null.
    EXPECT_EQ(out, &entries[1]);
    EXPECT_EQ(StorPortInterlockedPopEntrySList(ext, &head, &out), STOR_STATUS_SUCCESS);
    EXPECT_EQ(out, nullptr);
    // Bad arguments get an error code, not a crash.
    auto* odd = reinterpret_cast<PSLIST_ENTRY>(reinterpret_cast<uint8_t*>(&entries[0]) + 8);
    // List entries must be 16-byte aligned on 64-bit Windows, and an address 8 bytes into one is
    // not.
    EXPECT_EQ(StorPortInterlockedPushEntrySList(ext, &head, odd, &out), STOR_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StorPortInterlockedPushEntrySList(ext, &head, nullptr, &out), STOR_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StorPortInitializeSListHead(ext, nullptr), STOR_STATUS_INVALID_PARAMETER);
  });
}

// Numbers of the delivered messages in order, filled by the interrupt routine below and cleared
// before use.
std::vector<ULONG> g_messages;
BOOLEAN CountMessage(PVOID, ULONG message) {
  g_messages.push_back(message);
  return TRUE;
}

TEST(PortServices, PerformanceOptionsMessagesAndMasking) {
  testmp::Control control;
  control.use_msi = true;
  TestServer t("testdisk name=td0 driver=testmp msix=4\ntestmedia controller=td0 port=0 sectors=2048\n", {}, control);
  storport::Adapter& a = t.adapter();
  void* ext = a.extension();
  t.On(0, DISPATCH_LEVEL, [&] {
    PERF_CONFIGURATION_DATA perf{};
    perf.Version = 3;
    perf.Size = sizeof perf;
    // TRUE asks what is supported: the port fills in the flags for the given version. FALSE asks
    // it to apply the flags, which is refused this late.
    ASSERT_EQ(StorPortInitializePerfOpts(ext, TRUE, &perf), STOR_STATUS_SUCCESS);
    EXPECT_EQ(perf.Flags, ULONG(STOR_PERF_DPC_REDIRECTION | STOR_PERF_INTERRUPT_MESSAGE_RANGES));
    perf.Version = 7;
    EXPECT_EQ(StorPortInitializePerfOpts(ext, TRUE, &perf), STOR_STATUS_UNSUPPORTED_VERSION);
    perf.Version = STOR_PERF_VERSION;
    perf.Flags = STOR_PERF_DPC_REDIRECTION;
    EXPECT_EQ(StorPortInitializePerfOpts(ext, FALSE, &perf), STOR_STATUS_INVALID_DEVICE_STATE);  // only in HwInitialize
    EXPECT_EQ(StorPortExtendedFunction(STORPORT_FUNCTION_CODE(77), ext), STOR_STATUS_NOT_IMPLEMENTED);
  });
  // A masked message waits until it is unmasked.
  auto& config = const_cast<PORT_CONFIGURATION_INFORMATION&>(a.config());
  // Swaps the driver's interrupt routine for the recorder on the running adapter, so that message
  // delivery can be watched directly.
  config.HwMSInterruptRoutine = CountMessage;
  g_messages.clear();
  t.On(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(StorPortMaskMsixInterrupt(ext, 2), STOR_STATUS_SUCCESS); });
  t.device().SignalMessage(2);
  t.loop().RunFor(100);
  // The loop had time to deliver the message, so an empty list means that the mask held it back.
  EXPECT_TRUE(g_messages.empty());
  t.On(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(StorPortUnMaskMsixInterrupt(ext, 2), STOR_STATUS_SUCCESS); });
  t.loop().RunFor(100);
  // The message signalled while masked arrives once after unmasking, without a second signal. The
  // braces make a list holding the single value 2, not two zeros.
  EXPECT_EQ(g_messages, std::vector<ULONG>{2});
  // On a platform without masking the call reports that it is not implemented.
  t.port().script().msix_mask_supported = false;
  t.On(0, DISPATCH_LEVEL, [&] { EXPECT_EQ(StorPortMaskMsixInterrupt(ext, 2), STOR_STATUS_NOT_IMPLEMENTED); });
}

}  // namespace
