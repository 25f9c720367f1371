#include "core/library/changes/merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>

#include "core/library/files/book_file.h"
#include "core/library/model/collections.h"
#include "core/library/files/edition_edits.h"
#include "core/library/open/edition_folders.h"
#include "core/library/disk/fs.h"
#include "core/library/index/index_entries.h"
#include "core/library/model/journal.h"
#include "core/library/model/library_events.h"
#include "core/library/model/merge_note.h"
#include "core/library/open/multi_folder.h"
#include "core/library/model/lookup.h"
#include "core/library/open/refresh.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/naming.h"
#include "core/platform/path.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

using format::FormatError;

std::string_view kind_label(std::optional<EditionKind> kind) {
  if (kind == EditionKind::Audiobook) return "Audiobook";
  if (kind == EditionKind::Print) return "Print";
  return "Ebook";
}

// The first name, the base name itself or "{base} (n)" from 2 on, whose
// clash key is not in use.
std::string free_merge_name(const std::string &base, const std::set<std::string> &in_use) {
  if (!in_use.contains(file_name_clash_key(base))) return base;
  for (unsigned n = 2;; ++n) {
    std::string candidate = truncate_name_to_fit(base, " (" + std::to_string(n) + ")");
    if (!in_use.contains(file_name_clash_key(candidate))) return candidate;
  }
}

std::string in_folder(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

bool is_active(format::ReadingStatus status) { return status != format::ReadingStatus::Unread; }

std::string trimmed_review(const std::optional<std::string> &review) {
  return review ? std::string(format::trim_white_space(*review)) : std::string();
}

std::expected<void, FormatError> record_for_book(LibraryModel &library, BookId id, format::Event event) {
  return record_book_event(library, resolve_book_id(library.state, id), std::move(event));
}

}  // namespace

std::string relative_path_text(std::string_view path, std::string_view base) {
  if (!path_at_or_below(path, base)) return std::string(path);
  std::vector<std::string_view> parts = path_components(path);
  const std::size_t skip = path_components(base).size();
  std::string out;
  for (std::size_t i = skip; i < parts.size(); ++i) {
    if (!out.empty() && out != "/") out += '/';
    out += parts[i];
  }
  if (path.ends_with('/') && !out.empty() && !out.ends_with('/')) out += '/';
  return out;
}

std::expected<MergePlan, FormatError> plan_book_merge(const LibraryModel &library, BookId from_asked,
                                                      BookId into_asked) {
  MergePlan plan;
  plan.from = resolve_book_id(library.state, from_asked);
  plan.into = resolve_book_id(library.state, into_asked);
  const Book *merged = TRY(book_by_id(library, plan.from));
  const Book *kept = TRY(book_by_id(library, plan.into));
  if (plan.from == plan.into)
    return std::unexpected(FormatError::invalid("merge of a book with itself", format::display_id(plan.from)));

  std::set<std::string> in_use;
  for (std::string &name : list_sibling_names(join_path(library.root, kept->folder))) in_use.insert(std::move(name));
  const std::map<EditionId, std::string> planned = planned_edition_folder_names(library, plan.from);

  std::vector<std::pair<TimeMs, EditionId>> order;
  order.reserve(merged->editions.size());
  for (const auto &[id, edition] : merged->editions) order.emplace_back(edition.added_at, id);
  std::ranges::sort(order);
  // Two merges made on two devices that didn't know of each other can give
  // the editions they moved one edition folder name, so that one folder
  // holds the files of two editions. It moves as the first one's; each
  // other's file moves alone, into a folder of its own.
  std::set<std::string> folder_taken;

  for (const auto &[added, id] : order) {
    const Edition &edition = merged->editions.at(id);
    const std::size_t slash = edition.file ? edition.file->find('/') : std::string::npos;
    std::string base;
    if (slash != std::string::npos) base = edition.file->substr(0, slash);
    else if (auto name = planned.find(id); name != planned.end()) base = name->second;
    else base = kind_label(edition.file ? file_kind_of_path(*edition.file) : std::optional(edition.kind));

    const std::string taken = free_merge_name(base, in_use);
    in_use.insert(file_name_clash_key(taken));

    EditionMove move;
    move.edition = id;
    move.has_file = edition.file.has_value();
    move.to_folder = in_folder(kept->folder, taken);
    if (!edition.file) {
      move.from_folder = in_folder(merged->folder, base);
      move.from = move.from_folder;
      move.to = move.to_folder;
    } else if (slash != std::string::npos) {
      if (folder_taken.insert(file_name_clash_key(base)).second) move.from_folder = in_folder(merged->folder, base);
      move.from = in_folder(merged->folder, *edition.file);
      move.to = move.to_folder + "/" + edition.file->substr(slash + 1);
    } else {
      // A file lying in the book folder itself moves alone, into an edition
      // folder of its own: the folder around it holds the book's logs.
      move.from = in_folder(merged->folder, *edition.file);
      move.to = move.to_folder + "/" + *edition.file;
    }
    plan.moves.push_back(std::move(move));
  }
  return plan;
}

std::expected<void, FormatError> carry_over_book_state(LibraryModel &library, BookId kept_id,
                                                       const MergeState &state) {
  return carry_over_book_state(library, kept_id, state, nullptr);
}

std::expected<void, FormatError> carry_over_book_state(LibraryModel &library, BookId kept_id, const MergeState &state,
                                                       const Book *against) {
  const Book &kept = state.kept;
  const Book &merged = state.merged;
  auto current = [&]() -> std::expected<const Book *, FormatError> {
    if (against != nullptr) return against;
    return book_by_id(static_cast<const LibraryModel &>(library), kept_id);
  };

  if (std::optional<EditionId> primary = primary_edition(kept)) {
    const Book *now = TRY(current());
    if (now->primary_edition != primary)
      TRY_VOID(record_for_book(library, kept_id,
                               format::make_event<format::EventKind::BookUpdated>(format::BookUpdated{primary})));
  }

  std::optional<format::ReadingStatus> status = kept.status;
  if ((!status || *status == format::ReadingStatus::Unread) && merged.status && is_active(*merged.status))
    status = merged.status;
  if (!status) status = merged.status;
  if (status) {
    const Book *now = TRY(current());
    if (now->status != status)
      TRY_VOID(record_for_book(library, kept_id,
                               format::make_event<format::EventKind::StatusUpdated>(format::StatusUpdated{*status})));
  }

  const std::optional<format::Rating> rating = kept.rating ? kept.rating : merged.rating;
  if (TRY(current())->rating != rating)
    TRY_VOID(record_for_book(library, kept_id,
                             format::make_event<format::EventKind::RatingUpdated>(format::RatingUpdated{rating})));

  const std::string kept_review = trimmed_review(kept.review);
  const std::string merged_review = trimmed_review(merged.review);
  std::string review = kept_review;
  if (kept_review.empty()) review = merged_review;
  else if (!merged_review.empty() && merged_review != kept_review) review = kept_review + "\n\n" + merged_review;
  if (trimmed_review(TRY(current())->review) != review)
    TRY_VOID(record_for_book(library, kept_id,
                             format::make_event<format::EventKind::ReviewUpdated>(format::Review{review})));

  for (const auto &[key, name] : state.collections) {
    const Book *now = TRY(current());
    auto membership = now->collections.find(key);
    if (membership != now->collections.end() && membership->second.member) continue;
    TRY_VOID(add_book_to_collection(library, kept_id, name, true));
  }
  return {};
}

std::expected<MergePlan, FormatError> merge_books(LibraryModel &library, BookId from, BookId into) {
  if (!library.writable) return std::unexpected(FormatError::newer_format(library.settings.version));
  MergePlan plan = TRY(plan_book_merge(library, from, into));
  // The merge changes the two books' folders alone: the refresh after it
  // reads those (as they were and as they are) and nothing more, while
  // nothing was recorded since the library was last refreshed.
  const std::uint64_t since = library.last_sequence;
  std::vector<std::string> changed_folders;
  for (const BookId &id : {plan.from, plan.into})
    changed_folders.push_back(TRY(book_by_id(static_cast<const LibraryModel &>(library), id))->folder);

  sync_book_file(library, plan.from);
  sync_book_file(library, plan.into);
  sync_edition_file(library, plan.from);

  MergeState state;
  {
    const Book *kept = TRY(book_by_id(static_cast<const LibraryModel &>(library), plan.into));
    const Book *merged = TRY(book_by_id(static_cast<const LibraryModel &>(library), plan.from));
    state.kept = *kept;
    state.merged = *merged;
    for (const Book *book : {kept, merged})
      for (const auto &[key, membership] : book->collections)
        if (membership.member) state.collections.emplace(key, membership.name);
  }
  const std::string merged_folder = state.merged.folder;
  const std::string kept_folder = state.kept.folder;
  changed_folders.push_back(merged_folder);
  changed_folders.push_back(kept_folder);

  // Noted before the merge writes anything: cut short, the merge is
  // finished by the next open of a change on this device, which tells this
  // merge's folders from those of a merge another device made by the note.
  TRY_VOID(note_merge_begun(library, plan.from, plan.into));

  // The state carried over is recorded first, against the kept book as the
  // logs of both folders will fold it once joined: a merge cut short after
  // it recorded the redirect, or moved the logs, leaves the kept book with
  // what it is to have, never with what the merged book's events say.
  {
    Book joined = state.kept;
    rebuild_from_folders(library, joined, {join_path(library.root, merged_folder)});
    TRY_VOID(carry_over_book_state(library, plan.into, state, &joined));
  }

  // The merged book's Book.md goes with the merge, which its log says
  // first: once its logs fold into the kept book's, the file they record
  // written is known gone, and never read as one the person deleted (which
  // would take the merged book's collections and status away from the kept
  // book).
  {
    const auto &files = state.merged.files_by_name;
    auto written = files.find("Book.md");
    if (written != files.end() && !written->second.deleted)
      TRY_VOID(record_book_event(library, plan.from,
                                 format::make_event<format::EventKind::FileDeleted>(
                                     format::FileDeleted{"Book.md", std::nullopt, written->second.hash})));
  }

  TRY_VOID(record_library_event(
      library, format::make_event<format::EventKind::BookMerged>(format::BookMerged{plan.from, plan.into})));

  // An edition's move and its new name are one write: a merge cut short
  // between them would leave the edition named as it was, where the kept
  // book may hold that name already, and its files could not be moved.
  for (const EditionMove &move : plan.moves) {
    std::vector<format::Event> events;
    events.push_back(format::make_event<format::EventKind::EditionMoved>(format::EditionMoved{move.edition, plan.into}));
    const std::string now = relative_path_text(move.to, kept_folder);
    if (move.has_file && now != relative_path_text(move.from, merged_folder)) {
      format::EditionUpdated updated;
      updated.id = move.edition;
      updated.file = now;
      events.push_back(format::make_event<format::EventKind::EditionUpdated>(std::move(updated)));
    }
    TRY_VOID(record_book_events(library, plan.from, std::move(events)));
  }

  const LibraryRoot root{library.root};
  std::vector<LibraryIssue> clashes;
  // The files that move alone go first: one may lie in an edition folder
  // that moves as another edition's.
  std::vector<const EditionMove *> in_order;
  for (const bool alone : {true, false})
    for (const EditionMove &move : plan.moves)
      if ((move.has_file && move.from_folder.empty()) == alone) in_order.push_back(&move);
  for (const EditionMove *next : in_order) {
    const EditionMove &move = *next;
    const bool file_alone = move.has_file && move.from_folder.empty();
    const std::string source = join_path(library.root, file_alone ? move.from : move.from_folder);
    const std::string target = join_path(library.root, file_alone ? move.to : move.to_folder);
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) continue;
    if (file_alone) TRY_VOID(create_library_dir(root, join_path(library.root, move.to_folder)));
    FsResult moved = guarded_rename_no_replace(root, source, target);
    if (moved) continue;
    const FormatError::Io *io = moved.error().get<FormatError::Io>();
    if (io == nullptr || io->source.os_error != EEXIST) return std::unexpected(std::move(moved).error());
    // Something took the name meanwhile: it stays, and this edition stays
    // where it was until the user moves one of them.
    const std::size_t at = library.issues.size();
    add_unreadable_issue(library, source, FormatError::io(target, format::IoError::from_errno(EEXIST)));
    clashes.insert(clashes.end(), library.issues.begin() + static_cast<std::ptrdiff_t>(at), library.issues.end());
  }

  // Every edition's move is recorded and its files moved (or left where a
  // clash keeps them, which the merge reports): what is left, any open does.
  (void)forget_noted_merge(library);

  const std::string old_book_file = join_path(join_path(library.root, merged_folder), "Book.md");
  struct stat st;
  if (::lstat(old_book_file.c_str(), &st) == 0)
    record_io_problem(library, old_book_file, remove_library_file(root, old_book_file));
  library.book_files_seen.erase(plan.from);

  std::map<EditionId, std::string> new_files;
  for (const EditionMove &move : plan.moves)
    if (move.has_file) new_files.emplace(move.edition, relative_path_text(move.to, kept_folder));
  if (auto entry = library.index.books.find(plan.from); entry != library.index.books.end()) {
    IndexedBook taken = std::move(entry->second);
    library.index.books.erase(entry);
    std::string folder = kept_folder;
    std::ranges::replace(folder, '\\', '/');
    IndexedBook &kept_entry = index_entry_for_book(index_book_entry(library.index.books, plan.into), folder);
    for (auto &[id, edition] : taken.editions) {
      if (auto file = new_files.find(id); file != new_files.end()) edition.file = file->second;
      kept_entry.editions.insert_or_assign(id, std::move(edition));
    }
    library.index_dirty = true;
    library.changed = true;
  }

  TRY_VOID(refresh_book_folders(library, changed_folders, since));
  // The refresh rebuilds the issue list; a skipped move stays reported.
  library.issues.insert(library.issues.end(), clashes.begin(), clashes.end());
  TRY_VOID(carry_over_book_state(library, plan.into, state));
  return plan;
}

}  // namespace quelp::core
