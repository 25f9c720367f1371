#include "core/library/changes/book_file_renames.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/library/open/edition_folders.h"
#include "core/library/read/folder_logs.h"
#include "core/library/disk/fs.h"
#include "core/library/index/index_entries.h"
#include "core/library/index/index_write.h"
#include "core/library/model/journal.h"
#include "core/library/model/lookup.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/naming.h"
#include "core/platform/path.h"
#include "format/event.h"
#include "format/event_line.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

std::optional<std::string_view> kind_label(EditionKind kind) {
  switch (kind) {
    case EditionKind::Ebook: return "Ebook";
    case EditionKind::Audiobook: return "Audiobook";
    case EditionKind::Print: return "Print";
    default: return std::nullopt;
  }
}

// "Print" fits "Print", and so do "Print (2)" and "Print ()".
bool fits_label(std::string_view name, std::string_view label) {
  if (name == label) return true;
  const std::string open = std::string(label) + " (";
  return name.size() > open.size() && name.starts_with(open) && name.back() == ')';
}

// The kind that counts: the file's for an edition with a file, else the
// recorded one.
std::optional<EditionKind> counted_kind(const Edition &edition) {
  if (edition.file) return file_kind_of_path(*edition.file);
  if (edition.kind == EditionKind::Other) return std::nullopt;
  return edition.kind;
}

std::string first_component(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

// A path's folder (up to the first "/") and what follows it.
struct SplitPath {
  std::string folder;
  std::string rest;
};
std::optional<SplitPath> split_at_folder(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return SplitPath{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string extension_of(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "epub";
  return std::string(name.substr(dot + 1));
}

bool is_exists_error(const format::FormatError &error) {
  const auto *io = error.get<format::FormatError::Io>();
  return io && io->source.os_error == EEXIST;
}

// The path as the library's issues show it: relative to the library root.
std::string_view below_root(std::string_view root, std::string_view path) {
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') return path.substr(root.size() + 1);
  return path;
}

format::FormatError taken_error(std::string_view root, std::string_view from, std::string_view to) {
  return format::FormatError::message(fmt::format("couldn't move {} to {}: something of that name is there already",
                                                  format::lossy_path_text(below_root(root, from)),
                                                  format::lossy_path_text(below_root(root, to))));
}

// Steps 2 to 6: whether the book's files may move now. Held back while an
// edition has pending work; in line (nothing moves) while what is on disk
// might not be what the library recorded.
WriteOutcome moves_allowed(LibraryModel &library, BookId id, const Book &book, const std::string &folder) {
  const IndexedBook *entry = indexed_book_entry(library.index.books, id);
  for (const auto &[edition_id, edition] : book.editions) {
    if (!counted_kind(edition) || !entry) continue;
    auto indexed = entry->editions.find(edition_id);
    if (indexed == entry->editions.end() || indexed->second.drm) continue;
    if (pending_edition_work(edition)) return WriteOutcome::HeldBack;
  }
  for (const auto &[edition_id, edition] : book.editions) {
    if (!edition.file) continue;
    if (!format::is_edition_file_name(*edition.file)) {
      add_unreadable_issue(library, folder, format::FormatError::invalid("file name", *edition.file));
      return WriteOutcome::InLine;
    }
    if (!edition_file_present(folder, *edition.file)) return WriteOutcome::InLine;
  }
  if (library.index_unread || library.index_rebuilt || library.index_merged) return WriteOutcome::InLine;

  bool disagrees = false;
  for (const auto &[edition_id, edition] : book.editions) {
    if (!edition.hash) continue;
    const IndexedEdition *indexed = nullptr;
    if (entry)
      if (auto found = entry->editions.find(edition_id); found != entry->editions.end()) indexed = &found->second;
    if (!indexed || indexed->hash != *edition.hash) disagrees = true;
  }
  if (entry)
    for (const auto &[edition_id, indexed] : entry->editions)
      if (!book.editions.contains(edition_id)) disagrees = true;

  const std::map<EditionId, std::string> plan = planned_edition_folder_names(library, id);
  std::set<std::string> in_use;
  std::vector<std::string_view> labels;
  for (const auto &[edition_id, edition] : book.editions) {
    if (edition.file) {
      if (edition.file->find('/') != std::string::npos) in_use.insert(file_name_clash_key(first_component(*edition.file)));
    } else {
      if (auto planned = plan.find(edition_id); planned != plan.end()) in_use.insert(file_name_clash_key(planned->second));
      if (auto label = kind_label(edition.kind)) labels.push_back(*label);
    }
  }
  for (const std::string &name : list_subfolders_sorted(folder)) {
    if (in_use.contains(file_name_clash_key(name))) continue;
    const bool fits = std::ranges::any_of(labels, [&](std::string_view label) { return fits_label(name, label); });
    if (!fits || !folder_holds_no_media(join_path(folder, name))) return WriteOutcome::InLine;
  }
  return disagrees ? WriteOutcome::InLine : WriteOutcome::Changed;
}

struct PlannedMove {
  EditionId edition;
  std::string from;
  std::string to;
};

std::vector<PlannedMove> plan_moves(const LibraryModel &library, BookId id, const Book &book) {
  std::vector<PlannedMove> moves;
  const std::map<EditionId, std::string> plan = planned_edition_folder_names(library, id);
  for (const auto &[edition_id, edition] : book.editions) {
    if (!edition.file) continue;
    auto planned = plan.find(edition_id);
    if (planned == plan.end()) continue;
    std::optional<format::Metadata> view = edition_view(library, id, edition_id);
    if (!view) continue;
    const std::string &file = *edition.file;
    std::string name;
    if (!file.ends_with('/')) name = compose_edition_file_name(naming_metadata_of(*view), std::nullopt, extension_of(file));
    std::string to = planned->second + "/" + name;
    if (!same_path_text(to, file)) moves.push_back({edition_id, file, std::move(to)});
  }
  return moves;
}

// Records the edition's new path and keeps the index with it.
std::expected<void, format::FormatError> record_edition_path(LibraryModel &library, BookId id, EditionId edition,
                                                             const std::string &path) {
  format::EditionUpdated updated;
  updated.id = edition;
  updated.file = path;
  auto recorded = record_book_event(library, resolve_book_id(library.state, id),
                                    format::make_event<format::EventKind::EditionUpdated>(std::move(updated)));
  if (!recorded) return recorded;
  if (IndexedBook *entry = indexed_book_entry(library.index.books, id))
    if (auto found = entry->editions.find(edition); found != entry->editions.end()) found->second.file = path;
  return {};
}

// Step 8 for one move. A folder or file already at the new name leaves the
// edition where it is; the file layer's other failures end the moves.
std::expected<void, format::FormatError> carry_out_move(LibraryModel &library, const LibraryRoot &root, BookId id,
                                                        const std::string &folder, const PlannedMove &move) {
  auto old_parts = split_at_folder(move.from);
  auto new_parts = split_at_folder(move.to);
  if (!old_parts || !new_parts) return {};
  std::string current = move.from;  // where the file is now, relative to the book folder
  if (!same_path_text(old_parts->folder, new_parts->folder)) {
    const std::string target = join_path(folder, new_parts->folder);
    if (path_exists(target)) return {};
    auto moved = guarded_rename_no_replace(root, resolve_path_spelling(folder, old_parts->folder), target);
    if (!moved) return is_exists_error(moved.error()) ? std::expected<void, format::FormatError>{} : moved;
    current = new_parts->folder + "/" + old_parts->rest;
  }
  const std::string new_folder = join_path(folder, new_parts->folder);
  std::expected<void, format::FormatError> file_failure;
  if (!same_path_text(old_parts->rest, new_parts->rest)) {
    const std::string from = resolve_path_spelling(new_folder, old_parts->rest);
    const std::string to = join_path(new_folder, new_parts->rest);
    auto moved = guarded_rename_no_replace(root, from, to);
    if (moved) {
      current = move.to;
      const std::string old_sidecar = resolve_path_spelling(new_folder, stem_of(old_parts->rest) + ".sdr");
      const std::string new_sidecar = join_path(new_folder, stem_of(new_parts->rest) + ".sdr");
      struct stat st;
      if (::stat(old_sidecar.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !path_exists(new_sidecar))
        record_io_problem(library, old_sidecar, guarded_rename_no_replace(root, old_sidecar, new_sidecar));
    } else if (is_exists_error(moved.error())) {
      // A file of the user's has the planned name: it stays as it is.
      add_unreadable_issue(library, folder, taken_error(library.root, from, to));
    } else {
      file_failure = std::move(moved);
    }
  }
  // The folder may have moved even when the file could not: the recorded
  // path follows what is on disk.
  if (current != move.from)
    if (auto recorded = record_edition_path(library, id, move.edition, current); !recorded) return recorded;
  return file_failure;
}

// Step 9: a folder for each edition without a file, made or taken over from
// a leftover empty folder of its kind.
WriteStep place_unfiled_editions(LibraryModel &library, const LibraryRoot &root, BookId id, const std::string &folder) {
  const Book &book = library.books.at(id);
  const std::map<EditionId, std::string> plan = planned_edition_folder_names(library, id);
  std::vector<std::pair<EditionKind, std::string>> wanted;
  std::set<std::string> reserved;
  for (const auto &[edition_id, name] : plan) reserved.insert(file_name_clash_key(name));
  for (const auto &[edition_id, edition] : book.editions) {
    if (edition.file) {
      reserved.insert(file_name_clash_key(first_component(*edition.file)));
    } else if (auto planned = plan.find(edition_id); planned != plan.end()) {
      wanted.emplace_back(edition.kind, planned->second);
    }
  }
  if (wanted.empty()) return WriteOutcome::InLine;
  std::vector<std::string> listed = list_subfolders_sorted(folder);
  WriteOutcome outcome = WriteOutcome::InLine;
  for (const auto &[kind, planned] : wanted) {
    if (std::ranges::any_of(listed, [&](const std::string &name) { return same_path_text(name, planned); })) continue;
    auto label = kind_label(kind);
    auto leftover = std::ranges::find_if(listed, [&](const std::string &name) {
      return label && fits_label(name, *label) && !reserved.contains(file_name_clash_key(name)) &&
             folder_holds_no_media(join_path(folder, name));
    });
    const std::string target = join_path(folder, planned);
    if (leftover != listed.end()) {
      const std::string from = join_path(folder, *leftover);
      listed.erase(leftover);
      if (auto moved = guarded_rename_no_replace(root, from, target); !moved)
        return std::unexpected(is_exists_error(moved.error()) ? taken_error(library.root, from, target) : std::move(moved.error()));
    } else if (auto made = create_library_dir(root, target); !made) {
      return std::unexpected(std::move(made.error()));
    }
    listed.push_back(planned);
    outcome = WriteOutcome::Changed;
  }
  return outcome;
}

}  // namespace

namespace {
bool stat_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
std::atomic<PathExistsTest> exists_test{stat_exists};
}  // namespace

bool path_exists(const std::string &path) { return exists_test.load()(path); }
void set_path_exists_test(PathExistsTest test) { exists_test.store(test ? test : stat_exists); }

bool same_path_text(std::string_view a, std::string_view b) { return file_name_clash_key(a) == file_name_clash_key(b); }

bool folder_holds_no_media(const std::string &folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string path = it->path().string();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (file_kind_of_path(it->path().filename().string())) return false;
  }
  return !ec;
}

bool book_folder_name_free(const std::string &root, std::string_view current, std::string_view planned,
                           std::string_view candidate) {
  const std::string parent = path_parent(planned).value_or(std::string());
  const std::string path = join_path(parent, candidate);
  if (same_path_text(path, current)) return true;
  return !path_exists(join_path(root, path));
}

Book &book_for_change(LibraryModel &library, BookId book) {
  library.held_back.erase(book);
  return library.books.at(book);
}

WriteStep rename_book_folder(LibraryModel &library, BookId id) {
  const Book &book = library.books.at(id);
  std::optional<EditionId> primary = primary_edition(book);
  if (!primary) return WriteOutcome::InLine;
  std::optional<format::Metadata> view = edition_view(library, id, *primary);
  if (!view) return WriteOutcome::InLine;
  const std::string planned = compose_book_folder_path(library.root, naming_metadata_of(*view));
  const std::string current = book.folder;
  if (same_path_text(planned, current)) return WriteOutcome::InLine;
  auto root = model_library_root(library);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string parent = path_parent(planned).value_or(std::string());
  if (auto made = create_library_dir(*root, join_path(library.root, parent)); !made)
    return std::unexpected(std::move(made.error()));

  const std::string name(path_file_name(planned).value_or(planned));
  std::optional<std::string> year;
  if (view->published && view->published->size() >= 4 &&
      std::all_of(view->published->begin(), view->published->begin() + 4,
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      (view->published->size() == 4 || (static_cast<unsigned char>((*view->published)[4]) & 0xC0) != 0x80))
    year = view->published->substr(0, 4);
  std::string chosen;
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate;
    if (n == 0)
      candidate = name;
    else if (n == 1 && year)
      candidate = truncate_name_to_fit(name, " (" + sanitize_file_name(*year) + ")");
    else if (n == 1)
      continue;
    else
      candidate = truncate_name_to_fit(name, fmt::format(" ({})", n));
    if (book_folder_name_free(library.root, current, planned, candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }
  const std::string final_path = join_path(parent, chosen);
  if (same_path_text(final_path, current)) return WriteOutcome::InLine;
  const std::string from = join_path(library.root, current);
  const std::string to = join_path(library.root, final_path);
  if (auto moved = guarded_rename_no_replace(*root, from, to); !moved)
    return std::unexpected(is_exists_error(moved.error()) ? taken_error(library.root, from, to) : std::move(moved.error()));
  if (auto old_parent = path_parent(from)) remove_empty_folders_upward(*old_parent, library.root);
  book_for_change(library, id).folder = final_path;
  if (IndexedBook *entry = indexed_book_entry(library.index.books, id)) {
    entry->path = final_path;
    std::ranges::replace(entry->path, '\\', '/');
  }
  write_library_index_throttled(library);
  return WriteOutcome::Changed;
}

WriteStep rename_book_files(LibraryModel &library, BookId id, TimeMs settle) {
  const Book &book = library.books.at(id);
  if (!change_is_due(library.wall_times, book.editions_changed_at, settle, library.clock()))
    return WriteOutcome::HeldBack;
  const std::string folder = join_path(library.root, book.folder);
  if (WriteOutcome allowed = moves_allowed(library, id, book, folder); allowed != WriteOutcome::Changed)
    return allowed;

  auto root = model_library_root(library);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::vector<PlannedMove> moves = plan_moves(library, id, book);
  for (const PlannedMove &move : moves)
    if (auto done = carry_out_move(library, *root, id, folder, move); !done) {
      if (!moves.empty()) write_library_index_throttled(library);
      return std::unexpected(std::move(done.error()));
    }
  if (!moves.empty()) write_library_index_throttled(library);
  WriteOutcome outcome = moves.empty() ? WriteOutcome::InLine : WriteOutcome::Changed;

  const bool unfiled = std::ranges::any_of(library.books.at(id).editions, [](const auto &e) { return !e.second.file; });
  if (unfiled) {
    WriteStep placed = place_unfiled_editions(library, *root, id, folder);
    if (!placed) return placed;
    outcome = std::max(outcome, *placed);
  }
  WriteStep renamed = rename_book_folder(library, id);
  if (!renamed) return renamed;
  return std::max(outcome, *renamed);
}

}  // namespace quelp::core
