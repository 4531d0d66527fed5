// Configuration pages. Each read is two CONFIG requests: the page's 8-byte header, then the page
// with the version and length the header gave.
//   ReadDriverPagePolled (bring-up): 1 start → 2 header → 3 page → 6 done | 7 failed → 0.
//   ReadDriverPageAsync (IOCTL, reset): 1 → 2 header posted; its reply posts the page request (3);
//     the page's reply ends the read in 6 or 7.
//   ReadManufacturingPage0 (bring-up): 1 → 2 header → 3 page → the tracer number kept | 5 area used up.
// A page is taken only when its own header names the page asked for with the length read.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Trace 575's data: what did not fit or did not match.
enum : uint32_t {
  kPolledHeaderRoom = 1,
  kPolledPageRoom = 2,
  kAsyncHeaderRoom = 3,
  kAsyncPageRoom = 4,
  kHeaderNamesOtherPage = 5,
  kPageNamesOtherPage = 6,
};

void BuildConfig(void* frame, uint16_t tag, uint8_t type, uint8_t number, uint8_t version, uint8_t action,
                 uint16_t words, uint64_t address, uint32_t bytes) {
  memset(frame, 0, kAdminFrameSize);
  auto* r = static_cast<ConfigRequest*>(frame);
  r->Header.HostTag = tag;
  r->Header.Function = kFunctionConfig;
  r->PageVersion = version;
  r->PageNumber = number;
  r->PageType = type;
  r->Action = action;
  r->PageLength = words;
  r->Data.Address = address;
  r->Data.Length = bytes;
  r->Data.Flags = kSgeFlagsEndOfList;
}

ConfigPageHeader HeaderAt(const uint8_t* p) {
  ConfigPageHeader h;
  memcpy(&h, p, sizeof h);
  return h;
}

void Refuse(Ovx3AdapterExtension* adapter, uint32_t why, CallerContext* ctx) {
  TracePoint(adapter, 575, &why, sizeof why, ctx);
}

// The header of the page asked for, of a length the driver-page buffer holds; else the read fails.
bool DriverHeaderUsable(Ovx3AdapterExtension* adapter, const ConfigPageHeader& h, uint32_t roomWhy,
                        CallerContext* ctx) {
  if (uint32_t{h.Length} * 4 > adapter->DriverPage.Size) {
    Refuse(adapter, roomWhy, ctx);
    return false;
  }
  if (h.Length == 0 || h.Number != adapter->ConfigPageNumber) {
    Refuse(adapter, kHeaderNamesOtherPage, ctx);
    return false;
  }
  return true;
}

// The page as read: it begins with its own header, which must be the one the page was asked with.
bool DriverPageMatches(Ovx3AdapterExtension* adapter, const ConfigPageHeader& asked, CallerContext* ctx) {
  ConfigPageHeader got = HeaderAt(adapter->DriverPage.Virtual);
  if (got.Number == asked.Number && got.Length == asked.Length) return true;
  Refuse(adapter, kPageNamesOtherPage, ctx);
  return false;
}

uint16_t Kib(const uint8_t* page, uint32_t bytes, uint32_t offset) {
  if (offset + 2 > bytes) return 0;  // a field beyond the page read counts as 0
  uint16_t v;
  memcpy(&v, page + offset, 2);
  return v;
}

// What bring-up and the triggers take from a page read whole.
void TakeDriverPage(Ovx3AdapterExtension* adapter, const ConfigPageHeader& h) {
  const uint8_t* page = adapter->DriverPage.Virtual;
  uint32_t bytes = uint32_t{h.Length} * 4;
  if (adapter->ConfigPageNumber == 1) {
    DiagBuffer& trace = adapter->Diag[kDiagTrace];
    DiagBuffer& fw = adapter->Diag[kDiagFirmware];
    trace.MaxSize = Kib(page, bytes, offsetof(DriverPage1, TraceMaxKib)) * 1024u;
    trace.MinSize = Kib(page, bytes, offsetof(DriverPage1, TraceMinKib)) * 1024u;
    trace.Decrement = Kib(page, bytes, offsetof(DriverPage1, TraceDecrementKib)) * 1024u;
    fw.MaxSize = Kib(page, bytes, offsetof(DriverPage1, FwMaxKib)) * 1024u;
    fw.MinSize = Kib(page, bytes, offsetof(DriverPage1, FwMinKib)) * 1024u;
    fw.Decrement = Kib(page, bytes, offsetof(DriverPage1, FwDecrementKib)) * 1024u;
  } else if (adapter->ConfigPageNumber == 2) {
    TakeTriggerPage(adapter, page, bytes);
    adapter->DriverPage2Valid = 1;
  }
}

void FailDriverPage(Ovx3AdapterExtension* adapter) {
  adapter->ConfigReplyState = 7;
  if (adapter->ConfigPageNumber == 2) adapter->DriverPage2Valid = 0;
}

// The manufacturing page's data area: each request takes the next piece; none is reused.
uint8_t* TakeMfgPiece(Ovx3AdapterExtension* adapter, uint32_t bytes, uint64_t* physical) {
  if (!adapter->MfgPageData.Virtual || bytes > adapter->MfgPageDataLeft) return nullptr;
  uint32_t used = adapter->MfgPageData.Size - adapter->MfgPageDataLeft;
  adapter->MfgPageDataLeft -= bytes;
  *physical = adapter->MfgPageData.Physical + used;
  return adapter->MfgPageData.Virtual + used;
}

// 32 bytes from page offset 112, whatever length the page has, but never past the data area.
void KeepTracer(Ovx3AdapterExtension* adapter, const uint8_t* page) {
  const uint8_t* from = page + kMfgPage0TracerOffset;
  const uint8_t* areaEnd = adapter->MfgPageData.Virtual + adapter->MfgPageData.Size;
  size_t n = from < areaEnd ? static_cast<size_t>(areaEnd - from) : 0;
  if (n > kBoardTracerLength) n = kBoardTracerLength;
  memset(adapter->BoardTracer, 0, sizeof adapter->BoardTracer);
  memcpy(adapter->BoardTracer, from, n);
}

}  // namespace

bool ReadDriverPagePolled(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  // A page that cannot be read fails the read, not the bring-up: what a timed-out poll leaves in
  // the retry flag and the failure code is put back.
  const uint8_t retry = adapter->RetryFlag;
  const uint32_t failure = adapter->InitFailureCode;
  uint8_t type = kPageTypeDriver, number = static_cast<uint8_t>(adapter->ConfigPageNumber);
  void* frame = adapter->DriverPageFrame.Virtual;
  uint64_t physical = adapter->DriverPage.Physical;
  ConfigPageHeader header{};
  for (;;) {
    switch (adapter->ConfigReplyState) {
      case 1:
        adapter->ConfigReplyState = 2;
        break;
      case 2:
        if (adapter->DriverPage.Size < sizeof header || !frame) {
          Refuse(adapter, kPolledHeaderRoom, ctx);
          FailDriverPage(adapter);
          break;
        }
        BuildConfig(frame, HostTagInit, type, number, 0, kConfigActionHeader, 0, physical, sizeof header);
        if (AdminRequestPostAndPoll(adapter, frame, HostTagInit, adapter->AdminReplyTimeout, callerTag, ctx))
          adapter->ConfigReplyState = 3;
        else
          FailDriverPage(adapter);
        break;
      case 3:
        header = HeaderAt(adapter->DriverPage.Virtual);
        if (!DriverHeaderUsable(adapter, header, kPolledPageRoom, ctx)) {
          FailDriverPage(adapter);
          break;
        }
        BuildConfig(frame, HostTagInit, type, number, header.Version, adapter->ConfigAction, header.Length, physical,
                    header.Length * 4u);
        if (AdminRequestPostAndPoll(adapter, frame, HostTagInit, adapter->AdminReplyTimeout, callerTag, ctx) &&
            DriverPageMatches(adapter, header, ctx))
          adapter->ConfigReplyState = 6;
        else
          FailDriverPage(adapter);
        break;
      case 6:
        TakeDriverPage(adapter, header);
        adapter->ConfigReplyState = 0;
        return true;
      default:
        FailDriverPage(adapter);
        adapter->ConfigReplyState = 0;
        adapter->RetryFlag = retry;
        adapter->InitFailureCode = failure;
        return false;
    }
  }
}

bool ReadDriverPageAsync(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  AcquireAdapterLocks(adapter, callerTag, ctx);
  bool posted = false;
  if (adapter->ConfigReplyState == 1) {
    if (adapter->DriverPage.Size < sizeof(ConfigPageHeader) || !adapter->DriverPageFrame.Virtual) {
      Refuse(adapter, kAsyncHeaderRoom, ctx);
      FailDriverPage(adapter);
    } else {
      BuildConfig(adapter->DriverPageFrame.Virtual, HostTagConfig, kPageTypeDriver,
                  static_cast<uint8_t>(adapter->ConfigPageNumber), 0, kConfigActionHeader, 0,
                  adapter->DriverPage.Physical, sizeof(ConfigPageHeader));
      adapter->ConfigReplyState = 2;  // before the post: the reply may come at once
      posted = AdminQueueRequestPost(adapter, adapter->DriverPageFrame.Virtual, callerTag, ctx);
      if (!posted) {
        TracePoint(adapter, 659, nullptr, 0, ctx);
        FailDriverPage(adapter);
      }
    }
  }
  ReleaseAdapterLocks(adapter, callerTag, ctx);
  return posted;
}

// The reply to a request of ReadDriverPageAsync, from the admin walk (under the adapter locks).
void ContinueDriverPageAsync(Ovx3AdapterExtension* adapter, bool success, uint16_t callerTag, CallerContext* ctx) {
  uint32_t state = adapter->ConfigReplyState;
  if (state != 2 && state != 3) {
    TracePoint(adapter, 574, &state, sizeof state, ctx);  // no read waits for it
    return;
  }
  if (!success) {
    TracePoint(adapter, 574, &state, sizeof state, ctx);
    FailDriverPage(adapter);
    return;
  }
  if (state == 3) {
    // The page: its own header is the one the request was built from.
    const auto* request = reinterpret_cast<const ConfigRequest*>(adapter->DriverPageFrame.Virtual);
    ConfigPageHeader asked{};
    asked.Version = request->PageVersion;
    asked.Number = request->PageNumber;
    asked.Length = request->PageLength;
    if (!DriverPageMatches(adapter, asked, ctx)) {
      FailDriverPage(adapter);
      return;
    }
    TakeDriverPage(adapter, asked);
    adapter->ConfigReplyState = 6;
    return;
  }
  // The header: the page request is built from what this reply delivered.
  ConfigPageHeader header = HeaderAt(adapter->DriverPage.Virtual);
  if (!DriverHeaderUsable(adapter, header, kAsyncPageRoom, ctx)) {
    FailDriverPage(adapter);
    return;
  }
  BuildConfig(adapter->DriverPageFrame.Virtual, HostTagConfig, kPageTypeDriver,
              static_cast<uint8_t>(adapter->ConfigPageNumber), header.Version, adapter->ConfigAction, header.Length,
              adapter->DriverPage.Physical, header.Length * 4u);
  adapter->ConfigReplyState = 3;
  if (!AdminQueueRequestPost(adapter, adapter->DriverPageFrame.Virtual, callerTag, ctx)) {
    TracePoint(adapter, 660, nullptr, 0, ctx);
    FailDriverPage(adapter);
  }
}

void ReadManufacturingPage0(Ovx3AdapterExtension* adapter, uint16_t callerTag, CallerContext* ctx) {
  void* frame = adapter->MfgPageFrame.Virtual;
  ConfigPageHeader header{};
  if (adapter->MfgPageState == 1 && adapter->MfgPageData.Virtual) {
    // What is left of the area starts clear, so bytes the IOC does not write read as zero.
    uint32_t used = adapter->MfgPageData.Size - adapter->MfgPageDataLeft;
    memset(adapter->MfgPageData.Virtual + used, 0, adapter->MfgPageDataLeft);
  }
  for (;;) {
    uint64_t physical = 0;
    uint8_t* piece = nullptr;
    switch (adapter->MfgPageState) {
      case 1:
        adapter->MfgPageState = 2;
        break;
      case 2:
        piece = frame ? TakeMfgPiece(adapter, sizeof header, &physical) : nullptr;
        if (!piece) {
          TracePoint(adapter, 572, nullptr, 0, ctx);
          adapter->MfgPageState = 5;
          break;
        }
        BuildConfig(frame, HostTagMfgPage, kPageTypeManufacturing, 0, 0, kConfigActionHeader, 0, physical,
                    sizeof header);
        PostConfigRequestWait(adapter, frame, adapter->AdminReplyTimeout, callerTag, ctx);
        if (adapter->MfgPageState == 4) header = HeaderAt(piece);
        // A header of another page or of no length is taken as not answered: asked again.
        adapter->MfgPageState = adapter->MfgPageState == 4 && header.Length && header.Number == 0 ? 3 : 2;
        break;
      case 3:
        piece = TakeMfgPiece(adapter, header.Length * 4u, &physical);
        if (!piece) {
          TracePoint(adapter, 572, nullptr, 0, ctx);
          adapter->MfgPageState = 5;
          break;
        }
        BuildConfig(frame, HostTagMfgPage, kPageTypeManufacturing, header.Number, header.Version,
                    kConfigActionCurrent, header.Length, physical, header.Length * 4u);
        PostConfigRequestWait(adapter, frame, adapter->AdminReplyTimeout, callerTag, ctx);
        if (adapter->MfgPageState == 4) {
          KeepTracer(adapter, piece);
          adapter->MfgPageState = 0;
          return;
        }
        adapter->MfgPageState = 3;
        break;
      default:
        adapter->MfgPageState = 0;
        return;
    }
  }
}

void PostConfigRequestWait(Ovx3AdapterExtension* adapter, const void* frame, uint32_t ticks, uint16_t callerTag,
                           CallerContext* ctx) {
  // A request that could not be posted (queue full) is waited for like one not answered: each
  // attempt takes its own piece of the area, so the attempts end when the area is used up.
  AdminQueueRequestPost(adapter, frame, callerTag, ctx);
  for (uint32_t tick = 0;; ++tick) {
    PollAdminReplies(adapter, ctx);
    if (adapter->MfgPageState == 4 || adapter->MfgPageState == 5) {
      TracePoint(adapter, 263, &adapter->MfgPageState, sizeof adapter->MfgPageState, ctx);
      break;
    }
    if (tick >= ticks) break;
    StallTicks(1);
  }
  if (adapter->MfgPageState == 5) {
    LogAdapterEvent(adapter, 0, kEventError, "Config request received failure from IOC", callerTag, ctx);
    TracePoint(adapter, 570, nullptr, 0, ctx);
  } else if (adapter->MfgPageState != 4) {
    LogAdapterEvent(adapter, ticks, kEventError, "Config request TIMEDOUT", callerTag, ctx);
    TracePoint(adapter, 571, nullptr, 0, ctx);
  }
}

}  // namespace ovx3
