/*
 * Drives an emulated NVMe controller as a host would: it programs registers, places commands in
 * memory rings, rings doorbells and reads completions back. Enable must succeed before any
 * command, because the admin helpers all go through queue 0, which it sets up. A command flows
 * from Submit through Wait, which alternates between running loop events and reaping, to a
 * Completion kept in the queue's `seen` list. Nothing advances on its own: time and controller
 * work move only while Settle runs the event loop.
 */
#include "nvme_client.h"

#include <cstring>

#include "devices/mmio.h"

namespace nvme_client {

Client::Client(dev::NvmeConfig config, unsigned processors, uint64_t seed) : loop_(processors, seed) {
  scope_ = std::make_unique<kern::LoopScope>(&loop_);
  dev::PciIds ids{0x1D0F, 0x0061, 0x1D0F, 0x0062, 0x01, 0x01, 0x08, 0x02};
  controller_ = std::make_unique<dev::NvmeController>("nvme0", ids, std::move(config));
  // Both callbacks capture `this`, so the client must stay at one address for as long as the
  // controller can raise interrupts.
  controller_->wires().msi = [this](uint32_t vector, unsigned cpu) { messages.push_back({vector, cpu}); };
  controller_->wires().intx = [this](bool asserted) {
    intx = asserted;
    if (asserted) ++intx_assertions;
  };
  uint16_t command = uint16_t(controller_->ConfigRead(dev::pcicfg::kCommand, 2));
  // Memory decoding lets register accesses reach the BARs, and bus mastering lets the controller
  // read and write the rings by DMA. The other command bits are preserved.
  controller_->ConfigWrite(dev::pcicfg::kCommand, 2,
                           command | dev::pcicfg::kCommandMemory | dev::pcicfg::kCommandBusMaster);
  bar_ = dev::MmioMap(controller_.get(), dev::NvmeController::kRegisterBar);
  msix_ = dev::MmioMap(controller_.get(), dev::NvmeController::kMsixBar);
}

Client::~Client() {
  queues_.clear();
  // The mappings are removed by controller pointer, so this has to happen while the controller
  // still exists; members are destroyed only after this body.
  if (controller_) dev::MmioUnmapFunction(controller_.get());
}

uint32_t Client::Read32(uint32_t offset) {
  return uint32_t(dev::MmioRead(static_cast<uint8_t*>(bar_) + offset, 4));
}
uint64_t Client::Read64(uint32_t offset) { return dev::MmioRead(static_cast<uint8_t*>(bar_) + offset, 8); }
void Client::Write32(uint32_t offset, uint32_t value) {
  dev::MmioWrite(static_cast<uint8_t*>(bar_) + offset, 4, value);
}
void Client::Write64(uint32_t offset, uint64_t value) {
  dev::MmioWrite(static_cast<uint8_t*>(bar_) + offset, 8, value);
}
uint32_t Client::Stride() { return 4u << ((Read64(kCap) >> 32) & 0xF); }
// Doorbells alternate submission, completion per queue from 0x1000. With a stride of 4, queue 1
// has its submission doorbell at 0x1008 and its completion doorbell at 0x100C.
void Client::RingSq(uint16_t qid, uint32_t tail) { Write32(0x1000 + 2 * qid * Stride(), tail); }
void Client::RingCq(uint16_t qid, uint32_t head) { Write32(0x1000 + (2 * qid + 1) * Stride(), head); }

bool Client::Settle(const std::function<bool()>& done, kern::Micros limit) {
  // A marker event at the deadline: everything due before it runs, nothing after it.
  bool expired = false;
  uint64_t marker = loop_.Schedule(limit, [&expired] { expired = true; }, 0, 0, "client deadline");
  while (!done() && !expired) loop_.RunOne();
  // The marker holds a reference to the local `expired`, so it must not outlive this call.
  if (!expired) loop_.Cancel(marker);
  // Asked again because the last event run may have satisfied the condition just as the deadline
  // expired.
  return done();
}

bool Client::Enable(uint32_t admin_entries, kern::Micros limit) {
  auto admin = std::make_unique<Queue>();
  admin->entries = admin->sq_entries = admin_entries;
  admin->sq = std::make_unique<dev::DmaBuffer>(admin_entries * 64, 4096);
  admin->cq = std::make_unique<dev::DmaBuffer>(admin_entries * 16, 4096);
  // Ring sizes are stored as size minus one: 32 entries give 0x001F001F. Sizes and base addresses
  // must be in place before the enable bit is set, since the controller takes them up at that
  // point.
  Write32(kAqa, (admin_entries - 1) << 16 | (admin_entries - 1));
  Write64(kAsq, admin->sq->physical());
  Write64(kAcq, admin->cq->physical());
  queues_[0] = std::move(admin);
  Write32(kCc, kCcEnable);
  return Settle([this] { return Ready(); }, limit);
}

bool Client::Disable(kern::Micros limit) {
  Write32(kCc, Read32(kCc) & ~1u);
  queues_.clear();
  return Settle([this] { return !Ready(); }, limit);
}

// The queue must already have a submission ring, and the caller must leave room in it: the tail
// advances without looking at the controller's head.
uint16_t Client::Submit(uint16_t qid, Command c) {
  Queue& q = queue(qid);
  uint16_t cid = q.next_cid++;
  uint8_t* e = q.sq->data() + q.sq_tail * 64;
  memset(e, 0, 64);
  e[0] = c.opcode;
  e[1] = c.flags;
  memcpy(e + 2, &cid, 2);
  memcpy(e + 4, &c.nsid, 4);
  memcpy(e + 16, &c.mptr, 8);
  memcpy(e + 24, &c.prp1, 8);
  memcpy(e + 32, &c.prp2, 8);
  uint32_t dw[6] = {c.cdw10, c.cdw11, c.cdw12, c.cdw13, c.cdw14, c.cdw15};
  memcpy(e + 40, dw, sizeof dw);
  q.sq_tail = (q.sq_tail + 1) % q.sq_entries;
  // The doorbell comes last, as it tells the controller that the entry is ready to fetch.
  RingSq(qid, q.sq_tail);
  return cid;
}

void Client::Reap(uint16_t qid) {
  auto it = queues_.find(qid);
  if (it == queues_.end()) return;
  Queue& q = *it->second;
  bool any = false;
  for (;;) {
    const uint8_t* e = q.cq->data() + q.cq_head * 16;
    uint16_t half;
    memcpy(&half, e + 14, 2);
    // The phase bit marks new entries without a shared counter. The controller inverts it on each
    // pass, so an entry left from the previous pass does not match and ends the loop.
    if (bool(half & 1) != q.phase) break;
    Completion c;
    memcpy(&c.dw0, e, 4);
    memcpy(&c.sqhd, e + 8, 2);
    memcpy(&c.sqid, e + 10, 2);
    memcpy(&c.cid, e + 12, 2);
    c.status = half & 0xFFFE;
    q.seen.push_back(c);
    // The expected phase flips exactly at the wrap: in a ring of 32, after slot 31 the head
    // returns to 0.
    if (++q.cq_head == q.entries) {
      q.cq_head = 0;
      q.phase = !q.phase;
    }
    any = true;
  }
  if (any && q.ring_head) RingCq(q.cqid, q.cq_head);
}

// Gives the oldest match. The pointer goes into `seen`, so a later Reap that appends may
// invalidate it; Wait copies the entry out.
const Completion* Client::Find(uint16_t qid, uint16_t cid) {
  for (const Completion& c : queue(qid).seen)
    if (c.cid == cid) return &c;
  return nullptr;
}

bool Client::Wait(uint16_t qid, uint16_t cid, Completion* out, kern::Micros limit) {
  bool found = Settle(
      [&] {
        Reap(qid);
        return Find(qid, cid) != nullptr;
      },
      limit);
  if (found && out) *out = *Find(qid, cid);
  return found;
}

Completion Client::Run(uint16_t qid, const Command& c) {
  uint16_t cid = Submit(qid, c);
  Completion done;
  if (!Wait(qid, cid, &done)) {
    kern::Fail("command %02x on queue %u got no completion", c.opcode, qid);
    // A made-up status for a timeout: ok() is false, sc() is 0xFF, sct() is 7 and dnr() is true.
    done.status = 0xFFFE;
  }
  return done;
}

Completion Client::Identify(uint8_t cns, uint32_t nsid, dev::DmaBuffer& into) {
  Command c{kIdentify};
  c.nsid = nsid;
  c.prp1 = into.physical();
  c.cdw10 = cns;
  return Run(0, c);
}

Completion Client::SetFeatures(uint32_t fid, uint32_t cdw11, uint32_t nsid) {
  Command c{kSetFeatures};
  c.nsid = nsid;
  c.cdw10 = fid;
  c.cdw11 = cdw11;
  return Run(0, c);
}

Completion Client::GetFeatures(uint8_t fid, uint32_t nsid, dev::DmaBuffer* into) {
  Command c{kGetFeatures};
  c.nsid = nsid;
  c.cdw10 = fid;
  if (into) c.prp1 = into->physical();
  return Run(0, c);
}

Completion Client::CreateCq(uint16_t qid, uint32_t entries, uint16_t vector, bool interrupts) {
  auto q = std::make_unique<Queue>();
  q->id = q->cqid = qid;
  q->entries = entries;
  q->cq = std::make_unique<dev::DmaBuffer>(entries * 16, 4096);
  Command c{kCreateCq};
  c.prp1 = q->cq->physical();
  // For 64 entries and queue 1 this is 0x003F0001. Below, bit 0 of CDW11 declares the ring
  // contiguous and bit 1 turns interrupts on.
  c.cdw10 = (entries - 1) << 16 | qid;
  c.cdw11 = uint32_t(vector) << 16 | (interrupts ? 2 : 0) | 1;
  Completion done = Run(0, c);
  // The queue is kept only on success; otherwise its ring memory is freed on return.
  if (done.ok()) queues_[qid] = std::move(q);
  return done;
}

Completion Client::CreateSq(uint16_t qid, uint32_t entries, uint16_t cqid) {
  auto sq = std::make_unique<dev::DmaBuffer>(entries * 64, 4096);
  Command c{kCreateSq};
  c.prp1 = sq->physical();
  c.cdw10 = (entries - 1) << 16 | qid;
  c.cdw11 = uint32_t(cqid) << 16 | 1;
  Completion done = Run(0, c);
  if (done.ok() && queues_.count(qid)) {
    Queue& q = queue(qid);
    q.sq = std::move(sq);
    q.sq_entries = entries;
    q.cqid = cqid;
  }
  return done;
}

// Only the controller is told; the host's Queue entry and its memory stay in `queues_`.
Completion Client::DeleteSq(uint16_t qid) {
  Command c{kDeleteSq};
  c.cdw10 = qid;
  return Run(0, c);
}

Completion Client::DeleteCq(uint16_t qid) {
  Command c{kDeleteCq};
  c.cdw10 = qid;
  return Run(0, c);
}

Completion Client::GetLogPage(uint8_t lid, uint32_t dwords, dev::DmaBuffer& into, uint32_t nsid) {
  Command c{kGetLogPage};
  c.nsid = nsid;
  c.prp1 = into.physical();
  // The count is zero-based in 16 bits, so `dwords` must be 1 to 65536; 128 dwords are sent as
  // 127.
  c.cdw10 = (dwords - 1) << 16 | lid;
  return Run(0, c);
}

bool Client::AddQueuePairs(unsigned pairs, uint32_t entries, int vector) {
  // Both counts are zero-based: 4 pairs give 0x00030003. Only the status is checked, not the
  // number granted.
  if (!SetFeatures(0x07, (pairs - 1) << 16 | (pairs - 1)).ok()) return false;
  for (uint16_t id = 1; id <= pairs; ++id) {
    // The completion queue goes first because the submission queue names it. A failure returns at
    // once and leaves earlier pairs in place.
    if (!CreateCq(id, entries, uint16_t(vector < 0 ? id - 1 : vector)).ok()) return false;
    if (!CreateSq(id, entries, id).ok()) return false;
  }
  return true;
}

Command Client::ReadCmd(uint32_t nsid, uint64_t lba, uint32_t blocks, uint64_t prp1, uint64_t prp2) {
  Command c{kRead};
  c.nsid = nsid;
  c.prp1 = prp1;
  c.prp2 = prp2;
  c.cdw10 = uint32_t(lba);
  c.cdw11 = uint32_t(lba >> 32);
  // Zero-based, so 8 blocks are sent as 7 and `blocks` must be at least 1.
  c.cdw12 = blocks - 1;
  return c;
}

Command Client::WriteCmd(uint32_t nsid, uint64_t lba, uint32_t blocks, uint64_t prp1, uint64_t prp2) {
  Command c = ReadCmd(nsid, lba, blocks, prp1, prp2);
  c.opcode = kWrite;
  return c;
}

void Client::EnableMsix() {
  // Walks the PCI capability list from its head pointer; a next pointer of 0 ends it, and then
  // nothing is changed.
  unsigned cap = controller_->ConfigRead(0x34, 1);
  while (cap && controller_->ConfigRead(cap, 1) != 0x11) cap = controller_->ConfigRead(cap + 1, 1);
  if (!cap) return;
  uint16_t control = uint16_t(controller_->ConfigRead(cap + 2, 2));
  // The table size field holds the count minus one. Vectors are unmasked before the enable bit is
  // set.
  unsigned vectors = (control & 0x7FF) + 1;
  for (unsigned v = 0; v < vectors; ++v) MaskMsixVector(uint16_t(v), false);
  controller_->ConfigWrite(cap + 2, 2, control | 0x8000);
}

void Client::MaskMsixVector(uint16_t vector, bool masked) {
  if (!msix_) return;
  // Table entries are 16 bytes with the mask bit in the last dword, so vector 2 is controlled at
  // offset 44.
  dev::MmioWrite(static_cast<uint8_t*>(msix_) + vector * 16 + 12, 4, masked ? 1 : 0);
}

void Client::EnableMsi(unsigned log2_messages) {
  unsigned cap = controller_->ConfigRead(0x34, 1);
  while (cap && controller_->ConfigRead(cap, 1) != 0x05) cap = controller_->ConfigRead(cap + 1, 1);
  if (!cap) return;
  controller_->ConfigWrite(cap + 4, 4, 0xFEE00000);
  // Bits 4 to 6 take the log2 of the message count: 2 asks for 4 messages. The old count is
  // cleared first, and the address is already written when bit 0 enables MSI.
  controller_->ConfigWrite(cap + 2, 2, (controller_->ConfigRead(cap + 2, 2) & ~0x70u) | log2_messages << 4 | 1);
}

}  // namespace nvme_client
