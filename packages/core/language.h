// Language codes as metadata writes them, brought to one form so that codes
// from different sources compare equal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelp::core {

// The two-letter ISO 639-1 code of a language text where it is known: the
// text is trimmed, cut before its first "-" or "_" (a region or script part
// goes) and lowercased; a three-letter ISO 639-2 code of the 62 known ones
// ("eng", "fre", "deu") gives its two-letter code, anything else is given
// back as cleaned ("EN-us" gives "en", "english" stays "english"). None
// when nothing is left.
std::optional<std::string> iso639_1_code(std::string_view text);

}  // namespace quelp::core
