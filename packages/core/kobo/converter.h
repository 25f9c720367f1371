// The KEPUB converter as the system calls it: paths handed over as C
// strings, the converter's answers turned back into the system's texts, and
// its version read once per process.
#pragma once

#include <expected>
#include <string>

namespace quelp::core {

// The converter's two functions, replaceable by tests.
struct KepubConverterCalls {
  char* (*convert)(const char* input, const char* output) = nullptr;
  char* (*version)() = nullptr;
};

// Converts the EPUB at `input` into a KEPUB at `output`. Fails with
// "{input} can't be passed to tresslin." when either path isn't UTF-8 or
// holds a NUL byte (nothing is called), and with "Tresslin couldn't convert
// {input}: {text}" with the converter's error text, invalid UTF-8 shown as
// U+FFFD. Paths are shown with U+FFFD for their invalid bytes.
std::expected<void, std::string> convert_epub_to_kepub(const std::string& input, const std::string& output);

// The converter's version text, asked once per process; empty when it gives
// none. Safe to call from several threads at once.
const std::string& converter_version();

namespace testing {
// The same operations over other calls, without the once-only version.
std::expected<void, std::string> convert_epub_to_kepub_with(const KepubConverterCalls& calls,
                                                            const std::string& input, const std::string& output);
std::string converter_version_with(const KepubConverterCalls& calls);
// Makes `convert_epub_to_kepub` use these calls from now on; the default
// calls again with no argument.
void use_converter_calls(const KepubConverterCalls& calls = {});
}  // namespace testing

}  // namespace quelp::core
