// Creator lists as importers and the edit command build them from lists of
// names, and the walk to a list's next author.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/records.h"

namespace quelp::core {

// Appends one creator per name, in order: the name trimmed, the one role,
// and the file-as form of the first current creator whose trimmed,
// lower-cased name is the same (none when it has none, or none matches).
void creators_from_names(const std::vector<std::string>& names, std::string_view role,
                         const std::vector<format::Creator>& current, std::vector<format::Creator>& out);

// One creator per name, in order, with the name as given, the one role (an
// empty role text when the role is empty) and no file-as form.
std::vector<format::Creator> creators_from_name_list(std::span<const std::string> names, std::string_view role);

// From `position` on, the first creator whose role list is empty or is
// exactly "aut", as a copy; `position` then stands just past it. None, with
// `position` at the end, when no creator is left that qualifies.
std::optional<format::Creator> first_author_creator(std::span<const format::Creator> creators,
                                                    std::size_t& position);

}  // namespace quelp::core
