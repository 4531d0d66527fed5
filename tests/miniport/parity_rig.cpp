/*
 * Builds array specs and host data for parity tests and measures what reaches the member disks. A
 * test derives a model from a spec, applies the same writes to the rig and the model, then
 * compares the touched disk sectors with the model's. A watch can count member I/O meanwhile.
 */
#include "parity_rig.h"

#include <algorithm>
#include <random>

namespace iotest {

ArraySpec Raid5Spec(uint32_t handle, uint32_t members, uint32_t spans, std::vector<uint32_t> drives,
                    uint64_t dataSectors, uint32_t cacheSetting) {
  ArraySpec a;
  a.handle = handle;
  a.level = TV_LEVEL_STRIPED;
  a.spans = spans;
  a.copies = members;
  a.drives = std::move(drives);
  a.dataSectors = dataSectors;
  // One member's worth of each span goes to parity: 2 spans of 3 members give 2 * 2 = 4 times
  // dataSectors.
  a.capacity = uint64_t{spans} * (members - 1) * dataSectors;
  a.cacheSetting = cacheSetting;
  return a;
}

fixtures::ParityModel ParityModelOf(const ArraySpec& a, uint32_t sectorBytes) {
  return fixtures::ParityModel({a.copies, a.spans, sectorBytes});
}

std::vector<uint8_t> Pattern(uint32_t seed, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<uint32_t> Drives(uint32_t first, uint32_t count) {
  std::vector<uint32_t> drives;
  for (uint32_t d = 0; d < count; d++) drives.push_back(first + d);
  return drives;
}

uint32_t ParityMismatches(Rig& rig, const ArraySpec& a, const fixtures::ParityModel& model,
                          const std::vector<uint32_t>& unwritten) {
  const uint32_t bytes = model.layout().sectorBytes;
  std::vector<uint8_t> sector(bytes);
  uint32_t wrong = 0;
  for (const fixtures::MemberSector& at : model.Touched()) {
    const uint32_t drive = DriveOf(a, at);
    rig.Disk(drive).Peek(rig.DataStart(a.handle) + at.offset, 1, sector.data());
    std::vector<uint8_t> expected = model.Expected(at);
    if (std::find(unwritten.begin(), unwritten.end(), drive) != unwritten.end()) expected.assign(bytes, 0);
    // A sector counts once, however many of its bytes differ.
    wrong += sector != expected;
  }
  return wrong;
}

// Keeps references to the rig and the spec, so both must outlive the watch.
MemberWatch::MemberWatch(Rig& rig, const ArraySpec& a)
    : rig_(rig), array_(a), writes_(std::make_shared<std::vector<uint64_t>>(a.drives.size(), 0)) {
  const uint64_t first = rig.DataStart(a.handle), end = first + a.dataSectors;
  for (size_t m = 0; m < a.drives.size(); m++) {
    reads_.push_back(rig.Disk(a.drives[m]).counters().reads);
    rig.Disk(a.drives[m]).WatchWrites([writes = writes_, m, first, end](uint64_t lba, uint64_t) {
      // Only the start of a write is tested: with first 100 and end 200, one at 199 counts and one
      // at 200 does not.
      if (lba >= first && lba < end) (*writes)[m]++;
    });
  }
}

MemberWatch::~MemberWatch() {
  for (uint32_t drive : array_.drives) rig_.Disk(drive).WatchWrites(nullptr);
}

std::vector<uint64_t> MemberWatch::Reads() const {
  std::vector<uint64_t> reads;
  // The disk's counter is cumulative, so the value saved at construction is subtracted.
  for (size_t m = 0; m < array_.drives.size(); m++) reads.push_back(rig_.Disk(array_.drives[m]).counters().reads - reads_[m]);
  return reads;
}

}  // namespace iotest
