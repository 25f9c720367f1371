// Updating the program from its update server: the daily check after a
// command at a terminal, and the `update` command, which reports a newer
// version or downloads this platform's release, checks its SHA-256, unpacks
// the program from it and puts it in place of the running one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/grammar/parser.h"
#include "cli/http.h"
#include "cli/output.h"

namespace quelp::cli {

// The build's platform name, as release archives are named.
std::string_view release_target();

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::optional<std::string> label;
};

// Three dot-separated numbers after any leading "v"s, with an optional
// label after the first hyphen (letters, digits, dots and hyphens only).
std::optional<Version> parse_version(std::string_view text);
// Whether `latest` is newer than `current`; none when either isn't a version.
std::optional<bool> is_newer_version(std::string_view latest, std::string_view current);

// The update server's address: QUELP_UPDATE_URL when it is set and not
// empty, else the built-in one, without trailing slashes. An address that is
// neither https nor http to this machine is refused.
std::expected<std::string, CliError> update_base_url(const EnvLookup& env);

// The client of update traffic: https only, plus http to this machine when
// the base is such a test address.
HttpClientOptions update_client_options(std::string_view base, std::optional<std::uint32_t> overall_limit_ms,
                                        const EnvLookup& env);

// GET of an update file: its body, at most `limit` bytes, or the error the
// user sees ("Couldn't reach …", "… answered 404 for …").
std::expected<std::string, CliError> get_update_file(HttpClient& client, const std::string& url, std::size_t limit);
std::expected<std::string, CliError> fetch_latest_version(HttpClient& client, std::string_view base);

// The caps on what a release unpacks to: all of it, and the program in it.
struct UnpackCaps {
  std::uint64_t total = 1ull << 30;
  std::uint64_t program = 1ull << 30;
};

// The program in a release archive (XZ-compressed TAR): the first entry that
// is a regular file with content whose last path component is `quelp`;
// links, folders and hard-link entries don't count.
std::expected<std::string, CliError> program_from_release(std::string_view archive, const UnpackCaps& caps);

// Whether the text of a release's checksum file names the archive's SHA-256:
// its first word is 64 hexadecimal digits (either case) equal to it.
bool release_matches_checksum(std::string_view archive, std::string_view checksum_file);

// The release and its checksum downloaded, the checksum checked, the program
// unpacked.
std::expected<std::string, CliError> download_release(HttpClient& client, std::string_view base,
                                                      std::string_view version, const UnpackCaps& caps);

// Puts `program` in place of the file at `path`, keeping its permission bits,
// through a temporary file beside it and a rename.
std::expected<void, CliError> replace_executable(const std::string& path, std::string_view program);

// The running program's path, absolute with links resolved.
std::expected<std::string, CliError> locate_executable();
// A path with a component `Cellar` directly followed by one named `quelp`.
bool is_homebrew_install(std::string_view path);

// "quelp {latest} is out; you have {current}. {advice}"
std::string update_notice(std::string_view latest, std::string_view current, bool homebrew);

// The time of the last check in `update.json` at `path`, milliseconds since
// the Unix epoch; none when the file can't be read or isn't valid.
std::optional<std::uint64_t> read_last_check(const std::string& path);
// Whether a check was made less than a day before `now` (and not after it).
bool last_check_is_fresh(const std::string& path, std::uint64_t now);

// The check after a command: at most once a day, silent on any failure.
void check_for_update(CommandKind kind, OutputMode mode);

// `update` and `update --check`.
std::expected<int, CliError> run_update_command(const UpdateArgs& args, OutputMode mode);

}  // namespace quelp::cli
