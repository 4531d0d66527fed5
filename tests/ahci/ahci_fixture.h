// A loop, an emulated HBA with memory-backed disks, and the test client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ahci_client.h"
#include "fixtures/platform.h"

namespace ahcitest {

class HbaTest : public ::testing::Test {
 protected:
  static dev::PciIds Ids() { return {0x8086, 0x1BA6, 0x1E6B, 0x0A2D, 0, 0, 0, 0}; }

  // Builds the HBA (once) and puts a fresh disk on a port.
  dev::DiskStore* AddDisk(unsigned port, uint64_t sectors = 1 << 16, uint32_t sector = 512,
                          dev::SataDiskConfig config = {}) {
    if (!hba) Make();
    stores.push_back(std::make_unique<dev::DiskStore>(sectors, sector));
    config.serial = "SERIAL" + std::to_string(port);
    EXPECT_TRUE(hba->InsertDisk(port, stores.back().get(), config));
    return stores.back().get();
  }

  void Make(const dev::AhciHbaConfig& config = {}) {
    client.reset();
    hba = std::make_unique<dev::AhciHba>("hba0", Ids(), config);
    client = std::make_unique<Client>(loop, *hba);
  }

  // AHCI on, link up, engine running.
  void Up(unsigned port) {
    client->Enable();
    ASSERT_TRUE(client->WaitReady(port));
    ASSERT_TRUE(client->StartPort(port));
  }

  uint32_t Reg(unsigned port, uint32_t offset) { return client->Reg(port, offset); }

  kern::EventLoop loop{4, 7};
  kern::LoopScope scope{&loop};
  std::vector<std::unique_ptr<dev::DiskStore>> stores;
  std::unique_ptr<dev::AhciHba> hba;
  std::unique_ptr<Client> client;
};

}  // namespace ahcitest
