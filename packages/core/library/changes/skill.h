// The library's skill: the instruction file for AI agents that every library
// carries, as `SKILL.md` in `.agents/skills/quelp/` and `.claude/skills/quelp/`,
// written or taken away by the library's `skill` setting.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/format_error.h"

namespace quelp::core {

struct LibraryModel;

// The skill version that skill_text() declares. Raise it whenever the text
// changes, so that libraries holding an older copy get the new one.
inline constexpr std::uint32_t current_skill_version = 3;

// The skill folders, relative to the library root, in the order handled.
inline constexpr std::string_view skill_folders[] = {".agents/skills/quelp", ".claude/skills/quelp"};

// The one text written into every SKILL.md: front matter with name,
// description and metadata.version, then the skill itself.
std::string_view skill_text();

// The version in a SKILL.md's front matter (`version` inside `metadata`,
// optionally quoted or with a leading "+"), or none: a file without one is
// not the program's own.
std::optional<std::uint32_t> skill_file_version(std::string_view text);

// The regular files directly in a skill folder other than SKILL.md (not
// folders, not links); none when the folder cannot be read.
std::vector<std::string> skill_folder_others(const std::string &folder);

// With `skill` on, writes SKILL.md where it is missing, unreadable or older
// than this version, and removes the other files of the skill folders; with
// it off, removes the program's own SKILL.md with the other files and the
// folders left empty, up to the library root. Files the user wrote (without a
// skill version) are never touched. A library that may not be written or is
// still being read is left alone. Stops at the first failure.
std::expected<void, format::FormatError> install_skill_files(LibraryModel &library);

}  // namespace quelp::core
