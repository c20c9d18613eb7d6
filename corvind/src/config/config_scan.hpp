// A light lexical pass over configuration text that runs before the TOML
// reader. It does two jobs the reader cannot: it refuses input the reader would
// mishandle (nesting deep enough to exhaust the stack, integers outside the
// 64-bit range, which the reader wraps silently or overflows on), and it records
// where each key stands so errors about keys can point at the key itself and
// name its table. Pure function of the text; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvind::config_scan {

// Arrays and inline tables nested deeper than this are refused, and so are keys
// (dotted, in table headers, or inside inline tables) of more components.
inline constexpr std::size_t kMaxNesting = 100;

struct Fault {
  std::size_t offset;  // byte offset of the offending token
  std::size_t length;  // its length in bytes
  std::string message;
};

// One `key = value` pair: where the key and its value begin, and the key's full
// dotted path from the document root (table header and inline tables included).
struct KeyValue {
  std::size_t key_offset;
  std::size_t value_offset;
  std::vector<std::string> path;
};

// One `[table]` or `[[array]]` header: where its first key begins and its path.
struct Header {
  std::size_t offset;
  std::size_t key_offset;
  std::vector<std::string> path;
};

struct Result {
  std::optional<Fault> fault;
  std::vector<KeyValue> pairs;
  std::vector<Header> headers;
};

Result scan(std::string_view text);

}  // namespace corvind::config_scan
