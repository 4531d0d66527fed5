// A hand-written host for the emulated NVMe controller: it owns an event loop and the
// controller, reaches the registers through a register window, keeps queues in registered
// host memory and builds commands byte by byte, the way the standard lays them out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "devices/dma.h"
#include "devices/nvme_controller.h"
#include "kernel/loop.h"

namespace nvme_client {

// Register offsets and opcodes as the host sees them.
constexpr uint32_t kCap = 0x00, kVs = 0x08, kIntms = 0x0C, kIntmc = 0x10, kCc = 0x14, kCsts = 0x1C, kAqa = 0x24,
                   kAsq = 0x28, kAcq = 0x30;
constexpr uint32_t kCcEnable = 0x460001;  // EN, NVM, 4 KiB pages, round robin, 64/16-byte entries
enum Opcode : uint8_t {
  kFlush = 0x00, kWrite = 0x01, kRead = 0x02,
  kDeleteSq = 0x00, kCreateSq = 0x01, kGetLogPage = 0x02, kDeleteCq = 0x04, kCreateCq = 0x05, kIdentify = 0x06,
  kSetFeatures = 0x09, kGetFeatures = 0x0A, kAsyncEvent = 0x0C, kFormatNvm = 0x80, kSanitize = 0x84,
};

struct Command {
  uint8_t opcode = 0;
  uint8_t flags = 0;  // FUSE and PSDT
  uint32_t nsid = 0;
  uint64_t mptr = 0, prp1 = 0, prp2 = 0;
  uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
};

struct Completion {
  uint32_t dw0 = 0;
  uint16_t sqhd = 0, sqid = 0, cid = 0;
  uint16_t status = 0;  // the status half-word without the phase bit
  uint8_t sc() const { return uint8_t(status >> 1); }
  uint8_t sct() const { return (status >> 9) & 7; }
  bool dnr() const { return status & 0x8000; }
  bool ok() const { return (status & 0x0FFE) == 0; }
};

struct Queue {
  uint16_t id = 0, cqid = 0;
  uint32_t entries = 0, sq_entries = 0;  // of the completion and the submission ring
  std::unique_ptr<dev::DmaBuffer> sq, cq;
  uint32_t sq_tail = 0, cq_head = 0;
  bool phase = true;
  uint16_t next_cid = 0;
  bool ring_head = true;         // write the head doorbell after reaping
  std::vector<Completion> seen;  // in posting order
};

struct Message {
  uint32_t vector;
  unsigned cpu;
};

class Client {
 public:
  explicit Client(dev::NvmeConfig config, unsigned processors = 4, uint64_t seed = 1);
  ~Client();

  kern::EventLoop& loop() { return loop_; }
  dev::NvmeController& controller() { return *controller_; }

  uint32_t Read32(uint32_t offset);
  uint64_t Read64(uint32_t offset);
  void Write32(uint32_t offset, uint32_t value);
  void Write64(uint32_t offset, uint64_t value);
  uint32_t Stride();
  void RingSq(uint16_t qid, uint32_t tail);
  void RingCq(uint16_t qid, uint32_t head);

  // Runs events until `done` holds or `limit` of virtual time has passed (an idle loop just lets
  // the time pass). Returns whether `done` held.
  bool Settle(const std::function<bool()>& done, kern::Micros limit = 2'000'000);

  // Admin queue at these sizes, CC = kCcEnable, wait for RDY. False when RDY stays 0.
  bool Enable(uint32_t admin_entries = 32, kern::Micros limit = 2'000'000);
  bool Disable(kern::Micros limit = 2'000'000);
  bool Ready() { return Read32(kCsts) & 1; }

  // Queues.
  Queue& queue(uint16_t qid) { return *queues_.at(qid); }
  uint16_t Submit(uint16_t qid, Command c);
  void Reap(uint16_t qid);
  const Completion* Find(uint16_t qid, uint16_t cid);
  // Waits for the completion of `cid`; false when it does not come within `limit`.
  bool Wait(uint16_t qid, uint16_t cid, Completion* out, kern::Micros limit = 2'000'000);
  Completion Run(uint16_t qid, const Command& c);  // submit and wait; fails the test on no answer

  // Admin helpers (one page of data through PRP1).
  Completion Identify(uint8_t cns, uint32_t nsid, dev::DmaBuffer& into);
  Completion SetFeatures(uint32_t fid, uint32_t cdw11, uint32_t nsid = 0);  // fid: CDW10
  Completion GetFeatures(uint8_t fid, uint32_t nsid = 0, dev::DmaBuffer* into = nullptr);
  Completion CreateCq(uint16_t qid, uint32_t entries, uint16_t vector, bool interrupts = true);
  Completion CreateSq(uint16_t qid, uint32_t entries, uint16_t cqid);
  Completion DeleteSq(uint16_t qid);
  Completion DeleteCq(uint16_t qid);
  Completion GetLogPage(uint8_t lid, uint32_t dwords, dev::DmaBuffer& into, uint32_t nsid = 0xFFFFFFFF);
  // Number of Queues, then one CQ (vector = its id - 1 unless given) and SQ per pair.
  bool AddQueuePairs(unsigned pairs, uint32_t entries = 64, int vector = -1);

  // Data commands.
  Command ReadCmd(uint32_t nsid, uint64_t lba, uint32_t blocks, uint64_t prp1, uint64_t prp2 = 0);
  Command WriteCmd(uint32_t nsid, uint64_t lba, uint32_t blocks, uint64_t prp1, uint64_t prp2 = 0);

  // Interrupts.
  void EnableMsix();  // MSI-X on, every vector unmasked
  void EnableMsi(unsigned log2_messages);
  void MaskMsixVector(uint16_t vector, bool masked);
  std::vector<Message> messages;
  unsigned intx_assertions = 0;
  bool intx = false;

 private:
  std::unique_ptr<kern::LoopScope> scope_;
  kern::EventLoop loop_;
  std::unique_ptr<dev::NvmeController> controller_;
  void* bar_ = nullptr;
  void* msix_ = nullptr;
  std::map<uint16_t, std::unique_ptr<Queue>> queues_;
};

}  // namespace nvme_client
