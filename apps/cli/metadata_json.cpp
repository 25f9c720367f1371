#include "cli/metadata_json.h"

#include <array>
#include <cstdint>
#include <utility>

#include "cli/book_records.h"
#include "core/library/disk/settings.h"
#include "format/json_repeats.h"
#include "format/unicode.h"

namespace quelp::cli {

format::JsonValue metadata_json_value(const format::Metadata& m) {
  format::JsonObject object;
  put_text(object, "title", m.title);
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"titleFileAs", &m.title_file_as}, {"subtitle", &m.subtitle},   {"language", &m.language},
      {"publisher", &m.publisher},       {"published", &m.published}, {"description", &m.description},
  };
  for (const auto& [key, text] : texts)
    if (*text) put_text(object, key, **text);
  if (!m.creators.empty()) put_creators(object, "creators", m.creators);
  if (!m.series.empty()) put_series(object, "series", m.series);
  if (!m.identifiers.empty()) put_identifiers(object, "identifiers", m.identifiers);
  if (!m.genres.empty()) put_texts(object, "genres", m.genres);
  if (!m.locations.empty()) put_locations(object, "locations", m.locations);
  return format::JsonValue(std::move(object));
}

// ---------------------------------------------------------------- edit's input

namespace {

using format::JsonError;
using format::JsonValue;

// Keys given twice inside the records of the nested lists.
constexpr format::JsonShapeField creator_fields[] = {{"name"}, {"roles"}, {"fileAs"}};
constexpr format::JsonShapeField series_fields[] = {{"name"}, {"position"}};
constexpr format::JsonShapeField location_fields[] = {{"name"}, {"wikidata"}};
constexpr format::JsonShape creator_shape{creator_fields};
constexpr format::JsonShape series_shape{series_fields};
constexpr format::JsonShape location_shape{location_fields};
constexpr format::JsonShape creator_list{{}, &creator_shape};
constexpr format::JsonShape series_list{{}, &series_shape};
constexpr format::JsonShape location_list{{}, &location_shape};

template <class T>
std::expected<void, JsonError> assign(std::optional<T>& field, std::expected<std::optional<T>, JsonError> read) {
  if (!read) return std::unexpected(std::move(read).error());
  field = std::move(*read);
  return {};
}

std::expected<std::optional<std::string>, JsonError> read_text(const JsonValue& v) {
  if (v.is_null()) return std::nullopt;
  if (const std::string* s = v.if_string()) return *s;
  return std::unexpected(format::json_invalid_type(v, "a string"));
}

std::expected<std::optional<std::vector<std::string>>, JsonError> read_genres(const JsonValue& v) {
  if (v.is_null()) return std::nullopt;
  auto list = format::text_list_from_json(v);
  if (!list) return std::unexpected(std::move(list).error());
  return std::move(*list);
}

std::expected<std::optional<format::TextMap>, JsonError> read_identifiers(const JsonValue& v) {
  if (v.is_null()) return std::nullopt;
  auto map = format::text_map_from_json(v);
  if (!map) return std::unexpected(std::move(map).error());
  return std::move(*map);
}

// The thirteen keys in their order, which is also the order of the array
// form.
constexpr std::array<std::string_view, 13> change_keys = {
    "title",    "titleFileAs", "subtitle",  "creators",    "series", "identifiers", "language",
    "publisher", "published",  "description", "genres",    "locations", "cover",
};

// The shape of the records inside the value of key `index`, for keys given
// twice; nullptr for values without records.
const format::JsonShape* nested_shape(std::size_t index) {
  switch (index) {
    case 3: return &creator_list;
    case 4: return &series_list;
    case 11: return &location_list;
    default: return nullptr;
  }
}

std::expected<void, JsonError> read_change(format::MetadataChanges& c, std::size_t index, const JsonValue& v) {
  switch (index) {
    case 0: return assign(c.title, read_text(v));
    case 1: return assign(c.title_file_as, read_text(v));
    case 2: return assign(c.subtitle, read_text(v));
    case 3: return assign(c.creators, format::creator_list_from_json(v));
    case 4: return assign(c.series, format::series_list_from_json(v));
    case 5: return assign(c.identifiers, read_identifiers(v));
    case 6: return assign(c.language, read_text(v));
    case 7: return assign(c.publisher, read_text(v));
    case 8: return assign(c.published, read_text(v));
    case 9: return assign(c.description, read_text(v));
    case 10: return assign(c.genres, read_genres(v));
    case 11: return assign(c.locations, format::location_list_from_json(v));
    default: return assign(c.cover, read_text(v));
  }
}

// Walks the members of a document already known to be well formed, in the
// order they are written, so that the first fault in the text is the one
// reported.
class InputReader {
 public:
  explicit InputReader(std::string_view text) : text_(text) {}

  std::expected<format::MetadataChanges, JsonError> read(std::size_t start) {
    i_ = start;
    const bool object = text_[i_++] == '{';
    const char close = object ? '}' : ']';
    std::array<bool, change_keys.size()> seen{};
    std::size_t position = 0;
    for (skip_ws(); text_[i_] != close; skip_ws()) {
      if (text_[i_] == ',') {
        ++i_;
        continue;
      }
      std::size_t index = change_keys.size();
      if (object) {
        auto key = next_value();
        const std::size_t key_end = i_;
        skip_ws();
        ++i_;  // ':'
        for (std::size_t k = 0; k < change_keys.size(); ++k)
          if (change_keys[k] == key.value.as_string()) index = k;
        if (index < change_keys.size() && seen[index])
          return std::unexpected(at(key_end, format::json_duplicate_field(change_keys[index])));
      } else {
        if (position == change_keys.size())
          return std::unexpected(at(i_, format::json_invalid_length(position + 1, "13 elements in sequence")));
        index = position++;
      }
      const std::size_t value_start = i_;
      auto value = next_value();
      if (index == change_keys.size()) continue;  // an unknown key: its value is skipped
      seen[index] = true;
      const std::string_view value_text = text_.substr(value_start, i_ - value_start);
      if (const format::JsonShape* shape = nested_shape(index)) {
        if (auto repeated = format::json_repeated_record_key(value_text, *shape))
          return std::unexpected(at(value_start + repeated->end, format::json_duplicate_field(repeated->key)));
      }
      if (auto r = read_change(changes_, index, value.value); !r) return std::unexpected(at(i_, r.error()));
    }
    return std::move(changes_);
  }

 private:
  void skip_ws() {
    while (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r') ++i_;
  }

  format::JsonPrefix next_value() {
    // The document was read whole before, so its parts read again.
    auto prefix = format::parse_json_prefix(text_.substr(i_)).value();
    i_ += prefix.end;
    return prefix;
  }

  // The error placed where reading stopped.
  JsonError at(std::size_t point, JsonError error) const {
    return format::json_error_at(text_, point, std::move(error.description));
  }

  std::string_view text_;
  std::size_t i_ = 0;
  format::MetadataChanges changes_;
};

}  // namespace

std::expected<format::MetadataChanges, JsonError> deserialize_metadata_input(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    ++start;
  if (start == text.size() || (text[start] != '{' && text[start] != '[')) {
    // Nothing, or a value that is no set of changes.
    auto prefix = format::parse_json_prefix(text);
    if (!prefix) return std::unexpected(std::move(prefix).error());
    return std::unexpected(format::json_error_at(
        text, prefix->end, format::json_invalid_type(prefix->value, "struct MetadataChanges").description));
  }
  if (auto whole = format::parse_json(text); !whole) return std::unexpected(std::move(whole).error());
  return InputReader(text).read(start);
}

// ---------------------------------------------------------------- small values

format::JsonValue edition_kind_json_value(format::EditionKind kind) {
  return format::JsonValue(format::edition_kind_word(kind));
}

format::JsonValue genre_settings_json(const core::Genres& genres) {
  format::JsonObject object;
  object.insert_or_assign("limit", format::JsonValue(genres.limit));
  if (!genres.exclude.empty()) put_texts(object, "exclude", genres.exclude);
  if (!genres.rename.empty()) put_identifiers(object, "rename", genres.rename);
  return format::JsonValue(std::move(object));
}

std::string metadata_title_or(const std::optional<format::Metadata>& metadata, std::string_view fallback) {
  return metadata ? metadata->title : std::string(fallback);
}

}  // namespace quelp::cli
