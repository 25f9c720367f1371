#include "core/audio/mod.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <aifffile.h>
#include <attachedpictureframe.h>
#include <flacpicture.h>
#include <mp4coverart.h>
#include <apefile.h>
#include <apetag.h>
#include <commentsframe.h>
#include <flacfile.h>
#include <id3v1tag.h>
#include <id3v2framefactory.h>
#include <id3v2tag.h>
#include <infotag.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpcfile.h>
#include <mpegfile.h>
#include <oggflacfile.h>
#include <opusfile.h>
#include <speexfile.h>
#include <tdebuglistener.h>
#include <textidentificationframe.h>
#include <tfilestream.h>
#include <trueaudiofile.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>

#include "core/audio/mp4.h"
#include "core/metadata_changes.h"
#include "core/platform/path.h"
#include "core/trace.h"
#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

using format::FormatError;
using format::Metadata;

namespace {

constexpr std::uint32_t kMissingNumber = 0xFFFFFFFF;

// The identifier schemes an audio tag can carry, in reading order.
constexpr std::string_view kTagSchemes[] = {"isbn",     "asin",     "goodreads",  "google", "openlibrary",
                                            "hardcover", "wikidata", "inventaire", "doi"};

// The tag library's debug messages are never printed by us.
class SilentListener : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

void silence_tag_library() {
  static std::once_flag once;
  static SilentListener listener;
  std::call_once(once, [] { TagLib::setDebugListener(&listener); });
}

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

std::string io_text(int err) { return format::display_io_error(format::IoError::from_errno(err)); }

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string extension_lowered(std::string_view path) {
  const std::string_view name = last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lower_ascii(name.substr(dot + 1));
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = format::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string join_fields(const TagLib::StringList& fields, std::size_t from = 0) {
  std::string out;
  std::size_t i = 0;
  for (const TagLib::String& f : fields) {
    if (i++ < from) continue;
    if (!out.empty()) out += '/';
    out += utf8(f);
  }
  return out;
}

// ---- Tags as item lists ----

AudioTag id3v2_items(const TagLib::ID3v2::Tag& tag) {
  AudioTag out{AudioTagType::Id3v2, {}};
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    if (const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
      out.items.emplace_back("TXXX:" + utf8(user->description()), join_fields(user->fieldList(), 1));
    } else if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
      out.items.emplace_back(id, join_fields(text->fieldList()));
    } else if (const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame)) {
      // Only comments without a description count as the file's comment.
      if (comment->description().isEmpty()) out.items.emplace_back("COMM", utf8(comment->text()));
    } else {
      out.items.emplace_back(id, std::nullopt);
    }
  }
  return out;
}

AudioTag mp4_items(const TagLib::MP4::Tag& tag) {
  AudioTag out{AudioTagType::Mp4, {}};
  for (const auto& [key, item] : tag.itemMap()) {
    const std::string name = utf8(key);
    const TagLib::StringList strings = item.toStringList();
    std::optional<std::string> text;
    if (!strings.isEmpty()) text = utf8(strings.front());
    else if (name == "trkn" || name == "disk") text = std::to_string(item.toIntPair().first);
    else if (name == "\xC2\xA9mvi" || name == "\xC2\xA9mvc") text = std::to_string(item.toInt());
    out.items.emplace_back(name, std::move(text));
  }
  return out;
}

AudioTag vorbis_items(const TagLib::Ogg::XiphComment& tag) {
  AudioTag out{AudioTagType::Vorbis, {}};
  for (const auto& [key, values] : tag.fieldListMap())
    if (!values.isEmpty()) out.items.emplace_back(utf8(key), utf8(values.front()));
  return out;
}

AudioTag ape_items(const TagLib::APE::Tag& tag) {
  AudioTag out{AudioTagType::Ape, {}};
  for (const auto& [key, item] : tag.itemListMap()) {
    std::optional<std::string> text;
    if (item.type() == TagLib::APE::Item::Text) text = join_fields(item.values());
    out.items.emplace_back(utf8(key.upper()), std::move(text));
  }
  return out;
}

AudioTag id3v1_items(const TagLib::ID3v1::Tag& tag) {
  AudioTag out{AudioTagType::Id3v1, {}};
  auto put = [&](const char* key, const TagLib::String& value) {
    if (!value.isEmpty()) out.items.emplace_back(key, utf8(value));
  };
  put("TITLE", tag.title());
  put("ARTIST", tag.artist());
  put("ALBUM", tag.album());
  if (tag.year() != 0) out.items.emplace_back("YEAR", std::to_string(tag.year()));
  put("COMMENT", tag.comment());
  put("GENRE", tag.genre());
  if (tag.track() != 0) out.items.emplace_back("TRACK", std::to_string(tag.track()));
  return out;
}

AudioTag info_items(const TagLib::RIFF::Info::Tag& tag) {
  AudioTag out{AudioTagType::RiffInfo, {}};
  for (const auto& [key, value] : tag.fieldListMap())
    out.items.emplace_back(std::string(key.data(), key.size()), utf8(value));
  return out;
}

// ---- Recognising a file ----

std::uint32_t synchsafe(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 7) | (static_cast<unsigned char>(b[at + i]) & 0x7F);
  return v;
}

std::optional<std::size_t> id3v2_length(std::string_view head) {
  if (head.size() < 10 || !head.starts_with("ID3")) return std::nullopt;
  const bool footer = (static_cast<unsigned char>(head[5]) & 0x10) != 0;
  return 10 + synchsafe(head, 6) + (footer ? 10 : 0);
}

bool is_mpeg_sync(std::string_view b) {
  if (b.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
  return b0 == 0xFF && (b1 & 0xE0) == 0xE0 && (b1 & 0x06) != 0;  // layer bits 00 are not MPEG audio
}

std::optional<AudioKind> sniff_after_id3(std::string_view b) {
  if (b.starts_with("fLaC")) return AudioKind::Flac;
  if (b.starts_with("TTA1")) return AudioKind::TrueAudio;
  if (b.starts_with("MAC ")) return AudioKind::Ape;
  return AudioKind::Mpeg;  // the frames may start after some padding
}

std::string read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  const ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The first bytes tell the kind; after a leading ID3v2 tag, the bytes that
// follow it.
std::optional<AudioKind> sniff_file(int fd, std::uint64_t size) {
  const std::string head = read_at(fd, 0, 64);
  if (auto length = id3v2_length(head)) {
    if (*length >= size) return AudioKind::Mpeg;
    return sniff_after_id3(read_at(fd, *length, 16));
  }
  return sniff_audio_kind(head);
}

using TagFile = std::unique_ptr<TagLib::File>;

TagFile make_tag_file(AudioKind kind, TagLib::IOStream* stream) {
  auto* frames = TagLib::ID3v2::FrameFactory::instance();
  switch (kind) {
    case AudioKind::Mpeg: return std::make_unique<TagLib::MPEG::File>(stream, frames, true);
    case AudioKind::Mp4: return std::make_unique<TagLib::MP4::File>(stream, true);
    case AudioKind::Flac: return std::make_unique<TagLib::FLAC::File>(stream, frames, true);
    case AudioKind::OggVorbis: return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, true);
    case AudioKind::OggOpus: return std::make_unique<TagLib::Ogg::Opus::File>(stream, true);
    case AudioKind::OggSpeex: return std::make_unique<TagLib::Ogg::Speex::File>(stream, true);
    case AudioKind::OggFlac: return std::make_unique<TagLib::Ogg::FLAC::File>(stream, true);
    case AudioKind::Wav: return std::make_unique<TagLib::RIFF::WAV::File>(stream, true);
    case AudioKind::Aiff: return std::make_unique<TagLib::RIFF::AIFF::File>(stream, true);
    case AudioKind::Ape: return std::make_unique<TagLib::APE::File>(stream, true);
    case AudioKind::Musepack: return std::make_unique<TagLib::MPC::File>(stream, true);
    case AudioKind::WavPack: return std::make_unique<TagLib::WavPack::File>(stream, true);
    case AudioKind::TrueAudio: return std::make_unique<TagLib::TrueAudio::File>(stream, frames, true);
  }
  return nullptr;
}

// APE files, Musepack and WavPack keep an APE tag, else an ID3v1 tag.
template <class File>
std::optional<AudioTag> ape_then_id3v1(File& f) {
  if (f.hasAPETag()) return ape_items(*f.APETag());
  if (f.hasID3v1Tag()) return id3v1_items(*f.ID3v1Tag());
  return std::nullopt;
}

// The kind's own tag first; without it the file's first tag, in the order
// the kind keeps its tags.
std::optional<AudioTag> primary_tag(AudioKind kind, TagLib::File& file) {
  switch (kind) {
    case AudioKind::Mpeg: {
      auto& f = static_cast<TagLib::MPEG::File&>(file);
      if (f.hasID3v2Tag()) return id3v2_items(*f.ID3v2Tag());
      if (f.hasID3v1Tag()) return id3v1_items(*f.ID3v1Tag());
      if (f.hasAPETag()) return ape_items(*f.APETag());
      return std::nullopt;
    }
    case AudioKind::TrueAudio: {
      auto& f = static_cast<TagLib::TrueAudio::File&>(file);
      if (f.hasID3v2Tag()) return id3v2_items(*f.ID3v2Tag());
      if (f.hasID3v1Tag()) return id3v1_items(*f.ID3v1Tag());
      return std::nullopt;
    }
    case AudioKind::Mp4: {
      auto& f = static_cast<TagLib::MP4::File&>(file);
      if (f.hasMP4Tag()) return mp4_items(*f.tag());
      return std::nullopt;
    }
    case AudioKind::Flac: {
      auto& f = static_cast<TagLib::FLAC::File&>(file);
      if (f.hasXiphComment()) return vorbis_items(*f.xiphComment());
      if (f.hasID3v2Tag()) return id3v2_items(*f.ID3v2Tag());
      if (f.hasID3v1Tag()) return id3v1_items(*f.ID3v1Tag());
      return std::nullopt;
    }
    case AudioKind::OggVorbis:
    case AudioKind::OggOpus:
    case AudioKind::OggSpeex:
    case AudioKind::OggFlac: {
      auto* comment = dynamic_cast<TagLib::Ogg::XiphComment*>(file.tag());
      if (comment != nullptr) return vorbis_items(*comment);
      return std::nullopt;
    }
    case AudioKind::Wav: {
      auto& f = static_cast<TagLib::RIFF::WAV::File&>(file);
      if (f.hasID3v2Tag()) return id3v2_items(*f.ID3v2Tag());
      if (f.hasInfoTag()) return info_items(*f.InfoTag());
      return std::nullopt;
    }
    case AudioKind::Aiff: {
      auto& f = static_cast<TagLib::RIFF::AIFF::File&>(file);
      if (f.hasID3v2Tag()) return id3v2_items(*f.tag());
      return std::nullopt;
    }
    case AudioKind::Ape: return ape_then_id3v1(static_cast<TagLib::APE::File&>(file));
    case AudioKind::Musepack: return ape_then_id3v1(static_cast<TagLib::MPC::File&>(file));
    case AudioKind::WavPack: return ape_then_id3v1(static_cast<TagLib::WavPack::File&>(file));
  }
  return std::nullopt;
}

// ---- The mapping table ----

enum class Key : std::uint8_t {
  Album, TrackTitle, AlbumSort, Subtitle, AlbumArtist, TrackArtist, AlbumArtistSort, Composer,
  MovementName, MovementNumber, Language, Label, Publisher, RecordingDate, Year, PodcastDescription,
  Description, Comment, Genre, Disc, Track,
};

// The native keys that feed each key, per tag type (columns: ID3v2, MP4,
// Vorbis comments, APE, ID3v1, RIFF INFO); several are tried in order.
using Cell = std::array<std::string_view, 3>;
struct KeyRow {
  Key key;
  Cell id3v2, mp4, vorbis, ape, id3v1, info;
};
constexpr KeyRow kKeyTable[] = {
    {Key::Album, {"TALB"}, {"©alb"}, {"ALBUM"}, {"ALBUM"}, {"ALBUM"}, {"IPRD"}},
    {Key::TrackTitle, {"TIT2"}, {"©nam"}, {"TITLE"}, {"TITLE"}, {"TITLE"}, {"INAM"}},
    {Key::AlbumSort, {"TSOA"}, {"soal"}, {"ALBUMSORT"}, {"ALBUMSORT"}, {}, {}},
    {Key::Subtitle, {"TIT3"}, {"----:com.apple.iTunes:SUBTITLE"}, {"SUBTITLE"}, {"SUBTITLE"}, {}, {}},
    {Key::AlbumArtist, {"TPE2", "TXXX:ALBUMARTIST", "TXXX:ALBUM ARTIST"}, {"aART"}, {"ALBUMARTIST", "ALBUM ARTIST"},
     {"ALBUM ARTIST", "ALBUMARTIST"}, {}, {}},
    {Key::TrackArtist, {"TPE1"}, {"©ART"}, {"ARTIST"}, {"ARTIST"}, {"ARTIST"}, {"IART"}},
    {Key::AlbumArtistSort, {"TSO2"}, {"soaa"}, {"ALBUMARTISTSORT"}, {"ALBUMARTISTSORT"}, {}, {}},
    {Key::Composer, {"TCOM"}, {"©wrt"}, {"COMPOSER"}, {"COMPOSER"}, {}, {}},
    {Key::MovementName, {"MVNM"}, {"©mvn"}, {"MOVEMENTNAME"}, {"MOVEMENTNAME"}, {}, {}},
    {Key::MovementNumber, {"MVIN"}, {"©mvi"}, {"MOVEMENT"}, {"MOVEMENT"}, {}, {}},
    {Key::Language, {"TLAN"}, {"----:com.apple.iTunes:LANGUAGE"}, {"LANGUAGE"}, {"LANGUAGE"}, {}, {}},
    {Key::Label, {}, {"----:com.apple.iTunes:LABEL"}, {"LABEL", "ORGANIZATION"}, {"LABEL"}, {}, {}},
    {Key::Publisher, {"TPUB"}, {}, {"PUBLISHER"}, {}, {}, {}},
    {Key::RecordingDate, {"TDRC"}, {"©day"}, {"DATE"}, {"YEAR"}, {"YEAR"}, {"ICRD"}},
    {Key::Year, {}, {}, {"YEAR"}, {}, {}, {}},
    {Key::PodcastDescription, {"TDES"}, {"ldes"}, {}, {}, {}, {}},
    {Key::Description, {}, {"desc"}, {"DESCRIPTION"}, {}, {}, {}},
    {Key::Comment, {"COMM"}, {"©cmt"}, {"COMMENT"}, {"COMMENT"}, {"COMMENT"}, {"ICMT"}},
    {Key::Genre, {"TCON"}, {"©gen"}, {"GENRE"}, {"GENRE"}, {"GENRE"}, {"IGNR"}},
    {Key::Disc, {"TPOS"}, {"disk"}, {"DISCNUMBER"}, {"DISC"}, {}, {}},
    {Key::Track, {"TRCK"}, {"trkn"}, {"TRACKNUMBER"}, {"TRACK"}, {"TRACK"}, {"ITRK"}},
};

const Cell& native_keys(AudioTagType type, Key key) {
  static constexpr Cell none{};
  for (const KeyRow& row : kKeyTable) {
    if (row.key != key) continue;
    switch (type) {
      case AudioTagType::Id3v2: return row.id3v2;
      case AudioTagType::Mp4: return row.mp4;
      case AudioTagType::Vorbis: return row.vorbis;
      case AudioTagType::Ape: return row.ape;
      case AudioTagType::Id3v1: return row.id3v1;
      case AudioTagType::RiffInfo: return row.info;
    }
  }
  return none;
}

// The key's value: the first item of the first native key present; a key
// whose first item holds no text counts as absent. Untrimmed.
std::optional<std::string> lookup(const AudioTag& tag, Key key) {
  for (std::string_view native : native_keys(tag.type, key)) {
    if (native.empty()) break;
    for (const auto& [k, v] : tag.items)
      if (k == native) return v;
  }
  return std::nullopt;
}

// Numbers written with a total ("3/12") are the number before the slash.
std::optional<std::string> number_part(const AudioTag& tag, Key key) {
  auto text = lookup(tag, key);
  if (!text) return std::nullopt;
  if (tag.type == AudioTagType::Id3v2 || tag.type == AudioTagType::Ape) {
    const std::size_t slash = text->find('/');
    if (slash != std::string::npos) text->resize(slash);
  }
  return text;
}

std::uint32_t parse_track_number(const std::optional<std::string>& text) {
  if (!text) return kMissingNumber;
  std::string_view t = *text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 10) return kMissingNumber;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kMissingNumber;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v > 0xFFFFFFFFull ? kMissingNumber : static_cast<std::uint32_t>(v);
}

bool is_name_suffix(std::string_view piece) {
  const std::string lower = format::to_lowercase(piece);
  for (std::string_view s : {"jr", "sr", "ii", "iv", "jr.", "sr.", "iii", "phd"})
    if (lower == s) return true;
  return false;
}

format::Creator creator(std::string name, std::string role, std::optional<std::string> file_as = std::nullopt) {
  format::Creator c;
  c.name = std::move(name);
  c.roles.push_back(std::move(role));
  c.file_as = std::move(file_as);
  return c;
}

// A track's entry and the real path it was read from.
struct ReadTrack {
  TrackEntry entry;
  std::string path;
};

std::expected<std::vector<ReadTrack>, FormatError> read_tracks(const std::string& folder) {
  auto paths = list_audio_folder(folder);
  if (!paths) return std::unexpected(std::move(paths).error());
  std::vector<ReadTrack> tracks;
  tracks.reserve(paths->size());
  for (std::string& path : *paths) {
    auto file = open_audio_file(path);
    if (!file) return std::unexpected(audiobook_error(path, file.error()));
    ReadTrack t;
    if (file->tag) {
      t.entry.disc = parse_track_number(number_part(*file->tag, Key::Disc));
      t.entry.track = parse_track_number(number_part(*file->tag, Key::Track));
      t.entry.title = trimmed_text(lookup(*file->tag, Key::TrackTitle));
    }
    t.entry.file = format::to_utf8_lossy(last_component(path));
    t.entry.duration = file->duration;
    t.path = std::move(path);
    tracks.push_back(std::move(t));
  }
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const ReadTrack& a, const ReadTrack& b) { return compare_tracks(a.entry, b.entry); });
  return tracks;
}

std::optional<std::string> mp4_text(const Mp4Atom& atom) {
  if (!atom.first_data || atom.first_data->type != 1 || !format::is_valid_utf8(atom.first_data->bytes))
    return std::nullopt;
  return trimmed_text(atom.first_data->bytes);
}

}  // namespace

std::optional<AudioKind> sniff_audio_kind(std::string_view head) {
  if (auto length = id3v2_length(head)) {
    if (*length >= head.size()) return AudioKind::Mpeg;
    return sniff_after_id3(head.substr(*length));
  }
  if (head.starts_with("fLaC")) return AudioKind::Flac;
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return AudioKind::Mp4;
  if (head.starts_with("OggS") && head.size() >= 28) {
    const std::size_t packet = 27 + static_cast<unsigned char>(head[26]);
    if (packet < head.size()) {
      const std::string_view p = head.substr(packet);
      if (p.starts_with("\x01vorbis")) return AudioKind::OggVorbis;
      if (p.starts_with("OpusHead")) return AudioKind::OggOpus;
      if (p.starts_with("Speex   ")) return AudioKind::OggSpeex;
      if (p.starts_with("\x7F" "FLAC")) return AudioKind::OggFlac;
    }
    return std::nullopt;
  }
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WAVE") return AudioKind::Wav;
  if (head.size() >= 12 && head.starts_with("FORM") && (head.substr(8, 4) == "AIFF" || head.substr(8, 4) == "AIFC"))
    return AudioKind::Aiff;
  if (head.starts_with("MAC ")) return AudioKind::Ape;
  if (head.starts_with("MPCK") || head.starts_with("MP+")) return AudioKind::Musepack;
  if (head.starts_with("wvpk")) return AudioKind::WavPack;
  if (head.starts_with("TTA1")) return AudioKind::TrueAudio;
  if (is_mpeg_sync(head)) return AudioKind::Mpeg;
  return std::nullopt;
}

namespace {

// Opens the file by its content, for reading only or, with `writable`, for
// reading and writing (a link at the path is then refused), and hands the
// tag library's object for it to `use`.
std::expected<void, std::string> with_tag_file(const std::string& path, bool writable,
                                               const std::function<void(AudioFile&, TagLib::File&)>& use) {
  silence_tag_library();
  const int fd = ::open(path.c_str(), (writable ? O_RDWR | O_NOFOLLOW : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("not a regular file");
  }
  const std::optional<AudioKind> kind = sniff_file(fd, static_cast<std::uint64_t>(st.st_size));
  if (!kind) {
    ::close(fd);
    return std::unexpected("not a kind of audio file that can be read");
  }
  try {
    TagLib::FileStream stream(fd, !writable);
    if (!stream.isOpen()) {
      ::close(fd);
      return std::unexpected("the file could not be opened for reading");
    }
    TagFile file = make_tag_file(*kind, &stream);
    if (!file || !file->isValid() || file->audioProperties() == nullptr)
      return std::unexpected("the file's audio data could not be read");
    if (*kind == AudioKind::Mpeg && static_cast<TagLib::MPEG::File&>(*file).firstFrameOffset() < 0)
      return std::unexpected("no MPEG audio frames found");
    AudioFile out;
    out.kind = *kind;
    out.tag = primary_tag(*kind, *file);
    const int millis = file->audioProperties()->lengthInMilliseconds();
    out.duration = millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
    use(out, *file);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the file could not be read: ") + e.what());
  }
}

}  // namespace

std::expected<void, std::string> with_audio_file(const std::string& path,
                                                 const std::function<void(AudioFile&, TagLib::File&)>& use) {
  return with_tag_file(path, false, use);
}

std::expected<AudioFile, std::string> open_audio_file(const std::string& path) {
  AudioFile read;
  auto done = with_audio_file(path, [&](AudioFile& file, TagLib::File&) { read = std::move(file); });
  if (!done) return std::unexpected(std::move(done.error()));
  return read;
}

std::vector<std::string> split_name_list(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(";,&/", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = format::trim_white_space(text.substr(start, end - start));
    if (!piece.empty()) {
      if (!first && !names.empty() && is_name_suffix(piece)) {
        names.back() += ", ";
        names.back() += piece;
      } else {
        names.emplace_back(piece);
      }
    }
    first = false;
    start = end + 1;
  }
  return names;
}

std::vector<format::Location> locations_from_text(std::string_view text) {
  std::vector<format::Location> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto location = format::make_location(text.substr(start, end - start), std::nullopt))
      out.push_back(std::move(*location));
    start = end + 1;
  }
  return out;
}

Metadata metadata_from_tag(const AudioTag& tag) {
  Metadata m;
  if (auto album = lookup(tag, Key::Album)) m.title = std::string(format::trim_white_space(*album));
  else m.title = trimmed_text(lookup(tag, Key::TrackTitle)).value_or("");
  m.title_file_as = trimmed_text(lookup(tag, Key::AlbumSort));
  m.subtitle = trimmed_text(lookup(tag, Key::Subtitle));

  std::optional<std::string> authors = trimmed_text(lookup(tag, Key::AlbumArtist));
  if (!authors) authors = lookup(tag, Key::TrackArtist);
  const std::vector<std::string> author_names = authors ? split_name_list(*authors) : std::vector<std::string>{};
  std::optional<std::string> author_file_as;
  if (author_names.size() == 1) author_file_as = trimmed_text(lookup(tag, Key::AlbumArtistSort));
  for (const std::string& name : author_names) m.creators.push_back(creator(name, "aut", author_file_as));
  if (auto composer = lookup(tag, Key::Composer))
    for (std::string& name : split_name_list(*composer)) m.creators.push_back(creator(std::move(name), "nrt"));

  if (auto movement = trimmed_text(lookup(tag, Key::MovementName))) {
    format::Series series;
    series.name = *movement;
    if (auto number = trimmed_text(number_part(tag, Key::MovementNumber)))
      series.position = format::parse_series_position(*number);
    m.series.push_back(std::move(series));
  }
  m.language = trimmed_text(lookup(tag, Key::Language));
  m.publisher = trimmed_text(lookup(tag, Key::Label));
  if (!m.publisher) m.publisher = trimmed_text(lookup(tag, Key::Publisher));
  m.published = trimmed_text(lookup(tag, Key::RecordingDate));
  if (!m.published) m.published = trimmed_text(lookup(tag, Key::Year));
  m.description = trimmed_text(lookup(tag, Key::PodcastDescription));
  if (!m.description) m.description = trimmed_text(lookup(tag, Key::Description));
  if (!m.description) m.description = trimmed_text(lookup(tag, Key::Comment));
  if (auto genre = lookup(tag, Key::Genre)) m.genres = split_name_list(*genre);
  return m;
}

void add_mp4_atom_details(const std::string& path, Metadata& metadata) {
  const std::string ext = extension_lowered(path);
  if (ext != "m4b" && ext != "m4a") return;
  auto atoms = read_mp4_atoms(path);
  if (!atoms) return;
  auto is_itunes = [](const Mp4Atom& a) { return a.name == "----" && a.mean == "com.apple.iTunes" && a.freeform_name; };

  format::TextMap identifiers;
  for (const Mp4Atom& atom : *atoms) {
    if (!is_itunes(atom)) continue;
    const std::string scheme = lower_ascii(*atom.freeform_name);
    if (std::find(std::begin(kTagSchemes), std::end(kTagSchemes), scheme) == std::end(kTagSchemes)) continue;
    if (auto text = mp4_text(atom)) identifiers[scheme] = std::move(*text);
  }
  metadata.identifiers = std::move(identifiers);

  metadata.locations.clear();
  for (const Mp4Atom& atom : *atoms) {
    if (!is_itunes(atom) || *atom.freeform_name != "LOCATION") continue;
    if (auto text = mp4_text(atom)) metadata.locations = locations_from_text(*text);
    break;
  }

  const bool has_narrator = std::any_of(metadata.creators.begin(), metadata.creators.end(), [](const format::Creator& c) {
    return c.roles.size() == 1 && c.roles[0] == "nrt";
  });
  if (has_narrator) return;
  for (const Mp4Atom& atom : *atoms) {
    if (atom.name != "\xA9nrt") continue;
    if (auto text = mp4_text(atom))
      for (std::string& name : split_name_list(*text)) metadata.creators.push_back(creator(std::move(name), "nrt"));
    break;
  }
}

void identifiers_from_tags(const std::string& path, Metadata& metadata) {
  if (extension_lowered(path) != "mp3") return;
  silence_tag_library();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // never blocks on a pipe
  try {
    TagLib::MPEG::File file(path.c_str(), false);
    if (!file.isValid() || !file.hasID3v2Tag()) return;
    const TagLib::ID3v2::Tag& tag = *file.ID3v2Tag();
    auto user_text = [&](std::string_view description) -> std::optional<std::string> {
      for (const TagLib::ID3v2::Frame* frame : tag.frameList("TXXX")) {
        const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        if (user != nullptr && utf8(user->description()) == description) return join_fields(user->fieldList(), 1);
      }
      return std::nullopt;
    };
    format::TextMap identifiers;
    for (std::string_view scheme : kTagSchemes) {
      if (auto text = trimmed_text(user_text(upper_ascii(scheme)))) identifiers[std::string(scheme)] = std::move(*text);
    }
    metadata.identifiers = std::move(identifiers);
    auto location = user_text("LOCATION");
    metadata.locations = location ? locations_from_text(*location) : std::vector<format::Location>{};
  } catch (const std::exception&) {
    // Problems of this second read leave the metadata as the first made it.
  }
}

FormatError audiobook_error(std::string_view path, std::string_view cause) {
  return FormatError::invalid("audiobook", fmt::format("{}: {}", format::lossy_path_text(path), cause));
}

std::expected<std::vector<std::string>, FormatError> list_audio_folder(const std::string& folder) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(FormatError::io_errno(folder, errno));
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dir_fd);
    return std::unexpected(FormatError::io_errno(folder, err));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name[0] == '.' || !ends_with_ignoring_ascii_case(name, ".mp3")) continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::stable_sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  for (const std::string& name : names) paths.push_back(prefix + name);
  return paths;
}

bool compare_tracks(const TrackEntry& a, const TrackEntry& b) {
  if (a.disc != b.disc) return a.disc < b.disc;
  if (a.track != b.track) return a.track < b.track;
  const std::string_view x = a.file, y = b.file;
  std::size_t i = 0, j = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (true) {
    if (i >= x.size()) return j < y.size();
    if (j >= y.size()) return false;
    if (is_digit(x[i]) && is_digit(y[j])) {
      std::size_t ie = i, je = j;
      while (ie < x.size() && is_digit(x[ie])) ++ie;
      while (je < y.size() && is_digit(y[je])) ++je;
      std::string_view rx = x.substr(i, ie - i), ry = y.substr(j, je - j);
      while (!rx.empty() && rx[0] == '0') rx.remove_prefix(1);
      while (!ry.empty() && ry[0] == '0') ry.remove_prefix(1);
      if (rx.size() != ry.size()) return rx.size() < ry.size();
      if (rx != ry) return rx < ry;
      i = ie;
      j = je;
      continue;
    }
    const format::Utf8Char cx = format::decode_utf8(x, i).value_or(format::Utf8Char{0xFFFD, 1});
    const format::Utf8Char cy = format::decode_utf8(y, j).value_or(format::Utf8Char{0xFFFD, 1});
    std::string lx, ly;
    format::append_lowercase_char(lx, cx.code_point);
    format::append_lowercase_char(ly, cy.code_point);
    if (lx != ly) return lx < ly;  // code point order is UTF-8 byte order
    i += cx.length;
    j += cy.length;
  }
}

std::expected<std::vector<IndexedTrack>, FormatError> read_audiobook_folder(const std::string& folder) {
  auto tracks = read_tracks(folder);
  if (!tracks) return std::unexpected(std::move(tracks).error());
  std::vector<IndexedTrack> out;
  out.reserve(tracks->size());
  for (ReadTrack& t : *tracks)
    out.push_back(IndexedTrack{std::move(t.entry.file), std::move(t.entry.title), t.entry.duration});
  return out;
}

std::expected<AudiobookDetails, FormatError> read_audiobook(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto tracks = read_tracks(path);
    if (!tracks) return std::unexpected(std::move(tracks).error());
    if (tracks->empty()) return std::unexpected(audiobook_error(path, "no MP3s in the folder"));
    auto first = read_audiobook_traced(tracks->front().path);
    if (!first) return std::unexpected(std::move(first).error());
    std::uint64_t total = 0;
    for (const ReadTrack& t : *tracks) total += t.entry.duration;
    first->duration = total;
    return first;
  }
  auto file = open_audio_file(path);
  if (!file) return std::unexpected(audiobook_error(path, file.error()));
  AudiobookDetails details;
  if (file->tag) details.metadata = metadata_from_tag(*file->tag);
  add_mp4_atom_details(path, details.metadata);
  identifiers_from_tags(path, details.metadata);
  details.duration = file->duration;
  return details;
}

std::expected<AudiobookDetails, FormatError> read_audiobook_traced(const std::string& path) {
  return traced_read("reading", path, [&] { return read_audiobook(path); });
}


// ---- Writing tags ----

namespace {

// The tag that writing goes into: the kind's own tag type, made when the
// file has none. A tag of another type is never written.
struct WritableTag {
  AudioTagType type = AudioTagType::Id3v2;
  TagLib::ID3v2::Tag* id3v2 = nullptr;
  TagLib::MP4::Tag* mp4 = nullptr;
  TagLib::Ogg::XiphComment* vorbis = nullptr;
  TagLib::APE::Tag* ape = nullptr;
  TagLib::FLAC::File* flac = nullptr;  // FLAC keeps its pictures in blocks of its own
};

std::optional<WritableTag> writable_tag(AudioKind kind, TagLib::File& file) {
  WritableTag w;
  switch (kind) {
    case AudioKind::Mpeg: w.id3v2 = static_cast<TagLib::MPEG::File&>(file).ID3v2Tag(true); break;
    case AudioKind::TrueAudio: w.id3v2 = static_cast<TagLib::TrueAudio::File&>(file).ID3v2Tag(true); break;
    case AudioKind::Wav: w.id3v2 = static_cast<TagLib::RIFF::WAV::File&>(file).ID3v2Tag(); break;
    case AudioKind::Aiff: w.id3v2 = static_cast<TagLib::RIFF::AIFF::File&>(file).tag(); break;
    case AudioKind::Mp4:
      w.type = AudioTagType::Mp4;
      w.mp4 = static_cast<TagLib::MP4::File&>(file).tag();
      break;
    case AudioKind::Flac: {
      auto& f = static_cast<TagLib::FLAC::File&>(file);
      w.type = AudioTagType::Vorbis;
      w.vorbis = f.xiphComment(true);
      w.flac = &f;
      break;
    }
    case AudioKind::OggVorbis:
    case AudioKind::OggOpus:
    case AudioKind::OggSpeex:
    case AudioKind::OggFlac:
      w.type = AudioTagType::Vorbis;
      w.vorbis = dynamic_cast<TagLib::Ogg::XiphComment*>(file.tag());
      break;
    case AudioKind::Ape:
      w.type = AudioTagType::Ape;
      w.ape = static_cast<TagLib::APE::File&>(file).APETag(true);
      break;
    case AudioKind::Musepack:
      w.type = AudioTagType::Ape;
      w.ape = static_cast<TagLib::MPC::File&>(file).APETag(true);
      break;
    case AudioKind::WavPack:
      w.type = AudioTagType::Ape;
      w.ape = static_cast<TagLib::WavPack::File&>(file).APETag(true);
      break;
  }
  if (w.id3v2 == nullptr && w.mp4 == nullptr && w.vorbis == nullptr && w.ape == nullptr) return std::nullopt;
  return w;
}

AudioTag items_of(const WritableTag& w) {
  if (w.id3v2 != nullptr) return id3v2_items(*w.id3v2);
  if (w.mp4 != nullptr) return mp4_items(*w.mp4);
  if (w.vorbis != nullptr) return vorbis_items(*w.vorbis);
  return ape_items(*w.ape);
}

TagLib::String tag_string(std::string_view text) { return TagLib::String(std::string(text), TagLib::String::UTF8); }
TagLib::ByteVector byte_vector(std::string_view bytes) {
  return TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// Removes every frame of a native ID3v2 key: a frame id, "TXXX:" and a
// description, or "COMM" for the comments without a description.
void remove_id3v2_key(TagLib::ID3v2::Tag& tag, std::string_view key) {
  if (key.starts_with("TXXX:")) {
    const std::string_view description = key.substr(5);
    const TagLib::ID3v2::FrameList frames = tag.frameList("TXXX");
    for (TagLib::ID3v2::Frame* frame : frames) {
      const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
      if (user != nullptr && utf8(user->description()) == description) tag.removeFrame(frame);
    }
  } else if (key == "COMM") {
    const TagLib::ID3v2::FrameList frames = tag.frameList("COMM");
    for (TagLib::ID3v2::Frame* frame : frames) {
      const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
      if (comment != nullptr && comment->description().isEmpty()) tag.removeFrame(frame);
    }
  } else {
    tag.removeFrames(byte_vector(key));
  }
}

void set_id3v2_key(TagLib::ID3v2::Tag& tag, std::string_view key, std::string_view text) {
  remove_id3v2_key(tag, key);
  if (key.starts_with("TXXX:")) {
    auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
    frame->setDescription(tag_string(key.substr(5)));
    frame->setText(tag_string(text));
    tag.addFrame(frame);
  } else if (key == "COMM") {
    auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
    frame->setLanguage("XXX");
    frame->setText(tag_string(text));
    tag.addFrame(frame);
  } else {
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(byte_vector(key), TagLib::String::UTF8);
    frame->setText(tag_string(text));
    tag.addFrame(frame);
  }
}

void set_native_key(WritableTag& w, std::string_view key, std::string_view text) {
  if (w.id3v2 != nullptr) {
    set_id3v2_key(*w.id3v2, key, text);
  } else if (w.mp4 != nullptr) {
    w.mp4->setItem(tag_string(key), TagLib::MP4::Item(TagLib::StringList(tag_string(text))));
  } else if (w.vorbis != nullptr) {
    w.vorbis->addField(tag_string(key), tag_string(text), true);
  } else {
    w.ape->addValue(tag_string(key), tag_string(text), true);
  }
}

void remove_native_key(WritableTag& w, std::string_view key) {
  if (w.id3v2 != nullptr) remove_id3v2_key(*w.id3v2, key);
  else if (w.mp4 != nullptr) w.mp4->removeItem(tag_string(key));
  else if (w.vorbis != nullptr) w.vorbis->removeFields(tag_string(key));
  else w.ape->removeItem(tag_string(key));
}

// A key is written to the first native key of its tag type; removing it
// removes every native key that feeds it when read.
void set_key(WritableTag& w, Key key, std::string_view text) {
  const Cell& keys = native_keys(w.type, key);
  if (!keys[0].empty()) set_native_key(w, keys[0], text);
}

void remove_key(WritableTag& w, Key key) {
  for (std::string_view native : native_keys(w.type, key))
    if (!native.empty()) remove_native_key(w, native);
}

void set_or_remove(WritableTag& w, Key key, const std::optional<std::string>& text) {
  if (text && !text->empty()) set_key(w, key, *text);
  else remove_key(w, key);
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += "; ";
    out += name;
  }
  return out;
}

std::vector<std::string> names_with_role(const Metadata& m, std::string_view role) {
  std::vector<std::string> names;
  for (const format::Creator& c : m.creators)
    if (std::find(c.roles.begin(), c.roles.end(), role) != c.roles.end()) names.push_back(c.name);
  return names;
}

// The first `count` characters (Unicode scalar values) of a text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const std::size_t bad = format::invalid_utf8_length(text, at);
    at += bad != 0 ? bad : format::decode_utf8(text, at)->length;
  }
  return std::string(text.substr(0, at));
}

// A series position as a whole decimal number, none for a position that is
// negative, not a number or not whole; large ones are held at `limit`.
std::optional<std::string> whole_position(const std::optional<double>& position, double limit) {
  if (!position || !std::isfinite(*position) || *position < 0 || std::floor(*position) != *position)
    return std::nullopt;
  return fmt::format("{:.0f}", std::min(*position, limit));
}

bool is_tag_scheme(std::string_view name) {
  return std::find(std::begin(kTagSchemes), std::end(kTagSchemes), lower_ascii(name)) != std::end(kTagSchemes);
}

// The keys of the mapping table, written from the new metadata in order.
void write_metadata_keys(WritableTag& w, const Metadata& m) {
  set_or_remove(w, Key::Album, m.title);
  set_or_remove(w, Key::TrackTitle, m.title);
  set_or_remove(w, Key::AlbumSort, m.title_file_as);
  set_or_remove(w, Key::Subtitle, m.subtitle);

  const std::string authors = join_names(names_with_role(m, "aut"));
  set_or_remove(w, Key::AlbumArtist, authors);
  set_or_remove(w, Key::TrackArtist, authors);
  std::optional<std::string> author_file_as;
  for (const format::Creator& c : m.creators) {
    if (std::find(c.roles.begin(), c.roles.end(), "aut") == c.roles.end()) continue;
    author_file_as = c.file_as;
    break;
  }
  set_or_remove(w, Key::AlbumArtistSort, author_file_as);
  set_or_remove(w, Key::Composer, join_names(names_with_role(m, "nrt")));

  const format::Series* series = m.series.empty() ? nullptr : &m.series.front();
  set_or_remove(w, Key::MovementName, series ? std::optional(series->name) : std::nullopt);
  if (w.mp4 != nullptr) {
    // The movement number atom holds a 16-bit integer.
    auto number = series ? whole_position(series->position, 65535) : std::nullopt;
    if (number) w.mp4->setItem(tag_string("\xC2\xA9mvi"), TagLib::MP4::Item(std::stoi(*number)));
    else remove_key(w, Key::MovementNumber);
  } else {
    set_or_remove(w, Key::MovementNumber, series ? whole_position(series->position, 4294967295.0) : std::nullopt);
  }

  set_or_remove(w, Key::RecordingDate, m.published);
  if (!m.published || m.published->empty()) remove_key(w, Key::Year);
  // The publisher goes to the label keys and to the publisher keys, so that
  // a tag type without a label key (ID3v2) still carries it.
  set_or_remove(w, Key::Label, m.publisher);
  set_or_remove(w, Key::Publisher, m.publisher);
  set_or_remove(w, Key::Language, m.language);

  if (m.description && !m.description->empty()) {
    set_key(w, Key::Description, first_chars(*m.description, 255));
    set_key(w, Key::PodcastDescription, *m.description);
  } else {
    // Every key that feeds the description goes, so no older text comes back.
    remove_key(w, Key::Description);
    remove_key(w, Key::PodcastDescription);
    remove_key(w, Key::Comment);
  }
  set_or_remove(w, Key::Genre, join_names(m.genres));
}

TagLib::MP4::CoverArt::Format mp4_cover_format(std::string_view media_type) {
  if (media_type == "image/jpeg" || media_type == "image/jpg") return TagLib::MP4::CoverArt::JPEG;
  if (media_type == "image/png") return TagLib::MP4::CoverArt::PNG;
  if (media_type == "image/gif") return TagLib::MP4::CoverArt::GIF;
  if (media_type == "image/bmp") return TagLib::MP4::CoverArt::BMP;
  return TagLib::MP4::CoverArt::Unknown;
}

TagLib::FLAC::Picture* flac_front_cover(const CoverImage& cover) {
  auto* picture = new TagLib::FLAC::Picture;
  picture->setType(TagLib::FLAC::Picture::FrontCover);
  picture->setMimeType(tag_string(cover.media_type));
  picture->setData(byte_vector(cover.bytes));
  return picture;
}

// Front covers are replaced by the one given; pictures of other types stay.
// Every picture of an MP4 item list counts as a front cover.
void write_front_cover(WritableTag& w, const CoverImage& cover) {
  if (w.id3v2 != nullptr) {
    const TagLib::ID3v2::FrameList frames = w.id3v2->frameList("APIC");
    for (TagLib::ID3v2::Frame* frame : frames) {
      const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
      if (picture != nullptr && picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover)
        w.id3v2->removeFrame(frame);
    }
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
    picture->setTextEncoding(TagLib::String::UTF8);
    picture->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    picture->setMimeType(tag_string(cover.media_type));
    picture->setPicture(byte_vector(cover.bytes));
    w.id3v2->addFrame(picture);
  } else if (w.mp4 != nullptr) {
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(mp4_cover_format(cover.media_type), byte_vector(cover.bytes)));
    w.mp4->setItem("covr", TagLib::MP4::Item(covers));
  } else if (w.flac != nullptr) {
    for (TagLib::FLAC::Picture* picture : w.flac->pictureList())
      if (picture->type() == TagLib::FLAC::Picture::FrontCover) w.flac->removePicture(picture, true);
    w.flac->addPicture(flac_front_cover(cover));
  } else if (w.vorbis != nullptr) {
    for (TagLib::FLAC::Picture* picture : w.vorbis->pictureList())
      if (picture->type() == TagLib::FLAC::Picture::FrontCover) w.vorbis->removePicture(picture, true);
    w.vorbis->addPicture(flac_front_cover(cover));
  } else {
    // An APE cover item holds a file name, a zero byte and the image.
    const std::string name = cover.media_type == "image/png" ? "cover.png" : "cover.jpg";
    w.ape->setItem("COVER ART (FRONT)",
                   TagLib::APE::Item("COVER ART (FRONT)", byte_vector(name + std::string(1, '\0') + cover.bytes), true));
  }
}

// The system's own atoms of an MP4 item list: identifiers, places, the
// narrator, the media kind (audiobook) and whether the book is in a series.
void write_mp4_own_atoms(TagLib::MP4::Tag& tag, const Metadata& m) {
  constexpr std::string_view kItunes = "----:com.apple.iTunes:";
  std::vector<TagLib::String> dropped;
  for (const auto& [key, item] : tag.itemMap()) {
    const std::string name = utf8(key);
    if (name == "stik" || name == "\xC2\xA9nrt") {
      dropped.push_back(key);
    } else if (name.starts_with(kItunes)) {
      const std::string_view freeform = std::string_view(name).substr(kItunes.size());
      if (freeform == "LOCATION" || is_tag_scheme(freeform)) dropped.push_back(key);
    }
  }
  for (const TagLib::String& key : dropped) tag.removeItem(key);

  auto text_item = [](std::string_view text) { return TagLib::MP4::Item(TagLib::StringList(tag_string(text))); };
  if (!m.locations.empty()) {
    std::vector<std::string> names;
    for (const format::Location& l : m.locations) names.push_back(l.name);
    tag.setItem(tag_string(std::string(kItunes) + "LOCATION"), text_item(join_names(names)));
  }
  for (const auto& [scheme, value] : m.identifiers)
    tag.setItem(tag_string(std::string(kItunes) + upper_ascii(scheme)), text_item(value));
  const std::vector<std::string> narrators = names_with_role(m, "nrt");
  if (!narrators.empty()) tag.setItem(tag_string("\xC2\xA9nrt"), text_item(join_names(narrators)));
  tag.setItem("stik", TagLib::MP4::Item(static_cast<unsigned char>(2)));
  if (!m.series.empty()) tag.setItem("shwm", TagLib::MP4::Item(true));
  else tag.removeItem("shwm");
}

// The system's own ID3v2 frames: identifiers and places as user texts.
void write_id3v2_own_frames(TagLib::ID3v2::Tag& tag, const Metadata& m) {
  for (std::string_view scheme : kTagSchemes) remove_id3v2_key(tag, "TXXX:" + upper_ascii(scheme));
  for (const auto& [scheme, value] : m.identifiers) set_id3v2_key(tag, "TXXX:" + upper_ascii(scheme), value);
  remove_id3v2_key(tag, "TXXX:LOCATION");
  if (!m.locations.empty()) {
    std::vector<std::string> names;
    for (const format::Location& l : m.locations) names.push_back(l.name);
    set_id3v2_key(tag, "TXXX:LOCATION", join_names(names));
  }
}

// Saves the tag that writing went into; other tags of the file stay, and an
// MP3 gains no ID3v1 tag.
bool save_tags(AudioKind kind, TagLib::File& file) {
  switch (kind) {
    case AudioKind::Mpeg:
      return static_cast<TagLib::MPEG::File&>(file).save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone,
                                                          TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
    case AudioKind::Wav:
      return static_cast<TagLib::RIFF::WAV::File&>(file).save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone,
                                                               TagLib::ID3v2::v4);
    case AudioKind::Aiff: return static_cast<TagLib::RIFF::AIFF::File&>(file).save(TagLib::ID3v2::v4);
    default: return file.save();
  }
}

constexpr std::size_t kMaxPictureBytes = 128 * 1024 * 1024;

// Runs `write` on the file opened for writing with its writable tag, then
// saves; errors name the path.
std::expected<void, FormatError> rewrite_tags(const std::string& path,
                                              const std::function<std::optional<std::string>(AudioKind, TagLib::File&,
                                                                                             WritableTag&)>& write) {
  std::optional<std::string> failure;
  auto done = with_tag_file(path, true, [&](AudioFile& read, TagLib::File& file) {
    std::optional<WritableTag> tag = writable_tag(read.kind, file);
    if (!tag) {
      failure = "the file has no tag that can be written";
      return;
    }
    if (auto refused = write(read.kind, file, *tag)) {
      failure = std::move(refused);
      return;
    }
    if (!save_tags(read.kind, file)) failure = "the tags could not be written";
  });
  if (!done) return std::unexpected(audiobook_error(path, done.error()));
  if (failure) return std::unexpected(audiobook_error(path, *failure));
  return {};
}

}  // namespace

std::expected<void, FormatError> write_audio_tags(const std::string& path, const format::MetadataChanges& patch,
                                                  const std::optional<CoverImage>& cover, bool keep_track_title) {
  if (cover && cover->bytes.size() > kMaxPictureBytes)
    return std::unexpected(audiobook_error(path, fmt::format("the cover is larger than {} bytes", kMaxPictureBytes)));
  const std::string ext = extension_lowered(path);
  return rewrite_tags(path, [&](AudioKind kind, TagLib::File&, WritableTag& tag) -> std::optional<std::string> {
    const AudioTag items = items_of(tag);
    Metadata m = metadata_from_tag(items);
    add_mp4_atom_details(path, m);
    identifiers_from_tags(path, m);
    apply_metadata_patch(m, patch);
    const std::optional<std::string> track_title = lookup(items, Key::TrackTitle);

    write_metadata_keys(tag, m);
    if (keep_track_title) {
      if (track_title) set_key(tag, Key::TrackTitle, *track_title);
      else remove_key(tag, Key::TrackTitle);
    }
    if (cover) write_front_cover(tag, *cover);
    if (tag.mp4 != nullptr && (ext == "m4a" || ext == "m4b")) write_mp4_own_atoms(*tag.mp4, m);
    if (tag.id3v2 != nullptr && kind == AudioKind::Mpeg && ext == "mp3") write_id3v2_own_frames(*tag.id3v2, m);
    return std::nullopt;
  });
}

std::optional<std::string> audio_track_title(const AudioTag& tag) { return lookup(tag, Key::TrackTitle); }

std::expected<void, FormatError> set_audio_track_title(const std::string& path, std::string_view title) {
  return rewrite_tags(path, [&](AudioKind kind, TagLib::File&, WritableTag& tag) -> std::optional<std::string> {
    set_key(tag, Key::TrackTitle, title);
    if (kind == AudioKind::Mpeg && tag.id3v2 != nullptr) {
      tag.id3v2->removeFrames("CHAP");
      tag.id3v2->removeFrames("CTOC");
    }
    return std::nullopt;
  });
}

std::string tag_copy_path(const std::string& path) {
  const std::optional<std::string_view> name = path_file_name(path);
  const std::string copy_name = ".quelp-tags." + std::string(name.value_or(""));
  return join_path(path_parent(path).value_or(std::string()), copy_name);
}

}  // namespace quelp::core
