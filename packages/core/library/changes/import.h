// Bringing files into a library. A file (an EPUB, an audio file, or a folder
// of MP3 tracks) offered for import becomes a candidate: it is hashed once,
// looked for among the editions the library has (by their file's hash, or
// the hash it had before the library rewrote it), read once for its
// metadata, and matched against the library's books. Adding it copies it
// under a staging name into the folder the book's naming plans, records the
// edition, renames the copy into place, and brings the index and covers up
// to date. A book can also be added without a file, and an edition without a
// file can change its kind.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/library/changes/book_matching.h"
#include "core/library/disk/fs.h"
#include "core/library/model/model.h"
#include "core/naming.h"
#include "format/event.h"
#include "format/format_error.h"
#include "format/metadata.h"

namespace quelp::core {

// One file or audiobook folder offered for import. It always has its hash;
// its index record is read at most once, when first asked for.
struct ImportCandidate {
  std::string path;  // as the caller gave it
  std::string hash;  // lower-case hex SHA-256 (of the track list for a folder)
  std::optional<IndexedEdition> metadata;
};

// An edition the library has.
struct EditionAt {
  BookId book;
  EditionId edition;
  friend bool operator==(const EditionAt &, const EditionAt &) = default;
};

// The file's content hash as the index takes it; an error names the path.
std::expected<ImportCandidate, format::FormatError> hash_import_file(const std::string &path);

// The first edition (books, then editions, in identifier order) whose file
// has this hash, or had it before a metadata write changed the file.
std::optional<EditionAt> find_edition_by_hash(const LibraryModel &library, std::string_view hash);

// What an import of many files looks up for each of them, gathered from the
// library once: its editions by their files' hashes (and the hashes those
// files had before a metadata write), its books by their match keys and
// identifiers, and the library folder's author folders. add_file_as_edition
// brings them up to date with each book, edition and folder it adds, so
// they give what a search of the whole library would for as long as
// nothing else changes the library's books, editions or top folder.
class ImportLookups {
 public:
  explicit ImportLookups(const LibraryModel &library);

  // What find_edition_by_hash gives: the editions that had the hash when
  // gathered or were added with it since, taken only where the library
  // still shows them with it.
  std::optional<EditionAt> edition_with_hash(const LibraryModel &library, std::string_view hash) const;
  // What find_matching_book gives. The books are keyed at the first search,
  // so an import that matches nothing never keys them.
  std::vector<BookId> matching_books(const LibraryModel &library, const format::Metadata &metadata);
  const AuthorFolders &author_folders() const { return authors_; }

  // An edition added with a file of this hash, its record as indexed.
  void note_edition(BookId book, EditionId edition, const std::string &hash, const IndexedEdition &indexed);
  // A book folder made as "{author}/{title}".
  void note_book_folder(std::string_view folder);

 private:
  std::map<std::string, std::vector<EditionAt>, std::less<>> by_hash_;
  std::optional<BookMatchIndex> books_;
  AuthorFolders authors_;
};

// The candidate's index record, read from the file on the first call only;
// after a failed read a later call reads again.
std::expected<const IndexedEdition *, format::FormatError> read_import_metadata(ImportCandidate &candidate);

// The books the candidate looks like another edition of; empty when the
// library has the file already (the caller tells that case by its own
// hash test). Fails only when the file's metadata cannot be read.
std::expected<std::vector<BookId>, format::FormatError> find_import_target(const LibraryModel &library,
                                                                           ImportCandidate &candidate,
                                                                           MatchKeyCache *cache = nullptr);

// The same through the lookups of an import of many files.
std::expected<std::vector<BookId>, format::FormatError> find_import_target(const LibraryModel &library,
                                                                           ImportCandidate &candidate,
                                                                           ImportLookups &lookups);

// A record with the title and, when given, one author (role "aut").
format::Metadata metadata_from_title_author(std::string_view title, std::optional<std::string_view> author);

// Each value an edition carries under the scheme in its `imported` record
// (or, with `consult_effective_record`, failing that in its effective
// metadata's identifiers), to its book; a later book wins a shared value.
// The values its earlier records held under the scheme are there too, to
// its book, unless an edition holds them now.
std::map<std::string, BookId> editions_by_identifier_scheme(const LibraryModel &library, std::string_view scheme,
                                                            bool consult_effective_record);

// ----------------------------------------------------------------- adding

struct NewBookTarget {};
struct ExistingBookTarget {
  BookId book;
};
struct ExistingEditionTarget {
  BookId book;
  EditionId edition;
};
using ImportTarget = std::variant<NewBookTarget, ExistingBookTarget, ExistingEditionTarget>;

struct AddedEdition {
  bool existed = false;  // the library had the file already; the ids are that edition's
  BookId book;
  EditionId edition;
};

// "Ebook", "Audiobook", "Print", "Other".
std::string_view edition_kind_name(EditionKind kind);

// "invalid edition: {id}".
format::FormatError edition_not_found_error(EditionId edition);

// One entry, or nothing.
format::TextMap imported_map_of(std::optional<std::pair<std::string, std::string>> source);

// ".{file name}.{device}.quelp-import" beside the destination.
std::string import_temp_path(std::string_view destination, const DeviceId &device);

// Copies the folder's MP3 tracks and its cover images (cover.* and folder.*
// as JPEG or PNG, any case) into the destination, made with its parents;
// sub-folders and other files stay behind.
FsResult copy_audiobook_folder(const LibraryRoot &library, const std::string &source,
                               const std::string &destination);

// Makes a new book's folder ("{author}/{title}", the title told apart from
// a taken name by its year, else by a number) and records its book.imported.
// With lookups, the author's folder is looked for in theirs, and the folder
// made is noted there.
std::expected<BookId, format::FormatError> create_new_book(LibraryModel &library, const format::Metadata &metadata,
                                                           ImportLookups *lookups = nullptr);

// The edition's path within its book's folder for a file of this name
// ("/" ending a folder's): the folder the book's naming plans for it, told
// apart from a taken name by a number, then the file's name as the naming
// composes it ("{folder}/" for a folder of tracks).
std::expected<std::string, format::FormatError> plan_new_edition_path(const LibraryModel &library, BookId book,
                                                                      EditionId edition,
                                                                      const format::Metadata &metadata,
                                                                      std::string_view file_name);

// The transforms the library's settings ask for on imported files: epub3
// when it applies, any other name recorded as it is.
std::expected<void, format::FormatError> request_import_transforms(LibraryModel &library, BookId book,
                                                                   EditionId edition);

// Adds the candidate's file as a new book, a new edition of a book, or the
// file of an edition. A file the library has already changes nothing and
// comes back with `existed`. For a new book the follow-up events are
// recorded after its edition (status unread when there are none); for the
// other targets they are dropped. With lookups, the library's editions and
// author folders are looked for in them, what is added is noted there, and
// the edition's covers are left for the caller to find (find_edition_covers)
// with those of the other books it adds, once after the last.
std::expected<AddedEdition, format::FormatError> add_file_as_edition(LibraryModel &library,
                                                                     ImportCandidate &&candidate,
                                                                     const ImportTarget &target,
                                                                     std::vector<format::Event> follow_ups,
                                                                     format::TextMap imported,
                                                                     ImportLookups *lookups = nullptr);

// add_file_as_edition with no follow-up events and no source record.
std::expected<AddedEdition, format::FormatError> attach_file_to_edition(LibraryModel &library,
                                                                        ImportCandidate &&candidate,
                                                                        const ImportTarget &target);

// Makes an edition without a file another kind, and brings its folder's
// name in line with the new kind.
std::expected<void, format::FormatError> change_edition_kind(LibraryModel &library, BookId book, EditionId edition,
                                                             EditionKind kind);

// Adds an edition without a file: the first of a new book (`into_existing`
// false) or a further one of `book`. The patch must give a title.
std::expected<EditionAt, format::FormatError> add_new_book(LibraryModel &library, bool into_existing, BookId book,
                                                           EditionKind kind, const format::MetadataChanges &patch);

}  // namespace quelp::core
