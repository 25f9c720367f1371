#include "core/library/index_file.h"

#include <cerrno>
#include <limits>
#include <span>

#include "core/platform/file.h"
#include "core/trace.h"
#include "format/json.h"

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

std::string index_file_text(const Index& index) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out, file_options());
  w.begin_object();
  write_index_version_entry(w, index.version);
  w.key("books").begin_object();
  for (const auto& [id, book] : index.books) {
    w.key(format::display_id(id));
    serialize_indexed_book(w, book);
  }
  w.end_object();
  w.end_object();
  out += '\n';
  return out;
}

std::optional<Index> parse_index_text(std::string_view text) {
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
  auto bytes = read_regular_file(path, large_file_cap);
  if (!bytes) {
    if (bytes.error().os_error == ENOENT) return std::optional<Index>();
    return std::unexpected(format::FormatError::io(path, bytes.error()));
  }
  return parse_index_text(*bytes);
}

std::expected<std::optional<Index>, format::FormatError> read_index_file_traced(const std::string& path) {
  return traced_read("reading the index", path, [&] { return read_index_file(path); });
}

}  // namespace quelp::core
