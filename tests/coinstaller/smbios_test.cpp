// The SMBIOS search for the NVMe mode and ownership texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "install_fixture.h"

namespace coinst_test {
namespace {

// Raw SMBIOS data as the firmware-table query returns it: a 4-byte header, the table's Length
// (which a faulty table may overstate or understate), then the table bytes.
std::vector<uint8_t> Raw(const std::string& table, uint32_t length) {
  std::vector<uint8_t> raw = {0, 3, 2, 0};
  // Stores the Length least significant byte first, so 7 becomes 07 00 00 00. It is taken from the
  // argument, not from the table, which lets a row claim more or fewer bytes than follow.
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(length >> (8 * i)));
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}
std::vector<uint8_t> Raw(const std::string& table) { return Raw(table, static_cast<uint32_t>(table.size())); }

struct Read {
  DWORD mode_result, mode, own_result, own;
};

// Runs the mode reader before the ownership reader. FailuresLeaveThePresets relies on this order,
// because its image lists are used up in sequence.
Read ReadBoth(Installation& in) {
  setup::HostScope scope(&in.host());
  Read r{};
  // 99 is a value neither reader yields, so any other number afterwards was written by the reader,
  // on failure too.
  r.mode = r.own = 99;
  r.mode_result = GetNvmeModeFromSmbios(&r.mode);
  r.own_result = GetNvmeOwnershipFromSmbios(&r.own);
  // Also covers the failing rows, so an early exit must free its copy of the table as well.
  EXPECT_EQ(in.host().live_allocations(), 0u);
  return r;
}

TEST(Smbios, TextsInTheMiddleOfTheTable) {
  // Through the description's SMBIOS structures; later positions without a text do not undo
  // the first match.
  Installation in({.smbios = {"Board A", "26[1]", "Rack 7", "31[0]", "Chassis 2"}});
  Read r = ReadBoth(in);
  EXPECT_EQ(r.mode_result, 0u);
  EXPECT_EQ(r.mode, 0u);
  EXPECT_EQ(r.own_result, 0u);
  EXPECT_EQ(r.own, 1u);
}

TEST(Smbios, TableShapes) {
  struct Row {
    const char* name;
    std::vector<uint8_t> image;
    // The digit in the text is the inverse of the value read: 26[1] gives mode 0, 26[0] mode 1,
    // and 31[0] ownership 1. A search that finds no text gives mode 3, while a table too short to
    // search keeps the preset mode 1; ownership is 0 in both cases. With Length 7, "2031[0]" is
    // searched and 26[1] lies beyond it, hence 3 and 1.
    DWORD mode, own;
  } rows[] = {
      {"the first text of each kind decides", Raw("26[0]..26[1]..31[0]..31[1].."), 1, 1},
      {"texts at the very end of the table", Raw("....31[0]26[1]"), 0, 1},
      {"neither text", Raw("26[x] 31[ 26]1]"), 3, 0},
      {"Length beyond the data: only the data is searched", Raw("no settings in here", 0xFFFFFFFF), 3, 0},
      {"Length beyond the data, text at its end", Raw("....26[1]", 0xFFFFFFFF), 0, 0},
      {"Length below the data: the rest is not searched", Raw("2031[0]26[1]", 7), 3, 1},
      {"Length of 3: nothing is searched", Raw("26[1]31[0]", 3), 1, 0},
      {"Length of 5: one position", Raw("26[1]31[0]", 5), 0, 0},
      {"no room for a Length", std::vector<uint8_t>{0, 3, 2, 0, 9}, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation in({});
    in.host().SetSmbiosImages({row.image});
    Read r = ReadBoth(in);
    EXPECT_EQ(r.mode_result, 0u);
    EXPECT_EQ(r.own_result, 0u);
    EXPECT_EQ(r.mode, row.mode);
    EXPECT_EQ(r.own, row.own);
  }
}

// The four images in a row serve two queries per reader, one for the size and one for the data. In
// the growing row the first answer has 18 bytes and the second 21, so the buffer is too small.
TEST(Smbios, FailuresLeaveThePresets) {
  struct Row {
    const char* name;
    std::function<void(setup::Host&)> arrange;
    DWORD error;  // 0: any nonzero error
  } rows[] = {
      {"the table grows between the calls",
       [](setup::Host& h) { h.SetSmbiosImages({Raw("26[1]31[0]"), Raw("26[1]31[0]..."), Raw("26[1]31[0]"), Raw("26[1]31[0]...")}); },
       ERROR_INSUFFICIENT_BUFFER},
      {"the table shrinks between the calls",
       [](setup::Host& h) { h.SetSmbiosImages({Raw("26[1]31[0]"), Raw("26[1]31"), Raw("26[1]31[0]"), Raw("26[1]31")}); }, 0},
      {"no table", [](setup::Host& h) { h.FailCall("GetSystemFirmwareTable", ERROR_INVALID_FUNCTION, 0, 0); },
       ERROR_INVALID_FUNCTION},
      {"no memory for the copy", [](setup::Host& h) { h.FailCall("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, 0, 0); },
       ERROR_OUTOFMEMORY},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation in({});
    row.arrange(in.host());
    Read r = ReadBoth(in);
    if (row.error) {
      EXPECT_EQ(r.mode_result, row.error);
    } else {
      EXPECT_NE(r.mode_result, 0u);
    }
    EXPECT_NE(r.own_result, 0u);
    // Mode 1 and ownership 0 replace the 99s although the call failed. 26[0] also gives mode 1, so
    // only the result tells the two apart.
    EXPECT_EQ(r.mode, 1u);
    EXPECT_EQ(r.own, 0u);
  }
}

}  // namespace
}  // namespace coinst_test
