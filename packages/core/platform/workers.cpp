#include "core/platform/workers.h"

#include <sched.h>

#include <thread>

namespace quelp::core {

namespace {

// As many workers as the processors this process may run on, at least 4
// (reading waits on the disk now and then) and at most max_scan_workers:
// more workers than processors only contend for the kernel's locks.
std::size_t default_scan_workers() {
  std::size_t processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<std::size_t>(CPU_COUNT(&set));
  if (processors == 0) processors = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(processors, 4, max_scan_workers);
}

std::atomic<std::size_t> scan_worker_count{0};  // 0 until asked for or set

}  // namespace

std::size_t scan_workers() {
  std::size_t count = scan_worker_count.load(std::memory_order_relaxed);
  if (count == 0) {
    count = default_scan_workers();
    scan_worker_count.store(count, std::memory_order_relaxed);
  }
  return count;
}

void set_scan_workers(std::size_t count) {
  scan_worker_count.store(count == 0 ? default_scan_workers() : count, std::memory_order_relaxed);
}

void run_worker_threads(std::size_t count, const std::function<void(std::size_t slot)> &worker,
                        Descriptors descriptors) {
  std::vector<KeptThreadWork> threads(count);
  std::vector<std::size_t> not_started;
  for (std::size_t slot = 0; slot < count; ++slot) {
    if (!threads[slot].start([&worker, slot] { worker(slot); }, descriptors)) not_started.push_back(slot);
  }
  for (std::size_t slot : not_started) worker(slot);
  for (KeptThreadWork &thread : threads) thread.wait();
}

}  // namespace quelp::core
