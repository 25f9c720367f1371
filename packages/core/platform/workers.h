// Running work on a few kept threads at once: how many workers each step of
// reading a library runs, the shared list they take items from, and the ways
// of running one body over many items with results in a fixed order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "core/platform/kept_threads.h"

namespace quelp::core {

inline constexpr std::size_t max_scan_workers = 16;

// The most workers each step of reading a library runs at once in this
// process: unless set otherwise, as many as the processors it may run on,
// at least 4 and at most max_scan_workers. The outcome of every step is the
// same for any number; the number only changes how long it takes.
std::size_t scan_workers();
// Sets that number (at least 1); 0 goes back to the processors' number.
void set_scan_workers(std::size_t count);

// A read-only list shared by several workers, and the one counter that hands
// out its items.
template <class Item>
class WorkList {
 public:
  explicit WorkList(const std::vector<Item> &items) : items_(items) {}
  WorkList(const WorkList &) = delete;
  WorkList &operator=(const WorkList &) = delete;

  // The index of the next item not yet handed out; none once all were.
  std::optional<std::size_t> take() {
    std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= items_.size()) return std::nullopt;
    return index;
  }
  const Item &operator[](std::size_t index) const { return items_[index]; }
  std::size_t size() const { return items_.size(); }

 private:
  const std::vector<Item> &items_;
  std::atomic<std::size_t> next_{0};
};

// Runs worker(slot) for slot 0 .. count-1, each on a kept thread of its own
// (core/platform/kept_threads.h), and waits for all of them. A thread that cannot be started runs its worker on
// the calling thread instead, so every worker runs.
// `descriptors` says what the workers do with file descriptors
// (core/platform/kept_threads.h).
void run_worker_threads(std::size_t count, const std::function<void(std::size_t slot)> &worker,
                        Descriptors descriptors = Descriptors::Shared);

// Runs work(index, slot) once for every index below `count`, on
// min(count, max_workers) threads that take the indexes from one counter;
// `slot` (below the number of threads) names the thread, so that each can
// keep what it reuses from one item to the next. Each result is meant to be
// put in its place by the work itself, so none is moved to be ordered.
template <class Work>
void run_each_in_threads(std::size_t count, std::size_t max_workers, Work &&work,
                         Descriptors descriptors = Descriptors::Shared) {
  std::atomic<std::size_t> next{0};
  run_worker_threads(
      std::min(count, max_workers),
      [&](std::size_t slot) {
        for (;;) {
          const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
          if (index >= count) return;
          work(index, slot);
        }
      },
      descriptors);
}

// Destroys the items on up to max_workers threads, each a share of them,
// and empties the list: handing back many small allocations one after the
// other would cost the calling thread a large part of a step.
template <class Item>
void free_in_threads(std::vector<Item> &items, std::size_t max_workers, Descriptors descriptors = Descriptors::Shared) {
  const std::size_t workers = std::min(max_workers, items.size() / 512 + 1);
  if (workers > 1) {
    run_worker_threads(
        workers,
        [&](std::size_t slot) {
          for (std::size_t i = slot; i < items.size(); i += workers) items[i] = Item{};
        },
        descriptors);
  }
  items.clear();
}

// Runs `body` (WorkList<Item>& -> std::vector<Result>, each Result carrying
// the `index` of its item) on min(items, max_workers) threads over one work
// list, and gives all results ordered by index.
template <class Result, class Item, class Body>
std::vector<Result> run_work_list(const std::vector<Item> &items, std::size_t max_workers, Body body) {
  WorkList<Item> work(items);
  std::size_t workers = items.size() < max_workers ? items.size() : max_workers;
  std::vector<std::vector<Result>> per_worker(workers);
  run_worker_threads(workers, [&](std::size_t slot) { per_worker[slot] = body(work); });
  std::vector<Result> results;
  results.reserve(items.size());
  for (auto &list : per_worker)
    for (Result &result : list) results.push_back(std::move(result));
  std::sort(results.begin(), results.end(),
            [](const Result &a, const Result &b) { return a.index < b.index; });
  return results;
}

}  // namespace quelp::core
