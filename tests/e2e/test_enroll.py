"""`corvind --config F enroll --token T` against the scripted control plane."""

import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "peers"))
from control_plane import ControlPlane  # noqa: E402

DAEMON = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
LINKED = json.dumps({"status": "linked", "daemon_id": DAEMON.upper(), "org_id": "user:42",
                     "cert_pem": "-----BEGIN CERTIFICATE-----\nX\n"})
SCRIPT = {
    "linked": {"status": 200, "body": LINKED},
    "org": {"status": 201, "body": LINKED.replace("user:42", "acme-corp")},
    "burned": {"status": 400, "body": '{"code":"token_burned","message":"x"}'},
}
REPORT_HEAD = "enrolled (token path, burned on use):\n  daemon:   %s\n  owner:    %s\n  wrote:    %s\n"


@pytest.fixture(scope="module")
def plane():
    cp = ControlPlane(SCRIPT).start()
    yield cp
    cp.stop()


def config_text(tmp_path, base_url, key):
    return (
        'mode = "kernel"\n'
        'relay_url = "wss://relay.example.test"\n'
        f'control_plane_url = "{base_url}"\n'
        "heartbeat_interval_secs = 15\n"
        "auto_update = true\n"
        'update_manifest_url = "https://downloads.example.test/manifest.json"\n'
        "update_check_interval_secs = 21600\n"
        f'data_dir = "{tmp_path}/data"\n'
        f'identity_path = "{key}"\n'
        f'audit_log_path = "{tmp_path}/audit.jsonl"\n'
        "max_workspaces = 4\n"
        "per_ws_cpus = 2\n"
        "per_ws_mem_bytes = 4294967296\n"
    )


@pytest.fixture
def host(tmp_path, plane):
    """A set-up host: key file (0600) and configuration pointing at one case."""
    key = tmp_path / "identity.pem"
    pem = Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    key.write_bytes(pem)
    key.chmod(0o600)
    cfg = tmp_path / "config.toml"

    def setup(case, key_mode=0o600):
        key.chmod(key_mode)
        # Three trailing slashes: the request URL is the same as with none.
        cfg.write_text(config_text(tmp_path, plane.url(case) + "///", key))
        return cfg

    setup.key = key
    setup.dir = tmp_path
    return setup


def fake_systemctl(tmp_path, exit_code):
    bindir = tmp_path / "bin"
    bindir.mkdir(exist_ok=True)
    log = tmp_path / "systemctl.log"
    tool = bindir / "systemctl"
    tool.write_text(f'#!/bin/sh\necho "$*" >> {log}\nexit {exit_code}\n')
    tool.chmod(0o755)
    return bindir, log


def test_enroll_without_service_writes_ids_and_reports(run, host, plane):
    cfg = host("linked")
    before = cfg.read_text()
    r = run("--config", cfg, "enroll", "--token", "vl_enroll_secret1", env={"DAEMON_NO_SERVICE": ""})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == REPORT_HEAD % (DAEMON, "personal (42)", cfg) + (
        "  service:  skipped (DAEMON_NO_SERVICE) - supervise `corvind run` yourself\n")
    assert cfg.read_text() == f'org = "user:42"\ndaemon_id = "{DAEMON}"\n' + before

    req = plane.requests_of("linked")[-1]
    assert req["method"] == "POST" and req["version"] == "HTTP/1.1"
    assert req["target"] == "/linked/api/byoi/enroll/token"
    headers = {k.lower(): v for k, v in req["headers"]}
    assert headers["content-type"] == "application/json"
    assert headers["accept"] == "*/*"
    assert "authorization" not in headers
    body = json.loads(base64.b64decode(req["body_b64"]))
    assert list(body) == ["token", "pubkey_b64", "fingerprint", "facts"]
    assert body["token"] == "vl_enroll_secret1"
    assert len(body["pubkey_b64"]) == 44 and len(body["fingerprint"]) == 64
    assert list(body["facts"]) == ["arch", "kernel", "has_kvm", "has_userns", "mode", "daemon_version"]
    assert body["facts"]["mode"] == "kernel" and body["facts"]["daemon_version"] == "0.1.0"


def test_enroll_again_replaces_both_ids(run, host):
    cfg = host("linked")
    assert run("--config", cfg, "enroll", "--token", "vl_enroll_a", env={"DAEMON_NO_SERVICE": "1"}).returncode == 0
    cfg.write_text(cfg.read_text().replace("linked///", "org///"))
    r = run("--config", cfg, "enroll", "--token", "vl_enroll_b", env={"DAEMON_NO_SERVICE": "1"})
    assert r.returncode == 0, r.stderr
    assert "  owner:    org acme-corp\n" in r.stdout.decode()
    lines = cfg.read_text().splitlines()
    assert lines[:2] == ['org = "acme-corp"', f'daemon_id = "{DAEMON}"']
    assert sum(1 for l in lines if l.startswith("org =")) == 1


def isolated_enroll(corvind_bin, cfg, bindir, unit_copy):
    """Runs `corvind enroll` in a private mount namespace with an empty tmpfs on
    the unit directory, so that an install never touches this machine's systemd;
    `bindir` comes first on PATH and the unit written, if any, is copied to
    `unit_copy`."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private /etc/systemd/system")
    base = {"PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "NO_COLOR": "1",
            "UNIT_COPY": str(unit_copy)}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            base[k] = os.environ[k]
    args = ["--config", cfg, "enroll", "--token", "vl_enroll_x"]
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot create a mount namespace here")
    script = 'mkdir -p /etc/systemd/system && mount -t tmpfs tmpfs /etc/systemd/system && "$@"; ' \
             'rc=$?; cat /etc/systemd/system/corvind.service > "$UNIT_COPY" 2>/dev/null; exit $rc'
    argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(corvind_bin)] + \
        [str(a) for a in args]
    return subprocess.run(argv, env=base, capture_output=True, timeout=60)


def test_enroll_installs_the_service_through_systemctl(corvind_bin, host):
    cfg = host("linked")
    bindir, log = fake_systemctl(host.dir, 0)
    unit_copy = host.dir / "unit"
    r = isolated_enroll(corvind_bin, cfg, bindir, unit_copy)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == REPORT_HEAD % (DAEMON, "personal (42)", cfg) + (
        "  service:  wrote /etc/systemd/system/corvind.service and ran "
        "`systemctl enable --now corvind.service`\n")
    assert log.read_text() == "daemon-reload\nenable --now corvind.service\n"
    assert f"ExecStart={corvind_bin} --config {cfg} run\n" in unit_copy.read_text()


def test_failing_install_still_reports_and_succeeds(corvind_bin, host):
    cfg = host("linked")
    bindir, log = fake_systemctl(host.dir, 1)
    r = isolated_enroll(corvind_bin, cfg, bindir, host.dir / "unit")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert out == REPORT_HEAD % (DAEMON, "personal (42)", cfg) + (
        '  service:  not auto-started (systemctl ["daemon-reload"] exited with exit status: 1) - '
        "re-run as root, or supervise with `corvind run`\n")
    assert log.read_text() == "daemon-reload\n"
    assert f'daemon_id = "{DAEMON}"' in cfg.read_text()


def test_refusal_leaves_the_configuration_untouched(run, host):
    cfg = host("burned")
    before = cfg.read_bytes()
    r = run("--config", cfg, "enroll", "--token", "vl_enroll_old", env={"DAEMON_NO_SERVICE": ""})
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == (
        "corvind: enrollment failed: that token is expired or already used.\n"
        "  mint a fresh single-use token in your Velmora dashboard, then retry.\n")
    assert cfg.read_bytes() == before


def test_load_and_argument_errors(run, host, tmp_path):
    cfg = host("linked", key_mode=0o644)
    r = run("--config", cfg, "enroll", "--token", "vl_enroll_x", env={"DAEMON_NO_SERVICE": ""})
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"corvind: load identity {host.key}: key file permissions too open (want 0600): 644; "
        "run `corvind setup` first\n")

    r = run("--config", cfg, "enroll")
    assert r.returncode == 1
    assert r.stderr.decode() == (
        "corvind: device-link enrollment is not yet available; enroll with a single-use token: "
        "`corvind enroll --token vl_enroll_...`\n")

    missing = tmp_path / "nope.toml"
    r = run("--config", missing, "enroll")
    assert r.returncode == 1
    assert r.stderr.decode() == f"corvind: no config at {missing}; run `corvind setup` first\n"
