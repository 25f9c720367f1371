// libFuzzer target for the XML tokenizer: both modes, every attribute list
// and every value's unescaping. Run with tools/fuzz xml.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "format/xml.h"

namespace {

void read_all(std::string_view text, bool strict) {
  quelp::format::XmlReader reader(text, {.check_end_tags = strict});
  std::size_t expected_offset = 0;
  while (true) {
    auto event = reader.next();
    if (!event) return;
    // Events tile the input: each starts where the one before it ended.
    if (event->offset != expected_offset || text.substr(event->offset, event->raw.size()) != event->raw)
      __builtin_trap();
    expected_offset += event->raw.size();
    if (event->kind == quelp::format::XmlEventKind::Eof) {
      if (expected_offset != text.size()) __builtin_trap();
      return;
    }
    if (event->kind == quelp::format::XmlEventKind::Reference) (void)quelp::format::xml_reference_text(event->name);
    if (!event->is_tag()) continue;
    quelp::format::XmlAttributes walk(*event);
    while (auto attribute = walk.next()) {
      if (*attribute) (void)quelp::format::xml_unescape((*attribute)->raw_value, (*attribute)->value_offset());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_all(text, true);
  read_all(text, false);
  (void)quelp::format::xml_unescape(text);
  return 0;
}
