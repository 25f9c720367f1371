#include "cli/device.h"

#include <sys/random.h>

#include <cerrno>

#include "cli/dirs.h"
#include "cli/output.h"
#include "core/library/disk/fs.h"
#include "core/library/model/library_events.h"
#include "core/library/model/model.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/event.h"
#include "format/json.h"
#include "format/result.h"

namespace quelp::cli {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

std::string system_text(int err) { return format::display_io_error(format::IoError::from_errno(err)); }

format::FormatError not_a_device_file(std::string_view why) { return format::FormatError::invalid("device file", why); }

// Reads the random source in full, or gives the errno of its failure.
int read_random(unsigned char* buffer, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::getrandom(buffer + got, length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

std::size_t skip_white(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// How often the top-level object of a valid JSON text holds `key`. The JSON
// reader keeps only the last of repeated keys, so they are counted here, over
// the members as the text spells them.
std::size_t count_top_level_key(std::string_view text, std::string_view key) {
  std::size_t count = 0;
  std::size_t at = skip_white(text, 0) + 1;  // past "{"
  while (true) {
    at = skip_white(text, at);
    if (at >= text.size() || text[at] != '"') return count;
    auto name = format::parse_json_prefix(text.substr(at));
    if (!name || !name->value.is_string()) return count;
    if (name->value.as_string() == key) ++count;
    at = skip_white(text, at + name->end) + 1;  // past ":"
    auto value = format::parse_json_prefix(text.substr(at));
    if (!value) return count;
    at = skip_white(text, at + value->end);
    if (at >= text.size() || text[at] != ',') return count;
    ++at;
  }
}

}  // namespace

std::expected<format::DeviceId, format::FormatError> read_device_file(std::string_view text) {
  auto value = format::parse_json(text);
  if (!value) return std::unexpected(format::FormatError::json(std::move(value).error()));
  const format::JsonObject* object = value->if_object();
  if (object == nullptr) return std::unexpected(not_a_device_file("not an object"));
  const format::JsonValue* id = object->find("id");
  if (id == nullptr || !id->is_string()) return std::unexpected(not_a_device_file("no id"));
  if (count_top_level_key(text, "id") != 1) return std::unexpected(not_a_device_file("id given twice"));
  return format::parse_device_id(id->as_string());
}

std::string device_id_prefix(std::string_view platform) {
  std::string prefix;
  bool pending_hyphen = false;
  for (char c : platform) {
    char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (!keep) {
      pending_hyphen = !prefix.empty();
      continue;
    }
    if (pending_hyphen) prefix += '-';
    pending_hyphen = false;
    prefix += lower;
  }
  if (prefix.empty()) prefix = "device";
  if (prefix.size() > 60) prefix.resize(60);
  while (!prefix.empty() && prefix.back() == '-') prefix.pop_back();
  return prefix;
}

std::string device_id_from_random(std::string_view prefix, std::string_view random) {
  std::string id(prefix);
  id += '-';
  for (char byte : random) id += kAlphabet[static_cast<unsigned char>(byte) & 0x1F];
  return id;
}

std::expected<format::DeviceId, CliError> load_device_id_in(const std::string& state_folder) {
  const std::string path = core::join_path(state_folder, "device.json");
  if (auto bytes = core::read_regular_file(path, core::small_file_cap))
    if (auto id = read_device_file(*bytes)) return *id;

  // Eight characters, 40 random bits: the identity must be unique among the
  // devices that share a library (every event is known by its device and
  // sequence), which three characters leave to a 1-in-32,768 chance for
  // each pair of machines.
  unsigned char random[8];
  if (int err = read_random(random, sizeof random)) return std::unexpected(new_cli_error(system_text(err)));
  std::string text = device_id_from_random(device_id_prefix(kThisDevicePlatform),
                                           std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  auto id = format::parse_device_id(text);
  if (!id) return std::unexpected(cli_error_from_format_error(std::move(id).error()));

  if (int err = core::make_folders(state_folder, 0777)) return std::unexpected(new_cli_error(system_text(err)));
  format::JsonObject file;
  file.insert_or_assign("id", format::JsonValue(text));
  std::string json = format::to_json(format::JsonValue(std::move(file)), output_json_options());
  json += '\n';
  // Replaced whole: a write cut short must never leave a torn file, which
  // the next run would take for no identity and replace with a new one.
  core::PlainLibraryFs files;
  if (auto written = files.write_atomic(path, json); !written)
    return std::unexpected(new_cli_error("Couldn't save this machine's device ID in " + path + ": " +
                                         format::display_io_error(written.error())));
  return *id;
}

std::expected<format::DeviceId, CliError> load_this_device_id() {
  std::string root = TRY(state_root());
  return load_device_id_in(core::join_path(root, "quelp"));
}

std::expected<void, CliError> register_this_device(core::LibraryModel& library) {
  const auto& devices = library.state.registered_devices;
  if (auto known = devices.find(library.device); known != devices.end()) {
    const core::DeviceRecord& record = known->second;
    if (record.name == kThisDeviceName && record.platform == kThisDevicePlatform && !record.model && !record.key)
      return {};
  }
  format::DeviceRegistered registration{std::string(kThisDeviceName), std::string(kThisDevicePlatform), {}, {}};
  auto recorded =
      core::record_library_event(library, format::make_event<format::EventKind::DeviceRegistered>(registration));
  if (!recorded) return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
  return {};
}

}  // namespace quelp::cli
