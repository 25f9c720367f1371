// The KEPUBs written for the test books, checked with epubcheck: a KEPUB may
// not give a message that its EPUB doesn't.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "core/kobo/converter.h"
#include "core/platform/test_support.h"

namespace quelp::core {
namespace {

namespace fs = std::filesystem;

bool have_epubcheck() {
  return ::access("/usr/bin/epubcheck", R_OK) == 0 && std::system("java -version >/dev/null 2>&1") == 0;
}

// epubcheck's errors and warnings, without the file's path and the places.
std::set<std::string> epubcheck_messages(const fs::path& book) {
  const std::string command = "java -jar /usr/bin/epubcheck '" + book.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::set<std::string> out;
  if (pipe == nullptr) return out;
  static const std::regex message(R"(^(ERROR|WARNING|FATAL)\(([A-Z]+-[0-9]+)\): [^:]*?\.epub/?([^:(]*)(?:\([-0-9,]+\))?: (.*)$)");
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::smatch m;
    if (std::regex_match(text, m, message)) out.insert(m[1].str() + " " + m[2].str() + " " + m[3].str() + ": " + m[4].str());
  }
  ::pclose(pipe);
  return out;
}

TEST(KepubEpubcheck, FindsNothingInAKepubThatItDoesntInItsEpub) {
  if (!have_epubcheck()) GTEST_SKIP() << "epubcheck or Java is not installed (tools/setup --tests)";
  // Removed however the test ends.
  const testing::TempDir temp;
  const fs::path dir = temp.path();
  const fs::path fixtures(QUELP_FIXTURES);
  for (const fs::path& book : {fixtures / "kepub/tide.epub", fixtures / "kepub/tide-legacy.epub",
                               fixtures / "kepub/tide-kepub.kepub.epub"}) {
    SCOPED_TRACE(book.filename().string());
    const fs::path out = dir / ("out-" + book.filename().string());
    auto converted = convert_epub_to_kepub(book.string(), out.string());
    ASSERT_TRUE(converted) << converted.error();
    const std::set<std::string> before = epubcheck_messages(book);
    for (const std::string& message : epubcheck_messages(out)) EXPECT_TRUE(before.contains(message)) << message;
  }
}

}  // namespace
}  // namespace quelp::core
