#include "core/library/create.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/library/apply.h"
#include "core/library/folder_logs.h"
#include "core/library/fs.h"
#include "core/library/settings.h"
#include "core/library/walk.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/event_log.h"
#include "format/json.h"

namespace quelp::core {

namespace {

std::string relative_to(std::string_view root, const std::string &path) {
  std::vector<std::string_view> base = path_components(root);
  std::vector<std::string_view> parts = path_components(path);
  if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return path;
  std::string out;
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

void add_issue(LibraryModel &library, LibraryIssueKind kind, std::string path, std::vector<std::string> details,
               std::optional<std::uint64_t> line = std::nullopt) {
  LibraryIssue issue;
  issue.kind = kind;
  issue.path = std::move(path);
  issue.details = std::move(details);
  issue.line = line;
  library.issues.push_back(std::move(issue));
}

void read_settings(LibraryModel &library) {
  std::string path = library_settings_path(library.root);
  auto bytes = read_regular_file(path, small_file_cap);
  if (!bytes) {
    if (bytes.error().os_error != ENOENT)
      add_issue(library, LibraryIssueKind::Unreadable, relative_to(library.root, path),
                {format::display_format_error(format::FormatError::io(path, bytes.error()))});
    return;
  }
  library.settings = read_library_settings(*bytes);
  if (!library.settings.problems.empty())
    add_issue(library, LibraryIssueKind::InvalidConfig, relative_to(library.root, path), library.settings.problems);
  if (library.settings.version > library_format_version) {
    library.writable = false;
    add_issue(library, LibraryIssueKind::ReadOnly, relative_to(library.root, path),
              {std::to_string(library.settings.version)});
  }
}

void read_book_folder(LibraryModel &library, const std::string &folder) {
  std::vector<EventLine> events = read_folder_logs(library, folder);
  format::order_and_remove_repeats(events);
  Book book = empty_book(relative_to(library.root, folder));
  for (const EventLine &event : events) apply_book_event(book, event);
  if (book.own_ids.empty()) return;  // logs that name no book
  BookId id = *book.own_ids.begin();
  auto [at, inserted] = library.books.try_emplace(id, std::move(book));
  if (!inserted)
    add_issue(library, LibraryIssueKind::DuplicateFolder, at->second.folder, {relative_to(library.root, folder)});
}

}  // namespace

bool is_library_folder(std::string_view folder) {
  std::string app_folder = join_path(folder, ".quelp");
  struct stat st;
  if (::stat(join_path(app_folder, "quelp.json").c_str(), &st) == 0) return true;
  if (::stat(join_path(app_folder, ".quelp.json.icloud").c_str(), &st) == 0) return true;
  return FolderListing(app_folder).next().has_value();
}

std::expected<LibraryModel, format::FormatError> create_library(const std::string &folder,
                                                                const LibraryOpenOptions &options) {
  if (is_library_folder(folder)) return std::unexpected(format::FormatError::invalid("new library", folder));
  LibraryTree tree = walk_library_tree(folder);
  if (!tree.folders_without_app_folder.empty()) {
    std::vector<std::string> relative;
    for (const std::string &path : tree.folders_without_app_folder) relative.push_back(relative_to(folder, path));
    return std::unexpected(format::FormatError::book_folders_without_app_folder(std::move(relative)));
  }
  LibraryRoot root{folder, nullptr};
  if (auto made = create_library_dir(root, join_path(folder, ".quelp")); !made)
    return std::unexpected(std::move(made).error());
  format::JsonObject settings;
  settings.insert_or_assign("version", format::JsonValue(library_format_version));
  if (auto written = write_library_file_from_json(root, library_settings_path(folder), format::JsonValue(settings));
      !written)
    return std::unexpected(std::move(written).error());
  return read_library_from_logs(folder, options);
}

std::expected<LibraryModel, format::FormatError> read_library_from_logs(const std::string &root,
                                                                        const LibraryOpenOptions &options) {
  LibraryModel library = empty_library_model(root, options.device);
  read_settings(library);

  library.state = fold_events_into_state(read_folder_logs(library, root));

  LibraryTree tree = walk_library_tree(root);
  for (const UnreadableFolder &folder : tree.unreadable_folders)
    add_issue(library, LibraryIssueKind::Unreadable, relative_to(root, folder.path),
              {format::display_format_error(format::FormatError::io(folder.path, folder.error))});
  for (const std::string &folder : tree.book_folders) read_book_folder(library, folder);
  return library;
}

}  // namespace quelp::core
