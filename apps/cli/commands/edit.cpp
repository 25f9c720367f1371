#include "cli/commands/edit.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "cli/commands/frame.h"
#include "cli/commands/library_steps.h"
#include "cli/device.h"
#include "cli/metadata_json.h"
#include "cli/report_records.h"
#include "core/image.h"
#include "core/library/index/covers.h"
#include "core/library/model/lookup.h"
#include "core/metadata_changes.h"
#include "core/library/files/metadata_patch.h"
#include "format/format_error.h"
#include "format/identifier_scheme.h"
#include "format/result.h"
#include "format/unicode.h"
#include "format/utf8.h"
#include "format/values.h"

namespace quelp::cli {

namespace {

bool is_blank(std::string_view text) { return format::trim_white_space(text).empty(); }

CliError no_title_error() { return new_cli_error("A book needs a title"); }

// A year, a month or a day, also with a time after the day.
bool reads_as_date(std::string_view text) {
  if (format::parse_partial_date(text)) return true;
  return text.size() >= 11 && text[10] == 'T' && format::parse_partial_date(text.substr(0, 10)).has_value();
}

// An option's text: a blank one empties the field, any other is kept as given.
void set_text(std::optional<std::string> &field, const std::optional<std::string> &given) {
  if (!given) return;
  if (is_blank(*given))
    field.reset();
  else
    field = *given;
}

// The names given for a role replace the creators of that role: authors
// come first, the other roles after the creators kept.
void replace_role(std::vector<format::Creator> &creators, const std::vector<std::string> &names,
                  std::string_view role) {
  if (names.empty()) return;
  std::vector<format::Creator> others;
  CreatorsOutsideRole outside(creators, std::string(role));
  while (std::optional<format::Creator> creator = outside.next()) others.push_back(std::move(*creator));
  std::vector<format::Creator> given;
  creators_from_names(names, role, creators, given);
  if (role == "aut") {
    given.insert(given.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    creators = std::move(given);
  } else {
    others.insert(others.end(), std::make_move_iterator(given.begin()), std::make_move_iterator(given.end()));
    creators = std::move(others);
  }
}

void clear_field(format::Metadata &record, ClearableField field) {
  switch (field) {
    case ClearableField::title_sort: record.title_file_as.reset(); break;
    case ClearableField::subtitle: record.subtitle.reset(); break;
    case ClearableField::series: record.series.clear(); break;
    case ClearableField::genres: record.genres.clear(); break;
    case ClearableField::locations: record.locations.clear(); break;
    case ClearableField::identifiers: record.identifiers.clear(); break;
    case ClearableField::description: record.description.reset(); break;
    case ClearableField::publisher: record.publisher.reset(); break;
    case ClearableField::published: record.published.reset(); break;
    case ClearableField::language: record.language.reset(); break;
  }
}

// Standard input can be read once: only one argument may name it.
std::expected<void, CliError> refuse_second_reader(const EditArgs &args) {
  int readers = 0;
  for (const std::optional<std::string> *argument : {&args.json_input, &args.description_file, &args.cover})
    if (*argument && **argument == "-") ++readers;
  if (readers <= 1) return {};
  return std::unexpected(cli_error_with_hint(
      new_cli_error("Only one of --json-input, --description-file and --cover can read standard input"),
      "Give the others as files."));
}

std::expected<void, CliError> apply_json_input(format::Metadata &edited, const std::string &argument) {
  const std::string bytes = TRY(read_file_argument(argument));
  if (!format::is_valid_utf8(bytes)) return std::unexpected(new_cli_error("The JSON input isn't UTF-8 text"));
  auto changes = deserialize_metadata_input(bytes);
  if (!changes)
    return std::unexpected(cli_error_with_hint(
        new_cli_error("The JSON input isn't a set of changes: " + format::display_json_error(changes.error())),
        "Give an object with the fields to change, such as {\"title\": \"Dune\"}."));
  changes->cover.reset();
  if (changes->title && is_blank(*changes->title)) return std::unexpected(no_title_error());
  core::apply_metadata_patch(edited, *changes);
  return {};
}

std::expected<void, CliError> apply_series(format::Metadata &edited, const EditArgs &args) {
  if (args.series.empty()) {
    if (!args.series_positions.empty())
      return std::unexpected(new_cli_error("--series-position needs a --series before it"));
    return {};
  }
  if (args.series_positions.size() > args.series.size())
    return std::unexpected(new_cli_error("There are more --series-position options than --series"));
  edited.series.clear();
  for (std::size_t i = 0; i < args.series.size(); ++i) {
    format::Series series{args.series[i], std::nullopt};
    if (i < args.series_positions.size()) series.position = args.series_positions[i];
    edited.series.push_back(std::move(series));
  }
  return {};
}

void apply_locations(format::Metadata &edited, const EditArgs &args) {
  if (args.locations.empty()) return;
  std::vector<format::Location> locations;
  for (const std::string &text : args.locations) {
    format::Location given{std::string(format::trim_white_space(text)), std::nullopt};
    auto same = std::ranges::find_if(edited.locations,
                                     [&](const format::Location &old) { return core::locations_equal(old, given); });
    locations.push_back(same != edited.locations.end() ? *same : std::move(given));
  }
  edited.locations = std::move(locations);
}

std::expected<void, CliError> apply_identifiers(format::Metadata &edited, const EditArgs &args) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (args.isbn) pairs.emplace_back("isbn", *args.isbn);
  for (const std::string &entry : args.identifiers) {
    auto equals = entry.find('=');
    if (equals == std::string::npos)
      return std::unexpected(
          cli_error_with_hint(new_cli_error(in_typographic_quotes(entry) + " isn't an identifier"),
                              "Give its scheme and value, such as --identifier asin=B00B7NPRY8."));
    pairs.emplace_back(std::string(format::trim_white_space(std::string_view(entry).substr(0, equals))),
                       std::string(format::trim_white_space(std::string_view(entry).substr(equals + 1))));
  }
  for (auto &[scheme, value] : pairs) {
    const std::string key = format::normalize_identifier_scheme(scheme);
    if (value.empty())
      edited.identifiers.erase(key);
    else
      edited.identifiers[key] = std::move(value);
  }
  return {};
}

}  // namespace

bool any_edit_option_given(const EditArgs &args) {
  return args.title || args.title_sort || args.subtitle || args.isbn || args.description || args.description_file ||
         args.publisher || args.published || args.language || args.json_input || !args.authors.empty() ||
         !args.narrators.empty() || !args.translators.empty() || !args.editors.empty() ||
         !args.illustrators.empty() || !args.series.empty() || !args.genres.empty() || !args.locations.empty() ||
         !args.identifiers.empty() || !args.clear.empty();
}

std::expected<int, CliError> run_edit_command(core::LibraryModel &library, const EditArgs &args, OutputMode mode) {
  TRY(refuse_second_reader(args));
  const format::BookId book = TRY(resolve_book_argument(library, args.book));
  const format::EditionId edition = TRY(resolve_edition_argument(library, book, args.edition));
  const std::optional<format::Metadata> current = core::edition_view(library, book, edition);
  if (!current) return std::unexpected(new_cli_error("The edition's metadata couldn't be read"));
  format::Metadata edited = *current;

  if (args.json_input) TRY(apply_json_input(edited, *args.json_input));
  if (args.title) {
    if (is_blank(*args.title)) return std::unexpected(no_title_error());
    edited.title = *args.title;
  }
  std::optional<std::string> description = args.description;
  if (args.description_file) {
    description = TRY(read_file_argument(*args.description_file));
    if (!format::is_valid_utf8(*description)) return std::unexpected(new_cli_error("The description isn't UTF-8 text"));
  }
  if (args.published && !reads_as_date(*args.published))
    return std::unexpected(
        cli_error_with_hint(new_cli_error(in_typographic_quotes(*args.published) + " isn't a date"),
                            "Give a year, a month, or a day, such as 1965, 1965-08, or 1965-08-01."));
  set_text(edited.title_file_as, args.title_sort);
  set_text(edited.subtitle, args.subtitle);
  set_text(edited.description, description);
  set_text(edited.publisher, args.publisher);
  set_text(edited.published, args.published);
  set_text(edited.language, args.language);
  replace_role(edited.creators, args.authors, "aut");
  replace_role(edited.creators, args.narrators, "nrt");
  replace_role(edited.creators, args.translators, "trl");
  replace_role(edited.creators, args.editors, "edt");
  replace_role(edited.creators, args.illustrators, "ill");
  TRY(apply_series(edited, args));
  if (!args.genres.empty()) edited.genres = args.genres;
  apply_locations(edited, args);
  TRY(apply_identifiers(edited, args));
  for (ClearableField field : args.clear) clear_field(edited, field);

  const format::MetadataChanges patch = core::diff_metadata(*current, edited);
  std::optional<std::string> cover;
  if (args.cover) {
    cover = TRY(read_file_argument(*args.cover));
    // A file that is no image is refused before anything is recorded.
    auto image = core::detect_image_format(std::span(reinterpret_cast<const std::uint8_t *>(cover->data()), cover->size()));
    if (!image) return std::unexpected(cli_error_from_format_error(format::FormatError::invalid("image", image.error())));
  }
  if (core::metadata_is_empty(patch) && !cover && !any_edit_option_given(args))
    return std::unexpected(cli_error_with_hint(new_cli_error("Nothing to edit"),
                                               "Give a field to change, such as --title or --genre. See quelp "
                                               "edit --help."));

  const format::JsonValue before = metadata_json_value(*current);
  const format::JsonValue after = metadata_json_value(edited);
  const format::JsonValue changed = core::metadata_to_json_fields(patch);
  ChangeReport report;
  report.id = format::display_id(book);
  report.title = current->title;
  report.edition = format::display_id(edition);
  report.dry_run = args.dry_run;
  EditFieldChanges fields(changed, before, after);
  while (std::optional<FieldChange> change = fields.next()) report.changes.push_back(std::move(*change));
  if (args.cover)
    report.changes.push_back(
        field_change_from_values("cover", format::JsonValue(), format::JsonValue(format::lossy_path_text(*args.cover))));
  report.changed = !report.changes.empty();

  if (report.changed && !args.dry_run) {
    TRY(register_this_device(library));
    if (!core::metadata_is_empty(patch))
      if (auto recorded = core::update_edition_metadata(library, book, edition, patch); !recorded)
        return std::unexpected(cli_error_from_format_error(std::move(recorded).error()));
    if (cover)
      if (auto stored = core::set_edition_cover(library, book, edition, *cover); !stored)
        return std::unexpected(cli_error_from_format_error(std::move(stored).error()));
    write_pending_changes(library, book, edition);
    report.title = metadata_title_or(core::edition_view(library, book, edition), report.title);
  } else if (!args.dry_run) {
    // Nothing new to record, but what an earlier command recorded and was
    // cut short before it reached the files is written now.
    write_pending_changes(library, book, edition);
  }
  print_change_report(report, mode, "Edited " + in_typographic_quotes(report.title) + ".");
  return 0;
}

}  // namespace quelp::cli
