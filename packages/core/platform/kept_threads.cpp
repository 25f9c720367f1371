#include "core/platform/kept_threads.h"

#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/close_range.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/memory.h"

namespace quelp::core {

struct KeptThreadWork::Job {
  std::function<void()> work;
  Descriptors descriptors = Descriptors::Shared;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool running = false;  // handed on and not yet ended
};

namespace {

// One kept thread: it waits for a job, runs it, and waits again.
struct Kept {
  // Own once it has run work of that kind, which only the thread itself
  // sets and reads: it runs no other work from then on.
  Descriptors descriptors = Descriptors::Shared;
  std::mutex mutex;
  std::condition_variable wake;
  KeptThreadWork::Job *job = nullptr;  // handed on, not yet taken
};

// The kept threads waiting for work, the one last used on top. The threads
// and their records live as long as the process; neither is ever destroyed,
// so that a thread still waiting when the process ends touches nothing that
// is gone.
struct Pool {
  std::mutex mutex;
  std::vector<Kept *> waiting;      // on the process's table of descriptors
  std::vector<Kept *> waiting_own;  // for work with descriptors of its own
  std::vector<Kept *> &waiting_for(Descriptors descriptors) {
    return descriptors == Descriptors::Own ? waiting_own : waiting;
  }
};

std::atomic<Pool *> current_pool{nullptr};

// A child made by fork() has only the thread that made it: the threads
// waiting in its copy of the pool are not there. It starts a pool of its
// own (the copy is let go unfreed: its lock may have been held).
void forget_pool_in_child() { current_pool.store(new Pool, std::memory_order_relaxed); }

Pool &pool() {
  static Pool *const first = [] {
    auto *made = new Pool;
    current_pool.store(made, std::memory_order_relaxed);
    ::pthread_atfork(nullptr, nullptr, forget_pool_in_child);
    return made;
  }();
  (void)first;
  return *current_pool.load(std::memory_order_relaxed);
}

// Gives the calling thread a table of descriptors of its own, holding only
// standard input, output and error of the process's: the thread holds no
// other thread's file open, and what it opens no other thread sees.
// Without the call the thread stays on the process's table.
void own_descriptor_table() {
#if defined(__linux__) && defined(CLOSE_RANGE_UNSHARE)
  ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
#endif
}

void run_kept(Kept *self) {
  reserve_worker_memory();
  for (;;) {
    KeptThreadWork::Job *job = nullptr;
    {
      std::unique_lock lock(self->mutex);
      self->wake.wait(lock, [self] { return self->job != nullptr; });
      job = std::exchange(self->job, nullptr);
    }
    if (job->descriptors == Descriptors::Own && self->descriptors == Descriptors::Shared) {
      own_descriptor_table();
      self->descriptors = Descriptors::Own;
    }
    {
      // What the work holds is let go here, before its end is told.
      std::function<void()> work = std::move(job->work);
      work();
    }
    // Waiting again before the end is told, so that the caller's next
    // piece of work finds this thread instead of starting another.
    {
      Pool &kept = pool();
      std::lock_guard lock(kept.mutex);
      kept.waiting_for(self->descriptors).push_back(self);
    }
    // The job is not touched after this: once its end is told, its owner may
    // destroy it.
    std::lock_guard lock(job->mutex);
    job->running = false;
    job->ended_signal.notify_all();
  }
}

}  // namespace

KeptThreadWork::KeptThreadWork() = default;
KeptThreadWork::KeptThreadWork(KeptThreadWork &&) noexcept = default;

KeptThreadWork::~KeptThreadWork() { wait(); }

bool KeptThreadWork::start(std::function<void()> work, Descriptors descriptors) {
  if (!job_) job_ = std::make_unique<Job>();
  {
    std::lock_guard lock(job_->mutex);
    if (job_->running) return false;
  }
  Kept *kept = nullptr;
  {
    Pool &threads = pool();
    std::lock_guard lock(threads.mutex);
    // Work with descriptors of its own takes a thread that ran such work
    // before, or else one that did not, which keeps to such work from then
    // on: a step after a step on the process's table uses the same threads.
    for (std::vector<Kept *> *waiting : {&threads.waiting_for(descriptors), &threads.waiting}) {
      if (!waiting->empty()) {
        kept = waiting->back();
        waiting->pop_back();
        break;
      }
    }
  }
  if (kept == nullptr) {
    auto made = std::make_unique<Kept>();
    try {
      std::thread(run_kept, made.get()).detach();
    } catch (const std::system_error &) {
      return false;
    }
    kept = made.release();
  }
  {
    std::lock_guard lock(job_->mutex);
    job_->work = std::move(work);
    job_->descriptors = descriptors;
    job_->running = true;
  }
  {
    std::lock_guard lock(kept->mutex);
    kept->job = job_.get();
  }
  kept->wake.notify_one();
  return true;
}

void KeptThreadWork::wait() {
  if (!job_) return;
  std::unique_lock lock(job_->mutex);
  job_->ended_signal.wait(lock, [this] { return !job_->running; });
}

}  // namespace quelp::core
