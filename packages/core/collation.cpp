#include "core/collation.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "format/unicode.h"
#include "format/utf8.h"

namespace quelp::core {

std::string collation_locale(std::optional<std::string_view> lc_all,
                             std::optional<std::string_view> lc_collate,
                             std::optional<std::string_view> lang) {
  for (const std::optional<std::string_view>& value : {lc_all, lc_collate, lang}) {
    if (!value || value->empty() || !format::is_valid_utf8(*value)) continue;
    std::string_view locale = value->substr(0, value->find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
    return std::string(locale);
  }
  return "en";
}

std::string collation_locale_from_environment() {
  auto get = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return collation_locale(get("LC_ALL"), get("LC_COLLATE"), get("LANG"));
}

std::shared_ptr<const format::Collator> collator_for_locale(std::string_view locale) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const format::Collator>, std::less<>> cache;
  // The lock is held while a new collator is built, so concurrent first
  // requests for one locale build it once.
  std::lock_guard guard(lock);
  if (auto found = cache.find(locale); found != cache.end()) return found->second;
  std::shared_ptr<const format::Collator> collator = format::make_collator(locale);
  cache.emplace(std::string(locale), collator);
  return collator;
}

}  // namespace quelp::core
