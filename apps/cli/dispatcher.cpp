#include "cli/dispatcher.h"

#include "cli/dirs.h"
#include "cli/open_library.h"
#include "core/library/pending_imports.h"

namespace quelp::cli {

CliError command_not_in_this_build(CommandKind kind) {
  return new_cli_error("The \u201c" + std::string(command_word(kind)) +
                       "\u201d command isn't available in this build of quelp yet.");
}

namespace {

// A command that works on the opened library; the library stays the
// dispatcher's, which lets it go afterwards.
std::expected<int, CliError> run_library_command(core::LibraryModel& library, CliCommand&& command, OutputMode mode,
                                                 bool may_ask) {
  (void)library;
  (void)mode;
  (void)may_ask;  // no command of this build asks a question yet
  return std::unexpected(command_not_in_this_build(command.kind()));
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
    case CommandKind::Update:
      return std::unexpected(command_not_in_this_build(kind));
    case CommandKind::Transform:
      // Listing the transforms needs no library.
      if (std::get<cmd::Transform>(command.value).args.list) return std::unexpected(command_not_in_this_build(kind));
      break;
    default:
      break;
  }
  // Every other command works on a library: a library that can't be found or
  // opened is reported before the command runs.
  auto library = open_library_for_command(global);
  if (!library) return std::unexpected(std::move(library).error());
  std::expected<int, CliError> result = run_library_command(*library, std::move(command), mode, may_ask);
  // Letting the library go writes its index and launch cache, whether the
  // command succeeded or not.
  core::drop_library_saving_caches(std::move(*library));
  return result;
}

}  // namespace quelp::cli
