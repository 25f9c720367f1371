#include "core/audio/chapters.h"

#include <sys/stat.h>

#include <chapterframe.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <tableofcontentsframe.h>
#include <textidentificationframe.h>

#include <algorithm>
#include <unordered_map>

#include "core/audio/mod.h"
#include "core/audio/mp4.h"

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

}  // namespace quelp::core
