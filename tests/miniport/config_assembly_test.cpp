// Array assembly from packets built with the independent encoder, on the rig's core: a damaged
// packet installs nothing, level changes keep or add arrays, elements that overlap or break the
// placement rules are repaired or emptied, a disk back under a new handle moves its element, and
// the critical and offline events go out once.
#include <gtest/gtest.h>

#include "store_rig.h"
#include "tv/metadata.h"

namespace {

using iotest::Rig;
using namespace store;

uint64_t Host() { return TV_Services->ControllerId; }

// Three members with the configuration of `arrays` committed in generation 2 on each.
struct Assembly {
  explicit Assembly(const std::vector<Plan>& plans) : rig(Options(3)) {
    for (uint32_t d = 0; d < 3; d++) ids.push_back(0x7001 + d);
    std::vector<rec::Array> records;
    for (const Plan& p : plans) records.push_back(Record(p));
    const auto packet = Packet(Host(), 1, ids, records, 512);
    for (uint32_t d = 1; d <= 3; d++) WriteImage(rig, d, {ids[d - 1], 2, Host(), packet});
    ReadAll(rig);
  }
  rec::Array Record(const Plan& p) {
    std::vector<uint64_t> disks;
    std::vector<uint16_t> handles;
    for (uint32_t drive : p.drives) disks.push_back(ids[drive - 1]), handles.push_back(static_cast<uint16_t>(drive));
    return ArrayRecord(p, disks, 512, handles);
  }
  // Assembles another packet as the local configuration.
  uint32_t Assemble(const std::vector<rec::Array>& records, uint32_t group = TV_CONFIG_LOCAL) {
    const auto packet = Packet(Host(), 1, ids, records, 512);
    uint32_t result = 0;
    cfgtest::OnCore(rig, [&] {
      result = TV_BuildConfigArrays(packet.data(), static_cast<uint32_t>(packet.size()), group, &TV_CoreDeviceKey, 0,
                                    nullptr);
    });
    return result;
  }
  const ArrayView* Find(uint64_t id) {
    views = Arrays();
    for (const ArrayView& a : views)
      if (a.id == id) return &a;
    return nullptr;
  }
  StoreRig rig;
  std::vector<uint64_t> ids;
  std::vector<ArrayView> views;
};

Plan Mirror(uint64_t id, uint64_t offsetMiB = 0) {
  Plan p;
  p.level = 7158, p.perSpan = 2, p.drives = {1, 2}, p.id = id, p.offsetMiB = offsetMiB;
  return p;
}

Plan Stripe(uint64_t id, uint64_t offsetMiB = 0) {
  Plan p;
  p.level = 7157, p.perSpan = 2, p.drives = {1, 2}, p.id = id, p.offsetMiB = offsetMiB;
  return p;
}

TEST(Assembly, AOneBitFlipInThePacketInstallsNothing) {
  StoreRig rig(Options(2));
  const std::vector<uint64_t> ids = {0x7101, 0x7102};
  Plan mirror = Mirror(0xA1);
  const rec::Array a = ArrayRecord(mirror, ids, 512, {1, 2});
  auto packet = Packet(Host(), 1, ids, {a}, 512);
  packet[600] ^= 0x10;  // the checksum field still holds what was written
  for (uint32_t d = 1; d <= 2; d++) WriteImage(rig, d, {ids[d - 1], 2, Host(), packet});
  ReadAll(rig);
  // No member yields a packet, so the memory copy stands in: it names only the Legacy arrays the
  // rig's blank disks had.
  for (const ArrayView& a : Arrays()) EXPECT_EQ(a.level, TV_LEVEL_LEGACY) << Describe(Arrays());
}

TEST(Assembly, MirrorToStripeKeepsTheInstalledVersionStripeToMirrorAddsAnArray) {
  Assembly m({Mirror(0xA1), Stripe(0xA2, 200)});
  ASSERT_NE(m.Find(0xA1), nullptr);
  ASSERT_NE(m.Find(0xA2), nullptr);
  Plan stripeNow = Stripe(0xA1);
  Plan mirrorNow = Mirror(0xA2, 400);
  EXPECT_EQ(m.Assemble({m.Record(stripeNow), m.Record(mirrorNow)}), 0u);
  const auto arrays = Arrays();
  ASSERT_EQ(arrays.size(), 3u) << Describe(arrays);
  EXPECT_EQ(m.Find(0xA1)->level, 7158u) << "the installed mirror stays";
  EXPECT_EQ(m.Find(0xA2)->level, 7157u) << "the installed stripe stays";
  const ArrayView& added = arrays[2];
  EXPECT_NE(added.id, 0xA2u);
  EXPECT_EQ(added.level, 7158u) << "the mirror comes in under a new id";
  EXPECT_EQ(added.state, TV_LD_NORMAL);
  EXPECT_EQ(added.elements[0].regionStart, (512 + 400) * kMiB / 512);
}

TEST(Assembly, OverlappingClaimsAreRepairedOrEmptied) {
  Plan first = Mirror(0xB1);
  Plan second = Mirror(0xB2);
  second.drives = {1, 3};  // the same sectors of drive 1
  Plan single;
  single.level = 7158, single.spans = 1, single.perSpan = 1, single.drives = {2}, single.id = 0xB3;
  Assembly m({first, second, single});
  const auto arrays = Arrays();
  ASSERT_EQ(arrays.size(), 3u) << Describe(arrays);
  EXPECT_EQ(m.Find(0xB1)->state, TV_LD_NORMAL);
  const ArrayView* b2 = m.Find(0xB2);
  EXPECT_EQ(b2->state, TV_LD_CRITICAL) << Describe(arrays);
  EXPECT_EQ(b2->elements[0].id, 0u) << "emptied";
  EXPECT_EQ(b2->elements[0].regionSize, 0u);
  EXPECT_EQ(b2->elements[1].id, m.ids[2]);
  EXPECT_EQ(m.Find(0xB3)->state, TV_LD_OFFLINE) << "no redundancy to lose an element";
}

TEST(Assembly, ARaid5ElementOneSectorShortIsGivenItsShare) {
  StoreRig rig(Options(3));
  const std::vector<uint64_t> ids = {0x7201, 0x7202, 0x7203};
  Plan raid5;
  raid5.level = 7157, raid5.perSpan = 3, raid5.drives = {1, 2, 3}, raid5.id = 0xC1;
  rec::Array a = ArrayRecord(raid5, ids, 512, {1, 2, 3});
  const uint64_t share = a.elements[0].dataSize;
  a.elements[1].dataSize = share - 1;
  // Element 2's data lies in the reserve although its region is sound: it moves 1 MiB into it.
  a.elements[2].dataStart = 0x1000;
  const auto packet = Packet(Host(), 1, ids, {a}, 512);
  for (uint32_t d = 1; d <= 3; d++) WriteImage(rig, d, {ids[d - 1], 2, Host(), packet});
  ReadAll(rig);
  const auto arrays = Arrays();
  ASSERT_EQ(arrays.size(), 1u) << Describe(arrays);
  EXPECT_EQ(arrays[0].state, TV_LD_NORMAL);
  EXPECT_EQ(arrays[0].elements[1].dataSize, share);
  EXPECT_EQ(arrays[0].elements[2].dataStart, a.elements[2].regionStart + kMiB / 512) << "1 MiB, not 10";
  EXPECT_EQ(arrays[0].elements[2].dataSize, share);
}

TEST(Assembly, ADiskBackUnderANewHandleMovesItsElementWithoutAnEvent) {
  Assembly m({Mirror(0xD1)});
  cfgtest::EventRecorder events;
  TV_ConfigInitDone = 1;
  TV_ConfigChangeLevel = 0;
  cfgtest::OnCore(m.rig, [] {
    DiskRecord(2)->DeviceHandle = 9;  // the controller numbered the drive again
    TV_ValidateLogicalDevice(TV_CoreLogicalDeviceTable[1], 0, 0, 0);
    TV_SendCriticalOfflineMessage(1);
  });
  EXPECT_EQ(m.Find(0xD1)->elements[1].handle, 9u);
  EXPECT_EQ(m.Find(0xD1)->state, TV_LD_NORMAL);
  EXPECT_EQ(TV_ConfigChangeLevel, TV_CHANGE_MOVED);
  EXPECT_TRUE(events.events.empty());
  TV_ConfigInitDone = 0;
  TV_ConfigChangeLevel = 0;
}

TEST(Assembly, ACriticalArrayIsAnnouncedOnceWithItsMissingDrive) {
  Assembly m({Mirror(0xE1)});
  cfgtest::EventRecorder events;
  cfgtest::OnCore(m.rig, [] {
    DiskRecord(2)->Type = TV_PHYS_UNTYPED;  // membership lost
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
    TV_ValidateLogicalDevice(array, 0, 0, 0);
    EXPECT_GE(array->SpanTable[0][1].Key.DeviceHandle, 0x8000u) << "a placeholder handle";
    TV_SendCriticalOfflineMessage(1);
    TV_SendCriticalOfflineMessage(1);
  });
  EXPECT_EQ(m.Find(0xE1)->state, TV_LD_CRITICAL);
  uint32_t critical = 0, missing = 0;
  for (const auto& e : events.events) {
    critical += e.code == 1015 ? 1 : 0;
    missing += e.code == 1013 ? 1 : 0;
    if (e.code == 1015) {
      EXPECT_EQ(e.a1, 1u) << "the array's handle";
    }
    if (e.code == 1013) {
      EXPECT_EQ(e.a2, 1u) << "drive 2 sits on port 1";
    }
  }
  EXPECT_EQ(critical, 1u);
  EXPECT_EQ(missing, 2u) << "drive events go out with every report";
}

TEST(Assembly, PlaceholderHandlesNeverLeaveTheirRange) {
  Assembly m({Mirror(0xF1)});
  cfgtest::OnCore(m.rig, [] {
    TV_NextPlaceholderHandle = 0x8000;
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[1];
    DiskRecord(1)->Type = DiskRecord(2)->Type = TV_PHYS_UNTYPED;
    TV_ValidateLogicalDevice(array, 0, 0, 0);
    EXPECT_EQ(array->SpanTable[0][0].Key.DeviceHandle, 0x8000u);
    EXPECT_EQ(array->SpanTable[0][1].Key.DeviceHandle, 0x9000u) << "wraps to the top";
    EXPECT_EQ(array->State, TV_LD_OFFLINE);
    // The disks are members again: both placeholders are released, the lowest one included.
    DiskRecord(1)->Type = DiskRecord(2)->Type = TV_PHYS_MEMBER;
    DiskRecord(1)->State = DiskRecord(2)->State = TV_PHYS_ONLINE;
    TV_LdResolveElementDisks();
    for (uint32_t e = 0; e < 2; e++) {
      const TV_CoreLogicalElement& element = array->SpanTable[0][e];
      EXPECT_TRUE(TV_DeviceKeyEqual(&element.Key, &TV_CoreDeviceKey)) << e;
      EXPECT_NE(element.Flags & TV_ELEMENT_OFFLINE, 0u) << e;
      EXPECT_EQ(element.DataSize, 0u) << e;
    }
  });
}

}  // namespace
