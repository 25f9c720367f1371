// Covers: the readers that find a cover's bytes (a book's stored covers, an
// audiobook's tags or folder) and the covers step, which keeps the library's
// cover cache `.quelp/cache/covers/` in line with the editions. Covers are
// never scaled: these readers copy image bytes unchanged.
//
// Stored covers live in `<book folder>/.quelp/covers/{SHA-256}.{extension}`
// and are named by an edition's pending `cover` change; cached covers are
// `{edition id}.{extension}`, one per edition that has a cover.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cover_image.h"
#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

struct Edition;
struct LibraryModel;

// The stored cover that the edition's pending changes name, from
// `<book folder>/.quelp/covers`. Never fails: a cover that is missing,
// unreadable or unlisted gives none.
std::optional<CoverImage> read_stored_cover(const std::string &book_folder, const Edition &edition);

// The same for a cover hash.
std::optional<CoverImage> read_stored_cover_named(const std::string &book_folder, std::string_view hash);

// An audiobook's cover: for a folder, the first track's picture, else an
// image file named cover.jpg, cover.jpeg, cover.png, folder.jpg or
// folder.png (any ASCII case; the first by path order); for a file, the front
// cover of its primary tag, else its first picture. Errors are the audiobook
// reader's.
std::expected<std::optional<CoverImage>, format::FormatError> read_audio_cover(const std::string &path);
std::expected<std::optional<CoverImage>, format::FormatError> read_audio_cover_traced(const std::string &path);

// The image file of an audiobook folder that stands for its cover, by the
// names above; none when the folder holds none or cannot be listed.
std::optional<CoverImage> read_folder_cover_image(const std::string &folder);

// The covers step, for one book (nothing when the library has no such book)
// or for every book. An edition's cover comes from the stored cover its
// pending changes name, else from its own file; the source key (that cover
// hash, else the file's hash) is remembered per edition in this process, so
// an edition whose key has not changed is passed over without touching a
// file. A handled edition's previous cached file is replaced, or removed
// when the new source has no cover; a stored cover equal by hash to the
// cached file is not rewritten. A library that may not be written keeps the
// keys and writes nothing. Never fails: file problems become library issues.
void find_edition_covers(LibraryModel &library, std::optional<format::BookId> book);

// The same for several books at once, their cache files put in place
// together.
void find_edition_covers(LibraryModel &library, const std::vector<format::BookId> &books);

// Stores new cover bytes (a whole image file) as the edition's cover: in the
// format of its current cover (PNG when that is a PNG, else JPEG), the bytes
// kept when they are in it already and converted otherwise, named by their
// SHA-256 in `<book folder>/.quelp/covers`; then records the hash as the
// edition's pending `cover` and runs the covers step for every book.
std::expected<void, format::FormatError> set_edition_cover(LibraryModel &library, format::BookId book,
                                                           format::EditionId edition, std::string_view bytes);

// Records the edition as its book's primary edition, then runs the covers
// step for every book.
std::expected<void, format::FormatError> set_primary_edition(LibraryModel &library, format::BookId book,
                                                             format::EditionId edition);

}  // namespace quelp::core
