// The one way a command asks the user a question: "{question} [y/N] " on
// standard error, answered on standard input, and only when both are
// terminals and questions are allowed (no --no-input).
#pragma once

#include <cstdio>
#include <expected>
#include <string_view>

#include "cli/grammar/cli_error.h"

namespace quelp::cli {

// Yes exactly for "y" or "yes" in any case, with white space around it.
bool answer_is_yes(std::string_view line);

// Asks on the process's standard streams. No, without asking, when `may_ask`
// is false or standard input or standard error is not a terminal.
std::expected<bool, CliError> ask_yes_no(bool may_ask, std::string_view question);

// The same over given streams, with whether both are terminals.
std::expected<bool, CliError> ask_yes_no_on(bool may_ask, bool terminals, std::string_view question,
                                            std::FILE* in, std::FILE* err);

}  // namespace quelp::cli
