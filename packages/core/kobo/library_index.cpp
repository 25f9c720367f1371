#include "core/kobo/library_index.h"

#include <algorithm>

#include "core/kobo/library_books.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/workers.h"
#include "format/json.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

std::optional<std::string> edition_calibre_id(const Edition &edition) {
  for (auto edit = edition.metadata_edits.rbegin(); edit != edition.metadata_edits.rend(); ++edit)
    if (edit->changes.identifiers) {
      auto found = edit->changes.identifiers->find("calibre");
      if (found != edit->changes.identifiers->end()) return found->second;
      break;
    }
  if (auto found = edition.imported.find("calibre"); found != edition.imported.end()) return found->second;
  return std::nullopt;
}

std::string file_name_match_key(std::string_view name) {
  // An ASCII name is its own normal form, and its letters and digits are
  // the ASCII ones: kept without decoding.
  if (std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (name.ends_with(".kepub.epub"))
      name.remove_suffix(11);
    else if (name.ends_with(".epub"))
      name.remove_suffix(5);
    std::string key;
    for (char c : name)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key += c;
    return key;
  }
  std::string text = format::to_nfc(name);
  if (text.size() >= 11 && text.ends_with(".kepub.epub"))
    text.resize(text.size() - 11);
  else if (text.size() >= 5 && text.ends_with(".epub"))
    text.resize(text.size() - 5);
  std::string key;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<format::Utf8Char> c = format::decode_utf8(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (format::is_letter(c->code_point) || format::is_numeric(c->code_point)) key.append(text, pos, c->length);
    pos += c->length;
  }
  return key;
}

std::pair<std::string, std::string> path_match_keys(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) {
    std::string key = file_name_match_key(path);
    return {key, key};
  }
  std::string_view name = path.substr(last + 1);
  std::string_view before = path.substr(0, last);
  std::size_t prior = before.rfind('/');
  std::string_view folder = prior == std::string_view::npos ? before : before.substr(prior + 1);
  return {file_name_match_key(std::string(folder) + "/" + std::string(name)), file_name_match_key(name)};
}

CalibreDeviceMetadata read_calibre_device_metadata(const std::string &folder) {
  CalibreDeviceMetadata metadata;
  auto bytes = read_regular_file(join_path(folder, "metadata.calibre"), large_file_cap);
  if (!bytes) return metadata;
  metadata.folder = folder;
  auto value = format::parse_json(*bytes);
  if (!value || !value->is_array()) return metadata;
  std::map<std::string, std::string> map;
  for (const format::JsonValue &entry : value->as_array()) {
    if (!entry.is_object()) return metadata;
    const format::JsonValue *lpath = entry.find("lpath");
    const format::JsonValue *uuid = entry.find("uuid");
    if ((lpath != nullptr && !lpath->is_string() && !lpath->is_null()) ||
        (uuid != nullptr && !uuid->is_string() && !uuid->is_null()))
      return metadata;
    if (lpath == nullptr || !lpath->is_string() || uuid == nullptr || !uuid->is_string() || uuid->as_string().empty())
      continue;
    std::string_view path = lpath->as_string();
    while (path.starts_with('/')) path.remove_prefix(1);
    map[format::to_nfc(path)] = uuid->as_string();
  }
  metadata.uuid_by_path = std::move(map);
  return metadata;
}

std::optional<std::string> calibre_uuid_of_path(const CalibreDeviceMetadata &metadata, std::string_view text) {
  if (text.size() > 6 && text.starts_with("file://")) text.remove_prefix(7);
  std::string path(text);
  if (metadata.folder && path_at_or_below(path, *metadata.folder)) {
    std::vector<std::string_view> parts = path_components(path);
    std::size_t skip = path_components(*metadata.folder).size();
    std::string rel;
    for (std::size_t i = skip; i < parts.size(); ++i) rel += (rel.empty() ? "" : "/") + std::string(parts[i]);
    path = rel;
  } else if (path.size() > 12 && path.starts_with("/mnt/onboard/")) {
    path = path.substr(13);
  }
  std::string_view rest(path);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  auto found = metadata.uuid_by_path.find(format::to_nfc(rest));
  if (found == metadata.uuid_by_path.end()) return std::nullopt;
  return found->second;
}

KoboLibraryIndex build_kobo_library_index(KoboLibraryBooks &books) {
  KoboLibraryIndex index;
  std::vector<const Edition *> editions;
  for (const std::string &folder : books.book_folders()) {
    const KoboFolderBook *book = books.book(folder);
    if (book == nullptr) continue;
    for (const auto &[id, edition] : book->editions) {
      if (!edition.file) continue;
      index.entries.push_back(KoboIndexedEdition{id, folder});
      editions.push_back(&edition);
    }
  }
  // The keys are made on worker threads and put in the maps in the
  // editions' order, so that the first edition under a key keeps it.
  struct Keys {
    std::pair<std::string, std::string> path;
    std::optional<std::string> calibre;
  };
  std::vector<Keys> keys(editions.size());
  run_each_in_threads(editions.size(), scan_workers(), [&](std::size_t i, std::size_t) {
    keys[i] = Keys{path_match_keys(*editions[i]->file), edition_calibre_id(*editions[i])};
  });
  for (std::size_t number = 0; number < keys.size(); ++number) {
    index.by_folder_and_name.emplace(std::move(keys[number].path.first), number);
    index.by_name.emplace(std::move(keys[number].path.second), number);
    if (keys[number].calibre) index.by_calibre_id.emplace(std::move(*keys[number].calibre), number);
  }
  index.books = &books;
  return index;
}

KoboLibraryIndex build_kobo_library_index(const std::string &library_root, const format::DeviceId &kobo) {
  KoboLibraryBooks books(library_root, kobo);
  KoboLibraryIndex index = build_kobo_library_index(books);
  index.books = nullptr;
  return index;
}

std::optional<KoboIndexedEdition> find_indexed_edition(const KoboLibraryIndex &index, std::string_view kobo_path) {
  if (index.calibre.folder || !index.calibre.uuid_by_path.empty())
    if (std::optional<std::string> uuid = calibre_uuid_of_path(index.calibre, kobo_path))
      if (auto found = index.by_calibre_id.find(*uuid); found != index.by_calibre_id.end())
        return index.entries[found->second];
  auto [folder_key, name_key] = path_match_keys(kobo_path);
  if (auto found = index.by_folder_and_name.find(folder_key); found != index.by_folder_and_name.end())
    return index.entries[found->second];
  if (auto found = index.by_name.find(name_key); found != index.by_name.end()) return index.entries[found->second];
  return std::nullopt;
}

}  // namespace quelp::core
