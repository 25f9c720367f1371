#include "core/library/model/compact_values.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

namespace quelp::core {

CompactJsonObject::CompactJsonObject(const format::JsonObject &object) {
  if (object.empty()) return;
  // Written into the thread's own room, which keeps its size from one object
  // to the next, and kept in a text of just its length.
  thread_local std::string room;
  room.clear();
  format::write_canonical_json(room, object);
  text_.assign(room);
  // A very large object does not leave its room held by the thread.
  if (room.capacity() > (std::size_t{64} << 10)) std::string().swap(room);
}

format::JsonObject CompactJsonObject::object() const {
  if (text_.empty()) return {};
  auto value = format::parse_json(text_);
  // The text is the writer's own: it always reads back.
  if (!value || !value->is_object()) throw std::logic_error("a kept JSON object no longer reads");
  return std::move(*value->if_object());
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 32 bytes of a SHA-256 in lower-case hex; none for any other text.
std::optional<std::array<unsigned char, 32>> digest_of(std::string_view hash) {
  if (hash.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_digit(hash[2 * i]);
    const int low = hex_digit(hash[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return out;
}

std::string hex_of(const std::array<unsigned char, 32> &digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xF];
  }
  return out;
}

template <class T, class V>
void insert_sorted(std::vector<T> &values, V &&value) {
  auto at = std::lower_bound(values.begin(), values.end(), value);
  if (at == values.end() || *at != value) values.insert(at, T(std::forward<V>(value)));
}

}  // namespace

void HashSet::insert(std::string_view hash) {
  if (auto digest = digest_of(hash)) insert_sorted(digests_, *digest);
  else insert_sorted(others_, std::string(hash));
}

bool HashSet::contains(std::string_view hash) const {
  if (auto digest = digest_of(hash)) return std::binary_search(digests_.begin(), digests_.end(), *digest);
  return std::binary_search(others_.begin(), others_.end(), hash, std::less<>());
}

std::vector<std::string> HashSet::texts() const {
  std::vector<std::string> out = others_;
  for (const auto &digest : digests_) out.push_back(hex_of(digest));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quelp::core
