#include "core/library/disk/settings.h"

#include "core/library/disk/fs.h"
#include "core/platform/file.h"
#include "core/platform/path.h"

namespace quelp::core {

using format::JsonArray;
using format::JsonObject;
using format::JsonValue;

namespace {

constexpr std::uint64_t u32_max = 4294967295ULL;

std::string compact_json(const JsonValue &value) {
  return format::to_json(value, {.floats = format::JsonFloatLayout::NoPlusExponent, .pretty = false});
}

const JsonValue *find_path(const JsonValue &root, std::initializer_list<std::string_view> keys) {
  const JsonValue *node = &root;
  for (std::string_view key : keys) {
    const JsonObject *object = node->if_object();
    if (object == nullptr) return nullptr;
    node = object->find(key);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// A record is read from an object by key, or from an array by position
// (missing trailing elements take their defaults, extra ones refuse it).
// `fields` gives the keys in field order; `read` takes one field's value.
template <class Read>
bool read_record(const JsonValue &value, std::initializer_list<std::string_view> fields, Read read) {
  if (const JsonObject *object = value.if_object()) {
    std::size_t index = 0;
    for (std::string_view key : fields) {
      const JsonValue *member = object->find(key);
      if (!read(index++, member)) return false;
    }
    return true;
  }
  if (const JsonArray *array = value.if_array()) {
    if (array->size() > fields.size()) return false;
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (!read(index, index < array->size() ? &(*array)[index] : nullptr)) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::vector<std::string>> read_text_list(const JsonValue &value) {
  const JsonArray *array = value.if_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const JsonValue &element : *array) {
    const std::string *text = element.if_string();
    if (text == nullptr) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

std::optional<Genres> read_genres(const JsonValue &value) {
  Genres genres;
  bool ok = read_record(value, {"limit", "exclude", "rename"}, [&](std::size_t field, const JsonValue *member) {
    if (member == nullptr) return true;
    switch (field) {
      case 0: {
        const std::uint64_t *limit = member->if_u64();
        if (limit == nullptr || *limit > u32_max) return false;
        genres.limit = static_cast<std::uint32_t>(*limit);
        return true;
      }
      case 1: {
        auto exclude = read_text_list(*member);
        if (!exclude) return false;
        genres.exclude = std::move(*exclude);
        return true;
      }
      default: {
        const JsonObject *rename = member->if_object();
        if (rename == nullptr) return false;
        for (const auto &[from, to] : *rename) {
          const std::string *text = to.if_string();
          if (text == nullptr) return false;
          genres.rename[from] = *text;
        }
        return true;
      }
    }
  });
  if (!ok) return std::nullopt;
  return genres;
}

std::optional<Fetch> read_fetch(const JsonValue &value) {
  Fetch fetch;
  bool ok = read_record(value, {"providers", "genres"}, [&](std::size_t field, const JsonValue *member) {
    if (member == nullptr) return true;
    if (field == 0) {
      auto providers = read_text_list(*member);
      if (!providers) return false;
      fetch.providers = std::move(*providers);
      return true;
    }
    auto genres = read_genres(*member);
    if (!genres) return false;
    fetch.genres = std::move(*genres);
    return true;
  });
  if (!ok) return std::nullopt;
  return fetch;
}

bool is_transform_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::optional<TransformEntry> read_transform_entry(const JsonValue &value) {
  std::optional<std::string> name;
  bool ok = read_record(value, {"name"}, [&](std::size_t, const JsonValue *member) {
    if (member == nullptr || !member->is_string()) return false;
    name = member->as_string();
    return true;
  });
  if (!ok || !name || !is_transform_name(*name)) return std::nullopt;
  return TransformEntry{std::move(*name)};
}

JsonValue settings_document(std::uint32_t version, const LibrarySettings &current) {
  JsonObject document;
  document.insert_or_assign("version", JsonValue(version));
  JsonObject settings;
  if (!current.transforms.empty()) {
    JsonObject transforms;
    transforms.insert_or_assign("import", transforms_to_json(current.transforms));
    settings.insert_or_assign("transforms", JsonValue(std::move(transforms)));
  }
  if (current.fetch) {
    JsonObject fetch;
    JsonArray providers;
    for (const std::string &provider : current.fetch->providers) providers.emplace_back(provider);
    fetch.insert_or_assign("providers", JsonValue(std::move(providers)));
    const Genres &genres = current.fetch->genres;
    if (!genre_settings_are_default(genres)) {
      JsonObject genre_object;
      genre_object.insert_or_assign("limit", JsonValue(genres.limit));
      if (!genres.exclude.empty()) {
        JsonArray exclude;
        for (const std::string &genre : genres.exclude) exclude.emplace_back(genre);
        genre_object.insert_or_assign("exclude", JsonValue(std::move(exclude)));
      }
      if (!genres.rename.empty()) {
        JsonObject rename;
        for (const auto &[from, to] : genres.rename) rename.insert_or_assign(from, JsonValue(to));
        genre_object.insert_or_assign("rename", JsonValue(std::move(rename)));
      }
      fetch.insert_or_assign("genres", JsonValue(std::move(genre_object)));
    }
    settings.insert_or_assign("fetch", JsonValue(std::move(fetch)));
  }
  if (!current.skill) settings.insert_or_assign("skill", JsonValue(false));
  if (!settings.empty()) document.insert_or_assign("settings", JsonValue(std::move(settings)));
  return JsonValue(std::move(document));
}

void set_at(JsonValue &node, const std::vector<std::string> &keys, std::size_t index,
            const std::optional<JsonValue> &value) {
  if (!node.is_object()) node = JsonValue(JsonObject());
  JsonObject &object = node.as_object();
  const std::string &key = keys[index];
  if (index + 1 == keys.size()) {
    if (value)
      object.insert_or_assign(key, *value);
    else
      object.erase(key);
    return;
  }
  JsonValue *child = object.find(key);
  if (child == nullptr) child = &object.insert_or_assign(key, JsonValue(JsonObject()));
  set_at(*child, keys, index + 1, value);
  if (const JsonObject *emptied = child->if_object(); emptied != nullptr && emptied->empty()) object.erase(key);
}

}  // namespace

std::vector<std::string> default_fetch_settings() { return {"openlibrary", "inventaire", "applebooks"}; }

bool genre_settings_are_default(const Genres &genres) {
  return genres.limit == 5 && genres.exclude.empty() && genres.rename.empty();
}

std::string library_settings_path(std::string_view root) { return join_path(root, ".quelp/quelp.json"); }

LibrarySettings read_library_settings(std::string_view bytes) {
  LibrarySettings settings;
  auto parsed = format::parse_json(bytes);
  if (!parsed) {
    settings.problems.push_back(format::display_json_error(parsed.error()));
    return settings;
  }
  const JsonValue &document = *parsed;
  if (!document.is_object()) {
    settings.problems.push_back("isn't a JSON object");
    return settings;
  }

  const JsonValue *version = document.find("version");
  if (version == nullptr) {
    settings.problems.push_back("version is missing");
  } else if (const std::uint64_t *number = version->if_u64(); number != nullptr && *number >= 1 && *number <= u32_max) {
    settings.version = static_cast<std::uint32_t>(*number);
  } else {
    settings.problems.push_back("version isn't a positive whole number");
  }

  if (const JsonValue *import = find_path(document, {"settings", "transforms", "import"})) {
    if (const JsonArray *entries = import->if_array()) {
      for (const JsonValue &element : *entries) {
        if (auto entry = read_transform_entry(element))
          settings.transforms.push_back(std::move(*entry));
        else
          settings.problems.push_back(compact_json(element) + " isn't a transform to run on import");
      }
    } else {
      settings.problems.push_back("settings.transforms.import isn't a list");
    }
  }

  if (const JsonValue *fetch = find_path(document, {"settings", "fetch"})) {
    settings.fetch = read_fetch(*fetch);
    if (!settings.fetch) settings.problems.push_back(compact_json(*fetch) + " isn't how to fetch metadata");
  }

  if (const JsonValue *skill = find_path(document, {"settings", "skill"})) {
    if (const bool *flag = skill->if_bool())
      settings.skill = *flag;
    else
      settings.problems.push_back("settings.skill is " + compact_json(*skill) + ", not true or false");
  }
  return settings;
}

JsonValue transforms_to_json(const std::vector<TransformEntry> &transforms) {
  JsonArray entries;
  for (const TransformEntry &entry : transforms) {
    JsonObject object;
    object.insert_or_assign("name", JsonValue(entry.name));
    entries.emplace_back(std::move(object));
  }
  return JsonValue(std::move(entries));
}

void set_json_at_path(JsonValue &root, const std::vector<std::string> &keys, const std::optional<JsonValue> &value) {
  if (keys.empty()) return;
  set_at(root, keys, 0, value);
}

std::expected<void, format::FormatError> write_library_settings(const LibraryRoot &library, std::uint32_t version,
                                                                bool writable, const LibrarySettings &current,
                                                                const std::vector<SettingsEdit> &edits) {
  if (!writable) return std::unexpected(format::FormatError::invalid("library", "from a newer version"));
  std::string path = library_settings_path(library.path);
  auto bytes = read_regular_file(path, small_file_cap);
  if (!bytes) return std::unexpected(format::FormatError::io(path, std::move(bytes).error()));
  auto parsed = format::parse_json(*bytes);
  JsonValue document = parsed && parsed->is_object() ? std::move(*parsed) : settings_document(version, current);
  for (const SettingsEdit &edit : edits) {
    if (edit.keys.empty()) continue;
    std::vector<std::string> keys{"settings"};
    keys.insert(keys.end(), edit.keys.begin(), edit.keys.end());
    set_json_at_path(document, keys, edit.value);
  }
  return write_library_file_from_json(library, path, document);
}

}  // namespace quelp::core
