// Threads kept for the whole run of the process and lent out for work, so
// that each step that reads a library on several threads uses the threads a
// step before it used instead of starting and ending threads of its own.
// Starting a thread and ending it cost the system far more than handing a
// waiting thread its work: a new stack, and at its end the stack's pages
// given back, which makes every processor running the process drop its
// address cache. A kept thread also keeps its share of the allocator and
// what it holds for reuse from one piece of work to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quelp::core {

// What a piece of work does with file descriptors.
enum class Descriptors : std::uint8_t {
  // It may use descriptors opened on other threads, or leave its own open
  // for them.
  Shared,
  // It opens and closes every descriptor it uses itself, standard input,
  // output and error aside. Such work runs on kept threads that each have a
  // table of descriptors of their own (where the system offers that), so
  // that many threads opening and closing files at once do not all wait on
  // the process's one table; those threads run no other work. A thread that
  // could not have a table of its own runs the work on the process's table,
  // which the work does not notice.
  Own,
};

// One piece of work running on a kept thread. The work ends before wait()
// returns, and before the object is destroyed.
class KeptThreadWork {
 public:
  KeptThreadWork();
  KeptThreadWork(const KeptThreadWork &) = delete;
  KeptThreadWork &operator=(const KeptThreadWork &) = delete;
  KeptThreadWork(KeptThreadWork &&) noexcept;
  KeptThreadWork &operator=(KeptThreadWork &&) = delete;
  ~KeptThreadWork();

  // Hands `work` to a kept thread that waits for work, or to a new one when
  // none waits. False, with `work` not run, when no thread could be started
  // (or this object already runs work): the caller runs it itself then.
  bool start(std::function<void()> work, Descriptors descriptors = Descriptors::Shared);

  // Waits until the work handed on has ended; at once when none was.
  void wait();

 struct Job;  // what a kept thread is handed

 private:
  std::unique_ptr<Job> job_;
};

}  // namespace quelp::core
