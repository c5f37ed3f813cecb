/*
 * Checks containers for secret bytes and text: when they wipe memory, how they grow, who owns the
 * bytes after a move, and that they can't be printed or copied by accident. Some rules are settled
 * at compile time and the rest by looking at the buffer itself, including the spare capacity
 * behind the current size.
 */
#include "ortavi_platform/secret.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>

namespace secret = ortavi_platform::secret;
using secret::SecretBytes;
using secret::SecretString;

namespace {

// True when a value of the type can be written to a standard stream; the assertions below need it
// to be false.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

static_assert(!Streamable<SecretString>);
static_assert(!Streamable<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretString>);
// Turning a string into a secret has to be spelled out, so no call can do it silently.
static_assert(!std::is_convertible_v<std::string, SecretString>);

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(Secret, ClearAndShrinkWipeTheBytesLeftBehind) {
  SecretBytes b(std::string_view("sk-live-0123456789"));
  const std::size_t n = b.size();
  const std::uint8_t* block = b.data();
  b.resize(3);
  EXPECT_EQ(b.view(), "sk-");
  // Bytes from the new size up to the capacity still belong to the container, so reading them here
  // is valid and shows that shrinking overwrote the old tail.
  EXPECT_TRUE(all_zero(b.data() + 3, b.capacity() - 3));
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), block);  // same block, kept for reuse
  EXPECT_TRUE(all_zero(b.data(), b.capacity()));
  b.resize(n);
  // Growing again within the same block must show zeros, not the earlier text.
  EXPECT_EQ(b.view(), std::string(n, '\0'));
}

TEST(Secret, GrowthKeepsTheBytesAndZeroFillsTheRest) {
  SecretBytes b(128);
  EXPECT_EQ(b.capacity(), 128u);
  EXPECT_TRUE(b.empty());
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    b.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(c);
  }
  b.append("tail", 4);
  expected += "tail";
  EXPECT_EQ(b.view(), expected);
  EXPECT_GE(b.capacity(), b.size());
  EXPECT_TRUE(all_zero(b.data() + b.size(), b.capacity() - b.size()));
}

TEST(Secret, AppendingItsOwnBytesWhileGrowing) {
  SecretBytes b(std::string_view("abc"));
  // The argument points into the container's own block, so growth must not release that block
  // before the bytes are copied. Five doublings take 3 bytes to 96, and offset 90 is a multiple of
  // 3, so the tail starts at an 'a'.
  for (int i = 0; i < 5; ++i) b.append(b.view());
  EXPECT_EQ(b.size(), 96u);
  EXPECT_EQ(b.view().substr(90), "abcabc");
}

TEST(Secret, MovedFromHoldsNothing) {
  SecretString a("key-one");
  SecretString b(std::move(a));
  EXPECT_EQ(b.view(), "key-one");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  // Zero capacity shows that the block itself went to b, not just its length.
  EXPECT_EQ(a.bytes().capacity(), 0u);

  SecretString c("key-two");
  // The target already holds text, which the assignment must replace completely.
  c = std::move(b);
  EXPECT_EQ(c.view(), "key-one");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)

  SecretBytes d(std::string_view("x"));
  d = SecretBytes(std::string_view("yz"));
  EXPECT_EQ(d.view(), "yz");
}

TEST(Secret, TakingAStringWipesIt) {
  std::string text = "sk-0123456789abcdefghijklmnopqrstuvwxyz";
  SecretString s(std::move(text));
  EXPECT_EQ(s.view(), "sk-0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move)

  std::string other = "short";
  secret::wipe(other);
  EXPECT_TRUE(other.empty());
}

TEST(Secret, CloneIsIndependentAndEqualityComparesBytes) {
  SecretString a("same");
  SecretString b = a.clone();
  EXPECT_EQ(a, b);
  b.clear();
  EXPECT_EQ(a.view(), "same");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(SecretString("same") == SecretString("sama"));
  EXPECT_EQ(SecretString(""), SecretString());
  // The explicit length keeps the zero byte in the middle and the 'b' after it.
  EXPECT_EQ(SecretString(std::string_view("a\0b", 3)).size(), 3u);
}

TEST(Secret, TestOutputNeverShowsTheText) {
  EXPECT_EQ(testing::PrintToString(SecretString("sk-visible")), "[secret]");
  EXPECT_EQ(testing::PrintToString(SecretBytes(std::string_view("sk-visible"))), "[secret]");
}

}  // namespace
