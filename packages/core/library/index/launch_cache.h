// This machine's launch cache of a library: a compact JSON file in the
// per-user cache folder, named after the library's path, that remembers what
// the last run saw (each book folder's listing, the hashes of the Book.md
// and Edition.md files last read or written, editions found present or
// missing, this device's last sequence), so that opening skips what did not
// change. It names the library's settings file it was written for, and
// serves no other library made later at the same path. Only this machine
// writes it; a file that cannot be used is simply no cache.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/model/model.h"
#include "format/format_error.h"

namespace quelp::core {

inline constexpr std::uint32_t launch_cache_version = 3;

struct LaunchCache {
  std::uint32_t version = launch_cache_version;
  std::string root;  // the library folder it belongs to
  std::map<RelPath, std::vector<Entry>> folders;  // book folders read without problems
  std::map<BookId, std::string> book_files_seen;
  std::map<EditionId, std::string> edition_files_seen;
  std::map<TimeMs, TimeMs> wall_times;
  std::set<EditionId> had_files;
  std::map<std::pair<BookId, std::optional<EditionId>>, std::string> missing;
  std::uint64_t sequence = 0;
  std::map<EditionId, CoverSource> covers;  // of editions the library holds
  // The settings file of the library it was written for; a cache without
  // one is of no library.
  std::optional<SettingsFileIdentity> settings_file;
  friend bool operator==(const LaunchCache &, const LaunchCache &) = default;
};

// The identity of the settings file whose status this is.
SettingsFileIdentity settings_file_identity(const struct stat &status);
// That of the library's settings file at `root` as it is now; none when it
// can't be read.
std::optional<SettingsFileIdentity> library_settings_file_identity(std::string_view root);

// The cache from the file's text; none for anything but one well-formed
// cache: a syntax error, a missing required key (version, root, folders and
// the two seen-maps), a key of a record given twice, a value of the wrong
// kind or range, an identifier that does not parse. Unknown keys are skipped.
std::optional<LaunchCache> parse_launch_cache(std::string_view text);
// The two readings parse_launch_cache tries in turn. The direct one takes
// only text in the layout launch_cache_text writes, with no escape in its
// strings and no map key given twice, and gives up on anything else; what
// it takes, the general one (a JSON tree checked for record keys given
// twice) reads the same.
std::optional<LaunchCache> parse_launch_cache_layout(std::string_view text);
std::optional<LaunchCache> parse_launch_cache_json(std::string_view text);

// The text's length and SHA-256; none where the digest can't be made.
std::optional<TextDigest> text_digest(std::string_view text);

// The compact text: keys in a fixed order, no white space, no final newline.
// Fails on a path that is not UTF-8 and on a time before 1970.
std::expected<std::string, format::FormatError> launch_cache_text(const LaunchCache &cache);

// Opens the library at `root`: its settings (a traced read, "reading the
// settings"), which must be readable, and the launch cache at `cache_path`
// when it is readable, of version 3, of this root and written for this very
// settings file, otherwise none (so a library made again at the same path
// never takes the old one's cache). The cache's cover sources wait in
// `launch_covers` for the first refresh. The library is writable when its
// format version is below 2; its index is still to be read.
std::expected<LibraryModel, format::FormatError> read_launch_cache(std::string root, DeviceId device,
                                                                   std::function<TimeMs()> clock,
                                                                   std::optional<std::string> cache_path);

// Writes the launch cache when the library has a path for it, is not being
// read, and `force` is set, nothing was written yet in this process, or the
// last write lies 300 seconds or more back. Only folders whose records are
// complete and whose book (after merges) is present without problems or
// lost files are kept. A text equal to the one the file was last read with or written is
// not written again (it counts as written). Failures are dropped: nothing
// is written then. With `changed` (a library this process changed, whose
// text most likely differs), or with no text read or written before, the
// text is made once and written as it is made instead of being digested
// first, and is not put in place when it turns out to be the last one after
// all.
void write_launch_cache(LibraryModel &library, bool force, bool changed = false);

// write_launch_cache(library, true), on a kept thread while the caller runs a
// command that only reads the library (and changes nothing of it) in the
// meantime; the library stays where it is until wait_for_launch_cache_beside
// (which letting it go calls first). Without a thread, the write is made at
// once.
void write_launch_cache_beside(LibraryModel &library);
void wait_for_launch_cache_beside(LibraryModel &library);

// What write_launch_cache would write, ignoring the timing and the guard.
LaunchCache launch_cache_of(const LibraryModel &library);

// Takes the launch cache's cover sources into `cover_sources` for the
// editions whose cached cover file is there when one came of the source, and
// is not there when none did; `cover_files` must hold the cover cache
// folder's files. Done once, by the first refresh.
void take_launch_covers(LibraryModel &library);

}  // namespace quelp::core
