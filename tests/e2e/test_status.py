"""`corvind status` on an enrolled and an unenrolled host, and without a configuration."""

import hashlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from hostenv import config_text

PROCESS = "process backend - workspaces are NOT sandbox-isolated on this host"


def lines(cfg, owner, identity, data_dir):
    return (f"daemon daemon status\n  config:   {cfg}\n  state:    configured\n"
            f"  owner:    {owner}\n  mode:     Userspace\n  isolation: {PROCESS}\n"
            f"  relay:    wss://relay.example.test\n  identity: {identity}\n  data dir: {data_dir}\n")


def test_enrolled_and_unenrolled(run, tmp_path):
    env = {"DAEMON_FORCE_PROCESS_BACKEND": ""}
    cfg = tmp_path / "c.toml"
    key = tmp_path / "identity.pem"

    cfg.write_text(config_text(tmp_path))
    r = run("--config", cfg, "status", env=env)
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.decode() == lines(cfg, "not enrolled", f"absent ({key})", tmp_path / "data")

    sk = Ed25519PrivateKey.generate()
    key.write_bytes(sk.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()))
    key.chmod(0o600)
    raw = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    fp = hashlib.sha256(raw).hexdigest()[:16]
    cfg.write_text(f'daemon_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"\n' + config_text(tmp_path, org="user:alice"))
    r = run("--config", cfg, "status", env=env)
    assert r.returncode == 0
    assert r.stdout.decode() == lines(cfg, "personal (alice)", f"present (fp {fp})", tmp_path / "data")

    key.chmod(0o644)
    r = run("--config", cfg, "status", env=env)
    assert r.stdout.decode() == lines(cfg, "personal (alice)",
                                      "present but unreadable: key file permissions too open (want 0600): 644",
                                      tmp_path / "data")


def test_without_a_configuration(run, tmp_path):
    cfg = tmp_path / "none.toml"
    r = run("--config", cfg, "status")
    assert r.returncode == 0
    assert r.stdout.decode() == (
        f"daemon daemon status\n  config:   {cfg}\n  state:    not configured\n"
        f"  reason:   config error: read {cfg}: No such file or directory (os error 2)\n"
        "  fix:      run `corvind setup`\n")
