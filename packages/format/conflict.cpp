#include "format/conflict.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "format/id.h"
#include "format/unicode.h"

namespace quelp::format {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The part of the stem before each marker that applies, in the order the
// forms are tried.
std::vector<std::string_view> candidate_stems(std::string_view stem) {
  std::vector<std::string_view> candidates;
  if (std::size_t at = stem.find(".sync-conflict-"); at != std::string_view::npos)
    candidates.push_back(stem.substr(0, at));
  if (std::size_t at = stem.find("_conflict-"); at != std::string_view::npos)
    candidates.push_back(stem.substr(0, at));
  if (stem.ends_with(')')) {
    if (std::size_t at = stem.rfind(" ("); at != std::string_view::npos) {
      std::string_view inside = stem.substr(at + 2, stem.size() - 1 - (at + 2));
      if (!inside.empty() && (all_digits(inside) || inside.find("conflicted copy") != std::string_view::npos))
        candidates.push_back(stem.substr(0, at));
    }
  }
  if (std::size_t at = stem.rfind(' '); at != std::string_view::npos && all_digits(stem.substr(at + 1)))
    candidates.push_back(stem.substr(0, at));
  return candidates;
}

}  // namespace

const std::string* original_name_of_conflict_copy(std::string_view file_name,
                                                  std::span<const std::string> names) {
  const std::string name = to_nfc(file_name);
  std::vector<std::string> normalized;
  normalized.reserve(names.size());
  for (const std::string& entry : names) normalized.push_back(to_nfc(entry));
  if (std::ranges::find(normalized, name) != normalized.end()) return nullptr;

  const std::size_t dot = std::string_view(name).rfind('.');
  std::string_view stem = dot == std::string_view::npos ? std::string_view(name) : std::string_view(name).substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : std::string_view(name).substr(dot + 1);

  for (std::string_view candidate : candidate_stems(stem)) {
    std::string rebuilt(candidate);
    if (!extension.empty()) {
      rebuilt.push_back('.');
      rebuilt.append(extension);
    }
    for (std::size_t i = 0; i < normalized.size(); ++i)
      if (normalized[i] == rebuilt) return &names[i];
  }
  return nullptr;
}

bool is_copy_set_aside_by_a_service(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (name.find("_conflict-") != std::string_view::npos || name.find("conflicted copy") != std::string_view::npos)
    return true;
  constexpr std::string_view marker = ".sync-conflict-";
  const std::size_t at = name.find(marker);
  if (at == std::string_view::npos) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < at + marker.size()) return true;
  const std::string_view rest = name.substr(at + marker.size(), dot - at - marker.size());
  // "{YYYYMMDD}-{HHMMSS}-" first, then the device (after a number, when
  // the name was taken: a number and a hyphen are a device ID's form too).
  const bool carried = rest.size() > 16 && rest[8] == '-' && rest[15] == '-' && all_digits(rest.substr(0, 8)) &&
                       all_digits(rest.substr(9, 6)) && is_valid_device_id(rest.substr(16));
  return !carried;
}

}  // namespace quelp::format
