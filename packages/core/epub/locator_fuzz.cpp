// libFuzzer target for locators as events carry them and for finding them
// in a chapter's text: the input's first line is read as a locator (and as
// its parts), the rest as a chapter text and, for a locator with a CFI path,
// as the XHTML document the path is walked through. A locator that reads
// writes back as the same locator; the range found lies in the text, and a
// range found exactly from a highlight holds that highlight. Run with
// tools/fuzz locator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/epub/cfi.h"
#include "core/epub/locator.h"
#include "core/epub/text.h"
#include "core/fuzz_input.h"
#include "format/edition_file.h"
#include "format/json.h"
#include "format/locator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp;
  const auto [line, text] = core::fuzz::first_line_and_rest(core::fuzz::input_text(data, size));

  auto value = format::parse_json(line);
  if (!value) return 0;
  (void)format::text_from_json(*value);
  (void)format::locations_from_json(*value);
  (void)format::progress_point_from_json(*value);
  auto locator = format::locator_from_json(*value);
  if (!locator) return 0;
  auto again = format::locator_from_json(format::locator_to_json(*locator));
  if (!again || !(*again == *locator)) std::abort();

  if (locator->locations.partial_cfi) {
    if (auto path = core::parse_cfi_content_path(*locator->locations.partial_cfi))
      (void)core::walk_xhtml_cfi_path(text, *path);
  }
  const std::u32string chars = core::text_chars(text);
  const core::LocatorMatch match = core::find_locator_in_text(std::u32string_view(chars), *locator);
  if (match.range.start > match.range.end || match.range.end > chars.size()) std::abort();
  if (match.exact && locator->text.highlight) {
    const std::u32string highlight = core::text_chars(format::clean_and_trim_text(*locator->text.highlight));
    if (!highlight.empty() &&
        std::u32string_view(chars).substr(match.range.start, match.range.end - match.range.start) != highlight)
      std::abort();
  }
  (void)core::locator_text_around(std::u32string_view(chars), match.range.start, match.range.end);
  return 0;
}
