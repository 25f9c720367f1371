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

// The value of each byte as a lower-case hex digit; 0xFF for any other.
constexpr auto hex_values = [] {
  std::array<unsigned char, 256> values{};
  values.fill(0xFF);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; ++i) values['a' + i] = static_cast<unsigned char>(10 + i);
  return values;
}();

// The 32 bytes of a SHA-256 in lower-case hex; none for any other text.
// Every byte is looked up and the text refused after the last if any was no
// digit (a digit's value is below 16, so the union of the values has the
// high bit only then): the digits of a hash follow no pattern that a branch
// on each of them could foresee.
std::optional<std::array<unsigned char, 32>> digest_of(std::string_view hash) {
  if (hash.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  unsigned char all = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned char high = hex_values[static_cast<unsigned char>(hash[2 * i])];
    const unsigned char low = hex_values[static_cast<unsigned char>(hash[2 * i + 1])];
    all |= high | low;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  if ((all & 0x80) != 0) return std::nullopt;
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
  else {
    if (!others_) others_ = std::vector<std::string>();
    insert_sorted(*others_, std::string(hash));
  }
}

bool HashSet::contains(std::string_view hash) const {
  if (auto digest = digest_of(hash)) return std::binary_search(digests_.begin(), digests_.end(), *digest);
  return others_ && std::binary_search(others_->begin(), others_->end(), hash, std::less<>());
}

std::vector<std::string> HashSet::texts() const {
  std::vector<std::string> out = others_ ? *others_ : std::vector<std::string>();
  for (const auto &digest : digests_) out.push_back(hex_of(digest));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quelp::core
