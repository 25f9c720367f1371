// Writing the tags of a library's audio file: into a copy beside it, which
// then takes the file's name, so that a reader never meets a half-tagged
// file and a failure leaves the file as it was.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/audio/mod.h"
#include "core/library/disk/fs.h"
#include "format/format_error.h"
#include "format/records.h"

namespace quelp::core {

// Rewrites the tags of a file of the library as write_audio_tags does, but
// never directly: its tags are written into a copy beside it
// (`tag_copy_path`), which is then renamed over it. On any failure the copy is removed and the file is as it was. The
// library's lock is held throughout, because the copy's name is fixed.
std::expected<void, format::FormatError> write_audio_tags_atomically(const LibraryRoot& library,
                                                                     const std::string& path,
                                                                     const format::MetadataChanges& patch,
                                                                     const std::optional<CoverImage>& cover,
                                                                     bool keep_track_title);

}  // namespace quelp::core
