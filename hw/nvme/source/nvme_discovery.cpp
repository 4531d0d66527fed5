// The find-adapter step of an NVMe controller: what the record learns from the controller's
// registers and the registry, and what the port configuration is told.
#include <cstring>

#include "nvme_private.h"

namespace {

constexpr uint32_t kHalfSecondUs = 500000;
constexpr uint32_t kMinimumRange = 4104;  // beyond the four doorbells the standard places first
constexpr uint32_t kMessageDpcBytes = sizeof(STOR_DPC);

// One tunable: the record field it lands in and the inclusive bounds outside which a registry
// value is ignored.
struct RegistryValue {
  const char* name;
  uint32_t NVMeDeviceExtension::*field;
  uint32_t low, high;
};

const RegistryValue kRegistryValues[] = {
    {"Namespaces", &NVMeDeviceExtension::Namespaces, 1, 2},
    {"MaxTXSize", &NVMeDeviceExtension::MaxTXSize, 4096, 0x100000},
    {"AdQEntries", &NVMeDeviceExtension::AdQEntries, 2, 4096},
    {"IoQEntries", &NVMeDeviceExtension::IoQEntries, 2, 4096},
    {"IntCoalescingTime", &NVMeDeviceExtension::IntCoalescingTime, 0, 255},
    {"IntCoalescingEntries", &NVMeDeviceExtension::IntCoalescingEntries, 0, 255},
};

// CAP is 64 bits wide and is read as two 32-bit registers. The high half is widened before the
// shift, since shifting a 32-bit value by 32 is undefined.
uint64_t ReadCapabilities(NVMeDeviceExtension* nvme) {
  return NVMeRead(nvme, NVME_REG_CAP) | static_cast<uint64_t>(NVMeRead(nvme, NVME_REG_CAP + 4)) << 32;
}

// Sets the values that stand when the registry has nothing usable, so it has to run before
// NVMeReadRegistry; run afterwards it would undo the settings. A null config, as in crash-dump
// mode, leaves bus and slot at 0 for the caller to fill in.
void TakeDefaults(NVMeDeviceExtension* nvme, PPORT_CONFIGURATION_INFORMATION config) {
  nvme->Namespaces = 1;
  nvme->MaxTXSize = 0x20000;
  nvme->PrpListBytes = NVME_MIN_PRP_LIST_BYTES;
  nvme->AdQEntries = 256;
  nvme->IoQEntries = 1024;
  nvme->IntCoalescingTime = 80;
  nvme->IntCoalescingEntries = 16;
  nvme->PciBus = config ? config->SystemIoBusNumber : 0;
  nvme->PciSlot = config ? config->SlotNumber : 0;
  nvme->DeviceRemoved = 0;
}

// Used when NVMeEnumNumaCores fails, which may leave some of the tables allocated. In crash-dump
// mode the pointers are only cleared, because memory there comes from the dump buffer and not from
// pool.
void FreeProcessorTables(NVMeDeviceExtension* nvme) {
  void* tables[] = {nvme->pProcessorTable, nvme->pNodeTable, nvme->pGroupTable};
  for (void* table : tables)
    if (table && !nvme->DumpMode) StorPortFreePool(nvme->AdapterExtension, table);
  nvme->pProcessorTable = nullptr;
  nvme->pNodeTable = nullptr;
  nvme->pGroupTable = nullptr;
}

void SetPortConfiguration(NVMeDeviceExtension* nvme, PPORT_CONFIGURATION_INFORMATION config) {
  config->MaximumTransferLength = nvme->MaxTXSize;
  config->NumberOfPhysicalBreaks = nvme->MaxTXSize / 4096;
  config->NumberOfBuses = 1;
  config->ScatterGather = TRUE;
  config->AlignmentMask = 3;
  config->CachesData = TRUE;
  config->ResetTargetSupported = TRUE;
  config->MaximumNumberOfTargets = 1;
  config->MaximumNumberOfLogicalUnits = static_cast<UCHAR>(nvme->Namespaces);
  config->SynchronizationModel = StorSynchronizeFullDuplex;
  if (config->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED)
    config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;
  config->InitiatorBusId[0] = 16;
  config->HwMSInterruptRoutine = TVNVMeIssueQueueDpc;
  // Each message gets its own interrupt lock, so handlers of different messages can run at the
  // same time and state shared between them needs its own protection.
  config->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
  config->WmiDataProvider = FALSE;
}

}  // namespace

// Replaces the defaults value by value; one that is missing or out of range leaves its field as it
// was. FALSE means only that the port gave no registry buffer, and then all defaults stand.
BOOLEAN NVMeReadRegistry(NVMeDeviceExtension* nvme) {
  ULONG length = sizeof(ULONG);
  PUCHAR buffer = StorPortAllocateRegistryBuffer(nvme->AdapterExtension, &length);
  if (!buffer) return FALSE;
  for (const RegistryValue& v : kRegistryValues) {
    // All ones marks "nothing stored". The buffer is seeded with it before the read, so a read
    // that reports success without delivering a value is still noticed.
    ULONG value = 0xFFFFFFFFu;
    ULONG got = sizeof(value);
    memcpy(buffer, &value, sizeof(value));
    BOOLEAN ok = StorPortRegistryRead(nvme->AdapterExtension, reinterpret_cast<PUCHAR>(const_cast<char*>(v.name)), 1,
                                      MINIPORT_REG_DWORD, buffer, &got);
    if (!ok) {
      NVME_PRINT("NVMeReadRegistry: <Error> ret = 0x%x\n", ok);
      continue;
    }
    memcpy(&value, buffer, sizeof(value));
    if (value == 0xFFFFFFFFu) {
      NVME_PRINT("NVMeReadRegistry: <Error> Registry is not found\n");
      continue;
    }
    // A Namespaces value of 3 lies outside 1 to 2 and is dropped, which leaves the default of 1.
    if (value >= v.low && value <= v.high) nvme->*v.field = value;
  }
  StorPortFreeRegistryBuffer(nvme->AdapterExtension, buffer);
  return TRUE;
}

namespace {

// Registers, version, ready time-out and doorbell stride; false when the controller does not
// answer.
bool ReadController(NVMeDeviceExtension* nvme, void* registers, const char* routine) {
  nvme->pRegisters = static_cast<uint8_t*>(registers);
  if (!nvme->pRegisters) return false;
  // A controller that is gone reads as all ones, so the version register doubles as a presence
  // test. NVMePassiveInitialize later compares against the value kept here to notice a removal.
  nvme->VersionAtDiscovery = NVMeRead(nvme, NVME_REG_VS);
  if (nvme->VersionAtDiscovery == NVME_ALL_ONES) {
    NVME_PRINT("%s:%d: Exit, error - controller does not answer \n", routine, __LINE__);
    return false;
  }
  const uint64_t cap = ReadCapabilities(nvme);
  nvme->Capabilities = cap;
  const uint32_t timeout = NVME_CAP_TO(cap);
  // The field counts half seconds, and 0 is treated as one unit. A value of 3 gives 1,500,000 us,
  // which the next line rounds up to 2 seconds.
  nvme->ReadyTimeoutUs = timeout ? timeout * kHalfSecondUs : kHalfSecondUs;
  nvme->ReadyTimeoutSeconds = (nvme->ReadyTimeoutUs + 999999) / 1000000;
  // The field is a power of two on top of 4 bytes: 0 puts the doorbells 4 bytes apart, 2 puts them
  // 16 apart.
  nvme->DoorbellStride = 1u << (NVME_CAP_DSTRD(cap) + 2);
  NVME_PRINT("%s:%d: Stride Size set to 0x%X\n", routine, __LINE__, nvme->DoorbellStride);
  return true;
}

}  // namespace

uint32_t NVMeDiscoverAdapterInDumpMode(NVMeDeviceExtension* nvme, void* registers, uint32_t bus, uint32_t slot) {
  if (!ReadController(nvme, registers, "TV_WinMiniPortDiscoverAdapterSecondaryInDumpMode")) return 0;
  // No registry in crash-dump mode: the tunables are fixed.
  TakeDefaults(nvme, nullptr);
  nvme->PciBus = bus;
  nvme->PciSlot = slot;
  nvme->DumpMode = 1;
  // No access range is passed in here, so the length is the smallest one NVMeDiscoverAdapter would
  // accept: 4 * 4 + 4104 = 4120 bytes at the 4-byte stride.
  nvme->RegisterLength = 4 * nvme->DoorbellStride + kMinimumRange;
  return 1;
}

uint32_t NVMeDiscoverAdapter(NVMeDeviceExtension* nvme, void* registers, PPORT_CONFIGURATION_INFORMATION config,
                             uint32_t accessRange) {
  nvme->pPortConfig = config;
  if (!ReadController(nvme, registers, "NVMeDiscoverAdapter")) return 0;
  const uint64_t cap = nvme->Capabilities;
  // Stays 0 without a configuration or a matching access range, and the check below then ends the
  // discovery. That check needs the doorbell stride, so ReadController has to come first.
  uint64_t range = 0;
  if (config && config->AccessRanges && accessRange < config->NumberOfAccessRanges)
    range = (*config->AccessRanges)[accessRange].RangeLength;
  if (range < 4ull * nvme->DoorbellStride + kMinimumRange) {
    NVME_PRINT("%s:%d: Exit, error - not enough access range \n", "NVMeDiscoverAdapter", __LINE__);
    return 0;
  }
  nvme->RegisterLength = range > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(range);

  TakeDefaults(nvme, config);
  nvme->DumpMode = static_cast<uint8_t>(TV_DumpMode != 0);
  if (!nvme->DumpMode) {
    NVMeReadRegistry(nvme);
    // The MQES field is zero-based: 255 means 256 entries, and the default of 1024 would be cut to
    // 256.
    if (NVME_CAP_MQES(cap) + 1 < nvme->IoQEntries) {
      nvme->IoQEntries = NVME_CAP_MQES(cap) + 1;
      NVME_PRINT("IO Q size limited by HW to 0x%X\n", nvme->IoQEntries);
    }
    // Every slot gets room for a list of at least 32 entries, whatever MaxTXSize says.
    nvme->PrpListBytes = nvme->MaxTXSize / 4096 * 8;
    // The default MaxTXSize of 0x20000 makes 32 pages of 8 bytes each, 256 bytes; 0x100000 makes
    // 2048. A MaxTXSize of 4096 makes just 8 and is raised to the minimum.
    if (nvme->PrpListBytes < NVME_MIN_PRP_LIST_BYTES) nvme->PrpListBytes = NVME_MIN_PRP_LIST_BYTES;
    if (!NVMeEnumNumaCores(nvme)) {
      FreeProcessorTables(nvme);
      NVME_PRINT("%s:%d: Exit, error - NVMeEnumNumaCores failed \n", "NVMeDiscoverAdapter", __LINE__);
      return 0;
    }
    nvme->pMessageTable = static_cast<NVMeMessageEntry*>(
        NVMeAllocatePool(nvme, nvme->ActiveProcessors * static_cast<uint32_t>(sizeof(NVMeMessageEntry))));
    nvme->MessageDpcCount = nvme->ActiveProcessors + 1;
    nvme->pMessageDpcs = static_cast<STOR_DPC*>(NVMeAllocatePool(nvme, nvme->MessageDpcCount * kMessageDpcBytes));
    if (!nvme->pMessageTable || !nvme->pMessageDpcs) {
      // One of the two allocations may have succeeded; NVMeFreeBuffers skips null pointers and
      // releases the processor tables as well.
      NVMeFreeBuffers(nvme);
      NVME_PRINT("%s:%d: Exit, error - NVMeAllocatePool failed \n", "NVMeDiscoverAdapter", __LINE__);
      return 0;
    }
  }
  if (config) SetPortConfiguration(nvme, config);
  return 1;
}
