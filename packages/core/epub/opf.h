// The package document: read once into a loose model (metadata children as
// generic elements, manifest items and the spine as attribute maps, guide
// references, the namespace prefixes needed to write it back), and the
// mapping of its metadata to an edition's Metadata.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/format_error.h"

namespace quelp::format {
struct XmlEvent;
struct Metadata;
struct Location;
}  // namespace quelp::format

namespace quelp::core {

using OpfAttributes = std::map<std::string, std::string>;

struct OpfElement {
  std::string name;  // local name
  std::string text;  // unescaped and trimmed; empty for an empty-element tag
  std::optional<std::string> prefix;
  OpfAttributes attributes;  // by qualified name as written, values unescaped
};

struct GuideReference {
  std::string type;
  std::string href;
  std::string title;
};

struct OpfPackage {
  std::string text;  // the whole document, as decoded
  std::vector<OpfElement> metadata;
  std::vector<OpfAttributes> manifest;  // one map per item outside metadata
  std::vector<GuideReference> guide;
  std::string version = "3.0";
  std::string dc_prefix = "dc";
  std::vector<std::string> opf_prefixes;  // first always "opf"
  std::optional<std::string> unique_identifier;
  OpfAttributes spine;
};

struct ManifestItem {
  std::string id;
  std::string href;  // as written
  std::string media_type;
  std::vector<std::string> properties;
};

std::expected<OpfPackage, format::FormatError> read_opf_package(std::string text);

// The manifest items in order, from `cursor` on: each map with both `id` and
// `href` gives one, the others are passed over.
std::optional<ManifestItem> next_manifest_item(const OpfPackage& package, std::size_t& cursor);
std::vector<ManifestItem> manifest_items(const OpfPackage& package);

// (prefix, local name), split at the first ':'.
std::pair<std::optional<std::string_view>, std::string_view> split_qualified_name(std::string_view name);

// The attributes of a start tag; a malformed list, a repeated name or an
// undefined entity is an error of kind "OPF".
std::expected<OpfAttributes, format::FormatError> collect_attributes(const format::XmlEvent& tag);

// ---- Package metadata to edition metadata ----


const OpfElement* main_title_element(const OpfPackage& package);
const OpfElement* title_element_by_type(const OpfPackage& package, std::string_view type);
// The text of the first meta refining "#id" with exactly this property.
std::optional<std::string> refinement_value(const std::vector<OpfElement>& elements,
                                            const std::optional<std::string>& id, std::string_view property);
// The element's attribute prefix:name for the first OPF prefix that has it.
std::optional<std::string> opf_attribute(const std::vector<std::string>& opf_prefixes, const OpfElement& element,
                                         std::string_view name);
bool is_meta_with_property(const OpfElement& element, std::string_view property);
bool is_meta_with_name(const OpfElement& element, std::string_view name);
// The scheme (before normalisation) and value of a Dublin Core identifier.
std::optional<std::pair<std::string, std::string>> opf_identifier(const OpfPackage& package,
                                                                  const OpfElement& identifier);
std::optional<std::pair<std::string, std::string>> identifier_from_text(const std::optional<std::string>& scheme,
                                                                        std::string_view text);
std::vector<format::Location> opf_locations(const OpfPackage& package);
// Whether a coverage text names a time (digits with date punctuation, a
// decade such as "1920s", centuries) rather than a place.
bool is_time_expression(std::string_view coverage);

format::Metadata edition_metadata_from_opf(const OpfPackage& package);

// A fixed-layout book: a meta with property "rendition:layout" whose text is
// exactly "pre-paginated".
bool is_fixed_layout(const OpfPackage& package);

}  // namespace quelp::core
