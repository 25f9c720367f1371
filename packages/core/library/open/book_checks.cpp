#include "core/library/open/book_checks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include "core/library/files/book_file.h"
#include "core/library/files/book_file_ahead.h"
#include "core/library/files/edition_edits.h"
#include "core/library/files/edition_locate.h"
#include "core/library/read/folder_logs.h"
#include "core/library/read/folder_read.h"
#include "core/library/disk/fs.h"
#include "core/library/model/journal.h"
#include "core/library/model/library_events.h"
#include "core/library/model/lookup.h"
#include "core/library/model/metadata_merge.h"
#include "core/library/open/multi_folder.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/disk/rel_path.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/path.h"
#include "format/conflict.h"
#include "format/event_line.h"
#include "format/event_log.h"
#include "format/utf8.h"

namespace quelp::core {

using format::EventKind;

namespace {

void add_issue(LibraryModel &library, LibraryIssueKind kind, std::string path, std::vector<std::string> details = {}) {
  LibraryIssue issue;
  issue.kind = kind;
  issue.path = std::move(path);
  issue.details = std::move(details);
  library.issues.push_back(std::move(issue));
}

bool is_regular_following_links(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The extension "epub" in any letter case, after a non-empty stem.
bool has_epub_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if ((ext[i] | 0x20) != "epub"[i]) return false;
  return true;
}

// `relative` joined to `folder`, refused unless the name is one an edition
// may carry and the result lies below the folder: names read from logs are
// never let out of the book folder.
std::expected<std::string, format::FormatError> confined_path(std::string_view folder, std::string_view relative) {
  if (!format::is_edition_file_name(relative))
    return std::unexpected(format::FormatError::invalid_input("file name", relative));
  std::string path = resolve_path_spelling(folder, relative);
  if (!path_at_or_below(path, folder)) return std::unexpected(format::FormatError::invalid_input("file name", relative));
  return path;
}

}  // namespace

// ------------------------------------------------------- the single checks

void record_missing_transforms(LibraryModel &library, BookId book_id, EditionId edition_id) {
  auto book = library.books.find(book_id);
  if (book == library.books.end()) return;
  auto edition = book->second.editions.find(edition_id);
  if (edition == book->second.editions.end() || !edition->second.file) return;
  auto pending = pending_file_changes(edition->second);
  if (!pending) return;
  const std::string path = join_path(book->second.folder, *edition->second.file);
  const RelPath key = RelPath::from_text(path);
  for (const PendingTransform &transform : pending->transforms) {
    if (transform.name == "epub3") continue;
    bool known = std::any_of(library.issues.begin(), library.issues.end(), [&](const LibraryIssue &issue) {
      return issue.kind == LibraryIssueKind::MissingTransform && RelPath::from_text(issue.path) == key &&
             !issue.details.empty() && issue.details.front() == transform.name;
    });
    if (!known) add_issue(library, LibraryIssueKind::MissingTransform, path, {transform.name});
  }
}

namespace {

// What the logs of a folder started for one book say of its editions.
struct EditionsLogged {
  // The names they give the edition files of the book's editions (each name
  // an edition was added or renamed under), leaving out the editions they
  // remove or move to another book.
  std::vector<std::string> files;
  std::set<BookId> moved_to;  // the books they move editions to
};

EditionsLogged editions_logged(const std::string &folder, BookId book) {
  EditionsLogged logged;
  std::map<EditionId, std::vector<std::string>> named;
  std::set<EditionId> gone;
  auto logs = format::list_event_log_files(folder);
  if (!logs) return logged;
  for (const std::filesystem::path &log : *logs) {
    auto contents = format::read_event_log_file(log);
    if (!contents || contents->events.empty()) continue;
    const auto *started = event_if<EventKind::LogStarted>(contents->events.front().event);
    if (started == nullptr || started->book != book) continue;
    for (const EventLine &line : contents->events) {
      const format::Event &e = line.event;
      if (const auto *added = event_if<EventKind::EditionAdded>(e); added && added->file) {
        named[added->id].push_back(*added->file);
      } else if (const auto *updated = event_if<EventKind::EditionUpdated>(e); updated && updated->file) {
        named[updated->id].push_back(*updated->file);
      } else if (const auto *removed = event_if<EventKind::EditionRemoved>(e)) {
        gone.insert(removed->id);
      } else if (const auto *moved = event_if<EventKind::EditionMoved>(e)) {
        gone.insert(moved->id);
        logged.moved_to.insert(moved->to);
      }
    }
  }
  for (const auto &[id, names] : named)
    if (!gone.contains(id)) logged.files.insert(logged.files.end(), names.begin(), names.end());
  return logged;
}

// Whether `folder` (a full path), holding the logs of the book `id` and of
// `imported`, shows that `imported` was merged into the book: the logs
// started for `imported` move its editions to the book, or else the folder
// holds an edition file under a name the logs started for the book give it.
// A folder holding none of them may be another book's, which a merge on
// another device kept, or the folder the book was merged into, while the
// record of that merge and its moves of editions are still on their way
// (the edition files may be too). Where the book's logs name no edition
// file, the folder must not hold one of `imported` under the names its logs
// give it, which would make it that book's.
bool shows_merge_into(const std::string &folder, BookId id, BookId imported) {
  const EditionsLogged merged = editions_logged(folder, imported);
  if (merged.moved_to.contains(id)) return true;
  auto held = [&](const std::vector<std::string> &files) {
    return std::ranges::any_of(files, [&](const std::string &file) {
      return format::is_edition_file_name(file) && present_or_in_icloud(folder, file);
    });
  };
  const EditionsLogged own = editions_logged(folder, id);
  if (!own.files.empty()) return held(own.files);
  return !held(merged.files);
}

// Whether a folder of the book holding the logs of `imported` shows that it
// was merged into the book (shows_merge_into). The book's main folder may be
// another, holding its edition file without those logs; it is asked only
// when no folder's record holds both books' logs.
bool merge_into_shown(const LibraryModel &library, const Book &book, BookId id, BookId imported) {
  bool recorded = false;
  for (const auto &[relative, record] : library.folder_records) {
    auto holds = [&](BookId one) { return record.book == one || record.further_books.contains(one); };
    if (!holds(id) || !holds(imported)) continue;
    if (shows_merge_into(join_path(library.root, relative.text()), id, imported)) return true;
    recorded = true;
  }
  return !recorded && shows_merge_into(join_path(library.root, book.folder), id, imported);
}

}  // namespace

std::vector<std::pair<BookId, BookId>> find_unrecorded_merges(const LibraryModel &library,
                                                              const std::vector<BookId> &books) {
  std::vector<std::pair<BookId, BookId>> merges;
  for (const BookId &id : books) {
    auto book = library.books.find(id);
    if (book == library.books.end()) continue;
    for (const BookId &imported : book->second.own_ids) {
      if (imported == id || library.state.merge_redirects.contains(imported)) continue;
      if (!merge_into_shown(library, book->second, id, imported)) continue;
      merges.emplace_back(imported, id);
    }
  }
  return merges;
}

std::vector<StrayMergedEdition> find_stray_merged_editions(const LibraryModel &library,
                                                           const std::vector<BookId> &books) {
  std::vector<StrayMergedEdition> stray;
  for (const BookId &id : books) {
    auto book = library.books.find(id);
    if (book == library.books.end()) continue;
    std::map<EditionId, BookId> found;  // the first book an edition belongs to
    for (const BookId &own : book->second.own_ids) {
      if (own == id || !library.state.merge_redirects.contains(own)) continue;
      const BookId into = resolve_book_id(library.state, own);
      if (into == id || library.state.deleted_books.contains(into)) continue;
      auto other = library.books.find(into);
      if (other == library.books.end()) continue;
      for (const auto &[eid, edition] : book->second.editions)
        if (other->second.editions.contains(eid)) found.try_emplace(eid, into);
    }
    for (const auto &[eid, into] : found) stray.push_back({eid, id, into});
  }
  return stray;
}

std::vector<ReturnedEdition> find_returned_editions(const Book &book, const std::string &folder,
                                                    const std::map<EditionId, std::string> &seen) {
  std::vector<ReturnedEdition> returned;
  for (const auto &[id, edition] : book.removed_editions) {
    if (!edition.file || !edition.hash) continue;
    if (auto gone = seen.find(id); gone == seen.end() || gone->second != edition_files_gone) continue;
    const std::string path = resolve_path_spelling(folder, *edition.file);
    if (!path_exists(path)) continue;
    // A file that hasn't changed since the edition was removed never went:
    // its removal, made on another device, is here before the file's
    // deletion is. Only a file put back (or brought) after it returns.
    if (!file_changed_after(folder, *edition.file, edition.removed_at, false)) continue;
    auto hash = hash_edition_content_traced(path);
    if (!hash || *hash != *edition.hash) continue;
    returned.push_back(ReturnedEdition{id, *edition.file, *edition.hash, edition.imported.get()});
  }
  return returned;
}

std::vector<ReturnedEdition> find_rewritten_editions(LibraryModel &library, const Book &book,
                                                     const std::string &folder, TimeMs moment) {
  std::vector<ReturnedEdition> found;
  // A rewrite of an edition no line adds waits for it in the fold.
  if (std::ranges::none_of(book.deferred, [](const auto &wait) { return wait.first.first == DeferralKind::Edition; }))
    return found;
  std::map<EditionId, std::set<std::string>> rewritten;  // the hashes each rewrite left
  std::set<EditionId> taken;                             // removed or moved by a line
  std::vector<LibraryIssue> ignored;
  for (const EventLine &line : read_folder_logs(library, folder, ignored)) {
    const format::Event &e = line.event;
    if (const auto *applied = event_if<EventKind::MetadataApplied>(e)) {
      if (line.timestamp > moment && !book.editions.contains(applied->edition) &&
          !book.removed_editions.contains(applied->edition))
        rewritten[applied->edition].insert(applied->hash);
    } else if (const auto *removed = event_if<EventKind::EditionRemoved>(e)) {
      taken.insert(removed->id);
    } else if (const auto *moved = event_if<EventKind::EditionMoved>(e)) {
      taken.insert(moved->id);
    }
  }
  for (const EditionId &id : taken) rewritten.erase(id);
  if (rewritten.empty()) return found;

  std::vector<std::string> known;
  for (const auto &[id, edition] : book.editions) {
    if (edition.file) known.push_back(*edition.file);
    known.insert(known.end(), edition.former_names.begin(), edition.former_names.end());
  }
  for (const std::string &sub : list_subfolders_sorted(folder)) {
    FolderListing entries(join_path(folder, sub));
    while (auto entry = entries.next()) {
      const std::string relative = sub + "/" + entry->name;
      if (!format::is_valid_utf8(relative) || !format::is_edition_file_name(relative) ||
          !is_importable_path(relative) || !is_regular_following_links(entry->path) ||
          std::ranges::any_of(known, [&](const std::string &name) { return names_equal_normalized(name, relative); }))
        continue;
      auto hash = hash_edition_content_traced(entry->path);
      if (!hash) continue;
      auto match = std::ranges::find_if(rewritten, [&](const auto &one) { return one.second.contains(*hash); });
      if (match == rewritten.end()) continue;
      found.push_back(ReturnedEdition{match->first, relative, *hash, {}});
      rewritten.erase(match);
      if (rewritten.empty()) return found;
    }
  }
  return found;
}

bool is_importable_path(std::string_view path) {
  std::optional<std::string_view> name = path_file_name(path);
  if (!name) return false;
  return file_kind_of_path(format::to_utf8_lossy(*name)).has_value();
}

bool folder_has_file_with_hash(FolderListing &listing, std::string_view hash) {
  while (auto entry = listing.next()) {
    if (!is_regular_following_links(entry->path) || !is_importable_path(entry->path)) continue;
    auto found = hash_edition_content_traced(entry->path);
    if (found && *found == hash) return true;
  }
  return false;
}

namespace {

// find_lost_edition_files, told whether a file is there by the listing while
// it can tell.
std::vector<std::pair<EditionId, std::string>> find_lost_edition_files_listed(const Book &book,
                                                                              const std::string &folder,
                                                                              const std::set<EditionId> &had_files,
                                                                              const BookFolderListing *listing) {
  std::vector<std::pair<EditionId, std::string>> lost;
  if (had_files.empty()) return lost;
  std::optional<std::vector<std::string>> subfolders;  // listed once, when first needed
  for (const auto &[id, edition] : book.editions) {
    if (!had_files.contains(id) || !edition.file || !edition.hash) continue;
    if (present_or_in_icloud(folder, *edition.file, listing)) continue;
    if (!subfolders) subfolders = list_subfolders_sorted(folder);
    bool found = false;
    for (const std::string &name : *subfolders) {
      const std::string sub = join_path(folder, name);
      FolderListing entries(sub);
      if (folder_has_file_with_hash(entries, *edition.hash)) {
        found = true;
      } else if (auto tracks = hash_audiobook_folder(sub); tracks && *tracks == *edition.hash) {
        found = true;
      }
      if (found) break;
    }
    if (!found) lost.emplace_back(id, join_path(book.folder, *edition.file));
  }
  return lost;
}

}  // namespace

std::vector<std::pair<EditionId, std::string>> find_lost_edition_files(const Book &book, const std::string &folder,
                                                                       const std::set<EditionId> &had_files) {
  return find_lost_edition_files_listed(book, folder, had_files, nullptr);
}

// ------------------------------------------------------- the whole check

namespace {

struct Candidate {
  std::string path;      // full
  std::string relative;  // "{subfolder}/{name}", relative to the book folder
  std::string name;
};

// The entries of each visible subfolder of the book folder, in order, from
// the listing while it is usable.
std::vector<Candidate> list_candidates(const std::string &folder, const BookFolderListing &listing) {
  std::vector<Candidate> candidates;
  auto add = [&](const std::string &sub, std::string path, std::string_view raw) {
    std::string name = format::to_utf8_lossy(raw);
    candidates.push_back(Candidate{std::move(path), sub + "/" + name, std::move(name)});
  };
  if (listing.usable_for(folder)) {
    for (const ListedSubfolder &sub : listing.subfolders()) {
      const std::string subfolder = join_path(folder, sub.name);
      for (const ListedName &entry : sub.entries) add(sub.name, join_path(subfolder, entry.name), entry.name);
    }
    return candidates;
  }
  for (const std::string &sub : list_subfolders_sorted(folder)) {
    FolderListing entries(join_path(folder, sub));
    while (auto entry = entries.next()) add(sub, std::move(entry->path), entry->name);
  }
  return candidates;
}

// Settles a sync-conflict copy of the file `original` (relative to the
// book folder `folder`) of one of the book's editions.
void settle_conflict_copy(LibraryModel &library, BookId id, const std::string &folder, const Candidate &copy,
                          const std::string &original, BookFolderListing &listing) {
  const LibraryRoot root{library.root};
  auto target = confined_path(folder, original);
  if (!target) {
    add_unreadable_issue(library, copy.path, target.error());
    return;
  }
  const bool present = path_exists(*target);
  if (!present && present_or_in_icloud(folder, original)) return;  // only evicted: wait for it

  const Book &book = library.books.at(id);
  const Edition *edition = nullptr;
  EditionId edition_id{};
  for (const auto &[eid, e] : book.editions)
    if (e.file && *e.file == original) {
      edition = &e;
      edition_id = eid;
      break;
    }
  if (edition == nullptr || !edition->hash) return;
  const std::string recorded = *edition->hash;

  auto copy_hash = take_ok_or_record_problem(library, copy.path, hash_edition_content_traced(copy.path));
  if (!copy_hash) return;

  // Whatever follows renames or removes a file: the folders are listed
  // again at their next use.
  listing.drop();
  if (!present) {
    if (!record_io_problem(library, copy.path, guarded_rename_no_replace(root, copy.path, *target))) return;
    if (*copy_hash != recorded) {
      // The file now under the edition's name is the copy: record its hash.
      format::EditionUpdated updated;
      updated.id = edition_id;
      updated.hash = *copy_hash;
      record_io_problem(library, folder,
                        record_book_event(library, resolve_book_id(library.state, id),
                                          format::make_event<EventKind::EditionUpdated>(std::move(updated))));
    }
    return;
  }
  std::optional<std::string> target_hash =
      take_ok_or_record_problem(library, copy.path, hash_edition_content_traced(*target));
  if (target_hash && (*target_hash == *copy_hash || *target_hash == recorded)) {
    record_io_problem(library, copy.path, remove_library_file(root, copy.path));
  } else if (*copy_hash == recorded) {
    record_io_problem(library, copy.path, guarded_rename(root, copy.path, *target));
  } else {
    add_issue(library, LibraryIssueKind::UnresolvedConflict, library_relative_path(library, copy.path));
  }
}

// What is read of the folder of a book to be checked, before any book is.
struct FolderReadAhead {
  BookFileHashedAhead book_file;
  EditionFilesHashedAhead edition_files;
  BookFolderListing listing;
};

// What is read of one book's folder before any book is checked. Every book
// of the library has one, and few are checked: what only a checked book
// needs is held apart, made and freed on the workers, so that the books'
// list of these stays small.
struct ReadAhead {
  std::vector<EditionId> present;          // the editions whose file is present
  std::unique_ptr<FolderReadAhead> folder;  // for a book to be checked
};

// Whether this device's last listing of the book folder `relative` (the
// launch cache's) held `file`; of a name deeper than a listing goes, its
// edition folder's entry. Without the launch cache's listings, whether it
// was had there can't be told, and it is taken as had.
bool held_at_launch(const LibraryModel &library, const std::string &relative, std::string_view file) {
  if (!library.launch_listed) return true;  // nothing tells: as if it did
  const std::vector<Entry> *entries = listing_at_launch(library, relative);
  if (entries == nullptr) return false;
  if (const std::size_t slash = file.find('/'); slash != std::string_view::npos)
    if (const std::size_t deeper = file.find('/', slash + 1); deeper != std::string_view::npos)
      file = file.substr(0, deeper);
  return find_entry(*entries, file) != nullptr;
}

// Whether the book folder `relative` is new to this device: its last
// listings (the launch cache's) don't hold it, and this device's latest
// event doesn't lie there. Those listings are taken when a command opens
// the library, so a folder that command renamed the book into is not in
// them, and holds that command's events.
bool arrived_with_unlisted_folder(const LibraryModel &library, const std::string &relative) {
  if (!library.launch_listed || listing_at_launch(library, relative) != nullptr) return false;
  auto record = library.folder_records.find(RelPath::from_text(relative));
  return record != library.folder_records.end() && record->second.logs.own_sequence < library.last_sequence;
}

// Records the edition added back to the book, as `returned` holds it.
void add_edition_back(LibraryModel &library, BookId id, const std::string &folder, const ReturnedEdition &returned) {
  format::EditionAdded added;
  added.id = returned.id;
  added.file = returned.file;
  added.hash = returned.hash;
  added.imported = returned.imported;
  record_io_problem(library, folder,
                    record_book_event(library, resolve_book_id(library.state, id),
                                      format::make_event<EventKind::EditionAdded>(std::move(added))));
}

// C1 to C8: the check of one book whose folder is `folder` (a full path),
// with what was read of it ahead.
void check_book_folder(LibraryModel &library, BookId id, const std::string &folder, FolderReadAhead &ahead) {
  // A removed edition whose file this device had here when it last looked
  // and no longer finds has been seen gone: should the file come back, it
  // is brought back. One this device had only where it lay before another
  // device moved it was never here: its file arriving is the move's.
  const Book &checked = library.books.at(id);
  for (const auto &[eid, edition] : checked.removed_editions)
    if (library.had_files.contains(eid) && edition.file &&
        !present_or_in_icloud(folder, *edition.file, &ahead.listing) &&
        held_at_launch(library, checked.folder, *edition.file)) {
      library.had_files.erase(eid);
      library.edition_files_seen[eid] = std::string(edition_files_gone);
    }
  // Editions whose file came back, but not with a folder this device didn't
  // list when it last looked: that folder came whole from another device
  // (its rename, made before the removal reached it), with the file that
  // device still had. Nobody put the file back here, and this device never
  // saw it gone from there: it is no longer marked so.
  for (const ReturnedEdition &returned :
       find_returned_editions(library.books.at(id), folder, library.edition_files_seen)) {
    library.edition_files_seen.erase(returned.id);
    if (!arrived_with_unlisted_folder(library, checked.folder)) add_edition_back(library, id, folder, returned);
  }
  // Editions rewritten after the book's deletion, restored with it: their
  // records went with the deletion, their rewritten files came back.
  if (auto deleted = library.state.deleted_at.find(id); deleted != library.state.deleted_at.end())
    for (const ReturnedEdition &rewritten :
         find_rewritten_editions(library, library.books.at(id), folder, deleted->second))
      add_edition_back(library, id, folder, rewritten);

  const std::map<EditionId, Edition> editions = library.books.at(id).editions;
  std::vector<std::string> known;
  std::vector<std::string> edition_files;
  std::vector<std::pair<EditionId, std::string>> lost;  // (edition, recorded hash)
  // Lost editions whose rewritten file may lie under a name it had before:
  // (edition, recorded hash, that former name).
  std::vector<std::tuple<EditionId, std::string, std::string>> lost_renamed;
  for (const auto &[eid, edition] : editions) {
    if (edition.file) {
      known.push_back(*edition.file);
      edition_files.push_back(*edition.file);
    }
    known.insert(known.end(), edition.former_names.begin(), edition.former_names.end());
    if (edition.file && edition.hash && !present_or_in_icloud(folder, *edition.file, &ahead.listing)) {
      lost.emplace_back(eid, *edition.hash);
      if (library.named_at_earlier_rewrite.contains(eid))
        for (const std::string &former : edition.former_names) lost_renamed.emplace_back(eid, *edition.hash, former);
    }
  }
  // An audio file is looked at only as the file an edition lost: a rename
  // of an audiobook's file cut off before its record leaves the file under
  // its new name. Other audio files (tracks, extras) are no issue.
  auto audio_file_lost = [&] {
    return std::ranges::any_of(lost, [&](const auto &entry) {
      const std::string &file = *editions.at(entry.first).file;
      return !file.ends_with('/') && file_kind_of_path(file) == EditionKind::Audiobook;
    });
  };

  std::vector<std::pair<EditionId, std::string>> moved;
  bool listed = ahead.listing.usable_for(folder);  // it opened then
  if (!listed) {
    if (DIR *dir = ::opendir(folder.c_str()); dir == nullptr) {
      add_unreadable_issue(library, folder, format::FormatError::io_errno(folder, errno));
    } else {
      ::closedir(dir);
      listed = true;
    }
  }
  if (listed) {
    for (const Candidate &candidate : list_candidates(folder, ahead.listing)) {
      if (candidate.name.starts_with('.')) continue;
      // A file under a name an edition had before, where the edition's
      // current name was recorded by a device that had an earlier rewrite
      // under it (that rewrite lies there, in a folder without logs): with
      // the recorded bytes it is the rewrite's file, under the name its
      // writer gave it. A file under a former name is otherwise the one a
      // move left, the moved file on its way.
      if (auto renamed = std::ranges::find_if(lost_renamed, [&](const auto &entry) {
            return names_equal_normalized(std::get<2>(entry), candidate.relative);
          });
          renamed != lost_renamed.end() && is_regular_following_links(candidate.path)) {
        auto hash = take_ok_or_record_problem(library, candidate.path, hash_edition_content_traced(candidate.path));
        const EditionId eid = std::get<0>(*renamed);
        auto match = std::ranges::find_if(lost, [&](const auto &entry) { return entry.first == eid; });
        if (hash && *hash == std::get<1>(*renamed) && match != lost.end()) {
          moved.emplace_back(eid, candidate.relative);
          lost.erase(match);
          std::erase_if(lost_renamed, [&](const auto &entry) { return std::get<0>(entry) == eid; });
        }
        continue;
      }
      // What the name alone settles is settled before the disk is asked.
      const std::string *original = format::original_name_of_conflict_copy(candidate.relative, edition_files);
      const bool ebook = has_epub_extension(candidate.name);
      const bool lost_audio = !ebook && file_kind_of_path(candidate.name) == EditionKind::Audiobook && audio_file_lost();
      if (!original && ((!ebook && !lost_audio) ||
                        std::any_of(known.begin(), known.end(), [&](const std::string &name) {
                          return names_equal_normalized(name, candidate.relative);
                        })))
        continue;
      if (!is_regular_following_links(candidate.path)) continue;
      if (original) {
        settle_conflict_copy(library, id, folder, candidate, *original, ahead.listing);
        continue;
      }
      if (lost.empty()) {
        add_issue(library, LibraryIssueKind::UntrackedFile, library_relative_path(library, candidate.path));
        continue;
      }
      auto hash = take_ok_or_record_problem(library, candidate.path, hash_edition_content_traced(candidate.path));
      if (!hash) continue;
      auto match = std::find_if(lost.begin(), lost.end(), [&](const auto &entry) { return entry.second == *hash; });
      if (match != lost.end()) {
        moved.emplace_back(match->first, candidate.relative);
        lost.erase(match);
      } else if (ebook) {
        add_issue(library, LibraryIssueKind::UntrackedFile, library_relative_path(library, candidate.path));
      }
    }
  }
  for (auto &[eid, file] : moved) {
    format::EditionUpdated updated;
    updated.id = eid;
    updated.file = std::move(file);
    record_io_problem(library, folder,
                      record_book_event(library, resolve_book_id(library.state, id),
                                        format::make_event<EventKind::EditionUpdated>(std::move(updated))));
  }

  // Missing files, replaced as a whole: with those noted under a book
  // merged into this one since, whose editions this check now answers for.
  std::erase_if(library.missing,
                [&](const auto &entry) { return resolve_book_id(library.state, entry.first.first) == id; });
  const Book &book = library.books.at(id);
  std::vector<std::pair<EditionId, std::string>> gone =
      find_lost_edition_files_listed(book, folder, library.had_files, &ahead.listing);
  // A file in another folder of the book is found, not missing: it may be
  // where a rename still on its way from another device leaves it for now.
  std::erase_if(gone, [&](const auto &entry) {
    const Edition &edition = book.editions.at(entry.first);
    return edition.file && std::ranges::any_of(book.other_folders, [&](const std::string &other) {
             return present_or_in_icloud(join_path(library.root, other), *edition.file);
           });
  });
  if (!gone.empty()) {
    if (gone.size() == book.editions.size()) {
      library.missing[{id, std::nullopt}] = book.folder;
    } else {
      for (auto &[eid, path] : gone) library.missing[{id, eid}] = std::move(path);
    }
  }

  sync_book_file(library, id, ahead.book_file, library_event_writer(), &ahead.listing);
  sync_edition_file(library, id, ahead.edition_files, library_event_writer(), &ahead.listing);
}

// The library's folder records and the launch cache's listings, looked up
// by many books on workers while neither changes.
struct FolderLookups {
  FolderLookups(const LibraryModel &library, std::size_t books)
      : records(library.folder_records, books), at_launch(library.launch_folders, books) {}
  RelPathLookup<FolderRecord> records;
  RelPathLookup<std::vector<Entry>> at_launch;
};

// Whether every folder of the book lists as the launch cache saw it after
// its files were last checked.
bool unchanged_since_launch(const FolderLookups &lookups, std::span<const std::pair<BookId, const RelPath *>> folders) {
  if (folders.empty()) return false;
  for (const auto &[book, folder] : folders) {
    const auto *record = lookups.records.find(*folder);
    if (record == nullptr) return false;
    if (record->second.listed_as_at_launch) continue;
    const auto *seen = lookups.at_launch.find(*folder);
    if (seen == nullptr) return false;
    if (!record->second.entries || *record->second.entries != seen->second) return false;
  }
  return true;
}

// What is read of one book's folder before any book is checked.
struct ReadAheadWork {
  std::string folder;                                    // full path
  std::vector<std::pair<EditionId, std::string>> files;  // editions with a file
  bool checked = false;                                  // its folder is to be checked
  const std::string *relative = nullptr;                 // the book's folder, relative
};

// The work for one book of the library (none for one it does not hold).
std::optional<ReadAheadWork> read_ahead_work(const LibraryModel &library, const BookId &id, bool checked) {
  auto found = library.books.find(id);
  if (found == library.books.end()) return std::nullopt;
  ReadAheadWork work;
  work.folder = join_path(library.root, found->second.folder);
  work.checked = checked;
  work.relative = &found->second.folder;
  for (const auto &[eid, edition] : found->second.editions)
    if (edition.file) work.files.emplace_back(eid, *edition.file);
  return work;
}

// Whether the edition file `file` is present as edition_file_present would
// find it, answered from the listing that the refresh just made of the book
// folder: a file named exactly so, not a link, below folders that are not
// links. None when the listing cannot answer (no listing, a name that is
// not listed once, a link, a name deeper than the listing goes or not read
// from UTF-8 exactly), and the disk is asked.
std::optional<bool> present_in_listing(const std::vector<Entry> *entries, std::string_view file) {
  if (entries == nullptr || file.empty() || file.back() == '/' || file.find("\xEF\xBF\xBD") != std::string_view::npos)
    return std::nullopt;
  const std::size_t slash = file.find('/');
  if (slash != std::string_view::npos) {
    if (file.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
    const Entry *folder = find_entry(*entries, file.substr(0, slash));
    if (folder == nullptr || folder->kind != Entry::Kind::Folder) return std::nullopt;
  }
  const Entry *entry = find_entry(*entries, file);
  if (entry == nullptr || entry->kind == Entry::Kind::Unknown || entry->kind == Entry::Kind::Link)
    return std::nullopt;
  return entry->kind == Entry::Kind::File;
}

ReadAhead read_ahead(const RelPathLookup<FolderRecord> &records, const ReadAheadWork &work) {
  ReadAhead ahead;
  const std::vector<Entry> *entries = nullptr;
  if (work.relative != nullptr && !work.files.empty()) {
    const auto *record = records.find(RelPath::from_text(*work.relative));
    if (record != nullptr && record->second.entries) entries = &*record->second.entries;
  }
  for (const auto &[eid, file] : work.files) {
    const std::optional<bool> listed = present_in_listing(entries, file);
    if (listed ? *listed : edition_file_present(work.folder, file)) ahead.present.push_back(eid);
  }
  if (work.checked) {
    ahead.folder = std::make_unique<FolderReadAhead>();
    ahead.folder->book_file = hash_book_file_ahead(work.folder);
    ahead.folder->edition_files = hash_edition_files_ahead(work.folder, work.files);
    std::vector<std::string> edition_mds;
    for (const auto &[eid, file] : work.files) edition_mds.push_back(format::edition_md_path(file));
    ahead.folder->listing = BookFolderListing::read(work.folder, edition_mds);
  }
  return ahead;
}

// A book's check changes files only in its own folder and the folders in
// it, so another book's listing stays true unless the two share a folder
// (a book folder inside another's, or reached through a link). Such
// listings are dropped, and all of them when a checked book's folders
// could not all be told apart.
void drop_shared_listings(std::vector<ReadAhead> &ahead) {
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::size_t>> folders;
  bool known = true;
  for (std::size_t i = 0; i < ahead.size(); ++i) {
    if (!ahead[i].folder) continue;
    const BookFolderListing &listing = ahead[i].folder->listing;
    if (listing.folders().empty()) known = false;
    for (const auto &folder : listing.folders()) folders.emplace_back(folder, i);
  }
  if (!known) {
    for (ReadAhead &one : ahead)
      if (one.folder) one.folder->listing.drop();
    return;
  }
  std::sort(folders.begin(), folders.end());
  for (std::size_t i = 1; i < folders.size(); ++i)
    if (folders[i].first == folders[i - 1].first) {
      ahead[folders[i].second].folder->listing.drop();
      ahead[folders[i - 1].second].folder->listing.drop();
    }
}

// For each book of `books` (nothing for one the library does not hold), the
// editions whose file is present and, for a book whose folder is to be
// checked, its folders listed and its Book.md and Edition.md files hashed,
// read on workers before any book is checked. Checking a book changes files
// in its own folders only, so every book finds here what it would find at
// its turn; a file that is no longer the file hashed is hashed again at its
// turn, and a listing is dropped by the first change in the book's folders.
std::vector<ReadAhead> read_books_ahead(const LibraryModel &library, const FolderLookups &lookups,
                                        const std::vector<BookId> &books, const std::vector<bool> &checked) {
  // Each book's work is made where it is read: only reading the library.
  auto read_one = [&library, &lookups, &books, &checked](std::size_t i) {
    std::optional<ReadAheadWork> work = read_ahead_work(library, books[i], checked[i]);
    return work ? read_ahead(lookups.records, *work) : ReadAhead{};
  };
  std::vector<ReadAhead> ahead(books.size());
  // A few books are not worth starting workers for.
  if (books.size() < 32) {
    for (std::size_t i = 0; i < books.size(); ++i) ahead[i] = read_one(i);
  } else {
    // Each book's files are opened and closed while it is read.
    run_each_in_threads(
        books.size(), scan_workers(), [&](std::size_t i, std::size_t) { ahead[i] = read_one(i); }, Descriptors::Own);
  }
  drop_shared_listings(ahead);
  return ahead;
}

// The pairs of `folders` that belong to `book`.
std::span<const std::pair<BookId, const RelPath *>> folders_of_book(const BookFolders &folders, const BookId &book) {
  auto first = std::lower_bound(folders.begin(), folders.end(), book,
                                [](const auto &pair, const BookId &id) { return pair.first < id; });
  auto last = first;
  while (last != folders.end() && last->first == book) ++last;
  return {first, last};
}

// The content hash of a file, or of an audiobook folder's tracks.
std::expected<std::string, format::FormatError> content_hash(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return hash_audiobook_folder(path);
  return hash_edition_content_traced(path);
}

// What became of a file taken to where another book keeps the same file.
enum class Brought : std::uint8_t { Gone, Kept, Failed };

// Takes `from` to `to`: it goes when `to` holds the same content, and is
// moved into place when nothing is there. When `to` holds other content, an
// edition file stays where it is (a copy beside the other would be taken
// for a stale copy of it and removed), and a view file goes beside it as a
// conflict copy, which the reading of view files merges. Nothing is removed
// that is not kept elsewhere.
Brought bring_file(LibraryModel &library, const std::string &from, const std::string &to, bool view_file) {
  if (!path_exists(from)) return Brought::Gone;
  if (path_exists(to)) {
    auto here = content_hash(from);
    auto there = content_hash(to);
    if (!here || !there) return view_file ? Brought::Failed : Brought::Kept;
    if (*here == *there)
      return record_io_problem(library, from, guarded_remove_path(LibraryRoot{library.root}, from)) ? Brought::Gone
                                                                                                   : Brought::Failed;
    if (!view_file) return Brought::Kept;
  }
  return carry_view_file(library, from, to) ? Brought::Gone : Brought::Failed;
}

// Brings an edition that a merge the library did not keep left in a book to
// the book it belongs to: its file and its Edition.md go to where that book
// keeps them (bring_file), and the edition is recorded moved there, which
// takes it out of the book it was left in. A file of other content than the
// one that book has stays where it lies, a file the library does not know,
// which the check reports. An edition whose files could not be brought
// stays where it is until the next check; one with a file where the book it
// belongs to keeps none stays for good.
void bring_stray_edition(LibraryModel &library, const StrayMergedEdition &stray) {
  const Book &book = library.books.at(stray.book);
  const Edition &left = book.editions.at(stray.edition);
  const Book &into = library.books.at(stray.into);
  const Edition &kept = into.editions.at(stray.edition);
  const std::string folder = join_path(library.root, book.folder);
  if (left.file) {
    if (!kept.file || !format::is_edition_file_name(*left.file) || !format::is_edition_file_name(*kept.file)) return;
    const std::string into_folder = join_path(library.root, into.folder);
    const std::string from = resolve_path_spelling(folder, *left.file);
    if (bring_file(library, from, resolve_path_spelling(into_folder, *kept.file), false) == Brought::Failed) return;
    if (bring_file(library, resolve_path_spelling(folder, format::edition_md_path(*left.file)),
                   resolve_path_spelling(into_folder, format::edition_md_path(*kept.file)), true) == Brought::Failed)
      return;
    // The edition's subfolder goes when nothing else is in it.
    const std::string subfolder = std::filesystem::path(from).parent_path().string();
    std::error_code ignored;
    if (subfolder != folder && std::filesystem::is_empty(subfolder, ignored))
      guarded_remove_dir(LibraryRoot{library.root}, subfolder);
  }
  record_io_problem(library, folder,
                    record_book_event(library, stray.book,
                                      format::make_event<EventKind::EditionMoved>(
                                          format::EditionMoved{stray.edition, stray.into})));
}

}  // namespace

void check_book_files(LibraryModel &library, const std::vector<BookId> &books, const BookFolders &folders) {
  if (library.writable) {
    const std::string own_log = book_log_path(library, library.root);
    for (const auto &[from, into] : find_unrecorded_merges(library, books))
      record_io_problem(library, own_log,
                        record_library_event(library, format::make_event<EventKind::BookMerged>(
                                                          format::BookMerged{from, into})));
    for (const StrayMergedEdition &stray : find_stray_merged_editions(library, books))
      bring_stray_edition(library, stray);
  }
  // Which folders are checked depends only on the listings read before the
  // checks, which the checks leave alone: it is settled for all books first.
  std::vector<bool> checked(books.size(), false);
  // Nothing changes the folders' records or the launch cache's listings
  // until every book is read ahead.
  const FolderLookups lookups(library, books.size());
  if (library.writable) {
    auto changed = [&](std::size_t i) -> char {
      return !unchanged_since_launch(lookups, folders_of_book(folders, books[i]));
    };
    // Only read here: many books are judged on workers.
    std::vector<char> judged(books.size(), 0);
    if (books.size() < 32) {
      for (std::size_t i = 0; i < books.size(); ++i) judged[i] = changed(i);
    } else {
      run_each_in_threads(
          books.size(), scan_workers(), [&](std::size_t i, std::size_t) { judged[i] = changed(i); },
          Descriptors::Own);
    }
    for (std::size_t i = 0; i < books.size(); ++i) checked[i] = judged[i] != 0;
  }
  std::vector<ReadAhead> ahead = read_books_ahead(library, lookups, books, checked);
  std::vector<EditionId> editions;
  for (std::size_t i = 0; i < books.size(); ++i) {
    const BookId &id = books[i];
    auto found = library.books.find(id);
    if (found == library.books.end()) continue;  // the refresh hands over held books only
    const std::size_t mark = library.issues.size();
    library.had_files.insert(ahead[i].present.begin(), ahead[i].present.end());

    if (checked[i]) {
      // A book the library did not hold when the books were read ahead is
      // checked with nothing read of it.
      FolderReadAhead nothing_read;
      check_book_folder(library, id, join_path(library.root, found->second.folder),
                        ahead[i].folder ? *ahead[i].folder : nothing_read);
      found = library.books.find(id);
    }

    // Only an edition with a transform asked of it can miss one.
    editions.clear();
    if (found != library.books.end())
      for (const auto &[eid, edition] : found->second.editions)
        if (!edition.transform_requests.empty()) editions.push_back(eid);
    for (const EditionId &eid : editions) record_missing_transforms(library, id, eid);

    if (library.issues.size() > mark) {
      std::vector<LibraryIssue> &kept = library.book_issues[id];
      for (std::size_t i = mark; i < library.issues.size(); ++i) kept.push_back(std::move(library.issues[i]));
      library.issues.resize(mark);
    }
  }
  // What was read ahead came from the workers, which hand it back.
  free_in_threads(ahead, scan_workers(), Descriptors::Own);
}

}  // namespace quelp::core
