// PLACEHOLDER: the port driver proper replaces these; every routine fails loudly until then.
#include "kernel/loop.h"
#include "storport/storport.h"

extern "C" {

// Stands in for the port's whole interface so that programs calling it can link. The C services
// that miniports call and the Adapter and Port actions report their own name through kern::Fail,
// and a return after it gives a defined value should control come back. The plain Adapter and Port
// queries stay silent and answer as an idle port without adapters, from constants or from the
// empty file-level objects near the end. No service reads its arguments or writes through an
// output pointer. These definitions must not be linked beside another set of the same names, or
// the symbols clash.
ULONG StorPortInitialize(PVOID, PVOID, PHW_INITIALIZATION_DATA, PVOID) {
  kern::Fail("StorPortInitialize: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

// The arguments after the device extension depend on the notification type, so nothing here starts
// reading them. A completion passed this way ends in the message too, and its request block stays
// as it was.
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE, PVOID, ...) {
  kern::Fail("StorPortNotification: not built yet");
}

// The function code is not examined, so each code gives the same message, which names this entry
// point and not the service that was asked for.
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE, PVOID, ...) {
  kern::Fail("StorPortExtendedFunction: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

// From here to StorPortSetDeviceQueueDepth the answer is 0, which is FALSE in a BOOLEAN: the
// pause, busy or depth change did not take effect. No state is kept, so a resume or ready call has
// nothing to undo.
BOOLEAN StorPortPause(PVOID, ULONG) {
  kern::Fail("StorPortPause: not built yet");
  return 0;
}

BOOLEAN StorPortResume(PVOID) {
  kern::Fail("StorPortResume: not built yet");
  return 0;
}

BOOLEAN StorPortPauseDevice(PVOID, UCHAR, UCHAR, UCHAR, ULONG) {
  kern::Fail("StorPortPauseDevice: not built yet");
  return 0;
}

BOOLEAN StorPortResumeDevice(PVOID, UCHAR, UCHAR, UCHAR) {
  kern::Fail("StorPortResumeDevice: not built yet");
  return 0;
}

BOOLEAN StorPortBusy(PVOID, ULONG) {
  kern::Fail("StorPortBusy: not built yet");
  return 0;
}

BOOLEAN StorPortReady(PVOID) {
  kern::Fail("StorPortReady: not built yet");
  return 0;
}

BOOLEAN StorPortDeviceBusy(PVOID, UCHAR, UCHAR, UCHAR, ULONG) {
  kern::Fail("StorPortDeviceBusy: not built yet");
  return 0;
}

BOOLEAN StorPortDeviceReady(PVOID, UCHAR, UCHAR, UCHAR) {
  kern::Fail("StorPortDeviceReady: not built yet");
  return 0;
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID, UCHAR, UCHAR, UCHAR, ULONG) {
  kern::Fail("StorPortSetDeviceQueueDepth: not built yet");
  return 0;
}

// Null tells the caller there is no logical unit extension for this address; the path, target and
// LUN are not checked first.
PVOID StorPortGetLogicalUnit(PVOID, UCHAR, UCHAR, UCHAR) {
  kern::Fail("StorPortGetLogicalUnit: not built yet");
  return nullptr;
}

// No window is mapped, and the null result must not be used as a register base.
// StorPortFreeDeviceBase therefore has no mapping to take down.
PVOID StorPortGetDeviceBase(PVOID, INTERFACE_TYPE, ULONG, STOR_PHYSICAL_ADDRESS, ULONG, BOOLEAN) {
  kern::Fail("StorPortGetDeviceBase: not built yet");
  return nullptr;
}

VOID StorPortFreeDeviceBase(PVOID, PVOID) {
  kern::Fail("StorPortFreeDeviceBase: not built yet");
}

// The result is a byte count, so 0 says nothing was read. The caller's buffer keeps its former
// content and must not be parsed as configuration data.
ULONG StorPortGetBusData(PVOID, ULONG, ULONG, ULONG, PVOID, ULONG) {
  kern::Fail("StorPortGetBusData: not built yet");
  return 0;
}

ULONG StorPortSetBusDataByOffset(PVOID, ULONG, ULONG, ULONG, PVOID, ULONG, ULONG) {
  kern::Fail("StorPortSetBusDataByOffset: not built yet");
  return 0;
}

UCHAR StorPortReadRegisterUchar(PVOID, PUCHAR) {
  kern::Fail("StorPortReadRegisterUchar: not built yet");
  return 0;
}

USHORT StorPortReadRegisterUshort(PVOID, PUSHORT) {
  kern::Fail("StorPortReadRegisterUshort: not built yet");
  return 0;
}

ULONG StorPortReadRegisterUlong(PVOID, PULONG) {
  kern::Fail("StorPortReadRegisterUlong: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG64 StorPortReadRegisterUlong64(PVOID, PULONG64) {
  kern::Fail("StorPortReadRegisterUlong64: not built yet");
  return 0;
}

// The register is not touched. The write services return nothing, so the call to kern::Fail is the
// only sign that the value did not reach the device.
VOID StorPortWriteRegisterUchar(PVOID, PUCHAR, UCHAR) {
  kern::Fail("StorPortWriteRegisterUchar: not built yet");
}

VOID StorPortWriteRegisterUshort(PVOID, PUSHORT, USHORT) {
  kern::Fail("StorPortWriteRegisterUshort: not built yet");
}

VOID StorPortWriteRegisterUlong(PVOID, PULONG, ULONG) {
  kern::Fail("StorPortWriteRegisterUlong: not built yet");
}

VOID StorPortWriteRegisterUlong64(PVOID, PULONG64, ULONG64) {
  kern::Fail("StorPortWriteRegisterUlong64: not built yet");
}

// The buffer reads leave the destination unfilled and have no result to say so; a caller that went
// on would work with whatever the buffer held before.
VOID StorPortReadRegisterBufferUchar(PVOID, PUCHAR, PUCHAR, ULONG) {
  kern::Fail("StorPortReadRegisterBufferUchar: not built yet");
}

VOID StorPortReadRegisterBufferUshort(PVOID, PUSHORT, PUSHORT, ULONG) {
  kern::Fail("StorPortReadRegisterBufferUshort: not built yet");
}

VOID StorPortReadRegisterBufferUlong(PVOID, PULONG, PULONG, ULONG) {
  kern::Fail("StorPortReadRegisterBufferUlong: not built yet");
}

VOID StorPortWriteRegisterBufferUchar(PVOID, PUCHAR, PUCHAR, ULONG) {
  kern::Fail("StorPortWriteRegisterBufferUchar: not built yet");
}

VOID StorPortWriteRegisterBufferUshort(PVOID, PUSHORT, PUSHORT, ULONG) {
  kern::Fail("StorPortWriteRegisterBufferUshort: not built yet");
}

VOID StorPortWriteRegisterBufferUlong(PVOID, PULONG, PULONG, ULONG) {
  kern::Fail("StorPortWriteRegisterBufferUlong: not built yet");
}

UCHAR StorPortReadPortUchar(PVOID, PUCHAR) {
  kern::Fail("StorPortReadPortUchar: not built yet");
  return 0;
}

USHORT StorPortReadPortUshort(PVOID, PUSHORT) {
  kern::Fail("StorPortReadPortUshort: not built yet");
  return 0;
}

ULONG StorPortReadPortUlong(PVOID, PULONG) {
  kern::Fail("StorPortReadPortUlong: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

VOID StorPortWritePortUchar(PVOID, PUCHAR, UCHAR) {
  kern::Fail("StorPortWritePortUchar: not built yet");
}

VOID StorPortWritePortUshort(PVOID, PUSHORT, USHORT) {
  kern::Fail("StorPortWritePortUshort: not built yet");
}

VOID StorPortWritePortUlong(PVOID, PULONG, ULONG) {
  kern::Fail("StorPortWritePortUlong: not built yet");
}

// Null means no uncached memory was obtained. The configuration block passed in is left unchanged.
PVOID StorPortGetUncachedExtension(PVOID, PPORT_CONFIGURATION_INFORMATION, ULONG) {
  kern::Fail("StorPortGetUncachedExtension: not built yet");
  return nullptr;
}

// The address is a union returned by value, so a local is filled through QuadPart to give all 64
// bits a defined value. The length output is not written, so the caller has no valid run length to
// go with address 0.
STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID, PSCSI_REQUEST_BLOCK, PVOID, PULONG) {
  kern::Fail("StorPortGetPhysicalAddress: not built yet");
  STOR_PHYSICAL_ADDRESS none; none.QuadPart = 0; return none;
}

PVOID StorPortGetVirtualAddress(PVOID, STOR_PHYSICAL_ADDRESS) {
  kern::Fail("StorPortGetVirtualAddress: not built yet");
  return nullptr;
}

// Null stands for no list. The request block is not consulted, so this holds even for a request
// that carries data.
PSTOR_SCATTER_GATHER_LIST StorPortGetScatterGatherList(PVOID, PSCSI_REQUEST_BLOCK) {
  kern::Fail("StorPortGetScatterGatherList: not built yet");
  return nullptr;
}

ULONG StorPortGetSystemAddress(PVOID, PSCSI_REQUEST_BLOCK, PVOID*) {
  kern::Fail("StorPortGetSystemAddress: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

// The block pointer is not set to null on this path. A caller has to test the status before it
// looks at the pointer, as with the other services here that answer through an output pointer.
ULONG StorPortAllocatePool(PVOID, ULONG, ULONG, PVOID*) {
  kern::Fail("StorPortAllocatePool: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortFreePool(PVOID, PVOID) {
  kern::Fail("StorPortFreePool: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(PVOID, SIZE_T, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, MEMORY_CACHING_TYPE, NODE_REQUIREMENT, PVOID*) {
  kern::Fail("StorPortAllocateContiguousMemorySpecifyCacheNode: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID, PVOID, SIZE_T, MEMORY_CACHING_TYPE) {
  kern::Fail("StorPortFreeContiguousMemorySpecifyCache: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

VOID StorPortMoveMemory(PVOID, PVOID, ULONG) {
  kern::Fail("StorPortMoveMemory: not built yet");
}

// The list head is not detached: entries already on the list stay there, and the output entry
// pointer is not written.
ULONG StorPortInterlockedFlushSList(PVOID, PSLIST_HEADER, PSLIST_ENTRY*) {
  kern::Fail("StorPortInterlockedFlushSList: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortQueryDepthSList(PVOID, PSLIST_HEADER, PUSHORT) {
  kern::Fail("StorPortQueryDepthSList: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

// No time passes here, so a loop that polls a register and counts its stalls would run through its
// count without waiting.
VOID StorPortStallExecution(ULONG) {
  kern::Fail("StorPortStallExecution: not built yet");
}

// With no status to return and the output left unset, a caller that continued would read an
// uninitialised time from its own variable.
VOID StorPortQuerySystemTime(PLARGE_INTEGER) {
  kern::Fail("StorPortQuerySystemTime: not built yet");
}

VOID StorPortQueryTickCount(PVOID, PLARGE_INTEGER) {
  kern::Fail("StorPortQueryTickCount: not built yet");
}

ULONG StorPortQueryTimerMinInterval(PVOID, PULONG) {
  kern::Fail("StorPortQueryTimerMinInterval: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

VOID StorPortInitializeDpc(PVOID, PSTOR_DPC, PHW_DPC_ROUTINE) {
  kern::Fail("StorPortInitializeDpc: not built yet");
}

// 0 is FALSE, meaning the DPC was not queued; the routine will not run and the two context
// arguments are dropped.
BOOLEAN StorPortIssueDpc(PVOID, PSTOR_DPC, PVOID, PVOID) {
  kern::Fail("StorPortIssueDpc: not built yet");
  return 0;
}

ULONG StorPortSetTargetProcessorDpc(PVOID, PSTOR_DPC, PPROCESSOR_NUMBER) {
  kern::Fail("StorPortSetTargetProcessorDpc: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortThreadedDpcSupported(PVOID) {
  kern::Fail("StorPortThreadedDpcSupported: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

// The lock is not taken and the lock handle is not filled in. Code after this call has no
// exclusion, and the handle holds nothing that a release could use.
VOID StorPortAcquireSpinLock(PVOID, STOR_SPINLOCK, PVOID, PSTOR_LOCK_HANDLE) {
  kern::Fail("StorPortAcquireSpinLock: not built yet");
}

VOID StorPortReleaseSpinLock(PVOID, PSTOR_LOCK_HANDLE) {
  kern::Fail("StorPortReleaseSpinLock: not built yet");
}

ULONG StorPortAcquireMSISpinLock(PVOID, ULONG, PULONG) {
  kern::Fail("StorPortAcquireMSISpinLock: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortReleaseMSISpinLock(PVOID, ULONG, ULONG) {
  kern::Fail("StorPortReleaseMSISpinLock: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

BOOLEAN StorPortEnablePassiveInitialization(PVOID, PHW_PASSIVE_INITIALIZE_ROUTINE) {
  kern::Fail("StorPortEnablePassiveInitialization: not built yet");
  return 0;
}

VOID StorPortRequestTimerCall(PVOID, PHW_TIMER, ULONG) {
  kern::Fail("StorPortRequestTimerCall: not built yet");
}

// No timer handle is written, so the caller has none to pass to StorPortRequestTimer or
// StorPortFreeTimer. Work items follow the same pattern below.
ULONG StorPortInitializeTimer(PVOID, PVOID*) {
  kern::Fail("StorPortInitializeTimer: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortRequestTimer(PVOID, PVOID, PHW_TIMER_EX, PVOID, ULONGLONG, ULONGLONG) {
  kern::Fail("StorPortRequestTimer: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortFreeTimer(PVOID, PVOID) {
  kern::Fail("StorPortFreeTimer: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortInitializeWorkItem(PVOID, PVOID*) {
  kern::Fail("StorPortInitializeWorkItem: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortQueueWorkItem(PVOID, PHW_WORKITEM, PVOID, PVOID) {
  kern::Fail("StorPortQueueWorkItem: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortFreeWorkItem(PVOID, PVOID) {
  kern::Fail("StorPortFreeWorkItem: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetMSIInfo(PVOID, ULONG, PMESSAGE_INTERRUPT_INFORMATION) {
  kern::Fail("StorPortGetMSIInfo: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortInitializePerfOpts(PVOID, BOOLEAN, PPERF_CONFIGURATION_DATA) {
  kern::Fail("StorPortInitializePerfOpts: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetStartIoPerfParams(PVOID, PSCSI_REQUEST_BLOCK, PSTARTIO_PERFORMANCE_PARAMETERS) {
  kern::Fail("StorPortGetStartIoPerfParams: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortMaskMsixInterrupt(PVOID, ULONG) {
  kern::Fail("StorPortMaskMsixInterrupt: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortUnMaskMsixInterrupt(PVOID, ULONG) {
  kern::Fail("StorPortUnMaskMsixInterrupt: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetDpcWatchdogInformation(PVOID, PSTOR_DPC_WATCHDOG_INFORMATION) {
  kern::Fail("StorPortGetDpcWatchdogInformation: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetCurrentProcessorNumber(PVOID, PPROCESSOR_NUMBER) {
  kern::Fail("StorPortGetCurrentProcessorNumber: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetActiveGroupCount(PVOID, PUSHORT) {
  kern::Fail("StorPortGetActiveGroupCount: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetGroupAffinity(PVOID, USHORT, PKAFFINITY) {
  kern::Fail("StorPortGetGroupAffinity: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetActiveNodeCount(PVOID, PULONG) {
  kern::Fail("StorPortGetActiveNodeCount: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetNodeAffinity(PVOID, ULONG, PGROUP_AFFINITY) {
  kern::Fail("StorPortGetNodeAffinity: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetHighestNodeNumber(PVOID, PULONG) {
  kern::Fail("StorPortGetHighestNodeNumber: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

// The length is not updated either. A caller that first asks for the size and then allocates must
// go by the status, not by the length it passed in.
ULONG StorPortGetLogicalProcessorRelationship(PVOID, PPROCESSOR_NUMBER, LOGICAL_PROCESSOR_RELATIONSHIP, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, PULONG) {
  kern::Fail("StorPortGetLogicalProcessorRelationship: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

// Null means no buffer, and the length is left as the caller set it. There is then nothing to hand
// to StorPortRegistryRead or StorPortFreeRegistryBuffer.
PUCHAR StorPortAllocateRegistryBuffer(PVOID, PULONG) {
  kern::Fail("StorPortAllocateRegistryBuffer: not built yet");
  return nullptr;
}

VOID StorPortFreeRegistryBuffer(PVOID, PUCHAR) {
  kern::Fail("StorPortFreeRegistryBuffer: not built yet");
}

BOOLEAN StorPortRegistryRead(PVOID, PUCHAR, ULONG, ULONG, PUCHAR, PULONG) {
  kern::Fail("StorPortRegistryRead: not built yet");
  return 0;
}

VOID StorPortLogError(PVOID, PSCSI_REQUEST_BLOCK, UCHAR, UCHAR, UCHAR, ULONG, ULONG) {
  kern::Fail("StorPortLogError: not built yet");
}

ULONG StorPortLogSystemEvent(PVOID, PSTOR_LOG_EVENT_DETAILS, PULONG) {
  kern::Fail("StorPortLogSystemEvent: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortEtwLogError(PVOID, PSTOR_ADDRESS, ULONG, PCSTR, PVOID, ULONG) {
  kern::Fail("StorPortEtwLogError: not built yet");
  return STOR_STATUS_NOT_IMPLEMENTED;
}

// The driver's format string and arguments are not expanded, so its text does not appear in the
// message.
VOID StorPortDebugPrint(ULONG, PCSTR, ...) {
  kern::Fail("StorPortDebugPrint: not built yet");
}

}  // extern "C"

#include "storport/port.h"

namespace storport {
namespace {
// Adapter::name returns a reference, so the empty string needs storage that outlives the call; a
// temporary would dangle.
const std::string kNone;
// The braces zero every field. Counts and pointers read through Adapter::config are thus 0 or
// null, not leftovers. One object serves all adapters.
PORT_CONFIGURATION_INFORMATION g_config{};
HW_INITIALIZATION_DATA g_init{};
std::vector<std::string> g_calls;
std::vector<ErrorLogEntry> g_errors;
std::vector<EtwLogEntry> g_etw;
std::vector<SystemEventEntry> g_events;
// Unlike its neighbours, this one is handed out by non-const reference through Port::script.
// Settings a caller makes persist for the life of the process and are shared by every Port.
Script g_script;
// The routine name goes in as an argument to %s, never as the format itself. Members that return a
// value add their own return after this call.
void NotBuilt(const char* what) { kern::Fail("%s: the port driver is not built yet", what); }
}  // namespace

// The name and entry routine are dropped, neither stored nor called, so no DriverEntry runs as a
// result of registering.
void RegisterMiniport(const std::string&, DriverEntryRoutine) { NotBuilt("RegisterMiniport"); }
const std::string& Adapter::name() const { return kNone; }
dev::PciFunction* Adapter::function() const { return nullptr; }
bool Adapter::dump() const { return false; }
// This and removed() are both false, so an adapter reads as neither started nor removed; code must
// not take one as the opposite of the other.
bool Adapter::started() const { return false; }
bool Adapter::removed() const { return false; }
void* Adapter::extension() const { return nullptr; }
const PORT_CONFIGURATION_INFORMATION& Adapter::config() const { return g_config; }
const HW_INITIALIZATION_DATA& Adapter::init_data() const { return g_init; }
const std::vector<std::string>& Adapter::calls() const { return g_calls; }
// The request is neither queued nor changed and no completion follows, so its submitter must not
// wait for one.
void Adapter::Submit(Request*) { NotBuilt("Adapter::Submit"); }
// Outstanding and Queued both give 0, so a loop that waits for the adapter to drain ends at its
// first check.
unsigned Adapter::Outstanding() const { return 0; }
size_t Adapter::Queued() const { return 0; }
bool Adapter::Paused() const { return false; }
bool Adapter::DevicePaused(Address) const { return false; }
uint32_t Adapter::QueueDepth(Address) const { return 0; }
void* Adapter::LogicalUnit(Address) const { return nullptr; }
// Returns the unsuccessful status without calling the miniport; the parameter block is not read or
// filled in.
SCSI_ADAPTER_CONTROL_STATUS Adapter::Control(SCSI_ADAPTER_CONTROL_TYPE, void*) {
  NotBuilt("Adapter::Control");
  return ScsiAdapterControlUnsuccessful;
}
// The vector is empty whatever count was asked for. Check its size before indexing it by control
// type: even index 0 is out of range.
std::vector<bool> Adapter::SupportedControlTypes(ULONG) { return {}; }
void Adapter::Stop() { NotBuilt("Adapter::Stop"); }
bool Adapter::Restart() { NotBuilt("Adapter::Restart"); return false; }
void Adapter::SurpriseRemove() { NotBuilt("Adapter::SurpriseRemove"); }
const std::vector<ErrorLogEntry>& Adapter::error_log() const { return g_errors; }
const std::vector<EtwLogEntry>& Adapter::etw_log() const { return g_etw; }
const std::vector<SystemEventEntry>& Adapter::system_events() const { return g_events; }
unsigned Adapter::bus_changes() const { return 0; }
unsigned Adapter::resets_detected() const { return 0; }
// The condition is not evaluated and no time elapses; false says only that it was not seen to
// hold.
bool Adapter::Poll(const std::function<bool()>&, kern::Micros) { NotBuilt("Adapter::Poll"); return false; }

Port& Port::Of(kern::EventLoop&) {
  NotBuilt("Port::Of");
  // The reference needs an object that outlives the call. This static is built on the first call,
  // with a null PortState, so members added to Port here must not follow that pointer.
  static Port none(nullptr);
  return none;
}
Port& Port::Of(server::Server&) {
  NotBuilt("Port::Of");
  // A separate object from the one in the overload above: the same port looked up by loop and by
  // server gives two addresses. Both still share g_script.
  static Port none(nullptr);
  return none;
}
Script& Port::script() { return g_script; }
// The list is empty, and Find agrees by returning null for every name, so callers must handle the
// case of no adapter.
std::vector<Adapter*> Port::Adapters() const { return {}; }
Adapter* Port::Find(const std::string&) const { return nullptr; }
// The listener is discarded and will not be called back. PortState hands out ids from 1, so 0
// differs from the first id given there, and passing it to RemoveListener does nothing.
int Port::AddListener(Listener) { return 0; }
void Port::RemoveListener(int) {}
// Null means no dump instance was made; the adapter passed in is left as it is and not frozen.
Adapter* Port::LoadDumpInstance(Adapter&, uint32_t) { NotBuilt("Port::LoadDumpInstance"); return nullptr; }

}  // namespace storport
