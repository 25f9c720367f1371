// libFuzzer target for the event log line reader: any valid UTF-8 input
// either fails with an error text or reads into a record whose written line
// reads back as the same record and is written again byte for byte. Run
// with tools/fuzz event_line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "format/event_line.h"
#include "format/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::format;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text) || text.find('\n') != std::string_view::npos) return 0;
  auto line = parse_event_line(text);
  if (!line || !*line) return 0;
  auto written = write_event_line(**line);
  // A line read from a log always has a written form.
  if (!written) std::abort();
  auto again = parse_event_line(*written);
  if (!again || !*again || !(**again == **line)) std::abort();
  auto rewritten = write_event_line(**again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
