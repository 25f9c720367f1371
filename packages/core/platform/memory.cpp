#include "core/platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <mutex>

namespace quelp::core {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void populate_pages(void *data, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (size < (std::size_t{1} << 20)) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + size) / page * page;
  // A system without the call refuses it; the pages then come one by one.
  if (end > first) ::madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void reserve_thread_memory() {
#if defined(__GLIBC__)
  // A request at or above this size gets a mapping of its own instead of
  // coming from the thread's share; by default that size starts at 128 KB
  // and moves with what is freed. It is fixed at its largest, so that the
  // reservation below comes from the share and always behaves the same.
  static std::once_flag fixed;
  std::call_once(fixed, [] { mallopt(M_MMAP_THRESHOLD, 32 << 20); });
  // Taken and given back at once: the share keeps its grown size, and giving
  // it back leaves none of its pages resident. Stored through a volatile
  // pointer so that the pair is not left out as having no effect.
  void *volatile block = std::malloc(std::size_t{16} << 20);
  std::free(block);
#endif
}

}  // namespace quelp::core
