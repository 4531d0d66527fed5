/*
 * Runs the controller layer against an in-memory server: a small test miniport finds the simulated
 * PCI functions, and recording stubs stand in for the real controller type and the adapter layer.
 * Boot starts the server, whose port calls FindAdapter for each function; that fills an Extension
 * and hands its descriptor to the layer. The layer then calls the Op routines, which find their
 * device model from the private pointer and log to rec, and it asks for DPCs through
 * TV_HW_CMN_Adapter, which queues them on g_global. All this state is global, so SetUp and
 * TearDown both call ResetLayer.
 */
#include "hw_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/loop.h"
#include "storport/port.h"
#include "tv/events.h"
#include "tv/array_drivers.h"
#include "tv/init.h"
#include "tv/nvme_pools.h"

namespace hwtest {

// Shared by the operations, the DPC routines and the stubs at the end; ResetLayer replaces it
// whole, so nothing recorded carries over into the next test.
Record rec;

namespace {

constexpr uint16_t kNvmeVendor = 0x144D;
// Borrowed from the fixture. It must be set before the server starts, because FindAdapter looks
// functions up through it during the start.
server::Server* g_server = nullptr;
// Keyed by the function's name in the description. The extensions belong to the port, so these
// pointers are good only while the server lives.
std::map<std::string, Extension*> g_extensions;
Extension* g_global = nullptr;  // the adapter whose DPCs drain the lists
// Acquire and release are separate hook calls, so the handle has to live outside both. There is
// one handle, so the hooks must not be nested.
STOR_LOCK_HANDLE g_interrupt_lock;

// Text beyond 159 characters is cut off, not overrun.
std::string Fmt(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Masking must happen with the hardware lock held and interrupts off on this processor. The models
// AND this into a flag, so a single call outside those conditions leaves it false for good.
bool LockedWithInterruptsOff() { return TV_HW_CMN_HwLock != 0 && !kern::Loop().InterruptsEnabled(); }

// ---- Operations of the test controller type ----------------------------------------------------

Extension* ExtensionOfPrivate(void* priv) {
  // The layer passes operations only the private pointer, so the way back is through the
  // controller table. A private that is not registered, or whose slot has been given up, yields
  // null.
  uint32_t index = TV_HW_CMN_ControllerIndexOfPrivate(priv);
  if (index == TV_HW_NO_CONTROLLER || !TV_AllControllerInfo[index]) return nullptr;
  return static_cast<Extension*>(TV_AllControllerInfo[index]->AdapterExtension);
}

// Null for an NVMe function as well as for an unknown private, so each operation must allow for
// having no model.
TestSata* ModelOf(void* priv) {
  Extension* x = ExtensionOfPrivate(priv);
  return x && x->function ? dynamic_cast<TestSata*>(x->function) : nullptr;
}

uint32_t IndexOf(void* priv) { return TV_HW_CMN_ControllerIndexOfPrivate(priv); }

uint32_t OpInit(TV_HW_DiscoveryDescriptor* d) {
  rec.calls.push_back(Fmt("Init %u", d->ControllerRecord->Index));
  return 1;
}

// The field gets no terminator: "S0" in 20 bytes is followed by 18 spaces, and a text longer than
// the field is cut.
void Pad(char* field, size_t size, const std::string& text) {
  memset(field, ' ', size);
  memcpy(field, text.data(), std::min(size, text.size()));
}

// The whole array is rewritten at each call, empty ports included, so nothing the layer stored in
// a record earlier survives a rescan. The caller must supply TV_HW_DEVICES_PER_CONTROLLER records.
void OpDeviceList(void* priv, TV_HW_DeviceRecord* devices, TV_HW_AttachmentRecord*) {
  rec.calls.push_back(Fmt("DeviceList %u", IndexOf(priv)));
  TestSata* model = ModelOf(priv);
  for (uint32_t port = 0; port < TV_HW_DEVICES_PER_CONTROLLER; port++) {
    TV_HW_DeviceRecord& dev = devices[port];
    dev = {};
    dev.Port = port;
    dev.State = TV_HW_DRIVE_MISSING;
    if (!model) continue;
    for (const TestDrive& drive : model->drives) {
      if (drive.port != port) continue;
      char serial[20];
      Pad(serial, sizeof(serial), drive.serial);
      // The id is taken from the padded 20 bytes, not from the text of the description, so a test
      // must pad a serial in the same way to get the same id.
      dev.DriveId = TV_HW_CMN_SerialToDriveId(serial);
      dev.Capacity = drive.sectors;
      dev.Present = 1;
      dev.Attached = 1;
      dev.State = TV_HW_DRIVE_USABLE;
      dev.Flags = drive.atapi ? TV_HW_DEV_ATAPI : 0;
      // The state stays usable here; turning the mark into the predicted failure state is left to
      // the table rebuild.
      dev.PredictedFailure = drive.predicted ? 1 : 0;
      // Points into the model, so the record must not be used after the server has been destroyed.
      dev.PortInfo = &model->port_records[port];
      memcpy(dev.Serial, serial, sizeof(serial));
      Pad(dev.Model, sizeof(dev.Model), drive.model);
      Pad(dev.FirmwareRevision, sizeof(dev.FirmwareRevision), drive.firmware);
      Pad(dev.Vendor, sizeof(dev.Vendor), "ATA");
    }
  }
}

void OpStartIo(void* priv, void* portInfo, TV_IOC* ioc) {
  TestSata* model = ModelOf(priv);
  rec.calls.push_back(Fmt("StartIo %u", IndexOf(priv)));
  if (!model) return;
  model->started.push_back(ioc);
  model->port_info_seen.push_back(portInfo);
  // The callback then runs inside the start call, before the layer gets control back. The status
  // is stored first because the callback reads it, and the IOC is not touched afterwards.
  if (model->complete_in_start) {
    ioc->Status = model->start_status;
    ioc->Callback(ioc);
  }
}

void OpProcessInterrupt(void* priv) {
  rec.calls.push_back(Fmt("ProcessInterrupt %u", IndexOf(priv)));
  if (TestSata* model = ModelOf(priv)) {
    model->processed++;
    // Both the pending work and the line are dropped; a line left high would raise the interrupt
    // again.
    model->work_pending = false;
    model->SetIntx(false);
  }
}

// Only looks, and logs nothing. Masking is not considered, so work that arrived while the
// controller was masked is still reported.
uint32_t OpIsrCheck(void* priv, uint32_t) {
  TestSata* model = ModelOf(priv);
  return model && model->work_pending ? 1 : 0;
}

void OpDisableInterrupts(void* priv, int32_t port) {
  rec.calls.push_back(Fmt("DisableInterrupts %u %d", IndexOf(priv), port));
  if (TestSata* model = ModelOf(priv)) {
    model->disables++;
    model->masked_under_lock = model->masked_under_lock && LockedWithInterruptsOff();
    model->masked = true;
    // The line drops but work_pending stays, so the work is not lost while masked.
    model->SetIntx(false);
  }
}

void OpEnableInterrupts(void* priv, int32_t port) {
  rec.calls.push_back(Fmt("EnableInterrupts %u %d", IndexOf(priv), port));
  if (TestSata* model = ModelOf(priv)) {
    model->enables++;
    model->masked = false;
    // Work that arrived while masked raises the line now; without this it would wait for another
    // Raise.
    model->SetIntx(model->work_pending);
  }
}

void OpTimer(void* priv) { rec.calls.push_back(Fmt("Timer %u", IndexOf(priv))); }

void OpFirmwareReload(void* handle, uint16_t flashTypeIndex) {
  rec.calls.push_back(Fmt("FirmwareReload %u %u", IndexOf(handle), flashTypeIndex));
}

void OpStart(void* priv, uint32_t argument) { rec.calls.push_back(Fmt("Start %u %u", IndexOf(priv), argument)); }

void OpReinit(void* priv) { rec.calls.push_back(Fmt("Reinit %u", IndexOf(priv))); }

uint32_t OpOneWireIds(void* handle, uint8_t* buffer, uint32_t typeCode) {
  rec.calls.push_back(Fmt("OneWireIds %u %u", IndexOf(handle), typeCode));
  Extension* x = ExtensionOfPrivate(handle);
  TestSata* model = ModelOf(handle);
  // Failures are counted per SATA model, and in rec for a controller without one. With a count of
  // 2, two calls return 1 and the third delivers the id.
  unsigned& failures = model ? model->id_failures : rec.id_failures;
  if (failures > 0) {
    failures--;
    return 1;
  }
  // The high two bytes are beyond the 48-bit id: the registry must drop them.
  uint64_t id = model ? model->id : 0xAB0000000000ull + (x ? x->descriptor.Bus * 256 + x->descriptor.Slot + 1 : 1);
  id |= 0x7E7E000000000000ull;
  // Low byte first: an NVMe adapter at bus 1, slot 2 has the id 0xAB0000000103, which goes out as
  // 03 01 00 00 00 AB, then the two extra 7E bytes.
  for (int b = 0; b < 8; b++) buffer[b] = static_cast<uint8_t>(id >> (8 * b));
  return 0;
}

void OpControllerInfo(void* handle, uint8_t* info) {
  // Clearing the buffer also terminates the name, which is copied without its NUL.
  memset(info, 0, TV_HW_CONTROLLER_INFO_BYTES);
  std::string name = Fmt("TEST-%u", IndexOf(handle));
  memcpy(info + TV_HW_CONTROLLER_NAME_OFFSET, name.data(), name.size());
}

// ---- The test miniport -------------------------------------------------------------------------

void StartDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {
  // The depth is raised for the whole routine, so code called from here can be told from code
  // called directly.
  rec.dpc_depth++;
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(g_global, InterruptLock, nullptr, &lock);
  TV_IOC* tail = nullptr;
  // The list is emptied in one step under the interrupt lock and worked off outside it, so IOCs
  // queued meanwhile belong to the next DPC.
  TV_IOC* ioc = TV_HW_CMN_TakeAll(&TV_HW_CMN_NVMeStartDpcList, &tail);
  StorPortReleaseSpinLock(g_global, &lock);
  while (ioc) {
    // The successor is read before the start, since an IOC may complete and be linked elsewhere
    // once started. The tail marks where the taken chain ends.
    TV_IOC* next = TV_HW_CMN_ListNext(&TV_HW_CMN_NVMeStartDpcList, ioc, tail);
    TV_HW_NVMe_Internal_StartIo(ioc->pHwNVMe, ioc);
    ioc = next;
  }
  rec.dpc_depth--;
}

// Takes one IOC per pass and queues the same DPC again while more are waiting, so a long list does
// not hold the processor in one go. The list is taken from before the optional interrupt lock is
// acquired; that lock covers the run and the requeue. An empty list simply runs nothing.
void OnePerPass(PSTOR_DPC dpc, TV_HW_IocList* list, bool underLock, void (*run)(TV_IOC*)) {
  rec.dpc_depth++;
  bool more = false;
  TV_IOC* ioc = TV_HW_CMN_TakeOne(list, &more);
  STOR_LOCK_HANDLE lock;
  if (underLock) StorPortAcquireSpinLock(g_global, InterruptLock, nullptr, &lock);
  if (ioc) run(ioc);
  if (more) StorPortIssueDpc(g_global, dpc, nullptr, nullptr);
  if (underLock) StorPortReleaseSpinLock(g_global, &lock);
  rec.dpc_depth--;
}

void ContinuationDpc(PSTOR_DPC dpc, PVOID, PVOID, PVOID) {
  OnePerPass(dpc, &TV_HW_CMN_ContinuationDpcList, false, TV_HW_CMN_RunContinuation);
}

void MirrorDpc(PSTOR_DPC dpc, PVOID, PVOID, PVOID) {
  // A fanout is only counted; the IOC is taken off the list and not run or completed.
  OnePerPass(dpc, &TV_HW_CMN_MirrorFanoutDpcList, false, [](TV_IOC*) { rec.mirror_fanouts++; });
}

void DoneDpc(PSTOR_DPC dpc, PVOID, PVOID, PVOID) {
  // Same continuation routine as the continuation DPC, but run with the interrupt lock held.
  OnePerPass(dpc, &TV_HW_CMN_DoneList, true, TV_HW_CMN_RunContinuation);
}

void DeferredDpc(PSTOR_DPC, PVOID, PVOID, PVOID) { TV_HW_CMN_RunDeferredIos(); }

void PortDpc(PSTOR_DPC, PVOID, PVOID argument, PVOID) {
  STOR_LOCK_HANDLE lock;
  StorPortAcquireSpinLock(g_global, InterruptLock, nullptr, &lock);
  // The argument is a number carried in a pointer, the same value that IssuePortDpc was given.
  TV_HW_CMN_PollControllers(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
  StorPortReleaseSpinLock(g_global, &lock);
}

// A slot number packs the device into its low five bits and the function into the next three: 0x23
// is device 3, function 1.
dev::PciFunction* FunctionAt(ULONG bus, ULONG slot) {
  PCI_SLOT_NUMBER s;
  s.u.AsULONG = slot;
  dev::PciLocation at{static_cast<uint8_t>(bus), static_cast<uint8_t>(s.u.bits.DeviceNumber),
                      static_cast<uint8_t>(s.u.bits.FunctionNumber)};
  return g_server ? g_server->bus().Find(at) : nullptr;
}

ULONG FindAdapter(PVOID extension, PVOID, PVOID, PCCHAR, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) {
  Extension* x = static_cast<Extension*>(extension);
  x->function = FunctionAt(config->SystemIoBusNumber, config->SlotNumber);
  if (!x->function) return SP_RETURN_NOT_FOUND;
  uint8_t header[256] = {};
  StorPortGetBusData(extension, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber, header,
                     sizeof(header));
  // Class 1, subclass 8 is NVMe in PCI configuration space; anything else is treated as SATA.
  bool nvme = header[dev::pcicfg::kClass] == 0x01 && header[dev::pcicfg::kSubclass] == 0x08;
  x->kind = nvme ? TV_HW_KIND_NVME : TV_HW_KIND_SATA;
  x->present = 1;
  TV_HW_DiscoveryDescriptor& d = x->descriptor;
  d = {};
  if (nvme && config->NumberOfAccessRanges > 0) {
    ACCESS_RANGE& range = (*config->AccessRanges)[0];
    // Mapping the first range sends register accesses to the OnRead and OnWrite of the model.
    x->registers = static_cast<uint8_t*>(StorPortGetDeviceBase(extension, PCIBus, config->SystemIoBusNumber,
                                                               range.RangeStart, range.RangeLength, FALSE));
    x->nvme.AdapterExtension = extension;
    x->nvme.pRegisters = x->registers;
    x->nvme.pLunExtension = x->luns;
    x->nvme.PciBus = config->SystemIoBusNumber;
    x->nvme.PciSlot = config->SlotNumber;
    d.Bars[0] = x->registers;
    d.NVMeRecord = &x->nvme;
    d.TypeCode = 22;
  } else {
    TestSata* model = dynamic_cast<TestSata*>(x->function);
    // 15 is the code that InstallTestType enters in the type table, so a description that gives
    // another typecode does not match that entry by its code.
    d.TypeCode = model ? model->type_code : 15;
    if (model && model->primary) d.Flags |= TV_HW_CTRL_PRIMARY;
  }
  d.SecondTypeWord = 9;
  d.AdapterExtension = extension;
  d.ControllerRecord = &x->controller;
  // Configuration space is little-endian: bytes 86 80 give 0x8086.
  d.VendorId = static_cast<uint16_t>(header[0] | header[1] << 8);
  d.DeviceId = static_cast<uint16_t>(header[2] | header[3] << 8);
  d.Bus = config->SystemIoBusNumber;
  d.Slot = config->SlotNumber;
  d.Function = x->function->location().function;
  d.Kind = x->kind;
  if (!nvme) TV_HW_CMN_PrimaryVendor = d.VendorId;
  // The result is only stored. The adapter is reported as found whatever it says, so a test can
  // boot with an adapter the layer refused and look at the value.
  x->discover_result = TV_HW_CMN_DiscoverAdapter(&d);

  StorPortInitializeDpc(extension, &x->start_dpc, StartDpc);
  StorPortInitializeDpc(extension, &x->continuation_dpc, ContinuationDpc);
  StorPortInitializeDpc(extension, &x->mirror_dpc, MirrorDpc);
  StorPortInitializeDpc(extension, &x->done_dpc, DoneDpc);
  StorPortInitializeDpc(extension, &x->deferred_dpc, DeferredDpc);
  for (STOR_DPC& dpc : x->port_dpc) StorPortInitializeDpc(extension, &dpc, PortDpc);
  g_extensions[x->function->name()] = x;
  // The first adapter found serves until a primary one turns up. With n0 found before a primary
  // s0, the DPCs move from n0 to s0.
  if (!g_global || (d.Flags & TV_HW_CTRL_PRIMARY)) g_global = x;
  return SP_RETURN_FOUND;
}

BOOLEAN HwInitialize(PVOID) { return TRUE; }

BOOLEAN HwStartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb) {
  // No SCSI request reaches the controller layer through the port; tests hand IOCs to the layer
  // directly.
  srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
  StorPortNotification(RequestComplete, extension, srb);
  return TRUE;
}

BOOLEAN HwInterrupt(PVOID extension) {
  Extension* x = static_cast<Extension*>(extension);
  if (x->kind != TV_HW_KIND_SATA) return FALSE;
  // The return value tells the port whether the interrupt was claimed, which matters on a shared
  // line.
  return TV_HW_CMN_ServiceInterrupts(&x->controller) ? TRUE : FALSE;
}

SCSI_ADAPTER_CONTROL_STATUS HwAdapterControl(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
  if (type == ScsiQuerySupportedControlTypes) {
    auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
    // Reports the query, stop and restart types as supported. The port gives the size of its array
    // in MaxControlType, so the loop must not go beyond that.
    for (ULONG i = 0; i < list->MaxControlType; i++) list->SupportedTypeList[i] = i <= ScsiRestartAdapter;
  }
  return ScsiAdapterControlSuccess;
}

ULONG DriverEntry(PVOID a, PVOID b) {
  HW_INITIALIZATION_DATA init = {};
  init.HwInitializationDataSize = sizeof(init);
  init.AdapterInterfaceType = PCIBus;
  init.HwInitialize = HwInitialize;
  init.HwStartIo = HwStartIo;
  init.HwInterrupt = HwInterrupt;
  init.HwFindAdapter = FindAdapter;
  init.HwAdapterControl = HwAdapterControl;
  init.DeviceExtensionSize = sizeof(Extension);
  init.NumberOfAccessRanges = 6;
  return StorPortInitialize(a, b, &init, nullptr);
}

// A key counts as set when it is present with any value but "0", so "primary=no" is true as well.
bool Flag(const server::KeyValues& keys, const char* key) {
  auto it = keys.find(key);
  return it != keys.end() && it->second != "0";
}

void RegisterOnce() {
  // The registrations last for the whole process while SetUp runs once per test, so a second round
  // must be kept out.
  static std::once_flag once;
  std::call_once(once, [] {
    server::ControllerKind sata;
    sata.kind = "hwsata";
    sata.disk_kind = "hwdrive";
    sata.controller_keys = {"primary", "typecode"};
    sata.disk_keys = {"atapi", "predicted"};
    // The 0x01, 0x06 pair is the class and subclass that FindAdapter reads back; the NVMe kind
    // below has 0x01, 0x08 there, and this alone decides how an adapter is handled.
    sata.default_ids = {0x8086, 0x1BA6, 0x8086, 0x0001, 0x00, 0x01, 0x06, 0x01};
    sata.max_port = 15;
    sata.create = [](server::Server&, const server::ControllerDesc& c, const std::vector<server::AttachedDisk>& disks) {
      return std::make_unique<TestSata>(c, disks);
    };
    server::RegisterControllerKind(sata);
    server::ControllerKind nvme;
    nvme.kind = "hwnvme";
    nvme.disk_kind = "hwnamespace";
    nvme.default_ids = {kNvmeVendor, 0xA808, kNvmeVendor, 0xA801, 0x00, 0x01, 0x08, 0x02};
    // Attached disks are ignored; the namespace data comes from FillNvme.
    nvme.create = [](server::Server&, const server::ControllerDesc& c, const std::vector<server::AttachedDisk>&) {
      return std::make_unique<TestNvme>(c);
    };
    server::RegisterControllerKind(nvme);
    // The name must be the one Boot gives as the driver of every controller.
    storport::RegisterMiniport("hwtest", DriverEntry);
  });
}

// ---- The adapter layer's routines, on the global adapter of the test miniport -------------------

void Issue(STOR_DPC Extension::*dpc) {
  // The member pointer picks which DPC of the global adapter to queue. Before any adapter is found
  // the request is dropped.
  if (g_global) StorPortIssueDpc(g_global, &(g_global->*dpc), nullptr, nullptr);
}

void InstallAdapterCalls() {
  TV_HW_CMN_Adapter.IssueNVMeStartDpc = [] { Issue(&Extension::start_dpc); };
  TV_HW_CMN_Adapter.IssueContinuationDpc = [] { Issue(&Extension::continuation_dpc); };
  TV_HW_CMN_Adapter.IssueMirrorFanoutDpc = [] { Issue(&Extension::mirror_dpc); };
  TV_HW_CMN_Adapter.IssueDoneListDpc = [] { Issue(&Extension::done_dpc); };
  TV_HW_CMN_Adapter.IssueDeferredIoDpc = [] { Issue(&Extension::deferred_dpc); };
  // As the adapter layer does: a port DPC newly queued masks every controller until it has polled.
  TV_HW_CMN_Adapter.IssuePortDpc = [](void* argument, uint32_t portIndex) {
    // StorPortIssueDpc returns false when the DPC is already queued, and then nothing is masked a
    // second time. The index wraps at eight, so port 9 shares the DPC of port 1.
    if (g_global && StorPortIssueDpc(g_global, &g_global->port_dpc[portIndex & 7], argument, nullptr))
      TV_HW_CMN_DisableAllInterrupts();
  };
  TV_HW_CMN_Adapter.CompleteParkedSrb = [](TV_HW_CommonCtrlInfo*) -> uint32_t {
    rec.parked_srb_calls++;
    return rec.parked_srb_result;
  };
  TV_HW_CMN_Adapter.ResumeAdapter = [](uint32_t flag) -> uint32_t {
    rec.calls.push_back("TVResumeAdapter " + std::to_string(flag));
    rec.resumes++;
    return 1;
  };
  TV_HW_CMN_Adapter.ClearExtensionPresent = [](void* extension) { static_cast<Extension*>(extension)->present = 0; };
  TV_InterruptLock.Acquire = [] {
    if (g_global) StorPortAcquireSpinLock(g_global, InterruptLock, nullptr, &g_interrupt_lock);
  };
  TV_InterruptLock.Release = [] {
    if (g_global) StorPortReleaseSpinLock(g_global, &g_interrupt_lock);
  };
}

}  // namespace

// ---- Device models -----------------------------------------------------------------------------

TestSata::TestSata(const server::ControllerDesc& desc, const std::vector<server::AttachedDisk>& disks)
    : PciFunction(desc.name, desc.ids) {
  SetBar(5, dev::Bar{0x1000, false, false});
  primary = Flag(desc.extra, "primary");
  if (auto it = desc.extra.find("typecode"); it != desc.extra.end()) type_code = std::stoul(it->second);
  // The hash fills at most the low 24 bits, so the id fits in 48 bits. The A1 in its top byte
  // keeps it apart from the AB ids made up for NVMe adapters.
  id = 0x0000A10000000000ull + std::hash<std::string>{}(desc.name) % 0xFFFFFF;
  for (const server::AttachedDisk& disk : disks) {
    TestDrive drive;
    drive.port = disk.desc->port;
    drive.serial = disk.desc->serial;
    drive.model = disk.desc->model;
    drive.firmware = disk.desc->firmware;
    drive.sectors = disk.desc->sectors;
    drive.atapi = Flag(disk.desc->extra, "atapi");
    drive.predicted = Flag(disk.desc->extra, "predicted");
    drives.push_back(drive);
  }
}

void TestSata::Raise() {
  work_pending = true;
  // While masked, the work is only remembered; OpEnableInterrupts raises the line for it later.
  if (!masked) SetIntx(true);
}

TestNvme::TestNvme(const server::ControllerDesc& desc) : PciFunction(desc.name, desc.ids) {
  SetBar(0, dev::Bar{0x4000, false, true});
}

// Only the version register has content; other registers read as zero.
uint64_t TestNvme::OnRead(unsigned, uint64_t offset, unsigned) { return offset == NVME_REG_VS ? vs : 0; }

void TestNvme::OnWrite(unsigned, uint64_t offset, unsigned, uint64_t) {
  // Only the two interrupt mask registers are of interest. Writes to them are counted and checked
  // for the lock; the value written is ignored.
  if (offset != NVME_REG_INTMS && offset != NVME_REG_INTMC) return;
  (offset == NVME_REG_INTMS ? intms_writes : intmc_writes)++;
  masked_under_lock = masked_under_lock && LockedWithInterruptsOff();
}

// ---- Layer set-up ------------------------------------------------------------------------------

void InstallTestType(uint32_t memoryNeed) {
  // Takes over the first entry of the real type table. This must be done before Boot, because
  // discovery happens there.
  TV_HW_ControllerType& t = TV_HW_ControllerTypeTable[0];
  t = {};
  // The three arrays run in parallel: slot 0 says that code 15 has value 6 and 8 ports.
  t.TypeCodes[0] = 15;
  t.CodeValues[0] = 6;
  t.PortCounts[0] = 8;
  t.MemoryNeed = memoryNeed;
  t.PrivateSize = 24452;
  t.TimerPeriod = 100000;
  t.ContextSize = 16;
  TV_HW_ControllerOps& ops = t.Ops;
  ops.Init = OpInit;
  ops.DeviceList = OpDeviceList;
  ops.StartIo = OpStartIo;
  ops.ProcessInterrupt = OpProcessInterrupt;
  ops.IsrCheck = OpIsrCheck;
  ops.DisableInterrupts = OpDisableInterrupts;
  ops.EnableInterrupts = OpEnableInterrupts;
  ops.Timer = OpTimer;
  ops.FirmwareReload = OpFirmwareReload;
  ops.Start = OpStart;
  ops.Reinit = OpReinit;
  ops.OneWireIds = OpOneWireIds;
  // This one is the driver's own AHCI routine, not a recording stub.
  ops.GetPrivate = TV_HW_AHCI_GetPrivate;
  ops.ControllerInfo = OpControllerInfo;
}

void ResetLayer(void) {
  TV_HW_CMN_ResetLayer();
  TV_TimerRebaseFrom = 0;
  TV_TimerNowMs = 0;
  TVAdapterRestartPolling = 0;
  TV_NVMeHotPlugSeen = 0;
  TV_BusRescanPending = 0;
  TV_NVMeRemovalCount = 0;
  TV_NVMeTimeoutChecksOff = 0;
  TV_NVMeLegacyInterrupts = 0;
  TV_DumpMode = 0;
  // Without a services record, events stay in the early ring, where RingEvents can read them.
  TV_Services = nullptr;
  memset(TV_EventRing, 0, sizeof(TV_EventRing));
  TV_EventRingIndex = 0;
  rec = Record{};
  g_extensions.clear();
  g_global = nullptr;
  TV_HW_CMN_DeferredIoList.Head = TV_HW_CMN_DeferredIoList.Tail = nullptr;
  TV_HW_CMN_Adapter = TV_HW_AdapterCalls{};
  TV_InterruptLock = TV_InterruptLockHooks{};
  // Must come after the two assignments above, which wipe the hooks it installs.
  InstallAdapterCalls();
}

// Matches by prefix, so "Reinit 1" would also count "Reinit 10", and "Reinit" counts those of
// every controller.
size_t Calls(const std::string& prefix) {
  size_t n = 0;
  for (const std::string& call : rec.calls) n += call.rfind(prefix, 0) == 0;
  return n;
}

std::vector<RingEvent> RingEvents(void) {
  std::vector<RingEvent> events;
  // The ring keeps the last 128 events. After 130 posts n is 128 and the walk starts at slot 2,
  // the oldest one still held; the ring itself is left unchanged.
  uint32_t n = TV_EventRingIndex < 128 ? TV_EventRingIndex : 128;
  for (uint32_t i = 0; i < n; i++) {
    const TV_EventRingEntry& e = TV_EventRing[(TV_EventRingIndex - n + i) & 0x7F];
    events.push_back({e.Code, e.Arguments[0], e.Arguments[1]});
  }
  return events;
}

TestIoc::TestIoc(IocKind kind, uint16_t drive, uint32_t flags, uint64_t lba, uint32_t count)
    : memory(new uint8_t[sizeof(TV_IOC) + 16]) {
  void* p = memory.get();
  size_t space = sizeof(TV_IOC) + 16;
  // The 16 spare bytes in the allocation leave room to move the start up to a 16-byte boundary,
  // which plain new of a byte array does not promise.
  ioc = new (std::align(16, sizeof(TV_IOC), p, space)) TV_IOC{};
  ioc->Signature = kind == IocKind::Top ? 0 : TV_IOC_SIGNATURE;
  if (kind == IocKind::NVMePath) ioc->PathFlags = TV_PATH_NVME_POOL;
  ioc->Handle = drive;
  ioc->Flags = flags;
  ioc->Lba = lba;
  ioc->SectorCount = count;
  ioc->Status = TV_STATUS_SUCCESS;
  // The IOC points back at this object, so the object must stay in place until the IOC has
  // completed.
  ioc->pCallArgs = this;
  ioc->Callback = [](TV_IOC* done) {
    TestIoc* self = static_cast<TestIoc*>(done->pCallArgs);
    self->completions++;
    self->completed_status = done->Status;
  };
}

// ---- The server fixture ------------------------------------------------------------------------

void HwServer::SetUp() {
  RegisterOnce();
  ResetLayer();
  InstallTestType();
}

void HwServer::TearDown() {
  // The server stops while the layer and g_server are still in place, since the miniport may be
  // called during the stop. The layer is reset only after the server and its extensions are gone.
  if (server_ && server_->running()) server_->Stop();
  server_.reset();
  g_server = nullptr;
  ResetLayer();
}

void HwServer::Boot(const std::string& description) {
  server::Description d;
  std::string error;
  ASSERT_TRUE(server::ParseDescription("server processors=2\n" + description, &d, &error)) << error;
  for (server::ControllerDesc& c : d.controllers) c.driver = "hwtest";
  d.fast_disks = true;  // timing is not under test here
  server_ = server::Server::InMemory(d, &error);
  ASSERT_TRUE(server_) << error;
  // Set ahead of Start; otherwise FunctionAt returns null and every adapter is reported as not
  // found.
  g_server = server_.get();
  ASSERT_TRUE(server_->Start(&error)) << error;
  // Lets the work queued by the start finish, so a test begins with the adapters found and nothing
  // running.
  RunUntilIdle();
}

Extension* HwServer::Ext(const std::string& controller) {
  auto it = g_extensions.find(controller);
  return it == g_extensions.end() ? nullptr : it->second;
}

TestSata* HwServer::Sata(const std::string& controller) {
  return dynamic_cast<TestSata*>(server_->Function(controller));
}

TestNvme* HwServer::Nvme(const std::string& controller) {
  return dynamic_cast<TestNvme*>(server_->Function(controller));
}

// Stands in for the NVMe initialisation by writing the identify data directly. The LUN record is
// cleared first, but the controller data is not: bytes a test set beyond the serial, model and
// firmware fields stay across calls.
void HwServer::FillNvme(const std::string& controller, const std::string& serial, uint32_t nsid,
                        uint32_t namespacesFound, uint64_t nsze, uint8_t lbads) {
  NVMeDeviceExtension& nvme = Ext(controller)->nvme;
  uint8_t* idc = nvme.IdentifyController;
  Pad(reinterpret_cast<char*>(idc + NVME_IDC_SN), NVME_IDC_SN_BYTES, serial);
  Pad(reinterpret_cast<char*>(idc + NVME_IDC_MN), NVME_IDC_MN_BYTES, "TEST NVME " + serial);
  Pad(reinterpret_cast<char*>(idc + NVME_IDC_FR), NVME_IDC_FR_BYTES, "FW1");
  // Independent of nsid, so a test can claim two namespaces while the LUN record holds one or
  // none.
  nvme.NamespacesFound = namespacesFound;
  NVMeLunExtension& lun = nvme.pLunExtension[0];
  memset(&lun, 0, sizeof(lun));
  lun.NamespaceId = nsid;
  for (int b = 0; b < 8; b++) lun.IdentifyNamespace[NVME_IDN_NSZE + b] = static_cast<uint8_t>(nsze >> (8 * b));
  lun.IdentifyNamespace[NVME_IDN_FLBAS] = 1;  // format 1 is in use
  // Each format entry is 4 bytes, so format 1 starts at offset 4, and its byte 2 holds the sector
  // size as a power of two: 9 gives 512 bytes, 12 gives 4096.
  lun.IdentifyNamespace[NVME_IDN_LBAF + 4 + 2] = lbads;
}

void HwServer::Run(const std::function<void()>& fn, uint8_t irql, unsigned cpu) { loop().RunOn(cpu, irql, fn); }

// The limits turn a loop that never settles into a test failure instead of a hang.
void HwServer::RunUntilIdle() { ASSERT_TRUE(loop().RunUntilIdle(kern::RunLimits{100000, 600'000'000})); }

}  // namespace hwtest

// ---- Words and routines of other parts of the driver -------------------------------------------
using hwtest::rec;

uint32_t TVAdapterRestartPolling;
uint32_t TV_BusRescanPending;
uint32_t TV_CoreReady;
uint16_t TV_OemPciVendorId = 0x1028;
uint8_t* TV_MappableMemoryStart;
uint8_t* TV_MappableMemoryEnd;

// Nothing is timed: the delay is only recorded and the callback never fires by itself. The
// callback is copied at once, because the IOC may be given another one later.
void TV_ScheduleDelay(TV_IOC* ioc, uint32_t ms) { rec.delays.push_back({ioc, ms, ioc->Callback}); }
// The adapter layer's routines the NVMe driver hands the port; the records here never start.
VOID TVNVMeTimerCallback(PVOID) {}
VOID TVNVMeHotRemovePause(PVOID) {}
BOOLEAN TVNVMeRestartInit(PVOID) { return FALSE; }
VOID TVNVMeFreeBufferDpc(PSTOR_DPC, PVOID, PVOID, PVOID) {}
VOID RecoveryDpcRoutine(PSTOR_DPC, PVOID, PVOID, PVOID) {}
