// Replies of an Ovx3 adapter through ovx3drv: reads and writes to a SAS disk and an NVMe device
// whose replies the input changes through the adapter model's knobs (IOC status, SCSI status and
// state, sense, counts, descriptor types, host tags, functions, queue ids, frame and sense
// addresses the driver never gave out), replies held and let go, events with any code, length
// and data, driver page 2 read again with any triggers (its header claiming any length), and the
// diagnostic buffers' status event with any type and reason. What must hold:
// - no sanitizer or platform report (the model reports every breach of the wire by the driver);
// - each request completes once with a status the port knows, within bounds of events and
//   virtual time; only as many requests as replies were made unrecognisable may stay open (a
//   fault falls on whichever request the adapter takes next), unless the adapter was killed,
//   which completes everything it held;
// - afterwards the port holds nothing that should have come back.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "devices/ovx3.h"
#include "fuzz/fuzz.h"
#include "ovx3/ovx3drv.h"
#include "server/server.h"
#include "storport/port.h"

namespace {

constexpr uint32_t kBlock = 512;

struct Planned {
  storport::Request request;
  std::vector<uint8_t> buffer;
};

// An emulated server with one adapter and its two devices, booted for each input (a kill is final).
struct Rig {
  std::unique_ptr<server::Server> server;
  storport::Adapter* port = nullptr;
  dev::Ovx3Adapter* model = nullptr;
  ovx3::Ovx3AdapterExtension* adapter = nullptr;

  Rig() {
    static bool registered = [] {
      ovx3::RegisterDriverPackage();
      return true;
    }();
    (void)registered;
    server::Description d;
    std::string error;
    FUZZ_CHECK(server::ParseDescription("server processors=2 pmem=64K disks=fast\n"
                                        "ovx3 name=hba driver=ovx3drv\n"
                                        "  ovx3disk controller=hba port=0 size=8M type=sas\n"
                                        "  ovx3disk controller=hba port=1 size=8M type=nvme\n",
                                        &d, &error))
        << error;
    server = server::Server::InMemory(d, &error);
    FUZZ_CHECK(server && server->Start(&error)) << error;
    port = storport::Port::Of(*server).Find("hba");
    model = dynamic_cast<dev::Ovx3Adapter*>(server->Function("hba"));
    FUZZ_CHECK(port && model && port->started()) << "the adapter did not come up";
    adapter = static_cast<ovx3::Ovx3AdapterExtension*>(port->extension());
  }
  ~Rig() {
    if (server && server->running()) server->PowerCut();
  }
};

// An address the driver never lent: outside its pools, or inside them off a boundary.
int64_t ForeignAddress(fuzz::Reader& in, const ovx3::Ovx3AdapterExtension& a, const ovx3::DmaPiece& pool,
                       uint32_t unit) {
  switch (in.U8() % 4) {
    case 0: return static_cast<int64_t>(a.FactsBuffer.Physical);
    case 1: return static_cast<int64_t>(pool.Physical + 1 + in.U8() % (unit - 1));
    case 2: return static_cast<int64_t>(pool.Physical + pool.Size + unit * (in.U8() % 4));
    default: return static_cast<int64_t>(in.U64() | 1);
  }
}

dev::Ovx3IoFault DecodeFault(fuzz::Reader& in, const ovx3::Ovx3AdapterExtension& a, bool* mayStayOpen) {
  dev::Ovx3IoFault f;
  uint8_t what = in.U8();
  f.execute = what & 1;
  f.ioc_status = (what & 2) ? static_cast<uint16_t>(in.U8() < 0xC0 ? 0x40 + in.U8() % 16 : in.U16()) : 0;
  f.log_info = (what & 4) ? (in.U8() & 1 ? 0x31170000u : in.U32()) : 0;
  f.scsi_status = (what & 8) ? in.U8() : 0;
  if (what & 16) {
    f.sense = in.Bytes(in.U8() % 40);
    if (in.U8() & 1) f.sense_count = in.U16();
    if (in.U8() & 1) f.scsi_state = in.U8();
  }
  if (what & 32) f.transfer_count = in.U32();
  if (what & 64) f.response_data = in.U32();
  if (what & 128) {
    switch (in.U8() % 7) {
      case 0:
        // The operational walk knows address (0) and success (1) descriptors and passes over the rest,
        // the status type (3) of the admin queue among them.
        f.descriptor_type = in.U8() % 16;
        *mayStayOpen = f.descriptor_type != 0 && f.descriptor_type != 1;
        break;
      case 1:
        f.host_tag = in.U16();
        *mayStayOpen = true;
        break;
      case 2: f.function = in.U8(); break;
      case 3: f.queue_id = in.U16(); break;
      case 4: f.frame_address = ForeignAddress(in, a, a.ReplyFramePool, a.ReplyFrameSize); break;
      case 5: f.sense_address = ForeignAddress(in, a, a.SenseBufferPool, 256); break;
      default:
        f.success_descriptor = true;
        break;
    }
  }
  return f;
}

dev::Ovx3Event DecodeEvent(fuzz::Reader& in, Rig& rig) {
  static const uint8_t kCodes[] = {1, 6, 7, 8, 9, 10, 12, 13, 14, 22, 25, 32, 80, 21};
  uint8_t pick = in.U8();
  std::vector<uint16_t> handles = rig.model->DeviceHandles();
  uint16_t handle = handles.empty() || (pick & 0x80) ? in.U16() : handles[in.U8() % handles.size()];
  dev::Ovx3Event e;
  switch (pick % 8) {
    case 0: e = rig.model->DeviceEvent(in.U8() & 1 ? 7 : 8, handle); break;
    case 1: e = rig.model->StatusChangeEvent(handle, in.U8() & 1 ? in.U8() : 0x20 + in.U8() % 6); break;
    case 2: {
      std::vector<std::pair<uint16_t, uint8_t>> entries;
      for (unsigned n = in.U8() % 4; n; --n) entries.push_back({handle, static_cast<uint8_t>(in.U8() % 8)});
      e = rig.model->TopologyEvent(in.U8() & 1, entries);
      break;
    }
    default: {
      e.code = pick % 8 == 3 ? in.U8() : kCodes[in.U8() % sizeof kCodes];
      unsigned words = in.U8() & 1 ? in.U8() : in.U8() % 20;
      for (unsigned i = 0; i < words; ++i) e.data.push_back(in.U8() & 1 ? in.U32() : in.U8());
    }
  }
  // Fields changed at random: lengths, handles, ids, counts.
  for (unsigned n = in.U8() % 3; n && !e.data.empty(); --n) e.data[in.U8() % e.data.size()] = in.U32();
  e.ack_wanted = in.U8() & 1;
  e.context = in.U32();
  return e;
}

// Driver page 2 with triggers from the input, read again through the "CIM" IOCTL: later replies,
// events and sense may fire them.
void ReReadTriggers(fuzz::Reader& in, Rig& rig) {
  uint64_t mask = in.U8() & 1 ? in.U64() : uint64_t{in.U8()} << 56;
  std::vector<dev::Ovx3Trigger> triggers(in.U8() % 4);
  for (dev::Ovx3Trigger& t : triggers) {
    t.kind = static_cast<dev::Ovx3Trigger::Kind>(in.U8() % 3);
    t.buffer1 = in.U8() & 1;
    t.buffer2 = in.U8() & 1;
    t.event = in.U8();
    t.ioc_status = in.U8() & 1 ? 0xFFFF : static_cast<uint16_t>(0x40 + in.U8() % 16);
    t.log_info = in.U8() & 1 ? in.U32() : 0;
    t.log_info_mask = in.U8() & 1 ? in.U32() : 0;
    t.key = in.U8() & 1 ? 0xFF : in.U8() % 16;
    t.asc = in.U8();
    t.ascq = 0xFF;
  }
  dev::Ovx3Page page = dev::Ovx3Adapter::DriverPage2(mask, triggers, in.U8() & 1 ? in.U16() : -1);
  if (in.U8() % 4 == 0) page.claim_words = in.U16();
  rig.model->SetPage(dev::ovx3::kPageDriver, 2, page);
  std::vector<uint8_t> ioctl(64, 0);
  SRB_IO_CONTROL header{};
  header.HeaderLength = sizeof header;
  memcpy(header.Signature, "VELMORIX", 8);
  header.ControlCode = 0x8043494D;
  header.Length = static_cast<ULONG>(ioctl.size() - sizeof header);
  memcpy(ioctl.data(), &header, sizeof header);
  ioctl[28] = 9;
  ioctl[32] = static_cast<uint8_t>(1 + in.U8() % 3);
  STORAGE_REQUEST_BLOCK srb{};
  srb.DataBuffer = ioctl.data();
  srb.DataTransferLength = static_cast<ULONG>(ioctl.size());
  rig.server->Enter([&] {
    rig.server->loop().RunOn(0, DISPATCH_LEVEL, [&] {
      ovx3::CallerContext ctx = {ovx3::kCallerStartIo, 0};
      ovx3::IoctlAdapterInfo(rig.adapter, &srb, 0, &ctx);
    });
  });
}

void RunOvx3Replies(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  std::vector<std::unique_ptr<Planned>> requests;  // outlives the server: open ones stay in the port
  size_t unrecognisable = 0;
  Rig rig;
  kern::EventLoop& loop = rig.server->loop();
  bool held = false;
  for (unsigned steps = 1 + in.U8() % 16; steps && !in.empty(); --steps) {
    switch (in.U8() % 6) {
      case 0:
      case 1:
      case 2: {
        auto p = std::make_unique<Planned>();
        bool write = in.U8() & 1;
        uint8_t target = in.U8() & 1;
        uint32_t blocks = 1 + in.U8() % 16;
        uint32_t lba = in.U16() % 16000;
        p->buffer.assign(size_t{blocks} * kBlock, 0x5A);
        storport::Request& r = p->request;
        r.address = {0, target, 0};
        r.cdb = {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) r.cdb[2 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
        r.cdb[8] = static_cast<uint8_t>(blocks);
        r.data = p->buffer.data();
        r.data_length = blocks * kBlock;
        r.srb_flags = (write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN) | SRB_FLAGS_QUEUE_ACTION_ENABLE |
                      ((in.U8() % 8 == 0) ? SRB_FLAGS_DISABLE_AUTOSENSE : 0);
        r.sense_length = static_cast<uint8_t>(in.U8() % 4 == 0 ? in.U8() : 255);
        if (in.U8() & 1) {
          bool lost = false;
          rig.model->InjectIo(DecodeFault(in, *rig.adapter, &lost));
          unrecognisable += lost;
        }
        rig.port->Submit(&r);
        requests.push_back(std::move(p));
        break;
      }
      case 3:
        held = !held;
        rig.model->HoldReplies(held);
        break;
      case 4:
        rig.model->Raise(DecodeEvent(in, rig));
        break;
      default: {
        uint8_t what = in.U8();
        if (what < 0xF0) {
          loop.RunFor(100ull * what, {.max_events = 1'000'000, .max_time = 60'000'000});
        } else if (what & 1) {
          ReReadTriggers(in, rig);
        } else {
          uint8_t type = in.U8() % 4;
          rig.model->DiagBufferStatus(type, in.U8() % 5);
        }
      }
    }
  }
  rig.model->HoldReplies(false);
  loop.RunFor(20'000, {.max_events = 1'000'000, .max_time = 60'000'000});
  // Long pauses (an adapter paused for 900 s, devices for 3600 s) end by their own time: the
  // periodic timers stop so that the wait is only that.
  rig.server->Enter([&] {
    loop.RunOn(0, DISPATCH_LEVEL, [&] {
      StorPortRequestTimerCall(rig.adapter, ovx3::WatchdogTimerCallback, 0);
      if (rig.adapter->IoRateTimer)
        StorPortRequestTimer(rig.adapter, rig.adapter->IoRateTimer, ovx3::IoRateTimerCallback, nullptr, 0, 0);
    });
  });
  auto open = [&] {
    size_t n = 0;
    for (const auto& p : requests) n += !p->request.completed;
    return n;
  };
  auto settled = [&] { return open() <= (rig.adapter->AdapterKilled ? 0 : unrecognisable); };
  FUZZ_CHECK(loop.RunUntil(settled, {.max_events = 2'000'000, .max_time = 4000ull * 1'000'000}))
      << open() << " requests still open after 4000 s, " << unrecognisable << " replies made unrecognisable";
  for (size_t i = 0; i < requests.size(); ++i) {
    const storport::Request& r = requests[i]->request;
    if (!r.completed) continue;
    uint8_t status = SRB_STATUS(r.srb_status);
    FUZZ_CHECK(status != SRB_STATUS_PENDING && status <= SRB_STATUS_INTERNAL_ERROR)
        << "request " << i << " completed with status 0x" << std::hex << int(r.srb_status);
    FUZZ_CHECK(r.transferred <= r.data_length) << "request " << i << " claims more than it carried";
  }
  FUZZ_CHECK(rig.port->Outstanding() + rig.port->Queued() == open())
      << "the port holds " << rig.port->Outstanding() << " requests, " << open() << " are open";
}

// Seeds: plain traffic, a held batch, a check condition, a kill, events; a read whose reply comes
// as a status descriptor (found by libFuzzer: the walk passes over it and the read stays open);
// a reply trigger for any status read in and fired by a read; a buffer paused by the IOC.
const std::vector<std::string> kSeeds = {
    std::string("\x04\x00\x01\x00\x04\x00\x00\x00", 8),
    std::string("\x06\x03\x00\x00\x08\x10\x00\x00\x01\x01\x10\x20\x00\x00\x00\x03", 16),
    std::string("\x02\x00\x00\x01\x08\x00\x00\x00\x01\x18\x02\x05\x70\x00\x05\x00\x00\x00\x00\x0A", 20),
    std::string("\x02\x01\x00\x00\x04\x00\x00\x00\x01\x80\x02\x20", 12),
    std::string("\x05\x04\x01\x00\x04\x00\x00\x01\x04\x05\x00\x00", 12),
    std::string("\x02\x00\x00\x01\x08\x01\x00\x00\x00\x00\xe1\x8d\x1b\x75\x00\x63\x00\x55\x08\x01\x00\x00\x00"
                "\x00\x00\x00\x00\x00\x0a",
                29),
    std::string("\x03\x05\xF1\x00\x00\x01\x02\x01\x01\x00\x01\x00\x00\x01\x00\x00\x01\x00"
                "\x05\x10\x00\x00\x00\x00\x00\x00\x01\x01\x01\x02\x00\x05\x05\x80",
                34),
    std::string("\x01\x05\xF0\x01\x02\x05\x10", 7),
};

}  // namespace

NV_FUZZ_TARGET(ovx3_replies, RunOvx3Replies, kSeeds, {}, 512);
