// CliError: the error every command returns, a message and an optional hint,
// both whole sentences.
#pragma once

#include <optional>
#include <string>

namespace quelp::format {
struct FormatError;
}

namespace quelp::cli {

struct CliError {
  std::string message;
  std::optional<std::string> hint;
  friend bool operator==(const CliError&, const CliError&) = default;
};

// A library error passed on unchanged: its own text, no hint.
CliError cli_error_from_format_error(format::FormatError&& error);

}  // namespace quelp::cli
