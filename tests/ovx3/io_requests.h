// Requests the I/O tests send through the port, and running them to completion.
#pragma once

#include <cstdint>
#include <vector>

#include "bench.h"
#include "storport/port.h"

namespace ovx3test {

// A CDB as bytes.
using Cdb = std::vector<uint8_t>;
// A 16-byte CDB filled from its first bytes.
struct Ovx3Cdb16 {
  uint8_t b[16];
  Cdb bytes() const { return Cdb(b, b + 16); }
};

// READ or WRITE of 6, 10 or 16 bytes.
storport::Request ReadWrite(bool write, int cdbSize, uint64_t lba, uint32_t blocks, void* data, uint32_t sectorSize,
                            storport::Address address);
// Any command; `length` bytes at `data` in the direction given (data in when `in`).
storport::Request Command(storport::Address address, const Cdb& cdb, void* data = nullptr, uint32_t length = 0,
                          bool in = true);
// Submits every request and runs the server until all completed (false on a bound).
bool RunAll(Bench& bench, std::vector<storport::Request>& requests);
bool RunOne(Bench& bench, storport::Request& request);

}  // namespace ovx3test
