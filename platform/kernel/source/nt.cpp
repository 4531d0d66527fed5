// Kernel and HAL routines over the event loop of the current emulated server. Routines that
// make sense off a server (interlocked lists and operations on plain threads) work without one.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel/loop.h"
#include "kernel/nt.h"

using kern::CurrentLoop;

namespace {
// Off a server a thread is one processor at passive level.
thread_local uint8_t t_irql = PASSIVE_LEVEL;
// Used only while the thread has no current loop; on a server the loop keeps this state.
thread_local bool t_interrupts = true;

// The level lives in the loop on a server and in the thread otherwise. Reading and setting it
// through this pair keeps the routines below the same in both cases.
uint8_t CurrentIrql() {
  auto* loop = CurrentLoop();
  return loop ? loop->CurrentIrql() : t_irql;
}

void SetIrql(uint8_t level) {
  if (auto* loop = CurrentLoop()) {
    loop->SetIrql(level);
  } else {
    t_irql = level;
  }
}

// In the one-threaded loop nobody else can release a lock that is held: a long spin is a
// deadlock. On a threaded loop another processor may hold it a while: only a very long one is.
bool SpunForever(uint64_t spins) {
  auto* loop = CurrentLoop();
  // Looks only at every millionth spin; zero is excluded by hand because it divides evenly too.
  // Off a server a wait is never called a deadlock, since another plain thread may hold the lock.
  if (!loop || spins == 0 || spins % 1000000 != 0) return false;
  if (!loop->Threaded()) return true;
  thread_local std::chrono::steady_clock::time_point since;
  // Each long wait restarts the clock at its first million spins, so a time left by an earlier
  // wait on this thread is not used. The 30 seconds are real time, not the loop's virtual time.
  if (spins == 1000000) since = std::chrono::steady_clock::now();
  return std::chrono::steady_clock::now() - since > std::chrono::seconds(30);
}

// Makes the value a held spin lock stores: 24 bits of thread hash above 8 bits of processor.
// Adding 1 keeps it from being 0, which means free. Hash bits 0x12 on processor 3 give 0x1203 + 1
// = 0x1204.
ULONG_PTR OwnerTag() {
  auto* loop = CurrentLoop();
  ULONG_PTR cpu = loop ? loop->CurrentProcessor() : 0;
  // The thread id tells real threads apart; the processor tells virtual ones apart.
  ULONG_PTR thread = std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xFFFFFFull;
  return ((thread << 8) | cpu) + 1;
}

template <class T>
std::atomic_ref<T> Atomic(volatile T* p) {
  // Lets plain words in driver structures be used atomically without changing their type.
  // Operations that name no memory order are sequentially consistent.
  return std::atomic_ref<T>(*const_cast<T*>(p));
}

// Takes a lock word that is 0 when free and holds the owner's tag otherwise. Both failures return
// without the lock if the handler returns.
void AcquireWord(ULONG_PTR* word, const char* routine) {
  std::atomic_ref<ULONG_PTR> lock(*word);
  const ULONG_PTR me = OwnerTag();
  // A relaxed read is enough: this owner's tag can only be there if the owner stored it itself.
  if (lock.load(std::memory_order_relaxed) == me) {
    kern::Fail("%s: spin lock %p acquired again by its owner", routine, (void*)word);
    return;
  }
  for (uint64_t spins = 0;; ++spins) {
    // Reset on each turn, because a failed exchange overwrites it with the value found.
    ULONG_PTR expected = 0;
    if (lock.compare_exchange_weak(expected, me, std::memory_order_acquire)) return;
    if (SpunForever(spins)) {
      kern::Fail("%s: spin lock %p held by another processor forever", routine, (void*)word);
      return;
    }
    std::this_thread::yield();
  }
}

// Both kinds of misuse are reported and leave the word as it is, so a lock held by another owner
// stays held.
void ReleaseWord(ULONG_PTR* word, const char* routine) {
  std::atomic_ref<ULONG_PTR> lock(*word);
  ULONG_PTR held = lock.load(std::memory_order_relaxed);
  if (held == 0) {
    kern::Fail("%s: spin lock %p released while not held", routine, (void*)word);
    return;
  }
  if (held != OwnerTag()) {
    kern::Fail("%s: spin lock %p released by a processor that does not hold it", routine, (void*)word);
    return;
  }
  // Pairs with the acquire in AcquireWord: the next owner sees all writes made under the lock.
  lock.store(0, std::memory_order_release);
}

// Takes the guard word inside the list header as a small lock, so that First, Depth and Sequence
// change together. It is not recursive; the holders below touch only a few fields before giving it
// back.
void GuardSList(PSLIST_HEADER head) {
  std::atomic_ref<ULONG> guard(head->s.Guard);
  for (;;) {
    ULONG expected = 0;
    if (guard.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
}

void UnguardSList(PSLIST_HEADER head) { std::atomic_ref<ULONG>(head->s.Guard).store(0, std::memory_order_release); }

// The low four bits must be clear: 0x1008 leaves 8 and fails, 0x1010 passes.
bool CheckSListAlignment(const void* p, const char* routine) {
  if (reinterpret_cast<uintptr_t>(p) & 15) {
    kern::Fail("%s: %p is not 16-byte aligned", routine, p);
    return false;
  }
  return true;
}
}  // namespace

extern "C" {

KIRQL KeGetCurrentIrql(void) { return CurrentIrql(); }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL old = CurrentIrql();
  // Only reports. If the handler returns, the old level is still stored and the new one set.
  // Raising to the current level is allowed.
  if (NewIrql < old) kern::Fail("KeRaiseIrql: %u is below the current level %u", NewIrql, old);
  if (OldIrql) *OldIrql = old;
  SetIrql(NewIrql);
}

// The mirror of KeRaiseIrql: staying at the same level is allowed, and a wrong call still sets the
// level after the report.
void KeLowerIrql(KIRQL NewIrql) {
  KIRQL old = CurrentIrql();
  if (NewIrql > old) kern::Fail("KeLowerIrql: %u is above the current level %u", NewIrql, old);
  SetIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

ULONG KeGetCurrentProcessorNumber(void) {
  auto* loop = CurrentLoop();
  return loop ? loop->CurrentProcessor() : 0;
}

ULONG KeQueryActiveProcessorCount(PULONG64 ActiveProcessors) {
  auto* loop = CurrentLoop();
  ULONG n = loop ? loop->ProcessorCount() : 1;
  // One bit per processor: 4 processors give 0xF. From 64 on the shift would be undefined, so the
  // mask is all ones.
  if (ActiveProcessors) *ActiveProcessors = n >= 64 ? ~0ull : ((1ull << n) - 1);
  return n;
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  kern::AssertIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
  // Kept in a local and stored through OldIrql only after the lock is taken. Processors that share
  // one OldIrql variable would otherwise overwrite the holder's saved level while they wait.
  KIRQL old = CurrentIrql();
  SetIrql(DISPATCH_LEVEL);
  AcquireWord(SpinLock, "KeAcquireSpinLock");
  *OldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  kern::AssertIrqlExactly(DISPATCH_LEVEL, "KeReleaseSpinLock");
  // The lock goes first and the level second, so the lock is not held below dispatch level.
  ReleaseWord(SpinLock, "KeReleaseSpinLock");
  SetIrql(NewIrql);
}

// Leaves the level alone, so the caller must already be at dispatch level or above; the matching
// release does not touch it either.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  kern::AssertIrqlAtMost(HIGH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
  if (CurrentIrql() < DISPATCH_LEVEL) kern::Fail("KeAcquireSpinLockAtDpcLevel called below dispatch level");
  AcquireWord(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { ReleaseWord(SpinLock, "KeReleaseSpinLockFromDpcLevel"); }

// AcquireEx and ReleaseEx work on the lock as one 32-bit LONG.
static_assert(sizeof(EX_SPIN_LOCK) == 4);
namespace {
void AcquireEx(PEX_SPIN_LOCK lock, const char* routine) {
  std::atomic_ref<LONG> word(*lock);
  const LONG me = static_cast<LONG>(OwnerTag() & 0x7FFFFFFF) | 1;
  if (word.load(std::memory_order_relaxed) == me) {
    kern::Fail("%s: executive spin lock %p acquired again by its owner", routine, (void*)lock);
    return;
  }
  for (uint64_t spins = 0;; ++spins) {
    LONG expected = 0;
    if (word.compare_exchange_weak(expected, me, std::memory_order_acquire)) return;
    if (SpunForever(spins)) {
      kern::Fail("%s: executive spin lock %p held forever", routine, (void*)lock);
      return;
    }
    std::this_thread::yield();
  }
}
// Zero means free. Releasing a free lock is reported and changes nothing.
void ReleaseEx(PEX_SPIN_LOCK lock, const char* routine) {
  std::atomic_ref<LONG> word(*lock);
  if (word.load(std::memory_order_relaxed) == 0) {
    kern::Fail("%s: executive spin lock %p released while not held", routine, (void*)lock);
    return;
  }
  word.store(0, std::memory_order_release);
}
}  // namespace

void ExAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK SpinLock) {
  if (CurrentIrql() < DISPATCH_LEVEL) kern::Fail("ExAcquireSpinLockExclusiveAtDpcLevel called below dispatch level");
  AcquireEx(SpinLock, "ExAcquireSpinLockExclusiveAtDpcLevel");
}

void ExReleaseSpinLockExclusiveFromDpcLevel(PEX_SPIN_LOCK SpinLock) {
  ReleaseEx(SpinLock, "ExReleaseSpinLockExclusiveFromDpcLevel");
}

// The level from before the call is returned, and the caller must hand it to
// ExReleaseSpinLockExclusive.
KIRQL ExAcquireSpinLockExclusive(PEX_SPIN_LOCK SpinLock) {
  kern::AssertIrqlAtMost(DISPATCH_LEVEL, "ExAcquireSpinLockExclusive");
  KIRQL old = CurrentIrql();
  SetIrql(DISPATCH_LEVEL);
  AcquireEx(SpinLock, "ExAcquireSpinLockExclusive");
  return old;
}

void ExReleaseSpinLockExclusive(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql) {
  ReleaseEx(SpinLock, "ExReleaseSpinLockExclusive");
  SetIrql(OldIrql);
}

// Returns the earlier state so that pairs nest: the outer call gets true and the inner one false.
// Restoring false and then true turns interrupts on only at the outer end.
BOOLEAN KeDisableInterrupts(void) {
  auto* loop = CurrentLoop();
  bool was = loop ? loop->InterruptsEnabled() : t_interrupts;
  if (loop) {
    loop->SetInterruptsEnabled(false);
  } else {
    t_interrupts = false;
  }
  return was;
}

void KeRestoreInterrupts(BOOLEAN Enable) {
  if (auto* loop = CurrentLoop()) {
    loop->SetInterruptsEnabled(Enable != 0);
  } else {
    t_interrupts = Enable != 0;
  }
}

void InitializeSListHead(PSLIST_HEADER ListHead) {
  if (!CheckSListAlignment(ListHead, "InitializeSListHead")) return;
  // Clears the guard word too, so no other thread may be using the list at this time.
  memset(ListHead, 0, sizeof *ListHead);
}

// Returns the entry that was first before, or null when the list was empty. The list links the
// caller's own entry, which must therefore stay valid until it is popped or flushed.
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
  if (!CheckSListAlignment(ListHead, "InterlockedPushEntrySList") ||
      !CheckSListAlignment(ListEntry, "InterlockedPushEntrySList"))
    return nullptr;
  GuardSList(ListHead);
  PSLIST_ENTRY first = ListHead->s.First;
  ListEntry->Next = first;
  ListHead->s.First = ListEntry;
  ListHead->s.Depth++;
  ListHead->s.Sequence++;
  UnguardSList(ListHead);
  return first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
  if (!CheckSListAlignment(ListHead, "InterlockedPopEntrySList")) return nullptr;
  GuardSList(ListHead);
  PSLIST_ENTRY first = ListHead->s.First;
  // An empty list gives null and leaves Depth and Sequence as they are.
  if (first) {
    ListHead->s.First = first->Next;
    ListHead->s.Depth--;
    ListHead->s.Sequence++;
  }
  UnguardSList(ListHead);
  return first;
}

// Detaches the whole list in one step and returns its first entry; the others remain linked
// through Next. Sequence moves on even when the list was empty.
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead) {
  if (!CheckSListAlignment(ListHead, "InterlockedFlushSList")) return nullptr;
  GuardSList(ListHead);
  PSLIST_ENTRY first = ListHead->s.First;
  ListHead->s.First = nullptr;
  ListHead->s.Depth = 0;
  ListHead->s.Sequence++;
  UnguardSList(ListHead);
  return first;
}

// Read under the guard, but other threads may change the list before the caller uses the number.
USHORT QueryDepthSList(PSLIST_HEADER ListHead) {
  GuardSList(ListHead);
  USHORT depth = ListHead->s.Depth;
  UnguardSList(ListHead);
  return depth;
}

// fetch_add gives the old value, so 1 is added again to return the new one: 5 becomes 6 and 6 is
// returned. The exchange, add, or and and routines return the old value instead.
LONG InterlockedIncrement(volatile LONG* Addend) { return Atomic(Addend).fetch_add(1) + 1; }
LONG InterlockedDecrement(volatile LONG* Addend) { return Atomic(Addend).fetch_sub(1) - 1; }
LONG InterlockedExchange(volatile LONG* Target, LONG Value) { return Atomic(Target).exchange(Value); }
LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value) { return Atomic(Addend).fetch_add(Value); }
LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
  // On failure this writes the value found into Comparand; on success Comparand already equals it.
  // Either way the old value is returned: with 7 stored, Comparand 5 returns 7 and changes
  // nothing. The strong form matters, as a spurious failure would look like success to the caller.
  Atomic(Destination).compare_exchange_strong(Comparand, Exchange);
  return Comparand;
}
LONG InterlockedOr(volatile LONG* Destination, LONG Value) { return Atomic(Destination).fetch_or(Value); }
LONG InterlockedAnd(volatile LONG* Destination, LONG Value) { return Atomic(Destination).fetch_and(Value); }
LONG64 InterlockedIncrement64(volatile LONG64* Addend) { return Atomic(Addend).fetch_add(1) + 1; }
LONG64 InterlockedDecrement64(volatile LONG64* Addend) { return Atomic(Addend).fetch_sub(1) - 1; }
LONG64 InterlockedExchange64(volatile LONG64* Target, LONG64 Value) { return Atomic(Target).exchange(Value); }
LONG64 InterlockedExchangeAdd64(volatile LONG64* Addend, LONG64 Value) { return Atomic(Addend).fetch_add(Value); }
LONG64 InterlockedCompareExchange64(volatile LONG64* Destination, LONG64 Exchange, LONG64 Comparand) {
  // Returns the old value through Comparand, as the 32-bit routine does.
  Atomic(Destination).compare_exchange_strong(Comparand, Exchange);
  return Comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) { return Atomic(Target).exchange(Value); }
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
  Atomic(Destination).compare_exchange_strong(Comparand, Exchange);
  return Comparand;
}

// On a server this passes virtual time and may run other events before it returns. Off a server it
// returns at once.
void KeStallExecutionProcessor(ULONG MicroSeconds) {
  if (auto* loop = CurrentLoop()) loop->Stall(MicroSeconds);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  // 10 MHz, the usual frequency of the platform's counter.
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10'000'000;
  LARGE_INTEGER now;
  auto* loop = CurrentLoop();
  // The loop counts microseconds and the counter 100 ns steps, hence the factor 10: 1,000,000 us
  // give 10,000,000 counts, one second. Off a server the counter stays at 0.
  now.QuadPart = loop ? static_cast<LONGLONG>(loop->Now() * 10) : 0;
  return now;
}

// Moves only with virtual time, so runs do not depend on the host's date. Off a server it is the
// fixed start time.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  // 100 ns units since 1601; the emulated server's clock starts on 2026-01-01.
  constexpr LONGLONG kEpoch = 134116992000000000LL;
  auto* loop = CurrentLoop();
  CurrentTime->QuadPart = kEpoch + (loop ? static_cast<LONGLONG>(loop->Now() * 10) : 0);
}

ULONG KeQueryTimeIncrement(void) { return 156250; }  // 15.625 ms

void KeQueryTickCount(PLARGE_INTEGER TickCount) {
  auto* loop = CurrentLoop();
  // Whole ticks, rounded down: 15,624 us give 156,240 / 156,250 = 0, and 15,625 us give 1.
  TickCount->QuadPart = loop ? static_cast<LONGLONG>(loop->Now() * 10 / KeQueryTimeIncrement()) : 0;
}

// Physical addresses are simply the process's own pointer values; nothing is translated or pinned.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(BaseAddress));
  return pa;
}

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2, ULONG_PTR Parameter3,
                  ULONG_PTR Parameter4) {
  kern::Fail("bug check 0x%X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode, (unsigned long long)Parameter1,
             (unsigned long long)Parameter2, (unsigned long long)Parameter3, (unsigned long long)Parameter4);
  // A failure handler may return from Fail, but a bug check must not return to the driver.
  std::abort();
}

NTSTATUS ExGetFirmwareEnvironmentVariable(const char* VariableName, const GUID* VendorGuid, PVOID Value,
                                          PULONG ValueLength, PULONG Attributes) {
  kern::AssertIrqlExactly(PASSIVE_LEVEL, "ExGetFirmwareEnvironmentVariable");
  auto* loop = CurrentLoop();
  // The variable store belongs to the loop and is optional: without a server or a get hook the
  // caller is told the service does not exist.
  if (!loop || !loop->firmware.get) return STATUS_NOT_IMPLEMENTED;
  uint8_t guid[16];
  // The hook takes the GUID as its 16 bytes in memory order, so it needs no platform type.
  memcpy(guid, VendorGuid, 16);
  return loop->firmware.get(VariableName, guid, Value, ValueLength, Attributes);
}

// Works like the read above with the set hook; here length and attributes are inputs, passed by
// value.
NTSTATUS ExSetFirmwareEnvironmentVariable(const char* VariableName, const GUID* VendorGuid, PVOID Value,
                                          ULONG ValueLength, ULONG Attributes) {
  kern::AssertIrqlExactly(PASSIVE_LEVEL, "ExSetFirmwareEnvironmentVariable");
  auto* loop = CurrentLoop();
  if (!loop || !loop->firmware.set) return STATUS_NOT_IMPLEMENTED;
  uint8_t guid[16];
  memcpy(guid, VendorGuid, 16);
  return loop->firmware.set(VariableName, guid, Value, ValueLength, Attributes);
}

// Formatting is done by FormatDriverString rather than the C library, and the result goes to the
// debug sink. The return value is always 0.
ULONG DbgPrint(const char* Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = kern::FormatDriverString(Format, args);
  va_end(args);
  kern::DebugWrite(text);
  return 0;
}

// Returns the length without the terminator, or -1 if the text was cut. With Size 4, "abc" gives
// 3, while "hello" stores "hel" and gives -1.
int KeFormatString(char* Buffer, size_t Size, const char* Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = kern::FormatDriverString(Format, args);
  va_end(args);
  // Must come before Size - 1, which would wrap around for 0; the buffer is not touched.
  if (Size == 0) return -1;
  size_t n = text.size() < Size - 1 ? text.size() : Size - 1;
  memcpy(Buffer, text.data(), n);
  Buffer[n] = 0;
  return n == text.size() ? static_cast<int>(n) : -1;
}

// The size is rounded up to a multiple of 16 to suit aligned_alloc: 20 bytes become 32. Pool type
// and tag are ignored.
PVOID ExAllocatePoolWithTag(ULONG, SIZE_T NumberOfBytes, ULONG) {
  // 16-byte aligned, as the platform's pool is on 64-bit systems.
  return aligned_alloc(16, (NumberOfBytes + 15) & ~size_t{15});
}

// Memory from aligned_alloc goes back through free, so both forms are equal; the tag is not
// compared.
void ExFreePoolWithTag(PVOID P, ULONG) { free(P); }
void ExFreePool(PVOID P) { free(P); }

}  // extern "C"
