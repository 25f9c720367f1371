// Moving files and folders to this user's Trash, kept the way desktop file
// managers keep it, so they show the item and can put it back.
#pragma once

#include <expected>
#include <string>

#include "format/format_error.h"

namespace quelp::core {

// Moves the file, folder or symbolic link at `path` into the Trash of its
// file system and returns where it now lies. Only the parent folder is
// resolved: a symbolic link is moved itself, not what it points to.
//
// Items on the home folder's file system go to $XDG_DATA_HOME/Trash
// (~/.local/share/Trash); others to $topdir/.Trash/$uid when $topdir/.Trash
// is a sticky folder that is not a link, else to $topdir/.Trash-$uid. The
// entry info/NAME.trashinfo (NAME, NAME.2, ...) is reserved exclusively and
// written before the item is renamed into files/NAME; a failed rename
// removes it again. Nothing is ever copied, and nothing is deleted in place
// of trashing: without a usable Trash the result is an error.
std::expected<std::string, format::IoError> move_to_trash(const std::string &path);

}  // namespace quelp::core
