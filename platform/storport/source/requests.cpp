// The request path: host requests become request blocks (classic or extended), wait in the
// port's queue while the adapter or the device is paused or busy or the LUN's queue is full, go
// to HwBuildIo and then, under the start-I/O lock, to HwStartIo, and come back exactly once
// through RequestComplete. Also the services that concern requests and their devices.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace storport {
namespace {

// The kinds that count against a LUN's queue depth and that a pause, a busy period or a full queue
// holds back. The other functions have no LunState in their record, and Pump lets them past held
// requests.
bool IsQueuedKind(uint8_t function) {
  return function == SRB_FUNCTION_EXECUTE_SCSI || function == SRB_FUNCTION_SHUTDOWN ||
         function == SRB_FUNCTION_FLUSH;
}

const char* FunctionName(uint8_t f) {
  switch (f) {
    case SRB_FUNCTION_IO_CONTROL: return "IO_CONTROL";
    case SRB_FUNCTION_SHUTDOWN: return "SHUTDOWN";
    case SRB_FUNCTION_FLUSH: return "FLUSH";
    case SRB_FUNCTION_ABORT_COMMAND: return "ABORT_COMMAND";
    case SRB_FUNCTION_RESET_BUS: return "RESET_BUS";
    case SRB_FUNCTION_RESET_DEVICE: return "RESET_DEVICE";
    case SRB_FUNCTION_RESET_LOGICAL_UNIT: return "RESET_LOGICAL_UNIT";
    case SRB_FUNCTION_WMI: return "WMI";
    case SRB_FUNCTION_POWER: return "POWER";
    case SRB_FUNCTION_PNP: return "PNP";
    case SRB_FUNCTION_DUMP_POINTERS: return "DUMP_POINTERS";
    default: return "REQUEST";
  }
}

// Describes a command by its opcode. A CDB too short for the fields it should carry falls out of
// the switch and is named by its raw opcode, so no byte past its length is read.
std::string CdbName(const uint8_t* cdb, size_t length) {
  if (!length) return "EXECUTE_SCSI";
  char t[64];
  auto be32 = [&](size_t at) {
    return uint32_t(cdb[at]) << 24 | uint32_t(cdb[at + 1]) << 16 | uint32_t(cdb[at + 2]) << 8 | cdb[at + 3];
  };
  switch (cdb[0]) {
    case SCSIOP_READ:
    case SCSIOP_WRITE:
      // The block address is big-endian in bytes 2 to 5 and the block count in bytes 7 and 8. With
      // 00 00 10 00 and 00 08 there, a read is named "READ(10) lba 4096 x8".
      if (length >= 10) {
        snprintf(t, sizeof t, "%s(10) lba %u x%u", cdb[0] == SCSIOP_READ ? "READ" : "WRITE", be32(2),
                 unsigned(cdb[7]) << 8 | cdb[8]);
        return t;
      }
      break;
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
      // Here the address takes eight bytes, joined from two big-endian halves at 2 and 6, and the
      // count takes four bytes at 10.
      if (length >= 16) {
        snprintf(t, sizeof t, "%s(16) lba %llu x%u", cdb[0] == SCSIOP_READ16 ? "READ" : "WRITE",
                 (unsigned long long)(uint64_t(be32(2)) << 32 | be32(6)), be32(10));
        return t;
      }
      break;
    case SCSIOP_INQUIRY: return "INQUIRY";
    case SCSIOP_REPORT_LUNS: return "REPORT LUNS";
    case SCSIOP_READ_CAPACITY: return "READ CAPACITY(10)";
    case SCSIOP_SERVICE_ACTION_IN16: return "READ CAPACITY(16)";
    case SCSIOP_TEST_UNIT_READY: return "TEST UNIT READY";
    case SCSIOP_SYNCHRONIZE_CACHE: return "SYNCHRONIZE CACHE(10)";
    case SCSIOP_SYNCHRONIZE_CACHE16: return "SYNCHRONIZE CACHE(16)";
    case SCSIOP_MODE_SENSE: return "MODE SENSE(6)";
    case SCSIOP_UNMAP: return "UNMAP";
    default: break;
  }
  snprintf(t, sizeof t, "CDB 0x%02X", cdb[0]);
  return t;
}

// What names a request in messages: its own name, or what it does, its number and its address.
std::string NameFrom(uint8_t function, const uint8_t* cdb, size_t cdb_length, uint64_t sequence, Address at,
                     const std::string& adapter) {
  char where[64];
  snprintf(where, sizeof where, " #%llu at %u:%u:%u of ", (unsigned long long)sequence, at.path, at.target, at.lun);
  return (function == SRB_FUNCTION_EXECUTE_SCSI ? CdbName(cdb, cdb_length) : FunctionName(function)) + where + adapter;
}

// Delivers the result of a request to its owner on the loop.
void Deliver(kern::EventLoop& loop, Request* r, unsigned cpu, const char* what) {
  // The callback runs from the loop, not inside the caller, so the owner's code does not run in
  // the middle of the port's bookkeeping. The Request has to stay valid until then. Nothing here
  // touches it after done, which is the last step.
  loop.Schedule(
      0,
      [r, cpu] {
        r->complete_cpu = cpu;
        r->completed = true;
        if (r->done) r->done(*r);
      },
      cpu % loop.ProcessorCount(), DISPATCH_LEVEL, what);
}

// Ends a request that never got a record, so there are no counters or regions to undo. The owner
// learns of it as it learns of a completion, through completed and done on the loop.
void Refuse(AdapterState* a, Request* r, uint8_t status, const char* why) {
  kern::DebugWrite("storport: " + a->name + ": " + a->handle.NameOf(*r) + " refused: " + why + "\n");
  r->srb_status = status;
  r->transferred = 0;
  Deliver(a->loop(), r, a->loop().CurrentProcessor(), "refusal");
}

// Offsets in the table count from the start of the request block, not from the table. Returns null
// when no block has the type, as with a request built without a data block.
PSRBEX_DATA FirstBlockOfType(PSTORAGE_REQUEST_BLOCK srb, SRBEXDATATYPE type) {
  for (ULONG i = 0; i < srb->NumSrbExData; ++i) {
    auto* d = reinterpret_cast<PSRBEX_DATA>(reinterpret_cast<uint8_t*>(srb) + srb->SrbExDataOffset[i]);
    if (d->Type == type) return d;
  }
  return nullptr;
}

// Fills the record's memory as a classic request block. Accept must have set the sense pointer,
// the bounce buffer and the sequence before, since they are copied from the record here.
void BuildClassic(AdapterState* a, RequestRecord* rec) {
  Request* r = rec->request;
  rec->srb_size = sizeof(SCSI_REQUEST_BLOCK);
  // The memory still holds the record's previous request, so fields not set below must be cleared
  // first.
  memset(rec->srb_memory, 0, rec->srb_size);
  auto* srb = rec->classic();
  srb->Length = sizeof(SCSI_REQUEST_BLOCK);
  srb->Function = r->function;
  srb->PathId = r->address.path;
  srb->TargetId = r->address.target;
  srb->Lun = r->address.lun;
  // The classic tag has eight bits, so it wraps: sequence 300 gives tag 44. Tags can therefore
  // repeat among requests that are out at the same time.
  srb->QueueTag = static_cast<UCHAR>(rec->sequence);
  srb->QueueAction = r->queue_action;
  srb->SrbFlags = r->srb_flags;
  srb->DataTransferLength = r->data_length;
  srb->TimeOutValue = r->timeout_s;
  srb->DataBuffer = r->data_length ? rec->DataBuffer() : nullptr;
  srb->SrbExtension = rec->srb_extension;
  srb->OriginalRequest = rec;
  // Power and PnP requests lay their own structure over the same memory, in place of the CDB and
  // sense fields. That is why a request fills one of these three forms and not a mix.
  if (r->function == SRB_FUNCTION_POWER) {
    auto* p = reinterpret_cast<PSCSI_POWER_REQUEST_BLOCK>(srb);
    p->SrbPowerFlags = r->power_flags;
    p->DevicePowerState = r->power_state;
    p->PowerAction = r->power_action.value_or(StorPowerActionNone);
  } else if (r->function == SRB_FUNCTION_PNP) {
    auto* p = reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(srb);
    p->PnPAction = r->pnp_action.value_or(StorStartDevice);
    p->SrbPnPFlags = r->pnp_flags;
  } else {
    srb->CdbLength = static_cast<UCHAR>(r->cdb.size());
    if (!r->cdb.empty()) memcpy(srb->Cdb, r->cdb.data(), r->cdb.size());
    srb->SenseInfoBufferLength = rec->sense ? r->sense_length : 0;
    srb->SenseInfoBuffer = rec->sense;
  }
  (void)a;
}

// Lays out the request in one run of memory: the fixed part, then the address, then at most one
// data block. The sizes are worked out first because the offsets stored in the request depend on
// them.
void BuildExtended(AdapterState* a, RequestRecord* rec) {
  Request* r = rec->request;
  // One data block at most: the CDB, power, PnP or WMI block of the function.
  size_t block_size = 0;
  SRBEXDATATYPE type = SrbExDataTypeUnknown;
  if (r->function == SRB_FUNCTION_EXECUTE_SCSI) {
    // The smallest block that fits is chosen unless the request asks for the variable form: 16
    // bytes or fewer use CDB16, 17 to 32 use CDB32, and 33 or more use the variable block.
    if (!r->variable_cdb && r->cdb.size() <= 16) {
      type = SrbExDataTypeScsiCdb16;
      block_size = sizeof(SRBEX_DATA_SCSI_CDB16);
    } else if (!r->variable_cdb && r->cdb.size() <= 32) {
      type = SrbExDataTypeScsiCdb32;
      block_size = sizeof(SRBEX_DATA_SCSI_CDB32);
    } else {
      type = SrbExDataTypeScsiCdbVar;
      // The variable block has no fixed size: it is the offset of its Cdb array plus the CDB
      // itself, rounded up to a multiple of 8.
      block_size = Align8(offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) + r->cdb.size());
    }
  } else if (r->function == SRB_FUNCTION_POWER) {
    type = SrbExDataTypePower;
    block_size = sizeof(SRBEX_DATA_POWER);
  } else if (r->function == SRB_FUNCTION_PNP) {
    type = SrbExDataTypePnP;
    block_size = sizeof(SRBEX_DATA_PNP);
  } else if (r->function == SRB_FUNCTION_WMI) {
    type = SrbExDataTypeWmi;
    block_size = sizeof(SRBEX_DATA_WMI);
  }
  // Without its block, an EXECUTE_SCSI request carries neither CDB nor sense buffer.
  // CollectResults then finds nothing to read, and the SCSI status stays 0 as Accept set it.
  if (r->omit_data_block) block_size = 0;
  const ULONG blocks = block_size ? 1 : 0;
  // Both parts are rounded up to 8 bytes so that the address and the data block start on 8-byte
  // boundaries relative to the request.
  const size_t head = Align8(sizeof(STORAGE_REQUEST_BLOCK));
  const size_t address_at = head;
  const size_t block_at = address_at + Align8(sizeof(STOR_ADDR_BTL8));
  rec->srb_size = block_at + block_size;
  memset(rec->srb_memory, 0, rec->srb_size + 8);
  auto* srb = rec->ex();
  // Length covers just the header and Function holds a marker that tells the miniport this is the
  // extended form. The full size is in SrbLength and the real function in SrbFunction.
  srb->Length = sizeof(STORAGE_REQUEST_BLOCK_HEADER);
  srb->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
  srb->Signature = SRB_SIGNATURE;
  srb->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
  srb->SrbLength = static_cast<ULONG>(rec->srb_size);
  srb->SrbFunction = r->function;
  srb->SrbFlags = r->srb_flags;
  srb->RequestTag = static_cast<ULONG>(rec->sequence);
  srb->RequestAttribute = r->queue_action;
  srb->TimeOutValue = r->timeout_s;
  srb->AddressOffset = static_cast<ULONG>(address_at);
  srb->NumSrbExData = blocks;
  srb->DataTransferLength = r->data_length;
  srb->DataBuffer = r->data_length ? rec->DataBuffer() : nullptr;
  srb->OriginalRequest = rec;
  srb->MiniportContext = rec->srb_extension;
  auto* address = reinterpret_cast<PSTOR_ADDR_BTL8>(rec->srb_memory + address_at);
  address->Type = STOR_ADDRESS_TYPE_BTL8;
  address->Port = static_cast<USHORT>(a->index);
  address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
  address->Path = r->address.path;
  address->Target = r->address.target;
  address->Lun = r->address.lun;
  // Functions such as FLUSH and SHUTDOWN have no data block. Their request ends after the address,
  // with NumSrbExData at 0.
  if (!blocks) return;
  srb->SrbExDataOffset[0] = static_cast<ULONG>(block_at);
  uint8_t* block = rec->srb_memory + block_at;
  // A length is given only along with a buffer, so a miniport that trusts the length never writes
  // through a null pointer.
  UCHAR sense_length = rec->sense ? r->sense_length : 0;
  switch (type) {
    case SrbExDataTypeScsiCdb16: {
      auto* b = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(block);
      b->Type = type;
      b->Length = SRBEX_DATA_SCSI_CDB16_LENGTH;
      b->CdbLength = static_cast<UCHAR>(r->cdb.size());
      memcpy(b->Cdb, r->cdb.data(), r->cdb.size());
      b->SenseInfoBuffer = rec->sense;
      b->SenseInfoBufferLength = sense_length;
      break;
    }
    case SrbExDataTypeScsiCdb32: {
      auto* b = reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(block);
      b->Type = type;
      b->Length = SRBEX_DATA_SCSI_CDB32_LENGTH;
      b->CdbLength = static_cast<UCHAR>(r->cdb.size());
      memcpy(b->Cdb, r->cdb.data(), r->cdb.size());
      b->SenseInfoBuffer = rec->sense;
      b->SenseInfoBufferLength = sense_length;
      break;
    }
    case SrbExDataTypeScsiCdbVar: {
      auto* b = reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(block);
      b->Type = type;
      // Length leaves out the Type and Length fields that open the block, 8 bytes together.
      b->Length = static_cast<ULONG>(block_size - 8);
      b->CdbLength = static_cast<ULONG>(r->cdb.size());
      memcpy(b->Cdb, r->cdb.data(), r->cdb.size());
      b->SenseInfoBuffer = rec->sense;
      b->SenseInfoBufferLength = sense_length;
      break;
    }
    case SrbExDataTypePower: {
      auto* b = reinterpret_cast<PSRBEX_DATA_POWER>(block);
      b->Type = type;
      b->Length = SRBEX_DATA_POWER_LENGTH;
      b->SrbPowerFlags = r->power_flags;
      b->DevicePowerState = r->power_state;
      b->PowerAction = r->power_action.value_or(StorPowerActionNone);
      break;
    }
    case SrbExDataTypePnP: {
      auto* b = reinterpret_cast<PSRBEX_DATA_PNP>(block);
      b->Type = type;
      b->Length = SRBEX_DATA_PNP_LENGTH;
      b->PnPAction = r->pnp_action.value_or(StorStartDevice);
      b->SrbPnPFlags = r->pnp_flags;
      break;
    }
    case SrbExDataTypeWmi: {
      auto* b = reinterpret_cast<PSRBEX_DATA_WMI>(block);
      b->Type = type;
      b->Length = SRBEX_DATA_WMI_LENGTH;
      // An absent subfunction is passed as 0, just as a missing power or PnP action falls back to
      // a default value above.
      b->WMISubFunction = r->wmi_subfunction.value_or(0);
      b->WMIFlags = r->wmi_flags;
      b->DataPath = r->wmi_data_path;
      break;
    }
    default: break;
  }
}

// Status, sense and length as the miniport left them.
void CollectResults(RequestRecord* rec) {
  Request* r = rec->request;
  // The whole status byte is kept, flag bits included. The autosense flag is tested further down,
  // and callers that want the bare status must mask it with SRB_STATUS.
  r->srb_status = rec->SrbStatus();
  UCHAR sense_length = 0;
  if (rec->extended) {
    auto* srb = rec->ex();
    r->transferred = srb->DataTransferLength;
    PSRBEX_DATA b = nullptr;
    // A request carries at most one CDB block, but its type depends on the CDB's length, so the
    // three types are tried in turn.
    for (auto t : {SrbExDataTypeScsiCdb16, SrbExDataTypeScsiCdb32, SrbExDataTypeScsiCdbVar})
      if (!b) b = FirstBlockOfType(srb, t);
    if (b) {
      if (b->Type == SrbExDataTypeScsiCdbVar) {
        auto* v = reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(b);
        r->scsi_status = v->ScsiStatus;
        sense_length = v->SenseInfoBufferLength;
      } else {  // CDB16 and CDB32 share the head
        auto* c = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(b);
        r->scsi_status = c->ScsiStatus;
        sense_length = c->SenseInfoBufferLength;
      }
    }
  } else {
    auto* srb = rec->classic();
    r->transferred = srb->DataTransferLength;
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
      r->scsi_status = srb->ScsiStatus;
      sense_length = srb->SenseInfoBufferLength;
    }
  }
  // Sense is handed over only if the miniport flagged it as valid and had a buffer for it. The
  // length it reports is capped by what the owner asked for: a report of 252 against a
  // sense_length of 18 copies 18 bytes.
  r->sense.clear();
  if ((r->srb_status & SRB_STATUS_AUTOSENSE_VALID) && rec->sense)
    r->sense.assign(rec->sense, rec->sense + std::min<size_t>(sense_length, r->sense_length));
}

// The flag makes a second call harmless. The region has to go before the record is retired, since
// Accept clears the flag and registers a new buffer when the record is reused.
void ForgetData(AdapterState* a, RequestRecord* rec) {
  if (rec->data_registered) {
    a->port->RemoveRegion(rec->data_registration, rec->DataBuffer());
    rec->data_registered = false;
  }
}

// A dump instance has no interrupts: while requests are out the port calls HwInterrupt itself.
void ArmDumpPoll(AdapterState* a) {
  // One poll is pending at most. The chain ends by itself when no request is out, and Pump starts
  // it again after it has sent the next one.
  if (!a->dump || !a->outstanding || a->poll_pending) return;
  a->poll_pending = true;
  a->Schedule(kDumpPollUs, 0, DEVICE_LEVEL, "dump poll", [a] {
    a->poll_pending = false;
    CallLineInterrupt(a);
    // Re-arms only after the interrupt call, so requests completed by that call are already off
    // the outstanding count.
    ArmDumpPoll(a);
  });
}

// Takes a record off the port's queue.
void Unqueue(AdapterState* a, RequestRecord* rec) {
  a->queue.Remove(rec);
  if (rec->queued_kind) {
    --a->queue_held_kinds;
    --rec->lun->waiting;
  }
}

// Hands one unqueued record to the miniport. State and counts are set before any miniport code
// runs, because the miniport may complete the request from inside HwBuildIo or HwStartIo, and
// CompleteRequest insists on kInMiniport and takes the counts back.
void Dispatch(AdapterState* a, RequestRecord* rec) {
  const HW_INITIALIZATION_DATA& init = a->instance->init;
  rec->state = RequestRecord::State::kInMiniport;
  ++a->outstanding;
  if (rec->queued_kind) ++rec->lun->outstanding;
  kern::EventLoop& loop = a->loop();
  rec->submit_cpu = loop.CurrentProcessor();
  rec->request->submit_cpu = rec->submit_cpu;
  if (a->port->script.bus_reset_on_timeout && rec->queued_kind && rec->request->timeout_s && init.HwResetBus) {
    uint64_t sequence = rec->sequence;
    Address at = rec->address;
    // The timer is not cancelled when the request completes, so it carries the sequence number. A
    // time-out of 10 s is scheduled as 10,000,000 microseconds.
    a->Schedule(kern::Micros{rec->request->timeout_s} * 1'000'000, rec->submit_cpu, DISPATCH_LEVEL,
                "request time-out", [a, rec, sequence, at] {
                  // The record may have been retired and given to another request since. The state
                  // shows whether it is out, and the sequence shows whether it is still the same
                  // request.
                  if (rec->state != RequestRecord::State::kInMiniport || rec->sequence != sequence) return;
                  bool startio = TakeLock(a->startio_lock, "HwResetBus");
                  {
                    // The inner braces end the unlock as soon as the miniport returns, so the
                    // port's own state is touched under the platform lock again.
                    kern::PlatformUnlock miniport;
                    a->instance->init.HwResetBus(a->extension, at.path);
                  }
                  a->CheckLocksReleased("HwResetBus");
                  if (startio) DropLock(a->startio_lock, "HwResetBus");
                });
  }
  auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(rec->srb);
  BOOLEAN go = TRUE;
  if (init.HwBuildIo) {
    rec->in_build_io = true;
    {
      kern::PlatformUnlock miniport;  // processors enter build-I/O at once
      go = init.HwBuildIo(a->extension, srb);
    }
    a->CheckLocksReleased("HwBuildIo");
    rec->in_build_io = false;
    // The miniport may finish a request while building it. It is then already collected, delivered
    // and retired, and passing it on to HwStartIo would hand out a request that is over.
    if (rec->completed) {
      if (go) kern::Fail("HwBuildIo of %s completed %s and returned TRUE", a->name.c_str(), rec->Name().c_str());
      return;
    }
  }
  // When HwBuildIo returns FALSE the miniport keeps the request without a start. It stays in
  // kInMiniport and counts as outstanding until the miniport completes it.
  if (!go || !a->alive()) return;
  const bool half = a->config.SynchronizationModel == StorSynchronizeHalfDuplex;
  const KIRQL saved = loop.CurrentIrql();
  // TakeLock tells whether this call has to drop the lock afterwards. The result must be kept and
  // tested, since dropping it regardless would also happen where this call was told not to.
  bool startio = TakeLock(a->startio_lock, "HwStartIo");
  bool interrupt = false;
  // In the half-duplex model HwStartIo must not overlap the interrupt routine either, so the IRQL
  // is raised and the interrupt lock taken inside the start-I/O lock. They are undone in reverse
  // order, the IRQL last.
  if (half) {
    loop.SetIrql(DEVICE_LEVEL);
    interrupt = TakeLock(a->interrupt_lock, "HwStartIo");
  }
  {
    kern::PlatformUnlock miniport;
    init.HwStartIo(a->extension, srb);
  }
  a->CheckLocksReleased("HwStartIo");
  if (interrupt) DropLock(a->interrupt_lock, "HwStartIo");
  if (startio) DropLock(a->startio_lock, "HwStartIo");
  loop.SetIrql(saved);
}

// Also ends a busy period whose time has run out, even if fewer requests completed than the
// miniport asked for.
bool AdapterBlocked(AdapterState* a) {
  if (a->paused) return true;
  if (a->busy && a->loop().Now() >= a->busy_until) a->busy = false;
  if (a->busy) return true;
  // A dump instance works through one request at a time. A MaxNumberOfIO of 0 means no limit; with
  // 32, the adapter is blocked as soon as 32 requests are out.
  uint32_t max_io = a->dump ? 1 : a->config.MaxNumberOfIO;
  return max_io && a->outstanding >= max_io;
}

bool LunBlocked(AdapterState* a, LunState& l) {
  if (l.paused) return true;
  // Either field alone marks the LUN as busy. With no requests to wait for, the count is 0 and the
  // time alone holds the LUN, so both must be cleared together when the period ends.
  if (l.busy_remaining || l.busy_until) {
    if (a->loop().Now() < l.busy_until) return true;
    l.busy_remaining = 0;
    l.busy_until = 0;
  }
  // A LUN at its depth is held until a completion lowers its count. CompleteRequest schedules the
  // pump that looks again.
  return l.outstanding >= a->DepthOf(l);
}

// Sends whatever may go, one request per pass. After each dispatch the scan starts again at the
// head, because miniport code has run and may have paused, completed or changed something, and the
// dispatched record no longer links to the next one.
void Pump(AdapterState* a) {
  if (!a->running()) return;
  bool restart = true;
  while (restart) {
    restart = false;
    // LUNs found blocked in this pass: their later requests wait too, in order.
    a->blocked.clear();
    // Taken once per pass. That is enough, since a pass ends with its first dispatch and the next
    // one asks again.
    const bool adapter_blocked = AdapterBlocked(a);
    // Requests the rest of the queue holds that may still go: none once every held kind waits on
    // a blocked LUN (or the adapter) and no other kind is left.
    size_t others = a->queue.size - a->queue_held_kinds, open_held = a->queue_held_kinds;
    // Example: five requests wait, three for blocked LUN A, one for B and one power request. The
    // scan starts with others 1 and open_held 4. The first of A lowers open_held to 1, and A's
    // others are skipped. The scan stops once both reach 0, without walking the rest.
    for (RequestRecord* rec = a->queue.head; rec && (others || open_held); rec = rec->next) {
      if (rec->queued_kind) {
        // A LUN already found blocked stays blocked for the whole pass, so a later request cannot
        // overtake an earlier one for the same LUN.
        const bool seen = std::find(a->blocked.begin(), a->blocked.end(), rec->address) != a->blocked.end();
        if (seen || adapter_blocked || LunBlocked(a, *rec->lun)) {
          if (!seen) {
            a->blocked.push_back(rec->address);
            // A blocked adapter rules out the held kinds altogether. Otherwise this LUN's waiting
            // requests are subtracted once, and the minimum keeps the unsigned count from
            // wrapping.
            open_held = adapter_blocked ? 0 : open_held - std::min(open_held, rec->lun->waiting);
          }
          continue;
        }
      } else {
        --others;
      }
      // The record leaves the queue before the miniport sees it, so a Pump that runs meanwhile
      // cannot send it twice.
      Unqueue(a, rec);
      Dispatch(a, rec);
      restart = a->running();
      break;
    }
  }
  // Covers requests sent in this run as well as those still out from earlier ones.
  ArmDumpPoll(a);
}

// A record for a new request: the oldest retired one once enough rest, else a fresh one.
RequestRecord* TakeRecord(AdapterState* a) {
  // Taking a retired record only above the threshold keeps recently completed ones untouched, so a
  // late second completion still finds the name of its own request.
  if (a->retired.size > kRetiredRequests) return a->retired.PopFront();
  if (RequestRecord* fresh = a->fresh.PopFront()) return fresh;
  // Slabs grow from 32 records by doubling, 64, 128 and so on, up to 1024. Existing slabs are not
  // moved, so pointers to their records stay valid.
  const size_t count = a->slabs.empty() ? 32 : std::min<size_t>(a->slabs.back().count * 2, 1024);
  a->slabs.push_back({std::make_unique<RequestRecord[]>(count), count});
  RequestRecord* slab = a->slabs.back().records.get();
  for (size_t i = 0; i < count; ++i) {
    RequestRecord* rec = &slab[i];
    rec->adapter = a;
    rec->srb = rec->srb_memory;
    if (a->srb_extension_size) {
      // The usable size is rounded up to 16, the allocation to 64, because aligned_alloc wants a
      // multiple of its alignment. An extension of 100 bytes becomes 112 usable bytes in a
      // 128-byte allocation.
      rec->srb_extension_size = (a->srb_extension_size + 15) & ~size_t{15};
      rec->srb_extension = static_cast<uint8_t*>(aligned_alloc(64, (rec->srb_extension_size + 63) & ~size_t{63}));
      // As on the real port, an SRB extension is not cleared for each request: the miniport
      // sets up what it uses. A fresh one holds a pattern, never zeroes by chance.
      memset(rec->srb_extension, 0xCD, rec->srb_extension_size);
      a->port->AddRegion(rec->srb_extension, rec->srb_extension_size);
    }
    // Record 0 goes straight to the caller, so it must not be on the fresh list as well.
    if (i) a->fresh.PushBack(rec);
  }
  return slab;
}

// The completed flag is left as the caller set it. CompleteRequest uses it to tell a double
// completion from a request that was never handed out.
void Retire(AdapterState* a, RequestRecord* rec) {
  rec->state = RequestRecord::State::kFree;
  a->retired.PushBack(rec);
}

}  // namespace

// The links live in the record itself, so a record can be on one list at a time and has to be
// removed before it is added elsewhere.
void RecordList::PushBack(RequestRecord* r) {
  r->next = nullptr;
  r->prev = tail;
  (tail ? tail->next : head) = r;
  tail = r;
  ++size;
}

// The record must be on this list. One that is on no list has two null links, looks like a sole
// member, and would empty head and tail.
void RecordList::Remove(RequestRecord* r) {
  (r->prev ? r->prev->next : head) = r->next;
  (r->next ? r->next->prev : tail) = r->prev;
  r->next = r->prev = nullptr;
  --size;
}

RequestRecord* RecordList::PopFront() {
  RequestRecord* r = head;
  if (r) Remove(r);
  return r;
}

// Built from the copies Accept put in the record, not from the Request, which its owner may have
// released after the completion.
std::string RequestRecord::Name() const {
  if (!given_name.empty()) return given_name;
  return NameFrom(function, cdb, cdb_length, sequence, address, adapter->name);
}

// Finds the record that owns a request block, whatever its state. The slab ranges are checked
// first, so an unknown pointer is compared but never followed.
RequestRecord* RecordOf(AdapterState* a, const void* srb) {
  const auto* p = static_cast<const uint8_t*>(srb);
  // The largest slab, made last, holds most of the records.
  for (auto it = a->slabs.rbegin(); it != a->slabs.rend(); ++it) {
    const AdapterState::RecordSlab& slab = *it;
    const auto* first = reinterpret_cast<const uint8_t*>(slab.records.get());
    if (p < first || p >= first + slab.count * sizeof(RequestRecord)) continue;
    RequestRecord* rec = &slab.records[size_t(p - first) / sizeof(RequestRecord)];
    // A pointer into the middle of a record is turned down: it has to be exactly the address the
    // miniport was given.
    return rec->srb == srb ? rec : nullptr;
  }
  return nullptr;
}

// Queued records pass as well as those with the miniport; only free ones are left out.
RequestRecord* ActiveRecord(AdapterState* a, void* srb) {
  RequestRecord* rec = RecordOf(a, srb);
  return rec && rec->state != RequestRecord::State::kFree ? rec : nullptr;
}

void SchedulePump(AdapterState* a, kern::Micros delay) {
  // Immediate pumps are merged into one pending event. Delayed ones are not, since they serve as
  // the wake-up at the end of a busy period and must not swallow an earlier pump.
  if (delay == 0) {
    if (a->pump_pending) return;
    a->pump_pending = true;
  }
  kern::EventLoop& loop = a->loop();
  a->Schedule(delay, a->port->PickCpu(loop.CurrentProcessor()), DISPATCH_LEVEL, "request pump", [a, delay] {
    // Cleared before Pump runs, so that a completion or a resume during the pump can schedule
    // another one.
    if (delay == 0) a->pump_pending = false;
    Pump(a);
  });
}

// Checks a request, gives it a record, builds its request block and queues it. All refusals come
// before TakeRecord, so a refused request leaves no trace in the queue or the counters.
void Accept(AdapterState* a, Request* r) {
  r->completed = false;
  r->srb_status = SRB_STATUS_PENDING;
  r->scsi_status = 0;
  r->sense.clear();
  r->transferred = 0;
  // The number the request will get if it is accepted, set early so that a refusal can name it. A
  // refusal does not use it up: after a refused #42 the next request is #42 again.
  r->sequence = a->sequence + 1;
  if (a->phase == Phase::kRemoved) return Refuse(a, r, SRB_STATUS_NO_DEVICE, "the adapter was removed");
  if (!a->running()) return Refuse(a, r, SRB_STATUS_NO_HBA, "the adapter is not started");
  // A buffer_size of 0 means the buffer is exactly as long as the data.
  const size_t buffer = r->buffer_size ? r->buffer_size : r->data_length;
  if (r->data_length > buffer) return Refuse(a, r, SRB_STATUS_INVALID_REQUEST, "its data length exceeds its buffer");
  if (r->data_length && !r->data) return Refuse(a, r, SRB_STATUS_INVALID_REQUEST, "it has a length but no buffer");
  const HW_INITIALIZATION_DATA& init = a->instance->init;
  const bool takes_extended = init.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
  // kAuto follows what the miniport declared, while an explicit form is kept and, if extended,
  // checked against the declaration below.
  const bool extended = r->form == SrbForm::kExtended || (r->form == SrbForm::kAuto && takes_extended);
  if (extended && !takes_extended)
    return Refuse(a, r, SRB_STATUS_INVALID_REQUEST, "the miniport takes no extended requests");
  if (r->function == SRB_FUNCTION_EXECUTE_SCSI) {
    // The limit of 255 keeps the length within the one-byte CdbLength of the classic, CDB16 and
    // CDB32 forms.
    if (r->cdb.empty() || r->cdb.size() > 255) return Refuse(a, r, SRB_STATUS_INVALID_REQUEST, "bad CDB length");
    if (!extended && r->cdb.size() > 16)
      return Refuse(a, r, SRB_STATUS_INVALID_REQUEST, "a classic request carries at most 16 CDB bytes");
    if (r->data_length > a->max_transfer)
      return Refuse(a, r, SRB_STATUS_INVALID_REQUEST, "its length exceeds the maximum transfer length");
    if (r->address.path >= a->buses) return Refuse(a, r, SRB_STATUS_INVALID_PATH_ID, "no such bus");
    if (r->address.target >= a->targets) return Refuse(a, r, SRB_STATUS_INVALID_TARGET_ID, "no such target");
    if (r->address.lun >= a->luns) return Refuse(a, r, SRB_STATUS_INVALID_LUN, "no such LUN");
  }
  if (r->function == SRB_FUNCTION_WMI && !extended)
    return Refuse(a, r, SRB_STATUS_INVALID_REQUEST, "WMI requests are extended requests");

  RequestRecord* rec = TakeRecord(a);
  rec->request = r;
  rec->state = RequestRecord::State::kQueued;
  rec->address = r->address;
  rec->function = r->function;
  // The copy in the record may be cut short. The request block is not affected, as the builders
  // take the CDB from the Request.
  rec->cdb_length = static_cast<uint8_t>(std::min<size_t>(r->cdb.size(), sizeof rec->cdb));
  if (rec->cdb_length) memcpy(rec->cdb, r->cdb.data(), rec->cdb_length);
  rec->given_name.assign(r->name);
  rec->extended = extended;
  rec->queued_kind = IsQueuedKind(r->function);
  // Stays null for the kinds that are not held, so code using rec->lun has to test queued_kind
  // first.
  rec->lun = rec->queued_kind ? &a->Lun(r->address) : nullptr;
  // Records are reused, so what the last request left behind is reset here, including the flag
  // that marks the scatter-gather list as built.
  rec->completed = false;
  rec->in_build_io = false;
  rec->sg_built = false;
  rec->sequence = ++a->sequence;
  rec->sense = nullptr;
  if (r->sense_length && r->function == SRB_FUNCTION_EXECUTE_SCSI) {
    rec->sense = rec->sense_memory;
    memset(rec->sense, 0, r->sense_length);
  }
  rec->bounce = nullptr;
  // The mask has the low address bits set that must be zero. With a mask of 3, an address ending
  // in 2 needs the copy and one ending in 4 does not.
  if (r->data_length && (reinterpret_cast<uintptr_t>(r->data) & a->config.AlignmentMask)) {
    // The buffer breaks the miniport's alignment: it sees an aligned copy instead.
    if (rec->bounce_capacity < r->data_length) {
      free(rec->bounce_memory);
      // The bounce buffer stays with the record and grows in 4 KiB steps: 5000 bytes allocate
      // 8192, and a later request of 8000 bytes reuses them.
      rec->bounce_capacity = (size_t(r->data_length) + 4095) & ~size_t{4095};
      rec->bounce_memory = static_cast<uint8_t*>(aligned_alloc(4096, rec->bounce_capacity));
    }
    rec->bounce = rec->bounce_memory;
    // Copied in whatever the direction. CompleteRequest copies back only for requests flagged
    // DATA_IN.
    memcpy(rec->bounce, r->data, r->data_length);
  }
  rec->data_registered = false;
  if (r->data_length) {
    // What gets registered is the buffer the miniport sees, so this has to come after the choice
    // of the bounce copy.
    rec->data_registration = a->port->AddRegion(rec->DataBuffer(), r->data_length);
    rec->data_registered = true;
  }
  if (extended)
    BuildExtended(a, rec);
  else
    BuildClassic(a, rec);
  a->queue.PushBack(rec);
  if (rec->queued_kind) {
    ++a->queue_held_kinds;
    ++rec->lun->waiting;
  }
  // Runs at once rather than through the loop, so the request may already be with the miniport, or
  // even completed, when Accept returns.
  Pump(a);
}

// Checks that the miniport may complete this request now, collects the results, lowers the counts,
// delivers to the owner and retires the record. A failed check returns before any of that, so the
// counts stay as they were.
void CompleteRequest(AdapterState* a, void* srb, const char* routine, bool on_request_processor) {
  kern::AssertIrqlAtMost(DEVICE_LEVEL, routine);
  RequestRecord* rec = RecordOf(a, srb);
  // A free record that was never completed is one no miniport holds: it is fresh, or FailQueued
  // took it off the queue.
  if (!rec || (rec->state == RequestRecord::State::kFree && !rec->completed)) {
    kern::Fail("%s: %p is not a request of %s", routine, srb, a->name.c_str());
    return;
  }
  if (rec->state == RequestRecord::State::kFree) {
    kern::Fail("%s: %s was completed twice", routine, rec->Name().c_str());
    return;
  }
  // The record is still in the queue here, so completing it would leave a finished request to be
  // dispatched later.
  if (rec->state != RequestRecord::State::kInMiniport) {
    kern::Fail("%s: %s was never handed to the miniport", routine, rec->Name().c_str());
    return;
  }
  // Accept's Request starts out as PENDING, so a completion with that status would tell the owner
  // nothing.
  if (SRB_STATUS(rec->SrbStatus()) == SRB_STATUS_PENDING) {
    kern::Fail("%s: %s completed with status PENDING", routine, rec->Name().c_str());
    return;
  }
  Request* r = rec->request;
  // A WMI request whose buffer was too small answers the size it needs.
  bool needs_more = r->function == SRB_FUNCTION_WMI && SRB_STATUS(rec->SrbStatus()) == SRB_STATUS_DATA_OVERRUN;
  if (rec->DataTransferLength() > r->data_length && !needs_more)
    kern::Fail("%s: %s completed with a transfer length of %u above the %u it was given", routine,
               rec->Name().c_str(), rec->DataTransferLength(), r->data_length);
  CollectResults(rec);
  // Limits the reported length so the owner never sees more bytes than its buffer has. A WMI
  // overrun keeps the larger number, which is the answer, and the copy below has its own limit.
  if (r->transferred > r->data_length && !needs_more) r->transferred = r->data_length;
  if (rec->bounce && (r->srb_flags & SRB_FLAGS_DATA_IN))
    memcpy(r->data, rec->bounce, std::min(r->transferred, r->data_length));
  rec->completed = true;
  --a->outstanding;
  if (rec->queued_kind) {
    LunState& l = *rec->lun;
    --l.outstanding;
    // A busy LUN opens early when the count it waits for is used up. With a count of 2, the second
    // completion ends the period before its time is over.
    if (l.busy_remaining && --l.busy_remaining == 0) l.busy_until = 0;
  }
  if (a->busy && a->busy_remaining && --a->busy_remaining == 0) a->busy = false;
  // Has to follow the copy out of the bounce buffer and come before Retire.
  ForgetData(a, rec);

  kern::EventLoop& loop = a->loop();
  const bool redirect = a->perf_applied && (a->perf_flags & (STOR_PERF_DPC_REDIRECTION |
                                                             STOR_PERF_COMPLETE_ON_REQUEST_PROCESSOR));
  // Delivery goes back to the submitting processor if the caller or the applied performance flags
  // ask for it, otherwise it stays on the processor that completes the request.
  unsigned cpu = (on_request_processor || redirect) ? rec->submit_cpu : loop.CurrentProcessor();
  Deliver(loop, r, cpu, "completion");
  // The record rests among the retired ones a while, so a second completion can be named.
  Retire(a, rec);
  // Goes through the loop because this call comes from miniport code. Pumping directly would enter
  // HwStartIo from inside the miniport's own completion.
  SchedulePump(a);
}

// Ends requests that still wait in the queue with the given status. They were never counted as
// outstanding, so only the queue's counters change. Deliver merely schedules, so no owner can add
// a request while the loop runs.
void FailQueued(AdapterState* a, uint8_t status) {
  while (RequestRecord* rec = a->queue.head) {
    Unqueue(a, rec);
    Request* r = rec->request;
    r->srb_status = status;
    r->transferred = 0;
    ForgetData(a, rec);
    Deliver(a->loop(), r, a->loop().CurrentProcessor(), "refusal");
    rec->completed = false;  // never handed out: a completion of it names no request
    Retire(a, rec);
  }
}

// Walks the slabs rather than the queue, because a record that is with the miniport is on no list
// at all.
void CheckNeverCompleted(AdapterState* a) {
  for (auto& slab : a->slabs)
    for (size_t i = 0; i < slab.count; ++i) {
      const RequestRecord& rec = slab.records[i];
      if (rec.state == RequestRecord::State::kInMiniport)
        kern::Fail("%s was never completed by the miniport of %s", rec.Name().c_str(), a->name.c_str());
      else if (rec.state == RequestRecord::State::kQueued)
        kern::Fail("%s was still held by the port when %s stopped", rec.Name().c_str(), a->name.c_str());
    }
}

// ------------------------------------------------------------------------------------------
// The request path seen from outside.

void Adapter::Submit(Request* request) {
  AdapterState* a = state_;
  kern::EventLoop& loop = a->loop();
  unsigned cpu = loop.NextProcessor();
  // Accept runs later from the loop, so the caller gets no result here. Even a refusal arrives
  // through done, and the Request must live until then.
  loop.Schedule(0, [a, request] { Accept(a, request); }, cpu, DISPATCH_LEVEL, "submit");
}

// Works from the Request alone, since a refused request has no record to ask.
std::string Adapter::NameOf(const Request& request) const {
  if (!request.name.empty()) return request.name;
  return NameFrom(request.function, request.cdb.data(), request.cdb.size(), request.sequence, request.address,
                  state_->name);
}

unsigned Adapter::Outstanding() const { return state_->outstanding; }
size_t Adapter::Queued() const { return state_->queue.size; }
bool Adapter::Paused() const { return state_->paused; }
bool Adapter::DevicePaused(Address address) const { return state_->Lun(address).paused; }
uint32_t Adapter::QueueDepth(Address address) const { return state_->DepthOf(address); }

// Goes through the port's own service, so the first question for an address creates the extension,
// and an address out of range gives null.
void* Adapter::LogicalUnit(Address address) const {
  return StorPortGetLogicalUnit(state_->extension, address.path, address.target, address.lun);
}

Adapter* Adapter::FromExtension(const void* extension) {
  AdapterState* a = FindAdapter(extension);
  return a ? &a->handle : nullptr;
}

}  // namespace storport

using namespace storport;

namespace {

// A new pause replaces the timer of the one before, so the latest call decides when it ends. An
// event of 0 means no timer is set, and end must store that 0 itself once it has fired.
void PauseFor(AdapterState* a, uint64_t& event, ULONG seconds, std::function<void()> end) {
  if (event) a->loop().Cancel(event);
  event = 0;
  if (seconds == STOR_PAUSE_NO_TIME_LIMIT) return;
  // The limit comes in seconds and the loop counts microseconds: 5 becomes 5,000,000.
  event = a->Schedule(uint64_t(seconds) * 1'000'000, 0, DISPATCH_LEVEL, "pause time-out", std::move(end));
}

// Pauses and resumes of the adapter join its call log with their virtual time.
void LogPauseCall(AdapterState* a, const std::string& what, bool refused) {
  // A pause of 60 at time 1500 is logged as "StorPortPause(60) @ 1500", or as "StorPortPause(60)
  // refused @ 1500" when the script turns it down.
  a->calls.push_back(what + (refused ? " refused" : "") + " @ " + std::to_string(a->loop().Now()));
}
}  // namespace

extern "C" {

// Holds back the queued kinds from the next scan on. Requests already with the miniport stay
// there, and the other kinds still go out.
BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG TimeOut) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortPause", DISPATCH_LEVEL);
  if (!a) return FALSE;
  const bool refused = TakeScripted(a->port->script.fail_pause);
  LogPauseCall(a, "StorPortPause(" + std::to_string(TimeOut) + ")", refused);
  if (refused) return FALSE;
  a->paused = true;
  PauseFor(a, a->pause_event, TimeOut, [a] {
    // The event has fired, so its number must not be left for a later resume or pause to cancel.
    a->pause_event = 0;
    a->paused = false;
    SchedulePump(a);
  });
  return TRUE;
}

// Pauses are not counted: one resume ends the pause however many calls set it.
BOOLEAN StorPortResume(PVOID HwDeviceExtension) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortResume", DISPATCH_LEVEL);
  if (!a) return FALSE;
  const bool refused = TakeScripted(a->port->script.fail_resume);
  LogPauseCall(a, "StorPortResume", refused);
  if (refused) return FALSE;
  if (a->pause_event) a->loop().Cancel(a->pause_event);
  a->pause_event = 0;
  a->paused = false;
  SchedulePump(a);
  return TRUE;
}

BOOLEAN StorPortPauseDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, ULONG TimeOut) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortPauseDevice", DISPATCH_LEVEL);
  if (!a || TakeScripted(a->port->script.fail_pause_device)) return FALSE;
  Address at{PathId, TargetId, Lun};
  LunState& l = a->Lun(at);
  l.paused = true;
  // The timer keeps the address and looks the LUN up again when it fires, so no reference has to
  // last through the wait.
  PauseFor(a, l.pause_event, TimeOut, [a, at] {
    LunState& lun = a->Lun(at);
    lun.pause_event = 0;
    lun.paused = false;
    SchedulePump(a);
  });
  return TRUE;
}

BOOLEAN StorPortResumeDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortResumeDevice", DISPATCH_LEVEL);
  if (!a || TakeScripted(a->port->script.fail_resume_device)) return FALSE;
  LunState& l = a->Lun({PathId, TargetId, Lun});
  if (l.pause_event) a->loop().Cancel(l.pause_event);
  l.pause_event = 0;
  l.paused = false;
  SchedulePump(a);
  return TRUE;
}

// Holds the queued kinds until enough requests complete, the time runs out or StorPortReady is
// called, whichever comes first.
BOOLEAN StorPortBusy(PVOID HwDeviceExtension, ULONG RequestsToComplete) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortBusy", DEVICE_LEVEL);
  if (!a) return FALSE;
  a->busy = true;
  // Capped by what is out, as more completions than that could not arrive: 10 asked with 3 out
  // waits for 3. A request for 0 waits for everything that is out, through the line below the
  // time.
  a->busy_remaining = std::min<unsigned>(RequestsToComplete, a->outstanding);
  a->busy_until = a->loop().Now() + kBusyHoldUs;
  if (a->busy_remaining == 0 && a->outstanding) a->busy_remaining = a->outstanding;
  // This delayed pump is what notices the end of the period if no completion comes. AdapterBlocked
  // then clears the flag.
  SchedulePump(a, kBusyHoldUs);
  return TRUE;
}

BOOLEAN StorPortReady(PVOID HwDeviceExtension) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortReady", DEVICE_LEVEL);
  if (!a) return FALSE;
  a->busy = false;
  a->busy_remaining = 0;
  SchedulePump(a);
  return TRUE;
}

BOOLEAN StorPortDeviceBusy(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                           ULONG RequestsToComplete) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortDeviceBusy", DEVICE_LEVEL);
  if (!a) return FALSE;
  LunState& l = a->Lun({PathId, TargetId, Lun});
  // Unlike for the adapter, a count of 0 is kept here, so completions do not shorten the period
  // and it lasts until its time or StorPortDeviceReady.
  l.busy_remaining = std::min<unsigned>(RequestsToComplete, l.outstanding);
  l.busy_until = a->loop().Now() + kBusyHoldUs;
  SchedulePump(a, kBusyHoldUs);
  return TRUE;
}

BOOLEAN StorPortDeviceReady(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortDeviceReady", DEVICE_LEVEL);
  if (!a) return FALSE;
  LunState& l = a->Lun({PathId, TargetId, Lun});
  l.busy_remaining = 0;
  l.busy_until = 0;
  SchedulePump(a);
  return TRUE;
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                    ULONG Depth) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortSetDeviceQueueDepth", DISPATCH_LEVEL);
  // Accepts 1 to kMaxLunQueueDepth. Lowering the depth recalls nothing: requests already with the
  // miniport stay there.
  if (!a || Depth == 0 || Depth > kMaxLunQueueDepth) return FALSE;
  if (TakeScripted(a->port->script.fail_queue_depth)) return FALSE;
  a->Lun({PathId, TargetId, Lun}).depth = Depth;
  SchedulePump(a);
  return TRUE;
}

PVOID StorPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortGetLogicalUnit", DEVICE_LEVEL);
  if (!a || !a->config.SpecificLuExtensionSize) return nullptr;
  if (PathId >= a->buses || TargetId >= a->targets || Lun >= a->luns) return nullptr;
  LunState& l = a->Lun({PathId, TargetId, Lun});
  // Made on first use and zeroed by the empty parentheses. Later calls for the same LUN return the
  // same memory, so a miniport can keep its state there.
  if (!l.extension) l.extension.reset(new uint8_t[a->config.SpecificLuExtensionSize]());
  return l.extension.get();
}

ULONG StorPortGetSystemAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, PVOID* SystemAddress) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortGetSystemAddress", DEVICE_LEVEL);
  if (!a || !SystemAddress) return STOR_STATUS_INVALID_PARAMETER;
  RequestRecord* rec = ActiveRecord(a, Srb);
  if (!rec) {
    kern::Fail("StorPortGetSystemAddress: %p is no request of %s in progress", (void*)Srb, a->name.c_str());
    return STOR_STATUS_INVALID_PARAMETER;
  }
  *SystemAddress = rec->DataTransferLength() ? rec->DataBuffer() : nullptr;
  // A request without data has no address to give, so it yields null and UNSUCCESSFUL, though the
  // request itself is valid. The length comes from the request block, where the miniport may have
  // changed it.
  return *SystemAddress ? STOR_STATUS_SUCCESS : STOR_STATUS_UNSUCCESSFUL;
}

// The list belongs to the record and is built on the first call. Repeated calls for the same
// request return it unchanged, and it lasts until the record is reused.
PSTOR_SCATTER_GATHER_LIST StorPortGetScatterGatherList(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(DeviceExtension, "StorPortGetScatterGatherList", DEVICE_LEVEL);
  if (!a) return nullptr;
  RequestRecord* rec = ActiveRecord(a, Srb);
  if (!rec) {
    kern::Fail("StorPortGetScatterGatherList: %p is no request of %s in progress", (void*)Srb, a->name.c_str());
    return nullptr;
  }
  // Taken from the owner's Request, so a transfer length the miniport has since written to the
  // request block does not alter the list.
  const ULONG length = rec->request->data_length;
  if (!length) return nullptr;
  auto* list = reinterpret_cast<PSTOR_SCATTER_GATHER_LIST>(rec->sg_memory.data());
  if (!rec->sg_built) {
    // One element, or one per 4 KiB page when the port is told to break them up, or runs of a
    // chosen length.
    const uintptr_t start = reinterpret_cast<uintptr_t>(rec->DataBuffer()), end = start + length;
    const bool pages = a->port->script.physical_page_breaks;
    const uint32_t run = a->port->script.sg_element_bytes;
    // Gives the end of the element starting at an address. With page breaks, data from 0x1F00 to
    // 0x3100 splits at 0x2000 and 0x3000 into lengths 0x100, 0x1000 and 0x100. A run of 0x800 also
    // cuts the middle one in two.
    auto next_of = [&](uintptr_t at) {
      uintptr_t next = pages ? std::min<uintptr_t>(end, (at | 4095) + 1) : end;
      return run ? std::min<uintptr_t>(next, at + run) : next;
    };
    // The elements are counted first, since the list is one block of memory whose size must be
    // known before it is filled.
    size_t count = 0;
    for (uintptr_t at = start; at < end; at = next_of(at)) ++count;
    rec->sg_memory.assign(offsetof(STOR_SCATTER_GATHER_LIST, List) + count * sizeof(STOR_SCATTER_GATHER_ELEMENT), 0);
    // Resizing may have moved the memory, so the pointer taken above has to be fetched again.
    list = reinterpret_cast<PSTOR_SCATTER_GATHER_LIST>(rec->sg_memory.data());
    list->NumberOfElements = static_cast<ULONG>(count);
    size_t i = 0;
    for (uintptr_t at = start; at < end; ++i) {
      uintptr_t next = next_of(at);
      // The buffer's own address serves as the physical address, with no translation between the
      // two.
      list->List[i].PhysicalAddress.QuadPart = static_cast<LONGLONG>(at);
      list->List[i].Length = static_cast<ULONG>(next - at);
      at = next;
    }
    rec->sg_built = true;
  }
  return list;
}

}  // extern "C"
