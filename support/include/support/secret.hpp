// SecretBytes: a growable byte buffer for key material. Its bytes are overwritten
// with zeros before any memory that held them is released: on destruction, on
// clear(), when the buffer grows into a new allocation, and when it is moved from
// (the source is left empty). It cannot be copied by accident; clone() is explicit.
// A SecretBytes is owned by one holder and is not safe for concurrent use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

// Overwrites `n` bytes at `p` with zeros in a way the compiler may not elide.
void secure_zero(void* p, std::size_t n) noexcept;

// Fills `out` from the kernel's generator (getrandom), waiting for it to be
// seeded at boot if need be. Aborts if the kernel refuses: no caller has a
// safe way on without random bytes. Used instead of OpenSSL's generator where
// no TLS is involved, so a daemon without TLS never builds that generator.
void fill_random(std::span<std::uint8_t> out);

// Zeroes the whole buffer of `text` (its capacity, not only its size) and
// leaves it empty, for a string that held a secret on its way in.
void wipe(std::string& text) noexcept;

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);  // `size` zero bytes
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const;
  // The bytes of `text`, which is wiped (see wipe()) once they are copied.
  static SecretBytes take(std::string& text);

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  void reserve(std::size_t capacity);
  // Growing fills with zeros; shrinking zeroes the bytes that are cut off.
  void resize(std::size_t size);
  void push_back(std::uint8_t byte);
  // `bytes` may be (part of) this buffer's own contents.
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);
  // Zeroes the contents and releases the memory.
  void clear() noexcept;

 private:
  void release() noexcept;
  // Moves the contents to a fresh block of `capacity` bytes, with `tail` copied
  // after them, and wipes and frees the old one.
  void grow(std::size_t capacity, std::span<const std::uint8_t> tail);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace support
