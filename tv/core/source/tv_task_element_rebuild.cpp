// A restore's step that the source could not read (a medium error, or sectors no member gives) is
// rebuilt element by element on the target instead of through the array. For every piece of the
// step (a row of a span of a parity array, a 64 KiB unit of a mirror span) whose span holds the
// element being rebuilt, the other members' units of the piece are read at member level and XOR-ed
// (a mirror copies the one copy it reads) into the rebuilt element's unit, which is written whole.
// A unit whose read fails with a medium error is read again a sector at a time; a sector that no
// member gives is then marked unreadable on the rebuilt element (the drive's write-uncorrectable
// command) and named in the event log, so that the rebuilt array answers it with a medium error,
// never with other data. The other members are only read: a step done again after a cut finds
// them as they were.
//
// States: piece start -> unit reads (kUnitRead) -> sector reads of a failed unit (kSectorRead) ->
// XOR (kXorDone) -> rebuilt unit written (kWritten) -> marks of its lost sectors (kMarked) -> next
// piece; after the last piece the data mover's child goes back to the mover.
#include <cstring>

#include "tv/address_maps.h"
#include "tv/direct_io.h"
#include "tv/events.h"
#include "tv/generic_io.h"
#include "tv/internal_io.h"
#include "tv/logical_device.h"
#include "tv/malloc.h"
#include "tv/os_services.h"
#include "tv/parity.h"
#include "tv/tasks.h"

#include "hw/common.h"

namespace {

constexpr uint32_t kSignature = 0x52424C45;  // "ELBR"
constexpr uint32_t kMaxUnits = 16;           // the piece's units: the sources and the rebuilt one
constexpr uint32_t kUnitMaxSectors = 128;    // 64 KiB of 512-byte sectors
constexpr uint32_t kBufferBytes = 16384;
constexpr uint32_t kMoverFlags2 = 0x140000u | TV_IOC2_TASK_IO;  // task-internal IO on the target
constexpr uint32_t kUnrecoverable = 80;

enum : uint32_t {
  kUnitRead = 951,
  kSectorRead,
  kXorDone,
  kWritten,
  kMarkGranted,
  kMarked,
};

// One source or the rebuilt unit of the piece: where it lies in the array and its own list over
// part of the mover's buffers.
struct TV_RebuildUnit {
  uint64_t LineLba;   // the unit's first sector as the array addresses it
  uint32_t Parity;    // a parity unit: addressed through the row's first data unit
  uint32_t Copy;      // mirror copy index (Flags2 low byte)
  uint32_t Data;      // the unit holds array data at LineLba (not parity)
  uint32_t Failed;    // read with a medium error: read again by sectors
  uint32_t Lost[kUnitMaxSectors / 32];  // its sectors that no read gave
  TV_SglSegment List;
};

struct TV_ElementRebuild {
  uint32_t Signature;
  TV_IocCallback Done;
  TV_CoreLogicalDevice* Array;   // the source: its handle, its map
  TV_CoreLogicalDevice* Target;  // the layout being restored
  uint64_t Position, End;        // array sectors of the step still to go
  uint32_t Unit;                 // sectors of a unit (64 KiB)
  uint32_t SectorBytes;
  uint32_t PieceSectors;         // array sectors one piece covers
  uint32_t Sources;              // units read; unit `Sources` is the rebuilt one
  uint32_t Next;                 // the unit or sector being read, the lost sector being marked
  uint32_t Lost[kUnitMaxSectors / 32];  // sectors of the rebuilt unit no member gave
  TV_RebuildUnit Units[kMaxUnits];
  TV_SglSegment* Lists[kMaxUnits];
};

void TV_RebuildStep(TV_IOC* c);
void TV_RebuildPiece(TV_IOC* c, TV_ElementRebuild* w);

TV_ElementRebuild* TV_RecordOf(TV_IOC* c) {
  auto* w = static_cast<TV_ElementRebuild*>(c->pRecovery);
  return w && w->Signature == kSignature ? w : nullptr;
}

void TV_RebuildEnd(TV_IOC* c, TV_ElementRebuild* w, uint32_t status) {
  const TV_IocCallback done = w->Done;
  w->Signature = 0;
  TV_FREE(w);
  c->pRecovery = nullptr;
  c->Status = status;
  done(c);
}

// The element of the span that the target has in place of a missing or failed one of the source.
int32_t TV_RebuiltIndex(const TV_CoreLogicalDevice* s, const TV_CoreLogicalDevice* t, uint32_t span) {
  int32_t found = -1;
  for (uint32_t e = 0; e < t->ElementsPerSpan; e++) {
    const TV_CoreLogicalElement& a = s->SpanTable[span][e];
    const TV_CoreLogicalElement& b = t->SpanTable[span][e];
    if (a.Key.DeviceId == b.Key.DeviceId && !(a.Flags & TV_ELEMENT_MISSING_MASK)) continue;
    if (found >= 0) return -2;  // more than one: the span cannot be rebuilt from the others
    found = static_cast<int32_t>(e);
  }
  return found;
}

bool TV_Bit(const uint32_t* words, uint32_t i) { return (words[i / 32] >> (i % 32)) & 1u; }

// Lays the piece's units over the first buffers of the mover's list, a unit each.
bool TV_SplitUnits(TV_IOC* c, TV_ElementRebuild* w, uint32_t units) {
  const uint32_t per = w->Unit * w->SectorBytes / kBufferBytes;
  TV_SglSegment* seg = &c->SgList;
  uint32_t index = 0;
  for (uint32_t u = 0; u < units; u++) {
    TV_SglSegment* list = &w->Units[u].List;
    memset(list, 0, sizeof *list);
    list->BufferKind = TV_SGL_KIND_POOL;
    for (uint32_t k = 0; k < per; k++) {
      while (seg && index >= seg->EntryCount) {
        seg = seg->pNext;
        index = 0;
      }
      if (!seg || !seg->Entries[index].Address || seg->Entries[index].Length < kBufferBytes) return false;
      if (k == 0) list->MemId = seg->MemId;
      list->Entries[k] = seg->Entries[index++];
    }
    list->EntryCount = static_cast<uint8_t>(per);
    w->Lists[u] = list;
  }
  return true;
}

// Addresses the units of the piece at w->Position; false when its span needs nothing rebuilt.
bool TV_PlanPiece(TV_ElementRebuild* w, int32_t* refused) {
  const TV_CoreLogicalDevice* s = w->Array;
  const TV_CoreLogicalDevice* t = w->Target;
  const uint32_t L = t->ElementsPerSpan, unit = w->Unit;
  const uint64_t x = w->Position;
  uint32_t span;
  if (t->RedundancyClass == TV_CLASS_PARITY) {
    const uint64_t width = uint64_t{L - 1} * unit, rowSize = width * t->SpanCount;
    const uint64_t row = x / rowSize;
    span = static_cast<uint32_t>(x % rowSize / width);
    const int32_t r = TV_RebuiltIndex(s, t, span);
    *refused = r == -2;
    if (r < 0) return false;
    const uint32_t parity = static_cast<uint32_t>(row % L);
    uint32_t n = 0;
    TV_RebuildUnit* rebuilt = &w->Units[L - 1];
    for (uint32_t e = 0; e < L; e++) {
      const uint32_t chunk = e < parity ? e : e - 1;
      TV_RebuildUnit* u = static_cast<int32_t>(e) == r ? rebuilt : &w->Units[n++];
      u->Parity = e == parity;
      u->Data = !u->Parity;
      u->LineLba = x + (u->Parity ? 0 : uint64_t{chunk} * unit);
      u->Copy = 0;
      u->Failed = 0;
      memset(u->Lost, 0, sizeof u->Lost);
    }
    w->Sources = L - 1;
    return true;
  }
  span = static_cast<uint32_t>(x % (uint64_t{unit} * t->SpanCount) / unit);
  const int32_t r = TV_RebuiltIndex(s, t, span);
  *refused = r == -2;
  if (r < 0) return false;
  // The first copy that the source still counts is read.
  int32_t from = -1;
  for (uint32_t e = 0; e < L && from < 0; e++)
    if (static_cast<int32_t>(e) != r && !(s->SpanTable[span][e].Flags & TV_ELEMENT_MISSING_MASK))
      from = static_cast<int32_t>(e);
  *refused = from < 0;
  if (from < 0) return false;
  for (uint32_t u = 0; u < 2; u++) {
    TV_RebuildUnit* unit = &w->Units[u];
    unit->LineLba = x;
    unit->Parity = unit->Failed = 0;
    unit->Data = 1;
    memset(unit->Lost, 0, sizeof unit->Lost);
    unit->Copy = static_cast<uint32_t>(u ? r : from);
  }
  w->Sources = 1;
  return true;
}

// A member-level transfer of `count` sectors at `sector` of unit u through the array's map.
void TV_UnitIo(TV_IOC* c, TV_ElementRebuild* w, uint32_t u, uint32_t flags, uint32_t sector, uint32_t count,
               uint32_t state) {
  TV_RebuildUnit* unit = &w->Units[u];
  c->Flags = flags | (w->Target->Is4K ? TV_IOC_4K : 0);
  c->Flags2 = (c->Flags2 & TV_IOC2_OWNS_BUFFERS) | kMoverFlags2 | (unit->Copy & TV_IOC2_COPY_MASK);
  c->DeviceKey = w->Array->Key.DeviceHandle | (unit->Parity ? TV_PARITY_CHILD : 0u);
  c->Handle = w->Array->Key.DeviceHandle;
  c->Lba = c->LineLba = unit->LineLba + sector;
  c->SectorCount = count;
  const uint64_t at = uint64_t{sector} * w->SectorBytes;
  c->pSgSegment = &unit->List;
  c->SgIndex = static_cast<uint32_t>(at / kBufferBytes);
  c->SgOffset = static_cast<uint32_t>(at % kBufferBytes);
  c->Status = TV_STATUS_SUCCESS;
  c->State = state;
  c->Callback = TV_RebuildStep;
  TV_StartDirectIo(c);
}

void TV_ReadNextSector(TV_IOC* c, TV_ElementRebuild* w);

void TV_ReadNextUnit(TV_IOC* c, TV_ElementRebuild* w) {
  if (w->Next < w->Sources) {
    TV_UnitIo(c, w, w->Next, TV_IOC_READ, 0, w->Unit, kUnitRead);
    return;
  }
  // Units that failed are read again sector by sector; Next counts unit * Unit + sector.
  w->Next = 0;
  TV_ReadNextSector(c, w);
}

void TV_ReadNextSector(TV_IOC* c, TV_ElementRebuild* w) {
  while (w->Next < w->Sources * w->Unit && !w->Units[w->Next / w->Unit].Failed) w->Next += w->Unit;
  if (w->Next >= w->Sources * w->Unit) {
    // All read: the rebuilt unit is the XOR of the others (a mirror's: the one copy).
    c->State = kXorDone;
    c->Callback = TV_RebuildStep;
    TV_XorList(c, &w->Units[w->Sources].List, 0, 0, w->Lists, w->Sources, w->Unit, TV_SGOP_OVERWRITE);
    return;
  }
  TV_UnitIo(c, w, w->Next / w->Unit, TV_IOC_READ, w->Next % w->Unit, 1, kSectorRead);
}

// The array sectors a lost sector of the rebuilt unit leaves unreadable: the data at that offset
// of the rebuilt unit and of every unit that could not give it.
void TV_ReportLost(TV_ElementRebuild* w, uint32_t sector) {
  const uint32_t level = TV_Services->ControllerStatus;
  const uint32_t handle = w->Array->Key.DeviceHandle;
  // A mirror's copies hold the same sectors: the rebuilt one names them.
  for (uint32_t u = w->Sources == 1 ? 1 : 0; u <= w->Sources; u++) {
    const TV_RebuildUnit& unit = w->Units[u];
    if (!unit.Data || (u < w->Sources && !TV_Bit(unit.Lost, sector))) continue;
    const uint64_t lba = unit.LineLba + sector;
    TV_PRINT("TV_RestoreByElement: array %d sector 0x%I64x not rebuilt\n", handle, lba);
    TV_PostEvent(level, TV_EVENT_MEDIUM_ERROR_UNSERVED, handle, 0, 0, 0, 0, 0, 0, 0);
    TV_PostEvent(level, TV_EVENT_SECTOR_LBA, static_cast<uint32_t>(lba), static_cast<uint32_t>(lba >> 32), 0, 0, 0, 0,
                 0, 0);
  }
}

void TV_MarkDone(TV_IOC* mark) {
  TV_IOC* c = mark->pParent;
  TV_ElementRebuild* w = TV_RecordOf(c);
  const uint32_t status = mark->Status;
  mark->SgList.Entries[0] = TV_SglEntry{};
  TV_FreeIoc(mark);
  if (!w) return;
  if (status != TV_STATUS_SUCCESS) {
    // The drive cannot make the sector unreadable: the step fails as its read did, and the
    // rebuilt element holds no sector that could pass for data once the array counts it.
    TV_PRINT("TV_RestoreByElement: array %d sector mark failed (%d)\n", w->Array->Key.DeviceHandle, status);
    TV_RebuildEnd(c, w, TV_STATUS_MEDIUM_ERROR);
    return;
  }
  TV_ReportLost(w, w->Next);
  w->Next++;
  c->State = kWritten;
  TV_RebuildStep(c);
}

// The mark goes to the rebuilt element's sector through the bus routine; its failure is the
// caller's to judge, not an element error.
void TV_MarkGranted(TV_IOC* c) {
  TV_ElementRebuild* w = TV_RecordOf(c);
  TV_IOC* mark = c->pGrantedIoc[1];
  c->pGrantedIoc[1] = nullptr;
  if (!w || !mark) return;
  const TV_RebuildUnit& unit = w->Units[w->Sources];
  memset(&mark->SgList, 0, sizeof mark->SgList);
  mark->pParent = c;
  mark->Flags = TV_IOC_MARK_UNCORRECTABLE | (w->Target->Is4K ? TV_IOC_4K : 0);
  mark->Flags2 = kMoverFlags2 | (unit.Copy & TV_IOC2_COPY_MASK);
  mark->DeviceKey = w->Array->Key.DeviceHandle | (unit.Parity ? TV_PARITY_CHILD : 0u);
  mark->Handle = w->Array->Key.DeviceHandle;
  mark->Lba = mark->LineLba = unit.LineLba + w->Next;
  mark->SectorCount = 1;
  mark->pSgSegment = &mark->SgList;
  mark->SgIndex = mark->SgOffset = 0;
  const TV_MapRoutine map = w->Array->Slots.MapDriver;
  const uint32_t bus = map && map(mark) == TV_MAP_MAPPED ? (mark->Route & 7u) : 0u;
  TV_IocCallback busIo = bus ? TV_Services->OsBusIo[bus - 1] : nullptr;
  mark->Status = TV_STATUS_SUCCESS;
  mark->ExternalSavedCallback = TV_MarkDone;
  mark->Callback = TV_ExternalCallDone;
  if (!busIo) {
    mark->Status = TV_STATUS_FAILED;
    mark->Callback = TV_MarkDone;
    TV_ScheduleCallback(mark);
    return;
  }
  mark->Route = static_cast<uint16_t>(mark->Route >> 3);
  busIo(mark);
}

void TV_MarkNext(TV_IOC* c, TV_ElementRebuild* w) {
  while (w->Next < w->Unit && !TV_Bit(w->Lost, w->Next)) w->Next++;
  if (w->Next >= w->Unit) {
    w->Position += w->PieceSectors;
    TV_RebuildPiece(c, w);
    return;
  }
  c->State = kMarkGranted;
  c->Callback = TV_MarkGranted;
  c->pGrantedIoc[1] = nullptr;
  TV_GetIocs(c, &c->pGrantedIoc[1], 1);
}

void TV_RebuildPiece(TV_IOC* c, TV_ElementRebuild* w) {
  while (w->Position < w->End) {
    int32_t refused = 0;
    if (TV_PlanPiece(w, &refused)) break;
    if (refused) {
      TV_RebuildEnd(c, w, kUnrecoverable);
      return;
    }
    w->Position += w->PieceSectors;  // its span lost nothing
  }
  if (w->Position >= w->End) {
    TV_RebuildEnd(c, w, TV_STATUS_SUCCESS);
    return;
  }
  memset(w->Lost, 0, sizeof w->Lost);
  w->Next = 0;
  TV_ReadNextUnit(c, w);
}

void TV_RebuildStep(TV_IOC* c) {
  TV_ElementRebuild* w = TV_RecordOf(c);
  if (!w) return;
  switch (c->State) {
    case kUnitRead:
      if (c->Status == TV_STATUS_MEDIUM_ERROR) {
        w->Units[w->Next].Failed = 1;
      } else if (c->Status != TV_STATUS_SUCCESS) {
        TV_RebuildEnd(c, w, c->Status);
        return;
      }
      w->Next++;
      TV_ReadNextUnit(c, w);
      return;
    case kSectorRead:
      if (c->Status == TV_STATUS_MEDIUM_ERROR) {
        const uint32_t sector = w->Next % w->Unit, bit = 1u << (sector % 32);
        w->Units[w->Next / w->Unit].Lost[sector / 32] |= bit;
        w->Lost[sector / 32] |= bit;
      } else if (c->Status != TV_STATUS_SUCCESS) {
        TV_RebuildEnd(c, w, c->Status);
        return;
      }
      w->Next++;
      TV_ReadNextSector(c, w);
      return;
    case kXorDone:
      if (c->Status != TV_STATUS_SUCCESS) {
        TV_RebuildEnd(c, w, c->Status);
        return;
      }
      w->Next = 0;
      TV_UnitIo(c, w, w->Sources, TV_IOC_WRITE, 0, w->Unit, kWritten);
      return;
    case kWritten:
      if (c->Status != TV_STATUS_SUCCESS) {
        TV_PRINT("TV_MoveDataNextRegion: Write IO error\n");
        TV_RebuildEnd(c, w, c->Status);
        return;
      }
      TV_MarkNext(c, w);
      return;
    default:
      return;
  }
}

}  // namespace

bool TV_RestoreStepByElement(TV_IOC* c, uint64_t start, uint32_t count, TV_IocCallback done) {
  TV_CoreLogicalDevice* d = TV_LdOfHandle(static_cast<uint32_t>(c->pParent ? c->pParent->DeviceKey & 0xFFFF : 0));
  TV_CoreLogicalDevice* t = d ? d->TransformPartner : nullptr;
  if (!d || !t || d->TaskKind != TV_TASK_RESTORE || !d->SpanTable || !t->SpanTable || d->SpanCount != t->SpanCount ||
      d->ElementsPerSpan != t->ElementsPerSpan || t->SpanCount == 0)
    return false;
  const uint32_t L = t->ElementsPerSpan, unit = t->Is4K ? 16u : 128u;
  uint32_t piece, units;
  if (t->RedundancyClass == TV_CLASS_PARITY && L >= 3) {
    piece = (L - 1) * unit;
    units = L;
  } else if (t->RedundancyClass == TV_CLASS_MIRROR && t->Level == TV_LEVEL_MIRRORED && L >= 2) {
    piece = unit;
    units = 2;
  } else {
    return false;
  }
  if (units > kMaxUnits || count == 0 || start % piece || count % piece) return false;
  auto* w = static_cast<TV_ElementRebuild*>(TV_MALLOC(sizeof(TV_ElementRebuild)));
  if (!w) return false;
  memset(w, 0, sizeof *w);
  w->Signature = kSignature;
  w->Done = done;
  w->Array = d;
  w->Target = t;
  w->Position = start;
  w->End = start + count;
  w->Unit = unit;
  w->SectorBytes = t->Is4K ? 4096u : 512u;
  w->PieceSectors = piece;
  if (!TV_SplitUnits(c, w, units)) {
    TV_FREE(w);
    return false;
  }
  c->pRecovery = w;
  TV_PRINT("TV_RestoreByElement: array %d step 0x%I64x+0x%x rebuilt by element\n", d->Key.DeviceHandle, start, count);
  TV_RebuildPiece(c, w);
  return true;
}
