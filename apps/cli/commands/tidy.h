// `quelp tidy`: the fixes the tidy rules propose for the library's metadata,
// listed one line each as "before → after"; `tidy accept` records them as
// edits and writes the books' files, `tidy dismiss` turns them down for good
// on every device. Suggestions are named by their IDs or unique starts of
// them, or all at once with --all, narrowed by --rule.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/output.h"
#include "core/library/model/model.h"
#include "core/tidy/suggestions.h"

namespace quelp::cli {

// The run's suggestions in its order; with rules, only those of these rules.
std::vector<core::TidySuggestion> list_tidy_suggestions(const core::LibraryModel &library,
                                                        const std::vector<std::string> &rules);

// With `all`, the listed suggestions; otherwise the one suggestion each ID
// (trimmed, lower-cased) starts, in the order given, each once.
std::expected<std::vector<core::TidySuggestion>, CliError> pick_tidy_suggestions(
    const core::LibraryModel &library, const std::vector<std::string> &ids, bool all,
    const std::vector<std::string> &rules);

// "{before} → {after}", each side narrowed to what the change alters.
std::string tidy_change_text(const core::TidySuggestion &suggestion);

std::expected<int, CliError> run_tidy_command(core::LibraryModel &library, const TidyArgs &args, OutputMode mode);

}  // namespace quelp::cli
