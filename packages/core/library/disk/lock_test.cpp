#include "core/library/disk/lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/library/disk/fs.h"
#include "core/platform/test_support.h"
#include "format/siphash.h"

namespace quelp::core {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(LibraryLock, NamedByTheResolvedLibraryFolderAndDevice) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  fs::create_symlink(dir / "lib", dir / "alias");
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath((dir / "lib").c_str(), resolved), nullptr);
  std::string name = library_lock_name(dir / "lib", "abc");
  EXPECT_EQ(name, fmt::format("{:016x}-abc", format::path_hash(resolved)));
  EXPECT_EQ(library_lock_name(dir / "alias/", "abc"), name);
  EXPECT_EQ(library_lock_name(dir / "./lib", "abc"), name);
  EXPECT_NE(library_lock_name(dir / "lib", "kobo-1"), name);

  auto lock = LibraryLock::open(dir.path(), dir / "lib", "abc");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->lock_path(), dir / (name + ".lock"));
  EXPECT_EQ(lock->counter_path(), dir / (name + ".seq"));
}

TEST(LibraryLock, LivesInTheUserStateFolder) {
  TempDir dir;
  std::string old_state = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  auto lock = LibraryLock::open_for_user(dir / "lib", "abc");
  if (old_state.empty())
    ::unsetenv("XDG_STATE_HOME");
  else
    ::setenv("XDG_STATE_HOME", old_state.c_str(), 1);
  ASSERT_TRUE(lock);
  EXPECT_EQ(fs::path(lock->lock_path()).parent_path(), fs::path(dir / "state/quelp/locks"));
  EXPECT_TRUE(fs::exists(lock->lock_path()));
}

TEST(LibraryLock, CounterRoundTripsAndNestedHoldsShareTheLock) {
  TempDir dir;
  auto lock = LibraryLock::open(dir.path(), dir.path(), "abc");
  ASSERT_TRUE(lock);
  {
    auto outer = lock->hold();
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->read_counter().value(), LibraryLock::Counter{});
    auto inner = lock->hold();  // would wait for ever if nesting took a second lock
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->write_counter({41, 1700000000000}));
    ASSERT_TRUE(outer->write_counter({18446744073709551615ULL, 5}));
    EXPECT_EQ(outer->read_counter().value(), (LibraryLock::Counter{18446744073709551615ULL, 5}));
    ASSERT_TRUE(outer->write_counter({7, 8}));
    EXPECT_EQ(inner->read_counter().value(), (LibraryLock::Counter{7, 8}));
  }
  // A counter file that does not read as one counts as zeros.
  testing::write_file(lock->counter_path(), "garbage\n");
  auto hold = lock->hold();
  EXPECT_EQ(hold->read_counter().value(), LibraryLock::Counter{});
}

// Under a hold that lasts, threads nest holds of their own at the same
// time; the lock is still held until the outer hold ends, and then let go
// (another descriptor of the file takes it).
TEST(LibraryLock, HoldsNestedOnThreadsAtOnceEndWithTheOuterHold) {
  TempDir dir;
  auto lock = LibraryLock::open(dir.path(), dir.path(), "abc");
  auto other = LibraryLock::open(dir.path(), dir.path(), "abc");
  ASSERT_TRUE(lock && other);
  {
    auto outer = lock->hold();
    ASSERT_TRUE(outer);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          auto inner = lock->hold();
          ASSERT_TRUE(inner);
        }
      });
    for (std::thread &thread : threads) thread.join();
    auto taken = other->try_hold();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
  }
  auto taken = other->try_hold();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

// A changing command's hold counts in the counter's generation, which a
// reader that noted the counter before sees changed, as it sees another
// process's append; its own appends leave it sure. Waiting for a hold gives
// up at its bound.
TEST(LibraryLock, ReadersSeeWhatChangedSinceTheyNotedTheCounter) {
  TempDir dir;
  auto reader = LibraryLock::open(dir.path(), dir.path(), "abc");
  auto writer = LibraryLock::open(dir.path(), dir.path(), "abc");  // as another process
  ASSERT_TRUE(reader && writer);

  reader->note_counter();
  {
    auto own = reader->hold();
    ASSERT_TRUE(own && own->write_counter({1, 10}));
  }
  {
    auto check = reader->try_hold();
    ASSERT_TRUE(check && *check);
    EXPECT_TRUE(reader->counter_as_noted());
  }

  {
    auto change = writer->hold_for_change(1000);
    ASSERT_TRUE(change && *change);
    EXPECT_EQ((*change)->read_counter().value(), (LibraryLock::Counter{1, 10, 1}));
    // The other holds it: a reader can neither note nor check, and a bounded
    // wait ends empty.
    auto busy = reader->try_hold();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(*busy);
    auto waited = reader->hold_waiting(30);
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
    EXPECT_TRUE(writer->counter_as_noted());
  }
  auto after = reader->try_hold();
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE(reader->counter_as_noted());
  // A counter written by an older program (two numbers) reads with
  // generation 0, and a write keeps the generation read.
  testing::write_file(reader->counter_path(), fmt::format("{:020} {:020}\n", 7, 8));
  EXPECT_EQ((*after)->read_counter().value(), (LibraryLock::Counter{7, 8, 0}));
  ASSERT_TRUE((*after)->write_counter({9, 9, 5}));
  EXPECT_EQ((*after)->read_counter().value(), (LibraryLock::Counter{9, 9, 0}));
}

// Two processes take turns: under the lock each reads the counter, appends a
// line with the next number and stores the number back. Without the lock the
// read-then-write races and numbers repeat.
TEST(LibraryLock, TwoProcessesAppendingLoseNothing) {
  TempDir dir;
  fs::create_directories(dir / "lib/.quelp");
  std::string log = dir / "lib/.quelp/dev.jsonl";
  constexpr int per_process = 400;
  pid_t children[2];
  for (pid_t &child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto lock = LibraryLock::open(dir.path(), dir / "lib", "dev");
      if (!lock) ::_exit(2);
      LibraryRoot library{dir / "lib", &*lock};
      for (int i = 0; i < per_process; ++i) {
        auto hold = lock->hold();
        if (!hold) ::_exit(3);
        LibraryLock::Counter counter = hold->read_counter().value_or(LibraryLock::Counter{});
        counter.sequence += 1;
        if (!append_library_file(library, log, std::to_string(counter.sequence) + "\n")) ::_exit(4);
        if (!hold->write_counter(counter)) ::_exit(5);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::istringstream lines(read_file(log));
  std::set<long> seen;
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    seen.insert(std::stol(line));
  }
  EXPECT_EQ(count, 2 * per_process);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * per_process));
  EXPECT_EQ(*seen.rbegin(), 2 * per_process);
}

}  // namespace
}  // namespace quelp::core
