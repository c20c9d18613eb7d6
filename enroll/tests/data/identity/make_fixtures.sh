#!/bin/sh
# Regenerates the key-file fixtures with the openssl command (run once; the
# generated files are checked in, so tests never need openssl at run time).
# OpenSSL writes only the version 1 form, so the version 2 files are assembled
# with `openssl asn1parse -genconf` and wrapped with `openssl base64`.
# The openssl-made keys are random: after regenerating them, update the public
# key that identity_test.cpp expects of openssl_v1_ed25519.pem.
set -eu
cd "$(dirname "$0")"

openssl genpkey -algorithm ed25519 -out openssl_v1_ed25519.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out openssl_ec_p256_pkcs8.pem
openssl pkey -in openssl_ec_p256_pkcs8.pem -traditional -out openssl_ec_p256_traditional.pem

v2() {  # file seed-hex public-key-hex
  tmp=$(mktemp -d)
  cat > "$tmp/key.cnf" <<CNF
asn1=SEQUENCE:key
[key]
version=INTEGER:1
alg=SEQUENCE:alg
priv=FORMAT:HEX,OCTWRAP,OCTETSTRING:$2
pub=IMPLICIT:1C,FORMAT:HEX,BITSTRING:$3
[alg]
oid=OID:1.3.101.112
CNF
  openssl asn1parse -genconf "$tmp/key.cnf" -noout -out "$tmp/key.der"
  { echo "-----BEGIN PRIVATE KEY-----"; openssl base64 -in "$tmp/key.der"; \
    echo "-----END PRIVATE KEY-----"; } > "$1"
  rm -r "$tmp"
}
# RFC 8032 section 7.1, TEST 1.
v2 rfc8032_test1_v2.pem \
  9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60 \
  d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
# The seed of TEST 1 with the public key of TEST 2.
v2 v2_wrong_public_key.pem \
  9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60 \
  3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c
chmod 644 ./*.pem
