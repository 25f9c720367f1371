// Tracing, switched on for the whole process when QUELP_TRACE is present in
// the environment (any value, the empty one too). Timed steps ("spans") and
// slow or cloud-evicted file reads are reported on standard error. With the
// switch off nothing is measured: a traced read just runs its body.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelp::core {

// Decided on the first call in the process, from whether QUELP_TRACE is set;
// later changes to the environment change nothing.
bool trace_enabled();

// A reading of the monotonic clock.
struct MonotonicTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};
MonotonicTime monotonic_now();
// Whole milliseconds from `start` to `end`; 0 when `end` is earlier.
std::uint64_t elapsed_millis(MonotonicTime start, MonotonicTime end);

struct TraceSpan {
  std::string label;
  MonotonicTime start;
};

// A span only when tracing is on; the label is made only then.
template <class MakeLabel>
std::optional<TraceSpan> start_trace_span(MakeLabel&& make_label) {
  if (!trace_enabled()) return std::nullopt;
  return TraceSpan{std::string(make_label()), monotonic_now()};
}
// Writes "quelp: {label} took {ms} ms" for a span; nothing without one.
void finish_trace_span(std::optional<TraceSpan> span);

// What a traced read found out about its file before and after the body.
struct TracedFile {
  bool evicted = false;  // its contents live in the cloud
  std::uint64_t size = 0;
};
// The report line of a traced read (with its newline), or nothing when the
// read was quick and the file not evicted.
std::optional<std::string> traced_read_line(std::string_view verb, std::string_view path, std::uint64_t millis,
                                            bool evicted, std::uint64_t size);

namespace trace_detail {
bool file_is_evicted(const std::string& path);
std::uint64_t file_size_or_zero(const std::string& path);
void write_trace_line(const std::string& line);
}  // namespace trace_detail

// Runs `body` (a read of `path`) and, when tracing is on, reports it if it
// took 50 ms or more or the file was evicted. The body's result, error or
// not, is returned unchanged.
template <class Body>
auto traced_read(std::string_view verb, const std::string& path, Body&& body) -> decltype(body()) {
  if (!trace_enabled()) return body();
  const bool evicted = trace_detail::file_is_evicted(path);
  const MonotonicTime start = monotonic_now();
  auto result = body();
  const std::uint64_t millis = elapsed_millis(start, monotonic_now());
  if (evicted || millis >= 50) {
    if (auto line = traced_read_line(verb, path, millis, evicted, trace_detail::file_size_or_zero(path)))
      trace_detail::write_trace_line(*line);
  }
  return result;
}

}  // namespace quelp::core
