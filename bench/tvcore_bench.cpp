// Taking and returning core IOCs and heap blocks, in pairs per second, against a plain pointer
// stack and the C library's allocator measured in the same run. It measures; it asserts nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core_start.h"
#include "tv/init.h"
#include "tv/ioc.h"
#include "tv/malloc.h"

namespace {

// The grant's outcome is read from the output pointer, so the callback has nothing to do.
void Ignore(TV_IOC*) {}

// A started core over heap regions, shared by the benchmarks of this program.
bool StartCore() {
  static TV_OsServices services;
  // The library may enter a benchmark function several times while it settles the iteration count.
  // A successful start is kept for the whole process; a failed one is tried again on the next
  // call.
  static bool started = false;
  if (!started) started = bench_core::StartCore(&services);
  return started;
}

void IocPair(benchmark::State& state) {
  if (!StartCore()) return state.SkipWithError("core did not start");
  alignas(16) static TV_IOC request;
  request.Callback = Ignore;
  TV_IOC* granted = nullptr;
  for (auto _ : state) {
    TV_GetIocs(&request, &granted, 1);
    // Inside the timed loop, so the IOC rate includes the cost of running the ready queue.
    TV_RunCallbackReadyQueue();
    TV_FreeIoc(granted);
  }
  state.SetItemsProcessed(state.iterations());
}

void PointerStackPair(benchmark::State& state) {
  static void* stack[4096];
  static void* items[4096];
  uint32_t top = 0;
  // Leaves top at 4096, so each round pops slot 4095 and pushes the same pointer back there: the
  // baseline touches one warm slot.
  for (uint32_t i = 0; i < 4096; i++) stack[top++] = &items[i];
  for (auto _ : state) {
    void* p = stack[--top];
    benchmark::DoNotOptimize(p);
    stack[top++] = p;
    // Makes the push count as observed; without it and DoNotOptimize the compiler could drop the
    // pair and time an empty loop.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void HeapPair(benchmark::State& state) {
  if (!StartCore()) return state.SkipWithError("core did not start");
  const uint32_t bytes = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    void* p = TV_MALLOC(bytes);
    benchmark::DoNotOptimize(p);
    TV_FREE(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// Needs no core, so it still yields a rate when the core does not start.
void LibcPair(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = malloc(bytes);
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(IocPair);
BENCHMARK(PointerStackPair);
BENCHMARK(HeapPair)->Arg(256)->Arg(4096);
BENCHMARK(LibcPair)->Arg(256)->Arg(4096);

// Prints as usual and keeps the pair rates for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips aggregates such as mean and median, runs ended by SkipWithError, and zero times,
      // which would break the division below.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.real_accumulated_time <= 0) continue;
      // Iterations over total seconds: 1,000,000 in 0.05 s gives 20,000,000 pairs/s. A repeated
      // name keeps its last rate.
      rates[run.benchmark_name()] = static_cast<double>(run.iterations) / run.real_accumulated_time;
    }
  }
  void PrintRatio(const char* what, const std::string& a, const std::string& b) const {
    auto x = rates.find(a), y = rates.find(b);
    // A benchmark that was filtered out or failed has no rate, so its line is left out.
    if (x == rates.end() || y == rates.end()) return;
    // Above 1 means the first is faster: 20M against 40M pairs/s prints 0.500.
    printf("%-44s %12.0f pairs/s  %6.3f x %s\n", what, x->second, x->second / y->second, b.c_str());
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nRatios (same run):\n");
  reporter.PrintRatio("TV_GetIocs/TV_FreeIoc vs pointer stack", "IocPair", "PointerStackPair");
  reporter.PrintRatio("TV_GetIocs/TV_FreeIoc vs malloc/free 256", "IocPair", "LibcPair/256");
  for (const char* size : {"256", "4096"}) {
    // These names must match the registered Arg values, or the ratio silently disappears.
    std::string heap = std::string("HeapPair/") + size, libc = std::string("LibcPair/") + size;
    reporter.PrintRatio(("TV_MALLOC/TV_FREE " + std::string(size) + " vs pointer stack").c_str(), heap,
                        "PointerStackPair");
    reporter.PrintRatio(("TV_MALLOC/TV_FREE " + std::string(size) + " vs malloc/free").c_str(), heap, libc);
  }
  benchmark::Shutdown();
  return 0;
}
