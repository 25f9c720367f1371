#include "core/library/index/covers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <aifffile.h>
#include <apefile.h>
#include <apetag.h>
#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <mpcfile.h>
#include <mpegfile.h>
#include <trueaudiofile.h>
#include <wavfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "core/audio/mod.h"
#include "core/epub/cover.h"
#include "core/image.h"
#include "core/library/disk/atomic_files.h"
#include "core/library/disk/cover_cache.h"
#include "core/library/files/edition_locate.h"
#include "core/library/read/folder_read.h"
#include "core/library/disk/fs.h"
#include "core/library/model/journal.h"
#include "core/library/model/lookup.h"
#include "core/library/model/model.h"
#include "core/library/disk/path_spelling.h"
#include "core/library/model/scan.h"
#include "core/library/model/state.h"
#include "core/platform/file.h"
#include "core/platform/kept_threads.h"
#include "core/platform/path.h"
#include "core/trace.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

// Covers are read whole, and never beyond the size an EPUB entry may have.
constexpr std::size_t cover_file_cap = 128u * 1024 * 1024;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names in a folder, sorted by bytes; none when it cannot be listed.
// Entries that cannot be read are passed over.
std::optional<std::vector<std::string>> sorted_folder_names(const std::string &folder) {
  struct Closer {
    void operator()(DIR *dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, Closer> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent *entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A user's image file, following links to it.
std::optional<std::string> read_linked_file(const std::string &path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  auto bytes = read_regular_file(real.get(), cover_file_cap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_folder_cover_name(std::string_view name) {
  static constexpr std::string_view names[] = {"cover.jpg", "cover.jpeg", "cover.png", "folder.jpg",
                                               "folder.png"};
  const std::string lower = ascii_lower(name);
  return std::find(std::begin(names), std::end(names), lower) != std::end(names);
}

// ---------------------------------------------------------- tag pictures

struct TagPicture {
  TagLib::ByteVector bytes;
  std::string media_type;  // as the tag names it; empty when it names none
};

std::string taglib_text(const TagLib::String &text) { return text.to8Bit(true); }

// The tag names JPEG both ways; the short form is not a media type.
std::string picture_media_type(std::string type) {
  if (type.empty() || type == "image/jpg") return "image/jpeg";
  return type;
}

TagLib::ID3v2::Tag *id3v2_tag_of(AudioKind kind, TagLib::File &file) {
  switch (kind) {
    case AudioKind::Mpeg: return static_cast<TagLib::MPEG::File &>(file).ID3v2Tag();
    case AudioKind::TrueAudio: return static_cast<TagLib::TrueAudio::File &>(file).ID3v2Tag();
    case AudioKind::Flac: return static_cast<TagLib::FLAC::File &>(file).ID3v2Tag();
    case AudioKind::Wav: return static_cast<TagLib::RIFF::WAV::File &>(file).ID3v2Tag();
    case AudioKind::Aiff: return static_cast<TagLib::RIFF::AIFF::File &>(file).tag();
    default: return nullptr;
  }
}

TagLib::APE::Tag *ape_tag_of(AudioKind kind, TagLib::File &file) {
  switch (kind) {
    case AudioKind::Mpeg: return static_cast<TagLib::MPEG::File &>(file).APETag();
    case AudioKind::Ape: return static_cast<TagLib::APE::File &>(file).APETag();
    case AudioKind::Musepack: return static_cast<TagLib::MPC::File &>(file).APETag();
    case AudioKind::WavPack: return static_cast<TagLib::WavPack::File &>(file).APETag();
    default: return nullptr;
  }
}

std::optional<TagPicture> id3v2_picture(const TagLib::ID3v2::Tag &tag) {
  const TagLib::ID3v2::AttachedPictureFrame *first = nullptr;
  for (const TagLib::ID3v2::Frame *frame : tag.frameList("APIC")) {
    auto *picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame *>(frame);
    if (!picture) continue;
    if (!first) first = picture;
    if (picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) {
      first = picture;
      break;
    }
  }
  if (!first) return std::nullopt;
  return TagPicture{first->picture(), taglib_text(first->mimeType())};
}

std::optional<TagPicture> mp4_picture(const TagLib::MP4::Tag &tag) {
  // Every covr image counts as a front cover, so the first is taken.
  if (!tag.contains("covr")) return std::nullopt;
  const TagLib::MP4::CoverArtList covers = tag.item("covr").toCoverArtList();
  if (covers.isEmpty()) return std::nullopt;
  const TagLib::MP4::CoverArt &cover = covers.front();
  std::string type;
  switch (cover.format()) {
    case TagLib::MP4::CoverArt::JPEG: type = "image/jpeg"; break;
    case TagLib::MP4::CoverArt::PNG: type = "image/png"; break;
    case TagLib::MP4::CoverArt::BMP: type = "image/bmp"; break;
    case TagLib::MP4::CoverArt::GIF: type = "image/gif"; break;
    default: break;
  }
  return TagPicture{cover.data(), type};
}

std::optional<TagPicture> flac_picture(const TagLib::List<TagLib::FLAC::Picture *> &pictures) {
  const TagLib::FLAC::Picture *first = nullptr;
  for (const TagLib::FLAC::Picture *picture : pictures) {
    if (!first) first = picture;
    if (picture->type() == TagLib::FLAC::Picture::FrontCover) {
      first = picture;
      break;
    }
  }
  if (!first) return std::nullopt;
  return TagPicture{first->data(), taglib_text(first->mimeType())};
}

// Vorbis comments carry pictures as METADATA_BLOCK_PICTURE; a FLAC file's own
// picture blocks belong to the same tag and come first.
std::optional<TagPicture> vorbis_picture(AudioKind kind, TagLib::File &file) {
  TagLib::List<TagLib::FLAC::Picture *> pictures;
  TagLib::Ogg::XiphComment *comment = nullptr;
  if (kind == AudioKind::Flac) {
    auto &flac = static_cast<TagLib::FLAC::File &>(file);
    pictures = flac.pictureList();
    if (flac.hasXiphComment()) comment = flac.xiphComment();
  } else {
    comment = dynamic_cast<TagLib::Ogg::XiphComment *>(file.tag());
  }
  if (comment) pictures.append(comment->pictureList());
  return flac_picture(pictures);
}

// APE pictures are binary items "Cover Art (...)" holding a file name, a NUL
// and the image; they name no media type, so the bytes tell it.
std::optional<TagPicture> ape_picture(const TagLib::APE::Tag &tag) {
  const TagLib::APE::Item *first = nullptr;
  for (const auto &[key, item] : tag.itemListMap()) {
    if (item.type() != TagLib::APE::Item::Binary || !key.upper().startsWith("COVER ART")) continue;
    if (!first) first = &item;
    if (key.upper() == "COVER ART (FRONT)") {
      first = &item;
      break;
    }
  }
  if (!first) return std::nullopt;
  const TagLib::ByteVector data = first->binaryData();
  const int nul = data.find('\0');
  TagLib::ByteVector image = nul < 0 ? data : data.mid(static_cast<unsigned>(nul) + 1);
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(image.data());
  auto format = sniff_image_format(std::span(bytes, image.size()));
  return TagPicture{image, format ? std::string(image_format_media_type(*format)) : std::string()};
}

std::optional<TagPicture> tag_picture(const AudioFile &read, TagLib::File &file) {
  if (!read.tag) return std::nullopt;
  switch (read.tag->type) {
    case AudioTagType::Id3v2:
      if (auto *tag = id3v2_tag_of(read.kind, file)) return id3v2_picture(*tag);
      return std::nullopt;
    case AudioTagType::Mp4:
      if (read.kind != AudioKind::Mp4) return std::nullopt;
      if (auto *tag = static_cast<TagLib::MP4::File &>(file).tag()) return mp4_picture(*tag);
      return std::nullopt;
    case AudioTagType::Vorbis: return vorbis_picture(read.kind, file);
    case AudioTagType::Ape:
      if (auto *tag = ape_tag_of(read.kind, file)) return ape_picture(*tag);
      return std::nullopt;
    case AudioTagType::Id3v1:
    case AudioTagType::RiffInfo: return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::optional<CoverImage>, format::FormatError> read_audio_file_cover(const std::string &path) {
  std::optional<TagPicture> picture;
  auto read = with_audio_file(path, [&](AudioFile &file, TagLib::File &tags) { picture = tag_picture(file, tags); });
  if (!read) return std::unexpected(audiobook_error(path, read.error()));
  if (!picture) return std::nullopt;
  if (picture->bytes.size() > cover_file_cap) {
    return std::unexpected(
        audiobook_error(path, "the cover picture is larger than " + std::to_string(cover_file_cap) + " bytes"));
  }
  return CoverImage{std::string(picture->bytes.data(), picture->bytes.size()),
                    picture_media_type(std::move(picture->media_type))};
}

}  // namespace

std::optional<CoverImage> read_stored_cover_named(const std::string &book_folder, std::string_view hash) {
  const std::string folder = join_path(join_path(book_folder, ".quelp"), "covers");
  auto names = sorted_folder_names(folder);
  if (!names) return std::nullopt;
  for (const std::string &name : *names) {
    // A name needs a dot after its first character: ".jpg" has no stem.
    const std::size_t last_dot = name.rfind('.');
    if (last_dot == std::string::npos || last_dot == 0) continue;
    if (format::to_utf8_lossy(std::string_view(name).substr(0, last_dot)) != hash) continue;
    const std::string extension = ascii_lower(std::string_view(name).substr(last_dot + 1));
    auto bytes = read_regular_file(join_path(folder, name), cover_file_cap);
    if (!bytes) return std::nullopt;
    return CoverImage{std::move(*bytes), std::string(cover_media_type_for_extension(extension))};
  }
  return std::nullopt;
}

std::optional<CoverImage> read_stored_cover(const std::string &book_folder, const Edition &edition) {
  auto hash = edition_pending_cover(edition);
  if (!hash) return std::nullopt;
  return read_stored_cover_named(book_folder, *hash);
}

std::expected<std::optional<CoverImage>, format::FormatError> read_audio_cover(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return read_audio_file_cover(path);
  auto tracks = read_audiobook_folder(path);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  for (const IndexedTrack &track : *tracks) {
    auto cover = read_audio_cover_traced(join_path(path, track.file));
    if (!cover || *cover) return cover;
  }
  return read_folder_cover_image(path);
}

std::expected<std::optional<CoverImage>, format::FormatError> read_audio_cover_traced(const std::string &path) {
  return traced_read("reading the cover of", path, [&] { return read_audio_cover(path); });
}

std::optional<CoverImage> read_folder_cover_image(const std::string &folder) {
  auto names = sorted_folder_names(folder);
  if (!names) return std::nullopt;
  // Within one folder, path order is the byte order of the names.
  auto found = std::find_if(names->begin(), names->end(), is_folder_cover_name);
  if (found == names->end()) return std::nullopt;
  const std::string &name = *found;
  const bool png = name.size() >= 4 && ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".png";
  auto bytes = read_linked_file(join_path(folder, name));
  if (!bytes) return std::nullopt;
  return CoverImage{std::move(*bytes), png ? "image/png" : "image/jpeg"};
}

namespace {

struct CoverWork {
  format::BookId book;
  format::EditionId edition;
  std::string key;
  bool from_metadata = false;
};

struct NewCover {
  std::string bytes;
  std::string extension;
};

// The cover of an EPUB as read_epub_cover reads it. When the index update
// found the cover in this very file (the same device, inode, size and
// times), the entry it found is read without reading the package again.
std::expected<std::optional<EpubCover>, format::FormatError> read_epub_cover_as_found(const std::string &path,
                                                                                   const EpubCoverFound *found) {
  if (found == nullptr) return read_epub_cover(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return read_epub_cover(path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || file_identity_of(st) != found->file) {
    ::close(fd);
    return read_epub_cover(path);
  }
  return read_epub_cover_at(fd, found->entry);
}

// The cover of the edition's own file: the picture of an audiobook, or the
// cover entry of an EPUB. A reader's error counts as no cover.
std::optional<NewCover> cover_of_edition_file(const LibraryModel &library, const Book &book, const std::string &file,
                                              const EpubCoverFound *found = nullptr) {
  const std::string path = resolve_path_spelling(locate_edition_file(library.root, book, file), file);
  if (file_kind_of_path(file) == format::EditionKind::Audiobook) {
    auto cover = read_audio_cover_traced(path);
    if (!cover || !*cover) return std::nullopt;
    std::string extension(cover_extension_for_media_type((*cover)->media_type));
    return NewCover{std::move((*cover)->bytes), std::move(extension)};
  }
  auto cover = traced_read("reading the cover of", path, [&] { return read_epub_cover_as_found(path, found); });
  if (!cover || !*cover) return std::nullopt;
  return NewCover{std::move((*cover)->bytes), std::move((*cover)->extension)};
}

// Whether the cached file holds exactly the image whose hash is `key`.
bool cached_file_has_hash(const std::string &path, std::string_view key) {
  auto bytes = read_regular_file(path, cover_file_cap);
  return bytes && sha256_hex(*bytes) == key;
}

std::vector<CoverWork> collect_cover_work(const LibraryModel &library, const std::vector<format::BookId> &books) {
  std::vector<CoverWork> work;
  // For each item from an edition file: its book and the file, whose being
  // there is asked of the disk once all items are known.
  std::vector<std::pair<const Book *, const std::string *>> files;
  for (const format::BookId id : books) {
    const Book &book = library.books.at(id);
    for (const auto &[edition_id, edition] : book.editions) {
      CoverWork item{id, edition_id, {}, false};
      if (auto cover = edition_pending_cover(edition)) {
        item.key = std::move(*cover);
        item.from_metadata = true;
      } else if (edition.hash) {
        item.key = *edition.hash;
      } else {
        continue;
      }
      auto known = library.cover_sources.find(edition_id);
      if (known != library.cover_sources.end() && known->second == item.key) continue;
      if (!item.from_metadata && !edition.file) continue;
      files.emplace_back(item.from_metadata ? nullptr : &book, item.from_metadata ? nullptr : &*edition.file);
      work.push_back(std::move(item));
    }
  }
  // Only reading: many files are looked for on workers.
  auto present = [&library](const std::pair<const Book *, const std::string *> &file) -> char {
    return file.first == nullptr ||
           edition_file_present(locate_edition_file(library.root, *file.first, *file.second), *file.second);
  };
  std::vector<char> kept;
  if (files.size() < 32) {
    for (const auto &file : files) kept.push_back(present(file));
  } else {
    kept = run_in_threads(files, present);
  }
  std::size_t left = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (kept[i] == 0) continue;
    if (left != i) work[left] = std::move(work[i]);
    ++left;
  }
  work.resize(left);
  return work;
}

// What handling one item leaves for after its batch's cache files are
// written: the removal of the file before it and the writing of the new one,
// recorded in this order, as problems, once the batch's writes are done.
struct CoverOutcome {
  format::EditionId edition;
  std::optional<std::string> previous;  // the cached file removed
  FsResult removed;
  std::string file;  // the cache file to write; empty when there is none
  std::string bytes;
  FsResult written;  // the cache folder made, then the file written
};

// Handles one item up to the writing of its cache file; `read` is what the
// edition's own file gave as its cover (read before, on a worker thread),
// for an item not from a pending cover. Nothing when no file changes.
// `folder_made` is what making the cache folder gave, once per batch: the
// batch's own changes (files removed from and written into the folder)
// never change that.
std::optional<CoverOutcome> handle_cover_work(LibraryModel &library, const CoverWork &item,
                                              std::optional<NewCover> read, std::optional<FsResult> &folder_made) {
  library.cover_sources[item.edition] = item.key;
  std::optional<std::string> previous;
  if (auto cached = library.cover_files.find(item.edition); cached != library.cover_files.end()) {
    previous = cached->second;
  }
  const Book &book = library.books.at(item.book);
  const Edition &edition = book.editions.at(item.edition);
  const std::string book_folder = join_path(library.root, book.folder);

  std::optional<NewCover> cover;
  if (item.from_metadata) {
    auto stored = read_stored_cover(book_folder, edition);
    if (!stored) {
      // Not found (yet): forget the key so that the next run tries again.
      library.cover_sources.erase(item.edition);
      return std::nullopt;
    }
    if (previous && cached_file_has_hash(*previous, item.key)) return std::nullopt;
    std::string extension(cover_extension_for_media_type(stored->media_type));
    cover = NewCover{std::move(stored->bytes), std::move(extension)};
  } else {
    cover = std::move(read);
  }

  if (!library.writable) return std::nullopt;
  library.changed_books.insert(item.book);
  CoverOutcome outcome{item.edition, std::nullopt, {}, {}, {}, {}};
  auto root = model_library_root(library);
  if (previous) {
    outcome.removed = root ? remove_library_file(*root, *previous) : FsResult(std::unexpected(root.error()));
    outcome.previous = std::move(previous);
    library.cover_files.erase(item.edition);
  }
  if (!cover) return outcome;
  const std::string folder = cover_cache_folder(library.root);
  outcome.file = join_path(folder, format::display_id(item.edition) + "." + cover->extension);
  if (!folder_made) folder_made = root ? create_library_dir(*root, folder) : FsResult(std::unexpected(root.error()));
  outcome.written = *folder_made;
  outcome.bytes = std::move(cover->bytes);
  return outcome;
}

void record_cover_outcome(LibraryModel &library, const CoverOutcome &outcome) {
  if (outcome.previous) record_io_problem(library, *outcome.previous, outcome.removed);
  if (outcome.file.empty()) return;
  if (record_io_problem(library, outcome.file, outcome.written)) library.cover_files[outcome.edition] = outcome.file;
}

// The outcomes of the items handled so far and the writing of their cache
// files: each batch's files have their temporaries written once the batch is
// handled (and their bytes let go), and all are put in place together at
// the end, with one wait for storage and this device's lock held once.
class CoverWrites {
 public:
  // `items`: how many items the step handles, each writing a file at most.
  CoverWrites(LibraryModel &library, std::size_t items) : library_(library), items_(items) {}
  CoverWrites(const CoverWrites &) = delete;
  CoverWrites &operator=(const CoverWrites &) = delete;

  // Whether an outcome for the edition is kept and not yet finished.
  bool pending(const format::EditionId &edition) const { return editions_.contains(edition); }

  void keep(CoverOutcome outcome) {
    editions_.insert(outcome.edition);
    outcomes_.push_back(std::move(outcome));
  }

  // Writes the temporaries of the outcomes kept since the last call, on
  // workers while this thread goes on: their bytes wait in `in_flight_`
  // until the next call, when the writing before it has ended.
  void write_temporaries() {
    if (files_) files_->wait();
    in_flight_.clear();
    std::vector<std::size_t> writes;
    for (std::size_t i = staged_; i < outcomes_.size(); ++i) {
      if (outcomes_[i].file.empty() || !outcomes_[i].written) continue;
      writes.push_back(i);
    }
    staged_ = outcomes_.size();
    if (writes.empty()) return;
    if (!files_) {
      auto root = model_library_root(library_);
      if (!root) {
        for (std::size_t i : writes) outcomes_[i].written = std::unexpected(root.error());
        return;
      }
      files_.emplace(*root, items_);
    }
    std::vector<LibraryFileBytes> files;
    files.reserve(writes.size());
    in_flight_.reserve(writes.size());
    for (std::size_t i : writes) {
      in_flight_.push_back(std::move(outcomes_[i].bytes));
      outcomes_[i].bytes = std::string();
      files.push_back(LibraryFileBytes{outcomes_[i].file, in_flight_.back()});
      writing_.push_back(i);
    }
    files_->add_beside(files);
  }

  // Puts every cache file in place, then records what came of each outcome
  // in the order the items were handled.
  void finish() {
    write_temporaries();
    if (files_) {
      std::vector<FsResult> written = files_->finish();
      in_flight_.clear();
      for (std::size_t k = 0; k < writing_.size(); ++k) outcomes_[writing_[k]].written = std::move(written[k]);
    }
    for (const CoverOutcome &outcome : outcomes_) record_cover_outcome(library_, outcome);
    outcomes_.clear();
    editions_.clear();
    writing_.clear();
    staged_ = 0;
  }

 private:
  LibraryModel &library_;
  std::size_t items_ = 0;
  std::vector<CoverOutcome> outcomes_;
  std::set<format::EditionId> editions_;  // of `outcomes_`
  std::size_t staged_ = 0;                 // outcomes whose temporaries were written
  std::vector<std::size_t> writing_;       // the outcome of each file given to `files_`
  std::vector<std::string> in_flight_;     // the bytes of the files being written beside
  std::optional<AtomicFileWrites> files_;  // after the bytes: it waits for their writing as it goes
};

using CoverReads = std::vector<std::optional<NewCover>>;

// What the edition files of a batch give as their covers, read on workers;
// none for an item from a pending cover. Reads only the books and the root.
CoverReads read_cover_batch(const LibraryModel &library, const std::vector<CoverWork> &batch) {
  return run_in_threads(batch, [&library](const CoverWork &item) -> std::optional<NewCover> {
    if (item.from_metadata) return std::nullopt;
    const Book &book = library.books.at(item.book);
    const Edition &edition = book.editions.at(item.edition);
    if (!edition.file) return std::nullopt;
    auto found = library.epub_covers_found.find(item.edition);
    return cover_of_edition_file(library, book, *edition.file,
                                 found != library.epub_covers_found.end() ? &found->second : nullptr);
  });
}

// A batch's covers read on a thread of its own (on this thread, at once,
// when none can be started) while the caller handles and writes the batch
// before it. The caller changes neither the books nor the root meanwhile:
// the covers step changes only the cover maps, the changed books, the
// issues and the cover cache, none of which the reading looks at.
class CoverReadAhead {
 public:
  CoverReadAhead(const LibraryModel &library, std::vector<CoverWork> batch) : batch_(std::move(batch)) {
    if (!thread_.start([this, &library] { reads_ = read_cover_batch(library, batch_); })) {
      reads_ = read_cover_batch(library, batch_);
    }
  }
  CoverReadAhead(const CoverReadAhead &) = delete;
  CoverReadAhead &operator=(const CoverReadAhead &) = delete;

  // Waits for the reading to end.
  CoverReads take() {
    thread_.wait();
    return std::move(reads_);
  }

 private:
  std::vector<CoverWork> batch_;
  CoverReads reads_;
  KeptThreadWork thread_;  // last: its work ends before the rest goes
};

// Handles a batch whose covers were read: each item in order up to its
// write, then the temporaries of the batch's cache files written together.
void handle_cover_batch(LibraryModel &library, const std::vector<CoverWork> &batch, CoverReads read,
                        CoverWrites &writes) {
  std::optional<FsResult> folder_made;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // An edition met twice has its first outcome finished before the second
    // is handled, as one item after the other would.
    if (writes.pending(batch[i].edition)) writes.finish();
    if (auto outcome = handle_cover_work(library, batch[i], std::move(read[i]), folder_made)) {
      writes.keep(std::move(*outcome));
    }
  }
  writes.write_temporaries();
}

}  // namespace

void find_edition_covers(LibraryModel &library, std::optional<format::BookId> book) {
  std::vector<format::BookId> books;
  if (book) books.push_back(*book);
  else books = collect_map_keys(library.books);
  find_edition_covers(library, books);
}

void find_edition_covers(LibraryModel &library, const std::vector<format::BookId> &wanted) {
  auto span = start_trace_span([] { return "finding covers"; });
  std::vector<format::BookId> books;
  for (const format::BookId &book : wanted)
    if (library.books.contains(book)) books.push_back(book);
  // Every item is collected before any is handled, so that the maps are not
  // changed while they are walked. The edition files' covers are read on
  // worker threads, a batch at a time so that few images are held at once;
  // while this thread handles one batch in order and writes its cache
  // files' temporaries, the next batch is being read. The cache files are
  // put in place together once every batch is handled.
  const std::vector<CoverWork> work = collect_cover_work(library, books);
  // The first batch is read with nothing beside it to do, so batches start
  // small and double up to their size: this thread has its first batch to
  // handle soon, and the reading of the next goes on meanwhile.
  constexpr std::size_t first_batch_size = 64;
  constexpr std::size_t batch_size = 512;
  auto batch_at = [&work](std::size_t start, std::size_t size) {
    const std::size_t end = std::min(work.size(), start + size);
    return std::vector<CoverWork>(work.begin() + static_cast<std::ptrdiff_t>(start),
                                  work.begin() + static_cast<std::ptrdiff_t>(end));
  };
  CoverWrites writes(library, work.size());
  std::size_t size = first_batch_size;
  CoverReads read = read_cover_batch(library, batch_at(0, size));
  for (std::size_t start = 0; start < work.size();) {
    const std::size_t next = start + size;
    const std::size_t next_size = std::min(batch_size, size * 2);
    std::unique_ptr<CoverReadAhead> ahead;
    if (next < work.size()) ahead = std::make_unique<CoverReadAhead>(library, batch_at(next, next_size));
    handle_cover_batch(library, batch_at(start, size), std::move(read), writes);
    if (ahead) read = ahead->take();
    start = next;
    size = next_size;
  }
  writes.finish();
  // What the index update found is only for the covers step just after it.
  library.epub_covers_found.clear();
  finish_trace_span(std::move(span));
}

namespace {

// The media type of the edition's current cover: an EPUB at hand names it in
// its package; an edition without a file, whose file is not here, or that is
// an audiobook has the cached cover's.
std::expected<std::optional<std::string>, format::FormatError> current_cover_media_type(
    const LibraryModel &library, const std::string &book_folder, format::EditionId id, const Edition &edition) {
  if (edition.file && file_kind_of_path(*edition.file) != format::EditionKind::Audiobook &&
      edition_file_present(book_folder, *edition.file)) {
    auto item = TRY(read_epub_cover_item(resolve_path_spelling(book_folder, *edition.file)));
    if (!item) return std::nullopt;
    return item->media_type;
  }
  auto cached = library.cover_files.find(id);
  if (cached == library.cover_files.end()) return std::nullopt;
  const std::string_view name = path_file_name(cached->second).value_or(std::string_view());
  const std::size_t dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  return std::string(cover_media_type_for_extension(extension));
}

bool is_regular_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<void, format::FormatError> set_edition_cover(LibraryModel &library, format::BookId book_id,
                                                           format::EditionId edition_id, std::string_view bytes) {
  const Book *book = TRY(book_by_id(std::as_const(library), book_id));
  const format::BookId resolved = resolve_book_id(library.state, book_id);
  const std::string book_folder = join_path(library.root, book->folder);
  auto found = book->editions.find(edition_id);
  if (found == book->editions.end()) {
    return std::unexpected(format::FormatError::invalid("edition", format::display_id(edition_id)));
  }
  const std::optional<std::string> current =
      TRY(current_cover_media_type(library, book_folder, edition_id, found->second));
  const CoverFormat target = current == "image/png" ? CoverFormat::Png : CoverFormat::Jpeg;

  auto cover = convert_cover_image(
      std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()), target);
  if (!cover) return std::unexpected(format::FormatError::invalid("image", cover.error()));
  const std::string_view stored(reinterpret_cast<const char *>(cover->bytes.data()), cover->bytes.size());
  const std::string hash = sha256_hex(stored);
  const std::string folder = join_path(join_path(book_folder, ".quelp"), "covers");
  const std::string file =
      join_path(folder, hash + "." + std::string(cover_extension_for_media_type(cover->media_type)));
  if (!is_regular_file(file)) {
    const LibraryRoot root = TRY(model_library_root(library));
    TRY_VOID(create_library_dir(root, folder));
    TRY_VOID(write_library_file_from_vec(root, file, stored));
  }

  format::MetadataUpdated update{edition_id, {}};
  update.changes.cover = hash;
  TRY_VOID(record_book_event(library, resolved,
                             format::make_event<format::EventKind::MetadataUpdated>(std::move(update))));
  find_edition_covers(library, std::nullopt);
  return {};
}

std::expected<void, format::FormatError> set_primary_edition(LibraryModel &library, format::BookId book_id,
                                                             format::EditionId edition_id) {
  const Book *book = TRY(book_by_id(std::as_const(library), book_id));
  if (!book->editions.contains(edition_id)) {
    return std::unexpected(format::FormatError::invalid("edition", format::display_id(edition_id)));
  }
  format::BookUpdated update{edition_id};
  TRY_VOID(record_book_event(library, resolve_book_id(library.state, book_id),
                             format::make_event<format::EventKind::BookUpdated>(std::move(update))));
  find_edition_covers(library, std::nullopt);
  return {};
}

}  // namespace quelp::core
