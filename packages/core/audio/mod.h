// Audiobooks: one audio file, or a folder of MP3 tracks, read into the
// edition's metadata, total duration and track list. The kind of a file is
// told from its content, never from its name alone; tags are read through
// each kind's own tag (ID3v2, MP4 items, Vorbis comments, APE, ID3v1, RIFF
// INFO) and mapped to metadata by one table.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cover_image.h"
#include "core/audio/track.h"
#include "format/records.h"
#include "format/format_error.h"
#include "format/metadata.h"

namespace TagLib {
class File;
}

namespace quelp::core {

struct AudiobookDetails {
  format::Metadata metadata;
  std::uint64_t duration = 0;  // milliseconds
};

// Audio kinds recognised from a file's first bytes.
enum class AudioKind : std::uint8_t {
  Mpeg,  // MP3 and other MPEG audio frames, with or without ID3v2 before them
  Mp4,
  Flac,
  OggVorbis,
  OggOpus,
  OggSpeex,
  OggFlac,
  Wav,
  Aiff,
  Ape,
  Musepack,
  WavPack,
  TrueAudio,
};
std::optional<AudioKind> sniff_audio_kind(std::string_view head);

// The kinds of tag an audio file can carry.
enum class AudioTagType : std::uint8_t { Id3v2, Mp4, Vorbis, Ape, Id3v1, RiffInfo };

// One tag as a list of items in tag order: a native key (an ID3v2 frame id,
// "TXXX:" and a description, an MP4 atom name with © as U+00A9 or
// "----:{mean}:{name}", an upper-case Vorbis or APE name) and its text, or
// no text when the item holds something else.
struct AudioTag {
  AudioTagType type = AudioTagType::Id3v2;
  std::vector<std::pair<std::string, std::optional<std::string>>> items;
};

// A file opened and read: its kind, its primary tag (else its first tag,
// else none) and its audio duration in milliseconds.
struct AudioFile {
  AudioKind kind = AudioKind::Mpeg;
  std::optional<AudioTag> tag;
  std::uint64_t duration = 0;
};
// Errors are the reader's or the system's text (not yet an audiobook error).
std::expected<AudioFile, std::string> open_audio_file(const std::string& path);
// The same reading, handed to `use` together with the tag library's object
// for the file while it is still open (the covers read pictures from it).
std::expected<void, std::string> with_audio_file(const std::string& path,
                                                 const std::function<void(AudioFile&, TagLib::File&)>& use);

format::Metadata metadata_from_tag(const AudioTag& tag);
// Names from a tag text: split at ";", ",", "&" and "/", pieces trimmed and
// empty ones dropped; "Jr.", "PhD" and the like join the name before them.
std::vector<std::string> split_name_list(std::string_view text);
// Places from a text split at ";".
std::vector<format::Location> locations_from_text(std::string_view text);

// Completes metadata from a file's own MP4 atoms (m4a, m4b) or ID3v2 frames
// (mp3), chosen by extension; problems there are silent.
void add_mp4_atom_details(const std::string& path, format::Metadata& metadata);
void identifiers_from_tags(const std::string& path, format::Metadata& metadata);

// "invalid audiobook: {path}: {cause}"
format::FormatError audiobook_error(std::string_view path, std::string_view cause);

std::expected<AudiobookDetails, format::FormatError> read_audiobook(const std::string& path);
std::expected<AudiobookDetails, format::FormatError> read_audiobook_traced(const std::string& path);
std::expected<std::vector<IndexedTrack>, format::FormatError> read_audiobook_folder(const std::string& folder);
// The visible regular files ending in ".mp3" (any case), in path order.
std::expected<std::vector<std::string>, format::FormatError> list_audio_folder(const std::string& folder);

// Rewrites the tags of the file at `path` in place so that reading it gives
// its current metadata with `patch` applied: every key of the mapping table is
// set or removed, the front cover is replaced when one is given, and an MP4
// or MP3 file also gets the system's own atoms or frames (identifiers,
// places, narrators). With `keep_track_title`, the track keeps its own title.
// Errors are audiobook errors naming `path`.
std::expected<void, format::FormatError> write_audio_tags(const std::string& path,
                                                          const format::MetadataChanges& patch,
                                                          const std::optional<CoverImage>& cover,
                                                          bool keep_track_title);

// The first track-title item's text, untrimmed.
std::optional<std::string> audio_track_title(const AudioTag& tag);
// Sets the file's track title in its own tag, in place; an MP3 also loses
// its chapter frames.
std::expected<void, format::FormatError> set_audio_track_title(const std::string& path, std::string_view title);

// ".quelp-tags." and the file's whole name, beside the file.
std::string tag_copy_path(const std::string& path);

// A track while a folder is read; a missing number is 4294967295.
struct TrackEntry {
  std::uint32_t disc = 0xFFFFFFFF;
  std::uint32_t track = 0xFFFFFFFF;
  std::string file;
  std::optional<std::string> title;
  std::uint64_t duration = 0;
};
// Disc, then track, then the file names in natural order.
bool compare_tracks(const TrackEntry& a, const TrackEntry& b);

}  // namespace quelp::core
