"""Independent check of encoded wire messages.

Reads lines "<case>\t<json>" written by the C++ tests, parses each JSON text with
Python's json module (keeping key order and repeated keys) and compares keys,
their order, value types and values with the expected structures below. An
object is a list of (key, value) pairs, so order and duplicates both count.
Prints one line per mismatch and exits 1 if there is any.
"""
import json
import sys

Z = "00000000-0000-0000-0000-000000000000"
ONE = "00000000-0000-0000-0000-000000000001"
WS = "0b6f1c2e-5d0a-4c41-9a43-2f1e5b7d9c10"


class Obj(list):
    """A JSON object as its (key, value) pairs, in order."""


def o(*pairs):
    return Obj(pairs)


METRICS_ZERO = o(("cpu_pct", 0.0), ("mem_used_bytes", 0), ("mem_total_bytes", 0),
                 ("disk_free_bytes", 0), ("running_workspaces", 0))

POLICY = o(("workspace", WS), ("ro_paths", ["/data"]), ("rw_paths", []),
           ("mounts", [o(("source", "/srv/models"), ("target", "/models"), ("read_only", True))]),
           ("exec_roots", []), ("cgroup_id", "ws-1"), ("net", o(("kind", "deny"))))

POLICY_FULL = o(("workspace", WS), ("ro_paths", ["/a", ""]), ("rw_paths", ["/tmp/x y", "/\u00e9\"q\\"]),
                ("mounts", [o(("source", "/s"), ("target", "/t"), ("read_only", False))]),
                ("exec_roots", ["/usr/bin"]), ("cgroup_id", ""),
                ("net", o(("kind", "allowlist"), ("endpoints", ["192.0.2.10:443", "example.org:80"]))))

EXPECTED = {
    "frame_header_min": o(("stream", 0), ("kind", "event")),
    "frame_header_max": o(("stream", 4294967295), ("kind", "close")),
    "heartbeat": o(("op", "heartbeat"), ("daemon", Z), ("org", "unenrolled"),
                   ("status", o(("state", "online"))), ("tier", "container"),
                   ("version", "0.1.0"), ("ts", 1765650000), ("metrics", METRICS_ZERO)),
    "heartbeat_degraded": o(("op", "heartbeat"), ("daemon", ONE), ("org", " user:42\t"),
                            ("status", o(("state", "degraded"), ("detail", "disk \"full\""))),
                            ("tier", "micro_vm"), ("version", "0.1.0"),
                            ("ts", -9223372036854775808),
                            ("metrics", o(("cpu_pct", 12.5), ("mem_used_bytes", 18446744073709551615),
                                          ("mem_total_bytes", 1), ("disk_free_bytes", 2),
                                          ("running_workspaces", 4294967295)))),
    "heartbeat_nan": o(("op", "heartbeat"), ("daemon", Z), ("org", "o"),
                       ("status", o(("state", "offline"))), ("tier", "process"),
                       ("version", "0.1.0"), ("ts", 0),
                       ("metrics", o(("cpu_pct", None), ("mem_used_bytes", 0), ("mem_total_bytes", 0),
                                     ("disk_free_bytes", 0), ("running_workspaces", 0)))),
    "opened_refused": o(("op", "workspace_opened"), ("workspace", Z), ("ok", False),
                        ("reason", "workspace cap reached")),
    "opened_ok": o(("op", "workspace_opened"), ("workspace", Z), ("ok", True)),
    "open_bare": o(("op", "open_workspace"), ("workspace", Z)),
    "open_image": o(("op", "open_workspace"), ("workspace", Z), ("image", "docker.io/library/alpine:3")),
    "open_policy": o(("op", "open_workspace"), ("workspace", WS), ("policy", POLICY)),
    "open_full": o(("op", "open_workspace"), ("workspace", WS), ("image", "img"), ("policy", POLICY_FULL)),
    "close": o(("op", "close_workspace"), ("workspace", Z)),
    "ping": o(("op", "ping"), ("ts", 42)),
    "ping_negative": o(("op", "ping"), ("ts", -7)),
    "open_relay_only": o(("op", "open_workspace"), ("workspace", Z),
                         ("policy", Obj(p if p[0] != "net" else ("net", o(("kind", "relay_only"))) for p in POLICY))),
    "hello": o(("daemon_id", ONE), ("pubkey_bytes", [0] * 32)),
    "hello_ramp": o(("daemon_id", WS), ("pubkey_bytes", list(range(224, 256)))),
    "proof": o(("signature_bytes", list(range(64)))),
    "hs_challenge": o(("t", "challenge"), ("nonce", [7, 8, 9])),
    "hs_proof": o(("t", "proof"), ("pubkey", [1]), ("signature", [])),
    "hs_accepted": o(("t", "accepted"), ("daemon", ONE)),
    "hs_rejected": o(("t", "rejected"), ("reason", "no")),
    "health": o(("ok", True), ("version", "0.1.0"), ("uptime_secs", 42)),
    "health_max": o(("ok", True), ("version", "0.1.0"), ("uptime_secs", 9223372036854775807)),
}


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def dump(v):
    """The compact form: no blanks, short escapes, non-ASCII as is."""
    if isinstance(v, Obj):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dump(x) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ",".join(dump(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)


def main(path):
    bad = []
    seen = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, _, text = line.rstrip("\n").partition("\t")
            seen.add(name)
            if name not in EXPECTED:
                bad.append(f"{name}: no expectation")
                continue
            try:
                got = json.loads(text, object_pairs_hook=Obj)
            except ValueError as e:
                bad.append(f"{name}: python cannot parse: {e}")
                continue
            if not same(got, EXPECTED[name]):
                bad.append(f"{name}: got {got!r}\n   want {EXPECTED[name]!r}")
            elif dump(got) != text:
                # Same values, so the difference is blanks, escapes or number forms.
                bad.append(f"{name}: not compact/canonical:\n   got  {text}\n   want {dump(got)}")
    for name in sorted(set(EXPECTED) - seen):
        bad.append(f"{name}: not produced")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
