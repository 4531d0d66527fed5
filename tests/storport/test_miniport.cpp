// The test miniport. Written as a miniport is: plain records, the port's routines only, its own
// register definitions.
#include "test_miniport.h"

#include <cstring>

namespace testmp {

// Drives the test disk as a Storport miniport, with switches in control that make it misbehave and
// a trace of what it saw. DriverEntry registers the callbacks, HwFindAdapter maps the registers
// and fills in the configuration, and HwInitialize enables the device. Reads and writes go from
// HwStartIo through DataRequest and a ring to the device, one scatter-gather element at a time;
// the interrupt queues CompletionDpc, whose call to Advance issues the next element or completes
// the request. The ring and the current request belong to the StartIo lock, while the done flag
// and result pass through the interrupt lock.
Control control;
Trace trace;

// Puts only the switches and the trace back to their defaults. The dump mode is set anew by each
// DriverEntry, and the register address by each normal HwFindAdapter that finds its device.
void Reset() {
  control = Control{};
  trace = Trace{};
}

namespace {

// Registers of the device, as this driver knows them.
constexpr ULONG kRegId = 0x00, kRegControl = 0x04, kRegStatus = 0x08, kRegLba = 0x10, kRegCount = 0x18,
                kRegAddress = 0x20, kRegCommand = 0x28, kRegResult = 0x2C, kRegSectors = 0x30;
constexpr ULONG kDeviceId = 0x7E57D15C;
constexpr ULONG kControlEnable = 1, kControlInterrupts = 2, kControlMessage = 4;
constexpr ULONG kStatusReady = 1, kStatusDone = 2;
constexpr ULONG kCommandRead = 1, kCommandWrite = 2;
constexpr ULONG kSignature = 0x504D5454;  // 'TTMP'
constexpr ULONG kSector = 512;
constexpr unsigned kQueue = 512;

// Progress of one read or write, kept in the per-request memory whose size DriverEntry asks for.
// DataRequest clears it; element and done_bytes then move forward together in Advance.
struct RequestContext {
  ULONG element;  // scatter-gather element on the device
  ULONG done_bytes;
  BOOLEAN write;
  ULONG64 lba;
};

// State of one adapter instance. HwFindAdapter does not set the ring, the held list or current, so
// this memory has to arrive zeroed.
struct Extension {
  ULONG signature;
  PUCHAR registers;
  BOOLEAN dump;
  BOOLEAN removed;
  ULONG64 sectors;
  STOR_DPC completion_dpc;
  // The request whose element is on the device; null means the device is free and StartNext may
  // issue.
  PSCSI_REQUEST_BLOCK current;
  PSCSI_REQUEST_BLOCK pending[kQueue];
  ULONG pending_head, pending_count;
  // Requests parked by control.hold, waiting for ReleaseHeld or AnswerHeldBusy.
  PSCSI_REQUEST_BLOCK held[kQueue];
  ULONG held_count;
  BOOLEAN done;
  ULONG result;
  // Reads and writes accepted and not yet completed, parked ones included.
  ULONG outstanding;
  PUCHAR uncached;
};

// The dump instance finds the device again through this record.
struct DumpTable {
  ULONG signature;
  // Written by the normal instance in HwFindAdapter and compared by the dump instance with its own
  // range.
  ULONG64 register_address;
} g_dump_table = {kSignature, 0};

// Carries the mode from DriverEntry to HwFindAdapter, which copies it into the extension. Later
// code asks the extension, so loading a dump instance does not change how a running normal one
// behaves.
BOOLEAN g_dump_mode = FALSE;

ULONG ReadReg(Extension* x, ULONG offset) {
  return StorPortReadRegisterUlong(x, reinterpret_cast<PULONG>(x->registers + offset));
}
void WriteReg(Extension* x, ULONG offset, ULONG value) {
  StorPortWriteRegisterUlong(x, reinterpret_cast<PULONG>(x->registers + offset), value);
}
void WriteReg64(Extension* x, ULONG offset, ULONG64 value) {
  StorPortWriteRegisterUlong64(x, reinterpret_cast<PULONG64>(x->registers + offset), value);
}

// Both request forms.
bool Extended(PSCSI_REQUEST_BLOCK srb) { return srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK; }
// Valid only when Extended is true. Function and SrbStatus sit at the same offsets in both forms,
// which is why the code reads and sets those two without asking which form it has.
PSTORAGE_REQUEST_BLOCK Ex(PSCSI_REQUEST_BLOCK srb) { return reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(srb); }

// In the extended form the Function field holds only the marker, and the real function code is in
// SrbFunction.
ULONG Function(PSCSI_REQUEST_BLOCK srb) { return Extended(srb) ? Ex(srb)->SrbFunction : srb->Function; }

// Finds the first extension block of the given type. The offsets count from the start of the
// request, not from the array. The request must be of the extended form; null means it has no such
// block.
PSRBEX_DATA Block(PSCSI_REQUEST_BLOCK srb, SRBEXDATATYPE type) {
  PSTORAGE_REQUEST_BLOCK x = Ex(srb);
  for (ULONG i = 0; i < x->NumSrbExData; ++i) {
    auto* d = reinterpret_cast<PSRBEX_DATA>(reinterpret_cast<PUCHAR>(x) + x->SrbExDataOffset[i]);
    if (d->Type == type) return d;
  }
  return nullptr;
}

// Returns the command bytes from whichever place this request keeps them. An extended request
// without a CDB block gives null and length 0, which ExecuteScsi answers as invalid.
PUCHAR Cdb(PSCSI_REQUEST_BLOCK srb, ULONG* length) {
  if (!Extended(srb)) {
    *length = srb->CdbLength;
    return srb->Cdb;
  }
  if (auto* b = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(Block(srb, SrbExDataTypeScsiCdb16))) {
    *length = b->CdbLength;
    return b->Cdb;
  }
  if (auto* b = reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(Block(srb, SrbExDataTypeScsiCdb32))) {
    *length = b->CdbLength;
    return b->Cdb;
  }
  if (auto* b = reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(Block(srb, SrbExDataTypeScsiCdbVar))) {
    *length = b->CdbLength;
    return b->Cdb;
  }
  *length = 0;
  return nullptr;
}

void Address(PSCSI_REQUEST_BLOCK srb, UCHAR* path, UCHAR* target, UCHAR* lun) {
  if (!Extended(srb)) {
    *path = srb->PathId;
    *target = srb->TargetId;
    *lun = srb->Lun;
    return;
  }
  // The address can be read as bus, target and LUN bytes without a type check because DriverEntry
  // registers BTL8 as the only address type.
  auto* a = reinterpret_cast<PSTOR_ADDR_BTL8>(reinterpret_cast<PUCHAR>(srb) + Ex(srb)->AddressOffset);
  *path = a->Path;
  *target = a->Target;
  *lun = a->Lun;
}

PVOID DataBuffer(PSCSI_REQUEST_BLOCK srb) { return Extended(srb) ? Ex(srb)->DataBuffer : srb->DataBuffer; }
ULONG DataLength(PSCSI_REQUEST_BLOCK srb) { return Extended(srb) ? Ex(srb)->DataTransferLength : srb->DataTransferLength; }
// Reports back how much was transferred, in the same field that brought the requested length.
void SetDataLength(PSCSI_REQUEST_BLOCK srb, ULONG n) {
  if (Extended(srb))
    Ex(srb)->DataTransferLength = n;
  else
    srb->DataTransferLength = n;
}
// Memory of SrbExtensionSize bytes that comes with each request; reads and writes use it as a
// RequestContext.
PVOID Context(PSCSI_REQUEST_BLOCK srb) { return Extended(srb) ? Ex(srb)->MiniportContext : srb->SrbExtension; }

// Fails a request with a check condition and fixed-format sense data. An extended request with
// neither a 16- nor a 32-byte CDB block has no place for them and gets the plain error status.
void SetSense(PSCSI_REQUEST_BLOCK srb, UCHAR key, UCHAR asc) {
  PVOID buffer = nullptr;
  UCHAR length = 0;
  UCHAR* status = nullptr;
  if (!Extended(srb)) {
    buffer = srb->SenseInfoBuffer;
    length = srb->SenseInfoBufferLength;
    status = &srb->ScsiStatus;
  } else if (auto* b = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(Block(srb, SrbExDataTypeScsiCdb16)
                                                                      ? Block(srb, SrbExDataTypeScsiCdb16)
                                                                      : Block(srb, SrbExDataTypeScsiCdb32))) {
    // The 16- and 32-byte blocks share their head.
    buffer = b->SenseInfoBuffer;
    length = b->SenseInfoBufferLength;
    status = &b->ScsiStatus;
  }
  if (status) *status = SCSISTAT_CHECK_CONDITION;
  srb->SrbStatus = SRB_STATUS_ERROR;
  // The sense code is byte 12 and its qualifier byte 13, hence 14. With a shorter buffer the valid
  // flag stays off, so nobody reads sense data that was not written.
  if (buffer && length >= 14) {
    auto* s = static_cast<PSENSE_DATA>(buffer);
    memset(s, 0, length);
    s->ErrorCode = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
    s->SenseKey = key;
    // Ten bytes after the first eight make the usual 18-byte fixed format.
    s->AdditionalSenseLength = 10;
    s->AdditionalSenseCode = asc;
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
  }
}

// Status and length must be set before this call, since the request then belongs to the port again
// and can be reused at once.
void Complete(Extension* x, PSCSI_REQUEST_BLOCK srb) { StorPortNotification(RequestComplete, x, srb); }

PSCSI_REQUEST_BLOCK g_kept = nullptr;  // see Control::keep_next

void PutBe32(PUCHAR p, ULONG v) {
  p[0] = UCHAR(v >> 24);
  p[1] = UCHAR(v >> 16);
  p[2] = UCHAR(v >> 8);
  p[3] = UCHAR(v);
}
// Puts the most significant byte first, as SCSI does: 00 00 00 64 gives 100. The casts keep a high
// first byte from being shifted into the sign bit of an int.
ULONG Be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

// Puts the current element of a read or write on the device.
bool IssueElement(Extension* x, PSCSI_REQUEST_BLOCK srb) {
  auto* c = static_cast<RequestContext*>(Context(srb));
  PSTOR_SCATTER_GATHER_LIST sg = StorPortGetScatterGatherList(x, srb);
  // The checks come before any register write, so a false return leaves the device and current as
  // they were.
  if (!sg || c->element >= sg->NumberOfElements) return false;
  const STOR_SCATTER_GATHER_ELEMENT& e = sg->List[c->element];
  // The device counts in whole sectors, so an element of 700 bytes cannot be expressed.
  if (e.Length % kSector) return false;
  // Each element continues where the last one ended: a request at sector 100 with 4096 bytes done
  // goes on at sector 108.
  WriteReg64(x, kRegLba, c->lba + c->done_bytes / kSector);
  WriteReg(x, kRegCount, e.Length / kSector);
  WriteReg64(x, kRegAddress, static_cast<ULONG64>(e.PhysicalAddress.QuadPart));
  // Set before the command register is written, because that write starts the device and
  // completion looks for its request here. The command has to come last, once sector, count and
  // address are in place.
  x->current = srb;
  WriteReg(x, kRegCommand, c->write ? kCommandWrite : kCommandRead);
  return true;
}

void StartNext(Extension* x) {
  // A request that cannot be issued is completed with an error and the loop tries the next, so one
  // bad request does not hold up those behind it.
  while (!x->current && x->pending_count) {
    PSCSI_REQUEST_BLOCK srb = x->pending[x->pending_head];
    x->pending_head = (x->pending_head + 1) % kQueue;
    --x->pending_count;
    if (!IssueElement(x, srb)) {
      srb->SrbStatus = SRB_STATUS_ERROR;
      // Takes back the count DataRequest added when it accepted the request.
      --x->outstanding;
      Complete(x, srb);
    }
  }
}

void Enqueue(Extension* x, PSCSI_REQUEST_BLOCK srb) {
  // The tail is worked out from head and count and wraps: head 510 with 3 waiting puts the new
  // request in slot 1.
  x->pending[(x->pending_head + x->pending_count) % kQueue] = srb;
  ++x->pending_count;
  StartNext(x);
}

// The device finished the current element.
void Advance(Extension* x, ULONG result) {
  PSCSI_REQUEST_BLOCK srb = x->current;
  // Nothing is on the device, so there is nothing to finish.
  if (!srb) return;
  // Cleared first, because StartNext issues only while it is null; IssueElement sets it again if
  // this request has more to move.
  x->current = nullptr;
  auto* c = static_cast<RequestContext*>(Context(srb));
  PSTOR_SCATTER_GATHER_LIST sg = StorPortGetScatterGatherList(x, srb);
  if (result == 0) {
    c->done_bytes += sg->List[c->element].Length;
    // The same request keeps the device for its next element, so waiting requests do not get in
    // between.
    if (++c->element < sg->NumberOfElements && IssueElement(x, srb)) return;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
  } else {
    // Counts only the elements finished before the failing one: an error in the third of three 4
    // KiB elements reports 8192 bytes.
    SetDataLength(srb, c->done_bytes);
    SetSense(srb, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_UNRECOVERED_ERROR);
  }
  --x->outstanding;
  // Read and cleared before the completion, so the switch affects this request alone.
  bool twice = control.complete_twice;
  control.complete_twice = false;
  if (control.keep_next) {
    control.keep_next = false;
    // Remembered for CompleteKeptAgain, which reports the same request a second time later on.
    g_kept = srb;
  }
  Complete(x, srb);
  if (twice) Complete(x, srb);
  // The device is free now, so the oldest waiting request can go.
  StartNext(x);
}

void DataRequest(Extension* x, PSCSI_REQUEST_BLOCK srb, const UCHAR* cdb, ULONG cdb_length) {
  auto* c = static_cast<RequestContext*>(Context(srb));
  // The memory may still hold an earlier request's progress; element and done_bytes have to begin
  // at 0.
  memset(c, 0, sizeof *c);
  trace.last_data_buffer = reinterpret_cast<uintptr_t>(DataBuffer(srb));
  c->write = cdb[0] == SCSIOP_WRITE || cdb[0] == SCSIOP_WRITE16;
  ULONG64 count;
  // The 16-byte commands carry a 64-bit sector number in bytes 2 to 9 and a 32-bit count in bytes
  // 10 to 13; the 10-byte ones use bytes 2 to 5 and 7 to 8.
  if (cdb[0] == SCSIOP_READ16 || cdb[0] == SCSIOP_WRITE16) {
    c->lba = ULONG64(Be32(cdb + 2)) << 32 | Be32(cdb + 6);
    count = Be32(cdb + 10);
  } else {
    c->lba = Be32(cdb + 2);
    count = ULONG(cdb[7]) << 8 | cdb[8];
  }
  (void)cdb_length;
  // On a disk of 2048 sectors, 16 sectors from 2040 would end at 2056 and are refused. The count
  // must also match the buffer: 16 sectors need exactly 8192 bytes.
  if (c->lba + count > x->sectors || count * kSector != DataLength(srb)) {
    SetSense(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK);
    Complete(x, srb);
    return;
  }
  // Answered before the request is counted, so busy answers do not show in outstanding.
  if (control.answer_busy) {
    ++trace.busy_answers;
    srb->SrbStatus = SRB_STATUS_BUSY;
    Complete(x, srb);
    return;
  }
  // The request is neither completed nor counted; from here on the port waits for an answer that
  // does not come.
  if (control.drop_next) {
    control.drop_next = false;
    return;
  }
  ++x->outstanding;
  if (x->outstanding > trace.max_outstanding) trace.max_outstanding = x->outstanding;
  // A parked request already counts as outstanding. If the list is full, the request goes to the
  // device as usual.
  if (control.hold && x->held_count < kQueue) {
    x->held[x->held_count++] = srb;
    return;
  }
  Enqueue(x, srb);
}

void ExecuteScsi(Extension* x, PSCSI_REQUEST_BLOCK srb) {
  UCHAR path, target, lun;
  Address(srb, &path, &target, &lun);
  ULONG cdb_length;
  PUCHAR cdb = Cdb(srb, &cdb_length);
  // Rejected here because the code below reads the first command byte.
  if (!cdb || cdb_length == 0) {
    srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return Complete(x, srb);
  }
  // Only 0/0/0 exists. The configuration declares two targets, so a scan also asks for target 1
  // and gets this answer.
  if (path != 0 || target != 0 || lun != 0) {
    srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
    return Complete(x, srb);
  }
  auto* data = static_cast<PUCHAR>(DataBuffer(srb));
  ULONG length = DataLength(srb);
  switch (cdb[0]) {
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16: return DataRequest(x, srb, cdb, cdb_length);
    case SCSIOP_INQUIRY: {
      INQUIRYDATA inquiry;
      memset(&inquiry, 0, sizeof inquiry);
      inquiry.DeviceType = DIRECT_ACCESS_DEVICE;
      inquiry.Versions = 5;
      inquiry.ResponseDataFormat = 2;
      // This field counts the bytes that follow it, and it is the fifth byte itself.
      inquiry.AdditionalLength = sizeof inquiry - 5;
      inquiry.CommandQueue = 1;
      memcpy(inquiry.VendorId, "TESTVEND", 8);
      memcpy(inquiry.ProductId, "Test disk       ", 16);
      memcpy(inquiry.ProductRevisionLevel, "1.0 ", 4);
      // A short buffer gets the beginning of the data, and the length reported back is what was
      // copied.
      ULONG n = length < sizeof inquiry ? length : sizeof inquiry;
      memcpy(data, &inquiry, n);
      SetDataLength(srb, n);
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      break;
    }
    case SCSIOP_REPORT_LUNS:
      // Eight bytes of header and eight for the single LUN entry.
      if (length < 16) {
        srb->SrbStatus = SRB_STATUS_DATA_OVERRUN;
        break;
      }
      memset(data, 0, 16);
      // The header gives the list length in bytes, 8 for one entry; the cleared entry itself means
      // LUN 0.
      PutBe32(data, 8);
      SetDataLength(srb, 16);
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      break;
    case SCSIOP_READ_CAPACITY:
      if (length < 8) {
        srb->SrbStatus = SRB_STATUS_DATA_OVERRUN;
        break;
      }
      // The command returns the last sector number, not the count: 2048 sectors are reported as
      // 2047.
      PutBe32(data, static_cast<ULONG>(x->sectors - 1));
      PutBe32(data + 4, kSector);
      SetDataLength(srb, 8);
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      break;
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_SYNCHRONIZE_CACHE:
    // Answered without sending the device a flush command.
    case SCSIOP_SYNCHRONIZE_CACHE16: srb->SrbStatus = SRB_STATUS_SUCCESS; break;
    default: SetSense(srb, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND); break;
  }
  Complete(x, srb);
}

// ------------------------------------------------------------------------------------------
// Callbacks.

BOOLEAN HwInterrupt(PVOID ext) {
  auto* x = static_cast<Extension*>(ext);
  trace.interrupt_levels.push_back(KeGetCurrentIrql());
  ULONG status = ReadReg(x, kRegStatus);
  // The interrupt is not from this device, and FALSE tells the port so.
  if (!(status & kStatusDone)) return FALSE;
  ULONG result = ReadReg(x, kRegResult);
  // Writing the done bit back clears it and lowers the interrupt line, which would otherwise stay
  // raised.
  WriteReg(x, kRegStatus, kStatusDone);
  if (x->dump) {
    Advance(x, result);  // one thread, no DPCs
    return TRUE;
  }
  // One slot is enough: no new command starts until Advance has cleared current, so a second
  // result cannot arrive before the DPC has taken this one.
  x->done = TRUE;
  x->result = result;
  StorPortIssueDpc(x, &x->completion_dpc, nullptr, nullptr);
  return TRUE;
}

// The message number does not matter, since the device signals completion only through message 0.
BOOLEAN HwMessage(PVOID ext, ULONG message) {
  (void)message;
  return HwInterrupt(ext);
}

VOID CompletionDpc(PSTOR_DPC, PVOID ext, PVOID, PVOID) {
  auto* x = static_cast<Extension*>(ext);
  trace.dpc_levels.push_back(KeGetCurrentIrql());
  STOR_LOCK_HANDLE handle;
  // Copies and clears the result under the interrupt lock, then lets go before taking the StartIo
  // lock. The first raises to device level, where the second may not be acquired.
  StorPortAcquireSpinLock(x, InterruptLock, nullptr, &handle);
  BOOLEAN done = x->done;
  ULONG result = x->result;
  x->done = FALSE;
  StorPortReleaseSpinLock(x, &handle);
  // The result was already taken by an earlier run, so there is nothing to advance.
  if (!done) return;
  // Advance changes the ring and current, which HwStartIo also changes while the port holds this
  // lock.
  StorPortAcquireSpinLock(x, StartIoLock, nullptr, &handle);
  Advance(x, result);
  StorPortReleaseSpinLock(x, &handle);
}

// Checks that the device is the expected one before it fills in any configuration. Each mismatch
// returns not found; only the missing uncached memory returns an error.
ULONG HwFindAdapter(PVOID ext, PVOID, PVOID, PCCHAR, PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN again) {
  auto* x = static_cast<Extension*>(ext);
  trace.events.push_back("HwFindAdapter");
  *again = FALSE;
  x->signature = kSignature;
  x->dump = g_dump_mode;
  UCHAR pci[256];
  // Anything short of the full 256 bytes of configuration space counts as no device.
  if (StorPortGetBusData(x, PCIConfiguration, config->SystemIoBusNumber, config->SlotNumber, pci, sizeof pci) != 256)
    return SP_RETURN_NOT_FOUND;
  if (config->NumberOfAccessRanges < 1 || !(*config->AccessRanges)[0].RangeInMemory) return SP_RETURN_NOT_FOUND;
  const ACCESS_RANGE& range = (*config->AccessRanges)[0];
  x->registers = static_cast<PUCHAR>(StorPortGetDeviceBase(x, config->AdapterInterfaceType, config->SystemIoBusNumber,
                                                            range.RangeStart, range.RangeLength, FALSE));
  if (!x->registers || ReadReg(x, kRegId) != kDeviceId) return SP_RETURN_NOT_FOUND;
  x->sectors = StorPortReadRegisterUlong64(x, reinterpret_cast<PULONG64>(x->registers + kRegSectors));
  if (x->dump) {
    trace.dump_data_seen = config->MiniportDumpData;
    trace.dump_region_length = config->DumpRegion.Length;
    auto* table = static_cast<DumpTable*>(config->MiniportDumpData);
    // The dump instance accepts only the device the normal instance found: the record must carry
    // the signature and the same register address.
    if (!table || table->signature != kSignature || table->register_address != ULONG64(range.RangeStart.QuadPart))
      return SP_RETURN_NOT_FOUND;
  } else {
    g_dump_table.register_address = static_cast<ULONG64>(range.RangeStart.QuadPart);
  }
  config->NumberOfBuses = 1;
  config->MaximumNumberOfTargets = 2;
  config->MaximumNumberOfLogicalUnits = 1;
  config->MaximumTransferLength = 64 * 1024;
  config->NumberOfPhysicalBreaks = 16;
  config->AlignmentMask = 3;
  config->ScatterGather = TRUE;
  config->InitiatorBusId[0] = 7;
  config->SynchronizationModel = control.half_duplex ? StorSynchronizeHalfDuplex : StorSynchronizeFullDuplex;
  config->RequestedDumpBufferSize = 1u << 20;
  // The field first tells what the system offers, then takes the miniport's answer, so it is left
  // alone when 64-bit addressing is not offered.
  if (config->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED)
    config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_NO_BOUNDARY_REQ;
  // The dump instance runs polled and registers no message routine.
  if (control.use_msi && !x->dump) {
    config->HwMSInterruptRoutine = HwMessage;
    config->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
  }
  // Called after the fields above are set, because the port works from this configuration when it
  // allocates.
  x->uncached = static_cast<PUCHAR>(StorPortGetUncachedExtension(x, config, control.uncached_bytes));
  // Doing without the memory is allowed unless the test requires it.
  if (!x->uncached && control.require_uncached) {
    StorPortLogError(x, nullptr, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, 0x700);
    return SP_RETURN_ERROR;
  }
  return SP_RETURN_FOUND;
}

BOOLEAN HwPassiveInitialize(PVOID ext) {
  (void)ext;
  trace.events.push_back("HwPassiveInitialize@" + std::to_string(KeGetCurrentIrql()));
  return TRUE;
}

BOOLEAN HwInitialize(PVOID ext) {
  auto* x = static_cast<Extension*>(ext);
  trace.events.push_back("HwInitialize@" + std::to_string(KeGetCurrentIrql()));
  // Gives 3 for a normal instance, 7 with messages and 1 for the dump instance, whose interrupts
  // stay off.
  ULONG mode = kControlEnable | (x->dump ? 0 : kControlInterrupts) | (control.use_msi && !x->dump ? kControlMessage : 0);
  WriteReg(x, kRegControl, mode);
  // Waits up to 100 times 10 µs, 1 ms in all; the device needs 200 µs after being enabled.
  for (int i = 0; i < 100 && !(ReadReg(x, kRegStatus) & kStatusReady); ++i) StorPortStallExecution(10);
  if (!(ReadReg(x, kRegStatus) & kStatusReady)) return FALSE;
  // The dump instance uses neither a DPC nor passive initialisation, so it is finished here.
  if (x->dump) return TRUE;
  StorPortInitializeDpc(x, &x->completion_dpc, CompletionDpc);
  if (control.perf_redirection) {
    PERF_CONFIGURATION_DATA perf;
    memset(&perf, 0, sizeof perf);
    perf.Version = STOR_PERF_VERSION;
    perf.Size = sizeof perf;
    // The first call asks which options the port supports; the second turns on DPC redirection
    // alone. Initialisation goes on even if either is refused.
    if (StorPortInitializePerfOpts(x, TRUE, &perf) == STOR_STATUS_SUCCESS &&
        (perf.Flags & STOR_PERF_DPC_REDIRECTION)) {
      perf.Flags = STOR_PERF_DPC_REDIRECTION;
      StorPortInitializePerfOpts(x, FALSE, &perf);
    }
  }
  // Only asks for the callback; HwPassiveInitialize itself runs later, once the level is back to
  // passive.
  return StorPortEnablePassiveInitialization(x, HwPassiveInitialize);
}

// Answers the request for dump pointers itself and returns FALSE, so it does not go on to
// HwStartIo. Any other request passes through unchanged with TRUE.
BOOLEAN HwBuildIo(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
  auto* x = static_cast<Extension*>(ext);
  if (Function(srb) == SRB_FUNCTION_DUMP_POINTERS) {
    auto* pointers = static_cast<PMINIPORT_DUMP_POINTERS>(DataBuffer(srb));
    if (!pointers || DataLength(srb) < sizeof(MINIPORT_DUMP_POINTERS)) {
      srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    } else {
      memset(pointers, 0, sizeof *pointers);
      pointers->Version = DUMP_MINIPORT_VERSION_1;
      pointers->Size = sizeof *pointers;
      // The address of a global record, so it stays valid for as long as the driver is loaded.
      pointers->MiniportPrivateDumpData = &g_dump_table;
      trace.dump_table = &g_dump_table;
      srb->SrbStatus = SRB_STATUS_SUCCESS;
    }
    Complete(x, srb);
    return FALSE;
  }
  return TRUE;
}

// Handles each request by function code. SCSI commands see to their own completion, possibly much
// later; the other cases set a status and leave the switch for the single Complete at the end.
BOOLEAN HwStartIo(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
  auto* x = static_cast<Extension*>(ext);
  trace.startio_levels.push_back(KeGetCurrentIrql());
  switch (Function(srb)) {
    case SRB_FUNCTION_EXECUTE_SCSI:
      // After a removal SCSI commands are turned away before they touch the registers.
      if (x->removed) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        break;
      }
      ExecuteScsi(x, srb);
      return TRUE;
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_FLUSH: srb->SrbStatus = SRB_STATUS_SUCCESS; break;
    case SRB_FUNCTION_POWER: {
      UCHAR action = 0;
      if (Extended(srb)) {
        if (auto* p = reinterpret_cast<PSRBEX_DATA_POWER>(Block(srb, SrbExDataTypePower))) action = UCHAR(p->PowerAction);
      } else {
        action = UCHAR(reinterpret_cast<PSCSI_POWER_REQUEST_BLOCK>(srb)->PowerAction);
      }
      trace.last_power_action = action;
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      break;
    }
    case SRB_FUNCTION_PNP: {
      // Stays in the trace if an extended request carries no PnP block.
      ULONG action = 0xFFFFFFFF;
      if (Extended(srb)) {
        if (auto* p = reinterpret_cast<PSRBEX_DATA_PNP>(Block(srb, SrbExDataTypePnP))) action = p->PnPAction;
      } else {
        action = reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(srb)->PnPAction;
      }
      trace.last_pnp_action = action;
      if (action == StorSurpriseRemoval || action == StorRemoveDevice) x->removed = TRUE;
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      break;
    }
    case SRB_FUNCTION_IO_CONTROL: {
      auto* header = static_cast<PSRB_IO_CONTROL>(DataBuffer(srb));
      // The buffer must hold at least the header, because the return code is written into it.
      if (!header || DataLength(srb) < sizeof *header) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        break;
      }
      header->ReturnCode = 0x1234;
      srb->SrbStatus = SRB_STATUS_SUCCESS;
      break;
    }
    default: srb->SrbStatus = SRB_STATUS_INVALID_REQUEST; break;
  }
  Complete(x, srb);
  return TRUE;
}

// Reports success without touching the device or the queued requests.
BOOLEAN HwResetBus(PVOID, ULONG) { return TRUE; }

SCSI_ADAPTER_CONTROL_STATUS HwAdapterControl(PVOID ext, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
  auto* x = static_cast<Extension*>(ext);
  trace.events.push_back("HwAdapterControl(" + std::to_string(type) + ")");
  switch (type) {
    case ScsiQuerySupportedControlTypes: {
      auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
      trace.max_control_type = list->MaxControlType;
      // Stops at the caller's maximum as well as the highest known type, since the list has only
      // that many entries: with a maximum of 2, only entries 0 and 1 are written.
      for (ULONG i = 0; i < list->MaxControlType && i < ScsiAdapterControlMax; ++i)
        list->SupportedTypeList[i] = i == ScsiQuerySupportedControlTypes || i == ScsiStopAdapter ||
                                     i == ScsiRestartAdapter || i == ScsiAdapterSurpriseRemoval;
      return ScsiAdapterControlSuccess;
    }
    // Clears the enable and interrupt bits together, so the device refuses further commands.
    case ScsiStopAdapter: WriteReg(x, kRegControl, 0); return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
      // HwInitialize is not called again here, so the same mode bits have to be put together once
      // more.
      WriteReg(x, kRegControl, kControlEnable | kControlInterrupts | (control.use_msi ? kControlMessage : 0));
      return ScsiAdapterControlSuccess;
    case ScsiAdapterSurpriseRemoval: x->removed = TRUE; return ScsiAdapterControlSuccess;
    default: return ScsiAdapterControlUnsuccessful;
  }
}

}  // namespace

ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
  // Two null arguments mean the driver is being loaded as the crash-dump instance.
  if (!DriverObject && !RegistryPath) {
    ++trace.null_driver_entries;
    g_dump_mode = TRUE;
    trace.events.push_back("DriverEntry(dump)");
  } else {
    g_dump_mode = FALSE;
    trace.events.push_back("DriverEntry");
  }
  HW_INITIALIZATION_DATA init;
  memset(&init, 0, sizeof init);
  init.HwInitializationDataSize = sizeof init;
  init.AdapterInterfaceType = PCIBus;
  init.HwInitialize = HwInitialize;
  init.HwStartIo = HwStartIo;
  init.HwInterrupt = HwInterrupt;
  init.HwFindAdapter = HwFindAdapter;
  init.HwResetBus = HwResetBus;
  init.HwAdapterControl = HwAdapterControl;
  init.HwBuildIo = HwBuildIo;
  init.DeviceExtensionSize = sizeof(Extension);
  init.SrbExtensionSize = sizeof(RequestContext);
  init.NumberOfAccessRanges = 1;
  // ExecuteScsi writes inquiry, capacity and LUN data through DataBuffer, so the buffers need an
  // address the driver can use.
  init.MapBuffers = STOR_MAP_ALL_BUFFERS;
  init.NeedPhysicalAddresses = TRUE;
  init.TaggedQueuing = TRUE;
  init.AutoRequestSense = TRUE;
  init.MultipleRequestPerLu = TRUE;
  // Tells the port that HwBuildIo answers the dump-pointers request.
  init.FeatureSupport = STOR_FEATURE_DUMP_POINTERS;
  // Accepts both request forms, which is why the helpers above ask Extended first.
  init.SrbTypeFlags = SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK | SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
  init.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;
  return StorPortInitialize(DriverObject, RegistryPath, &init, nullptr);
}

// Empties the parked list under the StartIo lock, handing each request to `each`.
template <class Each>
void TakeHeld(Extension* x, Each each) {
  STOR_LOCK_HANDLE handle;
  StorPortAcquireSpinLock(x, StartIoLock, nullptr, &handle);
  ULONG n = x->held_count;
  // Emptied before the walk, so the list already counts as empty when each runs.
  x->held_count = 0;
  for (ULONG i = 0; i < n; ++i) each(x->held[i]);
  StorPortReleaseSpinLock(x, &handle);
}

// Sends the parked requests to the device in order of arrival. They were counted as outstanding
// when parked, so the count does not change here.
void ReleaseHeld(PVOID ext) {
  auto* x = static_cast<Extension*>(ext);
  TakeHeld(x, [x](PSCSI_REQUEST_BLOCK srb) { Enqueue(x, srb); });
}

// Completes the parked requests as busy without using the device, and so takes them off the
// outstanding count itself.
void AnswerHeldBusy(PVOID ext) {
  auto* x = static_cast<Extension*>(ext);
  TakeHeld(x, [x](PSCSI_REQUEST_BLOCK srb) {
    --x->outstanding;
    ++trace.busy_answers;
    srb->SrbStatus = SRB_STATUS_BUSY;
    Complete(x, srb);
  });
}

unsigned HeldCount(PVOID ext) { return static_cast<Extension*>(ext)->held_count; }

// Completes a request the port has already had back. Advance must have stored one through
// keep_next first; until then the pointer is null.
void CompleteKeptAgain(PVOID ext) { StorPortNotification(RequestComplete, ext, g_kept); }

}  // namespace testmp
