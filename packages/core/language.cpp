#include "core/language.h"

#include <algorithm>
#include <array>
#include <utility>

#include "format/unicode.h"

namespace quelp::core {

namespace {

// Three-letter codes (bibliographic and terminological) to two-letter ones,
// sorted by the three-letter code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 62> kThreeToTwo = {{
    {"alb", "sq"}, {"ara", "ar"}, {"arm", "hy"}, {"baq", "eu"}, {"bul", "bg"}, {"cat", "ca"}, {"ces", "cs"},
    {"chi", "zh"}, {"cym", "cy"}, {"cze", "cs"}, {"dan", "da"}, {"deu", "de"}, {"dut", "nl"}, {"ell", "el"},
    {"eng", "en"}, {"est", "et"}, {"eus", "eu"}, {"fas", "fa"}, {"fin", "fi"}, {"fra", "fr"},
    {"fre", "fr"}, {"fry", "fy"}, {"geo", "ka"}, {"ger", "de"}, {"gla", "gd"}, {"gle", "ga"}, {"glg", "gl"},
    {"gre", "el"}, {"heb", "he"}, {"hin", "hi"}, {"hrv", "hr"}, {"hun", "hu"}, {"hye", "hy"}, {"ice", "is"},
    {"isl", "is"}, {"ita", "it"}, {"jpn", "ja"}, {"kat", "ka"}, {"kor", "ko"}, {"lat", "la"}, {"lav", "lv"},
    {"lit", "lt"}, {"nld", "nl"}, {"nno", "nn"}, {"nob", "nb"}, {"nor", "no"}, {"per", "fa"}, {"pol", "pl"},
    {"por", "pt"}, {"ron", "ro"}, {"rum", "ro"}, {"rus", "ru"}, {"slk", "sk"}, {"slo", "sk"}, {"slv", "sl"},
    {"spa", "es"}, {"sqi", "sq"}, {"srp", "sr"}, {"swe", "sv"}, {"tur", "tr"}, {"ukr", "uk"}, {"zho", "zh"},
}};
static_assert(std::ranges::is_sorted(kThreeToTwo, {}, [](const auto& row) { return row.first; }));

}  // namespace

std::optional<std::string> iso639_1_code(std::string_view text) {
  std::string_view trimmed = format::trim_white_space(text);
  trimmed = trimmed.substr(0, trimmed.find_first_of("-_"));
  std::string code = format::to_lowercase(trimmed);
  if (code.empty()) return std::nullopt;
  auto found = std::ranges::lower_bound(kThreeToTwo, std::string_view(code), {},
                                        [](const auto& row) { return row.first; });
  if (found != kThreeToTwo.end() && found->first == code) return std::string(found->second);
  return code;
}

}  // namespace quelp::core
