#include "core/fetch/client.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/platform/file.h"
#include "format/result.h"

namespace quelp::core {

namespace {

class SystemFetchClock final : public FetchClock {
 public:
  std::chrono::nanoseconds monotonic_now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  std::int64_t wall_now_ns() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
  void sleep_for(std::chrono::nanoseconds span) override {
    // std::this_thread::sleep_for resumes after interruptions by itself.
    if (span.count() > 0) std::this_thread::sleep_for(span);
  }
};

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kFreshFor = 604'800 * kSecond;  // a week
constexpr std::int64_t kRefusedFor = 3'600 * kSecond;  // an hour

// The modification time of a file, nanoseconds since the epoch.
std::optional<std::int64_t> modified_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
}

std::string sha256_hex_of(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_digest(digest);
}

// Writes `bytes` to a file of its own in the folder and renames it over
// `path`, so that a reader sees the old answer or the new one, never a file
// cut short. Failures are ignored: the cache is best effort.
void write_cache_file(const std::string& folder, const std::string& path, std::string_view bytes) {
  if (make_folders(folder, 0777) != 0) return;
  std::string temporary = folder + "/.answer-XXXXXX.quelp-tmp";
  const int fd = ::mkostemps(temporary.data(), 10, O_CLOEXEC);
  if (fd < 0) return;
  // Private to this user (0600), as the cache folder's answers are.
  bool ok = true;
  std::string_view rest = bytes;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

FetchClock& system_fetch_clock() {
  static SystemFetchClock clock;
  return clock;
}

std::chrono::nanoseconds provider_spacing(std::string_view provider) {
  using std::chrono::milliseconds;
  if (provider == "openlibrary" || provider == "inventaire") return milliseconds(350);
  if (provider == "applebooks") return milliseconds(3000);
  return milliseconds(1000);
}

FetchClient::FetchClient(FetchTransport& transport, std::optional<std::string> cache_folder,
                         std::array<std::chrono::nanoseconds, 2> retry_delays, FetchClock& clock)
    : transport_(transport), cache_folder_(std::move(cache_folder)), retry_delays_(retry_delays), clock_(clock) {}

std::optional<std::string> FetchClient::answer_cache_path(std::string_view url) const {
  if (!cache_folder_) return std::nullopt;
  return *cache_folder_ + "/" + sha256_hex_of(url);
}

std::optional<std::string> FetchClient::refused_marker_path(std::string_view provider) const {
  if (!cache_folder_) return std::nullopt;
  return *cache_folder_ + "/refused-" + std::string(provider);
}

std::expected<std::optional<format::JsonValue>, format::FormatError> FetchClient::get_json(std::string_view provider,
                                                                                          const std::string& url) {
  const std::optional<std::string> path = answer_cache_path(url);
  if (path) {
    if (std::optional<std::int64_t> modified = modified_ns(*path)) {
      const std::int64_t now = clock_.wall_now_ns();
      const bool fresh = *modified > now || now - *modified <= kFreshFor;
      if (fresh) {
        if (auto cached = read_regular_file(*path, large_file_cap)) {
          if (cached->empty()) return std::optional<format::JsonValue>();
          if (auto value = format::parse_json(*cached)) return std::optional<format::JsonValue>(std::move(*value));
        }
      }
    }
  }
  std::optional<std::string> body = TRY(throttled_get(provider, url));
  std::optional<format::JsonValue> value;
  if (body) {
    auto parsed = format::parse_json(*body);
    if (!parsed) return std::unexpected(format::FormatError::json(parsed.error()));
    value = std::move(*parsed);
  }
  if (path) write_cache_file(*cache_folder_, *path, body ? *body : std::string_view());
  return value;
}

std::chrono::nanoseconds FetchClient::reserve_start(std::string_view provider) {
  const std::chrono::nanoseconds now = clock_.monotonic_now();
  std::chrono::nanoseconds start = now;
  {
    std::lock_guard lock(next_mutex_);
    auto found = next_request_at_.find(provider);
    if (found != next_request_at_.end() && found->second > now) start = found->second;
    next_request_at_.insert_or_assign(std::string(provider), start + provider_spacing(provider));
  }
  if (start > now) clock_.sleep_for(start - now);
  return start;
}

bool FetchClient::is_refused(std::string_view provider) {
  {
    std::lock_guard lock(refused_mutex_);
    if (refused_providers_.contains(provider)) return true;
  }
  if (std::optional<std::string> marker = refused_marker_path(provider)) {
    if (std::optional<std::int64_t> modified = modified_ns(*marker)) {
      const std::int64_t now = clock_.wall_now_ns();
      if (*modified <= now && now - *modified < kRefusedFor) return true;
    }
  }
  return false;
}

void FetchClient::refuse(std::string_view provider) {
  {
    std::lock_guard lock(refused_mutex_);
    refused_providers_.emplace(provider);
  }
  if (std::optional<std::string> marker = refused_marker_path(provider))
    write_cache_file(*cache_folder_, *marker, "");
}

std::expected<std::optional<std::string>, format::FormatError> FetchClient::throttled_get(std::string_view provider,
                                                                                         const std::string& url) {
  if (is_refused(provider)) return std::unexpected(answer_error(provider, 429, url));
  for (std::size_t attempt = 0;; ++attempt) {
    reserve_start(provider);
    auto answer = transport_.get(url);
    if (!answer) return std::unexpected(connection_error(provider, answer.error(), url));
    const std::uint16_t status = answer->status;
    if (status >= 200 && status <= 299) return std::optional<std::string>(std::move(answer->body));
    if (status == 404) return std::optional<std::string>();
    if (status == 400 && provider == "inventaire") return std::optional<std::string>();
    if (status == 429 || status == 503) {
      if (attempt < retry_delays_.size()) {
        clock_.sleep_for(retry_delays_[attempt]);
        continue;
      }
      refuse(provider);
    }
    return std::unexpected(answer_error(provider, status, url));
  }
}

std::string encode_query_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (kept) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string hex_digest(std::span<const unsigned char, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

format::FormatError answer_error(std::string_view provider, std::uint16_t status, std::string_view url) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(status));
  return format::FormatError::invalid("answer", std::string(provider) + ": HTTP " + digits + " (" + std::string(url) + ")");
}

format::FormatError connection_error(std::string_view provider, std::string_view error, std::string_view url) {
  return format::FormatError::invalid("connection", std::string(provider) + ": " + std::string(error) + " (" +
                                                        std::string(url) + ")");
}

}  // namespace quelp::core
