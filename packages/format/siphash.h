// SipHash-1-3 and the path hash built on it. The path hash names per-library
// files kept on this machine (the launch cache, the per-library locks), so it
// must stay stable across releases.
#pragma once

#include <cstdint>
#include <string_view>

namespace quelp::format {

// SipHash-c-d over a byte stream that is fed piece by piece; the result is the
// same as one call over the concatenation of the pieces.
class SipHasher {
 public:
  SipHasher(int compression_rounds, int finalization_rounds, std::uint64_t key0, std::uint64_t key1);
  void write(std::string_view bytes);
  void write_u64_le(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);
  int c_rounds_;
  int d_rounds_;
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;  // bytes not yet forming a whole 8-byte block
  unsigned tail_len_ = 0;
  std::uint64_t length_ = 0;
};

// SipHash-1-3 with both keys zero over one message.
std::uint64_t siphash13(std::string_view bytes);

// The 64-bit hash of a folder path: its pieces between "/" are fed to
// SipHash-1-3 (zero keys) one after the other, skipping empty pieces and a "."
// piece that follows a "/"; a counter, advanced by each piece's length and then
// rotated right by 2 bits, is fed last as 8 little-endian bytes. So "/a/./b/"
// hashes like "/a/b", while "a/bc" and "ab/c" differ.
std::uint64_t path_hash(std::string_view path);

}  // namespace quelp::format
