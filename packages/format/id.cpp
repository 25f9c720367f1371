#include "format/id.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>

#include "format/json.h"

namespace quelp::format {

namespace {

constexpr char alphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";

// Value of each byte in the alphabet, either case; 0xFF for any other byte.
constexpr auto decode_table = [] {
  struct Table {
    unsigned char v[256];
  } t{};
  for (auto& x : t.v) x = 0xFF;
  for (int i = 0; i < 32; ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    t.v[c] = static_cast<unsigned char>(i);
    if (c >= 'a' && c <= 'z') t.v[c - 'a' + 'A'] = static_cast<unsigned char>(i);
  }
  return t;
}();

[[noreturn]] void random_source_failed(int err) {
  // Making an identifier is impossible; nothing can carry on without one.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  const char prefix[] = "fatal: expected that the system has a random source: ";
  (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!write(STDERR_FILENO, text, std::strlen(text));
  (void)!write(STDERR_FILENO, "\n", 1);
  std::abort();
}

void fill_random(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      random_source_failed(errno);
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint64_t id_time_from_clock(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 +
         static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

Id128 id128_from_parts(std::uint64_t time_ms,
                       const unsigned char (&random)[16]) {
  std::uint16_t hi = static_cast<std::uint16_t>((random[6] << 8) | random[7]);
  std::uint64_t lo = 0;
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | random[i];
  return make_id128(time_ms, hi, lo);
}

Id128 new_id128() {
  unsigned char random[16];
  fill_random(random, sizeof random);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return id128_from_parts(id_time_from_clock(ts.tv_sec, ts.tv_nsec), random);
}

void write_id128(std::string& out, Id128 v) {
  char buf[id_text_length];
  // Character k holds bits 129-5k .. 125-5k; walk from the last character,
  // five bits at a time, through the two halves.
  std::uint64_t hi = v.hi, lo = v.lo;
  for (int k = static_cast<int>(id_text_length) - 1; k >= 0; --k) {
    buf[k] = alphabet[lo & 0x1F];
    lo = (lo >> 5) | (hi << 59);
    hi >>= 5;
  }
  out.append(buf, id_text_length);
}

std::string display_id128(Id128 v) {
  std::string out;
  write_id128(out, v);
  return out;
}

std::optional<Id128> parse_ulid_text(std::string_view text) {
  if (text.size() != id_text_length) return std::nullopt;
  std::uint64_t hi = 0, lo = 0;
  for (const char ch : text) {
    const unsigned char d = decode_table.v[static_cast<unsigned char>(ch)];
    if (d == 0xFF) return std::nullopt;
    hi = (hi << 5) | (lo >> 59);  // bits shifted past 127 are dropped
    lo = (lo << 5) | d;
  }
  return Id128{hi, lo};
}

bool is_valid_device_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  bool part_empty = true;
  for (const char c : text) {
    if (c == '-') {
      if (part_empty) return false;
      part_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      part_empty = false;
    } else {
      return false;
    }
  }
  return !part_empty;
}

namespace {

// Every device text met in this process, each at an address that stays. A
// device text is at most 64 bytes, and a library names few devices.
class DeviceTexts {
 public:
  const std::string* keep(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto found = texts_.find(text);
    if (found == texts_.end()) found = texts_.emplace(text).first;
    return &*found;
  }

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> texts_;  // nodes: their addresses stay
};

DeviceTexts& device_texts() {
  static DeviceTexts* texts = new DeviceTexts;  // never destroyed: ids may outlive static destruction
  return *texts;
}

// The kept text of `text`: the few devices a thread met last are looked
// up without the lock, as a log's lines mostly name one device.
const std::string* kept_device_text(std::string_view text) {
  constexpr std::size_t ways = 4;
  thread_local std::array<const std::string*, ways> recent{};
  thread_local std::size_t next = 0;
  for (const std::string* kept : recent)
    if (kept != nullptr && *kept == text) return kept;
  const std::string* kept = device_texts().keep(text);
  recent[next] = kept;
  next = (next + 1) % ways;
  return kept;
}

}  // namespace

const std::string& DeviceId::empty_text() {
  static const std::string empty;
  return empty;
}

std::expected<DeviceId, FormatError> parse_device_id(std::string_view text) {
  if (!is_valid_device_id(text))
    return std::unexpected(FormatError::invalid_input("device ID", text));
  return DeviceId(kept_device_text(text));
}

std::expected<Id128, JsonError> decode_id128(const JsonValue& value,
                                             std::string_view kind_name) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(json_invalid_type(value, "a string"));
  if (auto v = parse_ulid_text(*text)) return *v;
  return std::unexpected(
      to_json_error(FormatError::invalid_input(kind_name, *text)));
}

std::expected<DeviceId, JsonError> decode_device_id(const JsonValue& value) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(json_invalid_type(value, "a string"));
  auto id = parse_device_id(*text);
  if (!id) return std::unexpected(to_json_error(id.error()));
  return std::move(*id);
}

}  // namespace quelp::format
