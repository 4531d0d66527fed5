// Disk discovery against replies the test bus gives on drive 0xFFFF (built here from the record
// tables): the disk records and their states, the kept controller and attachment records, channel
// IDs and the rescan command, reply growth and bad replies; the state refresh; and internal I/O
// through bounce buffers.
#include <cstring>
#include <vector>

#include "fixtures/records.h"
#include "io_fixture.h"
#include "tv/discovery.h"
#include "tv/internal_io.h"
#include "tv/malloc.h"
#include "tv/parity.h"

namespace tvtest {
namespace {

namespace rec = fixtures::records;

// Two buses, each with its own routine (the test bus's own routine reaches the newest bus).
fixtures::TestBus* g_buses[2];
// The service slot in SetUp takes a plain function with no context, so each routine finds its bus
// through a fixed g_buses slot; SetUp has to fill that slot before a machine runs.
void FirstBus(TV_IOC* ioc) { g_buses[0]->Receive(ioc); }
void SecondBus(TV_IOC* ioc) { g_buses[1]->Receive(ioc); }

// What the last completion reported. The count is kept beside the status so that a callback that
// never came, or came twice, shows up as well as a wrong status; Run and Transfer reset it before
// they start a request.
struct Done {
  int calls = 0;
  uint32_t status = 0;
};
Done g_done;
void Finished(TV_IOC* ioc) {
  g_done.calls++;
  g_done.status = ioc->Status;
}

// Fields get distinct values where possible, so that a value landing in the wrong field fails
// ExpectFromReply. The texts are padded to fixed widths, 40 for the model and 20 for the serial:
// for handle 3, "Model 3" gets 33 spaces. Handles must stay below 10, because the port digit is
// '0' + handle.
rec::Disk ReplyDisk(uint16_t handle, uint16_t subId, uint32_t presence, uint32_t state) {
  rec::Disk d;
  d.id = 0xD15C0000ull + handle;
  d.handle = handle, d.subId = subId;
  d.flagByte = 3, d.flagByte2 = 4, d.keyHigh = 5, d.previousHandle = 6, d.previousSubId = 7;
  d.capacity = 0x1000000 + handle;
  d.type = 0, d.presence = presence, d.state = state, d.marks = 0x100;
  for (int i = 0; i < 32; i++) d.reserved52[i] = static_cast<uint8_t>(i);
  d.features = 0x00610000, d.driveFlags = 0x204, d.rotationRate = 7200, d.trimFlags = 3, d.is4K = 1;
  d.word96 = 0xFF, d.namespaceId = 1;
  d.firmware = "FW 1.00 ";
  d.model = std::string("Model ") + std::to_string(handle) + std::string(40 - 6 - std::to_string(handle).size(), ' ');
  d.serial = "SERIAL" + std::to_string(handle) + std::string(20 - 6 - std::to_string(handle).size(), ' ');
  d.controllerDigit = '0', d.portDigit = static_cast<char>('0' + handle), d.attached = 'M';
  d.vendor = "ATA     ";
  d.formFactor = 2;
  return d;
}

// The sub id is left at its default here, since discovery fills in the bus number; a test that
// compares whole records sets it first.
rec::Controller ReplyController(uint16_t index) {
  rec::Controller c;
  c.id = 0x4E5600000000ull + index, c.index = index, c.productText = "Product", c.name = "Controller name";
  c.inventoryWord = 0x4E37303000010001ull, c.id2 = c.id, c.portCount = 8, c.vendorId = 0x8086, c.deviceId = 0x7A66;
  c.subsystemVendorId = 0x1E7A, c.subsystemId = 0x0B1A;
  return c;
}

// Builds one bus's reply, with the controllers and attachments numbered from 0. A padTo above the
// natural size appends zero bytes, which makes the reply large without adding records; a smaller
// one changes nothing.
std::vector<uint8_t> Reply(const std::vector<rec::Disk>& disks, size_t controllers = 1, size_t attachments = 0,
                           size_t padTo = 0) {
  std::vector<std::vector<uint8_t>> d, c, a;
  for (const rec::Disk& disk : disks) d.push_back(rec::EncodeDisk(disk));
  for (size_t i = 0; i < controllers; i++) c.push_back(rec::EncodeController(ReplyController(uint16_t(i))));
  for (size_t i = 0; i < attachments; i++) {
    rec::Attachment at;
    at.identifier = 0xA77 + i, at.index = uint16_t(i), at.text = "attachment " + std::to_string(i);
    a.push_back(rec::EncodeAttachment(at));
  }
  std::vector<uint8_t> reply = rec::BuildPacket({}, d, {}, c, a);
  if (padTo > reply.size()) reply.resize(padTo, 0);
  return reply;
}

// Runs discovery over two buses: bus_ of the base fixture answers as bus 1 and second_ as bus 2. A
// test gives each its reply, runs a machine with Run, then looks at the global lists and at the
// bus logs, which keep growing from one scan to the next.
class DiscoveryTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    g_buses[0] = &bus_;
    g_buses[1] = &second_;
    host.services.OsBusIo[0] = FirstBus;
    host.services.OsBusIo[1] = SecondBus;
    host.services.BusCount = 2;
    host.services.OsSgCopy = TVCopySgListService;
    // Scan words and flags are cleared together so that each test begins with a first scan,
    // whatever the test before it left in the globals.
    for (uint32_t& word : host.services.BusScanWord) word = 0;
    TV_ConfigInitDone = 0;
    TV_RescanActive = 0;
  }
  void TearDown() override {
    // second_ is a member of this fixture and dies with it, so its routine and the bus count are
    // withdrawn before the base class takes the rest down.
    host.services.OsBusIo[1] = nullptr;
    host.services.BusCount = 1;
    g_buses[0] = g_buses[1] = nullptr;
    TV_RescanActive = 0;
    IoTest::TearDown();
  }
  // Runs a discovery machine on a pool IOC until it has called back.
  uint32_t Run(TV_IocCallback machine, uint32_t state = 77) {
    // The machine borrows the caller's IOC and uses its State for its own steps, so State and
    // pCallArgs are given recognisable values here and compared after the callback. The IOC is
    // freed only after those checks, and the status returned is the copy that Finished took.
    g_done = {};
    TV_IOC* ioc = TV_PopIoc(nullptr);
    ioc->Callback = Finished;
    ioc->State = state;
    void* args = &g_done;
    ioc->pCallArgs = args;
    machine(ioc);
    TV_RunCallbackReadyQueue();
    EXPECT_EQ(g_done.calls, 1);
    EXPECT_EQ(ioc->State, state) << "the caller's State comes back";
    EXPECT_EQ(ioc->pCallArgs, args);
    TV_FreeIoc(ioc);
    return g_done.status;
  }
  std::vector<const TV_CorePhysicalDevice*> Disks(const TV_PhysicalDeviceListHead& list) {
    std::vector<const TV_CorePhysicalDevice*> out;
    for (const TV_CorePhysicalDevice* d = list.pHead; d; d = d->Next) out.push_back(d);
    // The list carries its own count, so walking the chain checks that the two agree.
    EXPECT_EQ(out.size(), list.Count);
    return out;
  }
  fixtures::TestBus second_;
};

// What the driver's record must hold of a reply record, by the tables.
void ExpectFromReply(const TV_CorePhysicalDevice& got, const rec::Disk& r, uint16_t subId, uint32_t state) {
  // The sub id and state are passed in separately because discovery does not store them as the
  // reply gives them: the sub id gains the bus number and the state is translated.
  EXPECT_EQ(got.DeviceId, r.id);
  EXPECT_EQ(got.DeviceHandle, r.handle);
  EXPECT_EQ(got.SubId, subId);
  EXPECT_EQ(got.DeviceFlagByte, r.flagByte);
  EXPECT_EQ(got.DeviceFlagByte2, r.flagByte2);
  EXPECT_EQ(got.KeyWordHigh, r.keyHigh);
  EXPECT_EQ(got.PreviousDeviceKey.DeviceHandle, r.previousHandle);
  EXPECT_EQ(got.PreviousDeviceKey.SubId, r.previousSubId);
  // The reply supplies a handle and a sub id for the previous key but no device id, so this part
  // has to be 0.
  EXPECT_EQ(got.PreviousDeviceKey.DeviceId, 0u);
  EXPECT_EQ(got.Type, r.type);
  EXPECT_EQ(got.Presence, r.presence);
  EXPECT_EQ(got.State, state);
  EXPECT_EQ(got.RotationRate, r.rotationRate);
  EXPECT_EQ(got.TrimFlags, r.trimFlags);
  EXPECT_EQ(got.Is4K, r.is4K);
  EXPECT_EQ(got.Marks, r.marks);
  EXPECT_EQ(got.Capacity, r.capacity);
  EXPECT_EQ(memcmp(got.Reserved2, r.reserved52, 32), 0);
  EXPECT_EQ(got.Features, r.features);
  EXPECT_EQ(got.DriveFlags, r.driveFlags);
  // Only the low three bits come from the reply: ReplyDisk's 0xFF gives 7 in a new record. The
  // upper five belong to the driver, as the rescan test shows.
  EXPECT_EQ(got.DiskWriteCacheFlag, r.word96 & 7);
  EXPECT_EQ(std::string(got.IdentityText, 60), r.model + r.serial);
  EXPECT_EQ(got.IdentityText[60], r.controllerDigit);
  EXPECT_EQ(got.IdentityText[61], r.portDigit);
  EXPECT_EQ(got.IdentityText[62], r.attached);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.IdentityBytes), 8), r.firmware);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.IdentityBytes2), 8), r.vendor);
  EXPECT_EQ(got.IdentityByte, r.formFactor);
  EXPECT_EQ(got.Flags, TV_PHYS_FLAG_MARKED);
  // Or-ing the fields gives 0 only if each of them is 0, so one check covers all five.
  EXPECT_EQ(got.ConfigPacketLba | got.ConfigFlags | got.Generation | got.HostSerial | got.PacketChecksum, 0u);
}

TEST_F(DiscoveryTest, FirstScanTakesChannelsAndRecordsEveryBusesDisks) {
  const std::vector<rec::Disk> first = {ReplyDisk(3, 2, 0x2000, 0x3002), ReplyDisk(4, 2, 0x2001, 0x3000),
                                        ReplyDisk(5, 2, 0x2000, 0x3001)};
  // Same device id, handle and reply sub id as disk 3 on the first bus. Only the bus number in the
  // stored sub id keeps them apart (17 against 18); matching without it would leave three records
  // instead of four.
  const std::vector<rec::Disk> second = {ReplyDisk(3, 2, 0x2000, 0x3004)};
  bus_.AnswerInventory(Reply(first, 1, 2));
  second_.AnswerInventory(Reply(second, 1, 1));
  EXPECT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);

  EXPECT_EQ(bus_.management(), (std::vector<uint32_t>{0x10000, 1, 0x10010}));
  EXPECT_EQ(host.services.BusScanWord[0], 16u);
  EXPECT_EQ(host.services.BusScanWord[1], 16u);

  const auto disks = Disks(TV_PhysicalDeviceList);
  ASSERT_EQ(disks.size(), 4u);
  ExpectFromReply(*disks[0], first[0], 17, TV_PHYS_SMART_ERROR);  // sub id 2 x 8 + bus 1
  ExpectFromReply(*disks[1], first[1], 17, TV_PHYS_OFFLINE);   // listed, but not of the usable kind
  ExpectFromReply(*disks[2], first[2], 17, TV_PHYS_ONLINE);       // a present disk is online
  ExpectFromReply(*disks[3], second[0], 18, TV_PHYS_ONLINE_OTHER);  // the same device on bus 2
  EXPECT_EQ(TV_PhysicalDeviceList.OtherCount, 4u);

  ASSERT_EQ(TV_ControllerRecordCount, 2u);
  // The expected records are encoded with the bus number as sub id and compared byte for byte with
  // the driver's array. The addresses of two neighbouring elements bound one record, so a
  // difference in record size fails too.
  rec::Controller bus1 = ReplyController(0), bus2 = ReplyController(0);
  bus1.subId = 1, bus2.subId = 2;
  EXPECT_EQ(rec::EncodeController(bus1), std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&TV_ControllerRecords[0]),
                                                             reinterpret_cast<uint8_t*>(&TV_ControllerRecords[1])));
  EXPECT_EQ(rec::EncodeController(bus2), std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&TV_ControllerRecords[1]),
                                                             reinterpret_cast<uint8_t*>(&TV_ControllerRecords[2])));
  // The first bus sent two attachments and the second one, so a count of 1 shows that a later bus
  // replaces the records; adding them up would give 3.
  ASSERT_EQ(TV_AttachmentRecordCount, 1u) << "the last bus's attachments";
  EXPECT_EQ(rec::DecodeAttachment(reinterpret_cast<const uint8_t*>(&TV_AttachmentRecords[0])).text, "attachment 0");
}

TEST_F(DiscoveryTest, LaterScansSendTheRescanFirstAndRefreshTheKnownRecords) {
  bus_.AnswerInventory(Reply({ReplyDisk(3, 0, 0x2000, 0x3000)}));
  second_.AnswerInventory(Reply({}));
  ASSERT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  TV_CorePhysicalDevice* known = TV_PhysicalDeviceList.pHead;
  // Values the reply does not carry, or carries only in part, planted to see which of them survive
  // the next scan.
  known->BootRecordChecksum = 0xB007;
  known->DiskWriteCacheFlag = 0xA5;
  known->ConfigPacketLba = 0x5800;

  // SetUp cleared this flag for the first scan; with it set, the scan below sends the rescan ahead
  // of its inventory command.
  TV_ConfigInitDone = 1;
  rec::Disk changed = ReplyDisk(3, 0, 0x2000, 0x3000);
  // With the planted 0xA5 this gives (0xA5 & 0xF8) | 2 = 0xA2.
  changed.capacity = 0x2000000, changed.word96 = 2;
  bus_.AnswerInventory(Reply({changed}));
  ASSERT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  // The log covers both scans, three commands each. 0x10000 appears only in the first, because the
  // channel ID is kept in the scan word.
  EXPECT_EQ(bus_.management(), (std::vector<uint32_t>{0x10000, 1, 0x10010, 16, 1, 0x10010}));
  EXPECT_EQ(bus_.rescans(), 1u);
  EXPECT_EQ(host.services.BusScanWord[0], 16u) << "the channel ID of the first scan";
  ASSERT_EQ(Disks(TV_PhysicalDeviceList).size(), 1u);
  // The record is refreshed in place, so pointers to it stay good across a scan.
  EXPECT_EQ(TV_PhysicalDeviceList.pHead, known);
  EXPECT_EQ(known->Capacity, 0x2000000u);
  EXPECT_EQ(known->BootRecordChecksum, 0xB007u);
  EXPECT_EQ(known->DiskWriteCacheFlag, 0xA2) << "upper five bits kept, the policy bits from the reply";
  EXPECT_EQ(known->ConfigPacketLba, 0u) << "configuration fields start again";

  // While a rescan runs the main list stays as it is.
  TV_RescanActive = 1;
  TV_CorePhysicalDevice before;
  // Copied with memcpy because the later memcmp also compares padding, which a plain assignment
  // need not carry over.
  memcpy(&before, known, sizeof before);
  // Disk 3 returns with its old capacity, 0x1000003 instead of 0x2000000, so a write to the main
  // record would show; disk 9 is new and would raise the main count.
  bus_.AnswerInventory(Reply({ReplyDisk(3, 0, 0x2000, 0x3000), ReplyDisk(9, 0, 0x2000, 0x3000)}));
  ASSERT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&before, known, sizeof before), 0);
  EXPECT_EQ(TV_PhysicalDeviceList.Count, 1u);
  EXPECT_EQ(Disks(TV_RescanPhysicalDeviceList).size(), 2u);
}

TEST_F(DiscoveryTest, TooSmallRepliesAreReadAgainWithLargerBuffers) {
  bus_.AnswerInventory(Reply({ReplyDisk(1, 0, 0x2000, 0x3000)}, 1, 0, 100 * 1024));
  second_.AnswerInventory(Reply({ReplyDisk(2, 0, 0x2000, 0x3000)}));
  EXPECT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  EXPECT_EQ(bus_.management(), (std::vector<uint32_t>{0x10000, 1, 0x10010, 1, 0x10010}));
  // The reply is 100 KiB: 100 + 16 = 116, rounded down to 112. Adding a full 16 KiB before
  // rounding down makes the new buffer larger than the size asked for, whatever that size is.
  EXPECT_EQ(bus_.log().back().sectors * 512u, 112u * 1024) << "(size + 16 KiB) rounded down to 16 KiB";
  EXPECT_EQ(second_.management(), (std::vector<uint32_t>{0x10000, 1, 0x10010, 1, 0x10010})) << "every bus again";
  // The second bus was read twice, yet its disk is listed once: the repeat starts the records
  // again and does not append.
  EXPECT_EQ(Disks(TV_PhysicalDeviceList).size(), 2u);
}

TEST_F(DiscoveryTest, BadRepliesYieldNothingAndNeverLoop) {
  // A result read failing with another status than 26 gives no records of that bus.
  bus_.AnswerInventory(Reply({ReplyDisk(1, 0, 0x2000, 0x3000)}));
  bus_.FailNextResultRead(25);
  second_.AnswerInventory(Reply({ReplyDisk(2, 0, 0x2000, 0x3000)}));
  // One bus failing does not fail the scan; its disks are simply absent, and the other bus is
  // still read.
  EXPECT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  ASSERT_EQ(Disks(TV_PhysicalDeviceList).size(), 1u);
  EXPECT_EQ(TV_PhysicalDeviceList.pHead->DeviceHandle, 2u);

  // 26 without a larger size is not asked again for ever.
  bus_.FailNextResultRead(26);
  EXPECT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  // The log still holds the three commands of the scan before, so 6 leaves three for this one.
  // Asking again would add another command and result read, as in the test above.
  EXPECT_EQ(bus_.log().size(), 6u);

  // 73 controller records: 72 are kept. Areas the header puts at 1 MiB or more, or with no
  // bytes, are not read.
  bus_.AnswerInventory(Reply({}, 73));
  second_.AnswerInventory(Reply({}, 0));
  EXPECT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_ControllerRecordCount, 72u);
  std::vector<uint8_t> far = Reply({}, 2, 2);
  // 0x100000 is exactly 1 MiB, the lowest offset that is refused. The reply is far shorter, so
  // following the offset would read beyond it. The counts of 0 below also show that the 72 records
  // of the scan before are not kept.
  rec::Put32(far.data() + 64, 0x100000);
  rec::Put32(far.data() + 76, 0);
  bus_.AnswerInventory(far);
  EXPECT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  EXPECT_EQ(TV_ControllerRecordCount, 0u);
  EXPECT_EQ(TV_AttachmentRecordCount, 0u);

  // A size no buffer can be had for ends the scan with 48.
  bus_.AnswerInventory(std::vector<uint8_t>(64 * kMiB, 0));
  EXPECT_EQ(Run(TV_ScanBus), TV_STATUS_NO_MEMORY);
  // Run still gets its IOC, because the pool does not draw on the heap at this point, so the
  // status comes from the machine's own first allocation.
  ExhaustHeap();
  EXPECT_EQ(Run(TV_ScanBus), TV_STATUS_NO_MEMORY) << "no work table";
  ReleaseHeap();
}

TEST_F(DiscoveryTest, StateRefreshChangesOnlyTheControllersHalfOfTheFeatures) {
  bus_.AnswerInventory(Reply({ReplyDisk(3, 0, 0x2000, 0x3000)}));
  second_.AnswerInventory(Reply({}));
  ASSERT_EQ(Run(TV_ScanBus), TV_STATUS_SUCCESS);
  TV_CorePhysicalDevice* disk = TV_PhysicalDeviceList.pHead;
  // The low half stands for the driver's bits. The refresh takes the upper half from the reply's
  // 0x01200000 and keeps the 0x0005, which gives 0x01200005.
  disk->Features = 0x00610005;
  disk->SubId = 0x55;  // the refresh matches by handle alone
  TV_CorePhysicalDevice before;
  memcpy(&before, disk, sizeof before);
  // Sub id, presence, state and capacity differ from the record as well, so a refresh that copied
  // more than the features would fail the comparison of the whole record.
  rec::Disk changed = ReplyDisk(3, 7, 0x2001, 0x3001);
  changed.features = 0x01200000, changed.capacity = 1;
  bus_.AnswerInventory(Reply({changed}));
  EXPECT_EQ(Run(TV_UpdatePhysicalDeviceState), TV_STATUS_SUCCESS);
  EXPECT_EQ(disk->Features, 0x01200005u);
  TV_CorePhysicalDevice expected;
  memcpy(&expected, &before, sizeof expected);
  expected.Features = disk->Features;
  EXPECT_EQ(memcmp(&expected, disk, sizeof expected), 0) << "nothing else changes";
}

// ---- Internal I/O -------------------------------------------------------------------------------

class InternalIoTest : public IoTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    host.services.OsSgCopy = TVCopySgListService;
  }
};

// Runs one internal request to its end and returns the status its callback saw. The byte length of
// the list is given apart from the sector count so that a test can make the two disagree.
uint32_t Transfer(uint32_t flags, uint64_t lba, uint32_t sectors, uint8_t* data, uint32_t bytes, uint16_t memId) {
  g_done = {};
  TV_IOC* ioc = TV_PopIoc(nullptr);
  ioc->Handle = 7;
  ioc->Route = 1 | 2 << 3;  // bus 1, then the disk's route
  ioc->Flags = flags;
  ioc->Lba = lba;
  ioc->SectorCount = sectors;
  ioc->SgList.EntryCount = 1;
  ioc->SgList.MemId = memId;
  ioc->SgList.Entries[0] = {reinterpret_cast<uint64_t>(data), bytes, 0};
  ioc->Callback = Finished;
  TV_InternalIo(ioc);
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_done.calls, 1);
  TV_FreeIoc(ioc);
  return g_done.status;
}

TEST_P(InternalIoTest, RequestsOfAnySizeRoundTripThroughBounceBuffers) {
  const uint32_t sector = GetParam();
  const uint32_t flag = sector == 4096 ? TV_IOC_4K : 0;
  dev::DiskStore disk(0x10000, sector);
  bus_.Attach(7, 2, &disk);
  const uint32_t freeBuffers = TV_CacheBufferCount, freeIocs = TV_IocStackTop;
  // The counts sit on and just past 32 and 256 sectors, where a request may need one more piece,
  // and run up to 1 MiB.
  for (uint32_t count : {1u, 32u, 33u, 256u, 257u, 2048u}) {
    SCOPED_TRACE(count);
    // Rounded up to whole 4K sectors: 32 becomes 4, the same 16 KiB, while 33 becomes 5, which is
    // 20 KiB instead of 16.5.
    const uint32_t sectors = sector == 4096 ? (count + 7) / 8 : count;  // the same bytes on 4K
    const uint32_t bytes = sectors * sector;
    auto* out = static_cast<uint8_t*>(TV_MALLOC(bytes));
    auto* in = static_cast<uint8_t*>(TV_MALLOC(bytes));
    ASSERT_TRUE(out && in);
    // The count is mixed into the pattern because each round writes at the same LBA; data left
    // from the round before would otherwise pass for this round's.
    for (uint32_t i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(i * 7 + count);
    memset(in, 0, bytes);
    EXPECT_EQ(Transfer(TV_IOC_WRITE | flag, 100, sectors, out, bytes, host.services.CpuMemId), TV_STATUS_SUCCESS);
    std::vector<uint8_t> image(bytes);
    // Read straight from the disk store, so that the write is proved without the read path; an
    // error made the same way in both directions would cancel out in the round trip.
    ASSERT_TRUE(disk.Read(100, sectors, image.data()).ok());
    EXPECT_EQ(memcmp(image.data(), out, bytes), 0);
    EXPECT_EQ(Transfer(TV_IOC_READ | flag, 100, sectors, in, bytes, host.services.CpuMemId), TV_STATUS_SUCCESS);
    EXPECT_EQ(memcmp(in, out, bytes), 0);
    EXPECT_EQ(TV_CacheBufferCount, freeBuffers) << "bounce buffers go back";
    EXPECT_EQ(TV_IocStackTop, freeIocs);
    TV_FREE(out);
    TV_FREE(in);
  }
  // A list shorter than the count fails the request instead of reporting data it never moved.
  uint8_t small[512];
  // Eight sectors need at least 4096 bytes, but the list describes only 512.
  EXPECT_EQ(Transfer(TV_IOC_READ | flag, 100, 8, small, sizeof small, host.services.CpuMemId), TV_STATUS_UNAVAILABLE);
  // A bus failure is 25 for an array handle.
  EXPECT_EQ(Transfer(TV_IOC_READ | flag, 0x20000, 1, small, sector, host.services.CpuMemId), TV_STATUS_UNAVAILABLE);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, InternalIoTest, ::testing::Values(512u, 4096u));

TEST(SgPositions, FindPositionCountsFromTheStartOffset) {
  TV_SglSegment first{}, second{};
  // A full segment of 17 entries with 100 bytes each holds 1700 bytes; the two entries of 50
  // behind it bring the list to 1800.
  first.EntryCount = 17;
  first.pNext = &second;
  for (auto& e : first.Entries) e = {0x1000, 100, 0};
  second.EntryCount = 2;
  second.Entries[0] = {0x2000, 50, 0};
  second.Entries[1] = {0x3000, 50, 0};
  TV_SglPosition at{};
  ASSERT_EQ(TV_SgFindPosition(&first, 0, 3, 40, &at), 1u);
  EXPECT_EQ(at.Segment, &first);
  EXPECT_EQ(at.Index, 3u);
  EXPECT_EQ(at.Offset, 40u) << "the start offset counts";
  // 70 bytes on from offset 40 of entry 3 is 110, which is 10 bytes into entry 4.
  ASSERT_EQ(TV_SgFindPosition(&first, 70, 3, 40, &at), 1u);
  EXPECT_EQ(at.Index, 4u);
  EXPECT_EQ(at.Offset, 10u);
  // 1700 bytes use up the first segment and 50 of the other 60 the next entry, which leaves offset
  // 10 in the one after it.
  ASSERT_EQ(TV_SgFindPosition(&first, 1700 + 60, 0, 0, &at), 1u);
  EXPECT_EQ(at.Segment, &second);
  EXPECT_EQ(at.Index, 1u);
  EXPECT_EQ(at.Offset, 10u);
  EXPECT_EQ(TV_SgFindPosition(&first, 1800, 0, 0, &at), 0u) << "the list's whole length";
  EXPECT_EQ(TV_SgFindPosition(&second, 0, 2, 0, &at), 0u) << "an index at the entry count";
  EXPECT_EQ(TV_SgFindPosition(&second, 0, 0, 51, &at), 0u) << "an offset past the entry";
}

TEST_F(DiscoveryTest, ChainedExtensionsHoldSeventeenEntriesEach) {
  TV_IOC* ioc = TV_PopIoc(nullptr);
  TV_SglSegment block[8];
  // 40 entries fill the IOC's own list and one block with 17 each and leave 6 for a second block,
  // whose null link ends the chain.
  EXPECT_EQ(TV_ChainSglExtension(ioc, block, 40), 6u);
  EXPECT_EQ(ioc->SgList.EntryCount, 17u);
  EXPECT_EQ(ioc->SgList.pNext, &block[0]);
  EXPECT_EQ(block[0].EntryCount, 17u);
  EXPECT_EQ(block[0].pNext, &block[1]);
  EXPECT_EQ(block[1].EntryCount, 6u);
  EXPECT_EQ(block[1].pNext, nullptr);
  // The IOC's own list and the eight blocks hold 9 x 17 = 153 entries, so 7 of the 160 are left
  // over.
  EXPECT_EQ(TV_ChainSglExtension(ioc, block, 160), 7u) << "what does not fit";
  TV_FreeIoc(ioc);
}

}  // namespace
}  // namespace tvtest
