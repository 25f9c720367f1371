#include "core/library/changes/write_back.h"

#include <algorithm>
#include <set>

#include "core/library/files/book_file.h"
#include "core/library/changes/file_write_back.h"
#include "core/library/model/lookup.h"
#include "core/library/model/metadata_merge.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"
#include "format/edition_file.h"

namespace quelp::core {

namespace {

// Whether an edition's pending work can run now: its file is an EPUB or
// audio and present, the index holds it without DRM, and its newest change
// is due.
bool edition_work_due(const LibraryModel &library, BookId id, const Book &book, EditionId edition_id,
                      const Edition &edition, const PendingFileChanges &pending, TimeMs now) {
  if (!edition.file || !file_kind_of_path(*edition.file)) return false;
  if (!edition_file_present(join_path(library.root, book.folder), *edition.file)) return false;
  auto indexed = library.index.books.find(id);
  if (indexed == library.index.books.end()) return false;
  auto entry = indexed->second.editions.find(edition_id);
  if (entry == indexed->second.editions.end() || entry->second.drm) return false;
  return change_is_due(library.wall_times, pending.latest, 0, now);
}

}  // namespace

std::vector<std::pair<BookId, EditionId>> write_changes_to_files(LibraryModel &library, const EditionFileSteps &steps) {
  std::vector<std::pair<BookId, EditionId>> worked;
  if (!library.writable || library.read_guard || !refuse_while_reading(library.root)) return worked;
  TimeMs now = library.clock();

  std::vector<BookId> books;
  for (const auto &[id, book] : library.books)
    if (!library.held_back.contains(id)) books.push_back(id);
  std::set<BookId> out;  // books that must stay out of held_back
  for (BookId id : books)
    for (const auto &[edition_id, edition] : library.books.at(id).editions)
      if (pending_edition_work(edition)) out.insert(id);

  if (steps.apply_pending_work)
    for (BookId id : books) {
      if (!library.books.contains(id)) continue;
      std::vector<EditionId> due;
      const Book &book = library.books.at(id);
      for (const auto &[edition_id, edition] : book.editions)
        if (auto pending = pending_edition_work(edition);
            pending && edition_work_due(library, id, book, edition_id, edition, *pending, now))
          due.push_back(edition_id);
      for (EditionId edition : due) {
        if (!library.books.contains(id)) break;
        const std::string folder = join_path(library.root, library.books.at(id).folder);
        if (record_io_problem(library, folder, steps.apply_pending_work(library, id, edition)))
          worked.emplace_back(id, edition);
      }
    }

  std::erase_if(books, [&](BookId id) { return !library.books.contains(id); });

  if (steps.rename_book_files)
    for (BookId id : books) {
      if (!library.books.contains(id)) continue;
      const std::string folder = join_path(library.root, library.books.at(id).folder);
      if (outcome_or_record_problem(library, folder, steps.rename_book_files(library, id, 0))) out.insert(id);
    }

  const OffsetRecord offsets = collect_offset_record(library);
  now = library.clock();
  for (BookId id : books) {
    if (!library.books.contains(id)) continue;
    const std::string folder = join_path(library.root, library.books.at(id).folder);
    if (outcome_or_record_problem(library, join_path(folder, "Book.md"),
                                  write_book_file_back(library, id, folder, 0, now, offsets)))
      out.insert(id);
  }

  now = library.clock();
  for (BookId id : books) {
    if (!library.books.contains(id)) continue;
    const std::vector<EditionId> editions = collect_map_keys(library.books.at(id).editions);
    for (EditionId edition : editions) {
      const Book &book = library.books.at(id);
      auto found = book.editions.find(edition);
      if (found == book.editions.end()) continue;
      const std::string folder = join_path(library.root, book.folder);
      const std::string path = join_path(folder, format::edition_md_path(found->second.file.value_or("")));
      if (outcome_or_record_problem(library, path, write_edition_file_back(library, id, edition, folder, 0, now)))
        out.insert(id);
    }
  }

  for (BookId id : books)
    if (!out.contains(id) && library.books.contains(id)) library.held_back.insert(id);
  return worked;
}

WriteBackReport write_changes_for_book(LibraryModel &library, BookId id, std::optional<EditionId> edition,
                                       const EditionFileSteps &steps) {
  const BookId target = resolve_book_id(library.state, id);
  const std::size_t first_issue = library.issues.size();
  std::set<BookId> others;
  for (const auto &[book_id, book] : library.books)
    if (book_id != target) others.insert(book_id);
  std::set<BookId> saved = std::exchange(library.held_back, std::move(others));
  const std::vector<std::pair<BookId, EditionId>> worked = write_changes_to_files(library, steps);
  const bool in_line = library.held_back.contains(target);
  library.held_back = std::move(saved);
  if (in_line)
    library.held_back.insert(target);
  else
    library.held_back.erase(target);

  WriteBackReport report;
  report.warnings = write_back_warnings(library, first_issue);
  if (edition)
    report.edition_work_ran =
        std::ranges::find(worked, std::pair<BookId, EditionId>{target, *edition}) != worked.end();
  if (edition) {
    auto book = library.books.find(target);
    if (book != library.books.end()) {
      auto found = book->second.editions.find(*edition);
      if (found != book->second.editions.end() && found->second.file && pending_file_changes(found->second)) {
        report.edition_file_pending = true;
        report.warnings.emplace_back(edition_file_pending_warning);
      }
    }
  }
  return report;
}

}  // namespace quelp::core
