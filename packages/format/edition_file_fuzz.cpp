// libFuzzer target for Edition.md: any input reads into callouts and
// problems. Rewritten with the annotations it holds (as the write-back
// rewrites it), a file without a carriage return either is refused by the
// write-back's own check or keeps the user's text: the same front matter
// (less blank lines at its ends) and the same text outside the callouts.
// Run with tools/fuzz edition_file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "format/book_file.h"
#include "format/edition_file.h"
#include "format/utf8.h"

namespace {

using namespace quelp::format;

std::vector<std::string> trimmed_lines(std::vector<std::string> lines) {
  while (!lines.empty() && is_blank_line(lines.back())) lines.pop_back();
  std::size_t first = 0;
  while (first < lines.size() && is_blank_line(lines[first])) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const AnnotationSection section = parse_annotation_section(input);
  const auto split = split_front_matter(input);
  if (split) (void)read_edition_body(split->body);
  if (!split || !is_valid_utf8(input) || input.find('\r') != std::string_view::npos) return 0;

  const std::optional<std::string> written = write_edition_file(section.annotations, input);
  if (!written || edition_file_render_refusal(*written, section.annotations)) return 0;
  const auto again = split_front_matter(*written);
  if (!again) std::abort();
  if (trimmed_lines(again->lines) != trimmed_lines(split->lines)) std::abort();
  if (read_edition_body(again->body).other_text != read_edition_body(split->body).other_text) std::abort();
  return 0;
}
