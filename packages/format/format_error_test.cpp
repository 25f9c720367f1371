#include "format/format_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "format/json.h"

namespace quelp::format {
namespace {

TEST(FormatError, Messages) {
  const std::pair<FormatError, std::string> cases[] = {
      {FormatError::invalid_input("device ID", "My Mac"), "invalid device ID: \"My Mac\""},
      {FormatError::invalid_input("device ID", "a\"b\\c"), "invalid device ID: \"a\\\"b\\\\c\""},
      {FormatError::invalid_input("date", "2019-13\n"), "invalid date: \"2019-13\\n\""},
      {FormatError::invalid_input("rating", "4.5"), "invalid rating: \"4.5\""},
      {FormatError::invalid("library", "from a newer version"),
       "invalid library: from a newer version"},
      {FormatError::invalid("session", ""), "invalid session: "},
      {FormatError::newer_format(2),
       "the library is format version 2, newer than this app's; update to change it"},
      {FormatError::book_folders_without_app_folder({"Ann/One", "Bob \"B\""}),
       "book folders without their app folder: [\"Ann/One\", \"Bob \\\"B\\\"\"]"},
      {FormatError::book_folders_without_app_folder({}),
       "book folders without their app folder: []"},
      {FormatError::message("Couldn't reach the Kobo"), "Couldn't reach the Kobo"},
      {FormatError::json(JsonError{"trailing characters", 1, 102}),
       "invalid JSON: trailing characters at line 1 column 102"},
      {FormatError::json(json_missing_field("type")), "invalid JSON: missing field `type`"},
      {FormatError::io("/lib/.quelp", IoError::other("stream closed")),
       "I/O error at /lib/.quelp: stream closed"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(display_format_error(error), message);
    std::string sink = "prefix: ";
    display_format_error(sink, error);
    EXPECT_EQ(sink, "prefix: " + message);
  }
}

TEST(FormatError, IoShowsTheSystemTextAndALossyPath) {
  const FormatError e = FormatError::io_errno("/lib/a\xFF\xC3/log.jsonl", EACCES);
  EXPECT_EQ(e.kind(), FormatErrorKind::Io);
  EXPECT_EQ(display_format_error(e), std::string("I/O error at /lib/a\xEF\xBF\xBD\xEF\xBF\xBD/log.jsonl: ") +
                                         std::strerror(EACCES) + " (os error 13)");
  EXPECT_EQ(display_io_error(IoError::from_errno(ENOENT)),
            std::string(std::strerror(ENOENT)) + " (os error 2)");
}

TEST(FormatError, QuotedFormEscapesControlsAndBadBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"tab\there\r\n", "\"tab\\there\\r\\n\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},
      {"a\xFF" "b", "\"a\\xffb\""},
  };
  for (const auto& [text, q] : cases) EXPECT_EQ(quoted_form(text), q);
}

TEST(FormatError, BecomesADecodingErrorWithoutPosition) {
  const JsonError e = to_json_error(FormatError::invalid_input("BookId", "abc"));
  EXPECT_EQ(e.description, "invalid BookId: \"abc\"");
  EXPECT_FALSE(e.has_position());
  EXPECT_EQ(display_json_error(e), "invalid BookId: \"abc\"");
}

}  // namespace
}  // namespace quelp::format
