// The configuration's on-disk records: the logical-device record codec against an encoder and
// decoder written here from the record tables, the packet ring and sizes, the measure of a packet
// read from a disk, the packet copies in the configuration memory area, and free space.
#include <cstring>
#include <vector>

#include "fixtures/records.h"
#include "model_fixture.h"
#include "tv/config_packet.h"
#include "tv/discovery.h"
#include "tv/free_space.h"
#include "tv/malloc.h"

namespace tvtest {
namespace {

namespace rec = fixtures::records;
using RecordsTest = ModelTest;

// Splits the 32-bit key word into the record's parts: the lowest byte, the next byte and the upper
// 16 bits, so 0xABCD0101 gives 1, 1 and 0xABCD. The key's Reserved field has no place in the
// result, which lets callers fill it with noise.
rec::Key KeyOf(const TV_DeviceKey& k) {
  return {k.DeviceId, k.DeviceHandle, k.SubId, static_cast<uint8_t>(k.KeyWord), static_cast<uint8_t>(k.KeyWord >> 8),
          static_cast<uint16_t>(k.KeyWord >> 16)};
}

// The record an array must give, by the table: every stored field, elements with the flags the
// encoding rule leaves (computed by the test), the key words' two low bytes.
rec::Array Expected(const TV_CoreLogicalDevice& a, uint32_t storedFlagsMask, uint32_t flagsCleared) {
  rec::Array r;
  r.state = a.State, r.level = a.Level, r.taskKind = a.TaskKind, r.taskNext = a.TaskNext, r.taskStatus = a.TaskStatus;
  r.firstKey = KeyOf(a.FirstKey), r.key = KeyOf(a.Key), r.parentKey = KeyOf(a.ParentKey);
  // The record holds no upper half of a key word, so it is expected to be zero even though
  // FillFields puts 0x1234 and 0xABCD there.
  r.firstKey.high = r.key.high = r.parentKey.high = 0;
  r.coreHandle = a.CoreHandle, r.coreSubId = a.CoreSubId;
  r.capacity = a.Capacity, r.watermark = a.Watermark, r.taskWord2 = a.TaskWord2;
  r.stripeSize = a.StripeSize, r.spans = a.SpanCount, r.elementsPerSpan = a.ElementsPerSpan;
  r.parentCount = a.ParentCount, r.transformFlags = a.TransformFlags, r.regionSize = a.RegionSize;
  r.cacheSetting = a.CacheSetting, r.taskFlags = a.TaskFlags, r.spareCount = a.SpareCount;
  // Header, 64 bytes per element, then 16 per parent and per spare. Two spans of two elements with
  // three parents and two spares give 512 + 256 + 80 = 848.
  r.recordSize = 512 + 64 * a.SpanCount * a.ElementsPerSpan + 16 * (a.ParentCount + a.SpareCount);
  r.taskWord3 = a.TaskWord3, r.arrayFlags = a.ArrayFlags, r.distributedSpare = a.DistributedSpare;
  r.priority = a.Priority, r.lastEvent = a.LastEvent, r.lastEventTick = a.LastEventTick;
  r.word172 = a.RedundancyClass;
  memcpy(r.text, a.Text, 32);
  r.copySourceId = a.CopySourceId, r.copyTargetId = a.CopyTargetId;
  r.sectorSize = a.Is4K ? 4096 : 512;
  // Elements go in span by span, so element e of span s lands at index s * ElementsPerSpan + e.
  // Viewed relies on this order when it adds the elements' words.
  for (uint32_t s = 0; s < a.SpanCount; s++) {
    for (uint32_t e = 0; e < a.ElementsPerSpan; e++) {
      const TV_CoreLogicalElement& from = a.SpanTable[s][e];
      rec::Element el;
      el.key = KeyOf(from.Key);
      el.key.high = 0;
      el.regionStart = from.RegionStart, el.regionSize = from.RegionSize;
      el.dataStart = from.DataStart, el.dataSize = from.DataSize;
      // The mask is applied first, then the cleared bits. With mask 0xFFF, 0x8010 becomes 0x010;
      // with a full mask and 0x10 cleared, 0x18010 becomes 0x18000. The element's words stay at
      // their default here, because the encoder does not store them.
      el.flags = from.Flags & storedFlagsMask & ~flagsCleared;
      r.elements.push_back(el);
    }
  }
  for (uint32_t i = 0; i < a.ParentCount; i++) {
    r.parents.push_back(KeyOf(a.ParentTable[i]));
    r.parents.back().high = 0;
  }
  for (uint32_t i = 0; i < a.SpareCount; i++) {
    r.spares.push_back(KeyOf(a.SpareTable[i]));
    r.spares.back().high = 0;
  }
  return r;
}

// Gives every stored field of an array a value of its own.
void FillFields(TV_CoreLogicalDevice* a, uint32_t seed) {
  // TaskMarker, TaskWord1, BitmapBytes and BitmapRegionSize also get values below, although
  // Expected has no place for them: an encoder that let one of them into the record would break
  // the byte comparison.
  a->State = TV_LD_CRITICAL;
  a->TaskKind = 21336, a->TaskNext = 21334, a->TaskStatus = 41377, a->TaskMarker = 0xA1A1;
  a->FirstKey = {0x1111000000000000ull + seed, 7, 9, 0xDEAD, 0x12345678};
  // The device id and handle stay as the array was made; just the sub id and key word change. The
  // upper half 0xABCD is there to show that it gets dropped.
  a->Key.SubId = 3, a->Key.KeyWord = 0xABCD0101;
  a->ParentKey = {0x2222, 0xFFFF, 0x11, 0, 0x0201};
  a->CoreHandle = 0xFFFF, a->CoreSubId = 0x21;
  // Both 64-bit values need their upper half: the watermark passes 32 bits and TaskWord2 has
  // nothing but zeros in its low half, so an encoder that stored 32 bits would be caught.
  a->Watermark = 0x123456789ull + seed, a->TaskWord1 = 77, a->TaskWord2 = 0xFEEDull << 32;
  a->TransformFlags = 0x2, a->RegionSize = 0x800, a->CacheSetting = 0x30, a->TaskFlags = 0x100;
  a->TaskWord3 = 0x31, a->ArrayFlags = 0x201, a->DistributedSpare = 1, a->Priority = 55;
  a->LastEvent = 1015, a->LastEventTick = 9, a->BitmapBytes = 4096, a->BitmapRegionSize = 128;
  // The literal is 31 characters long, so with its terminator it fills the 32-byte field exactly.
  memcpy(a->Text, "Legacy text of the array here!!", 32);
  a->CopySourceId = 0x5150 + seed, a->CopyTargetId = 0x6160 + seed;
  for (uint32_t s = 0; s < a->SpanCount; s++)
    for (uint32_t e = 0; e < a->ElementsPerSpan; e++) {
      TV_CoreLogicalElement& el = a->SpanTable[s][e];
      // The low byte differs from element to element, so swapped elements show up, and the 3 in
      // the upper half must not reach the record.
      el.Key.KeyWord = 0x00030201u + e;
      el.Key.Reserved = 0x55;
      el.Words[0] = 0x99;  // not stored: written 0
    }
  for (uint32_t i = 0; i < a->ParentCount; i++) a->ParentTable[i] = {0xA0 + i, uint16_t(0x10 + i), 2, 9, 0x0102};
  for (uint32_t i = 0; i < a->SpareCount; i++) a->SpareTable[i] = {0xB0 + i, uint16_t(0x20 + i), 3, 9, 0x0304};
}

// Makes a filled array of any shape under test, owned by the caller and freed with
// TV_FreeLogicalDevice. A loose array comes with one parent and no spares; for other counts its
// contents are copied into a newly allocated array of the wanted shape.
TV_CoreLogicalDevice* Shaped(uint32_t level, uint32_t spans, uint32_t elements, uint32_t parents, uint32_t spares,
                             bool is4K = false) {
  TV_CoreLogicalDevice* a = MakeLooseArray(5, level, spans, elements, is4K);
  if (!a) return nullptr;
  if (parents != 1 || spares != 0) {
    TV_CoreLogicalDevice* b = TV_AllocLogicalDevice(spans, elements, parents, spares);
    // The copy keeps the shape of b, so the wanted parent and spare counts survive while the
    // level, capacity and elements come from a.
    TV_LdCopy(b, a);
    TV_FreeLogicalDevice(a);
    a = b;
  }
  // Must follow the change of shape: the copy brings over just the rows the first array had, and
  // the added parent and spare rows need values too.
  FillFields(a, level);
  return a;
}

// The buffer starts as 0xCC rather than zero, so a byte the encoder skips differs from the zero or
// value expected there. The size rule and the encoder's returned length must agree.
std::vector<uint8_t> DriverEncode(const TV_CoreLogicalDevice* a) {
  std::vector<uint8_t> out(TV_LogicalDeviceRecordSize(a), 0xCC);
  EXPECT_EQ(TV_LdRecordEncode(out.data(), a), out.size());
  return out;
}

TEST_F(RecordsTest, ArrayRecordsMatchTheTableByteForByte) {
  // The flags are what the elements hold in memory; mask and cleared say what may remain of them
  // in the record. Sizes follow the record formula, so the 1x3 mirror gives 512 + 3 * 64 + 16 =
  // 720.
  struct Case {
    const char* name;
    uint32_t level, spans, elements, parents, spares, flags, mask, cleared;
    bool is4K;
    uint32_t size;
  } cases[] = {
      {"1x3 mirror", TV_LEVEL_MIRRORED, 1, 3, 1, 0, 0x8010, 0xFFF, 0, false, 720},
      {"RAID5 keeps the low 12 bits", TV_LEVEL_STRIPED, 1, 4, 1, 0, 0x38010, 0xFFF, 0, true, 784},
      {"RAID10 with spares", TV_LEVEL_MIRRORED, 2, 2, 3, 2, 0x4020, 0xFFF, 0, false, 848},
      {"Volume drops Failed only", TV_LEVEL_VOLUME, 3, 1, 1, 0, 0x18010, ~0u, 0x10, false, 720},
      {"single-element stripe drops Failed only", TV_LEVEL_STRIPED, 2, 1, 1, 0, 0x8010, ~0u, 0x10, false, 656},
      {"Legacy", TV_LEVEL_LEGACY, 1, 1, 1, 0, 0x10, 0xFFF, 0, true, 592},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_CoreLogicalDevice* a = Shaped(c.level, c.spans, c.elements, c.parents, c.spares, c.is4K);
    ASSERT_NE(a, nullptr);
    // Replaces the flags after Shaped has run, the same value in each element, so the expected
    // result depends on the level and shape alone.
    for (uint32_t s = 0; s < c.spans; s++)
      for (uint32_t e = 0; e < c.elements; e++) a->SpanTable[s][e].Flags = c.flags;
    EXPECT_EQ(TV_LogicalDeviceRecordSize(a), c.size);
    const std::vector<uint8_t> stored = DriverEncode(a);
    EXPECT_EQ(stored, rec::EncodeArray(Expected(*a, c.mask, c.cleared)));

    // A management image keeps the flags whole.
    a->TransformFlags |= 0x10000000;
    // Setting bit 0x10000000 in TransformFlags switches the masking off, so the same array must
    // now encode with its flags untouched. Expected reads TransformFlags from the array, so the
    // bit itself is compared as well.
    EXPECT_EQ(DriverEncode(a), rec::EncodeArray(Expected(*a, ~0u, 0)));
    TV_FreeLogicalDevice(a);
  }
}

// An array read back by the driver, as the table gives it.
rec::Array Viewed(const TV_CoreLogicalDevice& a) {
  // Starts from the encoder's expectation with no flags removed, since decoded flags are to be
  // seen whole, then adds the element words that Expected leaves out.
  rec::Array r = Expected(a, ~0u, 0);
  // Turns the flat index back into a span and an element: with three elements per span, index 4 is
  // span 1, element 1.
  for (uint32_t i = 0; i < a.SpanCount * a.ElementsPerSpan; i++)
    memcpy(r.elements[i].words, a.SpanTable[i / a.ElementsPerSpan][i % a.ElementsPerSpan].Words, 12);
  return r;
}

TEST_F(RecordsTest, DecodingGivesBackTheRecordAndMarksFailedElementsForRebuild) {
  rec::Array in;
  in.level = TV_LEVEL_STRIPED, in.state = 513, in.spans = 1, in.elementsPerSpan = 3, in.stripeSize = 128;
  in.capacity = 0x200000, in.watermark = 5, in.taskWord2 = 6, in.taskWord3 = 7, in.arrayFlags = 1;
  in.key = {0x77, 4, 2, 1, 0x22, 0}, in.firstKey = {1, 2, 3, 4, 5, 0}, in.parentKey = {0x99, 0xFFFF, 0, 0, 0, 0};
  in.priority = 40, in.lastEvent = 1016, in.lastEventTick = 3, in.sectorSize = 4096, in.copySourceId = 0xC0;
  in.word172 = 11248;
  memcpy(in.text, "abc", 3);
  for (uint32_t e = 0; e < 3; e++) {
    rec::Element el;
    el.key = {0x100u + e, uint16_t(e + 1), 9, 1, 2, 0};
    el.regionStart = 0x100000, el.regionSize = 0x20000, el.dataStart = 0x101400, el.dataSize = 0x1EC00;
    // Only the middle element carries 0x010. Decoding must add 0x8000 to it, giving 0x8010, and
    // leave the flags of its two neighbours at zero.
    el.flags = e == 1 ? 0x010 : 0;
    el.words[2] = 0x42;  // carried back as stored
    in.elements.push_back(el);
  }
  in.parents = {{0xFEED, 0xFFFF, 0, 0, 0, 0}};
  in.spares = {{0x300, 7, 9, 0, 1, 0}};
  in.parentCount = in.spareCount = 1;
  // A record whose elements start past its header still reads them from there.
  for (uint32_t offset : {512u, 640u}) {
    SCOPED_TRACE(offset);
    in.elementOffset = offset;
    in.recordSize = offset + 3 * 64 + 2 * 16;
    const std::vector<uint8_t> bytes = rec::EncodeArray(in);
    // The tables must be laid out for the record's own counts before decoding, because a record of
    // another shape is refused.
    TV_CoreLogicalDevice* a = TV_AllocLogicalDevice(1, 3, 1, 1);
    ASSERT_EQ(TV_LdRecordDecode(a, bytes.data(), static_cast<uint32_t>(bytes.size())), 1u);
    rec::Array expected = in;
    // The view is built from the decoded array, which does not remember where the elements lay. It
    // therefore describes the plain layout of 736 bytes in both passes.
    expected.elementOffset = 512;  // what the view rebuilds
    expected.recordSize = 512 + 3 * 64 + 2 * 16;
    expected.elements[1].flags = 0x8010;
    EXPECT_EQ(Viewed(*a), expected);
    EXPECT_EQ(a->RedundancyClass, TV_CLASS_PARITY) << "recomputed from level and shape";
    EXPECT_EQ(a->ParentCapacity, 4u);
    EXPECT_EQ(a->SpareCapacity, 6u);
    EXPECT_EQ(a->Is4K, 1);
    // The marker and the key's reserved field are not part of the record comparison above, so they
    // are checked on their own: decoding must leave them zero.
    EXPECT_EQ(a->TaskMarker, 0u);
    EXPECT_EQ(a->Key.Reserved, 0u);
    TV_FreeLogicalDevice(a);
  }
}

TEST_F(RecordsTest, DecodingRefusesRecordsWhoseTablesDoNotFit) {
  rec::Array in;
  in.level = TV_LEVEL_MIRRORED, in.spans = 1, in.elementsPerSpan = 2, in.stripeSize = 128, in.capacity = 1;
  in.elements.resize(2);
  in.parents.resize(1);
  // This record is 512 + 2 * 64 + 16 = 656 bytes long, and the cases are measured against that:
  // elements from offset 600 would need 744 bytes, and a buffer of 600 bytes cannot hold the
  // stored size.
  const std::vector<uint8_t> good = rec::EncodeArray(in);
  // Each case spoils one thing: a field of the record, the number of bytes on offer or the shape
  // of the receiving array. The first case spoils nothing and proves that the base record is
  // accepted.
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    uint32_t available;  // 0: the whole vector
    uint32_t tables[4];  // the fresh array's shape
    uint32_t decoded;
  } cases[] = {
      {"as built", [](std::vector<uint8_t>&) {}, 0, {1, 2, 1, 0}, 1},
      {"element offset under 512", [](std::vector<uint8_t>& b) { rec::Put32(b.data() + 4, 256); }, 0, {1, 2, 1, 0}, 0},
      {"elements past the stored size", [](std::vector<uint8_t>& b) { rec::Put32(b.data() + 4, 600); }, 0, {1, 2, 1, 0}, 0},
      {"stored size past the bytes held", [](std::vector<uint8_t>&) {}, 600, {1, 2, 1, 0}, 0},
      {"65 elements per span", [](std::vector<uint8_t>& b) { rec::Put32(b.data() + 112, 65); }, 0, {1, 2, 1, 0}, 0},
      {"a shape the tables were not laid out for", [](std::vector<uint8_t>&) {}, 0, {1, 3, 1, 0}, 0},
      {"another kind", [](std::vector<uint8_t>& b) { rec::Put32(b.data(), 9660); }, 0, {1, 2, 1, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    c.change(bytes);
    TV_CoreLogicalDevice* a = TV_AllocLogicalDevice(c.tables[0], c.tables[1], c.tables[2], c.tables[3]);
    // A value that no record here holds. If decoding wrote the level before finishing its checks,
    // a refused case would show it.
    a->Level = 0x1234;
    EXPECT_EQ(TV_LdRecordDecode(a, bytes.data(), c.available ? c.available : static_cast<uint32_t>(bytes.size())),
              c.decoded);
    if (!c.decoded) {
      EXPECT_EQ(a->Level, 0x1234u) << "a refused record leaves the array alone";
    }
    TV_FreeLogicalDevice(a);
  }
}

TEST_F(RecordsTest, SizeRulesRefuseCountsOutOfRange) {
  TV_CoreLogicalDevice probe{};
  // The counts are spans, elements per span, parents and spares, with one of them out of range in
  // each row. The record size and the in-memory size must both answer zero for it.
  for (auto counts : {std::vector<uint32_t>{1, 1, 17, 0}, {1, 65, 1, 0}, {257, 1, 1, 0}, {1, 1, 1, 257}, {0, 1, 1, 0}}) {
    probe.SpanCount = counts[0], probe.ElementsPerSpan = counts[1], probe.ParentCount = counts[2];
    probe.SpareCount = counts[3];
    EXPECT_EQ(TV_LogicalDeviceRecordSize(&probe), 0u);
    EXPECT_EQ(TV_LogicalDeviceSize(counts[0], counts[1], counts[2], counts[3]), 0u);
    // The null output makes the order of work visible: the encoder has to reject the counts before
    // it touches the buffer, or the test would crash.
    EXPECT_EQ(TV_LdRecordEncode(nullptr, &probe), 0u) << "nothing is written";
  }
}

TEST_F(RecordsTest, CopyKeepsTheDestinationsShapeAndTables) {
  // The two shapes differ in spans, elements, parents and spares, so a count taken over from the
  // source would show in the checks below.
  TV_CoreLogicalDevice* from = Shaped(TV_LEVEL_MIRRORED, 2, 3, 1, 0);
  TV_CoreLogicalDevice* to = TV_AllocLogicalDevice(1, 2, 2, 1);
  TV_CoreLogicalDevice partner{};
  to->TransformPartner = &partner;
  // Remembered so the test can tell that the copy filled the existing tables instead of taking the
  // source's pointer, which would be freed twice at the end.
  TV_CoreLogicalElement** spans = to->SpanTable;
  TV_LdCopy(to, from);
  EXPECT_EQ(to->SpanCount, 1u);
  EXPECT_EQ(to->ElementsPerSpan, 2u);
  EXPECT_EQ(to->ParentCount, 2u);
  EXPECT_EQ(to->SpareCount, 1u);
  EXPECT_EQ(to->SpanTable, spans);
  EXPECT_EQ(to->TransformPartner, &partner);
  EXPECT_EQ(to->Watermark, from->Watermark);
  EXPECT_EQ(to->Capacity, from->Capacity);
  // Span 0, element 1 exists in both shapes, so its key must come across. The source's second span
  // and third element have no room and are left behind.
  EXPECT_EQ(to->SpanTable[0][1].Key.DeviceId, from->SpanTable[0][1].Key.DeviceId);
  EXPECT_EQ(to->ParentTable[0].DeviceId, from->ParentTable[0].DeviceId);
  EXPECT_EQ(to->ParentTable[1].DeviceId, 0u) << "only the parents the source has";
  TV_FreeLogicalDevice(from);
  TV_FreeLogicalDevice(to);
}

TEST(MetadataChecksum, EqualLanesFallBackToTheWordIndex) {
  // Word 0 has j = 0 = k: lanes 0 and 1 swap. Word 1 has j = 2 and the sum's k = 2: lanes 1
  // and 2 swap.
  uint8_t words[16];
  // The lanes are 16 bits wide, lowest first. The first word holds 0, 2, 3, 4 and becomes 2, 0, 3,
  // 4 after its swap.
  rec::Put64(words, 0x0004000300020000ull);
  rec::Put64(words + 8, 0x000000700BB0000Aull);
  EXPECT_EQ(TV_MetadataChecksum(words, 8), 0x0004000300000002ull);
  // The mixed words are joined by exclusive or, which gives 0x00040BB300700008 for the two
  // together.
  EXPECT_EQ(TV_MetadataChecksum(words, 16), 0x0004000300000002ull ^ 0x00000BB00070000Aull);
  EXPECT_EQ(TV_MetadataChecksum(words, 16), rec::Checksum(words, 16));
}

// ---- Ring and sizes -------------------------------------------------------------------------------

TEST_F(RecordsTest, NextPacketSlotStaysInsideTheRing) {
  // Positions and lengths are in the disk's own sectors. The ring runs from 0x5800 up to 0x6000 in
  // 512-byte sectors, or from 2816 up to 3072 in 4K sectors, which is the same byte range. A
  // packet may end on the limit but not cross it.
  struct Case {
    uint8_t is4K;
    uint32_t lastLba, lastSectors, next, slot;
  } cases[] = {
      {0, 0x5F00, 0x100, 1, 0x5800},     // would pass the end
      {0, 0x5E00, 0x100, 0x100, 0x5F00},  // ends exactly at the ring end
      {0, 0, 0, 8, 0x5800},               // never written
      {0, 0x5800, 8, 8, 0x5808},
      {1, 2816, 128, 128, 2944},
      {1, 2816, 128, 129, 2816},
      {1, 0x5800, 8, 8, 2816},  // a 512-byte position on a 4K disk lies past the ring
  };
  for (const Case& c : cases) {
    TV_CorePhysicalDevice disk{};
    disk.Is4K = c.is4K;
    disk.ConfigPacketLba = c.lastLba;
    // The disk keeps the size of its last packet in bytes, so the case's sector count is scaled.
    // On a 4K disk, 128 sectors from 2816 put the next slot at 2944.
    disk.ConfigPacketSize = c.lastSectors * (c.is4K ? 4096 : 512);
    EXPECT_EQ(TV_NextConfigPacketSlot(&disk, c.next), c.slot) << c.lastLba << "+" << c.lastSectors;
  }
}

TEST_F(RecordsTest, PacketSizeCountsEveryRecordOfTheConfiguration) {
  AddDisk(1, 1, 9);
  AddDisk(2, 2, 9);
  MakeArray(1, TV_LEVEL_MIRRORED, 1, 2);
  TV_CoreLogicalDevice* striped = MakeArray(2, TV_LEVEL_STRIPED, 1, 3);
  TV_CoreLogicalDevice* partner = MakeLooseArray(3, TV_LEVEL_STRIPED, 1, 4);
  // The partner is in no table and can be found just through this link, yet its record of 784
  // bytes has to be counted.
  striped->TransformPartner = partner;
  TV_ControllerRecordCount = 2;
  TV_AttachmentRecordCount = 1;
  // Comes to 3376 bytes: the header, three disk records (one more than the disks added here), the
  // three arrays, two controller records and one attachment. It rounds to 3584 in 512-byte sectors
  // and to 4096 in 4K sectors.
  const uint32_t content = 512 + 3 * 128 + (512 + 2 * 64 + 16) + (512 + 3 * 64 + 16) + (512 + 4 * 64 + 16) + 2 * 128 + 64;
  EXPECT_EQ(TV_ConfigPacketSize(1, 0), (content + 511) / 512 * 512);
  EXPECT_EQ(TV_ConfigPacketSize(1, 1), (content + 4095) / 4096 * 4096);
  EXPECT_EQ(TV_ConfigPacketSize(0, 0), (content + 3 * 128 + 511) / 512 * 512) << "full disk records";
  // The link goes before the partner is freed, so that nothing walking the remaining arrays can
  // follow it to released memory.
  striped->TransformPartner = nullptr;
  TV_FreeLogicalDevice(partner);
  // These counts are globals, and left set they would enlarge the packets measured by later tests.
  TV_ControllerRecordCount = TV_AttachmentRecordCount = 0;
}

std::vector<uint8_t> CompactDisk(uint64_t id, uint32_t type) {
  rec::Disk d;
  d.id = id;
  d.type = type;
  std::vector<uint8_t> full = rec::EncodeDisk(d);
  // The compact form is the first 128 bytes of the full disk record, so no separate encoder is
  // needed.
  return std::vector<uint8_t>(full.begin(), full.begin() + 128);
}

std::vector<uint8_t> ArrayRecord(uint32_t spans, uint32_t elements, uint32_t level = TV_LEVEL_MIRRORED) {
  rec::Array a;
  // Stripe size and capacity are nonzero because the measure refuses an array record in which
  // either is zero.
  a.level = level, a.spans = spans, a.elementsPerSpan = elements, a.stripeSize = 128, a.capacity = 0x1000;
  a.elements.resize(spans * elements);
  a.parents.resize(1);
  return rec::EncodeArray(a);
}

TEST_F(RecordsTest, MeasureOfAPacketChecksItsRecords) {
  const std::vector<std::vector<uint8_t>> disks = {CompactDisk(0xC0, TV_PHYS_CORE), CompactDisk(1, TV_PHYS_MEMBER),
                                                    CompactDisk(2, TV_PHYS_MEMBER)};
  // The results are, in order, the bytes needed for disks in memory, the bytes for arrays in
  // memory, the number of disks and the number of arrays. The argument held says how much of the
  // packet may be read.
  auto measure = [](const std::vector<uint8_t>& packet, uint32_t held, uint32_t out[4]) {
    return TV_CalculateInMemoryConfigPacketSize(packet.data(), held, &out[0], &out[1], &out[2], &out[3]);
  };
  uint32_t out[4];
  const std::vector<uint8_t> good = rec::BuildPacket({}, disks, {ArrayRecord(1, 2), ArrayRecord(2, 3)}, {}, {});
  ASSERT_EQ(measure(good, static_cast<uint32_t>(good.size()), out), 1u);
  EXPECT_EQ(out[0], 3 * sizeof(TV_CorePhysicalDevice)) << "the records' real size, the core's included";
  EXPECT_EQ(out[1], TV_LogicalDeviceSize(1, 2, 1, 0) + TV_LogicalDeviceSize(2, 3, 1, 0));
  EXPECT_EQ(out[2], 3u);
  EXPECT_EQ(out[3], 2u);

  const std::vector<uint8_t> none = rec::BuildPacket({}, disks, {}, {}, {});
  EXPECT_EQ(measure(none, static_cast<uint32_t>(none.size()), out), 1u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(out[3], 0u);

  std::vector<uint8_t> zeroSpans = rec::BuildPacket({}, disks, {ArrayRecord(1, 2)}, {}, {});
  // The first array record follows the 512-byte header and three disk records of 128 bytes, so it
  // begins at 896; its span count is 108 bytes in, at 1004.
  rec::Put32(zeroSpans.data() + 512 + 3 * 128 + 108, 0);
  EXPECT_EQ(measure(zeroSpans, static_cast<uint32_t>(zeroSpans.size()), out), 0u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0u);
  // On refusal the two sizes are cleared but the disk count stays, since the disks were counted
  // before the bad array was met. A caller has to go by the return value.
  EXPECT_EQ(out[2], 3u) << "the counts as far as they got";

  // Changes to the first array are written relative to 896. Its true size is 656, so the stored
  // size of 704 contradicts its counts even though it is larger than needed.
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    uint32_t shortBy;
  } refused[] = {
      {"magic", [](std::vector<uint8_t>& p) { rec::Put64(p.data() + 12, 0xE1E10001); }, 0},
      {"header size", [](std::vector<uint8_t>& p) { rec::Put32(p.data() + 36, 0x100001); }, 0},
      {"packet size past the bytes held", [](std::vector<uint8_t>&) {}, 512},
      {"packet size under a header", [](std::vector<uint8_t>& p) { rec::Put32(p.data() + 24, 100); }, 0},
      {"records past their area", [](std::vector<uint8_t>& p) { rec::Put32(p.data() + 48, 600); }, 0},
      {"area past the packet", [](std::vector<uint8_t>& p) { rec::Put32(p.data() + 48, 0x10000); }, 0},
      {"stored size not that of its counts", [](std::vector<uint8_t>& p) { rec::Put32(p.data() + 896 + 144, 704); },
       0},
      {"unknown level", [](std::vector<uint8_t>& p) { rec::Put32(p.data() + 896 + 12, 7160); }, 0},
      {"no stripe size", [](std::vector<uint8_t>& p) { rec::Put32(p.data() + 896 + 104, 0); }, 0},
      {"no capacity", [](std::vector<uint8_t>& p) { rec::Put64(p.data() + 896 + 80, 0); }, 0},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packet = good;
    c.change(packet);
    EXPECT_EQ(measure(packet, static_cast<uint32_t>(packet.size()) - c.shortBy, out), 0u);
    EXPECT_EQ(out[1], 0u);
  }
}

// ---- The memory copy -------------------------------------------------------------------------------

std::vector<uint8_t> Packet(uint32_t bytes, uint8_t fill) {
  // The fill byte tells packets apart in memory. The header is encoded last, over the first bytes
  // of the fill, and names the full length as the packet size.
  std::vector<uint8_t> p(bytes, fill);
  rec::Header h;
  h.packetSize = bytes;
  rec::EncodeHeader(h, p.data());
  return p;
}

TEST_F(RecordsTest, MemoryRingStoresPacketsBehindTheCommittedOne) {
  TV_MemoryArea* area = TV_ConfigurationArea;
  ASSERT_NE(area, nullptr);
  uint8_t* base = reinterpret_cast<uint8_t*>(area->Address);
  for (uint32_t is4K : {0u, 1u}) {
    SCOPED_TRACE(is4K);
    const uint32_t sector = is4K ? 4096 : 512, commitAt = is4K ? 4096 : 512;
    // Wipes both places a commit record can be, bytes 512 and 4096, so the second pass does not
    // start from what the first one committed. The first 512 bytes of the area are left as they
    // are.
    memset(base + 512, 0, 65536 - 512);
    const std::vector<uint8_t> first = Packet(8192, 0x11);
    // Storing and committing are separate steps: this writes the packet and notes its place, and
    // the commit record written next is what makes it the current one.
    TV_NvConfigPacketStore(first.data(), 8192, is4K);
    EXPECT_EQ(TV_NvStoredSector * sector, 65536u) << "no valid commit record: the ring start";
    EXPECT_EQ(memcmp(base + 65536, first.data(), 8192), 0);
    TV_NvCommitRecordUpdate(7, 0xC0FFEE);
    alignas(8) uint8_t commit[512];
    TV_NvCommitRecordRead(commit, is4K);
    EXPECT_EQ(memcmp(commit, base + commitAt, 512), 0);
    // The checksum sits in the first eight bytes and covers the 504 after it, so it does not cover
    // itself.
    EXPECT_EQ(rec::Get64(commit), rec::Checksum(commit + 8, 504));
    EXPECT_EQ(rec::Get32(commit + 8), 65536 / sector);
    EXPECT_EQ(rec::Get32(commit + 12), 8192u);
    EXPECT_EQ(rec::Get64(commit + 16), 0xC0FFEEu);
    EXPECT_EQ(rec::Get64(commit + 24), 7u);
    EXPECT_EQ(rec::Get64(commit + 32), kControllerId);
    EXPECT_EQ(rec::Get64(commit + 40), kControllerId);
    EXPECT_EQ(TV_CheckConfigCommit(reinterpret_cast<TV_ConfigCommitRecord*>(commit)), 1u);

    const std::vector<uint8_t> second = Packet(4096, 0x22);
    TV_NvConfigPacketStore(second.data(), 4096, is4K);
    // The committed packet takes 8192 bytes from 65536, so the next one starts at 73728: sector
    // 144 at 512 bytes, sector 18 at 4K.
    EXPECT_EQ(TV_NvStoredSector * sector, 65536u + 8192) << "behind the committed packet";
    EXPECT_EQ(memcmp(base + 65536 + 8192, second.data(), 4096), 0);
    EXPECT_EQ(memcmp(base + 65536, first.data(), 8192), 0) << "the committed packet is kept";

    // One that reaches past the area from its slot goes to the ring start.
    TV_NvCommitRecordUpdate(8, 1);
    // Starts from the room left behind the second packet plus 512 bytes, and the next line rounds
    // that up past a whole sector. The third packet is thus too long for its slot but still fits
    // from the ring start.
    const uint32_t tail = area->Size - (65536 + 8192 + 4096) + 512;
    const std::vector<uint8_t> third = Packet(tail / sector * sector + sector, 0x33);
    TV_NvConfigPacketStore(third.data(), static_cast<uint32_t>(third.size()), is4K);
    EXPECT_EQ(TV_NvStoredSector * sector, 65536u);
  }
}

TEST_F(RecordsTest, MemoryRingNeverWritesPastTheArea) {
  TV_MemoryArea* area = TV_ConfigurationArea;
  uint8_t* base = reinterpret_cast<uint8_t*>(area->Address);
  const std::vector<uint8_t> first = Packet(4096, 0x11);
  // Stores and commits once in each sector size, so both copies of the commit record are valid
  // before the oversized packet arrives.
  TV_NvConfigPacketStore(first.data(), 4096, 0);
  TV_NvCommitRecordUpdate(3, 1);
  TV_NvConfigPacketStore(first.data(), 4096, 1);
  TV_NvCommitRecordUpdate(3, 1);
  // Longer by 512 bytes than the whole ring, so not even the ring start can take it.
  const std::vector<uint8_t> huge = Packet(area->Size - 65536 + 512, 0x44);
  std::vector<uint8_t> before(base + 65536, base + area->Size);
  TV_NvConfigPacketStore(huge.data(), static_cast<uint32_t>(huge.size()), 0);
  EXPECT_EQ(TV_NvStoredBytes, 0u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), base + 65536)) << "nothing is stored";
  for (uint32_t is4K : {0u, 1u}) {
    alignas(8) uint8_t commit[512];
    TV_NvCommitRecordRead(commit, is4K);
    EXPECT_EQ(TV_CheckConfigCommit(reinterpret_cast<TV_ConfigCommitRecord*>(commit)), 0u)
        << "no copy names an older configuration";
  }
  // The refused store left zero stored bytes, and an update after it must not produce a valid
  // record for a packet that was never written.
  TV_NvCommitRecordUpdate(4, 1);
  alignas(8) uint8_t commit[512];
  TV_NvCommitRecordRead(commit, 0);
  EXPECT_EQ(TV_CheckConfigCommit(reinterpret_cast<TV_ConfigCommitRecord*>(commit)), 0u) << "no commit for it";

  // A valid commit copy that names a packet over the anchor is not followed there.
  memset(commit, 0, sizeof commit);
  rec::Put32(commit + 8, 1);
  rec::Put32(commit + 12, 512);
  // Written last because it covers the fields set above. The record is valid in form, so it is the
  // position it names, sector 1, that has to be turned down; following it would place the packet
  // at sector 2.
  rec::Put64(commit + 0, rec::Checksum(commit + 8, 504));
  memcpy(base + 512, commit, 512);
  TV_NvConfigPacketStore(first.data(), 4096, 0);
  EXPECT_EQ(TV_NvStoredSector, 128u) << "the ring start, byte 65536";
}

// ---- Free space -----------------------------------------------------------------------------------

struct Extents {
  // Plain copies of the map's results, so they can still be compared after the map has been
  // released.
  std::vector<std::pair<uint64_t, uint64_t>> used, free;
  uint64_t total = 0, largest = 0;
  uint32_t status = 0;
};

// Installs arrays whose elements on disk 0x51 (handle 5, sub id 9) take the given regions, and
// builds the disk's map.
Extents Build(uint64_t capacity, bool is4K, const std::vector<std::pair<uint64_t, uint64_t>>& regions) {
  TV_CorePhysicalDevice* disk = AddDisk(0x51, 5, 9);
  disk->Capacity = capacity;
  disk->Is4K = is4K;
  for (size_t i = 0; i < regions.size(); i++) {
    TV_CoreLogicalDevice* a = MakeArray(static_cast<uint32_t>(i + 1), TV_LEVEL_MIRRORED, 1, 2);
    // Moves just the second element onto the disk being mapped, so one array contributes one used
    // region.
    a->SpanTable[0][1].Key = {0x51, 5, 9, 0, 0};
    a->SpanTable[0][1].RegionStart = regions[i].first;
    a->SpanTable[0][1].RegionSize = regions[i].second;
  }
  TV_FreeSpaceMap map;
  const TV_DeviceKey key = {0x51, 5, 9, 0, 0};
  EXPECT_EQ(TV_PhysFreeSpaceInit(&map, &key), 1u);
  Extents e;
  e.status = TV_PhysFreeSpaceBuild(&map);
  for (uint32_t i = 0; i < map.UsedCount; i++) e.used.push_back({map.Used[i].Start, map.Used[i].Length});
  for (uint32_t i = 0; i < map.FreeCount; i++) e.free.push_back({map.Free[i].Start, map.Free[i].Length});
  e.total = map.TotalFree;
  e.largest = map.LargestFree;
  EXPECT_EQ(map.Built, e.status == TV_STATUS_SUCCESS ? 1u : 0u);
  TV_PhysFreeSpaceRelease(&map);
  // Takes the arrays and the disk list down again, so one test can call Build several times with
  // the same disk and array numbers without earlier regions showing up.
  for (uint32_t h = 1; h <= regions.size(); h++) {
    TV_FreeLogicalDevice(TV_CoreLogicalDeviceTable[h]);
    TV_CoreLogicalDeviceTable[h] = nullptr;
  }
  TV_PhysicalDeviceList = TV_PhysicalDeviceListHead{};
  return e;
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
// Counted in sectors, 0x100000 of 512 bytes being 512 MiB. A 4K disk keeps the same number of
// bytes back, which is 0x20000 sectors.
constexpr uint64_t R = 0x100000;  // the reserve of a 512-byte disk

TEST_F(RecordsTest, FreeSpaceOfADisk) {
  Extents empty = Build(0x200000, false, {});
  EXPECT_EQ(empty.free, (Ranges{{R, 0x100000}}));
  EXPECT_EQ(empty.total, 0x100000u);
  EXPECT_EQ(empty.largest, 0x100000u);

  Extents touching = Build(0x200000, false, {{R, 0x1000}, {R + 0x1000, 0x1000}});
  EXPECT_EQ(touching.used, (Ranges{{R, 0x1000}, {R + 0x1000, 0x1000}})) << "touching is not overlapping";
  EXPECT_EQ(touching.free, (Ranges{{R + 0x2000, 0x100000 - 0x2000}}));

  Extents overlap = Build(0x200000, false, {{R, 0x2000}, {R + 0x1000, 0x3000}});
  EXPECT_EQ(overlap.used, (Ranges{{R, 0x4000}}));

  // The region runs to the end of the disk, leaving a single gap of 3000 sectors before it. The
  // gap is listed in full, but the totals count whole MiB of 2048 sectors, so 3000 becomes 2048.
  Extents small = Build(R + 0x10000, false, {{R + 3000, 0x10000 - 3000}});
  EXPECT_EQ(small.free, (Ranges{{R, 3000}}));
  EXPECT_EQ(small.largest, 2048u) << "whole MiB";
  EXPECT_EQ(small.total, 2048u);

  Extents fourK = Build(0x40000, true, {});
  EXPECT_EQ(fourK.free, (Ranges{{0x20000, 0x20000}}));
  EXPECT_EQ(fourK.largest, 0x20000u);

  Extents unknown = Build(0, false, {});
  EXPECT_TRUE(unknown.free.empty()) << "no user area, no free space";
}

TEST_F(RecordsTest, FreeSpaceGapsStartWhereEveryEarlierExtentHasEnded) {
  // The third region merges into the first entry only and ends past the second: nothing after the
  // second may count as free below the merged end.
  Extents merged = Build(R + 0x1000, false, {{R + 100, 10}, {R + 300, 10}, {R + 50, 350}});
  EXPECT_EQ(merged.used, (Ranges{{R + 50, 350}, {R + 300, 10}}));
  // The merged entry ends at R + 400 while the one after it ends at R + 310. Measuring from the
  // latter would offer 90 sectors that are in use.
  EXPECT_EQ(merged.free, (Ranges{{R, 50}, {R + 400, 0x1000 - 400}}));

  // A used extent inside the reserve leaves the disk's free space as it was.
  Extents reserved = Build(0x200000, false, {{0x800, 0x1000}});
  EXPECT_EQ(reserved.free, (Ranges{{R, 0x100000}}));
  // The region covers 0x800 sectors on either side of the reserve's end, and just the upper half
  // takes away free space.
  Extents straddling = Build(0x200000, false, {{R - 0x800, 0x1000}});
  EXPECT_EQ(straddling.free, (Ranges{{R + 0x800, 0x100000 - 0x800}}));
}

TEST_F(RecordsTest, FreeSpaceGrowsItsArraysOrFailsTheBuild) {
  Ranges regions;
  // Regions of 0x1000 sectors start 0x2000 apart, so a gap of the same length follows each. The
  // last gap ends at the disk's capacity, giving 20 used and 20 free extents.
  for (uint64_t i = 0; i < 20; i++) regions.push_back({R + i * 0x2000, 0x1000});
  Extents many = Build(R + 40 * 0x1000, false, regions);
  EXPECT_EQ(many.status, TV_STATUS_SUCCESS);
  EXPECT_EQ(many.used.size(), 20u);
  EXPECT_EQ(many.free.size(), 20u);

  // With the heap taken the arrays cannot grow: the build fails, no used extent is dropped.
  TV_CorePhysicalDevice* disk = AddDisk(0x51, 5, 9);
  disk->Capacity = R + 40 * 0x1000;
  for (size_t i = 0; i < regions.size(); i++) {
    TV_CoreLogicalDevice* a = MakeArray(static_cast<uint32_t>(i + 1), TV_LEVEL_MIRRORED, 1, 2);
    a->SpanTable[0][1].Key = {0x51, 5, 9, 0, 0};
    a->SpanTable[0][1].RegionStart = regions[i].first;
    a->SpanTable[0][1].RegionSize = regions[i].second;
  }
  TV_FreeSpaceMap map;
  const TV_DeviceKey key = {0x51, 5, 9, 0, 0};
  ASSERT_EQ(TV_PhysFreeSpaceInit(&map, &key), 1u);
  ExhaustHeap();
  EXPECT_EQ(TV_PhysFreeSpaceBuild(&map), TV_STATUS_NO_MEMORY);
  EXPECT_EQ(map.Built, 0u);
  // The build stops at the seventeenth region: 16 entries are in place and the next needs a larger
  // array that the heap cannot give.
  EXPECT_EQ(map.UsedCount, 16u);
  ReleaseHeap();
  TV_PhysFreeSpaceRelease(&map);
}

}  // namespace
}  // namespace tvtest
