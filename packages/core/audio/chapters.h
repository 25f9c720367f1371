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

}  // namespace quelp::core
