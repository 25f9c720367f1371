#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quelp::core {
namespace {

std::string hex(const std::array<unsigned char, 32> &digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

// The published test vectors, given whole and cut into pieces that end
// inside and across the digest's 64-byte blocks.
TEST(Sha256, GivesThePublishedDigestsHoweverTheBytesAreCut) {
  const std::string million(1'000'000, 'a');
  const struct {
    std::string_view text;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &one : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{4096}}) {
      Sha256 hash;
      if (piece == 0) {
        hash.update(one.text);
      } else {
        for (std::size_t at = 0; at < one.text.size(); at += piece) hash.update(one.text.substr(at, piece));
      }
      auto digest = hash.finish();
      ASSERT_TRUE(digest);
      EXPECT_EQ(hex(*digest), one.digest) << one.text.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace quelp::core
