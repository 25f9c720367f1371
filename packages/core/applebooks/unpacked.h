// EPUBs that Apple Books keeps unpacked, as a folder: zipped into an
// archive of our own before they are imported. The user's folder is only
// read, and only its regular files go in: symbolic links and special files
// are left out without being followed, so nothing from elsewhere on the
// disk can be pulled into the library through a link.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quelp::core {

// "{asset ID with every character but ASCII letters and digits dropped}.epub"
std::string applebooks_archive_name(std::string_view asset_id);

// Zips `folder` into `staging` under `applebooks_archive_name(asset_id)`,
// a file that must not exist yet. The archive holds first "mimetype",
// stored, with the text "application/epub+zip", then every regular file
// under the folder in byte order of its "/"-separated relative path,
// deflated, leaving out files named "mimetype", names beginning with
// "iTunesMetadata" and names ending in ".DS_Store". The archive's path, or
// "{archive path}: {reason}"; a failed archive is removed.
std::expected<std::string, std::string> zip_applebooks_folder(const std::string& folder, const std::string& staging,
                                                              std::string_view asset_id);

}  // namespace quelp::core
