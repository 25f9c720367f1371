#include "core/platform/kept_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quelp::core {
namespace {

TEST(KeptThreads, WorkRunsOnAThreadThatIsKeptForTheNextWork) {
  std::thread::id first;
  std::thread::id second;
  KeptThreadWork work;
  ASSERT_TRUE(work.start([&] { first = std::this_thread::get_id(); }));
  work.wait();
  ASSERT_TRUE(work.start([&] { second = std::this_thread::get_id(); }));
  work.wait();
  EXPECT_NE(first, std::this_thread::get_id());
  // The thread that ended the first work waited for the next instead of ending.
  EXPECT_EQ(first, second);
}

TEST(KeptThreads, WaitAndTheEndWaitForTheWorkAndASecondStartIsRefused) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  {
    KeptThreadWork work;
    ASSERT_TRUE(work.start([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      runs.fetch_add(1);
    }));
    EXPECT_FALSE(work.start([&] { runs.fetch_add(10); }));
    release.store(true);
  }
  EXPECT_EQ(runs.load(), 1);
  KeptThreadWork idle;
  idle.wait();  // nothing handed on: returns at once
}

TEST(KeptThreads, WorksRunSideBySideAndMayHandOnWorkOfTheirOwn) {
  constexpr int count = 24;
  std::atomic<int> arrived{0};
  std::atomic<int> inner{0};
  std::vector<KeptThreadWork> works(count);
  for (KeptThreadWork &work : works) {
    ASSERT_TRUE(work.start([&] {
      // Every work waits until all have started: they run at once, each on
      // a thread of its own.
      arrived.fetch_add(1);
      while (arrived.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      KeptThreadWork nested;
      if (nested.start([&] { inner.fetch_add(1); })) nested.wait();
      else inner.fetch_add(1);
    }));
  }
  for (KeptThreadWork &work : works) work.wait();
  EXPECT_EQ(arrived.load(), count);
  EXPECT_EQ(inner.load(), count);
}

TEST(KeptThreads, AChildMadeByForkStartsThreadsOfItsOwn) {
  KeptThreadWork before;
  ASSERT_TRUE(before.start([] {}));
  before.wait();  // a kept thread now waits in this process
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child handing work to a thread it does not have would hang
    int ran = 0;
    KeptThreadWork work;
    if (!work.start([&] { ran = 1; })) ::_exit(2);
    work.wait();
    ::_exit(ran == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quelp::core
