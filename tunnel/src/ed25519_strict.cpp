/*
 * Implements the point and scalar checks that strict Ed25519 verification needs, using OpenSSL
 * bignums rather than a dedicated curve library. Each call to check_point builds its own Field,
 * which owns a BN_CTX and the constants p and d, so calls share no state. Field's helpers each
 * return a freshly allocated result reduced modulo p, and add builds Edwards point addition on top
 * of them. check_point decompresses an encoding into affine coordinates and then doubles the point
 * three times to test for small order. is_canonical_scalar is a plain byte comparison against the
 * group order and uses no bignum arithmetic.
 */
#include "ed25519_strict.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <memory>

#include "support/check.hpp"

namespace tunnel::ed25519 {
namespace {

// One deleter with an overload per OpenSSL type, so both unique_ptr aliases share it.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnFree>;

Bn bn() {
  Bn b(BN_new());
  CORVIND_CHECK(b != nullptr, "BN_new");
  return b;
}

// BN_lebin2bn with a null target allocates the result, which the returned Bn then owns.
Bn from_le(std::span<const std::uint8_t, 32> bytes) {
  Bn b(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  CORVIND_CHECK(b != nullptr, "BN_lebin2bn");
  return b;
}

// Turns any OpenSSL arithmetic failure (return value other than 1) into a check failure instead of
// a result the caller must test.
void ok(int rc) { CORVIND_CHECK(rc == 1, "bignum arithmetic"); }

// Field arithmetic modulo p = 2^255 - 19, and the curve constant d.
struct Field {
  BnCtx ctx{BN_CTX_new()};
  Bn p = bn();
  Bn d = bn();

  // p is built as 2^255 by setting bit 255 of a zeroed BIGNUM and then subtracting 19.
  Field() {
    CORVIND_CHECK(ctx != nullptr, "BN_CTX_new");
    ok(BN_set_bit(p.get(), 255));
    ok(BN_sub_word(p.get(), 19));
    // d = -121665 / 121666
    Bn num = bn(), den = bn();
    ok(BN_set_word(num.get(), 121665));
    // Negation modulo p: num becomes p - 121665, the field element -121665.
    ok(BN_sub(num.get(), p.get(), num.get()));
    ok(BN_set_word(den.get(), 121666));
    // Inverts den in place; a null return means no inverse exists.
    CORVIND_CHECK(BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) != nullptr, "inverse");
    ok(BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get()));
  }
  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    ok(BN_mod_mul(r.get(), a, b, p.get(), ctx.get()));
    return r;
  }
  Bn add(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    ok(BN_mod_add(r.get(), a, b, p.get(), ctx.get()));
    return r;
  }
  Bn sub(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    ok(BN_mod_sub(r.get(), a, b, p.get(), ctx.get()));
    return r;
  }
  Bn inv(const BIGNUM* a) {
    Bn r = bn();
    // Aborts through the check on a zero argument, so callers must only invert values known to be
    // nonzero.
    CORVIND_CHECK(BN_mod_inverse(r.get(), a, p.get(), ctx.get()) != nullptr, "inverse of zero");
    return r;
  }
  Bn word(unsigned long w) {
    Bn r = bn();
    ok(BN_set_word(r.get(), w));
    return r;
  }
};

struct Point {
  Bn x, y;
};

// Twisted Edwards addition with a = -1; complete for this curve, so it also doubles.
Point add(Field& f, const Point& a, const Point& b) {
  // The four cross products feed both output coordinates; t is d·x1·x2·y1·y2, which appears with
  // opposite signs in the two denominators.
  Bn x1y2 = f.mul(a.x.get(), b.y.get());
  Bn y1x2 = f.mul(a.y.get(), b.x.get());
  Bn y1y2 = f.mul(a.y.get(), b.y.get());
  Bn x1x2 = f.mul(a.x.get(), b.x.get());
  Bn t = f.mul(f.d.get(), f.mul(x1x2.get(), y1y2.get()).get());
  Bn one = f.word(1);
  Bn x3 = f.mul(f.add(x1y2.get(), y1x2.get()).get(), f.inv(f.add(one.get(), t.get()).get()).get());
  // With a = -1 the numerator y1·y2 - a·x1·x2 becomes y1·y2 + x1·x2.
  Bn y3 = f.mul(f.add(y1y2.get(), x1x2.get()).get(), f.inv(f.sub(one.get(), t.get()).get()).get());
  return {std::move(x3), std::move(y3)};
}

}  // namespace

PointCheck check_point(std::span<const std::uint8_t, 32> encoded) {
  Field f;
  std::array<std::uint8_t, 32> ybytes;
  std::copy(encoded.begin(), encoded.end(), ybytes.begin());
  // Bit 255 (top bit of the last byte) carries the sign of x; the remaining 255 bits are y.
  const bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7F;
  Bn y = from_le(ybytes);
  // Reduces y modulo p, so an encoding with y in [p, 2^255) is read as y - p rather than rejected.
  ok(BN_nnmod(y.get(), y.get(), f.p.get(), f.ctx.get()));

  // x^2 = (y^2 - 1) / (d y^2 + 1); d is not a square, so the divisor is never 0.
  Bn one = f.word(1);
  Bn y2 = f.mul(y.get(), y.get());
  Bn u = f.sub(y2.get(), one.get());
  Bn v = f.add(f.mul(f.d.get(), y2.get()).get(), one.get());
  Bn x2 = f.mul(u.get(), f.inv(v.get()).get());
  Bn x = bn();
  // x² = 0 gives x = 0 directly, and in that case the sign bit is not consulted.
  if (BN_is_zero(x2.get())) {
    BN_zero(x.get());
  } else {
    // BN_mod_sqrt allocates a new BIGNUM when given a null target; a null return means x² is not a
    // square, so no x exists for this y.
    BIGNUM* root = BN_mod_sqrt(nullptr, x2.get(), f.p.get(), f.ctx.get());
    if (root == nullptr) return PointCheck::NotOnCurve;
    x.reset(root);
    Bn check = f.mul(x.get(), x.get());
    // Squares the returned root again and accepts the point only if the square matches x² exactly.
    if (BN_cmp(check.get(), x2.get()) != 0) return PointCheck::NotOnCurve;
    // p is odd, so p - x has the opposite parity to x; this picks the root whose low bit equals
    // the sign bit.
    if (BN_is_odd(x.get()) != static_cast<int>(sign)) ok(BN_sub(x.get(), f.p.get(), x.get()));
  }

  // Small order: 8P is the neutral point (0, 1).
  Point p{std::move(x), std::move(y)};
  // Three doublings compute 2P, 4P and 8P; add is complete, so doubling needs no separate formula.
  for (int i = 0; i < 3; ++i) p = add(f, p, p);
  if (BN_is_zero(p.x.get()) && BN_is_one(p.y.get())) return PointCheck::SmallOrder;
  return PointCheck::Ok;
}

bool is_canonical_scalar(std::span<const std::uint8_t, 32> s) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Compares from the most significant byte (index 31) down, and the first differing byte decides;
  // for example, a top byte of 0xff exceeds kOrder[31] and is rejected without reading the lower
  // bytes.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to L
}

}  // namespace tunnel::ed25519
