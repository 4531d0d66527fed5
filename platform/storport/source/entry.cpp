// The two variadic entries of the port: StorPortNotification by notification type and
// StorPortExtendedFunction by function number. Each decodes its arguments and calls the named
// routine that does the work.
#include <cstdarg>

#include "internal.h"

using namespace storport;

extern "C" {

// Decodes one notification and runs it under the platform lock, which is a scoped object held
// until return, so the named routines called below run inside it. Variadic arguments carry no type
// information, so each case must read exactly the types the caller passed, in the same order. An
// extension that resolves to no adapter returns before va_start, so that path owes no va_end.
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortNotification");
  if (!a) return;
  va_list ap;
  va_start(ap, HwDeviceExtension);
  switch (NotificationType) {
    case RequestComplete:
    case RequestCompleteOnProcessor: {
      void* srb = va_arg(ap, void*);
      // Both completion types carry just the request block. The last argument is true for
      // RequestCompleteOnProcessor and false for RequestComplete, and it is the one thing that
      // tells them apart from here on.
      CompleteRequest(a, srb, "StorPortNotification(RequestComplete)", NotificationType == RequestCompleteOnProcessor);
      break;
    }
    case NextRequest: ++a->next_requests; break;
    // The three address arguments are read and dropped, so a per-unit request raises the same
    // counter as NextRequest and the unit it names is not kept.
    case NextLuRequest:
      (void)va_arg(ap, int);
      (void)va_arg(ap, int);
      (void)va_arg(ap, int);
      ++a->next_requests;
      break;
    case ResetDetected: ++a->resets_detected; break;
    case RequestTimerCall: {
      PHW_TIMER routine = va_arg(ap, PHW_TIMER);
      ULONG us = va_arg(ap, ULONG);
      StorPortRequestTimerCall(HwDeviceExtension, routine, us);
      break;
    }
    case BusChangeDetected: {
      // A one-byte argument is promoted to int when passed through the ellipsis, so it has to be
      // read as int and narrowed back: path 2 arrives as int 2 and becomes byte 2 again. Reading
      // it as uint8_t would be undefined behaviour.
      uint8_t path = static_cast<uint8_t>(va_arg(ap, int));
      ++a->bus_changes;
      a->port->NotifyBusChange(a->handle, path);
      break;
    }
    // Just the count goes up here; the event's contents are not stored. Arguments left unread do
    // no harm, because va_end does not require the list to be used up.
    case WMIEvent:
      (void)va_arg(ap, void*);
      ++a->wmi_events;
      break;
    // Accepted with no effect. The empty case is needed, since without it this type would reach
    // the default branch and be reported as unknown.
    case WMIReregister: break;
    case QueryTickCount: {
      PLARGE_INTEGER tick = va_arg(ap, PLARGE_INTEGER);
      StorPortQueryTickCount(HwDeviceExtension, tick);
      break;
    }
    case EnablePassiveInitialization: {
      PHW_PASSIVE_INITIALIZE_ROUTINE routine = va_arg(ap, PHW_PASSIVE_INITIALIZE_ROUTINE);
      PBOOLEAN enabled = va_arg(ap, PBOOLEAN);
      BOOLEAN ok = StorPortEnablePassiveInitialization(HwDeviceExtension, routine);
      // The function returns nothing, so the result travels through the caller's pointer. With a
      // null pointer the routine has still been called and its result is dropped.
      if (enabled) *enabled = ok;
      break;
    }
    case InitializeDpc:
    case InitializeThreadedDpc: {
      PSTOR_DPC dpc = va_arg(ap, PSTOR_DPC);
      PHW_DPC_ROUTINE routine = va_arg(ap, PHW_DPC_ROUTINE);
      StorPortInitializeDpc(HwDeviceExtension, dpc, routine);
      break;
    }
    case IssueDpc: {
      PSTOR_DPC dpc = va_arg(ap, PSTOR_DPC);
      PVOID a1 = va_arg(ap, PVOID);
      PVOID a2 = va_arg(ap, PVOID);
      PBOOLEAN queued = va_arg(ap, PBOOLEAN);
      BOOLEAN ok = StorPortIssueDpc(HwDeviceExtension, dpc, a1, a2);
      // The same convention as for passive initialization: a null pointer means the caller does
      // not want to know whether the DPC was queued.
      if (queued) *queued = ok;
      break;
    }
    case AcquireSpinLock: {
      // The lock kind is read as int and cast back to its enum. The context is passed on
      // untouched, and the lock handle comes last; releasing takes that handle alone, without the
      // kind or the context.
      STOR_SPINLOCK lock = static_cast<STOR_SPINLOCK>(va_arg(ap, int));
      PVOID context = va_arg(ap, PVOID);
      PSTOR_LOCK_HANDLE handle = va_arg(ap, PSTOR_LOCK_HANDLE);
      StorPortAcquireSpinLock(HwDeviceExtension, lock, context, handle);
      break;
    }
    case ReleaseSpinLock: {
      PSTOR_LOCK_HANDLE handle = va_arg(ap, PSTOR_LOCK_HANDLE);
      StorPortReleaseSpinLock(HwDeviceExtension, handle);
      break;
    }
    default:
      kern::Fail("StorPortNotification: unknown notification type 0x%X from %s", (unsigned)NotificationType,
                 a->name.c_str());
      break;
  }
  // Cases leave with break, not return, so that this va_end pairs with the va_start above. A new
  // case must do the same.
  va_end(ap);
}

// Works like StorPortNotification but returns a status and does no adapter lookup of its own: the
// extension goes unchecked to the named routine, whose status is handed back as it is.
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, ...) {
  kern::PlatformLock platform;
  va_list ap;
  va_start(ap, HwDeviceExtension);
  ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
  PVOID e = HwDeviceExtension;
  switch (FunctionCode) {
    case ExtFunctionAllocatePool: {
      // Arguments are read into locals first because C++ does not fix the order in which call
      // arguments are evaluated. With two va_arg reads inside one call, bytes and tag, both ULONG,
      // could silently swap. Cases with a single argument can read it inline.
      ULONG bytes = va_arg(ap, ULONG);
      ULONG tag = va_arg(ap, ULONG);
      PVOID* out = va_arg(ap, PVOID*);
      status = StorPortAllocatePool(e, bytes, tag, out);
      break;
    }
    case ExtFunctionFreePool: status = StorPortFreePool(e, va_arg(ap, PVOID)); break;
    case ExtFunctionGetSystemAddress: {
      PSCSI_REQUEST_BLOCK srb = va_arg(ap, PSCSI_REQUEST_BLOCK);
      PVOID* out = va_arg(ap, PVOID*);
      status = StorPortGetSystemAddress(e, srb, out);
      break;
    }
    case ExtFunctionAcquireMSISpinLock: {
      ULONG id = va_arg(ap, ULONG);
      PULONG old = va_arg(ap, PULONG);
      status = StorPortAcquireMSISpinLock(e, id, old);
      break;
    }
    case ExtFunctionReleaseMSISpinLock: {
      ULONG id = va_arg(ap, ULONG);
      // Taken by value here, while the acquire case takes a pointer for it.
      ULONG old = va_arg(ap, ULONG);
      status = StorPortReleaseMSISpinLock(e, id, old);
      break;
    }
    case ExtFunctionGetMessageInterruptInformation: {
      ULONG id = va_arg(ap, ULONG);
      PMESSAGE_INTERRUPT_INFORMATION info = va_arg(ap, PMESSAGE_INTERRUPT_INFORMATION);
      status = StorPortGetMSIInfo(e, id, info);
      break;
    }
    case ExtFunctionInitializePerformanceOptimizations: {
      BOOLEAN query = static_cast<BOOLEAN>(va_arg(ap, int));
      PPERF_CONFIGURATION_DATA data = va_arg(ap, PPERF_CONFIGURATION_DATA);
      status = StorPortInitializePerfOpts(e, query, data);
      break;
    }
    case ExtFunctionGetStartIoPerformanceParameters: {
      PSCSI_REQUEST_BLOCK srb = va_arg(ap, PSCSI_REQUEST_BLOCK);
      PSTARTIO_PERFORMANCE_PARAMETERS p = va_arg(ap, PSTARTIO_PERFORMANCE_PARAMETERS);
      status = StorPortGetStartIoPerfParams(e, srb, p);
      break;
    }
    case ExtFunctionLogSystemEvent: {
      PSTOR_LOG_EVENT_DETAILS details = va_arg(ap, PSTOR_LOG_EVENT_DETAILS);
      PULONG max = va_arg(ap, PULONG);
      status = StorPortLogSystemEvent(e, details, max);
      break;
    }
    case ExtFunctionGetCurrentProcessorNumber:
      status = StorPortGetCurrentProcessorNumber(e, va_arg(ap, PPROCESSOR_NUMBER));
      break;
    case ExtFunctionGetActiveGroupCount: status = StorPortGetActiveGroupCount(e, va_arg(ap, PUSHORT)); break;
    case ExtFunctionGetGroupAffinity: {
      // USHORT is promoted to int in a variadic call, hence the read as int and the cast.
      USHORT group = static_cast<USHORT>(va_arg(ap, int));
      PKAFFINITY mask = va_arg(ap, PKAFFINITY);
      status = StorPortGetGroupAffinity(e, group, mask);
      break;
    }
    case ExtFunctionGetActiveNodeCount: status = StorPortGetActiveNodeCount(e, va_arg(ap, PULONG)); break;
    case ExtFunctionGetNodeAffinity: {
      ULONG node = va_arg(ap, ULONG);
      PGROUP_AFFINITY affinity = va_arg(ap, PGROUP_AFFINITY);
      status = StorPortGetNodeAffinity(e, node, affinity);
      break;
    }
    case ExtFunctionGetHighestNodeNumber: status = StorPortGetHighestNodeNumber(e, va_arg(ap, PULONG)); break;
    case ExtFunctionGetLogicalProcessorRelationship: {
      PPROCESSOR_NUMBER number = va_arg(ap, PPROCESSOR_NUMBER);
      auto type = static_cast<LOGICAL_PROCESSOR_RELATIONSHIP>(va_arg(ap, int));
      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer = va_arg(ap, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX);
      PULONG length = va_arg(ap, PULONG);
      status = StorPortGetLogicalProcessorRelationship(e, number, type, buffer, length);
      break;
    }
    case ExtFunctionAllocateContiguousMemorySpecifyCacheNode: {
      SIZE_T bytes = va_arg(ap, SIZE_T);
      // Three structures of the same type in a row: lowest, highest, boundary. The compiler cannot
      // notice a mix-up, so this order is the contract with callers.
      PHYSICAL_ADDRESS lowest = va_arg(ap, PHYSICAL_ADDRESS);
      PHYSICAL_ADDRESS highest = va_arg(ap, PHYSICAL_ADDRESS);
      PHYSICAL_ADDRESS boundary = va_arg(ap, PHYSICAL_ADDRESS);
      auto cache = static_cast<MEMORY_CACHING_TYPE>(va_arg(ap, int));
      NODE_REQUIREMENT node = va_arg(ap, NODE_REQUIREMENT);
      PVOID* out = va_arg(ap, PVOID*);
      status = StorPortAllocateContiguousMemorySpecifyCacheNode(e, bytes, lowest, highest, boundary, cache, node, out);
      break;
    }
    case ExtFunctionFreeContiguousMemorySpecifyCache: {
      PVOID base = va_arg(ap, PVOID);
      SIZE_T bytes = va_arg(ap, SIZE_T);
      auto cache = static_cast<MEMORY_CACHING_TYPE>(va_arg(ap, int));
      status = StorPortFreeContiguousMemorySpecifyCache(e, base, bytes, cache);
      break;
    }
    case ExtFunctionInitializeWorkItem: status = StorPortInitializeWorkItem(e, va_arg(ap, PVOID*)); break;
    case ExtFunctionQueueWorkItem: {
      // The callback comes before the item here, whereas the timer request below takes its handle
      // first. Item and context are both plain pointers, so swapping them would still compile.
      PHW_WORKITEM callback = va_arg(ap, PHW_WORKITEM);
      PVOID item = va_arg(ap, PVOID);
      PVOID context = va_arg(ap, PVOID);
      status = StorPortQueueWorkItem(e, callback, item, context);
      break;
    }
    case ExtFunctionFreeWorkItem: status = StorPortFreeWorkItem(e, va_arg(ap, PVOID)); break;
    case ExtFunctionInitializeTimer: status = StorPortInitializeTimer(e, va_arg(ap, PVOID*)); break;
    case ExtFunctionRequestTimer: {
      PVOID handle = va_arg(ap, PVOID);
      PHW_TIMER_EX callback = va_arg(ap, PHW_TIMER_EX);
      PVOID context = va_arg(ap, PVOID);
      // Both times are read as 64-bit values, so callers must pass that width. A bare literal 0
      // for the tolerance would be an int and would not match this read.
      ULONGLONG value = va_arg(ap, ULONGLONG);
      ULONGLONG tolerance = va_arg(ap, ULONGLONG);
      status = StorPortRequestTimer(e, handle, callback, context, value, tolerance);
      break;
    }
    case ExtFunctionFreeTimer: status = StorPortFreeTimer(e, va_arg(ap, PVOID)); break;
    // Takes no further arguments, so nothing is read from the list.
    case ExtFunctionThreadedDpcSupported: status = StorPortThreadedDpcSupported(e); break;
    case ExtFunctionGetDpcWatchdogInformation:
      status = StorPortGetDpcWatchdogInformation(e, va_arg(ap, PSTOR_DPC_WATCHDOG_INFORMATION));
      break;
    case ExtFunctionMaskMsixInterrupt: {
      ULONG id = va_arg(ap, ULONG);
      BOOLEAN mask = static_cast<BOOLEAN>(va_arg(ap, int));
      // One function code serves both directions: id 3 with mask 1 masks message 3, and id 3 with
      // mask 0 unmasks it.
      status = mask ? StorPortMaskMsixInterrupt(e, id) : StorPortUnMaskMsixInterrupt(e, id);
      break;
    }
    case ExtFunctionEtwLogError: {
      PSTOR_ADDRESS address = va_arg(ap, PSTOR_ADDRESS);
      ULONG code = va_arg(ap, ULONG);
      PCSTR message = va_arg(ap, PCSTR);
      PVOID data = va_arg(ap, PVOID);
      ULONG length = va_arg(ap, ULONG);
      status = StorPortEtwLogError(e, address, code, message, data, length);
      break;
    }
    case ExtFunctionSetTargetProcessorDpc: {
      PSTOR_DPC dpc = va_arg(ap, PSTOR_DPC);
      PPROCESSOR_NUMBER number = va_arg(ap, PPROCESSOR_NUMBER);
      status = StorPortSetTargetProcessorDpc(e, dpc, number);
      break;
    }
    default: break;  // not offered: STOR_STATUS_NOT_IMPLEMENTED
  }
  va_end(ap);
  return status;
}


}  // extern "C"
