// libFuzzer target for Inventaire's answers, as the look-up reads them: the
// input holds the answers of its roads, separated by lines "----": entities
// by URI (every such request gets this one answer, so it may hold the
// entities of all of them), the editions of a work, a search. Run with
// tools/fuzz inventaire_answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fetch/fuzz_answers.h"
#include "core/fetch/inventaire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  static const InventaireProvider provider("http://inventaire.test");
  fuzz::look_up_from_answers(provider, fuzz::input_text(data, size), [](std::string_view url) -> std::size_t {
    if (url.find("/api/entities/by-uris") != std::string_view::npos) return 0;
    if (url.find("/api/entities/reverse-claims") != std::string_view::npos) return 1;
    return 2;
  });
  return 0;
}
