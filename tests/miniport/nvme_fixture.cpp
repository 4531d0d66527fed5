/*
 * Boots an emulated server for a test and gives it IOCs, memory and lookups to drive the NVMe path
 * with. A Child builds an IOC whose callback records its completion in the Child, and Send passes
 * that IOC to the bus routine and runs the loop until the record changes. Driver code called from
 * here goes through Run, which enters the server and picks processor and IRQL. Buffers come from
 * the driver's global extension and are returned before the rig goes down.
 */
#include "nvme_fixture.h"

#include <cstring>

#include "kernel/loop.h"
#include "storport/storport.h"

namespace nvmetest {

iotest::NVMeSpec Controller(const std::string& name, const std::string& keys, uint32_t sector, uint32_t mib) {
  iotest::NVMeSpec c;
  c.name = name;
  c.keys = keys;
  c.namespaces[0].sector = sector;
  c.namespaces[0].mib = mib;
  return c;
}

iotest::RigOptions TwoControllers() {
  iotest::RigOptions o;
  o.processors = 4;
  o.disks = 2;
  o.enumerate = false;
  o.nvme = {Controller("nvme0"), Controller("nvme1", "msix=4", 4096, 32)};
  return o;
}

Child::Child(Kind kind, uint32_t drive, uint32_t flags, uint64_t lba, uint32_t count, void* buffer, uint32_t bytes)
    : memory(new uint8_t[sizeof(TV_IOC) + 16]) {
  // The 16 spare bytes let std::align move the IOC up to a 16-byte boundary, which new uint8_t[]
  // need not provide; memory still owns the block.
  void* p = memory.get();
  size_t space = sizeof(TV_IOC) + 16;
  ioc = new (std::align(16, sizeof(TV_IOC), p, space)) TV_IOC{};
  ioc->Signature = kind == Kind::Top ? 0 : TV_IOC_SIGNATURE;
  if (kind == Kind::NVMePath) ioc->PathFlags = TV_PATH_NVME_POOL;
  ioc->Handle = static_cast<uint16_t>(drive);
  ioc->Flags = flags;
  ioc->Lba = lba;
  ioc->SectorCount = count;
  ioc->Status = TV_STATUS_SUCCESS;
  ioc->pSgSegment = &ioc->SgList;
  if (buffer) {
    ioc->SgList.EntryCount = 1;
    ioc->SgList.Entries[0].Address = reinterpret_cast<uintptr_t>(buffer);
    ioc->SgList.Entries[0].Length = bytes;
  }
  // The callback finds its Child through this pointer, so the Child must stay at its address until
  // the IOC has completed.
  ioc->pCallArgs = this;
  ioc->Callback = [](TV_IOC* done) {
    Child* self = static_cast<Child*>(done->pCallArgs);
    self->completions++;
    self->status = done->Status;
    self->cpu = kern::Loop().CurrentProcessor();
  };
}

NVMeRig::NVMeRig(iotest::RigOptions options) {
  rig_ = std::make_unique<iotest::Rig>(std::move(options));
  rig_->WaitForBusChange();
}

NVMeRig::~NVMeRig() {
  // Freeing needs the loop and the global extension, so it comes before rig_.reset().
  for (auto& [p, n] : buffers_)
    Run([&] { StorPortFreeContiguousMemorySpecifyCache(TV_GlobalDeviceExtension, p, n, MmCached); });
  buffers_.clear();
  rig_.reset();
}

TVDeviceExtension* NVMeRig::Ext(const std::string& name) {
  storport::Adapter* a = adapter(name);
  return a ? static_cast<TVDeviceExtension*>(a->extension()) : nullptr;
}

dev::NvmeController& NVMeRig::Model(const std::string& name) {
  return *dynamic_cast<dev::NvmeController*>(server().Function(name));
}

uint32_t NVMeRig::Drive(const std::string& name) {
  NVMeDeviceExtension* nvme = &Nvme(name);
  for (uint32_t i = 0; i < TV_HW_CMN_PhysicalDriveCount; i++) {
    const TV_HW_PhysicalDrive& e = TV_HW_CMN_PhysicalDriveTable[i];
    // The index is checked against the array's size before it is used.
    if (e.ControllerIndex < TV_HW_MAX_CONTROLLERS && TV_AllControllerInfo[e.ControllerIndex] &&
        TV_AllControllerInfo[e.ControllerIndex]->pNVMe == nvme)
      return i + 1;
  }
  return 0;
}

uint8_t* NVMeRig::Buffer(uint32_t bytes) {
  void* p = nullptr;
  Run([&] {
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    high.QuadPart = -1;
    StorPortAllocateContiguousMemorySpecifyCacheNode(TV_GlobalDeviceExtension, bytes, low, high, boundary, MmCached,
                                                     0, &p);
  });
  EXPECT_NE(p, nullptr);
  buffers_.push_back({p, bytes});
  return static_cast<uint8_t*>(p);
}

void NVMeRig::Send(Child& child, unsigned cpu) {
  // Taken before the call, so a completion inside it counts and a Child can be sent again.
  const unsigned before = child.completions;
  Run([&] { TV_HW_CMN_DeviceIO(child.get()); }, DISPATCH_LEVEL, cpu);
  EXPECT_TRUE(RunUntil([&] { return child.completions != before; })) << "the IOC never completed";
}

void NVMeRig::Run(const std::function<void()>& fn, uint8_t irql, unsigned cpu) {
  server().Enter([&] { loop().RunOn(cpu, irql, fn); });
}

bool NVMeRig::RunUntil(const std::function<bool()>& done, uint64_t micros) {
  return loop().RunUntil(done, kern::RunLimits{2'000'000, micros});
}

void Fill(uint8_t* p, size_t n, uint8_t seed) {
  // 512 * 7 is a multiple of 256, so without i / 512 every sector would be alike; with it, byte
  // 512 is seed + 1. The pattern repeats after 256 sectors.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
}

}  // namespace nvmetest
