// hostsim io: seeded data through the host side onto an array at a queue depth, read back and
// checked; throughput in virtual time; an orderly stop or a power cut at the end.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "session.h"

namespace hostsim {
namespace {

// SplitMix64: wrapping 64-bit arithmetic in which each step can be undone, so two different inputs
// never give the same output.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The pattern of one sector: a stream of the seed and the sector's LBA, so any block size reads
// back the same bytes.
void FillSector(uint8_t* at, uint32_t bytes, uint64_t seed, uint64_t lba) {
  // The LBA is mixed before it meets the seed. With a plain XOR, seed 1 at LBA 2 and seed 2 at LBA
  // 1 would both give 3 and so the same sector.
  uint64_t state = Mix(seed ^ Mix(lba));
  // Writes eight bytes a turn, so bytes has to be a multiple of 8 or the last copy would run past
  // the sector; 512 bytes take 64 turns.
  for (uint32_t i = 0; i < bytes; i += 8) {
    state = Mix(state);
    memcpy(at + i, &state, 8);
  }
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
    if (i + 1 < n) s += ' ';
  }
  return s;
}

const char* SenseKeyName(uint8_t key) {
  static const char* names[] = {"no sense",        "recovered error", "not ready",      "medium error",
                                "hardware error",  "illegal request", "unit attention", "data protect",
                                "blank check",     "vendor specific", "copy aborted",   "aborted command",
                                "equal",           "volume overflow", "miscompare",     "reserved"};
  // The mask keeps the index within the sixteen names whatever the upper bits hold.
  return names[key & 0x0F];
}

// Sense data says more than the status bytes, so those are shown only when the request brought no
// sense.
std::string ResultText(const host::Result& r) {
  char text[160];
  if (!r.sense.empty()) {
    snprintf(text, sizeof text, "%s (sense key %X, ASC %02X, ASCQ %02X)", SenseKeyName(r.sense_key()), r.sense_key(),
             r.asc(), r.ascq());
  } else {
    snprintf(text, sizeof text, "request status 0x%02X, SCSI status 0x%02X", r.srb_status, r.scsi_status);
  }
  return text;
}

// One place in the queue. Its buffer is used again by request after request and belongs to the one
// in flight until busy is cleared.
struct Slot {
  std::vector<uint8_t> data;
  uint64_t lba = 0;
  uint32_t sectors = 0;
  unsigned tries = 0;  // sent again after a reset or a time-out
  bool busy = false;
  uint64_t issued = 0;  // virtual time
};

constexpr unsigned kRetries = 8;

// What the disk class sends again: a request a time-out, an adapter or bus reset or an abort ended,
// or one answered with a unit attention (the device was reset).
bool Retryable(const host::Result& r) {
  // The macro strips the flag bits, such as a frozen queue or valid autosense, which would
  // otherwise keep the status from matching a case.
  switch (SRB_STATUS(r.srb_status)) {
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
    case SRB_STATUS_BUS_RESET:
    case SRB_STATUS_ABORTED:
      return true;
    default:
      return !r.sense.empty() && r.sense_key() == 0x06;
  }
}

// Picks the unit by size: 999 gives "999 us", 1500 gives "1.50 ms" and 2500000 gives "2.500 s".
std::string Duration(uint64_t us) {
  char text[32];
  if (us < 1000) snprintf(text, sizeof text, "%llu us", static_cast<unsigned long long>(us));
  else if (us < 1000000) snprintf(text, sizeof text, "%.2f ms", us / 1e3);
  else snprintf(text, sizeof text, "%.3f s", us / 1e6);
  return text;
}

}  // namespace

int Io(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 3) return Usage(err);
  return RunCommand("io", args, err, [&](Session& s) { return RunIo(s, args, out, err); });
}

// Checks the options, starts the server, resolves the target and keeps up to depth requests in
// flight until all blocks are done. midway, when given, is called once from a completion, halfway
// through the blocks.
int RunIo(Session& session, const Args& args, std::ostream& out, std::ostream& err, const std::function<void()>& midway) {
  Session* s = &session;
  std::vector<std::pair<std::string, std::string>> options;
  std::string why;
  const std::string& op = args[2];
  if (op != "write" && op != "read" && op != "verify") why = "unknown operation '" + op + "' (write, read or verify)";
  else
    ParseOptions(args, 3, {"--offset", "--size", "--block", "--seed", "--depth", "--flush-every", "--power-cut!"}, &options,
                 &why);
  uint64_t offset = 0, size = 4 << 20, block = 64 << 10, seed = 1, depth = 4, flushEvery = 0;
  bool powerCut = false;
  // The loop stops at the first bad value and does nothing if the operation or the parsing already
  // failed, so the first reason is the one reported.
  for (const auto& [flag, value] : options) {
    if (!why.empty()) break;
    bool ok = true;
    if (flag == "--offset") ok = server::ParseSize(value, &offset);
    if (flag == "--size") ok = server::ParseSize(value, &size) && size > 0;
    if (flag == "--block") ok = server::ParseSize(value, &block) && block > 0 && block <= (16u << 20);
    if (flag == "--seed") ok = ParseNumber(value, &seed);
    if (flag == "--depth") ok = ParseNumber(value, &depth) && depth >= 1 && depth <= 256;
    if (flag == "--flush-every") ok = ParseNumber(value, &flushEvery);
    if (flag == "--power-cut") powerCut = true;
    if (!ok) why = "bad value '" + value + "' for " + flag;
  }
  if (!why.empty()) {
    err << "hostsim io: " << why << '\n';
    return kExitBadInput;
  }
  if (!s->EnsureStarted(err)) return kExitFailed;
  host::Lun lun;
  std::string target;
  // An array's id or name stands for its handle (looked up in the configuration); a handle is
  // checked, through the host side alone, against the array the folder last saw under it.
  std::string word = args[1];
  uint64_t handle = 0;
  std::string adapterName;
  storport::Address address;
  if (ParseNumber(word, &handle)) {
    if (s->raid() && handle >= 1 && handle <= 254) s->CheckHandle(static_cast<uint32_t>(handle), &why);
  } else if (s->raid() && !ParseAddress(word, &adapterName, &address)) {
    ConfigImage image;
    if (!s->ReadConfig(&image, &why)) {
      err << "hostsim io: " << why << '\n';
      return kExitFailed;
    }
    if (const ArrayInfo* array = s->FindArray(image, word, &why)) {
      // From here on the target is the handle. Noting the image records which array it stood for,
      // so a later run given the bare number can tell whether it still names that array.
      word = std::to_string(array->handle);
      s->NoteArrays(image);
    }
  }
  // why is tested first, so that an earlier refusal is reported without FindTarget replacing it.
  if (!why.empty() || !s->FindTarget(word, &lun, &target, &why)) {
    err << "hostsim io: " << why << '\n';
    return kExitBadInput;
  }
  if (!lun.sector_size || !lun.sectors) {  // an array under 10 MiB answers no capacity
    err << "hostsim io: the host reads no capacity of " << target << '\n';
    return kExitBadInput;
  }
  const uint64_t sector = lun.sector_size, capacity = lun.sectors * sector;
  if (offset % sector || size % sector || block % sector) {
    err << "hostsim io: offset, size and block must be whole " << sector << "-byte sectors\n";
    return kExitBadInput;
  }
  // The offset is tested first, so capacity - offset cannot wrap; adding offset and size instead
  // could overflow.
  if (offset > capacity || size > capacity - offset) {
    err << "hostsim io: " << HumanBytes(size) << " at " << offset << " lies beyond the " << HumanBytes(capacity)
        << " of " << target << '\n';
    return kExitBadInput;
  }
  if (block / sector > s->host().MaxSectors(lun)) {
    err << "hostsim io: a block is at most " << HumanBytes(uint64_t{s->host().MaxSectors(lun)} * sector)
        << " on this adapter\n";
    return kExitBadInput;
  }

  const bool write = op == "write", verify = op == "verify";
  // Rounded up: 100 KiB in 64 KiB blocks makes 2 requests, the second of 36 KiB.
  const uint64_t blocks = (size + block - 1) / block;
  // Requests in flight hold pointers to these slots, so the vector must not grow once the first is
  // issued.
  std::vector<Slot> slots(depth);
  for (Slot& slot : slots) slot.data.resize(block);
  uint64_t next = 0, completed = 0, sinceFlush = 0, flushedThrough = offset;
  unsigned inflight = 0;
  bool failed = false;
  std::string failure;
  uint64_t retried = 0;
  // Declared ahead of its body because issue calls it and its own completion calls it again for a
  // resend.
  std::function<void(Slot&)> start;
  std::vector<uint64_t> latencies;  // of each request, virtual time
  latencies.reserve(blocks);
  const uint64_t started = s->server().loop().Now();
  auto issue = [&](Slot& slot) {
    const uint64_t at = offset + next * block;
    slot.lba = at / sector;
    slot.sectors = static_cast<uint32_t>(std::min<uint64_t>(block, offset + size - at) / sector);
    if (write)
      for (uint32_t i = 0; i < slot.sectors; i++) FillSector(slot.data.data() + i * sector, sector, seed, slot.lba + i);
    slot.busy = true;
    // Set once per block and left alone by resends, so the latency of a retried request includes
    // its failed attempts.
    slot.issued = s->server().loop().Now();
    inflight++, next++;
    slot.tries = 0;
    start(slot);
  };
  start = [&](Slot& slot) {
    // The slot's address is copied into the callback, as the parameter belongs to a call that is
    // over by the time the answer comes.
    s->host().Begin(lun, slot.lba, slot.sectors, slot.data.data(), write, [&, p = &slot](const host::Result& r) {
      // As the disk class does, a request the adapter's reset or a time-out ended is sent again.
      if (!r.ok() && !failed && Retryable(r) && p->tries < kRetries) {
        p->tries++, retried++;
        start(*p);
        return;
      }
      p->busy = false;
      inflight--, completed++;
      // completed grows by one per block and not per resend, so the equality holds once: at the
      // third of 5 blocks, or the second of 4.
      if (midway && completed == (blocks + 1) / 2) midway();
      latencies.push_back(s->server().loop().Now() - p->issued);
      // The first failure keeps its text; later answers are only counted.
      if (failed) return;
      if (!r.ok()) {
        failed = true;
        failure = std::string(write ? "write" : "read") + " of " + target + " LBA " + std::to_string(p->lba) +
                  " failed: " + ResultText(r);
        return;
      }
      if (!verify) return;
      std::vector<uint8_t> expected(sector);
      for (uint32_t i = 0; i < p->sectors; i++) {
        FillSector(expected.data(), static_cast<uint32_t>(sector), seed, p->lba + i);
        const uint8_t* got = p->data.data() + i * sector;
        if (memcmp(expected.data(), got, sector) == 0) continue;
        // The search needs no bound, because memcmp has just found a difference in this sector.
        uint32_t first = 0;
        while (expected[first] == got[first]) first++;
        // Up to 16 bytes are shown, fewer near the sector's end: a mismatch at byte 510 of 512
        // shows 2.
        const uint32_t shown = static_cast<uint32_t>(std::min<uint64_t>(16, sector - first));
        failed = true;
        failure = "verify failed: " + target + " LBA " + std::to_string(p->lba + i) +
                  " (byte " + std::to_string(first) + " of the sector): expected " + Hex(expected.data() + first, shown) +
                  ", found " + Hex(got + first, shown);
        return;
      }
    });
  };
  auto flush = [&] {
    const host::Result r = s->host().Flush(lun);
    if (!r.ok()) {
      failed = true;
      failure = "SYNCHRONIZE CACHE of " + target + " failed: " + ResultText(r);
      return;
    }
    // Called only with nothing in flight, so all blocks issued so far are covered. The last block
    // may be short, hence the min: two 64 KiB blocks of a 100 KiB run count as 100 KiB.
    flushedThrough = offset + std::min(size, next * block);
    sinceFlush = 0;
  };
  while (!failed && (next < blocks || inflight)) {
    const bool flushDue = write && flushEvery && sinceFlush == flushEvery;
    for (Slot& slot : slots)
      if (!slot.busy && next < blocks && !flushDue && !failed) {
        issue(slot);
        sinceFlush++;
      }
    if (flushDue && !inflight) {
      flush();
      continue;
    }
    const uint64_t before = completed;
    // One completion is enough to go round again and refill its slot, which keeps the queue at its
    // depth.
    if (!s->host().RunUntil([&] { return completed > before; })) {
      failed = true;
      failure = "the requests in flight did not complete";
    }
  }
  // After a failure there may be requests left that use the slots' buffers, so they are let finish
  // before the slots go out of scope.
  if (inflight) s->host().RunUntil([&] { return inflight == 0; });
  // A write is done when its final SYNCHRONIZE CACHE is (or at the power cut).
  const uint64_t flushStart = s->server().loop().Now();
  if (!failed && write && !powerCut) flush();
  const uint64_t ended = s->server().loop().Now(), elapsed = ended - started;
  if (failed) {
    err << "hostsim io: " << failure << '\n';
    if (powerCut) s->PowerCut();
    return kExitFailed;
  }
  // A short last block would be counted in full, so the total is capped at size.
  const uint64_t moved = completed * block > size ? size : completed * block;
  std::string figures;
  // Guards the rates, which divide by the elapsed time.
  if (elapsed) {
    std::sort(latencies.begin(), latencies.end());
    // Indexes the sorted list, rounding down: of 64 requests, p50 is entry 31 and p99 entry 62.
    auto percentile = [&](unsigned p) { return latencies.empty() ? 0 : latencies[(latencies.size() - 1) * p / 100]; };
    char rate[96];
    const double seconds = static_cast<double>(elapsed) / 1e6;
    snprintf(rate, sizeof rate, "%.1f MB/s, %.0f requests/s", static_cast<double>(moved) / 1e6 / seconds,
             static_cast<double>(completed) / seconds);
    figures = std::string(rate) + ", latency p50 " + Duration(percentile(50)) + " p99 " + Duration(percentile(99)) +
              "; " + Duration(elapsed);
    if (write && !powerCut) figures += " with the final flush's " + Duration(ended - flushStart);
  } else {
    figures = "no time passed";
  }
  out << (write ? "wrote " : verify ? "verified " : "read ") << HumanBytes(size) << " at byte " << offset << " of "
      << target << " (seed " << seed << ", " << block << "-byte blocks, depth " << depth << "): " << figures
      << " in virtual time\n";
  if (retried) out << retried << " request" << (retried == 1 ? " was" : "s were") << " sent again after a reset or a time-out\n";
  if (powerCut) {
    // The final flush is skipped before a power cut, so this byte marks how far a flush has
    // covered the data; writes beyond it were answered but not flushed.
    if (write) out << "flushed through byte " << flushedThrough << '\n';
    s->PowerCut();
    out << "power cut\n";
  }
  return kExitOk;
}

}  // namespace hostsim
