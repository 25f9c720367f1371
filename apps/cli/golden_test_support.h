// Golden files of exact texts (help pages, JSON output records) under
// tests/fixtures/.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quelp::cli::testing {

// Compares the text with tests/fixtures/{name}; QUELP_UPDATE_GOLDEN=1
// rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(QUELP_FIXTURES) + "/" + name;
  if (std::getenv("QUELP_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << path;
}

// A JSON record as printed, with its line feed, against
// tests/fixtures/records/{name}.
inline void expect_golden_record(const std::string& name, const std::string& record) {
  expect_golden("records/" + name, record + "\n");
}

}  // namespace quelp::cli::testing
