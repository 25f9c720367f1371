#include "cli/commands/settings.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/device.h"
#include "cli/mcp_tools.h"
#include "cli/metadata_json.h"
#include "cli/record_writer.h"
#include "cli/report_records.h"
#include "core/library/model/journal.h"
#include "core/library/index/launch_cache.h"
#include "core/library/disk/settings.h"
#include "core/library/changes/transform_requests.h"
#include "core/library/changes/skill.h"
#include "format/result.h"
#include "format/unicode.h"

namespace quelp::cli {
namespace {

using format::JsonArray;
using format::JsonObject;
using format::JsonValue;

// The providers of this build, in the order a lookup asks them by default.
constexpr std::string_view provider_names[] = {"openlibrary", "inventaire", "applebooks"};
// The transforms an import can run.
constexpr std::string_view transform_names[] = {core::epub3_transform_name};

template <std::size_t N>
std::string joined(const std::string_view (&names)[N]) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined_or_none(const std::vector<std::string> &names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string &name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

core::Fetch effective_fetch(const core::LibraryModel &library) { return library.settings.fetch.value_or(core::Fetch{}); }

std::vector<std::string> transform_list(const std::vector<core::TransformEntry> &transforms) {
  std::vector<std::string> names;
  for (const core::TransformEntry &entry : transforms) names.push_back(entry.name);
  return names;
}

JsonValue texts_json(const std::vector<std::string> &texts) {
  JsonArray array;
  for (const std::string &text : texts) array.emplace_back(JsonValue(text));
  return JsonValue(std::move(array));
}

JsonValue text_map_json(const std::map<std::string, std::string> &map) {
  JsonObject object;
  for (const auto &[key, value] : map) object.insert_or_assign(key, JsonValue(value));
  return JsonValue(std::move(object));
}

// ---------------------------------------------------------------- showing

std::expected<int, CliError> show_settings(const core::LibraryModel &library, OutputMode mode) {
  const core::Fetch fetch = effective_fetch(library);
  const std::vector<std::string> transforms = transform_list(library.settings.transforms);
  const bool skill = library.settings.skill;

  if (mode == OutputMode::Json) {
    RecordWriter writer;
    writer.begin_object().key("providers").begin_array();
    for (const std::string &name : fetch.providers)
      writer.begin_object().text("name", name).yes_no("used", true).end_object();
    for (std::string_view name : provider_names)
      if (std::find(fetch.providers.begin(), fetch.providers.end(), name) == fetch.providers.end())
        writer.begin_object().text("name", name).yes_no("used", false).end_object();
    writer.end_array().key("genres").begin_object().count32("limit", fetch.genres.limit);
    if (!fetch.genres.exclude.empty()) writer.texts("exclude", fetch.genres.exclude);
    if (!fetch.genres.rename.empty()) {
      writer.key("rename").begin_object();
      for (const auto &[genre, name] : fetch.genres.rename) writer.text(genre, name);
      writer.end_object();
    }
    writer.end_object().texts("transforms", transforms).yes_no("skill", skill).end_object();
    TRY_VOID(print_record(std::move(writer).finish()));
    return 0;
  }

  std::vector<std::string> renamed;
  for (const auto &[genre, name] : fetch.genres.rename) renamed.push_back(genre + " as " + name);
  print_labelled_values(mode, {
                                  {"Providers", joined_or_none(fetch.providers)},
                                  {"Genres", "at most " + std::to_string(fetch.genres.limit) + " from a provider"},
                                  {"Excluded", joined_or_none(fetch.genres.exclude)},
                                  {"Renamed", joined_or_none(renamed)},
                                  {"Transforms", joined_or_none(transforms)},
                                  {"Skill", skill ? "on" : "off"},
                              });
  return 0;
}

// ---------------------------------------------------------------- the new settings

// What a subcommand asks for: the groups it sets, all checked before anything
// is recorded.
struct SettingsChange {
  std::optional<core::Fetch> fetch;
  std::optional<std::vector<std::string>> transforms;
  std::optional<bool> skill;
  bool dry_run = false;
};

std::expected<SettingsChange, CliError> new_providers(const core::LibraryModel &library, const SettingsProviders &args) {
  core::Fetch fetch = effective_fetch(library);
  std::vector<std::string> providers;
  if (!args.none) {
    for (const std::string &given : args.names) {
      std::string name = format::to_lowercase(given);
      if (!is_one_of(name, provider_names))
        return std::unexpected(cli_error_with_hint(
            new_cli_error("There's no provider called \u201c" + name + "\u201d"),
            "The providers are " + joined(provider_names) + "."));
      if (std::find(providers.begin(), providers.end(), name) == providers.end()) providers.push_back(std::move(name));
    }
  }
  // Names this build doesn't know stay, behind the given ones: another
  // device's newer build may ask them.
  for (const std::string &name : fetch.providers)
    if (!is_one_of(name, provider_names)) providers.push_back(name);
  fetch.providers = std::move(providers);
  return SettingsChange{.fetch = std::move(fetch), .dry_run = args.dry_run};
}

std::expected<SettingsChange, CliError> new_genres(const core::LibraryModel &library, const SettingsGenres &args) {
  if (!args.limit && args.exclude.empty() && !args.no_exclude && args.rename.empty() && !args.no_rename)
    return std::unexpected(cli_error_with_hint(new_cli_error("Nothing to change"),
                                               "Give --limit, --exclude, --rename, --no-exclude, or --no-rename."));
  core::Fetch fetch = effective_fetch(library);
  if (args.limit) fetch.genres.limit = *args.limit;
  if (!args.exclude.empty() || args.no_exclude) fetch.genres.exclude = args.exclude;
  if (!args.rename.empty() || args.no_rename) {
    std::map<std::string, std::string> rename;
    for (const std::string &value : args.rename) {
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos)
        return std::unexpected(
            cli_error_with_hint(new_cli_error("\u201c" + value + "\u201d isn't a renaming"),
                                "Give the genre and its new name, such as --rename 'SF=Science Fiction'."));
      rename.insert_or_assign(std::string(format::trim_white_space(std::string_view(value).substr(0, eq))),
                              std::string(format::trim_white_space(std::string_view(value).substr(eq + 1))));
    }
    fetch.genres.rename = std::move(rename);
  }
  return SettingsChange{.fetch = std::move(fetch), .dry_run = args.dry_run};
}

std::expected<SettingsChange, CliError> new_transforms(const SettingsTransforms &args) {
  std::vector<std::string> names;
  if (!args.none) {
    for (const std::string &name : args.names) {
      if (!is_one_of(name, transform_names))
        return std::unexpected(cli_error_with_hint(new_cli_error("There's no transform called \u201c" + name + "\u201d"),
                                                   "The transforms are " + joined(transform_names) + "."));
      names.push_back(name);
    }
  }
  return SettingsChange{.transforms = std::move(names), .dry_run = args.dry_run};
}

std::expected<SettingsChange, CliError> new_settings(const core::LibraryModel &library, const SettingsCommand &command) {
  return std::visit(
      [&](const auto &args) -> std::expected<SettingsChange, CliError> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, SettingsProviders>) return new_providers(library, args);
        else if constexpr (std::is_same_v<T, SettingsGenres>) return new_genres(library, args);
        else if constexpr (std::is_same_v<T, SettingsTransforms>) return new_transforms(args);
        else return SettingsChange{.skill = args.state == SkillState::on, .dry_run = args.dry_run};
      },
      command);
}

std::vector<FieldChange> settings_changes(const core::LibraryModel &library, const SettingsChange &change) {
  std::vector<FieldChange> changes;
  if (change.skill && *change.skill != library.settings.skill)
    changes.push_back({"skill", JsonValue(library.settings.skill), JsonValue(*change.skill)});
  if (change.transforms) {
    std::vector<std::string> current = transform_list(library.settings.transforms);
    if (*change.transforms != current)
      changes.push_back({"transforms", texts_json(current), texts_json(*change.transforms)});
  }
  if (change.fetch) {
    const core::Fetch current = effective_fetch(library);
    if (change.fetch->providers != current.providers)
      changes.push_back({"providers", texts_json(current.providers), texts_json(change.fetch->providers)});
    if (change.fetch->genres != current.genres)
      changes.push_back({"genres", genre_settings_json(current.genres), genre_settings_json(change.fetch->genres)});
  }
  return changes;
}

// ---------------------------------------------------------------- recording

std::expected<void, CliError> write_settings(core::LibraryModel &library, const std::vector<core::SettingsEdit> &edits) {
  auto root = core::model_library_root(library);
  if (!root) return std::unexpected(cli_error_from_format_error(std::move(root).error()));
  auto written = core::write_library_settings(*root, library.settings.version, library.writable, library.settings, edits);
  if (!written) return std::unexpected(cli_error_from_format_error(std::move(written).error()));
  // The file written is a new one; the launch cache goes with it, so that
  // the next run still takes it.
  library.settings_file = core::library_settings_file_identity(library.root);
  return {};
}

std::expected<void, CliError> record_settings(core::LibraryModel &library, const SettingsChange &change) {
  TRY_VOID(register_this_device(library));
  if (change.skill) {
    TRY_VOID(write_settings(library, {{{"skill"}, JsonValue(*change.skill)}}));
    library.settings.skill = *change.skill;
    auto installed = core::install_skill_files(library);
    if (!installed) return std::unexpected(cli_error_from_format_error(std::move(installed).error()));
  }
  if (change.transforms) {
    std::vector<core::TransformEntry> entries;
    for (const std::string &name : *change.transforms) entries.push_back({name});
    std::optional<JsonValue> value;
    if (!entries.empty()) value = core::transforms_to_json(entries);
    TRY_VOID(write_settings(library, {{{"transforms", "import"}, std::move(value)}}));
    library.settings.transforms = std::move(entries);
  }
  if (change.fetch) {
    const core::Genres &genres = change.fetch->genres;
    std::vector<core::SettingsEdit> edits;
    edits.push_back({{"fetch", "providers"}, texts_json(change.fetch->providers)});
    edits.push_back({{"fetch", "genres", "limit"},
                     genres.limit == core::Genres{}.limit ? std::nullopt : std::optional(JsonValue(genres.limit))});
    edits.push_back({{"fetch", "genres", "exclude"},
                     genres.exclude.empty() ? std::nullopt : std::optional(texts_json(genres.exclude))});
    edits.push_back({{"fetch", "genres", "rename"},
                     genres.rename.empty() ? std::nullopt : std::optional(text_map_json(genres.rename))});
    TRY_VOID(write_settings(library, edits));
    library.settings.fetch = *change.fetch;
  }
  return {};
}

void print_settings_changes(const std::vector<FieldChange> &changes, bool dry_run, OutputMode mode) {
  const bool changed = !changes.empty();
  const std::string message = !changed ? "Nothing to change."
                              : dry_run ? "Would change the library's settings. Nothing changed."
                                        : "Changed the library's settings.";
  PrintedText text;
  switch (mode) {
    case OutputMode::Table:
      // The values in full, as compact JSON text.
      for (const FieldChange &c : changes)
        text.out += c.field + ": " + compact_json(c.before) + " \u2192 " + compact_json(c.after) + "\n";
      text.out += message + "\n";
      break;
    case OutputMode::Plain:
      for (const FieldChange &c : changes) text.out += c.field + "\t" + compact_json(c.after) + "\n";
      if (!changed || dry_run) text.err = message + "\n";
      break;
    case OutputMode::Json:
      text.out = settings_change_json(changes, changed, dry_run) + "\n";
      break;
  }
  print_text(text);
}

}  // namespace

std::expected<int, CliError> run_settings_command(core::LibraryModel &library,
                                                  const std::optional<SettingsCommand> &command, OutputMode mode) {
  if (!command) return show_settings(library, mode);
  SettingsChange change = TRY(new_settings(library, *command));
  const std::vector<FieldChange> changes = settings_changes(library, change);
  if (!changes.empty() && !change.dry_run) TRY_VOID(record_settings(library, change));
  print_settings_changes(changes, change.dry_run, mode);
  return 0;
}

}  // namespace quelp::cli
