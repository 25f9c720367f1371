#include "core/audiobookshelf/walk.h"

#include <algorithm>
#include <cmath>

#include "core/audiobookshelf/json_fields.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

using format::JsonValue;

std::string not_understood(std::string_view what) {
  return "The server's answer wasn't understood: " + std::string(what);
}

void add_once(std::vector<std::string>& names, const std::string& name) {
  if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(name);
}

// Every page of a listing: `path` with "limit={}&page={}" (or the names
// given) appended, from page 0 until a page is short, `total` is reached or
// a page is the one before it again (a server that ignores the page asked
// for would otherwise be asked for ever).
std::expected<std::vector<JsonValue>, std::string> all_pages(AudiobookshelfClient& client, const std::string& path,
                                                             std::string_view results_key) {
  std::vector<JsonValue> all;
  std::optional<JsonValue> previous;
  const std::uint32_t size = std::max<std::uint32_t>(client.page_size, 1);
  for (std::uint64_t page = 0;; ++page) {
    const std::string target = path + (path.find('?') == std::string::npos ? "?" : "&") +
                               "limit=" + std::to_string(size) + "&page=" + std::to_string(page);
    JsonValue answer = TRY(audiobookshelf_get_json(client, target));
    JsonValue* results = answer.find(results_key);
    if (results == nullptr || !results->is_array()) return std::unexpected(not_understood("a page has no " + std::string(results_key)));
    if (previous && *previous == *results) break;
    previous = *results;
    const std::size_t count = results->as_array().size();
    for (JsonValue& result : results->as_array()) all.push_back(std::move(result));
    const std::optional<double> total = json_number(answer.find("total"));
    if (count < size || (total && static_cast<double>(all.size()) >= *total)) break;
  }
  return all;
}

}  // namespace

std::optional<AudiobookshelfProgress> read_audiobookshelf_progress(const JsonValue& record) {
  if (!record.is_object()) return std::nullopt;
  AudiobookshelfProgress p;
  p.progress = json_number(record.find("progress")).value_or(0);
  p.current_time = json_number(record.find("currentTime")).value_or(0);
  p.duration = json_number(record.find("duration")).value_or(0);
  p.ebook_progress = json_number(record.find("ebookProgress")).value_or(0);
  const JsonValue* finished = record.find("isFinished");
  p.finished = finished != nullptr && finished->is_bool() && finished->as_bool();
  p.started_at = json_time(record.find("startedAt"));
  p.finished_at = json_time(record.find("finishedAt"));
  p.last_update = json_time(record.find("lastUpdate"));
  return p;
}

std::expected<AudiobookshelfUser, std::string> fetch_audiobookshelf_user(AudiobookshelfClient& client) {
  const JsonValue me = TRY(audiobookshelf_get_json(client, "/api/me"));
  if (!me.is_object()) return std::unexpected(not_understood("the user isn't an object"));
  AudiobookshelfUser user;
  user.username = json_text(me.find("username")).value_or("");
  const JsonValue* permissions = me.find("permissions");
  const JsonValue* download = permissions != nullptr ? permissions->find("download") : nullptr;
  user.may_download = download != nullptr && download->is_bool() && download->as_bool();
  if (const JsonValue* progress = me.find("mediaProgress"); progress != nullptr && progress->is_array())
    for (const JsonValue& entry : progress->as_array()) {
      const std::optional<std::string> item = json_text(entry.find("libraryItemId"));
      if (!item || json_text(entry.find("episodeId"))) continue;
      if (std::optional<AudiobookshelfProgress> read = read_audiobookshelf_progress(entry))
        user.progress[*item] = *read;
    }
  if (const JsonValue* bookmarks = me.find("bookmarks"); bookmarks != nullptr && bookmarks->is_array())
    for (const JsonValue& entry : bookmarks->as_array()) {
      const std::optional<std::string> item = json_text(entry.find("libraryItemId"));
      const std::optional<double> time = json_number(entry.find("time"));
      if (!item || !time || !std::isfinite(*time) || *time < 0) continue;
      user.bookmarks[*item].push_back(AudiobookshelfBookmark{*time, json_text(entry.find("title")).value_or(""),
                                                             json_time(entry.find("createdAt"))});
    }
  return user;
}

std::expected<AudiobookshelfWalk, std::string> walk_audiobookshelf_libraries(AudiobookshelfClient& client) {
  AudiobookshelfWalk walk;
  const JsonValue listing = TRY(audiobookshelf_get_json(client, "/api/libraries"));
  const JsonValue* libraries = listing.find("libraries");
  if (libraries == nullptr || !libraries->is_array()) return std::unexpected(not_understood("it lists no libraries"));
  for (const JsonValue& library : libraries->as_array()) {
    std::optional<std::string> id = json_text(library.find("id"));
    if (!id) return std::unexpected(not_understood("a library has no ID"));
    walk.libraries.push_back(AudiobookshelfLibrary{*id, json_text(library.find("name")).value_or(*id),
                                                   json_text(library.find("mediaType")).value_or("")});
  }

  std::map<std::string, std::vector<std::string>> collections, playlists;
  for (const AudiobookshelfLibrary& library : walk.libraries) {
    if (library.media_type != "book") continue;
    const std::string base = "/api/libraries/" + audiobookshelf_path_segment(library.id);
    for (const JsonValue& entry : TRY(all_pages(client, base + "/items", "results"))) {
      std::optional<std::string> id = json_text(entry.find("id"));
      if (!id) return std::unexpected(not_understood("an item has no ID"));
      const JsonValue* media = entry.find("media");
      const JsonValue* metadata = media != nullptr ? media->find("metadata") : nullptr;
      AudiobookshelfItem item;
      item.id = *id;
      item.library_id = json_text(entry.find("libraryId")).value_or(library.id);
      item.title = metadata != nullptr ? json_text(metadata->find("title")).value_or("") : "";
      if (metadata != nullptr) {
        item.author = json_text(metadata->find("authorName"));
        item.isbn = json_text(metadata->find("isbn"));
        item.asin = json_text(metadata->find("asin"));
      }
      if (media != nullptr) {
        item.ebook_format = format::to_lowercase(json_text(media->find("ebookFormat")).value_or(""));
        item.audio_files = static_cast<std::uint32_t>(json_number(media->find("numAudioFiles")).value_or(0));
        item.tags = json_texts(media->find("tags"));
      }
      walk.items.push_back(std::move(item));
    }
    for (const JsonValue& collection : TRY(all_pages(client, base + "/collections", "results"))) {
      const std::optional<std::string> name = json_text(collection.find("name"));
      const JsonValue* books = collection.find("books");
      if (!name || books == nullptr || !books->is_array()) continue;
      for (const JsonValue& book : books->as_array())
        if (std::optional<std::string> id = json_text(book.find("id"))) add_once(collections[*id], *name);
    }
  }

  const JsonValue answer = TRY(audiobookshelf_get_json(client, "/api/playlists"));
  if (const JsonValue* lists = answer.find("playlists"); lists != nullptr && lists->is_array())
    for (const JsonValue& list : lists->as_array()) {
      const std::optional<std::string> name = json_text(list.find("name"));
      const JsonValue* entries = list.find("items");
      if (!name || entries == nullptr || !entries->is_array()) continue;
      for (const JsonValue& entry : entries->as_array()) {
        if (json_text(entry.find("episodeId"))) continue;
        if (std::optional<std::string> id = json_text(entry.find("libraryItemId"))) add_once(playlists[*id], *name);
      }
    }
  for (auto& [id, names] : collections) walk.groups[id] = std::move(names);
  for (const auto& [id, names] : playlists)
    for (const std::string& name : names) add_once(walk.groups[id], name);
  return walk;
}

}  // namespace quelp::core
