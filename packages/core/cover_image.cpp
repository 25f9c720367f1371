#include "core/cover_image.h"

namespace quelp::core {

std::string_view cover_extension_for_media_type(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  if (media_type == "image/svg+xml") return "svg";
  return "jpg";
}

std::string_view cover_media_type_for_extension(std::string_view extension) {
  if (extension == "webp") return "image/webp";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "svg") return "image/svg+xml";
  return "image/jpeg";
}

}  // namespace quelp::core
