// Finding the Kobos mounted on this machine: at a path the user gave, or
// among the entries of the folders where removable drives are mounted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kobo/device_state.h"

namespace quelp::core {

struct ConnectedKobo {
  std::string drive;  // as given, or the mount folder's entry
  KoboDeviceState state;
  friend bool operator==(const ConnectedKobo &, const ConnectedKobo &) = default;
};

// /Volumes, /media/{user}, /run/media/{user}, /media, with `USER` (empty
// when unset or not UTF-8).
std::vector<std::string> kobo_mount_places();

// With a path, that path alone; otherwise every entry of each place, place
// by place, in the order the file system lists them. Keeps those that are
// Kobos, in that order, each drive once. Never fails. Each Kobo's model is
// looked for only `with_model` (see read_kobo_device_state).
std::vector<ConnectedKobo> find_connected_kobos(const std::optional<std::string> &path,
                                                const std::vector<std::string> &places, bool with_model = true);

// Whether the device ID is the Kobo's add-on or KOReader ID.
bool kobo_carries_id(const KoboDeviceState &state, std::string_view id);

}  // namespace quelp::core
