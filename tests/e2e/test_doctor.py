"""`corvind doctor`: the check report, the configuration, identity and tunnel
lines, and the exit status, with the probes pointed at fixture files and local
listeners."""

import re

import pytest

from hostenv import (CGROUP_FIX, RELEASE, Listener, config_text, host_tree, probe_env,
                     refused_port, run_in_namespace, run_on_terminal)

BLOCKING = b"corvind: doctor found blocking issues (see report above)\n"
DISK_LINES = ("|  [warn] disk - 0 B free on /var/lib/daemon\n"
              "|      fix: low free space; workspaces and the cached image need room - free up or "
              "point `data_dir` at a larger filesystem\n")


@pytest.fixture
def host(tmp_path):
    """A configured host with a key file and a healthy fixture tree."""
    root = host_tree(tmp_path / "root")
    cfg = tmp_path / "c.toml"
    cfg.write_text(config_text(tmp_path))
    (tmp_path / "identity.pem").write_text("looked at, never read")
    return root, cfg


def report(relay_line, relay_fix=None, extra=()):
    lines = ["o checking this host",
             f"|  [ok] operating system - linux {RELEASE} (x86_64) - supported",
             "|  [ok] cgroups v2 - unified hierarchy",
             "|  [ok] /dev/kvm - microVM isolation available",
             "|  [ok] user namespaces - unprivileged userns enabled",
             "|  [ok] systemd - detected (version unknown)",
             relay_line]
    if relay_fix:
        lines.append(relay_fix)
    lines.append("|  [ok] secure boot - disabled - no MOK ceremony needed")
    return "\n".join(lines) + "\n" + DISK_LINES


def test_reachable_relay_and_healthy_host(run, host, tmp_path):
    root, cfg = host
    listener = Listener()
    try:
        r = run("--config", cfg, "doctor", env=probe_env(root, listener.port))
    finally:
        listener.close()
    assert r.returncode == 0, r.stderr
    out = re.sub(r"tls ok, \d+ms", "tls ok, Nms", r.stdout.decode())
    assert out == report(f"|  [ok] relay egress - 127.0.0.1:{listener.port} - tls ok, Nms") + (
        f"\n  config   ok ({cfg})\n"
        f"  identity ok ({tmp_path / 'identity.pem'})\n"
        "  tunnel   wss://relay.example.test - reachability ok; live auth handshake probe lands in M1\n")
    assert r.stderr == b""


def test_refused_relay_blocks_and_skipping_does_not(run, host):
    root, cfg = host
    port = refused_port()
    r = run("--config", cfg, "doctor", env=probe_env(root, port))
    assert r.returncode == 1
    assert r.stderr == BLOCKING
    assert r.stdout.decode().startswith(report(
        f"|  [fail] relay egress - 127.0.0.1:{port} - unreachable",
        f"|      fix: daemon needs outbound https/wss to the relay; allow egress to 127.0.0.1:{port} "
        "through your firewall/proxy"))

    # Present with an empty value still skips: no connection, no fix line, no block.
    r = run("--config", cfg, "doctor", env=probe_env(root, port, skip_relay=True))
    assert r.returncode == 0, r.stdout
    assert r.stdout.decode().startswith(
        report(f"|  [n/a] relay egress - 127.0.0.1:{port} - not checked"))


@pytest.mark.parametrize("tree, line, status", [
    ({"cgroup": False}, "|  [fail] cgroups v2 - unified hierarchy not mounted\n|      fix: " + CGROUP_FIX, 1),
    ({"kvm": False}, "|  [warn] /dev/kvm - not available - microVM tier off", 0),
    ({"userns_clone": "0\n", "max_userns": "5\n"}, "|  [warn] user namespaces - unprivileged userns disabled", 0),
    ({"userns_clone": None, "max_userns": "+5\n"}, "|  [ok] user namespaces - unprivileged userns enabled", 0),
    ({"comm": "init\n"}, "|  [warn] systemd - not detected", 0),
    ({"secure_boot": b"\x06\x00\x00\x00\x01"}, "|  [warn] secure boot - enabled - kernel mode needs one-time key enrollment", 0),
    ({"secure_boot": b"\x06\x00\x00\x00\x00"}, "|  [ok] secure boot - disabled - no MOK ceremony needed", 0),
])
def test_fixture_verdicts(run, tmp_path, tree, line, status):
    root = host_tree(tmp_path / "root", **tree)
    cfg = tmp_path / "c.toml"
    cfg.write_text(config_text(tmp_path, dev=True))
    (tmp_path / "identity.pem").write_text("k")
    r = run("--config", cfg, "doctor", env=probe_env(root, skip_relay=True))
    assert r.returncode == status, r.stdout
    assert line + "\n" in r.stdout.decode()


def test_configuration_and_identity_problems_fail(run, tmp_path):
    root = host_tree(tmp_path / "root")
    env = probe_env(root, skip_relay=True)
    missing = tmp_path / "none.toml"
    r = run("--config", missing, "doctor", env=env)
    assert r.returncode == 1 and r.stderr == BLOCKING
    assert r.stdout.decode().endswith(
        f"\n\n  config   FAIL - config error: read {missing}: No such file or directory (os error 2)\n"
        "           fix: run `corvind setup`\n")

    cfg = tmp_path / "c.toml"
    cfg.write_text(config_text(tmp_path, relay="mock://local"))
    r = run("--config", cfg, "doctor", env=env)
    assert r.returncode == 1 and r.stderr == BLOCKING
    assert r.stdout.decode().endswith(
        f"  identity missing ({tmp_path / 'identity.pem'}) - run `corvind enroll`\n"
        "  tunnel   dev relay (mock://local) - in-process, no live handshake\n")


def test_glyphs_on_a_terminal(corvind_bin, host):
    root, cfg = host
    env = probe_env(root, skip_relay=True)
    status, out = run_on_terminal(corvind_bin, ["--config", cfg, "doctor"], env=env, stdout_tty=True)
    text = out.decode()
    assert status == 0
    assert text.startswith("◇ checking this host\n│  ✓ operating system — linux ")
    assert "│  · relay egress — relay.velmora.io:443 - not checked\n" in text
    assert "│  ⚠ disk — 0 B free on /var/lib/daemon\n│      ↳ fix: low free space" in text
    # NO_COLOR present, even empty, asks for plain output on a terminal too.
    status, out = run_on_terminal(corvind_bin, ["--config", cfg, "doctor"],
                                  env=dict(env, NO_COLOR=""), stdout_tty=True)
    assert out.decode().startswith("o checking this host\n|  [ok] operating system")


@pytest.mark.parametrize("size, line", [
    ("20g", "|  [ok] disk - 20 GiB free on /var/lib/daemon\n"),
    ("1m", "|  [warn] disk - 1 MiB free on /var/lib/daemon\n"),
])
def test_disk_space_of_a_mounted_file_system(corvind_bin, host, size, line):
    root, cfg = host
    disk = root / "var" / "lib" / "daemon"
    disk.mkdir(parents=True)
    script = f'mount -t tmpfs -o size={size} tmpfs {disk} && "$@"'
    env = dict(probe_env(root, skip_relay=True), NO_COLOR="1")
    r = run_in_namespace(corvind_bin, script, ["--config", cfg, "doctor"], env=env)
    assert line in r.stdout.decode(), r.stdout + r.stderr
    assert r.returncode == 0
