#include "support/secret.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Appending a buffer's own bytes, whole or in part, at sizes that do and do
// not make it grow (its first block holds 32 bytes). Under ASan a copy made
// from the block after it was freed fails as heap-use-after-free.
TEST(SecretBytes, AppendsItsOwnContents) {
  for (const std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    const std::string text = pattern(n);
    support::SecretBytes whole(text);
    whole.append(whole.span());
    EXPECT_EQ(whole.view(), text + text) << n;

    support::SecretBytes tail(text);
    tail.append(tail.view().substr(n / 2));
    EXPECT_EQ(tail.view(), text + text.substr(n / 2)) << n;
  }
}

TEST(SecretBytes, GrowsShrinksAndZeroes) {
  support::SecretBytes b(std::string_view("secret-key-material"));
  const std::size_t capacity = b.capacity();
  b.resize(6);
  EXPECT_EQ(b.view(), "secret");
  // The cut-off bytes are zero while the block is still held.
  for (std::size_t i = 6; i < 19; ++i) EXPECT_EQ(b.data()[i], 0) << i;
  b.resize(9);
  EXPECT_EQ(b.view(), std::string_view("secret\0\0\0", 9));
  EXPECT_EQ(b.capacity(), capacity);

  b.reserve(1000);
  EXPECT_EQ(b.view(), std::string_view("secret\0\0\0", 9));
  EXPECT_GE(b.capacity(), 1000u);
  for (int i = 0; i < 200; ++i) b.push_back('x');
  EXPECT_EQ(b.size(), 209u);

  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);
}

TEST(SecretBytes, MovesEmptyTheSourceAndClonesAreSeparate) {
  support::SecretBytes a(std::string_view("token"));
  support::SecretBytes copy = a.clone();
  EXPECT_EQ(copy.view(), "token");
  EXPECT_NE(copy.data(), a.data());

  support::SecretBytes moved(std::move(a));
  EXPECT_EQ(moved.view(), "token");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.capacity(), 0u);

  support::SecretBytes target(std::string_view("old"));
  target = std::move(moved);
  EXPECT_EQ(target.view(), "token");
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

// Taking a secret out of a string zeroes the string's whole buffer, also the
// bytes past its size that an earlier, longer value left there.
TEST(SecretBytes, TakeWipesTheWholeStringBuffer) {
  for (const std::size_t n : {5u, 40u}) {
    std::string text = pattern(n + 10);
    text.resize(n);
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    const support::SecretBytes secret = support::SecretBytes::take(text);
    EXPECT_EQ(secret.view(), pattern(n));
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);  // same block, so its bytes can be checked
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], 0) << n << " at " << i;
  }
}

}  // namespace
