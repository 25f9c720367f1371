// A stand-in Audiobookshelf server for tests, on 127.0.0.1 and a port of
// its own, made from a small description of libraries, items and files.
//
// Written from the server's public API documentation (api.audiobookshelf.org)
// and nothing else:
// - "Server / Login": POST /login with a JSON body {username, password},
//   answered with {user: {id, username, token, permissions, mediaProgress,
//   bookmarks}, userDefaultLibraryId}.
// - "Authentication": every /api request carries "Authorization: Bearer
//   {token}"; here one without a token that is held gets 401.
// - "Me / Get Your User": GET /api/me, the user with `permissions.download`,
//   `mediaProgress` (libraryItemId, duration, progress, currentTime,
//   isFinished, lastUpdate, startedAt, finishedAt) and `bookmarks`
//   (libraryItemId, title, time, createdAt).
// - "Libraries / Get All Libraries": GET /api/libraries, {libraries: [{id,
//   name, mediaType}]}.
// - "Libraries / Get a Library's Items": GET /api/libraries/{id}/items with
//   `limit` and `page` (pages counted from 0), {results, total, limit, page};
//   a result is a minified item whose book media has metadata.title,
//   metadata.authorName, metadata.isbn, metadata.asin, tags, numAudioFiles and
//   ebookFormat.
// - "Libraries / Get a Library's Collections": GET
//   /api/libraries/{id}/collections with `limit` and `page`, {results: [{id,
//   name, books}], total, limit, page}.
// - "Playlists / Get All User Playlists": GET /api/playlists, {playlists:
//   [{id, name, items: [{libraryItemId}]}]}.
// - "Library Items / Get a Library Item": GET /api/items/{id} with
//   expanded=1 and include=progress: the item with its expanded media
//   (metadata with authors, narrators, series, genres, publishedYear,
//   publisher, description, isbn, asin, language; tags; audioFiles with
//   index, ino, metadata.filename, metadata.ext, duration; chapters with
//   start, end, title; duration; ebookFile with ino, metadata and
//   ebookFormat) and `userMediaProgress`.
// - "Me / Get Your Listening Sessions for a Library Item": GET
//   /api/me/item/listening-sessions/{id} with `itemsPerPage` and `page`
//   (from 0), {total, numPages, page, itemsPerPage, sessions: [{id,
//   startTime, currentTime, startedAt, updatedAt, timeListening}]}.
// - "Library Items / Download a Library Item File": GET
//   /api/items/{id}/file/{ino}/download; "Get a Library Item's Ebook": GET
//   /api/items/{id}/ebook; "Get a Library Item's Cover": GET
//   /api/items/{id}/cover.
//
// Where the documentation is silent or older than what the client uses,
// these are assumptions:
// - GET /status answers {app: "audiobookshelf", serverVersion, isInit,
//   authMethods}; the documentation's answer predates `app`.
// - A sign-in with "x-return-tokens: true" also gives `user.accessToken` and
//   `user.refreshToken`; POST /auth/refresh with "x-refresh-token" gives a
//   new `user.accessToken`. An API key is a token that is simply held.
// - `expire_access_token()` makes the next /api request with the signed-in
//   access token answer 401, as an expired token would.
// - IDs are compared after percent-decoding their path segment.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "format/json.h"
#include "http_stand_in.h"

namespace quelp::testing {

struct ShelfAudio {
  std::string ino;
  std::string filename;  // with its extension, such as "Part 1.mp3"
  std::string path;      // the file served
  double duration = 0;
};

struct ShelfChapter {
  double start = 0, end = 0;
  std::string title;
};

struct ShelfProgress {
  double progress = 0, current_time = 0, ebook_progress = 0;
  bool finished = false;
  std::optional<std::uint64_t> started_at, finished_at, last_update;
};

struct ShelfBookmark {
  double time = 0;
  std::string title;
  std::uint64_t created_at = 0;
};

struct ShelfSession {
  std::string id;
  double start_time = 0, current_time = 0;
  std::uint64_t started_at = 0, updated_at = 0;
};

struct ShelfItem {
  std::string id;
  std::string library_id;
  std::string title;
  std::string author;
  std::optional<std::string> isbn{}, asin{}, subtitle{}, description{}, publisher{}, published_year{}, language{};
  std::vector<std::string> narrators{}, genres{};
  std::optional<std::pair<std::string, std::string>> series{};  // name, sequence
  std::string ebook_format{};       // "epub", "pdf", … or empty
  std::optional<std::string> ebook{};  // the file served for the ebook
  std::vector<ShelfAudio> audio{};
  std::vector<ShelfChapter> chapters{};
  std::vector<std::string> tags{};
  std::optional<std::string> cover{};  // the file served for the cover
  std::optional<ShelfProgress> progress{};
  std::vector<ShelfBookmark> bookmarks{};
  std::vector<ShelfSession> sessions{};
};

struct ShelfLibrary {
  std::string id, name, media_type = "book";
};

struct ShelfGroup {  // a collection or a playlist
  std::string name;
  std::string library_id;
  std::vector<std::string> items;
};

struct ShelfDescription {
  std::vector<ShelfLibrary> libraries;
  std::vector<ShelfItem> items;
  std::vector<ShelfGroup> collections{};
  std::vector<ShelfGroup> playlists{};
  std::string api_key = "sk-SECRET-1";
  std::string username = "reader";
  std::string password = "pa55word";
  bool may_download = true;
};

class ShelfStandIn {
 public:
  explicit ShelfStandIn(ShelfDescription description) : shelf_(std::move(description)) {
    server_.handle([this](const LoggedRequest& request) { return answer(request); });
  }

  StandInServer& server() { return server_; }
  std::string base() const { return server_.base(); }
  std::vector<LoggedRequest> log() const { return server_.log(); }
  std::vector<std::string> targets() const { return server_.targets(); }
  // The requests whose target begins so.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& t : targets()) n += t.starts_with(prefix) ? 1 : 0;
    return n;
  }

  void expire_access_token() {
    std::lock_guard lock(mutex_);
    expire_next_ = true;
  }

 private:
  using Json = format::JsonValue;
  using Object = format::JsonObject;
  using Array = format::JsonArray;

  static StandInRoute json(const Json& value, int status = 200) {
    return StandInRoute{.status = status,
                        .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                        .body = format::to_json(value)};
  }
  static StandInRoute status_only(int status, std::string body) {
    return StandInRoute{.status = status, .body = std::move(body)};
  }

  static std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  static std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t at = 1;
    while (at <= path.size()) {
      std::size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      out.push_back(decode(path.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }

  static std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    std::size_t at = 0;
    while (at <= query.size()) {
      std::size_t end = query.find('&', at);
      if (end == std::string_view::npos) end = query.size();
      std::string_view pair = query.substr(at, end - at);
      if (pair.starts_with(std::string(key) + "=")) return std::string(pair.substr(key.size() + 1));
      at = end + 1;
    }
    return std::nullopt;
  }

  static Array texts(const std::vector<std::string>& values) {
    Array out;
    for (const std::string& v : values) out.emplace_back(v);
    return out;
  }

  static Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  }

  static Json time_value(const std::optional<std::uint64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
  }

  const ShelfItem* item(const std::string& id) const {
    for (const ShelfItem& i : shelf_.items)
      if (i.id == id) return &i;
    return nullptr;
  }

  static double duration_of(const ShelfItem& i) {
    double total = 0;
    for (const ShelfAudio& a : i.audio) total += a.duration;
    return total;
  }

  Json progress_json(const ShelfItem& i) const {
    const ShelfProgress& p = *i.progress;
    Object o;
    o.insert_or_assign("id", Json("mp_" + i.id));
    o.insert_or_assign("libraryItemId", Json(i.id));
    o.insert_or_assign("episodeId", Json(nullptr));
    o.insert_or_assign("duration", Json(duration_of(i)));
    o.insert_or_assign("progress", Json(p.progress));
    o.insert_or_assign("currentTime", Json(p.current_time));
    o.insert_or_assign("isFinished", Json(p.finished));
    o.insert_or_assign("hideFromContinueListening", Json(false));
    o.insert_or_assign("ebookLocation", Json(nullptr));
    o.insert_or_assign("ebookProgress", Json(p.ebook_progress));
    o.insert_or_assign("lastUpdate", time_value(p.last_update));
    o.insert_or_assign("startedAt", time_value(p.started_at));
    o.insert_or_assign("finishedAt", time_value(p.finished_at));
    return Json(std::move(o));
  }

  Json user_json(const std::optional<std::string>& tokens_for) const {
    Object user;
    user.insert_or_assign("id", Json("usr_1"));
    user.insert_or_assign("username", Json(shelf_.username));
    user.insert_or_assign("type", Json("user"));
    Object permissions;
    permissions.insert_or_assign("download", Json(shelf_.may_download));
    permissions.insert_or_assign("update", Json(false));
    permissions.insert_or_assign("delete", Json(false));
    permissions.insert_or_assign("upload", Json(false));
    user.insert_or_assign("permissions", Json(std::move(permissions)));
    Array progress, bookmarks;
    for (const ShelfItem& i : shelf_.items) {
      if (i.progress) progress.push_back(progress_json(i));
      for (const ShelfBookmark& b : i.bookmarks) {
        Object mark;
        mark.insert_or_assign("libraryItemId", Json(i.id));
        mark.insert_or_assign("title", Json(b.title));
        mark.insert_or_assign("time", Json(b.time));
        mark.insert_or_assign("createdAt", Json(b.created_at));
        bookmarks.emplace_back(std::move(mark));
      }
    }
    user.insert_or_assign("mediaProgress", Json(std::move(progress)));
    user.insert_or_assign("bookmarks", Json(std::move(bookmarks)));
    if (tokens_for) {
      user.insert_or_assign("token", Json(*tokens_for));
      user.insert_or_assign("accessToken", Json(*tokens_for));
      user.insert_or_assign("refreshToken", Json(refresh_token_));
    }
    return Json(std::move(user));
  }

  Json minified(const ShelfItem& i) const {
    Object metadata;
    metadata.insert_or_assign("title", Json(i.title));
    metadata.insert_or_assign("authorName", Json(i.author));
    metadata.insert_or_assign("isbn", optional_text(i.isbn));
    metadata.insert_or_assign("asin", optional_text(i.asin));
    Object media;
    media.insert_or_assign("metadata", Json(std::move(metadata)));
    media.insert_or_assign("tags", Json(texts(i.tags)));
    media.insert_or_assign("numTracks", Json(i.audio.size()));
    media.insert_or_assign("numAudioFiles", Json(i.audio.size()));
    media.insert_or_assign("numChapters", Json(i.chapters.size()));
    media.insert_or_assign("duration", Json(duration_of(i)));
    media.insert_or_assign("ebookFormat", i.ebook_format.empty() ? Json(nullptr) : Json(i.ebook_format));
    Object o;
    o.insert_or_assign("id", Json(i.id));
    o.insert_or_assign("libraryId", Json(i.library_id));
    o.insert_or_assign("mediaType", Json("book"));
    o.insert_or_assign("media", Json(std::move(media)));
    return Json(std::move(o));
  }

  Json expanded(const ShelfItem& i) const {
    Object metadata;
    metadata.insert_or_assign("title", Json(i.title));
    metadata.insert_or_assign("subtitle", optional_text(i.subtitle));
    Array authors;
    if (!i.author.empty()) {
      Object a;
      a.insert_or_assign("id", Json("aut_1"));
      a.insert_or_assign("name", Json(i.author));
      authors.emplace_back(std::move(a));
    }
    metadata.insert_or_assign("authors", Json(std::move(authors)));
    metadata.insert_or_assign("narrators", Json(texts(i.narrators)));
    Array series;
    if (i.series) {
      Object s;
      s.insert_or_assign("id", Json("ser_1"));
      s.insert_or_assign("name", Json(i.series->first));
      s.insert_or_assign("sequence", Json(i.series->second));
      series.emplace_back(std::move(s));
    }
    metadata.insert_or_assign("series", Json(std::move(series)));
    metadata.insert_or_assign("genres", Json(texts(i.genres)));
    metadata.insert_or_assign("publishedYear", optional_text(i.published_year));
    metadata.insert_or_assign("publisher", optional_text(i.publisher));
    metadata.insert_or_assign("description", optional_text(i.description));
    metadata.insert_or_assign("isbn", optional_text(i.isbn));
    metadata.insert_or_assign("asin", optional_text(i.asin));
    metadata.insert_or_assign("language", optional_text(i.language));
    Object media;
    media.insert_or_assign("metadata", Json(std::move(metadata)));
    media.insert_or_assign("tags", Json(texts(i.tags)));
    Array audio;
    int index = 1;
    for (const ShelfAudio& a : i.audio) {
      Object file, meta;
      const std::size_t dot = a.filename.rfind('.');
      meta.insert_or_assign("filename", Json(a.filename));
      meta.insert_or_assign("ext", Json(dot == std::string::npos ? std::string() : a.filename.substr(dot)));
      file.insert_or_assign("index", Json(index++));
      file.insert_or_assign("ino", Json(a.ino));
      file.insert_or_assign("metadata", Json(std::move(meta)));
      file.insert_or_assign("duration", Json(a.duration));
      audio.emplace_back(std::move(file));
    }
    media.insert_or_assign("audioFiles", Json(std::move(audio)));
    Array chapters;
    int chapter_id = 0;
    for (const ShelfChapter& c : i.chapters) {
      Object o;
      o.insert_or_assign("id", Json(chapter_id++));
      o.insert_or_assign("start", Json(c.start));
      o.insert_or_assign("end", Json(c.end));
      o.insert_or_assign("title", Json(c.title));
      chapters.emplace_back(std::move(o));
    }
    media.insert_or_assign("chapters", Json(std::move(chapters)));
    media.insert_or_assign("duration", Json(duration_of(i)));
    if (!i.ebook_format.empty()) {
      Object ebook, meta;
      meta.insert_or_assign("filename", Json("book." + i.ebook_format));
      meta.insert_or_assign("ext", Json("." + i.ebook_format));
      ebook.insert_or_assign("ino", Json("ebook-" + i.id));
      ebook.insert_or_assign("metadata", Json(std::move(meta)));
      ebook.insert_or_assign("ebookFormat", Json(i.ebook_format));
      media.insert_or_assign("ebookFile", Json(std::move(ebook)));
    } else {
      media.insert_or_assign("ebookFile", Json(nullptr));
    }
    media.insert_or_assign("coverPath", i.cover ? Json("/metadata/items/" + i.id + "/cover.jpg") : Json(nullptr));
    Object o;
    o.insert_or_assign("id", Json(i.id));
    o.insert_or_assign("libraryId", Json(i.library_id));
    o.insert_or_assign("mediaType", Json("book"));
    o.insert_or_assign("media", Json(std::move(media)));
    if (i.progress) o.insert_or_assign("userMediaProgress", progress_json(i));
    return Json(std::move(o));
  }

  static Json page_of(Array all, std::size_t limit, std::size_t page, const char* results_key) {
    Object o;
    const std::size_t total = all.size();
    Array part;
    for (std::size_t k = page * limit; k < total && k < (page + 1) * limit; ++k) part.push_back(all[k]);
    o.insert_or_assign(results_key, Json(std::move(part)));
    o.insert_or_assign("total", Json(total));
    o.insert_or_assign("limit", Json(limit));
    o.insert_or_assign("page", Json(page));
    return Json(std::move(o));
  }

  StandInRoute answer(const LoggedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::size_t question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    const std::vector<std::string> parts = segments(path);

    if (path == "/status" && request.method == "GET") {
      Object o;
      o.insert_or_assign("app", Json("audiobookshelf"));
      o.insert_or_assign("serverVersion", Json("2.17.0"));
      o.insert_or_assign("isInit", Json(true));
      o.insert_or_assign("authMethods", Json(Array{Json("local")}));
      return json(Json(std::move(o)));
    }
    if (path == "/login" && request.method == "POST") {
      auto body = format::parse_json(request.body);
      const Json* user = body ? body->find("username") : nullptr;
      const Json* pass = body ? body->find("password") : nullptr;
      if (user == nullptr || pass == nullptr || !user->is_string() || !pass->is_string() ||
          user->as_string() != shelf_.username || pass->as_string() != shelf_.password)
        return status_only(401, "Unauthorized");
      access_token_ = "at-" + std::to_string(++issued_);
      refresh_token_ = "rt-" + std::to_string(issued_);
      Object o;
      o.insert_or_assign("user", user_json(access_token_));
      o.insert_or_assign("userDefaultLibraryId", Json(shelf_.libraries.empty() ? "" : shelf_.libraries[0].id));
      return json(Json(std::move(o)));
    }
    if (path == "/auth/refresh" && request.method == "POST") {
      if (refresh_token_.empty() || request.header("x-refresh-token") != refresh_token_)
        return status_only(401, "Unauthorized");
      access_token_ = "at-" + std::to_string(++issued_);
      Object o;
      o.insert_or_assign("user", user_json(access_token_));
      return json(Json(std::move(o)));
    }
    if (!path.starts_with("/api/")) return status_only(404, "Not Found");

    const std::optional<std::string> authorization = request.header("Authorization");
    const bool with_key = authorization == "Bearer " + shelf_.api_key;
    const bool with_access = !access_token_.empty() && authorization == "Bearer " + access_token_;
    if (!with_key && !with_access) return status_only(401, "Unauthorized");
    if (with_access && expire_next_) {
      expire_next_ = false;
      access_token_ = "expired";
      return status_only(401, "Unauthorized");
    }

    const std::size_t limit = std::stoul(query_value(query, "limit").value_or(
        query_value(query, "itemsPerPage").value_or("0")));
    const std::size_t page = std::stoul(query_value(query, "page").value_or("0"));
    if (path == "/api/me") return json(user_json(std::nullopt));
    if (path == "/api/libraries") {
      Array all;
      for (const ShelfLibrary& l : shelf_.libraries) {
        Object o;
        o.insert_or_assign("id", Json(l.id));
        o.insert_or_assign("name", Json(l.name));
        o.insert_or_assign("mediaType", Json(l.media_type));
        all.emplace_back(std::move(o));
      }
      Object o;
      o.insert_or_assign("libraries", Json(std::move(all)));
      return json(Json(std::move(o)));
    }
    if (parts.size() == 4 && parts[1] == "libraries" && parts[3] == "items") {
      Array all;
      for (const ShelfItem& i : shelf_.items)
        if (i.library_id == parts[2]) all.push_back(minified(i));
      const std::size_t per_page = limit == 0 ? all.size() + 1 : limit;
      return json(page_of(std::move(all), per_page, page, "results"));
    }
    if (parts.size() == 4 && parts[1] == "libraries" && parts[3] == "collections") {
      Array all;
      int n = 0;
      for (const ShelfGroup& g : shelf_.collections) {
        if (g.library_id != parts[2]) continue;
        Object o;
        Array books;
        for (const std::string& id : g.items)
          if (const ShelfItem* i = item(id)) books.push_back(minified(*i));
        o.insert_or_assign("id", Json("col_" + std::to_string(n++)));
        o.insert_or_assign("libraryId", Json(g.library_id));
        o.insert_or_assign("name", Json(g.name));
        o.insert_or_assign("books", Json(std::move(books)));
        all.emplace_back(std::move(o));
      }
      return json(page_of(std::move(all), limit == 0 ? 1000 : limit, page, "results"));
    }
    if (path == "/api/playlists") {
      Array all;
      int n = 0;
      for (const ShelfGroup& g : shelf_.playlists) {
        Object o;
        Array items;
        for (const std::string& id : g.items) {
          Object entry;
          entry.insert_or_assign("libraryItemId", Json(id));
          entry.insert_or_assign("episodeId", Json(nullptr));
          items.emplace_back(std::move(entry));
        }
        o.insert_or_assign("id", Json("pl_" + std::to_string(n++)));
        o.insert_or_assign("libraryId", Json(g.library_id));
        o.insert_or_assign("name", Json(g.name));
        o.insert_or_assign("items", Json(std::move(items)));
        all.emplace_back(std::move(o));
      }
      Object o;
      o.insert_or_assign("playlists", Json(std::move(all)));
      return json(Json(std::move(o)));
    }
    if (parts.size() >= 3 && parts[1] == "items") {
      const ShelfItem* i = item(parts[2]);
      if (i == nullptr) return status_only(404, "Not Found");
      if (parts.size() == 3) return json(expanded(*i));
      if (parts.size() == 4 && parts[3] == "ebook" && i->ebook)
        return StandInRoute{.headers = {{"Content-Type", "application/epub+zip"}}, .body_file = *i->ebook};
      if (parts.size() == 4 && parts[3] == "cover" && i->cover)
        return StandInRoute{.headers = {{"Content-Type", "image/jpeg"}}, .body_file = *i->cover};
      if (parts.size() == 6 && parts[3] == "file" && parts[5] == "download")
        for (const ShelfAudio& a : i->audio)
          if (a.ino == parts[4]) return StandInRoute{.body_file = a.path};
      return status_only(404, "Not Found");
    }
    if (parts.size() == 5 && parts[1] == "me" && parts[2] == "item" && parts[3] == "listening-sessions") {
      const ShelfItem* i = item(parts[4]);
      if (i == nullptr) return status_only(404, "Not Found");
      Array all;
      for (const ShelfSession& s : i->sessions) {
        Object o;
        o.insert_or_assign("id", Json(s.id));
        o.insert_or_assign("libraryItemId", Json(i->id));
        o.insert_or_assign("mediaType", Json("book"));
        o.insert_or_assign("duration", Json(duration_of(*i)));
        o.insert_or_assign("timeListening", Json(s.current_time - s.start_time));
        o.insert_or_assign("startTime", Json(s.start_time));
        o.insert_or_assign("currentTime", Json(s.current_time));
        o.insert_or_assign("startedAt", Json(s.started_at));
        o.insert_or_assign("updatedAt", Json(s.updated_at));
        all.emplace_back(std::move(o));
      }
      const std::size_t per_page = limit == 0 ? 10 : limit;
      const std::size_t total = all.size();
      Json paged = page_of(std::move(all), per_page, page, "sessions");
      Object o = paged.as_object();
      o.erase("limit");
      o.insert_or_assign("itemsPerPage", Json(per_page));
      o.insert_or_assign("numPages", Json((total + per_page - 1) / per_page));
      return json(Json(std::move(o)));
    }
    return status_only(404, "Not Found");
  }

  ShelfDescription shelf_;
  std::mutex mutex_;
  std::string access_token_;
  std::string refresh_token_;
  int issued_ = 0;
  bool expire_next_ = false;
  StandInServer server_;  // last: its threads stop before the rest goes
};

}  // namespace quelp::testing
