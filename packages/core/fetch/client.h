// The one HTTP client that the metadata providers of a look-up share: each
// provider's requests spaced apart across all threads, answers of 429 and
// 503 retried after fixed waits, a provider that keeps refusing left alone
// for the run and, through a marker file, for an hour, and every JSON answer
// kept for a week in this user's cache.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/fetch/transport.h"
#include "format/format_error.h"
#include "format/json.h"

namespace quelp::core {

// The clocks and the sleep of the client, so that tests can run it on
// their own time.
class FetchClock {
 public:
  virtual ~FetchClock() = default;
  // The monotonic clock, for spacing requests.
  virtual std::chrono::nanoseconds monotonic_now() = 0;
  // The wall clock, nanoseconds since the Unix epoch, for the ages of files.
  virtual std::int64_t wall_now_ns() = 0;
  // Sleeps the whole span.
  virtual void sleep_for(std::chrono::nanoseconds span) = 0;
};

// The system's clocks and sleep.
FetchClock& system_fetch_clock();

// The least time between the starts of two requests to one provider.
std::chrono::nanoseconds provider_spacing(std::string_view provider);

class FetchClient {
 public:
  // Without a cache folder nothing is cached and refusals last for the run.
  FetchClient(FetchTransport& transport, std::optional<std::string> cache_folder,
              std::array<std::chrono::nanoseconds, 2> retry_delays, FetchClock& clock = system_fetch_clock());

  // A JSON answer, fresh from the cache or fetched; none for "not found".
  std::expected<std::optional<format::JsonValue>, format::FormatError> get_json(std::string_view provider,
                                                                               const std::string& url);
  // The body of an answer, never cached; none for "not found".
  std::expected<std::optional<std::string>, format::FormatError> throttled_get(std::string_view provider,
                                                                              const std::string& url);

  std::optional<std::string> answer_cache_path(std::string_view url) const;
  std::optional<std::string> refused_marker_path(std::string_view provider) const;

 private:
  std::chrono::nanoseconds reserve_start(std::string_view provider);
  bool is_refused(std::string_view provider);
  void refuse(std::string_view provider);

  FetchTransport& transport_;
  std::optional<std::string> cache_folder_;
  std::array<std::chrono::nanoseconds, 2> retry_delays_;
  FetchClock& clock_;
  // Never held together, nor while sleeping, sending or touching files.
  std::mutex next_mutex_;
  std::map<std::string, std::chrono::nanoseconds, std::less<>> next_request_at_;
  std::mutex refused_mutex_;
  std::set<std::string, std::less<>> refused_providers_;
};

// One value of a URL query, form-encoded: A-Z, a-z, 0-9 and "-._~" kept, a
// space as "+", every other byte as %XX in upper-case hexadecimal.
std::string encode_query_component(std::string_view text);

// A 32-byte digest as 64 lower-case hexadecimal digits.
std::string hex_digest(std::span<const unsigned char, 32> digest);

// An answer's failure as the providers report it: "invalid answer: {provider}:
// HTTP {status} ({url})", or "invalid connection: {provider}: {error} ({url})".
format::FormatError answer_error(std::string_view provider, std::uint16_t status, std::string_view url);
format::FormatError connection_error(std::string_view provider, std::string_view error, std::string_view url);

}  // namespace quelp::core
