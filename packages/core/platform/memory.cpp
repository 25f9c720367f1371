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

namespace {

#if defined(__linux__)
// Gives `advice` for the whole pages of `page` bytes that lie inside the
// block; a system without the advice refuses it, which changes nothing.
void advise_whole_pages(void *data, std::size_t size, std::uintptr_t page, int advice) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + size) / page * page;
  if (end > first) ::madvise(reinterpret_cast<void *>(first), end - first, advice);
}
#endif

// Asks for the whole huge pages (2 MB) inside a block to be given as such
// when first used. On a virtual machine a page's first use is dear, whatever
// its size, so memory used whole costs one such use per 2 MB instead of one
// per 4 KB. A system without huge pages, or with them turned off, ignores it.
void advise_huge_pages(void *data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  advise_whole_pages(data, size, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

#if defined(__GLIBC__) && defined(__linux__) && defined(MADV_HUGEPAGE)
// advise_huge_pages for a reservation, once per range in a process.
// A thread reserves the same memory of its share again and again (the main
// thread before and after every open); the advice stays with the memory, and
// each call for it takes the process's lock on its mappings for writing,
// which holds up every other thread's first use of a page meanwhile, and a
// second call for a page that is already huge still costs a walk of it. A
// range inside one handled before is left alone. (Should the allocator hand
// a share back and map it again at the same place, the advice would be lost
// with it, and only the saving with the advice.)
// A thread's share other than the main thread's starts on a 64 MB boundary
// with the share's own records, written before any advice can be given, so
// its first huge page comes in small pages. It is left so: the call that
// makes such a page one huge page at once works with every processor of the
// machine, and where the processors are shared with other machines it held
// the threads up far longer than the small pages cost.
void advise_reservation(void *data, std::size_t size) {
  constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = start / page * page;
  const std::uintptr_t end = (start + size) / page * page;
  struct Range {
    std::uintptr_t first, end;
  };
  static std::mutex guard;
  static Range handled[64];
  static std::size_t handled_count = 0;
  {
    std::lock_guard lock(guard);
    for (std::size_t i = 0; i < handled_count; ++i)
      if (handled[i].first <= first && end <= handled[i].end) return;
    // A full table only stops the saving: the range is advised every time.
    if (handled_count < std::size(handled)) handled[handled_count++] = Range{first, end};
  }
  advise_huge_pages(data, size);
}
#endif

}  // namespace

void populate_pages(void *data, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (size < (std::size_t{1} << 20)) return;
  advise_huge_pages(data, size);
  // Without the call the pages come one by one.
  advise_whole_pages(data, size, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void limit_thread_shares(std::size_t count) {
#if defined(__GLIBC__)
  if (count > 0 && count < 1024) mallopt(M_ARENA_MAX, static_cast<int>(count));
#else
  (void)count;
#endif
}

void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

// Grows the calling thread's share by a block taken and given back; the
// block's whole huge pages are asked for as such when `huge`.
void reserve_share(bool huge) {
#if defined(__GLIBC__)
  // A request at or above this size gets a mapping of its own instead of
  // coming from the thread's share; by default that size starts at 128 KB
  // and moves with what is freed. It is fixed at its largest, so that the
  // reservation below comes from the share and always behaves the same.
  // Free memory at the end of a share is handed back only past the same
  // size, so that the main thread's share (which shrinks by giving its end
  // back) keeps the reservation.
  static std::once_flag fixed;
  std::call_once(fixed, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
  });
  // Taken and given back at once: the share keeps its grown size, and giving
  // it back leaves none of its pages resident. Stored through a volatile
  // pointer so that the pair is not left out as having no effect.
  constexpr std::size_t size = std::size_t{16} << 20;
  void *volatile block = std::malloc(size);
  if (block != nullptr && huge) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    advise_reservation(block, size);
#else
    advise_huge_pages(block, size);
#endif
  }
  std::free(block);
#else
  (void)huge;
#endif
}

}  // namespace

void reserve_thread_memory() { reserve_share(true); }

void reserve_worker_memory() { reserve_share(false); }

}  // namespace quelp::core
