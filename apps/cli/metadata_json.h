// An edition's metadata as JSON: the object that `edit` and `lookup` print
// (a generic value, its keys in byte order at every depth), the reading of
// `edit`'s JSON input into metadata changes, the edition kind and the
// library's genre settings as JSON values, the creators `edit` makes from
// names given on the command line, and the title shown for an edition.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/creators.h"
#include "format/json.h"
#include "format/metadata.h"
#include "format/records.h"
#include "format/values.h"

namespace quelp::core {
struct Genres;
}

namespace quelp::cli {

// The metadata object: `title` always; the optional texts when present (an
// empty text too); creators, series, genres, places and identifiers when
// not empty.
format::JsonValue metadata_json_value(const format::Metadata& metadata);

// Reads `edit`'s input, UTF-8 text: an object of the thirteen change keys
// (unknown keys skipped with their values, null the same as absent, a key
// given twice refused) or an array of their values in key order, then only
// white space. Nothing of a refused input is used; the error is the JSON
// reader's message and the place where reading stopped.
std::expected<format::MetadataChanges, format::JsonError> deserialize_metadata_input(std::string_view text);

// "ebook", "audiobook" or "print". Only for those three kinds.
format::JsonValue edition_kind_json_value(format::EditionKind kind);

// {exclude, limit, rename}: `limit` always, the others when not empty.
format::JsonValue genre_settings_json(const core::Genres& genres);

// Moved to the core, where importers use it too.
using core::creators_from_names;

// The metadata's title when the edition has metadata, else the fallback.
std::string metadata_title_or(const std::optional<format::Metadata>& metadata, std::string_view fallback);

}  // namespace quelp::cli
