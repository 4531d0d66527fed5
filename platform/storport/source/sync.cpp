// Execution contexts the port gives a miniport: spin locks (interrupt, start-I/O, DPC, one per
// interrupt message), interrupts from the device model, DPCs, timers, work items and passive
// initialisation. Locks are non-recursive; misuse is reported naming the call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal.h"

namespace storport {

// Builds the text for failure reports, such as "MSI lock of message 3 of" and the adapter's name.
// A negative message or a null owner leaves its part out.
std::string Lock::Name() const {
  std::string text = kind;
  if (message >= 0) text += " of message " + std::to_string(message);
  if (owner) text += " of " + *owner;
  return text;
}

// The lock word is 0 when free and otherwise the holder's processor number plus one, so processor
// 0 stores 1. A caller without an event loop counts as processor 0. False means the lock was not
// taken and the reason has been reported, so the caller must not drop it.
bool TakeLock(Lock& lock, const char* routine) {
  kern::EventLoop* loop = kern::CurrentLoop();
  const ULONG_PTR me = (loop ? loop->CurrentProcessor() : 0) + 1;
  std::atomic_ref<ULONG_PTR> word(*lock.word);
  ULONG_PTR held = word.load(std::memory_order_relaxed);
  // Waiting here would never end, as the only processor able to release the lock is the one asking
  // for it.
  if (held == me) {
    kern::Fail("%s: the %s is already held by this processor", routine, lock.Name().c_str());
    return false;
  }
  ULONG_PTR expected = 0;
  // Acquire order pairs with the release store in DropLock, so this processor sees what the last
  // holder wrote under the lock.
  if (word.compare_exchange_strong(expected, me, std::memory_order_acquire)) return true;
  // Held by another processor: the port's own state is not held while waiting for it.
  kern::PlatformUnlock waiting;
  const bool threaded = loop && loop->Threaded();
  const auto since = std::chrono::steady_clock::now();
  // Threaded waits look at the clock once in 100000 spins, which keeps the loop cheap. A
  // one-threaded loop gives up after 1000 spins, and a caller without a loop waits without limit.
  for (uint64_t spins = 0;; ++spins) {
    // A failed exchange leaves the holder's value in expected. Without this reset the next try
    // would match that value and take the lock away from its holder.
    expected = 0;
    if (word.compare_exchange_weak(expected, me, std::memory_order_acquire)) return true;
    // In the one-threaded loop the holder can never let go; on threads only after a long while.
    const bool forever = threaded ? spins % 100000 == 99999 && std::chrono::steady_clock::now() - since >
                                                                      std::chrono::seconds(30)
                                  : loop && spins > 1000;
    if (forever) {
      kern::Fail("%s: the %s is held by processor %lu and never released", routine, lock.Name().c_str(),
                 (unsigned long)(expected - 1));
      return false;
    }
    if (threaded) std::this_thread::yield();
  }
}

// Only the holding processor can free the lock; in both error cases the word stays as it was.
void DropLock(Lock& lock, const char* routine) {
  kern::EventLoop* loop = kern::CurrentLoop();
  const ULONG_PTR me = (loop ? loop->CurrentProcessor() : 0) + 1;
  std::atomic_ref<ULONG_PTR> word(*lock.word);
  // Relaxed order is enough, because the value that matters is the one this processor stored
  // itself.
  ULONG_PTR held = word.load(std::memory_order_relaxed);
  if (held == 0) {
    kern::Fail("%s: the %s is not held", routine, lock.Name().c_str());
    return;
  }
  if (held != me) {
    kern::Fail("%s: the %s is held by processor %lu, not by this one", routine, lock.Name().c_str(),
               (unsigned long)(held - 1));
    return;
  }
  // Release order makes the writes done under the lock visible to the next processor that takes
  // it.
  word.store(0, std::memory_order_release);
}

namespace {

// The miniport takes a lock: raise to its level, take it, remember it.
bool MiniportAcquire(AdapterState* a, Lock& lock, const char* routine, KIRQL* old_irql) {
  kern::EventLoop& loop = a->loop();
  KIRQL current = loop.CurrentIrql();
  // Each lock has a level, and it can be taken only at or below that level, since taking it must
  // never lower the processor.
  if (current > lock.level) {
    kern::Fail("%s: the %s taken at level %u, above its level %u", routine, lock.Name().c_str(), current,
               lock.level);
    return false;
  }
  *old_irql = current;
  // The level goes up before the lock is taken, so the lock is never held at a lower level. If the
  // lock can't be had, the old level comes back.
  loop.SetIrql(lock.level);
  if (!TakeLock(lock, routine)) {
    loop.SetIrql(current);
    return false;
  }
  // This stores a copy, which matters for DPC locks: their Lock object is a local of
  // StorPortAcquireSpinLock, and only the word it points to lives on.
  a->held.push_back(lock);
  return true;
}

// Locks are found by the address of their word, so they can be released in any order, not just the
// reverse of taking.
void MiniportRelease(AdapterState* a, ULONG_PTR* word, const char* routine, KIRQL old_irql) {
  auto it = std::find_if(a->held.begin(), a->held.end(), [word](const Lock& l) { return l.word == word; });
  if (it == a->held.end()) {
    kern::Fail("%s: the lock was not taken through the port", routine);
    return;
  }
  // Copied out because the entry is erased before the last use of the lock's name.
  Lock lock = *it;
  DropLock(lock, routine);
  a->held.erase(it);
  kern::EventLoop& loop = a->loop();
  // The lock is free by now. A saved level above the current one is reported, and the current
  // level stays.
  if (old_irql > loop.CurrentIrql()) {
    kern::Fail("%s: releasing the %s would raise the level from %u to %u", routine, lock.Name().c_str(),
               loop.CurrentIrql(), old_irql);
    return;
  }
  loop.SetIrql(old_irql);
}

// Outside per-message mode the messages share the interrupt lock with the line interrupt, so their
// handlers never overlap. The pointer may lead into msi_locks, which ConnectInterrupts rebuilds,
// so it must not be kept across a reconnect.
Lock* MessageLock(AdapterState* a, ULONG message) {
  if (a->config.InterruptSynchronizationMode == InterruptSynchronizePerMessage && message < a->msi_locks.size())
    return &a->msi_locks[message];
  return &a->interrupt_lock;
}

void DeliverMessage(AdapterState* a, ULONG message);

// Interrupts reach the miniport from HwInitialize on, passive initialisation included.
bool InterruptsLive(const AdapterState* a) {
  return a->running() || a->phase == Phase::kInitialize || a->phase == Phase::kPassive;
}

void RunMessage(AdapterState* a, ULONG message) {
  // Cleared before the handler runs, so a message signalled during the handler schedules another
  // delivery instead of being lost.
  a->delivering[message] = false;
  if (!InterruptsLive(a)) return;
  // The mask may have been set between scheduling and now. The message is then parked in pending
  // until StorPortUnMaskMsixInterrupt delivers it.
  if (a->masked[message]) {
    a->pending[message] = true;
    return;
  }
  PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE routine = a->config.HwMSInterruptRoutine;
  Lock* lock = MessageLock(a, message);
  // Taken directly and not through MiniportAcquire, so it never enters held, which lists what the
  // miniport took itself.
  if (!TakeLock(*lock, "HwMSInterruptRoutine")) return;
  {
    // The platform lock is let go around miniport code, whose calls into the port take it again.
    kern::PlatformUnlock miniport;
    // The routine can be null when the script sets a message count for a miniport that registered
    // none; HwInterrupt then serves the message.
    if (routine)
      routine(a->extension, message);
    else
      a->instance->init.HwInterrupt(a->extension);
  }
  a->CheckLocksReleased("HwMSInterruptRoutine");
  DropLock(*lock, "HwMSInterruptRoutine");
}

void DeliverMessage(AdapterState* a, ULONG message) {
  // Must come first, as the message number indexes masked, pending and delivering below.
  if (message >= a->messages) {
    kern::Fail("%s signalled interrupt message %u, but only %u are connected", a->name.c_str(), message,
               a->messages);
    return;
  }
  if (a->masked[message]) {
    a->pending[message] = true;
    return;
  }
  if (a->delivering[message]) return;  // one pending delivery per message, as the interrupt controller keeps it
  a->delivering[message] = true;
  // The message goes to the processor it names, whoever signalled it.
  a->Schedule(0, MessageCpu(a, message), DEVICE_LEVEL, "interrupt message",
              [a, message] { RunMessage(a, message); });
}

void ScheduleLine(AdapterState* a, kern::Micros delay) {
  // At most one line event is queued. Its flag falls when the event starts, so an assertion during
  // HwInterrupt can queue the next one.
  if (a->line_event_pending) return;
  a->line_event_pending = true;
  // Adapters are spread by index: with 4 processors, index 5 asks for processor 1.
  unsigned cpu = a->port->PickCpu(a->index % a->port->Processors());
  a->Schedule(delay, cpu, DEVICE_LEVEL, "line interrupt", [a] {
    a->line_event_pending = false;
    // The line may have dropped since the event was queued. Nobody is called then, and the storm
    // count starts over.
    if (!InterruptsLive(a) || !a->function->intx_asserted()) {
      a->storm = 0;
      return;
    }
    // A line interrupt is level-triggered, so the handler is called again while the device still
    // asserts it, up to 16 times in one event.
    for (int i = 0; i < 16 && a->function->intx_asserted(); ++i) CallLineInterrupt(a);
    if (a->function->intx_asserted()) {
      // Storm counts events in a row that ended with the line still asserted. The 10001st is
      // reported, after 16 tries in each. Going through a new event 1 microsecond later, not a
      // longer loop, lets other work run in between.
      if (++a->storm > 10000) {
        kern::Fail("interrupt storm: the line of %s stays asserted and HwInterrupt does not clear it",
                   a->name.c_str());
        // No event is queued after the report, so delivery resumes only when the device signals an
        // assertion again.
        a->storm = 0;
        return;
      }
      ScheduleLine(a, 1);
    } else {
      a->storm = 0;
    }
  });
}

bool DpcIsKnown(AdapterState* a, PSTOR_DPC dpc, const char* routine) {
  if (!dpc) {
    kern::Fail("%s: null DPC", routine);
    return false;
  }
  // The signature shows that the structure still has its initialised contents; the set shows that
  // this address was initialised for this adapter. Both must hold.
  if (dpc->Signature != kDpcSignature || !a->dpcs.count(dpc)) {
    kern::Fail("%s: DPC %p was never initialised for %s", routine, (void*)dpc, a->name.c_str());
    return false;
  }
  return true;
}


// Start of the DPC running on each processor (for the watchdog answer).
std::vector<kern::Micros>& DpcStarts(AdapterState* a) {
  std::vector<kern::Micros>& v = a->port->dpc_starts;
  if (v.size() != a->port->Processors()) v.assign(a->port->Processors(), ~0ull);
  return v;
}

}  // namespace

void CallLineInterrupt(AdapterState* a) {
  // TakeLock has already reported a failure, so HwInterrupt is simply not called.
  if (!TakeLock(a->interrupt_lock, "HwInterrupt")) return;
  {
    kern::PlatformUnlock miniport;
    a->instance->init.HwInterrupt(a->extension);
  }
  a->CheckLocksReleased("HwInterrupt");
  DropLock(a->interrupt_lock, "HwInterrupt");
}

// What the operating system does when it connects message interrupts: the function's MSI-X
// table gets an address and data per message and its vectors unmasked, or MSI gets its message
// count; then the capability is enabled. MSI-X first, as the message count takes it.
static void ProgramMessages(AdapterState* a) {
  dev::PciFunction* f = a->function;
  if (!a->messages || !(f->ConfigRead(dev::pcicfg::kStatus, 2) & dev::pcicfg::kStatusCapList)) return;
  unsigned msix = 0, msi = 0;
  // Capabilities start on 4-byte boundaries, so the low two bits of each pointer are masked off.
  unsigned at = f->ConfigRead(dev::pcicfg::kCapabilities, 1) & 0xFC;
  // The guard ends the walk if the list loops. Behind the 64-byte header, 256 bytes of
  // configuration space have room for 48 entries of 4 bytes.
  for (int guard = 0; at && guard < 48; ++guard) {
    const unsigned id = f->ConfigRead(at, 1);
    if (id == 0x11 && !msix) msix = at;
    if (id == 0x05 && !msi) msi = at;
    at = f->ConfigRead(at + 1, 1) & 0xFC;
  }
  if (msix) {
    const unsigned control = f->ConfigRead(msix + 2, 2);
    // One register holds both the BAR number, in the low three bits, and the table's offset in
    // that BAR. A value of 0x2003 means offset 0x2000 in BAR 3.
    const uint32_t table = f->ConfigRead(msix + 4, 4);
    const unsigned bar = table & 7;
    const uint64_t base = table & ~7u;
    // The size field holds the count less one, so 7 means 8 vectors. Entries beyond the table are
    // never written, even if more messages are connected.
    const unsigned vectors = std::min<unsigned>(a->messages, (control & 0x7FF) + 1);
    for (unsigned v = 0; v < vectors; ++v) {
      const uint64_t entry = base + 16ull * v;
      // The target processor sits from bit 12 up: processor 2 gives 0xFEE02000.
      f->Write(bar, entry, 4, 0xFEE00000u | (MessageCpu(a, v) << 12));
      f->Write(bar, entry + 4, 4, 0);
      f->Write(bar, entry + 8, 4, 0x4000 | (0x60 + v));
      f->Write(bar, entry + 12, 4, 0);  // unmasked
    }
    // Bit 15 enables MSI-X and bit 14, the mask for the whole function, is cleared: 0x4007 becomes
    // 0x8007. This follows the table writes so that no vector goes live without its address and
    // data.
    f->ConfigWrite(msix + 2, 2, (control & ~0x4000u) | 0x8000u);
  } else if (msi) {
    const unsigned control = f->ConfigRead(msi + 2, 2);
    // MSI encodes its count as a power of two, so this finds the largest one not above messages,
    // up to 32. Five messages give mme 2, which is 4 vectors.
    unsigned mme = 0;
    while ((2u << mme) <= a->messages && mme < 5) ++mme;
    // The count goes in bits 4 to 6 and bit 0 enables MSI. With mme 2, control 0x80 becomes 0xA1.
    f->ConfigWrite(msi + 2, 2, (control & ~0x70u) | (mme << 4) | 1u);
  }
}

void ConnectInterrupts(AdapterState* a) {
  // A miniport without a message routine gets no messages and is served by the line.
  a->messages = a->config.HwMSInterruptRoutine ? MessageCount(a->function) : 0;
  // A scripted count wins over the device's own, even when it is zero.
  if (a->port->script.message_count) a->messages = *a->port->script.message_count;
  a->masked.assign(a->messages, false);
  a->pending.assign(a->messages, false);
  a->delivering.assign(a->messages, false);
  a->msi_words.clear();
  a->msi_locks.clear();
  for (unsigned m = 0; m < a->messages; ++m) {
    // Each word is allocated on its own, so its address stays fixed while the vector grows. The
    // locks and their copies in held all point to it.
    a->msi_words.push_back(std::make_unique<ULONG_PTR>(0));
    a->msi_locks.push_back(Lock{a->msi_words.back().get(), "MSI lock", &a->name, int(m), DEVICE_LEVEL});
  }
  ProgramMessages(a);
  dev::InterruptWires& wires = a->function->wires();
  // Only assertion matters here; when the line drops, the queued event finds that out by itself.
  // Signals to a frozen instance are discarded, not stored.
  wires.intx = [a](bool asserted) {
    if (asserted && !a->instance->frozen) ScheduleLine(a, 0);
  };
  wires.msi = [a](uint32_t message, unsigned) {
    if (!a->instance->frozen) DeliverMessage(a, message);
  };
}

// Stops new signals only. Events already queued still run and check InterruptsLive themselves. In
// dump mode the wires are left alone.
void DisconnectInterrupts(AdapterState* a) {
  if (!a->function || a->dump) return;
  dev::InterruptWires& wires = a->function->wires();
  wires.intx = nullptr;
  wires.msi = nullptr;
}

}  // namespace storport

using namespace storport;

extern "C" {

VOID StorPortAcquireSpinLock(PVOID DeviceExtension, STOR_SPINLOCK SpinLock, PVOID LockContext,
                             PSTOR_LOCK_HANDLE LockHandle) {
  // Guards the adapter's state for the whole call; TakeLock opens it only while it waits for
  // another processor.
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(DeviceExtension, "StorPortAcquireSpinLock");
  if (!a) return;
  if (!LockHandle) {
    kern::Fail("StorPortAcquireSpinLock: null lock handle");
    return;
  }
  // Zeroed before anything can fail, so a handle from a failed acquire has a null LockObject and
  // its release is reported.
  memset(LockHandle, 0, sizeof *LockHandle);
  LockHandle->Lock = SpinLock;
  Lock* lock = nullptr;
  // Declared outside the switch because lock points to it after the case has ended.
  Lock dpc_lock;
  switch (SpinLock) {
    case InterruptLock: lock = &a->interrupt_lock; break;
    case StartIoLock: lock = &a->startio_lock; break;
    case DpcLock: {
      auto* dpc = static_cast<PSTOR_DPC>(LockContext);
      if (!DpcIsKnown(a, dpc, "StorPortAcquireSpinLock(DpcLock)")) return;
      dpc_lock = Lock{&dpc->Lock, "DPC lock", &a->name, -1, DISPATCH_LEVEL};
      lock = &dpc_lock;
      break;
    }
    default:
      kern::Fail("StorPortAcquireSpinLock: unknown lock %d", (int)SpinLock);
      return;
  }
  KIRQL old;
  if (MiniportAcquire(a, *lock, "StorPortAcquireSpinLock", &old)) {
    LockHandle->OldIrql = old;
    // The word's address is what MiniportRelease later searches held for.
    LockHandle->LockObject = lock->word;
  }
}

VOID StorPortReleaseSpinLock(PVOID DeviceExtension, PSTOR_LOCK_HANDLE LockHandle) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(DeviceExtension, "StorPortReleaseSpinLock");
  if (!a) return;
  if (!LockHandle) {
    kern::Fail("StorPortReleaseSpinLock: null lock handle");
    return;
  }
  if (!LockHandle->LockObject) {
    kern::Fail("StorPortReleaseSpinLock: the handle holds no lock");
    return;
  }
  MiniportRelease(a, static_cast<ULONG_PTR*>(LockHandle->LockObject), "StorPortReleaseSpinLock",
                  LockHandle->OldIrql);
  // Makes a second release through the same handle end in the null check above.
  LockHandle->LockObject = nullptr;
}

ULONG StorPortAcquireMSISpinLock(PVOID HwDeviceExtension, ULONG MessageId, PULONG OldIrql) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortAcquireMSISpinLock");
  if (!a || !OldIrql) return STOR_STATUS_INVALID_PARAMETER;
  if (MessageId >= a->messages) {
    kern::Fail("StorPortAcquireMSISpinLock: message %u of %s, which has %u", MessageId, a->name.c_str(),
               a->messages);
    return STOR_STATUS_INVALID_PARAMETER;
  }
  KIRQL old;
  // When messages share the interrupt lock, taking a second message's lock on the same processor
  // is refused as already held.
  if (!MiniportAcquire(a, *MessageLock(a, MessageId), "StorPortAcquireMSISpinLock", &old))
    return STOR_STATUS_INVALID_DEVICE_STATE;
  *OldIrql = old;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortReleaseMSISpinLock(PVOID HwDeviceExtension, ULONG MessageId, ULONG OldIrql) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortReleaseMSISpinLock");
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  if (MessageId >= a->messages) {
    kern::Fail("StorPortReleaseMSISpinLock: message %u of %s, which has %u", MessageId, a->name.c_str(),
               a->messages);
    return STOR_STATUS_INVALID_PARAMETER;
  }
  // The word is worked out again from mode and message, so both must be the same as at the
  // acquire.
  MiniportRelease(a, MessageLock(a, MessageId)->word, "StorPortReleaseMSISpinLock", static_cast<KIRQL>(OldIrql));
  return STOR_STATUS_SUCCESS;
}

BOOLEAN StorPortEnablePassiveInitialization(PVOID DeviceExtension, PHW_PASSIVE_INITIALIZE_ROUTINE Routine) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(DeviceExtension, "StorPortEnablePassiveInitialization");
  if (!a) return FALSE;
  if (a->phase != Phase::kInitialize) {
    kern::Fail("StorPortEnablePassiveInitialization: %s called it outside HwInitialize", a->name.c_str());
    return FALSE;
  }
  if (!Routine) {
    kern::Fail("StorPortEnablePassiveInitialization: null routine");
    return FALSE;
  }
  // Only recorded here; nothing runs during this call.
  a->passive = Routine;
  return TRUE;
}

// DPCs.

VOID StorPortInitializeDpc(PVOID DeviceExtension, PSTOR_DPC Dpc, PHW_DPC_ROUTINE HwDpcRoutine) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(DeviceExtension, "StorPortInitializeDpc");
  if (!a) return;
  if (!Dpc || !HwDpcRoutine) {
    kern::Fail("StorPortInitializeDpc: null DPC or routine");
    return;
  }
  // Membership is tested first, because in memory never initialised the signature and Queued mean
  // nothing. A queued DPC is refused since the memset would wipe the state its pending event
  // relies on.
  if (a->dpcs.count(Dpc) && Dpc->Signature == kDpcSignature && Dpc->Queued) {
    kern::Fail("StorPortInitializeDpc: DPC %p of %s is queued", (void*)Dpc, a->name.c_str());
    return;
  }
  // Starting over also frees the DPC's lock word and drops any target processor set before.
  memset(Dpc, 0, sizeof *Dpc);
  Dpc->Signature = kDpcSignature;
  Dpc->Routine = HwDpcRoutine;
  Dpc->HwDeviceExtension = DeviceExtension;
  a->dpcs.insert(Dpc);
}

BOOLEAN StorPortIssueDpc(PVOID DeviceExtension, PSTOR_DPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(DeviceExtension, "StorPortIssueDpc", HIGH_LEVEL);
  if (!a || !DpcIsKnown(a, Dpc, "StorPortIssueDpc")) return FALSE;
  // The arguments of the earlier call stand; the new ones are dropped.
  if (Dpc->Queued) return FALSE;  // queued already: it runs once
  Dpc->Queued = 1;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  kern::EventLoop& loop = a->loop();
  // Processors are numbered 64 to a group, so group 1, number 3 is processor 67. Without a set
  // target the DPC goes by the issuing processor.
  unsigned cpu = (Dpc->Flags & 1) ? Dpc->Target.Group * 64u + Dpc->Target.Number
                                  : a->port->PickCpu(loop.CurrentProcessor());
  Dpc->EventId = a->Schedule(0, cpu, DISPATCH_LEVEL, "DPC", [a, Dpc] {
    // The event holds only the DPC's address, so it checks again that the DPC is still known.
    if (!a->dpcs.count(Dpc) || Dpc->Signature != kDpcSignature) return;
    // Cleared before the routine runs, so the routine can queue its own DPC again.
    Dpc->Queued = 0;
    Dpc->EventId = 0;
    // This is the same word that StorPortAcquireSpinLock takes for DpcLock. A holder elsewhere
    // therefore keeps the routine out, and the routine must not take its own DPC's lock.
    Lock lock{&Dpc->Lock, "DPC lock", &a->name, -1, DISPATCH_LEVEL};
    if (!TakeLock(lock, "HwDpcRoutine")) return;
    auto& starts = DpcStarts(a);
    unsigned me = a->loop().CurrentProcessor();
    starts[me] = a->loop().Now();
    {
      kern::PlatformUnlock miniport;
      Dpc->Routine(Dpc, a->extension, Dpc->SystemArgument1, Dpc->SystemArgument2);
    }
    starts[me] = ~0ull;
    a->CheckLocksReleased("HwDpcRoutine");
    DropLock(lock, "HwDpcRoutine");
  });
  return TRUE;
}

ULONG StorPortSetTargetProcessorDpc(PVOID HwDeviceExtension, PSTOR_DPC Dpc, PPROCESSOR_NUMBER ProcNumber) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortSetTargetProcessorDpc");
  if (!a || !DpcIsKnown(a, Dpc, "StorPortSetTargetProcessorDpc") || !ProcNumber) return STOR_STATUS_INVALID_PARAMETER;
  unsigned cpu = ProcNumber->Group * 64u + ProcNumber->Number;
  // Number is checked by itself because group 0, number 70 would otherwise pass for group 1,
  // number 6.
  if (ProcNumber->Number >= 64 || cpu >= a->port->Processors()) return STOR_STATUS_INVALID_PARAMETER;
  Dpc->Target = *ProcNumber;
  // Bit 0 tells StorPortIssueDpc to use Target. A DPC already queued keeps the processor it was
  // scheduled on.
  Dpc->Flags |= 1;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortThreadedDpcSupported(PVOID HwDeviceExtension) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortThreadedDpcSupported");
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  return a->port->script.threaded_dpc_supported ? STOR_STATUS_SUCCESS : STOR_STATUS_NOT_IMPLEMENTED;
}

ULONG StorPortGetDpcWatchdogInformation(PVOID HwDeviceExtension, PSTOR_DPC_WATCHDOG_INFORMATION Information) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortGetDpcWatchdogInformation");
  if (!a || !Information) return STOR_STATUS_INVALID_PARAMETER;
  if (a->port->script.dpc_watchdog_status != STOR_STATUS_SUCCESS) return a->port->script.dpc_watchdog_status;
  constexpr ULONG kTimeLimit = 1280, kWatchdogLimit = 7680;  // ticks of 15.625 ms: 20 s and 120 s
  kern::Micros start = DpcStarts(a)[a->loop().CurrentProcessor()];
  // Outside a DPC nothing is used up. After one second, 1000000 / 15625 gives 64 ticks, which
  // leaves a DpcTimeCount of 1216.
  ULONG used = start == ~0ull ? 0 : static_cast<ULONG>((a->loop().Now() - start) / 15625);
  Information->DpcTimeLimit = kTimeLimit;
  // Stops at zero, as the unsigned subtraction would wrap to a huge remainder.
  Information->DpcTimeCount = used >= kTimeLimit ? 0 : kTimeLimit - used;
  Information->DpcWatchdogLimit = kWatchdogLimit;
  Information->DpcWatchdogCount = used >= kWatchdogLimit ? 0 : kWatchdogLimit - used;
  if (a->port->script.dpc_time_count) Information->DpcTimeCount = *a->port->script.dpc_time_count;
  return STOR_STATUS_SUCCESS;
}

// Timers.

VOID StorPortRequestTimerCall(PVOID HwDeviceExtension, PHW_TIMER TimerRoutine, ULONG MicroSeconds) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortRequestTimerCall", DEVICE_LEVEL);
  if (!a) return;
  if (!TimerRoutine) {
    kern::Fail("StorPortRequestTimerCall: null timer routine");
    return;
  }
  // Pending calls are keyed by routine, so each routine has at most one and different routines
  // don't disturb each other.
  auto it = a->timer_calls.find(TimerRoutine);
  if (it != a->timer_calls.end()) {
    a->loop().Cancel(it->second);  // re-arming replaces the pending call
    a->timer_calls.erase(it);
  }
  // Zero only cancels, which has been done by now.
  if (MicroSeconds == 0) return;
  unsigned cpu = a->port->PickCpu(a->index % a->port->Processors());
  a->timer_calls[TimerRoutine] = a->Schedule(MicroSeconds, cpu, DISPATCH_LEVEL, "timer", [a, TimerRoutine] {
    // Removed before the routine runs. Done afterwards, it would erase the entry of a routine that
    // re-arms itself.
    a->timer_calls.erase(TimerRoutine);
    {
      kern::PlatformUnlock miniport;
      TimerRoutine(a->extension);
    }
    a->CheckLocksReleased("HwTimer");
  });
}

ULONG StorPortInitializeTimer(PVOID HwDeviceExtension, PVOID* TimerHandle) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortInitializeTimer", DISPATCH_LEVEL);
  if (!a || !TimerHandle) return STOR_STATUS_INVALID_PARAMETER;
  *TimerHandle = nullptr;
  if (TakeScripted(a->port->script.fail_timer_init)) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  // The handle is the object's raw address; separate allocation keeps it valid while the vector
  // grows.
  a->ext_timers.push_back(std::make_unique<ExtTimer>());
  a->ext_timers.back()->adapter = a;
  *TimerHandle = a->ext_timers.back().get();
  return STOR_STATUS_SUCCESS;
}

}  // extern "C"

namespace {
// A timer or work item handle of the adapter that was not freed.
template <class T>
T* HandleOf(AdapterState* a, std::vector<std::unique_ptr<T>>& all, PVOID handle, const char* kind,
            const char* routine) {
  // Handles are compared by address and not followed until one matches, so a foreign pointer is
  // reported without being read. Freed objects stay in the vector, which is how a later use of
  // them is recognised.
  for (auto& h : all)
    if (h.get() == handle) {
      if (h->freed) {
        kern::Fail("%s: %s %p of %s was freed", routine, kind, handle, a->name.c_str());
        return nullptr;
      }
      return h.get();
    }
  kern::Fail("%s: %p is no %s of %s", routine, handle, kind, a->name.c_str());
  return nullptr;
}

ExtTimer* TimerOf(AdapterState* a, PVOID handle, const char* routine) {
  return HandleOf(a, a->ext_timers, handle, "timer", routine);
}

WorkItem* WorkItemOf(AdapterState* a, PVOID handle, const char* routine) {
  return HandleOf(a, a->work_items, handle, "work item", routine);
}
}  // namespace

extern "C" {

ULONG StorPortRequestTimer(PVOID HwDeviceExtension, PVOID TimerHandle, PHW_TIMER_EX TimerCallback,
                           PVOID CallbackContext, ULONGLONG TimerValue, ULONGLONG TolerableDelay) {
  kern::PlatformLock platform;
  (void)TolerableDelay;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortRequestTimer", DEVICE_LEVEL);
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  ExtTimer* t = TimerOf(a, TimerHandle, "StorPortRequestTimer");
  if (!t) return STOR_STATUS_INVALID_PARAMETER;
  // The pending event goes before the other arguments are looked at, so zero cancels even with a
  // null callback.
  if (t->event) a->loop().Cancel(t->event);
  t->event = 0;
  if (TimerValue == 0) return STOR_STATUS_SUCCESS;
  if (!TimerCallback) {
    kern::Fail("StorPortRequestTimer: null callback");
    return STOR_STATUS_INVALID_PARAMETER;
  }
  unsigned cpu = a->port->PickCpu(a->index % a->port->Processors());
  t->event = a->Schedule(TimerValue, cpu, DISPATCH_LEVEL, "extended timer", [a, t, TimerCallback, CallbackContext] {
    // Cleared first, so a callback that re-arms or frees this timer does not cancel the event it
    // runs in.
    t->event = 0;
    {
      kern::PlatformUnlock miniport;
      TimerCallback(a->extension, CallbackContext);
    }
    a->CheckLocksReleased("HwTimerEx");
  });
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreeTimer(PVOID HwDeviceExtension, PVOID TimerHandle) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortFreeTimer", DISPATCH_LEVEL);
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  ExtTimer* t = TimerOf(a, TimerHandle, "StorPortFreeTimer");
  if (!t) return STOR_STATUS_INVALID_PARAMETER;
  if (t->event) a->loop().Cancel(t->event);
  t->event = 0;
  // Only marked; the object stays allocated for HandleOf to recognise.
  t->freed = true;
  return STOR_STATUS_SUCCESS;
}

// Work items.

ULONG StorPortInitializeWorkItem(PVOID HwDeviceExtension, PVOID* WorkItemHandle) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortInitializeWorkItem", DISPATCH_LEVEL);
  if (!a || !WorkItemHandle) return STOR_STATUS_INVALID_PARAMETER;
  *WorkItemHandle = nullptr;
  if (a->dump) return STOR_STATUS_INVALID_DEVICE_STATE;
  if (TakeScripted(a->port->script.fail_work_item_init)) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  a->work_items.push_back(std::make_unique<WorkItem>());
  a->work_items.back()->adapter = a;
  *WorkItemHandle = a->work_items.back().get();
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortQueueWorkItem(PVOID HwDeviceExtension, PHW_WORKITEM WorkItemCallback, PVOID WorkItemHandle,
                            PVOID Context) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortQueueWorkItem", DISPATCH_LEVEL);
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  WorkItem* w = WorkItemOf(a, WorkItemHandle, "StorPortQueueWorkItem");
  if (!w) return STOR_STATUS_INVALID_PARAMETER;
  if (!WorkItemCallback) {
    kern::Fail("StorPortQueueWorkItem: null callback");
    return STOR_STATUS_INVALID_PARAMETER;
  }
  // One item can be queued only once at a time, and a busy answer uses up no scripted failure.
  if (w->queued) return STOR_STATUS_BUSY;
  if (TakeScripted(a->port->script.fail_work_item_queue)) return STOR_STATUS_INSUFFICIENT_RESOURCES;
  // Work items run on the other processors in turn, so a starter that waits at passive level
  // sees them progress.
  kern::EventLoop& loop = a->loop();
  const unsigned n = a->port->Processors();
  unsigned cpu = (a->next_work_cpu++) % n;
  // Steps past the caller's own processor: with 4 processors and the turn at 2, a caller on 2 gets
  // 3. With a single processor there is no other choice.
  if (n > 1 && cpu == loop.CurrentProcessor()) cpu = (a->next_work_cpu++) % n;
  w->queued = true;
  w->event = a->Schedule(0, cpu, PASSIVE_LEVEL, "work item", [a, w, WorkItemCallback, Context] {
    // Cleared before the callback, so the callback can queue or free its own item.
    w->queued = false;
    w->event = 0;
    {
      kern::PlatformUnlock miniport;
      WorkItemCallback(a->extension, Context, w);
    }
    a->CheckLocksReleased("HwWorkItem");
  });
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortFreeWorkItem(PVOID HwDeviceExtension, PVOID WorkItemHandle) {
  kern::PlatformLock platform;
  AdapterState* a = ForDevice(HwDeviceExtension, "StorPortFreeWorkItem", DISPATCH_LEVEL);
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  WorkItem* w = WorkItemOf(a, WorkItemHandle, "StorPortFreeWorkItem");
  if (!w) return STOR_STATUS_INVALID_PARAMETER;
  // Unlike a timer, a queued item is not cancelled; the caller has to wait until it has started.
  if (w->queued) return STOR_STATUS_BUSY;
  w->freed = true;
  return STOR_STATUS_SUCCESS;
}

// MSI-X masking.

ULONG StorPortMaskMsixInterrupt(PVOID HwDeviceExtension, ULONG MessageId) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortMaskMsixInterrupt");
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  if (!a->port->script.msix_mask_supported) return STOR_STATUS_NOT_IMPLEMENTED;
  if (a->port->script.msix_mask_status != STOR_STATUS_SUCCESS) return a->port->script.msix_mask_status;
  if (MessageId >= a->messages) return STOR_STATUS_INVALID_PARAMETER;
  // Only the port's flag changes, not the device's table. A message already scheduled is caught by
  // the check in RunMessage.
  a->masked[MessageId] = true;
  return STOR_STATUS_SUCCESS;
}

ULONG StorPortUnMaskMsixInterrupt(PVOID HwDeviceExtension, ULONG MessageId) {
  kern::PlatformLock platform;
  AdapterState* a = AdapterOf(HwDeviceExtension, "StorPortUnMaskMsixInterrupt");
  if (!a) return STOR_STATUS_INVALID_PARAMETER;
  if (!a->port->script.msix_mask_supported) return STOR_STATUS_NOT_IMPLEMENTED;
  if (MessageId >= a->messages) return STOR_STATUS_INVALID_PARAMETER;
  // Must precede the delivery, which would otherwise find the message masked and park it again.
  a->masked[MessageId] = false;
  // However many signals came in while masked, they are delivered as one.
  if (a->pending[MessageId]) {
    a->pending[MessageId] = false;
    DeliverMessage(a, MessageId);
  }
  return STOR_STATUS_SUCCESS;
}

}  // extern "C"
