// The device behind one port: an ATA disk or an ATAPI packet device over a disk store. It runs
// commands as ATA/ACS lays them down (IDENTIFY, DMA and queued reads and writes, SET FEATURES,
// SMART, logs, DATA SET MANAGEMENT, WRITE UNCORRECTABLE EXT, DOWNLOAD MICROCODE, PACKET) and
// keeps the state that outlives a link reset: settings, the queued-command error log, marked
// uncorrectable sectors. Transport (FISes, slots, timing) belongs to the port.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ata.h"
#include "devices/ahci_hba.h"

namespace dev::ahci {

class SataDevice {
 public:
  SataDevice(DiskStore* store, const SataDiskConfig& config);

  DiskStore* store() const { return store_; }
  const SataDiskConfig& config() const { return config_; }
  bool atapi() const { return config_.atapi; }
  uint32_t signature() const { return config_.atapi ? ata::kSignatureAtapi : ata::kSignatureAta; }
  unsigned speed() const { return config_.speed; }

  // Runs one command. Queued commands that are accepted come back as Protocol::kQueued with
  // their final status; the port reports it when their time comes.
  AtaOutcome Execute(const AtaCommand& command, Transfer& data, unsigned link_speed);
  void QueuedDone(uint8_t tag) { queued_ &= ~(1u << tag); }
  // A queued command failed: its error goes to log 10h and the device drops every other
  // queued command and aborts everything until that log is read.
  void QueuedFailed(const AtaOutcome& outcome);
  uint32_t queued() const { return queued_; }
  // COMRESET or software reset: queued commands are gone; settings stay.
  void LinkReset();

  void AddFault(const AtaFault& fault) { faults_.push_back(fault); }
  void ClearFaults() { faults_.clear(); }
  void SetSmartTripped(bool tripped) { smart_tripped_ = tripped; }

  SataDiskCounters& counters() { return counters_; }
  const SataDiskCounters& counters() const { return counters_; }

 private:
  struct Feature {  // the IDENTIFY bits that decide what the device accepts
    bool lba48, ncq, write_cache, look_ahead, smart, gpl, trim, uncorrectable, sct_erc, apm, aam, epc;
    unsigned depth;
    uint16_t sata_features, udma_modes, mwdma_modes, pio_modes;
  };

  // IDENTIFY (sata_identify.cpp).
  void BuildPowerOnImage();
  void BuildAtaImage();
  void BuildAtapiImage();
  std::array<uint16_t, 256> Identify(unsigned link_speed) const;

  // Commands (sata_device.cpp).
  AtaOutcome ReadWrite(const AtaCommand& c, Transfer& data);
  AtaOutcome SetFeatures(const AtaCommand& c);
  AtaOutcome Flush(const AtaCommand& c);
  AtaOutcome DataSetManagement(const AtaCommand& c, Transfer& data);
  AtaOutcome WriteUncorrectable(const AtaCommand& c);
  AtaOutcome DownloadMicrocode(const AtaCommand& c, Transfer& data);
  AtaOutcome SendIdentify(const AtaCommand& c, Transfer& data, unsigned link_speed);
  AtaOutcome FromStore(const DiskResult& r, const AtaCommand& c, uint64_t lba) const;

  // SMART and logs (sata_smart.cpp).
  AtaOutcome Smart(const AtaCommand& c, Transfer& data);
  AtaOutcome ReadLogExt(const AtaCommand& c, Transfer& data);
  std::vector<uint8_t> SmartData() const;
  std::vector<uint8_t> SmartThresholds() const;
  bool SmartLog(uint8_t log, unsigned sectors, std::vector<uint8_t>* out) const;
  AtaOutcome SctCommand(const AtaCommand& c, Transfer& data);

  // Packet commands (atapi_device.cpp).
  AtaOutcome ExecuteAtapi(const AtaCommand& c, Transfer& data, unsigned link_speed);
  AtaOutcome Packet(const AtaCommand& c, Transfer& data);
  AtaOutcome CheckCondition(uint8_t key, uint8_t asc);
  AtaOutcome StoreFailure(const DiskResult& r, AtaOutcome o);

  // Faults: the first matching fault, counted down.
  std::optional<AtaFault> TakeFault(AtaFaultKind kind, const AtaCommand& c, uint64_t lba = 0, uint64_t count = 0,
                            bool has_range = false);

  static AtaOutcome Abort(uint8_t error = ata::kAbrt);

  DiskStore* store_;
  SataDiskConfig config_;
  std::array<uint16_t, 256> image_{};  // IDENTIFY as at power-on, overrides applied
  Feature has_{};
  // Settings: survive link resets, reset at power-on.
  bool write_cache_on_ = false, look_ahead_on_ = false, smart_on_ = false, autosave_on_ = true;
  bool apm_on_ = false, aam_on_ = false, epc_on_ = false;
  uint8_t apm_level_ = 0, aam_level_ = 0;
  uint16_t sata_enabled_ = 0;
  int udma_mode_ = -1, mwdma_mode_ = -1;
  uint16_t sct_read_timer_ = 0, sct_write_timer_ = 0;
  std::string firmware_;
  bool smart_tripped_ = false;
  // Queued commands and their error log.
  uint32_t queued_ = 0;
  bool queue_error_ = false;  // everything aborts until log 10h is read
  std::array<uint8_t, 512> ncq_log_{};
  // Self-test log entries (newest last); the store keeps the sectors marked uncorrectable.
  std::vector<std::array<uint8_t, 24>> self_tests_;
  // ATAPI sense.
  uint8_t sense_key_ = 0, sense_asc_ = 0;
  std::vector<AtaFault> faults_;
  SataDiskCounters counters_;
  std::vector<uint8_t> scratch_;  // the data of the command at hand
};

// Byte 511 of a device data structure makes the sum of all 512 bytes zero.
void SealChecksum(uint8_t* sector);

}  // namespace dev::ahci
