// Asking the system for the pages of a large buffer at once, and for the
// memory a thread is about to use.
#pragma once

#include <cstddef>

namespace quelp::core {

// Asks the system for every whole page of `size` bytes at `data` at once,
// in huge pages where it can, so that writing a large buffer from start to
// end (a file read into it) takes no fault per page. Does nothing for a
// buffer under a megabyte or where the system offers no such call; never
// fails.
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

// reserve_thread_memory for a worker thread (one of the kept threads): the
// same, but left in small pages. Each worker's share only partly fills the
// last huge page it uses, and with 15 workers those ends came to 13-17 MB
// of an open of 10,000 books, a writer's peak; the small pages cost about
// 12,000 more first uses of a page in that open, about a tenth of a second
// of processor time spread over the workers.
void reserve_worker_memory();

// Hands the whole pages of the memory freed in every thread's share back to
// the system, keeping the shares' sizes: for a step of a long command that
// freed much, before steps that allocate anew, where what they allocate
// would not land where the freed memory is (another thread's share, or
// between blocks still in use) and the freed pages would stay resident
// beside it. Does nothing where the allocator can't.
void release_freed_memory();

// Lets the allocator keep at most `count` shares for threads (one each
// while there are no more threads than that), so that threads started for
// one step after another, or a few beside a step's workers, use the shares
// already grown instead of each growing one more, whose first huge page
// would be resident for little. Where the allocator has no such limit it
// does nothing.
void limit_thread_shares(std::size_t count);

}  // namespace quelp::core
