// Names of book folders ("{author}/{title}"), edition folders ("Ebook",
// "Audiobook (en, 2019)") and edition files ("Title - Author (1965).epub").
// Every name made here is one path component of at most 100 bytes of UTF-8,
// cut only at character boundaries. Names are compared in NFC, byte for byte,
// with letter case kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/id.h"
#include "format/records.h"
#include "format/values.h"

namespace quelp::format {
struct Metadata;
}

namespace quelp::core {

inline constexpr std::size_t name_limit_bytes = 100;

// What naming reads of an edition's metadata.
struct NamingMetadata {
  std::string_view title = {};
  std::span<const format::Creator> creators = {};
  std::optional<std::string_view> language = {};
  std::optional<std::string_view> publisher = {};
  std::optional<std::string_view> published = {};
};

// What an edition gives its folder's name: a label and three optional
// qualifiers in a fixed order (ebook and print: language, year, publisher;
// audiobook: language, narrator, year).
struct EditionNameParts {
  std::string label;
  std::array<std::optional<std::string>, 3> qualifiers;
  friend bool operator==(const EditionNameParts&, const EditionNameParts&) = default;
};

EditionNameParts ebook_name_parts(const NamingMetadata& metadata);
EditionNameParts audiobook_name_parts(const NamingMetadata& metadata);

// Any text made safe as one file or folder name: NFC; '"' becomes "'";
// '*', '<', '>', '?' and control characters are dropped; '/', '\' and '|'
// become '-'; ':' becomes " -"; white space collapsed; at most 100 bytes; no
// leading or trailing '.' or ' '; a reserved device name gets a "_" after its
// stem ("con" gives "con_"). May be empty.
std::string sanitize_file_name(std::string_view text);

// The stem, shortened to leave room for the suffix within 100 bytes and
// without trailing '.' or ' ', followed by the suffix.
std::string truncate_name_to_fit(std::string_view stem, std::string_view suffix);

// The first author, else the first editor, else the first creator without a
// role, made safe as a name; "Unknown Author" when that leaves nothing.
std::string primary_author_name(const NamingMetadata& metadata);

// "{author}/{title}" for a book with this metadata. When the library folder
// already holds a folder for the author (equal in NFC), its spelling is used.
std::string compose_book_folder_path(const std::string& library_root, const NamingMetadata& metadata);

// The library folder's subfolders (not links to folders) by their names in
// NFC, each to the first of that name in the folder's listing: what
// compose_book_folder_path looks for, listed once for many books.
using AuthorFolders = std::map<std::string, std::string>;
AuthorFolders list_author_folders(const std::string& library_root);

// compose_book_folder_path with the author's folder looked up in a listing.
std::string compose_book_folder_path(const AuthorFolders& folders, const NamingMetadata& metadata);

// "{title} - {author}", then " ({qualifier})" when given, then ".{extension}",
// within 100 bytes. The qualifier is used as given, so callers pass it made
// safe.
std::string compose_edition_file_name(const NamingMetadata& metadata, std::optional<std::string_view> qualifier,
                                      std::string_view extension);

// The key under which a file or folder name clashes with another in one
// folder: the name's bytes as UTF-8 (invalid sequences as U+FFFD) in NFC,
// letter case kept.
std::string file_name_clash_key(std::string_view name);

// The NFC names of a folder's entries (invalid UTF-8 shown as U+FFFD); empty
// when the folder cannot be listed.
std::vector<std::string> list_sibling_names(const std::string& folder);

// The title folder for a new book: the composed one, else the title with the
// year of `published` (when it starts with four digits), else the title with
// " (2)", " (3)"… — the first whose NFC form is not among the siblings (the
// NFC names in the author folder).
std::string free_book_title_folder_name(std::string_view title_folder, std::optional<std::string_view> published,
                                        std::span<const std::string> siblings);

// The folder for a new edition: the planned name, else the planned name with
// " (2)", " (3)"… — the first whose NFC form is not among the siblings.
std::string free_edition_folder_name(std::string_view planned, std::span<const std::string> siblings);

// One edition of a book as the folder planning sees it.
struct EditionForNaming {
  format::EditionId id;
  std::int64_t added_at = 0;          // when its edition.added event was made
  std::optional<std::string> file;    // relative to the book folder; a trailing '/' for a folder of audio files
  format::EditionKind kind = format::EditionKind::Ebook;  // the stored kind, used when it has no file
  std::optional<NamingMetadata> metadata;  // none when its metadata cannot be read
};

// An edition about to be added.
struct NewEditionForNaming {
  format::EditionId id;
  format::EditionKind kind;
  NamingMetadata metadata;
};

// The folder name of every edition of a book that can have one, ordered by
// when editions were added: editions of one label are told apart by the first
// qualifiers that split them ("Ebook (en)", "Ebook (fr)"), and by number
// ("Ebook (1)", "Ebook (2)") when no qualifier does. A new edition comes after
// the existing ones; with the id of an existing edition it takes its place.
std::map<format::EditionId, std::string> plan_book_file_names(std::span<const EditionForNaming> editions,
                                                              const NewEditionForNaming* extra);

// The folder that holds an edition inside its book folder: the first part of
// its file's path, or its planned name when it has no file. None when the
// edition is not among them or has no planned name.
std::optional<std::string> edition_folder_name(std::span<const EditionForNaming> editions, format::EditionId edition);

// What naming reads of an edition's metadata; it points into `metadata`.
NamingMetadata naming_metadata_of(const format::Metadata& metadata);

// The label and qualifiers that name an edition's folder, from its effective
// metadata: "Ebook" with language, year, publisher; "Audiobook" with
// language, first narrator, year.
EditionNameParts ebook_name_parts(const format::Metadata& metadata);
EditionNameParts audiobook_name_parts(const format::Metadata& metadata);

}  // namespace quelp::core
