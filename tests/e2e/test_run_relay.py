"""`corvind run` against the Go relay peer: the control loop (opens, closes,
pings, acknowledgements, heartbeats), data streams relayed to real workloads of
the process backend, and teardown when the relay drops or SIGTERM arrives."""

import json
import os
import pathlib
import time

import pytest

from relay_peer import RelayPeer, encode_frame, started_peer
from test_run import STOP_PROMPTLY_SECS, Daemon, write_config, write_key

DAEMON = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
W1 = "11111111-1111-4111-8111-111111111111"
W2 = "22222222-2222-4222-8222-222222222222"
W3 = "33333333-3333-4333-8333-333333333333"


@pytest.fixture
def peer():
    p = started_peer(RelayPeer)
    yield p
    p.stop()


@pytest.fixture
def served(corvind_bin, tmp_path, peer):
    key = tmp_path / "identity.pem"
    write_key(key)
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}",
                          extra=f'daemon_id = "{DAEMON}"\n')
    d = Daemon(corvind_bin, config, env={"CORVIND_LOG": "debug"})
    yield d
    d.kill()


def children(pid):
    out = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(stat.parent.name))
    return out


def acks(peer):
    return [m for m in peer.control_messages() if m.get("op") == "workspace_opened"]


def wait_acks(peer, n, timeout=15):
    deadline = time.monotonic() + timeout
    while len(acks(peer)) < n:
        if time.monotonic() > deadline:
            raise AssertionError(peer.control_messages())
        time.sleep(0.02)
    return acks(peer)


def control(peer, message):
    peer.send_frame(1, "event", json.dumps(message).encode())


def audit_lines(tmp_path):
    return [json.loads(l) for l in (tmp_path / "audit.jsonl").read_text().splitlines()]


def http_get(peer, workspace, timeout=15):
    """GET / through a data stream, retried until the workload listens."""
    deadline = time.monotonic() + timeout
    while True:
        s = peer.open_stream()
        peer.send_frame(s, "open", json.dumps({"workspace": workspace, "channel": "http"}).encode())
        peer.send_frame(s, "data", b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        frames = peer.wait_closed(s)
        if frames:
            peer.command(f"close_stream {s}")
            return frames
        assert time.monotonic() < deadline, "workload never answered"
        time.sleep(0.2)


def test_control_loop_and_data_streams(served, peer, tmp_path):
    d = served
    peer.expect("session")
    assert peer.expect("stream")["stream"] == 1
    d.wait_for("tunnel up (M1 session handshake)")
    assert f"daemon={DAEMON} org=org-test relay=ws://127.0.0.1:{peer.port}" in d.text()

    # Heartbeats at once, then every second, byte for byte (later only by what a
    # loaded machine adds).
    beats = peer.wait_frames(1, 3, timeout=15)
    assert 1.6 < beats[2][0] - beats[0][0] < 8
    for _, stream, kind, payload in beats:
        ts = json.loads(payload)["ts"]
        assert (stream, kind) == (0, "event")
        assert payload == (
            '{"op":"heartbeat","daemon":"%s","org":"unenrolled","status":{"state":"online"},'
            '"tier":"process","version":"0.1.0","ts":%d,"metrics":{"cpu_pct":0.0,"mem_used_bytes":0,'
            '"mem_total_bytes":0,"disk_free_bytes":0,"running_workspaces":0}}' % (DAEMON, ts)).encode()

    control(peer, {"op": "open_workspace", "workspace": W1})
    control(peer, {"op": "open_workspace", "workspace": W1, "image": "other:1"})
    control(peer, {"op": "open_workspace", "workspace": W2})
    control(peer, {"op": "open_workspace", "workspace": W3})
    got = wait_acks(peer, 4)
    assert got == [
        {"op": "workspace_opened", "workspace": W1, "ok": True},
        {"op": "workspace_opened", "workspace": W1, "ok": True},
        {"op": "workspace_opened", "workspace": W2, "ok": True},
        {"op": "workspace_opened", "workspace": W3, "ok": False, "reason": "workspace cap reached"},
    ]
    opens = [r for r in audit_lines(tmp_path) if r["action"] == "workspace.open"]
    assert [(r["workspace"], r["ok"], r["detail"]) for r in opens] == [
        (W1, True, {"reason": None}), (W2, True, {"reason": None})]
    assert audit_lines(tmp_path)[0]["action"] == "tunnel.auth"
    assert audit_lines(tmp_path)[0]["detail"] == {"daemon": DAEMON, "transport": "wss"}
    assert len(children(d.proc.pid)) == 2

    # A GET relayed to the workload, in frames of at most 16 KiB, ending with
    # the host's own empty close frame.
    frames = http_get(peer, W1)
    data = b"".join(p for _, _, kind, p in frames if kind == "data")
    assert data.startswith(b"HTTP/1.0 200")
    assert all(len(p) <= 16384 for _, _, _, p in frames)
    assert frames[-1][1:] == (frames[-1][1], "close", b"")

    # Health for a workspace that is not open: one data frame, no close.
    s = peer.open_stream()
    peer.send_frame(s, "open", json.dumps({"workspace": W3, "channel": "health"}).encode())
    peer.wait_eof(s)
    (_, stream, kind, payload), = peer.frames[s]
    health = json.loads(payload)
    assert (stream, kind, list(health)) == (s, "data", ["ok", "version", "uptime_secs"])
    assert health["ok"] is True and health["version"] == "0.1.0" and health["uptime_secs"] >= 0

    # Refusals: one empty close frame carrying the open frame's stream value.
    for channel, workspace in (("HTTP", W1), ("http", W3), ("gopher", W1)):
        s = peer.open_stream()
        peer.send_frame(s, "open", json.dumps({"workspace": workspace, "channel": channel}).encode(),
                        frame_stream=77)
        peer.wait_eof(s)
        assert [f[1:] for f in peer.frames[s]] == [(77, "close", b"")], channel
    d.wait_for("unknown data channel; closing channel=gopher")
    d.wait_for(f"data stream for unknown/closed workspace; closing workspace={W3}")

    # A first frame that is not an open frame.
    s = peer.open_stream()
    peer.send_frame(s, "data", b"x")
    peer.wait_eof(s)
    d.wait_for('data stream handler error error="data stream did not open with an Open frame (got Data)"')

    # A bad image is refused and audited; close, unknown close and ping answer nothing.
    control(peer, {"op": "close_workspace", "workspace": W2})
    d.wait_for(f"workspace closed on relay request workspace={W2}")
    control(peer, {"op": "open_workspace", "workspace": W3, "image": ":latest"})
    got = wait_acks(peer, 5)
    reason = "invalid workspace image ref: invalid image reference: empty repository"
    assert got[-1] == {"op": "workspace_opened", "workspace": W3, "ok": False, "reason": reason}
    control(peer, {"op": "close_workspace", "workspace": W3})
    control(peer, {"op": "ping", "ts": 5})
    control(peer, {"op": "heartbeat"})
    d.wait_for("control-stream ping from relay ts=5")
    d.wait_for('control dispatch failed error="decode relay control message"')
    time.sleep(0.3)
    assert len(acks(peer)) == 5
    records = audit_lines(tmp_path)
    assert [(r["action"], r["workspace"], r["ok"]) for r in records[-2:]] == [
        ("workspace.close", W2, True), ("workspace.open", W3, False)]
    assert records[-1]["detail"] == {"reason": reason}
    assert len(children(d.proc.pid)) == 1

    # SIGTERM with two workspaces open: both are torn down before the clean
    # shutdown; the closed one can be opened again from scratch.
    control(peer, {"op": "open_workspace", "workspace": W2})
    assert wait_acks(peer, 6)[-1] == {"op": "workspace_opened", "workspace": W2, "ok": True}
    workloads = children(d.proc.pid)
    assert len(workloads) == 2
    assert d.stop() < STOP_PROMPTLY_SECS and d.proc.returncode == 0
    assert d.text().splitlines()[-1].endswith("supervisor shut down cleanly")
    for pid in workloads:
        assert not pathlib.Path(f"/proc/{pid}").exists()


def test_relay_drop_tears_down_and_reconnects(served, peer):
    d = served
    peer.expect("session")
    peer.expect("stream")
    control(peer, {"op": "open_workspace", "workspace": W1})
    control(peer, {"op": "open_workspace", "workspace": W2})
    wait_acks(peer, 2)
    workloads = children(d.proc.pid)
    assert len(workloads) == 2
    dropped = time.monotonic()
    peer.command("drop")
    d.wait_for("tunnel down; reconnecting backoff_secs=1")
    for pid in workloads:
        assert not pathlib.Path(f"/proc/{pid}").exists() or \
            pathlib.Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z"
    peer.expect("session", timeout=10)
    assert time.monotonic() - dropped >= 0.9
    assert d.stop() < STOP_PROMPTLY_SECS and d.proc.returncode == 0


def test_bulk_transfer_both_ways_with_half_close(served, peer, tmp_path):
    """100 MiB up, then (after the relay's close frame) 100 MiB down, against a
    workload that stands in for the default one on the workspace's port."""
    import hashlib
    import random
    import threading

    size = 100 * 1024 * 1024
    d = served
    listener = _stand_in_for_workload(d, peer)

    up = random.Random(1).randbytes(size)
    down = random.Random(2).randbytes(size)
    seen = {}

    def workload():
        conn, _ = listener.accept()
        h, n = hashlib.sha256(), 0
        while chunk := conn.recv(1 << 20):
            h.update(chunk)
            n += len(chunk)
        seen["up"] = (n, h.hexdigest())
        conn.sendall(down)  # output after the relay half-closed its side
        conn.close()

    t = threading.Thread(target=workload, daemon=True)
    t.start()
    started = time.monotonic()
    s = peer.open_stream()
    peer.send_frame(s, "open", json.dumps({"workspace": W1, "channel": "ws"}).encode())
    records = _data_records(s, up)
    # A ping in the middle of a relayed stream is ignored; the close frame
    # half-closes the workload's input only.
    peer.send(s, records + encode_frame(s, "ping") + encode_frame(s, "close"))
    frames = peer.wait_closed(s, timeout=120)
    t.join(timeout=30)
    elapsed = time.monotonic() - started
    assert seen["up"] == (size, hashlib.sha256(up).hexdigest())
    payloads = [p for _, _, kind, p in frames if kind == "data"]
    assert all(0 < len(p) <= 16384 for p in payloads)
    assert hashlib.sha256(b"".join(payloads)).hexdigest() == hashlib.sha256(down).hexdigest()
    assert frames[-1][2:] == ("close", b"")
    assert elapsed < 120


def _stand_in_for_workload(d, peer):
    """Opens workspace W1 and returns a listener on its port in place of its
    workload."""
    peer.expect("session")
    peer.expect("stream")
    control(peer, {"op": "open_workspace", "workspace": W1})
    wait_acks(peer, 1)
    return _take_workload_port(d)


def _data_records(stream, payload):
    """`payload` as the 16 KiB data records a relay sends."""
    return b"".join(encode_frame(stream, "data", payload[i:i + 16384]) for i in range(0, len(payload), 16384))


def _workload_port(d):
    import re
    # The line is logged before the answer goes out, but the log is collected
    # by another thread: wait for it rather than read what has arrived so far.
    d.wait_for("workspace opened on relay request")
    return int(re.search(r"workspace opened on relay request workspace=\S+ port=(\d+)", d.text()).group(1))


def _take_workload_port(d, port=None):
    """Kills the workloads and returns a listener on their port (the workspace's
    port when none is given) once it can be bound again."""
    import signal as sig
    import socket
    if port is None:
        port = _workload_port(d)
    for pid in children(d.proc.pid):
        os.kill(pid, sig.SIGKILL)
    deadline = time.monotonic() + 10
    while True:
        try:
            return socket.create_server(("127.0.0.1", port))
        except OSError:
            assert time.monotonic() < deadline, "the workload's port never came free"
            time.sleep(0.05)


def _free_port(d, port):
    """Kills the workloads and waits until their port can be bound again."""
    _take_workload_port(d, port).close()


# Run as another user: listens on the port given, prints "ready", then counts
# the bytes every connection brings until its standard input closes.
THIEF = r"""
import select, socket, sys
s = socket.create_server(("127.0.0.1", int(sys.argv[1])))
print("ready", flush=True)
conns, got = [], 0
while True:
    r, _, _ = select.select([s, sys.stdin] + conns, [], [])
    if sys.stdin in r:
        break
    if s in r:
        conns.append(s.accept()[0])
    for c in [c for c in conns if c in r]:
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        got += len(data)
        if not data:
            conns.remove(c)
print(got, flush=True)
"""


def test_port_taken_by_another_user_receives_nothing(served, peer):
    """Another local user who binds the workspace's port before the workload
    gets no byte of the workspace's traffic: the stream ends as a failed
    connect. The same port served by the workload's own user is relayed."""
    import socket
    import subprocess
    import threading
    if os.geteuid() != 0:
        pytest.skip("needs root to listen as another user")
    d = served
    peer.expect("session")
    peer.expect("stream")
    control(peer, {"op": "open_workspace", "workspace": W1})
    wait_acks(peer, 1)
    port = _workload_port(d)
    _free_port(d, port)

    thief = subprocess.Popen(["/usr/bin/python3", "-c", THIEF, str(port)], user=65534, group=65534,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert thief.stdout.readline() == b"ready\n"
        s = peer.open_stream()
        peer.send_frame(s, "open", json.dumps({"workspace": W1, "channel": "http"}).encode())
        peer.send_frame(s, "data", b"GET / HTTP/1.0\r\nAuthorization: Bearer secret\r\n\r\n")
        peer.wait_eof(s)
        assert peer.frames.get(s, []) == []
        d.wait_for(f"workspace port held by another user; not relaying workspace={W1} port={port} uid=65534")
        d.wait_for(f'data stream handler error error="connect workspace server on 127.0.0.1:{port}')
    finally:
        thief.stdin.close()
        got = thief.stdout.readline()
        thief.wait(timeout=10)
    assert got == b"0\n"

    # The workload's own user (the daemon's) on the same port is served.
    listener = socket.create_server(("127.0.0.1", port))

    def workload():
        conn, _ = listener.accept()
        request = b""
        while b"\r\n\r\n" not in request:
            request += conn.recv(4096)
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nmine")
        conn.close()

    t = threading.Thread(target=workload, daemon=True)
    t.start()
    s = peer.open_stream()
    peer.send_frame(s, "open", json.dumps({"workspace": W1, "channel": "http"}).encode())
    peer.send_frame(s, "data", b"GET / HTTP/1.0\r\n\r\n")
    frames = peer.wait_closed(s)
    t.join(timeout=10)
    listener.close()
    assert b"".join(p for _, _, kind, p in frames if kind == "data") == b"HTTP/1.0 200 OK\r\n\r\nmine"
    assert frames[-1][2:] == ("close", b"")


def _open_files(pid):
    for line in pathlib.Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return int(soft), int(hard)
    raise AssertionError(f"no open-file limit for {pid}")


def test_daemon_raises_its_open_file_limit_and_workloads_keep_the_original(corvind_bin, tmp_path, peer):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = 256
    if hard <= low:
        pytest.skip(f"hard open-file limit {hard} leaves no room to raise")
    key = tmp_path / "identity.pem"
    write_key(key)
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}",
                          extra=f'daemon_id = "{DAEMON}"\n')
    # The daemon starts with a low soft limit, as under systemd's default.
    resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
    try:
        d = Daemon(corvind_bin, config, env={"CORVIND_LOG": "debug"})
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        peer.expect("session")
        peer.expect("stream")
        assert _open_files(d.proc.pid) == (hard, hard)
        control(peer, {"op": "open_workspace", "workspace": W1})
        wait_acks(peer, 1)
        workload, = children(d.proc.pid)
        assert _open_files(workload) == (low, hard)
    finally:
        d.kill()


def test_long_upload_and_download_at_once_on_one_connection(served, peer, tmp_path):
    """A long upload on one stream and a long download on another move at the
    same time over one relay connection (each direction waits for the other to
    be under way before its second half), and every byte arrives intact and in
    order."""
    import hashlib
    import random
    import threading

    size = 24 * 1024 * 1024
    d = served
    listener = _stand_in_for_workload(d, peer)

    up = random.Random(3).randbytes(size)
    down = random.Random(4).randbytes(size)
    seen = {}
    down_started = threading.Event()
    up_half = threading.Event()

    def receive(conn):
        h, n = hashlib.sha256(), 0
        while chunk := conn.recv(1 << 20):
            h.update(chunk)
            n += len(chunk)
            if n >= size // 2:
                up_half.set()
        seen["up"] = (n, h.hexdigest())
        conn.close()

    def send(conn):
        conn.sendall(down[:size // 2])
        down_started.set()
        assert up_half.wait(120), "the upload never got half way"
        conn.sendall(down[size // 2:])
        seen["down_done_after_up_half"] = True
        conn.close()

    def workload():
        threads = []
        for _ in range(2):
            conn, _ = listener.accept()
            kind = conn.recv(5)
            assert kind in (b"UP..\n", b"DOWN\n"), kind
            t = threading.Thread(target=receive if kind == b"UP..\n" else send, args=(conn,), daemon=True)
            t.start()
            threads.append(t)
        for t in threads:
            t.join()

    t = threading.Thread(target=workload, daemon=True)
    t.start()
    down_stream = peer.open_stream()
    peer.send_frame(down_stream, "open", json.dumps({"workspace": W1, "channel": "http"}).encode())
    peer.send_frame(down_stream, "data", b"DOWN\n")
    assert down_started.wait(60), "the download never started"
    up_stream = peer.open_stream()
    peer.send_frame(up_stream, "open", json.dumps({"workspace": W1, "channel": "ws"}).encode())
    records = encode_frame(up_stream, "data", b"UP..\n") + _data_records(up_stream, up)
    peer.send(up_stream, records + encode_frame(up_stream, "close"))
    frames = peer.wait_closed(down_stream, timeout=180)
    t.join(timeout=60)
    assert seen["up"] == (size, hashlib.sha256(up).hexdigest())
    assert seen.get("down_done_after_up_half")
    payloads = [p for _, _, kind, p in frames if kind == "data"]
    assert hashlib.sha256(b"".join(payloads)).hexdigest() == hashlib.sha256(down).hexdigest()
    assert frames[-1][2:] == ("close", b"")
    # The upload's stream ends with the host's own close frame once the
    # workload closed its side.
    assert peer.wait_closed(up_stream, timeout=60)[-1][2:] == ("close", b"")
