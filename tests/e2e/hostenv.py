"""Shared pieces of the host-command tests: a fixture host tree for the pre-flight
probes, local relay listeners, configuration text, runs on a pseudo-terminal and
in a private mount namespace."""

import os
import pty
import shutil
import socket
import subprocess
import termios

import pytest

SECURE_BOOT = "sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c"
RELEASE = os.uname().release
CGROUP_FIX = ("boot with `systemd.unified_cgroup_hierarchy=1` (cgroup v2 is required for "
              "resource limits and the freezer)")


def host_tree(root, cgroup=True, kvm=True, userns_clone="1\n", max_userns=None, comm="systemd\n",
              secure_boot=None):
    """Files the probes read, under `root` (test builds read CORVIND_TEST_HOST_ROOT)."""
    files = {
        "sys/fs/cgroup/cgroup.controllers": "cpu memory\n" if cgroup else None,
        "dev/kvm": "" if kvm else None,
        "proc/sys/kernel/unprivileged_userns_clone": userns_clone,
        "proc/sys/user/max_user_namespaces": max_userns,
        "proc/1/comm": comm,
        SECURE_BOOT: secure_boot,
    }
    for rel, content in files.items():
        if content is None:
            continue
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content if isinstance(content, bytes) else content.encode())
    return root


def probe_env(root, relay_port=None, skip_relay=False):
    env = {"CORVIND_TEST_HOST_ROOT": str(root)}
    if relay_port is not None:
        env["CORVIND_TEST_RELAY_PROBE"] = f"127.0.0.1:{relay_port}"
    if skip_relay:
        env["DAEMON_SKIP_RELAY_CHECK"] = ""
    return env


class Listener:
    """A TCP listener on 127.0.0.1 that never accepts (the probe only connects)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def refused_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def config_text(tmp_path, org=None, mode="userspace", relay="wss://relay.example.test", dev=False,
                data_dir=None, cp_url="https://api.example.test"):
    lines = []
    if org is not None:
        lines.append(f'org = "{org}"')
    lines += [
        f'mode = "{mode}"',
        f'relay_url = "{relay}"',
        f'control_plane_url = "{cp_url}"',
    ]
    if dev:
        lines.append("dev = true")
    lines += [
        f'data_dir = "{data_dir or tmp_path / "data"}"',
        f'identity_path = "{tmp_path / "identity.pem"}"',
        f'audit_log_path = "{tmp_path / "audit.jsonl"}"',
        "max_workspaces = 4",
        "per_ws_cpus = 2",
        "per_ws_mem_bytes = 4294967296",
    ]
    return "\n".join(lines) + "\n"


def end_process(proc, bound=10):
    """Stops a process started by a test: SIGTERM, so that a daemon ends its
    workloads itself, and SIGKILL only when it has not ended within `bound`."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def base_env(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_on_terminal(corvind_bin, args, typed=b"", env=None, stdout_tty=False, timeout=30):
    """Runs corvind with standard input on a pseudo-terminal, where `typed` has been
    typed (echo off). Standard output is a pipe, or the terminal with `stdout_tty`.
    Returns (exit status, output bytes)."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    os.write(master, typed)
    argv = [str(corvind_bin)] + [str(a) for a in args]
    out_target = slave if stdout_tty else subprocess.PIPE
    p = subprocess.Popen(argv, stdin=slave, stdout=out_target, stderr=subprocess.PIPE,
                         env=base_env(env))
    os.close(slave)
    if stdout_tty:
        chunks = []
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO once the child has closed the terminal
                break
            if not data:
                break
            chunks.append(data)
        p.wait(timeout=timeout)
        out = b"".join(chunks).replace(b"\r\n", b"\n")
    else:
        out, _ = p.communicate(timeout=timeout)
    os.close(master)
    return p.returncode, out


def namespace_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "needs root and unshare for a private mount namespace"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return "cannot create a mount namespace here"
    return None


def run_in_namespace(corvind_bin, script, args, env=None, timeout=60):
    """Runs `script` (sh; "$@" is corvind with `args`) in a private mount namespace."""
    reason = namespace_available()
    if reason:
        pytest.skip(reason)
    argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
            str(corvind_bin)] + [str(a) for a in args]
    return subprocess.run(argv, env=base_env(env), capture_output=True, timeout=timeout)
