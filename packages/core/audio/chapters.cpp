#include "core/audio/chapters.h"

#include <sys/stat.h>

#include <chapterframe.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <tableofcontentsframe.h>
#include <textidentificationframe.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/audio/mod.h"
#include "core/audio/mp4.h"
#include "format/unicode.h"

namespace quelp::core {
namespace {

std::string lower_extension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The chapter frames in tag order: element id, the first embedded title
// that holds text, start and end in seconds.
std::vector<AudioChapterMark> id3_chapters(const TagLib::ID3v2::Tag& tag) {
  std::vector<AudioChapterMark> out;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList("CHAP")) {
    const auto* chapter = dynamic_cast<const TagLib::ID3v2::ChapterFrame*>(frame);
    if (chapter == nullptr) continue;
    AudioChapterMark mark;
    mark.element_id = std::string(chapter->elementID().data(), chapter->elementID().size());
    for (const TagLib::ID3v2::Frame* embedded : chapter->embeddedFrameList("TIT2")) {
      const std::string text = embedded->toString().to8Bit(true);
      if (!text.empty()) {
        mark.title = text;
        break;
      }
    }
    mark.start = chapter->startTime() / 1000.0;
    mark.end = chapter->endTime() / 1000.0;
    out.push_back(std::move(mark));
  }
  return out;
}

// Chapters named by the first top-level table of contents come first, in
// its order; the others follow by start time; equal keys keep tag order.
void sort_by_table_of_contents(const TagLib::ID3v2::Tag& tag, std::vector<AudioChapterMark>& chapters) {
  std::unordered_map<std::string, std::size_t> place;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList("CTOC")) {
    const auto* toc = dynamic_cast<const TagLib::ID3v2::TableOfContentsFrame*>(frame);
    if (toc == nullptr || !toc->isTopLevel()) continue;
    std::size_t i = 0;
    for (const TagLib::ByteVector& child : toc->childElements())
      place.try_emplace(std::string(child.data(), child.size()), i++);
    break;
  }
  std::stable_sort(chapters.begin(), chapters.end(), [&](const AudioChapterMark& a, const AudioChapterMark& b) {
    auto pa = place.find(a.element_id), pb = place.find(b.element_id);
    const bool ia = pa != place.end(), ib = pb != place.end();
    if (ia != ib) return ia;
    if (ia) return pa->second < pb->second;
    return a.start < b.start;
  });
}

}  // namespace

std::expected<std::vector<AudioChapterMark>, format::FormatError> read_audio_chapters(const std::string& path) {
  const std::string ext = lower_extension(path);
  std::vector<AudioChapterMark> out;
  if (ext == "m4a" || ext == "m4b") {
    auto list = read_mp4_chapter_list(path);
    if (!list) return std::unexpected(audiobook_error(path, list.error()));
    if (list->empty()) {
      list = read_mp4_chapter_track(path);
      if (!list) return std::unexpected(audiobook_error(path, list.error()));
    }
    for (Mp4Chapter& c : *list) out.push_back({std::move(c.title), c.start, std::nullopt, {}});
    return out;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;  // never blocks on a pipe
  try {
    TagLib::MPEG::File file(path.c_str(), false);
    if (!file.isValid() || !file.hasID3v2Tag()) return out;
    const TagLib::ID3v2::Tag& tag = *file.ID3v2Tag();
    out = id3_chapters(tag);
    sort_by_table_of_contents(tag, out);
  } catch (const std::exception&) {
    return std::vector<AudioChapterMark>{};
  }
  return out;
}


namespace {

constexpr double kSameStart = 0.5;  // seconds

bool is_mp4_extension(const std::string& ext) { return ext == "m4a" || ext == "m4b"; }

// The chapters that fall in the file [offset, end), in its own times.
std::vector<AudioChapter> chapters_in_file(const std::vector<AudioChapter>& chapters, double offset, double end) {
  std::vector<AudioChapter> out;
  for (const AudioChapter& c : chapters) {
    const double from = std::isnan(c.start) ? offset : std::max(c.start, offset);
    const double to = std::isnan(c.end) ? end : std::min(c.end, end);
    if (to - from > kSameStart) out.push_back({c.title, from - offset, to - offset});
  }
  return out;
}

bool same_chapters(const std::vector<AudioChapterMark>& existing, const std::vector<AudioChapter>& wanted) {
  if (existing.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (existing[i].title != wanted[i].title || !(std::fabs(existing[i].start - wanted[i].start) < kSameStart))
      return false;
  return true;
}

// Whole milliseconds, halves away from zero; 0 for a negative time or one
// that is not a number, at most 4294967295.
std::uint32_t id3_millis(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ms = std::round(seconds * 1000.0);
  return ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

TagLib::ByteVector bytes_of(std::string_view text) {
  return TagLib::ByteVector(text.data(), static_cast<unsigned int>(text.size()));
}

bool save_id3v2_only(TagLib::MPEG::File& file) {
  return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                   TagLib::File::DoNotDuplicate);
}

// Replaces an MP3's chapter frames: one "CHAP" per chapter ("ch0", "ch1",
// ...) holding its title, then a top-level, ordered "CTOC" named "toc".
std::expected<void, format::FormatError> write_id3_chapters(const std::string& path,
                                                            const std::vector<AudioChapter>& chapters) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(audiobook_error(path, "not an MP3 or MP4 file"));
  try {
    TagLib::MPEG::File file(path.c_str(), false);
    if (!file.isValid() || file.readOnly() || file.firstFrameOffset() < 0)
      return std::unexpected(audiobook_error(path, file.isValid() && file.readOnly() ? "the file cannot be written"
                                                                                     : "not an MP3 or MP4 file"));
    TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
    tag.removeFrames("CHAP");
    tag.removeFrames("CTOC");
    if (!chapters.empty()) {
      TagLib::ByteVectorList ids;
      for (std::size_t i = 0; i < chapters.size(); ++i) {
        const TagLib::ByteVector id = bytes_of("ch" + std::to_string(i));
        auto* title = new TagLib::ID3v2::TextIdentificationFrame("TIT2", TagLib::String::UTF8);
        title->setText(TagLib::String(chapters[i].title, TagLib::String::UTF8));
        TagLib::ID3v2::FrameList embedded;
        embedded.append(title);
        tag.addFrame(new TagLib::ID3v2::ChapterFrame(id, id3_millis(chapters[i].start), id3_millis(chapters[i].end),
                                                     0xFFFFFFFF, 0xFFFFFFFF, embedded));
        ids.append(id);
      }
      auto* toc = new TagLib::ID3v2::TableOfContentsFrame("toc", ids);
      toc->setIsTopLevel(true);
      toc->setIsOrdered(true);
      tag.addFrame(toc);
    }
    if (!save_id3v2_only(file)) return std::unexpected(audiobook_error(path, "the tags could not be written"));
  } catch (const std::exception& e) {
    return std::unexpected(audiobook_error(path, std::string("the file could not be written: ") + e.what()));
  }
  return {};
}

std::expected<void, format::FormatError> write_mp4_chapter_forms(const std::string& path,
                                                                 const std::vector<AudioChapter>& chapters) {
  std::vector<Mp4Chapter> marks;
  for (const AudioChapter& c : chapters) marks.push_back({c.title, c.start});
  auto written = write_mp4_chapters(path, tag_copy_path(path), marks);
  if (!written) return std::unexpected(audiobook_error(path, written.error()));
  return {};
}

// A track of a book of several files that holds one chapter: its track
// title becomes the chapter's title, and chapters from an earlier write go.
std::expected<bool, format::FormatError> write_single_chapter(const std::string& path, const std::string& title) {
  auto read = open_audio_file(path);
  if (!read) return std::unexpected(audiobook_error(path, read.error()));
  const std::optional<std::string> current = read->tag ? audio_track_title(*read->tag) : std::nullopt;
  auto existing = read_audio_chapters(path);
  if (!existing) return std::unexpected(std::move(existing).error());
  if (current == title && existing->empty()) return false;
  if (!existing->empty() && is_mp4_extension(lower_extension(path))) {
    if (auto cleared = write_mp4_chapter_forms(path, {}); !cleared) return std::unexpected(std::move(cleared).error());
  }
  if (auto set = set_audio_track_title(path, title); !set) return std::unexpected(std::move(set).error());
  return true;
}

std::expected<bool, format::FormatError> write_file_chapters(const std::string& path,
                                                             const std::vector<AudioChapter>& chapters,
                                                             bool several_files) {
  if (several_files && chapters.size() == 1) return write_single_chapter(path, chapters.front().title);
  auto existing = read_audio_chapters(path);
  if (!existing) return std::unexpected(std::move(existing).error());
  if (same_chapters(*existing, chapters)) return false;
  if (is_mp4_extension(lower_extension(path))) {
    if (auto written = write_mp4_chapter_forms(path, chapters); !written) return std::unexpected(written.error());
  } else if (auto written = write_id3_chapters(path, chapters); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace

bool write_audio_chapters(const std::vector<AudioChapter>& chapters, const std::vector<AudioFileSpan>& files,
                          std::vector<std::string>& warnings) {
  if (chapters.empty() || files.empty()) return false;
  std::vector<AudioChapter> trimmed = chapters;
  for (AudioChapter& c : trimmed) c.title = std::string(format::trim_white_space(c.title));
  bool written = false;
  double offset = 0;
  for (const AudioFileSpan& file : files) {
    const double end = offset + file.duration;
    const std::vector<AudioChapter> own = files.size() == 1 ? trimmed : chapters_in_file(trimmed, offset, end);
    offset = end;
    auto step = write_file_chapters(file.path, own, files.size() > 1);
    if (!step) {
      warnings.push_back("chapters: " + format::display_format_error(step.error()));
      return written;
    }
    written = written || *step;
  }
  return written;
}

}  // namespace quelp::core
