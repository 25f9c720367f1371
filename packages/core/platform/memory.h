// Handing the process's free heap memory back to the system.
#pragma once

namespace quelp::core {

// Returns to the system the whole pages that lie free inside the memory
// allocator's arenas, the main thread's and every worker thread's, so that
// memory freed after a burst of temporaries (a library's folders read on
// many threads) stops counting as the process's resident memory. Keeps every
// allocation where it is; costs one pass over the arenas' free lists. Does
// nothing where the allocator offers no such call.
void release_free_memory();

}  // namespace quelp::core
