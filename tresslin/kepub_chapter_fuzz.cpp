// libFuzzer target for the conversion of one chapter of a KEPUB: the input
// is a content document's bytes, decoded and made XHTML, then given
// sentence spans. Spanning is idempotent: the spans of a spanned chapter
// are unwrapped and made again, the same. Run with tools/fuzz kepub_chapter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chapter.h"
#include "spans.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto xhtml = tresslin::chapter_as_xhtml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!xhtml) return 0;
  auto spanned = tresslin::add_kobo_spans(*xhtml, "en");
  if (!spanned) return 0;
  auto again = tresslin::add_kobo_spans(*spanned, "en");
  if (!again || *again != *spanned) std::abort();
  return 0;
}
