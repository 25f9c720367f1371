// The library's settings file `.quelp/quelp.json`: its format version and
// how the library behaves. Shared by every device, so the reader never
// refuses it (faults become problems and the defaults stand) and the writer
// changes only the keys it is asked to, keeping every other key.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/format_error.h"
#include "format/json.h"

namespace quelp::core {

struct LibraryRoot;

inline constexpr std::uint32_t library_format_version = 1;

struct TransformEntry {
  std::string name;
  friend bool operator==(const TransformEntry &, const TransformEntry &) = default;
};

// How a provider's genres are taken.
struct Genres {
  std::uint32_t limit = 5;
  std::vector<std::string> exclude;
  std::map<std::string, std::string> rename;
  friend bool operator==(const Genres &, const Genres &) = default;
};

// openlibrary, inventaire, applebooks, in that order.
std::vector<std::string> default_fetch_settings();

// How metadata is looked up.
struct Fetch {
  std::vector<std::string> providers = default_fetch_settings();
  Genres genres;
  friend bool operator==(const Fetch &, const Fetch &) = default;
};

struct LibrarySettings {
  std::uint32_t version = 1;
  std::vector<TransformEntry> transforms;  // run on every imported edition file
  std::optional<Fetch> fetch;              // absent: the defaults
  bool skill = true;
  std::vector<std::string> problems;       // whole sentences, in the order found
  friend bool operator==(const LibrarySettings &, const LibrarySettings &) = default;
};

// Never fails: every fault is a problem and leaves its value at the default.
LibrarySettings read_library_settings(std::string_view bytes);

// limit 5, nothing excluded, nothing renamed.
bool genre_settings_are_default(const Genres &genres);

// One change below `settings`: one to three keys, and the value to set or
// none to remove the key.
struct SettingsEdit {
  std::vector<std::string> keys;
  std::optional<format::JsonValue> value;
};

// Applies the edits to the file's JSON object (or, when the file holds no
// object, to one rebuilt from `current`) and writes it back atomically,
// pretty-printed with sorted keys. The caller updates its settings after a
// success.
std::expected<void, format::FormatError> write_library_settings(const LibraryRoot &library, std::uint32_t version,
                                                                bool writable, const LibrarySettings &current,
                                                                const std::vector<SettingsEdit> &edits);

// [{"name": …}, …] in list order, for settings.transforms.import.
format::JsonValue transforms_to_json(const std::vector<TransformEntry> &transforms);

// Sets (or, without a value, removes) the member at `keys` inside `root`:
// nodes on the way that are not objects become empty objects, and objects
// left empty by a removal are removed too.
void set_json_at_path(format::JsonValue &root, const std::vector<std::string> &keys,
                      const std::optional<format::JsonValue> &value);

// The path of the settings file of the library at `root`.
std::string library_settings_path(std::string_view root);

}  // namespace quelp::core
