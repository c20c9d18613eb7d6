import ctypes
import os
import pathlib
import signal
import subprocess
import threading
import time
import weakref

import pytest

# No process a test starts outlives it:
# - pytest is a subreaper, so what a daemon leaves behind when it dies (its
#   workloads) is reparented here, and ended when the test is over;
# - every process started from the main thread gets SIGKILL when pytest dies
#   (an interrupted or timed-out run), through setpriv's parent-death signal;
# - a process given an environment of its own still carries the run's marker
#   (CORVIND_TEST_RUN, see scripts/reaped.py) and the sanitizers' options.
PR_SET_CHILD_SUBREAPER = 36
END_BOUND_SECS = 5.0
CARRIED_ENV = ("CORVIND_TEST_RUN", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
SETPRIV = "/usr/bin/setpriv"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
_started = weakref.WeakSet()
_popen_init = subprocess.Popen.__init__


def _popen_init_bounded(self, args, *rest, **kwargs):
    env = kwargs.get("env")
    if env is not None:
        env = dict(env)
        for k in CARRIED_ENV:
            if k in os.environ and k not in env:
                env[k] = os.environ[k]
        kwargs["env"] = env
    # The parent-death signal follows the thread that started the child: only
    # the main thread lives as long as pytest.
    if (threading.current_thread() is threading.main_thread() and os.path.exists(SETPRIV)
            and not kwargs.get("executable")):
        if kwargs.get("shell"):
            if isinstance(args, (str, bytes)):
                args = ["/bin/sh", "-c", args]
                kwargs["shell"] = False
        if isinstance(args, (list, tuple)) and not kwargs.get("shell"):
            args = [SETPRIV, "--pdeathsig", "KILL", "--"] + [os.fspath(a) for a in args]
    _popen_init(self, args, *rest, **kwargs)
    _started.add(self)


subprocess.Popen.__init__ = _popen_init_bounded


def _children():
    me = os.getpid()
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{name}/stat").read_bytes()
            if int(stat.rsplit(b")", 1)[1].split()[1]) == me:
                out.append(int(name))
        except (OSError, IndexError, ValueError):
            pass
    return out


def _reap(pids):
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def _end_orphans(also=()):
    """Ends the children of pytest that it did not start itself (left behind by
    a process that died), and `also`: SIGTERM, then SIGKILL after a bound."""
    def targets():
        live = {p.pid for p in list(_started) if p.returncode is None}
        return [pid for pid in _children() if pid not in live or pid in also]

    pids = targets()
    _reap(pids)
    pids = targets()
    if not pids:
        return []
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + END_BOUND_SECS
    while time.monotonic() < deadline:
        _reap(pids)
        rest = targets()
        if not rest:
            return pids
        time.sleep(0.05)
    for _ in range(5):
        rest = targets()
        if not rest:
            break
        for pid in rest:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
        _reap(rest)
    return pids


@pytest.fixture(autouse=True)
def _no_orphans():
    yield
    _end_orphans()


def pytest_sessionfinish(session, exitstatus):
    _end_orphans(also=set(_children()))



@pytest.fixture(scope="session")
def corvind_bin():
    path = os.environ.get("CORVIND_BIN")
    if not path:
        pytest.skip("CORVIND_BIN is not set (run through ctest)")
    return pathlib.Path(path)


@pytest.fixture
def run(corvind_bin):
    """Runs corvind with arguments and an environment built from a clean base."""

    def _run(*args, env=None, input=None, timeout=60):
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1"}
        for k in CARRIED_ENV:
            if k in os.environ:
                base[k] = os.environ[k]
        if env:
            for k, v in env.items():
                if v is None:
                    base.pop(k, None)
                else:
                    base[k] = v
        argv = [str(corvind_bin)] + [a if isinstance(a, (bytes, str)) else str(a) for a in args]
        return subprocess.run(argv, env=base, input=input, capture_output=True, timeout=timeout)

    return _run


@pytest.fixture
def daemons():
    """Daemons a test started (anything with kill()), ended at its teardown."""
    started = []
    yield started
    for d in started:
        d.kill()
