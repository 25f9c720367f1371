// Handing the process's free heap memory back to the system, and asking it
// for the pages of a large buffer at once.
#pragma once

#include <cstddef>

namespace quelp::core {

// Returns to the system the whole pages that lie free inside the memory
// allocator's arenas, the main thread's and every worker thread's, so that
// memory freed after a burst of temporaries (a library's folders read on
// many threads) stops counting as the process's resident memory. Keeps every
// allocation where it is; costs one pass over the arenas' free lists. Does
// nothing where the allocator offers no such call.
void release_free_memory();

// Asks the system for every whole page of `size` bytes at `data` at once,
// in huge pages where it can, so that writing a large buffer from start to
// end (a file read into it) takes no fault per page. Does nothing for a buffer under a
// megabyte or where the system offers no such call; never fails.
void populate_pages(void *data, std::size_t size);

// Grows the calling thread's share of the allocator's memory by 16 MB at
// once, for a thread that is about to make many small allocations (a
// worker reading book folders). The allocator otherwise extends that share
// a page at a time, one system call each, which threads allocating at once
// also wait on each other for. Requests up to 32 MB are served from these
// shares from the first call on, in every thread. The memory is only
// reserved: no page of it is resident until it is used, and then in huge
// pages where the system has them. Also for the main thread, before and
// after the open's burst of memory.
void reserve_thread_memory();

}  // namespace quelp::core
