// The package document of an EPUB 2 book made an EPUB 3 one: version 3.0,
// the OPF-namespace attributes and the system's own named metas turned into
// EPUB 3 elements and refinements, a modified time, and the manifest items'
// new properties, media types and navigation item. Every event not named
// here is copied as read.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/epub/opf.h"
#include "core/epub/xml_writer.h"
#include "format/format_error.h"

namespace quelp::format {
struct XmlEvent;
}

namespace quelp::core {

struct MetadataUpgrade {
  // Elements written in place of the metadata element at that index; an
  // empty list removes it. Elements without an entry stay as they are.
  std::map<std::size_t, std::vector<NewElement>> replacements;
  std::vector<NewElement> appended;  // before the end tag of the metadata
};

struct PackageUpgrade {
  std::string modified;  // the dcterms:modified value
  std::string nav_id;
  std::string nav_href;  // relative to the package document's folder
  std::map<std::string, std::vector<std::string>> properties;  // by item id, to add in order
  std::map<std::string, std::string> media_types;              // by item id
};

// Never fails.
MetadataUpgrade upgrade_package_metadata(const OpfPackage& package, std::string_view modified);

std::expected<std::string, format::FormatError> write_upgraded_package(const OpfPackage& package,
                                                                       const PackageUpgrade& upgrade);

// The element's EPUB 3 form: `id` first (the given one, else its own), then
// its other attributes but the OPF-namespace ones, in byte order of their
// names; its text, also when empty.
NewElement convert_element(std::string_view qualified_name, const OpfElement& element,
                           const std::optional<std::string>& id);

// The first of "{prefix}-1", "{prefix}-2", … not in `ids`, which then holds it.
std::string new_unique_id(std::set<std::string>& ids, std::string_view prefix);

// The tag anew: `override`'s attribute set to its value (appended when the
// tag has none), `properties` added to the words of its `properties`
// attribute (or appended as one), every other attribute copied raw in double
// quotes, single spaces between them, the tag's kind kept.
std::expected<std::string, format::FormatError> rewrite_start_tag(
    const format::XmlEvent& tag, const std::optional<std::pair<std::string, std::string>>& override,
    const std::optional<std::vector<std::string>>& properties);

}  // namespace quelp::core
