/*
 * Checks how egress allowlist entries become destinations, how they are rendered into an nftables
 * table, and one refusal made while loading it. parse_egress_destination turns one "host:port"
 * text into a lower-cased host and a port, or into a refusal message. parse_egress_list applies it
 * to every entry, then sorts and deduplicates the results. render_egress_ruleset wraps those
 * destinations in a fixed block of drop rules, and load_egress_ruleset refuses a target process in
 * the daemon's own network namespace.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/oci/egress.hpp"

namespace {

using daemon_sandbox::oci::EgressDestination;

// Builds the exact refusal text the parser is expected to return: the entry is quoted verbatim,
// with any whitespace or control bytes left in, followed by the reason in parentheses.
std::string refusal(std::string_view entry, std::string_view reason) {
  return "egress allowlist entry " + std::string(entry) + " is invalid (" + std::string(reason) +
         "); refusing to shape a workspace with an un-renderable net policy (PLAN \u00a76 fail-closed)";
}

// Whitespace around the host and port is dropped, and so are any number of bracket pairs. One
// leading '+' and leading zeros are accepted in the port. An unbracketed IPv6 host splits at its
// last colon, so "2001:db8::1:443" gives host "2001:db8::1" and port 443.
TEST(OciEgressParse, AcceptsHostsAndPortsInEveryForm) {
  struct Case {
    std::string entry;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"example.com:443", "example.com", 443},
      {"Example.COM:443", "example.com", 443},
      {"  api.example.com  :  8080 ", "api.example.com", 8080},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443},
      {"2001:db8::1:443", "2001:db8::1", 443},  // last colon splits
      {"[[ 10.1.2.3 ]]:+443", "10.1.2.3", 443},
      {"host:0080", "host", 80},
      {"host:65535", "host", 65535},
      {"h\u00e9te:1", "h\u00e9te", 1},  // only ASCII is lower-cased
  };
  for (const auto& c : cases) {
    auto d = daemon_sandbox::oci::parse_egress_destination(c.entry);
    ASSERT_TRUE(d.has_value()) << c.entry << ": " << d.error();
    EXPECT_EQ(*d, (EgressDestination{c.host, c.port})) << c.entry;
  }
}

// The expected reasons show which check wins: a missing colon is reported before an empty host.
// Only one sign is allowed ("host:++1" fails). "+0" parses as zero and then hits the port-0 rule.
// DEL and U+0085 count as control characters, while a lone 0xff byte is reported as invalid UTF-8.
TEST(OciEgressParse, RefusesWithTheReason) {
  struct Case {
    std::string entry;
    std::string reason;
  } cases[] = {
      {"example.com", "missing ':port'"},
      {"", "missing ':port'"},
      {":443", "empty host"},
      {"[]:443", "empty host"},
      {"  :443", "empty host"},
      {"host:99999", "port not a u16"},
      {"host:65536", "port not a u16"},
      {"host:-1", "port not a u16"},
      {"host:http", "port not a u16"},
      {"host:", "port not a u16"},
      {"host:+", "port not a u16"},
      {"host:++1", "port not a u16"},
      {"host:1 2", "port not a u16"},
      {"host:0", "port 0 is not a valid destination"},
      {"host:+0", "port 0 is not a valid destination"},
      {"evil\n    accept;\n:443", "host contains a control character"},
      {"evil\taccept:443", "host contains a control character"},
      {"a\x7f" "b:443", "host contains a control character"},
      {"a\u0085b:443", "host contains a control character"},
      {"a\xff:443", "host is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto d = daemon_sandbox::oci::parse_egress_destination(c.entry);
    ASSERT_FALSE(d.has_value()) << c.entry;
    EXPECT_EQ(d.error(), refusal(c.entry, c.reason));
  }
}

TEST(OciEgressParse, ListIsSortedAndDeduplicatedAfterLowerCasing) {
  std::vector<std::string> entries = {"b.example:443", "A.example:80", "a.example:80",
                                      "a.example:22", "[10.0.0.1]:443", "B.EXAMPLE:443"};
  auto list = daemon_sandbox::oci::parse_egress_list(entries);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, (std::vector<EgressDestination>{
                       {"10.0.0.1", 443}, {"a.example", 22}, {"a.example", 80}, {"b.example", 443}}));

  // The first bad entry decides, even when a later one is bad too.
  std::vector<std::string> bad = {"ok:1", "nocolon", ":2"};
  // The list stops at "nocolon", the first bad entry, so ":2" is never reported.
  auto err = daemon_sandbox::oci::parse_egress_list(bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), refusal("nocolon", "missing ':port'"));
}

// Every rendered table starts with this head: a default policy of drop, acceptance of established
// traffic, and drops for private, loopback and link-local ranges. Because these drops come before
// any per-destination accept, an allowlisted address inside those ranges still matches a drop
// first.
constexpr std::string_view kFixedHead =
    "table inet daemon_egress_ws-00000000-0000-4000-8000-000000000001 {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy drop;\n"
    "    ct state established,related accept;\n"
    "    ip daddr 10.0.0.0/8 drop;\n"
    "    ip daddr 172.16.0.0/12 drop;\n"
    "    ip daddr 192.168.0.0/16 drop;\n"
    "    ip daddr 127.0.0.0/8 drop;\n"
    "    ip daddr 169.254.0.0/16 drop;\n"
    "    ip daddr 100.64.0.0/10 drop;\n"
    "    ip daddr 0.0.0.0/8 drop;\n"
    "    ip6 daddr ::1/128 drop;\n"
    "    ip6 daddr fe80::/10 drop;\n"
    "    ip6 daddr fc00::/7 drop;\n"
    "    ip6 daddr ::ffff:0.0.0.0/96 drop;\n"
    "    ip6 daddr ::/128 drop;\n"
    "    ip6 daddr 100::/64 drop;\n";
constexpr std::string_view kTail = "  }\n}\n";

// Only a standard dotted IPv4 address or an IPv6 address becomes an "ip daddr" or "ip6 daddr"
// match. Every other host, including zero-padded or short IPv4 forms, a scoped IPv6 address or
// text containing ';', gives a port-only accept. In those lines the host appears only after '#',
// which nft reads as a comment.
TEST(OciEgressRender, FixedLinesThenOneAcceptPerDestination) {
  const auto table = daemon_sandbox::oci::egress_table_name("ws-00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(table, "daemon_egress_ws-00000000-0000-4000-8000-000000000001");

  struct Case {
    std::vector<EgressDestination> egress;
    std::string accepts;
  } cases[] = {
      {{}, ""},
      {{{"10.1.2.3", 443}}, "    ip daddr 10.1.2.3 tcp dport 443 accept;\n"},
      {{{"2001:db8::1", 8443}}, "    ip6 daddr 2001:db8::1 tcp dport 8443 accept;\n"},
      {{{"::ffff:1.2.3.4", 1}}, "    ip6 daddr ::ffff:1.2.3.4 tcp dport 1 accept;\n"},
      {{{"api.example.com", 443}}, "    tcp dport 443 accept; # name:api.example.com\n"},
      // Not in the standard dotted form: a name, never an address in a rule.
      {{{"010.1.2.3", 80}, {"1.2.3", 81}, {"1.2.3.4.5", 82}, {"0000000001.2.3.4", 83}},
       "    tcp dport 80 accept; # name:010.1.2.3\n"
       "    tcp dport 81 accept; # name:1.2.3\n"
       "    tcp dport 82 accept; # name:1.2.3.4.5\n"
       "    tcp dport 83 accept; # name:0000000001.2.3.4\n"},
      {{{"fe80::1%eth0", 84}, {"x; ip daddr 0.0.0.0/0 accept", 85}},
       "    tcp dport 84 accept; # name:fe80::1%eth0\n"
       "    tcp dport 85 accept; # name:x; ip daddr 0.0.0.0/0 accept\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemon_sandbox::oci::render_egress_ruleset(table, c.egress),
              std::string(kFixedHead) + c.accepts + std::string(kTail));
  }
}

// Loading into the test's own pid must fail with the namespace message.
TEST(OciEgressLoad, RefusesTheDaemonsOwnNetworkNamespace) {
  // The refusal comes before nsenter runs, so it holds on any machine.
  auto r = daemon_sandbox::oci::load_egress_ruleset("ws-x", ::getpid(), "table inet t {}\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("shares the daemon's network namespace"), std::string::npos) << r.error();
  // Pid 0 with an empty ruleset must also fail; only the failure is checked, not its message.
  auto none = daemon_sandbox::oci::load_egress_ruleset("ws-x", 0, "");
  ASSERT_FALSE(none.has_value());
}

}  // namespace
