#include "core/applebooks/library.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/platform/path.h"
#include "core/platform/user_dirs.h"
#include "format/unicode.h"

namespace quelp::core {

using format::FormatError;

namespace {

FormatError invalid_library(std::string_view text) { return FormatError::invalid(applebooks_library_kind, text); }

// A failed open: the database's kind and SQLite's message.
FormatError database_error(const SqliteError& error) { return invalid_library(error.message); }

// A failed query: SQLite's message.
FormatError query_error(const SqliteError& error) { return FormatError::message(error.message); }

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

std::optional<std::string> trimmed_text(const SqliteStatement& row, int column) {
  if (row.column_type(column) != SqliteType::Text) return std::nullopt;
  std::string_view text = format::trim_white_space(row.column_text_view(column));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> nonempty_text(const SqliteStatement& row, int column) {
  if (row.column_type(column) != SqliteType::Text) return std::nullopt;
  std::string text = row.column_text(column);
  if (text.empty()) return std::nullopt;
  return text;
}

// A number stored as an integer or a real; other values are no number.
std::optional<double> number(const SqliteStatement& row, int column) {
  SqliteType type = row.column_type(column);
  if (type != SqliteType::Integer && type != SqliteType::Float) return std::nullopt;
  double value = row.column_double(column);
  if (std::isnan(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> whole_number(const SqliteStatement& row, int column) {
  SqliteType type = row.column_type(column);
  if (type == SqliteType::Integer) return row.column_int(column);
  if (type == SqliteType::Float) {
    double value = row.column_double(column);
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9e15)
      return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::optional<std::int64_t> time_ms(const SqliteStatement& row, int column) {
  std::optional<double> value = number(row, column);
  if (!value) return std::nullopt;
  return applebooks_time_ms(*value);
}

bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

// Copies a regular file (links followed: the user's copy may be one) to a
// new file that must not exist yet.
std::optional<FormatError> copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return FormatError::io_errno(from, errno);
  struct stat status;
  int err = ::fstat(in, &status) != 0 ? errno : (S_ISREG(status.st_mode) ? 0 : EINVAL);
  if (err != 0) {
    ::close(in);
    return FormatError::io_errno(from, err);
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    err = errno;
    ::close(in);
    return FormatError::io_errno(to, err);
  }
  std::vector<char> buffer(1 << 16);
  std::optional<FormatError> failure;
  while (!failure) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = FormatError::io_errno(from, errno);
      break;
    }
    if (got == 0) break;
    ssize_t done = 0;
    while (done < got) {
      ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        failure = FormatError::io_errno(to, errno);
        break;
      }
      done += put;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = FormatError::io_errno(to, errno);
  return failure;
}

const char* const kWantToReadId = "Want_To_Read_Collection_ID";

struct RequiredColumns {
  bool in_library;
  const char* table;
  std::vector<const char*> columns;
};

const std::vector<RequiredColumns>& required_columns() {
  static const std::vector<RequiredColumns> tables = {
      {true,
       "ZBKLIBRARYASSET",
       {"ZASSETID", "ZPATH", "ZTITLE", "ZAUTHOR", "ZISFINISHED", "ZDATEFINISHED", "ZREADINGPROGRESS",
        "ZLASTOPENDATE", "ZDATASOURCEIDENTIFIER", "ZISSAMPLE"}},
      {true, "ZBKCOLLECTION", {"Z_PK", "ZTITLE", "ZCOLLECTIONID", "ZDELETEDFLAG"}},
      {true, "ZBKCOLLECTIONMEMBER", {"ZCOLLECTION", "ZASSETID"}},
      {false,
       "ZAEANNOTATION",
       {"ZANNOTATIONASSETID", "ZANNOTATIONTYPE", "ZANNOTATIONDELETED", "ZANNOTATIONLOCATION",
        "ZANNOTATIONSELECTEDTEXT", "ZANNOTATIONNOTE", "ZANNOTATIONSTYLE", "ZANNOTATIONCREATIONDATE",
        "ZANNOTATIONMODIFICATIONDATE"}},
  };
  return tables;
}

}  // namespace

std::expected<ApplebooksFolders, FormatError> applebooks_folders(const std::optional<std::string>& data,
                                                                 const std::optional<std::string>& files) {
  ApplebooksFolders folders;
  std::optional<std::string> home;
  if (!data || !files) {
    home = home_folder();
    if (!home) return std::unexpected(FormatError::message("There's no home folder to find Apple Books in"));
  }
  folders.data = data ? *data : join_path(*home, applebooks_data_below_home);
  folders.files = files ? *files : join_path(*home, applebooks_files_below_home);
  return folders;
}

int list_folder_once(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno;
  errno = 0;
  while (::readdir(dir) != nullptr) {
  }
  int err = errno;
  ::closedir(dir);
  return err;
}

std::optional<FormatError> check_applebooks_access(const std::string& data_folder, const ApplebooksListing& listing) {
  int err = listing(data_folder);
  if (err != EACCES && err != EPERM) return std::nullopt;
  return FormatError::message(fmt::format(
      "macOS keeps Apple Books' library from other apps, this terminal too. Give it Full Disk Access in "
      "System Settings \u203a Privacy & Security, or copy {} somewhere and pass it with --apple-books-data",
      data_folder));
}

std::expected<StagingFolder, FormatError> StagingFolder::make(std::string_view prefix) {
  std::error_code ignored;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ignored);
  if (temp.empty()) temp = "/tmp";
  std::string pattern = join_path(temp.string(), std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(FormatError::io_errno(pattern, errno));
  return StagingFolder(std::move(pattern));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

StagingFolder::~StagingFolder() { remove(); }

void StagingFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

std::expected<std::string, FormatError> open_applebooks_library(const std::string& data_folder,
                                                               std::string_view subfolder, std::string_view prefix,
                                                               const std::string& staging) {
  const std::string folder = join_path(data_folder, subfolder);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return std::unexpected(invalid_library(fmt::format(
        "{} isn't Apple Books' library, which is ~/Library/Containers/com.apple.iBooksX/Data/Documents: {}",
        data_folder, format::display_io_error(format::IoError::from_errno(errno)))));
  }
  std::optional<std::string> chosen;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!starts_with(name, prefix) || !ends_with(name, ".sqlite")) continue;
    if (!chosen || *chosen < name) chosen = std::string(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) {
    return std::unexpected(invalid_library(fmt::format(
        "{} isn't Apple Books' library, which is ~/Library/Containers/com.apple.iBooksX/Data/Documents: {}",
        data_folder, format::display_io_error(format::IoError::from_errno(err)))));
  }
  if (!chosen) return std::unexpected(invalid_library(fmt::format("{} has no {}\u2026.sqlite", folder, prefix)));
  const std::string source = join_path(folder, *chosen);
  const std::string copy = join_path(staging, *chosen);
  if (auto failure = copy_file(source, copy)) return std::unexpected(std::move(*failure));
  for (std::string_view companion : {"-wal", "-shm"}) {
    std::string from = source + std::string(companion);
    if (!exists(from)) continue;
    if (auto failure = copy_file(from, copy + std::string(companion))) return std::unexpected(std::move(*failure));
  }
  return copy;
}

std::expected<SqliteDb, FormatError> open_applebooks_database(const std::string& copy_path) {
  // The copy is ours: opened read-write, so SQLite may rebuild the WAL index
  // of a copy taken while Apple Books was writing.
  SqliteOpenOptions options;
  options.read_write = true;
  auto db = SqliteDb::open(copy_path, options);
  if (!db) return std::unexpected(database_error(db.error()));
  // A file that isn't a database fails only at its first read.
  if (auto check = db->execute("SELECT count(*) FROM sqlite_schema"); !check)
    return std::unexpected(database_error(check.error()));
  return std::move(*db);
}

std::optional<FormatError> check_applebooks_columns(const SqliteDb& library, const SqliteDb& annotations) {
  std::vector<std::string> missing;
  for (const RequiredColumns& table : required_columns()) {
    const SqliteDb& db = table.in_library ? library : annotations;
    auto statement = db.prepare("SELECT name FROM pragma_table_info(?1)");
    if (!statement) return query_error(statement.error());
    if (auto bound = statement->bind_text(1, table.table); !bound) return query_error(bound.error());
    std::set<std::string> present;
    for (;;) {
      auto row = statement->step();
      if (!row) return query_error(row.error());
      if (!*row) break;
      present.insert(statement->column_text(0));
    }
    for (const char* column : table.columns)
      if (!present.contains(column)) missing.push_back(fmt::format("{}.{}", table.table, column));
  }
  if (missing.empty()) return std::nullopt;
  return invalid_library(fmt::format("this version of Apple Books keeps its library another way: it has no {}",
                                     fmt::join(missing, ", ")));
}

std::int64_t applebooks_time_ms(double seconds) {
  double ms = 1000.0 * (seconds + 978307200.0);
  if (!(ms > 0)) return 0;
  if (ms > 9.2e18) return INT64_MAX;
  return std::llround(ms);
}

SqliteResult<std::map<std::string, std::vector<std::string>>> read_applebooks_collections(const SqliteDb& library) {
  auto statement = library.prepare(
      "SELECT m.ZASSETID, c.ZTITLE, c.ZCOLLECTIONID\n"
      "\tFROM ZBKCOLLECTIONMEMBER m JOIN ZBKCOLLECTION c ON c.Z_PK = m.ZCOLLECTION\n"
      "\tWHERE coalesce(c.ZDELETEDFLAG, 0) = 0 AND m.ZASSETID IS NOT NULL");
  if (!statement) return std::unexpected(statement.error());
  std::map<std::string, std::vector<std::string>> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string asset = statement->column_text(0);
    std::string id = statement->column_type(2) == SqliteType::Text ? statement->column_text(2) : std::string();
    std::string name;
    if (id == kWantToReadId) {
      name = "Want to Read";
    } else if (ends_with(id, "_Collection_ID")) {
      continue;
    } else if (auto title = trimmed_text(*statement, 1)) {
      name = std::move(*title);
    } else {
      continue;
    }
    std::vector<std::string>& list = names[asset];
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
  }
  return names;
}

SqliteResult<std::vector<ApplebooksAsset>> read_applebooks_assets(
    const SqliteDb& library, const std::string& files_folder,
    const std::map<std::string, std::vector<std::string>>& collections) {
  auto statement = library.prepare(
      "SELECT ZASSETID, ZTITLE, ZAUTHOR, ZPATH, ZDATASOURCEIDENTIFIER, ZISFINISHED,\n"
      "\tZDATEFINISHED, ZREADINGPROGRESS, ZLASTOPENDATE\n"
      "\tFROM ZBKLIBRARYASSET\n"
      "\tWHERE ZASSETID IS NOT NULL AND coalesce(ZISSAMPLE, 0) = 0\n"
      "\tORDER BY Z_PK");
  if (!statement) return std::unexpected(statement.error());
  std::vector<ApplebooksAsset> assets;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ApplebooksAsset asset;
    asset.asset_id = statement->column_text(0);
    asset.title = trimmed_text(*statement, 1);
    asset.author = trimmed_text(*statement, 2);
    std::optional<std::string> path = nonempty_text(*statement, 3);
    if (!path) {
      std::string source = statement->column_type(4) == SqliteType::Text ? statement->column_text(4) : "";
      if (!ends_with(source, ".purchases")) continue;
      asset.kind = ApplebooksKind::Purchase;
    } else {
      if (starts_with(*path, "/System/")) continue;
      // A path ending in "/" names a folder (an unpacked EPUB): its last
      // component is the one before the slash, never an empty one.
      std::string_view trimmed = *path;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
      std::string_view last = trimmed;
      if (auto slash = trimmed.rfind('/'); slash != std::string_view::npos) last = trimmed.substr(slash + 1);
      std::string_view extension;
      if (auto dot = last.rfind('.'); dot != std::string_view::npos) extension = last.substr(dot + 1);
      if (format::to_lowercase(extension) == "epub") {
        asset.kind = ApplebooksKind::Epub;
      } else {
        asset.kind = ApplebooksKind::Other;
        asset.format = format::to_uppercase(extension);
      }
      std::optional<std::string> joined;
      if (!last.empty()) joined = join_path(files_folder, last);
      if (joined && exists(*joined))
        asset.file_path = *joined;
      else if (exists(*path) || !joined)
        asset.file_path = *path;
      else
        asset.file_path = *joined;
    }
    std::optional<double> finished = number(*statement, 5);
    asset.finished = finished && *finished == 1.0;
    asset.finished_at = time_ms(*statement, 6);
    std::optional<double> progress = number(*statement, 7);
    asset.progress = progress ? std::clamp(*progress, 0.0, 1.0) : 0.0;
    if (std::optional<double> opened = number(*statement, 8); opened && *opened > 0)
      asset.last_opened_at = applebooks_time_ms(*opened);
    if (auto found = collections.find(asset.asset_id); found != collections.end())
      asset.collections = found->second;
    assets.push_back(std::move(asset));
  }
  return assets;
}

SqliteResult<std::map<std::string, std::uint64_t>> read_applebooks_highlight_counts(const SqliteDb& annotations) {
  auto statement = annotations.prepare(
      "SELECT ZANNOTATIONASSETID, count(*) FROM ZAEANNOTATION\n"
      "\tWHERE ZANNOTATIONTYPE = 2 AND coalesce(ZANNOTATIONDELETED, 0) = 0\n"
      "\tAND ZANNOTATIONSELECTEDTEXT IS NOT NULL\n"
      "\tGROUP BY ZANNOTATIONASSETID");
  if (!statement) return std::unexpected(statement.error());
  std::map<std::string, std::uint64_t> counts;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (statement->column_is_null(0)) continue;
    counts[statement->column_text(0)] += static_cast<std::uint64_t>(std::max<std::int64_t>(0, statement->column_int(1)));
  }
  return counts;
}

SqliteResult<std::vector<ApplebooksAnnotation>> read_applebooks_annotations(const SqliteDb& annotations,
                                                                            std::string_view asset_id) {
  auto statement = annotations.prepare(
      "SELECT ZANNOTATIONTYPE, ZANNOTATIONLOCATION, ZANNOTATIONSELECTEDTEXT, ZANNOTATIONNOTE,\n"
      "\tZANNOTATIONSTYLE, ZANNOTATIONCREATIONDATE, ZANNOTATIONMODIFICATIONDATE\n"
      "\tFROM ZAEANNOTATION\n"
      "\tWHERE ZANNOTATIONASSETID = ?1 AND coalesce(ZANNOTATIONDELETED, 0) = 0\n"
      "\tORDER BY rowid");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, asset_id); !bound) return std::unexpected(bound.error());
  std::vector<ApplebooksAnnotation> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ApplebooksAnnotation annotation;
    annotation.type = whole_number(*statement, 0).value_or(0);
    annotation.location = nonempty_text(*statement, 1);
    annotation.selected_text = nonempty_text(*statement, 2);
    annotation.note = nonempty_text(*statement, 3);
    annotation.style = whole_number(*statement, 4);
    annotation.created_at = time_ms(*statement, 5);
    annotation.modified_at = time_ms(*statement, 6);
    rows.push_back(std::move(annotation));
  }
  return rows;
}

std::string_view applebooks_highlight_color(std::optional<std::int64_t> style) {
  switch (style.value_or(0)) {
    case 1: return "green";
    case 2: return "blue";
    case 4: return "pink";
    case 5: return "purple";
    default: return "yellow";
  }
}

std::expected<ApplebooksLibrary, FormatError> read_applebooks_library(const ApplebooksFolders& folders,
                                                                      const ApplebooksListing& listing) {
  if (auto denied = check_applebooks_access(folders.data, listing)) return std::unexpected(std::move(*denied));
  auto fail = [](const FormatError& error) {
    return std::unexpected(
        FormatError::message(fmt::format("Couldn't read Apple Books' library: {}", format::display_format_error(error))));
  };
  auto staging = StagingFolder::make("quelp-applebooks-");
  if (!staging) return fail(staging.error());
  ApplebooksLibrary read;
  {
    auto copy = open_applebooks_library(folders.data, "BKLibrary", "BKLibrary-", staging->path());
    if (!copy) return fail(copy.error());
    auto db = open_applebooks_database(*copy);
    if (!db) return fail(db.error());
    read.library = std::move(*db);
  }
  {
    auto copy = open_applebooks_library(folders.data, "AEAnnotation", "AEAnnotation_", staging->path());
    if (!copy) return fail(copy.error());
    auto db = open_applebooks_database(*copy);
    if (!db) return fail(db.error());
    read.annotations = std::move(*db);
  }
  if (auto missing = check_applebooks_columns(read.library, read.annotations)) return fail(*missing);
  // Both connections hold their files open, so the copies may go now.
  staging->remove();
  auto collections = read_applebooks_collections(read.library);
  if (!collections) return fail(query_error(collections.error()));
  auto assets = read_applebooks_assets(read.library, folders.files, *collections);
  if (!assets) return fail(query_error(assets.error()));
  read.assets = std::move(*assets);
  auto counts = read_applebooks_highlight_counts(read.annotations);
  if (!counts) return fail(query_error(counts.error()));
  read.highlight_counts = std::move(*counts);
  return read;
}

}  // namespace quelp::core
