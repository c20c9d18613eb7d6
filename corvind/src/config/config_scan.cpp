#include "config_scan.hpp"

#include "support/text.hpp"

#include <cstdint>
#include <unordered_set>

namespace corvind::config_scan {

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_token_char(char c) {
  return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The reader accumulates binary digits in a signed 64-bit weight that
// overflows from the 63rd digit on, leading zeros included.
constexpr std::size_t kMaxBinaryDigits = 62;
constexpr std::string_view kBinaryTooLong = "binary integer longer than 62 digits";

// Checks a token in value position that has the shape of an integer. Tokens of
// any other shape (floats, dates, words) are left to the reader.
std::optional<std::string> check_integer(std::string_view tok) {
  bool negative = false;
  int base = 10;
  std::string_view digits = tok;
  if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'o' || tok[1] == 'b')) {
    base = tok[1] == 'x' ? 16 : tok[1] == 'o' ? 8 : 2;
    digits = tok.substr(2);
  } else if (!tok.empty() && (tok[0] == '+' || tok[0] == '-')) {
    negative = tok[0] == '-';
    digits = tok.substr(1);
  }
  if (digits.empty()) return std::nullopt;
  std::size_t count = 0;
  for (char c : digits) {
    if (c == '_') continue;
    if (digit_value(c) >= base) return std::nullopt;
    ++count;
  }
  // Magnitude limit: 2^63 - 1, or 2^63 for a negative decimal.
  const std::uint64_t limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c == '_') continue;
    const auto d = static_cast<std::uint64_t>(digit_value(c));
    if (value > (limit - d) / static_cast<std::uint64_t>(base)) {
      return negative ? "number too small to fit in target type"
                      : "number too large to fit in target type";
    }
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  if (base == 2 && count > kMaxBinaryDigits) return std::string(kBinaryTooLong);
  return std::nullopt;
}

// The digits the reader takes for a binary integer at the start of `tok`
// ("0b", a digit, then digits each after at most one "_"), whatever follows.
std::size_t leading_binary_digits(std::string_view tok) {
  if (!tok.starts_with("0b")) return 0;
  std::size_t count = 0;
  std::size_t i = 2;
  while (i < tok.size()) {
    std::size_t j = i;
    if (count > 0 && tok[j] == '_') ++j;
    if (j >= tok.size() || (tok[j] != '0' && tok[j] != '1')) break;
    ++count;
    i = j + 1;
  }
  return count;
}

// Checks a token in value position before the reader sees it.
std::optional<std::string> check_value_token(std::string_view tok) {
  if (auto err = check_integer(tok)) return err;
  // The reader parses the binary digits before it looks at what follows them,
  // so a long run of them is refused even when junk makes the token no number.
  if (leading_binary_digits(tok) > kMaxBinaryDigits) return std::string(kBinaryTooLong);
  return std::nullopt;
}

// A key component as the reader compares it: the escapes of a basic string
// resolved. A literal string's backslashes are resolved too, which can only
// make two different keys compare equal, never the reverse.
std::string resolve_escapes(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        char32_t cp = 0;
        bool ok = i + digits < raw.size();
        for (std::size_t k = 1; ok && k <= digits; ++k) {
          const int d = digit_value(raw[i + k]);
          ok = d < 16;
          cp = cp * 16 + static_cast<char32_t>(d);
        }
        if (ok && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
          support::append_utf8(out, cp);
          i += digits;
        } else {
          out += '\\';
          out += e;
        }
        break;
      }
      default:
        out += '\\';
        out += e;
    }
  }
  return out;
}

// Appends one component to a path key that keeps components apart whatever
// bytes they hold.
void append_component(std::string& key, std::string_view component) {
  const std::string resolved = resolve_escapes(component);
  key += std::to_string(resolved.size());
  key += ':';
  key += resolved;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Result run() {
    while (!result_.fault && i_ < s_.size()) step();
    return std::move(result_);
  }

 private:
  enum class Open { Header, Array, Table };
  enum class Prev { LineStart, Equals, OpenBracket, Comma, OpenBrace, Other };

  struct Frame {
    Open kind;
    std::vector<std::string> path;  // for inline tables: the table's full path
  };

  void fail(std::size_t offset, std::size_t length, std::string message) {
    if (!result_.fault) result_.fault = Fault{offset, length, std::move(message)};
  }

  bool in_value_position() const {
    if (prev_ == Prev::Equals) return true;
    return !stack_.empty() && stack_.back().kind == Open::Array &&
           (prev_ == Prev::OpenBracket || prev_ == Prev::Comma);
  }

  bool in_key_position() const {
    if (stack_.empty()) return prev_ == Prev::LineStart;
    return stack_.back().kind == Open::Table && (prev_ == Prev::OpenBrace || prev_ == Prev::Comma);
  }

  // Skips a string starting at i_ (one of " ' """ '''), returning its raw body.
  std::string_view skip_string() {
    const char q = s_[i_];
    const bool multi = s_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
    const std::size_t open = multi ? 3 : 1;
    std::size_t j = i_ + open;
    const std::size_t body = j;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '\\' && q == '"') {
        j += 2;
        continue;
      }
      if (!multi && c == '\n') break;  // unterminated; the reader reports it
      if (c == q) {
        if (!multi) {
          i_ = j + 1;
          return s_.substr(body, j - body);
        }
        if (s_.substr(j, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
          // A closing delimiter may be followed by up to two more quotes.
          std::size_t end = j + 3;
          while (end < s_.size() && end < j + 5 && s_[end] == q) ++end;
          i_ = end;
          return s_.substr(body, j - body);
        }
      }
      ++j;
    }
    const auto raw = s_.substr(body, std::min(j, s_.size()) - body);
    i_ = std::min(j, s_.size());
    return raw;
  }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // Reads a dotted key at i_; stops before anything that is not part of it.
  std::vector<std::string> read_key() {
    std::vector<std::string> parts;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        parts.emplace_back(skip_string());
      } else if (is_bare_key_char(c)) {
        const std::size_t start = i_;
        while (i_ < s_.size() && is_bare_key_char(s_[i_])) ++i_;
        parts.emplace_back(s_.substr(start, i_ - start));
      } else {
        break;
      }
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        continue;
      }
      break;
    }
    return parts;
  }

  std::vector<std::string> current_table_path() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (it->kind == Open::Table) return it->path;
    return table_path_;
  }

  void push(Open kind, std::vector<std::string> path = {}) {
    stack_.push_back(Frame{kind, std::move(path)});
    std::size_t values = 0;
    for (const auto& f : stack_)
      if (f.kind != Open::Header) ++values;
    if (values > kMaxNesting)
      fail(i_, 1, "arrays and inline tables nested more than " + std::to_string(kMaxNesting) +
                      " levels deep");
  }

  // Each dotted component is a table nested in the one before; the reader
  // builds and tears those down recursively, and slows down with their square.
  void check_key_depth(std::size_t offset, std::size_t components) {
    if (components > kMaxNesting)
      fail(offset, 1, "keys nested more than " + std::to_string(kMaxNesting) + " levels deep");
  }

  void step() {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i_;
      return;
    }
    if (c == '#') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return;
    }
    if (c == '\n') {
      ++i_;
      if (stack_.empty()) prev_ = Prev::LineStart;
      return;
    }
    if (stack_.empty() && prev_ == Prev::LineStart && c == '[') {
      header();
      return;
    }
    if (in_key_position() && (c == '"' || c == '\'' || is_bare_key_char(c))) {
      key_value();
      return;
    }
    if (c == '"' || c == '\'') {
      skip_string();
      prev_ = Prev::Other;
      return;
    }
    if (c == '[') {
      push(Open::Array);
      ++i_;
      prev_ = Prev::OpenBracket;
      return;
    }
    if (c == '{') {
      auto path = pending_inline_path_;
      push(Open::Table, std::move(path));
      ++i_;
      prev_ = Prev::OpenBrace;
      return;
    }
    if (c == ']' || c == '}') {
      if (!stack_.empty()) stack_.pop_back();
      ++i_;
      prev_ = Prev::Other;
      return;
    }
    if (c == ',') {
      ++i_;
      prev_ = Prev::Comma;
      return;
    }
    if (c == '=') {
      ++i_;
      prev_ = Prev::Equals;
      return;
    }
    if (is_token_char(c)) {
      const bool value = in_value_position();
      const std::size_t start = i_;
      while (i_ < s_.size() && is_token_char(s_[i_])) ++i_;
      if (value) {
        if (auto err = check_value_token(s_.substr(start, i_ - start)))
          fail(start, i_ - start, std::move(*err));
      }
      prev_ = Prev::Other;
      return;
    }
    ++i_;  // anything else is the reader's to refuse
    prev_ = Prev::Other;
  }

  // The reader walks a key's path through the tables it names; reaching an
  // empty array on the way, it takes the array's last element, which does not
  // exist. Keys that would pass through an empty array defined earlier are
  // refused before the reader sees them.
  void check_path(std::size_t offset, const std::vector<std::string>& path) {
    if (empty_arrays_.empty() || path.size() > kMaxNesting) return;
    std::string key;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      append_component(key, path[i]);
      if (empty_arrays_.contains(key)) {
        std::string shown;
        for (std::size_t j = 0; j <= i; ++j) shown += (j ? "." : "") + path[j];
        fail(offset, 1, "cannot define keys inside `" + shown + "`: it is an empty array, not a table");
        return;
      }
    }
  }

  // True when the value at i_ is an array with no elements ("[", then only
  // blanks, line breaks and comments, then "]").
  bool empty_array_at_cursor() const {
    if (i_ >= s_.size() || s_[i_] != '[') return false;
    std::size_t j = i_ + 1;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++j;
      } else if (c == '#') {
        while (j < s_.size() && s_[j] != '\n') ++j;
      } else {
        return c == ']';
      }
    }
    return false;
  }

  void header() {
    const std::size_t start = i_;
    ++i_;
    if (i_ < s_.size() && s_[i_] == '[') ++i_;
    skip_blanks();
    const std::size_t key_offset = i_;
    auto path = read_key();
    check_key_depth(key_offset, path.size());
    check_path(key_offset, path);
    table_path_ = path;
    result_.headers.push_back(Header{start, key_offset, std::move(path)});
    skip_blanks();
    while (i_ < s_.size() && s_[i_] == ']') ++i_;
    prev_ = Prev::Other;
  }

  void key_value() {
    const std::size_t key_offset = i_;
    auto key = read_key();
    auto path = current_table_path();
    path.insert(path.end(), key.begin(), key.end());
    // Before looking for "=": the reader takes the whole key first, so a key
    // that is not followed by one reaches it all the same.
    check_key_depth(key_offset, path.size());
    check_path(key_offset, path);
    skip_blanks();
    if (i_ >= s_.size() || s_[i_] != '=') {
      prev_ = Prev::Other;
      return;
    }
    ++i_;
    skip_blanks();
    if (empty_array_at_cursor() && path.size() <= kMaxNesting) {
      std::string key;
      for (const auto& component : path) append_component(key, component);
      empty_arrays_.insert(std::move(key));
    }
    result_.pairs.push_back(KeyValue{key_offset, i_, path});
    pending_inline_path_ = std::move(path);
    prev_ = Prev::Equals;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Prev prev_ = Prev::LineStart;
  std::vector<Frame> stack_;
  std::vector<std::string> table_path_;
  // Paths (in append_component form) of the empty arrays defined so far.
  std::unordered_set<std::string> empty_arrays_;
  std::vector<std::string> pending_inline_path_;
  Result result_;
};

}  // namespace

Result scan(std::string_view text) { return Scanner(text).run(); }

}  // namespace corvind::config_scan
