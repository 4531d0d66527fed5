// The controller registry: slots, private areas, memory needs and controller ids at discovery;
// the final initialisation and the start of the controllers.
#include <cstring>

#include "hw_fixture.h"
#include "tv/events.h"
#include "kernel/loop.h"
#include "tv/init.h"

namespace hwtest {
namespace {

// Registration on its own: descriptors as the adapter layer builds them, without a server.
class Registry : public ::testing::Test {
 protected:
  // The layer keeps its controller table in globals, so each test starts from an emptied registry
  // with the test type installed again.
  void SetUp() override {
    ResetLayer();
    InstallTestType();
  }
  // Runs before the members are destroyed. The table points at records inside extensions_, so it
  // must be emptied while they still exist.
  void TearDown() override { ResetLayer(); }

  // Builds a zeroed extension whose descriptor points back at it and at its own controller record.
  // Each one is a separate heap object, so these pointers stay good when the vector grows.
  Extension* Add(uint32_t bus, uint32_t slot, uint32_t function, uint16_t device = 0x1BA6) {
    extensions_.push_back(std::make_unique<Extension>());
    Extension* x = extensions_.back().get();
    memset(static_cast<void*>(x), 0, sizeof(*x));
    x->descriptor = {};
    x->descriptor.TypeCode = 15;
    x->descriptor.SecondTypeWord = 9;
    x->descriptor.Kind = TV_HW_KIND_SATA;
    x->descriptor.VendorId = 0x8086;
    x->descriptor.DeviceId = device;
    x->descriptor.Bus = bus;
    x->descriptor.Slot = slot;
    x->descriptor.Function = function;
    x->descriptor.AdapterExtension = x;
    x->descriptor.ControllerRecord = &x->controller;
    return x;
  }
  // Returns the memory need that discovery reports. For the SATA descriptors built here, 0 means
  // the controller was refused.
  uint32_t Discover(Extension* x) {
    uint32_t need = 0;
    loop_.RunOn(0, PASSIVE_LEVEL, [&] { need = TV_HW_CMN_DiscoverAdapter(&x->descriptor); });
    return need;
  }
  // Compares record addresses, not bus ids, so another extension with the same ids does not count
  // as this one.
  static bool Registered(Extension* x) {
    for (TV_HW_CommonCtrlInfo* c : TV_AllControllerInfo)
      if (c == &x->controller) return true;
    return false;
  }

  // The scope is declared after the loop it points to, so it is destroyed first.
  kern::EventLoop loop_{2};
  kern::LoopScope scope_{&loop_};
  std::vector<std::unique_ptr<Extension>> extensions_;
};

TEST_F(Registry, MemoryNeedIsRoundedUpToWholePagesWithRoom) {
  struct Case {
    uint32_t need, aligned;
  };
  // The expected sizes keep at least 17 bytes spare: 4079 leaves 17 in one page, while 4080 would
  // leave 16 and so takes a second page. A need of 0 still gets a whole page.
  for (Case c : {Case{4079, 4096}, Case{4080, 8192}, Case{0, 4096}, Case{0x10000, 0x11000}}) {
    // Every case uses the same bus address, so without a reset the later ones would meet the
    // earlier registration.
    ResetLayer();
    InstallTestType(c.need);
    Extension* x = Add(0, 1, 0);
    EXPECT_EQ(Discover(x), c.aligned) << c.need;
    EXPECT_EQ(x->descriptor.AlignedMemoryNeed, c.aligned);
    EXPECT_EQ(x->controller.MappedMemory, c.aligned);
    EXPECT_EQ(x->descriptor.PrivateSize, 24452u);
    EXPECT_EQ(x->descriptor.ContextSize, 16u);
  }
}

TEST_F(Registry, SlotsHoldAreasThatDoNotOverlapAndA73rdControllerIsRefused) {
  for (uint32_t i = 0; i < TV_HW_MAX_CONTROLLERS; i++) {
    // A bus has 32 slots, so number 40 becomes bus 1, slot 8, and all 72 addresses differ.
    Extension* x = Add(i / 32, i % 32, 0);
    ASSERT_NE(Discover(x), 0u) << i;
    EXPECT_EQ(x->controller.Index, i);
    EXPECT_EQ(x->controller.State, TV_HW_STATE_SATA_ADDED);
    EXPECT_EQ(x->descriptor.pPrivate, x->controller.pControllerPrivate);
  }
  EXPECT_EQ(TV_HW_CMN_ControllerCount, 72u);
  // Every private area holds the type's 24452 bytes without reaching into the next.
  std::vector<uintptr_t> areas;
  for (TV_HW_CommonCtrlInfo* c : TV_AllControllerInfo) areas.push_back(reinterpret_cast<uintptr_t>(c->pControllerPrivate));
  // Slot order need not be address order. Once sorted, comparing neighbours is enough to rule out
  // any overlap.
  std::sort(areas.begin(), areas.end());
  for (size_t i = 1; i < areas.size(); i++) EXPECT_GE(areas[i] - areas[i - 1], 24452u);

  // Bus 9 was not used above, so the refusal comes from the full table and not from a clash of
  // addresses.
  Extension* extra = Add(9, 9, 0);
  EXPECT_EQ(Discover(extra), 0u);
  EXPECT_FALSE(Registered(extra));
  EXPECT_EQ(TV_HW_CMN_ControllerCount, 72u);
}

TEST_F(Registry, AControllerFoundAgainTakesBackItsSlotButATwinWithTheSameIdsDoesNot) {
  Extension* a = Add(0, 1, 0);
  Extension* b = Add(0, 2, 0);
  ASSERT_NE(Discover(a), 0u);
  ASSERT_NE(Discover(b), 0u);
  // Dirties the start of the area, so that the zero read after the second discovery proves it was
  // cleared.
  memset(a->controller.pControllerPrivate, 0x5A, 64);
  void* areaOfA = a->controller.pControllerPrivate;

  // After an adapter restart the same function comes back in a new extension.
  Extension* again = Add(0, 1, 0);
  ASSERT_NE(Discover(again), 0u);
  EXPECT_EQ(again->controller.Index, 0u);
  EXPECT_EQ(TV_AllControllerInfo[0], &again->controller);
  EXPECT_EQ(again->controller.pControllerPrivate, areaOfA);
  EXPECT_EQ(static_cast<uint8_t*>(areaOfA)[0], 0) << "the old area is cleared";
  EXPECT_EQ(TV_AllControllerInfo[1], &b->controller);

  // Another function with the same device id is another controller: a slot of its own.
  Extension* twin = Add(0, 1, 1);
  ASSERT_NE(Discover(twin), 0u);
  // Slots 0 and 1 are taken, so the twin gets 2. It differs from the first controller in the
  // function number alone.
  EXPECT_EQ(twin->controller.Index, 2u);
  EXPECT_EQ(TV_AllControllerInfo[0], &again->controller);
  EXPECT_NE(twin->controller.pControllerPrivate, areaOfA);
}

TEST_F(Registry, TheControllerIdTakesUpToThirtyTriesFiveMillisecondsApart) {
  Extension* a = Add(0, 1, 0);
  // 29 failures let the thirtieth and last try succeed. There is a wait after each failure but
  // none after the success: 29 * 5000 = 145000 us of virtual time.
  rec.id_failures = 29;
  kern::Micros start = loop_.Now();
  ASSERT_NE(Discover(a), 0u);
  EXPECT_EQ(loop_.Now() - start, 29u * 5000u);
  EXPECT_EQ(Calls("OneWireIds 0 15"), 30u);
  EXPECT_NE(a->controller.ControllerId, 0u);
  EXPECT_EQ(a->controller.ControllerId >> 48, 0u) << "only the low 48 bits are the id";
  EXPECT_EQ(a->descriptor.ControllerId, a->controller.ControllerId);
}

TEST_F(Registry, AControllerWithoutAnIdGivesUpOnlyItsOwnSlot) {
  Extension* a = Add(0, 1, 0);
  Extension* b = Add(0, 2, 0);
  Extension* c = Add(0, 3, 0);
  ASSERT_NE(Discover(a), 0u);
  // As many failures as there are tries, so b ends without an id and the next controller reads its
  // own undisturbed.
  rec.id_failures = 30;
  Discover(b);
  EXPECT_EQ(b->controller.ControllerId, 0u);
  EXPECT_FALSE(Registered(b));
  EXPECT_EQ(TV_HW_CMN_ControllerCount, 1u);
  ASSERT_NE(Discover(c), 0u);
  // The slot that b gave up is used again, and no gap is left.
  EXPECT_EQ(c->controller.Index, 1u);
  // The highest controller keeps its slot when a lower one loses its id.
  Extension* d = Add(0, 4, 0);
  ASSERT_NE(Discover(d), 0u);
  EXPECT_EQ(TV_HW_CMN_ControllerCount, 3u);
  rec.id_failures = 30;
  Extension* e = Add(0, 5, 0);
  TV_AllControllerInfo[1] = nullptr;  // a free slot below the others
  Discover(e);
  EXPECT_EQ(TV_AllControllerInfo[1], nullptr);
  EXPECT_EQ(TV_AllControllerInfo[2], &d->controller);
  // The count stays 3 although slot 1 is empty: it has to reach past the highest slot in use,
  // which is 2, or a walk over the table would miss d.
  EXPECT_EQ(TV_HW_CMN_ControllerCount, 3u);
}

// Registration, final initialisation and start on an emulated server.
TEST_F(HwServer, DiscoveryGivesEachControllerASlotAnAreaAndAnId) {
  // Indexes follow the order of these lines, with the NVMe controller in the middle so that it
  // takes slot 1.
  Boot("hwsata name=a primary=1\nhwnvme name=n\nhwsata name=b\n");
  ASSERT_EQ(TV_HW_CMN_ControllerCount, 3u);
  EXPECT_EQ(Ctrl("a")->Index, 0u);
  EXPECT_EQ(Ctrl("n")->Index, 1u);
  EXPECT_EQ(Ctrl("b")->Index, 2u);
  EXPECT_EQ(PrimaryIndex, 0u);
  EXPECT_EQ(TV_HW_CMN_GetGlobalDeviceExtension(), Ext("a"));
  EXPECT_EQ(TV_HW_CMN_TimersPresent, 1u);
  // The NVMe controller gets this state too, whatever the constant's name suggests.
  for (const char* name : {"a", "n", "b"}) EXPECT_EQ(Ctrl(name)->State, TV_HW_STATE_SATA_ADDED) << name;

  // The same rounding as for a bare descriptor: a need of 0x10000 bytes becomes 0x11000.
  EXPECT_EQ(Ext("a")->discover_result, 0x11000u);
  EXPECT_EQ(Ctrl("a")->ControllerId, Sata("a")->id & 0xFFFFFFFFFFFFull);
  EXPECT_EQ(Ctrl("b")->ControllerId, Sata("b")->id & 0xFFFFFFFFFFFFull);
  EXPECT_EQ(Ctrl("a")->FlashTypeIndex, 2u);
  EXPECT_EQ(Calls("FirmwareReload 0 2"), 1u);
  // One call for each of the two SATA controllers and none for n.
  EXPECT_EQ(Calls("Init "), 2u);
  // An NVMe controller reads no id, needs no memory and gets only the timer of its type.
  EXPECT_EQ(Ext("n")->discover_result, 0u);
  EXPECT_EQ(Ctrl("n")->ControllerId, 0u);
  EXPECT_EQ(Ctrl("n")->pNVMe, &Ext("n")->nvme);
  EXPECT_EQ(Calls("OneWireIds 1"), 0u);
  EXPECT_EQ(TV_HW_CMN_ControllerIndexOfPrivate(Ctrl("b")->pControllerPrivate), 2u);
  EXPECT_EQ(TV_HW_CMN_ControllerIndexOfPrivate(nullptr), TV_HW_NO_CONTROLLER);
}

TEST_F(HwServer, FinalInitialisationHandsEachSataControllerItsMemoryOnce) {
  Boot("hwsata name=a primary=1\nhwnvme name=n\nhwsata name=b\n");
  // The 0xEE fill makes the later zero check meaningful. The size covers two areas of 0x11000
  // bytes plus what is lost by aligning the start.
  std::vector<uint8_t> mappable(3 * 0x11000 + 0x2000, 0xEE);
  TV_MappableMemoryStart = mappable.data() + 0x123;
  Run([] { TV_HW_CMN_FinalHWInitialization(); });
  // The second run must change nothing: no new memory, no further Init calls and no more events.
  Run([] { TV_HW_CMN_FinalHWInitialization(); });

  // The start is deliberately off a page boundary, so the first area begins at the next multiple
  // of 0x1000.
  uint8_t* first = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(TV_MappableMemoryStart) + 0xFFF) & ~0xFFFull);
  EXPECT_EQ(Ctrl("a")->Descriptor.MappableMemory, first);
  // b follows a directly, so the NVMe controller between them used up no memory.
  EXPECT_EQ(Ctrl("b")->Descriptor.MappableMemory, first + 0x11000);
  // The end mark lies 16 bytes before the end of b's area, at first + 0x21FF0.
  EXPECT_EQ(Ctrl("b")->MappableEnd, first + 2 * 0x11000 - 16);
  EXPECT_EQ(Ctrl("a")->Descriptor.MappableMemory[0x10FFF], 0) << "handed out zeroed";
  EXPECT_EQ(Ctrl("n")->Descriptor.MappableMemory, nullptr);
  EXPECT_EQ(Ctrl("a")->PortCount, 8u);
  EXPECT_TRUE(Ctrl("a")->Flags & TV_HW_CTRL_FINAL_INIT_DONE);
  // Two SATA controllers times two rounds gives 4. A repeated final initialisation would make it
  // 6.
  EXPECT_EQ(Calls("Init "), 4u) << "discovery and the first final initialisation only";
  EXPECT_EQ(RingEvents(), (std::vector<RingEvent>{{1126, 15, 9}, {1126, 15, 9}}));

  Run([] { TV_HW_CMN_StartControllers(); });
  for (const char* name : {"a", "n", "b"}) EXPECT_EQ(Ctrl(name)->State, TV_HW_STATE_ACTIVE) << name;
  EXPECT_EQ(TV_HW_CMN_ControllersStarted, 1u);
  // All three controllers become active, but the type's start routine runs for the two SATA ones.
  EXPECT_EQ(Calls("Start "), 2u);
  EXPECT_EQ(Calls("EnableInterrupts 0 -1"), 1u);
  EXPECT_STREQ(Ctrl("a")->Name, "TEST-0");
  // The buffer is local to this test, so the global must not keep pointing into it.
  TV_MappableMemoryStart = nullptr;
}

}  // namespace
}  // namespace hwtest
