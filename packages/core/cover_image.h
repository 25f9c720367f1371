// A cover picture as its bytes and media type: what the EPUB and audio
// readers give and take, and what the library's covers keep.
#pragma once

#include <string>
#include <string_view>

namespace quelp::core {

struct CoverImage {
  std::string bytes;       // the whole image file
  std::string media_type;  // "image/jpeg", ...
};

// Extension of a cached cover: png, gif, webp and svg by their media types,
// jpg for anything else.
std::string_view cover_extension_for_media_type(std::string_view media_type);

// Media type of a cover file by its extension (compared exactly): webp, png,
// gif and svg; image/jpeg for anything else.
std::string_view cover_media_type_for_extension(std::string_view extension);

}  // namespace quelp::core
