// The collation locale of this process and one shared collator per locale
// text, built on first use and kept until the process ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelp::format {
class Collator;
}

namespace quelp::core {

// The locale text for collation from the values of LC_ALL, LC_COLLATE and
// LANG (none when unset): the first that is non-empty valid UTF-8, cut at its
// first "." or "@"; "en" when that leaves "C", "POSIX" or nothing, or when
// none qualifies.
std::string collation_locale(std::optional<std::string_view> lc_all,
                             std::optional<std::string_view> lc_collate,
                             std::optional<std::string_view> lang);
// The same from this process's environment.
std::string collation_locale_from_environment();

// The collator for a locale text, shared by every caller that gives the same
// text (compared as bytes). Safe to call from several threads; a collator is
// built once per text. Never fails: texts that name no locale get the root
// collation.
std::shared_ptr<const format::Collator> collator_for_locale(std::string_view locale);

}  // namespace quelp::core
