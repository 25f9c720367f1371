// The chapters an audio file already carries: an MP4 file's chapter list
// (or, when that is empty, its chapter track), or an MP3's ID3v2 chapter
// frames in the order of their top-level table of contents.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "format/format_error.h"

namespace quelp::core {

struct AudioChapterMark {
  std::string title;
  double start = 0;           // seconds
  std::optional<double> end;  // seconds; MP4 chapters carry no end
  std::string element_id;     // an ID3v2 chapter's element id
};

// By extension: m4a and m4b as MP4 (an unreadable file is an audiobook
// error), anything else as MP3 when it reads as one; other files have none.
std::expected<std::vector<AudioChapterMark>, format::FormatError> read_audio_chapters(const std::string& path);

// A chapter of a whole book, in seconds from the book's start.
struct AudioChapter {
  std::string title;
  double start = 0;
  double end = 0;
};

// One audio file of a book, in playing order, and its duration in seconds.
struct AudioFileSpan {
  std::string path;
  double duration = 0;
};

// Writes the book's chapters into its files: into each file the chapters
// that overlap it by more than half a second, with times made relative to
// it, as MP4 chapters (m4a, m4b) or ID3v2 chapter frames (MP3). A file whose
// chapters already match (same titles, starts within half a second) is left
// alone; a track of a book of several files that holds exactly one chapter
// gets that chapter's title as its track title instead. True when a file was
// written. The first failure ends the work with one warning "chapters: ...".
bool write_audio_chapters(const std::vector<AudioChapter>& chapters, const std::vector<AudioFileSpan>& files,
                          std::vector<std::string>& warnings);

}  // namespace quelp::core
