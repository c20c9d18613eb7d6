// Shortest round-trip number forms: the f32 the writer puts on the wire, and
// the form of a number found in input that error texts quote.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "support/check.hpp"
#include "wsproto/json_detail.hpp"

namespace wsproto::json::detail {

namespace {

struct Digits {
  char buf[32];
  std::size_t len = 0;  // significant digits, no sign, no point
  int exp10 = 0;        // power of ten of the leading digit
};

// Shortest round-trip digits of a finite, non-zero magnitude.
template <class F>
Digits shortest_digits(F v) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  CORVIND_CHECK(res.ec == std::errc(), "to_chars of a float cannot fail");
  Digits d;
  const char* p = tmp;
  if (*p == '-') ++p;
  const char* e = std::find(p, static_cast<const char*>(res.ptr), 'e');
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') d.buf[d.len++] = *q;
  }
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), res.ptr, exp);
  d.exp10 = exp;
  // to_chars never pads, but strip trailing zeros defensively.
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  return d;
}

}  // namespace

std::string format_found_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) return out + "0.0";
  const Digits d = shortest_digits(std::fabs(v));
  const int length = static_cast<int>(d.len);
  const int kk = d.exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;   // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out.append(d.buf, d.len);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(d.buf, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.buf + kk, d.len - static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.buf, d.len);
  } else {
    out += d.buf[0];
    if (length > 1) {
      out += '.';
      out.append(d.buf + 1, d.len - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  const Digits d = shortest_digits(std::fabs(v));
  const int e = d.exp10;
  if (e >= -6 && e <= 12) {
    if (e >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(e) + 1;
      if (d.len <= int_len) {
        out.append(d.buf, d.len);
        out.append(int_len - d.len, '0');
        out += ".0";
      } else {
        out.append(d.buf, int_len);
        out += '.';
        out.append(d.buf + int_len, d.len - int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(d.buf, d.len);
    }
    return;
  }
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, d.len - 1);
  }
  out += e < 0 ? "e-" : "e+";
  out += std::to_string(e < 0 ? -e : e);
}

}  // namespace wsproto::json::detail
