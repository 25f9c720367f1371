// libFuzzer target for descriptions: the input read as a description (plain
// text or HTML) and as the Markdown a catalogue gives, turned into the small
// HTML a look-up proposes. That HTML holds only the markup it is made of
// (paragraphs, line breaks, emphasis, strong emphasis and links), so no
// markup of the input passes through. Run with tools/fuzz description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/description.h"
#include "core/fetch/markdown.h"
#include "format/json.h"

namespace {

// Whether every tag of `html` is one the Markdown reading writes.
bool only_own_markup(std::string_view html) {
  static constexpr std::string_view tags[] = {"<p>", "</p>", "<br>", "<em>", "</em>", "<strong>", "</strong>",
                                              "</a>", "<a href=\""};
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    bool known = false;
    for (std::string_view tag : tags) known = known || html.substr(at).starts_with(tag);
    if (!known) return false;
    if (html.substr(at).starts_with("<a href=\"")) {
      const std::size_t end = html.find("\">", at + 9);
      if (end == std::string_view::npos) return false;
      if (html.substr(at + 9, end - at - 9).find_first_of("<>\"") != std::string_view::npos) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)core::description_paragraph_texts(core::description_to_text(text));

  const auto paragraphs = core::markdown_paragraphs(text);
  for (const auto& paragraph : paragraphs)
    if (paragraph.empty()) std::abort();
  const format::JsonValue member(text);
  const std::optional<std::string> html = core::description_html(&member);
  if (!html) return 0;
  if (!only_own_markup(*html)) std::abort();
  (void)core::description_to_text(*html);
  return 0;
}
