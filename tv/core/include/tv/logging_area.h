// The logging area (TV_MEMCID_LOGGING): a header at offset 0 that lets a restart of the core find
// the write log, the task logs and the third log again when the area kept its contents, and the
// layout of a fresh area. The entries of the logs belong to the background tasks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tv/init.h"

#define TV_LOGGING_AREA_MAGIC 0x17325A96u
#define TV_LOGGING_AREA_VERSION 3u
#define TV_WRITE_LOG_MAGIC 0x2773E694u
#define TV_TASK_LOG_MAGIC 0xDFAB5DE7u
#define TV_LOG32_MAGIC 0x5ED5040Eu
#define TV_LOG_DESCRIPTOR_MARK 0x10001u
#define TV_WRITE_LOG_ENTRY_BYTES 20u
#define TV_TASK_LOG_BYTES 112u
#define TV_LOG32_ENTRY_BYTES 32u

struct __attribute__((packed)) TV_LOG_DESCRIPTOR {
  uint32_t Offset;   // from the start of the area
  uint64_t Address;  // area base + Offset, valid for the current start only
  uint32_t Bytes;    // Count x EntrySize
  uint32_t Count;
  uint32_t EntrySize;
  uint32_t Magic;
  uint32_t Mark;  // TV_LOG_DESCRIPTOR_MARK
};
static_assert(sizeof(TV_LOG_DESCRIPTOR) == 32);
static_assert(offsetof(TV_LOG_DESCRIPTOR, Address) == 4 && offsetof(TV_LOG_DESCRIPTOR, Bytes) == 12);
static_assert(offsetof(TV_LOG_DESCRIPTOR, Count) == 16 && offsetof(TV_LOG_DESCRIPTOR, EntrySize) == 20);
static_assert(offsetof(TV_LOG_DESCRIPTOR, Magic) == 24 && offsetof(TV_LOG_DESCRIPTOR, Mark) == 28);

struct __attribute__((packed)) TV_LOGGING_AREA_HEADER {
  uint32_t Magic;
  uint32_t Version;
  TV_LOG_DESCRIPTOR WriteLog;
  TV_LOG_DESCRIPTOR TaskLog;
  TV_LOG_DESCRIPTOR Log32;
};
static_assert(sizeof(TV_LOGGING_AREA_HEADER) == 104);
static_assert(offsetof(TV_LOGGING_AREA_HEADER, WriteLog) == 8 && offsetof(TV_LOGGING_AREA_HEADER, TaskLog) == 40);
static_assert(offsetof(TV_LOGGING_AREA_HEADER, Log32) == 72);

// The header as this start of the core laid it out or found it; the stack builders get its
// descriptors.
extern TV_LOGGING_AREA_HEADER TV_LoggingHeader;
// 1 from every core start until a write log kept from before is attached again (the start
// sequence clears it after its first configuration read).
extern uint32_t TV_WriteLogNotAttached;

// The header of a fresh area of `areaBytes` bytes at `base` for a core pool of `iocs` IOCs. A log
// that would reach past the area gets the entries that fit, none when nothing does.
void TV_LoggingAreaLayout(uint32_t areaBytes, uint64_t base, uint32_t iocs, TV_LOGGING_AREA_HEADER* header);
