// CliError: the error every command returns, a message and an optional hint,
// both whole sentences.
#pragma once

#include <optional>
#include <string>

namespace quelp::format {
struct FormatError;
struct IoError;
}

namespace quelp::cli {

struct CliError {
  std::string message;
  std::optional<std::string> hint;
  friend bool operator==(const CliError&, const CliError&) = default;
};

// A message alone, no hint.
CliError new_cli_error(std::string message);
// The error with its hint set to `hint`, replacing any it had.
CliError cli_error_with_hint(CliError error, std::string hint);
// An I/O failure as its own text ("{system text} (os error {n})"), no hint.
CliError cli_error_from_io(const format::IoError& error);
// A library error passed on unchanged: its own text, no hint.
CliError cli_error_from_format_error(format::FormatError&& error);

}  // namespace quelp::cli
