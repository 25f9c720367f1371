#include "core/epub/opf/upgrade.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/epub/mod.h"
#include "core/epub/opf_write.h"
#include "format/metadata.h"
#include "format/result.h"
#include "format/unicode.h"
#include "format/utf8.h"
#include "format/xml.h"

namespace quelp::core {

using format::FormatError;
using format::XmlEvent;
using format::XmlEventKind;

namespace {

const std::string* attribute(const OpfElement& element, std::string_view name) {
  auto it = element.attributes.find(std::string(name));
  return it == element.attributes.end() ? nullptr : &it->second;
}

std::string non_empty_attribute(const OpfElement& element, std::string_view name) {
  const std::string* value = attribute(element, name);
  return value == nullptr ? std::string() : *value;
}

std::optional<std::string> element_id(const OpfElement& element) {
  if (const std::string* id = attribute(element, "id")) return *id;
  return std::nullopt;
}

std::string qualified_name(const OpfElement& element) {
  return element.prefix ? *element.prefix + ":" + element.name : element.name;
}

bool has_opf_attribute(const OpfElement& element) {
  for (const auto& [name, value] : element.attributes)
    if (name.starts_with("opf:")) return true;
  return false;
}

FormatError opf_error(const format::XmlError& error) { return epub_error("OPF", error.message); }

}  // namespace

NewElement convert_element(std::string_view qualified_name, const OpfElement& element,
                           const std::optional<std::string>& id) {
  NewElement out{std::string(qualified_name), {}, element.text};
  if (id) add_attribute(out, "id", *id);
  else if (auto own = element_id(element)) add_attribute(out, "id", *own);
  for (const auto& [name, value] : element.attributes)  // a map: byte order of names
    if (name != "id" && !name.starts_with("opf:")) add_attribute(out, name, value);
  return out;
}

std::string new_unique_id(std::set<std::string>& ids, std::string_view prefix) {
  for (std::size_t n = 1;; ++n) {
    std::string id = fmt::format("{}-{}", prefix, n);
    if (ids.insert(id).second) return id;
  }
}

namespace {

std::string id_or_new(const OpfElement& element, std::set<std::string>& ids, std::string_view prefix) {
  if (auto own = element_id(element)) return *own;
  return new_unique_id(ids, prefix);
}

}  // namespace

MetadataUpgrade upgrade_package_metadata(const OpfPackage& package, std::string_view modified) {
  const std::vector<OpfElement>& elements = package.metadata;
  auto is_dc = [&](const OpfElement& e, std::string_view name) {
    return e.name == name && e.prefix && *e.prefix == package.dc_prefix;
  };
  std::optional<std::string> subtitle;
  std::optional<std::size_t> first_spatial, main_title, chosen_date;
  std::optional<std::size_t> first_subtitle_meta, first_position_meta;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const OpfElement& e = elements[i];
    if (!first_subtitle_meta && is_meta_with_name(e, "quelp:subtitle")) first_subtitle_meta = i;
    if (!first_spatial && is_meta_with_name(e, "quelp:spatial")) first_spatial = i;
    if (!first_position_meta && is_meta_with_name(e, "quelp:series_position")) first_position_meta = i;
    if (!main_title && is_dc(e, "title") && !e.text.empty()) main_title = i;
  }
  if (first_subtitle_meta) {
    std::string content = non_empty_attribute(elements[*first_subtitle_meta], "content");
    if (!content.empty()) subtitle = std::move(content);
  }
  for (std::size_t i = 0; i < elements.size() && !chosen_date; ++i)
    if (is_dc(elements[i], "date") && non_empty_attribute(elements[i], "opf:event") == "publication") chosen_date = i;
  for (std::size_t i = 0; i < elements.size() && !chosen_date; ++i)
    if (is_dc(elements[i], "date")) chosen_date = i;
  std::optional<std::string> position;
  if (first_position_meta) {
    auto value = format::parse_series_position(non_empty_attribute(elements[*first_position_meta], "content"));
    if (value && std::isfinite(*value)) position = series_position_text(*value);
  }
  std::set<std::string> ids = package_ids_in_use(package);

  MetadataUpgrade upgrade;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const OpfElement& e = elements[i];
    const std::string name = qualified_name(e);
    std::vector<NewElement> entry;
    bool keep = false;
    if (is_dc(e, "creator") || is_dc(e, "contributor")) {
      const std::string role = non_empty_attribute(e, "opf:role");
      const std::string file_as = non_empty_attribute(e, "opf:file-as");
      if (role.empty() && file_as.empty()) {
        keep = true;
      } else {
        const std::string id = id_or_new(e, ids, "quelp-" + e.name);
        entry.push_back(convert_element(name, e, id));
        if (!role.empty()) {
          NewElement refinement = refinement_element(id, "role", role);
          add_attribute(refinement, "scheme", "marc:relators");
          entry.push_back(std::move(refinement));
        }
        if (!file_as.empty()) entry.push_back(refinement_element(id, "file-as", file_as));
      }
    } else if (is_dc(e, "title")) {
      const std::string file_as = non_empty_attribute(e, "opf:file-as");
      const bool is_main = main_title == i && subtitle.has_value();
      if (file_as.empty() && !is_main) {
        keep = true;
      } else {
        const std::string id = id_or_new(e, ids, "quelp-title");
        entry.push_back(convert_element(name, e, id));
        if (is_main) entry.push_back(refinement_element(id, "title-type", "main"));
        if (!file_as.empty()) entry.push_back(refinement_element(id, "file-as", file_as));
      }
    } else if (is_dc(e, "identifier") && !non_empty_attribute(e, "opf:scheme").empty()) {
      const std::string scheme = format::to_lowercase(non_empty_attribute(e, "opf:scheme"));
      const std::optional<std::string> own_id = element_id(e);
      bool refined = own_id ? own_id == package.unique_identifier : !package.unique_identifier;
      if (!refined) {
        const std::string text = identifier_text(scheme, e.text);
        auto read = identifier_from_text(std::nullopt, text);
        if (read && read->first == scheme && read->second == e.text) {
          NewElement converted = convert_element(name, e, std::nullopt);
          converted.text = text;
          entry.push_back(std::move(converted));
        } else {
          refined = true;
        }
      }
      if (refined) {
        const std::string id = own_id ? *own_id : new_unique_id(ids, "quelp-identifier");
        entry.push_back(convert_element(name, e, id));
        entry.push_back(refinement_element(id, "identifier-type", scheme));
      }
    } else if (is_dc(e, "date")) {
      keep = chosen_date == i;
    } else if (is_meta_with_name(e, "quelp:subtitle")) {
      if (subtitle) {
        NewElement title{package.dc_prefix + ":title", {}, *subtitle};
        const std::string id = new_unique_id(ids, "quelp-subtitle");
        add_attribute(title, "id", id);
        entry.push_back(std::move(title));
        entry.push_back(refinement_element(id, "title-type", "subtitle"));
      }
    } else if (is_meta_with_name(e, "quelp:series")) {
      const std::string content = non_empty_attribute(e, "content");
      if (!content.empty()) {
        const std::string id = new_unique_id(ids, "quelp-series");
        NewElement collection{"meta", {}, content};
        add_attribute(collection, "property", "belongs-to-collection");
        add_attribute(collection, "id", id);
        entry.push_back(std::move(collection));
        entry.push_back(refinement_element(id, "collection-type", "series"));
        if (position) entry.push_back(refinement_element(id, "group-position", *position));
      }
    } else if (first_spatial == i) {
      for (const format::Location& location : opf_locations(package)) {
        NewElement place{"meta", {}, location.name};
        add_attribute(place, "property", "dcterms:spatial");
        if (!location.wikidata) {
          entry.push_back(std::move(place));
          continue;
        }
        const std::string id = new_unique_id(ids, "quelp-location");
        add_attribute(place, "id", id);
        entry.push_back(std::move(place));
        entry.push_back(refinement_element(id, "dcterms:identifier", "wikidata:" + *location.wikidata));
      }
    } else if (is_meta_with_name(e, "quelp:spatial") || is_meta_with_name(e, "quelp:spatial_id") ||
               is_meta_with_name(e, "quelp:series_position") || is_meta_with_property(e, "dcterms:modified")) {
      // removed
    } else {
      keep = true;
    }
    if (keep) {
      if (!has_opf_attribute(e)) continue;
      entry.push_back(convert_element(name, e, std::nullopt));
    }
    upgrade.replacements.emplace(i, std::move(entry));
  }
  NewElement modified_meta{"meta", {}, std::string(modified)};
  add_attribute(modified_meta, "property", "dcterms:modified");
  upgrade.appended.push_back(std::move(modified_meta));
  return upgrade;
}

std::expected<std::string, FormatError> rewrite_start_tag(
    const XmlEvent& tag, const std::optional<std::pair<std::string, std::string>>& override,
    const std::optional<std::vector<std::string>>& properties) {
  auto attributes = format::xml_attributes(tag);
  if (!attributes) return std::unexpected(opf_error(attributes.error()));
  std::string out = "<";
  out.append(tag.name);
  auto joined = [](const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) {
      if (!text.empty()) text += ' ';
      text += w;
    }
    return text;
  };
  auto write = [&](std::string_view name, std::string_view escaped) {
    out += ' ';
    out.append(name);
    out += "=\"";
    out.append(escaped);
    out += '"';
  };
  bool seen_override = false, seen_properties = false;
  for (const format::XmlAttribute& a : *attributes) {
    if (override && a.name == override->first) {
      seen_override = true;
      write(a.name, escape_xml_attribute(override->second));
    } else if (properties && a.name == "properties") {
      seen_properties = true;
      auto value = format::xml_unescape(a.raw_value, a.value_offset());
      if (!value) return std::unexpected(opf_error(value.error()));
      std::vector<std::string> words;
      for (std::string_view w : format::split_white_space(*value)) words.emplace_back(w);
      const std::size_t old_count = words.size();
      for (const std::string& p : *properties)
        if (std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(old_count), p) ==
            words.begin() + static_cast<std::ptrdiff_t>(old_count))
          words.push_back(p);
      write(a.name, escape_xml_attribute(joined(words)));
    } else if (a.quote == '\'') {
      // A double quote may stand raw between single quotes.
      std::string value;
      for (char c : a.raw_value) {
        if (c == '"') value += "&quot;";
        else value += c;
      }
      write(a.name, value);
    } else {
      write(a.name, a.raw_value);
    }
  }
  if (override && !seen_override) write(override->first, escape_xml_attribute(override->second));
  if (properties && !seen_properties) write("properties", escape_xml_attribute(joined(*properties)));
  out += tag.kind == XmlEventKind::Empty ? "/>" : ">";
  return out;
}

std::expected<std::string, FormatError> write_upgraded_package(const OpfPackage& package,
                                                               const PackageUpgrade& upgrade) {
  const MetadataUpgrade metadata = upgrade_package_metadata(package, upgrade.modified);
  std::optional<std::string> toc;
  if (auto it = package.spine.find("toc"); it != package.spine.end()) toc = it->second;
  NewElement nav_item{"item",
                      {{"id", upgrade.nav_id},
                       {"href", upgrade.nav_href},
                       {"media-type", "application/xhtml+xml"},
                       {"properties", "nav"}},
                      std::nullopt};
  std::string_view nav_indent = "\n    ";

  std::string out;
  out.reserve(package.text.size() + 4096);
  format::XmlReader reader(package.text);
  enum class Where { Before, Inside, After } where = Where::Before;
  std::size_t item_depth = 0;       // > 0 inside the NCX's item written with an end tag
  std::string_view held;
  bool has_held = false;
  std::size_t index = 0;
  std::size_t child_depth = 0;
  bool skipping = false;
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(opf_error(event.error()));
    const XmlEvent& e = *event;
    if (e.kind == XmlEventKind::Eof) break;
    if (where != Where::Inside) {
      const std::string_view local = e.local_name();
      if (item_depth > 0) {
        out.append(e.raw);
        if (e.kind == XmlEventKind::Start) ++item_depth;
        else if (e.kind == XmlEventKind::End && --item_depth == 0) write_new_element(out, nav_item, nav_indent);
        continue;
      }
      if (e.kind == XmlEventKind::Start && local == "package") {
        std::string tag = TRY(rewrite_start_tag(e, std::pair<std::string, std::string>("version", "3.0"), std::nullopt));
        out += tag;
      } else if (e.is_tag() && local == "item") {
        auto id = TRY(start_attribute_value(e, "id"));
        std::optional<std::pair<std::string, std::string>> media_type;
        std::optional<std::vector<std::string>> properties;
        if (id) {
          if (auto it = upgrade.media_types.find(*id); it != upgrade.media_types.end())
            media_type = std::pair<std::string, std::string>("media-type", it->second);
          if (auto it = upgrade.properties.find(*id); it != upgrade.properties.end()) properties = it->second;
        }
        out += TRY(rewrite_start_tag(e, media_type, properties));
        if (id && toc && *id == *toc) {
          if (e.kind == XmlEventKind::Empty) write_new_element(out, nav_item, nav_indent);
          else item_depth = 1;
        }
      } else if (e.kind == XmlEventKind::Text) {
        out.append(e.raw);
        nav_indent = e.raw;
      } else {
        if (where == Where::Before && e.kind == XmlEventKind::Start && local == "metadata") where = Where::Inside;
        out.append(e.raw);
      }
      continue;
    }
    if (child_depth > 0) {
      if (e.kind == XmlEventKind::Start) ++child_depth;
      else if (e.kind == XmlEventKind::End) --child_depth;
      if (!skipping) out.append(e.raw);
      continue;
    }
    switch (e.kind) {
      case XmlEventKind::Text:
        held = e.raw;
        has_held = true;
        break;
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        auto entry = metadata.replacements.find(index++);
        skipping = entry != metadata.replacements.end();
        if (skipping) {
          const std::string_view indentation = has_held ? held : std::string_view("\n    ");
          for (const NewElement& element : entry->second) write_new_element(out, element, indentation);
        } else {
          if (has_held) out.append(held);
          out.append(e.raw);
        }
        has_held = false;
        if (e.kind == XmlEventKind::Start) child_depth = 1;
        break;
      }
      case XmlEventKind::End:
        for (const NewElement& element : metadata.appended) write_new_element(out, element, "\n    ");
        out.append(has_held ? held : std::string_view("\n  "));
        out.append(e.raw);
        has_held = false;
        where = Where::After;
        break;
      default:
        if (!skipping) out.append(e.raw);
        break;
    }
  }
  if (auto valid = format::validate_utf8(out); !valid)
    return std::unexpected(epub_error("OPF", format::display_utf8_error(valid.error())));
  return out;
}

}  // namespace quelp::core
