/*
 * Checks SHA-256 against fixed digests, through the one-shot functions and the incremental hasher,
 * and the hex form they are written in.
 */
#include "ortavi_platform/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace digest = ortavi_platform::digest;

namespace {

TEST(Digest, KnownSha256Vectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The last input has a byte-order mark before `{}`; its digest covers all five bytes, so the
  // mark is not dropped.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\xEF\xBB\xBF{}", 5), "aa25e978046d680ef8740d837e6de5bc1e2a2dc6089dbda1012544b538d53f65"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest::sha256_hex(c.input), c.hex) << c.input;
    EXPECT_EQ(digest::to_hex(digest::sha256(c.input)), c.hex);
  }
}

TEST(Digest, IncrementalEqualsOneShotAtEverySplit) {
  // The explicit length of 25 keeps the NUL and the word after it, which a C string would lose.
  // The text is 225 bytes, more than three 64-byte blocks.
  const std::string text = std::string("the quick brown fox\0jumps", 25) + std::string(200, 'x');
  const std::string whole = digest::sha256_hex(text);
  // Splits at 0, 7, 14 and so on to 224, so the cut falls at many offsets within a block and the
  // first part may be empty.
  for (std::size_t split = 0; split <= text.size(); split += 7) {
    digest::Sha256 h;
    h.update(text.substr(0, split)).update(text.data() + split, text.size() - split);
    EXPECT_EQ(h.finish_hex(), whole) << split;
  }
}

TEST(Digest, MillionAsAndRestartAfterFinish) {
  digest::Sha256 h;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.update(chunk);
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Finishing starts the hasher over, empty.
  EXPECT_EQ(h.update("abc").finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // `h` has just been finished, so the moved hasher must give the digest of no input.
  digest::Sha256 moved = std::move(h);
  EXPECT_EQ(moved.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, HexIsLowercase) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(digest::to_hex(bytes, sizeof bytes), "000fa0ff");
  // A null pointer is accepted when the length is zero.
  EXPECT_EQ(digest::to_hex(nullptr, 0), "");
}

}  // namespace
