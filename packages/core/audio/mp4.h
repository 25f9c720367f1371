// Our own reading of MP4 boxes for what the tag library does not give: the
// item list's atoms in their file order (freeform mean and name included),
// the chapter list ("chpl") and the chapter track. Every size is checked
// against its parent box, so a damaged file ends a read early, never a loop
// or a huge allocation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quelp::core {

struct Mp4DataValue {
  std::uint32_t type = 0;  // 1 UTF-8, 2 UTF-16, 21 integer, 13 JPEG, 14 PNG, ...
  std::string bytes;
};

struct Mp4Atom {
  std::string name;  // four bytes as stored (0xA9 for ©)
  std::optional<std::string> mean;  // freeform ("----") atoms only
  std::optional<std::string> freeform_name;
  std::optional<Mp4DataValue> first_data;  // text data up to 1 MiB
};

struct Mp4Chapter {
  std::string title;
  double start = 0;  // seconds
};

// The atoms of moov/udta/meta/ilst in file order; an error when the file
// cannot be opened or is no MP4 file.
std::expected<std::vector<Mp4Atom>, std::string> read_mp4_atoms(const std::string& path);

// moov/udta/chpl, and the text track that the audio track names in its
// "chap" reference. Empty when the file has none.
std::expected<std::vector<Mp4Chapter>, std::string> read_mp4_chapter_list(const std::string& path);
std::expected<std::vector<Mp4Chapter>, std::string> read_mp4_chapter_track(const std::string& path);

// Replaces the file's chapters by `chapters` (titles and starts; an empty
// list removes them): the chapter list in moov/udta/chpl (at most 255
// chapters, titles cut to 255 bytes) and a text track named in the audio
// track's "chap" reference (all of them), its samples in a media box
// appended at the end. The old chapter track and its reference go; chunk
// offsets after a growing movie box are moved. The audio's bytes are copied
// unchanged, never held in memory, into the new file `temp` beside it (a
// stale file there is removed first), which is then renamed over the file.
std::expected<void, std::string> write_mp4_chapters(const std::string& path, const std::string& temp,
                                                   const std::vector<Mp4Chapter>& chapters);

}  // namespace quelp::core
