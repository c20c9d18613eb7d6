"""`corvind run` against a local user who tries to steer it: a workspace
directory another user controls, the pid file's lock taken by another user,
and relay text that would flood or disguise the log and the audit log."""

import fcntl
import json
import os
import pathlib
import shlex
import subprocess
import time

import pytest

from relay_peer import RelayPeer, started_peer
from test_run import Daemon, base_env, write_config, write_key
from test_run_relay import DAEMON, W1, W2, audit_lines, children, control, http_get, wait_acks

NOBODY = 65534


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")


@pytest.fixture
def peer():
    p = started_peer(RelayPeer)
    yield p
    p.stop()


def start(corvind_bin, tmp_path, peer, daemons, data_dir=None):
    key = tmp_path / "identity.pem"
    write_key(key)
    config = write_config(tmp_path, relay_url=f"ws://127.0.0.1:{peer.port}",
                          extra=f'daemon_id = "{DAEMON}"\n')
    if data_dir is not None:
        config.write_text(config.read_text().replace(f'data_dir = "{tmp_path}/data"', f'data_dir = "{data_dir}"'))
    d = Daemon(corvind_bin, config, env={"DAEMON_FORCE_PROCESS_BACKEND": "1"})
    daemons.append(d)
    peer.expect("session")
    assert peer.expect("stream")["stream"] == 1
    d.wait_for("tunnel up (M1 session handshake)")
    return d


def test_workspace_directory_of_another_user_is_refused(corvind_bin, tmp_path, peer, daemons):
    """Another user made the workspace's directory and put a package in it that
    the default entrypoint (`python3 -m http.server`, run as root) would import:
    the open fails naming the owner, and nothing of theirs runs."""
    needs_root()
    planted = tmp_path / "data" / "workspaces" / W1
    (planted / "http").mkdir(parents=True)
    proof = tmp_path / "proof"
    (planted / "http" / "__init__.py").write_text(f"open({str(proof)!r}, 'w').write('ran')\n")
    (planted / "http" / "server.py").write_text("")
    for p in (planted, planted / "http", planted / "http" / "__init__.py", planted / "http" / "server.py"):
        os.chown(p, NOBODY, NOBODY)

    d = start(corvind_bin, tmp_path, peer, daemons)
    control(peer, {"op": "open_workspace", "workspace": W1})
    control(peer, {"op": "open_workspace", "workspace": W2})
    refused, opened = wait_acks(peer, 2)
    assert refused["ok"] is False
    assert f"{planted}: owned by uid {NOBODY}, not by root; refused" in refused["reason"]
    assert opened == {"op": "workspace_opened", "workspace": W2, "ok": True}
    d.wait_for("failed to bring up workspace")
    opens = [r for r in audit_lines(tmp_path) if r["action"] == "workspace.open"]
    assert [(r["workspace"], r["ok"]) for r in opens] == [(W1, False), (W2, True)]
    time.sleep(0.5)
    assert not proof.exists()


def test_another_user_cannot_hold_the_pid_file_lock(corvind_bin, tmp_path):
    """A pid file left readable (0644) by an older version, which another user
    opened and locked while no service ran: the service starts all the same,
    on a new pid file that user cannot open, and so does the next start."""
    needs_root()
    data = tmp_path / "data"
    data.mkdir()
    pid_file = data / "corvind.pid"
    pid_file.write_text("1\n")
    os.chmod(pid_file, 0o644)
    config = write_config(tmp_path)
    write_key(tmp_path / "identity.pem")

    # The other user's descriptor was opened while the file was readable; here
    # it is handed over rather than opened by path, as the test's directories
    # are not searchable by that user.
    fd = os.open(pid_file, os.O_RDONLY)
    holder = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         f"import fcntl, sys; fcntl.flock({fd}, fcntl.LOCK_EX); print('locked', flush=True); sys.stdin.read()"],
        pass_fds=(fd,), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        preexec_fn=lambda: (os.setgroups([]), os.setgid(NOBODY), os.setuid(NOBODY)))
    os.close(fd)
    try:
        assert holder.stdout.readline() == b"locked\n"
        for _ in range(2):
            d = Daemon(corvind_bin, config)
            try:
                d.wait_for("tunnel up (in-process dev relay)", timeout=30)
                st = pid_file.stat()
                assert (st.st_mode & 0o777, st.st_uid) == (0o600, 0)
                assert pid_file.read_text() == f"{d.proc.pid}\n"
            finally:
                d.stop()
            assert d.proc.returncode == 0, d.text()
    finally:
        holder.kill()
        holder.wait()


def test_relay_text_is_bounded_and_escaped_in_the_log_and_audit_log(corvind_bin, tmp_path, peer, daemons):
    """A megabyte image reference with a right-to-left override: the relay's
    answer keeps the whole text, while the log line and the synced audit record
    keep a few hundred bytes and the length, and the override shows escaped."""
    d = start(corvind_bin, tmp_path, peer, daemons)
    image = "\u202e" + "a" * (1 << 20) + "A:1"
    control(peer, {"op": "open_workspace", "workspace": W1, "image": image})
    ack, = wait_acks(peer, 1)
    assert ack["ok"] is False and ack["reason"].endswith(image[:-2])
    full = len(ack["reason"].encode())
    d.wait_for("could not assemble workspace spec")
    line, = [l for l in d.text().splitlines() if "could not assemble workspace spec" in l]
    assert len(line) < 2048
    assert "\u202e" not in line and "\\u{202e}" in line
    assert line.endswith(f'\u2026({full} bytes)"')

    raw = (tmp_path / "audit.jsonl").read_bytes().splitlines()
    assert all(len(r) < 2048 for r in raw)
    record = audit_lines(tmp_path)[-1]
    assert (record["action"], record["workspace"], record["ok"]) == ("workspace.open", W1, False)
    reason = record["detail"]["reason"]
    assert reason.endswith(f"\u2026({full} bytes)")
    assert ack["reason"].startswith(reason[:reason.rindex("\u2026")])


def test_audit_log_another_user_owns_is_refused(corvind_bin, tmp_path):
    """In a directory anyone may write, another user planted the audit log to
    rewrite what the daemon syncs into it: `run` stops naming the file and
    writes nothing. The log the daemon makes itself under a umask of 002 is
    writable by it alone and is reopened and appended to on the next start."""
    needs_root()
    os.chmod(tmp_path, 0o1777)
    audit = tmp_path / "audit.jsonl"
    audit.write_text("planted\n")
    os.chown(audit, NOBODY, NOBODY)
    config = write_config(tmp_path)
    write_key(tmp_path / "identity.pem")
    refused = subprocess.run([str(corvind_bin), "--config", str(config), "run"], env=base_env(),
                             capture_output=True, timeout=60)
    assert refused.returncode == 1, refused
    assert refused.stderr.decode() == f"corvind: open audit log: io error: {audit}: is owned by another user\n"
    assert audit.read_text() == "planted\n"

    audit.unlink()
    old_mask = os.umask(0o002)
    try:
        for start in (1, 2):
            d = Daemon(corvind_bin, config)
            try:
                # The session's record is synced before it says it is up.
                d.wait_for("tunnel up (in-process dev relay)", timeout=30)
                assert sum(r["action"] == "tunnel.auth" for r in audit_lines(tmp_path)) == start
            finally:
                d.stop()
            assert d.proc.returncode == 0, d.text()
            st = audit.stat()
            assert (st.st_mode & 0o777, st.st_uid) == (0o644, 0)
    finally:
        os.umask(old_mask)


def test_relay_text_cannot_add_log_fields_or_split_audit_records(corvind_bin, tmp_path, peer, daemons):
    """A channel name that carries ` workspace=... error=...` stays one quoted
    field of the warning, and an image reference holding line separators
    (U+2028, U+2029, U+0085) stays inside one audit record for a reader that
    splits lines on them, and reads back as the text the relay sent."""
    d = start(corvind_bin, tmp_path, peer, daemons)
    for channel in ('x workspace=forged error="forged"', "gopher"):
        s = peer.open_stream()
        peer.send_frame(s, "open", json.dumps({"workspace": W1, "channel": channel}).encode())
        peer.wait_eof(s)
    d.wait_for(f"unknown data channel; closing channel=gopher workspace={W1}")
    line = d.wait_for('unknown data channel; closing channel="x')[0][1]
    fields = shlex.split(line[line.index("channel="):])
    assert fields == [f'channel={"x workspace=forged error=" + chr(34) + "forged" + chr(34)}', f"workspace={W1}"]

    image = "a\u2028b\u2029c\u0085d\x7f:1"
    control(peer, {"op": "open_workspace", "workspace": W2, "image": image})
    ack, = wait_acks(peer, 1)
    assert ack["ok"] is False and "a\u2028b\u2029c\u0085d\x7f" in ack["reason"]
    d.wait_for("could not assemble workspace spec")
    log_line, = [l for l in d.text().splitlines() if "could not assemble workspace spec" in l]
    assert f'workspace={W2} error="' in log_line and "a\\u{2028}b\\u{2029}c\\u{85}d\\u{7f}" in log_line

    text = (tmp_path / "audit.jsonl").read_bytes().decode()
    assert text.count("\n") == len(text.splitlines()) == 2
    assert "\\u2028" in text and "\u2028" not in text
    records = [json.loads(l) for l in text.splitlines()]
    assert [r["action"] for r in records] == ["tunnel.auth", "workspace.open"]
    assert records[1]["detail"] == {"reason": ack["reason"]}


def running(pid):
    """Whether `pid` runs (a zombie has ended)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def wait_until(pred, timeout=15):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_data_dir_made_under_umask_002_serves_workspaces(corvind_bin, tmp_path, peer, daemons):
    """A service started under a umask that leaves group write: the data
    directory it makes (and the parent it makes for it) are its own to use, and
    the workspace's workload answers."""
    data = tmp_path / "new" / "data"
    old = os.umask(0o002)
    try:
        start(corvind_bin, tmp_path, peer, daemons, data_dir=data)
    finally:
        os.umask(old)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1) == [{"op": "workspace_opened", "workspace": W1, "ok": True}]
    assert [oct(p.stat().st_mode & 0o777) for p in (data.parent, data, data / "workspaces")] == [oct(0o755)] * 3
    frames = http_get(peer, W1)
    assert b"".join(p for _, _, kind, p in frames if kind == "data").startswith(b"HTTP/1.0 200")
    assert UNSAFE_DATA_DIR not in daemons[-1].text()


UNSAFE_DATA_DIR = "data_dir is not safe for workspaces; every workspace open will be refused"


def test_directory_above_data_dir_of_another_user_is_refused(corvind_bin, tmp_path, peer, daemons):
    """Another user owns a directory above `data_dir`: they could swap the tree
    below it under a starting root workload (Python imports from its working
    directory), so no workspace opens, and the error names the directory, its
    owner and what to change; the daemon says so once when it starts, and
    serves; a data directory whose parents are root's opens (above)."""
    needs_root()
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    os.chown(theirs, NOBODY, NOBODY)
    d = start(corvind_bin, tmp_path, peer, daemons, data_dir=theirs / "data")
    warned = [l for _, l in d.lines if UNSAFE_DATA_DIR in l]
    assert len(warned) == 1 and " WARN " in warned[0], warned
    assert f'data_dir={theirs / "data"}' in warned[0]
    assert (f'error="{theirs}: owned by uid {NOBODY}, not by root; refused: chown it to root, or set data_dir where '
            'root owns every directory"') in warned[0]
    control(peer, {"op": "open_workspace", "workspace": W1})
    refused, = wait_acks(peer, 1)
    assert refused["ok"] is False
    assert (f"{theirs}: owned by uid {NOBODY}, not by root; refused: chown it to root, or set data_dir where "
            "root owns every directory") in refused["reason"]
    d.wait_for("failed to bring up workspace")
    assert children(d.proc.pid) == []


def test_workload_ends_when_the_daemon_is_killed(corvind_bin, tmp_path, peer, daemons):
    """`kill -9` of the daemon (or the out-of-memory killer): the kernel ends
    its workload, which nothing would adopt or end later."""
    d = start(corvind_bin, tmp_path, peer, daemons)
    control(peer, {"op": "open_workspace", "workspace": W1})
    assert wait_acks(peer, 1)[0]["ok"] is True
    workload, = children(d.proc.pid)
    assert os.getpgid(workload) == workload
    d.proc.kill()
    d.proc.wait()
    assert wait_until(lambda: not running(workload)), "the workload outlived the daemon"
