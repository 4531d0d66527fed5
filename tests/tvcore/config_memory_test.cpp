// The metadata checksum, anchor and commit checks, and the configuration memory area at start.
// Records are built here from the byte tables, not with the code under test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core_host.h"
#include "firmware/firmware.h"
#include "fixtures/platform.h"
#include "fixtures/records.h"
#include "tv/metadata.h"

namespace tvtest {
namespace {

using fixtures::records::Get32;
using fixtures::records::Get64;
using fixtures::records::Put32;
using fixtures::records::Put64;
// Checks which anchor and commit sectors the core accepts, and what a start does to the
// configuration area in Flash. Sectors are written field by field at fixed byte offsets and sealed
// last, with a reference checksum kept apart from the one under test, so that an error in either
// shows up. The start tests fill a memory region, start a small core on it through StartOnFlash,
// and then read both the region's bytes and the TV_Nv globals.
uint64_t ReferenceChecksum(const uint8_t* p, size_t length) { return fixtures::records::Checksum(p, length); }

// The checksum sits in bytes 0 to 7 and covers the other 504, so a sector must be sealed after its
// last field is written, and again after any change that should stay valid.
void Seal(uint8_t* sector) { Put64(sector, ReferenceChecksum(sector + 8, 504)); }

void BuildAnchor(uint8_t* s, uint64_t commitLba = 1, uint32_t version = 0x30000) {
  memset(s, 0, 512);
  memcpy(s + 8, "Tessavon", 8);
  Put64(s + 16, kControllerId);
  Put64(s + 24, commitLba);
  Put64(s + 32, 128);
  // The ring length in sectors: 1 MiB is 2048 sectors, less the 128 in front of the ring, which
  // leaves 1920.
  Put32(s + 40, 1920);
  Put32(s + 44, version);
  Seal(s);
}

// The rest of the sector is zero but still covered by the checksum, so a flipped bit in an unused
// byte also invalidates the record.
void BuildCommit(uint8_t* s, uint32_t packetSize, uint64_t committedChecksum, uint64_t generation) {
  memset(s, 0, 512);
  Put32(s + 8, 128);
  Put32(s + 12, packetSize);
  Put64(s + 16, committedChecksum);
  Put64(s + 24, generation);
  Put64(s + 32, kControllerId);
  Put64(s + 40, kControllerId);
  Put64(s + 48, 3);
  Seal(s);
}

TEST(MetadataChecksum, WorkedValues) {
  uint8_t abc[8] = {'a', 'b', 'c'};
  // As a little-endian word the input is 0x00636261, and the expected value has its two low 16-bit
  // halves swapped. A plain sum of words would fail here.
  EXPECT_EQ(TV_MetadataChecksum(abc, 8), 0x62610063ull);
  EXPECT_EQ(TV_MetadataChecksum("abcdefgh", 8), 0x6867666562616463ull);
  EXPECT_EQ(TV_MetadataChecksum("abcdefghXYZ", 11), 0x6867666562616463ull) << "a partial word is ignored";

  // A 4K sector checksummed after its checksum field equals the 512-byte form while bytes
  // 512-4095 are zero; any data there makes them differ.
  std::vector<uint8_t> sector(4096, 0);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(7);
  for (int i = 8; i < 512; i++) sector[i] = static_cast<uint8_t>(random());
  uint64_t short_form = TV_MetadataChecksum(sector.data() + 8, 504);
  EXPECT_EQ(short_form, ReferenceChecksum(sector.data() + 8, 504));
  // 4088 is 4096 less the 8-byte checksum field, just as 504 is 512 less 8.
  EXPECT_EQ(TV_MetadataChecksum(sector.data() + 8, 4088), short_form);
  sector[600] = 1;
  EXPECT_NE(TV_MetadataChecksum(sector.data() + 8, 4088), short_form);
}

TEST(MetadataChecks, AnchorAndCommitAcceptance) {
  CoreHost host;
  // No core is started in this test, so the services pointer is set by hand before the checks are
  // called.
  TV_Services = &host.services;
  struct AnchorCase {
    const char* name;
    void (*change)(uint8_t*);
    uint32_t valid;
  };
  // The version and signature cases seal the sector again, so only the changed field can cause the
  // refusal. The signature change turns the lower-case a at byte 12 into a capital A, so the
  // comparison must respect case.
  const AnchorCase anchors[] = {
      {"as built", [](uint8_t*) {}, 1},
      {"version 0x30001", [](uint8_t* s) { Put32(s + 44, 0x30001), Seal(s); }, 0},
      {"one signature byte off", [](uint8_t* s) { s[12] ^= 0x20, Seal(s); }, 0},
      {"checksum off", [](uint8_t* s) { s[100] = 1; }, 0},
  };
  for (const AnchorCase& c : anchors) {
    SCOPED_TRACE(c.name);
    alignas(8) uint8_t sector[512];
    BuildAnchor(sector);
    c.change(sector);
    EXPECT_EQ(TV_CheckMetaData(reinterpret_cast<TV_AnchorSector*>(sector)), c.valid);
  }
  struct CommitCase {
    uint32_t packetSize;
    bool corrupt;
    uint32_t valid;
  };
  // Packet sizes from 1 to 0x100000 are valid, and the values just outside both ends are refused.
  // The last case has a good size but a bit flipped after sealing.
  for (CommitCase c : {CommitCase{0, false, 0}, {1, false, 1}, {0x100000, false, 1}, {0x100001, false, 0},
                       {4096, true, 0}}) {
    SCOPED_TRACE(c.packetSize);
    alignas(8) uint8_t sector[512];
    BuildCommit(sector, c.packetSize, 1, 1);
    if (c.corrupt) sector[200] ^= 1;
    EXPECT_EQ(TV_CheckConfigCommit(reinterpret_cast<TV_ConfigCommitRecord*>(sector)), c.valid);
  }
}

constexpr uint32_t kFlashBytes = kMiB;

// Starts a small core whose configuration area is the given Flash region.
// The start commits nothing here (LdSupport 0), so the area holds what its opening left.
void StartOnFlash(CoreHost& host, uint8_t* flash) {
  host.SetFlash(flash, kFlashBytes);
  host.services.LdSupport = 0;
  StartSmallCore(host);
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_EQ(TV_MemoryAreas[TV_MEMCID_CONFIGURATION].Kind, TV_MEMKIND_FLASH);
  ASSERT_EQ(TV_MemoryAreas[TV_MEMCID_CONFIGURATION].Address, reinterpret_cast<uint64_t>(flash));
}

// Checks each field at its byte offset and then asks the core's own check, so a wrong field cannot
// hide behind a matching checksum.
void ExpectFreshAnchor(const uint8_t* area) {
  EXPECT_EQ(memcmp(area + 8, "Tessavon", 8), 0);
  EXPECT_EQ(Get64(area + 16), kControllerId);
  EXPECT_EQ(Get64(area + 24), 1u);
  EXPECT_EQ(Get64(area + 32) * 512, 65536u) << "the ring starts at byte 65536";
  EXPECT_EQ(Get32(area + 40), kFlashBytes / 512 - 128);
  EXPECT_EQ(Get32(area + 44), 0x30000u);
  EXPECT_EQ(Get64(area), ReferenceChecksum(area + 8, 504));
  EXPECT_EQ(TV_CheckMetaData(reinterpret_cast<const TV_AnchorSector*>(area)), 1u);
}

TEST(ConfigurationMemory, AnyContentsGetAFreshAnchor) {
  struct Case {
    const char* name;
    void (*fill)(uint8_t*);
  };
  // None of these contents holds a valid anchor. The fourth is sealed correctly and fails on its
  // version alone.
  const Case cases[] = {
      {"zeros", [](uint8_t*) {}},
      {"pattern", [](uint8_t* a) { memset(a, 0xA5, kFlashBytes); }},
      {"random",
       [](uint8_t* a) {
         std::mt19937 random(11);
         for (uint32_t i = 0; i < kFlashBytes; i++) a[i] = static_cast<uint8_t>(random());
       }},
      {"anchor of another version", [](uint8_t* a) { BuildAnchor(a, 1, 0x20000); }},
      {"all ones", [](uint8_t* a) { memset(a, 0xFF, kFlashBytes); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> flash(kFlashBytes, 0);
    c.fill(flash.data());
    // The copy is taken before the start, to prove that only bytes 0 to 47, the named anchor
    // fields, were written.
    std::vector<uint8_t> before = flash;
    CoreHost host;
    StartOnFlash(host, flash.data());
    ExpectFreshAnchor(flash.data());
    EXPECT_EQ(memcmp(flash.data() + 48, before.data() + 48, 512 - 48), 0) << "unnamed anchor bytes are kept";
    EXPECT_EQ(memcmp(flash.data() + 512, before.data() + 512, kFlashBytes - 512), 0) << "nothing past the anchor";
    // A fresh anchor does not make a configuration: no case has an acceptable commit at byte 512.
    EXPECT_EQ(TV_NvConfigValid, 0u);
  }
}

TEST(ConfigurationMemory, SecondStartKeepsTheStoredCommit) {
  fixtures::TempDir dir;
  std::string path = dir / "config.img";
  std::vector<uint8_t> anchorAfterFirst(512);
  {
    // The inner scope destroys the first core and its mapping before the file is opened again, so
    // the second start can see only what reached the file.
    fw::PersistentMemory flash(kFlashBytes, path, false, nullptr);
    ASSERT_TRUE(flash.ok());
    CoreHost host;
    StartOnFlash(host, flash.data());
    ExpectFreshAnchor(flash.data());
    memcpy(anchorAfterFirst.data(), flash.data(), 512);
    // The commit is placed by hand, because a start with LdSupport 0 writes none.
    BuildCommit(flash.data() + 512, 8192, 0x1122334455667788ull, 41);
    flash.Sync();
  }
  fw::PersistentMemory flash(kFlashBytes, path, false, nullptr);
  ASSERT_TRUE(flash.ok());
  CoreHost host;
  StartOnFlash(host, flash.data());
  EXPECT_EQ(memcmp(flash.data(), anchorAfterFirst.data(), 512), 0) << "a valid anchor is not rewritten";
  EXPECT_EQ(TV_NvConfigValid, 1u);
  EXPECT_EQ(TV_NvCommittedChecksum, 0x1122334455667788ull);
  EXPECT_EQ(TV_NvLastOnlineGeneration, 41u);
  EXPECT_EQ(TV_NvPacketSize, 8192u);
  // The stored generation also becomes the current one, so numbering goes on from 41 and does not
  // start over.
  EXPECT_EQ(TV_ConfigGenerationNumber, 41u);
}

// The commit copy is read at byte 512 whatever the anchor's CommitRecordLba says.
TEST(ConfigurationMemory, CommitCopyIsReadAtByte512) {
  struct Case {
    const char* name;
    uint64_t commitLba;
    uint32_t commitAt;
    uint32_t packetSize;
    uint32_t valid;
  };
  // In the second case pointer and commit agree on sector 5, which is byte 2560, yet the result is
  // invalid because byte 512 holds zeros. In the first the pointer leads outside the area, and the
  // commit at 512 is still accepted.
  const Case cases[] = {
      {"pointer far outside the area", 0xFFFFFFFFFFFFull, 512, 4096, 1},
      {"pointer to sector 5, commit only there", 5, 5 * 512, 4096, 0},
      {"packet size beyond 1 MiB", 1, 512, 0x100001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> flash(kFlashBytes, 0);
    BuildAnchor(flash.data(), c.commitLba);
    BuildCommit(flash.data() + c.commitAt, c.packetSize, 5, 9);
    CoreHost host;
    StartOnFlash(host, flash.data());
    EXPECT_EQ(TV_NvConfigValid, c.valid);
    // The odd pointer does not make the anchor invalid, so the start must neither correct nor
    // rewrite it.
    EXPECT_EQ(Get64(flash.data() + 24), c.commitLba) << "a valid anchor stays as it was";
  }
}

}  // namespace
}  // namespace tvtest
