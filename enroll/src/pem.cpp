/*
 * Reads and writes a single strict PEM block. pem_decode pulls lines off the text with next_line,
 * checks the begin line and its label, and gathers the Base64 lines while enforcing 64-column
 * wrapping. It then requires an end line that repeats the label with nothing after it, and
 * Base64-decodes into a PemDocument. pem_encode Base64-encodes DER and wraps it between matching
 * begin and end lines. Each decode failure goes through pem_error, so its message carries both the
 * PEM and the PKCS#8 ASN.1 prefixes.
 */
#include "pem.hpp"

#include <optional>

#include "base64.hpp"

namespace enroll::detail {
namespace {

using support::SecretBytes;

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";

// Splits off one line ended by LF or CRLF; the last line may lack its ending.
std::string_view next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // With no LF left, rest becomes empty, and pem_decode treats an empty rest before the end line
  // as a missing end line.
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool valid_label(std::string_view label) {
  for (char c : label)
    if (c < 0x20 || c > 0x7E) return false;
  // Banning "--" and a leading or trailing hyphen keeps the label from running into the
  // surrounding dashes.
  return label.find("--") == std::string_view::npos && !label.starts_with('-') &&
         !label.ends_with('-');
}

}  // namespace

IdentityError encoding_asn1(std::string_view reason) {
  return IdentityError::encoding("PKCS#8 ASN.1 error: " + std::string(reason));
}

IdentityError pem_error(std::string_view reason) {
  return encoding_asn1("PEM error: " + std::string(reason));
}

std::expected<PemDocument, IdentityError> pem_decode(std::string_view text) {
  std::string_view rest = text;
  const std::string_view begin = next_line(rest);
  // The length check keeps the label length computed below from going negative.
  if (!begin.starts_with(kPemBegin) || !begin.ends_with(kPemDashes) ||
      begin.size() < kPemBegin.size() + kPemDashes.size())
    return std::unexpected(pem_error("missing PEM begin line"));
  std::string_view label =
      begin.substr(kPemBegin.size(), begin.size() - kPemBegin.size() - kPemDashes.size());
  if (!valid_label(label)) return std::unexpected(pem_error("malformed PEM type label"));

  SecretBytes b64;
  std::optional<std::size_t> short_line;  // a line shorter than 64 must be the last
  for (;;) {
    if (rest.empty()) return std::unexpected(pem_error("missing PEM end line"));
    const std::string_view line = next_line(rest);
    if (line.starts_with(kPemEnd)) {
      if (line.size() != kPemEnd.size() + label.size() + kPemDashes.size() ||
          line.substr(kPemEnd.size(), label.size()) != label || !line.ends_with(kPemDashes))
        return std::unexpected(pem_error("PEM end line does not match the begin line"));
      break;
    }
    if (line.find(':') != std::string_view::npos)
      return std::unexpected(pem_error("PEM headers are not supported"));
    // Once a short line has been seen, any further Base64 line fails, and so does an empty one.
    // For 100 DER bytes, the 136 characters must come as 64, 64, 8; a 64, 8, 64 split is rejected.
    if (short_line || line.empty() || line.size() > kPemLineWidth)
      return std::unexpected(pem_error("Base64 text is not wrapped at 64 characters"));
    if (line.size() < kPemLineWidth) short_line = line.size();
    b64.append(line);
  }
  // next_line already took the end line's LF, so even one extra blank line fails here.
  if (!rest.empty()) return std::unexpected(pem_error("text after the PEM end line"));

  PemDocument doc{std::string(label), SecretBytes()};
  if (!base64_decode(b64.view(), doc.der))
    return std::unexpected(pem_error("invalid Base64 encoding"));
  return doc;
}

support::SecretBytes pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
  SecretBytes b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  base64_encode(der, b64);

  SecretBytes pem;
  pem.reserve(2 * (kPemEnd.size() + label.size() + kPemDashes.size() + 2) + b64.size() +
              b64.size() / kPemLineWidth + 1);
  pem.append(kPemBegin);
  pem.append(label);
  pem.append(kPemDashes);
  pem.push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += kPemLineWidth) {
    pem.append(b64.view().substr(i, kPemLineWidth));
    pem.push_back('\n');
  }
  pem.append(kPemEnd);
  pem.append(label);
  pem.append(kPemDashes);
  pem.push_back('\n');
  return pem;
}

}  // namespace enroll::detail
