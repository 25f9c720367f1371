// Paths of files inside a library as they are spelled on disk. Names synced
// from another machine may be stored in another Unicode normalisation form
// than the one an event or a file records, so each component is matched to
// the name actually in its folder.
#pragma once

#include <string>
#include <string_view>

namespace quelp::core {

// True when the two texts are equal after NFC normalisation.
bool names_equal_normalized(std::string_view a, std::string_view b);

// `folder` joined with the "/"-separated `relative` path (empty pieces
// skipped), each piece replaced by the name in its folder that equals it
// after normalisation when the piece itself is not there. Once a piece is
// missing, the rest is appended as given. Never fails.
std::string resolve_path_spelling(std::string_view folder, std::string_view relative);

// The last component does not begin with "." and ends in ".mp3" (any ASCII
// case), with something before the extension.
bool is_mp3_file_name(std::string_view path);

}  // namespace quelp::core
