"""`corvind setup`: plan and JSON document, confirmation on a terminal, the
configuration and key it writes, and enrollment with a token."""

import base64
import json
import os
import pathlib
import sys

import pytest

from hostenv import CGROUP_FIX, RELEASE, config_text, host_tree, probe_env, run_on_terminal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from control_plane import ControlPlane  # noqa: E402

DAEMON = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
LINKED = json.dumps({"status": "linked", "daemon_id": DAEMON, "org_id": "user:42",
                     "cert_pem": "-----BEGIN CERTIFICATE-----\nX\n"})
SCRIPT = {
    "linked": {"status": 200, "body": LINKED},
    "burned": {"status": 400, "body": '{"code":"token_burned","message":"x"}'},
}
DRY_RUN = ("\n  dry run - nothing written. apply with `corvind setup --yes [--mode MODE]`,\n"
           "  or run `corvind setup` on a terminal to do it interactively.\n")
CANCELLED = "\n  cancelled - nothing written. re-run `corvind setup` any time.\n"
SERVICE = "  service: systemd unit `corvind.service` - installed + started on `corvind enroll`\n"
HINT = ("\n  next - link this daemon to your Velmora account or org (mint a single-use token in the "
        "dashboard):\n    sudo corvind enroll --token vl_enroll_...\n")


@pytest.fixture
def env(tmp_path):
    """Probes on a fixture host with warnings only (no /var/lib/daemon, so no disk)."""
    return probe_env(host_tree(tmp_path / "root"), skip_relay=True)


def plan_text(cpus):
    return (
        "o checking this host\n"
        f"|  [ok] operating system - linux {RELEASE} (x86_64) - supported\n"
        "|  [ok] cgroups v2 - unified hierarchy\n"
        "|  [ok] /dev/kvm - microVM isolation available\n"
        "|  [ok] user namespaces - unprivileged userns enabled\n"
        "|  [ok] systemd - detected (version unknown)\n"
        "|  [n/a] relay egress - relay.velmora.io:443 - not checked\n"
        "|  [ok] secure boot - disabled - no MOK ceremony needed\n"
        "|  [warn] disk - 0 B free on /var/lib/daemon\n"
        "|      fix: low free space; workspaces and the cached image need room - free up or point "
        "`data_dir` at a larger filesystem\n"
        "\n"
        "o ready to set up - review\n"
        "|  owner          -\n"
        "|  mode           userspace\n"
        "|  isolation tier microVM (KVM)\n"
        "|  data dir       /var/lib/daemon\n"
        f"|  capacity       1 workspaces , {cpus} cpus , 1 B each\n"
        "|  will create    system user `daemon` (no shell, no home)\n"
        "|  will write     /etc/daemon/config.toml\n"
        "|  will install   systemd unit corvind.service\n"
        "|  identity       ed25519 keypair (never leaves this host)\n"
        "|  proceed? (Y/n)\n")


def cpus():
    return max(1, min(8, len(os.sched_getaffinity(0))))


def written(cfg):
    return (f"\n  wrote {cfg} (mode Userspace, 4 workspaces)\n"
            f"  generated identity: {cfg.parent / 'identity.pem'}\n" + SERVICE)


def test_json_describes_the_plan_and_writes_nothing(run, tmp_path, env):
    cfg = tmp_path / "etc" / "c.toml"
    for extra, result in (((), "dry_run"), (("--yes",), "completed")):
        r = run("--config", cfg, "setup", "--json", *extra, env=env)
        assert r.returncode == 0, r.stderr
        assert not r.stdout.endswith(b"\n")
        doc = json.loads(r.stdout)
        assert list(doc) == ["version", "mode", "tier", "token_supplied", "steps", "outcome"]
        assert doc["outcome"] == {"result": result}
        assert doc["steps"][0] == {"id": "preflight", "label": "preflight probe", "verdict": "skipped",
                                   "detail": "8 checks, worst verdict [warn] (proceeding; warnings are non-blocking)"}
        assert r.stdout.startswith(b'{\n  "version": "0.1.0",\n  "mode": "userspace",\n  "tier": "micro_vm",\n')
    assert not (tmp_path / "etc").exists()


def test_a_failing_check_blocks_before_anything(run, tmp_path):
    env = probe_env(host_tree(tmp_path / "root", cgroup=False), skip_relay=True)
    cfg = tmp_path / "c.toml"
    r = run("--config", cfg, "setup", "--yes", env=env)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == f"corvind: preflight has blocking failures: {CGROUP_FIX}\n"

    r = run("--config", cfg, "setup", "--json", "--yes", env=env)
    assert r.returncode == 1 and r.stdout == b""
    head, doc = r.stderr.decode().split("\n", 1)
    assert head == f"corvind: preflight has blocking failures: {CGROUP_FIX}"
    assert json.loads(doc)["outcome"] == {"result": "blocked", "detail": CGROUP_FIX}
    assert not cfg.exists()


def test_yes_writes_the_configuration_and_keeps_the_key(run, tmp_path, env):
    cfg = tmp_path / "etc" / "c.toml"
    key = tmp_path / "etc" / "identity.pem"
    r = run("--config", cfg, "setup", "--yes", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == plan_text(cpus()) + written(cfg) + HINT
    assert cfg.read_text() == (
        'mode = "userspace"\n'
        'relay_url = "wss://relay.velmora.io"\n'
        'control_plane_url = "https://api.velmora.io"\n'
        "heartbeat_interval_secs = 15\n"
        "auto_update = true\n"
        'update_manifest_url = "https://downloads.velmora.io/manifest.json"\n'
        "update_check_interval_secs = 21600\n"
        'data_dir = "/var/lib/daemon"\n'
        f'identity_path = "{key}"\n'
        'audit_log_path = "/var/lib/daemon/audit.jsonl"\n'
        "max_workspaces = 4\n"
        "per_ws_cpus = 2\n"
        "per_ws_mem_bytes = 4294967296\n")
    assert key.stat().st_mode & 0o777 == 0o600
    assert key.read_bytes().startswith(b"-----BEGIN PRIVATE KEY-----\n")
    first = key.read_bytes()

    r = run("--config", cfg, "setup", "--yes", "--mode", "kernel", "--relay-url", "wss://r.example.test",
            env=env)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "generated identity" not in out
    assert f"\n  wrote {cfg} (mode Kernel, 4 workspaces)\n" + SERVICE + HINT in out
    assert key.read_bytes() == first
    text = cfg.read_text()
    assert 'mode = "kernel"\n' in text and 'relay_url = "wss://r.example.test"\n' in text


def test_stdin_from_a_file_is_a_dry_run(run, tmp_path, env):
    cfg = tmp_path / "c.toml"
    r = run("--config", cfg, "setup", env=env, input=b"y\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == plan_text(cpus()) + DRY_RUN
    assert not cfg.exists()


@pytest.mark.parametrize("typed, confirmed", [
    (b"\n\n", True),
    (b"y\n\n", True),
    (b"YES\n\n", True),
    (b"  yes \n\n", True),
    (b"no\n", False),
    (b"maybe\n", False),
    (b"\x04", False),  # end of input
])
def test_confirmation_on_a_terminal(corvind_bin, tmp_path, env, typed, confirmed):
    cfg = tmp_path / "c.toml"
    status, out = run_on_terminal(corvind_bin, ["--config", cfg, "setup"], typed=typed,
                                  env=dict(env, NO_COLOR="1"))
    assert status == 0
    text = out.decode()
    assert text.startswith(plan_text(cpus()) + "  > ")
    if confirmed:
        assert text == plan_text(cpus()) + "  > " + written(cfg) + (
            "\n  link this daemon to your Velmora account or org? paste a single-use token "
            "(vl_enroll_...) or Enter to skip\n  > ") + HINT
        assert cfg.exists() and (tmp_path / "identity.pem").exists()
    else:
        assert text == plan_text(cpus()) + "  > " + CANCELLED
        assert not cfg.exists() and not (tmp_path / "identity.pem").exists()


@pytest.fixture(scope="module")
def plane():
    cp = ControlPlane(SCRIPT).start()
    yield cp
    cp.stop()


def test_token_enrolls_and_an_enrollment_failure_is_reported(run, corvind_bin, tmp_path, env, plane):
    cfg = tmp_path / "c.toml"
    env = dict(env, DAEMON_NO_SERVICE="")
    r = run("--config", cfg, "setup", "--yes", "--token", "vl_enroll_burned",
            "--control-plane-url", plane.url("burned"), env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith(SERVICE + "\n  enrollment failed: that token is expired or "
                                      "already used.\n  mint a fresh single-use token in your Velmora "
                                      "dashboard, then retry.\n")
    assert "daemon_id" not in cfg.read_text()

    # The token typed at the prompt after confirming.
    cfg.unlink()
    status, out = run_on_terminal(corvind_bin, ["--config", cfg, "setup", "--control-plane-url",
                                                plane.url("linked")],
                                  typed=b"y\n  vl_enroll_typed  \n", env=dict(env, NO_COLOR="1"))
    assert status == 0
    assert out.decode().endswith(
        "or Enter to skip\n  > \nenrolled (token path, burned on use):\n"
        f"  daemon:   {DAEMON}\n  owner:    personal (42)\n  wrote:    {cfg}\n"
        "  service:  skipped (DAEMON_NO_SERVICE) - supervise `corvind run` yourself\n")
    body = json.loads(base64.b64decode(plane.requests_of("linked")[-1]["body_b64"]))
    assert body["token"] == "vl_enroll_typed"
    assert f'daemon_id = "{DAEMON}"' in cfg.read_text()


def test_glyphs_follow_plain_flag_and_terminal(corvind_bin, tmp_path, env):
    cfg = tmp_path / "c.toml"
    status, out = run_on_terminal(corvind_bin, ["--config", cfg, "setup"], typed=b"no\n", env=env,
                                  stdout_tty=True)
    text = out.decode()
    assert status == 0
    assert "◇ ready to set up — review\n│  owner          -\n" in text
    assert f"│  capacity       1 workspaces · {cpus()} cpus · 1 B each\n" in text
    assert text.endswith("│  proceed? (Y/n)\n  ❯ " + CANCELLED)

    status, out = run_on_terminal(corvind_bin, ["--config", cfg, "setup", "--plain"], typed=b"no\n",
                                  env=env, stdout_tty=True)
    assert out.decode() == plan_text(cpus()) + "  > " + CANCELLED
