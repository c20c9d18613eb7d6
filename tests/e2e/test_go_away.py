"""`corvind run` under a relay that asks it to leave (a yamux GoAway) and one
that ends the connection in the other ways: the host lets the streams that move
finish however long they take, ends one that stops moving, leaves at once when
nothing moves, and comes back after its back-off."""

import os
import time

import pytest

from relay_peer import started_peer
from test_resilience import Relay as ResilienceRelay
from test_resilience import get, open_data, session_with_workload
from test_run import Daemon, write_config, write_key
from test_run_relay import DAEMON, W1

MIB = 1 << 20
SIZE = 8 * MIB
# The relay reads this many bytes a second, so the downloads run well past
# the 10 seconds a session once gave its streams after a GoAway.
RATE = 2 * MIB
# The host's close time-out in this test build: a stream that stops moving
# after the GoAway ends after this long, one that moves never does.
CLOSE_TIMEOUT_MS = 2000
GO_AWAY_LOGGED = "relay sent go away; ending the session once its streams finish"


class Relay(ResilienceRelay):
    """The resilience tests' relay, with every event's arrival time and what a
    drain's tests read of it."""

    stamped = True

    def forget(self, streams):
        with self.cv:
            self.keep = ()
            for s in streams:
                self.frames.pop(s, None)
                self.parsers.pop(s, None)
                self.eofs.discard(s)

    def payload_bytes(self, streams):
        with self.cv:
            return sum(len(p) for s in streams for _, _, kind, p in self.frames.get(s, []) if kind == "data")

    def wait_payload(self, streams, at_least, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cv:
            while self.payload_bytes(streams) < at_least:
                left = deadline - time.monotonic()
                assert left > 0, self.payload_bytes(streams)
                self.cv.wait(left)


@pytest.fixture
def peer(request, monkeypatch):
    """The relay; a test may give it (indirectly) the largest window it grants
    a stream, or a dict of that window, the receive buffer of its sockets and
    the host's close time-out (None: the product's)."""
    param = getattr(request, "param", None)
    link = param if isinstance(param, dict) else {"window": param}
    if link.get("window") is not None:
        monkeypatch.setenv("RELAY_STREAM_WINDOW", str(link["window"]))
    if link.get("rcvbuf") is not None:
        monkeypatch.setenv("RELAY_RCVBUF", str(link["rcvbuf"]))
    p = started_peer(Relay)
    # A relay whose link stops for long spells keeps the product's close
    # time-out: its streams stop moving for those spells, and the short one
    # would rightly reset them.
    p.close_timeout_ms = link.get("close_timeout_ms", CLOSE_TIMEOUT_MS)
    yield p
    p.stop()


@pytest.fixture
def big(tmp_path):
    work = tmp_path / "data" / "workspaces" / W1
    work.mkdir(parents=True)
    data = os.urandom(SIZE)
    (work / "big.bin").write_bytes(data)
    return data


@pytest.fixture
def served(corvind_bin, tmp_path, peer, big):
    """A daemon with the product's back-off (1, 2, 4, 8 s) and a short close
    time-out."""
    write_key(tmp_path / "identity.pem")
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}",
                          extra=f'daemon_id = "{DAEMON}"\n')
    env = {"CORVIND_TEST_CLOSE_TIMEOUT_MS": str(peer.close_timeout_ms)} if peer.close_timeout_ms else {}
    d = Daemon(corvind_bin, config, env=env)
    yield d
    d.kill()  # SIGTERM, SIGKILL only if it will not go


def body(frames):
    """The HTTP body of a download's data records."""
    answer = b"".join(p for _, _, kind, p in frames if kind == "data")
    head, _, rest = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200"), head[:200]
    return rest


def next_session_after(peer, ended):
    """Seconds from `ended` until the relay saw the host's next upgrade."""
    return peer.expect("upgrade", timeout=40)["t"] - ended


def test_go_away_lets_moving_downloads_finish_then_the_host_reconnects(served, peer, big):
    d = served
    session_with_workload(peer)
    peer.command(f"rate {RATE}")
    downloads = [open_data(peer, "/big.bin") for _ in range(4)]
    # Well under way, with most of the bytes still to come.
    peer.wait_payload(downloads, 2 * MIB)
    peer.command("go_away")
    asked = time.monotonic()
    d.wait_for(GO_AWAY_LOGGED)

    for s in downloads:
        frames = peer.wait_closed(s, timeout=120)
        assert frames[-1][2] == "close", (s, frames[-1][2])
        assert body(frames) == big, (s, len(body(frames)))
    # They moved long past the old fixed drain, and past the close time-out
    # many times over: the drain measures progress, not age.
    assert time.monotonic() - asked > 10
    assert "tunnel down" not in d.text()

    # The relay closes its side of each finished stream; the last one ends the
    # session as a lost tunnel, and the host comes back after its back-off.
    for s in downloads:
        peer.command(f"close_stream {s}")
    gone = peer.expect("disconnected", timeout=20)["t"]
    d.wait_for("tunnel down; reconnecting backoff_secs=1")
    assert 0.9 < next_session_after(peer, gone) < 4
    session_with_workload(peer)
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


# Relays the host leaves while its downloads' tails still wait for them: a
# slow reader with the default windows (each stream's answer is already in the
# host's output, up to a window of it), and a relay that grants 16 MiB windows
# and reads at 1 MB/s (megabytes queued at the host when the streams finish).
# Then relays whose kernel acknowledges in steps seconds apart while bytes
# still wait at the host, in its output or its socket: one behind a 1 MB
# receive buffer reading slowly, one behind a link that passes 2 MB/s and
# stops for 10 s after every 3 s, and one with 16 KiB socket buffers taking
# 16 KiB every 2 s. The host's close waits for them all: it is cut only
# after 45 s without an acknowledgement.
LEAVES = [
    pytest.param(None, 8 * 1024, 128 * 1024, None, 2, id="8 KiB/s, default windows"),
    pytest.param(16 * MIB, 1000 * 1000, SIZE, None, 2, id="1 MB/s, 16 MiB windows"),
    pytest.param({"window": 16 * MIB, "rcvbuf": 1000 * 1000}, 32 * 1024, 768 * 1024, None, 2,
                 id="1 MB receive buffer, 32 KiB/s"),
    pytest.param({"window": 16 * MIB, "close_timeout_ms": None}, RATE, SIZE, (3000, 10000), 4,
                 id="2 MB/s stopping 10 s after every 3 s, 16 MiB windows"),
    pytest.param({"rcvbuf": 16 * 1024}, 8 * 1024, 128 * 1024, None, 2, id="16 KiB every 2 s, 16 KiB socket buffers"),
]


@pytest.mark.parametrize("peer, rate, size, pauses, count", LEAVES, indirect=["peer"])
def test_the_leave_after_go_away_sends_every_queued_byte_first(served, peer, big, tmp_path, rate, size, pauses,
                                                              count):
    d = served
    data = big[:size]
    (tmp_path / "data" / "workspaces" / W1 / "tail.bin").write_bytes(data)
    session_with_workload(peer)
    peer.command(f"rate {rate}")
    downloads = [open_data(peer, "/tail.bin") for _ in range(count)]
    peer.keep = tuple(downloads)
    peer.wait_payload(downloads, 1)
    if pauses:
        peer.command(f"pauses {pauses[0]} {pauses[1]}")
    # The answers under way, the relay closes its side, as an HTTP/1.0 client
    # may: each handler lets go once the workload's answer is in the host's
    # output, most of it still to be read by the relay.
    for s in downloads:
        peer.command(f"half_close {s}")
    peer.command("go_away")
    d.wait_for(GO_AWAY_LOGGED)

    # The host leaves once its handlers are done, and what they queued still
    # reaches the relay, each stream's "close" record last, then the end.
    d.wait_for("tunnel down; reconnecting backoff_secs=1", timeout=120)
    for s in downloads:
        frames = peer.wait_closed(s, timeout=150)
        assert frames and frames[-1][2] == "close", (s, len(body(frames)), [(round(t, 2), k, len(p)) for t, _, k, p in frames[-3:]])
        assert body(frames) == data, (s, len(body(frames)))
        peer.wait_eof(s, timeout=30)
    peer.command("pauses 0 0")
    peer.forget(downloads)
    session_with_workload(peer)
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


def test_a_stream_that_stops_moving_after_go_away_is_reset_while_another_finishes(served, peer, big):
    d = served
    session_with_workload(peer)
    peer.command(f"rate {MIB}")
    stalled = open_data(peer)
    peer.command(f"hold {stalled}")
    peer.send_frame(stalled, "data", b"GET /big.bin HTTP/1.0\r\n\r\n")
    moving = open_data(peer, "/big.bin")
    peer.wait_payload([moving], MIB)
    peer.command("go_away")
    d.wait_for(GO_AWAY_LOGGED)

    # The moving download outlasts the close time-out several times and
    # arrives whole; the session is still up when it has.
    frames = peer.wait_closed(moving, timeout=60)
    assert frames[-1][2] == "close" and body(frames) == big
    assert "tunnel down" not in d.text()
    # Meanwhile the host has reset the stalled stream, not closed it: what
    # its reader finds once it reads again.
    peer.command(f"resume {stalled}")
    deadline = time.monotonic() + 10
    while not (c := peer.count(stalled))["eof"]:
        assert time.monotonic() < deadline, c
        time.sleep(0.05)
    assert c["reset"] and c["bytes"] < SIZE, c

    peer.command(f"close_stream {moving}")
    d.wait_for("tunnel down; reconnecting backoff_secs=1", timeout=20)
    session_with_workload(peer)
    assert get(peer, "/").startswith(b"HTTP/1.0 200")
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0


# The ways a relay ends a connection, in the order the test plays them: the
# host leaves each at once and comes back after the next back-off.
ENDS = [
    ("GoAway with no data stream", "go_away"),
    ("dropped WebSocket", "drop"),
    ("WebSocket Close", "ws_close"),
    ("control-stream FIN", "close_stream 1"),
]


def test_every_end_of_a_connection_is_followed_by_the_growing_back_off(served, peer):
    d = served
    peer.expect("session", timeout=20)
    for i, (name, command) in enumerate(ENDS):
        peer.expect("stream", stream=1)
        asked = time.monotonic()
        peer.command(command)
        gone = peer.expect("disconnected", timeout=20)["t"]
        # At once: nothing held the session (a second is ample on a loaded
        # machine under the sanitizers; a GoAway once gave streams 10).
        assert gone - asked < 3, name
        backoff = 2 ** i
        d.wait_for(f"tunnel down; reconnecting backoff_secs={backoff}")
        gap = next_session_after(peer, gone)
        assert backoff - 0.1 < gap < backoff + 3, (name, gap)
        peer.expect("session", timeout=20)
    assert d.text().count("tunnel down; reconnecting") == len(ENDS)
    assert d.stop(timeout=10) < 10 and d.proc.returncode == 0
