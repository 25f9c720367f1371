#include "core/audiobookshelf/fetch.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/audiobookshelf/json_fields.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::core {

namespace {

using format::JsonValue;

std::string item_path(const AudiobookshelfItem& item) {
  return "/api/items/" + audiobookshelf_path_segment(item.id);
}

std::optional<std::string> make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return path + ": " + std::strerror(errno);
  return std::nullopt;
}

// The server's details of the book as a metadata record.
format::Metadata details_of(const JsonValue* metadata, const AudiobookshelfItem& item) {
  format::Metadata details;
  details.title = item.title;
  if (metadata == nullptr) return details;
  if (std::optional<std::string> title = json_text(metadata->find("title"))) details.title = *title;
  details.subtitle = json_text(metadata->find("subtitle"));
  if (const JsonValue* authors = metadata->find("authors"); authors != nullptr && authors->is_array())
    for (const JsonValue& author : authors->as_array())
      if (std::optional<std::string> name = json_text(author.find("name")))
        details.creators.push_back(format::Creator{*name, {"aut"}, std::nullopt});
  for (const std::string& name : json_texts(metadata->find("narrators")))
    details.creators.push_back(format::Creator{name, {"nrt"}, std::nullopt});
  if (const JsonValue* series = metadata->find("series"); series != nullptr && series->is_array())
    for (const JsonValue& entry : series->as_array())
      if (std::optional<std::string> name = json_text(entry.find("name"))) {
        std::optional<double> position;
        if (std::optional<std::string> sequence = json_text(entry.find("sequence")))
          position = format::parse_series_position(*sequence);
        details.series.push_back(format::Series{*name, position});
      }
  details.genres = json_texts(metadata->find("genres"));
  details.published = json_text(metadata->find("publishedYear"));
  if (!details.published) details.published = json_text(metadata->find("publishedDate"));
  details.publisher = json_text(metadata->find("publisher"));
  details.description = json_text(metadata->find("description"));
  details.language = json_text(metadata->find("language"));
  if (std::optional<std::string> isbn = json_text(metadata->find("isbn"))) details.identifiers["isbn"] = *isbn;
  if (std::optional<std::string> asin = json_text(metadata->find("asin"))) details.identifiers["asin"] = *asin;
  return details;
}

struct AudioFile {
  std::string ino;
  std::string extension;  // lower-case, without the dot
  double duration = 0;
};

std::vector<AudioFile> audio_files_of(const JsonValue* media) {
  std::vector<std::pair<double, AudioFile>> indexed;
  const JsonValue* files = media != nullptr ? media->find("audioFiles") : nullptr;
  if (files == nullptr || !files->is_array()) return {};
  double order = 0;
  for (const JsonValue& file : files->as_array()) {
    const JsonValue* excluded = file.find("exclude");
    if (excluded != nullptr && excluded->is_bool() && excluded->as_bool()) continue;
    std::optional<std::string> ino = json_text(file.find("ino"));
    if (!ino) {
      if (const std::optional<double> number = json_number(file.find("ino"))) ino = format::display_f64_plain(*number);
      else continue;
    }
    const JsonValue* metadata = file.find("metadata");
    std::string extension = format::to_lowercase(metadata != nullptr ? json_text(metadata->find("ext")).value_or("") : "");
    if (extension.starts_with('.')) extension.erase(0, 1);
    const double index = json_number(file.find("index")).value_or(order);
    indexed.emplace_back(index, AudioFile{*ino, extension, json_number(file.find("duration")).value_or(0)});
    ++order;
  }
  std::ranges::stable_sort(indexed, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AudioFile> out;
  for (auto& [index, file] : indexed) out.push_back(std::move(file));
  return out;
}

bool is_mp4_audio(std::string_view extension) {
  return extension == "m4b" || extension == "m4a" || extension == "mp4";
}

std::string track_name(std::size_t number) {
  std::string digits = std::to_string(number);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  return "Track " + digits + ".mp3";
}

// Listening sessions, every page from 0, until a page is short, the last
// of `numPages` or the one before it again.
std::expected<std::vector<AudiobookshelfSession>, std::string> fetch_sessions(AudiobookshelfClient& client,
                                                                              const AudiobookshelfItem& item) {
  std::vector<AudiobookshelfSession> sessions;
  std::optional<JsonValue> previous;
  const std::uint32_t size = std::max<std::uint32_t>(client.page_size, 1);
  for (std::uint64_t page = 0;; ++page) {
    const JsonValue answer = TRY(audiobookshelf_get_json(
        client, "/api/me/item/listening-sessions/" + audiobookshelf_path_segment(item.id) +
                    "?itemsPerPage=" + std::to_string(size) + "&page=" + std::to_string(page)));
    const JsonValue* list = answer.find("sessions");
    if (list == nullptr || !list->is_array())
      return std::unexpected("The server's answer wasn't understood: it has no sessions");
    if (previous && *previous == *list) break;
    previous = *list;
    for (const JsonValue& entry : list->as_array()) {
      const std::optional<format::TimeMs> started = json_time(entry.find("startedAt"));
      const std::optional<format::TimeMs> updated = json_time(entry.find("updatedAt"));
      if (!started || !updated || *updated < *started) continue;
      sessions.push_back(AudiobookshelfSession{json_number(entry.find("startTime")).value_or(0),
                                               json_number(entry.find("currentTime")).value_or(0), *started,
                                               *updated});
    }
    const std::optional<double> pages = json_number(answer.find("numPages"));
    if (list->as_array().size() < size || !pages || static_cast<double>(page + 1) >= *pages) break;
  }
  return sessions;
}

}  // namespace

FetchedAudiobookshelfItem fetch_audiobookshelf_item(AudiobookshelfClient& client, const AudiobookshelfItem& item,
                                                    const std::string& staging, std::size_t number,
                                                    const std::map<std::string, format::BookId>& imported,
                                                    bool with_files) {
  FetchedAudiobookshelfItem fetched;
  fetched.item = item;
  if (auto before = imported.find(item.id); before != imported.end()) {
    fetched.already = before->second;
    return fetched;
  }

  auto expanded = audiobookshelf_get_json(client, item_path(item) + "?expanded=1&include=progress");
  if (!expanded) {
    fetched.error = expanded.error();
    return fetched;
  }
  const JsonValue* media = expanded->find("media");
  fetched.details = details_of(media != nullptr ? media->find("metadata") : nullptr, item);
  fetched.duration = json_number(media != nullptr ? media->find("duration") : nullptr).value_or(0);
  if (const JsonValue* chapters = media != nullptr ? media->find("chapters") : nullptr;
      chapters != nullptr && chapters->is_array())
    for (const JsonValue& chapter : chapters->as_array()) {
      const std::optional<double> start = json_number(chapter.find("start"));
      const std::optional<double> end = json_number(chapter.find("end"));
      if (!start || !end || *end <= *start || *start < 0) continue;
      fetched.chapters.push_back(AudiobookshelfChapter{*start, *end, json_text(chapter.find("title")).value_or("")});
    }
  if (const JsonValue* progress = expanded->find("userMediaProgress"))
    fetched.progress = read_audiobookshelf_progress(*progress);

  if (auto sessions = fetch_sessions(client, item)) fetched.sessions = std::move(*sessions);
  else fetched.problems.push_back("listening sessions: " + sessions.error());
  if (!with_files) return fetched;

  const std::string folder = join_path(staging, std::to_string(number));
  if (std::optional<std::string> failed = make_folder(folder)) {
    fetched.error = *failed;
    return fetched;
  }

  if (item.ebook_format == "epub") {
    const std::string path = join_path(folder, "Ebook.epub");
    if (auto done = audiobookshelf_download(client, item_path(item) + "/ebook", path)) fetched.ebook = path;
    else fetched.problems.push_back("ebook: " + done.error());
  }

  const std::vector<AudioFile> files = audio_files_of(media);
  const bool all_mp3 = !files.empty() && std::ranges::all_of(files, [](const AudioFile& f) { return f.extension == "mp3"; });
  auto download_audio = [&](const AudioFile& file, const std::string& path) {
    auto done = audiobookshelf_download(
        client, item_path(item) + "/file/" + audiobookshelf_path_segment(file.ino) + "/download", path);
    if (!done) fetched.problems.push_back("audiobook: " + done.error());
    return done.has_value();
  };
  if (files.size() == 1 && (is_mp4_audio(files[0].extension) || files[0].extension == "mp3")) {
    const std::string path = join_path(folder, files[0].extension == "mp3" ? "Track.mp3" : "Audiobook.m4b");
    if (download_audio(files[0], path)) {
      fetched.audio = path;
      fetched.audio_files = {path};
      fetched.audio_durations = {files[0].duration};
    }
  } else if (all_mp3) {
    const std::string tracks = join_path(folder, "Audiobook");
    if (std::optional<std::string> failed = make_folder(tracks)) {
      fetched.problems.push_back("audiobook: " + *failed);
    } else {
      bool complete = true;
      for (std::size_t k = 0; k < files.size() && complete; ++k) {
        const std::string path = join_path(tracks, track_name(k + 1));
        complete = download_audio(files[k], path);
        fetched.audio_files.push_back(path);
        fetched.audio_durations.push_back(files[k].duration);
      }
      if (complete) fetched.audio = tracks;
      else fetched.audio_files.clear(), fetched.audio_durations.clear();
    }
  } else if (!files.empty()) {
    fetched.problems.push_back("audio: " + std::to_string(files.size()) +
                               " files that aren't MP3s, which Quelp can't play as one audiobook yet");
  }

  if (fetched.ebook || fetched.audio) {
    const std::string path = join_path(folder, "cover");
    auto done = audiobookshelf_download(client, item_path(item) + "/cover", path);
    if (done) {
      auto bytes = read_regular_file(path, 32u << 20);
      if (bytes) fetched.cover = std::move(*bytes);
    } else if (done.error() != "The server answered 404.") {
      fetched.problems.push_back("cover: " + done.error());
    }
  }
  return fetched;
}

}  // namespace quelp::core
