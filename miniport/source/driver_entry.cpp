// DriverEntry: tells the normal instance from the crash-dump instance, reads the NVMe ownership
// mode from the NVMEModeRT firmware variable (normal instance only, consuming its one-shot bit),
// lets the AHCI driver fill its controller type and registers the callbacks with the port.
#include <cstring>

#include "hw/ahci.h"
#include "miniport_private.h"
#include "tv/init.h"

// {6f3c29a4-81d7-4b52-9e0a-3d5c7b18e246}, the platform vendor's GUID of NVMEModeRT.
const GUID TV_NVMeModeVariableGuid = {0x6f3c29a4, 0x81d7, 0x4b52, {0x9e, 0x0a, 0x3d, 0x5c, 0x7b, 0x18, 0xe2, 0x46}};

uint8_t TV_NVMeNotRaidMode;
uint8_t TV_ExpectedAdapterCount;
uint32_t TV_ExpectedAdapterCountSet;
uint32_t TV_ExpectedAdapterCountValid;
uint8_t TV_NVMeModeOneShot;
uint32_t TV_HW_IocContextSize;
uint32_t TV_AdapterIocExtensionSize;

namespace {

constexpr uint32_t kUnread = 0xFFFFFFFFu;
constexpr uint32_t kRaidOwned = 0x2u;     // bit 1: NVMe drives belong to this driver
constexpr uint32_t kModeBits = 0x3u;      // bits 1..0
constexpr uint32_t kOneShotMode = 0x2u;   // 10b: the mode in which the one-shot bit is honoured
constexpr uint32_t kOneShot = 0x8u;       // bit 3
// Non-volatile, boot-service and runtime access: what a variable without attributes gets back.
constexpr uint32_t kWriteAttributes = 7;
constexpr uint32_t kDumpSlots = 2;

void ReadNVMeMode(void) {
  uint32_t word = kUnread;
  ULONG length = 2;
  ULONG attributes = 0;
  NTSTATUS status =
      ExGetFirmwareEnvironmentVariable(TV_NVME_MODE_VARIABLE, &TV_NVMeModeVariableGuid, &word, &length, &attributes);
  if (!NT_SUCCESS(status)) word = kUnread;  // whatever a failed read left in the word
  if (word == kUnread) return;

  if (!(word & kRaidOwned)) TV_NVMeNotRaidMode = 1;
  if ((word & kRaidOwned) && !TV_NVMeNotRaidMode) {
    TV_ExpectedAdapterCount = static_cast<uint8_t>(word >> 8);
    TV_ExpectedAdapterCountSet = 1;
    if (static_cast<uint8_t>(TV_ExpectedAdapterCount - 1) <= 253) TV_ExpectedAdapterCountValid = 1;
  }
  if ((word & kOneShot) && (word & kModeBits) == kOneShotMode) {
    TV_NVMeModeOneShot = 1;
    uint16_t value = static_cast<uint16_t>(word & ~kOneShot);
    // A failed write-back is ignored: the one-shot request still holds for this start. The
    // variable keeps its own attributes: the firmware refuses runtime access without boot-service
    // access.
    ExSetFirmwareEnvironmentVariable(TV_NVME_MODE_VARIABLE, &TV_NVMeModeVariableGuid, &value, sizeof value,
                                     attributes ? attributes : kWriteAttributes);
  }
}

void FillInitializationData(HW_INITIALIZATION_DATA* d) {
  memset(d, 0, sizeof(*d));
  d->HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  d->AdapterInterfaceType = PCIBus;
  d->HwInitialize = TVMiniportHwInitialize;
  d->HwStartIo = TVMiniportStartIo;
  d->HwInterrupt = TVMiniportInterrupt;
  d->HwFindAdapter = TVMiniportFindAdapter;
  d->HwResetBus = TVMiniportResetBus;
  d->DeviceExtensionSize = TV_DEVICE_EXTENSION_BYTES;
  d->SpecificLuExtensionSize = 8;
  d->SrbExtensionSize = 4772;
  d->NumberOfAccessRanges = 6;
  d->MapBuffers = TRUE;
  d->NeedPhysicalAddresses = TRUE;
  d->TaggedQueuing = TRUE;
  d->AutoRequestSense = TRUE;
  d->MultipleRequestPerLu = TRUE;
  d->ReceiveEvent = FALSE;
  d->HwAdapterControl = TVMiniportAdapterControl;
  d->HwBuildIo = TVMiniportBuildIo;
  d->FeatureSupport = STOR_FEATURE_FULL_PWR_FX_SUPPORT | STOR_FEATURE_DUMP_POINTERS;
  d->SrbTypeFlags = SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
}

}  // namespace

namespace norvix700 {

ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
  TVResetImageGlobals();
  TV_MP_PRINT("%s:%d:  Build date: '%s' '%s' \n", "DriverEntry", __LINE__, __DATE__, __TIME__);

  if (!DriverObject && !RegistryPath) {
    // The crash-dump (or hibernation) instance: the firmware variable is left alone.
    TV_DumpMode = 1;
    TV_AhciDumpSlotLimit = kDumpSlots;
  } else if (TV_DumpMode != 1) {
    ReadNVMeMode();
  }

  memset(TV_HW_ControllerTypeTable, 0, sizeof(TV_HW_ControllerTypeTable));
  TV_HW_AHCI_InitControllerType(&TV_HW_ControllerTypeTable[0]);
  TV_HW_IocContextSize = TV_HW_ControllerTypeTable[0].ContextSize;
  TV_AdapterIocExtensionSize = TV_HW_IocContextSize + TV_ADAPTER_IOC_BYTES;

  HW_INITIALIZATION_DATA data;
  FillInitializationData(&data);
  return StorPortInitialize(DriverObject, RegistryPath, &data, nullptr);
}

}  // namespace norvix700
