/*
 * Checks SHA-256 against known digests by two routes, sha256Hex in one call and Sha256 fed in
 * pieces, with one table shared by both so they must agree on each input, and checks that a
 * finished hash yields no second digest.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace encoder::platform {
namespace {

std::string allBytesThreeTimes() {
  // 768 bytes in all, exactly 12 blocks of 64, so the padding falls into a block of its own.
  std::string s;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

struct Vector {
  const char* name;
  // A std::string keeps its length, so NUL bytes count; a C string would end at the first.
  std::string data;
  const char* hex;
};

// Published test vectors, and binary input that a text-only path would mangle.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"one NUL byte", std::string(1, '\0'),
     "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    {"every byte value", allBytesThreeTimes(),
     "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363"},
};

TEST(Sha256, KnownDigestsInOneCall) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(sha256Hex(v.data), std::optional<std::string>(v.hex));
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  // Block boundaries of the hash (64 bytes) and of a download's chunks.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u, 65537u}) {
    for (const auto& v : kVectors) {
      SCOPED_TRACE(std::string(v.name) + ", pieces of " + std::to_string(piece));
      Sha256 hash;
      // The empty vector skips this loop, so finishHex runs with no update before it. substr
      // shortens the last piece: 768 bytes in pieces of 65 end with one of 53.
      for (std::size_t at = 0; at < v.data.size(); at += piece)
        hash.update(std::string_view(v.data).substr(at, piece));
      EXPECT_EQ(hash.finishHex(), std::optional<std::string>(v.hex));
    }
  }
}

TEST(Sha256, AnEndedDigestGivesNothingMore) {
  Sha256 hash;
  hash.update("abc");
  ASSERT_TRUE(hash.finishHex().has_value());
  hash.update("abc");
  EXPECT_EQ(hash.finishHex(), std::nullopt) << "must not pass for the digest of anything";
}

}  // namespace
}  // namespace encoder::platform
