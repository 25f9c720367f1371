#include "core/library/disk/index_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include "core/platform/workers.h"
#include "core/platform/file.h"
#include "core/trace.h"
#include "format/json.h"
#include "format/json_internal.h"
#include "format/utf8.h"

namespace quelp::core {

using format::JsonValue;
using format::JsonWriter;
using format::Metadata;

namespace {

// ---------------------------------------------------------------- writing

void optional_text(JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  if (text) w.key(key).string(*text);
}

void text_list(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key).begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

format::JsonWriteOptions file_options() {
  format::JsonWriteOptions options;
  options.pretty = true;
  options.floats = format::JsonFloatLayout::NoPlusExponent;
  return options;
}

// ---------------------------------------------------------------- reading
//
// The shared JSON value keeps one value per key, so a first pass over the
// text finds records that give one of their own keys twice, which makes the
// whole file unreadable. Maps (books, editions, identifiers) keep their later
// entry, and unknown keys are skipped, as the second pass does.

enum class Shape : std::uint8_t { Skip, Index, Books, Book, Editions, Edition, Metadata, Creators, Creator, SeriesList,
                                  Series, Locations, Location, Tracks, Track };

struct Field {
  std::string_view key;
  Shape shape;
};

std::span<const Field> fields_of(Shape shape) {
  static constexpr Field index[] = {{"version", Shape::Skip}, {"books", Shape::Books}};
  static constexpr Field book[] = {{"path", Shape::Skip}, {"editions", Shape::Editions}};
  static constexpr Field edition[] = {{"file", Shape::Skip},    {"hash", Shape::Skip},     {"metadata", Shape::Metadata},
                                      {"drm", Shape::Skip},     {"epub", Shape::Skip},     {"duration", Shape::Skip},
                                      {"tracks", Shape::Tracks}};
  static constexpr Field metadata[] = {
      {"title", Shape::Skip},       {"titleFileAs", Shape::Skip}, {"subtitle", Shape::Skip},
      {"creators", Shape::Creators}, {"series", Shape::SeriesList}, {"identifiers", Shape::Skip},
      {"language", Shape::Skip},    {"publisher", Shape::Skip},   {"published", Shape::Skip},
      {"description", Shape::Skip}, {"genres", Shape::Skip},      {"locations", Shape::Locations}};
  static constexpr Field creator[] = {{"name", Shape::Skip}, {"roles", Shape::Skip}, {"fileAs", Shape::Skip}};
  static constexpr Field series[] = {{"name", Shape::Skip}, {"position", Shape::Skip}};
  static constexpr Field location[] = {{"name", Shape::Skip}, {"wikidata", Shape::Skip}};
  static constexpr Field track[] = {{"file", Shape::Skip}, {"title", Shape::Skip}, {"duration", Shape::Skip}};
  switch (shape) {
    case Shape::Index: return index;
    case Shape::Book: return book;
    case Shape::Edition: return edition;
    case Shape::Metadata: return metadata;
    case Shape::Creator: return creator;
    case Shape::Series: return series;
    case Shape::Location: return location;
    case Shape::Track: return track;
    default: return {};
  }
}

// What the values of a map or the elements of a list are.
Shape element_of(Shape shape) {
  switch (shape) {
    case Shape::Books: return Shape::Book;
    case Shape::Editions: return Shape::Edition;
    case Shape::Creators: return Shape::Creator;
    case Shape::SeriesList: return Shape::Series;
    case Shape::Locations: return Shape::Location;
    case Shape::Tracks: return Shape::Track;
    default: return Shape::Skip;
  }
}

class RepeatScan {
 public:
  explicit RepeatScan(std::string_view text) : t_(text) {}
  // True when no record gives one of its keys twice. The text is already
  // known to be one well-formed JSON value.
  bool clean() {
    value(Shape::Index);
    return !repeated_;
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // The string whose opening quote is at i_, decoded; i_ moves past it.
  std::string string() {
    const std::size_t start = i_;
    bool escaped = false;
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      if (t_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
      ++i_;
    }
    ++i_;
    const std::string_view raw = t_.substr(start, i_ - start);
    if (!escaped) return std::string(raw.substr(1, raw.size() - 2));
    auto decoded = format::parse_json(raw);
    return decoded && decoded->is_string() ? decoded->as_string() : std::string(raw);
  }
  void value(Shape shape) {
    ws();
    if (i_ >= t_.size() || repeated_) return;
    const char c = t_[i_];
    if (c == '{') {
      ++i_;
      const std::span<const Field> fields = fields_of(shape);
      std::uint32_t seen = 0;
      while (true) {
        ws();
        if (i_ >= t_.size() || t_[i_] == '}') break;
        if (t_[i_] == ',') {
          ++i_;
          continue;
        }
        const std::string key = string();
        ws();
        ++i_;  // ':'
        Shape child = element_of(shape);
        for (std::size_t f = 0; f < fields.size(); ++f) {
          if (fields[f].key != key) continue;
          if (seen & (1u << f)) repeated_ = true;
          seen |= 1u << f;
          child = fields[f].shape;
        }
        value(child);
        if (repeated_) return;
      }
      ++i_;
    } else if (c == '[') {
      ++i_;
      while (true) {
        ws();
        if (i_ >= t_.size() || t_[i_] == ']') break;
        if (t_[i_] == ',') {
          ++i_;
          continue;
        }
        value(element_of(shape));
        if (repeated_) return;
      }
      ++i_;
    } else if (c == '"') {
      string();
    } else {
      while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' && t_[i_] != '\n' &&
             t_[i_] != '\t' && t_[i_] != '\r')
        ++i_;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  bool repeated_ = false;
};

// The decoders follow the parse rules: a missing required key, a wrong type,
// or null where a value is not optional fails the whole parse.
struct Fail {};

const format::JsonObject& object(const JsonValue* v) {
  if (v == nullptr || !v->is_object()) throw Fail{};
  return v->as_object();
}
const JsonValue& required(const format::JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (v == nullptr) throw Fail{};
  return *v;
}
std::string text(const JsonValue& v) {
  if (!v.is_string()) throw Fail{};
  return v.as_string();
}
std::optional<std::string> optional_text(const format::JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return text(*v);
}
std::uint64_t whole(const JsonValue& v) {
  if (!v.is_u64()) throw Fail{};
  return v.as_u64();
}
const format::JsonArray* list(const format::JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) throw Fail{};
  return &v->as_array();
}

Metadata decode_metadata(const format::JsonObject& o) {
  Metadata m;
  m.title = text(required(o, "title"));
  m.title_file_as = optional_text(o, "titleFileAs");
  m.subtitle = optional_text(o, "subtitle");
  if (const auto* creators = list(o, "creators")) {
    for (const JsonValue& c : *creators) {
      const format::JsonObject& co = object(&c);
      format::Creator creator;
      creator.name = text(required(co, "name"));
      if (const auto* roles = list(co, "roles"))
        for (const JsonValue& r : *roles) creator.roles.push_back(text(r));
      creator.file_as = optional_text(co, "fileAs");
      m.creators.push_back(std::move(creator));
    }
  }
  if (const auto* series = list(o, "series")) {
    for (const JsonValue& s : *series) {
      const format::JsonObject& so = object(&s);
      format::Series item;
      item.name = text(required(so, "name"));
      if (const JsonValue* p = so.find("position"); p != nullptr && !p->is_null()) {
        if (!p->is_number()) throw Fail{};
        item.position = p->number_as_f64();
      }
      m.series.push_back(std::move(item));
    }
  }
  if (const JsonValue* ids = o.find("identifiers")) {
    for (const format::JsonMember& member : object(ids)) m.identifiers[member.key] = text(member.value);
  }
  m.language = optional_text(o, "language");
  m.publisher = optional_text(o, "publisher");
  m.published = optional_text(o, "published");
  m.description = optional_text(o, "description");
  if (const auto* genres = list(o, "genres"))
    for (const JsonValue& g : *genres) m.genres.push_back(text(g));
  if (const auto* locations = list(o, "locations")) {
    for (const JsonValue& l : *locations) {
      const format::JsonObject& lo = object(&l);
      format::Location location;
      location.name = text(required(lo, "name"));
      location.wikidata = optional_text(lo, "wikidata");
      m.locations.push_back(std::move(location));
    }
  }
  return m;
}

IndexedEdition decode_edition(const format::JsonObject& o) {
  IndexedEdition e;
  e.file = text(required(o, "file"));
  e.hash = text(required(o, "hash"));
  e.metadata = decode_metadata(object(&required(o, "metadata")));
  if (const JsonValue* drm = o.find("drm"); drm != nullptr && !drm->is_null()) {
    e.drm = drm_kind_from_word(text(*drm));
    if (!e.drm) throw Fail{};
  }
  if (const JsonValue* epub = o.find("epub")) e.epub = text(*epub);
  if (const JsonValue* d = o.find("duration"); d != nullptr && !d->is_null()) e.duration = whole(*d);
  if (const auto* tracks = list(o, "tracks")) {
    for (const JsonValue& t : *tracks) {
      const format::JsonObject& to = object(&t);
      IndexedTrack track;
      track.file = text(required(to, "file"));
      track.title = optional_text(to, "title");
      track.duration = whole(required(to, "duration"));
      e.tracks.push_back(std::move(track));
    }
  }
  return e;
}

Index decode_index(const JsonValue& value) {
  const format::JsonObject& top = object(&value);
  Index index;
  const std::uint64_t version = whole(required(top, "version"));
  if (version > std::numeric_limits<std::uint32_t>::max()) throw Fail{};
  index.version = static_cast<std::uint32_t>(version);
  for (const format::JsonMember& b : object(&required(top, "books"))) {
    auto book_id = format::parse_book_id(b.key);
    if (!book_id) throw Fail{};
    const format::JsonObject& bo = object(&b.value);
    IndexedBook book;
    book.path = text(required(bo, "path"));
    for (const format::JsonMember& e : object(&required(bo, "editions"))) {
      auto edition_id = format::parse_edition_id(e.key);
      if (!edition_id) throw Fail{};
      book.editions.insert_or_assign(*edition_id, decode_edition(object(&e.value)));
    }
    index.books.insert_or_assign(*book_id, std::move(book));
  }
  return index;
}

// The index as index_file_text writes it (its keys in its order, each map's
// key at most once), read straight into the records without building a
// JSON tree. White space between tokens is skipped as JSON skips it. It gives
// up on anything else (an unknown key, a null, a key given twice, a number
// other than plain digits where a whole number goes) and then the general
// reading decides; what it reads, the general reading reads the same.
// A map entry added as its key is read, before its value: at the end in
// constant time when the keys come in ascending order, as the writer gives
// them, else in its place. None when the key is already there.
template <class Map, class Key>
typename Map::mapped_type *add_entry(Map &map, Key &&key) {
  if (map.empty() || map.rbegin()->first < key)
    return &map.emplace_hint(map.end(), std::forward<Key>(key), typename Map::mapped_type{})->second;
  auto [at, added] = map.try_emplace(std::forward<Key>(key));
  return added ? &at->second : nullptr;
}

std::uint64_t load8(const char *p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

class LayoutReader {
 public:
  // Reads `text` from `from` on; nothing after its end is looked at.
  explicit LayoutReader(std::string_view text, std::size_t from = 0) : s_(text), i_(from) {}

  std::optional<Index> read() {
    Index index;
    if (!head(index)) return std::nullopt;
    if (!take('}') && (!book_entries(index) || !take('}'))) return std::nullopt;
    if (!closing()) return std::nullopt;
    return index;
  }

  // The opening up to and with the books' '{': the version.
  bool head(Index &index) {
    std::uint64_t version = 0;
    if (!take('{') || !key("version") || !whole(version) || version > std::numeric_limits<std::uint32_t>::max() ||
        !take(',') || !key("books") || !take('{'))
      return false;
    index.version = static_cast<std::uint32_t>(version);
    return true;
  }
  // One or more book entries, separated by commas.
  bool book_entries(Index &index) {
    std::string name;
    do {
      if (!string(name) || !take(':')) return false;
      auto id = format::parse_book_id(name);
      if (!id) return false;
      IndexedBook *book = add_entry(index.books, *id);
      if (book == nullptr || !book_of(*book)) return false;
    } while (take(','));
    return true;
  }
  // The end of the whole object, then only white space.
  bool closing() { return take('}') && at_end(); }
  // The same after the books' '}'.
  bool books_closing() { return take('}') && closing(); }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }

 private:
  // The writer indents with runs of spaces, skipped eight at a time.
  void ws() {
    const std::size_t n = s_.size();
    while (i_ < n) {
      const char c = s_[i_];
      if (c == ' ' && n - i_ >= 8) {
        const std::uint64_t other = load8(s_.data() + i_) ^ 0x2020202020202020ull;
        i_ += other == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(other)) / 8;
      } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return;
      }
    }
  }
  bool take(char c) {
    ws();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  // Moves i_ over bytes that are neither '"', '\\', a control character
  // nor non-ASCII, eight at a time; notes non-ASCII bytes passed over.
  void skip_plain(bool &non_ascii) {
    while (true) {
      i_ = format::json_plain_ascii_end(s_.data(), i_, s_.size());
      if (i_ == s_.size()) return;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      non_ascii = true;
      ++i_;
    }
  }

  // The escape after a backslash, decoded as the JSON reader decodes it.
  bool escape(std::string &out) {
    return format::decode_json_escape(s_.data(), i_, s_.size(), out) == format::JsonEscape::decoded;
  }

  // A string, decoded into `out` as the JSON reader decodes it: its bytes
  // must be UTF-8 once decoded, without control characters.
  bool string(std::string &out) {
    if (!take('"')) return false;
    const std::size_t start = i_;
    bool non_ascii = false;
    skip_plain(non_ascii);
    if (i_ == s_.size()) return false;
    out.assign(s_.data() + start, i_ - start);
    while (true) {
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\' || !escape(out)) return false;
      const std::size_t run = i_;
      skip_plain(non_ascii);
      if (i_ == s_.size()) return false;
      out.append(s_.data() + run, i_ - run);
    }
    return !non_ascii || format::is_valid_utf8(out);
  }

  // The next key when it is `name` (spelled without escapes), and its colon.
  bool key(std::string_view name) {
    ws();
    if (s_.size() - i_ < name.size() + 2 || s_[i_] != '"' || s_.substr(i_ + 1, name.size()) != name ||
        s_[i_ + 1 + name.size()] != '"')
      return false;
    i_ += name.size() + 2;
    return take(':');
  }
  // Whether a comma and then the key `name` follow; nothing is taken when not.
  bool next_key(std::string_view name) {
    const std::size_t at = i_;
    if (take(',') && key(name)) return true;
    i_ = at;
    return false;
  }

  // Digits without a leading zero (but "0"), within 64 bits.
  bool whole(std::uint64_t &out) {
    ws();
    const std::size_t start = i_;
    std::uint64_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      n = n * 10 + digit;
      ++i_;
    }
    if (i_ == start || (s_[start] == '0' && i_ - start > 1)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = n;
    return true;
  }
  bool null() {
    ws();
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }
  // Any JSON number, read by the JSON reader.
  bool number(double &out) {
    ws();
    const std::size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '+' ||
                              s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
      ++i_;
    auto value = format::parse_json(s_.substr(start, i_ - start));
    if (i_ == start || !value || !value->is_number()) return false;
    out = value->number_as_f64();
    return true;
  }

  // `[` items `]`, each read by `item`.
  template <class Item>
  bool list(Item item) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!item()) return false;
    } while (take(','));
    return take(']');
  }
  // `{` key: value pairs `}`, each value read by `value` given its key.
  template <class Value>
  bool map(Value value) {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string name;
    do {
      if (!string(name) || !take(':') || !value(std::string_view(name))) return false;
    } while (take(','));
    return take('}');
  }
  bool texts(std::vector<std::string> &out) {
    return list([&] { return string(out.emplace_back()); });
  }
  // An optional text after a comma, when its key comes next.
  bool optional_text(std::string_view name, std::optional<std::string> &out) {
    if (!next_key(name)) return true;
    return string(out.emplace());
  }

  bool book_of(IndexedBook &book) {
    if (!take('{') || !key("path") || !string(book.path) || !take(',') || !key("editions")) return false;
    if (!map([&](std::string_view id_text) {
          auto id = format::parse_edition_id(id_text);
          if (!id) return false;
          IndexedEdition *edition = add_entry(book.editions, *id);
          return edition != nullptr && edition_of(*edition);
        }))
      return false;
    return take('}');
  }

  bool edition_of(IndexedEdition &e) {
    if (!take('{') || !key("file") || !string(e.file) || !take(',') || !key("hash") || !string(e.hash) ||
        !take(',') || !key("metadata") || !metadata_of(e.metadata))
      return false;
    if (next_key("drm")) {
      std::string word;
      if (!string(word)) return false;
      e.drm = drm_kind_from_word(word);
      if (!e.drm) return false;
    }
    if (next_key("epub") && !string(e.epub)) return false;
    if (next_key("duration") && !whole(e.duration.emplace())) return false;
    if (next_key("tracks") && !list([&] {
          IndexedTrack &track = e.tracks.emplace_back();
          return take('{') && key("file") && string(track.file) && optional_text("title", track.title) &&
                 take(',') && key("duration") && whole(track.duration) && take('}');
        }))
      return false;
    return take('}');
  }

  bool metadata_of(Metadata &m) {
    if (!take('{') || !key("title") || !string(m.title) || !optional_text("titleFileAs", m.title_file_as) ||
        !optional_text("subtitle", m.subtitle))
      return false;
    if (next_key("creators") && !list([&] {
          format::Creator &creator = m.creators.emplace_back();
          if (!take('{') || !key("name") || !string(creator.name)) return false;
          if (next_key("roles") && !texts(creator.roles)) return false;
          return optional_text("fileAs", creator.file_as) && take('}');
        }))
      return false;
    if (next_key("series") && !list([&] {
          format::Series &series = m.series.emplace_back();
          if (!take('{') || !key("name") || !string(series.name)) return false;
          // A position that is not finite is written as null.
          if (next_key("position") && !null() && !number(series.position.emplace())) return false;
          return take('}');
        }))
      return false;
    if (next_key("identifiers") && !map([&](std::string_view scheme) {
          std::string *value = add_entry(m.identifiers, std::string(scheme));
          return value != nullptr && string(*value);
        }))
      return false;
    if (!optional_text("language", m.language) || !optional_text("publisher", m.publisher) ||
        !optional_text("published", m.published) || !optional_text("description", m.description))
      return false;
    if (next_key("genres") && !texts(m.genres)) return false;
    if (next_key("locations") && !list([&] {
          format::Location &location = m.locations.emplace_back();
          return take('{') && key("name") && string(location.name) && optional_text("wikidata", location.wikidata) &&
                 take('}');
        }))
      return false;
    return take('}');
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

void serialize_metadata(JsonWriter& w, const Metadata& m) {
  w.begin_object();
  w.key("title").string(m.title);
  optional_text(w, "titleFileAs", m.title_file_as);
  optional_text(w, "subtitle", m.subtitle);
  if (!m.creators.empty()) {
    w.key("creators").begin_array();
    for (const format::Creator& c : m.creators) {
      w.begin_object();
      w.key("name").string(c.name);
      text_list(w, "roles", c.roles);
      optional_text(w, "fileAs", c.file_as);
      w.end_object();
    }
    w.end_array();
  }
  if (!m.series.empty()) {
    w.key("series").begin_array();
    for (const format::Series& s : m.series) {
      w.begin_object();
      w.key("name").string(s.name);
      if (s.position) w.key("position").f64(*s.position);
      w.end_object();
    }
    w.end_array();
  }
  if (!m.identifiers.empty()) {
    w.key("identifiers").begin_object();
    for (const auto& [scheme, value] : m.identifiers) w.key(scheme).string(value);
    w.end_object();
  }
  optional_text(w, "language", m.language);
  optional_text(w, "publisher", m.publisher);
  optional_text(w, "published", m.published);
  optional_text(w, "description", m.description);
  text_list(w, "genres", m.genres);
  if (!m.locations.empty()) {
    w.key("locations").begin_array();
    for (const format::Location& l : m.locations) {
      w.begin_object();
      w.key("name").string(l.name);
      optional_text(w, "wikidata", l.wikidata);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void serialize_indexed_edition(JsonWriter& w, const IndexedEdition& e) {
  w.begin_object();
  w.key("file").string(e.file);
  w.key("hash").string(e.hash);
  w.key("metadata");
  serialize_metadata(w, e.metadata);
  if (e.drm) w.key("drm").string(drm_kind_word(*e.drm));
  if (!e.epub.empty()) w.key("epub").string(e.epub);
  if (e.duration) w.key("duration").u64(*e.duration);
  if (!e.tracks.empty()) {
    w.key("tracks").begin_array();
    for (const IndexedTrack& t : e.tracks) {
      w.begin_object();
      w.key("file").string(t.file);
      optional_text(w, "title", t.title);
      w.key("duration").u64(t.duration);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void serialize_indexed_book(JsonWriter& w, const IndexedBook& book) {
  w.begin_object();
  w.key("path").string(book.path);
  w.key("editions").begin_object();
  for (const auto& [id, edition] : book.editions) {
    w.key(format::display_id(id));
    serialize_indexed_edition(w, edition);
  }
  w.end_object();
  w.end_object();
}

void write_index_version_entry(JsonWriter& w, std::uint32_t version) { w.key("version").u64(version); }

namespace {

using BookEntry = std::map<format::BookId, IndexedBook>::const_iterator;

void write_book_entries(JsonWriter& w, BookEntry from, BookEntry to) {
  for (; from != to; ++from) {
    w.key(format::display_id(from->first));
    serialize_indexed_book(w, from->second);
  }
}

// A run of books whose entries are written together.
struct BookRun {
  BookEntry from, to;
};

// The entries of a run of books as they stand inside "books", written into
// `text` by a writer of their own placed at that depth. The text before the
// returned offset is the writer's opening of the two objects; the run's
// first entry lacks the comma that separates it from the entry before.
std::size_t write_book_run(const BookRun& run, std::string& text) {
  text.clear();
  JsonWriter w(text, file_options());
  w.begin_object();
  w.key("books").begin_object();
  const std::size_t from_offset = text.size();
  write_book_entries(w, run.from, run.to);
  return from_offset;
}

// Writes the runs on `workers` threads and hands each one's entries to
// `put` in the runs' order, a comma before each. The workers write into a
// ring of rooms, twice as many as they are, each used again once the run
// written in it was handed on: the text is never held whole, and each room
// keeps the memory it grew to. A worker that finds the next run to hand on
// written hands it on, and every written run after it, one worker at a
// time; the others go on writing, and wait only when the ring is full.
void hand_on_runs(const std::vector<BookRun>& runs, std::size_t workers,
                  const std::function<void(std::string_view)>& put) {
  struct Room {
    std::string text;
    std::size_t from_offset = 0;
    std::size_t free_for = 0;  // the run the room may be written for next
    bool written = false;      // the run it is free for is written in it
  };
  std::vector<Room> rooms(2 * workers);
  for (std::size_t r = 0; r < rooms.size(); ++r) rooms[r].free_for = r;
  std::mutex lock;
  std::condition_variable room_freed;
  std::size_t turn = 0;  // the run to hand on next
  bool handing = false;  // a worker is handing runs on
  run_each_in_threads(
      runs.size(), workers,
      [&](std::size_t k, std::size_t) {
        Room& room = rooms[k % rooms.size()];
        {
          std::unique_lock held(lock);
          room_freed.wait(held, [&] { return room.free_for == k; });
        }
        room.from_offset = write_book_run(runs[k], room.text);
        std::unique_lock held(lock);
        room.written = true;
        if (handing) return;  // the handing worker finds it written
        handing = true;
        while (turn < runs.size() && rooms[turn % rooms.size()].written) {
          Room& next = rooms[turn % rooms.size()];
          held.unlock();
          put(",");
          put(std::string_view(next.text).substr(next.from_offset));
          held.lock();
          next.written = false;
          next.free_for = turn + rooms.size();
          ++turn;
          room_freed.notify_all();
        }
        handing = false;
      },
      // `put` may write to a file this thread opened.
      Descriptors::Shared);
}

}  // namespace

void index_file_pieces(const Index& index, const std::function<void(std::string_view)>& put) {
  // Books are written in runs on worker threads and handed on in their
  // order; the first run is written by the file's own writer, which then
  // closes the objects as it would after any entry. A run's text is small
  // enough to be written in memory its worker freed before.
  constexpr std::size_t books_per_run = 32;
  std::vector<BookRun> runs;
  BookEntry first_end = index.books.end();
  if (index.books.size() > 8 * books_per_run && scan_workers() > 1) {
    std::size_t n = 0;
    for (auto it = index.books.begin(); it != index.books.end(); ++it, ++n) {
      if (n % books_per_run != 0 || n == 0) continue;
      if (runs.empty()) first_end = it;
      else runs.back().to = it;
      runs.push_back(BookRun{it, index.books.end()});
    }
  }

  std::string out;
  JsonWriter w(out, file_options());
  w.begin_object();
  write_index_version_entry(w, index.version);
  w.key("books").begin_object();
  write_book_entries(w, index.books.begin(), first_end);
  put(out);
  if (!runs.empty()) hand_on_runs(runs, std::min(scan_workers(), runs.size()), put);
  // The writer only appends: what it closes with is all that is left.
  out.clear();
  w.end_object();
  w.end_object();
  out += '\n';
  put(out);
}

std::string index_file_text(const Index& index) {
  std::string text;
  index_file_pieces(index, [&text](std::string_view piece) { text.append(piece); });
  return text;
}

std::optional<Index> parse_index_text(std::string_view text) {
  if (std::optional<Index> index = parse_index_layout(text)) return index;
  return parse_index_json(text);
}

namespace {

// A large index is read in pieces on worker threads, each piece a run of
// whole book entries; it is cut at the commas between two books, which in
// the writer's layout are the only commas followed by a line break and the
// four spaces of a book's key. The pieces' books are joined in their order;
// a book given twice fails the whole as it does when read in one go. None
// when the text is small or a piece is not in the layout.
std::optional<Index> read_index_in_pieces(std::string_view text) {
  constexpr std::size_t piece_bytes = std::size_t{1} << 20;
  const std::size_t pieces = std::min(scan_workers(), text.size() / piece_bytes);
  if (pieces < 2) return std::nullopt;
  constexpr std::string_view between_books = ",\n    \"";
  std::vector<std::size_t> cuts;  // the commas
  for (std::size_t k = 1; k < pieces; ++k) {
    const std::size_t from = std::max(k * (text.size() / pieces), cuts.empty() ? 0 : cuts.back() + 1);
    const std::size_t comma = text.find(between_books, from);
    if (comma == std::string_view::npos) break;
    cuts.push_back(comma);
  }
  if (cuts.empty()) return std::nullopt;

  std::vector<std::optional<Index>> read(cuts.size() + 1);
  std::vector<std::size_t> slots(read.size());
  WorkList<std::size_t> work(slots);
  run_worker_threads(std::min(scan_workers(), read.size()), [&](std::size_t) {
    while (auto k = work.take()) {
      const bool first = *k == 0, last = *k == cuts.size();
      const std::string_view piece = last ? text : text.substr(0, cuts[*k]);
      LayoutReader reader(piece, first ? 0 : cuts[*k - 1] + 1);
      Index index;
      if (first ? reader.head(index) && reader.book_entries(index) && reader.at_end()
                : reader.book_entries(index) && (last ? reader.books_closing() : reader.at_end()))
        read[*k] = std::move(index);
    }
  });

  for (const std::optional<Index> &piece : read)
    if (!piece) return std::nullopt;
  Index index = std::move(*read[0]);
  for (std::size_t k = 1; k < read.size(); ++k) {
    auto &books = read[k]->books;
    while (!books.empty()) {
      auto node = books.extract(books.begin());
      if (index.books.empty() || index.books.rbegin()->first < node.key()) {
        index.books.insert(index.books.end(), std::move(node));
      } else if (!index.books.insert(std::move(node)).inserted) {
        return std::nullopt;
      }
    }
  }
  return index;
}

}  // namespace

std::optional<Index> parse_index_layout(std::string_view text) {
  if (std::optional<Index> index = read_index_in_pieces(text)) return index;
  return LayoutReader(text).read();
}

std::optional<Index> parse_index_json(std::string_view text) {
  auto value = format::parse_json(text);
  if (!value) return std::nullopt;
  if (!RepeatScan(text).clean()) return std::nullopt;
  try {
    return decode_index(*value);
  } catch (const Fail&) {
    return std::nullopt;
  }
}

std::expected<std::optional<Index>, format::FormatError> read_index_file(const std::string& path) {
  // The text is let go as soon as it is parsed: its room goes back to the
  // system instead of staying with the thread that read it.
  auto bytes = read_regular_file_mapped(path, large_file_cap);
  if (!bytes) {
    if (bytes.error().os_error == ENOENT) return std::optional<Index>();
    return std::unexpected(format::FormatError::io(path, bytes.error()));
  }
  return parse_index_text(bytes->view());
}

std::expected<std::optional<Index>, format::FormatError> read_index_file_traced(const std::string& path) {
  return traced_read("reading the index", path, [&] { return read_index_file(path); });
}

}  // namespace quelp::core
