#include "cli/grammar/cli_error.h"

#include "format/format_error.h"

namespace quelp::cli {

CliError new_cli_error(std::string message) { return CliError{std::move(message), std::nullopt}; }

CliError cli_error_with_hint(CliError error, std::string hint) {
  error.hint = std::move(hint);
  return error;
}

CliError cli_error_from_io(const format::IoError& error) { return new_cli_error(format::display_io_error(error)); }

CliError cli_error_from_format_error(format::FormatError&& error) {
  CliError e{format::display_format_error(error), std::nullopt};
  error = format::FormatError::message({});
  return e;
}

}  // namespace quelp::cli
