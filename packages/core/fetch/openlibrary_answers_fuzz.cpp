// libFuzzer target for Open Library's answers, as the look-up reads them: the
// input holds the answers of its roads, separated by lines "----": an
// edition (by key or ISBN), a work, a work's editions, an author, a search.
// Run with tools/fuzz openlibrary_answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fetch/fuzz_answers.h"
#include "core/fetch/openlibrary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelp::core;
  static const OpenLibraryProvider provider({"http://openlibrary.test", "http://covers.openlibrary.test"});
  fuzz::look_up_from_answers(provider, fuzz::input_text(data, size), [](std::string_view url) -> std::size_t {
    if (url.find("/books/") != std::string_view::npos || url.find("/isbn/") != std::string_view::npos) return 0;
    if (url.find("/editions.json") != std::string_view::npos) return 2;
    if (url.find("/works/") != std::string_view::npos) return 1;
    if (url.find("/authors/") != std::string_view::npos) return 3;
    return 4;
  });
  return 0;
}
