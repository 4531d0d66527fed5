// Registration with StorPort, the adapter locks, adapter control and unit control.
#include <atomic>
#include <cstring>

#include "adapter.h"
#include "ovx3/ovx3drv.h"

namespace ovx3 {

// The request context: 128 bytes of driver fields, the 128-byte SCSI IO frame, 16 spare; the
// chain segments of long SGLs are added at find-adapter time.
constexpr ULONG kRequestContextBase = 272;

// StorPort learns the driver's callbacks and sizes from this one block. It is zeroed first, so
// fields not set here arrive as null or zero, and the status of StorPortInitialize is returned
// unchanged.
ULONG DriverEntry(PVOID driverObject, PVOID registryPath) {
  HW_INITIALIZATION_DATA init;
  memset(&init, 0, sizeof init);
  init.HwInitializationDataSize = sizeof init;
  init.AdapterInterfaceType = PCIBus;
  init.HwInitialize = HwInitialize;
  init.HwStartIo = HwStartIo;
  init.HwInterrupt = HwInterrupt;
  init.HwFindAdapter = HwFindAdapter;
  init.HwResetBus = HwResetBus;
  init.HwAdapterControl = HwAdapterControl;
  init.HwBuildIo = HwBuildIo;
  init.HwUnitControl = HwUnitControl;
  init.DeviceExtensionSize = sizeof(Ovx3AdapterExtension);
  init.SrbExtensionSize = kRequestContextBase;
  init.NumberOfAccessRanges = 2;
  init.MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
  init.NeedPhysicalAddresses = 1;
  init.TaggedQueuing = 1;
  init.AutoRequestSense = 1;
  init.MultipleRequestPerLu = 1;
  init.FeatureSupport = 0x22;
  init.SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
  init.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;
  return StorPortInitialize(driverObject, registryPath, &init, nullptr);
}

// ---- registers ----

void WriteRegister(Ovx3AdapterExtension* adapter, PULONG reg, uint32_t value) {
  StorPortWriteRegisterUlong(adapter, reg, value);
  // A full fence behind the register write keeps later loads and stores from moving ahead of it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void WriteRegister16(Ovx3AdapterExtension* adapter, PUSHORT reg, uint16_t value) {
  StorPortWriteRegisterUshort(adapter, reg, value);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Queue IDs start at 1 and the registers lie 8 apart: queue 1 uses the base offset itself, queue 3
// the one 16 further on. ID 0 would wrap the unsigned subtraction, so it must not be passed.
PULONG OperationalRequestPIRegister(Ovx3AdapterExtension* adapter, uint16_t queueId) {
  return reinterpret_cast<PULONG>(adapter->RegisterBase + kRegOperationalRequestQueuePI + 8u * (queueId - 1u));
}

PULONG OperationalReplyCIRegister(Ovx3AdapterExtension* adapter, uint16_t queueId) {
  return reinterpret_cast<PULONG>(adapter->RegisterBase + kRegOperationalReplyQueueCI + 8u * (queueId - 1u));
}

// Busy-waits without yielding the processor. A tick is 100 stalls of 1000 microseconds, or 100 ms,
// so 5 ticks take half a second.
void StallTicks(uint32_t ticks) {
  for (uint32_t t = 0; t < ticks; ++t)
    for (int i = 0; i < 100; ++i) StorPortStallExecution(1000);
}

// ---- adapter locks ----

// With no vector placed the non-interrupt paths still have to exclude the one interrupt: they take
// message 0's lock, or the interrupt lock when the adapter runs on a line interrupt.
static uint32_t LockedMessages(Ovx3AdapterExtension* adapter) {
  return adapter->PerRequestVector ? adapter->PlacedVectors : 0;
}

// Nesting is counted in ctx, and only the outermost call takes a lock. Callees must therefore get
// the caller's ctx: a fresh one would start at 0 and wait for a lock its own caller holds. While
// dumping, neither this nor the release touches locks or count.
void AcquireAdapterLocks(Ovx3AdapterExtension* adapter, uint16_t, CallerContext* ctx) {
  if (adapter->CrashDump) return;
  if (++ctx->LockNesting != 1) return;
  // Interrupt callers exclude one another through this flag alone. Other callers never touch it,
  // so exclusion between the two kinds rests on the message or interrupt locks taken below.
  if (ctx->Kind == kCallerInterrupt) {
    while (InterlockedCompareExchange(&adapter->InterruptPathSpin, 1, 0) != 0) {
    }
    return;
  }
  uint32_t messages = LockedMessages(adapter);
  if (messages == 0) {
    if (adapter->MsiAvailable) {
      ULONG old = 0;
      StorPortAcquireMSISpinLock(adapter, 0, &old);
      // Written to the shared field only once the lock is held, so a caller still waiting cannot
      // overwrite the holder's saved IRQL.
      adapter->LineLockIrql = old;
    } else {
      StorPortAcquireSpinLock(adapter, InterruptLock, nullptr, &adapter->LineLock);
    }
    return;
  }
  // Taken in ascending order by every caller, so that no two of them can each hold a lock the
  // other waits for.
  for (uint32_t m = 0; m < messages; ++m) {
    ULONG old = 0;
    StorPortAcquireMSISpinLock(adapter, m, &old);
    adapter->SavedMsiIrqls[m] = old;
  }
}

void ReleaseAdapterLocks(Ovx3AdapterExtension* adapter, uint16_t, CallerContext* ctx) {
  if (adapter->CrashDump) return;
  // A release without a matching acquire is traced and dropped; decrementing would wrap the count
  // or leave it wrong for the next acquire.
  if (ctx->LockNesting == 0) {
    TracePoint(adapter, 525, nullptr, 0, ctx);
    return;
  }
  if (--ctx->LockNesting != 0) return;
  if (ctx->Kind == kCallerInterrupt) {
    if (InterlockedCompareExchange(&adapter->InterruptPathSpin, 0, 1) != 1) TracePoint(adapter, 525, nullptr, 0, ctx);
    return;
  }
  // The choice made by the acquire is worked out again here, so the vector and MSI fields must not
  // change while the locks are held.
  uint32_t messages = LockedMessages(adapter);
  if (messages == 0) {
    if (adapter->MsiAvailable)
      StorPortReleaseMSISpinLock(adapter, 0, adapter->LineLockIrql);
    else
      StorPortReleaseSpinLock(adapter, &adapter->LineLock);
    return;
  }
  // Reverse order of the acquire: with 3 messages, 2, 1, then 0. Message 0 saved the IRQL from
  // before the first lock, so it has to be restored last.
  for (uint32_t m = messages; m-- > 0;) StorPortReleaseMSISpinLock(adapter, m, adapter->SavedMsiIrqls[m]);
}

// ---- adapter control ----

SCSI_ADAPTER_CONTROL_STATUS HwAdapterControl(PVOID deviceExtension, SCSI_ADAPTER_CONTROL_TYPE controlType,
                                             PVOID parameters) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerAdapterControl, 0};
  switch (controlType) {
    case ScsiQuerySupportedControlTypes: {
      auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
      const SCSI_ADAPTER_CONTROL_TYPE supported[] = {ScsiQuerySupportedControlTypes, ScsiStopAdapter,
                                                      ScsiRestartAdapter, ScsiAdapterSerialNumber};
      // The caller sizes the list; types at or beyond MaxControlType have no element and are
      // skipped.
      for (SCSI_ADAPTER_CONTROL_TYPE t : supported)
        if (static_cast<ULONG>(t) < list->MaxControlType) list->SupportedTypeList[t] = TRUE;
      break;
    }
    case ScsiStopAdapter:
      if (adapter->AdapterKilled || adapter->ShutdownState != 0) break;
      // Only the first stop request starts the shutdown machine. Later ones end here until a
      // restart clears StopRequested.
      if (InterlockedCompareExchange(&adapter->StopRequested, 1, 0) != 0) break;
      adapter->ResetReason = 6;
      adapter->ShutdownState = 0;
      AdapterShutdownFsm(adapter, 0, &ctx);
      break;
    case ScsiRestartAdapter: {
      if (adapter->AdapterStarted) break;
      // Makes the locks count as already held: an acquire with this ctx goes from 1 to 2 and takes
      // nothing, and its release returns to 1.
      ctx.LockNesting = 1;
      // The outcome only selects the reset reason and AdapterStarted; the reset below is started
      // either way.
      if (PrepareIocForStart(adapter, 0, &ctx)) {
        adapter->AdapterStarted = 1;
        adapter->ResetReason = 7;
      } else {
        adapter->ResetReason = 8;
      }
      adapter->ResetState = 1;
      adapter->StopRequested = 0;
      adapter->InterruptsQuiesced = 0;
      adapter->AdapterKilled = 0;
      adapter->ShutdownState = 0;
      adapter->ResetActive = 1;
      InitAdapterTimers(adapter, 0, &ctx);  // a power-down let them go
      StartAdapterReset(adapter, kHostDiagSoftReset, 0, &ctx);
      break;
    }
    case ScsiAdapterSerialNumber: {
      // The board tracer number, widened into the serial-number field and zero terminated.
      auto* serial = static_cast<PSTOR_ADAPTER_SERIAL_NUMBER>(parameters);
      memset(serial->SerialNumber, 0, sizeof serial->SerialNumber);
      serial->Version = 1;
      serial->Size = 268;
      // Copies at most 32 characters and stops at a zero, so a tracer that fills the whole field
      // needs no terminator of its own.
      for (size_t i = 0; i < 32 && adapter->BoardTracer[i]; ++i)
        serial->SerialNumber[i] = static_cast<uint8_t>(adapter->BoardTracer[i]);
      break;
    }
    default:
      break;
  }
  return ScsiAdapterControlSuccess;
}

// ---- unit control ----

SCSI_UNIT_CONTROL_STATUS HwUnitControl(PVOID deviceExtension, SCSI_UNIT_CONTROL_TYPE controlType, PVOID parameters) {
  auto* adapter = static_cast<Ovx3AdapterExtension*>(deviceExtension);
  CallerContext ctx = {kCallerUnitControl, 0};
  switch (controlType) {
    case ScsiQuerySupportedUnitControlTypes: {
      auto* list = static_cast<PSCSI_SUPPORTED_UNIT_CONTROL_TYPE_LIST>(parameters);
      if (list->MaxControlType > ScsiQuerySupportedUnitControlTypes)
        list->SupportedTypeList[ScsiQuerySupportedUnitControlTypes] = TRUE;
      if (list->MaxControlType > ScsiUnitQueryBusType) list->SupportedTypeList[ScsiUnitQueryBusType] = TRUE;
      return ScsiUnitControlSuccess;
    }
    case ScsiUnitQueryBusType: {
      auto* query = static_cast<PSTOR_UNIT_CONTROL_QUERY_BUS_TYPE>(parameters);
      if (!query || !query->Address || query->Address->Type != STOR_ADDRESS_TYPE_BTL8)
        return ScsiUnitControlUnsuccessful;
      auto* btl = reinterpret_cast<PSTOR_ADDR_BTL8>(query->Address);
      // Device table index with 128 targets to a path: path 1, target 5 gives 133. It is checked
      // against the table before use.
      uint32_t index = btl->Path * 128u + btl->Target;
      if (!adapter->Devices || index >= adapter->MaxDevices) return ScsiUnitControlUnsuccessful;
      if (adapter->Devices[index].Form == kFormVirtualDisk) {
        query->BusType = BusTypeRAID;
      } else {
        // Every form other than a virtual disk is reported as SAS, and the trace records which
        // index was asked for.
        query->BusType = BusTypeSas;
        TracePoint(adapter, 268, &index, sizeof index, &ctx);
      }
      return ScsiUnitControlSuccess;
    }
    default:
      return ScsiUnitControlUnsuccessful;
  }
}

}  // namespace ovx3
