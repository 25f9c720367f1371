#include "cli/dispatcher.h"

#include "cli/commands/adding.h"
#include "cli/commands/annotations.h"
#include "cli/commands/books.h"
#include "cli/commands/check.h"
#include "cli/commands/collections.h"
#include "cli/commands/devices.h"
#include "cli/commands/edit.h"
#include "cli/commands/editions.h"
#include "cli/commands/history.h"
#include "cli/commands/import.h"
#include "cli/commands/insights.h"
#include "cli/commands/lookup.h"
#include "cli/commands/reading.h"
#include "cli/commands/removal.h"
#include "cli/commands/settings.h"
#include "cli/commands/tidy.h"
#include "cli/dirs.h"
#include "cli/mcp.h"
#include "cli/open_library.h"
#include "cli/update.h"
#include "core/library/index/launch_cache.h"
#include "core/library/open/pending_imports.h"
#include "core/trace.h"

namespace quelp::cli {

CliError command_not_in_this_build(CommandKind kind) {
  return new_cli_error("The \u201c" + std::string(command_word(kind)) +
                       "\u201d command isn't available in this build of quelp yet.");
}

namespace {

// Whether the command only lists the books' summaries (a listing, a search,
// a list of names), which is all that its library is opened for. Named one
// by one: a command added to those that only read the library reads all of
// it until it is known to need no more.
bool only_lists_books(const CliCommand& command) {
  switch (command.kind()) {
    case CommandKind::Books:
    case CommandKind::Search:
    case CommandKind::Authors:
    case CommandKind::Series:
    case CommandKind::Genres:
    case CommandKind::Locations:
    case CommandKind::Publishers:
    case CommandKind::Languages:
      return true;
    case CommandKind::Collections:
      return !std::get<cmd::Collections>(command.value).command;
    default:
      return false;
  }
}

// Whether the command syncs a Kobo.
bool syncs_kobo(const CliCommand& command) {
  if (command.kind() != CommandKind::Devices) return false;
  const auto& devices = std::get<cmd::Devices>(command.value);
  return devices.command && std::holds_alternative<DevicesSync>(*devices.command);
}

// Whether the command neither shows nor changes the books' reading sessions
// and progress points (it may change everything else), so that its model
// can be opened without them, as a listing's is: the books read on workers
// keep only their sessions' latest end, and the model takes that much less
// memory (`show` gives a book's latest progress and last reading, which such
// a model keeps). A Kobo sync reads what it writes to the Kobo's reader
// from the book folders' logs, not from the model, which it takes its
// books' editions and collections from. The history and insights, the
// read-throughs and an Audiobookshelf import keep them, as does every
// command not named here.
bool does_without_reading_history(const CliCommand& command) {
  switch (command.kind()) {
    case CommandKind::Import:
      return !std::get<cmd::Import>(command.value).args->audiobookshelf;
    case CommandKind::Add:
    case CommandKind::Attach:
    case CommandKind::Kind:
    case CommandKind::Status:
    case CommandKind::Rate:
    case CommandKind::Edit:
    case CommandKind::Lookup:
    case CommandKind::Primary:
    case CommandKind::Transform:
    case CommandKind::Review:
    case CommandKind::Annotations:
    case CommandKind::Collections:
    case CommandKind::Tidy:
    case CommandKind::Delete:
    case CommandKind::Remove:
    case CommandKind::Merge:
    case CommandKind::Show:
      return true;
    case CommandKind::Devices:
      return syncs_kobo(command);
    default:
      return only_lists_books(command);
  }
}

// Whether the command only reads the library, which run_reading_command
// below then runs: the listings, and `show`. Told before the library is
// opened, so that the open of a command that may change it leaves the launch
// cache to the let-go after it.
bool only_reads_library(const CliCommand& command) {
  return command.kind() == CommandKind::Show || only_lists_books(command);
}

// Whether the command may change the library (or its files): every command
// but those that only read it, the reports and the listings of the commands
// that also change.
bool may_change_library(const CliCommand& command) {
  if (only_reads_library(command)) return false;
  switch (command.kind()) {
    case CommandKind::Check:
    case CommandKind::History:
    case CommandKind::Insights:
      return false;
    case CommandKind::Devices:
      return std::get<cmd::Devices>(command.value).command.has_value();
    case CommandKind::Annotations:
      return std::get<cmd::Annotations>(command.value).args.command.has_value();
    case CommandKind::Readthroughs:
      return std::get<cmd::Readthroughs>(command.value).args.command.has_value();
    case CommandKind::Tidy:
      return std::get<cmd::Tidy>(command.value).args.command.has_value();
    case CommandKind::Settings:
      return std::get<cmd::Settings>(command.value).command.has_value();
    default:
      return true;
  }
}

// A command that only reads the opened library, which it is given unchangeable;
// none for every other command.
std::optional<std::expected<int, CliError>> run_reading_command(const core::LibraryModel& library,
                                                                const CliCommand& command, OutputMode mode) {
  if (!only_reads_library(command)) return std::nullopt;
  auto names = [&](NameListKind list, const NamesArgs& args) -> std::expected<int, CliError> {
    return run_names_command(library, list, args.sort, mode);
  };
  switch (command.kind()) {
    case CommandKind::Books:
      return run_books_command(library, std::get<cmd::Books>(command.value).args, mode);
    case CommandKind::Show:
      return run_show_command(library, std::get<cmd::Show>(command.value).book, mode);
    case CommandKind::Search:
      return run_search_command(library, std::get<cmd::Search>(command.value).text, mode);
    case CommandKind::Authors:
      return names(NameListKind::authors, std::get<cmd::Authors>(command.value).args);
    case CommandKind::Series:
      return names(NameListKind::series, std::get<cmd::Series>(command.value).args);
    case CommandKind::Genres:
      return names(NameListKind::genres, std::get<cmd::Genres>(command.value).args);
    case CommandKind::Locations:
      return names(NameListKind::locations, std::get<cmd::Locations>(command.value).args);
    case CommandKind::Publishers:
      return names(NameListKind::publishers, std::get<cmd::Publishers>(command.value).args);
    case CommandKind::Languages:
      return names(NameListKind::languages, std::get<cmd::Languages>(command.value).args);
    case CommandKind::Collections:
      return names(NameListKind::collections, std::get<cmd::Collections>(command.value).names);
    default:
      return std::nullopt;
  }
}

// A command that works on the opened library; the library stays the
// dispatcher's, which lets it go afterwards.
std::expected<int, CliError> run_library_command(core::LibraryModel& library, CliCommand&& command, OutputMode mode,
                                                 bool may_ask) {
  const CommandKind kind = command.kind();
  switch (kind) {
    case CommandKind::Import:
      return run_import_command(library, *std::get<cmd::Import>(command.value).args, mode, may_ask);
    case CommandKind::Add:
      return run_add_command(library, mode, std::get<cmd::Add>(command.value).args, process_environment());
    case CommandKind::Attach:
      return run_attach_command(library, mode, std::get<cmd::Attach>(command.value).args);
    case CommandKind::Kind:
      return run_kind_command(library, mode, std::get<cmd::Kind>(command.value).args);
    case CommandKind::Collections:
      return run_collections_command(library, *std::get<cmd::Collections>(command.value).command, mode, may_ask);
    case CommandKind::Devices: {
      const auto& devices = std::get<cmd::Devices>(command.value);
      if (!devices.command) return run_devices_list(library, mode);
      return run_devices_subcommand(library, *devices.command, mode, may_ask);
    }
    case CommandKind::Check:
      return run_check_command(library, mode);
    case CommandKind::Status: {
      const auto& status = std::get<cmd::Status>(command.value);
      return run_status_command(library, status.book, status.status, status.dry_run, mode);
    }
    case CommandKind::Rate: {
      const auto& rate = std::get<cmd::Rate>(command.value);
      return run_rate_command(library, rate.book, rate.stars, rate.dry_run, mode);
    }
    case CommandKind::Lookup:
      return run_lookup_command(library, mode, std::get<cmd::Lookup>(command.value).args, process_environment());
    case CommandKind::Review:
      return run_review_command(library, std::get<cmd::Review>(command.value).args, mode);
    case CommandKind::Readthroughs:
      return run_readthroughs_command(library, std::get<cmd::Readthroughs>(command.value).args, mode);
    case CommandKind::Delete: {
      const auto& deletion = std::get<cmd::Delete>(command.value);
      if (deletion.missing) return run_delete_missing_command(library, deletion.flags, mode, may_ask);
      return run_delete_command(library, deletion.books, deletion.flags, mode, may_ask);
    }
    case CommandKind::Remove: {
      const auto& removal = std::get<cmd::Remove>(command.value);
      return run_remove_command(library, removal.book, removal.edition, removal.flags, mode, may_ask);
    }
    case CommandKind::Merge: {
      const auto& merge = std::get<cmd::Merge>(command.value);
      return run_merge_command(library, merge.book, merge.into, merge.dry_run, mode);
    }
    case CommandKind::Annotations:
      return run_annotations_command(library, std::get<cmd::Annotations>(command.value).args, mode, may_ask);
    case CommandKind::History:
      return run_history_command(library, std::get<cmd::History>(command.value).args, mode);
    case CommandKind::Insights:
      return run_insights_command(library, std::get<cmd::Insights>(command.value).args, mode);
    case CommandKind::Tidy:
      return run_tidy_command(library, std::get<cmd::Tidy>(command.value).args, mode);
    case CommandKind::Edit:
      return run_edit_command(library, *std::get<cmd::Edit>(command.value).args, mode);
    case CommandKind::Primary:
      return run_primary_command(library, std::get<cmd::Primary>(command.value).args, mode);
    case CommandKind::Transform:
      return run_transform_command(&library, std::get<cmd::Transform>(command.value).args, mode);
    case CommandKind::Settings:
      return run_settings_command(library, std::get<cmd::Settings>(command.value).command, mode);
    default:
      break;
  }
  return std::unexpected(command_not_in_this_build(kind));
}

}  // namespace

std::expected<int, CliError> run(CliCommand&& command, const Global& global, OutputMode mode, bool may_ask) {
  const CommandKind kind = command.kind();
  switch (kind) {
    case CommandKind::Init:
      return run_init_command(std::get<cmd::Init>(command.value).folder, mode);
    case CommandKind::Config:
      return run_config_command(std::get<cmd::Config>(command.value).command, mode);
    case CommandKind::Completions:
      return run_completions_command(std::get<cmd::Completions>(command.value).shell);
    case CommandKind::Man:
      return run_man_command(std::get<cmd::Man>(command.value).folder);
    case CommandKind::Mcp:
      return run_mcp_command(std::get<cmd::Mcp>(command.value).args, global);
    case CommandKind::Update:
      return run_update_command(std::get<cmd::Update>(command.value).args, mode);
    case CommandKind::Transform:
      // Listing the transforms needs no library.
      if (std::get<cmd::Transform>(command.value).args.list)
        return run_transform_command(nullptr, std::get<cmd::Transform>(command.value).args, mode);
      break;
    default:
      break;
  }
  // Every other command works on a library: a library that can't be found or
  // opened is reported before the command runs.
  // The launch cache is written once, when the library is let go or, for a
  // command that only reads the library, beside the command as it runs.
  const bool reads_only = only_reads_library(command);
  auto library = open_library_for_command(global, does_without_reading_history(command), may_change_library(command));
  if (!library) return std::unexpected(std::move(library).error());
  if (reads_only) core::write_launch_cache_beside(*library);
  std::optional<core::TraceSpan> span =
      core::start_trace_span([&] { return "running " + std::string(command_word(kind)); });
  std::optional<std::expected<int, CliError>> read = run_reading_command(*library, command, mode);
  const bool only_read = read.has_value();
  std::expected<int, CliError> result =
      only_read ? std::move(*read) : run_library_command(*library, std::move(command), mode, may_ask);
  core::finish_trace_span(std::move(span));
  // Letting the library go writes its index and launch cache, whether the
  // command succeeded or not; the process ends next, so its memory is not
  // handed back piece by piece. A command that only read the library leaves
  // the launch cache as the write beside it left it; after any other, the
  // one write of the launch cache is this one.
  if (only_read) core::leave_unchanged_library_saving_caches(std::move(*library));
  else core::leave_library_saving_caches(std::move(*library));
  return result;
}

}  // namespace quelp::cli
