"""`corvind run` under a relay that misbehaves: connections dropped while data
moves, hostile frames and floods on the streams and beneath them, readers that
stall. The daemon must keep serving, reconnect after every loss, and neither
crash nor leak descriptors, processes or memory.

The reduced form runs in CI in seconds. The long form:
    CORVIND_RESILIENCE_DROPS=100 CORVIND_RESILIENCE_MIB=256 ctest -R e2e.resilience
"""

import json
import os
import pathlib
import struct
import time

import pytest

from relay_peer import Frames, RelayPeer, started_peer
from test_run import Daemon, write_config, write_key
from test_run_relay import DAEMON, W1, W2, children, control

DROPS = int(os.environ.get("CORVIND_RESILIENCE_DROPS", "5"))
BIG_MIB = int(os.environ.get("CORVIND_RESILIENCE_MIB", "8"))
MIB = 1 << 20


class Relay(RelayPeer):
    """The Go relay peer with what it reports kept per connection: a new session
    starts with no frames, so a stream id reused by the next connection (the
    control stream is always 1) never sees the tail of the previous one. With
    `stamped`, every event carries its arrival time ("t"). Streams listed in
    `keep` outlive their session: the host may connect again while the relay
    still reads what the last connection carried."""

    stamped = False
    keep = ()

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            if self.stamped:
                ev["t"] = time.monotonic()
            with self.cv:
                if ev["event"] == "session":
                    self.frames = {s: f for s, f in self.frames.items() if s in self.keep}
                    self.parsers = {s: p for s, p in self.parsers.items() if s in self.keep}
                    self.eofs = self.eofs & set(self.keep)
                elif ev["event"] == "data":
                    s = ev["stream"]
                    for f in self.parsers.setdefault(s, Frames()).feed(bytes.fromhex(ev["hex"])):
                        self.frames.setdefault(s, []).append((time.monotonic(),) + f)
                    self.cv.notify_all()
                    continue
                elif ev["event"] == "eof":
                    self.eofs.add(ev["stream"])
                self.cv.notify_all()
            self.events.put(ev)

    def count(self, stream):
        self.command(f"count {stream}")
        return self.expect("count", stream=str(stream))


def sanitizer(binary):
    """"address", "thread" or None: what the executable was built with."""
    data = pathlib.Path(binary).read_bytes()
    if b"__tsan_init" in data:
        return "thread"
    return "address" if b"__asan_init" in data else None


def rss_bounded(d):
    """Whether the daemon's resident memory says anything about its own: not
    under ThreadSanitizer, whose shadow memory grows with every thread and
    every address touched."""
    return d.sanitizer != "thread"


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def settle(measure, limit, timeout=10):
    """Polls `measure` until it is at most `limit`; returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = measure()
        if value <= limit or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


@pytest.fixture
def peer():
    p = started_peer(Relay)
    yield p
    p.stop()


def serve(corvind_bin, tmp_path, peer, heartbeat_secs=1):
    """The daemon of these tests, stopped when the test ends."""
    write_key(tmp_path / "identity.pem")
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}",
                          extra=f'daemon_id = "{DAEMON}"\n')
    config.write_text(config.read_text().replace("heartbeat_interval_secs = 1\n",
                                                 f"heartbeat_interval_secs = {heartbeat_secs}\n"))
    work = tmp_path / "data" / "workspaces" / W1
    work.mkdir(parents=True)
    (work / "big.bin").write_bytes(os.urandom(BIG_MIB * MIB))
    asan = os.environ.get("ASAN_OPTIONS", "")
    # A short close time-out: streams a relay leaves half-closed end in half a
    # second here, not in tens.
    d = Daemon(corvind_bin, config, env={"CORVIND_TEST_BACKOFF_MS": "10",
                                         "CORVIND_TEST_CLOSE_TIMEOUT_MS": "500",
                                         "ASAN_OPTIONS": asan + ":quarantine_size_mb=8"})
    d.sanitizer = sanitizer(corvind_bin)
    yield d
    # SIGTERM first, so a failed test does not leave its workload behind.
    if d.proc.poll() is None:
        try:
            d.stop(timeout=10)
        except Exception:
            pass
    d.kill()


@pytest.fixture
def served(corvind_bin, tmp_path, peer):
    yield from serve(corvind_bin, tmp_path, peer)


@pytest.fixture
def slow_heartbeats(corvind_bin, tmp_path, peer):
    """Heartbeats 2 s apart, four times the close time-out."""
    yield from serve(corvind_bin, tmp_path, peer, heartbeat_secs=2)


def session_with_workload(peer):
    """Waits for the next session, opens W1 on it and waits until its
    workload answers through a data stream."""
    peer.expect("session", timeout=20)
    peer.expect("stream", stream=1)
    control(peer, {"op": "open_workspace", "workspace": W1})
    peer.wait_frames(1, 1)
    deadline = time.monotonic() + 20
    while not get(peer, "/").startswith(b"HTTP/1.0 200"):
        assert time.monotonic() < deadline, "workload never answered"
        time.sleep(0.1)


def open_data(peer, path=None, workspace=W1, channel="http"):
    s = peer.open_stream()
    peer.send_frame(s, "open", json.dumps({"workspace": workspace, "channel": channel}).encode())
    if path is not None:
        peer.send_frame(s, "data", f"GET {path} HTTP/1.0\r\n\r\n".encode())
    return s


def get(peer, path, timeout=15):
    s = open_data(peer, path)
    frames = peer.wait_closed(s, timeout=timeout)
    peer.command(f"close_stream {s}")
    return b"".join(p for _, _, kind, p in frames if kind == "data")


def download(peer, path="/big.bin"):
    """A download the relay counts instead of reporting; the stream id."""
    s = open_data(peer)
    peer.command(f"sink {s}")
    peer.send_frame(s, "data", f"GET {path} HTTP/1.0\r\n\r\n".encode())
    return s


def wait_count(peer, stream, at_least=1, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        c = peer.count(stream)
        if c["bytes"] >= at_least or c["eof"]:
            return c
        assert time.monotonic() < deadline, c
        time.sleep(0.05)


def test_relay_drops_while_streams_move_data(served, peer):
    d = served
    pid = d.proc.pid
    baseline = None
    for round in range(DROPS + 2):
        session_with_workload(peer)
        if round == 2:
            # Measured after two full rounds, when every lazily built part exists.
            time.sleep(0.2)
            baseline = (fds(pid), rss_kib(pid))
        moving = [download(peer) for _ in range(2)]
        for _ in range(2):
            s = open_data(peer)
            peer.send_frame(s, "data", b"POST / HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % MIB)
            for _ in range(4):
                peer.send_frame(s, "data", os.urandom(16384))
        for s in moving:
            wait_count(peer, s, 64 * 1024)
        assert settle(lambda: len(children(pid)), 1) == 1
        workloads = children(pid)
        peer.command("drop")
        d.wait_for("tunnel down; reconnecting", count=round + 1)
        # The session's workspace is torn down with it.
        for w in workloads:
            stat = pathlib.Path(f"/proc/{w}/stat")
            settle(lambda: 0 if not stat.exists() or stat.read_text().rsplit(")", 1)[1].split()[0] == "Z"
                   else 1, 0)

    # One more session in the same state as at the baseline.
    session_with_workload(peer)
    assert settle(lambda: len(children(pid)), 1) == 1
    base_fds, base_rss = baseline
    assert settle(lambda: fds(pid), base_fds) <= base_fds
    # Under AddressSanitizer freed memory sits in a (here small) quarantine and
    # LeakSanitizer checks at exit; a release build must stay flat.
    allowance = 32 * 1024 if d.sanitizer else 4 * 1024
    assert rss_kib(pid) - base_rss < allowance or not rss_bounded(d)
    assert "backoff_secs=30" in d.text() or DROPS + 2 < 6
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0
    assert children(pid) == []
    # Streams that end with their connection (or the shutdown) are no
    # handler's error.
    assert "data stream handler error" not in d.text()


def raw_frame(version=0, kind=0, flags=0, stream=0, length=0, body=b""):
    return struct.pack(">BBHII", version, kind, flags, stream, length) + body


# Hostile bytes on one data stream. Each case ends that stream; the others and
# the session go on.
STREAM_CASES = {
    "zero length prefix": (b"\0\0\0\0", "recv data-stream open frame"),
    "length beyond the cap": (b"\xff\xff\xff\xff" + b"x" * 64, "recv data-stream open frame"),
    "header not JSON": (struct.pack(">I", 9) + struct.pack("<I", 5) + b"{nope", "recv data-stream open frame"),
    "header length past the body": (struct.pack(">I", 8) + struct.pack("<I", 900) + b"abcd",
                                    "recv data-stream open frame"),
    "open payload not JSON": (None, "decode OpenStream"),
}


def test_hostile_relay_keeps_serving(served, peer):
    d = served
    pid = d.proc.pid
    session_with_workload(peer)
    time.sleep(0.2)
    base_fds = fds(pid)

    for name, (data, logged) in STREAM_CASES.items():
        s = peer.open_stream()
        if data is None:
            peer.send_frame(s, "open", b"[1,")
        else:
            peer.send(s, data)
        peer.wait_eof(s)
        d.wait_for(logged)
        assert get(peer, "/").startswith(b"HTTP/1.0 200"), name

    # A broken frame in the middle of a relayed stream ends only the relay's
    # direction: the workload's answer still arrives, then the host's close.
    s = open_data(peer, "/")
    peer.send(s, b"\xff\xff\xff\xff")
    frames = peer.wait_closed(s)
    assert b"".join(p for _, _, k, p in frames if k == "data").startswith(b"HTTP/1.0 200")
    assert frames[-1][2] == "close"

    # Stream ids that do not match the stream: the host answers with the open
    # frame's id and does not look at the later ones.
    s = peer.open_stream()
    peer.send_frame(s, "open", json.dumps({"workspace": W1, "channel": "http"}).encode(), frame_stream=1)
    peer.send_frame(s, "data", b"GET / HTTP/1.0\r\n\r\n", frame_stream=999)
    frames = peer.wait_closed(s)
    assert {f[1] for f in frames} == {1} and frames[-1][2] == "close"
    peer.command(f"close_stream {s}")

    # Floods of yamux pings and WebSocket pings are all answered.
    peer.command("ping_flood 3000")
    for _ in range(500):
        peer.command("ws_ping")
    assert peer.expect("pinged", timeout=30) == {"event": "pinged", "ok": 3000, "failed": 0}
    assert get(peer, "/").startswith(b"HTTP/1.0 200")

    # A flood of opens beyond the connection's 512 streams: the extra ones are
    # reset, the rest wait quietly for their first frame and end with the
    # relay's close; then the slots are free again.
    flood = [peer.open_stream() for _ in range(530)]
    for s in flood[-18:]:
        peer.wait_eof(s)
    # One warning for the burst, not one per refused stream.
    d.wait_for("relay opened more streams than the connection allows; refusing")
    assert d.text().count("relay opened more streams than the connection allows") == 1
    for s in flood:
        peer.command(f"close_stream {s}")
    assert d.proc.poll() is None
    # The Go end reports its own close at once; the host frees the slots as
    # its handlers see the ends.
    deadline = time.monotonic() + 10
    while not get(peer, "/").startswith(b"HTTP/1.0 200"):
        assert time.monotonic() < deadline, "no stream slot came free"
        time.sleep(0.05)

    # Streams that never read, while the workload pours out a large file: the
    # host stops at the stream windows, serves everyone else, and nothing is
    # lost once the reader comes back.
    rss0 = rss_kib(pid)
    stalled = []
    for _ in range(4):
        s = open_data(peer)
        peer.command(f"hold {s}")
        peer.command(f"sink {s}")
        peer.send_frame(s, "data", b"GET /big.bin HTTP/1.0\r\n\r\n")
        stalled.append(s)
    time.sleep(1.5)
    assert get(peer, "/").startswith(b"HTTP/1.0 200")
    # Four 256 KiB windows and the workspace sockets' buffers, not 4 x the file.
    grown = rss_kib(pid) - rss0
    assert grown < 16 * 1024 or not rss_bounded(d), grown

    # A slow reader: it reads in short bursts.
    slow, rest = stalled[0], stalled[1:]
    done = None
    for _ in range(50):
        peer.command(f"resume {slow}")
        time.sleep(0.01)
        peer.command(f"hold {slow}")
        done = peer.count(slow)
        if done["eof"]:
            break
        time.sleep(0.01)
    peer.command(f"resume {slow}")
    done = wait_count(peer, slow, BIG_MIB * MIB + 1)
    for s in rest:
        peer.command(f"resume {s}")
    for s in rest:
        c = wait_count(peer, s, BIG_MIB * MIB + 1)
        assert c["bytes"] > BIG_MIB * MIB, c
    assert done["bytes"] > BIG_MIB * MIB
    for s in stalled:
        peer.command(f"close_stream {s}")

    # A relay that closes its side in the middle of a download and then reads
    # nothing more (its yamux reads end at its own close): the host's writer
    # never gets window again. The stream is reset after the close time-out
    # and its workspace connection closed, not kept with the workload's
    # output unread.
    s = download(peer)
    wait_count(peer, s, 64 * 1024)
    peer.command(f"close_stream {s}")

    assert d.proc.poll() is None
    assert settle(lambda: fds(pid), base_fds) <= base_fds
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


# Frames beneath the streams that break the multiplexer's rules: the host ends
# that connection and comes back on a new one.
MUX_CASES = {
    "bad version": raw_frame(version=1, kind=2, stream=0, length=1),
    "unknown type": raw_frame(kind=9, stream=3),
    "data on stream 0": raw_frame(kind=0, stream=0, length=3, body=b"abc"),
    "data past the window": raw_frame(kind=0, stream=1, length=(256 << 10) + 1),
    "window overflow": raw_frame(kind=1, stream=1, length=0xFFFFFFFF),
    "SYN with the host's parity": raw_frame(kind=1, flags=1, stream=5),
}

READ_ERROR = "control stream read error; treating tunnel as down"
RELAY_CLOSED = "relay closed the control stream"
HEARTBEAT_FAILED = "heartbeat send failed; treating tunnel as down"

# Every end of the connection is told once, by the control loop or by the
# heartbeat that met it first: an orderly end as the relay's close, an error
# with the multiplexer's reason in the loop's text or the heartbeat's.
CONNECTION_ENDS = [(name, f"raw {data.hex()}", "protocol error: ") for name, data in MUX_CASES.items()] + [
    # A Binary frame header declaring one byte over the 16 MiB cap.
    ("WebSocket frame over its cap", "ws_raw " + (b"\x82\x7f" + struct.pack(">Q", (16 << 20) + 1)).hex(),
     "transport error: WebSocket frame exceeds 16777216 bytes"),
    ("WebSocket Close", "ws_close", None),
    ("relay closes its side", "drop", None),
    # No data stream to wait for: the host leaves at once.
    ("GoAway", "go_away", None),
]


def test_every_connection_end_is_told_and_the_host_returns(served, peer):
    d = served
    for i, (name, command, error) in enumerate(CONNECTION_ENDS):
        session_with_workload(peer)
        before = len(d.lines)
        peer.command(command)
        d.wait_for("tunnel down; reconnecting", count=i + 1)
        assert d.proc.poll() is None, name
        lines = [l for _, l in d.lines[before:]]
        told = [n for n, l in enumerate(lines) if READ_ERROR in l or RELAY_CLOSED in l or HEARTBEAT_FAILED in l]
        assert len(told) == 1, (name, lines)
        # Told before the session's end is.
        down = next(n for n, l in enumerate(lines) if "tunnel down; reconnecting" in l)
        assert told[0] < down, (name, lines)
        line = lines[told[0]]
        if command == "drop" and 'error="transport error: Connection reset by peer"' in line:
            # A socket closed with input it has not read sends a reset, not a
            # FIN: a relay that drops the connection just as the host's last
            # bytes arrive is, to the host, one that aborted it.
            continue
        if error is None:
            # Orderly, whoever met it first.
            assert " INFO " in line and line.endswith(RELAY_CLOSED), (name, line)
        else:
            assert " WARN " in line and (READ_ERROR in line or HEARTBEAT_FAILED in line), (name, line)
            assert f'error="{error}' in line, (name, line)
    assert "relay connection ended" not in d.text()
    session_with_workload(peer)
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


def relay_sockets(pid, port):
    """The fields of the kernel's TCP table rows of the daemon's sockets to the
    relay's port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    rows = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            f = line.split()
            if int(f[2].rsplit(":", 1)[1], 16) == port and f[9] in inodes:
                rows.append(f)
    return rows


def relay_connections(pid, port):
    """The daemon's established TCP connections to the relay's port."""
    return sum(1 for f in relay_sockets(pid, port) if f[3] == "01")


# A workload that accepts every connection and never reads, writes or closes
# it, in a process that outlives the workload's own (so the daemon's stop does
# not end it): `python3 -m http.server` finds this package first in the
# workspace directory.
HOLDING_SERVER = """
import os, socket, sys, time
port = int(sys.argv[1])
if os.fork():
    while True:
        time.sleep(3600)
os.setsid()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(256)
with open("holders", "a") as f:
    f.write(f"{os.getpid()}\\n")
held = []
while True:
    held.append(s.accept()[0])
"""


@pytest.fixture
def holding(tmp_path):
    """W2's workload holds its connections; its holders are killed afterwards."""
    work = tmp_path / "data" / "workspaces" / W2
    (work / "http").mkdir(parents=True)
    (work / "http" / "__init__.py").write_text("")
    (work / "http" / "server.py").write_text(HOLDING_SERVER)
    yield work
    holders = work / "holders"
    if holders.exists():
        for line in holders.read_text().split():
            try:
                os.kill(int(line), 9)
            except ProcessLookupError:
                pass


def open_holding(peer, work, count):
    """Opens W2 and waits until its holder listens (the count of holders)."""
    control(peer, {"op": "open_workspace", "workspace": W2})
    deadline = time.monotonic() + 20
    while not (work / "holders").exists() or len((work / "holders").read_text().split()) < count:
        assert time.monotonic() < deadline, "the holding workload never listened"
        time.sleep(0.05)


def test_streams_the_relay_resets_release_a_workload_that_holds_them(served, peer, holding):
    d = served
    pid = d.proc.pid
    session_with_workload(peer)
    open_holding(peer, holding, 1)
    time.sleep(0.2)
    base_fds = fds(pid)
    streams = [open_data(peer, "/", workspace=W2) for _ in range(20)]
    assert settle(lambda: -fds(pid), -(base_fds + 20)) <= -(base_fds + 20), "handlers never connected"
    # The relay closes each stream cleanly and then resets it.
    for s in streams:
        peer.send_frame(s, "close")
        peer.command(f"raw {raw_frame(kind=1, flags=8, stream=s).hex()}")
    assert settle(lambda: fds(pid), base_fds, timeout=5) <= base_fds
    assert get(peer, "/").startswith(b"HTTP/1.0 200")
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


# The ways a session ends while its WebSocket stays up.
SESSION_ENDS = {
    "relay closes the control stream": "close_stream 1",
    "relay resets the control stream": "raw " + raw_frame(kind=1, flags=8, stream=1).hex(),
}


def test_a_session_that_ends_takes_its_connection_along(served, peer, holding):
    """Whatever ends a session, its relay connection and every data-stream
    handler of it end too, also while a workload holds its connection open."""
    d = served
    pid = d.proc.pid
    session_with_workload(peer)
    open_holding(peer, holding, 1)
    time.sleep(0.2)
    base_fds = fds(pid)
    for i, (name, command) in enumerate(SESSION_ENDS.items()):
        open_data(peer)                   # the web workload waits for a request
        open_data(peer, workspace=W2)     # the holder never answers
        peer.command(command)
        d.wait_for("tunnel down; reconnecting", count=i + 1)
        session_with_workload(peer)
        open_holding(peer, holding, i + 2)
        assert settle(lambda: relay_connections(pid, peer.port), 1, timeout=5) == 1, name
        assert settle(lambda: fds(pid), base_fds, timeout=5) <= base_fds, name
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


def test_go_away_lets_running_streams_finish_then_the_host_leaves(served, peer):
    d = served
    pid = d.proc.pid
    session_with_workload(peer)
    s = download(peer)
    wait_count(peer, s, 64 * 1024)
    peer.command("go_away")  # the WebSocket stays open
    d.wait_for("relay sent go away")
    # The transfer runs to its end (the host's FIN), and the host then leaves
    # on its own: a stream it has finished no longer holds the session, whether
    # or not the relay has closed its side yet. (That every byte of such
    # downloads arrives is shown in test_go_away.py.)
    d.wait_for("tunnel down; reconnecting", timeout=120)
    session_with_workload(peer)
    assert settle(lambda: relay_connections(pid, peer.port), 1, timeout=5) == 1


def test_a_drain_keeps_the_control_stream_between_slow_heartbeats(slow_heartbeats, peer, tmp_path):
    """After a GoAway only the data streams are timed: the control stream,
    which the host moves only with its heartbeats (here four times the close
    time-out apart), is kept, and a download that moves runs to its end."""
    d = slow_heartbeats
    session_with_workload(peer)
    peer.command(f"rate {MIB}")  # the download lasts some 8 s, several heartbeats
    s = open_data(peer, "/big.bin")
    peer.wait_frames(s, 1)
    peer.command("go_away")
    d.wait_for("relay sent go away")
    frames = peer.wait_closed(s, timeout=120)
    # A session that ended under it would have cut it (its frames go with it).
    assert frames and frames[-1][2] == "close", (frames[-1][2] if frames else d.text())
    answer = b"".join(p for _, _, kind, p in frames if kind == "data")
    assert answer.endswith((tmp_path / "data" / "workspaces" / W1 / "big.bin").read_bytes())
    assert READ_ERROR not in d.text()
    # The host leaves once the stream is finished (at the latest when the
    # relay closes its side), an orderly end told once.
    peer.command(f"close_stream {s}")
    d.wait_for("tunnel down; reconnecting", timeout=20)
    assert READ_ERROR not in d.text() and d.text().count(RELAY_CLOSED) == 1, d.text()
    session_with_workload(peer)
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


def test_health_probes_the_relay_never_closes_are_all_answered(served, peer):
    """Each answered probe is left open by the relay: the host keeps serving
    well past the connection's 512 streams, with flat memory."""
    d = served
    pid = d.proc.pid
    session_with_workload(peer)
    probe = json.dumps({"workspace": W1, "channel": "health"}).encode()
    rss0 = None
    for batch in range(20):
        for _ in range(100):
            peer.command("open")
        # Bounds a loaded two-core machine under ThreadSanitizer meets: a
        # hundred probes answered one after another.
        ids = [peer.expect("opened", timeout=60)["stream"] for _ in range(100)]
        for s in ids:
            peer.send_frame(s, "open", probe)
        for s in ids:
            _, _, kind, payload = peer.wait_frames(s, 1, timeout=60)[0]
            assert kind == "data" and json.loads(payload)["ok"] is True, (batch, s)
        if batch == 4:
            rss0 = rss_kib(pid)
    allowance = 32 * 1024 if d.sanitizer else 4 * 1024
    assert rss_kib(pid) - rss0 < allowance or not rss_bounded(d)
    assert get(peer, "/", timeout=60).startswith(b"HTTP/1.0 200")


def relay_send_queue(pid, port):
    """Bytes the daemon's relay connection holds unsent in the kernel."""
    return max((int(f[4].split(":")[0], 16) for f in relay_sockets(pid, port)), default=0)


def wait_queued(pid, port):
    """Waits until the kernel holds bytes the relay does not read and their
    count has stopped growing: the host's writer then waits on a full socket."""
    deadline = time.monotonic() + 30
    last, steady_since = -1, time.monotonic()
    while True:
        queued = relay_send_queue(pid, port)
        if queued != last:
            last, steady_since = queued, time.monotonic()
        if queued > 0 and time.monotonic() - steady_since > 0.5:
            return
        assert time.monotonic() < deadline, queued
        time.sleep(0.05)


def test_a_connection_that_ends_under_a_blocked_writer_is_closed(served, peer):
    """The relay stops reading while downloads fill the connection, then closes
    the WebSocket: the session ends saying that the relay closed, and the
    connection goes within seconds although its writer is blocked."""
    d = served
    pid = d.proc.pid
    session_with_workload(peer)
    peer.command("stall")
    # More than the socket buffers hold: a stream window (256 KiB) each.
    for _ in range(64):
        download(peer)
    wait_queued(pid, peer.port)
    peer.command("ws_close")
    d.wait_for("tunnel down; reconnecting")
    session_with_workload(peer)
    assert settle(lambda: relay_connections(pid, peer.port), 1, timeout=5) == 1
    # The WebSocket's Close is the relay's orderly end, told once as such: by
    # the control loop, or by the heartbeat that was waiting on the blocked
    # writer when it saw the end first.
    told = [l for l in d.text().splitlines() if RELAY_CLOSED in l or HEARTBEAT_FAILED in l or READ_ERROR in l]
    assert len(told) == 1, told
    assert told[0].endswith(RELAY_CLOSED), told
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


class ConnectionWatch:
    """Counts the daemon's established connections to the relay every 20 ms
    in the background; `most` is the largest count that held. A count above
    `bound` counts only if it lasts `grace` seconds: a drain the daemon cuts
    closes its socket on its own connection's thread, and the test build's
    short back-off may connect again before that thread has run."""

    def __init__(self, pid, port, bound, grace=2.0):
        import threading
        self.most = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, args=(pid, port, bound, grace), daemon=True)
        self._thread.start()

    def _watch(self, pid, port, bound, grace):
        above_since = None
        while not self._done.is_set():
            try:
                n = relay_connections(pid, port)
            except OSError:
                n = 0
            if n <= bound:
                above_since = None
                self.most = max(self.most, n)
            elif above_since is None:
                above_since = time.monotonic()
            elif time.monotonic() - above_since >= grace:
                self.most = max(self.most, n)
            self._done.wait(0.02)

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.most


DRAIN_CUT = "too many connections draining; cutting the oldest"


def test_go_aways_in_a_row_leave_at_most_two_connections_draining(served, peer):
    """A relay that sends GoAway on every connection once downloads have
    filled it, and then stops reading it: each connection the host leaves
    keeps bytes for the relay and drains beside the next one. The host
    connects again at once each time, at most two drain beside the live one
    (a further leave cuts the oldest, saying how much it had not delivered),
    and memory stays flat."""
    d = served
    pid = d.proc.pid
    watch = ConnectionWatch(pid, peer.port, bound=1 + 2)
    rss = []
    rounds = 5
    for round in range(rounds):
        session_with_workload(peer)
        rss.append(rss_kib(pid))
        # The relay stops reading, and downloads pour out more than the
        # sockets' buffers hold (a stream window each): what the host sends
        # stays queued at the host, in its socket and above it.
        peer.command("stall")
        for _ in range(64):
            download(peer)
        wait_queued(pid, peer.port)
        peer.command("go_away")
        d.wait_for("tunnel down; reconnecting", count=round + 1, timeout=60)
    session_with_workload(peer)
    most = watch.stop()
    assert most <= 1 + 2, most
    cuts = [l for _, l in d.lines if DRAIN_CUT in l]
    # Every leave beyond the second cut one drain, unless that drain had
    # already ended on its own; the relay reads nothing, so some are cut.
    assert 1 <= len(cuts) <= rounds - 2, cuts
    for line in cuts:
        assert " WARN " in line and "undelivered_bytes=" in line, line
    allowance = 32 * 1024 if d.sanitizer else 4 * 1024
    assert rss_kib(pid) - rss[2] < allowance or not rss_bounded(d), rss
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


def test_drops_in_the_middle_of_downloads_leave_no_descriptor_behind(served, peer):
    """The relay drops its connection while four downloads move, eight times
    in a row: after each reconnect the daemon holds no more descriptors than
    after the first ones (a connection that ended on the relay's side lingers
    nowhere)."""
    d = served
    pid = d.proc.pid
    base = None
    counts = []
    for round in range(8 + 2):
        session_with_workload(peer)
        if round >= 2:
            # Measured from the third session on, when every lazily built part exists.
            if base is None:
                time.sleep(0.2)
                base = fds(pid)
            counts.append(settle(lambda: fds(pid), base))
        moving = [download(peer) for _ in range(4)]
        for s in moving:
            wait_count(peer, s, 64 * 1024)
        peer.command("drop")
        d.wait_for("tunnel down; reconnecting", count=round + 1)
    session_with_workload(peer)
    counts.append(settle(lambda: fds(pid), base))
    assert max(counts) <= base, (base, counts)
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0
