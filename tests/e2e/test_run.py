"""`corvind --config F run` end to end: start-up, the serving loop, the
in-process development relay, notifications, audit lines and shutdown."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest
from hostenv import end_process
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

LINE = re.compile(r"^\S+Z\s+(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): (.*)$")

# A prompt stop takes well under a second; the bound leaves room for a slow,
# loaded two-core machine under the sanitizers, and still catches a stop that
# waits out a back-off, a heartbeat period or a relay that never answers.
STOP_PROMPTLY_SECS = 6.0


def write_config(tmp_path, relay_url="mock://", extra="", key=None, audit=None):
    key = key or tmp_path / "identity.pem"
    audit = audit or tmp_path / "audit.jsonl"
    path = tmp_path / "config.toml"
    path.write_text(
        'mode = "userspace"\n'
        f'relay_url = "{relay_url}"\n'
        "heartbeat_interval_secs = 1\n"
        "auto_update = true\n"
        f'data_dir = "{tmp_path}/data"\n'
        f'identity_path = "{key}"\n'
        f'audit_log_path = "{audit}"\n'
        "max_workspaces = 2\n"
        "per_ws_cpus = 1\n"
        "per_ws_mem_bytes = 1073741824\n" + extra)
    return path


def write_key(path, mode=0o600):
    pem = Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    path.write_bytes(pem)
    os.chmod(path, mode)


def base_env(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1",
           "DAEMON_FORCE_PROCESS_BACKEND": "1"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    env.update(extra or {})
    return env


class Daemon:
    """A running `corvind run` whose log lines are collected with arrival times."""

    def __init__(self, corvind_bin, config, *args, env=None):
        self.proc = subprocess.Popen([str(corvind_bin), "--config", str(config), "run", *args],
                                     env=base_env(env), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []  # (monotonic time, text)
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cv:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
                self.cv.notify_all()

    def wait_for(self, needle, count=1, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                hits = [(t, l) for t, l in self.lines if needle in l]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError(f"no {count}x {needle!r} in:\n" +
                                         "\n".join(l for _, l in self.lines))
                self.cv.wait(left)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        t0 = time.monotonic()
        self.proc.send_signal(sig)
        self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        return time.monotonic() - t0

    def text(self):
        return "\n".join(l for _, l in self.lines)

    def kill(self):
        """Ends the daemon if it still runs: SIGTERM, SIGKILL after a bound."""
        end_process(self.proc)


@pytest.fixture
def notify_socket(tmp_path):
    path = tmp_path / "notify.sock"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(path))
    sock.settimeout(10)
    yield path, sock
    sock.close()


def recv_until(sock, want):
    got = []
    while want not in got:
        got.append(sock.recv(4096).decode())
    return got


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_dev_serves_heartbeats_audits_and_stops_cleanly(corvind_bin, tmp_path, notify_socket, daemons, sig):
    sock_path, sock = notify_socket
    config = write_config(tmp_path, relay_url="wss://relay.example.test", extra="org = \"acme\"\n")
    d = Daemon(corvind_bin, config, "--dev",
               env={"NOTIFY_SOCKET": str(sock_path), "CORVIND_LOG": "info,corvind::dev_relay=debug"})
    daemons.append(d)
    assert recv_until(sock, "READY=1\n")[-1] == "READY=1\n"
    assert sock.recv(4096) == b"STATUS=serving\n"
    d.wait_for("auto-update skipped in dev (mock/--dev relay)")
    d.wait_for("tunnel up (in-process dev relay)")
    beats = d.wait_for("dev relay: heartbeat recorded", count=3, timeout=10)
    # A heartbeat at once, then one per second on a fixed schedule that began
    # before the first went out: a first beat slowed by a loaded machine
    # narrows the gap to the next, but never makes them come faster than one
    # per second.
    assert 1.0 < beats[2][0] - beats[0][0] < 8

    # The pid file holds our pid while we serve; a second run is refused.
    pid_file = tmp_path / "data" / "corvind.pid"
    assert pid_file.read_text() == f"{d.proc.pid}\n"
    second = subprocess.run([str(corvind_bin), "--config", str(config), "run", "--dev"],
                            env=base_env(), capture_output=True, timeout=30)
    assert second.returncode == 1
    assert second.stderr == b"corvind: another instance is already running\n"

    elapsed = d.stop(sig)
    assert d.proc.returncode == 0, d.proc.stderr.read()
    assert elapsed < STOP_PROMPTLY_SECS
    assert "STOPPING=1\n" in recv_until(sock, "STOPPING=1\n")
    # The clean line ends the supervisor's own log; the development relay task is
    # cancelled, not awaited, so a DEBUG line of its own may still follow.
    lines = d.text().splitlines()
    clean = [i for i, l in enumerate(lines)
             if l.endswith("INFO corvind::supervisor: supervisor shut down cleanly")]
    assert clean, lines[-5:]
    assert all(" DEBUG " in l for l in lines[clean[-1] + 1:]), lines[clean[-1]:]
    # The pid file stays, with the lock released: another run can take it.
    assert pid_file.read_text() == f"{d.proc.pid}\n"
    import fcntl
    with open(pid_file, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)

    lines = (tmp_path / "audit.jsonl").read_bytes().decode().splitlines()
    assert len(lines) >= 4
    records = [json.loads(l) for l in lines]
    for raw, rec in zip(lines, records):
        assert " " not in raw
        assert list(rec) == ["ts", "action", "workspace", "ok", "detail"]
        assert raw == json.dumps(rec, separators=(",", ":"), ensure_ascii=False).replace(
            json.dumps(rec["detail"], separators=(",", ":"), ensure_ascii=False),
            json.dumps(rec["detail"], separators=(",", ":"), ensure_ascii=False, sort_keys=True))
    assert records[0]["action"] == "tunnel.auth"
    assert records[0]["detail"]["transport"] == "dev"
    beat = records[1]
    assert beat["action"] == "heartbeat.send" and beat["workspace"] is None and beat["ok"] is True
    assert list(beat["detail"]) == ["daemon", "metrics", "org", "status", "tier", "ts", "version"]
    assert beat["detail"]["org"] == "acme" and beat["detail"]["tier"] == "process"
    assert beat["detail"]["daemon"] == records[0]["detail"]["daemon"]
    assert '"cpu_pct":0.0' in lines[1]


def test_missing_key_warns_and_serves(corvind_bin, tmp_path, daemons):
    config = write_config(tmp_path)
    d = Daemon(corvind_bin, config)
    daemons.append(d)
    d.wait_for("no identity key on disk; generating an ephemeral dev identity "
               f'(run `corvind enroll` to persist a real one) path="{tmp_path}/identity.pem"')
    d.wait_for("tunnel up (in-process dev relay)")
    assert d.stop() < STOP_PROMPTLY_SECS and d.proc.returncode == 0
    assert not (tmp_path / "identity.pem").exists()


def test_real_relay_without_daemon_id_retries_with_backoff(corvind_bin, tmp_path, daemons):
    key = tmp_path / "identity.pem"
    write_key(key)
    config = write_config(tmp_path, relay_url="wss://user:secret@relay.example.test")
    d = Daemon(corvind_bin, config)
    daemons.append(d)
    errors = d.wait_for("session error; retrying", count=4, timeout=30)
    want = ('ERROR corvind::supervisor: session error; retrying error="config error: no enrolled daemon '
            'id; run `corvind enroll` before connecting to a relay" backoff_secs=')
    assert [l.split(" ", 1)[1].strip() for _, l in errors] == [want + s for s in ("1", "2", "4", "8")]
    # Each wait is at least the back-off logged before it; a loaded machine only
    # ever makes one longer, so the upper bounds are loose.
    gaps = [errors[i + 1][0] - errors[i][0] for i in range(3)]
    assert 0.8 < gaps[0] < 4 and 1.8 < gaps[1] < 5 and 3.8 < gaps[2] < 7, gaps
    # No secret of the relay URL reaches the log.
    assert "relay=wss://relay.example.test" in d.text() and "secret" not in d.text()
    assert "auto-update enabled; periodic self-update task started" in d.text()
    # SIGTERM in the middle of the 8-second wait: the process ends without
    # sleeping out the rest of it.
    time.sleep(0.3)
    assert d.stop() < STOP_PROMPTLY_SECS and d.proc.returncode == 0
    assert d.text().count("session error; retrying") == 4


@pytest.mark.parametrize("case", ["key0644", "bad_key", "audit_dir_missing"])
def test_startup_failures(run, tmp_path, case):
    key = tmp_path / "identity.pem"
    audit = None
    if case == "key0644":
        write_key(key, 0o644)
        want = "corvind: load identity: key file permissions too open (want 0600): 644\n"
    elif case == "bad_key":
        key.write_text("not a key\n")
        os.chmod(key, 0o600)
        want = "corvind: load identity: key encode/decode error: "
    else:
        audit = tmp_path / "nope" / "audit.jsonl"
        want = "corvind: open audit log: io error: No such file or directory (os error 2)\n"
    config = write_config(tmp_path, key=key, audit=audit)
    r = run("--config", config, "run", env={"DAEMON_FORCE_PROCESS_BACKEND": "1"}, timeout=30)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(want)
    assert "READY" not in r.stdout.decode()
    if case == "key0644":
        assert "ephemeral" not in r.stdout.decode()
    # The lock was released: the pid file can be locked again.
    import fcntl
    with open(tmp_path / "data" / "corvind.pid", "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_sigterm_while_the_relay_handshake_hangs(corvind_bin, tmp_path, daemons):
    """A relay that accepts TCP and never answers: the connecting session is
    abandoned at once on SIGTERM."""
    import socket as sk
    hang = sk.create_server(("127.0.0.1", 0))
    try:
        key = tmp_path / "identity.pem"
        write_key(key)
        config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{hang.getsockname()[1]}",
                              extra='daemon_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"\n')
        d = Daemon(corvind_bin, config)
        daemons.append(d)
        conn, _ = hang.accept()
        time.sleep(0.3)
        assert d.stop() < STOP_PROMPTLY_SECS and d.proc.returncode == 0
        assert "supervisor shut down cleanly" in d.text()
        assert "session error" not in d.text() and "tunnel down" not in d.text()
        conn.close()
    finally:
        hang.close()
