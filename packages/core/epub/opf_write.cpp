#include "core/epub/opf_write.h"

#include <algorithm>

#include "core/epub/cover.h"
#include "core/epub/mod.h"
#include "format/unicode.h"
#include "format/utf8.h"
#include "format/xml.h"

namespace quelp::core {

using format::FormatError;
using format::Metadata;
using format::MetadataChanges;
using format::XmlEvent;
using format::XmlEventKind;

namespace {

constexpr std::string_view kOpfNamespace = "http://www.idpf.org/2007/opf";

const std::string* attribute(const OpfElement& element, std::string_view name) {
  auto it = element.attributes.find(std::string(name));
  return it == element.attributes.end() ? nullptr : &it->second;
}

bool is_dc(const OpfPackage& package, const OpfElement& e, std::string_view name) {
  return e.name == name && e.prefix && *e.prefix == package.dc_prefix;
}

std::string dc_name(const OpfPackage& package, std::string_view local) {
  return package.dc_prefix + ":" + std::string(local);
}

std::optional<std::string> title_type(const OpfPackage& package, const OpfElement& title) {
  const std::string* id = attribute(title, "id");
  if (id == nullptr) return std::nullopt;
  return refinement_value(package.metadata, *id, "title-type");
}

bool is_typed_title(const OpfPackage& package, const OpfElement& e) {
  if (!is_dc(package, e, "title")) return false;
  auto type = title_type(package, e);
  return type && *type != "main" && *type != "subtitle";
}

// A run of text held back until the writer knows what follows it.
struct HeldText {
  std::string_view text;
  bool present = false;
  void set(std::string_view t) {
    text = t;
    present = true;
  }
  void reset() {
    text = {};
    present = false;
  }
  explicit operator bool() const { return present; }
};

FormatError opf_error(const format::XmlError& error) { return epub_error("OPF", error.message); }

std::expected<std::string, FormatError> checked_utf8(std::string text) {
  if (auto valid = format::validate_utf8(text); !valid)
    return std::unexpected(epub_error("OPF", format::display_utf8_error(valid.error())));
  return text;
}

// A tag's attributes with their values unescaped, in order.
using TagAttributes = std::vector<std::pair<std::string, std::string>>;
std::expected<TagAttributes, FormatError> tag_attributes(const XmlEvent& tag) {
  auto list = format::xml_attributes(tag);
  if (!list) return std::unexpected(opf_error(list.error()));
  TagAttributes out;
  for (const format::XmlAttribute& a : *list) {
    auto value = format::xml_unescape(a.raw_value, a.value_offset());
    if (!value) return std::unexpected(opf_error(value.error()));
    out.emplace_back(std::string(a.name), std::move(*value));
  }
  return out;
}

// The tag written anew with these attributes, keeping its name and kind.
std::string render_tag(const XmlEvent& tag, const TagAttributes& attributes) {
  NewElement element{std::string(tag.name), attributes, std::nullopt};
  std::string out;
  write_new_element(out, element, "");
  if (tag.kind == XmlEventKind::Start) out.replace(out.size() - 2, 2, ">");
  return out;
}

bool has_word(std::string_view words, std::string_view word) {
  for (std::string_view w : format::split_white_space(words))
    if (w == word) return true;
  return false;
}

}  // namespace

bool is_epub2_package(const OpfPackage& package) { return package.version.starts_with('2'); }

std::set<std::string> package_ids_in_use(const OpfPackage& package) {
  std::set<std::string> ids;
  for (const OpfElement& e : package.metadata)
    if (const std::string* id = attribute(e, "id")) ids.insert(*id);
  for (const OpfAttributes& item : package.manifest)
    if (auto it = item.find("id"); it != item.end()) ids.insert(it->second);
  return ids;
}

std::vector<std::size_t> removed_metadata_elements(const OpfPackage& package, const MetadataChanges& changes) {
  const bool title_group = changes.title || changes.title_file_as || changes.subtitle;
  const std::vector<OpfElement>& elements = package.metadata;
  std::vector<bool> dropped(elements.size(), false);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const OpfElement& e = elements[i];
    bool drop = false;
    if (title_group && is_dc(package, e, "title")) {
      auto type = title_type(package, e);
      drop = !type || *type == "main" || *type == "subtitle";
    }
    drop = drop || (title_group && is_meta_with_name(e, "quelp:subtitle"));
    // Another program's sort form of the title would contradict a new title
    // or sort form in every reader that reads it.
    drop = drop || ((changes.title || changes.title_file_as) && is_meta_with_name(e, "calibre:title_sort"));
    drop = drop || (changes.creators && is_dc(package, e, "creator"));
    drop = drop || (changes.language && is_dc(package, e, "language"));
    drop = drop || (changes.publisher && is_dc(package, e, "publisher"));
    drop = drop || (changes.published && is_dc(package, e, "date"));
    drop = drop || (changes.description && is_dc(package, e, "description"));
    drop = drop || (changes.genres && is_dc(package, e, "subject"));
    if (changes.locations) {
      drop = drop || is_meta_with_property(e, "dcterms:spatial") || is_meta_with_name(e, "quelp:spatial") ||
             is_meta_with_name(e, "quelp:spatial_id") ||
             (is_dc(package, e, "coverage") && !is_time_expression(e.text));
    }
    if (changes.identifiers && is_dc(package, e, "identifier")) {
      const std::string* id = attribute(e, "id");
      if (package.unique_identifier) drop = drop || id == nullptr || *id != *package.unique_identifier;
      else drop = drop || id != nullptr;
    }
    if (changes.series) {
      // Another program's series metas go too: readers that read them would
      // still show the old series beside the new one.
      drop = drop || is_meta_with_property(e, "belongs-to-collection") || is_meta_with_name(e, "quelp:series") ||
             is_meta_with_name(e, "quelp:series_position") || is_meta_with_name(e, "calibre:series") ||
             is_meta_with_name(e, "calibre:series_index");
    }
    dropped[i] = drop;
  }
  // One level of refinements: the metas refining a dropped element go too.
  std::set<std::string> dropped_ids;
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (dropped[i])
      if (const std::string* id = attribute(elements[i], "id")) dropped_ids.insert("#" + *id);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!dropped[i]) {
      const std::string* refines = attribute(elements[i], "refines");
      if (refines == nullptr || !dropped_ids.contains(*refines)) continue;
    }
    out.push_back(i);
  }
  return out;
}

std::vector<NewElement> new_metadata_elements(const OpfPackage& package, const Metadata& target,
                                              const MetadataChanges& changes) {
  const bool epub2 = is_epub2_package(package);
  std::vector<NewElement> out;
  auto dc_element = [&](std::string_view local, std::string text) {
    return NewElement{dc_name(package, local), {}, std::move(text)};
  };

  if (changes.title || changes.title_file_as || changes.subtitle) {
    std::optional<std::string> file_as;
    const OpfElement* main = main_title_element(package);
    if (main != nullptr && main->text == target.title) file_as = target.title_file_as;
    else if (changes.title_file_as) file_as = target.title_file_as;
    NewElement title = dc_element("title", target.title);
    if (epub2) {
      if (file_as) add_attribute(title, "opf:file-as", *file_as);
      out.push_back(std::move(title));
      if (target.subtitle) out.push_back(meta_name_content_element("quelp:subtitle", *target.subtitle));
    } else {
      const bool typed_stays = std::any_of(package.metadata.begin(), package.metadata.end(),
                                           [&](const OpfElement& e) { return is_typed_title(package, e); });
      const bool main_type = target.subtitle.has_value() || typed_stays;
      if (main_type || file_as) add_attribute(title, "id", "quelp-title");
      out.push_back(std::move(title));
      if (main_type) out.push_back(refinement_element("quelp-title", "title-type", "main"));
      if (file_as) out.push_back(refinement_element("quelp-title", "file-as", *file_as));
      if (target.subtitle) {
        NewElement subtitle = dc_element("title", *target.subtitle);
        add_attribute(subtitle, "id", "quelp-subtitle");
        out.push_back(std::move(subtitle));
        out.push_back(refinement_element("quelp-subtitle", "title-type", "subtitle"));
      }
    }
  }

  if (changes.creators) {
    std::size_t n = 0;
    for (const format::Creator& creator : target.creators) {
      NewElement element = dc_element("creator", creator.name);
      if (epub2) {
        if (!creator.roles.empty()) add_attribute(element, "opf:role", creator.roles.front());
        if (creator.file_as) add_attribute(element, "opf:file-as", *creator.file_as);
        out.push_back(std::move(element));
        continue;
      }
      const std::string id = "quelp-creator-" + std::to_string(++n);
      add_attribute(element, "id", id);
      out.push_back(std::move(element));
      for (const std::string& role : creator.roles) {
        NewElement refinement = refinement_element(id, "role", role);
        add_attribute(refinement, "scheme", "marc:relators");
        out.push_back(std::move(refinement));
      }
      if (creator.file_as) out.push_back(refinement_element(id, "file-as", *creator.file_as));
    }
  }

  if (changes.series) {
    std::size_t n = 0;
    for (const format::Series& series : target.series) {
      if (epub2) {
        out.push_back(meta_name_content_element("quelp:series", series.name));
        if (series.position)
          out.push_back(meta_name_content_element("quelp:series_position", series_position_text(*series.position)));
        break;
      }
      const std::string id = "quelp-series-" + std::to_string(++n);
      NewElement element{"meta", {}, series.name};
      add_attribute(element, "property", "belongs-to-collection");
      add_attribute(element, "id", id);
      out.push_back(std::move(element));
      out.push_back(refinement_element(id, "collection-type", "series"));
      if (series.position)
        out.push_back(refinement_element(id, "group-position", series_position_text(*series.position)));
    }
  }

  if (changes.identifiers) {
    // The unique identifier stays in place; a target pair equal to it is not
    // written a second time.
    std::optional<std::pair<std::string, std::string>> kept;
    for (const OpfElement& e : package.metadata) {
      if (!is_dc(package, e, "identifier")) continue;
      const std::string* id = attribute(e, "id");
      if (package.unique_identifier ? (id != nullptr && *id == *package.unique_identifier) : id == nullptr) {
        kept = opf_identifier(package, e);
        break;
      }
    }
    for (const auto& [scheme, value] : target.identifiers) {
      if (kept && kept->first == scheme && kept->second == value) continue;
      if (epub2) {
        NewElement element = dc_element("identifier", value);
        add_attribute(element, "opf:scheme", scheme);
        out.push_back(std::move(element));
      } else {
        out.push_back(dc_element("identifier", identifier_text(scheme, value)));
      }
    }
  }

  auto single = [&](bool changed, const std::optional<std::string>& value, std::string_view local) {
    if (changed && value) out.push_back(dc_element(local, *value));
  };
  single(changes.language.has_value(), target.language, "language");
  single(changes.publisher.has_value(), target.publisher, "publisher");
  single(changes.published.has_value(), target.published, "date");
  single(changes.description.has_value(), target.description, "description");

  if (changes.genres)
    for (const std::string& genre : target.genres) out.push_back(dc_element("subject", genre));

  if (changes.locations) {
    const bool any_wikidata = std::any_of(target.locations.begin(), target.locations.end(),
                                          [](const format::Location& l) { return l.wikidata.has_value(); });
    std::size_t n = 0;
    for (const format::Location& location : target.locations) {
      if (epub2) {
        out.push_back(meta_name_content_element("quelp:spatial", location.name));
        if (any_wikidata)
          out.push_back(meta_name_content_element(
              "quelp:spatial_id", location.wikidata ? "wikidata:" + *location.wikidata : std::string()));
        continue;
      }
      NewElement element{"meta", {}, location.name};
      add_attribute(element, "property", "dcterms:spatial");
      if (!location.wikidata) {
        out.push_back(std::move(element));
        continue;
      }
      const std::string id = "quelp-location-" + std::to_string(++n);
      add_attribute(element, "id", id);
      out.push_back(std::move(element));
      out.push_back(refinement_element(id, "dcterms:identifier", "wikidata:" + *location.wikidata));
    }
  }
  return out;
}

std::expected<std::string, FormatError> write_package_metadata(const OpfPackage& package, const Metadata& target,
                                                               const MetadataChanges& changes) {
  std::vector<bool> dropped(package.metadata.size(), false);
  for (std::size_t i : removed_metadata_elements(package, changes)) dropped[i] = true;
  const std::vector<NewElement> elements = new_metadata_elements(package, target, changes);
  const bool writes_opf_attribute = std::any_of(elements.begin(), elements.end(), [](const NewElement& e) {
    return std::any_of(e.attributes.begin(), e.attributes.end(),
                       [](const auto& a) { return a.first.starts_with("opf:"); });
  });

  std::string out;
  out.reserve(package.text.size() + 256 * elements.size());
  format::XmlReader reader(package.text);
  enum class Where { Before, Inside, After } where = Where::Before;
  bool package_binds_opf = false;
  HeldText held;
  std::size_t index = 0;        // of the next direct child
  std::size_t child_depth = 0;  // > 0 inside a direct child
  bool skipping = false;        // the current child, or what follows a dropped one
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(opf_error(event.error()));
    const XmlEvent& e = *event;
    if (e.kind == XmlEventKind::Eof) break;
    if (where != Where::Inside) {
      if (where == Where::Before && e.kind == XmlEventKind::Start && e.local_name() == "package") {
        package_binds_opf = xml_attribute_value(e, "xmlns:opf", true).has_value();
      } else if (where == Where::Before && e.kind == XmlEventKind::Start && e.local_name() == "metadata") {
        where = Where::Inside;
        if (writes_opf_attribute && !package_binds_opf && !xml_attribute_value(e, "xmlns:opf", true)) {
          // EPUB 2 attributes need the prefix bound, or the document is not
          // namespace-well-formed.
          std::string_view body = e.body;
          while (!body.empty() && std::string_view(" \t\r\n").find(body.back()) != std::string_view::npos)
            body.remove_suffix(1);
          const std::size_t cut = static_cast<std::size_t>(body.data() + body.size() - e.raw.data());
          out.append(e.raw.substr(0, cut));
          out += " xmlns:opf=\"";
          out += kOpfNamespace;
          out += '"';
          out.append(e.raw.substr(cut));
          continue;
        }
      }
      out.append(e.raw);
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
        held.set(e.raw);
        break;
      case XmlEventKind::Start:
      case XmlEventKind::Empty:
        skipping = index < dropped.size() && dropped[index];
        ++index;
        if (skipping) {
          held.reset();
        } else {
          if (held) out.append(held.text);
          held.reset();
          out.append(e.raw);
        }
        if (e.kind == XmlEventKind::Start) child_depth = 1;
        break;
      case XmlEventKind::End: {
        const std::string_view closing = held ? held.text : std::string_view("\n  ");
        for (const NewElement& element : elements) write_new_element(out, element, "\n    ");
        out.append(closing);
        out.append(e.raw);
        where = Where::After;
        held.reset();
        break;
      }
      default:
        if (!skipping) out.append(e.raw);
        break;
    }
  }
  return checked_utf8(std::move(out));
}

// ---- Marking the cover ----

std::optional<std::string> find_opf_cover_item(const OpfPackage& package) {
  std::optional<std::string> meta_content;
  for (const OpfElement& e : package.metadata) {
    if (!is_meta_with_name(e, "cover")) continue;
    if (const std::string* content = attribute(e, "content")) meta_content = *content;
    break;
  }
  for (const OpfAttributes& item : package.manifest) {
    auto type = item.find("media-type");
    if (type == item.end() || !type->second.starts_with("image/")) continue;
    if (auto p = item.find("properties"); p != item.end() && has_word(p->second, "cover-image")) return std::nullopt;
    if (auto id = item.find("id"); meta_content && !meta_content->empty() && id != item.end() && id->second == *meta_content)
      return std::nullopt;
  }
  auto href = opf_cover_href(package);
  if (!href) return std::nullopt;
  for (const OpfAttributes& item : package.manifest) {
    auto h = item.find("href");
    if (h == item.end() || h->second != *href) continue;
    auto id = item.find("id");
    if (id == item.end()) return std::nullopt;
    return id->second;
  }
  return std::nullopt;
}

std::expected<std::string, FormatError> add_cover_image_property(const XmlEvent& tag) {
  auto attributes = tag_attributes(tag);
  if (!attributes) return std::unexpected(std::move(attributes).error());
  TagAttributes rebuilt;
  std::string words;
  for (auto& [name, value] : *attributes) {
    if (name != "properties") {
      rebuilt.emplace_back(std::move(name), std::move(value));
      continue;
    }
    for (std::string_view w : format::split_white_space(value)) {
      words.append(w);
      words += ' ';
    }
  }
  words += "cover-image";
  rebuilt.emplace_back("properties", std::move(words));
  return render_tag(tag, rebuilt);
}

std::expected<std::string, FormatError> mark_cover_in_package(const OpfPackage& package, std::string_view cover_id,
                                                              const std::optional<CoverItemToAdd>& add) {
  const bool epub2 = is_epub2_package(package);
  bool meta_needed = true;
  for (const OpfElement& e : package.metadata) {
    if (!is_meta_with_name(e, "cover")) continue;
    const std::string* content = attribute(e, "content");
    meta_needed = content == nullptr || content->empty();
    break;
  }
  const bool give_property = !epub2 && !add;

  // The cover meta with its content pointed at the cover item.
  auto rebuilt_cover_meta = [&](const XmlEvent& tag) -> std::expected<std::string, FormatError> {
    auto attributes = tag_attributes(tag);
    if (!attributes) return std::unexpected(std::move(attributes).error());
    for (auto& [name, value] : *attributes)
      if (name == "content") value = std::string(cover_id);
    return render_tag(tag, *attributes);
  };
  auto is_cover_meta = [](const XmlEvent& tag) {
    if (tag.local_name() != "meta") return false;
    auto name = xml_attribute_value(tag, "name");
    return name && *name == "cover";
  };

  std::string out;
  out.reserve(package.text.size() + 256);
  format::XmlReader reader(package.text);
  enum class Container { None, Manifest, Metadata } container = Container::None;
  std::size_t depth = 0;  // inside the container
  HeldText held;
  std::string indent = "\n    ";
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(opf_error(event.error()));
    const XmlEvent& e = *event;
    if (e.kind == XmlEventKind::Eof) break;
    if (container == Container::None) {
      if (e.kind == XmlEventKind::Start && (e.local_name() == "manifest" || e.local_name() == "metadata")) {
        container = e.local_name() == "manifest" ? Container::Manifest : Container::Metadata;
        depth = 0;
        out.append(e.raw);
      } else if (e.kind == XmlEventKind::Empty && is_cover_meta(e)) {
        auto tag = rebuilt_cover_meta(e);
        if (!tag) return std::unexpected(std::move(tag).error());
        out += *tag;
      } else {
        out.append(e.raw);
      }
      continue;
    }
    if (e.kind == XmlEventKind::Text) {
      if (held) out.append(held.text);
      held.set(e.raw);
      continue;
    }
    if (e.is_tag() && held) indent = std::string(held.text);
    if (e.kind == XmlEventKind::End && depth == 0) {
      if (container == Container::Manifest && add) {
        NewElement item{"item", {{"id", std::string(cover_id)}, {"href", add->href}, {"media-type", add->media_type}},
                        std::nullopt};
        if (!epub2) add_attribute(item, "properties", "cover-image");
        write_new_element(out, item, indent);
      } else if (container == Container::Metadata && meta_needed) {
        write_new_element(out, meta_name_content_element("cover", std::string(cover_id)), indent);
      }
      if (held) out.append(held.text);
      held.reset();
      out.append(e.raw);
      container = Container::None;
      continue;
    }
    if (held) out.append(held.text);
    held.reset();
    if (e.kind == XmlEventKind::Start) ++depth;
    else if (e.kind == XmlEventKind::End) --depth;
    if (container == Container::Manifest && e.is_tag() && e.local_name() == "item") {
      auto id = start_attribute_value(e, "id");
      if (!id) return std::unexpected(std::move(id).error());
      auto properties = xml_attribute_value(e, "properties", true);
      if (give_property && *id && **id == cover_id) {
        auto tag = add_cover_image_property(e);
        if (!tag) return std::unexpected(std::move(tag).error());
        out += *tag;
      } else if (properties && has_word(*properties, "cover-image")) {
        auto attributes = tag_attributes(e);
        if (!attributes) return std::unexpected(std::move(attributes).error());
        TagAttributes rebuilt;
        for (auto& [name, value] : *attributes) {
          if (name != "properties") {
            rebuilt.emplace_back(std::move(name), std::move(value));
            continue;
          }
          std::string words;
          for (std::string_view w : format::split_white_space(value)) {
            if (w == "cover-image") continue;
            if (!words.empty()) words += ' ';
            words.append(w);
          }
          if (!words.empty()) rebuilt.emplace_back("properties", std::move(words));
        }
        out += render_tag(e, rebuilt);
      } else {
        out.append(e.raw);
      }
    } else if (e.is_tag() && is_cover_meta(e)) {
      auto tag = rebuilt_cover_meta(e);
      if (!tag) return std::unexpected(std::move(tag).error());
      out += *tag;
    } else {
      out.append(e.raw);
    }
  }
  if (held) out.append(held.text);
  return out;
}

}  // namespace quelp::core
