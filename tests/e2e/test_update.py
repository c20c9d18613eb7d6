"""`corvind update` against a scripted manifest host on loopback, on a copy of the
binary in a temporary directory (never on the build's own executable)."""

import hashlib
import http.server
import subprocess
import json
import os
import shutil
import socketserver
import signal
import threading
import time

import pytest
from hostenv import end_process

CAP = 262144


class Host:
    """Serves scripted replies: routes maps a path to (status, headers, body, chunked)."""

    def __init__(self):
        self.routes = {}
        self.requests = []  # (monotonic time, path)
        self.stall = False
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                host.requests.append((time.monotonic(), self.path))
                if host.stall:
                    time.sleep(30)
                    return
                status, headers, body, chunked = host.routes.get(self.path, (404, {}, b"", False))
                try:
                    self.send_response(status)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    if chunked:
                        self.send_header("Transfer-Encoding", "chunked")
                    elif "Content-Length" not in headers:
                        self.send_header("Content-Length", str(len(body)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    if chunked:
                        for i in range(0, len(body), 16384):
                            part = body[i:i + 16384]
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                        self.wfile.write(b"0\r\n\r\n")
                    else:
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def manifest(self, latest="0.1.0", targets=None, status=200, raw=None, headers=None, chunked=False):
        body = raw if raw is not None else json.dumps(
            {"schema": 1, "latest": latest, "targets": targets or {}}).encode()
        self.routes["/manifest.json"] = (status, headers or {}, body, chunked)

    def binary(self, data, status=200):
        self.routes["/bin"] = (status, {}, data, False)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()


@pytest.fixture
def setup(tmp_path, host, corvind_bin):
    """A copy of corvind in its own directory, a configuration naming the host,
    and a fake systemctl first on PATH."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "corvind"
    shutil.copy2(corvind_bin, exe)
    exe.chmod(0o700)
    cfg = tmp_path / "config.toml"
    cfg.write_text(
        'mode = "userspace"\nrelay_url = "wss://relay.example.net"\n'
        f'data_dir = "{tmp_path}/data"\nidentity_path = "{tmp_path}/id.pem"\n'
        f'audit_log_path = "{tmp_path}/audit.jsonl"\nmax_workspaces = 1\nper_ws_cpus = 1\n'
        f'per_ws_mem_bytes = 1048576\nupdate_manifest_url = "{host.url}/manifest.json"\n')
    tools = tmp_path / "tools"
    tools.mkdir()
    log = tmp_path / "systemctl.log"

    def systemctl(exit_code):
        tool = tools / "systemctl"
        tool.write_text(f'#!/bin/sh\necho "$*" >> {log}\nexit {exit_code}\n')
        tool.chmod(0o755)

    systemctl(0)

    def run(*args, timeout=60):
        env = {"PATH": f"{tools}:/usr/bin:/bin", "NO_COLOR": "1"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        return subprocess.run([str(exe), "--config", str(cfg), "update", *args], env=env,
                              capture_output=True, timeout=timeout)

    class S:
        pass

    s = S()
    s.exe, s.cfg, s.log, s.run, s.systemctl, s.dir = exe, cfg, log, run, systemctl, tmp_path
    return s


def target(host, data, size=None, sha=None):
    return {"x86_64-unknown-linux-musl": {
        "url": host.url + "/bin", "sha256": sha or hashlib.sha256(data).hexdigest(),
        "size": len(data) if size is None else size}}


def test_check_reports_without_installing(setup, host):
    host.manifest(latest="0.1.0")
    r = setup.run("--check")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "up to date (running 0.1.0); nothing to do\n"
    host.manifest(latest="0.2.0")  # no artifact for this build: still reported
    for args in (["--check"], ["--check", "--force"]):
        r = setup.run(*args)
        assert r.returncode == 0, r.stderr
        assert r.stdout.decode() == "update available: 0.1.0 -> 0.2.0\n  run `corvind update` to install it\n"
    assert "/bin" not in [p for _, p in host.requests]
    assert not setup.log.exists()


def test_not_newer_installs_nothing(setup, host):
    host.manifest(latest="0.0.9", targets=target(host, b"x"))
    r = setup.run()
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "up to date (running 0.1.0); nothing to do\n"
    assert "/bin" not in [p for _, p in host.requests]


@pytest.mark.parametrize("status,headers,body,chunked,check,expected", [
    (404, {}, b"", False, False, "update failed: fetch manifest: manifest returned http 404"),
    (500, {}, b"", False, True, "update check failed: fetch manifest: manifest returned http 500"),
    (200, {"Content-Length": str(CAP + 1)}, b"", False, False,
     "update failed: manifest: manifest is 262145 bytes, over the 262144-byte cap"),
    (200, {}, b" " * (CAP + 1), True, False,
     "update failed: manifest: manifest body is 262145 bytes, over the 262144-byte cap"),
    (200, {}, b'{"schema":1,"latest":"  ","targets":{}}', False, True,
     "update check failed: manifest: manifest.latest is empty"),
])
def test_manifest_failures(setup, host, status, headers, body, chunked, check, expected):
    host.manifest(status=status, raw=body, headers=headers, chunked=chunked)
    r = setup.run(*(["--check"] if check else []))
    assert r.returncode == 1
    assert r.stderr.decode() == f"corvind: {expected}\n"


def test_manifest_of_exactly_the_cap_is_read(setup, host):
    doc = json.dumps({"schema": 1, "latest": "0.1.0", "targets": {}}).encode()
    for chunked in (False, True):
        host.manifest(raw=doc + b" " * (CAP - len(doc)), chunked=chunked, status=201)
        r = setup.run("--check")
        assert r.returncode == 0, r.stderr
        assert r.stdout.decode() == "up to date (running 0.1.0); nothing to do\n"


def test_force_swaps_the_same_bytes_and_restarts(setup, host):
    data = setup.exe.read_bytes()
    host.manifest(latest="0.1.0", targets=target(host, data, sha=hashlib.sha256(data).hexdigest().upper()))
    host.binary(data)
    before = setup.exe.stat().st_ino
    r = setup.run("--force")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert out.endswith("updated 0.1.0 -> 0.1.0\n"
                        "  binary verified (sha256 over TLS) + swapped; service restart issued\n")
    assert "self-update: verified + swapped binary, restarting service" in out
    assert setup.exe.read_bytes() == data
    assert setup.exe.stat().st_ino != before
    assert setup.exe.stat().st_mode & 0o7777 == 0o755
    assert setup.log.read_text() == "restart corvind.service\n"
    assert not [p for p in setup.exe.parent.iterdir() if p.name.startswith(".corvind-update-")]


def test_restart_failure_is_reported_after_the_swap(setup, host):
    data = b"#!/bin/sh\necho new\n"
    host.manifest(latest="0.2.0", targets=target(host, data))
    host.binary(data)
    setup.systemctl(1)
    r = setup.run()
    assert r.returncode == 1
    assert r.stderr.decode() == ("corvind: update failed: restart service after update: "
                                 "systemctl [\"restart\", \"corvind.service\"] exited with exit status: 1\n")
    assert setup.exe.read_bytes() == data
    assert "self-update: verified + swapped binary, restarting service" in r.stdout.decode()


@pytest.mark.parametrize("serve,size,sha,expected", [
    (b"abcd", 3, None, "download binary: binary is 4 bytes, larger than the declared 3 bytes"),
    (b"ab", 3, None, "integrity check failed: size 2 != manifest size 3"),
    # The largest size a manifest can declare: the whole body is read, then refused.
    pytest.param(b"x" * 5001, 18446744073709551615, None,
                 "integrity check failed: size 5001 != manifest size 18446744073709551615", id="largest-size"),
    (b"abc", 3, "00" * 32, "integrity check failed: sha256 "
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad != manifest sha256 " + "00" * 32),
])
def test_artifact_refusals_leave_the_executable(setup, host, serve, size, sha, expected):
    host.manifest(latest="0.2.0", targets=target(host, b"abc", size=size, sha=sha))
    host.binary(serve)
    before = setup.exe.read_bytes()
    r = setup.run()
    assert r.returncode == 1
    assert r.stderr.decode() == f"corvind: update failed: {expected}\n"
    assert setup.exe.read_bytes() == before
    assert not setup.log.exists()


def test_binary_status_and_missing_artifact(setup, host):
    host.manifest(latest="0.2.0", targets=target(host, b"abc"))
    host.binary(b"abc", status=404)
    r = setup.run()
    assert r.stderr.decode() == "corvind: update failed: download binary: binary returned http 404\n"
    host.manifest(latest="0.2.0", targets={"X86_64-unknown-linux-musl": target(host, b"abc")[
        "x86_64-unknown-linux-musl"]})
    r = setup.run()
    assert r.stderr.decode() == ("corvind: update failed: no artifact for target triple "
                                 "\"x86_64-unknown-linux-musl\" in manifest\n")


def test_plain_http_only_to_loopback(setup, host):
    host.manifest(latest="0.2.0", targets={"x86_64-unknown-linux-musl": {
        "url": "http://example.invalid/bin", "sha256": "00", "size": 1}})
    r = setup.run()
    assert r.returncode == 1
    assert r.stderr.decode() == (
        "corvind: update failed: download binary: refusing plain http:// to a host that is not "
        "loopback; use https:// for url (http://example.invalid/bin)\n")
    text = setup.cfg.read_text().replace(host.url, "http://example.invalid")
    setup.cfg.write_text(text)
    r = setup.run("--check")
    assert r.stderr.decode() == (
        "corvind: update check failed: fetch manifest: refusing plain http:// to a host that is "
        "not loopback; use https:// for url (http://example.invalid/manifest.json)\n")


def test_read_only_directory_keeps_the_executable(setup, host):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a read-only bind mount")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("unshare -m is not permitted here: " + probe.stderr.decode().strip())
    data = b"#!/bin/sh\necho new\n"
    host.manifest(latest="0.2.0", targets=target(host, data))
    host.binary(data)
    before = setup.exe.read_bytes()
    d = setup.exe.parent
    env = {"PATH": "/usr/bin:/bin", "NO_COLOR": "1"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    script = (f'mount --bind "{d}" "{d}" && mount -o remount,ro,bind "{d}" && '
              f'exec "{setup.exe}" --config "{setup.cfg}" update')
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script], env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr.decode().startswith(
        f"corvind: update failed: apply update: create temp file in {d}: Read-only file system (os error 30)")
    assert setup.exe.read_bytes() == before


def test_run_checks_after_one_interval_and_stops_during_a_stalled_fetch(setup, host):
    """The auto-update task in `run`: no check at start, the first one period
    later; SIGTERM while that fetch hangs still ends the process promptly."""
    host.stall = True
    text = setup.cfg.read_text().replace('relay_url = "wss://relay.example.net"', 'relay_url = "ws://127.0.0.1:9"')
    setup.cfg.write_text(text + "update_check_interval_secs = 2\nauto_update = true\n")
    env = {"PATH": "/usr/bin:/bin", "NO_COLOR": "1", "DAEMON_FORCE_PROCESS_BACKEND": "1"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    started = time.monotonic()
    proc = subprocess.Popen([str(setup.exe), "--config", str(setup.cfg), "run"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = started + 30
        while not host.requests and time.monotonic() < deadline:
            time.sleep(0.05)
        assert host.requests, "no manifest fetch within 30 s"
        # Not at start but one interval (2 s) later; a slow start-up under the
        # sanitizers on a loaded machine may add several seconds.
        first = host.requests[0][0] - started
        assert 1.8 <= first < 12, first
        time.sleep(0.3)
        proc.send_signal(signal.SIGTERM)
        t0 = time.monotonic()
        out, err = proc.communicate(timeout=30)
        # The fetch has no time-out of its own: without the prompt stop the
        # process would wait on it for ever.
        assert time.monotonic() - t0 < 10
    finally:
        end_process(proc)
    assert proc.returncode == 0, err
    log = out.decode()
    assert "auto-update enabled; periodic self-update task started" in log
    assert "manifest=" in log and "interval_secs=2" in log
    assert "supervisor shut down cleanly" in log
    assert len(host.requests) == 1
