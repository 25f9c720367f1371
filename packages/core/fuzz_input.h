// What the fuzz targets share: a folder of their own for the readers that
// take paths, and one input cut into parts: the several answers of a
// server, or a first line and the rest.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelp::core::fuzz {

// A folder made once for the process in the system's temporary folder,
// removed with all it holds when the process ends normally.
// (Never destroyed itself, since the removal at exit reads it.)
inline const std::string& scratch_folder() {
  static const std::string& folder = *[] {
    const char* tmp = std::getenv("TMPDIR");
    auto* pattern = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quelp-fuzz-XXXXXX");
    if (::mkdtemp(pattern->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_folder(), ignored);
    });
    return pattern;
  }();
  return folder;
}

// A path below the scratch folder; its folders are made.
inline std::string scratch_path(std::string_view relative) {
  std::filesystem::path path = std::filesystem::path(scratch_folder()) / relative;
  std::filesystem::create_directories(path.parent_path());
  return path.string();
}

// Empties a folder below the scratch folder, or makes it, and gives its path.
inline std::string fresh_scratch_folder(std::string_view relative) {
  const std::string path = scratch_path(relative);
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  std::filesystem::create_directories(path);
  return path;
}

// Replaces the file at `path` with `bytes`.
inline void write_whole_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The answers a server gives in turn, separated in the input by lines that
// hold only "----" (no JSON text holds such a line).
inline std::vector<std::string_view> split_answers(std::string_view input) {
  constexpr std::string_view separator = "\n----\n";
  std::vector<std::string_view> answers;
  while (true) {
    const std::size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    answers.push_back(input.substr(0, at));
    input.remove_prefix(at + separator.size());
  }
  answers.push_back(input);
  return answers;
}

// An answer of split_answers as a status and a body: "status NNN" and a
// line before the body give that status, else it is 200.
struct ServerAnswer {
  std::uint16_t status = 200;
  std::string_view body;
};
inline ServerAnswer server_answer(std::string_view answer) {
  if (answer.size() >= 11 && answer.starts_with("status ") && answer[10] == '\n') {
    const auto digit = [&](std::size_t at) { return static_cast<std::uint16_t>(answer[at] - '0'); };
    return {static_cast<std::uint16_t>(digit(7) * 100 + digit(8) * 10 + digit(9)), answer.substr(11)};
  }
  return {200, answer};
}

// The input's first line (without its line end) and what follows it.
inline std::pair<std::string_view, std::string_view> first_line_and_rest(std::string_view input) {
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) return {input, {}};
  return {input.substr(0, end), input.substr(end + 1)};
}

}  // namespace quelp::core::fuzz
