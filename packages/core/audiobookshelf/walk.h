// What an Audiobookshelf server holds for the signed-in account: the user
// with its progress and bookmarks, the libraries, their items page by page,
// and the collections and playlists each item is in.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/audiobookshelf/client.h"
#include "format/event.h"

namespace quelp::core {

// Where the account is in an item.
struct AudiobookshelfProgress {
  double progress = 0;        // 0 to 1 of the audio
  double current_time = 0;    // seconds into the audio
  double duration = 0;        // seconds
  double ebook_progress = 0;  // 0 to 1 of the ebook
  bool finished = false;
  std::optional<format::TimeMs> started_at, finished_at, last_update;
  friend bool operator==(const AudiobookshelfProgress&, const AudiobookshelfProgress&) = default;
};

// An audio bookmark: a time and a title.
struct AudiobookshelfBookmark {
  double time = 0;  // seconds
  std::string title;
  std::optional<format::TimeMs> created_at;
  friend bool operator==(const AudiobookshelfBookmark&, const AudiobookshelfBookmark&) = default;
};

struct AudiobookshelfUser {
  std::string username;
  bool may_download = false;
  std::map<std::string, AudiobookshelfProgress> progress;                // by item ID
  std::map<std::string, std::vector<AudiobookshelfBookmark>> bookmarks;  // by item ID, in the server's order
};

// The progress record of the server (a `mediaProgress` entry, or an item's
// `userMediaProgress`); none when it isn't an object.
std::optional<AudiobookshelfProgress> read_audiobookshelf_progress(const format::JsonValue& record);

// GET "/api/me": the user name, whether `permissions.download` is true, and
// the book progress and bookmarks per item (podcast episodes' are passed
// over). Errors are the client's.
std::expected<AudiobookshelfUser, std::string> fetch_audiobookshelf_user(AudiobookshelfClient& client);

struct AudiobookshelfLibrary {
  std::string id, name, media_type;
  friend bool operator==(const AudiobookshelfLibrary&, const AudiobookshelfLibrary&) = default;
};

struct AudiobookshelfItem {
  std::string id;
  std::string library_id;
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> isbn, asin;
  std::string ebook_format;  // lower-case, empty without an ebook
  std::uint32_t audio_files = 0;
  std::vector<std::string> tags;
  friend bool operator==(const AudiobookshelfItem&, const AudiobookshelfItem&) = default;
};

struct AudiobookshelfWalk {
  std::vector<AudiobookshelfLibrary> libraries;  // all, in the server's order
  std::vector<AudiobookshelfItem> items;         // of the book libraries, in the server's order
  // The collection and playlist names per item, each once, collections
  // first, in the order the server gives them.
  std::map<std::string, std::vector<std::string>> groups;
};

// Lists the libraries ("/api/libraries"), the items of each library whose
// media type is "book" ("/api/libraries/{id}/items", page by page from 0
// until a page is short or the total is reached), their collections
// ("/api/libraries/{id}/collections", paged the same way) and the
// playlists ("/api/playlists"). Errors are the client's, or "The server's
// answer wasn't understood: {what}".
std::expected<AudiobookshelfWalk, std::string> walk_audiobookshelf_libraries(AudiobookshelfClient& client);

}  // namespace quelp::core
