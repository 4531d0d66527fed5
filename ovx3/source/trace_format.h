// The runtime trace buffer as tools read it (a header page with the information block, then the
// entry area), the area that receives the IOC's own text trace, and the "RTTrace" IOCTL buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storport/storport.h"

namespace ovx3 {

constexpr uint32_t kTraceHeaderPage = 4096;
constexpr uint32_t kTraceInfoOffset = 3968;
constexpr uint32_t kTraceInfoSize = 128;
constexpr uint32_t kTraceMinimumSize = 128;  // S: the entry area holds S − 128 bytes
constexpr uint32_t kTraceMarker = 0xA5A5FAAD;
constexpr uint32_t kTraceInfoMagic = 0x63AF3AA1;
constexpr uint32_t kTraceDefaultMask = 0x3FBF00;
constexpr uint32_t kTraceEntryLimit = 1024;  // longer entries are recorded as id 257

// Ids of the trace machinery itself.
constexpr uint32_t kTraceIdTerminator = 0, kTraceIdWrap = 1, kTraceIdStarted = 2, kTraceIdSwitchedOff = 3,
                   kTraceIdSwitchedOn = 4, kTraceIdReinitialised = 5, kTraceIdMaskChanged = 6,
                   kTraceIdFirmwareLine = 256, kTraceIdOversized = 257;

#pragma pack(push, 1)

struct TraceHeaderPage {
  char Magic[4];         // "CRIC"
  uint16_t Reserved4;
  uint16_t InfoOffset;   // 6: 3968
  uint32_t Version;      // 8: 1
  uint32_t EntryAreaSize;  // 12: S − 128
  uint64_t Reserved16;
};
static_assert(sizeof(TraceHeaderPage) == 24);
static_assert(offsetof(TraceHeaderPage, InfoOffset) == 6 && offsetof(TraceHeaderPage, Version) == 8 &&
              offsetof(TraceHeaderPage, EntryAreaSize) == 12);

struct TraceInfoBlock {
  char Driver[16];           // 0
  uint16_t PortNumber;       // 16
  uint8_t Reserved18[14];
  char DriverVersion[12];    // 32
  uint8_t Reserved44[4];
  char FirmwareVersion[16];  // 48
  char InterfaceVersion[4];  // 64
  uint32_t BufferSize;       // 68: S
  uint32_t EntryCount;       // 72
  uint32_t FilterMask;       // 76
  uint8_t Reserved80[16];
  uint32_t Magic;         // 96
  uint32_t OldestOffset;  // 100, from the entry area
  uint8_t Enable;         // 104
  uint8_t Reserved105[3];
  uint32_t WriteOffset;  // 108, from the entry area
  uint8_t Reserved112[16];
};
static_assert(sizeof(TraceInfoBlock) == kTraceInfoSize);
static_assert(offsetof(TraceInfoBlock, PortNumber) == 16 && offsetof(TraceInfoBlock, DriverVersion) == 32 &&
              offsetof(TraceInfoBlock, FirmwareVersion) == 48 && offsetof(TraceInfoBlock, InterfaceVersion) == 64 &&
              offsetof(TraceInfoBlock, BufferSize) == 68 && offsetof(TraceInfoBlock, EntryCount) == 72 &&
              offsetof(TraceInfoBlock, FilterMask) == 76 && offsetof(TraceInfoBlock, Magic) == 96 &&
              offsetof(TraceInfoBlock, OldestOffset) == 100 && offsetof(TraceInfoBlock, Enable) == 104 &&
              offsetof(TraceInfoBlock, WriteOffset) == 108);

// An entry's header; the payload follows. A terminator or a wrap marker is its first 8 bytes.
struct TraceEntryHeader {
  uint32_t Id;
  uint16_t BackLength;  // of the previous entry (0 for the oldest)
  uint16_t Length;      // 20 + payload, or 8
  uint64_t Time;        // 100 ns units since 1601
  uint16_t Flags;
  uint16_t CallerKind;
};
static_assert(sizeof(TraceEntryHeader) == 20);
static_assert(offsetof(TraceEntryHeader, BackLength) == 4 && offsetof(TraceEntryHeader, Length) == 6 &&
              offsetof(TraceEntryHeader, Time) == 8 && offsetof(TraceEntryHeader, Flags) == 16 &&
              offsetof(TraceEntryHeader, CallerKind) == 18);
constexpr uint32_t kTraceMarkLength = 8;  // terminator and wrap marker

// The payload that stands for a trace point too long to record.
struct TraceOversizedPayload {
  uint64_t Payload;
  uint32_t Id;  // bits 0-11 of the trace point's id
  uint16_t Length;  // raised to a multiple of 8
  uint16_t Flags;
  uint16_t Reserved;
  uint16_t HeaderLength;  // 20
};
static_assert(sizeof(TraceOversizedPayload) == 20);

// The head of the area that receives the IOC's own trace; its lines follow from +4096.
struct FirmwareTraceHead {
  char Magic[4];  // "CRIC"
  uint16_t Reserved4;
  uint16_t Reserved6;
  uint32_t Reserved8;
  uint32_t TextSize;     // 12: C − 4096
  uint32_t EndOffset;    // 16, from the text
  uint32_t StartOffset;  // 20, from the text
};
static_assert(sizeof(FirmwareTraceHead) == 24);
static_assert(offsetof(FirmwareTraceHead, TextSize) == 12 && offsetof(FirmwareTraceHead, EndOffset) == 16 &&
              offsetof(FirmwareTraceHead, StartOffset) == 20);
constexpr uint32_t kFirmwareTraceTextOffset = 4096;

// The "RTTrace" IOCTL: the SRB_IO_CONTROL header, then these fields.
struct RtTraceIoctl {
  SRB_IO_CONTROL Header;
  char Version[4];      // 28: "3.0"
  uint32_t SubCommand;  // 32
  uint32_t Control;     // 36
  uint32_t Status;      // 40
  uint32_t Count;       // 44
};
static_assert(sizeof(RtTraceIoctl) == 48);
static_assert(offsetof(RtTraceIoctl, Version) == 28 && offsetof(RtTraceIoctl, SubCommand) == 32 &&
              offsetof(RtTraceIoctl, Control) == 36 && offsetof(RtTraceIoctl, Status) == 40 &&
              offsetof(RtTraceIoctl, Count) == 44);
constexpr uint32_t kRtTraceData = 48;

#pragma pack(pop)

}  // namespace ovx3
