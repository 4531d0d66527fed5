// The host side: what the disk class gives tests and tools. It enumerates the SCSI targets an
// adapter reports (REPORT LUNS, INQUIRY, READ CAPACITY) after each start and bus change, sends a
// CDB with a data buffer to (path, target, LUN) and returns status and sense, reads and writes
// sectors, flushes and shuts down disks, and retries BUSY answers. Calls run the server's loop
// until their requests complete, within bounds of events and virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storport/port.h"

namespace server {
class Server;
}

namespace host {

using storport::Address;

struct Lun {
  std::string adapter;  // controller name
  storport::Adapter* handle = nullptr;  // the adapter requests go to (a dump adapter may stand in)
  Address address;
  uint8_t device_type = 0;  // INQUIRY byte 0 bits 0-4
  std::string vendor, product, revision;
  uint64_t sectors = 0;  // from READ CAPACITY (disks only)
  uint32_t sector_size = 0;
};

struct Result {
  uint8_t srb_status = SRB_STATUS_PENDING;  // with its flag bits
  uint8_t scsi_status = 0;
  std::vector<uint8_t> sense;
  uint32_t transferred = 0;
  unsigned retries = 0;  // BUSY answers retried
  bool ok() const { return SRB_STATUS(srb_status) == SRB_STATUS_SUCCESS; }
  uint8_t sense_key() const { return sense.size() > 2 ? sense[2] & 0x0F : 0; }
  uint8_t asc() const { return sense.size() > 12 ? sense[12] : 0; }
  uint8_t ascq() const { return sense.size() > 13 ? sense[13] : 0; }
};

enum class Direction { kNone, kIn, kOut };

struct Command {
  std::vector<uint8_t> cdb;
  Direction direction = Direction::kNone;
  void* data = nullptr;
  uint32_t length = 0;       // bytes to move
  size_t buffer_size = 0;    // bytes at data; 0 means length
  uint32_t timeout_s = 10;
  storport::SrbForm form = storport::SrbForm::kAuto;
  bool variable_cdb = false;
  bool retry_busy = true;
};

// A miniport IOCTL (SRB_FUNCTION_IO_CONTROL to the adapter): the SRB_IO_CONTROL header, then the
// payload, which the answer overwrites in place; the header's return code comes back too.
struct Ioctl {
  std::string signature;         // up to 8 characters, zero-padded
  uint32_t control_code = 0;
  std::vector<uint8_t> payload;  // the bytes behind the header
  uint32_t timeout_s = 60;
  int64_t length = -1;           // the header's length field, when it is to claim other than the payload
  uint32_t return_code = 0;      // answered
};

// The miniport firmware IOCTL ("FIRMWARE", IOCTL_SCSI_MINIPORT_FIRMWARE): GET_INFO answers the
// information with one slot, DOWNLOAD sends one piece of an image, ACTIVATE runs what was sent.
struct FirmwareRequest {
  uint32_t function = FIRMWARE_FUNCTION_GET_INFO;
  uint32_t flags = FIRMWARE_REQUEST_FLAG_CONTROLLER;
  std::vector<uint8_t> piece;  // DOWNLOAD: the bytes of this piece
  uint64_t offset = 0;         // DOWNLOAD: where the piece lies in the image
  uint8_t slot = 0;
  uint32_t timeout_s = 60;
  int64_t length = -1;       // the header's length field, when it is to claim other than the request
  int64_t piece_size = -1;   // DOWNLOAD: the record's piece size, when it is to claim other than the piece
  // Answered:
  uint32_t return_code = 0;
  STORAGE_FIRMWARE_INFO_V2 info{};  // GET_INFO, with its one slot
};

struct Options {
  kern::Micros busy_retry_delay_us = 10'000;
  // Give up retrying BUSY this long after the first BUSY answer: the time the adapter kept the
  // request before answering does not use up the retries, as with a class driver's retry count.
  kern::Micros busy_retry_limit_us = 120'000'000;
  kern::Micros wait_limit_us = 600'000'000;        // virtual time one call may take
  uint64_t event_limit = 50'000'000;
};

class Host {
 public:
  explicit Host(server::Server& server, Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs until every started adapter was enumerated and no rescan is pending.
  bool WaitForEnumeration();
  std::vector<Lun> Luns() const;
  std::vector<Lun> Disks() const;  // direct-access LUNs with a capacity
  const Lun* FindLun(const std::string& adapter, Address address) const;
  unsigned enumerations() const;  // scans finished so far

  // Enumerates one adapter again, as after a bus change.
  void Rescan(const std::string& adapter);

  // One CDB to (path, target, LUN) of an adapter.
  Result Send(const std::string& adapter, Address address, const Command& command);
  Result Send(storport::Adapter& adapter, Address address, const Command& command);
  // A whole request of the port's own form (PnP, power, IOCTL ...), without retries.
  Result SendRequest(const std::string& adapter, storport::Request& request);
  Result SendRequest(storport::Adapter& adapter, storport::Request& request);

  // A miniport IOCTL, and the firmware IOCTL built from its records; without retries.
  Result SendIoctl(const std::string& adapter, Ioctl& ioctl);
  Result SendIoctl(storport::Adapter& adapter, Ioctl& ioctl);
  Result SendFirmware(const std::string& adapter, FirmwareRequest& request);
  Result SendFirmware(storport::Adapter& adapter, FirmwareRequest& request);

  Result Read(const Lun& lun, uint64_t lba, uint32_t sectors, void* into);
  Result Write(const Lun& lun, uint64_t lba, uint32_t sectors, const void* from, bool fua = false);
  // One READ or WRITE started without waiting (BUSY retried): `done` runs on the loop when it
  // completes, so a caller keeps several in flight. At most MaxSectors(lun) sectors.
  void Begin(const Lun& lun, uint64_t lba, uint32_t sectors, void* buffer, bool write,
             std::function<void(const Result&)> done);
  uint32_t MaxSectors(const Lun& lun) const;  // sectors one command of the LUN's adapter may move
  Result Flush(const Lun& lun);     // SYNCHRONIZE CACHE
  Result Shutdown(const Lun& lun);  // SRB_FUNCTION_SHUTDOWN

  // Runs the loop until pred holds (bounded). False on a bound.
  bool RunUntil(const std::function<bool()>& pred);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace host
