#include "core/library/changes/edition_work.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/audio/mod.h"
#include "core/library/disk/tagged_copy.h"
#include "core/epub/mod.h"
#include "core/epub/transform/epub3.h"
#include "core/library/changes/alignments.h"
#include "core/library/model/collections.h"
#include "core/library/index/covers.h"
#include "core/library/files/edition_locate.h"
#include "core/library/read/edition_reader.h"
#include "core/library/changes/file_write_back.h"
#include "core/library/disk/fs.h"
#include "core/library/index/index_entries.h"
#include "core/library/model/journal.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/scan.h"
#include "core/library/changes/write_outcome.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/event.h"

namespace quelp::core {

namespace {

std::string_view not_transformed_reason(UpgradeSkipReason reason) {
  switch (reason) {
    case UpgradeSkipReason::AlreadyEpub3:
      return not_transformed_already_epub3;
    case UpgradeSkipReason::NoTableOfContents:
      return not_transformed_no_table_of_contents;
    case UpgradeSkipReason::FixedLayout:
      return not_transformed_fixed_layout;
  }
  return not_transformed_already_epub3;
}

bool is_folder(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A stored cover's name without its extension; a name whose only dot leads
// keeps its whole name.
std::string_view cover_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string not_transformed_message(std::string_view path, std::string_view reason) {
  const std::string file(path);
  if (reason == not_transformed_already_epub3) return file + " is already EPUB 3.";
  if (reason == not_transformed_no_table_of_contents)
    return file + " wasn't upgraded to EPUB 3: it has no table of contents to make EPUB 3's from.";
  if (reason == not_transformed_fixed_layout) return file + " wasn't upgraded to EPUB 3: it's a fixed-layout book.";
  return file + " wasn't upgraded to EPUB 3: " + std::string(reason) + ".";
}

std::vector<format::AppliedTransform> applied_transform_records(const std::vector<PendingTransform> &requests) {
  std::vector<format::AppliedTransform> records;
  for (const PendingTransform &request : requests)
    if (request.name == "epub3") records.push_back({request.ref, "epub3", epub3_transform_version});
  return records;
}

std::expected<void, format::FormatError> apply_pending_edition_work(LibraryModel &library, BookId book_id,
                                                                    EditionId edition_id) {
  const Book &book = library.books.at(book_id);
  const Edition &edition = book.editions.at(edition_id);
  std::optional<PendingFileChanges> pending = pending_edition_work(edition);
  if (!pending) return {};
  if (!edition.file || !edition.hash) return {};
  const std::string book_folder = join_path(library.root, book.folder);
  // The file as it is spelled on disk, inside the book folder.
  const std::string path = resolve_path_spelling(book_folder, *edition.file);
  const std::optional<format::EditionKind> kind = file_kind_of_path(*edition.file);
  const std::string old_hash = *edition.hash;
  const std::string edition_file = *edition.file;

  std::vector<EpubTransformRun> runs;
  for (const PendingTransform &request : pending->transforms)
    if (request.name == "epub3") runs.push_back({epub3_transform(), request.timestamp});

  std::optional<CoverImage> cover;
  if (pending->changes.cover) {
    cover = read_stored_cover_named(book_folder, *pending->changes.cover);
    if (!cover) return {};  // not here yet: tried again at the next write-back
  }

  std::string new_hash = old_hash;
  bool changed = false;
  std::vector<SkippedTransform> skipped;
  if (kind == format::EditionKind::Audiobook) {
    auto root = model_library_root(library);
    if (!root) return std::unexpected(root.error());
    if (is_folder(path)) {
      auto tracks = list_audio_folder(path);
      if (!tracks) return std::unexpected(tracks.error());
      for (const std::string &track : *tracks)
        if (auto written = write_audio_tags_atomically(*root, track, pending->changes, cover, true); !written)
          return std::unexpected(written.error());
    } else if (auto written = write_audio_tags_atomically(*root, path, pending->changes, cover, false); !written) {
      return std::unexpected(written.error());
    }
    // A folder is hashed by its track list, as when it was imported.
    auto hash = hash_edition_content_traced(path);
    if (!hash) return std::unexpected(hash.error());
    new_hash = std::move(*hash);
    changed = true;
  } else {
    auto fd = open_regular_file_within(path, large_file_cap);
    if (!fd) return std::unexpected(format::FormatError::io(path, fd.error()));
    auto archive = open_epub_archive(*fd);
    if (!archive) return std::unexpected(archive.error());
    auto rewritten = plan_epub_rewrite(std::move(*archive), runs, pending->changes, cover);
    if (!rewritten) return std::unexpected(rewritten.error());
    skipped = std::move(rewritten->skipped);
    if (rewritten->edit) {
      // The new book goes to its temporary as it is laid out: the entries
      // that stay are copied from the old file a piece at a time, so neither
      // book is ever held whole.
      auto root = model_library_root(library);
      if (!root) return std::unexpected(root.error());
      std::optional<format::FormatError> refused;
      auto written = write_library_file_in_pieces(*root, path, [&](const ZipSink &put) {
        auto laid_out = write_epub_edit_to(*rewritten->edit, put);
        if (!laid_out) refused = std::move(laid_out).error();
        return laid_out.has_value();
      });
      rewritten->edit.reset();
      if (!written) return std::unexpected(written.error());
      if (refused) return std::unexpected(std::move(*refused));
      auto hash = hash_edition_file_traced(path);
      if (!hash) return std::unexpected(hash.error());
      new_hash = std::move(*hash);
      changed = true;
    } else if (auto hash = hash_edition_file_traced(path); hash && *hash != old_hash) {
      // Nothing to write: the file holds the work already, written by a
      // command cut short before it recorded it. What is recorded is the
      // file as it is.
      new_hash = std::move(*hash);
      changed = true;
    }
  }

  for (const SkippedTransform &skip : skipped)
    add_library_issue(library, LibraryIssueKind::NotTransformed, join_path(book_folder, edition_file),
                      {std::string(not_transformed_reason(skip.reason)), skip.name});

  format::MetadataApplied applied{edition_id, old_hash, new_hash, pending->edits,
                                  applied_transform_records(pending->transforms)};
  if (auto recorded = append_event_for_book(library, book_id,
                                            format::make_event<format::EventKind::MetadataApplied>(std::move(applied)));
      !recorded)
    return std::unexpected(recorded.error());

  remove_applied_covers(library, book_id);
  if (!changed) return {};
  // Alignments name the file they were made from. Tags and metadata keep
  // the text where it was; an upgraded EPUB does not, so its records keep
  // the old hash and are made again by the aligner.
  const bool upgraded = std::ranges::count_if(skipped, [](const SkippedTransform &s) { return s.name == "epub3"; }) <
                        static_cast<std::ptrdiff_t>(runs.size());
  if (kind == format::EditionKind::Audiobook || !upgraded)
    if (auto rehashed = rehash_alignments(library, book_folder, edition_id, old_hash, new_hash); !rehashed)
      return std::unexpected(rehashed.error());

  auto indexed = index_edition_file_traced(path, edition_file, new_hash);
  if (!indexed) return std::unexpected(indexed.error());
  if (IndexedBook *entry = indexed_book_entry(library.index.books, book_id)) {
    entry->editions[edition_id] = std::move(*indexed);
    library.index_dirty = true;
  }
  return {};
}

std::vector<std::pair<BookId, EditionId>> apply_pending_work_for_editions(
    LibraryModel &library, const std::vector<std::pair<BookId, EditionId>> &editions) {
  std::vector<std::pair<BookId, EditionId>> worked;
  if (!library.writable) return worked;
  for (const auto &[book, edition] : editions) {
    auto found = library.books.find(book);
    if (found == library.books.end() || !found->second.editions.contains(edition)) continue;
    const std::string folder = join_path(library.root, found->second.folder);
    if (record_io_problem(library, folder, apply_pending_edition_work(library, book, edition)))
      worked.emplace_back(book, edition);
  }
  return worked;
}

void remove_applied_covers(LibraryModel &library, BookId book_id) {
  auto found = library.books.find(book_id);
  if (found == library.books.end()) return;
  const Book &book = found->second;
  std::set<std::string> keep;
  std::set<std::string> named;
  for (const auto &[edition_id, edition] : book.editions) {
    // The covers of the edits the file still owes; an edit overtaken by a
    // later one in the file owes nothing, and its cover goes.
    const std::optional<PendingFileChanges> pending = pending_file_changes(edition);
    const std::set<format::EventRef> owed = pending ? std::set(pending->edits.begin(), pending->edits.end())
                                                    : std::set<format::EventRef>();
    for (const MetadataEdit &edit : edition.metadata_edits) {
      if (!edit.changes.cover) continue;
      named.insert(*edit.changes.cover);
      if (owed.contains(event_ref_of(edit.stamp))) keep.insert(*edit.changes.cover);
    }
  }
  std::set<std::string> remove;
  for (const std::string &name : named)
    if (!keep.contains(name)) remove.insert(name);
  if (remove.empty()) return;

  const std::string folder = join_path(join_path(join_path(library.root, book.folder), ".quelp"), "covers");
  std::error_code error;
  std::vector<std::string> entries;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path().filename().string());
  if (error && entries.empty()) return;
  std::sort(entries.begin(), entries.end());
  auto root = model_library_root(library);
  if (!root) return;
  for (const std::string &entry : entries) {
    if (!remove.contains(std::string(cover_stem(entry)))) continue;
    const std::string path = join_path(folder, entry);
    record_io_problem(library, path, remove_library_file(*root, path));
  }
}

}  // namespace quelp::core
