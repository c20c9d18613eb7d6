"""`corvind run` reaching a workspace's workload: the listener that holds the
connection, read as the kernels most hosts run report it (a connection its
listener has not yet accepted shows uid 0 there), servers that accept under
another user, late or one at a time, and a workload that does not listen yet
when the relay's first request arrives."""

import ctypes
import datetime
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

from relay_peer import RelayPeer, started_peer
from test_hardening import running
from test_run import Daemon, write_config, write_key
from test_run_relay import DAEMON, W1, _free_port, _take_workload_port, _workload_port, children, control, wait_acks

NOBODY = 65534
HERE = pathlib.Path(__file__).resolve().parent
# How long a listener lets a connection wait in its accept queue.
ACCEPT_AFTER_SECS = 0.3


@pytest.fixture
def peer():
    p = started_peer(RelayPeer)
    yield p
    p.stop()


def sanitizer_runtimes(binary):
    """The sanitizer runtimes `binary` loads: they must come first in LD_PRELOAD."""
    out = subprocess.run(["ldd", str(binary)], capture_output=True, text=True).stdout
    return re.findall(r"=>\s*(\S*/lib(?:asan|tsan|ubsan|lsan)\.so[.\d]*)", out)


def preload(corvind_bin, tmp_path, source):
    """LD_PRELOAD for the daemon with the library built from `source` beside
    this file."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the preloaded library")
    lib = tmp_path / pathlib.Path(source).with_suffix(".so").name
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(lib), str(HERE / source), "-ldl"], check=True)
    return ":".join(sanitizer_runtimes(corvind_bin) + [str(lib)])


@pytest.fixture
def old_kernel(corvind_bin, tmp_path):
    """The environment that makes the daemon read socket diagnostics as an older
    kernel writes them, and the file that counts the rows so rewritten."""
    notes = tmp_path / "rewritten"
    env = {"LD_PRELOAD": preload(corvind_bin, tmp_path, "old_kernel_sock_diag.c"), "OLD_KERNEL_NOTES": str(notes)}
    return env, notes


def assert_old_kernel(d):
    """The daemon has the old-kernel library loaded."""
    maps = pathlib.Path(f"/proc/{d.proc.pid}/maps").read_text()
    assert "old_kernel_sock_diag.so" in maps


def start(corvind_bin, tmp_path, peer, daemons, env=None):
    write_key(tmp_path / "identity.pem")
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}", extra=f'daemon_id = "{DAEMON}"\n')
    d = Daemon(corvind_bin, config, env={"CORVIND_LOG": "debug", **(env or {})})
    daemons.append(d)
    peer.expect("session")
    assert peer.expect("stream")["stream"] == 1
    d.wait_for("tunnel up (M1 session handshake)")
    return d


def request(peer, payload, workspace=W1):
    s = peer.open_stream()
    peer.send_frame(s, "open", json.dumps({"workspace": workspace, "channel": "http"}).encode())
    peer.send_frame(s, "data", payload)
    return s


def data_of(frames):
    return b"".join(p for _, _, kind, p in frames if kind == "data")


# Run as another user: listens on the port given and prints "ready"; takes
# each connection ACCEPT_AFTER_SECS after it arrives, and counts the bytes
# every connection brings until its standard input closes.
LATE_THIEF = r"""
import select, socket, sys, time
s = socket.create_server(("127.0.0.1", int(sys.argv[1])))
print("ready", flush=True)
conns, got = [], 0
while True:
    r, _, _ = select.select([s, sys.stdin] + conns, [], [])
    if sys.stdin in r:
        break
    if s in r:
        time.sleep(float(sys.argv[2]))
        conns.append(s.accept()[0])
        print("accepted", flush=True)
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


def test_unaccepted_connection_is_not_taken_for_roots(corvind_bin, tmp_path, peer, daemons, old_kernel):
    """On a kernel that reports uid 0 for a connection not yet accepted, another
    user's listener on the workspace's port that would accept 300 ms late
    receives nothing: its listener is seen and no connection is made to it.
    The daemon's own workload that accepts as late is answered whole."""
    if os.geteuid() != 0:
        pytest.skip("needs root to listen as another user")
    env, _ = old_kernel
    d = start(corvind_bin, tmp_path, peer, daemons, env)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1)[0]["ok"] is True
    port = _workload_port(d)
    _free_port(d, port)

    thief = subprocess.Popen(["/usr/bin/python3", "-c", LATE_THIEF, str(port), str(ACCEPT_AFTER_SECS)],
                             user=NOBODY, group=NOBODY, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert thief.stdout.readline() == b"ready\n"
        s = request(peer, b"GET / HTTP/1.0\r\nAuthorization: Bearer secret\r\n\r\n")
        peer.wait_eof(s)
        assert peer.frames.get(s, []) == []
        d.wait_for(f"workspace port held by another user; not relaying workspace={W1} port={port} uid={NOBODY}")
        d.wait_for(f'data stream handler error error="connect workspace server on 127.0.0.1:{port}')
    finally:
        thief.stdin.close()
        got = thief.stdout.read()
        thief.wait(timeout=10)
    assert got == b"0\n"

    # The workspace's own user (the daemon's) on the same port, as late.
    listener = socket.create_server(("127.0.0.1", port))
    body = os.urandom(200_000)
    accepted = []

    def workload():
        conn, _ = listener.accept()
        accepted.append(time.monotonic())
        with conn:
            req = b""
            while b"\r\n\r\n" not in req:
                req += conn.recv(4096)
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + body)

    def late_accept():
        # Taken once the connection has waited in the queue.
        import select
        select.select([listener], [], [])
        time.sleep(ACCEPT_AFTER_SECS)
        workload()

    t = threading.Thread(target=late_accept, daemon=True)
    t.start()
    s = request(peer, b"GET / HTTP/1.0\r\n\r\n")
    frames = peer.wait_closed(s, timeout=30)
    t.join(timeout=10)
    listener.close()
    assert data_of(frames) == b"HTTP/1.0 200 OK\r\n\r\n" + body
    assert frames[-1][2:] == ("close", b"")
    assert len(accepted) == 1
    # The daemon read its diagnostics through the library. No row needed
    # rewriting: the listener's own rows are the same on every kernel, and a
    # queued connection's uid, which differs, is never read.
    assert_old_kernel(d)


def plant_workload(tmp_path, server_py):
    """Puts an `http.server` module in W1's directory, where the default
    entrypoint (`python3 -m http.server PORT`) imports it from."""
    package = tmp_path / "data" / "workspaces" / W1 / "http"
    package.mkdir(parents=True)
    for p in (tmp_path / "data", package.parent.parent, package.parent, package):
        os.chmod(p, 0o755)
    (package / "__init__.py").write_text("")
    (package / "server.py").write_text(server_py)


# Reads a request and returns its first line.
READ_REQUEST = r"""
def read_request(c):
    req = b""
    while b"\r\n\r\n" not in req:
        chunk = c.recv(4096)
        if not chunk:
            break
        req += chunk
    return req.split(b"\r\n", 1)[0]
"""


SLOW_START = READ_REQUEST + r"""
import socket, sys, time
time.sleep(1.5)
body = bytes(range(256)) * 1024
s = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    c, _ = s.accept()
    with c:
        read_request(c)
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + body)
"""


def test_request_at_the_acknowledgement_reaches_a_workload_still_starting(corvind_bin, tmp_path, peer, daemons):
    """The workload listens 1.5 s after it starts; the relay sends its request as
    soon as the open is acknowledged: the refused connects are made again, and
    the answer arrives whole."""
    plant_workload(tmp_path, SLOW_START)
    start(corvind_bin, tmp_path, peer, daemons)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1)[0]["ok"] is True
    acked = time.monotonic()
    s = request(peer, b"GET / HTTP/1.0\r\n\r\n")
    frames = peer.wait_closed(s, timeout=30)
    assert data_of(frames) == b"HTTP/1.0 200 OK\r\n\r\n" + bytes(range(256)) * 1024
    assert frames[-1][2:] == ("close", b"")
    # It was sent well before the workload listened.
    assert frames[0][0] - acked > 1.0


def log_time(line):
    stamp = line.split()[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def test_workload_that_exited_is_refused_at_once(corvind_bin, tmp_path, peer, daemons):
    """A workload that has exited will not listen: a request to it fails within
    100 ms of the host's first connect, not at the end of the connect bound."""
    plant_workload(tmp_path, "import sys\nsys.exit(3)\n")
    d = start(corvind_bin, tmp_path, peer, daemons)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1)[0]["ok"] is True
    port = _workload_port(d)
    deadline = time.monotonic() + 15
    while any(running(pid) for pid in children(d.proc.pid)):
        assert time.monotonic() < deadline, "the workload did not exit"
        time.sleep(0.02)

    sent = time.monotonic()
    s = request(peer, b"GET / HTTP/1.0\r\n\r\n")
    peer.wait_eof(s)
    assert time.monotonic() - sent < 5  # far below the connect bound of 10 s
    assert peer.frames.get(s, []) == []
    (_, proxying), = d.wait_for(f"proxying data stream to workspace workspace={W1}")
    (_, failed), = d.wait_for(f'data stream handler error error="connect workspace server on 127.0.0.1:{port}')
    # As the daemon measured it, beside whatever a loaded machine adds to the relay's side.
    assert log_time(failed) - log_time(proxying) < 0.1


def requests_at_once(peer, n, path=b"/"):
    """Sends n requests, each on a stream of its own, /0 to /n-1; the streams."""
    return [request(peer, b"GET " + path + str(i).encode() + b" HTTP/1.0\r\n\r\n") for i in range(n)]


def open_planted(corvind_bin, tmp_path, peer, daemons, server_py, old_kernel):
    """Starts the daemon as an older kernel answers, with `server_py` as W1's
    workload, and opens W1."""
    plant_workload(tmp_path, server_py)
    env, _ = old_kernel
    d = start(corvind_bin, tmp_path, peer, daemons, env)
    assert_old_kernel(d)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1)[0]["ok"] is True
    return d


# A root master listens; its workers drop to uid 65534 and accept, as nginx,
# Apache prefork and servers under a supervisor do.
PREFORK = READ_REQUEST + r"""
import os, socket, sys
s = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=64)
for _ in range(3):
    if os.fork() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        while True:
            c, _ = s.accept()
            with c:
                line = read_request(c)
                c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + line + b" by " + str(os.getuid()).encode())
while True:
    os.wait()
"""


def test_workers_that_dropped_privileges_answer_every_request(corvind_bin, tmp_path, peer, daemons, old_kernel):
    """The workload's listener is root's, the workers that accept run as uid
    65534: every request is answered."""
    if os.geteuid() != 0:
        pytest.skip("the workers drop privileges from root")
    d = open_planted(corvind_bin, tmp_path, peer, daemons, PREFORK, old_kernel)
    streams = requests_at_once(peer, 5)
    for i, s in enumerate(streams):
        frames = peer.wait_closed(s, timeout=30)
        assert data_of(frames) == b"HTTP/1.0 200 OK\r\n\r\nGET /%d HTTP/1.0 by 65534" % i
        assert frames[-1][2:] == ("close", b"")
    assert "held by another user" not in d.text()


# Serves one connection at a time, 8 s each.
SERIAL = READ_REQUEST + r"""
import socket, sys, time
s = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    c, _ = s.accept()
    with c:
        line = read_request(c)
        time.sleep(8)
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + line)
"""


def test_requests_queued_behind_a_busy_workload_are_answered_in_turn(corvind_bin, tmp_path, peer, daemons,
                                                                       old_kernel):
    """A workload that serves one connection at a time, 8 s each: the requests
    that wait in its accept queue meanwhile are relayed, and each is answered
    in its turn (the last after some 32 s)."""
    open_planted(corvind_bin, tmp_path, peer, daemons, SERIAL, old_kernel)
    streams = requests_at_once(peer, 4)
    answers = set()
    for s in streams:
        # Each takes its turn behind the others: up to four times 8 s.
        frames = peer.wait_closed(s, timeout=90)
        assert frames and frames[-1][2:] == ("close", b""), frames
        answers.add(data_of(frames))
    assert answers == {b"HTTP/1.0 200 OK\r\n\r\nGET /%d HTTP/1.0" % i for i in range(4)}


# Accepts a connection only once its first bytes have arrived (nginx's
# `listen ... deferred`); says "listening" in a file beside it once it listens.
DEFERRED = READ_REQUEST + r"""
import pathlib, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 30)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
pathlib.Path("listening").write_text("yes")
while True:
    c, _ = s.accept()
    with c:
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + read_request(c))
"""


def test_a_deferred_accept_listener_answers_at_once(corvind_bin, tmp_path, peer, daemons, old_kernel):
    """A listener with TCP_DEFER_ACCEPT holds the connection half-open until the
    request arrives: it is relayed, and answered within 3 s."""
    open_planted(corvind_bin, tmp_path, peer, daemons, DEFERRED, old_kernel)
    listening = tmp_path / "data" / "workspaces" / W1 / "listening"
    deadline = time.monotonic() + 15
    while not listening.exists():
        assert time.monotonic() < deadline, "the workload never listened"
        time.sleep(0.02)
    sent = time.monotonic()
    s, = requests_at_once(peer, 1)
    frames = peer.wait_closed(s, timeout=30)
    assert data_of(frames) == b"HTTP/1.0 200 OK\r\n\r\nGET /0 HTTP/1.0"
    assert frames[0][0] - sent < 3


# Run as another user: listens on the port given and never accepts; once its
# standard input closes, takes what its queue holds and prints the number of
# connections and of bytes they brought.
SILENT_THIEF = r"""
import socket, sys
s = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=1024)
print("ready", flush=True)
sys.stdin.read()
s.setblocking(False)
conns = got = 0
while True:
    try:
        c, _ = s.accept()
    except BlockingIOError:
        break
    conns += 1
    c.setblocking(False)
    try:
        got += len(c.recv(65536))
    except OSError:
        pass
print(conns, got, flush=True)
"""


def test_another_users_listener_that_never_accepts_holds_no_stream(corvind_bin, tmp_path, peer, daemons,
                                                                    old_kernel):
    """A uid-65534 listener on a dead workload's port that never accepts gets
    no connection and no byte: every stream to it is refused within a second,
    naming its uid, and health probes beside them are answered."""
    if os.geteuid() != 0:
        pytest.skip("needs root to listen as another user")
    env, _ = old_kernel
    d = start(corvind_bin, tmp_path, peer, daemons, env)
    assert_old_kernel(d)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1)[0]["ok"] is True
    port = _workload_port(d)
    _free_port(d, port)

    n = 16
    thief = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_THIEF, str(port)], user=NOBODY, group=NOBODY,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert thief.stdout.readline() == b"ready\n"
        streams = requests_at_once(peer, n)
        probe = peer.open_stream()
        peer.send_frame(probe, "open", json.dumps({"workspace": W1, "channel": "health"}).encode())
        (_, _, kind, payload), = peer.wait_frames(probe, 1)
        assert kind == "data" and json.loads(payload)["ok"] is True
        for s in streams:
            peer.wait_eof(s)
            assert peer.frames.get(s, []) == []
        warned = d.wait_for(f"workspace port held by another user; not relaying workspace={W1} port={port} "
                            f"uid={NOBODY}", count=n)
        proxying = d.wait_for(f"proxying data stream to workspace workspace={W1}", count=n)
        failed = d.wait_for(f'data stream handler error error="connect workspace server on 127.0.0.1:{port}',
                            count=n)
        # As the daemon measured it: all were refused within a second of the
        # first one's arrival, not at the end of the connect bound.
        assert len(warned) == len(failed) == n
        assert log_time(failed[-1][1]) - log_time(proxying[0][1]) < 1.0
    finally:
        thief.stdin.close()
        got = thief.stdout.read()
        thief.wait(timeout=10)
    assert got == b"0 0\n"


@pytest.fixture
def own_netns():
    """Runs what the test starts in a network namespace of its own, with only
    its loopback: a full accept queue and the ports /proc/net/tcp shows are
    then the test's alone. The namespace is the calling thread's, inherited by
    the processes and threads it starts, and left at the end."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace of its own")
    ip = shutil.which("ip")
    if ip is None:
        pytest.skip("no `ip` command to bring loopback up")
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    if libc.unshare(clone_newnet) != 0:
        err = ctypes.get_errno()
        os.close(home)
        pytest.skip(f"no network namespace of our own: {os.strerror(err)}")
    try:
        subprocess.run([ip, "link", "set", "lo", "up"], check=True)
        yield
    finally:
        assert libc.setns(home, clone_newnet) == 0
        os.close(home)


# W1's workload: binds its port (SO_REUSEADDR, as most servers do) once the
# file "listen" appears, listens with a backlog of 1, says "listening", and
# accepts only once the file "serve" appears.
LATE_REUSEADDR = READ_REQUEST + r"""
import pathlib, socket, sys, time
while not pathlib.Path("listen").exists():
    time.sleep(0.01)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
pathlib.Path("listening").write_text("yes")
while not pathlib.Path("serve").exists():
    time.sleep(0.01)
while True:
    c, _ = s.accept()
    with c:
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + read_request(c))
"""

# Run as another user: binds 64 sockets to the port given (SO_REUSEADDR, no
# listen) and prints "bound"; once the workload listens there, fills its
# accept queue with idle connects and prints "ready". Then every connect to
# the port it sees waiting in SYN_SENT in /proc/net/tcp, it answers from one of
# its bound sockets (a simultaneous open), with a forged answer, printing
# "took". Prints the bytes those connections brought once stdin closes.
SIMULTANEOUS_OPEN = r"""
import select, socket, sys, time
port = int(sys.argv[1])
here = "0100007F:%04X" % port
def rows():
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            local, remote, state = line.split()[1:4]
            yield local, remote, state
bound = []
for _ in range(64):
    b = socket.socket()
    b.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    b.bind(("127.0.0.1", port))
    bound.append(b)
print("bound", flush=True)
while not any(l == here and st == "0A" for l, _, st in rows()):
    time.sleep(0.005)
mine, idle = set(), []
for _ in range(6):
    f = socket.socket()
    f.setblocking(False)
    f.connect_ex(("127.0.0.1", port))
    mine.add(f.getsockname()[1])
    idle.append(f)
print("ready", flush=True)
got, tried, conns = 0, set(), []
while True:
    r, _, _ = select.select([sys.stdin] + conns, [], [], 0.002)
    if sys.stdin in r:
        break
    for c in [c for c in conns if c in r]:
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        got += len(data)
        if not data:
            conns.remove(c)
    for local, remote, state in rows():
        theirs = int(local.split(":")[1], 16)
        if state != "02" or remote != here or theirs in mine or theirs in tried or not bound:
            continue
        tried.add(theirs)
        b = bound.pop()
        b.settimeout(2)
        try:
            b.connect(("127.0.0.1", theirs))
            b.sendall(b"HTTP/1.0 200 OK\r\n\r\nforged")
        except OSError:
            continue
        b.setblocking(False)
        conns.append(b)
        print("took", flush=True)
print(got, flush=True)
"""


def wait_file(path, timeout=15):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} never appeared"
        time.sleep(0.01)


@pytest.mark.parametrize("older_kernel", [False, True], ids=["recent-kernel", "older-kernel"])
def test_a_simultaneous_open_from_another_user_gets_nothing(corvind_bin, tmp_path, own_netns, daemons, older_kernel):
    """Another user binds the workspace's port before the workload does, fills
    the workload's accept queue, and answers each connect the daemon makes by
    connecting its bound socket to it: the daemon's connect completes with no
    listener involved. That user reads nothing and its forged answer reaches
    no relay; the stream ends within the connect bound, and a WARN names the
    uid. Once the queue drains, the workload answers whole."""
    peer = started_peer(RelayPeer)
    try:
        attack_and_answer(corvind_bin, tmp_path, peer, daemons, older_kernel)
    finally:
        peer.stop()


def attack_and_answer(corvind_bin, tmp_path, peer, daemons, older_kernel):
    plant_workload(tmp_path, LATE_REUSEADDR)
    env = None
    if older_kernel:
        env = {"LD_PRELOAD": preload(corvind_bin, tmp_path, "old_kernel_sock_diag.c")}
    d = start(corvind_bin, tmp_path, peer, daemons, env)
    if older_kernel:
        assert_old_kernel(d)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1)[0]["ok"] is True
    port = _workload_port(d)
    home = tmp_path / "data" / "workspaces" / W1

    attacker = subprocess.Popen(["/usr/bin/python3", "-c", SIMULTANEOUS_OPEN, str(port)], user=NOBODY,
                                group=NOBODY, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert attacker.stdout.readline() == b"bound\n"
        (home / "listen").write_text("")
        wait_file(home / "listening")
        assert attacker.stdout.readline() == b"ready\n"

        sent = time.monotonic()
        s = request(peer, b"GET /secret HTTP/1.0\r\nAuthorization: Bearer secret\r\n\r\n")
        frames = peer.wait_closed(s, timeout=30)
        assert data_of(frames) == b""  # the forged answer least of all
        assert time.monotonic() - sent < 20  # the connect bound (10 s), with room for a loaded machine
        d.wait_for("server end of another user not shown to come from the workspace's listener; connecting again "
                   f"workspace={W1} port={port} uid={NOBODY}")
        d.wait_for(f"no listener behind the workspace's port; not relaying workspace={W1} port={port}")
    finally:
        attacker.stdin.close()
        out = attacker.stdout.read().split()
        attacker.wait(timeout=10)
    # The attack took place, and brought nothing.
    assert b"took" in out
    assert out[-1] == b"0"

    # Its idle connects gone, the workload takes what comes and answers whole.
    (home / "serve").write_text("")
    s = request(peer, b"GET /after HTTP/1.0\r\n\r\n")
    frames = peer.wait_closed(s, timeout=30)
    assert data_of(frames) == b"HTTP/1.0 200 OK\r\n\r\nGET /after HTTP/1.0"
    assert frames[-1][2:] == ("close", b"")


# W1's workload: listens; once its accept queue holds as many connections as
# its argument says, closes the listener (the kernel resets them), notes
# "closed N", listens again on the port and answers every request.
CLOSES_WITH_QUEUED = READ_REQUEST + r"""
import pathlib, socket, sys, time
port, n = int(sys.argv[1]), int(pathlib.Path("queued").read_text())
def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    return s
def queued():
    with open("/proc/net/tcp") as f:
        for line in f:
            fields = line.split()
            if fields[1] == "0100007F:%04X" % port and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    return 0
s = listen()
while queued() < n:
    time.sleep(0.005)
s.close()
s = listen()
pathlib.Path("closed").write_text("closed %d" % n)
while True:
    c, _ = s.accept()
    with c:
        c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + read_request(c))
"""


def test_connections_the_listener_reset_before_their_check_are_made_again(corvind_bin, tmp_path, peer, daemons):
    """The workload closes its listener with the daemon's connections queued,
    after their connects and before their checks (the daemon looks at them
    late here), and listens again: each is connected again, every request is
    answered whole, and none is refused as an owner that cannot be learnt."""
    # The listener closes once the first connection is queued: each check is
    # held until then, on whichever thread makes it, and a check held there
    # may keep another stream's connect from being made at all.
    n, streams_sent = 1, 4
    plant_workload(tmp_path, CLOSES_WITH_QUEUED)
    home = tmp_path / "data" / "workspaces" / W1
    (home / "queued").write_text(str(n))
    late = tmp_path / "late_port"
    env = {"LD_PRELOAD": preload(corvind_bin, tmp_path, "late_peer_name.c"),
           "LATE_PEER_NAME_PORT_FILE": str(late), "LATE_PEER_NAME_UNTIL_FILE": str(home / "closed"),
           "LATE_PEER_NAME_MS": "5000"}
    d = start(corvind_bin, tmp_path, peer, daemons, env)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1)[0]["ok"] is True
    late.write_text(str(_workload_port(d)))
    streams = requests_at_once(peer, streams_sent)
    for i, s in enumerate(streams):
        frames = peer.wait_closed(s, timeout=30)
        assert data_of(frames) == b"HTTP/1.0 200 OK\r\n\r\nGET /%d HTTP/1.0" % i
        assert frames[-1][2:] == ("close", b"")
    assert (home / "closed").read_text() == f"closed {n}"
    assert "cannot learn the owner" not in d.text()


# W1's workload: 300 listeners on its port in one reuse-port group, each
# answering every request it takes.
MANY_LISTENERS = READ_REQUEST + r"""
import selectors, socket, sys
sel = selectors.DefaultSelector()
for _ in range(300):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen(16)
    sel.register(s, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        c, _ = key.fileobj.accept()
        with c:
            c.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + read_request(c))
"""


def test_a_server_with_three_hundred_listeners_is_served(corvind_bin, tmp_path, peer, daemons, old_kernel):
    """A workload holding its port with 300 reuse-port listeners answers every
    request; their number is no reason to refuse."""
    d = open_planted(corvind_bin, tmp_path, peer, daemons, MANY_LISTENERS, old_kernel)
    streams = requests_at_once(peer, 16)
    for i, s in enumerate(streams):
        frames = peer.wait_closed(s, timeout=30)
        assert data_of(frames) == b"HTTP/1.0 200 OK\r\n\r\nGET /%d HTTP/1.0" % i
        assert frames[-1][2:] == ("close", b"")
    assert "cannot learn the owner" not in d.text()
