// The configuration model: array records and their tables, release with shared references, the
// summary list, the change list and change level, lookups, level rules and the generator.
#include <cstring>
#include <string>

#include "model_fixture.h"
#include "tv/entry.h"
#include "tv/malloc.h"

namespace tvtest {
namespace {

using ModelRecordTest = ModelTest;

// The limits are 1 to 256 spans, 1 to 64 elements, 1 to 16 parents and 0 to 256 spares. The first
// two rows sit on the lower and the upper limits, and each refused row breaks just one, so a
// failure tells which check is wrong.
TEST_F(ModelRecordTest, AllocationRefusesCountsOutOfRange) {
  struct Case {
    uint32_t spans, elements, parents, spares;
    bool allocated;
  } cases[] = {{1, 1, 1, 0, true},   {256, 64, 16, 256, true}, {0, 1, 1, 0, false}, {257, 1, 1, 0, false},
               {1, 0, 1, 0, false},  {1, 65, 1, 0, false},     {1, 1, 0, 0, false}, {1, 1, 17, 0, false},
               {1, 1, 1, 257, false}};
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* array = TV_AllocLogicalDevice(c.spans, c.elements, c.parents, c.spares);
    EXPECT_EQ(array != nullptr, c.allocated) << c.spans << " " << c.elements << " " << c.parents << " " << c.spares;
    if (array) TV_FreeLogicalDevice(array);
  }
}

// The parent and spare tables may get more slots than asked for. Parents are rounded up to a
// multiple of 4, so 5 gives 8. Spares go to the next multiple of 6 above the count, so 5 gives 6,
// 6 gives 12 and 256 gives 258, which leaves at least one free slot.
TEST_F(ModelRecordTest, TablesLieInsideTheBlockWithTheirCapacities) {
  struct Case {
    uint32_t spans, elements, parents, spares, parentCapacity, spareCapacity;
  } cases[] = {{1, 1, 1, 0, 4, 6}, {2, 3, 4, 5, 4, 6}, {3, 5, 5, 6, 8, 12}, {256, 64, 16, 256, 16, 258}};
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* array = TV_AllocLogicalDevice(c.spans, c.elements, c.parents, c.spares);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->ParentCapacity, c.parentCapacity);
    EXPECT_EQ(array->SpareCapacity, c.spareCapacity);
    EXPECT_EQ(array->SpanCount, c.spans);
    EXPECT_EQ(array->ElementsPerSpan, c.elements);
    const auto* begin = reinterpret_cast<const uint8_t*>(array);
    const auto* end = begin + TV_LogicalDeviceSize(c.spans, c.elements, c.parents, c.spares);
    const auto* elements = reinterpret_cast<const uint8_t*>(array->SpanTable[0]);
    const auto* lastElement = reinterpret_cast<const uint8_t*>(&array->SpanTable[c.spans - 1][c.elements]);
    const auto* parents = reinterpret_cast<const uint8_t*>(array->ParentTable);
    const auto* spares = reinterpret_cast<const uint8_t*>(array->SpareTable);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(array->SpanTable), begin + sizeof(TV_CoreLogicalDevice));
    EXPECT_GE(elements, reinterpret_cast<const uint8_t*>(array->SpanTable + c.spans));
    for (uint32_t s = 1; s < c.spans; s++) EXPECT_EQ(array->SpanTable[s], array->SpanTable[s - 1] + c.elements);
    EXPECT_GE(parents, lastElement);
    EXPECT_GE(spares, parents + c.parentCapacity * sizeof(TV_DeviceKey));
    EXPECT_LE(spares + c.spareCapacity * sizeof(TV_DeviceKey), end);
    for (const uint8_t* p : {elements, parents, spares}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // Zero-filled: every element slot holds no disk.
    EXPECT_EQ(array->SpanTable[c.spans - 1][c.elements - 1].Key.DeviceId, 0u);
    TV_FreeLogicalDevice(array);
  }
}

size_t Occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
  return n;
}

// Adds up the free blocks of the core heap by walking its list. Tests compare the sum before and
// after a release, so memory that was not given back shows up as a difference, whichever blocks
// were used.
uint32_t FreeHeapBytes() {
  uint32_t bytes = 0;
  for (TV_PoolBlock* block = TV_MallocPool.pFirst; block; block = block->pNext)
    if (block->Free) bytes += block->Size;
  return bytes;
}

TEST_F(ModelRecordTest, SharedRecordIsFreedOnceWithEveryReferenceCleared) {
  TV_CoreLogicalDevice* a = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
  TV_CoreLogicalDevice* b = MakeArray(2, TV_LEVEL_MIRRORED, 1, 2);
  TV_CoreLogicalDevice* c = MakeArray(3, TV_LEVEL_MIRRORED, 1, 2);
  const uint32_t before = FreeHeapBytes();
  TV_CoreLogicalDevice* shared = MakeLooseArray(4, TV_LEVEL_STRIPED, 1, 3);
  a->TransformPartner = shared;
  b->CopyPeer = shared;
  c->PendingVersion = shared;
  host.log.clear();
  TV_FreeLogicalDevice(shared);
  EXPECT_EQ(a->TransformPartner, nullptr);
  EXPECT_EQ(b->CopyPeer, nullptr);
  EXPECT_EQ(c->PendingVersion, nullptr);
  // Three references name the record: the release frees it at one of them and only clears the
  // other two, hence one FREE and two CLEAR messages.
  EXPECT_EQ(Occurrences(host.log, "TV_FreeLogicalDeviceInstance: FREE Logical Device 4"), 1u);
  EXPECT_EQ(Occurrences(host.log, "TV_FreeLogicalDeviceInstance: CLEAR Logical Device 4"), 2u);
  EXPECT_EQ(FreeHeapBytes(), before);

  // Installed in its own slot and named by another array: the slot is cleared too.
  b->TransformPartner = a;
  host.log.clear();
  TV_FreeLogicalDevice(a);
  EXPECT_EQ(TV_CoreLogicalDeviceTable[1], nullptr);
  EXPECT_EQ(b->TransformPartner, nullptr);
  EXPECT_EQ(Occurrences(host.log, "FREE Logical Device 1"), 1u);

  // Nothing refers to it: freed by TV_FreeLogicalDevice itself, parity work area first.
  TV_CoreLogicalDevice* loose = MakeLooseArray(5, TV_LEVEL_STRIPED, 1, 3);
  loose->ParityWorkArea = static_cast<TV_StripeLockTable*>(TV_MALLOC(96 * 1024));
  host.log.clear();
  const uint32_t withLoose = FreeHeapBytes();
  TV_FreeLogicalDevice(loose);
  TV_FreeLogicalDevice(nullptr);
  EXPECT_EQ(Occurrences(host.log, "TV_FreeLogicalDevice: FREE Logical Device 5"), 1u);
  EXPECT_GT(FreeHeapBytes(), withLoose + 96 * 1024);
}

TEST_F(ModelRecordTest, SummaryListIsRebuiltInHandleOrder) {
  MakeArray(7, TV_LEVEL_MIRRORED, 1, 2);
  TV_CoreLogicalDevice* legacy = MakeArray(3, TV_LEVEL_LEGACY, 1, 1);
  // The summary splits this word: the low byte 0x01 becomes KeyFlag, 0x02 becomes KeyByte2 and the
  // upper half 0xBEEF becomes KeyHigh. The summary's own KeyWord holds the handle in its low 16
  // bits instead, which the loop below uses to tell the entries apart.
  legacy->Key.KeyWord = 0xBEEF0201;
  legacy->RotationRate = 7200;
  // Id, handle and sub id match element 0 of array 3 as the fixture builds it (0x100 * 3 + 0 =
  // 0x300), so the summary can take its identity text from this disk.
  TV_CorePhysicalDevice* disk = AddDisk(DiskIdOf(3, 0), 0x300, 9);
  memcpy(disk->IdentityText, "MODEL", 5);
  memcpy(disk->IdentityBytes, "FW12345", 7);
  MakeArray(200, TV_LEVEL_STRIPED, 2, 3, true);
  TV_RebuildLogicalSummaryList();
  TV_RebuildLogicalSummaryList();  // a rebuild frees the old list first
  std::vector<uint32_t> order;
  for (auto* s = static_cast<TV_LogicalSummary*>(host.services.LdSummaryList); s; s = s->Next) {
    order.push_back((uint32_t)(s->KeyWord & 0xFFFF));
    if ((s->KeyWord & 0xFFFF) == 3) {
      EXPECT_STREQ(s->IdentityText, "MODEL");
      EXPECT_EQ(memcmp(s->IdentityBytes, "FW12", 4), 0);
      EXPECT_EQ(s->KeyFlag, 1);
      EXPECT_EQ(s->KeyByte2, 2);
      EXPECT_EQ(s->KeyHigh, 0xBEEF);
      EXPECT_EQ(s->RotationRate, 7200);
      EXPECT_EQ(s->Level, TV_LEVEL_LEGACY);
    } else {
      EXPECT_EQ(s->IdentityText[0], 0);
    }
    if ((s->KeyWord & 0xFFFF) == 200) {
      EXPECT_EQ(s->Is4K, 1);
      EXPECT_EQ(s->SpanCount, 2);
      EXPECT_EQ(s->ElementsPerSpan, 3);
    }
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 7, 200}));
  const uint32_t withList = FreeHeapBytes();
  TV_FreeLogicalSummaryList();
  EXPECT_GT(FreeHeapBytes(), withList);
}

// The generator multiplies by 16807 modulo 2147483647. Set to the marker, it first takes a seed
// from StartTimestamp, so 1 gives 16807 and then 16807 * 16807 = 282475249, still below the
// modulus.
TEST_F(ModelRecordTest, GeneratorStepsAndItsZeroFallbacks) {
  TV_RandomSeed = TV_RANDOM_SEED_MARKER;
  host.services.StartTimestamp = 1;
  EXPECT_EQ(TV_Random(), 16807u);
  EXPECT_EQ(TV_Random(), 282475249u);

  // With a start time of 0 the seed is the sum of the two interrupt counts, 5 + 7 = 12. Only when
  // that is 0 too do the timer and the ticks serve, plus a constant: 30 + 2 + 12345679 = 12345711.
  struct Case {
    uint32_t claimed, unclaimed, timerMs, ticks, seed;
  } cases[] = {{5, 7, 0, 0, 12}, {5, 0, 0, 0, 5}, {0, 9, 0, 0, 9}, {0, 0, 30, 2, 30 + 2 + 12345679}};
  for (const Case& c : cases) {
    TV_RandomSeed = TV_RANDOM_SEED_MARKER;
    host.services.StartTimestamp = 0;
    TV_HW_CMN_ClaimedInterrupts = c.claimed;
    TV_HW_CMN_UnclaimedInterrupts = c.unclaimed;
    TV_TimerNowMs = c.timerMs;
    TV_TickCount = c.ticks;
    // The product modulo 2147483647 in 32 bits, where the wrapping cancels out; 127773 is
    // 2147483647 / 16807. Small seeds have the quotient 0, so 12 gives 201684, while 12345711 has
    // the quotient 96 and gives 1335934665. A new row whose exact difference is negative would
    // need the modulus added.
    EXPECT_EQ(TV_Random(), 16807u * c.seed - 2147483647u * (c.seed / 127773u)) << c.claimed << " " << c.unclaimed;
  }
  // The modulus itself steps to 0: the fallback is the result, and a fallback of 0 the modulus.
  TV_HW_CMN_ClaimedInterrupts = 77;
  TV_HW_CMN_UnclaimedInterrupts = 0;
  TV_RandomSeed = 2147483647u;
  EXPECT_EQ(TV_Random(), 77u);
  TV_HW_CMN_ClaimedInterrupts = 0;
  TV_TickCount = 0;
  // Chosen so that adding the constant wraps to exactly 0 and even the last fallback yields
  // nothing.
  TV_TimerNowMs = 0u - 12345679u;
  TV_RandomSeed = 2147483647u;
  EXPECT_EQ(TV_Random(), 2147483647u);
  EXPECT_EQ(TV_RandomSeed, 2147483647u);
  TV_TimerNowMs = 0;
}

TEST_F(ModelRecordTest, DeferredPrintsAreReplayedThroughThePrinter) {
  const uint32_t count = TV_DeferredPrintCount;
  // Written straight into slot 3 with nothing in the slots before it, so the flush must look past
  // empty slots; the exact log text shows that those print nothing. The count was read before, as
  // it goes up by the one entry replayed.
  TV_DeferredPrintRing[3] = TV_DeferredPrintEntry{"deferred %d of %x\n", {7, 0xAB}};
  host.log.clear();
  TV_FlushDeferredPrints();
  TV_DeferredPrintRing[3] = TV_DeferredPrintEntry{};
  EXPECT_EQ(TV_DeferredPrintCount, count + 1);
  EXPECT_EQ(host.log, "deferred 7 of ab\n");
}

// ---- Change list and change level ----------------------------------------------------------------

using ChangeTest = ModelTest;

// The size is a header of 16 bytes, one entry of 256 per change and another 256 behind them: 16 +
// 256 * 2 = 528. Disk 0x22 is found where it was configured, so only 0x11 counts.
TEST_F(ChangeTest, OneMissingDiskMakesAList528BytesLong) {
  AddConfiguredDisk(0x11, 2, 9)->Marks = 0x100;
  AddConfiguredDisk(0x22, 3, 9);
  AddDisk(0x22, 3, 9);
  AddDisk(0x33, 4, 9, TV_PHYS_UNKNOWN);  // not a member: no change
  ASSERT_EQ(TV_CountChangedPhysicalDevices(), 1u);
  // The fill of 0xCC makes untouched bytes visible: byte 527, the last one, reads 0 only if the
  // build writes to the very end. The buffer must have room for one entry more than the count.
  std::vector<uint8_t> buffer(16 + 256 * 2, 0xCC);
  TV_BuildChangePhysicalDeviceList(buffer.data());
  const auto* header = reinterpret_cast<const TV_ChangeListHeader*>(buffer.data());
  EXPECT_EQ(header->TotalSize, 528u);
  EXPECT_EQ(header->MissingCount, 1u);
  EXPECT_EQ(header->NewCount, 0u);
  EXPECT_EQ(header->MovedCount, 0u);
  const auto* entry = reinterpret_cast<const TV_PhysicalDeviceRecord*>(header + 1);
  EXPECT_EQ(entry->Kind, TV_RECORD_KIND_PHYSICAL);
  EXPECT_EQ(entry->DeviceId, 0x11u);
  EXPECT_EQ(entry->DeviceHandle, 2);
  EXPECT_EQ(entry->Marks, 0x100u);
  EXPECT_EQ(entry->Type, TV_PHYS_MEMBER);
  EXPECT_EQ(entry->State, 0u);
  EXPECT_EQ(buffer[527], 0);
  EXPECT_NE(host.log.find("missing device: ID = 11"), std::string::npos);
}

// Found disks are added as 0xD, 0xE, 0xB, and the moved ones come out in that order, 0xD before
// 0xB, although the configuration lists 0xB first. Their entries carry the configured handles 5
// and 3, not the new ones. Five changes take 256 * 5 + 272 = 1552 bytes, the same as 16 + 256 * 6.
TEST_F(ChangeTest, EntriesGoMissingThenNewThenMoved) {
  AddConfiguredDisk(0xA, 2, 9);
  AddConfiguredDisk(0xB, 3, 9);   // moves to handle 7
  AddConfiguredDisk(0xC, 4, 9);
  AddConfiguredDisk(0xD, 5, 9);   // moves to sub id 17
  AddDisk(0xD, 5, 17)->Presence = 0x2001;
  AddDisk(0xE, 6, 9);             // new
  AddDisk(0xB, 7, 9);
  ASSERT_EQ(TV_CountChangedPhysicalDevices(), 5u);
  std::vector<uint8_t> buffer(16 + 256 * 6);
  TV_BuildChangePhysicalDeviceList(buffer.data());
  const auto* header = reinterpret_cast<const TV_ChangeListHeader*>(buffer.data());
  EXPECT_EQ(header->TotalSize, 256u * 5 + 272);
  EXPECT_EQ(header->MissingCount, 2u);
  EXPECT_EQ(header->NewCount, 1u);
  EXPECT_EQ(header->MovedCount, 2u);
  const auto* entries = reinterpret_cast<const TV_PhysicalDeviceRecord*>(header + 1);
  const uint64_t ids[] = {0xA, 0xC, 0xE, 0xD, 0xB};
  const uint16_t handles[] = {2, 4, 6, 5, 3};  // moved disks as configured
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(entries[i].DeviceId, ids[i]) << i;
    EXPECT_EQ(entries[i].DeviceHandle, handles[i]) << i;
  }
}

// A packet array as the configuration read saw it, before assembly.
TV_CoreLogicalDevice* Snapshot(const TV_CoreLogicalDevice* installed) {
  TV_CoreLogicalDevice* copy = TV_AllocLogicalDevice(installed->SpanCount, installed->ElementsPerSpan, 1, 0);
  // Kept aside because the struct copy overwrites SpanTable with the pointer of the installed
  // array. Without putting it back, a later change to an element would show on both sides of the
  // comparison.
  TV_CoreLogicalElement** spans = copy->SpanTable;
  *copy = *installed;
  copy->SpanTable = spans;
  for (uint32_t s = 0; s < installed->SpanCount; s++)
    for (uint32_t e = 0; e < installed->ElementsPerSpan; e++) spans[s][e] = installed->SpanTable[s][e];
  return copy;
}

// What the assembly leaves of an element whose disk was not found: offline, on a placeholder handle.
void LoseDisk(TV_CoreLogicalElement* element, uint16_t placeholder) {
  element->Flags |= TV_ELEMENT_OFFLINE;
  element->Key.DeviceHandle = placeholder;
}

// Each row copies the array, changes the installed one and lets the check compare the two. A level
// already set is not lowered: the row that starts at 3 and finds no difference stays at 3. A RAID5
// of three with one disk lost gives 3, with two lost it is offline and gives 4, and another disk
// id without a loss gives 2.
TEST_F(ChangeTest, LevelFollowsWhatChanged) {
  struct Case {
    const char* name;
    uint32_t previous, expected;
    void (*change)(TV_CoreLogicalDevice* installed);
  } cases[] = {
      {"nothing changed keeps the level", 3, 3, [](TV_CoreLogicalDevice*) {}},
      {"a member disk failed", 0, 3, [](TV_CoreLogicalDevice* a) { LoseDisk(&a->SpanTable[0][1], 0x9000); }},
      {"the array went offline", 0, 4,
       [](TV_CoreLogicalDevice* a) {
         LoseDisk(&a->SpanTable[0][0], 0x9000);
         LoseDisk(&a->SpanTable[0][1], 0x8FFF);
       }},
      {"an element flag alone compares equal", 1, 1,
       [](TV_CoreLogicalDevice* a) { a->SpanTable[0][1].Flags |= TV_ELEMENT_FAILED; }},
      {"element disks differ", 0, 2, [](TV_CoreLogicalDevice* a) { a->SpanTable[0][2].Key.DeviceId = 0x999; }},
      {"the array is gone", 1, 4, [](TV_CoreLogicalDevice* a) { a->Key.DeviceId = 0x4242; }},
      {"keys only moved: no level", 1, 1, [](TV_CoreLogicalDevice* a) { a->SpanTable[0][0].Key.DeviceHandle = 77; }},
  };
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* installed = MakeArray(1, TV_LEVEL_STRIPED, 1, 3);
    // The snapshot has to be taken before the change. The check uses it up, which is why the slot
    // must be null afterwards and each row makes a new one.
    TV_PacketArraySnapshot[0] = Snapshot(installed);
    c.change(installed);
    TV_ConfigChangeLevel = c.previous;
    TV_CheckConfigChange();
    EXPECT_EQ(TV_ConfigChangeLevel, c.expected) << c.name;
    EXPECT_EQ(TV_PacketArraySnapshot[0], nullptr) << c.name;
    TV_CoreLogicalDeviceTable[1] = nullptr;
    TV_FreeLogicalDevice(installed);
  }
}

// Disk 0xA is first missing, which is level 1, and then found on handle 3 instead of 2, which is
// level 2. With TV_ConfigInitDone set, that reaches the limit of 2 and the hold goes on. The flag
// is then reset by hand, so the last check shows that the same level sets no hold under a limit of
// 5.
TEST_F(ChangeTest, DiskChangesSetLevelsOneAndTwoAndTheHold) {
  AddConfiguredDisk(0xA, 2, 9);
  TV_CheckConfigChange();
  EXPECT_EQ(TV_ConfigChangeLevel, 1u);  // a disk went missing
  AddDisk(0xA, 3, 9);
  TV_ConfigInitDone = 1;
  host.services.ConfigChangeLevelLimit = 2;
  TV_CheckConfigChange();
  EXPECT_EQ(TV_ConfigChangeLevel, 2u);  // it came back on another handle
  EXPECT_EQ(TV_ConfigChangeHold, 1u);
  TV_ConfigChangeHold = 0;
  host.services.ConfigChangeLevelLimit = 5;  // 5 disables the hold
  TV_CheckConfigChange();
  EXPECT_EQ(TV_ConfigChangeHold, 0u);
}

// One disk is missing and one is new, but no memory is left for the list of them. The level comes
// from the counts, so it must still become 1; only the list and its messages are given up.
TEST_F(ChangeTest, WithoutMemoryTheLevelStillFollowsTheCounts) {
  AddConfiguredDisk(0xA, 2, 9);
  AddDisk(0xB, 3, 9);
  ExhaustHeap();
  TV_CheckConfigChange();
  EXPECT_EQ(TV_ConfigChangeLevel, 1u);
  EXPECT_NE(host.log.find("TV_CheckConfigChange"), std::string::npos);
  EXPECT_EQ(host.log.find("missing device"), std::string::npos);  // no list was built
}

// ---- Lookups and level rules ---------------------------------------------------------------------

using LookupTest = ModelTest;

TEST_F(LookupTest, DisksAndArraysByIdAndHandle) {
  AddDisk(0x11, 2, 9)->Is4K = 1;
  AddDisk(0x22, 3, 17)->Marks = TV_PHYS_MARK_GLOBAL_SPARE;
  AddDisk(0, 4, 9)->Marks = TV_PHYS_MARK_GLOBAL_SPARE;  // no id: not a spare
  AddDisk(0x33, 5, 9)->State = TV_PHYS_SMART_ERROR;
  AddDisk(0x44, 6, 9);
  TV_PhysicalDeviceList.Count = 4;  // the fifth record lies beyond the known count
  EXPECT_EQ(TV_FindPhysicalDeviceById(0x22)->DeviceHandle, 3);
  EXPECT_EQ(TV_FindPhysicalDeviceById(0x44), nullptr);
  EXPECT_EQ(TV_FindPhysicalDeviceByHandle(3, 17)->DeviceId, 0x22u);
  EXPECT_EQ(TV_FindPhysicalDeviceByHandle(3, 9), nullptr);
  EXPECT_EQ(TV_IsPhysicalDevice4K(0x11), 1u);
  EXPECT_EQ(TV_IsPhysicalDevice4K(0x22), 0u);
  EXPECT_EQ(TV_IsPhysicalDevice4K(0x99), 0u);
  EXPECT_NE(host.log.find("Device not found"), std::string::npos);
  // The handle lies in the low 16 bits and the sub id above them: 3 and 17 give 0x110003. Id 0
  // gives 0 although a record with id 0 and handle 4 is in the list, because an id of 0 names no
  // disk.
  EXPECT_EQ(TV_GetDeviceWord(0x22), 3u | 17u << 16);
  EXPECT_EQ(TV_GetDeviceWord(0), 0u);
  TV_CountGlobalSpares();
  EXPECT_EQ(TV_GlobalSpareCount, 1u);

  TV_DeviceKey keys[3] = {{0x11, 2, 9, 0, 0}, {0x33, 5, 9, 0, 0}, {0x11, 2, 9, 0, 0}};
  EXPECT_EQ(TV_AnyDeviceHasSmartError(keys, 1), 0u);
  EXPECT_EQ(TV_AnyDeviceHasSmartError(keys, 2), 1u);
  EXPECT_EQ(TV_AnyDeviceHasSmartError(keys, 0), 0u);
  EXPECT_EQ(TV_RequestHasDuplicateDevices(keys, 2), 0u);
  EXPECT_EQ(TV_RequestHasDuplicateDevices(keys, 3), 1u);
  TV_DeviceKey unnamed[2] = {{0, 2, 9, 0, 0}, {0, 2, 9, 0, 0}};
  EXPECT_EQ(TV_RequestHasDuplicateDevices(unnamed, 2), 0u);

  AddDisk(0x55, 7, 9, TV_PHYS_MEMBER, &TV_RescanPhysicalDeviceList);
  AddDisk(0x56, 8, 9, TV_PHYS_UNKNOWN, &TV_RescanPhysicalDeviceList);
  EXPECT_EQ(TV_CountNewPhysicalDevicesOfType(TV_PHYS_MEMBER), 1u);

  TV_CoreLogicalDevice* mirror = MakeArray(9, TV_LEVEL_MIRRORED, 1, 2);
  EXPECT_EQ(TV_FindLogicalHandleById(mirror->Key.DeviceId), 9u);
  EXPECT_EQ(TV_FindLogicalHandleById(0x777), 0u);
  // Only the ids are filled in, so the match goes by id alone. The disks of a request must all
  // belong to the array: 0x99 as the second one spoils it, while an empty list passes.
  TV_DeviceKey disks[2] = {{DiskIdOf(9, 1), 0, 0, 0, 0}, {0x99, 0, 0, 0, 0}};
  EXPECT_EQ(TV_FindLogicalForRequest(&mirror->Key, disks, 1), 1u);
  EXPECT_EQ(TV_FindLogicalForRequest(&mirror->Key, disks, 2), 0u);
  EXPECT_EQ(TV_FindLogicalForRequest(&mirror->Key, nullptr, 0), 1u);
  mirror->TaskKind = TV_TASK_COPY;
  EXPECT_EQ(TV_FindLogicalForRequest(&mirror->Key, nullptr, 0), 0u);
  // An array of two elements at the striped level is refused even with the right key, though it
  // has the same redundancy class as a mirror.
  TV_CoreLogicalDevice* stripe = MakeArray(10, TV_LEVEL_STRIPED, 1, 2);
  EXPECT_EQ(TV_FindLogicalForRequest(&stripe->Key, nullptr, 0), 0u);
}

struct OfflineCase {
  const char* name;
  uint32_t level, spans, elements, missing;
  uint32_t offline;
};

// A RAID5 span of three survives the loss of one disk, a mirror the loss of all but one, and a
// volume or RAID0 none. One lost span takes the array offline whatever the others hold, as the
// RAID10N row shows.
TEST_F(LookupTest, OfflineRuleAndRedundancyClass) {
  const OfflineCase cases[] = {
      {"RAID5 of 3, one missing", TV_LEVEL_STRIPED, 1, 3, 1, 0},
      {"RAID5 of 3, two missing", TV_LEVEL_STRIPED, 1, 3, 2, 1},
      {"RAID1 of 3, two missing", TV_LEVEL_MIRRORED, 1, 3, 2, 0},
      {"RAID1 of 3, all missing", TV_LEVEL_MIRRORED, 1, 3, 3, 1},
      {"Volume, one missing", TV_LEVEL_VOLUME, 3, 1, 1, 1},
      {"RAID0, one missing", TV_LEVEL_STRIPED, 3, 1, 1, 1},
      {"two-way copy, one missing", TV_LEVEL_STRIPED, 1, 2, 1, 0},
      {"RAID10N, one span lost", TV_LEVEL_MIRRORED, 2, 2, 2, 1},
  };
  for (const OfflineCase& c : cases) {
    TV_CoreLogicalDevice* array = MakeArray(1, c.level, c.spans, c.elements);
    // The flags alternate between failed and updated because both count as a missing member. The
    // damage stays in span 0, so missing may not exceed the elements per span.
    for (uint32_t i = 0; i < c.missing; i++) array->SpanTable[0][i].Flags |= (i % 2 ? TV_ELEMENT_UPDATED : TV_ELEMENT_FAILED);
    EXPECT_EQ(TV_LdIsOffline(array), c.offline) << c.name;
    EXPECT_EQ(TV_LdHasFailedElement(array), 1u) << c.name;
    TV_CoreLogicalDeviceTable[1] = nullptr;
  }
  struct ClassCase {
    uint32_t level, elements, redundancy;
  } classes[] = {{TV_LEVEL_STRIPED, 3, TV_CLASS_PARITY}, {TV_LEVEL_STRIPED, 2, TV_CLASS_MIRROR},
                 {TV_LEVEL_STRIPED, 1, TV_CLASS_NONE},   {TV_LEVEL_MIRRORED, 2, TV_CLASS_MIRROR},
                 {TV_LEVEL_MIRRORED, 1, TV_CLASS_NONE},  {TV_LEVEL_VOLUME, 4, TV_CLASS_NONE},
                 {TV_LEVEL_RESERVED, 3, TV_CLASS_NONE}};
  for (const ClassCase& c : classes) {
    TV_CoreLogicalDevice* array = MakeLooseArray(2, c.level, 1, c.elements);
    EXPECT_EQ(array->RedundancyClass, c.redundancy) << c.level << " " << c.elements;
    TV_FreeLogicalDevice(array);
  }
  TV_CoreLogicalDevice* critical = MakeArray(3, TV_LEVEL_MIRRORED, 1, 2);
  EXPECT_EQ(TV_LdHasFailedElement(critical), 0u);
  critical->State = TV_LD_CRITICAL;
  EXPECT_EQ(TV_LdHasFailedElement(critical), 1u);
}

// Most rows change two things at once, and the result must name the one checked earlier: id,
// level, capacity, shape, disk ids, extents, keys. A step covers all elements before the next one
// starts, so a different disk id in the last element wins over a different size in the first.
TEST_F(LookupTest, CompareReportsTheFirstDifferenceInItsOrder) {
  TV_CoreLogicalDevice* a = MakeLooseArray(1, TV_LEVEL_STRIPED, 2, 3);
  struct Case {
    const char* name;
    uint32_t expected;
    void (*change)(TV_CoreLogicalDevice* b);
  } cases[] = {
      {"same", TV_LD_SAME, [](TV_CoreLogicalDevice*) {}},
      {"id before level", TV_LD_ID_DIFFERS, [](TV_CoreLogicalDevice* b) { b->Key.DeviceId++, b->Level++; }},
      {"level before capacity", TV_LD_LEVEL_DIFFERS, [](TV_CoreLogicalDevice* b) { b->Level++, b->Capacity++; }},
      {"capacity before shape", TV_LD_CAPACITY_DIFFERS, [](TV_CoreLogicalDevice* b) { b->Capacity++, b->StripeSize++; }},
      {"stripe size", TV_LD_SHAPE_DIFFERS, [](TV_CoreLogicalDevice* b) { b->StripeSize++; }},
      {"disk ids before extents", TV_LD_DISK_IDS_DIFFER,
       [](TV_CoreLogicalDevice* b) { b->SpanTable[0][0].DataSize++, b->SpanTable[1][2].Key.DeviceId++; }},
      {"extents before keys", TV_LD_EXTENTS_DIFFER,
       [](TV_CoreLogicalDevice* b) { b->SpanTable[0][0].Key.SubId++, b->SpanTable[1][1].RegionStart++; }},
      {"keys", TV_LD_KEYS_DIFFER, [](TV_CoreLogicalDevice* b) { b->SpanTable[1][0].Key.DeviceHandle++; }},
  };
  for (const Case& c : cases) {
    TV_CoreLogicalDevice* b = MakeLooseArray(1, TV_LEVEL_STRIPED, 2, 3);
    c.change(b);
    EXPECT_EQ(TV_LdCompare(a, b), c.expected) << c.name;
    TV_FreeLogicalDevice(b);
  }
}

TEST_F(LookupTest, PrintShowsTheArrayItsElementsAndItsKeys) {
  TV_CoreLogicalDevice* array = MakeArray(4, TV_LEVEL_STRIPED, 2, 3);
  array->SpanTable[1][2].Flags = TV_ELEMENT_FAILED | TV_ELEMENT_UPDATED;
  array->ParentTable[0] = TV_CoreDeviceKey;  // skipped
  host.log.clear();
  TV_PrintLogicalDevice(array);
  EXPECT_NE(host.log.find("4          RAID50  0x00000000000a0004 128  "), std::string::npos) << host.log;
  EXPECT_NE(host.log.find("2   3   1   NORMAL  \n"), std::string::npos) << host.log;
  EXPECT_NE(host.log.find(" Failed  Updated \n"), std::string::npos);
  EXPECT_EQ(host.log.find("Parent:"), std::string::npos);
  // The name follows the shape as well as the level: a mirror of several spans is RAID10N, and one
  // of a single element is RAID0, as nothing is mirrored.
  EXPECT_STREQ(TV_LdLevelName(MakeLooseArray(5, TV_LEVEL_MIRRORED, 3, 2)), "RAID10N");
  EXPECT_STREQ(TV_LdLevelName(MakeLooseArray(6, TV_LEVEL_MIRRORED, 1, 1)), "RAID0");
  EXPECT_STREQ(TV_LdLevelName(MakeLooseArray(7, TV_LEVEL_RESERVED, 1, 1)), "Unknown");
  EXPECT_STREQ(TV_LdStateName(0x1234), "UNKNOWN");
}

}  // namespace
}  // namespace tvtest
