// Fetching one Audiobookshelf item for import: its expanded record with the
// account's progress, its listening sessions, and its files downloaded into
// a folder of the item's own in the staging folder, each under a fixed name
// of ours (the server's file names never become paths): the EPUB as
// "Ebook.epub"; one MP4 audio file as "Audiobook.m4b", one MP3 as
// "Track.mp3", several MP3s as "Audiobook/Track 001.mp3", … in the server's
// track order. Any other set of audio files gives no audiobook, only a
// problem.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/audiobookshelf/walk.h"
#include "format/id.h"
#include "format/metadata.h"

namespace quelp::core {

struct AudiobookshelfChapter {
  double start = 0, end = 0;  // seconds from the book's start
  std::string title;
};

struct AudiobookshelfSession {
  double start_time = 0, current_time = 0;  // seconds
  format::TimeMs started_at = 0, updated_at = 0;
};

struct FetchedAudiobookshelfItem {
  AudiobookshelfItem item;
  std::optional<format::BookId> already;  // imported before: nothing was fetched
  format::Metadata details;               // the server's details of the book
  double duration = 0;                    // seconds of audio
  std::vector<AudiobookshelfChapter> chapters;
  std::optional<AudiobookshelfProgress> progress;
  std::vector<AudiobookshelfSession> sessions;
  std::vector<AudiobookshelfBookmark> bookmarks;
  std::vector<std::string> groups;  // collection and playlist names
  std::optional<std::string> ebook;  // the downloaded EPUB
  std::optional<std::string> audio;  // the downloaded audio file or folder of tracks
  std::vector<std::string> audio_files;  // the files of the audio, in playing order
  std::vector<double> audio_durations;   // the server's duration of each
  std::optional<std::string> cover;  // the cover's bytes
  std::vector<std::string> problems;  // "{what}: {failure}"
  std::optional<std::string> error;   // the item itself couldn't be fetched
};

// Fetches the item: nothing but the book when `imported` (the items
// imported before, by ID) holds it; else the expanded item
// ("/api/items/{id}?expanded=1&include=progress"), its listening sessions
// ("/api/me/item/listening-sessions/{id}?itemsPerPage={}&page={}"), and,
// with `with_files`, its EPUB ("/api/items/{id}/ebook"), audio files
// ("/api/items/{id}/file/{ino}/download") and cover ("/api/items/{id}/cover")
// into `staging/{n}` (made here, mode 0700; `n` numbers the items of a run).
// The walk's bookmarks and group names of the item are handed in.
FetchedAudiobookshelfItem fetch_audiobookshelf_item(AudiobookshelfClient& client, const AudiobookshelfItem& item,
                                                    const std::string& staging, std::size_t number,
                                                    const std::map<std::string, format::BookId>& imported,
                                                    bool with_files);

}  // namespace quelp::core
