// An edition's metadata as its file carries it and the library index keeps
// it: twelve fields, in the order of the index's JSON form. The cover is
// not one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/records.h"

namespace quelp::format {

struct Metadata {
  std::string title;  // empty when the file gives none
  std::optional<std::string> title_file_as;
  std::optional<std::string> subtitle;
  std::vector<Creator> creators;
  std::vector<Series> series;
  TextMap identifiers;  // scheme to value, schemes in byte order
  std::optional<std::string> language;
  std::optional<std::string> publisher;
  std::optional<std::string> published;  // the date as the file writes it
  std::optional<std::string> description;
  std::vector<std::string> genres;
  std::vector<Location> locations;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// A place from a name and an optional Wikidata identifier: the name is
// trimmed of white space and an empty one gives none; the identifier is
// trimmed and kept only when it is "Q" followed by one or more ASCII digits.
std::optional<Location> make_location(std::string_view name, std::optional<std::string_view> wikidata);

// Whether a text is "Q" followed by one or more ASCII digits.
bool is_wikidata_item(std::string_view text);

// A series position written as a decimal number, the whole text: an
// optional sign, digits with an optional fraction and exponent, or the words
// for infinity and not-a-number; no blanks, no hexadecimal.
std::optional<double> parse_series_position(std::string_view text);

}  // namespace quelp::format
