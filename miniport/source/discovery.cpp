// Adapter discovery: which PCI functions of the slot the port offers are taken, the mapping of
// their registers, their registration with the controller registry, the records the crash-dump
// instance needs (and its rediscovery of them), the election of the global extension, the two
// memory areas of the core and the NVMe large-buffer pool.
#include <cstring>

#include "miniport_private.h"
#include "tv/init.h"
#include "tv/nvme_pools.h"
#include "tv/parity.h"

namespace {

// A function as discovery identified it.
struct FoundFunction {
  uint16_t VendorId, DeviceId, SubsystemVendorId, SubsystemId;
  uint8_t BaseClass, SubClass, ProgIf;
  uint32_t Function;
  uint32_t TypeCode, SecondTypeWord;
  void* Bars[6];
  uint32_t BarFlags[6];
  TVDumpControllerRecord* DumpRecord;
};

uint16_t Word(const uint8_t* config, uint32_t offset) {
  return static_cast<uint16_t>(config[offset] | config[offset + 1] << 8);
}
uint32_t Dword(const uint8_t* config, uint32_t offset) {
  return static_cast<uint32_t>(Word(config, offset)) | static_cast<uint32_t>(Word(config, offset + 2)) << 16;
}

uint32_t SlotWithFunction(ULONG slot, uint32_t function) {
  PCI_SLOT_NUMBER s;
  s.u.AsULONG = slot;
  s.u.bits.FunctionNumber = function;
  return s.u.AsULONG;
}

uint32_t DeviceNumberOf(ULONG slot) {
  PCI_SLOT_NUMBER s;
  s.u.AsULONG = slot;
  return s.u.bits.DeviceNumber;
}

// The first row matching vendor and device alone, else TV_NO_SUPPORTED_ROW.
uint32_t RowOfDevice(uint16_t vendor, uint16_t device) {
  for (uint32_t row = 1; row < TV_SUPPORTED_ROWS; row++)
    if (TVSupportedControllerTable[row][TV_COL_VENDOR] == vendor && TVSupportedControllerTable[row][TV_COL_DEVICE] == device)
      return row;
  return TV_NO_SUPPORTED_ROW;
}

// An AHCI function of the table: the extension takes its row, and the expected SATA count, the
// registry's vendor word, the chipset word and the model row follow from it. The second vendor's
// rows take the count from the firmware variable or, failing that, configuration byte 0x108.
uint32_t TakeSupportedRow(TVDeviceExtension* ext, FoundFunction* f, uint32_t row, ULONG bus, ULONG slot,
                          bool readCount) {
  const uint16_t* r = TVSupportedControllerTable[row];
  ext->Kind = TV_KIND_AHCI;
  ext->ControllerRow = row;
  f->TypeCode = r[TV_COL_TYPE_CODE];
  f->SecondTypeWord = r[TV_COL_SECOND_TYPE];
  TV_SataAdapterExpected = r[TV_COL_SATA_EXPECTED];
  TV_HW_CMN_PrimaryVendor = f->VendorId;
  TV_HW_ControllerTypeTable[0].ChipsetWord = f->VendorId == TV_HW_PRIMARY_VENDOR ? 5 : 0;
  if (r[TV_COL_MODEL] > TVSupportedControllerTable[TV_ModelRow][TV_COL_MODEL]) TV_ModelRow = row;

  if (f->VendorId != TV_HW_SECOND_VENDOR || f->DeviceId != TV_SECOND_VENDOR_DEVICE) {
    TV_SataControllerMatched = 1;
    return row;
  }
  TV_SecondVendorSataMatched = 1;
  if (!readCount) return row;
  if (TV_ExpectedAdapterCountSet) {
    if (TV_ExpectedAdapterCountValid) TV_SataAdapterExpected = TV_ExpectedAdapterCount;
  } else {
    uint8_t extended[TV_PCI_SECOND_VENDOR_BYTES];
    memset(extended, 0, sizeof extended);
    ULONG got = StorPortGetBusData(ext, PCIConfiguration, bus, slot, extended, sizeof extended);
    if (got > TV_PCI_SECOND_VENDOR_COUNT) TV_SataAdapterExpected = extended[TV_PCI_SECOND_VENDOR_COUNT];
  }
  return row;
}

TVDumpControllerRecord* FreeDumpRecord(void) {
  if (!TVDumpBarTable) return nullptr;
  for (TVDumpControllerRecord& r : TVDumpBarTable->Records)
    if (r.Kind == 0) return &r;
  return nullptr;  // all taken: this controller is not recorded
}

void RecordForDump(TVDeviceExtension* ext, FoundFunction* f, void* mapped, ULONG bus, ULONG slot) {
  TVDumpControllerRecord* r = FreeDumpRecord();
  if (!r) return;
  memset(r, 0, sizeof(*r));
  r->Kind = ext->Kind;
  r->MappedAddress = reinterpret_cast<uintptr_t>(mapped);
  r->Function = static_cast<uint8_t>(f->Function);
  r->VendorId = f->VendorId;
  r->DeviceId = f->DeviceId;
  r->SubsystemVendorId = f->SubsystemVendorId;
  r->SubsystemId = f->SubsystemId;
  r->Slot = slot;
  r->Bus = bus;
  if (ext->Kind == TV_KIND_NVME) {
    r->BaseClass = f->BaseClass;
    r->SubClass = f->SubClass;
    r->ProgIf = f->ProgIf;
  }
  TVDumpBarTable->RecordCount++;
  f->DumpRecord = r;
}

// Maps the register BAR of a function: BAR 5 (the AHCI base) of an AHCI function, the first
// range of an NVMe function. False when it cannot be mapped.
bool MapRegisters(TVDeviceExtension* ext, PPORT_CONFIGURATION_INFORMATION config, const uint8_t* header,
                  FoundFunction* f, ULONG slot) {
  const uint64_t ahciBase = Dword(header, TV_PCI_BAR5) & ~0xFull;
  void* mapped = nullptr;
  uint32_t barIndex = 0;
  for (ULONG i = 0; i < config->NumberOfAccessRanges && config->AccessRanges; i++) {
    const ACCESS_RANGE& range = (*config->AccessRanges)[i];
    if (range.RangeLength == 0) continue;
    bool wanted = ext->Kind == TV_KIND_AHCI ? static_cast<uint64_t>(range.RangeStart.QuadPart) == ahciBase && ahciBase
                                            : i == 0;
    if (!wanted) continue;
    mapped = StorPortGetDeviceBase(ext, PCIBus, config->SystemIoBusNumber, range.RangeStart, range.RangeLength,
                                   range.RangeInMemory ? FALSE : TRUE);
    if (!mapped) return false;
    barIndex = ext->Kind == TV_KIND_AHCI ? 5 : 0;
    f->Bars[barIndex] = mapped;
    f->BarFlags[barIndex] = range.RangeInMemory ? 1 : 2;
    break;
  }
  if (!mapped) return false;
  if (!TV_DumpMode) RecordForDump(ext, f, mapped, config->SystemIoBusNumber, slot);
  TV_MP_PRINT("%s: Initialized pBar[%d] to 0x%08x (%s, %s)\n", "TV_WinMiniPortDiscoverAdapter", barIndex,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapped)),
              ext->Kind == TV_KIND_AHCI ? "AHCI" : "NVMe", "memory");
  return true;
}

// Steps shared by normal discovery and the dump instance's rediscovery: the registry
// descriptor, the registration and what the primary controller hands the services record.
uint32_t Register(TVDeviceExtension* ext, FoundFunction* f, ULONG bus, uint32_t device) {
  TV_HW_DiscoveryDescriptor d;
  memset(&d, 0, sizeof d);
  d.TypeCode = f->TypeCode;
  d.SecondTypeWord = f->SecondTypeWord;
  memcpy(d.Bars, f->Bars, sizeof d.Bars);
  memcpy(d.BarFlags, f->BarFlags, sizeof d.BarFlags);
  d.AdapterExtension = ext;
  d.ControllerRecord = &ext->Controller;
  d.NVMeRecord = ext->Kind == TV_KIND_NVME ? &ext->NVMe : nullptr;
  d.VendorId = f->VendorId;
  d.DeviceId = f->DeviceId;
  d.SubsystemVendorId = f->SubsystemVendorId;
  d.SubsystemId = f->SubsystemId;
  d.Bus = bus;
  d.Slot = device;
  d.Function = f->Function;
  d.SupportedRow = ext->Kind == TV_KIND_NVME ? 0 : RowOfDevice(f->VendorId, f->DeviceId);
  d.Kind = ext->Kind == TV_KIND_NVME ? TV_HW_KIND_NVME : TV_HW_KIND_SATA;
  // The first SATA controller registered is the primary one: its extension becomes the global
  // adapter, which owns the DPCs and the core's memory that only a SATA adapter's extension gets.
  // An NVMe controller is never primary, whichever order the functions come in.
  if (ext->Kind == TV_KIND_AHCI && !TV_HW_CMN_GetGlobalDeviceExtension()) d.Flags |= TV_HW_CTRL_PRIMARY;
  if (TV_SataAdapterExpected + TV_NVMeAdapterPresent < TV_AdapterFound + 1 || TV_CoreReady) {
    d.Flags |= TV_HW_CTRL_HOT_PLUGGED;
    TV_MP_PRINT("%s:%d: Controller, devExt:0x%p, is hot plugged in (TV_AdapterFound:%d, TV_NVMeAdapterPresent:%d) \n",
                "TV_WinMiniPortDiscoverAdapter", __LINE__, ext, TV_AdapterFound, TV_NVMeAdapterPresent);
  }

  TV_MP_PRINT("%s: Calling TV_HW_CMN_DiscoverAdapter %d, 0x%x\n", "TV_WinMiniPortDiscoverAdapter", d.TypeCode,
              d.Flags);
  // An NVMe controller needs no memory of the registry: its registration shows in the table.
  const uint32_t need = TV_HW_CMN_DiscoverAdapter(&d);
  const bool listed = ext->Controller.Index < TV_HW_MAX_CONTROLLERS &&
                      TV_AllControllerInfo[ext->Controller.Index] == &ext->Controller;
  if (!need && !(ext->Kind == TV_KIND_NVME && listed)) return 0;  // not registered

  if ((ext->Controller.Flags & TV_HW_CTRL_PRIMARY) && TV_OsServicesRecord.ControllerId == 0 &&
      TV_HW_CMN_GetGlobalDeviceExtension() == ext) {
    if (f->DumpRecord) f->DumpRecord->Primary = 1;
    TV_OsServicesRecord.ControllerId = ext->Controller.ControllerId;
    TV_MP_PRINT("%s: The Global Extension will be 0x%08X after all adapters have been discovered!\n",
                "TV_WinMiniPortDiscoverAdapter", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ext)));
  }
  return 1;
}

// The dump instance finds nothing without the normal instance's table or without its region.
bool DumpMemoryPresent(PPORT_CONFIGURATION_INFORMATION config) {
  if (!config->MiniportDumpData) return false;
  if (config->DumpRegion.Length < TV_DUMP_BUFFER_BYTES || !config->DumpRegion.VirtualBase) {
    TV_MP_PRINT("%s:%d:  Requested dump memory is not available \n", "TVMiniportFindAdapter", __LINE__);
    return false;
  }
  return true;
}

// Rediscovers the controllers the normal instance recorded besides the primary one: their
// extension images in the table hold their records.
ULONG RediscoverSecondaries(TVDeviceExtension* ext, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
  TVDumpBarTableLayout* table = TVDumpBarTable;
  PCI_SLOT_NUMBER own;
  own.u.AsULONG = config->SlotNumber;
  uint64_t nvmeSlice = TV_DUMP_NVME_SLICES_AT;
  for (uint32_t i = 0; i < TV_DUMP_RECORDS; i++) {
    TVDumpControllerRecord* r = &table->Records[i];
    if (r->Kind == 0 || r->Primary) continue;
    PCI_SLOT_NUMBER at;
    at.u.AsULONG = r->Slot;
    if (r->Bus == config->SystemIoBusNumber && at.u.bits.DeviceNumber == own.u.bits.DeviceNumber &&
        at.u.bits.FunctionNumber == own.u.bits.FunctionNumber)
      continue;  // the dump adapter's own function was discovered already
    uint8_t header[TV_PCI_HEADER_BYTES];
    memset(header, 0xFF, sizeof header);
    ULONG got = StorPortGetBusData(ext, PCIConfiguration, r->Bus, r->Slot, header, sizeof header);
    if (got < 0x40 || Word(header, 0) == PCI_INVALID_VENDORID) continue;
    const uint16_t command = Word(header, 0x04);
    if ((command & 0x6) != 0x6) continue;  // memory space and bus mastering both on
    TVDeviceExtension* image = TVDumpImageOf(table, i);
    memset(image, 0, sizeof(*image));
    // The image is no extension of the port: port services go through the dump adapter's own.
    image->NVMe.AdapterExtension = ext;
    if (!TV_WinMiniPortDiscoverAdapterSecondaryInDumpMode(image, r)) return SP_RETURN_NOT_FOUND;
    TV_CoreReady = 0;
    if (again) *again = TRUE;
    if (image->Kind == TV_KIND_NVME) {
      // The next slice of the dump region, then the polled bring-up with one queue pair.
      if (nvmeSlice + TV_DUMP_NVME_SLICE_BYTES > config->DumpRegion.Length) return SP_RETURN_NOT_FOUND;
      image->NVMe.pDumpBuffer = config->DumpRegion.VirtualBase + nvmeSlice;
      nvmeSlice += TV_DUMP_NVME_SLICE_BYTES;
      NVMeInitialize(&image->NVMe);
      if (TV_GlobalDeviceExtension) TVSetReady(TV_GlobalDeviceExtension);
      TVSetReady(image);
    }
  }
  return SP_RETURN_FOUND;
}

// The port drops an extension it was refused: nothing may keep referring to it.
void ForgetAdapter(TVDeviceExtension* ext, PPORT_CONFIGURATION_INFORMATION config) {
  // The primary controller handed the services record its id: the next primary one will.
  if (TV_HW_CMN_GetGlobalDeviceExtension() == ext) TV_OsServicesRecord.ControllerId = 0;
  TV_HW_CMN_UnregisterController(&ext->Controller);
  if (TVDumpBarTable && !TV_DumpMode) {
    PCI_SLOT_NUMBER own;
    own.u.AsULONG = config->SlotNumber;
    for (TVDumpControllerRecord& r : TVDumpBarTable->Records) {
      PCI_SLOT_NUMBER at;
      at.u.AsULONG = r.Slot;
      if (r.Kind && r.Bus == config->SystemIoBusNumber && at.u.bits.DeviceNumber == own.u.bits.DeviceNumber) {
        memset(&r, 0, sizeof r);
        TVDumpBarTable->RecordCount--;
      }
    }
  }
  TVElectGlobalExtension();
  TV_AdapterFound = TV_HW_CMN_ControllerCount + TV_NVMeAdaptersRefused;
}

void InitializeDpcs(TVDeviceExtension* ext) {
  // A later extension needs one port DPC: only the global extension's DPCs are issued.
  const uint32_t ports = TV_GlobalDeviceExtension ? 1 : TV_PORT_DPCS;
  for (uint32_t i = 0; i < TV_DPC_COUNT; i++) {
    if (i >= TV_DPC_PORT0 + ports && i < TV_DPC_PORT0 + TV_PORT_DPCS) continue;
    StorPortInitializeDpc(ext, &ext->Dpcs[i], TVDpcRoutines[i]);
  }
}

void SetAhciPortConfiguration(TVDeviceExtension* ext, PPORT_CONFIGURATION_INFORMATION config) {
  config->NumberOfBuses = 3;
  config->MaximumNumberOfTargets = 128;
  config->MaximumNumberOfLogicalUnits = 1;
  config->MaximumTransferLength = 0x37000;
  config->NumberOfPhysicalBreaks = 16;
  config->AlignmentMask = 3;
  config->ScatterGather = TRUE;
  config->CachesData = TRUE;
  config->TaggedQueuing = TRUE;
  config->AutoRequestSense = TRUE;
  config->MultipleRequestPerLu = TRUE;
  for (uint32_t bus = 0; bus < 3; bus++) config->InitiatorBusId[bus] = 16;
  config->SynchronizationModel = StorSynchronizeFullDuplex;
  if (config->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED)
    config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
  (void)ext;
}

// The static CPU area of the core.
alignas(4096) uint8_t gCpuArea[TV_CPU_AREA_BYTES];

uint32_t LargestAlignedMemoryNeed(void) {
  uint32_t largest = 0;
  for (const TV_HW_ControllerType& type : TV_HW_ControllerTypeTable) {
    // Each controller's piece is its need rounded as the registry rounds it.
    uint32_t aligned = (type.MemoryNeed + 4112u) & ~0xFFFu;
    if (type.MemoryNeed && aligned > largest) largest = aligned;
  }
  return largest;
}

uint64_t AlignUp4K(uint64_t address) { return (address + 0xFFFu) & ~uint64_t{0xFFF}; }

}  // namespace

TVDeviceExtension* TVDumpImageOf(TVDumpBarTableLayout* table, uint32_t record) {
  uintptr_t at = reinterpret_cast<uintptr_t>(table->Images[record]);
  return reinterpret_cast<TVDeviceExtension*>((at + 15) & ~uintptr_t{15});
}

uint32_t TV_WinMiniPortDiscoverAdapter(TVDeviceExtension* ext, PPORT_CONFIGURATION_INFORMATION config) {
  TV_MP_PRINT("%s: Enter - HwDeviceExtension=0x%08X, CommonPrivate=0x%08X\n", "TV_WinMiniPortDiscoverAdapter",
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ext)),
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ext->Controller)));
  ext->Ready = 0;
  if (TV_GlobalDeviceExtension) TV_GlobalDeviceExtension->Ready = 0;

  if (!TV_DumpMode && !TVDumpBarTable) {
    void* table = nullptr;
    if (StorPortAllocatePool(ext, sizeof(TVDumpBarTableLayout), TV_DUMP_TABLE_TAG, &table) == STOR_STATUS_SUCCESS &&
        table) {
      memset(table, 0, sizeof(TVDumpBarTableLayout));
      TVDumpBarTable = static_cast<TVDumpBarTableLayout*>(table);
    }
  }

  const ULONG bus = config->SystemIoBusNumber;
  FoundFunction f;
  bool taken = false;
  for (uint32_t function = 0; function < 8 && !taken; function++) {
    const ULONG slot = SlotWithFunction(config->SlotNumber, function);
    uint8_t header[TV_PCI_HEADER_BYTES];
    memset(header, 0xFF, sizeof header);
    ULONG got = StorPortGetBusData(ext, PCIConfiguration, bus, slot, header, sizeof header);
    if (got < 0x40 || Word(header, 0) == PCI_INVALID_VENDORID) continue;

    memset(&f, 0, sizeof f);
    f.VendorId = Word(header, 0x00);
    f.DeviceId = Word(header, 0x02);
    f.SubsystemVendorId = Word(header, 0x2C);
    f.SubsystemId = Word(header, 0x2E);
    f.ProgIf = header[0x09];
    f.SubClass = header[0x0A];
    f.BaseClass = header[0x0B];
    f.Function = function;
    ext->Kind = 0;

    const uint32_t row = TVMatchSupportedController(f.VendorId, f.DeviceId, f.SubsystemId);
    if (row) {
      TakeSupportedRow(ext, &f, row, bus, slot, !TV_DumpMode);
    } else if (f.BaseClass == TV_PCI_CLASS_MASS_STORAGE && f.SubClass == TV_PCI_SUBCLASS_NVM &&
               f.ProgIf == TV_PCI_PROGIF_NVME) {
      // NVMe drives of the operating system's own driver: refused before anything is touched.
      if (TV_NVMeNotRaidMode) return 2;
      ext->Kind = TV_KIND_NVME;
      ext->ControllerRow = 0;
      ext->NVMe.AdapterExtension = ext;
      f.TypeCode = TV_NVME_TYPE_CODE;
      f.SecondTypeWord = TV_SECOND_TYPE_WORD;
    } else {
      continue;
    }

    if (!MapRegisters(ext, config, header, &f, slot)) {
      ext->Kind = 0;
      continue;  // a BAR that cannot be mapped: the function is not taken
    }
    if (ext->Kind == TV_KIND_NVME) {
      if (!NVMeDiscoverAdapter(&ext->NVMe, f.Bars[0], config, 0)) return 0;
      // Only a function that was taken counts as hot-plugged.
      if (TV_BusChangeReported && !TV_DumpMode) {
        TV_AdapterPausePending++;
        TV_NVMeHotPlugSeen = 1;
      }
    }
    taken = true;
  }
  if (!taken) return 0;
  return Register(ext, &f, bus, DeviceNumberOf(config->SlotNumber));
}

uint32_t TV_WinMiniPortDiscoverAdapterSecondaryInDumpMode(TVDeviceExtension* image, TVDumpControllerRecord* record) {
  FoundFunction f;
  memset(&f, 0, sizeof f);
  f.VendorId = record->VendorId;
  f.DeviceId = record->DeviceId;
  f.SubsystemVendorId = record->SubsystemVendorId;
  f.SubsystemId = record->SubsystemId;
  PCI_SLOT_NUMBER slot;
  slot.u.AsULONG = record->Slot;
  f.Function = slot.u.bits.FunctionNumber;
  void* mapped = reinterpret_cast<void*>(static_cast<uintptr_t>(record->MappedAddress));
  if (!mapped) return 0;

  if (record->Kind == TV_KIND_AHCI) {
    const uint32_t row = TVMatchSupportedController(f.VendorId, f.DeviceId, f.SubsystemId);
    if (!row) return 0;
    TakeSupportedRow(image, &f, row, record->Bus, record->Slot, false);
    const uint32_t bar = TV_HW_CMN_PrimaryVendor == TV_HW_SECOND_VENDOR ? 0 : 5;
    f.Bars[bar] = mapped;
    f.BarFlags[bar] = 1;
  } else {
    if (record->BaseClass != TV_PCI_CLASS_MASS_STORAGE || record->SubClass != TV_PCI_SUBCLASS_NVM ||
        record->ProgIf != TV_PCI_PROGIF_NVME)
      return 0;
    image->Kind = TV_KIND_NVME;
    image->ControllerRow = 0;
    f.TypeCode = TV_NVME_TYPE_CODE;
    f.SecondTypeWord = TV_SECOND_TYPE_WORD;
    if (!NVMeDiscoverAdapterInDumpMode(&image->NVMe, mapped, record->Bus, record->Slot)) return 0;
    f.Bars[0] = mapped;
    f.BarFlags[0] = 1;
  }
  return Register(image, &f, record->Bus, slot.u.bits.DeviceNumber);
}

ULONG TVMiniportFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation, PCCHAR ArgumentString,
                            PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again) {
  (void)HwContext;
  (void)BusInformation;
  (void)ArgumentString;
  TVDeviceExtension* ext = TVExtensionOf(HwDeviceExtension);
  TV_TickEnabled = 1;
  TV_CoreStartRequested = 0;
  // The registry clears the controller record itself (it keeps the record's private area).
  memset(ext, 0, offsetof(TVDeviceExtension, Controller));

  if (TV_DumpMode) {
    if (!DumpMemoryPresent(ConfigInfo)) return SP_RETURN_NOT_FOUND;
    TVDumpBarTable = static_cast<TVDumpBarTableLayout*>(ConfigInfo->MiniportDumpData);
  }

  // A late adapter while the all-found timer waits: the pending timer does nothing for 120 s,
  // until the late adapter's initialisation arms it again.
  const bool heldTimer = TV_GlobalDeviceExtension && TV_AllFoundArmed && !TV_BusChangeReported;
  if (heldTimer) {
    StorPortNotification(RequestTimerCall, TV_GlobalDeviceExtension, TVAllAdaptersFound, TV_LATE_ADAPTER_DELAY);
    TV_AllFoundSuppressed = 1;
  }

  const uint8_t globalReady = TV_GlobalDeviceExtension ? TV_GlobalDeviceExtension->Ready : 0;
  const uint32_t found = TV_WinMiniPortDiscoverAdapter(ext, ConfigInfo);
  if (found != 1) {
    // A function that is not taken has no initialisation to re-arm the timer, nor to make the
    // global extension Ready again: both are put back now.
    if (heldTimer) TVArmAllFoundTimer(TV_AllFoundDelay);
    if (TV_GlobalDeviceExtension) TV_GlobalDeviceExtension->Ready = globalReady;
  }
  if (found == 2) {
    // Left to the operating system's NVMe driver, but counted as the adapters found.
    TV_NVMeAdapterFound++;
    TV_NVMeAdaptersRefused++;
    TV_AdapterFound = TV_HW_CMN_ControllerCount + TV_NVMeAdaptersRefused;
    if (TV_GlobalDeviceExtension) TVSetReady(TV_GlobalDeviceExtension);
    return SP_RETURN_NOT_FOUND;
  }
  if (found != 1) return SP_RETURN_NOT_FOUND;

  TV_AdapterFound = TV_HW_CMN_ControllerCount + TV_NVMeAdaptersRefused;
  TV_CoreReady = 0;
  ext->CoreReady = 0;
  if (ext->Kind == TV_KIND_NVME) TV_NVMeAdapterFound++;

  if (ext->Kind == TV_KIND_AHCI) {
    InitializeDpcs(ext);
    SetAhciPortConfiguration(ext, ConfigInfo);
    TVDeviceExtension* global = TVElectGlobalExtension();
    TV_MP_PRINT("TV_HW_CMN_GetGlobalDeviceExtension: %x\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(global)));
    if (global == ext) ConfigInfo->RequestedDumpBufferSize = TV_DUMP_BUFFER_BYTES;
  }

  if (TV_GlobalDeviceExtension && !TV_NVMeLargePoolPresent && (ext->Kind == TV_KIND_NVME || TV_NVMeAdapterFound)) {
    TVAllocNVMeLargePool();
    TV_NVMeLargeR5BufferSlistInitialize();
  }

  if (ext->Kind == TV_KIND_AHCI && !TV_DataMemSize) {
    TV_Services = nullptr;  // the controller layer keeps its events in its early ring meanwhile
    TV_DataMemSize = TV_DATA_SIZE_WANTED;
    if (!TVMiniportGetUncachedMemory(ext, ConfigInfo)) {
      StorPortLogError(ext, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, TV_UNCACHED_LOG_ID);
      ForgetAdapter(ext, ConfigInfo);
      return SP_RETURN_ERROR;
    }
  }

  if (TV_DumpMode) return RediscoverSecondaries(ext, ConfigInfo, Again);
  return SP_RETURN_FOUND;
}

uint64_t TVMiniportGetUncachedMemory(TVDeviceExtension* ext, PPORT_CONFIGURATION_INFORMATION config) {
  TV_CpuMemBase = AlignUp4K(reinterpret_cast<uintptr_t>(gCpuArea));

  if (TV_DumpMode) {
    // Everything comes from the dump region: the controllers' memory first, then a 12 MiB Data area.
    uint8_t* region = config->DumpRegion.VirtualBase;
    memset(region, 0, TV_DUMP_MAPPABLE_BYTES);
    TV_MappableMemoryStart = region;
    TV_MappableMemoryEnd = region + TV_DUMP_MAPPABLE_BYTES;
    TV_DataMemBase = reinterpret_cast<uintptr_t>(region + TV_DUMP_MAPPABLE_BYTES);
    TV_DataMemSize = TV_DUMP_DATA_BYTES;
    memset(region + TV_DUMP_MAPPABLE_BYTES, 0, TV_DUMP_DATA_BYTES);
  } else {
    const uint64_t controllers = 35ull * LargestAlignedMemoryNeed() + 0x2000;
    void* extension = nullptr;
    uint64_t request = TV_DataMemSize + controllers;
    for (;;) {
      extension = StorPortGetUncachedExtension(ext, config, static_cast<ULONG>(request));
      if (extension) break;
      TV_DataMemSize -= 0x100000;
      TV_DataMemoryReduced = 1;
      request = TV_DataMemSize + controllers;
      if (request <= TV_DATA_REQUEST_FLOOR) break;
    }
    if (!extension) {
      TV_MP_PRINT("RAZIZA Failed to Get Requested Memory!!!\n");
      TV_DataMemSize = 0;
      return 0;
    }
    // Left as the platform gives it: where the platform keeps the extension across a restart the
    // Data area still holds the cache image and the logs, which the core checks before use; the
    // controller layer zeroes each controller's piece past it as it hands the piece out.
    TV_DataMemBase = AlignUp4K(reinterpret_cast<uintptr_t>(extension));
    TV_MappableMemoryStart = reinterpret_cast<uint8_t*>(AlignUp4K(TV_DataMemBase + TV_DataMemSize));
  }

  uint32_t context = 0;
  for (uint32_t i = 0; i < TV_HW_CMN_ControllerCount && i < TV_HW_MAX_CONTROLLERS; i++)
    if (TV_AllControllerInfo[i] && TV_AllControllerInfo[i]->ContextSize > context)
      context = TV_AllControllerInfo[i]->ContextSize;
  TV_AdapterIocExtensionSize = context + TV_ADAPTER_IOC_BYTES;
  return TV_DataMemBase;
}

void TVAllocNVMeLargePool(void) {
  TVDeviceExtension* global = TV_GlobalDeviceExtension;
  if (!global) return;
  for (;;) {
    void* pool = nullptr;
    if (StorPortAllocatePool(global, TV_NVMeLargePoolSize, TV_NVME_LARGE_POOL_TAG, &pool) == STOR_STATUS_SUCCESS &&
        pool) {
      TV_NVMeLargePool = pool;
      TV_NVMeLargePoolPresent = 1;
      return;
    }
    TV_NVMeLargePoolSize -= 0x100000;
    if (TV_NVMeLargePoolSize <= 0x500000) break;
  }
  TV_NVMeLargePoolSize = 0;
}

void TV_NVMeLargeR5BufferSlistInitialize(void) {
  ULONG status = StorPortInitializeSListHead(TV_GlobalDeviceExtension, &TVNVMeLargeR5BufferSList);
  if (status != STOR_STATUS_SUCCESS)
    TV_MP_PRINT(
        "void TV_NVMeLargeR5BufferSlistInitialize(): error returned by storPort initialize Slist, error code: %d\n",
        status);
  TV_NVMeLargeR5BufferFreeCount = 0;
  TV_NVMeLargeR5BufferCarved = 0;
  if (!TV_NVMeLargePoolPresent || !TV_NVMeLargePool) return;
  // The list entries first (entry k belongs to record k), then the records.
  const uint32_t count = TV_NVMeLargePoolSize / (sizeof(SLIST_ENTRY) + sizeof(TV_NVMeLargeR5Buffer));
  auto* base = static_cast<uint8_t*>(TV_NVMeLargePool);
  TV_NVMeLargeR5BufferEntries = reinterpret_cast<SLIST_ENTRY*>(base);
  TV_NVMeLargeR5BufferBase = reinterpret_cast<TV_NVMeLargeR5Buffer*>(base + count * sizeof(SLIST_ENTRY));
  TV_NVMeLargeR5BufferCarved = count;
  for (uint32_t k = 0; k < count; k++) TV_InterlockedNVMeLargeR5BufferPush(&TV_NVMeLargeR5BufferBase[k]);
}
