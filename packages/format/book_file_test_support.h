// Reading the Book.md and Edition.md fixtures of the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace quelp::format {

// The bytes of tests/fixtures/book_files/{name}.
inline std::string book_file_fixture(std::string_view name) {
  std::ifstream in(std::string(QUELP_FIXTURES) + "/book_files/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace quelp::format
