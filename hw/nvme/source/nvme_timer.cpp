// The timer operation of every NVMe controller, ten times a second: its seconds count, the daily
// repeat of a predicted failure, the SMART / Health log polls, the command time-out scan, and the
// retry of a controller reset that failed (or the end of a recovery that had to wait).
#include <cstring>

#include "nvme_private.h"
#include "tv/nvme_pools.h"

namespace {

constexpr uint32_t kTicksPerSecond = 10;
constexpr uint32_t kRepeatSeconds = 82944;  // about 23 hours
constexpr uint32_t kResetRetrySeconds = 11;
constexpr uint32_t kSmartEnabled = 0x40, kSmartSupported = 0x20000;
constexpr uint32_t kPredictedFailure = 0x80000000u;
constexpr LONG kSmartBufferReserve = 250;  // NVMe data buffers the data path keeps
constexpr uint32_t kLogBytes = 512;
constexpr uint32_t kSmartHealthLog = 0x02, kLogDwords = 0x7F;

TV_HW_CommonCtrlInfo* ControllerOf(void* priv) {
  const uint32_t index = TV_HW_CMN_ControllerIndexOfPrivate(priv);
  return index < TV_HW_MAX_CONTROLLERS ? TV_AllControllerInfo[index] : nullptr;
}

// The drive-table entry of the controller's namespace on this port.
uint32_t EntryOf(const TV_HW_CommonCtrlInfo* c, uint32_t port) {
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount && i < TV_HW_MAX_DRIVES; i++) {
    const TV_HW_PhysicalDrive& e = TV_HW_CMN_PhysicalDriveTable[i];
    if (e.ControllerIndex == c->Index && e.Device && (e.Device->Flags & TV_HW_DEV_NVME) && e.Device->Port == port)
      return i;
  }
  return TV_HW_MAX_DRIVES;
}

void GiveBack(TV_IOC* ioc, uint64_t buffer) {
  if (buffer) TV_InterlockedNVMeBufferPush(buffer);
  TV_InterlockedNVMeCoreIocPush(ioc);
}

}  // namespace

void NVMeSmartPoll(void* priv) {
  auto* p = static_cast<NVMeControllerPrivate*>(priv);
  TV_HW_CommonCtrlInfo* c = ControllerOf(priv);
  if (!p || !c || !c->pNVMe) return;
  NVMeDeviceExtension* nvme = c->pNVMe;
  // An NVMe controller has one drive, on port 0.
  for (uint32_t port = 0; port < p->PortCount && port < 1; port++) {
    const uint32_t word = p->Port.Capability[1];
    if ((word & (kSmartEnabled | kSmartSupported)) != (kSmartEnabled | kSmartSupported)) continue;
    const uint32_t index = EntryOf(c, port);
    if (index >= TV_HW_MAX_DRIVES) continue;
    const TV_HW_DeviceRecord* device = TV_HW_CMN_PhysicalDriveTable[index].Device;
    if (device->State == TV_HW_DRIVE_MISSING) continue;
    TV_IOC* ioc = nullptr;
    if (!TV_InterlockedNVMeCoreIocPop(nullptr, &ioc, 1) || !ioc) continue;
    ioc->Status = TV_STATUS_SUCCESS;
    ioc->pHwNVMe = nvme;
    ioc->TargetDriveId = device->DriveId;
    ioc->Flags = TV_IOC_BYTE_LENGTH | TV_IOC_RAW_QUEUE | TV_IOC_READ;  // 512 bytes in, on the queue given
    ioc->Handle = static_cast<uint16_t>(index + 1);
    ioc->Route = 0;
    ioc->HwQueueSelector = 0;
    ioc->SectorCount = kLogBytes;
    NVMeCommand command{};
    command.Opcode = NVME_ADMIN_GET_LOG_PAGE;
    command.Nsid = (word & NVME_CAP1_OWN_NAMESPACE_LOG) ? device->NamespaceId : 0xFFFFFFFFu;
    command.Cdw10 = kLogDwords << 16 | kSmartHealthLog;
    // The poll takes a buffer only while the data path keeps enough of them.
    if (TV_NVMeBufferFreeCount < kSmartBufferReserve) {
      TV_InterlockedNVMeCoreIocPush(ioc);
      continue;
    }
    const uint64_t buffer = TV_InterlockedNVMeBufferPop();
    if (!buffer) {
      TV_InterlockedNVMeCoreIocPush(ioc);
      continue;
    }
    ioc->pSgSegment = &ioc->SgList;
    ioc->SgIndex = ioc->SgOffset = 0;
    ioc->SgList.EntryCount = 1;
    ioc->SgList.Entries[0] = {buffer, kLogBytes, 0};
    ioc->Callback = TV_HW_CMN_SmartStatusDone;
    uint64_t list[NVME_PRP_BUFFER_BYTES / sizeof(uint64_t)];
    uint32_t count = 0;
    if (!TV_HW_NVMe_BuildPrpList(ioc, list, &command, &count) || !TVProcessIo(nvme, &command, ioc, list, count, 0))
      GiveBack(ioc, buffer);
  }
}

void NVMeControllerTimer(void* priv) {
  auto* p = static_cast<NVMeControllerPrivate*>(priv);
  if (!p) return;
  if (++p->TickCount % kTicksPerSecond) return;
  const uint32_t seconds = ++p->SecondsCount;
  TV_HW_CommonCtrlInfo* c = ControllerOf(priv);
  if (c && seconds % kRepeatSeconds == 0 && (p->Port.Capability[1] & kPredictedFailure))
    TV_HW_CMN_PredictedFailure(&p->Port.Capability[1], c->Index, 0);
  const uint32_t interval = TV_SmartPollInterval;
  if (TV_DoSmart && interval && !TV_DumpMode && !TV_NVMeRecoveryRunning && seconds % interval == 0) NVMeSmartPoll(priv);
  TV_HW_CMN_NvmeQueueTimeoutScan(priv);
  if (TV_NVMeEndRecoveryRetry) {
    const bool taken = NVMeTakeInterruptLock();
    TV_HW_CMN_EndNVMeRecovery();
    NVMeGiveInterruptLock(taken);
  }
  if (c && c->pNVMe && TV_NVMeRecoveryRunning && seconds % kResetRetrySeconds == 0) NVMeRecoveryRetry(c->pNVMe, c);
}
