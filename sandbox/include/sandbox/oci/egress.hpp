// The egress firewall of a container: the "host:port" destinations a workspace
// may reach, the nftables ruleset that admits only those, and its loading into
// the container's network namespace.
//
// Parsing and rendering are pure functions on values; any thread may call them.
// Loading runs `nsenter … nft -f -` and blocks the calling thread until nft ends.
//
// Only addresses and ports that parsed as such appear in rules; a destination
// given by name admits its port only and keeps the name in a comment, and a name
// holding a control character is refused, so no entry can add a line or a rule.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace daemon_sandbox::oci {

struct EgressDestination {
  std::string host;  // ASCII lower case, no brackets
  std::uint16_t port = 0;  // never 0
  auto operator<=>(const EgressDestination&) const = default;
};

// "daemon_egress" "_" the container's cgroup leaf name.
std::string egress_table_name(std::string_view cgroup_name);

// One entry: host, ":" and port, split at the last ":". The error is the whole
// refusal text, naming the entry and the reason.
std::expected<EgressDestination, std::string> parse_egress_destination(std::string_view entry);

// Every entry parsed, in order (the first failure is returned), then sorted by
// host and port with duplicates removed.
std::expected<std::vector<EgressDestination>, std::string> parse_egress_list(
    std::span<const std::string> entries);

// The ruleset text: policy drop on output, established traffic accepted, the
// private and special ranges dropped, then one accept rule per destination.
std::string render_egress_ruleset(std::string_view table_name,
                                  std::span<const EgressDestination> egress);

// Why a ruleset may not be loaded for `pid`: a drop policy in the daemon's own
// network namespace would cut the host's traffic. Empty when the namespaces
// differ; the error text when they are the same or cannot be compared.
std::expected<void, std::string> check_foreign_netns(pid_t pid);

// Loads the ruleset with `nsenter -t <pid> -n -- nft -f -`, after
// `check_foreign_netns`: nothing on success, else the error text (which the
// backend reports as a spawn failure).
std::expected<void, std::string> load_egress_ruleset(std::string_view cgroup_name, pid_t pid,
                                                     std::string_view ruleset);

}  // namespace daemon_sandbox::oci
