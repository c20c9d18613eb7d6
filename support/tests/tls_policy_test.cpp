/*
 * Checks that the built-in root set holds over 100 certificates in PEM form.
 */
#include "support/tls_policy.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(BuiltinRoots, HoldTheMozillaSet) {
  EXPECT_GT(builtin_root_certificate_count(), 100u);
  EXPECT_TRUE(builtin_root_certificates().starts_with("-----BEGIN CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace support
