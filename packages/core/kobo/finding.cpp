#include "core/kobo/finding.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>

#include "core/platform/path.h"
#include "format/utf8.h"

namespace quelp::core {

std::vector<std::string> kobo_mount_places() {
  std::string user;
  if (const char *value = ::getenv("USER"); value != nullptr && format::is_valid_utf8(value)) user = value;
  return {"/Volumes", join_path("/media", user), join_path("/run/media", user), "/media"};
}

std::vector<ConnectedKobo> find_connected_kobos(const std::optional<std::string> &path,
                                                const std::vector<std::string> &places, bool with_model) {
  std::vector<std::string> candidates;
  if (path) {
    candidates.push_back(*path);
  } else {
    for (const std::string &place : places) {
      DIR *dir = ::opendir(place.c_str());
      if (dir == nullptr) continue;
      while (struct dirent *entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        candidates.push_back(join_path(place, name));
      }
      ::closedir(dir);
    }
  }
  std::vector<ConnectedKobo> found;
  for (const std::string &candidate : candidates) {
    // /media is listed twice when USER is unset; a drive is kept once.
    if (std::ranges::any_of(found, [&](const ConnectedKobo &kobo) { return kobo.drive == candidate; })) continue;
    if (std::optional<KoboDeviceState> state = read_kobo_device_state(candidate, with_model))
      found.push_back(ConnectedKobo{candidate, std::move(*state)});
  }
  return found;
}

bool kobo_carries_id(const KoboDeviceState &state, std::string_view id) {
  return (state.addon_device_id && *state.addon_device_id == id) ||
         (state.koreader_device_id && *state.koreader_device_id == id);
}

}  // namespace quelp::core
