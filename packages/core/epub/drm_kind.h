// The kind of DRM an EPUB carries. No DRM is the absence of a kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelp::core {

enum class DrmKind : std::uint8_t { Adept, Lcp, Other };

// The stored word: "adept", "lcp", "other".
constexpr std::string_view drm_kind_word(DrmKind kind) {
  switch (kind) {
    case DrmKind::Adept: return "adept";
    case DrmKind::Lcp: return "lcp";
    case DrmKind::Other: break;
  }
  return "other";
}

// The name in messages: "Adept", "Lcp", "Other".
constexpr std::string_view drm_kind_name(DrmKind kind) {
  switch (kind) {
    case DrmKind::Adept: return "Adept";
    case DrmKind::Lcp: return "Lcp";
    case DrmKind::Other: break;
  }
  return "Other";
}

constexpr std::optional<DrmKind> drm_kind_from_word(std::string_view word) {
  if (word == "adept") return DrmKind::Adept;
  if (word == "lcp") return DrmKind::Lcp;
  if (word == "other") return DrmKind::Other;
  return std::nullopt;
}

}  // namespace quelp::core
