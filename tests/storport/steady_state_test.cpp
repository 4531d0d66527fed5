// The request path in steady state allocates nothing: request records, SRB extensions, sense
// buffers, events and DMA registrations are reused. This binary counts its heap allocations
// while requests flow through the port to the test miniport and its device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "test_server.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

TEST(PortSteadyState, RequestsAllocateNothingOnceWarm) {
  testmp::TestServer t;
  storport::Adapter& a = t.adapter();
  constexpr unsigned kInFlight = 16;
  struct Io {
    storport::Request r;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
  };
  std::vector<std::unique_ptr<Io>> ios;
  uint64_t done = 0, left = 0;
  for (unsigned i = 0; i < kInFlight; ++i) {
    ios.push_back(std::make_unique<Io>());
    storport::Request& r = ios.back()->r;
    r.address = {0, 0, 0};
    r.cdb = {SCSIOP_READ, 0, 0, 0, 0, uint8_t(8 * i), 0, 0, 8, 0};
    r.data = ios.back()->buffer.data();
    r.data_length = 4096;
    r.srb_flags = SRB_FLAGS_DATA_IN;
    r.done = [&](storport::Request& finished) {
      EXPECT_EQ(SRB_STATUS(finished.srb_status), SRB_STATUS_SUCCESS);
      ++done;
      if (left) {
        --left;
        a.Submit(&finished);
      }
    };
  }
  auto run = [&](uint64_t requests) {
    const uint64_t target = done + requests;
    left = requests - kInFlight;
    for (auto& io : ios) a.Submit(&io->r);
    ASSERT_TRUE(t.loop().RunUntil([&] { return done == target; }));
  };
  run(1000);  // enough that the retired records are reused
  // The test miniport's trace grows as it records: room for it first.
  for (auto* v : {&testmp::trace.interrupt_levels, &testmp::trace.dpc_levels, &testmp::trace.startio_levels})
    v->reserve(v->size() + 10000);
  g_counting = true;
  run(500);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0u);
}

}  // namespace
