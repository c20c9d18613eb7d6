"""The data path of `corvind run` at its edges: how relayed streams end when the
connection ends or the daemon stops, and what one stream or one workspace may
hold."""

import hashlib
import json
import os
import random
import socket
import threading
import time

import pytest

from relay_peer import RelayPeer, encode_frame, started_peer
from test_run import STOP_PROMPTLY_SECS, Daemon, write_config, write_key
# The relay peer and the daemon served by it are the relay tests' fixtures.
from test_run_relay import DAEMON, W1, _data_records, _stand_in_for_workload, peer, served  # noqa: F401
from test_run_relay import _workload_port, control, wait_acks


def open_relayed(peer, workspace=W1, channel="ws"):
    s = peer.open_stream()
    peer.send_frame(s, "open", json.dumps({"workspace": workspace, "channel": channel}).encode())
    return s


# ThreadSanitizer sleeps a second at exit before its last checks
# (atexit_sleep_ms): a stop under it may take that long beyond the daemon's own.
STOP_BOUND_SECS = STOP_PROMPTLY_SECS + (1.0 if os.environ.get("TSAN_OPTIONS") else 0.0)


def sanitizer_report(d):
    err = d.proc.stderr.read().decode(errors="replace")
    return err if "Sanitizer" in err or "runtime error" in err else ""


@pytest.mark.parametrize("ending", [["go_away", "ws_close"], ["drop"]], ids=["go_away_and_close", "bare_close"])
def test_every_byte_reaches_the_workspace_when_the_connection_ends(served, peer, ending):
    """The relay sends 12 MiB and a close frame and then ends the connection:
    the workspace still gets every byte before the end of its input. (More
    than the host's socket buffers take, so a slow workload leaves part of
    the stream with the host when the connection ends.)"""
    size = 12 * 1024 * 1024
    listener = _stand_in_for_workload(served, peer)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
    up = random.Random(3).randbytes(size)
    seen = {}

    def workload():
        # A slow reader: when the connection ends, the host still holds a
        # window's worth of the stream for it.
        conn, _ = listener.accept()
        h, n = hashlib.sha256(), 0
        while chunk := conn.recv(16384):
            h.update(chunk)
            n += len(chunk)
            time.sleep(0.002)
        seen["up"] = (n, h.hexdigest())
        conn.close()

    t = threading.Thread(target=workload, daemon=True)
    t.start()
    s = open_relayed(peer)
    peer.send(s, _data_records(s, up) + encode_frame(s, "close"))
    for command in ending:
        peer.command(command)
    t.join(timeout=60)
    assert seen.get("up") == (size, hashlib.sha256(up).hexdigest())


class _MovingStreams:
    """A stand-in workload that sends and takes 64 KiB blocks on every
    connection, and `n` relayed streams through it that carry data both ways
    (the relay peer sinks what it gets); returns once every stream moves."""

    def __init__(self, d, peer, n):
        self.listener = _stand_in_for_workload(d, peer)
        self.block = random.Random(4).randbytes(1 << 16)
        self.stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()
        streams = [open_relayed(peer) for _ in range(n)]
        for s in streams:
            peer.command(f"sink {s}")
            peer.send_frame(s, "data", self.block)
        for s in streams:
            peer.command(f"count {s}")
            while peer.expect("count", stream=str(s))["bytes"] == 0:
                time.sleep(0.05)
                peer.command(f"count {s}")

    def _serve(self, conn):
        conn.settimeout(1)
        try:
            while not self.stop.is_set():
                conn.sendall(self.block)
                try:
                    conn.recv(1 << 16)
                except socket.timeout:
                    pass
        except OSError:
            pass
        conn.close()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def end(self):
        self.stop.set()
        self.listener.close()


def test_sigterm_with_streams_moving(served, peer):
    """SIGTERM while several streams carry data both ways: a clean exit, and
    nothing a data thread uses is gone before it has stopped."""
    d = served
    moving = _MovingStreams(d, peer, 6)
    try:
        assert d.stop() < STOP_BOUND_SECS
    finally:
        moving.end()
    assert sanitizer_report(d) == ""
    assert d.proc.returncode == 0
    d.wait_for("supervisor shut down cleanly")


@pytest.mark.parametrize("first", ["exit", "relay_drop", "go_away", "relay_stalls"])
def test_connections_end_while_data_threads_hand_over(corvind_bin, tmp_path, first):
    """Rounds of a connection ending while its streams move on the data
    threads (the relay drops it, or sends GoAway and closes, or stops reading
    so that the host's goodbye waits, or the daemon exits), each round ending
    with the daemon's exit: every round exits
    cleanly, and no thread touches an event loop that is gone (the
    sanitizer builds report any)."""
    key = tmp_path / "identity.pem"
    write_key(key)
    # The race these rounds look for is ThreadSanitizer's to see (a lock
    # taken in freed memory); other builds check the clean exit once.
    rounds = 4 if os.environ.get("TSAN_OPTIONS") else 1
    for round_ in range(rounds):
        peer = started_peer(RelayPeer)
        config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}",
                              extra=f'daemon_id = "{DAEMON}"\n')
        d = Daemon(corvind_bin, config, env={"CORVIND_LOG": "debug"})
        moving = None
        try:
            moving = _MovingStreams(d, peer, 24)
            if first == "relay_drop":
                peer.command("drop")
            elif first == "go_away":
                peer.command("go_away")
                peer.command("ws_close")
            elif first == "relay_stalls":
                peer.command("stall")
            assert d.stop() < STOP_BOUND_SECS, f"round {round_}"
            report = sanitizer_report(d)
            assert report == "", f"round {round_}: {report}"
            assert d.proc.returncode == 0, f"round {round_}"
        finally:
            if moving:
                moving.end()
            d.kill()
            peer.stop()


# The host's close time-out in the test below: a stream that stops moving after
# the relay's GoAway is reset after this long.
GO_AWAY_CLOSE_TIMEOUT_MS = 2000


def test_no_stream_holds_the_leave_after_go_away_whatever_its_phase(corvind_bin, tmp_path):
    """Streams that carry nothing when the relay sends GoAway, each in another
    phase of its handler: one still waiting for its open record, one relayed to
    a workload connection that stays idle, one whose connection the workload
    never accepts, and one opened just before the GoAway. Each is reset once it
    has not moved for the close time-out, and the host leaves: none holds the
    leave for ever."""
    write_key(tmp_path / "identity.pem")
    peer = started_peer(RelayPeer)
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}",
                          extra=f'daemon_id = "{DAEMON}"\n')
    d = Daemon(corvind_bin, config, env={"CORVIND_LOG": "debug",
                                         "CORVIND_TEST_CLOSE_TIMEOUT_MS": str(GO_AWAY_CLOSE_TIMEOUT_MS)})
    held = []
    try:
        listener = _stand_in_for_workload(d, peer)
        # The workload takes its first connection and then neither reads nor
        # writes; it never accepts another.
        first = threading.Thread(target=lambda: held.append(listener.accept()), daemon=True)
        first.start()
        silent = peer.open_stream()
        idle = open_relayed(peer)
        peer.send_frame(idle, "data", b"GET / HTTP/1.0\r\n\r\n")
        first.join(timeout=30)
        assert held, "the workload never got the first connection"
        unaccepted = open_relayed(peer)
        peer.send_frame(unaccepted, "data", b"GET / HTTP/1.0\r\n\r\n")
        d.wait_for("proxying data stream to workspace", count=2, timeout=30)
        late = open_relayed(peer)
        peer.command("go_away")
        asked = time.monotonic()
        d.wait_for("relay sent go away; ending the session once its streams finish", timeout=30)

        # A loaded machine under ThreadSanitizer may take many times the close
        # time-out; a stream that holds the leave holds it for ever.
        d.wait_for("tunnel down; reconnecting", timeout=60)
        assert time.monotonic() - asked >= GO_AWAY_CLOSE_TIMEOUT_MS / 1000 * 0.9
        for s in (silent, idle, unaccepted, late):
            peer.wait_eof(s, timeout=30)
        peer.expect("disconnected", timeout=30)
        assert d.stop() < STOP_BOUND_SECS and d.proc.returncode == 0
    finally:
        for conn, _ in held:
            conn.close()
        d.kill()
        peer.stop()


def test_shutdown_while_connecting_logs_nothing_for_the_session(corvind_bin, tmp_path):
    """A relay that accepts the TCP connection and never answers: SIGTERM
    abandons the session that is still connecting without a word about it."""
    key = tmp_path / "identity.pem"
    write_key(key)
    silent = socket.create_server(("127.0.0.1", 0))
    port = silent.getsockname()[1]
    held = []
    threading.Thread(target=lambda: held.append(silent.accept()), daemon=True).start()
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{port}", extra=f'daemon_id = "{DAEMON}"\n')
    d = Daemon(corvind_bin, config, env={"CORVIND_LOG": "debug"})
    try:
        deadline = time.monotonic() + 15
        while not held:
            assert time.monotonic() < deadline, "the daemon never connected"
            time.sleep(0.02)
        time.sleep(0.2)
        assert d.stop() < STOP_BOUND_SECS
        d.wait_for("supervisor shut down cleanly")
        assert "handshake failed" not in d.text()
        assert d.proc.returncode == 0
    finally:
        d.kill()
        silent.close()


def test_an_open_record_is_small_and_a_large_data_record_goes_on_in_pieces(served, peer):
    """An open record declared beyond 64 KiB is refused as soon as its prefix
    is read, as a read failure; a 4 MiB data record reaches the workspace as it arrives, before
    its last byte has been sent."""
    import struct
    d = served
    listener = _stand_in_for_workload(d, peer)

    s = peer.open_stream()
    peer.send(s, struct.pack(">I", 1024 * 1024) + b"x" * 100)
    peer.wait_eof(s)
    assert peer.frames.get(s, []) == []
    d.wait_for('data stream handler error error="recv data-stream open frame"')

    size = 4 * 1024 * 1024
    payload = random.Random(5).randbytes(size)
    seen = {"n": 0}
    first_half = threading.Event()
    h = hashlib.sha256()

    def workload():
        conn, _ = listener.accept()
        while chunk := conn.recv(1 << 16):
            h.update(chunk)
            seen["n"] += len(chunk)
            if seen["n"] >= size // 4:
                first_half.set()
        conn.close()

    t = threading.Thread(target=workload, daemon=True)
    t.start()
    s = open_relayed(peer)
    record = encode_frame(s, "data", payload)
    half = len(record) // 2
    peer.send(s, record[:half])
    assert first_half.wait(timeout=30), f"only {seen['n']} bytes before the record was whole"
    peer.send(s, record[half:] + encode_frame(s, "close"))
    t.join(timeout=30)
    assert (seen["n"], h.hexdigest()) == (size, hashlib.sha256(payload).hexdigest())


def _wait_serving(port, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert time.monotonic() < deadline, "the workload never listened"
            time.sleep(0.05)


def test_concurrent_downloads_from_the_default_workload_all_arrive_whole(served, peer, tmp_path):
    """64 concurrent GETs of one file through 64 streams: every body arrives
    whole (the daemon connects again while the workload's queues are full,
    rather than refusing the stream)."""
    d = served
    peer.expect("session")
    peer.expect("stream")
    control(peer, {"op": "open_workspace", "workspace": W1})
    wait_acks(peer, 1)
    port = _workload_port(d)
    body = random.Random(11).randbytes(256 * 1024)
    (tmp_path / "data" / "workspaces" / W1 / "blob").write_bytes(body)
    _wait_serving(port)

    streams = [open_relayed(peer, channel="http") for _ in range(64)]
    for s in streams:
        peer.send_frame(s, "data", b"GET /blob HTTP/1.0\r\nHost: w\r\n\r\n")
    whole = 0
    for s in streams:
        frames = peer.wait_closed(s, timeout=120)
        reply = b"".join(p for _, _, kind, p in frames if kind == "data")
        head, _, got = reply.partition(b"\r\n\r\n")
        if head.startswith(b"HTTP/1.0 200") and hashlib.sha256(got).digest() == hashlib.sha256(body).digest():
            whole += 1
    assert whole == 64, d.text()[-4000:]
    assert "not relaying" not in d.text()
