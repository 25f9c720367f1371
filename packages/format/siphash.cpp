#include "format/siphash.h"

#include <bit>

namespace quelp::format {

namespace {

inline void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

SipHasher::SipHasher(int compression_rounds, int finalization_rounds, std::uint64_t key0, std::uint64_t key1)
    : c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds),
      v_{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
         key1 ^ 0x7465646279746573ULL} {}

void SipHasher::compress(std::uint64_t block) {
  v_[3] ^= block;
  for (int i = 0; i < c_rounds_; ++i) sip_round(v_);
  v_[0] ^= block;
}

void SipHasher::write(std::string_view bytes) {
  length_ += bytes.size();
  for (unsigned char byte : bytes) {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

void SipHasher::write_u64_le(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  write(std::string_view(bytes, 8));
}

std::uint64_t SipHasher::finish() const {
  SipHasher last = *this;
  std::uint64_t block = last.tail_ | ((length_ & 0xff) << 56);
  last.compress(block);
  last.v_[2] ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(last.v_);
  return last.v_[0] ^ last.v_[1] ^ last.v_[2] ^ last.v_[3];
}

std::uint64_t siphash13(std::string_view bytes) {
  SipHasher hasher(1, 3, 0, 0);
  hasher.write(bytes);
  return hasher.finish();
}

std::uint64_t path_hash(std::string_view path) {
  SipHasher hasher(1, 3, 0, 0);
  std::uint64_t counter = 0;
  auto feed = [&](std::string_view piece) {
    hasher.write(piece);
    counter += piece.size();
    counter = std::rotr(counter, 2);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    if (i > start) feed(path.substr(start, i - start));
    start = i + 1;
    // A "." piece right after a "/" (alone at the end, or before another "/")
    // says nothing about the folder and is skipped.
    std::string_view tail = path.substr(start);
    if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && tail[1] == '/')) start += 1;
  }
  if (start < path.size()) feed(path.substr(start));
  hasher.write_u64_le(counter);
  return hasher.finish();
}

}  // namespace quelp::format
