// The comparison form of titles, names and genres in metadata look-ups:
// accents, letter case, punctuation and spacing made alike.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelp::core {

// Canonical decomposition, combining marks dropped, full lower case, every
// character that is neither alphabetic nor numeric made a space, and the
// words joined by single spaces. "Élan—Vital!" folds to "elan vital".
std::string fold(std::string_view text);

// Whether two titles name the same book: each cut before its first em dash
// or colon, folded, equal and not empty.
bool same_main_title(std::string_view a, std::string_view b);

// The first listed text equal to `text` after folding, as listed.
std::optional<std::string> find_equal_folded_text(std::span<const std::string> texts, std::string_view text);

}  // namespace quelp::core
