"""The relay connection's 512 streams against the Go relay peer (hashicorp
yamux, gorilla websocket): streams the relay ends while a workload keeps them
are given up only when the limit turns a new stream away, and bursts within
the limit reach the real `python3 -m http.server` whole."""

import json
import re
import threading
import time

import pytest

from relay_peer import encode_frame
from test_run import Daemon, write_config, write_key
# The relay peer is the relay tests' fixture.
from test_run_relay import DAEMON, W1, W2, W3, _take_workload_port, control, peer, wait_acks  # noqa: F401

LIMIT = 512
W4 = "44444444-4444-4444-8444-444444444444"
GET = b"GET / HTTP/1.0\r\nHost: x\r\n\r\n"


@pytest.fixture
def daemon(corvind_bin, tmp_path, peer):
    key = tmp_path / "identity.pem"
    write_key(key)
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}",
                          extra=f'daemon_id = "{DAEMON}"\n')
    config.write_text(config.read_text().replace("max_workspaces = 2", "max_workspaces = 4"))
    d = Daemon(corvind_bin, config)
    yield d
    d.kill()


def open_workspaces(d, peer, workspaces):
    """Opens the workspaces; their workloads' ports, in order."""
    peer.expect("session")
    peer.expect("stream")
    for w in workspaces:
        control(peer, {"op": "open_workspace", "workspace": w})
    assert all(a["ok"] for a in wait_acks(peer, len(workspaces)))
    d.wait_for("workspace opened on relay request", count=len(workspaces))
    ports = dict(re.findall(r"workspace opened on relay request workspace=(\S+) port=(\d+)", d.text()))
    return [int(ports[w]) for w in workspaces]


def open_streams(peer, n):
    """Opens n streams at once; their ids."""
    for _ in range(n):
        peer.command("open")
    return [peer.expect("opened")["stream"] for _ in range(n)]


def send_all(peer, s, workspace, *frames, channel="http"):
    opening = encode_frame(s, "open", json.dumps({"workspace": workspace, "channel": channel}).encode())
    peer.send(s, opening + b"".join(encode_frame(s, kind, p) for kind, p in frames))


def answer_of(frames):
    """The data of a stream's frames, and whether the host's empty close ended them."""
    data = b"".join(p for _, _, kind, p in frames if kind == "data")
    closed = bool(frames) and frames[-1][2] == "close" and frames[-1][3] == b""
    return data, closed


def whole_http_answer(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    return head.startswith(b"HTTP/1.0 200") and sep and length and int(length.group(1)) == len(body)


def ended(peer, s):
    with peer.cv:
        return s in peer.eofs


def frames_of(peer, s):
    with peer.cv:
        return list(peer.frames.get(s, []))


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def test_a_burst_within_the_limit_arrives_whole(daemon, peer):
    """500 concurrent HTTP/1.0 requests (the request, then the relay's close)
    to the workspace's `python3 -m http.server`, three times: every answer
    arrives whole, then the host's close."""
    open_workspaces(daemon, peer, [W1])
    # The workload listens a moment after the acknowledgement.
    wait_until(lambda: _answers_once(peer), 15, "the workload never answered")
    for burst in range(3):
        streams = open_streams(peer, 500)
        for s in streams:
            send_all(peer, s, W1, ("data", GET), ("close", b""))
        cut = []
        for s in streams:
            frames = peer.wait_closed(s, timeout=120)
            data, closed = answer_of(frames)
            if not (closed and whole_http_answer(data)):
                cut.append((s, len(data), closed))
            peer.command(f"close_stream {s}")
        assert cut == [], f"burst {burst}: {len(cut)} answers cut, e.g. {cut[:5]}"


def _answers_once(peer):
    s = peer.open_stream()
    send_all(peer, s, W1, ("data", GET), ("close", b""))
    data, closed = answer_of(peer.wait_closed(s))
    peer.command(f"close_stream {s}")
    return closed and whole_http_answer(data)


def test_a_request_beside_490_open_streams_is_answered_whole(daemon, peer):
    """One workspace holds 490 open streams (requests not yet finished); a
    request to another workspace, ended by the relay's close at once, gets its
    workload's whole answer."""
    open_workspaces(daemon, peer, [W1, W2])
    wait_until(lambda: _answers_once(peer), 15, "the workload never answered")
    held = open_streams(peer, 490)
    for s in held:
        send_all(peer, s, W1, ("data", b"GET / HTTP/1.0\r\n"))  # the request goes on later
    for _ in range(3):
        s = peer.open_stream()
        send_all(peer, s, W2, ("data", GET), ("close", b""))
        data, closed = answer_of(peer.wait_closed(s, timeout=30))
        peer.command(f"close_stream {s}")
        assert closed and whole_http_answer(data), (len(data), closed)
    # The held requests are still served once they are finished.
    for s in held[:5]:
        peer.send_frame(s, "data", b"\r\n")
        data, closed = answer_of(peer.wait_closed(s, timeout=30))
        assert closed and whole_http_answer(data)


class Keeper:
    """A workload that accepts every connection and holds it, never answering
    nor closing."""

    def __init__(self, listener):
        self.listener = listener
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)

    def held(self):
        with self.lock:
            return len(self.conns)

    def close(self):
        self.listener.close()
        with self.lock:
            for c in self.conns:
                c.close()


@pytest.mark.parametrize("keeping", [2, 3])
def test_workloads_that_keep_every_stream_past_the_limit(daemon, peer, keeping):
    """Two or three workspaces whose workloads keep every stream the relay
    ends, and bursts past 512: once the places are full, each stream the
    limit turns away ends one kept stream (its close record first) and only
    then; a health probe and requests to another workspace are answered after
    at most one refusal each."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip("needs 4096 open files for the kept streams")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
    workspaces = [W1, W2, W3][:keeping]
    ports = open_workspaces(daemon, peer, workspaces)
    # The keepers stand in for the workloads (all of them are ended here);
    # another workspace is opened afterwards with its own workload.
    keepers = [Keeper(_take_workload_port(daemon, port)) for port in ports]
    try:
        polite = W4
        control(peer, {"op": "open_workspace", "workspace": polite})
        wait_acks(peer, keeping + 1)
        wait_until(lambda: _get_once(peer, polite) is not None, 15, "the workload never answered")
        streams = []  # every stream opened to a keeper

        def held():
            return sum(k.held() for k in keepers)

        def outcome(s):
            """"refused" (reset before any frame), "ended" (by the host), or None."""
            if not ended(peer, s):
                return None
            return "ended" if frames_of(peer, s) else "refused"

        def count(what):
            return sum(1 for s in streams if outcome(s) == what)

        def settled():
            return held() + count("refused") == len(streams)

        def keep(n):
            new = open_streams(peer, n)
            for i, s in enumerate(new):
                send_all(peer, s, workspaces[(len(streams) + i) % keeping], ("close", b""))
            streams.extend(new)

        keep(LIMIT + 28)
        wait_until(settled, 60, "the burst never settled")
        # Past the limit, at most one kept stream ended per refusal.
        assert 0 < count("refused") and count("ended") <= count("refused")
        # Top up one at a time until the limit turns one away: nothing is ended
        # while a place is free.
        refused = count("refused")
        while count("refused") == refused:
            before = count("ended")
            keep(1)
            wait_until(lambda: settled() and (count("refused") > refused or count("ended") == before), 30,
                       "a kept stream was ended while a place was free (or a top-up never settled)")
            if count("refused") == refused:
                assert count("ended") == before

        def ask(send, timeout=30):
            """Asks until answered; the frames and the refusals met. After a
            refusal, asks again once the host has ended a kept stream."""
            for refusals in range(3):
                before = count("ended")
                s = peer.open_stream()
                send(s)
                frames = peer.wait_closed(s, timeout=timeout)
                if frames:
                    peer.command(f"close_stream {s}")
                    return frames, refusals
                wait_until(lambda: count("ended") > before, 30, "no kept stream was ended")
            return [], 3

        frames, refusals = ask(lambda s: send_all(peer, s, W1, channel="health"))
        assert [kind for _, _, kind, _ in frames] == ["data"] and refusals <= 1
        for _ in range(3):
            frames, refusals = ask(lambda s: send_all(peer, s, polite, ("data", GET), ("close", b"")))
            data, closed = answer_of(frames)
            assert closed and whole_http_answer(data) and refusals <= 1
            # Its place goes to a kept stream again.
            keep(1)
            wait_until(settled, 30, "a kept stream never settled")
        # Every stream the host ended got its empty close record first.
        cut = [s for s in streams if outcome(s) == "ended" and [f[2:] for f in frames_of(peer, s)] != [("close", b"")]]
        assert count("ended") > 0 and cut == []
    finally:
        for k in keepers:
            k.close()


def _get_once(peer, workspace):
    s = peer.open_stream()
    send_all(peer, s, workspace, ("data", GET), ("close", b""))
    data, closed = answer_of(peer.wait_closed(s))
    peer.command(f"close_stream {s}")
    return data if closed and whole_http_answer(data) else None
