// The state of a loop's threaded runs: one thread per processor, the events of each processor in
// a lane of its own (and a lane of device work), and what each thread is stalled in. Everything
// here is changed under the mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/loop.h"

namespace kern {

struct EventLoop::Threads {
  // A stall a processor thread is in: until when, whether it stalls at passive level (its
  // interrupts and DPCs preempt it then), and whether it runs anything meanwhile (a stall nested
  // too deeply only waits).
  struct Frame {
    Micros end;
    bool passive;
    bool serves;
  };

  std::mutex mutex;
  std::condition_variable work;   // processor threads wait here
  std::condition_variable coord;  // the thread that runs the loop waits here
  std::vector<std::thread> threads;
  std::vector<std::vector<Queued>> lanes;  // heaps by Later: one per processor, then device work
  std::vector<std::vector<Frame>> stalls;  // per processor thread, innermost last
  unsigned waiting = 0;                    // processor threads waiting for work
  unsigned stalled = 0;                    // ... of them inside a stall
  std::atomic<bool> running{false};        // a threaded run is going on
  bool quit = false;
  bool device_busy = false;                // device work runs one event at a time

  std::vector<Queued>& Lane(const Event* e, unsigned processors) {
    return lanes[e->device ? processors : e->cpu];
  }
};

}  // namespace kern
