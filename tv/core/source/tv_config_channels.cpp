// Management channels: a READ at LBA 0 hands out a channel ID, write command 1 registers a copy
// of a read request under it, and the READ at that ID runs the request and releases the channel.
// Also the ring of failing write statuses, indexed by generation.
#include <cstring>

#include "tv/malloc.h"
#include "tv/management.h"

// Keeps copies of read requests under channel IDs until they are taken, and remembers write
// statuses by generation. An ID comes from TV_ConfigNextChannelId, TV_ConfigChannelAdd stores a
// request under it, and TV_ConfigChannelTake hands the copy out once and frees the slot. A slot
// with ID 0 is free, a rule that the table's setup, the search for room and the release all rely
// on.
TV_CONFIG_CHANNEL_TABLE TV_ConfigChannels;
TV_CONFIG_WRITE_STATUS TV_ConfigWriteStatusRing[TV_WRITE_STATUS_ENTRIES];

void TV_ConfigChannelTableInit(TV_CONFIG_CHANNEL_TABLE* table, TV_CONFIG_CHANNEL_SLOT* slots, uint32_t count) {
  table->SlotCount = count;
  table->Sequence = 1;
  table->LastChannelId = 0;
  table->pSlots = slots;
  // Zeroing makes every slot free. Without slots the table is still usable, but adding to it
  // reports no memory.
  if (slots) memset(slots, 0, sizeof(*slots) * count);
}

uint32_t TV_ConfigNextChannelId(TV_CONFIG_CHANNEL_TABLE* table) {
  uint32_t next = table->LastChannelId + TV_CHANNEL_ID_STEP;
  // Wrapping goes back to the first step and not to 0, which would mark a free slot. An ID may
  // come round again while its slot is still taken; adding then reports it as in use.
  if (next >= TV_CHANNEL_ID_LIMIT) next = TV_CHANNEL_ID_STEP;
  table->LastChannelId = next;
  return next;
}

// Bytes of a read request: 172, or with the item table that some read commands carry.
static bool TV_ReadRequestBytes(const uint8_t* head, uint32_t headBytes, uint32_t availableBytes,
                                uint32_t* bytes) {
  if (headBytes < 4) return false;
  uint32_t command;
  memcpy(&command, head, 4);
  int64_t size = TV_READ_REQUEST_BYTES;
  if (command == 4108) {
    if (headBytes < 28) return false;
    int32_t items;
    memcpy(&items, head + 24, 4);
    if (items < 0) return false;
    // The sum is kept in 64 bits so that a large item count cannot wrap to a small size. With 3
    // items it is 172 + 48 = 220 bytes.
    size += 16 * static_cast<int64_t>(items);
  } else if (command == 4109) {
    if (headBytes < 12) return false;
    uint32_t items;
    memcpy(&items, head + 8, 4);
    size += 16 * static_cast<int64_t>(items);
  } else if (command == 4116) {
    size = TV_READ_REQUEST_BYTES_4116;
  }
  if (size > availableBytes) return false;
  *bytes = static_cast<uint32_t>(size);
  return true;
}

uint32_t TV_ConfigChannelAdd(TV_CONFIG_CHANNEL_TABLE* table, uint32_t channelId, const void* request,
                             uint16_t requestAreaId, uint32_t availableBytes) {
  if (!table->SlotCount || !table->pSlots) return TV_STATUS_NO_MEMORY;
  TV_CONFIG_CHANNEL_SLOT* free = nullptr;
  for (uint32_t i = 0; i < table->SlotCount; i++) {
    TV_CONFIG_CHANNEL_SLOT* slot = &table->pSlots[i];
    if (slot->ChannelId == channelId) return TV_STATUS_CHANNEL_IN_USE;
    // The search goes on after a free slot is found, because a later slot may already hold this
    // ID.
    if (slot->ChannelId == 0) free = slot;  // the last free one
  }
  if (!free) return TV_STATUS_NO_MEMORY;

  // 28 bytes reach the end of the furthest item count, at offset 24, so the size is known before
  // anything is allocated.
  uint8_t head[28];
  uint32_t headBytes = availableBytes < sizeof(head) ? availableBytes : sizeof(head);
  TV_Services->OsMemCopy(head, request, TV_Services->StackMemId, requestAreaId, headBytes);
  uint32_t bytes;
  if (!TV_ReadRequestBytes(head, headBytes, availableBytes, &bytes)) return TV_STATUS_NO_MEMORY;
  void* copy = TV_MALLOC(bytes);
  if (!copy) return TV_STATUS_NO_MEMORY;
  TV_Services->OsMemCopy(copy, request, TV_Services->CpuMemId, requestAreaId, bytes);

  // The slot is claimed after the copy has succeeded, so a failure above leaves the table as it
  // was.
  free->ChannelId = channelId;
  free->Sequence = table->Sequence++;
  free->pRequest = copy;
  return TV_STATUS_SUCCESS;
}

void* TV_ConfigChannelTake(TV_CONFIG_CHANNEL_TABLE* table, uint32_t channelId) {
  if (channelId == 0 || !table->pSlots) return nullptr;  // 0 marks a free slot, never a channel
  for (uint32_t i = 0; i < table->SlotCount; i++) {
    TV_CONFIG_CHANNEL_SLOT* slot = &table->pSlots[i];
    if (slot->ChannelId != channelId) continue;
    // Ownership of the copy passes to the caller, who must free it with TV_FREE.
    void* request = slot->pRequest;
    slot->ChannelId = 0;
    slot->Sequence = 0;
    slot->pRequest = nullptr;
    return request;
  }
  return nullptr;
}

void TV_ConfigChannelRemove(TV_CONFIG_CHANNEL_TABLE* table, uint32_t channelId) {
  void* request = TV_ConfigChannelTake(table, channelId);
  if (request) TV_FREE(request);
}

void TV_ConfigWriteStatusReset(void) {
  for (TV_CONFIG_WRITE_STATUS& entry : TV_ConfigWriteStatusRing) {
    entry.Generation = 0;
    entry.Status = TV_STATUS_SUCCESS;
  }
}

void TV_ConfigRecordWriteStatus(uint64_t generation, uint32_t status) {
  // The mask works as a remainder only if the number of entries is a power of two. Generations
  // that far apart share an entry and the later one replaces the earlier, so the generation is
  // stored to tell them apart.
  TV_CONFIG_WRITE_STATUS& entry = TV_ConfigWriteStatusRing[generation & (TV_WRITE_STATUS_ENTRIES - 1)];
  entry.Generation = generation;
  entry.Status = status;
}
