/*
 * Turns egress allowlist entries of the form "host:port" into nftables rules and loads them into a
 * container's network namespace. parse_egress_list parses each entry through parse_parts into a
 * lowercased host and non-zero port, then sorts and deduplicates the results.
 * render_egress_ruleset builds an inet table, named by egress_table_name, whose output chain drops
 * by default. load_egress_ruleset first confirms through check_foreign_netns that the target pid
 * is in a different network namespace from the daemon, then pipes the ruleset to nft inside that
 * namespace through nsenter.
 */
#include "sandbox/oci/egress.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "cat.hpp"
#include "support/child_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace daemon_sandbox::oci {

namespace {

constexpr std::string_view kDropV4[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                        "127.0.0.0/8",    "169.254.0.0/16", "100.64.0.0/10",
                                        "0.0.0.0/8"};
constexpr std::string_view kDropV6[] = {"::1/128", "fe80::/10", "fc00::/7",
                                        "::ffff:0.0.0.0/96", "::/128", "100::/64"};

// White space trimmed as Unicode defines it; text that is not UTF-8 stays as it is
// (and is refused later).
std::string_view trim(std::string_view text) {
  return support::is_valid_utf8(text) ? support::trim_white_space(text) : text;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F).
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = support::decode_utf8(text, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

std::expected<std::uint16_t, std::string_view> parse_port(std::string_view text) {
  constexpr std::string_view kNotU16 = "port not a u16";
  // One leading '+' is accepted; digits only, so "-1" is rejected, while "0080" gives 80.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(kNotU16);
  std::uint16_t port = 0;
  // Values above 65535, such as "70000", fail with result_out_of_range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(kNotU16);
  return port;
}

std::expected<EgressDestination, std::string_view> parse_parts(std::string_view entry) {
  // Splits at the last colon, so "[::1]:22" and "::1:22" both give host "::1" with port 22.
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing ':port'");
  std::string_view host = entry.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // Brackets are stripped from both ends before trimming, in any number.
  host = trim(host);
  if (host.empty()) return std::unexpected("empty host");
  if (!support::is_valid_utf8(host)) return std::unexpected("host is not valid UTF-8");
  if (has_control_character(host)) return std::unexpected("host contains a control character");
  auto port = parse_port(trim(entry.substr(colon + 1)));
  if (!port) return std::unexpected(port.error());
  if (*port == 0) return std::unexpected("port 0 is not a valid destination");
  // Only ASCII letters are lowercased, so "Example.COM:443" and "example.com:443" compare equal.
  return EgressDestination{support::ascii_lower(host), *port};
}

bool is_ipv4(const std::string& host) {
  in_addr a;
  return host.size() <= 15 && ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& host) {
  in6_addr a;
  return ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

}  // namespace

std::string egress_table_name(std::string_view cgroup_name) {
  return cat("daemon_egress_", cgroup_name);
}

// Wraps the short reason with the offending entry.
std::expected<EgressDestination, std::string> parse_egress_destination(std::string_view entry) {
  auto parsed = parse_parts(entry);
  if (parsed) return std::move(*parsed);
  return std::unexpected(cat("egress allowlist entry ", entry, " is invalid (", parsed.error(),
                              "); refusing to shape a workspace with an un-renderable net policy "
                              "(PLAN \u00a76 fail-closed)"));
}

// Stops at the first invalid entry; otherwise the result is sorted, with equal destinations
// collapsed into one.
std::expected<std::vector<EgressDestination>, std::string> parse_egress_list(
    std::span<const std::string> entries) {
  std::vector<EgressDestination> list;
  list.reserve(entries.size());
  for (const auto& entry : entries) {
    auto d = parse_egress_destination(entry);
    if (!d) return std::unexpected(std::move(d.error()));
    list.push_back(std::move(*d));
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Replies on connections already established are accepted first; a name entry accepts TCP to its
// port at any address not dropped above.
std::string render_egress_ruleset(std::string_view table_name,
                                  std::span<const EgressDestination> egress) {
  std::string out;
  out.reserve(512);
  out += cat("table inet ", table_name, " {\n");
  out += "  chain output {\n";
  out += "    type filter hook output priority 0; policy drop;\n";
  out += "    ct state established,related accept;\n";
  for (auto net : kDropV4) out += cat("    ip daddr ", net, " drop;\n");
  for (auto net : kDropV6) out += cat("    ip6 daddr ", net, " drop;\n");
  for (const auto& d : egress) {
    // Only a host that parsed as an address is written as one; anything else
    // stays inside the comment.
    if (is_ipv4(d.host))
      out += cat("    ip daddr ", d.host, " tcp dport ", d.port, " accept;\n");
    else if (is_ipv6(d.host))
      out += cat("    ip6 daddr ", d.host, " tcp dport ", d.port, " accept;\n");
    else
      out += cat("    tcp dport ", d.port, " accept; # name:", d.host, "\n");
  }
  out += "  }\n";
  out += "}\n";
  return out;
}

// Two namespace links with the same device and inode mean the same namespace; pids of 0 or below
// are refused before any stat.
std::expected<void, std::string> check_foreign_netns(pid_t pid) {
  if (pid <= 0) return std::unexpected(cat("no process id to load the egress ruleset into (", pid, ")"));
  const std::string theirs = cat("/proc/", pid, "/ns/net");
  struct stat a {}, b {};
  if (::stat(theirs.c_str(), &a) != 0 || ::stat("/proc/self/ns/net", &b) != 0)
    return std::unexpected(
        cat("cannot compare the network namespace of pid ", pid, " with the daemon's: ",
            support::os_error_text(errno)));
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return std::unexpected(cat("the container (pid ", pid,
                               ") shares the daemon's network namespace; refusing to load its "
                               "drop-policy egress ruleset there, where it would cut the host's "
                               "own connections"));
  return {};
}

std::expected<void, std::string> load_egress_ruleset(std::string_view cgroup_name, pid_t pid,
                                                     std::string_view ruleset) {
  // Refusing first keeps the drop policy from ever reaching the daemon's own namespace.
  if (auto separate = check_foreign_netns(pid); !separate) return separate;
  // nsenter -n enters only the target's network namespace, and nft reads the ruleset from stdin,
  // with a fixed PATH as its environment.
  support::SpawnOptions opts{
      {"nsenter", "-t", std::to_string(pid), "-n", "--", "nft", "-f", "-"},
      std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
  auto loaded = support::run_child_io_blocking({opts, support::ChildStdin::Pipe, std::string(ruleset), std::nullopt});
  if (!loaded) {
    using Stage = support::ChildIoFailure::Stage;
    // Each failure stage gets its own message prefix.
    switch (loaded.error().stage) {
      case Stage::Spawn:
        return std::unexpected(cat("spawning `nsenter \u2026 nft`: ", loaded.error().text()));
      case Stage::Write:
        return std::unexpected(cat("writing nft ruleset to stdin: ", loaded.error().text()));
      case Stage::Collect:
        return std::unexpected(cat("awaiting `nft`: ", loaded.error().text()));
    }
  }
  const auto& run = *loaded;
  if (!run) return std::unexpected(std::string("awaiting `nft`: timed out"));  // no deadline was set
  // The exit code appears as "Some(n)", or as "None" when there is no code; stderr is decoded
  // lossily and trimmed.
  if (!run->status.success()) {
    const auto code = run->status.code();
    const std::string exit = code ? cat("Some(", *code, ")") : std::string("None");
    const std::string err = support::utf8_lossy(run->err);
    return std::unexpected(cat("`nft -f -` rejected the egress ruleset for ", cgroup_name, " (exit ",
                               exit, "): ", support::trim_white_space(err)));
  }
  return {};
}

}  // namespace daemon_sandbox::oci
