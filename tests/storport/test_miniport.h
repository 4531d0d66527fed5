// A small miniport for the port's tests. It drives the test block device through the port's
// register routines only, presents one disk at 0:0:0, serves reads and writes by DMA through
// BuildIo and StartIo, completes them from its interrupt and a DPC (polled in its dump
// instance), and offers hooks with which a test makes it misbehave.
#pragma once

#include <string>
#include <vector>

#include "storport/storport.h"

namespace testmp {

struct Control {
  bool hold = false;            // StartIo parks reads and writes until ReleaseHeld
  bool complete_twice = false;  // the next read or write is completed twice
  bool drop_next = false;       // the next read or write is never completed
  bool keep_next = false;       // the next read or write's block is kept for CompleteKeptAgain
  bool use_msi = false;         // take interrupt message 0 instead of the line
  bool perf_redirection = false;  // ask for DPC redirection in HwInitialize
  bool answer_busy = false;     // answer reads and writes SRB_STATUS_BUSY (counted in busy_answers)
  bool half_duplex = false;     // HwStartIo under the interrupt lock
  ULONG uncached_bytes = 8192;
  bool require_uncached = true;  // HwFindAdapter fails without its uncached extension
};

struct Trace {
  std::vector<std::string> events;  // "DriverEntry", "HwFindAdapter", "HwInitialize@5" ...
  unsigned null_driver_entries = 0;
  unsigned max_outstanding = 0;  // reads and writes in the miniport at once
  unsigned busy_answers = 0;
  ULONG max_control_type = 0;  // what the last query of supported control types gave
  UCHAR last_power_action = 0;
  ULONG last_pnp_action = 0xFFFFFFFF;
  PVOID dump_data_seen = nullptr;  // MiniportDumpData the dump instance got
  PVOID dump_table = nullptr;      // what the normal instance answered
  ULONG dump_region_length = 0;
  std::vector<ULONG> interrupt_levels, dpc_levels;
  uintptr_t last_data_buffer = 0;  // of the last read or write
  std::vector<ULONG> startio_levels;
};

extern Control control;
extern Trace trace;
void Reset();  // fresh control and trace (each test starts with it)

ULONG DriverEntry(PVOID DriverObject, PVOID RegistryPath);
// Starts the requests StartIo parked (run it on the server's loop at dispatch level).
void ReleaseHeld(PVOID extension);
// Answers the parked requests SRB_STATUS_BUSY, as an adapter does for one it held too long.
void AnswerHeldBusy(PVOID extension);
unsigned HeldCount(PVOID extension);
// Completes the kept block once more, long after its own completion (at dispatch level).
void CompleteKeptAgain(PVOID extension);

}  // namespace testmp
