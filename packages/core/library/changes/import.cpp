#include "core/library/changes/import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/library/open/book_checks.h"
#include "core/library/model/collections.h"
#include "core/library/index/covers.h"
#include "core/library/open/edition_folders.h"
#include "core/library/files/edition_locate.h"
#include "core/library/read/edition_reader.h"
#include "core/library/index/index_entries.h"
#include "core/library/index/index_write.h"
#include "core/library/model/journal.h"
#include "core/library/model/lookup.h"
#include "core/metadata_changes.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/open/pending_imports.h"
#include "core/library/model/state.h"
#include "core/naming.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/result.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

using format::FormatError;

namespace {

template <format::EventKind K>
std::expected<void, FormatError> append(LibraryModel &library, BookId book, format::EventRecord<K> record) {
  return append_event_for_book(library, book, format::make_event<K>(std::move(record)));
}

bool is_folder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last part of the path as text, "/" added for a folder.
std::string source_file_name(const std::string &path) {
  std::string name = format::to_utf8_lossy(path_file_name(path).value_or(std::string_view()));
  if (is_folder(path)) name += '/';
  return name;
}

// The kind a source's name tells: audio for a folder and m4b, m4a or mp3,
// an ebook for epub, Other for anything else.
EditionKind kind_of_name(std::string_view name) { return file_kind_of_path(name).value_or(EditionKind::Other); }

bool is_cover_image_name(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.starts_with("cover.") && !lower.starts_with("folder.")) return false;
  return lower.ends_with(".jpg") || lower.ends_with(".jpeg") || lower.ends_with(".png");
}

// The published date, from which a clashing title folder takes its year.
std::optional<std::string_view> published_of(const format::Metadata &metadata) {
  if (!metadata.published) return std::nullopt;
  return std::string_view(*metadata.published);
}

}  // namespace

// ------------------------------------------------------------ candidates

std::expected<ImportCandidate, FormatError> hash_import_file(const std::string &path) {
  ImportCandidate candidate{path, TRY(hash_edition_content_traced(path)), std::nullopt};
  return candidate;
}

namespace {

// Whether the edition's file has the hash, or had it before a metadata
// write changed the file.
bool edition_has_hash(const Edition &edition, std::string_view hash) {
  if (edition.hash && *edition.hash == hash) return true;
  return std::ranges::any_of(edition.applied_changes,
                             [&](const AppliedChanges &applied) { return applied.base == hash; });
}

}  // namespace

std::optional<EditionAt> find_edition_by_hash(const LibraryModel &library, std::string_view hash) {
  for (const auto &[book_id, book] : library.books)
    for (const auto &[edition_id, edition] : book.editions)
      if (edition_has_hash(edition, hash)) return EditionAt{book_id, edition_id};
  return std::nullopt;
}

ImportLookups::ImportLookups(const LibraryModel &library) : authors_(list_author_folders(library.root)) {
  for (const auto &[book_id, book] : library.books) {
    for (const auto &[edition_id, edition] : book.editions) {
      const EditionAt at{book_id, edition_id};
      if (edition.hash) by_hash_[*edition.hash].push_back(at);
      for (const AppliedChanges &applied : edition.applied_changes) by_hash_[applied.base].push_back(at);
    }
  }
}

std::optional<EditionAt> ImportLookups::edition_with_hash(const LibraryModel &library, std::string_view hash) const {
  auto found = by_hash_.find(hash);
  if (found == by_hash_.end()) return std::nullopt;
  std::optional<EditionAt> first;
  for (const EditionAt &at : found->second) {
    auto book = library.books.find(at.book);
    if (book == library.books.end()) continue;
    auto edition = book->second.editions.find(at.edition);
    if (edition == book->second.editions.end() || !edition_has_hash(edition->second, hash)) continue;
    if (!first || std::pair(at.book, at.edition) < std::pair(first->book, first->edition)) first = at;
  }
  return first;
}

std::vector<BookId> ImportLookups::matching_books(const LibraryModel &library, const format::Metadata &metadata) {
  if (!books_) books_.emplace(library);
  return books_->find(metadata);
}

void ImportLookups::note_edition(BookId book, EditionId edition, const std::string &hash,
                                 const IndexedEdition &indexed) {
  by_hash_[hash].push_back(EditionAt{book, edition});
  if (books_) books_->add(book, indexed);
}

void ImportLookups::note_book_folder(std::string_view folder) {
  const std::string_view author = folder.substr(0, folder.find('/'));
  authors_.try_emplace(file_name_clash_key(author), author);
}

std::expected<const IndexedEdition *, FormatError> read_import_metadata(ImportCandidate &candidate) {
  if (!candidate.metadata) candidate.metadata = TRY(index_edition_file_traced(candidate.path, "", candidate.hash));
  return &*candidate.metadata;
}

std::expected<std::vector<BookId>, FormatError> find_import_target(const LibraryModel &library,
                                                                   ImportCandidate &candidate,
                                                                   MatchKeyCache *cache) {
  if (find_edition_by_hash(library, candidate.hash)) return std::vector<BookId>{};
  const IndexedEdition *record = TRY(read_import_metadata(candidate));
  return find_matching_book(library, record->metadata, cache);
}

std::expected<std::vector<BookId>, FormatError> find_import_target(const LibraryModel &library,
                                                                   ImportCandidate &candidate,
                                                                   ImportLookups &lookups) {
  if (lookups.edition_with_hash(library, candidate.hash)) return std::vector<BookId>{};
  const IndexedEdition *record = TRY(read_import_metadata(candidate));
  return lookups.matching_books(library, record->metadata);
}

format::Metadata metadata_from_title_author(std::string_view title, std::optional<std::string_view> author) {
  format::Metadata metadata;
  metadata.title = std::string(title);
  if (author) metadata.creators.push_back(format::Creator{std::string(*author), {"aut"}, std::nullopt});
  return metadata;
}

std::map<std::string, BookId> editions_by_identifier_scheme(const LibraryModel &library, std::string_view scheme,
                                                            bool consult_effective_record) {
  std::map<std::string, BookId> found;
  const std::string key(scheme);
  for (const auto &[book_id, book] : library.books) {
    for (const auto &[edition_id, edition] : book.editions) {
      std::optional<std::string> value;
      if (auto imported = edition.imported.find(key); imported != edition.imported.end()) value = imported->second;
      if (!value && consult_effective_record) {
        if (std::optional<format::Metadata> view = edition_view(library, book_id, edition_id))
          if (auto id = view->identifiers.find(key); id != view->identifiers.end()) value = id->second;
      }
      if (value) found.insert_or_assign(std::move(*value), book_id);
      // A source merged into the edition before the one it names now was
      // imported all the same.
      for (const auto &[former_scheme, former_value] : edition.former_imported)
        if (former_scheme == key) found.try_emplace(former_value, book_id);
    }
  }
  return found;
}

// ---------------------------------------------------------------- adding

std::string_view edition_kind_name(EditionKind kind) {
  switch (kind) {
    case EditionKind::Ebook: return "Ebook";
    case EditionKind::Audiobook: return "Audiobook";
    case EditionKind::Print: return "Print";
    case EditionKind::Other: break;
  }
  return "Other";
}

FormatError edition_not_found_error(EditionId edition) { return FormatError::invalid("edition", format::display_id(edition)); }

format::TextMap imported_map_of(std::optional<std::pair<std::string, std::string>> source) {
  format::TextMap map;
  if (source) map.emplace(std::move(source->first), std::move(source->second));
  return map;
}

std::string import_temp_path(std::string_view destination, const DeviceId &device) {
  const std::string name(path_file_name(destination).value_or(std::string_view()));
  return join_path(path_parent(destination).value_or(std::string()), "." + name + staging_suffix(device));
}

FsResult copy_audiobook_folder(const LibraryRoot &library, const std::string &source,
                               const std::string &destination) {
  TRY_VOID(create_library_dir(library, destination));
  DIR *dir = ::opendir(source.c_str());
  if (dir == nullptr) return std::unexpected(FormatError::io_errno(source, errno));
  std::vector<std::string> names;
  while (struct dirent *entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::ranges::sort(names);
  for (const std::string &name : names) {
    if (!is_mp3_file_name(name) && !is_cover_image_name(name)) continue;
    const std::string from = join_path(source, name);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    TRY_VOID(guarded_copy_file(library, from, join_path(destination, name)));
  }
  // The tracks were flushed as they were copied; their names, and the
  // folder's own name beside the book's other files, last once both folders
  // are flushed too.
  fsync_folder(destination);
  if (std::optional<std::string> parent = path_parent(destination)) fsync_folder(*parent);
  return {};
}

std::expected<BookId, FormatError> create_new_book(LibraryModel &library, const format::Metadata &metadata,
                                                   ImportLookups *lookups) {
  const NamingMetadata naming = naming_metadata_of(metadata);
  const std::string composed = lookups ? compose_book_folder_path(lookups->author_folders(), naming)
                                       : compose_book_folder_path(library.root, naming);
  const std::size_t slash = composed.find('/');
  const std::string author = composed.substr(0, slash);
  const std::string title = slash == std::string::npos ? std::string() : composed.substr(slash + 1);
  const std::vector<std::string> siblings = list_sibling_names(join_path(library.root, author));
  const std::string folder = join_path(author, free_book_title_folder_name(title, published_of(metadata), siblings));

  const LibraryRoot root{library.root};
  TRY_VOID(create_library_dir(root, join_path(library.root, folder)));
  if (lookups) lookups->note_book_folder(folder);
  const BookId id = format::new_id<BookId>();
  library.books.insert_or_assign(id, empty_book(folder));
  // The log starts as every book log does, then names the book imported.
  if (auto recorded = record_book_event(library, id, format::make_event<format::EventKind::BookImported>(
                                                         format::BookImported{id}));
      !recorded) {
    library.books.erase(id);
    return std::unexpected(std::move(recorded).error());
  }
  return id;
}

std::expected<std::string, FormatError> plan_new_edition_path(const LibraryModel &library, BookId book_id,
                                                              EditionId edition_id, const format::Metadata &metadata,
                                                              std::string_view file_name) {
  const Book *book = TRY(book_by_id(library, book_id));
  const std::string book_folder = join_path(library.root, book->folder);
  const EditionKind kind = kind_of_name(file_name);

  std::optional<std::string> folder;
  if (auto own = book->editions.find(edition_id); own != book->editions.end() && !own->second.file)
    folder = edition_folder_name(library, book_id, edition_id);
  if (!folder) {
    const NewEditionForNaming extra{edition_id, kind, naming_metadata_of(metadata)};
    std::map<EditionId, std::string> plan = plan_book_file_names(library, book_id, &extra);
    std::string planned;
    if (auto found = plan.find(edition_id); found != plan.end()) planned = std::move(found->second);
    else planned = kind == EditionKind::Audiobook ? "Audiobook" : "Ebook";
    folder = free_edition_folder_name(planned, list_sibling_names(book_folder));
  }
  if (file_name.ends_with('/')) return *folder + "/";
  const std::size_t dot = file_name.rfind('.');
  std::string extension = "epub";
  if (dot != std::string_view::npos) {
    extension = std::string(file_name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return *folder + "/" + compose_edition_file_name(naming_metadata_of(metadata), std::nullopt, extension);
}

std::expected<AddedEdition, FormatError> add_file_as_edition(LibraryModel &library, ImportCandidate &&taken,
                                                             const ImportTarget &target,
                                                             std::vector<format::Event> follow_ups,
                                                             format::TextMap imported, ImportLookups *lookups) {
  ImportCandidate candidate = std::move(taken);
  if (!library.writable) return std::unexpected(FormatError::newer_format(library.settings.version));
  // A file given twice, or added since the caller looked, is the edition
  // the library has.
  if (auto duplicate = lookups ? lookups->edition_with_hash(library, candidate.hash)
                               : find_edition_by_hash(library, candidate.hash))
    return AddedEdition{true, duplicate->book, duplicate->edition};
  const IndexedEdition *record = TRY(read_import_metadata(candidate));
  const format::Metadata &metadata = record->metadata;
  const std::string file_name = source_file_name(candidate.path);
  const EditionKind file_kind = kind_of_name(file_name);

  BookId book_id;
  EditionId edition_id;
  std::string edition_path;
  bool new_edition = true;
  const bool new_book = std::holds_alternative<NewBookTarget>(target);
  if (new_book) {
    book_id = TRY(create_new_book(library, metadata, lookups));
    edition_id = format::new_id<EditionId>();
    edition_path = TRY(plan_new_edition_path(library, book_id, edition_id, metadata, file_name));
  } else if (const auto *existing = std::get_if<ExistingBookTarget>(&target)) {
    book_id = resolve_book_id(library.state, existing->book);
    edition_id = format::new_id<EditionId>();
    edition_path = TRY(plan_new_edition_path(library, book_id, edition_id, metadata, file_name));
  } else {
    const auto &wanted = std::get<ExistingEditionTarget>(target);
    book_id = resolve_book_id(library.state, wanted.book);
    edition_id = wanted.edition;
    new_edition = false;
    const Book *book = TRY(book_by_id(static_cast<const LibraryModel &>(library), book_id));
    auto edition = book->editions.find(edition_id);
    if (edition == book->editions.end()) return std::unexpected(edition_not_found_error(edition_id));
    // The file must be of the edition's kind: the one its file tells when
    // it has one (whose path the new file then takes), else its stored one.
    const EditionKind edition_kind =
        edition->second.file ? kind_of_name(*edition->second.file) : edition->second.kind;
    if (file_kind != edition_kind || file_kind == EditionKind::Print)
      return std::unexpected(FormatError::invalid(
          "file for this edition", "a " + std::string(edition_kind_name(file_kind)) + " file for a " +
                                       std::string(edition_kind_name(edition_kind)) + " edition"));
    if (edition->second.file) edition_path = *edition->second.file;
    else edition_path = TRY(plan_new_edition_path(library, book_id, edition_id, metadata, file_name));
  }

  const Book *book = TRY(book_by_id(static_cast<const LibraryModel &>(library), book_id));
  const std::string book_folder = book->folder;
  const bool folder_source = edition_path.ends_with('/');
  std::string destination = join_path(join_path(library.root, book_folder), edition_path);
  if (folder_source) destination.pop_back();
  const LibraryRoot root{library.root};
  if (auto parent = path_parent(destination)) TRY_VOID(create_library_dir(root, *parent));
  const std::string staged = import_temp_path(destination, library.device);
  if (folder_source) TRY_VOID(copy_audiobook_folder(root, candidate.path, destination));
  else TRY_VOID(guarded_copy_file(root, candidate.path, staged));

  if (new_edition) {
    format::EditionAdded added{edition_id, edition_path, candidate.hash, std::nullopt, std::move(imported)};
    TRY_VOID(append<format::EventKind::EditionAdded>(library, book_id, std::move(added)));
  } else {
    format::EditionUpdated updated{edition_id, edition_path, candidate.hash, std::nullopt, std::move(imported)};
    TRY_VOID(append<format::EventKind::EditionUpdated>(library, book_id, std::move(updated)));
  }
  if (!folder_source) {
    // The copy's bytes were flushed under the staging name; its new name
    // lasts once its folder is flushed.
    TRY_VOID(guarded_rename(root, staged, destination));
    if (std::optional<std::string> folder = path_parent(destination)) fsync_folder(*folder);
  }

  if (new_book) {
    TRY_VOID(append<format::EventKind::BookUpdated>(library, book_id, format::BookUpdated{edition_id}));
    if (follow_ups.empty())
      TRY_VOID(append<format::EventKind::StatusUpdated>(library, book_id,
                                                        format::StatusUpdated{format::ReadingStatus::Unread}));
    for (format::Event &event : follow_ups) TRY_VOID(append_event_for_book(library, book_id, std::move(event)));
  }

  std::string slashed = book_folder;
  std::ranges::replace(slashed, '\\', '/');
  const BookId stored = resolve_book_id(library.state, book_id);
  IndexedBook &entry = index_entry_for_book(index_book_entry(library.index.books, stored), slashed);
  IndexedEdition indexed = std::move(*candidate.metadata);
  indexed.file = edition_path;
  const IndexedEdition &kept = entry.editions.insert_or_assign(edition_id, std::move(indexed)).first->second;
  if (lookups) lookups->note_edition(stored, edition_id, candidate.hash, kept);
  library.had_files.insert(edition_id);
  write_library_index_throttled(library);

  if (file_kind == EditionKind::Ebook) {
    TRY_VOID(request_import_transforms(library, stored, edition_id));
    record_missing_transforms(library, stored, edition_id);
  }
  // An import of many files finds its books' covers once, after the last.
  if (!lookups) find_edition_covers(library, stored);
  return AddedEdition{false, stored, edition_id};
}

std::expected<AddedEdition, FormatError> attach_file_to_edition(LibraryModel &library, ImportCandidate &&candidate,
                                                                const ImportTarget &target) {
  return add_file_as_edition(library, std::move(candidate), target, {}, {});
}

std::expected<void, FormatError> change_edition_kind(LibraryModel &library, BookId book_id, EditionId edition_id,
                                                     EditionKind kind) {
  if (!library.writable) return std::unexpected(FormatError::newer_format(library.settings.version));
  book_id = resolve_book_id(library.state, book_id);
  const Book *book = TRY(book_by_id(static_cast<const LibraryModel &>(library), book_id));
  auto edition = book->editions.find(edition_id);
  if (edition == book->editions.end()) return std::unexpected(edition_not_found_error(edition_id));
  if (edition->second.file)
    return std::unexpected(FormatError::invalid("edition to change the kind of", "one with a file"));
  if (edition->second.kind == kind) return {};
  const std::string book_folder = join_path(library.root, book->folder);

  auto planned_folder = [&]() -> std::optional<std::string> {
    std::map<EditionId, std::string> plan = planned_edition_folder_names(library, book_id);
    auto found = plan.find(edition_id);
    if (found == plan.end()) return std::nullopt;
    return found->second;
  };
  const std::optional<std::string> old_name = planned_folder();
  format::EditionUpdated updated{edition_id, std::nullopt, std::nullopt, kind, {}};
  TRY_VOID(append<format::EventKind::EditionUpdated>(library, book_id, std::move(updated)));
  const std::optional<std::string> new_name = planned_folder();
  if (!new_name || new_name == old_name) return {};

  const LibraryRoot root{library.root};
  const std::string target = join_path(book_folder, *new_name);
  if (!old_name || !is_folder(join_path(book_folder, *old_name))) return create_library_dir(root, target);
  // Never over something that is already at the new name: a folder there
  // (another device's, or one that appeared meanwhile) is kept as it is.
  FsResult moved = guarded_rename_no_replace(root, join_path(book_folder, *old_name), target);
  if (moved) return {};
  const FormatError::Io *io = moved.error().get<FormatError::Io>();
  if (io != nullptr && (io->source.os_error == EEXIST || io->source.os_error == ENOTEMPTY))
    return create_library_dir(root, target);
  return moved;
}

std::expected<EditionAt, FormatError> add_new_book(LibraryModel &library, bool into_existing, BookId book_id,
                                                   EditionKind kind, const format::MetadataChanges &patch) {
  if (!library.writable) return std::unexpected(FormatError::newer_format(library.settings.version));
  format::Metadata metadata;
  apply_metadata_patch(metadata, patch);
  if (format::trim_white_space(metadata.title).empty()) return std::unexpected(FormatError::invalid("title", ""));

  if (into_existing) {
    book_id = resolve_book_id(library.state, book_id);
    TRY(book_by_id(static_cast<const LibraryModel &>(library), book_id));
  } else {
    book_id = TRY(create_new_book(library, metadata));
  }
  const EditionId edition_id = format::new_id<EditionId>();
  format::EditionAdded added{edition_id, std::nullopt, std::nullopt, kind, {}};
  TRY_VOID(record_book_event(library, resolve_book_id(library.state, book_id),
                             format::make_event<format::EventKind::EditionAdded>(std::move(added))));
  TRY_VOID(record_book_event(library, resolve_book_id(library.state, book_id),
                             format::make_event<format::EventKind::MetadataUpdated>(
                                 format::MetadataUpdated{edition_id, patch})));
  if (!into_existing) {
    TRY_VOID(append<format::EventKind::BookUpdated>(library, book_id, format::BookUpdated{edition_id}));
    TRY_VOID(append<format::EventKind::StatusUpdated>(library, book_id,
                                                      format::StatusUpdated{format::ReadingStatus::Unread}));
  }

  std::map<EditionId, std::string> plan = planned_edition_folder_names(library, book_id);
  if (auto planned = plan.find(edition_id); planned != plan.end()) {
    const Book *book = TRY(book_by_id(static_cast<const LibraryModel &>(library), book_id));
    const LibraryRoot root{library.root};
    TRY_VOID(create_library_dir(root, join_path(join_path(library.root, book->folder), planned->second)));
  }
  write_library_index_throttled(library);
  return EditionAt{resolve_book_id(library.state, book_id), edition_id};
}

}  // namespace quelp::core
