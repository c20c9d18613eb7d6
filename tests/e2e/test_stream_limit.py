"""The relay connection's 512 streams against the Go relay peer (hashicorp
yamux, gorilla websocket): streams the relay ends while a workload keeps them
are given up only when the limit turns a new stream away (the stillest one,
cut with a reset), and bursts within the limit reach the real
`python3 -m http.server` whole."""

import json
import re
import selectors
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
    # At debug level, the daemon says when it cuts a kept stream.
    d = Daemon(corvind_bin, config, env={"CORVIND_LOG": "debug"})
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
    that the workload took arrives whole, then the host's close.

    The workload listens with a backlog of 5. A connection queued behind it,
    half-open or waiting for its accept is relayed at once, however long the
    workload takes. But on a machine loaded enough that the workload accepts
    slower than the burst comes, the kernel drops the host's connect (its SYN
    is resent at 1, 3 and 7 s), and one it never takes within the connect's
    10 s bound is refused. Such a stream is told as a failure: no byte and no
    close, and the daemon logs the failed connect. No answer is ever cut short
    or ended with a close it did not earn."""
    [port] = open_workspaces(daemon, peer, [W1])
    # The workload listens a moment after the acknowledgement.
    wait_until(lambda: _answers_once(peer), 15, "the workload never answered")
    failed_connect = f'data stream handler error error="connect workspace server on 127.0.0.1:{port}"'
    for burst in range(3):
        refused_before = log_count(daemon, failed_connect)
        streams = open_streams(peer, 500)
        for s in streams:
            send_all(peer, s, W1, ("data", GET), ("close", b""))
        cut, refused = [], 0
        for s in streams:
            frames = peer.wait_closed(s, timeout=120)
            data, closed = answer_of(frames)
            if not frames:
                refused += 1
            elif not (closed and whole_http_answer(data)):
                cut.append((s, len(data), closed))
            peer.command(f"close_stream {s}")
        assert cut == [], f"burst {burst}: {len(cut)} answers cut, e.g. {cut[:5]}"
        # Each stream with no answer is one failed connect the daemon told.
        wait_until(lambda: log_count(daemon, failed_connect) - refused_before >= refused, 30,
                   f"burst {burst}: {refused} streams ended unanswered, not all logged as failed connects")
        assert log_count(daemon, failed_connect) - refused_before == refused
        if refused:
            print(f"burst {burst}: {refused} of 500 connects not taken by the loaded workload within the bound")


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


CUT = "cutting a kept data stream to free a place"


def log_count(d, needle):
    with d.cv:
        return sum(1 for _, line in d.lines if needle in line)


def ended_by_reset(peer, s):
    """Whether the relay read the stream's end as a reset (not a FIN)."""
    peer.command(f"count {s}")
    ev = peer.expect("count", stream=str(s))
    return ev["eof"] and ev["reset"]


@pytest.mark.parametrize("keeping", [2, 3])
def test_workloads_that_keep_every_stream_past_the_limit(daemon, peer, keeping):
    """Two or three workspaces whose workloads keep every stream the relay
    ends, and bursts past 512: once the places are full, each stream the
    limit turns away cuts one kept stream (a reset, no close record) and only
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

        def cut():
            return log_count(daemon, CUT)

        def ended_streams():
            return sum(1 for s in streams if ended(peer, s))

        def settled():
            # Each stream is held by its workload, or turned away; a cut one
            # has ended at both ends.
            return held() + ended_streams() - cut() == len(streams)

        def refused():
            return ended_streams() - cut()

        def keep(n):
            new = open_streams(peer, n)
            for i, s in enumerate(new):
                send_all(peer, s, workspaces[(len(streams) + i) % keeping], ("close", b""))
            streams.extend(new)

        keep(LIMIT + 28)
        wait_until(settled, 60, "the burst never settled")
        # Past the limit, at most one kept stream cut per refusal.
        assert 0 < refused() and cut() <= refused()
        # Top up one at a time until the limit turns one away: nothing is cut
        # while a place is free.
        turned_away = refused()
        while refused() == turned_away:
            before = cut()
            keep(1)
            wait_until(lambda: settled() and (refused() > turned_away or cut() == before), 30,
                       "a kept stream was cut while a place was free (or a top-up never settled)")
            if refused() == turned_away:
                assert cut() == before

        def ask(send, timeout=30):
            """Asks until answered; the frames and the refusals met. After a
            refusal, asks again once the relay has seen a kept stream cut
            (the host resets it as it frees the place)."""
            for refusals in range(3):
                before = ended_streams()
                s = peer.open_stream()
                send(s)
                frames = peer.wait_closed(s, timeout=timeout)
                if frames:
                    peer.command(f"close_stream {s}")
                    return frames, refusals
                wait_until(lambda: ended_streams() > before, 30, "no kept stream was cut")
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
        # Every stream the host ended, cut or turned away, ended with a reset
        # and no record: none was told as whole.
        gone = [s for s in streams if ended(peer, s)]
        told = [s for s in gone if frames_of(peer, s) or not ended_by_reset(peer, s)]
        assert cut() > 0 and told == []
    finally:
        for k in keepers:
            k.close()


class Movers:
    """A workload whose streams move: each connection reads its request to
    its end, then a "download" gets DOWNLOAD bytes and its end, and "events"
    get a line at once and then every EVENT_GAP seconds for as long as they
    stay open."""

    def __init__(self, listener, gap=None, download=None):
        self.listener = listener
        self.gap = EVENT_GAP if gap is None else gap
        self.download = DOWNLOAD if download is None else download
        self.streaming = 0  # event connections that have had their first line
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        sel = selectors.DefaultSelector()
        self.listener.setblocking(False)
        sel.register(self.listener, selectors.EVENT_READ)
        requests = {}
        events = []
        next_line = time.monotonic() + self.gap
        while not self.stopping.is_set():
            for key, _ in sel.select(timeout=0.05):
                if key.fileobj is self.listener:
                    try:
                        c, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    c.setblocking(False)
                    requests[c] = b""
                    sel.register(c, selectors.EVENT_READ)
                    continue
                c = key.fileobj
                try:
                    got = c.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    got = b""
                if got:
                    requests[c] += got
                    continue
                sel.unregister(c)
                if requests.pop(c).startswith(b"download"):
                    threading.Thread(target=self._download, args=(c, self.download), daemon=True).start()
                else:
                    events.append(c)
                    self._line(c, events)
                    self.streaming += 1
            if time.monotonic() >= next_line:
                next_line += self.gap
                for c in list(events):
                    self._line(c, events)
        sel.close()
        for c in events:
            c.close()

    @staticmethod
    def _line(c, events):
        try:
            c.send(b"data: tick\n\n")
        except BlockingIOError:
            pass
        except OSError:
            events.remove(c)

    @staticmethod
    def _download(c, size):
        c.setblocking(True)
        try:
            c.sendall(bytes(range(256)) * (size // 256))
        except OSError:
            pass
        c.close()

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


DOWNLOAD = 2 << 20
EVENT_GAP = 2.0


def test_the_stream_cut_at_the_limit_is_the_stillest_and_ends_with_a_reset(daemon, peer):
    """One workspace's download the relay reads slowly (its writes wait on
    the relay's window for seconds) and 300 streams writing a line every 2 s;
    another's long polls, silent since they were opened, fill the places.
    New streams then come one by one: each is served at its first retry (at
    once when the download's end has freed a place), only silent long polls
    are cut, each with a reset and no close record, and the download arrives
    whole, then its close record."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip("needs 4096 open files for the kept streams")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
    busy, quiet = W1, W2
    ports = open_workspaces(daemon, peer, [busy, quiet])
    movers = Movers(_take_workload_port(daemon, ports[0]))
    polls = Keeper(_take_workload_port(daemon, ports[1]))
    try:
        # The busy workspace holds the most places: a choice by share alone
        # would cut one of its moving streams.
        n_polls, n_events = 200, 300
        # The relay reads the whole connection at 64 KiB/s: the download's
        # writes wait for the relay's window, which it grants every 128 KiB
        # (about 2 s); it runs on for about 35 s, past the new streams.
        peer.command("rate 65536")
        poll_streams = open_streams(peer, n_polls)
        for s in poll_streams:
            send_all(peer, s, quiet, ("data", b"GET /poll HTTP/1.1\r\n\r\n"), ("close", b""))
        download = peer.open_stream()
        send_all(peer, download, busy, ("data", b"download"), ("close", b""))
        event_streams = open_streams(peer, n_events)
        for s in event_streams:
            send_all(peer, s, busy, ("data", b"events"), ("close", b""))
        wait_until(lambda: polls.held() == n_polls, 30, "the long polls never reached their workload")
        polls_silent_since = time.monotonic()
        wait_until(lambda: all(frames_of(peer, s) for s in event_streams), 30, "an event stream never moved")
        wait_until(lambda: frames_of(peer, download), 30, "the download never started")
        # The places the control stream and these leave; one stream to the
        # busy workspace each, kept open as the event streams are.
        fill = open_streams(peer, LIMIT - 1 - n_polls - 1 - n_events)
        for s in fill:
            send_all(peer, s, busy, ("data", b"events"), ("close", b""))
        wait_until(lambda: all(frames_of(peer, s) for s in fill), 30, "a filling stream never moved")
        # The first new stream comes once the long polls have been silent for
        # three times the longest gap of a mover (the fill has taken some of
        # that already).
        wait_until(lambda: time.monotonic() - polls_silent_since > 3 * EVENT_GAP, 10, "time stands still")

        def download_data():
            return answer_of(frames_of(peer, download))[0]

        def cut_polls():
            return [s for s in poll_streams if ended(peer, s)]

        def a_mover_cut():
            cut = any(ended(peer, e) for e in event_streams + fill)
            return cut or (ended(peer, download) and len(download_data()) < DOWNLOAD)

        retries = []
        refused = 0
        for _ in range(5):
            for refusals in range(3):
                s = peer.open_stream()
                send_all(peer, s, busy, ("data", b"events"), ("close", b""))
                wait_until(lambda: frames_of(peer, s) or ended(peer, s), 30, f"stream {s} never answered")
                if frames_of(peer, s):
                    break
                # Turned away at the limit: the host cuts a kept stream for it,
                # and the place is free once its handler has let go.
                refused += 1
                wait_until(lambda: len(cut_polls()) >= refused or a_mover_cut(), 30,
                           "nothing was cut for a refused stream")
            retries.append(refusals)
        assert not a_mover_cut()
        # A place freed by the download's end serves a new stream at once.
        assert all(r <= 1 for r in retries) and sum(retries) > 0, retries
        assert len(cut_polls()) == sum(retries) == log_count(daemon, CUT)
        told = [s for s in cut_polls() if frames_of(peer, s) or not ended_by_reset(peer, s)]
        assert told == []
        frames = peer.wait_closed(download, timeout=120)
        data, closed = answer_of(frames)
        assert closed and data == bytes(range(256)) * (DOWNLOAD // 256), (len(data), closed)
    finally:
        peer.command("rate 0")
        movers.close()
        polls.close()


def _get_once(peer, workspace):
    s = peer.open_stream()
    send_all(peer, s, workspace, ("data", GET), ("close", b""))
    data, closed = answer_of(peer.wait_closed(s))
    peer.command(f"close_stream {s}")
    return data if closed and whole_http_answer(data) else None


def ask_until_served(peer, workspace, cut_seen, tries=3):
    """A GET to `workspace`, asked again each time the relay is turned away,
    as soon as it has seen a kept stream end (`cut_seen(before)`); the frames
    and the refusals met."""
    for refusals in range(tries):
        before = cut_seen(None)
        s = peer.open_stream()
        send_all(peer, s, workspace, ("data", GET), ("close", b""))
        frames = peer.wait_closed(s, timeout=30)
        if frames:
            peer.command(f"close_stream {s}")
            return frames, refusals
        wait_until(lambda: cut_seen(before), 30, "no kept stream was cut for a refusal")
    return [], tries


def test_a_download_the_relay_reads_in_window_steps_is_not_cut_before_event_streams(daemon, peer):
    """One workspace holds 510 server-sent-event streams (a line every half
    second), another one download the relay reads at 40 KiB/s, so that its
    window comes back in 128 KiB steps 3.2 s apart and its writes wait on
    each; every place is taken. Then 20 GETs to a third workspace: each is
    served after at most one refusal, only event streams are cut, and the
    download arrives whole, then its close record."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip("needs 4096 open files for the kept streams")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
    downloading, streaming, polite = W1, W2, W3
    ports = open_workspaces(daemon, peer, [downloading, streaming])
    size = 1 << 20
    loader = Movers(_take_workload_port(daemon, ports[0]), download=size)
    events = Movers(_take_workload_port(daemon, ports[1]), gap=0.5)
    try:
        control(peer, {"op": "open_workspace", "workspace": polite})
        wait_acks(peer, 3)
        wait_until(lambda: _get_once(peer, polite) is not None, 15, "the workload never answered")
        # Every place but the control stream's and the download's.
        n_events = LIMIT - 2
        event_streams = open_streams(peer, n_events)
        for s in event_streams:
            peer.command(f"sink {s}")
            send_all(peer, s, streaming, ("data", b"events"), ("close", b""))
        wait_until(lambda: events.streaming == n_events, 60, "the event streams never all started")
        download = peer.open_stream()
        peer.command(f"read_rate {download} 40960")
        send_all(peer, download, downloading, ("data", b"download"), ("close", b""))
        # The first window is spent and the relay has granted once: from
        # here on the download's writes wait on each grant.
        wait_until(lambda: len(answer_of(frames_of(peer, download))[0]) > 160 << 10, 30,
                   "the relay never granted the download more window")

        def cut_events():
            return sum(1 for s in event_streams if ended(peer, s))

        def cut_seen(before):
            n = cut_events() + ended(peer, download)
            return n if before is None else n > before

        most = 0
        for _ in range(20):
            frames, refusals = ask_until_served(peer, polite, cut_seen)
            data, closed = answer_of(frames)
            assert closed and whole_http_answer(data), (len(data), closed)
            most = max(most, refusals)
            got = len(answer_of(frames_of(peer, download))[0])
            assert not ended(peer, download), f"the download was cut at {got} of {size} bytes"
            # The places fill again (the GET's place may not be free yet: a
            # refill turned away is asked again): the next GET meets the limit.
            for _ in range(3):
                started = events.streaming
                [s] = open_streams(peer, 1)
                peer.command(f"sink {s}")
                send_all(peer, s, streaming, ("data", b"events"), ("close", b""))
                event_streams.append(s)
                wait_until(lambda: events.streaming > started or ended(peer, s), 30,
                           "a new event stream neither started nor was turned away")
                if not ended(peer, s):
                    break
                event_streams.remove(s)
        assert most <= 1
        # Every cut was an event stream's.
        wait_until(lambda: cut_events() == log_count(daemon, CUT), 30,
                   f"{log_count(daemon, CUT)} streams cut, {cut_events()} of them event streams")
        frames = peer.wait_closed(download, timeout=120)
        data, closed = answer_of(frames)
        assert closed and data == bytes(range(256)) * (size // 256), (len(data), closed)
    finally:
        loader.close()
        events.close()
