// Event replies: the device table kept from device pages, pauses of devices the IOC recovers,
// removals and hides queued for the removal machine, the event-log ring, and the acknowledgements
// the watchdog sends later.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

namespace {

// Turns event replies from the IOC into changes of driver state. ProcessEvent checks the length of
// each reply, hands it to the handler for its code and then queues an acknowledgement if one is
// wanted. Handlers share the device table: device pages fill it by persistent ID, while status and
// topology events look devices up by handle to pause, hide or remove them. Removals go into a
// table parallel to the devices and are driven by DeviceRemovalFsm. Changes of visibility mostly
// just set BusRescanPending, leaving the rescan to others.
constexpr uint32_t kEventDataOffset = 24;

// Reason codes of a device status change. Recovery and reset have their own start and end codes,
// but both pairs move the same pause count, so overlapping ones keep a device paused until the
// last has ended.
enum : uint8_t {
  kStatusAddDevice = 1,
  kStatusHide = 2,
  kStatusUnhide = 3,
  kStatusRecoveryStart = 0x20,
  kStatusRecoveryEnd = 0x21,
  kStatusResetStart = 0x24,
  kStatusResetEnd = 0x25,
  kStatusRemove = 0x50,
};
enum : uint8_t { kTopologyNotResponding = 2, kTopologyDelayNotResponding = 5, kTopologyResponding = 6 };
// The pause count lives in the low three bits of DeviceEntry::Flags, beside the hidden and
// throttle flags, so it runs from 0 to 7 and must be changed through SetPauseCount.
constexpr uint16_t kPauseCountMask = 0x07;

const uint8_t* EventData(const EventReply* event) { return reinterpret_cast<const uint8_t*>(event) + kEventDataOffset; }

// Copies the bytes because event data need not be aligned for a 16-bit load.
uint16_t Word(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Bytes of event data a handler reads; an event that carries fewer is not acted on.
uint32_t DataNeeded(uint8_t code) {
  switch (code) {
    case kEventCable:
    case kEventShutdownTimeout:
      return 8;
    case kEventDeviceAdded:
    case kEventDeviceChanged:
      return sizeof(DevicePage0);
    case kEventPrepareForReset:
      return 4;
    case kEventDeviceStatusChange:
      return sizeof(DeviceStatusChangeData);
    // Covers only what is read up to the entry count; ProcessTopologyChangeList checks the entries
    // themselves against the full length.
    case kEventSasTopology:
    case kEventPcieTopology:
      return kTopologyCountOffset + 1;
    case kEventSmpFailure:
      return 4;
    case kEventDiagBufferStatus:
      return 2;
  }
  // Codes not listed have no minimum. A handler that starts to read further into the data needs
  // its figure here raised too.
  return 0;
}

// The entry of a device handle; handle 0 names no device.
DeviceEntry* FindDevice(Ovx3AdapterExtension* adapter, uint16_t handle, uint32_t* index) {
  // Without the test for 0, a search could match an entry that has no handle. *index is written
  // only when a device is found.
  if (handle == 0 || !adapter->Devices) return nullptr;
  for (uint32_t i = 0; i < adapter->MaxDevices; ++i)
    if (adapter->Devices[i].DevHandle == handle) {
      *index = i;
      return &adapter->Devices[i];
    }
  return nullptr;
}

uint16_t PauseCount(const DeviceEntry& d) { return d.Flags & kPauseCountMask; }
void SetPauseCount(DeviceEntry& d, uint16_t count) {
  d.Flags = static_cast<uint16_t>((d.Flags & ~kPauseCountMask) | (count & kPauseCountMask));
}

// The IOC recovers a device: the first start pauses it through StorPort; the count stops at 7.
void StartDevicePause(Ovx3AdapterExtension* adapter, DeviceEntry& d, CallerContext* ctx) {
  uint16_t count = PauseCount(d);
  // The count is stored before UpdatePauses runs, and only the step from 0 to 1 calls it. At 7
  // further starts are not counted, so seven ends then resume the device.
  if (count < kPauseCountMask) SetPauseCount(d, count + 1);
  if (count == 0) UpdatePauses(adapter, ctx);
}

// One recovery ended: the last end resumes the device; the count stops at 0.
void EndDevicePause(Ovx3AdapterExtension* adapter, DeviceEntry& d, CallerContext* ctx) {
  uint16_t count = PauseCount(d);
  if (count == 0) return;
  // Stored first, so UpdatePauses already sees 0 when the last pause ends.
  SetPauseCount(d, count - 1);
  if (count == 1) UpdatePauses(adapter, ctx);
}

// Records the event code and context for a later acknowledgement. The spin flag guards the table,
// its count and the write position.
void QueueAck(Ovx3AdapterExtension* adapter, const EventReply* event, uint16_t callerTag, CallerContext* ctx) {
  while (InterlockedCompareExchange(&adapter->EventAckSpin, 1, 0) != 0) {
  }
  if (adapter->EventAckCount >= kEventAckEntries) {
    // Dropped before logging, because LogAdapterEvent may take the adapter locks and should not do
    // so with the spin flag held.
    InterlockedDecrement(&adapter->EventAckSpin);
    LogAdapterEvent(adapter, event->Event, kEventWarning, "Event Acknowledgement Queue is full, Ack Dropped", callerTag,
                    ctx);
    TracePoint(adapter, 650, &event->Event, 1, ctx);
    return;
  }
  // Event 0 marks a free slot. The search starts at the write position and wraps round; it ends
  // because the count checked above says that at least one slot is free.
  uint32_t at = adapter->EventAckWrite % kEventAckEntries;
  while (adapter->EventAcks[at].Event != 0) at = (at + 1) % kEventAckEntries;
  adapter->EventAcks[at].Event = event->Event;
  adapter->EventAcks[at].Context = event->EventContext;
  ++adapter->EventAckCount;
  adapter->EventAckWrite = static_cast<uint8_t>((at + 1) % kEventAckEntries);
  InterlockedDecrement(&adapter->EventAckSpin);
}

// Stores the event as the next fixed-size entry: 4 bytes of header, then the data, cut to what
// fits. When the index wraps, the oldest entry is overwritten.
void LogEntryEvent(Ovx3AdapterExtension* adapter, const EventReply* event) {
  if (!adapter->EventLogRing || !adapter->EventLogRingEntries) return;
  uint32_t bytes = uint32_t{event->EventDataLength} * 4;
  if (bytes > kEventLogEntrySize - 4) bytes = kEventLogEntrySize - 4;
  uint16_t index = static_cast<uint16_t>(adapter->EventLogIndex % adapter->EventLogRingEntries);
  uint8_t* entry = adapter->EventLogRing + size_t{index} * kEventLogEntrySize;
  // Clears what a longer, older entry left behind the new data.
  memset(entry, 0, kEventLogEntrySize);
  entry[0] = 1;
  memcpy(entry + 4, EventData(event), bytes);
  adapter->EventLogIndex = static_cast<uint16_t>((index + 1) % adapter->EventLogRingEntries);
  FireWmiEvent(adapter);
}

// Action 1 pauses the adapter and loads a limit of 180 ticks; action 2 takes both back. A start is
// ignored while dumping, and other actions do nothing.
void PrepareForReset(Ovx3AdapterExtension* adapter, const EventReply* event, uint16_t callerTag, CallerContext* ctx) {
  uint8_t action = EventData(event)[0];
  if (action == 1 && !adapter->CrashDump) {
    adapter->PrepareForResetActive = 1;
    adapter->PrepareForResetTicks = 180;
    PauseAdapter(adapter, kPausePrepareForReset, callerTag, ctx);
  } else if (action == 2) {
    adapter->PrepareForResetActive = 0;
    adapter->PrepareForResetTicks = 0;
    ResumeAdapter(adapter, kPausePrepareForReset, callerTag, ctx);
    // An activation that this prepare-for-reset announced will not be followed by a reset.
    if (adapter->ActivationPending) HbaFwReloadFsm(adapter, true, nullptr, callerTag, ctx);
  }
}

}  // namespace

// Dispatches one event reply. The length check comes before anything else uses the data, so
// handlers may read up to their DataNeeded figure without checking again.
void ProcessEvent(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag, CallerContext* ctx) {
  uint32_t bytes = uint32_t{event->EventDataLength} * 4;
  // An event the frame cannot hold, or shorter than what its handler reads, is not acted on.
  if (kEventDataOffset + bytes > adapter->ReplyFrameSize || bytes < DataNeeded(event->Event)) {
    uint32_t data[2] = {event->Event, bytes};
    TracePoint(adapter, 0x100006, data, sizeof data, ctx);
    return;
  }
  adapter->IocChangeCount = event->IocChangeCount;
  CheckEventTrigger(adapter, event->Event, callerTag, ctx);
  const uint8_t* data = EventData(event);
  switch (event->Event) {
    case kEventLogEntryAdded:
      LogEntryEvent(adapter, event);
      break;
    case kEventCable:
      // Byte 4 holds the cable's state: 0 and 2 are logged, other values are passed over silently.
      if (data[4] == 0) {
        LogAdapterEvent(adapter, 0, kEventWarning,
                        "An active cable cannot be powered and devices connected to this cable are not detected. "
                        "Refer logs for details",
                        callerTag, ctx);
        TracePoint(adapter, 270, data, 8, ctx);
      } else if (data[4] == 2) {
        LogAdapterEvent(adapter, 2, kEventWarning, "A cable is not running at optimal speed. Refer logs for details",
                        callerTag, ctx);
        TracePoint(adapter, 271, data, 8, ctx);
      }
      break;
    case kEventDeviceAdded:
    case kEventDeviceChanged:
      UpdateDeviceFromPage0(adapter, event, callerTag, ctx);
      break;
    case kEventPrepareForReset:
      PrepareForReset(adapter, event, callerTag, ctx);
      break;
    case kEventResetPending:
      adapter->Event10Seen = 1;
      break;
    case kEventDeviceDiscovery:
      // Only a request: the flag is set here and no rescan is started from the event path.
      adapter->BusRescanPending = 1;
      break;
    case kEventDeviceStatusChange:
      ProcessDeviceStatusChange(adapter, event, callerTag, ctx);
      break;
    case kEventShutdownTimeout: {
      // A timeout of 0 is traced and the previous value stays in force.
      uint16_t timeout = Word(data + 4);
      if (timeout)
        adapter->ShutdownTimeout = timeout;
      else
        TracePoint(adapter, 665, nullptr, 0, ctx);
      break;
    }
    case kEventSasTopology:
    case kEventPcieTopology:
      ProcessTopologyChangeList(adapter, event, callerTag, ctx);
      break;
    case kEventSmpFailure: {
      uint32_t word0;
      memcpy(&word0, data, 4);
      uint32_t value = (word0 << 8) + 0x19 + data[2];
      LogAdapterEvent(adapter, value, kEventWarning, "SMP command sent to the expander by FW failed/timed out",
                      callerTag, ctx);
      TracePoint(adapter, 544, &value, sizeof value, ctx);
      break;
    }
    case kEventDiagBufferStatus:
      HandleDiagBufferStatusEvent(adapter, event, callerTag, ctx);
      break;
    default:
      break;
  }
  // Comes after the switch, so an event whose handler ignored it, or whose code is unknown, is
  // still acknowledged when the IOC asks for it.
  if (event->Reply.Header.MsgFlags & kEventMsgFlagsAckWanted) QueueAck(adapter, event, callerTag, ctx);
}

// Fills the table entry selected by the page's persistent ID and returns whether the device is
// hidden. An ID outside the table is logged and returns false without changing an entry.
bool UpdateDeviceFromPage0(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag, CallerContext* ctx) {
  DevicePage0 page;
  memcpy(&page, EventData(event), sizeof page);
  if (event->Event == kEventDeviceAdded) TracePoint(adapter, 0x100002, &page, sizeof page, ctx);
  if (!adapter->Devices || page.PersistentId >= adapter->MaxDevices) {
    uint32_t value = static_cast<uint32_t>(page.PersistentId) << 16 | adapter->MaxDevices;
    LogAdapterEvent(adapter, value, kEventInformation,
                    "Got persistent ID greater than maxDevices supported, PID,DevHdl logged", callerTag, ctx);
    uint32_t words = static_cast<uint32_t>(page.PersistentId) << 16 | adapter->MaxDevices;
    TracePoint(adapter, 0x100003, &words, sizeof words, ctx);
    return false;
  }
  DeviceEntry& d = adapter->Devices[page.PersistentId];
  // Read before the flags are rebuilt; the end of the method compares it with the new state.
  bool wasHidden = d.Flags & kPage0FlagsHidden;
  d.DevHandle = page.DevHandle;
  d.PersistentId = page.PersistentId;
  d.Form = page.Form;
  // Access status 2 to 4, or 7 and above, hides the device whatever the page's flags say. For 0,
  // 1, 5 and 6 the page's hidden flag decides, and the form checks below can still hide it.
  bool hidden = (page.AccessStatus >= 2 && page.AccessStatus <= 4) || page.AccessStatus >= 7
                    ? true
                    : (page.Flags & kPage0FlagsHidden) != 0;
  // Throttling needs the page's flag and a usable threshold: 0 and 0xFFFF both switch it off, as
  // does a crash dump.
  bool throttle = !(adapter->CrashDump || adapter->IoThrottleThreshold == 0 || adapter->IoThrottleThreshold == 0xFFFF) &&
                  (page.Flags & kPage0FlagsThrottle);
  d.ThrottleGroup = 0;
  // The page's depth, or 32 if it gives none. A nonzero adapter setting for the device's form
  // replaces it below.
  d.WantedQueueDepth = page.QueueDepth ? page.QueueDepth : 32;
  const uint8_t* form = page.FormSpecific;
  switch (page.Form) {
    case kFormSasSata: {
      d.DeviceInfo = Word(form + 10);
      // Only end devices that speak SATA or SAS stay visible. 0x0081 passes and takes the SATA
      // depth, 0x0101 passes and takes the SAS depth, while 0x0001 alone is hidden.
      bool endDevice = d.DeviceInfo & 0x0001, sata = d.DeviceInfo & 0x0080, sas = d.DeviceInfo & 0x0100;
      if (!(endDevice && (sata || sas))) hidden = true;
      uint16_t depth = sata ? adapter->MaxSataQueueDepth : adapter->MaxSasQueueDepth;
      if (depth) d.WantedQueueDepth = depth;
      break;
    }
    case kFormPcie: {
      d.PageShift = form[19];
      uint16_t kind = Word(form + 6) & 7;
      // The low three bits give the kind of device; anything but 1 or 3 is hidden.
      if (kind != 1 && kind != 3) hidden = true;
      if (adapter->MaxNvmeQueueDepth) d.WantedQueueDepth = adapter->MaxNvmeQueueDepth;
      break;
    }
    case kFormVirtualDisk: {
      d.ThrottleGroup = Word(form + 6);
      if (adapter->MaxLdQueueDepth) d.WantedQueueDepth = adapter->MaxLdQueueDepth;
      // No groups, or a group the table does not hold: the device is not throttled.
      if (!adapter->ThrottleGroups || !adapter->DevicesPerGroup || d.ThrottleGroup > adapter->ThrottleGroups)
        throttle = false;
      if (throttle) {
        ThrottleGroup& g = adapter->ThrottleGroupTable[d.ThrottleGroup];
        // The page counts in units of 2048 sectors, so a value of 16 becomes 32768, comparable
        // with the pending sector counts.
        g.HighWatermark = uint32_t{Word(form + 10)} * 2048;
        g.LowWatermark = uint32_t{Word(form + 8)} * 2048;
        // The top four bits in steps of ten: 0x3000 gives 30. The largest result, 150, still fits
        // in the byte.
        g.QueueDepthFigure = static_cast<uint8_t>((Word(form + 4) >> 12) * 10);
        // The group's running state is reset only while no sectors are pending on the adapter. A
        // page arriving in the middle of I/O must not wipe a count still in use.
        if (adapter->PendingSectors == 0) {
          g.PendingSectors = 0;
          g.Active = 0;
        }
      }
      break;
    }
    default:
      break;
  }
  // Only these two bits are replaced; the rest of Flags, including the pause count, survives a
  // page update.
  uint16_t flags = d.Flags & static_cast<uint16_t>(~(kPage0FlagsHidden | kPage0FlagsThrottle));
  if (hidden) flags |= kPage0FlagsHidden;
  if (throttle) flags |= kPage0FlagsThrottle;
  d.Flags = flags;
  uint32_t summary[4] = {page.PersistentId, page.DevHandle, page.Form, flags};
  TracePoint(adapter, 301, summary, sizeof summary, ctx);
  // A new device asks for a rescan only if it is visible, a changed one only if its visibility
  // flipped. Other page changes update the entry without one.
  if ((event->Event == kEventDeviceAdded && !hidden) || (event->Event == kEventDeviceChanged && hidden != wasHidden))
    adapter->BusRescanPending = 1;
  return hidden;
}

// Applies a status change to the device named by its handle. A handle not in the table, or an
// entry with persistent ID 0xFFFF, is ignored.
void ProcessDeviceStatusChange(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag,
                               CallerContext* ctx) {
  DeviceStatusChangeData data;
  memcpy(&data, EventData(event), sizeof data);
  uint32_t index = 0;
  DeviceEntry* d = FindDevice(adapter, data.DevHandle, &index);
  if (!d || d->PersistentId == 0xFFFF) return;
  switch (data.ReasonCode) {
    case kStatusAddDevice:
      adapter->BusRescanPending = 1;
      break;
    case kStatusHide:
      if (d->Flags & kPage0FlagsHidden) {
        // Handle in the upper half, then reason, then event code: handle 0x0012 with reason 2
        // gives 0x001202 followed by the code's byte.
        uint32_t value = static_cast<uint32_t>(data.DevHandle) * 65536u + data.ReasonCode * 256u + event->Event;
        LogAdapterEvent(adapter, value, kEventWarning, "FW sent hidden request for already hidden dev.DH,RC,event logged",
                        callerTag, ctx);
        TracePoint(adapter, 617, &value, sizeof value, ctx);
      } else {
        d->Flags |= kPage0FlagsHidden;
        // Hiding goes through the removal machine too, but with its own reason, which tells it
        // apart from a real removal.
        QueueDeviceRemoval(adapter, data.DevHandle, kRemovalAckHidden, callerTag, ctx);
      }
      break;
    case kStatusUnhide:
      if (!(d->Flags & kPage0FlagsHidden)) {
        TracePoint(adapter, 618, &index, sizeof index, ctx);
      } else {
        // Clearing the flag does not announce the device by itself; the rescan requested next does
        // that.
        d->Flags &= static_cast<uint16_t>(~kPage0FlagsHidden);
        adapter->BusRescanPending = 1;
      }
      break;
    case kStatusRecoveryStart:
    case kStatusResetStart:
      StartDevicePause(adapter, *d, ctx);
      break;
    case kStatusRecoveryEnd:
    case kStatusResetEnd:
      EndDevicePause(adapter, *d, ctx);
      break;
    case kStatusRemove:
      d->Flags |= kPage0FlagsHidden;
      QueueDeviceRemoval(adapter, data.DevHandle, kRemovalRemove, callerTag, ctx);
      break;
    default:
      break;
  }
}

// Walks the entries of a SAS or PCIe topology event. Both layouts are handled by one loop that
// differs only in first offset, entry size and status position.
void ProcessTopologyChangeList(Ovx3AdapterExtension* adapter, EventReply* event, uint16_t callerTag,
                               CallerContext* ctx) {
  const uint8_t* data = EventData(event);
  bool pcie = event->Event == kEventPcieTopology;
  uint32_t n = data[kTopologyCountOffset];
  uint32_t first = pcie ? kPcieTopologyEntries : kSasTopologyEntries;
  uint32_t size = pcie ? kPcieTopologyEntrySize : kSasTopologyEntrySize;
  uint32_t statusAt = pcie ? kPcieTopologyStatus : kSasTopologyStatus;
  uint32_t have = uint32_t{event->EventDataLength} * 4, want = first + n * size;
  // The length must match the entry count exactly, neither shorter nor longer. This bounds the
  // loop's reads, and a mismatch discards the whole event.
  if (have != want) {
    uint32_t trace[3] = {have, want, n};
    TracePoint(adapter, pcie ? 0x100005 : 0x100004, trace, sizeof trace, ctx);
    return;
  }
  TracePoint(adapter, pcie ? 0x100001 : 0x100000, &n, sizeof n, ctx);
  bool seen = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* entry = data + first + i * size;
    uint16_t handle = Word(entry);
    uint32_t index = 0;
    DeviceEntry* d = FindDevice(adapter, handle, &index);
    if (!d || d->PersistentId == 0xFFFF) {
      TracePoint(adapter, 649, &handle, sizeof handle, ctx);
      continue;
    }
    seen = true;
    switch (entry[statusAt]) {
      case kTopologyNotResponding:
        // Gives back one pause, if there is one, before the removal is queued, as an earlier delay
        // code may have started it. Only giving back the last one reaches UpdatePauses.
        if (PauseCount(*d) == 1) EndDevicePause(adapter, *d, ctx);
        else if (PauseCount(*d)) SetPauseCount(*d, PauseCount(*d) - 1);
        QueueDeviceRemoval(adapter, handle, kRemovalRemove, callerTag, ctx);
        break;
      case kTopologyDelayNotResponding:
        StartDevicePause(adapter, *d, ctx);
        break;
      case kTopologyResponding:
        EndDevicePause(adapter, *d, ctx);
        break;
      default:
        break;
    }
  }
  // Runs the machine once more after the list if at least one entry named a known device, even
  // when none of them queued a removal.
  if (seen) DeviceRemovalFsm(adapter, callerTag, ctx);
}

// Hides the device, records the removal and runs the machine, whose result is returned.
// MaxDevices, which is no valid index, means that the handle was not found.
uint32_t QueueDeviceRemoval(Ovx3AdapterExtension* adapter, uint16_t devHandle, uint8_t reason, uint16_t callerTag,
                            CallerContext* ctx) {
  uint32_t index = 0;
  DeviceEntry* d = FindDevice(adapter, devHandle, &index);
  if (!d) return adapter->MaxDevices;
  d->Flags |= kPage0FlagsHidden;
  RemovalEntry& r = adapter->Removals[index];
  // A nonzero handle means a removal is already under way. It restarts at state 1 with the new
  // reason, and PendingRemovals is left alone: two requests for one device count once.
  if (r.DevHandle) {
    uint32_t trace[3] = {index, r.State, reason};
    TracePoint(adapter, 258, trace, sizeof trace, ctx);
    r.State = 1;
    r.Reason = reason;
  } else {
    r.DevHandle = devHandle;
    r.State = 1;
    r.Reason = reason;
    InterlockedIncrement(&adapter->PendingRemovals);
  }
  return DeviceRemovalFsm(adapter, callerTag, ctx);
}

}  // namespace ovx3
