// The data and raw pass-through commands through the management client on the configuration
// device: reads and writes inside the metadata area of SATA and NVMe disks of both sector sizes,
// the stored block of write 43 read back once, the controller firmware read and the SMART result
// of the controller layer, each with its refusals; nothing taken is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "config_rig.h"
#include "host/management_client.h"
#include "hw/common.h"
#include "store_rig.h"
#include "tv/array_management.h"
#include "tv/discovery.h"
#include "tv/management.h"
#include "tv/write_lock.h"

namespace {

using host::CommandBlock;
using host::ManagementClient;
using host::Reply;
using namespace store;

std::vector<uint8_t> Bytes(size_t n) { return std::vector<uint8_t>(n, 0); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return p;
}

// A rig of one SATA disk and one NVMe namespace of the same sector size, both known to the core.
struct PassRig {
  explicit PassRig(uint32_t sector) : rig(WithNVMe(sector)) {
    MakeMembers(rig, {1});
    nvme = rig.NVMeDrive("nvme0");
    rig.CreateHost();
    client = std::make_unique<ManagementClient>(rig.host(), "hba0");
    heap = iotest::FreeHeapBytes();
    buffers = TV_CacheBufferCount;
  }
  static iotest::RigOptions WithNVMe(uint32_t sector) {
    iotest::RigOptions o = Options(1, sector);
    o.nvme = {iotest::NVMeSpec{}};
    o.nvme[0].namespaces[0].sector = sector;
    o.nvme[0].namespaces[0].mib = 1024;
    return o;
  }
  const TV_CorePhysicalDevice* Disk(uint32_t drive) {
    if (drive == 1) return DiskRecord(1);
    for (TV_CorePhysicalDevice* d = TV_PhysicalDeviceList.pHead; d; d = d->Next)
      if (d->DeviceId != DiskRecord(1)->DeviceId) return d;
    return nullptr;
  }
  // A read's status: 1, or what the driver kept for the failing read.
  uint32_t StatusOf(const Reply& reply) { return reply.ok() ? TV_STATUS_SUCCESS : client->WriteStatus(0); }
  // Read 4121 of `count` sectors at `lba` into a read of `sectors` of the client's.
  Reply ReadArea(uint64_t id, uint64_t lba, uint32_t count, uint32_t sectors) {
    std::vector<uint8_t> p = Bytes(28);
    Put64(p, 0, id), Put64(p, 16, lba), Put32(p, 24, count);
    return client->Read(TV_CMD_READ_PHYSICAL_DEVICE, p, sectors);
  }
  // Write 44 of `data` at `offset` in its block, the block written whole.
  uint32_t WriteArea(uint64_t id, uint64_t lba, uint32_t count, uint32_t offset, const std::vector<uint8_t>& data,
                     size_t blockBytes) {
    CommandBlock b(TV_CMD_WRITE_PHYSICAL_DEVICE, TV_ConfigGenerationNumber, blockBytes);
    b.U64(32, id).U64(48, lba).U32(56, count).U32(60, offset);
    const uint64_t generation = TV_ConfigGenerationNumber;
    for (size_t i = 0; i < data.size() && offset + i < blockBytes; i++) b.bytes[offset + i] = data[i];
    return client->Write(b).ok() ? TV_STATUS_SUCCESS : client->WriteStatus(generation);
  }
  // What the commands took is back; a drive's failed write leaves the controller layer's own
  // follow-up work (its LED request) for a few seconds.
  bool Clean() {
    rig.loop().RunUntil([&] { return iotest::FreeHeapBytes() == heap; }, {.max_time = 10'000'000});
    return iotest::FreeHeapBytes() == heap && pConfigWriteLockOwner == nullptr && TV_CacheBufferCount == buffers;
  }
  StoreRig rig;
  uint32_t nvme = 0;
  std::unique_ptr<ManagementClient> client;
  uint32_t heap = 0;
  uint32_t buffers = 0;
};

class MetadataArea : public ::testing::TestWithParam<uint32_t> {};

// Write 44 puts the sectors it carries at their offset onto the disk; read 4121 returns them; the
// area's last sector is the last one either reaches, and a range that would wrap past the end of
// the address space is refused like one beyond the area.
TEST_P(MetadataArea, RawReadsAndWritesStayInsideTheArea) {
  const uint32_t sector = GetParam();
  PassRig r(sector);
  ASSERT_NE(r.nvme, 0u);
  const uint64_t end = sector == 512 ? 0x100000 : 0x20000;
  for (uint32_t drive : {1u, r.nvme}) {
    SCOPED_TRACE(drive == 1 ? "SATA disk" : "NVMe disk");
    const TV_CorePhysicalDevice* disk = r.Disk(drive);
    ASSERT_NE(disk, nullptr);
    dev::DiskStore& store = r.rig.Disk(drive);
    ASSERT_EQ(store.sector_size(), sector);
    const uint64_t id = disk->DeviceId;
    const std::vector<uint8_t> data = Pattern(2 * sector, static_cast<uint8_t>(drive));
    const uint32_t offset = 1024 + 8;  // any byte offset past the parameters
    ASSERT_EQ(r.WriteArea(id, 0x800, 2, offset, data, offset + data.size()), TV_STATUS_SUCCESS);
    std::vector<uint8_t> media(2 * sector);
    store.Peek(0x800, 2, media.data());
    EXPECT_EQ(media, data) << "the write's data from its offset";

    Reply back = r.ReadArea(id, 0x800, 2, 2 * sector / 512);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.data, data);

    const std::vector<uint8_t> last = Pattern(sector, 0x5A);
    store.Poke(end - 2, 1, last.data());
    Reply lastOne = r.ReadArea(id, end - 2, 1, sector / 512);
    EXPECT_EQ(r.StatusOf(lastOne), TV_STATUS_SUCCESS);
    EXPECT_EQ(lastOne.data, last);
    EXPECT_EQ(r.StatusOf(r.ReadArea(id, end - 1, 1, sector / 512)), TV_STATUS_INVALID_REQUEST);
    EXPECT_EQ(r.StatusOf(r.ReadArea(id, ~0ull, 2, 2 * sector / 512)), TV_STATUS_INVALID_REQUEST) << "wraps to 1";

    // Refusals of the read: nothing reaches the disk.
    const uint64_t reads = store.counters().reads;
    struct Case {
      const char* name;
      uint64_t id, lba;
      uint32_t count, sectors, status;
    } const cases[] = {
        {"unknown disk", id + 0x777, 0x800, 1, 8, TV_STATUS_REFUSED},
        {"no sectors", id, 0x800, 0, 8, TV_STATUS_INVALID_REQUEST},
        {"more sectors than the read holds", id, 0x800, 2, sector / 512, TV_STATUS_BUFFER_TOO_SMALL},
        {"a read above 128 KiB", id, 0x800, 1, 257, TV_STATUS_READ_TOO_LONG},
        {"past the area", id, end, 1, 8, TV_STATUS_INVALID_REQUEST},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(r.StatusOf(r.ReadArea(c.id, c.lba, c.count, c.sectors)), c.status);
    }
    EXPECT_EQ(store.counters().reads, reads);
    Reply whole = r.ReadArea(id, 0x800, 128 * 1024 / sector, 256);
    EXPECT_TRUE(whole.ok()) << "128 KiB is the longest read";

    // Refusals of the write: the media keep what they hold.
    const uint64_t writes = store.counters().writes;
    struct WriteCase {
      const char* name;
      uint64_t id, lba;
      uint32_t count, offset;
      size_t blockBytes;
      uint32_t status;
    } const refusals[] = {
        {"unknown disk", id + 0x777, 0x900, 1, 1024, 1024 + sector, TV_STATUS_REFUSED},
        {"no sectors", id, 0x900, 0, 1024, 1024 + sector, TV_STATUS_INVALID_REQUEST},
        {"data past the written block", id, 0x900, 2, 1024, 1024 + sector, TV_STATUS_INVALID_REQUEST},
        {"offset past the block", id, 0x900, 1, 0xFFFFFF00u, 1024 + sector, TV_STATUS_INVALID_REQUEST},
        {"a count that would wrap the block", id, 0x900, 0x80000000u, 1024, 1024 + sector, TV_STATUS_INVALID_REQUEST},
        {"the area's end", id, end - 1, 1, 1024, 1024 + sector, TV_STATUS_INVALID_REQUEST},
        {"a range that wraps", id, ~0ull, 2, 1024, 1024 + 2 * sector, TV_STATUS_INVALID_REQUEST},
    };
    for (const WriteCase& c : refusals) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(r.WriteArea(c.id, c.lba, c.count, c.offset, Pattern(2 * sector, 9), c.blockBytes), c.status);
    }
    EXPECT_EQ(store.counters().writes, writes);
  }
  EXPECT_TRUE(r.Clean()) << "every buffer, IOC and block went back";
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, MetadataArea, ::testing::Values(512u, 4096u));

// Write 43 stores a block that read 4120 returns once; a read too short for it is refused and the
// block stays for the next read.
TEST(PassThroughReads, TheStoredBlockIsReadBackOnce) {
  PassRig r(512);
  CommandBlock stored(TV_CMD_STORE_REQUEST_BLOCK, 0, 8 * 512);
  const std::vector<uint8_t> body = Pattern(8 * 512 - 32, 3);
  std::copy(body.begin(), body.end(), stored.bytes.begin() + 32);
  ASSERT_TRUE(r.client->Write(stored).ok());
  EXPECT_EQ(r.StatusOf(r.client->Read(TV_CMD_READ_USER_DATA, {}, 4)), TV_STATUS_BUFFER_TOO_SMALL);
  Reply back = r.client->Read(TV_CMD_READ_USER_DATA, {}, 9);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(std::equal(stored.bytes.begin(), stored.bytes.end(), back.data.begin())) << "the 8 sectors stored";
  EXPECT_EQ(back.data[8 * 512], 0xEE) << "nothing past them";
  EXPECT_EQ(r.StatusOf(r.client->Read(TV_CMD_READ_USER_DATA, {}, 8)), TV_STATUS_FAILED) << "read once";
  EXPECT_TRUE(r.Clean());
}

// Read 4117 carries the controller's answer: zeros and 1, or the controller's 70 when asked for
// the failing read; an unknown controller is 65. Read 4116 returns the pass-through buffer of the
// controller layer, cut to a read that holds less with 26, under the configuration write lock.
TEST(PassThroughReads, ControllerFirmwareAndSmartResult) {
  PassRig r(512);
  const uint64_t controller = TV_ControllerRecords[0].ControllerId;
  std::vector<uint8_t> p = Bytes(20);
  Put64(p, 0, controller);
  Reply image = r.client->Read(TV_CMD_READ_CONTROLLER_FIRMWARE, p, 4);
  ASSERT_TRUE(image.ok());
  EXPECT_TRUE(std::all_of(image.data.begin(), image.data.end(), [](uint8_t b) { return b == 0; }));
  Put32(p, 12, 1);
  EXPECT_EQ(r.StatusOf(r.client->Read(TV_CMD_READ_CONTROLLER_FIRMWARE, p, 4)), 70u);
  Put64(p, 0, controller ^ 0x10000);
  EXPECT_EQ(r.StatusOf(r.client->Read(TV_CMD_READ_CONTROLLER_FIRMWARE, p, 4)), TV_STATUS_NO_CONTROLLER);
  EXPECT_EQ(r.StatusOf(r.client->Read(TV_CMD_READ_CONTROLLER_FIRMWARE, p, 257)), TV_STATUS_READ_TOO_LONG);

  const std::vector<uint8_t> smart = Pattern(TV_HW_PASS_THROUGH_BYTES, 0x21);
  cfgtest::OnCore(r.rig, [&] { memcpy(TV_HW_CMN_PassThroughBuffer, smart.data(), smart.size()); });
  auto readSmart = [&](uint32_t sectors) {
    const uint32_t channel = r.client->TakeChannel();
    EXPECT_TRUE(r.client->Register(channel, TV_CMD_GET_SMARTLOG_DATA, {}, 32 + TV_READ_REQUEST_BYTES_4116).ok());
    return r.client->ReadAt(channel, sectors);
  };
  Reply all = readSmart(32);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.data, smart);
  Reply one = readSmart(1);
  EXPECT_EQ(r.StatusOf(one), TV_STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(std::equal(one.data.begin(), one.data.end(), smart.begin()));
  EXPECT_TRUE(r.Clean());
}

// ---- Raw drive commands ---------------------------------------------------------------------------

// A raw command's read request from byte 4 on: the disk, the SATA command (a Register H2D FIS) or
// the NVMe command, the data's length, time-out and offset in the read, and the flag byte.
struct RawRequest {
  std::vector<uint8_t> p = Bytes(TV_READ_REQUEST_BYTES - 4);
  RawRequest(uint64_t id, uint32_t length, uint32_t offset) {
    Put64(p, 0, id), Put32(p, 40, length), Put32(p, 44, 5), Put32(p, 48, offset);
  }
  RawRequest& Ata(uint8_t command, uint64_t lba, uint16_t count) {
    uint8_t* fis = p.data() + 16;
    fis[0] = 0x27, fis[1] = 0x80, fis[2] = command, fis[7] = 0x40;
    for (int i = 0; i < 3; i++) fis[4 + i] = static_cast<uint8_t>(lba >> (8 * i)), fis[8 + i] = static_cast<uint8_t>(lba >> (24 + 8 * i));
    fis[12] = static_cast<uint8_t>(count), fis[13] = static_cast<uint8_t>(count >> 8);
    return *this;
  }
  RawRequest& NVMe(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11 = 0, uint32_t cdw12 = 0) {
    uint8_t* c = p.data() + 52;
    c[0] = opcode;
    memcpy(c + 4, &nsid, 4), memcpy(c + 40, &cdw10, 4), memcpy(c + 44, &cdw11, 4), memcpy(c + 48, &cdw12, 4);
    return *this;
  }
  RawRequest& Admin() {
    p[117] = 1;
    return *this;
  }
};

// Registers the raw command and reads its channel into `buffer` (which 4125 sends from).
Reply RunRaw(PassRig& r, uint32_t code, const RawRequest& q, std::vector<uint8_t> buffer) {
  const uint32_t channel = r.client->TakeChannel();
  EXPECT_TRUE(r.client->Register(channel, code, q.p).ok());
  host::Command command;
  command.cdb = {0x28, 0, static_cast<uint8_t>(channel >> 24), static_cast<uint8_t>(channel >> 16),
                 static_cast<uint8_t>(channel >> 8), static_cast<uint8_t>(channel), 0,
                 static_cast<uint8_t>(buffer.size() / 512 >> 8), static_cast<uint8_t>(buffer.size() / 512), 0};
  command.direction = host::Direction::kIn;
  command.data = buffer.data();
  command.length = static_cast<uint32_t>(buffer.size());
  Reply reply;
  reply.result = r.rig.host().Send("hba0", {1, 0, 0}, command);
  reply.data = std::move(buffer);
  return reply;
}

class RawCommands : public ::testing::TestWithParam<uint32_t> {};

// Reads 4124 and 4125 run a drive's own command on SATA and NVMe disks: the data land at their
// offset in the read (or leave from it), the reply's first words carry the command's status and
// result, a command failing on a medium error brings its sense data to the data offset (4124) or
// behind the words (4125); an unknown disk and data that do not fit the read are told in the
// reply's status word, nothing sent.
TEST_P(RawCommands, DataInAndOutWithStatusResultAndSense) {
  const uint32_t sector = GetParam();
  PassRig r(sector);
  const uint32_t readBytes = 2 * sector + 1024;
  const uint32_t offset = 512;
  for (uint32_t drive : {1u, r.nvme}) {
    const bool nvme = drive != 1;
    SCOPED_TRACE(nvme ? "NVMe disk" : "SATA disk");
    const uint64_t id = r.Disk(drive)->DeviceId;
    dev::DiskStore& store = r.rig.Disk(drive);
    const std::vector<uint8_t> data = Pattern(sector, static_cast<uint8_t>(0x30 + drive));
    store.Poke(0x800, 1, data.data());
    auto read = [&](uint64_t lba) {
      RawRequest q(id, sector, offset);
      return nvme ? q.NVMe(0x02, 1, static_cast<uint32_t>(lba)) : q.Ata(0x25, lba, 1);
    };
    auto write = [&](uint64_t lba) {
      RawRequest q(id, sector, offset);
      return nvme ? q.NVMe(0x01, 1, static_cast<uint32_t>(lba)) : q.Ata(0x35, lba, 1);
    };

    Reply in = RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_IN, read(0x800), std::vector<uint8_t>(readBytes, 0xEE));
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in.U32(0), TV_STATUS_SUCCESS);
    EXPECT_EQ(in.U32(4), nvme ? 0u : 0x50u) << "the ending status of the ATA command";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), in.data.begin() + offset));
    EXPECT_EQ(in.data[offset + sector], 0xEE) << "the data's whole sectors only";

    std::vector<uint8_t> out(readBytes, 0xEE);
    const std::vector<uint8_t> sent = Pattern(sector, 0x77);
    std::copy(sent.begin(), sent.end(), out.begin() + offset);
    Reply wrote = RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_OUT, write(0xA00), out);
    ASSERT_TRUE(wrote.ok());
    EXPECT_EQ(wrote.U32(0), TV_STATUS_SUCCESS);
    std::vector<uint8_t> media(sector);
    store.Peek(0xA00, 1, media.data());
    EXPECT_EQ(media, sent);

    store.AddMediumError({0x900, 1, dev::FaultOp::kBoth, false});
    Reply failed = RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_IN, read(0x900), std::vector<uint8_t>(readBytes, 0xEE));
    ASSERT_TRUE(failed.ok()) << "the raw command's failure travels in the reply";
    EXPECT_EQ(failed.U32(0), TV_STATUS_MEDIUM_ERROR);
    if (!nvme) {
      EXPECT_EQ(failed.U32(4), 0x51u | 0x40u << 8) << "error status, uncorrectable";
    }
    EXPECT_EQ(failed.data[offset], 0x70) << "fixed-format sense at the data offset";
    EXPECT_EQ(failed.data[offset + 2], 0x03) << "medium error";
    EXPECT_EQ(failed.data[offset + 12], 0x11);
    // The drive's own answer in the information bytes: the ATA error and status, the NVMe status
    // code type and code.
    EXPECT_EQ(failed.data[offset + 3], nvme ? 0x02 : 0x40);
    EXPECT_EQ(failed.data[offset + 4], nvme ? 0x81 : 0x51);
    EXPECT_EQ(failed.data[offset + 18], 0xEE) << "18 sense bytes";
    Reply failedOut = RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_OUT, write(0x900), out);
    ASSERT_TRUE(failedOut.ok());
    EXPECT_NE(failedOut.U32(0), TV_STATUS_SUCCESS);
    EXPECT_EQ(failedOut.data[8], 0x70) << "sense behind the words";
    store.ClearMediumErrors();

    // Refusals in the reply: nothing reaches the disk.
    const dev::DiskCounters before = store.counters();
    Reply unknown = RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_IN, RawRequest(id + 0x777, sector, offset).Ata(0x25, 0x800, 1),
                           std::vector<uint8_t>(readBytes, 0xEE));
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown.U32(0), TV_STATUS_REFUSED);
    EXPECT_EQ(unknown.U32(4), 0u);
    Reply unknownOut = RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_OUT, RawRequest(id + 0x777, sector, offset), out);
    EXPECT_EQ(unknownOut.U32(0), TV_STATUS_REFUSED);
    RawRequest past = read(0x800);
    Put32(past.p, 48, readBytes - sector + 1);
    EXPECT_EQ(RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_IN, past, std::vector<uint8_t>(readBytes, 0xEE)).U32(0),
              TV_STATUS_INVALID_REQUEST);
    RawRequest wrapping = write(0xA00);
    Put32(wrapping.p, 48, 0xFFFFFF00u);
    EXPECT_EQ(RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_OUT, wrapping, out).U32(0), TV_STATUS_INVALID_REQUEST);
    EXPECT_EQ(store.counters().reads, before.reads);
    EXPECT_EQ(store.counters().writes, before.writes);
  }
  // An admin command of an NVMe disk: Identify Controller through the admin queue.
  RawRequest identify(r.Disk(r.nvme)->DeviceId, 4096, 512);
  Reply id = RunRaw(r, TV_CMD_PHYSICAL_DEVICE_COMMAND_IN, identify.NVMe(0x06, 0, 1).Admin(), std::vector<uint8_t>(4096 + 512, 0xEE));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.U32(0), TV_STATUS_SUCCESS);
  EXPECT_NE(std::count(id.data.begin() + 512, id.data.end(), 0xEE), 4096) << "the identify data came in";
  EXPECT_TRUE(r.Clean());
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, RawCommands, ::testing::Values(512u, 4096u));

}  // namespace
