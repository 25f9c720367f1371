#include "core/library/index/launch_cache.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/library/read/folder_walk.h"
#include "core/library/model/journal.h"
#include "core/library/model/state.h"
#include "core/platform/file.h"
#include "core/platform/kept_threads.h"
#include "core/platform/memory.h"
#include "core/platform/path.h"
#include "core/sha256.h"
#include "core/trace.h"
#include "format/json.h"
#include "format/json_repeats.h"
#include "format/utf8.h"

namespace quelp::core {

using format::FormatError;
using format::JsonArray;
using format::JsonObject;
using format::JsonValue;

namespace {

// ---------------------------------------------------------------- reading

constexpr format::JsonShapeField time_fields[] = {{"secs_since_epoch"}, {"nanos_since_epoch"}};
constexpr format::JsonShape time_shape{time_fields};
constexpr format::JsonShapeField entry_fields[] = {{"name"}, {"size"}, {"modified", &time_shape}, {"id"}};
constexpr format::JsonShape entry_shape{entry_fields};
constexpr format::JsonShape entry_list_shape{{}, &entry_shape};
constexpr format::JsonShape folders_shape{{}, &entry_list_shape};
constexpr format::JsonShapeField settings_file_fields[] = {{"device"}, {"inode"}, {"modified", &time_shape}};
constexpr format::JsonShape settings_file_shape{settings_file_fields};
constexpr format::JsonShapeField cache_fields[] = {
    {"version"},    {"root"},      {"folders", &folders_shape}, {"book_files_seen"}, {"edition_files_seen"},
    {"wall_times"}, {"had_files"}, {"missing"},                {"sequence"},        {"covers"},
    {"settings_file", &settings_file_shape}};
constexpr format::JsonShape cache_shape{cache_fields};

// Any refusal unwinds the whole parse: the file is then no cache at all.
struct Refused {};

const JsonObject &object(const JsonValue &v) {
  if (!v.is_object()) throw Refused{};
  return v.as_object();
}
const JsonArray &array(const JsonValue &v) {
  if (!v.is_array()) throw Refused{};
  return v.as_array();
}
const std::string &text(const JsonValue &v) {
  if (!v.is_string()) throw Refused{};
  return v.as_string();
}
std::uint64_t whole(const JsonValue &v, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  if (!v.is_u64() || v.as_u64() > max) throw Refused{};
  return v.as_u64();
}
template <class Id>
Id id_of(const JsonValue &v) {
  auto id = format::parse_id<Id>(text(v));
  if (!id) throw Refused{};
  return *id;
}

// A record's members by name from an object, or by place from an array of
// its members' values in declaration order, of which the first `least` must
// be there; a member that is not given is nullptr.
std::vector<const JsonValue *> record_members(const JsonValue &v, std::span<const std::string_view> names,
                                              std::size_t least) {
  std::vector<const JsonValue *> members(names.size(), nullptr);
  if (v.is_array()) {
    const JsonArray &values = v.as_array();
    if (values.size() < least || values.size() > names.size()) throw Refused{};
    for (std::size_t i = 0; i < values.size(); ++i) members[i] = &values[i];
    return members;
  }
  const JsonObject &o = object(v);
  for (std::size_t i = 0; i < names.size(); ++i) members[i] = o.find(names[i]);
  return members;
}
const JsonValue &given(const JsonValue *v) {
  if (v == nullptr) throw Refused{};
  return *v;
}

constexpr std::string_view time_names[] = {"secs_since_epoch", "nanos_since_epoch"};
constexpr std::string_view entry_names[] = {"name", "size", "modified", "id"};
constexpr std::string_view cache_names[] = {"version",    "root",      "folders", "book_files_seen",
                                            "edition_files_seen", "wall_times", "had_files", "missing",
                                            "sequence",   "covers",    "settings_file"};
constexpr std::string_view settings_file_names[] = {"device", "inode", "modified"};

// A time from its whole seconds and nanoseconds, which may carry into the
// seconds.
FileTime file_time_of(std::uint64_t secs, std::uint64_t nanos) {
  if (nanos > std::numeric_limits<std::uint32_t>::max()) throw Refused{};
  const std::uint64_t carried = secs + nanos / 1'000'000'000;
  if (carried < secs || carried > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Refused{};
  return FileTime{static_cast<std::int64_t>(carried), static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

std::optional<FileTime> read_time(const JsonValue *v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_object())
    for (const format::JsonMember &member : v->as_object())
      if (member.key != "secs_since_epoch" && member.key != "nanos_since_epoch") throw Refused{};
  const std::vector<const JsonValue *> m = record_members(*v, time_names, 2);
  return file_time_of(whole(given(m[0])), whole(given(m[1])));
}

// A settings file's identity, or none for null.
std::optional<SettingsFileIdentity> read_settings_file(const JsonValue &v) {
  if (v.is_null()) return std::nullopt;
  const std::vector<const JsonValue *> m = record_members(v, settings_file_names, 3);
  std::optional<FileTime> modified = read_time(&given(m[2]));
  if (!modified) throw Refused{};
  return SettingsFileIdentity{whole(given(m[0])), whole(given(m[1])), *modified};
}

Entry read_entry(const JsonValue &v) {
  const std::vector<const JsonValue *> m = record_members(v, entry_names, 4);
  Entry entry;
  entry.name = text(given(m[0]));
  entry.size = whole(given(m[1]));
  entry.modified = read_time(m[2]);
  const JsonArray &id = array(given(m[3]));
  if (id.size() != 2) throw Refused{};
  entry.id = {whole(id[0]), whole(id[1])};
  return entry;
}

// A key that holds a whole number: digits only, no leading zero but "0".
TimeMs wall_time_key(std::string_view key) {
  if (key.empty() || key.size() > 20 || (key.size() > 1 && key.front() == '0')) throw Refused{};
  TimeMs n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') throw Refused{};
    const TimeMs digit = static_cast<TimeMs>(c - '0');
    if (n > (std::numeric_limits<TimeMs>::max() - digit) / 10) throw Refused{};
    n = n * 10 + digit;
  }
  return n;
}

LaunchCache read_cache(const JsonValue &value) {
  const std::vector<const JsonValue *> m = record_members(value, cache_names, 5);
  LaunchCache cache;
  cache.version = static_cast<std::uint32_t>(whole(given(m[0]), std::numeric_limits<std::uint32_t>::max()));
  cache.root = text(given(m[1]));
  for (const format::JsonMember &folder : object(given(m[2]))) {
    std::vector<Entry> entries;
    for (const JsonValue &entry : array(folder.value)) entries.push_back(read_entry(entry));
    cache.folders[RelPath::from_text(folder.key)] = std::move(entries);
  }
  for (const format::JsonMember &seen : object(given(m[3]))) {
    auto id = format::parse_book_id(seen.key);
    if (!id) throw Refused{};
    cache.book_files_seen[*id] = text(seen.value);
  }
  for (const format::JsonMember &seen : object(given(m[4]))) {
    auto id = format::parse_edition_id(seen.key);
    if (!id) throw Refused{};
    cache.edition_files_seen[*id] = text(seen.value);
  }
  if (const JsonValue *walls = m[5])
    for (const format::JsonMember &wall : object(*walls)) cache.wall_times[wall_time_key(wall.key)] = whole(wall.value);
  if (const JsonValue *had = m[6])
    for (const JsonValue &id : array(*had)) cache.had_files.insert(id_of<EditionId>(id));
  if (const JsonValue *missing = m[7]) {
    for (const JsonValue &item : array(*missing)) {
      const JsonArray &parts = array(item);
      if (parts.size() != 3) throw Refused{};
      std::optional<EditionId> edition;
      if (!parts[1].is_null()) edition = id_of<EditionId>(parts[1]);
      cache.missing[{id_of<BookId>(parts[0]), edition}] = text(parts[2]);
    }
  }
  if (const JsonValue *sequence = m[8]) cache.sequence = whole(*sequence);
  if (const JsonValue *covers = m[9]) {
    for (const format::JsonMember &cover : object(*covers)) {
      auto id = format::parse_edition_id(cover.key);
      const JsonArray &parts = array(cover.value);
      if (!id || parts.size() != 2 || !parts[1].is_bool()) throw Refused{};
      cache.covers[*id] = CoverSource{text(parts[0]), parts[1].as_bool()};
    }
  }
  if (const JsonValue *settings_file = m[10]) cache.settings_file = read_settings_file(*settings_file);
  return cache;
}

// The text exactly as launch_cache_text writes it (its keys in its order,
// no white space, no string with an escape), read straight into the cache.
// It gives up on anything else, a map's key given twice included (the
// general reading keeps one value per key), and then the general reading
// above decides: what it reads, that reading reads the same.
// How many of the bytes are `c`: sixteen bytes compared at a time where
// the processor can, their matches summed in byte-wide counters that are
// added up before any can overflow.
std::size_t count_byte(std::string_view s, char c) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  while (s.size() - i >= 16) {
    __m128i counts = _mm_setzero_si128();
    const std::size_t blocks = std::min<std::size_t>((s.size() - i) / 16, 255);
    for (std::size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data() + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(block, wanted));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < s.size(); ++i) n += s[i] == c ? 1 : 0;
  return n;
}

class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : s_(text) {}

  std::optional<LaunchCache> read() {
    try {
      LaunchCache cache;
      std::uint64_t version = 0;
      if (!take("{\"version\":") || !number(version) || version > std::numeric_limits<std::uint32_t>::max() ||
          !take(",\"root\":") || !string(cache.root) || !take(",\"folders\":"))
        return std::nullopt;
      cache.version = static_cast<std::uint32_t>(version);
      if (!folders(cache.folders)) return std::nullopt;
      if (!take(",\"book_files_seen\":") || !hashes(cache.book_files_seen) ||
          !take(",\"edition_files_seen\":") || !hashes(cache.edition_files_seen) || !take(",\"wall_times\":"))
        return std::nullopt;
      if (!map([&](std::string_view key) {
            std::uint64_t wall = 0;
            if (!number(wall)) return false;
            return put(cache.wall_times, wall_time_key(key), wall);
          }))
        return std::nullopt;
      if (!take(",\"had_files\":") || !list([&] {
            std::string_view id;
            if (!string(id)) return false;
            cache.had_files.emplace_hint(cache.had_files.end(), id_of<EditionId>(id));
            return true;
          }))
        return std::nullopt;
      if (!take(",\"missing\":") || !list([&] { return missing(cache); })) return std::nullopt;
      if (!take(",\"sequence\":") || !number(cache.sequence) || !take(",\"covers\":")) return std::nullopt;
      if (!map([&](std::string_view key) {
            std::string_view source;
            if (!take("[") || !string(source) || !take(",")) return false;
            bool cached = take("true");
            if (!cached && !take("false")) return false;
            if (!take("]")) return false;
            return put(cache.covers, id_of<EditionId>(key), CoverSource{std::string(source), cached});
          }))
        return std::nullopt;
      if (!take(",\"settings_file\":") || !settings_file(cache.settings_file)) return std::nullopt;
      if (!take("}") || i_ != s_.size()) return std::nullopt;
      return cache;
    } catch (const Refused &) {
      return std::nullopt;
    }
  }

 private:
  template <class Id>
  static Id id_of(std::string_view text) {
    auto id = format::parse_id<Id>(text);
    if (!id) throw Refused{};
    return *id;
  }

  // Adds a map's pair, placed first after the last pair (where the writer's
  // order puts it); false when its key was there already.
  template <class Map, class Key, class Value>
  static bool put(Map &map, Key key, Value value) {
    const std::size_t before = map.size();
    map.emplace_hint(map.end(), std::move(key), std::move(value));
    return map.size() != before;
  }

  bool take(std::string_view expected) {
    if (s_.substr(i_, expected.size()) != expected) return false;
    i_ += expected.size();
    return true;
  }

  // Digits without a leading zero (but "0"), within 64 bits.
  bool number(std::uint64_t &out) {
    const std::size_t start = i_;
    std::uint64_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      n = n * 10 + digit;
      ++i_;
    }
    if (i_ == start || (s_[start] == '0' && i_ - start > 1)) return false;
    out = n;
    return true;
  }

  // A string of UTF-8 without escapes or control characters.
  bool string(std::string_view &out) {
    if (!take("\"")) return false;
    const std::size_t start = i_;
    bool non_ascii = false;
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      non_ascii |= c >= 0x80;
    }
    if (i_ == s_.size()) return false;
    out = s_.substr(start, i_ - start);
    ++i_;
    return !non_ascii || format::is_valid_utf8(out);
  }
  bool string(std::string &out) {
    std::string_view view;
    if (!string(view)) return false;
    out.assign(view);
    return true;
  }

  // `[` items `]`, each read by `item`.
  template <class Item>
  bool list(Item item) {
    if (!take("[")) return false;
    if (take("]")) return true;
    do {
      if (!item()) return false;
    } while (take(","));
    return take("]");
  }
  // `{` key:value pairs `}`, each value read by `value` given its key.
  template <class Value>
  bool map(Value value) {
    if (!take("{")) return false;
    if (take("}")) return true;
    do {
      std::string_view key;
      if (!string(key) || !take(":") || !value(key)) return false;
    } while (take(","));
    return take("}");
  }

  template <class Id>
  bool hashes(std::map<Id, std::string> &out) {
    return map([&](std::string_view key) {
      std::string_view hash;
      if (!string(hash)) return false;
      return put(out, id_of<Id>(key), std::string(hash));
    });
  }

  using FolderList = std::vector<std::pair<RelPath, std::vector<Entry>>>;

  // The folders' object. Of a large one, all but the last few folders are
  // read first on workers, in stretches that end where a folder's entries
  // end; a stretch that does not read refuses the whole text, as reading it
  // in one go would.
  bool folders(std::map<RelPath, std::vector<Entry>> &out) {
    if (!take("{")) return false;
    if (take("}")) return true;
    const std::vector<std::size_t> ends = stretch_ends();
    if (!ends.empty()) {
      std::vector<FolderList> read(ends.size());
      std::vector<char> ok(ends.size(), 0);
      run_each_in_threads(ends.size(), scan_workers(), [&](std::size_t stretch, std::size_t) {
        const std::size_t start = stretch == 0 ? i_ : ends[stretch - 1] + 1;
        CompactReader part(s_.substr(start, ends[stretch] - start));
        try {
          ok[stretch] = part.folder_pairs(read[stretch]) && part.i_ == part.s_.size();
        } catch (const Refused &) {
        }
      });
      for (std::size_t stretch = 0; stretch < ends.size(); ++stretch) {
        if (!ok[stretch]) return false;
        for (auto &[path, entries] : read[stretch])
          if (!put(out, std::move(path), std::move(entries))) return false;
      }
      i_ = ends.back() + 1;
    }
    FolderList rest;
    if (!folder_pairs(rest)) return false;
    for (auto &[path, entries] : rest)
      if (!put(out, std::move(path), std::move(entries))) return false;
    return take("}");
  }

  // `"folder":[entries]` pairs separated by commas.
  bool folder_pairs(FolderList &out) {
    // A folder's entries are read into one list kept for all folders, then
    // moved into a list of their own size.
    std::vector<Entry> entries;
    do {
      std::string_view key;
      if (!string(key) || !take(":")) return false;
      entries.clear();
      if (!list([&] { return entry(entries.emplace_back()); })) return false;
      out.emplace_back(RelPath::from_text(key), std::vector<Entry>(std::make_move_iterator(entries.begin()),
                                                                   std::make_move_iterator(entries.end())));
    } while (take(","));
    return true;
  }

  // Where the stretches read on workers end (each at the comma after a
  // folder's entries), for a text large enough to be worth it; none
  // otherwise. The text's strings hold no escaped quote, so whether a place
  // lies inside a string is told by the number of quotes before it. Only
  // the end of an entry list, `]}]` and a comma before the next quoted key,
  // is a place where a stretch may end, outside strings.
  std::vector<std::size_t> stretch_ends() const {
    constexpr std::size_t least_stretch = std::size_t{1} << 18;
    std::vector<std::size_t> ends;
    const std::size_t left = s_.size() - i_;
    if (left < 2 * least_stretch || scan_workers() < 2) return ends;
    const std::size_t stretches = std::min<std::size_t>(left / least_stretch, 4 * scan_workers());
    const std::size_t step = left / stretches;
    constexpr std::string_view folder_end = "]}],\"";
    std::size_t counted = i_;  // quotes are counted up to here
    bool inside = false;       // whether `counted` lies inside a string
    for (std::size_t target = i_ + step; target < s_.size() && ends.size() + 1 < stretches; target += step) {
      for (std::size_t at = s_.find(folder_end, std::max(target, counted + 1)); at != std::string_view::npos;
           at = s_.find(folder_end, at + 1)) {
        const std::size_t quotes = count_byte(s_.substr(counted, at - counted), '"');
        counted = at;
        inside ^= (quotes & 1) != 0;
        if (!inside) {
          ends.push_back(at + 3);
          break;
        }
      }
      if (ends.empty() || ends.back() < target) break;
    }
    return ends;
  }

  bool time(FileTime &out) {
    std::uint64_t secs = 0, nanos = 0;
    if (!take("{\"secs_since_epoch\":") || !number(secs) || !take(",\"nanos_since_epoch\":") || !number(nanos) ||
        !take("}"))
      return false;
    out = file_time_of(secs, nanos);
    return true;
  }

  bool entry(Entry &entry) {
    std::uint64_t first = 0, second = 0;
    if (!take("{\"name\":") || !string(entry.name) || !take(",\"size\":") || !number(entry.size) ||
        !take(",\"modified\":"))
      return false;
    if (!take("null") && !time(entry.modified.emplace())) return false;
    if (!take(",\"id\":[") || !number(first) || !take(",") || !number(second) || !take("]}")) return false;
    entry.id = {first, second};
    return true;
  }

  bool settings_file(std::optional<SettingsFileIdentity> &out) {
    if (take("null")) return true;
    SettingsFileIdentity identity;
    if (!take("{\"device\":") || !number(identity.device) || !take(",\"inode\":") || !number(identity.inode) ||
        !take(",\"modified\":") || !time(identity.modified) || !take("}"))
      return false;
    out = identity;
    return true;
  }

  bool missing(LaunchCache &cache) {
    std::string_view book, edition_text;
    std::optional<EditionId> edition;
    if (!take("[") || !string(book) || !take(",")) return false;
    if (!take("null")) {
      if (!string(edition_text)) return false;
      edition = id_of<EditionId>(edition_text);
    }
    std::string path;
    if (!take(",") || !string(path) || !take("]")) return false;
    // The later of two items with one key wins.
    std::pair<BookId, std::optional<EditionId>> key{id_of<BookId>(book), edition};
    cache.missing.emplace_hint(cache.missing.end(), std::move(key), std::string())->second = std::move(path);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---------------------------------------------------------------- writing

struct Unwritable {
  std::string message;
};

// The two ends the cache's text is made for, each given the same pieces in
// the same order: TextBuilder appends them, in the compact layout of a JSON
// writer (no white space, strings escaped by the JSON writer's escaping);
// TextHasher takes the length and digest of that text without keeping it.
class TextBuilder {
 public:
  std::string text;
  void literal(std::string_view s) { text += s; }
  void character(char c) { text.push_back(c); }
  void number(std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
  }
  void string(std::string_view s) { format::write_json_string(text, s); }
  template <class Tag>
  void id(format::Id<Tag> id) {
    text.push_back('"');
    format::write_id_lowercase(text, id);
    text.push_back('"');
  }
};

// The pieces' length and SHA-256, gathered in a buffer so that the digest
// takes them in long runs rather than one small piece at a time.
// With a `sink`, each run is also handed to it as it is digested; once it
// refuses one, it is given no more.
class TextHasher {
 public:
  explicit TextHasher(const std::function<bool(std::string_view)> *sink = nullptr)
      : sink_(sink) {
    buffer_.text.reserve(run);
  }
  void literal(std::string_view s) {
    if (s.size() >= run) {
      flush();
      update(s);
      return;
    }
    buffer_.literal(s);
    flush_when_full();
  }
  void character(char c) {
    buffer_.character(c);
    flush_when_full();
  }
  void number(std::uint64_t n) {
    buffer_.number(n);
    flush_when_full();
  }
  void string(std::string_view s) {
    buffer_.string(s);
    flush_when_full();
  }
  template <class Tag>
  void id(format::Id<Tag> id) {
    buffer_.id(id);
    flush_when_full();
  }
  std::optional<TextDigest> finish() {
    flush();
    std::optional<std::array<unsigned char, 32>> sha256 = hash_.finish();
    if (!sha256) return std::nullopt;
    return TextDigest{size_, *sha256};
  }

 private:
  static constexpr std::size_t run = std::size_t{64} << 10;
  void update(std::string_view s) {
    size_ += s.size();
    hash_.update(s);
    if (sink_ != nullptr && sink_taking_ && !s.empty()) sink_taking_ = (*sink_)(s);
  }
  void flush() {
    update(buffer_.text);
    buffer_.text.clear();
  }
  void flush_when_full() {
    if (buffer_.text.size() >= run) flush();
  }
  Sha256 hash_;
  const std::function<bool(std::string_view)> *sink_;
  bool sink_taking_ = true;
  TextBuilder buffer_;
  std::uint64_t size_ = 0;
};

template <class Out>
void put_checked_text(Out &out, std::string_view s) {
  if (!format::is_valid_utf8(s)) throw Unwritable{"path contains invalid UTF-8 characters"};
  out.string(s);
}

template <class Out>
void put_time(Out &out, const FileTime &time) {
  if (time.seconds < 0) throw Unwritable{"SystemTime must be later than UNIX_EPOCH"};
  out.literal("{\"secs_since_epoch\":");
  out.number(static_cast<std::uint64_t>(time.seconds));
  out.literal(",\"nanos_since_epoch\":");
  out.number(time.nanoseconds);
  out.character('}');
}

template <class Out>
void put_entry(Out &out, const Entry &entry) {
  out.literal("{\"name\":");
  put_checked_text(out, entry.name);
  out.literal(",\"size\":");
  out.number(entry.size);
  out.literal(",\"modified\":");
  if (!entry.modified) {
    out.literal("null");
  } else {
    put_time(out, *entry.modified);
  }
  out.literal(",\"id\":[");
  out.number(entry.id.first);
  out.character(',');
  out.number(entry.id.second);
  out.literal("]}");
}

// What the text is made of besides the folders and the covers, which a
// library gives otherwise than a LaunchCache does.
struct CacheParts {
  std::uint32_t version;
  std::string_view root;
  const std::map<BookId, std::string> &book_files_seen;
  const std::map<EditionId, std::string> &edition_files_seen;
  const std::map<TimeMs, TimeMs> &wall_times;
  const std::set<EditionId> &had_files;
  const std::map<std::pair<BookId, std::optional<EditionId>>, std::string> &missing;
  std::uint64_t sequence;
  const std::optional<SettingsFileIdentity> &settings_file;
};

// Separates the items of one list or map.
class Comma {
 public:
  template <class Out>
  void before(Out &out) {
    if (!first_) out.character(',');
    first_ = false;
  }

 private:
  bool first_ = true;
};

// The text's start, up to the folders' object opened.
template <class Out>
void write_cache_head(Out &out, const CacheParts &parts) {
  out.literal("{\"version\":");
  out.number(parts.version);
  out.literal(",\"root\":");
  put_checked_text(out, parts.root);
  out.literal(",\"folders\":{");
}

// One folder's key and entries.
template <class Out>
void put_folder(Out &out, const RelPath &folder, const std::vector<Entry> &entries) {
  const std::string_view text = folder.view();
  if (!format::is_valid_utf8(text)) throw Unwritable{"path contains invalid UTF-8 characters"};
  out.string(text);
  out.literal(":[");
  Comma items;
  for (const Entry &entry : entries) {
    items.before(out);
    put_entry(out, entry);
  }
  out.character(']');
}

// A map of identifiers to hashes, after the text that opens it.
template <class Out, class Id>
void put_hashes(Out &out, std::string_view opening, const std::map<Id, std::string> &hashes) {
  out.literal(opening);
  Comma items;
  for (const auto &[id, hash] : hashes) {
    items.before(out);
    out.id(id);
    out.character(':');
    out.string(hash);
  }
}

// The text after the folders, from the close of their object.
template <class Out, class EachCover>
void write_cache_tail(Out &out, const CacheParts &parts, EachCover each_cover) {
  put_hashes(out, "},\"book_files_seen\":{", parts.book_files_seen);
  put_hashes(out, "},\"edition_files_seen\":{", parts.edition_files_seen);
  out.literal("},\"wall_times\":{");
  Comma walls;
  for (const auto &[timestamp, wall] : parts.wall_times) {
    walls.before(out);
    out.character('"');
    out.number(timestamp);
    out.literal("\":");
    out.number(wall);
  }
  out.literal("},\"had_files\":[");
  Comma had;
  for (const EditionId &id : parts.had_files) {
    had.before(out);
    out.id(id);
  }
  out.literal("],\"missing\":[");
  Comma missing_items;
  for (const auto &[missing, path] : parts.missing) {
    missing_items.before(out);
    out.character('[');
    out.id(missing.first);
    out.character(',');
    if (missing.second) {
      out.id(*missing.second);
    } else {
      out.literal("null");
    }
    out.character(',');
    put_checked_text(out, path);
    out.character(']');
  }
  out.literal("],\"sequence\":");
  out.number(parts.sequence);
  out.literal(",\"covers\":{");
  Comma covers;
  each_cover([&](const EditionId &id, std::string_view source, bool cached) {
    covers.before(out);
    out.id(id);
    out.literal(":[");
    out.string(source);
    out.literal(cached ? ",true]" : ",false]");
  });
  out.literal("},\"settings_file\":");
  if (!parts.settings_file) {
    out.literal("null");
  } else {
    out.literal("{\"device\":");
    out.number(parts.settings_file->device);
    out.literal(",\"inode\":");
    out.number(parts.settings_file->inode);
    out.literal(",\"modified\":");
    put_time(out, parts.settings_file->modified);
    out.character('}');
  }
  out.character('}');
}

// The compact text: `each_folder(f)` calls f(folder, entries) for every
// folder in path order, `each_cover(f)` calls f(edition, source, cached) in
// identifier order. Throws Unwritable for what cannot be written.
template <class Out, class EachFolder, class EachCover>
void write_cache_text(Out &out, const CacheParts &parts, EachFolder each_folder, EachCover each_cover) {
  write_cache_head(out, parts);
  Comma folders;
  each_folder([&](const RelPath &folder, const std::vector<Entry> &entries) {
    folders.before(out);
    put_folder(out, folder, entries);
  });
  write_cache_tail(out, parts, each_cover);
}

// Whether the library keeps a folder's listing in the cache: its record is
// complete and names a book that is there, read without problems, with no
// file found missing. The books held are looked up in a list of their
// identifiers made once, rather than in the books' own map, whose records
// lie far apart in memory; a book is looked up there only when some edition
// files are held back.
class FolderKeeper {
 public:
  explicit FolderKeeper(const LibraryModel &library) : library_(library) {
    held_.reserve(library.books.size());
    for (const auto &[id, book] : library.books) held_.push_back(id);
  }
  bool keeps(const FolderRecord &record) const {
    if (!record.book || !record.complete || !record.entries) return false;
    const BookId id = *folder_book(library_.state, record);
    if (!std::binary_search(held_.begin(), held_.end(), id)) return false;
    if (auto issues = library_.book_issues.find(id); issues != library_.book_issues.end() && !issues->second.empty())
      return false;
    if (library_.held_back_book_files.contains(id)) return false;
    // A book with lost files is checked again by the next run, which is what
    // reports them: an unchanged listing would skip the check.
    if (auto lost = library_.missing.lower_bound({id, std::nullopt});
        lost != library_.missing.end() && lost->first.first == id)
      return false;
    if (!library_.held_back_edition_files.empty())
      for (const auto &[edition, unused] : library_.books.at(id).editions)
        if (library_.held_back_edition_files.contains(edition)) return false;
    return true;
  }

 private:
  const LibraryModel &library_;
  std::vector<BookId> held_;  // the books' identifiers, in ascending order
};

// The cover sources the library's cache holds: of each edition of a book
// that has one, whether its cached file is there; in identifier order.
struct CoverItem {
  EditionId edition;
  const std::string *source;
  bool cached;
};
std::vector<CoverItem> library_covers(const LibraryModel &library) {
  std::vector<EditionId> editions;
  for (const auto &[id, book] : library.books)
    for (const auto &[edition, unused] : book.editions) editions.push_back(edition);
  // An edition is met once per book naming it.
  std::sort(editions.begin(), editions.end());
  editions.erase(std::unique(editions.begin(), editions.end()), editions.end());
  // The sources and the cached files are walked in the same order.
  std::vector<CoverItem> covers;
  auto source = library.cover_sources.begin();
  auto file = library.cover_files.begin();
  for (const EditionId &edition : editions) {
    while (source != library.cover_sources.end() && source->first < edition) ++source;
    if (source == library.cover_sources.end()) break;
    if (source->first != edition) continue;
    while (file != library.cover_files.end() && file->first < edition) ++file;
    covers.push_back(CoverItem{edition, &source->second, file != library.cover_files.end() && file->first == edition});
  }
  return covers;
}

// The folders of the library's cache text, made a few dozen at a time, on
// workers for a large library: each piece is handed to `take(piece)` when
// every piece before it was, the first folder's comma left out. The workers
// write into a ring of rooms made for them here, so that they take no
// memory of their own; a room is made again only once its piece was handed
// on. Throws Unwritable for a folder that cannot be written, and then hands
// nothing more on.
template <class Take>
void hand_on_folders(const LibraryModel &library, Take &&take) {
  constexpr std::size_t folders_per_piece = 32;
  std::vector<const std::pair<const RelPath, FolderRecord> *> folders;
  folders.reserve(library.folder_records.size());
  for (const auto &folder : library.folder_records) folders.push_back(&folder);
  const std::size_t pieces = (folders.size() + folders_per_piece - 1) / folders_per_piece;
  const std::size_t workers = pieces < 4 ? 1 : std::min(scan_workers(), pieces);
  const FolderKeeper keeper(library);
  // Makes one piece, a comma before each folder kept.
  auto make = [&](std::size_t piece, TextBuilder &out) {
    const std::size_t end = std::min(folders.size(), (piece + 1) * folders_per_piece);
    for (std::size_t i = piece * folders_per_piece; i < end; ++i) {
      const auto &[path, record] = *folders[i];
      if (!keeper.keeps(record)) continue;
      out.character(',');
      put_folder(out, path, *record.entries);
    }
  };
  bool folder_given = false;
  auto hand = [&](std::string_view made) {
    if (!made.empty() && !folder_given) {
      made.remove_prefix(1);
      folder_given = true;
    }
    take(made);
  };
  if (workers == 1) {
    TextBuilder out;
    out.text.reserve(std::size_t{64} << 10);
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      out.text.clear();
      make(piece, out);
      hand(out.text);
    }
    return;
  }

  // Piece p is made in room p % rooms.size(), once the piece made there
  // before it was handed on. A worker that finds the next piece to be handed
  // on already made hands it on, and every made piece after it, one worker
  // at a time; the others go on making pieces meanwhile, and wait only when
  // the ring is full.
  struct Room {
    TextBuilder out;
    std::optional<Unwritable> fault;
    std::atomic<std::size_t> free_for{0};  // the piece the room may be made for next
    std::atomic<std::size_t> made{0};      // the piece made in it, plus one; 0 for none
  };
  std::vector<Room> rooms(2 * workers);
  for (std::size_t r = 0; r < rooms.size(); ++r) {
    rooms[r].out.text.reserve(std::size_t{64} << 10);
    rooms[r].free_for.store(r, std::memory_order_relaxed);
  }
  std::atomic<bool> handing{false};   // a worker is handing pieces on
  std::size_t turn = 0;               // the piece to be handed on next; the handing worker's
  std::optional<Unwritable> unwritable;  // the first fault, once met; the handing worker's
  std::atomic<bool> stop{false};
  // Hands on the made pieces from `turn`, for as long as no other worker
  // does. A piece marked made while another worker was handing is seen by
  // that worker after it stopped handing (the marks and the flag are in
  // one order for every thread), so no made piece is left waiting.
  auto hand_made = [&] {
    for (;;) {
      if (handing.exchange(true)) return;
      while (turn < pieces) {
        Room &room = rooms[turn % rooms.size()];
        if (room.made.load() != turn + 1) break;
        if (!unwritable) {
          if (room.fault) {
            unwritable = std::move(room.fault);
            stop.store(true, std::memory_order_relaxed);
          } else {
            hand(room.out.text);
          }
        }
        room.fault.reset();
        room.out.text.clear();
        room.free_for.store(turn + rooms.size(), std::memory_order_release);
        room.free_for.notify_all();
        ++turn;
      }
      const std::size_t next = turn;
      handing.store(false);
      if (next >= pieces || rooms[next % rooms.size()].made.load() != next + 1) return;
    }
  };
  run_each_in_threads(pieces, workers, [&](std::size_t piece, std::size_t) {
    Room &room = rooms[piece % rooms.size()];
    for (std::size_t free = room.free_for.load(std::memory_order_acquire); free != piece;
         free = room.free_for.load(std::memory_order_acquire))
      room.free_for.wait(free, std::memory_order_acquire);
    if (!stop.load(std::memory_order_relaxed)) {
      try {
        make(piece, room.out);
      } catch (Unwritable &caught) {
        room.fault = std::move(caught);
      }
    }
    room.made.store(piece + 1);
    hand_made();
  });
  if (unwritable) throw std::move(*unwritable);
}

// The text of the library's cache (launch_cache_text of launch_cache_of),
// made into `out`.
template <class Out>
void write_library_cache_text(Out &out, const LibraryModel &library, const std::vector<CoverItem> &covers) {
  const CacheParts parts{launch_cache_version,      library.root,       library.book_files_seen,
                         library.edition_files_seen, library.wall_times, library.had_files,
                         library.missing,            library.last_sequence, library.settings_file};
  write_cache_head(out, parts);
  hand_on_folders(library, [&](std::string_view piece) { out.literal(piece); });
  write_cache_tail(out, parts, [&](auto &&cover) {
    for (const CoverItem &item : covers) cover(item.edition, *item.source, item.cached);
  });
}

// The digest of the library's cache text; none when it cannot be written.
std::optional<TextDigest> library_cache_digest(const LibraryModel &library, const std::vector<CoverItem> &covers) {
  TextHasher out;
  try {
    write_library_cache_text(out, library, covers);
  } catch (const Unwritable &) {
    return std::nullopt;
  }
  return out.finish();
}

}  // namespace

std::optional<TextDigest> text_digest(std::string_view text) {
  TextHasher out;
  out.literal(text);
  return out.finish();
}

SettingsFileIdentity settings_file_identity(const struct stat &status) {
  return SettingsFileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                              FileTime{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                                       static_cast<std::uint32_t>(status.st_mtim.tv_nsec)}};
}

std::optional<SettingsFileIdentity> library_settings_file_identity(std::string_view root) {
  struct stat status;
  if (::stat(library_settings_path(root).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return settings_file_identity(status);
}

std::optional<LaunchCache> parse_launch_cache(std::string_view text) {
  if (std::optional<LaunchCache> cache = parse_launch_cache_layout(text)) return cache;
  return parse_launch_cache_json(text);
}

std::optional<LaunchCache> parse_launch_cache_layout(std::string_view text) { return CompactReader(text).read(); }

std::optional<LaunchCache> parse_launch_cache_json(std::string_view text) {
  auto value = format::parse_json(text);
  if (!value || format::json_record_key_repeated(text, cache_shape)) return std::nullopt;
  try {
    return read_cache(*value);
  } catch (const Refused &) {
    return std::nullopt;
  }
}

std::expected<std::string, FormatError> launch_cache_text(const LaunchCache &cache) {
  TextBuilder out;
  const CacheParts parts{cache.version,    cache.root,      cache.book_files_seen, cache.edition_files_seen,
                         cache.wall_times, cache.had_files, cache.missing,         cache.sequence,
                         cache.settings_file};
  try {
    write_cache_text(
        out, parts,
        [&](auto &&folder) {
          for (const auto &[path, entries] : cache.folders) folder(path, entries);
        },
        [&](auto &&cover) {
          for (const auto &[id, source] : cache.covers) cover(id, source.key, source.cached);
        });
  } catch (const Unwritable &fault) {
    return std::unexpected(FormatError::message(fault.message));
  }
  return std::move(out.text);
}

std::expected<LibraryModel, FormatError> read_launch_cache(std::string root, DeviceId device,
                                                           std::function<TimeMs()> clock,
                                                           std::optional<std::string> cache_path) {
  LaunchCache cache;
  std::optional<TextDigest> cache_digest;
  if (cache_path) {
    if (auto bytes = read_regular_file_mapped(*cache_path, large_file_cap)) {
      // The text is digested beside its parsing, and let go of as soon as
      // both are done, before the library is refreshed: its room goes back
      // to the system.
      const std::string_view text = bytes->view();
      std::optional<TextDigest> digest;
      KeptThreadWork digesting;
      const bool beside = digesting.start([&] { digest = text_digest(text); });
      std::optional<LaunchCache> parsed = parse_launch_cache(text);
      if (beside) digesting.wait();
      else digest = text_digest(text);
      if (parsed && parsed->version == launch_cache_version && path_components(parsed->root) == path_components(root)) {
        cache = std::move(*parsed);
        cache_digest = digest;
      }
    }
  }

  const std::string settings_path = library_settings_path(root);
  struct stat settings_status;
  auto settings_bytes = traced_read("reading the settings", settings_path,
                                    [&] { return read_regular_file(settings_path, small_file_cap, &settings_status); });
  if (!settings_bytes) return std::unexpected(FormatError::io(settings_path, std::move(settings_bytes).error()));
  // A cache written for another settings file is another library's, one
  // that was at this path before: it is no cache, and is written anew.
  const SettingsFileIdentity settings_file = settings_file_identity(settings_status);
  if (cache.settings_file != settings_file) {
    cache = LaunchCache{};
    cache_digest.reset();
  }

  LibraryModel library = empty_library_model(std::move(root), std::move(device));
  library.settings = read_library_settings(format::to_utf8_lossy(*settings_bytes));
  library.writable = library.settings.version < 2;
  library.clock = std::move(clock);
  library.launch_folders = std::move(cache.folders);
  library.launch_listed = true;
  library.book_files_seen = std::move(cache.book_files_seen);
  library.edition_files_seen = std::move(cache.edition_files_seen);
  library.wall_times = std::move(cache.wall_times);
  library.had_files = std::move(cache.had_files);
  library.missing = std::move(cache.missing);
  library.last_sequence = cache.sequence < (std::uint64_t{1} << 53) ? cache.sequence : 0;
  library.launch_covers = std::move(cache.covers);
  library.launch_cache_path = std::move(cache_path);
  library.launch_cache_last = cache_digest;
  library.settings_file = settings_file;
  library.index_unread = true;
  return library;
}

LaunchCache launch_cache_of(const LibraryModel &library) {
  LaunchCache cache;
  cache.root = library.root;
  const FolderKeeper keeper(library);
  for (const auto &[folder, record] : library.folder_records)
    if (keeper.keeps(record)) cache.folders.emplace_hint(cache.folders.end(), folder, *record.entries);
  cache.book_files_seen = library.book_files_seen;
  cache.edition_files_seen = library.edition_files_seen;
  cache.wall_times = library.wall_times;
  cache.had_files = library.had_files;
  cache.missing = library.missing;
  cache.sequence = library.last_sequence;
  cache.settings_file = library.settings_file;
  for (const CoverItem &item : library_covers(library))
    cache.covers.emplace_hint(cache.covers.end(), item.edition, CoverSource{*item.source, item.cached});
  return cache;
}

void take_launch_covers(LibraryModel &library) {
  for (auto &[edition, cover] : library.launch_covers)
    if (library.cover_files.contains(edition) == cover.cached)
      library.cover_sources.try_emplace(edition, std::move(cover.key));
  library.launch_covers.clear();
}

namespace {

// The launch cache's text made once and written as it is made, put in place
// unless it is the text last read or written after all; the text is never
// held whole.
void write_launch_cache_as_made(LibraryModel &library, const std::vector<CoverItem> &covers,
                                const std::string &folder, LibraryLock *lock) {
  const std::string &path = *library.launch_cache_path;
  std::optional<TextDigest> digest;
  bool made = false;
  const PieceFiller fill = [&](const std::function<bool(std::string_view)> &put) {
    TextHasher out(&put);
    try {
      write_library_cache_text(out, library, covers);
    } catch (const Unwritable &) {
      return false;
    }
    digest = out.finish();
    made = true;
    return !digest || digest != library.launch_cache_last;
  };
  if (!write_library_file_in_pieces(LibraryRoot{folder, lock}, path, fill) || !made) return;
  library.launch_cache_written = monotonic_now();
  library.launch_cache_last = digest;
  library.launch_cache_matched = true;
}

}  // namespace

void write_launch_cache_beside(LibraryModel &library) {
  wait_for_launch_cache_beside(library);
  auto beside = std::make_unique<KeptThreadWork>();
  // The write reads the library and sets only its launch cache fields,
  // which a command that only reads the library does not look at.
  if (!beside->start([&library] { write_launch_cache(library, true); })) {
    write_launch_cache(library, true);
    return;
  }
  library.launch_cache_beside = std::move(beside);
}

void wait_for_launch_cache_beside(LibraryModel &library) {
  if (!library.launch_cache_beside) return;
  library.launch_cache_beside->wait();
  library.launch_cache_beside.reset();
}

void write_launch_cache(LibraryModel &library, bool force, bool changed) {
  library.launch_cache_matched = false;
  if (!library.launch_cache_path || library.read_guard != nullptr) return;
  if (!force && library.launch_cache_written &&
      elapsed_millis(*library.launch_cache_written, monotonic_now()) / 1000 < 300)
    return;
  const CacheWriteHold guard = hold_for_cache_write(library);
  if (!guard.allowed) return;
  const std::vector<CoverItem> covers = library_covers(library);
  // Without a text read or written before there is none to compare with: the
  // text is written as it is made, as for a library that changed.
  if (changed || !library.launch_cache_last) {
    std::optional<std::string> folder = path_parent(*library.launch_cache_path);
    if (!folder || folder->empty()) return;
    if (!library_fs().create_dir_all(*folder)) return;
    // The lock keeps another process of this device off the fixed temporary file.
    auto root = model_library_root(library);
    if (!root) return;
    write_launch_cache_as_made(library, covers, *folder, root->lock);
    return;
  }
  // The text's digest is first compared with the one last read or written,
  // the text made without keeping it; only a text that differs is then made
  // whole.
  std::optional<TextDigest> digest;
  if (library.launch_cache_last) {
    digest = library_cache_digest(library, covers);
    if (digest == library.launch_cache_last) {
      library.launch_cache_written = monotonic_now();
      library.launch_cache_matched = true;
      return;
    }
  }
  // Room for a text somewhat longer than the last one, its pages asked for
  // at once, so that a text that grew is neither moved nor faulted in a
  // page at a time as it is made.
  TextBuilder text;
  const std::size_t last = library.launch_cache_last ? static_cast<std::size_t>(library.launch_cache_last->size) : 0;
  text.text.reserve(last + last / 8 + (std::size_t{64} << 10));
  populate_pages(text.text.data(), text.text.capacity());
  try {
    write_library_cache_text(text, library, covers);
  } catch (const Unwritable &) {
    return;
  }
  const std::string &path = *library.launch_cache_path;
  std::optional<std::string> folder = path_parent(path);
  if (!folder || folder->empty()) return;
  if (!library_fs().create_dir_all(*folder)) return;
  // The lock keeps another process of this device off the fixed temporary file.
  auto root = model_library_root(library);
  if (!root) return;
  if (!write_library_file_from_vec(LibraryRoot{*folder, root->lock}, path, text.text)) return;
  library.launch_cache_written = monotonic_now();
  // The text made whole is the one just digested piece by piece.
  library.launch_cache_last = digest ? *digest : text_digest(text.text);
  library.launch_cache_matched = true;
}

}  // namespace quelp::core
