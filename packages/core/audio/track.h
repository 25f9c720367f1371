// One track of an audiobook folder as its reader gives it and the index
// keeps it: the file's name, its own title and its length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quelp::core {

struct IndexedTrack {
  std::string file;  // the track's file name
  std::optional<std::string> title;
  std::uint64_t duration = 0;  // milliseconds
  friend bool operator==(const IndexedTrack&, const IndexedTrack&) = default;
};

}  // namespace quelp::core
