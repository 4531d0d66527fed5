// RAID5 and RAID50 arrays on the miniport rig: their specs and the check of the member images
// against the reference model of rotating-parity arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fixtures/parity_model.h"
#include "io_fixture.h"

namespace iotest {

// An array of level 7157 with `members` members per span over the drives, span by span, whose
// capacity is what its data units hold.
ArraySpec Raid5Spec(uint32_t handle, uint32_t members, uint32_t spans, std::vector<uint32_t> drives,
                    uint64_t dataSectors, uint32_t cacheSetting = 0);

fixtures::ParityModel ParityModelOf(const ArraySpec& a, uint32_t sectorBytes);

// Seeded bytes of host data.
std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes);
// Rig drives first .. first + count - 1.
std::vector<uint32_t> Drives(uint32_t first, uint32_t count);

// The rig drive of a member sector of the model.
inline uint32_t DriveOf(const ArraySpec& a, const fixtures::MemberSector& at) {
  return a.drives.at(at.span * a.copies + at.member);
}

// Member sectors the model touched that their disks do not hold as the model says; the drives in
// `unwritten` must still hold zeros there.
uint32_t ParityMismatches(Rig& rig, const ArraySpec& a, const fixtures::ParityModel& model,
                          const std::vector<uint32_t>& unwritten = {});

// Reads of each member disk, and writes that reach its array's data (metadata writes, such as the
// logical bitmap's, are not counted), since the watch began.
class MemberWatch {
 public:
  MemberWatch(Rig& rig, const ArraySpec& a);
  ~MemberWatch();
  std::vector<uint64_t> DataWrites() const { return *writes_; }
  std::vector<uint64_t> Reads() const;

 private:
  Rig& rig_;
  const ArraySpec& array_;
  std::vector<uint64_t> reads_;
  std::shared_ptr<std::vector<uint64_t>> writes_;
};

}  // namespace iotest
