"""The data path of `corvind run` at its edges: how relayed streams end when the
connection ends or the daemon stops, and what one stream or one workspace may
hold."""

import json
import random
import socket
import threading
import time

import pytest

from relay_peer import RelayPeer, started_peer
from test_run import STOP_PROMPTLY_SECS, Daemon, write_config, write_key
from test_run_relay import DAEMON, W1, _stand_in_for_workload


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


def open_relayed(peer, workspace=W1, channel="ws"):
    s = peer.open_stream()
    peer.send_frame(s, "open", json.dumps({"workspace": workspace, "channel": channel}).encode())
    return s


def sanitizer_report(d):
    err = d.proc.stderr.read().decode(errors="replace")
    return err if "Sanitizer" in err or "runtime error" in err else ""


def test_sigterm_with_streams_moving(served, peer):
    """SIGTERM while several streams carry data both ways: a clean exit, and
    nothing a data thread uses is gone before it has stopped."""
    d = served
    listener = _stand_in_for_workload(d, peer)
    block = random.Random(4).randbytes(1 << 16)
    stop = threading.Event()

    def serve(conn):
        conn.settimeout(1)
        try:
            while not stop.is_set():
                conn.sendall(block)
                try:
                    conn.recv(1 << 16)
                except socket.timeout:
                    pass
        except OSError:
            pass
        conn.close()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    streams = [open_relayed(peer) for _ in range(6)]
    for s in streams:
        peer.command(f"sink {s}")
        peer.send_frame(s, "data", block)
    for s in streams:
        peer.command(f"count {s}")
        while peer.expect("count", stream=str(s))["bytes"] == 0:
            time.sleep(0.05)
            peer.command(f"count {s}")
    try:
        assert d.stop() < STOP_PROMPTLY_SECS
    finally:
        stop.set()
        listener.close()
    assert sanitizer_report(d) == ""
    assert d.proc.returncode == 0
    d.wait_for("supervisor shut down cleanly")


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
        assert d.stop() < STOP_PROMPTLY_SECS
        d.wait_for("supervisor shut down cleanly")
        assert "handshake failed" not in d.text()
        assert d.proc.returncode == 0
    finally:
        d.kill()
        silent.close()
