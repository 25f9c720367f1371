// SHA-256 over bytes given in pieces.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quelp::core {

// Uses the crypto library's routines for this one digest rather than its
// general digest interface: the general interface sets up the library's
// provider machinery on its first use, a few milliseconds and about 2 MB of
// the library's pages, which a command that only digests its own caches
// need not pay. Both give the same digest, with the same machine code.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; none where the library could not make
  // it. Nothing is to be given after.
  std::optional<std::array<unsigned char, 32>> finish();

 private:
  // The library's state for the digest, kept here without its header.
  alignas(16) unsigned char state_[128];
  bool ok_ = true;
};

}  // namespace quelp::core
