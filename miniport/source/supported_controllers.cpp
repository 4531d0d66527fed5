// The PCI functions the driver takes: the SATA controllers of the supported chipsets on the
// OEM's platforms, and the model names reported for them. The OEM's ids are settings, kept here
// only; the table is built from them.
#include "miniport/miniport.h"

namespace {

// Settings: the OEM's PCI vendor id and its platform subsystem ids.
constexpr uint16_t kOemVendor = 0x1E7A;
constexpr uint16_t kOemPlatforms[TV_OEM_PLATFORMS] = {
    // primary vendor, devices 0x1BA6, 0x1BF6, 0x1BD6
    0x0A2D, 0x0A2E, 0x0A30, 0x0A31, 0x0A58, 0x0A59, 0x0A6B, 0x0A6C, 0x0A9D, 0x0A9E, 0x0AB1, 0x0AB2, 0x0AC5, 0x0AC6,
    // primary vendor, device 0x7A66
    0x0B1A, 0x0B1B, 0x0B3C, 0x0B3D,
    // second vendor, device 0x7916
    0x0C10, 0x0C11, 0x0C2A, 0x0C2B, 0x0C44,
};

struct SupportedTable {
  uint16_t Rows[TV_SUPPORTED_ROWS][TV_SUPPORTED_COLUMNS];
};

// Row 0 is the default and the NVMe row; rows 1-42 the primary vendor's three SATA controllers on
// each of its 14 platforms, 43-46 its 0x7A66, 47-56 the second vendor's 0x7916 (each platform
// twice, models 1 and 2; the first of a pair always wins).
constexpr SupportedTable BuildTable() {
  SupportedTable t{};
  uint32_t row = 0;
  auto add = [&](uint16_t vendor, uint16_t device, uint16_t subsystem, uint16_t model, uint16_t sata) {
    uint16_t* r = t.Rows[row++];
    r[TV_COL_VENDOR] = vendor;
    r[TV_COL_DEVICE] = device;
    r[TV_COL_SUBSYSTEM_VENDOR] = kOemVendor;
    r[TV_COL_SUBSYSTEM] = subsystem;
    r[TV_COL_TYPE_CODE] = vendor ? 15 : TV_NVME_TYPE_CODE;
    r[TV_COL_SECOND_TYPE] = TV_SECOND_TYPE_WORD;
    r[TV_COL_MODEL] = model;
    r[TV_COL_DOWNLOAD] = vendor ? 9 : 14;
    r[TV_COL_SATA_EXPECTED] = sata;
  };
  add(0, 0, 0, 0, 0);
  uint32_t id = 0;
  for (; id < TV_OEM_PRIMARY_PLATFORMS; id++) {
    add(TV_HW_PRIMARY_VENDOR, 0x1BA6, kOemPlatforms[id], 1, 3);
    add(TV_HW_PRIMARY_VENDOR, 0x1BF6, kOemPlatforms[id], 2, 3);
    add(TV_HW_PRIMARY_VENDOR, 0x1BD6, kOemPlatforms[id], 3, 3);
  }
  for (; id < TV_OEM_PRIMARY_PLATFORMS + TV_OEM_7A66_PLATFORMS; id++)
    add(TV_HW_PRIMARY_VENDOR, 0x7A66, kOemPlatforms[id], 4, 1);
  for (; id < TV_OEM_PLATFORMS; id++) {
    add(TV_HW_SECOND_VENDOR, TV_SECOND_VENDOR_DEVICE, kOemPlatforms[id], 1, 2);
    add(TV_HW_SECOND_VENDOR, TV_SECOND_VENDOR_DEVICE, kOemPlatforms[id], 2, 2);
  }
  return t;
}

constexpr SupportedTable kTable = BuildTable();
static_assert(kTable.Rows[42][TV_COL_DEVICE] == 0x1BD6 && kTable.Rows[43][TV_COL_DEVICE] == 0x7A66);
static_assert(kTable.Rows[56][TV_COL_DEVICE] == TV_SECOND_VENDOR_DEVICE && kTable.Rows[56][TV_COL_MODEL] == 2);

}  // namespace

uint16_t TV_OemPciVendorId = kOemVendor;
const uint16_t (&TV_OemPlatformSubsystemIds)[TV_OEM_PLATFORMS] = kOemPlatforms;
const uint16_t (&TVSupportedControllerTable)[TV_SUPPORTED_ROWS][TV_SUPPORTED_COLUMNS] = kTable.Rows;

const char* const TVControllerModelNames[TV_MODEL_NAMES] = {
    "Q350_NVMe", "Q350_EMMIT_1BA6", "Q350_EMMIT_1BF6", "Q350_EMMIT_1BD6", "Q350_RAPTORLAKE_7A66",
};

uint32_t TVMatchSupportedController(uint16_t vendor, uint16_t device, uint16_t subsystem) {
  for (uint32_t row = 1; row < TV_SUPPORTED_ROWS; row++) {
    const uint16_t* r = TVSupportedControllerTable[row];
    if (r[TV_COL_VENDOR] == vendor && r[TV_COL_DEVICE] == device && r[TV_COL_SUBSYSTEM] == subsystem) return row;
  }
  return 0;
}
