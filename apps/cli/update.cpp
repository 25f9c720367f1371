#include "cli/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "cli/dirs.h"
#include "cli/grammar/command_table.h"
#include "cli/run.h"
#include "cli/version.h"
#include "core/library/disk/fs.h"
#include "core/library/model/scan.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "core/platform/shared_library.h"
#include "format/json.h"
#include "format/result.h"
#include "format/unicode.h"
#include "format/utf8.h"

#ifndef QUELP_RELEASE_TARGET
#define QUELP_RELEASE_TARGET "linux-x86_64"
#endif

namespace quelp::cli {

namespace {

constexpr std::string_view kBuiltInUpdateBase = "https://" QUELP_UPDATE_SERVER_HOST;
constexpr std::size_t kVersionLimit = 1024;
constexpr std::size_t kChecksumLimit = 1024;
constexpr std::size_t kReleaseLimit = 512u * 1024 * 1024;
constexpr std::uint64_t kDayMs = 86'400'000;

std::string without_scheme(std::string_view url) {
  const std::string shown = url_without_user_info(url);
  const std::size_t at = shown.find("://");
  return at == std::string::npos ? shown : shown.substr(at + 3);
}

// The text in double quotes, with quotes, backslashes and control
// characters inside it written as escapes.
std::string quoted(std::string_view text) {
  std::string out;
  format::JsonWriter(out).string(text);
  return out;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1024 * 1024, gib = mib * 1024;
  if (bytes >= gib && bytes % gib == 0) return std::to_string(bytes / gib) + " GiB";
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string errno_text(int err) { return format::display_io_error(format::IoError::from_errno(err)); }

std::optional<std::uint64_t> version_number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string_view release_target() { return QUELP_RELEASE_TARGET; }

// ---------------------------------------------------------------- versions

std::optional<Version> parse_version(std::string_view text) {
  text = format::trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version version;
  if (std::size_t hyphen = text.find('-'); hyphen != std::string_view::npos) {
    std::string_view label = text.substr(hyphen + 1);
    for (char c : label) {
      const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                           c == '-';
      if (!allowed) return std::nullopt;
    }
    version.label = std::string(label);
    text = text.substr(0, hyphen);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::optional<std::uint64_t> n = version_number(last ? text : text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (!last) text = text.substr(dot + 1);
  }
  return version;
}

std::optional<bool> is_newer_version(std::string_view latest, std::string_view current) {
  std::optional<Version> l = parse_version(latest), c = parse_version(current);
  if (!l || !c) return std::nullopt;
  if (l->major != c->major) return l->major > c->major;
  if (l->minor != c->minor) return l->minor > c->minor;
  if (l->patch != c->patch) return l->patch > c->patch;
  if (!l->label) return c->label.has_value();
  if (!c->label) return false;
  return *l->label > *c->label;
}

// ---------------------------------------------------------------- the server

std::expected<std::string, CliError> update_base_url(const EnvLookup& env) {
  std::string base(kBuiltInUpdateBase);
  std::optional<std::string> given = env("QUELP_UPDATE_URL");
  if (given && !given->empty() && format::is_valid_utf8(*given)) {
    std::optional<UrlParts> parts = parse_url(*given);
    const bool allowed = parts && !parts->host.empty() &&
                         (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host)));
    if (!allowed)
      return std::unexpected(cli_error_with_hint(
          new_cli_error("QUELP_UPDATE_URL isn't an https address: " +
                        escape_controls(url_without_user_info(*given), false)),
          "Give an https address, or an http one on this machine (127.0.0.1, ::1 or localhost), or unset it."));
    base = *given;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

HttpClientOptions update_client_options(std::string_view base, std::optional<std::uint32_t> overall_limit_ms,
                                        const EnvLookup& env) {
  HttpClientOptions options;
  std::optional<UrlParts> parts = parse_url(base);
  options.policy.loopback_http = parts && parts->scheme == "http" && is_loopback_host(parts->host);
  options.proxy = proxy_from_environment(env);
  options.overall_limit_ms = overall_limit_ms;
  return options;
}

namespace {

CliError network_error(std::string_view url, std::string_view cause) {
  return cli_error_with_hint(new_cli_error("Couldn't reach " + without_scheme(url) + ": " + std::string(cause)),
                             "Check that you're online, and try again.");
}

}  // namespace

std::expected<std::string, CliError> get_update_file(HttpClient& client, const std::string& url, std::size_t limit) {
  std::string body;
  std::uint16_t refused_status = 0;
  BodySink sink{
      .on_status = [&](std::uint16_t status, std::optional<std::uint64_t> declared) -> std::expected<bool, std::string> {
        if (status != 200) {
          refused_status = status;
          return false;
        }
        if (declared && *declared > limit) return std::unexpected("the answer is larger than " + size_text(limit));
        if (declared) body.reserve(static_cast<std::size_t>(*declared));
        return true;
      },
      .on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        if (piece.size() > limit - body.size()) return "the answer is larger than " + size_text(limit);
        body.append(piece);
        return std::nullopt;
      }};
  auto status = client.send(core::HttpRequest{.url = url}, sink);
  if (!status) return std::unexpected(network_error(url, status.error()));
  if (*status != 200 || refused_status != 0)
    return std::unexpected(new_cli_error(without_scheme(url) + " answered " + std::to_string(*status) + " for " +
                                         url_without_user_info(url)));
  return body;
}

std::expected<std::string, CliError> fetch_latest_version(HttpClient& client, std::string_view base) {
  const std::string body = TRY(get_update_file(client, std::string(base) + "/latest/version", kVersionLimit));
  return std::string(format::trim_white_space(format::to_utf8_lossy(body)));
}

// ---------------------------------------------------------------- the release

namespace {

// libarchive's functions, loaded when a release is first unpacked rather
// than each time the program starts: only `update` uses them.
struct Archive {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_support_filter_xz) support_filter_xz = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
  decltype(&::archive_read_open_memory) open_memory = nullptr;
  decltype(&::archive_filter_bytes) filter_bytes = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
};

// The name libarchive has carried since its version 3.
constexpr const char* archive_soname = "libarchive.so.13";

const std::expected<Archive, std::string>& archive_library() {
  static const std::expected<Archive, std::string> loaded = []() -> std::expected<Archive, std::string> {
    auto library = core::open_shared_library(archive_soname);
    if (!library) return std::unexpected(library.error() + " (on Debian it is the package libarchive13)");
    Archive api;
    std::vector<std::string> missing;
    auto take = [&](const char* name, auto*& function) { core::take_shared_function(*library, name, function, missing); };
    take("archive_read_new", api.read_new);
    take("archive_read_free", api.read_free);
    take("archive_error_string", api.error_string);
    take("archive_read_support_filter_xz", api.support_filter_xz);
    take("archive_read_support_format_tar", api.support_format_tar);
    take("archive_read_open_memory", api.open_memory);
    take("archive_filter_bytes", api.filter_bytes);
    take("archive_read_next_header", api.next_header);
    take("archive_read_data", api.read_data);
    take("archive_entry_pathname", api.entry_pathname);
    take("archive_entry_filetype", api.entry_filetype);
    take("archive_entry_hardlink", api.entry_hardlink);
    take("archive_entry_size_is_set", api.entry_size_is_set);
    take("archive_entry_size", api.entry_size);
    if (!missing.empty()) return std::unexpected(core::missing_functions_text(archive_soname, missing));
    return api;
  }();
  return loaded;
}

}  // namespace

std::expected<std::string, CliError> program_from_release(std::string_view archive, const UnpackCaps& caps) {
  auto unpack_error = [](std::string_view cause) {
    return std::unexpected(new_cli_error("Couldn't unpack the download: " + std::string(cause)));
  };
  if (!archive_library()) return unpack_error(archive_library().error());
  const Archive& api = *archive_library();
  struct Reader {
    const Archive& api;
    struct ::archive* a = api.read_new();
    ~Reader() { api.read_free(a); }
  } reader{api};
  struct ::archive* a = reader.a;
  auto archive_text = [&] {
    const char* text = api.error_string(a);
    return std::string(text != nullptr ? text : "the archive is damaged");
  };
  api.support_filter_xz(a);
  api.support_format_tar(a);
  if (api.open_memory(a, archive.data(), archive.size()) != ARCHIVE_OK) return unpack_error(archive_text());
  // What the decompressor has given so far, which the cap on all of it holds.
  auto over_total = [&] { return static_cast<std::uint64_t>(api.filter_bytes(a, 0)) > caps.total; };
  const std::string too_large = "it unpacks to more than " + size_text(caps.total);

  std::string block(64 * 1024, '\0');
  while (true) {
    struct archive_entry* entry = nullptr;
    const int r = api.next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return unpack_error(archive_text());
    if (over_total()) return unpack_error(too_large);
    const char* path = api.entry_pathname(entry);
    std::string_view name = path != nullptr ? path : "";
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Hard-link entries are reported as regular files, with no content of
    // their own.
    const bool candidate = api.entry_filetype(entry) == AE_IFREG && api.entry_hardlink(entry) == nullptr &&
                           name == "quelp";
    if (candidate && api.entry_size_is_set(entry) && static_cast<std::uint64_t>(api.entry_size(entry)) > caps.program)
      return unpack_error("the quelp in it is larger than " + size_text(caps.program));
    std::string program;
    if (candidate && api.entry_size_is_set(entry) && api.entry_size(entry) > 0)
      program.reserve(static_cast<std::size_t>(api.entry_size(entry)));
    while (true) {
      const la_ssize_t n = api.read_data(a, block.data(), block.size());
      if (n < 0) return unpack_error(archive_text());
      if (n == 0) break;
      if (over_total()) return unpack_error(too_large);
      if (!candidate) continue;
      if (program.size() + static_cast<std::size_t>(n) > caps.program)
        return unpack_error("the quelp in it is larger than " + size_text(caps.program));
      program.append(block.data(), static_cast<std::size_t>(n));
    }
    if (candidate && !program.empty()) return program;
  }
  return std::unexpected(new_cli_error("The download has no quelp in it, so nothing was replaced"));
}

bool release_matches_checksum(std::string_view archive, std::string_view checksum_file) {
  const std::string checksum = format::to_utf8_lossy(checksum_file);
  std::string expected;
  const std::string_view words = format::trim_white_space(checksum);
  for (char c : words) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') break;
    expected += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return expected.size() == 64 && expected == core::sha256_hex(archive);
}

std::expected<std::string, CliError> download_release(HttpClient& client, std::string_view base,
                                                      std::string_view version, const UnpackCaps& caps) {
  const std::string url = std::string(base) + "/v" + std::string(version) + "/" + std::string(release_target()) +
                          ".tar.xz";
  const std::string archive = TRY(get_update_file(client, url, kReleaseLimit));
  const std::string checksum = TRY(get_update_file(client, url + ".sha256", kChecksumLimit));
  if (!release_matches_checksum(archive, checksum))
    return std::unexpected(cli_error_with_hint(
        new_cli_error("The download doesn't match its checksum, so nothing was replaced"),
        "Try again; if it happens again, the release may be broken."));
  return program_from_release(archive, caps);
}

// ---------------------------------------------------------------- replacing

std::expected<void, CliError> replace_executable(const std::string& path, std::string_view program) {
  const std::string folder = core::path_parent(path).value_or(".");
  const std::string name(core::path_file_name(path).value_or(path));
  const std::string temporary = (folder.empty() ? std::string(".") : folder) + "/." + name + ".quelp-tmp";
  struct stat old {};
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0755;

  auto fail = [&](int err) -> std::expected<void, CliError> {
    if (err == EACCES || err == EPERM)
      return std::unexpected(cli_error_with_hint(
          new_cli_error("Couldn't replace " + path + ": you can't write to " + folder),
          "Run it as an administrator: `sudo quelp update`."));
    return std::unexpected(new_cli_error("Couldn't replace " + path + ": " + errno_text(err)));
  };

  ::unlink(temporary.c_str());  // a stale one of an update cut short
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  auto fail_removing = [&](int err) {
    ::unlink(temporary.c_str());
    return fail(err);
  };
  int err = ::fchmod(fd, mode) != 0 ? errno : 0;
  std::string_view rest = program;
  while (err == 0 && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0) err = core::fsync_retrying(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail_removing(err);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail_removing(errno);
  core::fsync_folder(folder);
  return {};
}

std::expected<std::string, CliError> locate_executable() {
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return std::unexpected(new_cli_error("Couldn't find where quelp is: " + errno_text(errno)));
  std::string path(resolved);
  std::free(resolved);
  return path;
}

bool is_homebrew_install(std::string_view path) {
  std::string_view previous;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (previous == "Cellar" && component == "quelp") return true;
    if (!component.empty()) previous = component;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::string update_notice(std::string_view latest, std::string_view current, bool homebrew) {
  return "quelp " + std::string(latest) + " is out; you have " + std::string(current) + ". " +
         (homebrew ? "Update it with `brew upgrade quelp`." : "Update it with `quelp update`.");
}

// ---------------------------------------------------------------- the check after a command

namespace {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<std::uint64_t> read_last_check(const std::string& path) {
  auto text = core::read_regular_file(path, core::small_file_cap);
  if (!text) return std::nullopt;
  auto value = format::parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const format::JsonValue* checked = value->find("checked");
  if (checked == nullptr || !checked->is_u64()) return std::nullopt;
  return checked->as_u64();
}

bool last_check_is_fresh(const std::string& path, std::uint64_t now) {
  std::optional<std::uint64_t> checked = read_last_check(path);
  return checked && *checked <= now && now - *checked < kDayMs;
}

void check_for_update(CommandKind kind, OutputMode mode) {
  const EnvLookup env = process_environment();
  if (!update_check_wanted(kind, mode, env, stdout_is_terminal(), stderr_is_terminal())) return;
  auto base = update_base_url(env);
  if (!base) return;
  auto folder = make_state_folder("");
  if (!folder) return;
  const std::string path = *folder + "/update.json";
  const std::uint64_t now = now_ms();
  if (last_check_is_fresh(path, now)) return;
  // Written before asking, so that a failed check also waits a day.
  core::PlainLibraryFs files;
  (void)files.write_atomic(path, "{\"checked\":" + std::to_string(now) + "}\n");
  HttpClient client(update_client_options(*base, 1500, env));
  auto latest = fetch_latest_version(client, *base);
  if (!latest) return;
  if (is_newer_version(*latest, program_version()) != true) return;
  auto executable = locate_executable();
  const bool homebrew = executable && is_homebrew_install(*executable);
  write_stderr("\n" + update_notice(*latest, program_version(), homebrew) + "\n");
}

// ---------------------------------------------------------------- the command

namespace {

void print_update_result(std::string_view current, std::string_view latest, bool updated, OutputMode mode) {
  if (mode == OutputMode::Json) {
    std::string out;
    format::JsonWriter json(out, output_json_options());
    json.begin_object().key("current").string(current).key("latest").string(latest).key("updated").boolean(updated);
    json.end_object();
    print_json_text(out);
    return;
  }
  if (updated) write_stdout("Updated quelp from " + std::string(current) + " to " + std::string(latest) + ".\n");
  else write_stdout("quelp " + std::string(current) + " is the newest version.\n");
}

}  // namespace

std::expected<int, CliError> run_update_command(const UpdateArgs& args, OutputMode mode) {
  const EnvLookup env = process_environment();
  const std::string base = TRY(update_base_url(env));
  HttpClient client(update_client_options(base, std::nullopt, env));
  const std::string latest = TRY(fetch_latest_version(client, base));
  const std::string_view current = program_version();
  std::optional<bool> newer = is_newer_version(latest, current);
  if (!newer)
    return std::unexpected(
        new_cli_error(without_scheme(base) + " answered with " + quoted(latest) + ", which isn't a version"));
  const std::string executable = TRY(locate_executable());
  const bool homebrew = is_homebrew_install(executable);

  if (args.check) {
    if (mode == OutputMode::Json) {
      std::string out;
      format::JsonWriter json(out, output_json_options());
      json.begin_object().key("current").string(current).key("latest").string(latest).key("newer").boolean(*newer);
      json.end_object();
      print_json_text(out);
    } else if (*newer) {
      write_stdout(update_notice(latest, current, homebrew) + "\n");
    } else {
      write_stdout("quelp " + std::string(current) + " is the newest version.\n");
    }
    return 0;
  }
  if (!*newer) {
    print_update_result(current, latest, false, mode);
    return 0;
  }
  if (homebrew)
    return std::unexpected(cli_error_with_hint(new_cli_error("This quelp was installed with Homebrew, which updates it"),
                                               "Update it to " + latest + " with `brew upgrade quelp`."));
  if (mode != OutputMode::Json) write_stderr("Downloading quelp " + latest + "\u2026\n");
  const std::string program = TRY(download_release(client, base, latest, UnpackCaps{}));
  TRY_VOID(replace_executable(executable, program));
  print_update_result(current, latest, true, mode);
  return 0;
}

}  // namespace quelp::cli
