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

#include "format/format_error.h"
#include "format/id.h"

namespace quelp::core {

struct Edition;
struct LibraryModel;

struct CoverImage {
  std::string bytes;       // the whole image file
  std::string media_type;  // "image/jpeg", ...
};

// Extension of a cached cover: png, gif, webp and svg by their media types,
// jpg for anything else.
std::string_view cover_extension_for_media_type(std::string_view media_type);

// Media type of a cover file by its extension (compared exactly): webp, png,
// gif and svg; image/jpeg for anything else.
std::string_view cover_media_type_for_extension(std::string_view extension);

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

}  // namespace quelp::core
