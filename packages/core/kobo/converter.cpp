#include "core/kobo/converter.h"

#include <tresslin.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "format/format_error.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

std::atomic<char* (*)(const char*, const char*)> g_convert{&tresslin_convert};

bool passable(const std::string& path) {
  return path.find('\0') == std::string::npos && format::is_valid_utf8(path);
}

// The converter's text, as UTF-8, its buffer released.
std::string take_text(char* text) {
  std::string out = format::to_utf8_lossy(text);
  std::free(text);
  return out;
}

}  // namespace

namespace testing {

std::expected<void, std::string> convert_epub_to_kepub_with(const KepubConverterCalls& calls,
                                                            const std::string& input, const std::string& output) {
  if (!passable(input) || !passable(output))
    return std::unexpected(format::lossy_path_text(input) + " can't be passed to tresslin.");
  char* error = calls.convert(input.c_str(), output.c_str());
  if (error == nullptr) return {};
  return std::unexpected("Tresslin couldn't convert " + format::lossy_path_text(input) + ": " + take_text(error));
}

std::string converter_version_with(const KepubConverterCalls& calls) {
  char* version = calls.version();
  if (version == nullptr) return {};
  return take_text(version);
}

void use_converter_calls(const KepubConverterCalls& calls) {
  g_convert.store(calls.convert != nullptr ? calls.convert : &tresslin_convert);
}

}  // namespace testing

std::expected<void, std::string> convert_epub_to_kepub(const std::string& input, const std::string& output) {
  return testing::convert_epub_to_kepub_with(KepubConverterCalls{g_convert.load(), nullptr}, input, output);
}

const std::string& converter_version() {
  static const std::string version = testing::converter_version_with(KepubConverterCalls{nullptr, &tresslin_version});
  return version;
}

}  // namespace quelp::core
