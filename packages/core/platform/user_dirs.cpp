#include "core/platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/platform/path.h"
#include "format/utf8.h"

namespace quelp::core {

std::optional<std::string> home_folder() {
  const char *home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> xdg_root(const char *variable, const char *fallback) {
  std::optional<std::string> home = home_folder();
  if (!home) return std::nullopt;
  const char *value = std::getenv(variable);
  if (value != nullptr && value[0] == '/' && format::is_valid_utf8(value)) return std::string(value);
  return join_path(*home, fallback);
}

std::optional<std::string> state_root() { return xdg_root("XDG_STATE_HOME", ".local/state"); }

std::optional<std::string> data_root() { return xdg_root("XDG_DATA_HOME", ".local/share"); }

}  // namespace quelp::core
