// What the host gets back when the adapter answers with an error: the SRB status, the SCSI status
// and the sense data from each IOC status, SCSI status and sense state.
#include <gtest/gtest.h>

#include <cstring>

#include "bench.h"
#include "io_requests.h"

namespace {

using ovx3test::Bench;
using storport::Request;

// Each test starts a bench with simulated SAS disks, injects a fault for the next command, runs
// that command to completion and reads the finished request. Sense buffers are shared between the
// adapter model and the driver, so two tests compare the model's count before and after to show
// that none was lost or returned wrongly. Fixed builds the sense data most faults carry: an 8-byte
// header whose byte 7 gives the length of the rest, so the default 10 makes 18 bytes. The
// additional length must be at least 5, since byte 12 is written.
std::vector<uint8_t> Fixed(uint8_t key, uint8_t asc, uint8_t additional = 10) {
  std::vector<uint8_t> s(8u + additional, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = additional;
  s[12] = asc;
  return s;
}

const char* kOneDisk = "ovx3disk controller=hba port=0 size=64M type=sas\n";

TEST(Ovx3Replies, IocStatusScsiStatusAndSenseMapToTheRequest) {
  struct Case {
    const char* name;
    // Members a row leaves out keep the defaults of the fault type, so a row names just what
    // differs from them.
    dev::Ovx3IoFault fault;
    uint8_t srb;
    uint8_t scsi;
    // Zero also skips the byte comparison. Two check condition rows expect it with SCSI status 2:
    // the sense is either missing or flagged as not delivered, and the autosense flag must then be
    // absent.
    size_t sense;            // bytes of sense the host gets
    uint32_t transferred;    // of the 4096 asked
  };
  const std::vector<uint8_t> medium = Fixed(3, 0x11);
  // Descriptor format keeps the key in byte 1 and the additional length in byte 7: 8 + 12 gives
  // the 20 bytes the host should receive.
  std::vector<uint8_t> descriptor(20, 0);
  descriptor[0] = 0x72;
  descriptor[1] = 3;
  descriptor[7] = 12;
  // Some IOC statuses appear more than once because another field decides the result. With 0x45
  // alone the request ends as an overrun with the adapter's count, but SCSI status 2 or 0x28 takes
  // over and the full 4096 is reported. With 0x4B the LogInfo value decides whether the SCSI
  // status becomes busy or stays 0.
  const Case cases[] = {
      {"recovered error", {.ioc_status = 0x40}, SRB_STATUS_SUCCESS, 0, 0, 4096},
      {"invalid function", {.ioc_status = 0x01}, SRB_STATUS_INVALID_REQUEST, 0, 0, 4096},
      {"busy", {.ioc_status = 0x02}, SRB_STATUS_BUSY, SCSISTAT_BUSY, 0, 4096},
      {"residual mismatch", {.ioc_status = 0x49}, SRB_STATUS_BUSY, SCSISTAT_BUSY, 0, 4096},
      {"invalid SGL", {.ioc_status = 0x03}, SRB_STATUS_ERROR, 0, 0, 4096},
      {"protocol error", {.ioc_status = 0x47}, SRB_STATUS_ERROR, 0, 0, 4096},
      {"invalid target", {.ioc_status = 0x42}, SRB_STATUS_INVALID_TARGET_ID, 0, 0, 4096},
      {"device not there", {.ioc_status = 0x43}, SRB_STATUS_SELECTION_TIMEOUT, 0, 0, 4096},
      {"overrun", {.ioc_status = 0x44}, SRB_STATUS_DATA_OVERRUN, 0, 0, 4096},
      {"underrun", {.ioc_status = 0x45, .transfer_count = 1024}, SRB_STATUS_DATA_OVERRUN, 0, 0, 1024},
      // The IOC's count never claims more than the request carried.
      {"underrun past the request", {.ioc_status = 0x45, .transfer_count = 8192}, SRB_STATUS_DATA_OVERRUN, 0, 0, 4096},
      {"underrun with sense", {.ioc_status = 0x45, .scsi_status = 2, .sense = medium},
       SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, 18, 4096},
      {"underrun, queue full", {.ioc_status = 0x45, .scsi_status = 0x28}, SRB_STATUS_BUSY, 0x28, 0, 4096},
      {"task terminated", {.ioc_status = 0x48}, SRB_STATUS_BUSY, 0, 0, 4096},
      {"terminated for busy", {.ioc_status = 0x4B, .log_info = 0x31170000}, SRB_STATUS_BUSY, SCSISTAT_BUSY, 0, 4096},
      {"terminated", {.ioc_status = 0x4B, .log_info = 0x31120000}, SRB_STATUS_BUSY, 0, 0, 4096},
      {"ext terminated", {.ioc_status = 0x4C}, SRB_STATUS_BUSY, 0, 0, 4096},
      {"guard error", {.ioc_status = 0x4D}, SRB_STATUS_PARITY_ERROR, 0, 0, 4096},
      {"reference tag error", {.ioc_status = 0x4E}, SRB_STATUS_PARITY_ERROR, 0, 0, 4096},
      {"application tag error", {.ioc_status = 0x4F}, SRB_STATUS_PARITY_ERROR, 0, 0, 4096},
      {"unknown status", {.ioc_status = 0x55}, SRB_STATUS_ERROR, 0, 0, 4096},
      {"check condition", {.scsi_status = 2, .sense = medium}, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, 18,
       4096},
      {"descriptor sense", {.scsi_status = 2, .sense = descriptor}, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2,
       20, 4096},
      {"check condition without its sense", {.scsi_status = 2, .scsi_state = 3}, SRB_STATUS_ERROR, 2, 0, 4096},
      {"sense not delivered", {.scsi_status = 2, .sense = medium, .scsi_state = 1}, SRB_STATUS_ERROR, 2, 0, 4096},
      {"reservation conflict", {.scsi_status = 0x18}, SRB_STATUS_ERROR, 0x18, 0, 4096},
      {"command terminated", {.scsi_status = 0x22}, SRB_STATUS_ERROR, 0x22, 0, 4096},
      {"task aborted", {.scsi_status = 0x40}, SRB_STATUS_ERROR, 0x40, 0, 4096},
      {"busy status", {.scsi_status = 0x08}, SRB_STATUS_BUSY, 0x08, 0, 4096},
      {"queue full", {.scsi_status = 0x28}, SRB_STATUS_BUSY, 0x28, 0, 4096},
      {"response data", {.scsi_state = 3 | 0x10, .response_data = 0x05}, SRB_STATUS_ERROR, 0, 0, 4096},
      // The response data decides: the SCSI status is not looked at.
      {"response data with busy", {.scsi_status = 0x08, .scsi_state = 3 | 0x10, .response_data = 0x05},
       SRB_STATUS_ERROR, 0, 0, 4096},
  };
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  // Taken before any fault is injected, as the baseline for the comparison after the loop.
  size_t senseHeld = b.model().held_sense_buffers();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    b.model().InjectIo(k.fault);
    std::vector<uint8_t> data(4096);
    // Eight blocks of 512 bytes make the 4096 that the transferred column is measured against.
    Request r = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
    ASSERT_TRUE(ovx3test::RunOne(b, r));
    EXPECT_EQ(r.srb_status, k.srb);
    EXPECT_EQ(r.scsi_status, k.scsi);
    EXPECT_EQ(r.sense.size(), k.sense);
    if (k.sense) {
      EXPECT_EQ(0, memcmp(r.sense.data(), k.fault.sense.data(), k.sense));
    }
    EXPECT_EQ(r.transferred, k.transferred);
  }
  b.Settle();
  EXPECT_EQ(b.model().held_sense_buffers(), senseHeld);  // every buffer the adapter used came back
  // Log entries are checked once for the whole table, so a failure here does not tell which row
  // should have written the entry.
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "EEDP DIF error detected", ovx3::kEventError));
  EXPECT_TRUE(ovx3test::LoggedEvent(b, "LogInfo received"));
}

// Fixed-format sense carries at most 244 bytes after its header.
TEST(Ovx3Replies, LongFixedSenseIsCutTo252Bytes) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  // 8 + 250 gives 258 bytes, six more than the host may get.
  std::vector<uint8_t> sense = Fixed(3, 0x11, 250);
  // Bytes after the first 18 hold their own index, so a copy that is shifted or stops early shows
  // up in the comparison.
  for (size_t i = 18; i < sense.size(); ++i) sense[i] = static_cast<uint8_t>(i);
  b.model().InjectIo({.scsi_status = 2, .sense = sense});
  std::vector<uint8_t> data(4096);
  Request r = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, r));
  EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  ASSERT_EQ(r.sense.size(), 252u);
  // The length byte has to be lowered from 250 to 244 along with the cut, or the host would look
  // for bytes it never received. That is also why the comparison below starts after the header.
  EXPECT_EQ(r.sense[7], 244);
  EXPECT_EQ(0, memcmp(r.sense.data() + 8, sense.data() + 8, 244));

  // A count beyond the buffer reads no further than the buffer.
  std::vector<uint8_t> odd(256, 0xAB);
  // This response code is neither of the two used above, and the 252-byte cut does not apply to
  // it. Byte 7 stays 0xAB, which would give 8 + 171 = 179 bytes, so the 255 expected below shows
  // that it does not set the length.
  odd[0] = 0x7F;
  // The reply claims 4000 bytes although just 256 were supplied.
  b.model().InjectIo({.scsi_status = 2, .sense = odd, .sense_count = 4000});
  Request big = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
  ASSERT_TRUE(ovx3test::RunOne(b, big));
  EXPECT_EQ(big.sense.size(), 255u);  // the request's sense buffer
}

// A reply naming a sense buffer that is not one of the driver's: no sense, nothing handed back.
TEST(Ovx3Replies, ASenseAddressOutsideThePoolCarriesNoSense) {
  Bench b({.disks = kOneDisk});
  ASSERT_TRUE(b.found());
  auto& a = b.adapter();
  size_t senseHeld = b.model().held_sense_buffers();
  // Three ways to miss the pool's slots: a different buffer of the driver, an address inside the
  // pool but off a 256-byte boundary, and the first address past the last slot. Widening the count
  // first keeps the product in 64 bits.
  for (uint64_t address : {a.FactsBuffer.Physical, a.SenseBufferPool.Physical + 17,
                           a.SenseBufferPool.Physical + uint64_t{a.SenseBufferCount} * 256}) {
    b.model().InjectIo({.scsi_status = 2, .sense = Fixed(3, 0x11), .sense_address = static_cast<int64_t>(address)});
    std::vector<uint8_t> data(4096);
    Request r = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, 0, 0});
    ASSERT_TRUE(ovx3test::RunOne(b, r));  // a foreign address handed back would fail the run
    EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
    EXPECT_TRUE(r.sense.empty());
  }
  b.Settle();
  EXPECT_EQ(b.model().held_sense_buffers(), senseHeld);
}

// Without auto-sense the sense waits for the REQUEST SENSE of the same path, target and LUN.
TEST(Ovx3Replies, SavedSenseAnswersTheNextRequestSenseOfItsOwnDevice) {
  // Two disks are needed so that the sense saved for target 0 can be tested against a request to
  // target 1.
  Bench b({.disks = "ovx3disk controller=hba port=0 size=64M type=sas\n"
                    "ovx3disk controller=hba port=1 size=64M type=sas\n"});
  ASSERT_TRUE(b.found());
  auto requestSense = [&](uint8_t target) {
    // The filler differs from the values checked later, so bytes nobody wrote cannot pass for
    // sense data.
    std::vector<uint8_t> answer(64, 0xEE);
    // Byte 4 of the command is the allocation length, kept equal to the buffer size of 64.
    Request r = ovx3test::Command({0, target, 0}, {0x03, 0, 0, 0, 64, 0}, answer.data(), 64);
    EXPECT_TRUE(ovx3test::RunOne(b, r));
    // Trimmed to what was reported as transferred, so the size checks below test that count too.
    answer.resize(r.transferred);
    return std::make_pair(r, answer);
  };
  auto failWithoutAutosense = [&](uint8_t target) {
    b.model().InjectIo({.scsi_status = 2, .sense = Fixed(3, 0x11)});
    std::vector<uint8_t> data(4096);
    Request r = ovx3test::ReadWrite(false, 10, 0, 8, data.data(), 512, {0, target, 0});
    // With this flag the sense must not be attached to the request, which leaves it to be fetched
    // by a later command.
    r.srb_flags |= SRB_FLAGS_DISABLE_AUTOSENSE;
    EXPECT_TRUE(ovx3test::RunOne(b, r));
    EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR);
    EXPECT_TRUE(r.sense.empty());
  };
  failWithoutAutosense(0);
  // Read after the failing command, so an unchanged count proves that the REQUEST SENSE never
  // reached the adapter.
  uint64_t sent = b.model().scsi_requests;
  auto [own, ownSense] = requestSense(0);
  EXPECT_EQ(own.srb_status, SRB_STATUS_SUCCESS);
  EXPECT_EQ(b.model().scsi_requests, sent);  // answered by the driver
  // The whole allocation length is reported as transferred, although the saved sense has only 18
  // bytes.
  ASSERT_EQ(ownSense.size(), 64u);
  EXPECT_EQ(ownSense[2], 3);
  EXPECT_EQ(ownSense[12], 0x11);

  // Another device's REQUEST SENSE is sent on (and ends the saved sense).
  failWithoutAutosense(0);
  auto [other, otherSense] = requestSense(1);
  // One for the second failing read and one for the REQUEST SENSE to target 1.
  EXPECT_EQ(b.model().scsi_requests, sent + 2);
  ASSERT_GE(otherSense.size(), 14u);
  EXPECT_EQ(otherSense[2], 0);  // the device has nothing to report
  auto [later, laterSense] = requestSense(0);
  // Target 0's own request now goes to the adapter as well and finds key 0: the command to target
  // 1 discarded the saved sense, so it can't be picked up late.
  EXPECT_EQ(b.model().scsi_requests, sent + 3);
  EXPECT_EQ(laterSense[2], 0);
}

}  // namespace
