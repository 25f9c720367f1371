#include "core/platform/kept_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/close_range.h>
#endif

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

// Whether a thread can have a table of descriptors of its own here; tried
// on a thread that ends right after.
bool threads_can_own_descriptors() {
#if defined(__linux__) && defined(CLOSE_RANGE_UNSHARE)
  bool can = false;
  std::thread([&] { can = ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0; }).join();
  return can;
#else
  return false;
#endif
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(KeptThreads, WorkWithDescriptorsOfItsOwnHoldsNoneOfTheCallersAndSharedWorkStillSeesThem) {
  if (!threads_can_own_descriptors()) GTEST_SKIP() << "threads here share one table of descriptors";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  // Several at once, so that threads kept before are turned over as well as
  // new ones started.
  constexpr int count = 6;
  std::vector<KeptThreadWork> works(count);
  std::atomic<int> arrived{0};
  std::atomic<int> saw_callers{0};
  std::atomic<int> opened{0};
  for (KeptThreadWork &work : works) {
    ASSERT_TRUE(work.start(
        [&] {
          if (is_open(ends[0]) || is_open(ends[1])) saw_callers.fetch_add(1);
          // What the work opens it uses and closes itself.
          const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd >= 0 && is_open(fd)) opened.fetch_add(1);
          arrived.fetch_add(1);
          while (arrived.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (fd >= 0) ::close(fd);
        },
        Descriptors::Own));
  }
  while (arrived.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(saw_callers.load(), 0);
  EXPECT_EQ(opened.load(), count);
  // The caller's last writer gone, the pipe reads as ended at once: no
  // thread holds a copy of it while those works wait.
  ASSERT_EQ(::close(ends[1]), 0);
  char byte = 0;
  EXPECT_EQ(::read(ends[0], &byte, 1), 0);
  for (KeptThreadWork &work : works) work.wait();

  // Work on the process's table, started after the others ended, runs on a
  // thread that sees the caller's descriptors.
  int seen = 0;
  KeptThreadWork shared;
  ASSERT_TRUE(shared.start([&] { seen = is_open(ends[0]) ? 1 : 2; }));
  shared.wait();
  EXPECT_EQ(seen, 1);
  // Own work again, on the threads kept from the first round.
  std::atomic<int> second{0};
  for (KeptThreadWork &work : works)
    ASSERT_TRUE(work.start([&] { second.fetch_add(is_open(ends[0]) ? 100 : 1); }, Descriptors::Own));
  for (KeptThreadWork &work : works) work.wait();
  EXPECT_EQ(second.load(), count);
  ::close(ends[0]);
}

}  // namespace
}  // namespace quelp::core
