// The keyed MAC against the per-call HMAC-SHA256, over key sizes around
// the block size (a label is 8 to 64 bytes; longer keys are hashed first) and
// messages split into parts.
#include "crypto/hash.h"

#include <gtest/gtest.h>

namespace {

TEST(HmacSha256Key, MatchesHmacSha256AcrossKeyAndMessageSizes) {
  for (const std::size_t key_size : {0, 1, 8, 36, 63, 64, 65, 200}) {
    base::Bytes key(key_size);
    for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const crypto::HmacSha256Key mac(key);
    for (const std::size_t size : {0, 1, 55, 56, 64, 279, 1400}) {
      base::Bytes data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i ^ key_size);
      const crypto::Sha256Digest want = crypto::HmacSha256(key, data);
      EXPECT_EQ(mac.Sum(data), want) << key_size << "-byte key, " << size << "-byte message";
      const std::size_t cut = size / 3;
      EXPECT_EQ(mac.Sum({base::ByteView(data).first(cut), base::ByteView(data).subspan(cut)}), want)
          << "in two parts";
    }
  }
}

}  // namespace
