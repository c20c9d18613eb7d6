"""The relay connection's two bounds, with both shortened by the test build:
a connect attempt that a relay never completes fails at its bound, naming the
step, and the host tries again after its back-off; once the session is up, a
relay that stops reading is cut after the write bound, even while new streams
keep the host writing, and one that reads slowly is never cut."""

import os
import queue
import socket
import subprocess
import threading
import time

import pytest

from relay_peer import peer_path
from test_resilience import Relay, download, get, session_with_workload, wait_count
from test_run import Daemon, write_config, write_key
from test_run_relay import DAEMON, W1

MIB = 1 << 20
CONNECT_BOUND_MS = 800
WRITE_STALL_MS = 3000


class FlaggedRelay(Relay):
    """The Go relay peer started with flags (-hang)."""

    def __init__(self, path, flags):
        self.proc = subprocess.Popen([str(path), *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.events = queue.Queue()
        self.frames, self.parsers, self.eofs = {}, {}, set()
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.expect("listening")["port"]


class SilentListener:
    """Takes TCP connections and never says a word; counts them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.cv = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.cv:
                self.held.append(conn)
                self.cv.notify_all()

    def wait_accepted(self, count, timeout=15):
        deadline = time.monotonic() + timeout
        with self.cv:
            while len(self.held) < count:
                left = deadline - time.monotonic()
                assert left > 0, f"{len(self.held)} connections, wanted {count}"
                self.cv.wait(left)

    def stop(self):
        self.sock.close()
        for c in self.held:
            c.close()


def go_peer(flags=()):
    path = peer_path()
    if path is None:
        pytest.skip("the Go relay peer is not built (Go missing when the build was configured)")
    return FlaggedRelay(path, list(flags))


@pytest.fixture
def started(corvind_bin, tmp_path):
    """Starts daemons against a relay URL; ends them and their relays."""
    daemons, relays = [], []

    def start(url, env, relay=None):
        if relay is not None:
            relays.append(relay)
        write_key(tmp_path / "identity.pem")
        config = write_config(tmp_path, relay_url=url, extra=f'daemon_id = "{DAEMON}"\n')
        work = tmp_path / "data" / "workspaces" / W1
        work.mkdir(parents=True, exist_ok=True)
        d = Daemon(corvind_bin, config, env=env)
        daemons.append(d)
        return d

    yield start
    for d in daemons:
        d.kill()  # SIGTERM, SIGKILL only if it will not go
    for r in relays:
        r.stop()


@pytest.mark.parametrize("step", ["TLS handshake", "WebSocket upgrade", "session handshake"])
def test_a_relay_silent_at_a_step_fails_the_attempt_at_the_bound_and_the_host_tries_again(started, step):
    env = {"CORVIND_TEST_BACKOFF_MS": "300", "CORVIND_TEST_CONNECT_BOUND_MS": str(CONNECT_BOUND_MS)}
    if step == "TLS handshake":
        relay = SilentListener()
        d = started(f"wss://127.0.0.1:{relay.port}", env, relay)
        relay.wait_accepted(1)
        attempted = time.monotonic()
        relay.wait_accepted(2)
    else:
        relay = go_peer(["-hang", "upgrade" if step == "WebSocket upgrade" else "handshake"])
        d = started(f"ws://127.0.0.1:{relay.port}", env, relay)
        relay.expect("upgrade")
        attempted = time.monotonic()
        relay.expect("hung")
        relay.expect("upgrade")  # the next attempt
    text = f"timed out after {CONNECT_BOUND_MS} ms during {step}"
    failed = d.wait_for("relay session handshake failed", count=2)
    assert all(text in line and "WARN" in line for _, line in failed), failed
    assert failed[0][0] - attempted >= CONNECT_BOUND_MS / 1000 - 0.1
    d.wait_for("tunnel down; reconnecting", count=2)
    assert "tunnel up" not in d.text()


def test_a_healthy_relay_connects_under_the_same_bound(started):
    relay = go_peer()
    d = started(f"ws://127.0.0.1:{relay.port}",
                {"CORVIND_TEST_BACKOFF_MS": "300", "CORVIND_TEST_CONNECT_BOUND_MS": str(CONNECT_BOUND_MS)}, relay)
    relay.expect("session", timeout=20)
    d.wait_for("tunnel up (M1 session handshake)")
    assert "relay session handshake failed" not in d.text()


@pytest.fixture
def serving(started, tmp_path):
    """A daemon serving W1 (a big file in it) through the Go relay, with a short
    write bound."""
    relay = go_peer()
    d = started(f"ws://127.0.0.1:{relay.port}",
                {"CORVIND_TEST_BACKOFF_MS": "10", "CORVIND_TEST_CLOSE_TIMEOUT_MS": "500",
                 "CORVIND_TEST_WRITE_STALL_MS": str(WRITE_STALL_MS)}, relay)
    (tmp_path / "data" / "workspaces" / W1 / "big.bin").write_bytes(os.urandom(32 * MIB))
    session_with_workload(relay)
    return d, relay


def test_a_relay_that_stops_reading_is_cut_and_the_host_reconnects(serving):
    d, relay = serving
    relay.command("stall")
    stalled = time.monotonic()
    # More than the socket buffers hold (a stream window, 256 KiB, each), so
    # the host's writes wait on a full socket.
    for _ in range(64):
        download(relay)
    down = d.wait_for("tunnel down; reconnecting", timeout=30)
    assert down[0][0] - stalled >= WRITE_STALL_MS / 1000
    up = d.wait_for("tunnel up (M1 session handshake)", count=2, timeout=30)
    # The buffers fill within a second or two, then the bound runs; the
    # back-off here is 10 ms.
    assert up[1][0] - stalled < WRITE_STALL_MS / 1000 + 10
    assert f"the relay acknowledged no byte for {WRITE_STALL_MS // 1000} s while the host had bytes to send" in d.text()
    session_with_workload(relay)


def test_a_relay_that_stops_acknowledging_is_cut_while_new_streams_keep_the_host_writing(serving):
    d, relay = serving
    relay.command("stall")
    stalled = time.monotonic()
    bound = WRITE_STALL_MS / 1000
    # Each new download hands the host a stream window (256 KiB) to send, which
    # its kernel takes at once into a send buffer of megabytes: only what the
    # relay acknowledges counts, and it acknowledges nothing once its receive
    # buffer is full.
    down = None
    while down is None:
        assert time.monotonic() - stalled < 60, "never cut"
        download(relay)
        try:
            down = d.wait_for("tunnel down; reconnecting", timeout=1)
        except AssertionError:
            pass
    cut = down[0][0] - stalled
    assert bound <= cut < bound + bound / 4 + 3, f"cut {cut:.2f} s after the stall"
    assert f"the relay acknowledged no byte for {WRITE_STALL_MS // 1000} s while the host had bytes to send" \
        in d.text()
    d.wait_for("tunnel up (M1 session handshake)", count=2, timeout=30)


def test_a_relay_that_reads_slowly_keeps_its_connection(serving):
    d, relay = serving
    relay.command("rate 65536")
    s = download(relay)
    last = wait_count(relay, s, 1)["bytes"]
    # Many bounds long, bytes come within every bound.
    started = time.monotonic()
    while time.monotonic() - started < 8 * WRITE_STALL_MS / 1000:
        deadline = time.monotonic() + WRITE_STALL_MS / 1000
        while (now := relay.count(s)["bytes"]) <= last:
            assert time.monotonic() < deadline, "no byte came for a whole bound"
            time.sleep(0.1)
        last = now
    assert "tunnel down" not in d.text() and "acknowledged no byte" not in d.text()
    # At full speed again, the download ends whole on the same connection.
    relay.command("rate 0")
    wait_count(relay, s, 32 * MIB, timeout=60)
    assert "tunnel down" not in d.text()
    assert get(relay, "/").startswith(b"HTTP/1.0 200")
