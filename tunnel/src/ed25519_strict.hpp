// The checks strict Ed25519 verification adds to the signature equation, which
// OpenSSL 3.0's verify does not make: points that decode, points of more than
// small order, and a fully reduced S. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tunnel::ed25519 {

enum class PointCheck { Ok, NotOnCurve, SmallOrder };

// Decodes a 32-byte compressed Edwards point (y reduced modulo p, as the common
// decoders do) and tells whether it is on the curve and of more than small order.
PointCheck check_point(std::span<const std::uint8_t, 32> encoded);

// True when the little-endian scalar is below the group order L.
bool is_canonical_scalar(std::span<const std::uint8_t, 32> s);

}  // namespace tunnel::ed25519
