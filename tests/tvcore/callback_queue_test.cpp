// The callback-ready queue and the external-call completions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_host.h"

namespace tvtest {
namespace {

// Checks in which order requests continue when they are completed from outside, from within
// another continuation, or while an entry driver runs. A completion moves ExternalSavedCallback
// back into Callback and queues the request, and one loop drains the queue, so continuations
// follow each other instead of nesting. Each test sets callbacks on four static records and reads
// g_trace, where they appear as A to D. The NVMe queue is separate and has its own drain calls.
std::vector<std::string> g_trace;
HostRecord g_records[4];

TV_IOC* Record(int i) { return &g_records[i].ioc; }
// The cast relies on ioc being the first member of HostRecord and on the record lying in
// g_records: the one at index 2 gives C.
std::string Name(TV_IOC* ioc) { return std::string(1, static_cast<char>('A' + (reinterpret_cast<HostRecord*>(ioc) - g_records))); }

void Trace(TV_IOC* ioc) { g_trace.push_back(Name(ioc)); }

class CallbackQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_ResetIocState();
    g_trace.clear();
    // The records are static, so callbacks and links from the previous test must be wiped.
    for (HostRecord& r : g_records) r = HostRecord{};
  }
};

TEST_F(CallbackQueue, ContinuationsAppendedByARunningOneRunInOrder) {
  Record(0)->Callback = [](TV_IOC* a) {
    Trace(a);
    TV_ScheduleCallback(Record(1));
    TV_ScheduleCallback(Record(2));
  };
  Record(1)->Callback = Trace;
  Record(2)->Callback = Trace;
  TV_ScheduleCallback(Record(0));
  // One call runs all three, because the loop also picks up what A appends while it runs.
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
}

// A completion inside a continuation appends instead of recursing: A ends before B starts.
TEST_F(CallbackQueue, NestedCompletionsAppend) {
  Record(0)->ExternalSavedCallback = [](TV_IOC*) {
    g_trace.push_back("A begins");
    Record(1)->ExternalSavedCallback = Trace;
    // The loop is already running A here, so this call only queues B and returns.
    TV_ExternalCallDone(Record(1));
    Record(2)->ExternalSavedCallback = Trace;
    TV_ExternalCallDone(Record(2));
    g_trace.push_back("A ends");
  };
  TV_ExternalCallDone(Record(0));
  EXPECT_EQ(g_trace, (std::vector<std::string>{"A begins", "A ends", "B", "C"}));
  EXPECT_EQ(Record(1)->Callback, Trace) << "the continuation is restored";
}

// While an entry driver runs (the guard is raised around it) a completion only appends.
TEST_F(CallbackQueue, CompletionDuringAnEntryDriverWaitsForIt) {
  // The guard is a counter, and raising it imitates an entry driver. Lowering it drains nothing,
  // so the queue has to be run explicitly afterwards.
  TV_CallbackQueueRunning++;
  Record(0)->ExternalSavedCallback = Trace;
  TV_ExternalCallDone(Record(0));
  EXPECT_TRUE(g_trace.empty());
  TV_CallbackQueueRunning--;
  TV_RunCallbackReadyQueue();
  EXPECT_EQ(g_trace, std::vector<std::string>{"A"});
}

// A long chain of immediate completions runs at a constant stack depth.
TEST_F(CallbackQueue, LongChainsOfImmediateCompletionsStayFlat) {
  // Static, because a lambda without captures can reach these counters only that way.
  static int remaining;
  static int deepest;
  static int depth;
  remaining = 200000;
  deepest = depth = 0;
  Record(0)->ExternalSavedCallback = [](TV_IOC* ioc) {
    depth++;
    deepest = std::max(deepest, depth);
    if (--remaining > 0) {
      // The completion put this same lambda into Callback, so copying it back arms the next round.
      // The last round, at 0, does not rearm, which ends the chain.
      ioc->ExternalSavedCallback = ioc->Callback;
      TV_ExternalCallDone(ioc);
    }
    depth--;
  };
  TV_ExternalCallDone(Record(0));
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(deepest, 1);
}

TEST_F(CallbackQueue, SyncCompletionOnlyRestores) {
  Record(0)->ExternalSavedCallback = Trace;
  Record(0)->Callback = TV_ExternalCallDoneSync;
  Record(0)->Callback(Record(0));
  // The synchronous form restores the continuation but neither queues nor runs it, so going on is
  // up to the caller.
  EXPECT_EQ(Record(0)->Callback, Trace);
  EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
  EXPECT_TRUE(g_trace.empty());
}

TEST_F(CallbackQueue, NvmeQueueReportsWhetherMoreRemain) {
  EXPECT_FALSE(TV_RunOneCallbackNVMe());
  EXPECT_TRUE(g_trace.empty());
  Record(0)->Callback = Trace;
  TV_ScheduleCallbackNVMe(Record(0));
  // The result tells whether entries remain after this one, so false comes back both for an empty
  // queue and after running the last entry.
  EXPECT_FALSE(TV_RunOneCallbackNVMe());
  EXPECT_EQ(g_trace, std::vector<std::string>{"A"});
  Record(1)->Callback = Trace;
  Record(2)->Callback = Trace;
  TV_ScheduleCallbackNVMe(Record(1));
  TV_ScheduleCallbackNVMe(Record(2));
  EXPECT_TRUE(TV_RunOneCallbackNVMe());
  EXPECT_FALSE(TV_RunOneCallbackNVMe());
  EXPECT_EQ(g_trace, (std::vector<std::string>{"A", "B", "C"}));

  // The NVMe completion drains what was queued; a continuation appended meanwhile waits for the
  // next drain.
  g_trace.clear();
  Record(3)->ExternalSavedCallback = [](TV_IOC* d) {
    Trace(d);
    Record(0)->Callback = Trace;
    TV_ScheduleCallbackNVMe(Record(0));
  };
  TV_ExternalCallDoneNVMe(Record(3));
  // D queued A during the drain, yet A has not run. It takes the separate call below.
  EXPECT_EQ(g_trace, std::vector<std::string>{"D"});
  EXPECT_EQ(Record(3)->Callback, Record(3)->ExternalSavedCallback);
  EXPECT_FALSE(TV_RunOneCallbackNVMe());
  EXPECT_EQ(g_trace, (std::vector<std::string>{"D", "A"}));
  EXPECT_EQ(TV_NVMeCallbackQueueLock, 0);
}

}  // namespace
}  // namespace tvtest
