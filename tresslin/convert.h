// The conversion behind tresslin_convert, with the number of worker threads
// as a parameter, for the tests and the benchmark.
#pragma once

#include <expected>
#include <string>

namespace tresslin {

// Up to four threads, no more than the machine has.
unsigned default_workers();

// Converts the EPUB at `input_path` into a KEPUB at `output_path`, with the
// content documents spread over `workers` threads; the bytes written never
// depend on that number. Fails with a short text that doesn't name the input.
std::expected<void, std::string> convert_epub(const char* input_path, const char* output_path, unsigned workers);

}  // namespace tresslin
