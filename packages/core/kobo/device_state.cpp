#include "core/kobo/device_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/kobo/drive_fs.h"
#include "core/kobo/drive_listing.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/result.h"
#include "format/utf8.h"

namespace quelp::core {

namespace {

using format::FormatError;
using format::JsonObject;
using format::JsonValue;

std::optional<std::string> read_text_file(const std::string &path, std::size_t cap = small_file_cap) {
  auto bytes = read_regular_file(path, cap);
  if (!bytes || !format::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> model_in_logs(const std::string &drive, const std::string &device) {
  const std::string name = device + ".jsonl";
  std::string books = join_path(drive, kKoboBooksFolder);
  for (const std::string &rel : list_tree_files(books)) {
    if (last_component(rel) != name || !is_device_log_candidate(rel)) continue;
    auto text = read_regular_file(join_path(books, rel), large_file_cap);
    if (!text) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.find("device.registered") == std::string_view::npos) continue;
      auto value = format::parse_json(line);
      if (!value) continue;
      const JsonValue *data = value->find("data");
      if (data == nullptr || !data->is_object()) continue;
      const JsonValue *model = data->find("model");
      if (model != nullptr && model->is_string()) return model->as_string();
    }
  }
  return std::nullopt;
}

}  // namespace

FormatError kobo_has_no_device_id() {
  return FormatError::message("Quelp for Kobo has no device ID yet: open a book on the Kobo first.");
}

std::optional<std::string> koreader_device_id_in(std::string_view text) {
  constexpr std::string_view marker = "[\"device_id\"] = \"";
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos || quote == 0) return std::nullopt;
  return std::string(rest.substr(0, quote));
}

std::optional<KoboDeviceState> read_kobo_device_state(const std::string &drive, bool with_model) {
  if (!read_text_file(join_path(drive, ".kobo/version"))) return std::nullopt;
  KoboDeviceState state;
  state.addon_device_id = kobo_settings_device_id(drive);
  struct stat st;
  state.addon_installed =
      ::stat(join_path(drive, kKoboAddonFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (with_model && state.addon_device_id) state.model = model_in_logs(drive, *state.addon_device_id);
  if (auto lua = read_text_file(join_path(drive, ".adds/koreader/settings/quelp.lua")))
    if (auto id = koreader_device_id_in(*lua); id && format::is_valid_device_id(*id)) state.koreader_device_id = id;
  return state;
}

namespace {

// The settings object, or why the file can't be read; a missing file is an
// empty object.
std::expected<JsonObject, std::string> read_settings_object(const std::string &drive) {
  auto bytes = read_regular_file(join_path(drive, kKoboSettingsFile), small_file_cap);
  if (!bytes) {
    if (bytes.error().os_error == ENOENT) return JsonObject{};
    return std::unexpected(format::display_io_error(bytes.error()));
  }
  if (!format::is_valid_utf8(*bytes)) return std::unexpected("it isn't UTF-8 text");
  auto value = format::parse_json(*bytes);
  if (!value) return std::unexpected("it isn't JSON: " + format::display_json_error(value.error()));
  if (!value->is_object()) return std::unexpected("it isn't a JSON object");
  return std::move(value->as_object());
}

}  // namespace

JsonObject read_kobo_settings(const std::string &drive) { return read_settings_object(drive).value_or(JsonObject{}); }

std::optional<std::string> kobo_settings_problem(const std::string &drive) {
  auto settings = read_settings_object(drive);
  if (settings) return std::nullopt;
  return std::move(settings).error();
}

std::optional<std::string> kobo_settings_device_id(const std::string &drive) {
  JsonObject settings = read_kobo_settings(drive);
  const JsonValue *id = settings.find("deviceId");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return id->as_string();
}

std::uint64_t read_last_sequence(const std::string &drive) {
  JsonObject settings = read_kobo_settings(drive);
  const JsonValue *sequence = settings.find("lastSequence");
  if (sequence == nullptr || !sequence->is_u64()) return 0;
  return sequence->as_u64();
}

std::expected<void, FormatError> write_kobo_setting(const std::string &drive, std::string_view key,
                                                    JsonValue value) {
  JsonObject settings = read_kobo_settings(drive);
  settings.insert_or_assign(std::string(key), std::move(value));
  if (auto folder = open_drive_folder(drive, kKoboAddonFolder, true); !folder)
    return std::unexpected(std::move(folder).error());
  std::string text = format::to_pretty_json(JsonValue(std::move(settings)));
  text += '\n';
  return write_drive_file(drive, kKoboSettingsFile, text);
}

std::expected<format::DeviceId, FormatError> kobo_device_id(const std::string &drive) {
  std::optional<std::string> id = kobo_settings_device_id(drive);
  if (!id) return std::unexpected(kobo_has_no_device_id());
  return format::parse_device_id(*id);
}

}  // namespace quelp::core
