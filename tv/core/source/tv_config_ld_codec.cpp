// The logical-device record (kind 9661) of configuration packets: encoding an in-memory array
// with its element, parent and spare tables, decoding a record into an array laid out for its
// counts, copying one array into another of a different shape, and the record's size.
#include <cstring>

#include "tv/config_packet.h"

namespace {

// Sizes the three tables behind the header: one element record for each element of each span, then
// one key record for each parent and spare. The arithmetic is 32-bit and unchecked, so every
// caller first has TV_LogicalDeviceSize accept the four counts.
uint32_t TV_RecordTableBytes(uint32_t spans, uint32_t elementsPerSpan, uint32_t parents, uint32_t spares) {
  return TV_ELEMENT_RECORD_BYTES * spans * elementsPerSpan + TV_KEY_RECORD_BYTES * (parents + spares);
}

// Narrows a key for storage: of KeyWord only the low 16 bits are kept, and Reserved is dropped. A
// KeyWord of 0x31201 is stored as bytes 0x01 and 0x12 and comes back from TV_UnpackKey as 0x1201.
void TV_PackKey(TV_PackedDeviceKey* out, const TV_DeviceKey& key) {
  out->DeviceId = key.DeviceId;
  out->DeviceHandle = key.DeviceHandle;
  out->SubId = key.SubId;
  out->KeyByte0 = static_cast<uint8_t>(key.KeyWord);
  out->KeyByte1 = static_cast<uint8_t>(key.KeyWord >> 8);
  out->KeyHigh = 0;
}

// Rebuilds KeyWord from its three parts. Bytes 0x01 and 0x12 with a KeyHigh of 2 give 0x21201;
// records encoded here hold 0 in KeyHigh, so for them the upper bits read 0.
void TV_UnpackKey(TV_DeviceKey* key, const TV_PackedDeviceKey& in) {
  key->DeviceId = in.DeviceId;
  key->DeviceHandle = in.DeviceHandle;
  key->SubId = in.SubId;
  key->Reserved = 0;
  key->KeyWord = in.KeyByte0 | static_cast<uint32_t>(in.KeyByte1) << 8 | static_cast<uint32_t>(in.KeyHigh) << 16;
}

// Packets on disk keep only what survives a restart: a management image keeps the whole word;
// arrays without redundancy drop Failed (their element never rebuilds); the others keep the low
// 12 bits, so Updated and the task marks are not stored.
uint32_t TV_StoredElementFlags(const TV_CoreLogicalDevice* array, uint32_t flags) {
  // This test comes first, so a management image keeps its whole flag word even when its level or
  // shape would match the next rule.
  if (array->TransformFlags & TV_TRANSFORM_MANAGEMENT_IMAGE) return flags;
  // Only the Failed bit is cleared here; unlike the last rule, bits above the low 12 stay.
  if (TV_LdIsSingleElementStripeOrMirror(array) || array->Level == TV_LEVEL_VOLUME) return flags & ~TV_ELEMENT_FAILED;
  return flags & 0xFFFu;
}

}  // namespace

// Gives the exact number of bytes TV_LdRecordEncode will write, or 0 when TV_LogicalDeviceSize
// refuses the shape. A caller can size its buffer with it before encoding.
uint32_t TV_LogicalDeviceRecordSize(const TV_CoreLogicalDevice* array) {
  if (!TV_LogicalDeviceSize(array->SpanCount, array->ElementsPerSpan, array->ParentCount, array->SpareCount)) return 0;
  return TV_LD_RECORD_HEADER_BYTES +
         TV_RecordTableBytes(array->SpanCount, array->ElementsPerSpan, array->ParentCount, array->SpareCount);
}

// Writes the header, the elements span by span, the parent keys and then the spare keys, and
// returns the bytes written. The buffer's length is not passed in, so the caller must provide at
// least TV_LogicalDeviceRecordSize bytes. A return of 0 means that nothing was written.
uint32_t TV_LdRecordEncode(void* record, const TV_CoreLogicalDevice* array) {
  const uint32_t size = TV_LogicalDeviceRecordSize(array);
  if (!size) return 0;
  uint8_t* out = static_cast<uint8_t*>(record);
  // Clears what is not filled below, such as the Words of each element record, so no old buffer
  // contents reach the packet.
  memset(out, 0, size);
  auto* h = reinterpret_cast<TV_LogicalDeviceRecordHeader*>(out);
  h->Kind = TV_RECORD_KIND_LOGICAL;
  // The decoder finds the tables through this offset and not through the header constant, so it
  // also accepts a record whose tables start further back.
  h->ElementOffset = TV_LD_RECORD_HEADER_BYTES;
  h->State = array->State;
  h->Level = array->Level;
  h->TaskKind = array->TaskKind;
  h->TaskNext = array->TaskNext;
  h->TaskStatus = array->TaskStatus;
  TV_PackKey(&h->FirstKey, array->FirstKey);
  TV_PackKey(&h->Key, array->Key);
  TV_PackKey(&h->ParentKey, array->ParentKey);
  h->CoreHandle = array->CoreHandle;
  h->CoreSubId = array->CoreSubId;
  h->Capacity = array->Capacity;
  h->Watermark = array->Watermark;
  h->TaskWord2 = array->TaskWord2;
  h->StripeSize = array->StripeSize;
  h->SpanCount = array->SpanCount;
  h->ElementsPerSpan = array->ElementsPerSpan;
  h->ParentCount = array->ParentCount;
  h->TransformFlags = array->TransformFlags;
  h->RegionSize = array->RegionSize;
  h->CacheSetting = array->CacheSetting;
  h->TaskFlags = array->TaskFlags;
  h->PartnerFollows = 0;  // the packet builder marks a partner that follows
  h->SpareCount = array->SpareCount;
  h->RecordSize = size;
  h->TaskWord3 = array->TaskWord3;
  h->ArrayFlags = array->ArrayFlags;
  h->DistributedSpare = array->DistributedSpare;
  h->Priority = array->Priority;
  h->LastEvent = array->LastEvent;
  h->LastEventTick = array->LastEventTick;
  // Stored for other readers of the record: TV_LdRecordDecode does not take it over but has the
  // class worked out again.
  h->RedundancyClass = array->RedundancyClass;
  memcpy(h->Text, array->Text, sizeof h->Text);
  h->CopySourceId = array->CopySourceId;
  h->CopyTargetId = array->CopyTargetId;
  h->SectorSize = array->Is4K ? 4096 : 512;

  // The pointer runs on across both loops, so the elements lie in one row without gaps. With 2
  // spans of 3 elements, element 0 of span 1 is record 3.
  auto* element = reinterpret_cast<TV_ElementRecord*>(out + TV_LD_RECORD_HEADER_BYTES);
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++, element++) {
      const TV_CoreLogicalElement& from = array->SpanTable[s][e];
      element->DeviceId = from.Key.DeviceId;
      element->DeviceHandle = from.Key.DeviceHandle;
      element->SubId = from.Key.SubId;
      element->FlagByte = static_cast<uint8_t>(from.Key.KeyWord);
      element->FlagByte2 = static_cast<uint8_t>(from.Key.KeyWord >> 8);
      element->RegionStart = from.RegionStart;
      element->RegionSize = from.RegionSize;
      element->DataStart = from.DataStart;
      element->DataSize = from.DataSize;
      element->Flags = TV_StoredElementFlags(array, from.Flags);
    }
  }
  // After the loops the pointer stands just behind the last element record, where the keys begin.
  // Parents go before spares, and the decoder relies on the same order.
  auto* key = reinterpret_cast<TV_PackedDeviceKey*>(element);
  for (uint32_t i = 0; i < array->ParentCount; i++) TV_PackKey(key++, array->ParentTable[i]);
  for (uint32_t i = 0; i < array->SpareCount; i++) TV_PackKey(key++, array->SpareTable[i]);
  return size;
}

// Decides whether a record may be decoded from a buffer of the given length. The length is
// compared with the header size before any field is read, and the counts are checked before they
// are multiplied.
uint32_t TV_LdRecordShapeValid(const void* record, uint32_t available) {
  if (!record || available < TV_LD_RECORD_HEADER_BYTES) return 0;
  const auto* h = static_cast<const TV_LogicalDeviceRecordHeader*>(record);
  if (h->Kind != TV_RECORD_KIND_LOGICAL ||
      !TV_LogicalDeviceSize(h->SpanCount, h->ElementsPerSpan, h->ParentCount, h->SpareCount))
    return 0;
  // Every count is in range here, so the table bytes cannot wrap.
  const uint64_t tables = TV_RecordTableBytes(h->SpanCount, h->ElementsPerSpan, h->ParentCount, h->SpareCount);
  // The sum is made in 64 bits because the offset comes from the record. An offset of 0xFFFFFFF0
  // with 0x40 table bytes would wrap to 0x30 in 32 bits and pass; here it is 0x100000030 and
  // fails. Bytes left over behind the tables are accepted.
  return h->ElementOffset >= TV_LD_RECORD_HEADER_BYTES && h->RecordSize <= available &&
         uint64_t{h->ElementOffset} + tables <= h->RecordSize;
}

// Fills an array that was already allocated with the record's four counts. It returns 0 and leaves
// the array untouched if the record is malformed or the shapes differ, since both checks run
// before the first write.
uint32_t TV_LdRecordDecode(TV_CoreLogicalDevice* array, const void* record, uint32_t available) {
  if (!TV_LdRecordShapeValid(record, available)) return 0;
  const auto* h = static_cast<const TV_LogicalDeviceRecordHeader*>(record);
  // The loops below are bounded by these counts, so any difference would run past the array's
  // tables. The three table pointers must be set even when a count is 0.
  if (h->SpanCount != array->SpanCount || h->ElementsPerSpan != array->ElementsPerSpan ||
      h->ParentCount != array->ParentCount || h->SpareCount != array->SpareCount || !array->SpanTable ||
      !array->ParentTable || !array->SpareTable)
    return 0;

  // The array is a fresh block: everything but its tables and their counts starts from zero, so
  // the fields a record does not carry read 0.
  TV_CoreLogicalElement** spans = array->SpanTable;
  TV_DeviceKey* parents = array->ParentTable;
  TV_DeviceKey* spares = array->SpareTable;
  // The capacities describe the allocated block and are not part of the record, so they are
  // carried over the clearing together with the table pointers.
  const uint32_t parentCapacity = array->ParentCapacity, spareCapacity = array->SpareCapacity;
  // Only the structure is cleared, not the tables behind it. Links such as TransformPartner and
  // the ParityWorkArea pointer become null too, so the block must not own a work area yet.
  memset(static_cast<void*>(array), 0, sizeof *array);
  array->SpanTable = spans;
  array->ParentTable = parents;
  array->SpareTable = spares;
  array->ParentCapacity = parentCapacity;
  array->SpareCapacity = spareCapacity;
  array->SpanCount = h->SpanCount;
  array->ElementsPerSpan = h->ElementsPerSpan;
  array->ParentCount = h->ParentCount;
  array->SpareCount = h->SpareCount;

  array->State = h->State;
  array->Level = h->Level;
  array->TaskKind = h->TaskKind;
  array->TaskNext = h->TaskNext;
  array->TaskStatus = h->TaskStatus;
  TV_UnpackKey(&array->FirstKey, h->FirstKey);
  TV_UnpackKey(&array->Key, h->Key);
  TV_UnpackKey(&array->ParentKey, h->ParentKey);
  array->CoreHandle = h->CoreHandle;
  array->CoreSubId = h->CoreSubId;
  array->Capacity = h->Capacity;
  array->Watermark = h->Watermark;
  array->TaskWord2 = h->TaskWord2;
  array->StripeSize = h->StripeSize;
  array->TransformFlags = h->TransformFlags;
  array->RegionSize = h->RegionSize;
  array->CacheSetting = h->CacheSetting;
  array->TaskFlags = h->TaskFlags;
  array->TaskWord3 = h->TaskWord3;
  array->ArrayFlags = h->ArrayFlags;
  array->DistributedSpare = h->DistributedSpare;
  array->Priority = h->Priority;
  array->LastEvent = h->LastEvent;
  array->LastEventTick = h->LastEventTick;
  memcpy(array->Text, h->Text, sizeof array->Text);
  array->CopySourceId = h->CopySourceId;
  array->CopyTargetId = h->CopyTargetId;
  // Any value other than 4096, 0 included, reads as 512-byte sectors.
  array->Is4K = h->SectorSize == 4096;
  // The stored class is passed over. It starts from none and is set again from the array, which is
  // why this follows the level, counts and flags.
  array->RedundancyClass = TV_CLASS_NONE;
  TV_LdSetRedundancyClass(array);

  const uint8_t* in = static_cast<const uint8_t*>(record);
  const auto* element = reinterpret_cast<const TV_ElementRecord*>(in + h->ElementOffset);
  for (uint32_t s = 0; s < array->SpanCount; s++) {
    for (uint32_t e = 0; e < array->ElementsPerSpan; e++, element++) {
      TV_CoreLogicalElement& to = array->SpanTable[s][e];
      to.Key.DeviceId = element->DeviceId;
      to.Key.DeviceHandle = element->DeviceHandle;
      to.Key.SubId = element->SubId;
      to.Key.Reserved = 0;
      to.Key.KeyWord = element->FlagByte | static_cast<uint32_t>(element->FlagByte2) << 8;
      to.RegionStart = element->RegionStart;
      to.RegionSize = element->RegionSize;
      to.DataStart = element->DataStart;
      to.DataSize = element->DataSize;
      // A failed element is rebuilt once the array is back.
      to.Flags = element->Flags | ((element->Flags & TV_ELEMENT_FAILED) ? TV_ELEMENT_UPDATED : 0);
      memcpy(to.Words, element->Words, sizeof to.Words);
    }
  }
  const auto* key = reinterpret_cast<const TV_PackedDeviceKey*>(element);
  for (uint32_t i = 0; i < array->ParentCount; i++) TV_UnpackKey(&array->ParentTable[i], *key++);
  for (uint32_t i = 0; i < array->SpareCount; i++) TV_UnpackKey(&array->SpareTable[i], *key++);
  return 1;
}

// Copies an array's state into a block of another shape. Only the part common to both shapes is
// copied: from 1 span of 4 elements into 2 spans of 3, span 0 receives 3 elements and span 1 keeps
// what it held.
void TV_LdCopy(TV_CoreLogicalDevice* destination, const TV_CoreLogicalDevice* source) {
  if (!destination || !source || destination == source) return;
  // The shape, the tables and the partner belong to the destination's block.
  const uint32_t spans = destination->SpanCount, elementsPerSpan = destination->ElementsPerSpan;
  const uint32_t parents = destination->ParentCount, spares = destination->SpareCount;
  const uint32_t parentCapacity = destination->ParentCapacity, spareCapacity = destination->SpareCapacity;
  TV_CoreLogicalElement** spanTable = destination->SpanTable;
  TV_DeviceKey* parentTable = destination->ParentTable;
  TV_DeviceKey* spareTable = destination->SpareTable;
  TV_CoreLogicalDevice* partner = destination->TransformPartner;
  // This overwrites the destination's table pointers and counts with the source's, so the saved
  // ones must be put back before any table is touched.
  memcpy(static_cast<void*>(destination), source, sizeof *destination);
  destination->SpanCount = spans;
  destination->ElementsPerSpan = elementsPerSpan;
  destination->ParentCount = parents;
  destination->SpareCount = spares;
  destination->ParentCapacity = parentCapacity;
  destination->SpareCapacity = spareCapacity;
  destination->SpanTable = spanTable;
  destination->ParentTable = parentTable;
  destination->SpareTable = spareTable;
  destination->TransformPartner = partner;

  const uint32_t s = spans < source->SpanCount ? spans : source->SpanCount;
  const uint32_t n = elementsPerSpan < source->ElementsPerSpan ? elementsPerSpan : source->ElementsPerSpan;
  // Each span is copied by itself, because SpanTable holds one pointer per span and the rows of
  // the two arrays can differ in length.
  for (uint32_t i = 0; i < s && spanTable && source->SpanTable; i++)
    memcpy(spanTable[i], source->SpanTable[i], n * sizeof(TV_CoreLogicalElement));
  const uint32_t p = parents < source->ParentCount ? parents : source->ParentCount;
  if (p && parentTable && source->ParentTable) memcpy(parentTable, source->ParentTable, p * sizeof(TV_DeviceKey));
  const uint32_t r = spares < source->SpareCount ? spares : source->SpareCount;
  if (r && spareTable && source->SpareTable) memcpy(spareTable, source->SpareTable, r * sizeof(TV_DeviceKey));
}
