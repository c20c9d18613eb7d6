/*
 * Keeps secret bytes in a heap block it manages itself and wipes with OPENSSL_cleanse before the
 * block is freed or its bytes dropped. Growth copies into a fresh block and wipes the old one,
 * shrinking wipes the bytes cut off, and release wipes the whole capacity. Moves hand the block
 * over and leave the source empty. Random bytes come from getrandom.
 */
#include "support/secret.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

#include <cstring>
#include <new>
#include <utility>

#include "support/check.hpp"

namespace support {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
  // EINTR retries; any other failure, or a zero count, fails the check.
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    CORVIND_CHECK(n > 0, "secure random source failed");
    got += static_cast<std::size_t>(n);
  }
}

void secure_zero(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void wipe(std::string& text) noexcept {
  // Capacity, not size, so bytes that earlier, longer contents left past the end are wiped too.
  // clear keeps the allocation.
  secure_zero(text.data(), text.capacity());
  text.clear();
}

SecretBytes::SecretBytes(std::size_t size) { resize(size); }

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBytes::SecretBytes(std::string_view bytes) { append(bytes); }

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(span()); }

SecretBytes SecretBytes::take(std::string& text) {
  SecretBytes out(std::string_view{text});
  wipe(text);
  return out;
}

void SecretBytes::release() noexcept {
  // The whole capacity: bytes beyond size_ may still hold what a shrink cut off
  // if a caller wrote through data() past size().
  secure_zero(data_, capacity_);
  ::operator delete(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow(capacity, {});
}

void SecretBytes::grow(std::size_t capacity, std::span<const std::uint8_t> tail) {
  // Never realloc: the old block must be wiped before it goes back to the heap.
  // `tail` may lie inside the old block (appending a buffer to itself), so it is
  // copied before that block is wiped.
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  // The whole new block starts zeroed, so bytes past size_ never hold old heap contents. grow
  // leaves size_ for its caller to set.
  std::memset(fresh, 0, capacity);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  if (!tail.empty()) std::memcpy(fresh + size_, tail.data(), tail.size());
  secure_zero(data_, capacity_);
  ::operator delete(data_);
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBytes::resize(std::size_t size) {
  if (size > capacity_) reserve(size);
  // Growing zero-fills the new bytes; shrinking from 10 to 4 wipes bytes 4 to 9 before they fall
  // outside size_.
  if (size > size_)
    std::memset(data_ + size_, 0, size - size_);
  else
    secure_zero(data_ + size, size_ - size);
  size_ = size;
}

void SecretBytes::push_back(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t need = size_ + bytes.size();
  if (need > capacity_) {
    // Capacity starts at 32 and doubles, or jumps straight to need. For example, size 30 in a
    // 32-byte block plus 5 bytes gives need 35 and a 64-byte block.
    const std::size_t grown = capacity_ < 32 ? 32 : capacity_ * 2;
    grow(grown < need ? need : grown, bytes);
  } else {
    // memmove, as the bytes may lie within this buffer's own contents.
    std::memmove(data_ + size_, bytes.data(), bytes.size());
  }
  size_ = need;
}

void SecretBytes::append(std::string_view bytes) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size()));
}

// This frees the block, so capacity drops to 0.
void SecretBytes::clear() noexcept { release(); }

}  // namespace support
