#include "cli/prompt.h"

#include <cerrno>
#include <string>

#include "cli/output.h"
#include "format/format_error.h"
#include "format/unicode.h"

namespace quelp::cli {

bool answer_is_yes(std::string_view line) {
  std::string answer = format::to_lowercase(format::trim_white_space(line));
  return answer == "y" || answer == "yes";
}

std::expected<bool, CliError> ask_yes_no(bool may_ask, std::string_view question) {
  return ask_yes_no_on(may_ask, stdin_is_terminal() && stderr_is_terminal(), question, stdin, stderr);
}

std::expected<bool, CliError> ask_yes_no_on(bool may_ask, bool terminals, std::string_view question,
                                            std::FILE* in, std::FILE* err) {
  if (!may_ask || !terminals) return false;
  std::string prompt(question);
  prompt += " [y/N] ";
  errno = 0;
  if (std::fwrite(prompt.data(), 1, prompt.size(), err) != prompt.size() || std::fflush(err) != 0)
    return std::unexpected(cli_error_from_io(format::IoError::from_errno(errno != 0 ? errno : EIO)));
  std::string line;
  int c;
  errno = 0;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
  if (c == EOF && std::ferror(in))
    return std::unexpected(cli_error_from_io(format::IoError::from_errno(errno != 0 ? errno : EIO)));
  return answer_is_yes(line);
}

}  // namespace quelp::cli
