#include "core/trace.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "format/format_error.h"

namespace quelp::core {

bool trace_enabled() {
  static const bool enabled = std::getenv("QUELP_TRACE") != nullptr;
  return enabled;
}

MonotonicTime monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

std::uint64_t elapsed_millis(MonotonicTime start, MonotonicTime end) {
  __int128 start_ns = static_cast<__int128>(start.seconds) * 1'000'000'000 + start.nanoseconds;
  __int128 end_ns = static_cast<__int128>(end.seconds) * 1'000'000'000 + end.nanoseconds;
  if (end_ns <= start_ns) return 0;
  const __int128 elapsed = end_ns - start_ns;
  const __int128 seconds = elapsed / 1'000'000'000;
  const __int128 nanos = elapsed % 1'000'000'000;
  const __int128 millis = seconds * 1000 + nanos / 1'000'000;
  return millis > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(millis);
}

void finish_trace_span(std::optional<TraceSpan> span) {
  if (!span) return;
  const std::uint64_t millis = elapsed_millis(span->start, monotonic_now());
  trace_detail::write_trace_line(fmt::format("quelp: {} took {} ms\n", span->label, millis));
}

std::optional<std::string> traced_read_line(std::string_view verb, std::string_view path, std::uint64_t millis,
                                            bool evicted, std::uint64_t size) {
  if (!evicted && millis < 50) return std::nullopt;
  return fmt::format("quelp: {} {} took {} ms ({} KB{})\n", verb, format::lossy_path_text(path), millis, size >> 10,
                     evicted ? ", its contents in the cloud" : "");
}

namespace trace_detail {

// Files are never evicted to a cloud on this platform: the file-status flag
// that marks such a file does not exist here, so there is nothing to ask.
bool file_is_evicted(const std::string&) { return false; }

std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// One write per line under one lock, so lines of concurrent reads never mix.
void write_trace_line(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace trace_detail
}  // namespace quelp::core
