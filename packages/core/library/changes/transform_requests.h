// Transform requests: a transform changes how an edition's file is made while
// keeping its text. Like a metadata change it is logged first
// (transform.requested) and run later by the write-back, so every device's
// copy of the file changes alike. A request is recorded only when it would
// do something: an EPUB 2 without DRM, with the same transform neither
// pending nor applied.
#pragma once

#include <expected>
#include <map>
#include <string_view>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

// The one transform this program knows; names compare byte for byte.
inline constexpr std::string_view epub3_transform_name = "epub3";

// Whether the edition has the transform pending or already applied to its
// current file. False when the library lacks the book or the edition.
bool transform_already_requested(const std::map<BookId, Book> &books, BookId book, EditionId edition,
                                 std::string_view name);

// Whether request_transform would record a request; changes nothing. Reads
// the library index for the edition's file, package version and DRM. An
// unknown name is "invalid transform: {name}"; an edition the index does not
// list for the book (after merges) is "invalid edition: {id}".
std::expected<bool, format::FormatError> check_transform_request(const LibraryModel &library, BookId book,
                                                                 EditionId edition, std::string_view name);

// Records transform.requested for the book the identifier stands for after
// merges when the check answers true; gives whether it did.
std::expected<bool, format::FormatError> request_transform(LibraryModel &library, BookId book, EditionId edition,
                                                           std::string_view name);

}  // namespace quelp::core
