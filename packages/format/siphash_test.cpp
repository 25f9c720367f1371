#include "format/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace quelp::format {
namespace {

TEST(SipHash, MatchesTheSipHash24ReferenceVector) {
  // Key 00..0f, message 00..0e: the published SipHash-2-4 test value. It pins
  // the shared core (rounds, padding, length byte) that SipHash-1-3 reuses.
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  SipHasher whole(2, 4, k0, k1);
  whole.write(message);
  EXPECT_EQ(whole.finish(), 0xa129ca6149be45e5ULL);
  SipHasher pieces(2, 4, k0, k1);
  pieces.write(message.substr(0, 3));
  pieces.write(message.substr(3, 9));
  pieces.write(message.substr(12));
  EXPECT_EQ(pieces.finish(), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, SipHash13WithZeroKeys) {
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash13("hello world, this is sip"), 0x04c64b2bfef3a884ULL);
}

TEST(PathHash, KnownValuesAndEquivalentSpellings) {
  struct Case {
    const char *path;
    std::uint64_t hash;
  } cases[] = {
      {"/a/lib", 0x438c359c3845302cULL},
      {"/a/lib/", 0x438c359c3845302cULL},
      {"/a/./lib", 0x438c359c3845302cULL},
      {"/a//lib", 0x438c359c3845302cULL},
      {"a/bc", 0xf59b179312393dfaULL},
      {"ab/c", 0x6fe0081832cd4e5dULL},
      {"", 0xbd60acb658c79e45ULL},
      {"/", 0xbd60acb658c79e45ULL},
      {"./x", 0xc5212264490d4d2aULL},  // a leading "." is a piece of its own
      {"/home/user/Books Library", 0xcb60f47e84824ed6ULL},
  };
  for (const Case &c : cases) EXPECT_EQ(path_hash(c.path), c.hash) << c.path;
}

}  // namespace
}  // namespace quelp::format
