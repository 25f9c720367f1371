#include "core/epub/opf.h"

#include <algorithm>
#include <unordered_map>

#include "core/epub/mod.h"
#include "core/isbn.h"
#include "format/identifier_scheme.h"
#include "format/metadata.h"
#include "format/text_helpers.h"
#include "format/unicode.h"
#include "format/xml.h"

namespace quelp::core {

using format::FormatError;
using format::Location;
using format::Metadata;
using format::XmlEvent;
using format::XmlEventKind;

namespace {

using format::equals_ignoring_ascii_case;

constexpr std::string_view kOpfNamespace = "http://www.idpf.org/2007/opf";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view drop_urn_prefix(std::string_view text) {
  if (text.size() >= 4 && equals_ignoring_ascii_case(text.substr(0, 4), "urn:")) return text.substr(4);
  return text;
}

const std::string* attribute(const OpfElement& element, std::string_view name) {
  auto it = element.attributes.find(std::string(name));
  return it == element.attributes.end() ? nullptr : &it->second;
}

bool is_meta(const OpfElement& element) { return element.name == "meta"; }

// The refining metas by (target id, property); the first in document order
// wins, as every refinement lookup asks.
class Refinements {
 public:
  explicit Refinements(const std::vector<OpfElement>& elements) {
    for (const OpfElement& e : elements) {
      if (!is_meta(e)) continue;
      const std::string* refines = attribute(e, "refines");
      const std::string* property = attribute(e, "property");
      if (refines == nullptr || property == nullptr) continue;
      by_key_.try_emplace(*refines + '\0' + *property, &e);
    }
  }
  const OpfElement* find(const OpfElement& target, std::string_view property) const {
    const std::string* id = attribute(target, "id");
    if (id == nullptr) return nullptr;
    std::string key = "#" + *id;
    key += '\0';
    key.append(property);
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
  }
  std::optional<std::string> text(const OpfElement& target, std::string_view property) const {
    if (const OpfElement* e = find(target, property)) return e->text;
    return std::nullopt;
  }

 private:
  std::unordered_map<std::string, const OpfElement*> by_key_;
};

struct Context {
  const OpfPackage& package;
  Refinements refinements;

  bool is_dc(const OpfElement& e, std::string_view name) const {
    return e.name == name && e.prefix && *e.prefix == package.dc_prefix;
  }
  std::optional<std::string> opf_attr(const OpfElement& e, std::string_view name) const {
    return opf_attribute(package.opf_prefixes, e, name);
  }
};

const OpfElement* main_title(const Context& cx) {
  const OpfElement* untyped = nullptr;
  const OpfElement* any = nullptr;
  for (const OpfElement& e : cx.package.metadata) {
    if (!cx.is_dc(e, "title") || e.text.empty()) continue;
    auto type = cx.refinements.text(e, "title-type");
    if (type && *type == "main") return &e;
    if (!type && untyped == nullptr) untyped = &e;
    if (any == nullptr) any = &e;
  }
  return untyped != nullptr ? untyped : any;
}

const OpfElement* title_by_type(const Context& cx, std::string_view type) {
  for (const OpfElement& e : cx.package.metadata) {
    if (!cx.is_dc(e, "title") || e.text.empty()) continue;
    auto t = cx.refinements.text(e, "title-type");
    if (t && *t == type) return &e;
  }
  return nullptr;
}

const OpfElement* first_meta_named(const OpfPackage& package, std::string_view name) {
  for (const OpfElement& e : package.metadata)
    if (is_meta_with_name(e, name)) return &e;
  return nullptr;
}

std::optional<std::pair<std::string, std::string>> identifier_of(const Context& cx, const OpfElement& e) {
  std::optional<std::string> scheme;
  if (auto opf_scheme = cx.opf_attr(e, "scheme")) {
    scheme = format::to_lowercase(*opf_scheme);
  } else if (const OpfElement* type = cx.refinements.find(e, "identifier-type")) {
    const std::string_view code = format::trim_white_space(type->text);
    const std::string* code_scheme = attribute(*type, "scheme");
    if (code_scheme != nullptr && *code_scheme == "onix:codelist5") {
      if (code == "02" || code == "15") scheme = "isbn";
      else if (code == "06") scheme = "doi";
    } else if (!code.empty()) {
      scheme = format::to_lowercase(code);
    }
  }
  return identifier_from_text(scheme, e.text);
}

}  // namespace

bool is_time_expression(std::string_view coverage) {
  const std::string text = format::to_lowercase(format::trim_white_space(coverage));
  bool digit = false;
  bool only_date_characters = true;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    else if (std::string_view("-/~?%x.: ").find(c) == std::string_view::npos) only_date_characters = false;
  }
  if (!digit) return false;
  if (only_date_characters) return true;
  if (text.size() == 5 && text[4] == 's') {
    bool decade = true;
    for (int i = 0; i < 4; ++i) decade = decade && text[i] >= '0' && text[i] <= '9';
    if (decade) return true;
  }
  return text.find("century") != std::string::npos || text.find("centuries") != std::string::npos;
}

namespace {

std::vector<Location> locations_of(const Context& cx) {
  std::vector<Location> out;
  for (const OpfElement& e : cx.package.metadata) {
    if (!is_meta_with_property(e, "dcterms:spatial")) continue;
    std::optional<std::string> id;
    if (auto ref = cx.refinements.text(e, "dcterms:identifier")) {
      const std::string_view trimmed = format::trim_white_space(*ref);
      if (trimmed.starts_with("wikidata:") && format::is_wikidata_item(trimmed.substr(9)))
        id = std::string(trimmed.substr(9));
    }
    if (auto location = format::make_location(e.text, id)) out.push_back(std::move(*location));
  }
  if (!out.empty()) return out;

  std::vector<std::string> names, ids;
  for (const OpfElement& e : cx.package.metadata) {
    const std::string* content = attribute(e, "content");
    const std::string text(content ? format::trim_white_space(*content) : std::string_view());
    if (is_meta_with_name(e, "quelp:spatial")) names.push_back(text);
    else if (is_meta_with_name(e, "quelp:spatial_id")) ids.push_back(text);
  }
  const bool paired = names.size() == ids.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::optional<std::string> id;
    if (paired && ids[i].starts_with("wikidata:") && format::is_wikidata_item(std::string_view(ids[i]).substr(9)))
      id = ids[i].substr(9);
    if (auto location = format::make_location(names[i], id)) out.push_back(std::move(*location));
  }
  if (!out.empty()) return out;

  for (const OpfElement& e : cx.package.metadata) {
    if (!cx.is_dc(e, "coverage") || is_time_expression(e.text)) continue;
    if (auto location = format::make_location(e.text, std::nullopt)) out.push_back(std::move(*location));
  }
  return out;
}

// The opf_prefixes scan over the raw text: every xmlns:P="…" whose value is
// the OPF namespace. Each search for '=' or a closing quote is remembered, so
// a text full of "xmlns:" stays linear.
std::vector<std::string> scan_opf_prefixes(std::string_view text) {
  std::vector<std::string> prefixes{"opf"};
  std::size_t equals = 0;
  bool equals_known = false;
  std::size_t value_for_equals = std::string_view::npos;
  std::optional<std::string_view> value;
  std::size_t at = text.find("xmlns:");
  while (at != std::string_view::npos) {
    const std::size_t name_start = at + 6;
    if (!equals_known || equals < name_start) {
      equals = text.find('=', name_start);
      equals_known = true;
    }
    if (equals == std::string_view::npos) break;
    if (value_for_equals != equals) {
      value_for_equals = equals;
      value.reset();
      std::string_view after = format::trim_start_white_space(text.substr(equals + 1));
      if (!after.empty() && (after[0] == '"' || after[0] == '\'')) {
        const std::size_t close = after.find(after[0], 1);
        value = after.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      }
    }
    if (value && *value == kOpfNamespace) {
      std::string prefix(format::trim_white_space(text.substr(name_start, equals - name_start)));
      if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
    }
    at = text.find("xmlns:", name_start);
  }
  return prefixes;
}

FormatError opf_error(const format::XmlError& error) { return epub_error("OPF", error.message); }

}  // namespace

std::pair<std::optional<std::string_view>, std::string_view> split_qualified_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {std::nullopt, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

std::expected<OpfAttributes, FormatError> collect_attributes(const XmlEvent& tag) {
  OpfAttributes out;
  format::XmlAttributes walk(tag);
  while (auto a = walk.next()) {
    if (!*a) return std::unexpected(opf_error(a->error()));
    auto value = format::xml_unescape((*a)->raw_value, (*a)->value_offset());
    if (!value) return std::unexpected(opf_error(value.error()));
    out.emplace(std::string((*a)->name), std::move(*value));
  }
  return out;
}

std::expected<OpfPackage, FormatError> read_opf_package(std::string text) {
  OpfPackage package;
  package.text = std::move(text);
  format::XmlReader reader(package.text);
  bool seen_metadata = false;
  bool inside = false;
  std::size_t depth = 0;
  OpfElement current;
  std::string buffer;

  auto package_attributes = [&](const XmlEvent& e) -> std::expected<void, FormatError> {
    auto attributes = collect_attributes(e);
    if (!attributes) return std::unexpected(std::move(attributes).error());
    if (auto it = attributes->find("version"); it != attributes->end()) package.version = it->second;
    if (auto it = attributes->find("unique-identifier"); it != attributes->end())
      package.unique_identifier = it->second;
    return {};
  };
  auto outside_element = [&](const XmlEvent& e, std::string_view local) -> std::expected<void, FormatError> {
    if (local != "item" && local != "spine" && local != "reference") return {};
    auto attributes = collect_attributes(e);
    if (!attributes) return std::unexpected(std::move(attributes).error());
    if (local == "item") {
      package.manifest.push_back(std::move(*attributes));
    } else if (local == "spine") {
      package.spine = std::move(*attributes);
    } else {
      auto type = attributes->find("type");
      auto href = attributes->find("href");
      if (type != attributes->end() && href != attributes->end()) {
        auto title = attributes->find("title");
        package.guide.push_back({type->second, href->second, title == attributes->end() ? "" : title->second});
      }
    }
    return {};
  };
  auto begin_element = [&](const XmlEvent& e) -> std::expected<OpfElement, FormatError> {
    auto attributes = collect_attributes(e);
    if (!attributes) return std::unexpected(std::move(attributes).error());
    auto [prefix, local] = split_qualified_name(e.name);
    OpfElement element;
    element.name = std::string(local);
    if (prefix) element.prefix = std::string(*prefix);
    element.attributes = std::move(*attributes);
    return element;
  };

  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(opf_error(event.error()));
    const XmlEvent& e = *event;
    if (e.kind == XmlEventKind::Eof) break;
    const std::string_view local = e.local_name();
    switch (e.kind) {
      case XmlEventKind::Start:
        if (local == "package") {
          if (auto ok = package_attributes(e); !ok) return std::unexpected(ok.error());
        } else if (local == "metadata") {
          inside = true;
          seen_metadata = true;
          depth = 0;
        } else if (inside && depth == 0) {
          auto element = begin_element(e);
          if (!element) return std::unexpected(std::move(element).error());
          current = std::move(*element);
          buffer.clear();
          depth = 1;
        } else if (inside) {
          ++depth;
        } else if (auto ok = outside_element(e, local); !ok) {
          return std::unexpected(ok.error());
        }
        break;
      case XmlEventKind::Empty:
        if (local == "package") {
          if (auto ok = package_attributes(e); !ok) return std::unexpected(ok.error());
        } else if (inside && depth == 0) {
          auto element = begin_element(e);
          if (!element) return std::unexpected(std::move(element).error());
          package.metadata.push_back(std::move(*element));
        } else if (!inside) {
          if (auto ok = outside_element(e, local); !ok) return std::unexpected(ok.error());
        }
        break;
      case XmlEventKind::Reference:
        // The only references in the collected text come from here, so an
        // undefined one is refused where it stands.
        if (inside && depth == 1 && !format::xml_reference_text(e.name))
          return std::unexpected(epub_error(
              "OPF", format::xml_unescape(e.raw, e.offset).error().message));
        [[fallthrough]];
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (inside && depth == 1) append_label_text(e, buffer);
        break;
      case XmlEventKind::End:
        if (inside && depth >= 2) {
          --depth;
        } else if (inside && depth == 1) {
          auto text = format::xml_unescape(buffer);
          if (!text) return std::unexpected(opf_error(text.error()));
          current.text = std::string(format::trim_white_space(*text));
          package.metadata.push_back(std::move(current));
          current = OpfElement();
          depth = 0;
        } else if (inside && local == "metadata") {
          inside = false;
        }
        break;
      default:
        break;
    }
  }
  if (!seen_metadata) return std::unexpected(epub_error("OPF", "no <metadata> element"));
  for (const OpfElement& e : package.metadata) {
    if (e.name == "identifier" || e.name == "title") {
      if (e.prefix) package.dc_prefix = *e.prefix;
      break;
    }
  }
  package.opf_prefixes = scan_opf_prefixes(package.text);
  return package;
}

std::optional<ManifestItem> next_manifest_item(const OpfPackage& package, std::size_t& cursor) {
  while (cursor < package.manifest.size()) {
    const OpfAttributes& map = package.manifest[cursor++];
    auto id = map.find("id");
    if (id == map.end()) continue;
    auto href = map.find("href");
    if (href == map.end()) continue;
    ManifestItem item;
    item.id = id->second;
    item.href = href->second;
    if (auto type = map.find("media-type"); type != map.end()) item.media_type = type->second;
    if (auto properties = map.find("properties"); properties != map.end())
      for (std::string_view word : format::split_white_space(properties->second)) item.properties.emplace_back(word);
    return item;
  }
  return std::nullopt;
}

std::vector<ManifestItem> manifest_items(const OpfPackage& package) {
  std::vector<ManifestItem> out;
  std::size_t cursor = 0;
  while (auto item = next_manifest_item(package, cursor)) out.push_back(std::move(*item));
  return out;
}

bool is_meta_with_property(const OpfElement& element, std::string_view property) {
  const std::string* p = attribute(element, "property");
  return is_meta(element) && p != nullptr && *p == property;
}

bool is_meta_with_name(const OpfElement& element, std::string_view name) {
  const std::string* n = attribute(element, "name");
  return is_meta(element) && n != nullptr && *n == name;
}

std::optional<std::string> refinement_value(const std::vector<OpfElement>& elements,
                                            const std::optional<std::string>& id, std::string_view property) {
  if (!id) return std::nullopt;
  const std::string target = "#" + *id;
  for (const OpfElement& e : elements) {
    if (!is_meta(e)) continue;
    const std::string* refines = attribute(e, "refines");
    if (refines != nullptr && *refines == target && is_meta_with_property(e, property)) return e.text;
  }
  return std::nullopt;
}

std::optional<std::string> opf_attribute(const std::vector<std::string>& opf_prefixes, const OpfElement& element,
                                         std::string_view name) {
  for (const std::string& prefix : opf_prefixes) {
    std::string key = prefix;
    key += ':';
    key.append(name);
    if (const std::string* value = attribute(element, key)) return *value;
  }
  return std::nullopt;
}

const OpfElement* main_title_element(const OpfPackage& package) {
  return main_title(Context{package, Refinements(package.metadata)});
}

const OpfElement* title_element_by_type(const OpfPackage& package, std::string_view type) {
  return title_by_type(Context{package, Refinements(package.metadata)}, type);
}

std::optional<std::pair<std::string, std::string>> opf_identifier(const OpfPackage& package,
                                                                  const OpfElement& identifier) {
  return identifier_of(Context{package, Refinements(package.metadata)}, identifier);
}

std::optional<std::pair<std::string, std::string>> identifier_from_text(const std::optional<std::string>& scheme,
                                                                        std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!scheme) {
    if (text.starts_with("http://") || text.starts_with("https://"))
      return std::pair{std::string("url"), std::string(text)};
    if (normalize_isbn(text)) return std::pair{std::string("isbn"), std::string(text)};
    const std::string_view rest = drop_urn_prefix(text);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : rest.substr(0, colon)) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return std::nullopt;
    }
    return std::pair{ascii_lower(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  }
  const std::string_view copy = drop_urn_prefix(text);
  if (copy.size() > scheme->size() + 1 && equals_ignoring_ascii_case(copy.substr(0, scheme->size()), *scheme) &&
      copy[scheme->size()] == ':')
    return std::pair{*scheme, std::string(copy.substr(scheme->size() + 1))};
  return std::pair{*scheme, std::string(text)};
}

std::vector<Location> opf_locations(const OpfPackage& package) {
  return locations_of(Context{package, Refinements(package.metadata)});
}

bool is_fixed_layout(const OpfPackage& package) {
  for (const OpfElement& e : package.metadata)
    if (is_meta_with_property(e, "rendition:layout") && e.text == "pre-paginated") return true;
  return false;
}

Metadata edition_metadata_from_opf(const OpfPackage& package) {
  const Context cx{package, Refinements(package.metadata)};
  Metadata m;

  if (const OpfElement* title = main_title(cx)) {
    m.title = title->text;
    if (auto file_as = cx.opf_attr(*title, "file-as")) {
      if (!file_as->empty()) m.title_file_as = std::move(*file_as);
    } else if (auto refined = cx.refinements.text(*title, "file-as"); refined && !refined->empty()) {
      m.title_file_as = std::move(*refined);
    }
  }

  if (const OpfElement* subtitle = title_by_type(cx, "subtitle")) {
    m.subtitle = subtitle->text;
  } else if (const OpfElement* meta = first_meta_named(package, "quelp:subtitle")) {
    if (const std::string* content = attribute(*meta, "content"); content != nullptr && !content->empty())
      m.subtitle = *content;
  }

  for (const OpfElement& e : package.metadata) {
    if (!cx.is_dc(e, "creator")) continue;
    format::Creator creator;
    creator.name = e.text;
    if (auto role = cx.opf_attr(e, "role")) creator.roles.push_back(std::move(*role));
    else if (auto refined = cx.refinements.text(e, "role")) creator.roles.push_back(std::move(*refined));
    if (auto file_as = cx.opf_attr(e, "file-as")) creator.file_as = std::move(*file_as);
    else creator.file_as = cx.refinements.text(e, "file-as");
    m.creators.push_back(std::move(creator));
  }

  for (const OpfElement& e : package.metadata) {
    if (!is_meta_with_property(e, "belongs-to-collection")) continue;
    auto type = cx.refinements.text(e, "collection-type");
    if (type && *type != "series") continue;
    format::Series series;
    series.name = e.text;
    if (auto position = cx.refinements.text(e, "group-position")) series.position = format::parse_series_position(*position);
    m.series.push_back(std::move(series));
  }
  if (m.series.empty()) {
    if (const OpfElement* meta = first_meta_named(package, "quelp:series")) {
      const std::string* content = attribute(*meta, "content");
      if (content != nullptr && !content->empty()) {
        format::Series series;
        series.name = *content;
        if (const OpfElement* position = first_meta_named(package, "quelp:series_position"))
          if (const std::string* value = attribute(*position, "content"); value != nullptr && !value->empty())
            series.position = format::parse_series_position(*value);
        m.series.push_back(std::move(series));
      }
    }
  }

  for (const OpfElement& e : package.metadata)
    if (cx.is_dc(e, "subject")) m.genres.push_back(e.text);

  m.locations = locations_of(cx);

  auto first_text = [&](std::string_view name) -> std::optional<std::string> {
    for (const OpfElement& e : package.metadata)
      if (cx.is_dc(e, name) && !e.text.empty()) return e.text;
    return std::nullopt;
  };
  m.description = first_text("description");
  m.publisher = first_text("publisher");
  m.published = first_text("date");
  m.language = first_text("language");

  for (const OpfElement& e : package.metadata) {
    if (!cx.is_dc(e, "identifier")) continue;
    if (auto pair = identifier_of(cx, e))
      m.identifiers[format::normalize_identifier_scheme(pair->first)] = std::move(pair->second);
  }
  return m;
}

}  // namespace quelp::core
