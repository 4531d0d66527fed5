// Firmware update: the frames of a controller image (opcode 37) or of a SATA drive's image
// (opcode 50) are reassembled in 4 KiB slots by frame number; the last frame checks the image's
// CRC-32 and writes a controller image to flash or downloads a drive's with DOWNLOAD MICROCODE.
// A frame is refused unless it lies inside its image and the image inside its buffer, and the
// image size may not change between the frames of one image.
#include <cstring>

#include "common_private.h"
#include "tv/malloc.h"

namespace {

constexpr uint32_t kSlotBytes = 4096, kFrameBufferBytes = 16384, kFlashSectorBytes = 4096;
constexpr uint32_t kDriveBufferBytes = 3u << 20;
constexpr uint32_t kWriteAttempts = 10, kDownloadRetries = 3;
constexpr uint32_t kNoController = 0xFFFFFFFFu;

uint32_t gCrcTable[256];
bool gCrcBuilt;

uint32_t Word(const uint8_t* at) { return TV_HW_CMN_Word(at); }

// Whether a frame's slot lies inside its image.
bool FrameFits(uint32_t number, uint32_t length, uint32_t imageBytes) {
  const uint64_t end = static_cast<uint64_t>(number - 1) * kSlotBytes + length;
  return end <= imageBytes;
}

void DropImage(TV_HW_CommonCtrlInfo* c) {
  if (c->ImageBuffer) TV_FREE(c->ImageBuffer);
  c->ImageBuffer = nullptr;
  c->ImageBytes = 0;
}

// The flash write of the image, sector by sector with ten attempts each: 1, or 71 when a sector
// could not be written (no controller of this system has a sector-write operation).
uint32_t WriteFlash(TV_HW_CommonCtrlInfo*, const uint8_t*, uint32_t imageBytes) {
  void* sector = TV_MALLOC(kFlashSectorBytes);
  if (!sector) return TV_STATUS_NO_MEMORY;
  uint32_t result = TV_STATUS_SUCCESS;
  for (uint32_t at = 0; at + kFlashSectorBytes <= imageBytes && result == TV_STATUS_SUCCESS; at += kFlashSectorBytes) {
    bool written = false;
    for (uint32_t attempt = 1; attempt <= kWriteAttempts && !written; attempt++) {
      if (attempt > 1) TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - retry - %d\n", attempt);
      TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - write sector failed\n");
    }
    if (!written) result = TV_HW_STATUS_FLASH_WRITE_FAILED;
  }
  TV_FREE(sector);
  return result;
}

}  // namespace

uint32_t TV_Crc32(const uint8_t* data, uint32_t length) {
  if (!gCrcBuilt) {
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      gCrcTable[n] = c;
    }
    gCrcBuilt = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; i++) crc = gCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint32_t TV_HW_CMN_UpdateControllerFirmware(const uint8_t* block, const uint8_t* frame, uint32_t* controllerIndex) {
  const uint64_t id = TV_HW_CMN_Quad(block + 32);
  const uint32_t imageBytes = Word(block + 44), length = Word(block + 48), flashOffset = Word(block + 52);
  const uint32_t count = Word(block + 56), number = Word(block + 60), last = Word(block + 68), crc = Word(block + 72);
  *controllerIndex = kNoController;
  TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerWithId(id);
  if (!c) {
    TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - Conteroller device not found\n");
    return TV_HW_STATUS_NO_CONTROLLER;
  }
  *controllerIndex = c->Index;
  if (c->VendorId != static_cast<uint16_t>(Word(block + 76)) || c->DeviceId != static_cast<uint16_t>(Word(block + 80)))
    return TV_HW_STATUS_WRONG_CONTROLLER;
  if (number == 0 || number > count) {
    TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - invalid sequence number\n");
    return TV_HW_STATUS_BAD_FRAME_NUMBER;
  }
  TV_PRINT("TV_HW_CMN_UpdateControllerFirmware : sectorsize %d , offset %d, size %d, sequence number %d, frame size %d\n",
           kFlashSectorBytes, flashOffset, imageBytes, number, length);
  if (flashOffset % kFlashSectorBytes) {
    TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - unaligned offset\n");
    return TV_HW_STATUS_UNALIGNED_OFFSET;
  }
  // The image keeps the size its first frame gave; a frame outside it is refused.
  if (c->ImageBuffer && c->ImageBytes != imageBytes) return TV_HW_STATUS_FRAME_OUTSIDE;
  if (imageBytes == 0 || !FrameFits(number, length, imageBytes)) return TV_HW_STATUS_FRAME_OUTSIDE;
  if (!c->ImageBuffer) {
    c->ImageBuffer = TV_MALLOC(imageBytes);
    if (!c->ImageBuffer) {
      TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - cannot allocate memory\n");
      return TV_STATUS_NO_MEMORY;
    }
    c->ImageBytes = imageBytes;
  }
  uint8_t* image = static_cast<uint8_t*>(c->ImageBuffer);
  memcpy(image + static_cast<size_t>(number - 1) * kSlotBytes, frame, length);
  if (!last) return TV_STATUS_SUCCESS;

  uint32_t result = TV_STATUS_SUCCESS;
  const uint32_t computed = TV_Crc32(image, imageBytes);
  if (computed != crc) {
    TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - invalid CRC - calculate 0x%x, expect 0x%x\n", computed, crc);
    result = TV_HW_STATUS_BAD_CRC;
  } else if (imageBytes < kFlashSectorBytes) {
    TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - buffer size smaller than sector size\n");
    result = TV_HW_STATUS_SHORT_IMAGE;
  } else {
    if (imageBytes % kFlashSectorBytes) {
      TV_PRINT("TV_HW_CMN_UpdateControllerFirmware - un-align sector size\n");
      result = TV_HW_STATUS_UNALIGNED_SIZE;
    }
    const uint32_t written = WriteFlash(c, image, imageBytes);
    if (written != TV_STATUS_SUCCESS) result = written;
  }
  // A bad CRC or a short image ends the update like a written one: the next starts at frame 1.
  DropImage(c);
  if (c->Type.Ops.FirmwareReload) c->Type.Ops.FirmwareReload(c->pControllerPrivate, c->FlashTypeIndex);
  return result;
}

bool TV_HW_CMN_DriveFirmwareFrame(TV_IOC* ioc, const uint8_t* request) {
  uint16_t number16;
  memcpy(&number16, request + 40, sizeof number16);
  const uint64_t driveId = TV_HW_CMN_Quad(request + 32);
  const uint32_t imageBytes = Word(request + 48), length = Word(request + 52), count = Word(request + 60);
  const uint32_t number = Word(request + 64), offset = Word(request + 68), last = Word(request + 72);
  const uint32_t crc = Word(request + 76);
  const uint32_t index = TV_HW_CMN_DriveIndex(number16);
  if (index >= TV_HW_CMN_PhysicalDriveCount || index >= TV_HW_MAX_DRIVES || !TV_HW_CMN_PhysicalDriveTable[index].Device) {
    ioc->Status = TV_HW_STATUS_BAD_DRIVE;
    return false;
  }
  if (offset >= kFrameBufferBytes || length > kFrameBufferBytes - offset) {
    ioc->Status = TV_HW_STATUS_FRAME_OUTSIDE;
    return false;
  }
  const TV_HW_PhysicalDrive& entry = TV_HW_CMN_PhysicalDriveTable[index];
  if (entry.Device->DriveId != driveId) {
    TV_PRINT("TV_HW_CMN_ReassembleHDDFirmware - %d \n", TV_HW_STATUS_BAD_DRIVE);
    ioc->Status = TV_HW_STATUS_BAD_DRIVE;
    return false;
  }
  TV_HW_CommonCtrlInfo* c = TV_HW_CMN_ControllerOfEntry(&entry);
  if (!c) {
    ioc->Status = TV_HW_STATUS_NO_CONTROLLER;
    return false;
  }
  if (c->Kind != TV_HW_KIND_SATA) {
    ioc->Status = TV_STATUS_COMMAND_REFUSED;
    return false;
  }
  if (number == 0 || number > count) {
    ioc->Status = TV_HW_STATUS_BAD_FRAME_NUMBER;
    return false;
  }
  if (!c->FirmwareBuffer) {
    ioc->Status = TV_STATUS_FAILED;
    return false;
  }
  const uint32_t sector = (ioc->Flags & TV_IOC_4K) ? 4096 : 512;
  // The image must be whole sectors inside the drive buffer, keep the size of its first frame and
  // hold the frame.
  const bool sizeChanged = number > 1 && c->DriveImageBytes != imageBytes;
  if (imageBytes == 0 || imageBytes > kDriveBufferBytes || imageBytes % sector || sizeChanged ||
      !FrameFits(number, length, imageBytes)) {
    ioc->Status = TV_HW_STATUS_FRAME_OUTSIDE;
    return false;
  }
  c->DriveImageBytes = imageBytes;
  uint8_t* image = static_cast<uint8_t*>(c->FirmwareBuffer);
  memcpy(image + static_cast<size_t>(number - 1) * kSlotBytes, request + offset, length);
  uint32_t status = TV_STATUS_SUCCESS;
  if (last) {
    const uint32_t computed = TV_Crc32(image, imageBytes);
    if (computed != crc) {
      TV_PRINT("TV_HW_CMN_ReassembleHDDFirmware - invalid CRC - calculate 0x%x, expect 0x%x\n", computed, crc);
      status = TV_HW_STATUS_BAD_CRC;
    } else {
      TV_PRINT("TV_HW_CMN_ReassembleHDDFirmware - CRC = 0x%x\n", computed);
    }
  }
  TV_PRINT("TV_HW_CMN_ReassembleHDDFirmware - %d \n", status);
  ioc->Status = status;
  if (status != TV_STATUS_SUCCESS || !last || !c->Type.Ops.StartIo) return false;
  ioc->HwRetryCount = kDownloadRetries;
  ioc->Flags |= TV_HW_IOC_FIRMWARE_DOWNLOAD;
  ioc->SectorCount = imageBytes / sector;
  c->Type.Ops.StartIo(c->pControllerPrivate, entry.Device->PortInfo, ioc);
  return true;
}
