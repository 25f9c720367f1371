#include "cli/grammar/cli_error.h"

#include "format/format_error.h"

namespace quelp::cli {

CliError cli_error_from_format_error(format::FormatError&& error) {
  CliError e{format::display_format_error(error), std::nullopt};
  error = format::FormatError::message({});
  return e;
}

}  // namespace quelp::cli
