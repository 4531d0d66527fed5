// The disk-class side over the port's request path: commands with BUSY retries, the bus scan
// after each adapter start and bus change, sector reads and writes, flush and shutdown.
#include "host/host.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>

#include "server/server.h"

namespace host {
namespace {

// Busy shows up in two ways: as the SRB status itself, or as a general error whose SCSI status is
// BUSY or QUEUE FULL. SRB_STATUS strips the flag bits before the comparison.
bool Busy(const storport::Request& r) {
  uint8_t status = SRB_STATUS(r.srb_status);
  if (status == SRB_STATUS_BUSY) return true;
  return status == SRB_STATUS_ERROR && (r.scsi_status == SCSISTAT_BUSY || r.scsi_status == SCSISTAT_QUEUE_FULL);
}

// Copies the answer out, sense bytes included, so the result stays valid after the request is
// destroyed.
Result ResultOf(const storport::Request& r, unsigned retries) {
  Result out;
  out.srb_status = r.srb_status;
  out.scsi_status = r.scsi_status;
  out.sense = r.sense;
  out.transferred = r.transferred;
  out.retries = retries;
  return out;
}

void Fill(storport::Request& r, Address address, const Command& c) {
  r.function = SRB_FUNCTION_EXECUTE_SCSI;
  r.address = address;
  r.cdb = c.cdb;
  // Only the pointer is passed on, so the caller's buffer has to stay alive until the command
  // completes, across retries too.
  r.data = c.data;
  r.data_length = c.length;
  r.buffer_size = c.buffer_size;
  r.srb_flags = c.direction == Direction::kIn    ? SRB_FLAGS_DATA_IN
                : c.direction == Direction::kOut ? SRB_FLAGS_DATA_OUT
                                                 : SRB_FLAGS_NO_DATA_TRANSFER;
  r.timeout_s = c.timeout_s;
  r.form = c.form;
  r.variable_cdb = c.variable_cdb;
}

// INQUIRY strings have a fixed width without a terminator. Padding is cut from the end only, so
// blanks inside a product name survive.
std::string Text(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

// Big-endian, as SCSI fields are: 00 00 02 00 reads as 512. The casts keep the top byte out of an
// int's sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
}  // namespace

// One command in flight, retried while the adapter answers BUSY.
struct Op {
  // The port holds this request's address while the command is in flight, so an Op must not move
  // or be freed before it completes.
  storport::Request request;
  storport::Adapter* adapter = nullptr;
  bool retry_busy = true;
  unsigned retries = 0;
  kern::Micros give_up = 0;  // set at the first BUSY answer
  std::function<void(const Result&)> done;
  bool finished = false;
};

// The scan of one adapter: every (path, target), then the LUNs each reports.
struct Scan {
  storport::Adapter* adapter = nullptr;
  // running covers the whole chain of scan commands. again remembers that a rescan was asked for
  // meanwhile, and Finish then starts it.
  bool running = false, again = false;
  uint8_t path = 0, target = 0;
  std::vector<uint8_t> luns;  // LUNs of the current target still to look at
  // Collected here and published by Finish, so callers see the previous list until the scan is
  // complete.
  std::vector<Lun> found;
  // One buffer per scan is enough because each step sends its next command from the completion of
  // the one before.
  uint8_t inquiry[96] = {};
  uint8_t capacity[32] = {};
  std::vector<uint8_t> report;
};

struct Host::Impl {
  server::Server& server;
  Options options;
  storport::Port* port = nullptr;
  int listener = 0;
  std::list<std::unique_ptr<Op>> ops;
  // Entries stay until the host is destroyed, which lets the scan callbacks keep plain Scan
  // pointers.
  std::map<storport::Adapter*, std::unique_ptr<Scan>> scans;
  std::vector<Lun> luns;
  unsigned enumerations = 0;
  // Work the host left on the loop (a scan step, a busy retry) finds out whether the host is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  Impl(server::Server& s, Options o) : server(s), options(o) {}
  kern::EventLoop& loop() { return server.loop(); }

  void Submit(Op* op) {
    op->adapter->Submit(&op->request);
  }

  // Starts a command; done runs on the loop with its result.
  Op* Start(storport::Adapter& adapter, Address address, const Command& c, std::function<void(const Result&)> done) {
    ops.push_back(std::make_unique<Op>());
    Op* op = ops.back().get();
    Fill(op->request, address, c);
    op->adapter = &adapter;
    op->retry_busy = c.retry_busy;
    op->done = std::move(done);
    op->request.done = [this, op](storport::Request& r) {
      // The clock starts at the first BUSY answer. With the default limit of 120 s, a first BUSY
      // at 50 s allows retries until 170 s.
      if (op->retry_busy && Busy(r) && op->retries == 0) op->give_up = loop().Now() + options.busy_retry_limit_us;
      // Once the limit has passed, the BUSY answer falls through and is delivered as the final
      // result.
      if (op->retry_busy && Busy(r) && loop().Now() < op->give_up) {
        ++op->retries;
        r.name.clear();
        // The lambda holds its own copy of the shared flag, so it can still test it after Impl is
        // deleted, and it touches op only if the host exists.
        loop().Schedule(
            options.busy_retry_delay_us, [this, op, alive = alive] { if (*alive) Submit(op); },
            kern::kAnyProcessor, DISPATCH_LEVEL, "busy retry");
        return;
      }
      // The Op is only marked here, not freed: this code runs from the callback stored inside its
      // own request. Reap removes it later.
      op->finished = true;
      Result result = ResultOf(r, op->retries);
      auto done_fn = std::move(op->done);
      if (done_fn) done_fn(result);
    };
    Submit(op);
    return op;
  }

  // Unfinished Ops are kept because the port may still write into their requests.
  void Reap() {
    ops.remove_if([](const std::unique_ptr<Op>& op) { return op->finished; });
  }

  // Runs the loop until pred holds, naming what it waited for when it cannot.
  bool Wait(const std::function<bool()>& pred, const std::function<std::string()>& what) {
    kern::EventLoop& l = loop();
    kern::LoopScope scope(&l);
    // A threaded loop drives itself to the condition under the same two limits; otherwise the
    // events are stepped one by one below.
    if (l.Threaded()) {
      if (l.RunUntil(pred, kern::RunLimits{options.event_limit, options.wait_limit_us})) return true;
      kern::Fail("%s did not complete in the threaded run", what().c_str());
      return false;
    }
    const kern::Micros deadline = l.Now() + options.wait_limit_us;
    // The condition is tested before each event, so one that already holds runs nothing.
    for (uint64_t n = 0; !pred(); ++n) {
      // With no event left, nothing can change the condition any more, so waiting out the time
      // limit would be pointless.
      if (l.PendingCount() == 0) {
        kern::Fail("%s was never completed (the server went idle)", what().c_str());
        return false;
      }
      if (n >= options.event_limit || l.Now() > deadline) {
        kern::Fail("%s did not complete within the host's bounds of events and virtual time", what().c_str());
        return false;
      }
      l.RunOne();
    }
    return true;
  }

  Result Run(storport::Adapter& adapter, Address address, const Command& c) {
    Result result;
    bool done = false;
    Op* op = Start(adapter, address, c, [&](const Result& r) {
      result = r;
      done = true;
    });
    auto name = [&] { return "host command " + adapter.NameOf(op->request); };
    if (!Wait([&] { return done; }, name)) {
      // The callback refers to result and done on this stack frame, so it has to be dropped before
      // returning. The caller gets the untouched result, whose pending status makes ok() false.
      op->done = nullptr;  // the command may still come back; nobody waits for it now
      return result;
    }
    Reap();
    return result;
  }

  // ------------------------------------------------------------------------------------------
  // Scanning.

  void Rescan(storport::Adapter* a) {
    auto& slot = scans[a];
    if (!slot) {
      slot = std::make_unique<Scan>();
      slot->adapter = a;
    }
    Scan* s = slot.get();
    // Several requests during one scan collapse into a single further scan.
    if (s->running) {
      s->again = true;
      return;
    }
    s->running = true;
    s->again = false;
    s->path = 0;
    s->target = 0;
    s->found.clear();
    // The first probe is queued on the loop with no delay, so a listener callback that asks for a
    // scan returns before any command is sent.
    loop().Schedule(
        0, [this, s, alive = alive] { if (*alive) ProbeTarget(s); }, kern::kAnyProcessor, DISPATCH_LEVEL, "bus scan");
  }

  void NextTarget(Scan* s) {
    // Targets advance first, then the path: with two targets per bus the order is (0,0), (0,1),
    // (1,0).
    if (++s->target >= s->adapter->targets()) {
      s->target = 0;
      ++s->path;
    }
    ProbeTarget(s);
  }

  void ProbeTarget(Scan* s) {
    storport::Adapter* a = s->adapter;
    // Checked at every target, so a scan whose adapter stops ends at the next one. Going past the
    // last bus is the normal end.
    if (!a->started()) return Finish(s);
    if (s->path >= a->buses()) return Finish(s);
    // LUN 0 decides for the whole target: if it does not answer, no other LUN there is looked at.
    Inquiry(s, 0, [this, s](bool present) {
      if (!present) return NextTarget(s);
      ReportLuns(s);
    });
  }

  void Inquiry(Scan* s, uint8_t lun, std::function<void(bool)> then) {
    Command c;
    c.cdb = {SCSIOP_INQUIRY, 0, 0, 0, sizeof(INQUIRYDATA), 0};
    c.direction = Direction::kIn;
    c.data = s->inquiry;
    c.length = sizeof(INQUIRYDATA);
    // Cleared so that a short or failed answer cannot be read together with bytes from the
    // previous LUN.
    memset(s->inquiry, 0, sizeof s->inquiry);
    Start(*s->adapter, {s->path, s->target, lun}, c, [s, then](const Result& r) {
      // Byte 0 holds the qualifier in its top three bits and the device type in the low five. 0x20
      // splits into qualifier 1 and type 0 and counts as present; 0x7F splits into 3 and 0x1F and
      // counts as absent.
      uint8_t qualifier = s->inquiry[0] >> 5;
      then(r.ok() && r.transferred >= 5 && (qualifier == 0 || qualifier == 1) &&
           (s->inquiry[0] & 0x1F) != 0x1F);
    });
  }

  void ReportLuns(Scan* s) {
    // An 8-byte header plus 8 bytes per LUN, with space for at least one: an adapter with 4 LUNs
    // gets 40 bytes.
    const size_t room = 8 + 8 * size_t(std::max<uint8_t>(s->adapter->luns(), 1));
    s->report.assign(room, 0);
    Command c;
    c.cdb.assign(12, 0);
    c.cdb[0] = SCSIOP_REPORT_LUNS;
    PutBe32(&c.cdb[6], static_cast<uint32_t>(room));
    c.direction = Direction::kIn;
    c.data = s->report.data();
    c.length = static_cast<uint32_t>(room);
    Start(*s->adapter, {s->path, s->target, 0}, c, [this, s](const Result& r) {
      s->luns.clear();
      if (r.ok() && r.transferred >= 8) {
        uint32_t bytes = Be32(s->report.data());
        // The list length excludes the header, and the end is also capped by what was transferred
        // and by the buffer. A length of 16 gives an end of 24, so entries at 8 and 16 are read.
        size_t end = std::min<size_t>(8 + bytes, std::min<size_t>(r.transferred, s->report.size()));
        for (size_t at = 8; at + 8 <= end; at += 8) {
          const uint8_t* e = &s->report[at];
          // Peripheral addressing of single-level LUNs: byte 0 method 0, byte 1 the LUN.
          if ((e[0] & 0xC0) == 0 && e[0] == 0 && e[1] < s->adapter->luns()) s->luns.push_back(e[1]);
        }
      }
      // A target that rejects REPORT LUNS or lists nothing usable is still scanned at LUN 0, which
      // has already answered INQUIRY.
      if (s->luns.empty()) s->luns.push_back(0);
      // Sorting comes first because std::unique removes only neighbouring duplicates.
      std::sort(s->luns.begin(), s->luns.end());
      s->luns.erase(std::unique(s->luns.begin(), s->luns.end()), s->luns.end());
      NextLun(s);
    });
  }

  // Takes LUNs off the front until none remain, then moves to the next target. Every path out of a
  // LUN's probing leads back here, failures included.
  void NextLun(Scan* s) {
    if (s->luns.empty()) return NextTarget(s);
    uint8_t lun = s->luns.front();
    s->luns.erase(s->luns.begin());
    Inquiry(s, lun, [this, s, lun](bool present) {
      if (!present) return NextLun(s);
      Lun l;
      l.adapter = s->adapter->name();
      l.handle = s->adapter;
      l.address = {s->path, s->target, lun};
      l.device_type = s->inquiry[0] & 0x1F;
      l.vendor = Text(s->inquiry + 8, 8);
      l.product = Text(s->inquiry + 16, 16);
      l.revision = Text(s->inquiry + 32, 4);
      // Added before the capacity is known, since ReadCapacity fills in the last entry of found.
      // Devices other than disks stay listed with zero sectors.
      s->found.push_back(l);
      if (l.device_type != DIRECT_ACCESS_DEVICE) return NextLun(s);
      ReadCapacity(s, lun, false);
    });
  }

  // Starts with the 10-byte form, whose answer has a 32-bit last address, and repeats with the
  // 16-byte form when that address is all ones.
  void ReadCapacity(Scan* s, uint8_t lun, bool sixteen) {
    Command c;
    memset(s->capacity, 0, sizeof s->capacity);
    if (sixteen) {
      c.cdb.assign(16, 0);
      c.cdb[0] = SCSIOP_SERVICE_ACTION_IN16;
      c.cdb[1] = SERVICE_ACTION_READ_CAPACITY16;
      PutBe32(&c.cdb[10], 32);
      c.length = 32;
    } else {
      c.cdb.assign(10, 0);
      c.cdb[0] = SCSIOP_READ_CAPACITY;
      c.length = 8;
    }
    c.direction = Direction::kIn;
    c.data = s->capacity;
    Start(*s->adapter, {s->path, s->target, lun}, c, [this, s, lun, sixteen](const Result& r) {
      // Still the entry NextLun added, because the next LUN is not probed until this callback
      // calls NextLun.
      Lun& l = s->found.back();
      // If the command fails, the sector count stays 0, which keeps the LUN out of Disks(), and
      // the scan carries on.
      if (r.ok() && r.transferred >= (sixteen ? 12u : 8u)) {
        if (sixteen) {
          uint64_t last = uint64_t(Be32(s->capacity)) << 32 | Be32(s->capacity + 4);
          l.sectors = last + 1;
          l.sector_size = Be32(s->capacity + 8);
        } else {
          uint32_t last = Be32(s->capacity);
          if (last == 0xFFFFFFFF) return ReadCapacity(s, lun, true);
          // The disk reports its last address, not a count: 2047 means 2048 sectors.
          l.sectors = uint64_t(last) + 1;
          l.sector_size = Be32(s->capacity + 4);
        }
      }
      NextLun(s);
    });
  }

  void Finish(Scan* s) {
    std::string name = s->adapter->name();
    storport::Adapter* handle = s->adapter;
    // The adapter's old entries are replaced as a whole and other adapters keep theirs. Pointers
    // obtained from FindLun do not survive this.
    luns.erase(std::remove_if(luns.begin(), luns.end(), [&](const Lun& l) { return l.handle == handle; }),
               luns.end());
    if (handle->started()) luns.insert(luns.end(), s->found.begin(), s->found.end());
    s->found.clear();
    // Must be cleared before the Rescan below, which would otherwise just set again and return
    // without scanning.
    s->running = false;
    ++enumerations;
    if (s->again) Rescan(handle);
  }

  bool Scanning() const {
    for (auto& [a, s] : scans)
      if (s->running || s->again) return true;
    return false;
  }

  void Forget(storport::Adapter& a) {
    luns.erase(std::remove_if(luns.begin(), luns.end(), [&](const Lun& l) { return l.handle == &a; }), luns.end());
  }

  // The orderly stop: flush and shut down every disk.
  void ShutdownDisks() {
    // Works on a copy because each Run below turns the loop, and a scan finishing there would
    // change luns under the iteration.
    std::vector<Lun> disks;
    for (const Lun& l : luns)
      if (l.device_type == DIRECT_ACCESS_DEVICE && l.handle && l.handle->started()) disks.push_back(l);
    // Each disk is flushed before its shutdown request, and a failure on one does not keep the
    // others from being handled.
    for (const Lun& l : disks) {
      Command flush;
      flush.cdb.assign(10, 0);
      flush.cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
      Run(*l.handle, l.address, flush);
      storport::Request r;
      r.function = SRB_FUNCTION_SHUTDOWN;
      r.address = l.address;
      RunRequest(*l.handle, r);
    }
  }

  Result RunRequest(storport::Adapter& adapter, storport::Request& r) {
    bool done = false;
    // The caller's own callback is set aside for the wait and put back afterwards. It is not
    // called for this request.
    auto previous = std::move(r.done);
    r.done = [&](storport::Request&) { done = true; };
    adapter.Submit(&r);
    Wait([&] { return done; }, [&] { return "host request " + adapter.NameOf(r); });
    r.done = std::move(previous);
    return ResultOf(r, 0);
  }

  Result RunIoctl(storport::Adapter& adapter, Ioctl& io) {
    // Header and payload share one contiguous buffer, which carries the request out and the answer
    // back.
    std::vector<uint8_t> bytes(sizeof(SRB_IO_CONTROL) + io.payload.size(), 0);
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof header;
    // Signatures longer than the field are cut, and shorter ones keep the zeros of the initialised
    // header.
    memcpy(header.Signature, io.signature.data(), std::min<size_t>(io.signature.size(), sizeof header.Signature));
    header.Timeout = io.timeout_s;
    header.ControlCode = io.control_code;
    // A length of 0 or more replaces the true payload size in the header only; the request's
    // data_length below still describes the real buffer.
    header.Length = static_cast<ULONG>(io.length >= 0 ? io.length : static_cast<int64_t>(io.payload.size()));
    memcpy(bytes.data(), &header, sizeof header);
    if (!io.payload.empty()) memcpy(bytes.data() + sizeof header, io.payload.data(), io.payload.size());
    storport::Request r;
    r.function = SRB_FUNCTION_IO_CONTROL;
    r.data = bytes.data();
    r.data_length = static_cast<uint32_t>(bytes.size());
    r.srb_flags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    r.timeout_s = io.timeout_s;
    Result result = RunRequest(adapter, r);
    memcpy(&header, bytes.data(), sizeof header);
    io.return_code = header.ReturnCode;
    // The payload keeps its size, so callers may hold pointers into it across the call, as
    // RunFirmware does.
    std::copy(bytes.begin() + sizeof header, bytes.end(), io.payload.begin());
    return result;
  }

  Result RunFirmware(storport::Adapter& adapter, FirmwareRequest& f) {
    constexpr size_t kBlock = sizeof(SRB_IO_CONTROL), kData = FIRMWARE_DATA_BUFFER_OFFSET;
    // Functions other than GET_INFO and DOWNLOAD send the request block with no data behind it.
    size_t data = 0;
    if (f.function == FIRMWARE_FUNCTION_GET_INFO) data = sizeof(STORAGE_FIRMWARE_INFO_V2);
    if (f.function == FIRMWARE_FUNCTION_DOWNLOAD) data = offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer) + f.piece.size();
    Ioctl io;
    io.signature = "FIRMWARE";
    io.control_code = IOCTL_SCSI_MINIPORT_FIRMWARE;
    io.timeout_s = f.timeout_s;
    io.length = f.length;
    io.payload.assign(kData - kBlock + data, 0);
    FIRMWARE_REQUEST_BLOCK block{};
    block.Version = 1;
    block.Size = sizeof block;
    block.Function = f.function;
    block.Flags = f.flags;
    block.DataBufferOffset = static_cast<ULONG>(kData);
    block.DataBufferLength = static_cast<ULONG>(data);
    memcpy(io.payload.data(), &block, sizeof block);
    // The data offset counts from the start of the SRB_IO_CONTROL header, but the payload begins
    // after that header, hence the subtraction.
    uint8_t* buffer = io.payload.data() + (kData - kBlock);
    if (f.function == FIRMWARE_FUNCTION_GET_INFO) {
      STORAGE_FIRMWARE_INFO_V2 info{};
      info.Version = 2;
      info.Size = sizeof info;
      memcpy(buffer, &info, sizeof info);
    } else if (f.function == FIRMWARE_FUNCTION_DOWNLOAD) {
      STORAGE_FIRMWARE_DOWNLOAD_V2 record{};
      record.Version = 2;
      record.Size = sizeof record;
      record.Offset = f.offset;
      // A piece_size of 0 or more changes what the record claims, not the number of bytes copied
      // below.
      record.BufferSize = f.piece_size >= 0 ? static_cast<ULONGLONG>(f.piece_size) : f.piece.size();
      record.Slot = f.slot;
      memcpy(buffer, &record, offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer));
      if (!f.piece.empty())
        memcpy(buffer + offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer), f.piece.data(), f.piece.size());
    }
    Result result = RunIoctl(adapter, io);
    f.return_code = io.return_code;
    // buffer now holds the answer, since RunIoctl copied it back into the same payload.
    if (f.function == FIRMWARE_FUNCTION_GET_INFO) memcpy(&f.info, buffer, sizeof f.info);
    return result;
  }

  // Callers still check for null after the failure is reported.
  storport::Adapter* Find(const std::string& name) {
    storport::Adapter* a = port->Find(name);
    if (!a) kern::Fail("host: no adapter named %s", name.c_str());
    return a;
  }

  Result Transfer(const Lun& lun, uint64_t lba, uint32_t sectors, void* buffer, bool write, bool fua);
  static Command TransferCommand(const Lun& lun, uint64_t at, uint32_t n, void* data, bool write, bool fua);
  uint32_t MaxSectors(const Lun& lun) {
    storport::Adapter* a = lun.handle ? lun.handle : Find(lun.adapter);
    // At least one sector, even if a sector exceeds the adapter's transfer size; 0 means no
    // adapter or an unknown sector size. With 65536 bytes and 512-byte sectors the answer is 128.
    return a && lun.sector_size ? std::max<uint32_t>(1, a->max_transfer() / lun.sector_size) : 0;
  }
};

// READ or WRITE (10) while the LBA and count fit, (16) beyond.
Command Host::Impl::TransferCommand(const Lun& lun, uint64_t at, uint32_t n, void* data, bool write, bool fua) {
  Command c;
  // The 10-byte form has a 32-bit address and a 16-bit count. Sixteen sectors at 0xFFFFFFF0 add up
  // to 0x100000000 and therefore take the 16-byte form.
  if (at + n > 0xFFFFFFFFull || n > 0xFFFF) {
    c.cdb.assign(16, 0);
    c.cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
    PutBe32(&c.cdb[2], static_cast<uint32_t>(at >> 32));
    PutBe32(&c.cdb[6], static_cast<uint32_t>(at));
    PutBe32(&c.cdb[10], n);
  } else {
    c.cdb.assign(10, 0);
    c.cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
    PutBe32(&c.cdb[2], static_cast<uint32_t>(at));
    // The count is big-endian too: 300 becomes 01 2C.
    c.cdb[7] = static_cast<uint8_t>(n >> 8);
    c.cdb[8] = static_cast<uint8_t>(n);
  }
  // Both CDB sizes keep the force-unit-access bit at the same place in byte 1.
  if (fua) c.cdb[1] |= 0x08;
  c.direction = write ? Direction::kOut : Direction::kIn;
  c.data = data;
  c.length = n * lun.sector_size;
  return c;
}

Result Host::Impl::Transfer(const Lun& named, uint64_t lba, uint32_t sectors, void* buffer, bool write, bool fua) {
  // A bus change between the pieces rescans and refills the LUN list the caller's entry lives in.
  const Lun lun = named;
  Result total;
  storport::Adapter* a = lun.handle ? lun.handle : Find(lun.adapter);
  if (!a || lun.sector_size == 0) {
    total.srb_status = SRB_STATUS_INVALID_REQUEST;
    return total;
  }
  const uint32_t per = MaxSectors(lun);
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Set up front, so a transfer of zero sectors succeeds without sending a command.
  total.srb_status = SRB_STATUS_SUCCESS;
  for (uint32_t done = 0; done < sectors;) {
    // With 128 sectors per command, 300 sectors go out as 128, 128 and 44, one after the other.
    uint32_t n = std::min(per, sectors - done);
    Result r = Run(*a, lun.address, TransferCommand(lun, lba + done, n, bytes + uint64_t(done) * lun.sector_size, write, fua));
    total.retries += r.retries;
    total.transferred += r.transferred;
    if (!r.ok()) {
      uint32_t moved = total.transferred;
      unsigned retries = total.retries;
      // The failed piece supplies status and sense, while the byte and retry counts still cover
      // all pieces so far. Later pieces are not sent.
      total = r;
      total.transferred = moved;
      total.retries = retries;
      return total;
    }
    done += n;
  }
  return total;
}

Host::Host(server::Server& server, Options options) : impl_(new Impl(server, options)) {
  impl_->port = &storport::Port::Of(server);
  storport::Listener l;
  Impl* impl = impl_;
  // Dump adapters are not scanned on start or bus change, so they do not appear in the LUN list.
  l.started = [impl](storport::Adapter& a) {
    if (!a.dump()) impl->Rescan(&a);
  };
  l.bus_change = [impl](storport::Adapter& a, uint8_t) {
    if (!a.dump()) impl->Rescan(&a);
  };
  l.stopped = [impl](storport::Adapter& a) { impl->Forget(a); };
  l.shutdown = [impl] { impl->ShutdownDisks(); };
  impl_->listener = impl_->port->AddListener(std::move(l));
  // Adapters that started before the listener was added are picked up here.
  for (storport::Adapter* a : impl_->port->Adapters())
    if (a->started() && !a->dump()) impl_->Rescan(a);
}

Host::~Host() {
  if (impl_->server.running()) {
    // Removed first, so that events run below cannot start new scans or a disk shutdown through
    // the listener.
    impl_->port->RemoveListener(impl_->listener);
    // Let commands in flight come back; the port still writes into their requests. Bounded in
    // virtual time too, as the host's waits are: a command the server never answers must not
    // run the loop on for hours of virtual time.
    kern::EventLoop& l = impl_->loop();
    kern::LoopScope scope(&l);
    const kern::Micros deadline = l.Now() + impl_->options.wait_limit_us;
    for (uint64_t n = 0; n < 1'000'000 && l.PendingCount() && l.Now() <= deadline; ++n) {
      bool busy = false;
      for (auto& op : impl_->ops) busy = busy || !op->finished;
      if (!busy) break;
      // Without its callback a completed command triggers nothing further, which also ends a scan
      // at its current step, and no caller's callback runs during destruction. Retries of busy
      // commands still go on.
      for (auto& op : impl_->ops) op->done = nullptr;
      for (auto& [a, s] : impl_->scans) s->again = false;
      l.RunOne();
    }
    for (auto& op : impl_->ops)
      if (!op->finished) {
        // The callback captures this Impl, which is about to be deleted, so a late completion must
        // not find it.
        op->request.done = nullptr;
        op.release();  // never completed: its request must outlive the port's reference to it
      }
  }
  *impl_->alive = false;
  delete impl_;
}

bool Host::WaitForEnumeration() {
  return impl_->Wait([this] { return !impl_->Scanning(); }, [] { return std::string("the bus scan"); });
}

std::vector<Lun> Host::Luns() const { return impl_->luns; }

std::vector<Lun> Host::Disks() const {
  // Disks whose capacity could not be read have zero sectors and are left out.
  std::vector<Lun> out;
  for (const Lun& l : impl_->luns)
    if (l.device_type == DIRECT_ACCESS_DEVICE && l.sectors) out.push_back(l);
  return out;
}

// The pointer leads into the live list and is good until a scan finishes or an adapter stops. Copy
// the entry to keep it longer.
const Lun* Host::FindLun(const std::string& adapter, Address address) const {
  for (const Lun& l : impl_->luns)
    if (l.adapter == adapter && l.address == address) return &l;
  return nullptr;
}

unsigned Host::enumerations() const { return impl_->enumerations; }

void Host::Rescan(const std::string& adapter) {
  if (storport::Adapter* a = impl_->Find(adapter)) impl_->Rescan(a);
}

Result Host::Send(const std::string& adapter, Address address, const Command& command) {
  storport::Adapter* a = impl_->Find(adapter);
  // A default Result carries the pending status, so ok() is false for an unknown adapter.
  if (!a) return {};
  return impl_->Run(*a, address, command);
}

Result Host::Send(storport::Adapter& adapter, Address address, const Command& command) {
  return impl_->Run(adapter, address, command);
}

Result Host::SendRequest(const std::string& adapter, storport::Request& request) {
  storport::Adapter* a = impl_->Find(adapter);
  if (!a) return {};
  return impl_->RunRequest(*a, request);
}

Result Host::SendRequest(storport::Adapter& adapter, storport::Request& request) {
  return impl_->RunRequest(adapter, request);
}

Result Host::SendIoctl(const std::string& adapter, Ioctl& ioctl) {
  storport::Adapter* a = impl_->Find(adapter);
  if (!a) return {};
  return impl_->RunIoctl(*a, ioctl);
}

Result Host::SendIoctl(storport::Adapter& adapter, Ioctl& ioctl) { return impl_->RunIoctl(adapter, ioctl); }

Result Host::SendFirmware(const std::string& adapter, FirmwareRequest& request) {
  storport::Adapter* a = impl_->Find(adapter);
  if (!a) return {};
  return impl_->RunFirmware(*a, request);
}

Result Host::SendFirmware(storport::Adapter& adapter, FirmwareRequest& request) {
  return impl_->RunFirmware(adapter, request);
}

Result Host::Read(const Lun& lun, uint64_t lba, uint32_t sectors, void* into) {
  return impl_->Transfer(lun, lba, sectors, into, false, false);
}

Result Host::Write(const Lun& lun, uint64_t lba, uint32_t sectors, const void* from, bool fua) {
  // Command has one pointer type for both directions; the write flag marks this buffer as data
  // going out.
  return impl_->Transfer(lun, lba, sectors, const_cast<void*>(from), true, fua);
}

void Host::Begin(const Lun& lun, uint64_t lba, uint32_t sectors, void* buffer, bool write,
                 std::function<void(const Result&)> done) {
  storport::Adapter* a = lun.handle ? lun.handle : impl_->Find(lun.adapter);
  // Unlike Transfer, this does not split: an oversized or empty request is refused, and done then
  // runs inside this call.
  if (!a || sectors == 0 || sectors > impl_->MaxSectors(lun)) {
    Result refused;
    refused.srb_status = SRB_STATUS_INVALID_REQUEST;
    done(refused);
    return;
  }
  // The buffer must live until done runs. The finished Op is freed by a later Run or RunUntil.
  impl_->Start(*a, lun.address, Impl::TransferCommand(lun, lba, sectors, buffer, write, false), std::move(done));
}

uint32_t Host::MaxSectors(const Lun& lun) const { return impl_->MaxSectors(lun); }

Result Host::Flush(const Lun& lun) {
  Command c;
  c.cdb.assign(10, 0);
  // Address and block count stay zero, which in this command covers the whole disk.
  c.cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
  storport::Adapter* a = lun.handle ? lun.handle : impl_->Find(lun.adapter);
  if (!a) return {};
  return impl_->Run(*a, lun.address, c);
}

Result Host::Shutdown(const Lun& lun) {
  storport::Request r;
  r.function = SRB_FUNCTION_SHUTDOWN;
  r.address = lun.address;
  storport::Adapter* a = lun.handle ? lun.handle : impl_->Find(lun.adapter);
  if (!a) return {};
  return impl_->RunRequest(*a, r);
}

bool Host::RunUntil(const std::function<bool()>& pred) {
  const bool held = impl_->Wait(pred, [] { return std::string("the host's condition"); });
  impl_->Reap();  // commands begun without waiting that have completed meanwhile
  return held;
}

}  // namespace host
