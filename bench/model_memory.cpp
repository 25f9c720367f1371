// Where the memory of an opened library goes: opens the library at FOLDER as
// a command does (this machine's device, no launch cache), then empties one
// part of the model after another and prints how much memory the allocator
// had in use for each part, and what is left at the end. The figures are
// the allocator's own count of bytes in use (all threads' shares), so pages
// that were touched and freed again are not in them: set beside the peak
// resident size of a command, they show how much of it the model holds.
// With --listing the library is opened as a listing and most changing
// commands open it, without the books' reading sessions and progress points.
//
//   model_memory FOLDER [--listing]
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "cli/device.h"
#include "core/library/open/load.h"

namespace {

using namespace quelp;

std::size_t in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void report(const char *part, std::size_t before) {
  std::printf("%-30s %8.2f MB\n", part, static_cast<double>(before - in_use()) / 1e6);
}

// Empties `member` of every book, reporting what that gave back.
template <class Member>
void empty_in_books(core::LibraryModel &library, const char *part, Member member) {
  const std::size_t before = in_use();
  for (auto &[id, book] : library.books) {
    auto emptied = std::exchange(book.*member, {});
    (void)emptied;
  }
  report(part, before);
}

template <class Member>
void empty_in_library(core::LibraryModel &library, const char *part, Member member) {
  const std::size_t before = in_use();
  {
    auto emptied = std::exchange(library.*member, {});
    (void)emptied;
  }
  report(part, before);
}

}  // namespace

int main(int argc, char **argv) {
  const bool listing = argc == 3 && std::string_view(argv[2]) == "--listing";
  if (argc != 2 && !listing) {
    std::fprintf(stderr, "usage: model_memory FOLDER [--listing]\n");
    return 2;
  }
  auto device = cli::load_this_device_id();
  if (!device) {
    std::fprintf(stderr, "model_memory: this machine has no device identifier\n");
    return 1;
  }
  const std::size_t start = in_use();
  core::LibraryOpenOptions options{*device, std::nullopt, {}, false};
  options.listing_only = listing;
  auto library = core::load_library(argv[1], options);
  if (!library) {
    std::fprintf(stderr, "model_memory: the library could not be opened\n");
    return 1;
  }
  std::printf("%-30s %8.2f MB (%zu books)\n", "in use after the open", static_cast<double>(in_use() - start) / 1e6,
              library->books.size());
  using core::Book;
  using core::LibraryModel;
  empty_in_books(*library, "books: sessions", &Book::sessions);
  empty_in_books(*library, "books: progress points", &Book::progress_points);
  empty_in_books(*library, "books: latest progress", &Book::progress_by_edition_device);
  empty_in_books(*library, "books: latest progress device", &Book::latest_progress_device);
  empty_in_books(*library, "books: annotations", &Book::annotations);
  empty_in_books(*library, "books: annotation stamps", &Book::annotation_stamps);
  empty_in_books(*library, "books: read-throughs", &Book::readthroughs);
  empty_in_books(*library, "books: files by name", &Book::files_by_name);
  empty_in_books(*library, "books: files by edition", &Book::files_by_edition);
  empty_in_books(*library, "books: editions", &Book::editions);
  empty_in_books(*library, "books: collections", &Book::collections);
  empty_in_books(*library, "books: field stamps", &Book::field_stamps);
  empty_in_books(*library, "books: offset spans", &Book::offset_spans);
  empty_in_books(*library, "books: own identifiers", &Book::own_ids);
  empty_in_library(*library, "index", &LibraryModel::index);
  empty_in_library(*library, "folder records", &LibraryModel::folder_records);
  empty_in_library(*library, "Book.md hashes seen", &LibraryModel::book_files_seen);
  empty_in_library(*library, "Edition.md hashes seen", &LibraryModel::edition_files_seen);
  empty_in_library(*library, "cover files", &LibraryModel::cover_files);
  empty_in_library(*library, "cover sources", &LibraryModel::cover_sources);
  empty_in_library(*library, "editions with files", &LibraryModel::had_files);
  empty_in_library(*library, "books (the rest of each)", &LibraryModel::books);
  std::printf("%-30s %8.2f MB\n", "left", static_cast<double>(in_use() - start) / 1e6);
  std::fflush(stdout);
  // The model is not let go, so its caches are not written.
  ::_exit(0);
}
