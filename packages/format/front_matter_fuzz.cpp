// libFuzzer target for the front-matter reader and the Book.md and
// Edition.md readers and writers built on it. Any input reads without a
// crash; when a Book.md reads cleanly, its values render to a text that
// reads back as the same values (for texts without a carriage return: the
// reader takes CR LF as LF, so a value holding CR LF cannot be written back
// and such renders are refused); rewriting either file over the input never
// fails. Run with tools/fuzz front_matter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "format/book_file.h"
#include "format/edition_file.h"
#include "format/front_matter.h"
#include "format/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace quelp::format;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  (void)read_yaml_documents(input);
  if (!is_valid_utf8(input)) return 0;

  BookFileRead read = read_book_file(input);
  if (read.problems.empty() && input.find('\r') == std::string_view::npos) {
    auto text = write_book_file(read.values, std::nullopt);
    if (text && book_file_render_refusal(*text, read.values)) std::abort();
  }
  (void)write_book_file(read.values, input);

  AnnotationSection section = parse_annotation_section(input);
  (void)write_edition_file(section.annotations, input);
  return 0;
}
