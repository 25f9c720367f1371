// Clearing away what book folders on a Kobo are left holding once their
// books are gone: AppleDouble companions, `.DS_Store` files and unfinished
// copies.
#pragma once

#include <string>
#include <string_view>

namespace quelp::core {

// A name longer than one byte beginning with "._", ".DS_Store", or a name of
// at least 11 bytes ending in ".quelp-part".
bool is_leftover_name(std::string_view name);

// Whether every entry of the folder is a leftover or a folder holding only
// leftovers (an empty folder does). A symbolic link is never a leftover, so
// a folder holding one stays. False when the folder can't be listed.
bool folder_holds_only_leftovers(const std::string &folder);

// From `start` upwards, while below `stop`: removes each folder that holds
// only leftovers, with its AppleDouble companion in the parent; stops at the
// first folder that holds something else. `stop` itself stays. Links are
// removed as links; failures are ignored.
void prune_empty_book_folders(const std::string &stop, const std::string &start);

}  // namespace quelp::core
