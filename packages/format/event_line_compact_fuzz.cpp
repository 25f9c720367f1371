// libFuzzer target for the direct reading of event lines: whatever line the
// direct reading takes, the tree reading takes too and reads as the same
// record with the same line text; and the line reader, which tries the direct
// reading first, gives for every line what the tree reading alone gives (the
// record, nothing, or the same message). Run with tools/fuzz
// event_line_compact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "format/event_line_compact.h"
#include "format/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::format;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text) || text.find('\n') != std::string_view::npos) return 0;
  auto tree = parse_event_line_tree(text);
  auto whole = parse_event_line(text);
  if (whole.has_value() != tree.has_value()) std::abort();
  if (!whole && whole.error() != tree.error()) std::abort();
  if (whole && whole->has_value() != tree->has_value()) std::abort();
  if (whole && *whole && (!(**whole == **tree) || event_kind((*whole)->event) != event_kind((*tree)->event)))
    std::abort();
  auto direct = read_compact_event_line(text);
  if (!direct) return 0;
  if (!tree || !*tree) std::abort();
  if (!(*direct == **tree) || event_kind(direct->event) != event_kind((*tree)->event)) std::abort();
  if (!direct->line || !(*tree)->line || !(*direct->line == *(*tree)->line)) std::abort();
  return 0;
}
