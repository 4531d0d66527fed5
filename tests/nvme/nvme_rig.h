// A controller with memory-backed namespaces and the test host in front of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fixtures/platform.h"
#include "nvme_client.h"

namespace nvme_test {

struct Disk {
  uint32_t nsid = 1;
  uint64_t sectors = 4096;
  uint32_t sector_size = 512;
};

// `rig->` reaches the host client and `rig.` the rig itself. The namespaces hold raw pointers into
// `stores`, so `stores` is declared before `host` and outlives it on destruction.
class Rig {
 public:
  explicit Rig(dev::NvmeConfig config = {}, std::vector<Disk> disks = {Disk{}}, unsigned processors = 4) {
    for (const Disk& d : disks) {
      stores.push_back(std::make_unique<dev::DiskStore>(d.sectors, d.sector_size));
      dev::NvmeNamespaceConfig ns;
      ns.nsid = d.nsid;
      ns.store = stores.back().get();
      config.namespaces.push_back(ns);
    }
    host = std::make_unique<nvme_client::Client>(std::move(config), processors);
  }
  nvme_client::Client& operator*() { return *host; }
  nvme_client::Client* operator->() { return host.get(); }
  dev::NvmeController& controller() { return host->controller(); }
  dev::DiskStore& store(size_t i = 0) { return *stores[i]; }
  // Enabled, with `pairs` I/O queue pairs.
  void Start(unsigned pairs = 1, uint32_t entries = 64) {
    // A failed ASSERT returns from Start alone; the calling test goes on.
    ASSERT_TRUE(host->Enable());
    if (pairs) {
      ASSERT_TRUE(host->AddQueuePairs(pairs, entries));
    }
  }

  std::vector<std::unique_ptr<dev::DiskStore>> stores;
  std::unique_ptr<nvme_client::Client> host;
};

// Little-endian fields of host structures.
inline uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Bytes 00 03 01 00 give 0x0300 | 0x0001 << 16 = 0x00010300.
inline uint32_t U32(const uint8_t* p) { return U16(p) | uint32_t(U16(p + 2)) << 16; }
inline uint64_t U64(const uint8_t* p) { return U32(p) | uint64_t(U32(p + 4)) << 32; }

// The i * 7 term repeats every 256 bytes, and i / 512 adds one per 512-byte block. Block 0 starts
// with seed and block 1 with seed + 1, so swapped blocks are noticed.
inline void Fill(uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 7 + i / 512);
}

}  // namespace nvme_test
