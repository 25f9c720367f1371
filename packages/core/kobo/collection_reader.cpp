#include "core/kobo/collection_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "core/kobo/library_books.h"
#include "core/kobo/library_index.h"
#include "core/platform/path.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

std::string strip_file_scheme(std::string_view content) {
  if (content.size() > 6 && content.starts_with("file://")) content.remove_prefix(7);
  return std::string(content);
}

// A path in the form folders are compared in: its components joined.
std::string folder_key(std::string_view path) {
  std::string key;
  for (std::string_view part : path_components(path)) {
    if (!key.empty() && key != "/") key += '/';
    key += part;
  }
  return key;
}

bool is_regular(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> edition_match_keys(const Book &book) { return edition_match_keys(book.editions); }

std::vector<std::string> edition_match_keys(const std::map<EditionId, Edition> &editions) {
  std::vector<std::string> keys;
  for (const auto &[id, edition] : editions) {
    if (!edition.file) continue;
    auto [folder_and_name, name] = path_match_keys(*edition.file);
    keys.push_back(std::move(folder_and_name));
    keys.push_back(std::move(name));
    if (std::optional<std::string> calibre = edition_calibre_id(edition)) keys.push_back("calibre:" + *calibre);
  }
  return keys;
}

LibraryCollections read_library_for_collections(const std::string &library_root, const format::DeviceId &kobo,
                                                const std::vector<std::string> &content_ids) {
  KoboLibraryBooks books(library_root, kobo);
  return read_library_for_collections(books, content_ids);
}

LibraryCollections read_library_for_collections(KoboLibraryBooks &books, const std::vector<std::string> &content_ids) {
  const std::string &library_root = books.root();
  CalibreDeviceMetadata calibre;
  if (!content_ids.empty()) {
    std::optional<std::string> folder = path_parent(strip_file_scheme(content_ids.front()));
    while (folder && !folder->empty()) {
      if (is_regular(join_path(*folder, "metadata.calibre"))) {
        calibre = read_calibre_device_metadata(*folder);
        break;
      }
      if (*folder == "/") break;
      folder = path_parent(*folder);
    }
  }
  std::map<std::string, std::vector<std::size_t>> by_folder;
  std::map<std::string, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < content_ids.size(); ++i) {
    if (std::optional<std::string> uuid = calibre_uuid_of_path(calibre, content_ids[i]))
      by_key["calibre:" + *uuid].push_back(i);
    const std::string path = strip_file_scheme(content_ids[i]);
    if (std::optional<std::string> folder = path_parent(path); folder && !folder->empty()) {
      by_folder[folder_key(*folder)].push_back(i);
      if (std::optional<std::string> above = path_parent(*folder); above && !above->empty())
        by_folder[folder_key(*above)].push_back(i);
    }
    auto [folder_and_name, name] = path_match_keys(format::to_utf8_lossy(path));
    if (name != folder_and_name) by_key[name].push_back(i);
    by_key[folder_and_name].push_back(i);
  }

  struct Named {
    std::string name;
    std::tuple<TimeMs, std::string, std::uint64_t> order;
  };
  std::map<std::string, Named> latest;
  LibraryCollections result;
  for (const std::string &folder : books.book_folders()) {
    const KoboFolderBook *book = books.book(folder);
    if (book == nullptr) continue;
    std::set<std::string> current;
    for (const auto &[key, membership] : book->collections) {
      if (!membership.member) continue;
      current.insert(key);
      auto order = std::make_tuple(membership.stamp.timestamp, std::string(membership.stamp.device.view()),
                                   membership.stamp.sequence);
      auto found = latest.find(key);
      if (found == latest.end() || order > found->second.order)
        latest.insert_or_assign(key, Named{std::string(format::trim_white_space(membership.name)), order});
    }
    std::vector<std::size_t> candidates;
    if (auto found = by_folder.find(folder_key(folder)); found != by_folder.end())
      candidates.insert(candidates.end(), found->second.begin(), found->second.end());
    // The editions' keys are worked out only when some book on the Kobo
    // may match one.
    std::vector<std::string> keys = by_key.empty() ? std::vector<std::string>{} : edition_match_keys(book->editions);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string &key : keys)
      if (auto found = by_key.find(key); found != by_key.end())
        candidates.insert(candidates.end(), found->second.begin(), found->second.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty()) continue;
    BookOnKobo on_kobo;
    on_kobo.folder = path_at_or_below(folder, library_root) && folder.size() > library_root.size()
                         ? format::to_utf8_lossy(std::string_view(folder).substr(library_root.size() + 1))
                         : folder;
    for (std::size_t i : candidates) on_kobo.contents.push_back(content_ids[i]);
    on_kobo.collections = std::move(current);
    result.books.push_back(std::move(on_kobo));
  }
  for (auto &[key, named] : latest) result.names.emplace(key, std::move(named.name));
  return result;
}

}  // namespace quelp::core
