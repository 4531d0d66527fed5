/*
 * Builds SCSI read and write requests and drives them through the bench's port. ReadWrite encodes
 * the CDB and hands it to Command, which fills in the request; RunAll and RunOne submit by pointer
 * and turn the event loop until completion.
 */
#include "io_requests.h"

namespace ovx3test {

storport::Request ReadWrite(bool write, int cdbSize, uint64_t lba, uint32_t blocks, void* data, uint32_t sectorSize,
                            storport::Address address) {
  Cdb cdb(cdbSize, 0);
  switch (cdbSize) {
    case 6:
      cdb[0] = write ? 0x0A : 0x08;
      // Six-byte CDBs hold a 21-bit LBA, so higher bits are dropped; a count of 256 is stored as
      // 0, which means 256 blocks.
      cdb[1] = static_cast<uint8_t>(lba >> 16 & 0x1F);
      cdb[2] = static_cast<uint8_t>(lba >> 8);
      cdb[3] = static_cast<uint8_t>(lba);
      cdb[4] = static_cast<uint8_t>(blocks);
      break;
    case 10:
      cdb[0] = write ? 0x2A : 0x28;
      for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
      cdb[7] = static_cast<uint8_t>(blocks >> 8);
      cdb[8] = static_cast<uint8_t>(blocks);
      break;
    default:
      cdb[0] = write ? 0x8A : 0x88;
      for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
      for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
  }
  return Command(address, cdb, data, blocks * sectorSize, !write);
}

storport::Request Command(storport::Address address, const Cdb& cdb, void* data, uint32_t length, bool in) {
  storport::Request r;
  r.address = address;
  r.cdb = cdb;
  r.data = data;
  r.data_length = length;
  // A zero length sets no direction flag, whatever `in` says.
  r.srb_flags = (length ? (in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT) : 0) | SRB_FLAGS_QUEUE_ACTION_ENABLE;
  r.sense_length = 255;
  return r;
}

bool RunAll(Bench& bench, std::vector<storport::Request>& requests) {
  // All are submitted before the loop runs, so they are outstanding together; the vector must not
  // reallocate meanwhile.
  for (storport::Request& r : requests) bench.port().Submit(&r);
  return bench.loop().RunUntil([&] {
    for (const storport::Request& r : requests)
      if (!r.completed) return false;
    // Completed does not mean successful: callers check srb_status.
    return true;
  }, {.max_events = 5'000'000, .max_time = 60'000'000});
}

bool RunOne(Bench& bench, storport::Request& request) {
  bench.port().Submit(&request);
  return bench.loop().RunUntil([&] { return request.completed; }, {.max_events = 5'000'000, .max_time = 60'000'000});
}

}  // namespace ovx3test
