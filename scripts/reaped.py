#!/usr/bin/python3
"""Runs a command so that nothing it starts outlives it, and says so when
something would have.

    scripts/reaped.py COMMAND [ARG...]

Everything below this process that loses its parent (a daemon's workload
after the daemon was killed, a test's child after its test binary timed out)
is reparented here rather than to pid 1, and everything started carries
CORVIND_TEST_RUN=<id> unless it was given an environment of its own. When the
command has ended, or this script is interrupted, whatever is still running of
either kind is listed, sent SIGTERM, killed after a bound, and the exit status
is 1 if there was any (else the command's own).
"""

import ctypes
import os
import signal
import subprocess
import sys
import time
import uuid

PR_SET_CHILD_SUBREAPER = 36
TERM_BOUND_SECS = 5.0


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def state_and_ppid(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            # The command name may hold spaces and parentheses: the fields
            # after it start past its last ')'.
            fields = f.read().rsplit(b")", 1)[1].split()
            return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None, None


def marked(pid, marker):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return marker in f.read().split(b"\0")
    except OSError:
        return False


def leftovers(marker):
    me = os.getpid()
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        pid = int(name)
        state, parent = state_and_ppid(pid)
        # A zombie has ended; it only waits to be collected (by reap()).
        if state not in (None, b"Z") and (parent == me or marked(pid, marker)):
            out.append(pid)
    return out


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_all(pids, marker):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + TERM_BOUND_SECS
    while time.monotonic() < deadline:
        reap()
        if not leftovers(marker):
            return
        time.sleep(0.1)
    # Killing a process may orphan its own children onto us: a few rounds.
    for _ in range(5):
        rest = leftovers(marker)
        if not rest:
            return
        for pid in rest:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.2)
        reap()


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"reaped: cannot become a subreaper: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 2
    run_id = os.environ.get("CORVIND_TEST_RUN") or uuid.uuid4().hex
    os.environ["CORVIND_TEST_RUN"] = run_id
    marker = f"CORVIND_TEST_RUN={run_id}".encode()

    child = subprocess.Popen(sys.argv[1:], start_new_session=True)
    status = None

    def forward(signum, _frame):
        try:
            os.killpg(child.pid, signum)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGINT, forward)
    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGHUP, forward)
    # A subreaper collects what is reparented to it as it ends: a process that
    # waits for an orphan to go (crun for a container's init) would otherwise
    # wait for a zombie.
    try:
        while status is None:
            try:
                pid, raw = os.waitpid(-1, 0)
            except ChildProcessError:
                break
            if pid == child.pid:
                child.returncode = os.waitstatus_to_exitcode(raw)
                status = child.returncode
        if status is None:
            status = child.wait()
    except KeyboardInterrupt:
        status = 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        reap()
        left = leftovers(marker)
        if left:
            print(f"reaped: {len(left)} process(es) outlived the run:", file=sys.stderr)
            for pid in left:
                print(f"reaped:   {pid}: {cmdline(pid)}", file=sys.stderr)
            end_all(left, marker)
            status = 1
    if status < 0:
        return 128 - status
    return status


if __name__ == "__main__":
    sys.exit(main())
