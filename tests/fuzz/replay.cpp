// Feeds inputs to one fuzz target's entry function, as libFuzzer would, in
// the ordinary build:
//   fuzz_replay TARGET KEPT_FOLDER [[--lines] FILE]...
// Every file in KEPT_FOLDER (the inputs that once found a fault) is fed
// whole, then each FILE (every file of it, for a folder), or with --lines
// each non-empty line of it. An input
// that the reader mishandles ends the program on its signal or abort; when
// every input has been read or refused, it says how many went in; with no
// input at all it fails, as a replay of nothing would prove nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_entries.h"

namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Replay {
  const FuzzEntry& entry;
  std::size_t count = 0;

  void feed(std::string_view what, std::string_view bytes) {
    std::fprintf(stderr, "%s\n", std::string(what).c_str());
    // A copy of its own, so that a read past the end lands outside the bytes.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    entry.run(copy.data(), copy.size());
    ++count;
  }

  // Every regular file of the folder but its README, in byte order of their
  // names; a missing folder has none.
  void feed_folder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error))
      if (item.is_regular_file() && item.path().filename() != "README.md") files.push_back(item.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) feed(path.string(), read_whole(path));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET KEPT_FOLDER [[--lines] FILE]...\n");
    return 2;
  }
  const FuzzEntry* entry = fuzz_entries;
  while (entry->name != nullptr && std::strcmp(entry->name, argv[1]) != 0) ++entry;
  if (entry->name == nullptr) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    return 2;
  }
  Replay replay{*entry};

  replay.feed_folder(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const bool lines = std::strcmp(argv[i], "--lines") == 0;
    if (lines && ++i == argc) break;
    if (std::filesystem::is_directory(argv[i])) {
      replay.feed_folder(argv[i]);
      continue;
    }
    const std::string text = read_whole(argv[i]);
    if (!lines) {
      replay.feed(argv[i], text);
      continue;
    }
    std::size_t start = 0, number = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      ++number;
      if (end > start)
        replay.feed(std::string(argv[i]) + ":" + std::to_string(number), text.substr(start, end - start));
      start = end + 1;
    }
  }
  if (replay.count == 0) {
    std::fprintf(stderr, "fuzz_replay: no input for %s\n", entry->name);
    return 1;
  }
  std::printf("%s: %zu inputs read or refused\n", entry->name, replay.count);
  return 0;
}
