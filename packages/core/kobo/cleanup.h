// Clearing away what belongs to a book file on a Kobo once the file is
// deleted or replaced: the reader's cached cover images of it, the add-on's
// details of it, and book folders left holding only AppleDouble companions,
// `.DS_Store` files and unfinished copies.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "format/format_error.h"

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

// The name the reader files a book file's cached images under:
// "file:///mnt/onboard/{kobo path}" with each space, ".", "/" and ":" made
// "_".
std::string kobo_image_id(std::string_view kobo_path);
// The folder of those images below the drive's root: ".kobo-images/{a}/{b}"
// from the image identifier's hash.
std::string kobo_image_folder(std::string_view image_id);

// Deletes the images of `.kobo-images/{a}/{b}` named "{image id} - ...";
// never fails.
void remove_kobo_cover_thumbnails(const std::string &drive, std::string_view kobo_path);

// Takes the book file's entry out of `.adds/quelp/details.json`; the file
// is rewritten only when it had one. Fails only with the write's error.
std::expected<void, format::FormatError> forget_book_details(const std::string &drive, std::string_view kobo_path);

}  // namespace quelp::core
