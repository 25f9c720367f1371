#include "cli/prompt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quelp::cli {
namespace {

TEST(Prompt, OnlyYAndYesAreYes) {
  for (std::string_view yes : {"y", "Y", " yes ", "YES", "\tYes\r"}) EXPECT_TRUE(answer_is_yes(yes)) << yes;
  for (std::string_view no : {"", "ye", "yep", "n", "no", "y es"}) EXPECT_FALSE(answer_is_yes(no)) << no;
}

TEST(Prompt, AsksOnlyWhenAllowedAndOnTerminals) {
  char answer[] = "  Yes \nnext line\n";
  std::FILE* in = ::fmemopen(answer, sizeof answer - 1, "r");
  char* written = nullptr;
  std::size_t size = 0;
  std::FILE* err = ::open_memstream(&written, &size);
  EXPECT_EQ(ask_yes_no_on(true, true, "Delete \u201cDune\u201d?", in, err), true);
  std::fflush(err);
  EXPECT_EQ(std::string(written, size), "Delete \u201cDune\u201d? [y/N] ");
  // At the end of input the answer is no.
  EXPECT_EQ(ask_yes_no_on(true, true, "Again?", in, err), false);
  EXPECT_EQ(ask_yes_no_on(true, true, "And again?", in, err), false);
  std::fclose(err);
  std::fclose(in);
  std::free(written);

  // Without leave or a terminal nothing is asked or read.
  std::FILE* never = ::fmemopen(answer, sizeof answer - 1, "r");
  EXPECT_EQ(ask_yes_no_on(false, true, "Q?", never, stderr), false);
  EXPECT_EQ(ask_yes_no_on(true, false, "Q?", never, stderr), false);
  EXPECT_EQ(std::ftell(never), 0);
  std::fclose(never);
}

}  // namespace
}  // namespace quelp::cli
