// Reading Apple Books' library from copies of a Mac's folders: the data
// folder with the BKLibrary and AEAnnotation databases, and the book-files
// folder. Apple Books keeps its databases in WAL mode, so rows written since
// the last checkpoint live only in the "-wal" file, and even a read-only
// open of a WAL database writes its "-shm". The databases are therefore
// copied with both companions into a staging folder of our own and only the
// copies are opened; Apple Books' own files are only ever read.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "format/format_error.h"

namespace quelp::core {

// The kind of the "invalid {}: {}" errors of this reader.
inline constexpr std::string_view applebooks_library_kind = "Apple Books library";

// The folders under the home folder where a Mac keeps Apple Books' data and
// its book files (iCloud Drive's Books folder).
inline constexpr std::string_view applebooks_data_below_home = "Library/Containers/com.apple.iBooksX/Data/Documents";
inline constexpr std::string_view applebooks_files_below_home =
    "Library/Mobile Documents/iCloud~com~apple~iBooks/Documents";

struct ApplebooksFolders {
  std::string data;
  std::string files;
};

// The folders given, the missing ones under the home folder (HOME when set
// and not empty, else the user database); without a home folder, when one
// is needed: "There's no home folder to find Apple Books in".
std::expected<ApplebooksFolders, format::FormatError> applebooks_folders(
    const std::optional<std::string>& data, const std::optional<std::string>& files);

// Lists a folder once and gives 0 or the errno of the failure. Tests inject
// one, since permission checks can't be seen when running as root.
using ApplebooksListing = std::function<int(const std::string& folder)>;
int list_folder_once(const std::string& folder);

// The data folder listed once: when permission is denied (EACCES, or EPERM,
// which macOS's privacy guard gives) the message that asks for Full Disk
// Access; any other outcome goes on.
std::optional<format::FormatError> check_applebooks_access(const std::string& data_folder,
                                                           const ApplebooksListing& listing = list_folder_once);

// A folder made with mkdtemp (mode 0700) in the system's temporary folder
// (TMPDIR, else /tmp), named "{prefix}XXXXXX"; removed with all it holds
// when it goes out of scope, or by `remove`. An existing folder is never
// reused.
class StagingFolder {
 public:
  static std::expected<StagingFolder, format::FormatError> make(std::string_view prefix);
  StagingFolder() = default;
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  const std::string& path() const { return path_; }
  bool made() const { return !path_.empty(); }
  // Removes the folder now; failures are ignored.
  void remove();

 private:
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Copies the database of `data_folder/subfolder` whose name begins with
// `prefix` and ends in ".sqlite" (the last in byte order when there are
// several), with its "-wal" and "-shm" files when present, into `staging`;
// the copy's path. "{data folder} isn't Apple Books' library, which is
// ~/Library/Containers/com.apple.iBooksX/Data/Documents: {OS error}" when
// the subfolder can't be listed, "{subfolder} has no {prefix}….sqlite" when
// no database is there, an I/O error for a failed copy.
std::expected<std::string, format::FormatError> open_applebooks_library(const std::string& data_folder,
                                                                       std::string_view subfolder,
                                                                       std::string_view prefix,
                                                                       const std::string& staging);

// Opens a copied database; "invalid Apple Books library: {SQLite's message}"
// when it can't be opened.
std::expected<SqliteDb, format::FormatError> open_applebooks_database(const std::string& copy_path);

// The columns this reader needs, checked with pragma_table_info before any
// other query; every missing one named "{table}.{column}", in table then
// column order: "invalid Apple Books library: this version of Apple Books
// keeps its library another way: it has no {names joined by ", "}".
std::optional<format::FormatError> check_applebooks_columns(const SqliteDb& library, const SqliteDb& annotations);

// Apple Books' times are seconds since 2001-01-01 00:00 UTC; Unix
// milliseconds, a negative result being 0.
std::int64_t applebooks_time_ms(double seconds);

enum class ApplebooksKind : std::uint8_t {
  Epub,
  Purchase,  // bought from the Book Store: no file, DRM
  Other,     // another format, `format` its extension in capitals
};

struct ApplebooksAsset {
  std::string asset_id;
  std::optional<std::string> title;   // trimmed, never empty
  std::optional<std::string> author;  // trimmed, never empty
  ApplebooksKind kind = ApplebooksKind::Epub;
  std::string format;                  // of another format; may be empty
  std::optional<std::string> file_path;  // of a row with a path
  bool finished = false;
  std::optional<std::int64_t> finished_at;     // Unix milliseconds
  double progress = 0;                         // 0 to 1
  std::optional<std::int64_t> last_opened_at;  // Unix milliseconds
  std::vector<std::string> collections;        // names, each once
  friend bool operator==(const ApplebooksAsset&, const ApplebooksAsset&) = default;
};

// The collection names per asset ID: Apple Books' want-to-read collection
// as "Want to Read", its other built-in collections passed over, the others
// by their trimmed titles.
SqliteResult<std::map<std::string, std::vector<std::string>>> read_applebooks_collections(const SqliteDb& library);

// The kept rows of ZBKLIBRARYASSET in Z_PK order (samples, rows without an
// asset ID, path-less rows that are no purchase and rows under /System/
// left out), their files looked for in `files_folder`.
SqliteResult<std::vector<ApplebooksAsset>> read_applebooks_assets(
    const SqliteDb& library, const std::string& files_folder,
    const std::map<std::string, std::vector<std::string>>& collections);

// The number of highlights per asset ID.
SqliteResult<std::map<std::string, std::uint64_t>> read_applebooks_highlight_counts(const SqliteDb& annotations);

// A row of ZAEANNOTATION that is not deleted.
struct ApplebooksAnnotation {
  std::int64_t type = 0;  // 1 bookmark, 2 highlight, 3 reading position
  std::optional<std::string> location;       // an EPUB CFI
  std::optional<std::string> selected_text;  // never empty
  std::optional<std::string> note;           // never empty
  std::optional<std::int64_t> style;
  std::optional<std::int64_t> created_at;   // Unix milliseconds
  std::optional<std::int64_t> modified_at;  // Unix milliseconds
  friend bool operator==(const ApplebooksAnnotation&, const ApplebooksAnnotation&) = default;
};

inline constexpr std::int64_t applebooks_bookmark_type = 1;
inline constexpr std::int64_t applebooks_highlight_type = 2;
inline constexpr std::int64_t applebooks_position_type = 3;

// The asset's rows that are not deleted, in row order.
SqliteResult<std::vector<ApplebooksAnnotation>> read_applebooks_annotations(const SqliteDb& annotations,
                                                                            std::string_view asset_id);

// A highlight's colour name by its style: 1 green, 2 blue, 3 yellow,
// 4 pink, 5 purple, anything else (0 is an underline) yellow.
std::string_view applebooks_highlight_color(std::optional<std::int64_t> style);

// Everything read from Apple Books' library, its databases open on copies
// whose staging folder is already removed.
struct ApplebooksLibrary {
  SqliteDb library;
  SqliteDb annotations;
  std::vector<ApplebooksAsset> assets;
  std::map<std::string, std::uint64_t> highlight_counts;
};

// The whole reading: access check, staging folder, copies, opening, the
// column check, then collections, assets and highlight counts. The staging
// folder is gone when this returns, whatever the outcome. A failure after
// the access check is "Couldn't read Apple Books' library: {error}".
std::expected<ApplebooksLibrary, format::FormatError> read_applebooks_library(
    const ApplebooksFolders& folders, const ApplebooksListing& listing = list_folder_once);

}  // namespace quelp::core
