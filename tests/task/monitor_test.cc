/*
 * Drives the task manager through its task table, CPU accounting and monitor threads on a scripted
 * environment. The first tests call the pass and the sample by hand: they set the tick, the
 * process flags or the queued CPU readings, run a step and compare the table, the ring or the log.
 * The MonitorThreadTest cases let real threads run instead, so where they need a state they poll
 * for it with a bound. Process handles are pointers into env.processes, which therefore has to
 * outlive the tasks that hold them.
 */
#include <cstring>

#include "ipc/block_tag.h"
#include "process/ring_client.h"
#include "task_fixture.h"

namespace task_test {
namespace {

// A reading pair whose window is `busy` percent busy (kernel time includes idle).
void QueueWindow(FakeEnv& env, std::uint32_t busy) {
  // The usage comes from the difference of two readings. With busy 70, idle and kernel grow by 30
  // and user by 70: 100 in total, 30 of it idle, so 70 percent.
  env.QueueCpu({{0, 0}, {0, 0}, {0, 0}});
  const std::uint32_t idle = 100 - busy;
  env.QueueCpu({{idle, 0}, {idle, 0}, {busy, 0}});
}

TEST_F(TaskTest, OverdueProcessIsTerminatedAfterExactly300000ms) {
  // Launched just before the tick count wraps.
  env.tick = 0xFFFFFFFFu - 1000;
  ASSERT_EQ(Request("long"), task::Started);
  FakeProcess& p = *env.processes[0];
  env.tick = 0xFFFFFFFFu - 1000 + 300000;  // wrapped: 298,999
  // The unsigned difference across the wrap is exactly 300000, which is still allowed; the tick
  // added below makes it 300001 and the task overdue.
  entry->CheckProcessState();
  EXPECT_EQ(entry->taskCount(), 1u);
  EXPECT_EQ(p.terminations, 0);
  env.tick = env.tick + 1;
  entry->CheckProcessState();
  EXPECT_EQ(entry->taskCount(), 0u);
  EXPECT_EQ(p.terminatedWith, 0xFFFFFFFFu);
  EXPECT_TRUE(p.closed);
  char handle[16];
  std::snprintf(handle, sizeof handle, "%x",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&p)));
  EXPECT_TRUE(Logged(3, Utf16("[.\\MainEntry - MainEntry::CheckProcessState - 332] ") +
                            u"[Quorvane] Snapshot.exe进程，句柄: " + Utf16(handle) +
                            u" 执行超时被终止，或异常退出"));
}

// One process has ended, one cannot be waited for and one still runs; only the last keeps its
// place in the table.
TEST_F(TaskTest, PassRemovesEndedAndUnwaitableProcesses) {
  ASSERT_EQ(Request("a"), task::Started);
  ASSERT_EQ(Request("b"), task::Started);
  ASSERT_EQ(Request("c"), task::Started);
  env.processes[0]->running = false;
  env.processes[0]->exitCode = 0;
  env.processes[1]->waitFails = true;
  entry->CheckProcessState();
  EXPECT_EQ(entry->taskCount(), 1u);
  EXPECT_TRUE(env.processes[0]->closed);
  EXPECT_EQ(env.processes[0]->exitCode, 0u) << "termination has no effect on an ended process";
  EXPECT_TRUE(env.processes[1]->closed);
  EXPECT_FALSE(env.processes[2]->closed);
  EXPECT_EQ(Request("a"), task::Started);
}

// However a task leaves the table, its block goes with it unless its process took it: no later
// process of ours finds it, and a reader of the fixed layout is moved past it.
TEST_F(TaskTest, EndedTasksWithdrawTheBlocksTheirProcessesNeverTook) {
  enum class End { kExited, kOverdue, kUnwaitable, kInvalidHandle, kStop };
  struct Case {
    const char* name;
    End end;
    bool tookItsBlock;
  };
  const Case cases[] = {
      {"exited without taking it", End::kExited, false},
      {"exited after taking it", End::kExited, true},
      {"killed when overdue", End::kOverdue, false},
      {"killed when overdue after taking it", End::kOverdue, true},
      {"a wait that fails", End::kUnwaitable, false},
      {"an exit code the next request for its gcid removes", End::kInvalidHandle, false},
      {"Stop", End::kStop, false},
      {"Stop after taking it", End::kStop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own manager over a zeroed ring, so the first block is at offset 12 every
    // time.
    entry = std::make_unique<task::MainEntry>(&env, &logger);
    std::memset(env.ring.data(), 0, env.ring.size());
    env.processes.clear();
    ASSERT_EQ(Request("first"), task::Started);
    ASSERT_EQ(Request("second"), task::Started);
    FakeProcess& first = *env.processes[0];
    if (c.tookItsBlock) {
      // The reader takes on the first process's id, 4001, so the block counts as taken by the
      // process it was written for.
      env.processId = first.pid;
      snapshot::RingClient reader(&env);
      ASSERT_TRUE(reader.Open());
      ipc::SnapShotParam taken{};
      ASSERT_EQ(reader.Take(&taken), snapshot::TakeResult::kTaken);
      ASSERT_EQ(std::u16string(taken.gcid), u"first");
    }
    // Copied after the take and before the task ends: a taken block has to match it byte for byte,
    // a withdrawn one has to differ.
    const ipc::SnapShotParam before = env.BlockAt(12);
    switch (c.end) {
      case End::kExited:
        first.running = false;
        break;
      case End::kOverdue:
        env.tick = env.tick + task::kMaxRunMs + 1;
        break;
      case End::kUnwaitable:
        first.waitFails = true;
        break;
      case End::kInvalidHandle:
        first.running = false;
        first.exitCode = os::kStatusInvalidHandle;
        break;
      case End::kStop:
        break;
    }
    if (c.end == End::kStop) {
      entry->Stop();
    } else if (c.end == End::kInvalidHandle) {
      // No pass runs here: the request itself has to notice the exit code and drop the old task
      // before it can start a new one.
      ASSERT_EQ(Request("first"), task::Started) << "the gcid is free again";
    } else {
      entry->CheckProcessState();
    }
    ipc::BlockTag tag{};
    ASSERT_TRUE(ipc::ReadTag(env.ring.data() + 12, &tag));
    EXPECT_EQ(tag.state, c.tookItsBlock ? ipc::BlockState::kTaken : ipc::BlockState::kWithdrawn);
    EXPECT_EQ(std::memcmp(env.ring.data() + 12, &before, sizeof before) == 0, c.tookItsBlock)
        << "a taken block is left as its reader left it";
    // The second task's block: withdrawn by Stop and by the overdue pass, which ended it too.
    ASSERT_TRUE(ipc::ReadTag(env.ring.data() + 12 + ipc::kBlockSize, &tag));
    const bool secondEnded = c.end == End::kStop || c.end == End::kOverdue;
    EXPECT_EQ(tag.state, secondEnded ? ipc::BlockState::kWithdrawn : ipc::BlockState::kUnread);
    EXPECT_EQ(env.Header(ipc::kOffsetReadOffset), 12 + (secondEnded ? 2 : 1) * ipc::kBlockSize)
        << "the read offset passed what is no longer wanted";
    // Ends what is left before the next case clears env.processes, since the table's handles point
    // into it.
    entry->Stop();
    env.processId = 4000;
  }
}

TEST_F(TaskTest, CpuSamplesMoveTheOverloadCounter) {
  struct Step {
    std::uint32_t busy;
    std::int32_t counter;
  };
  // A window above 70 percent adds one, a window of 70 or less takes one away, down to zero at the
  // lowest: 71 and 100 lead to 2, then 70 and 0 back to 0, where 50 leaves it.
  const Step steps[] = {{70, 0}, {71, 1}, {100, 2}, {70, 1}, {0, 0}, {50, 0}};
  for (const Step& s : steps) {
    QueueWindow(env, s.busy);
    Sample();
    EXPECT_EQ(entry->cpuUsage(), s.busy);
    EXPECT_EQ(entry->overloadCounter(), s.counter) << s.busy;
  }
}

TEST_F(TaskTest, LongBusyPeriodNeedsAsLongToRecover) {
  const int n = 15;
  for (int i = 0; i < n; ++i) {
    QueueWindow(env, 90);
    Sample();
  }
  EXPECT_EQ(entry->overloadCounter(), n);
  // Five quiet windows bring 15 down to 10, where requests are still refused; the sixth gives 9
  // and lets them through.
  for (int i = 0; i < n - 10; ++i) {
    QueueWindow(env, 10);
    Sample();
  }
  EXPECT_EQ(Request("g"), task::CpuOverload);
  QueueWindow(env, 10);
  Sample();
  EXPECT_EQ(entry->overloadCounter(), 9);
  EXPECT_EQ(Request("g"), task::Started);
}

TEST_F(TaskTest, UsageEdgeCases) {
  // No time passed at all.
  env.QueueCpu({{5, 0}, {5, 0}, {5, 0}});
  env.QueueCpu({{5, 0}, {5, 0}, {5, 0}});
  Sample();
  EXPECT_EQ(entry->cpuUsage(), 0);
  // Idle going backwards would read above 100: only the ceiling applies.
  env.QueueCpu({{100, 0}, {100, 0}, {0, 0}});
  // Idle falls by 50 while kernel grows by 50: 100 busy out of 50 is 200 percent, held at 100.
  env.QueueCpu({{50, 0}, {150, 0}, {0, 0}});
  Sample();
  EXPECT_EQ(entry->cpuUsage(), 100);
  // Halves are combined as 64-bit counts.
  env.QueueCpu({{0, 1}, {0, 1}, {0, 0}});
  env.QueueCpu({{0, 1}, {100, 1}, {0, 0}});
  Sample();
  EXPECT_EQ(entry->cpuUsage(), 100);
}

TEST_F(TaskTest, StopEndsEveryTaskAndClosesTheChannel) {
  ASSERT_EQ(Request("abc"), task::Started);
  ASSERT_EQ(Request("ABC"), task::Started);
  ASSERT_EQ(Request("ab"), task::Started);
  entry->SetOverloadCounterForTest(4);
  env.ClearLines();
  entry->Stop();
  const std::vector<testing_support::CapturedLine> lines = env.linesWithLevels();
  // Process ids follow the launches: abc is 4001, ABC 4002 and ab 4003. Stop goes through the
  // table in key order, hence 4002, 4003, 4001.
  const std::u16string expected[] = {
      Utf16("[.\\MainEntry - MainEntry::Stop - 157] ") + u"[Quorvane] Stop 函数调用 ",
      Utf16("[.\\MainEntry - MainEntry::Stop - 168] ") + u"[Quorvane] 进程队列大小 = 3 ",
      // Ascending UTF-16 order: upper case first, a prefix before its extensions.
      Utf16("[.\\MainEntry - MainEntry::Stop - 174] ") + u"[Quorvane] 关闭Snapshot进程 ID = 4002 ",
      Utf16("[.\\MainEntry - MainEntry::Stop - 174] ") + u"[Quorvane] 关闭Snapshot进程 ID = 4003 ",
      Utf16("[.\\MainEntry - MainEntry::Stop - 174] ") + u"[Quorvane] 关闭Snapshot进程 ID = 4001 ",
  };
  ASSERT_EQ(lines.size(), 5u) << "no line 162 without a monitor thread";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].text, expected[i]);
    EXPECT_EQ(lines[i].level, 4);
  }
  for (const auto& p : env.processes) {
    EXPECT_EQ(p->terminatedWith, 0u);
    EXPECT_TRUE(p->closed);
  }
  EXPECT_EQ(entry->taskCount(), 0u);
  EXPECT_EQ(entry->overloadCounter(), 0);
  EXPECT_EQ(env.mappingsOpen, 0);

  // A second stop finds nothing left; later requests fail at the send.
  env.ClearLines();
  entry->Stop();
  EXPECT_EQ(env.linesWithLevels().size(), 2u);
  EXPECT_EQ(Request("after"), task::SendFailed);
  EXPECT_EQ(entry->CalcSnapTime(0.5), 0);
}

// StartThread of the fake returns null while threadFails is set. Clearing it lets a request start
// a real monitor thread; the base SetUp runs first so that this value stands.
class MonitorThreadTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    env.threadFails = false;
  }
};

// A refused request still leaves a monitor running; the second request finds it and starts no
// other.
TEST_F(MonitorThreadTest, FirstRequestStartsTheMonitorEvenWhenRefused) {
  EXPECT_EQ(Request("g", 0), task::BadParam);
  EXPECT_TRUE(entry->monitorHeld());
  EXPECT_EQ(env.liveThreads.load(), 1);
  Request("h", 0);
  EXPECT_EQ(env.threads.size(), 1u);
}

TEST_F(MonitorThreadTest, StopBeforeAnyRequestThenRequestGives105WithNewThread) {
  entry->Stop();
  EXPECT_FALSE(entry->monitorHeld());
  EXPECT_EQ(Request("g"), task::SendFailed);
  EXPECT_TRUE(entry->monitorHeld());
  EXPECT_EQ(env.liveThreads.load(), 1);
}

// Stop may return before the thread has ended. Each thread has its own stop signal, so a restart
// cannot set an older loop going again; with a shared one, several loops could sample side by
// side.
TEST_F(MonitorThreadTest, RestartRightAfterStopLeavesOneLoop) {
  for (int i = 0; i < 20; ++i) {
    Request("g", 0);
    entry->Stop();
  }
  Request("g", 0);
  // Every earlier thread reads its own cleared signal within a sample and a pass.
  for (int i = 0; i < 2000 && env.liveThreads.load() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(env.liveThreads.load(), 1);
  // No Stop comes before this, so JoinMonitors itself has to end the loop still running.
  entry->JoinMonitors();
  EXPECT_EQ(env.liveThreads.load(), 0);
}

// Polls until done() holds, for at most 10 s.
template <class Done>
bool Eventually(Done done) {
  for (int i = 0; i < 10000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST_F(MonitorThreadTest, StopWakesTheSampleItIsIn) {
  // The fake otherwise cuts each wait to 2 ms, and the sample could end by itself before Stop.
  env.wholeWindows = true;
  Request("g", 0);
  ASSERT_TRUE(Eventually([&] { return env.samplesWaiting.load() == 1; }))
      << "the sample waits on its stop signal";
  const std::uint32_t before = entry->cpuUsage();
  entry->Stop();
  ASSERT_TRUE(Eventually([&] { return env.liveThreads.load() == 0; }));
  const std::vector<std::uint32_t> waits = env.SignalWaits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], os::kWaitObject0) << "woken, not timed out";
  EXPECT_EQ(entry->cpuUsage(), before) << "a window cut short stores nothing";
}

TEST_F(MonitorThreadTest, JoinReturnsOnlyOnceEveryThreadHasEnded) {
  // Each thread's last steps, after its procedure, outlast the 30 ms that Stop waits.
  env.threadExitMs = 100;
  Request("g", 0);
  entry->Stop();
  // The second monitor starts while the first may still be on its way out, so the join has a
  // stopped and a running thread to see off.
  Request("h", 0);
  ASSERT_EQ(env.threads.size(), 2u);
  entry->JoinMonitors();
  EXPECT_EQ(env.liveThreads.load(), 0);
  for (const auto& t : env.threads) EXPECT_TRUE(t->done);
}

TEST_F(MonitorThreadTest, EndedThreadsAreReleasedWithoutWaiting) {
  // Stop's wait is shorter than the thread's way out: the handle stays held.
  env.threadExitMs = 100;
  Request("g", 0);
  entry->Stop();
  ASSERT_TRUE(Eventually([&] { return env.liveThreads.load() == 0; }));
  EXPECT_EQ(env.threadCloses.load(), 0) << "kept for a later join";
  // What the loader says at process exit and at unload: none of them is in our code.
  const int waits = env.threadWaits.load();
  // Closes the held handle without a wait, as the unchanged count of waits shows.
  entry->ReleaseEndedMonitors();
  EXPECT_EQ(env.threadWaits.load(), waits);
  EXPECT_EQ(env.threadCloses.load(), 1);
  // A later start finds nothing left to reap.
  Request("h", 0);
  EXPECT_EQ(env.threadWaits.load(), waits);
}

TEST_F(MonitorThreadTest, StopLogsTheThreadWait) {
  struct Case {
    bool endsWithinTheWait;
    const char16_t* result;
  };
  const Case cases[] = {{true, u"0"}, {false, u"258"}};
  for (const Case& c : cases) {
    // The two settings are opposites: first the wait lasts until the thread ends, up to 10 s, and
    // gives 0; then the thread is held past the time-out, which gives 258.
    env.threadWaitsOutlastThreads = c.endsWithinTheWait;
    env.holdThreadExits = !c.endsWithinTheWait;
    Request("g", 0);
    env.ClearLines();
    entry->Stop();
    const auto lines = env.linesWithLevels();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, Utf16("[.\\MainEntry - MainEntry::Stop - 162] ") +
                                 u"[Quorvane] 关闭线程 WaitForSingleObject ret = " + c.result +
                                 u" ");
    env.holdThreadExits = false;
  }
}

}  // namespace
}  // namespace task_test
