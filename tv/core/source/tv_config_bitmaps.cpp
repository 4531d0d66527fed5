// TV_ConfigBitmap: while the configuration is read, every array that keeps a write-intent bitmap
// gets one, loaded from its place on disk; a transform partner shares its source's bitmap, keeps
// one of its own or none. At the start's reading (or when an array's bitmap is not trusted), each
// bitmap is tested for dirty regions.
// States, in the order they run: 1 count the bitmaps -> 2 IOCs granted: set up and start the
// loads -> 3 every load back: dirty tests, release, resume the caller.
#include "tv/cache.h"
#include "tv/logging_area.h"
#include "tv/malloc.h"
#include "tv_config_store_private.h"

namespace {

enum : uint32_t { kCount = 1, kGranted = 2, kLoaded = 3 };

// At most this many loads run at once: never more IOCs asked for than the pool may hold.
constexpr uint32_t kLoadWindow = 16;
constexpr uint8_t kNoPartner = 0xFF;

struct TV_ConfigBitmapWork {
  TV_SavedCaller Caller;
  uint8_t Source[TV_MAX_LOGICAL_DEVICES];  // per handle: the partner's TV_TransformBitmapSource
  uint32_t LoadCount;
  uint32_t NextLoad;
  uint32_t Outstanding;
  uint32_t ChildCount;
  TV_IOC* Children[kLoadWindow];
  TV_CoreLogicalDevice* Loads[2 * TV_MAX_LOGICAL_DEVICES];
};

TV_ConfigBitmapWork* TV_WorkOf(TV_IOC* ioc) { return static_cast<TV_ConfigBitmapWork*>(ioc->pCallArgs); }

void TV_SetBitmapBit(TV_CoreLogicalDevice* array, bool keeps) {
  if (keeps)
    array->ArrayFlags |= TV_ARRAY_HAS_BITMAP;
  else
    array->ArrayFlags &= ~TV_ARRAY_HAS_BITMAP;
}

bool TV_SameShape(const TV_CoreLogicalDevice* a, const TV_CoreLogicalDevice* b) {
  return a->SpanCount == b->SpanCount && a->ElementsPerSpan == b->ElementsPerSpan;
}

// A partner that had a block of its own gives it up before it shares or drops one.
void TV_DropOwnBitmap(TV_CoreLogicalDevice* array, TV_CoreLogicalDevice* partner) {
  if (partner->Bitmap && partner->Bitmap != array->Bitmap) TV_FreeLogicalBitmap(partner);
}

void TV_Finish(TV_IOC* ioc, uint32_t status);
void TV_Granted(TV_IOC* ioc);
void TV_Loaded(TV_IOC* child);

void TV_StartLoad(TV_IOC* ioc, TV_IOC* child, TV_CoreLogicalDevice* layout) {
  TV_ConfigBitmapWork* work = TV_WorkOf(ioc);
  work->Outstanding++;
  child->pParent = ioc;
  child->pLd = layout;
  child->Handle = layout->Key.DeviceHandle;
  child->DeviceKey = layout->Key.DeviceHandle;
  child->Flags = TV_IOC_READ | (layout->Is4K ? TV_IOC_4K : 0);
  child->Flags2 = TV_IOC2_LD_GIVEN;
  child->Status = TV_STATUS_SUCCESS;
  child->Callback = TV_Loaded;
  TV_FlushLogicalBitmap(child);
}

// The test over the whole device, on an IOC naming the layout. Every start tests, even when the
// cache image and the write log survived: the log only names writes still in flight, while a
// member's volatile cache may have dropped acknowledged ones that the map still marks.
//
// A start also tells, for a parity layout, whether its marks may be an unclean stop's (see
// StaleParityMarks). An orderly stop clears the marks of every array without a running task, but
// for those a start found or a Check Bitmap still had to visit, which it keeps: so marks found on
// one without a task, or on one whose Check Bitmap was still checking them, were left by a stop
// without shutdown. Those a Create keeps are its own (it remakes their rows' parity); those of
// another task's array are taken as the orderly stop's, whose writes all ended. The clears also
// pass over an array with a failed element, so its marks may be an orderly stop's as well: its
// rebuilds use the row's parity as a degraded array's always do.
void TV_TestDirty(TV_IOC* probe, TV_CoreLogicalDevice* layout, const TV_CoreLogicalDevice* owner) {
  const bool start = !TV_ConfigInitDone;
  const bool test = start || (layout->ArrayFlags & TV_ARRAY_BITMAP_DIRTY);
  if (!(layout->ArrayFlags & TV_ARRAY_HAS_BITMAP)) {
    layout->ArrayFlags &= ~TV_ARRAY_BITMAP_DIRTY;
    layout->StaleParityMarks = 0;
    return;
  }
  if (!test) return;
  probe->pLd = layout;
  probe->Handle = layout->Key.DeviceHandle;
  probe->Flags2 = TV_IOC2_LD_GIVEN;
  if (!TV_BitmapRegionDirty(probe, 0, TV_BITMAP_WHOLE_DEVICE)) {
    layout->ArrayFlags &= ~TV_ARRAY_BITMAP_DIRTY;
    layout->StaleParityMarks = 0;
    return;
  }
  layout->ArrayFlags |= layout->Level == TV_LEVEL_STRIPED ? TV_ARRAY_BITMAP_DIRTY | TV_ARRAY_PARITY_DIRTY
                                                          : TV_ARRAY_BITMAP_DIRTY;
  if (!start) return;
  const uint32_t kind = owner->TaskKind;
  const bool unclean = (kind == TV_TASK_NONE || kind == TV_TASK_CHECK_BITMAP) && !TV_LdHasFailedElement(owner);
  layout->StaleParityMarks = unclean && layout->RedundancyClass == TV_CLASS_PARITY ? 1u : 0u;
}

void TV_Count(TV_IOC* ioc) {
  auto* work = static_cast<TV_ConfigBitmapWork*>(TV_BeginSubOperation(ioc, sizeof(TV_ConfigBitmapWork)));
  if (!work) {
    TV_PRINT("%s:%d: Exit, error - TV_MALLOC failed \n", "TV_ConfigBitmap", (uint32_t)sizeof(TV_ConfigBitmapWork));
    ioc->Status = TV_STATUS_NO_MEMORY;
    TV_ScheduleCallback(ioc);
    return;
  }
  ioc->State = kCount;
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    work->Source[h] = kNoPartner;
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    TV_SetBitmapBit(array, TV_LdIsRedundant(array));
    if (array->ArrayFlags & TV_ARRAY_HAS_BITMAP) work->Loads[work->LoadCount++] = array;
    // A copy's partner is the copy's own business.
    if (!array->TransformPartner || array->TaskKind == TV_TASK_COPY) continue;
    work->Source[h] = static_cast<uint8_t>(TV_TransformBitmapSource(array));
    if (work->Source[h] == TV_BITMAP_OWN) work->Loads[work->LoadCount++] = array->TransformPartner;
  }
  if (!work->LoadCount) {
    TV_Finish(ioc, TV_STATUS_SUCCESS);
    return;
  }
  work->ChildCount = work->LoadCount < kLoadWindow ? work->LoadCount : kLoadWindow;
  ioc->State = kGranted;
  ioc->Callback = TV_Granted;
  TV_GetIocs(ioc, work->Children, work->ChildCount);
}

void TV_Granted(TV_IOC* ioc) {
  TV_ConfigBitmapWork* work = TV_WorkOf(ioc);
  ioc->State = kLoaded;
  for (uint32_t i = 0; i < work->LoadCount; i++) {
    TV_CoreLogicalDevice* layout = work->Loads[i];
    TV_SetupLogicalBitmap(layout, layout->Capacity);
  }
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    if (work->Source[h] != TV_BITMAP_SHARED) continue;
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    TV_CoreLogicalDevice* partner = array->TransformPartner;
    TV_DropOwnBitmap(array, partner);
    partner->Bitmap = array->Bitmap;
    partner->BitmapBytes = array->BitmapBytes;
    partner->BitmapRegionSize = array->BitmapRegionSize;
    TV_PRINT("TV_ConfigBitmap: Transform Logical Device %d use src bitmap 0x%x\n", h,
             (uint32_t)(uintptr_t)array->Bitmap);
  }
  for (uint32_t i = 0; i < work->ChildCount; i++) TV_StartLoad(ioc, work->Children[i], work->Loads[work->NextLoad++]);
}

void TV_Loaded(TV_IOC* child) {
  TV_IOC* ioc = child->pParent;
  TV_ConfigBitmapWork* work = TV_WorkOf(ioc);
  work->Outstanding--;
  if (work->NextLoad < work->LoadCount) {
    TV_StartLoad(ioc, child, work->Loads[work->NextLoad++]);
    return;
  }
  if (work->Outstanding) return;
  TV_IOC* probe = work->Children[0];
  for (uint32_t h = 1; h < TV_MAX_LOGICAL_DEVICES; h++) {
    TV_CoreLogicalDevice* array = TV_CoreLogicalDeviceTable[h];
    if (!array) continue;
    TV_TestDirty(probe, array, array);
    TV_CoreLogicalDevice* partner = array->TransformPartner;
    switch (work->Source[h]) {
      case TV_BITMAP_OWN:
        TV_TestDirty(probe, partner, array);
        break;
      case TV_BITMAP_SHARED: {
        const uint32_t bits = TV_ARRAY_HAS_BITMAP | TV_ARRAY_BITMAP_DIRTY | TV_ARRAY_PARITY_DIRTY;
        partner->ArrayFlags = (partner->ArrayFlags & ~bits) | (array->ArrayFlags & bits);
        partner->StaleParityMarks = partner->RedundancyClass == TV_CLASS_PARITY ? array->StaleParityMarks : 0;
        break;
      }
      case TV_BITMAP_NONE:
        TV_DropOwnBitmap(array, partner);
        partner->Bitmap = nullptr;
        partner->BitmapBytes = 0;
        partner->BitmapRegionSize = 0;
        partner->ArrayFlags &= ~(TV_ARRAY_HAS_BITMAP | TV_ARRAY_BITMAP_DIRTY);
        break;
      default:
        break;
    }
  }
  for (uint32_t i = 0; i < work->ChildCount; i++) TV_FreeIoc(work->Children[i]);
  TV_Finish(ioc, TV_STATUS_SUCCESS);
}

void TV_Finish(TV_IOC* ioc, uint32_t status) { TV_EndSubOperation(ioc, status); }

}  // namespace

uint32_t TV_TransformBitmapSource(TV_CoreLogicalDevice* array) {
  TV_CoreLogicalDevice* partner = array->TransformPartner;
  if (!partner) return TV_BITMAP_NONE;
  partner->Is4K = array->Is4K;
  TV_SetBitmapBit(array, TV_LdIsRedundant(array));
  TV_SetBitmapBit(partner, TV_LdIsRedundant(partner));
  if (!TV_LdIsRedundant(partner)) return TV_BITMAP_NONE;
  if (!(array->ArrayFlags & TV_ARRAY_HAS_BITMAP)) return TV_BITMAP_OWN;
  switch (array->TaskKind) {
    case TV_TASK_CREATE:
    case TV_TASK_CHECK:
    case TV_TASK_CHECK_BITMAP:
      return TV_BITMAP_SHARED;
    case TV_TASK_RESTORE:
      return TV_SameShape(array, partner) ? TV_BITMAP_SHARED : TV_BITMAP_OWN;
    default:
      return TV_BITMAP_OWN;
  }
}

void TV_ConfigBitmap(TV_IOC* ioc) { TV_Count(ioc); }
