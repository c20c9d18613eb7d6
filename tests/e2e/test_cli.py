"""The command line as a user meets it: streams, exit statuses and texts."""
import pytest


def test_version_and_help_go_to_stdout(run):
    r = run("-V")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"corvind 0.1.0\n", b"")
    r = run("--help")
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.startswith(b"Velmora customer-hosted compute daemon\n")
    for name in (b"setup", b"enroll", b"status", b"doctor", b"run", b"uninstall", b"update"):
        assert b"\n  " + name + b" " in r.stdout


def test_no_arguments_prints_help_as_error(run):
    help_text = run("--help").stdout
    r = run()
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", help_text)


def test_help_subcommand_shows_run_and_its_options(run):
    r = run("help", "run")
    assert r.returncode == 0
    out = r.stdout.decode()
    assert out.startswith("Serve/supervise: bring up the tunnel + sandboxes + heartbeats")
    assert "--relay-url <RELAY_URL>  Override the relay URL from config." in out
    assert "Forces the dev path regardless of the configured relay url" in out
    assert run("run", "--help").stdout == r.stdout


@pytest.mark.parametrize(
    "args,env",
    [
        (["run", "-V"], {}),
        (["run", "--dev", "--dev"], {}),
        (["status", "--config", "x"], {}),
        (["--config", "x"], {}),
        (["--config", "", "status"], {}),
        (["--config=", "status"], {}),
        (["status"], {"DAEMON_CONFIG": ""}),
        (["setup", "--mode", b"\xff"], {}),
        (["setup", "--token"], {}),
        (["bogus"], {}),
        (["run", "--dev=1"], {}),
        (["--config", "a", "--config", "b", "status"], {}),
    ],
)
def test_refused_command_lines_exit_2_with_nothing_on_stdout(run, args, env):
    r = run(*args, env=env)
    assert r.returncode == 2, r.stderr
    assert r.stdout == b""
    assert r.stderr.startswith(b"error: ")


def test_bad_mode_shows_value_and_cause(run):
    r = run("setup", "--mode", "Fast")
    assert r.returncode == 2
    err = r.stderr.decode()
    assert "'Fast'" in err and "--mode <MODE>" in err
    assert "unknown mode fast (expected 'userspace' or 'kernel')" in err
    r = run("setup", "--mode", "")
    assert "unknown mode  (expected" in r.stderr.decode()


def test_missing_subcommand_lists_them(run):
    r = run("--config", "x")
    assert b"requires a subcommand" in r.stderr
    assert b"setup, enroll, status, doctor, run, uninstall, update" in r.stderr


def test_close_names_get_a_suggestion(run):
    assert b"'status'" in run("statsu").stderr
    assert b"'--dry-run'" in run("uninstall", "--dry-rn").stderr


def test_worker_thread_variable_is_checked_before_parsing(run):
    for bad in ("0", "-1", "two", ""):
        r = run("--help", env={"CORVIND_WORKER_THREADS": bad})
        assert r.returncode != 0 and r.stdout == b""
        assert b"CORVIND_WORKER_THREADS" in r.stderr and ('"%s"' % bad).encode() in r.stderr
    assert run("--help", env={"CORVIND_WORKER_THREADS": "3"}).returncode == 0


def test_unbuilt_subcommand_reports_error(run, tmp_path):
    r = run("--config", tmp_path / "c.toml", "update", "--check")
    if b"not built yet" not in r.stderr:
        pytest.skip("update is built")
    assert r.returncode == 1
    assert r.stderr == b"corvind: not built yet: update\n"


def test_closed_stdio_is_reopened(corvind_bin):
    import subprocess

    # stdin closed: the program must not mistake a later file for descriptor 0.
    r = subprocess.run(
        ["/bin/sh", "-c", 'exec "$0" -V <&-', str(corvind_bin)], capture_output=True
    )
    assert r.returncode == 0 and r.stdout == b"corvind 0.1.0\n"


def test_runtime_that_cannot_start_its_threads_says_why(corvind_bin):
    import os
    import shutil
    import signal
    import subprocess

    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"):
        pytest.skip("needs root, setpriv and prlimit to limit threads of an unused uid")

    def limited(nproc):
        # The process limit applies to a uid that owns nothing else on the machine.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVIND_WORKER_THREADS": "8"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        argv = ["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                "prlimit", "--nproc=%d" % nproc, str(corvind_bin), "-V"]
        return subprocess.run(argv, env=env, capture_output=True, timeout=30)

    if limited(1000).returncode != 0:
        pytest.skip("the binary cannot run as an unprivileged uid here")
    # The one worker thread the runtime starts is refused: the process ends with
    # the reason, never hangs or dies without a word.
    r = limited(1)
    assert r.returncode == -signal.SIGABRT, r.stderr
    assert r.stdout == b""
    assert r.stderr.startswith(b"Failed building the Runtime: "), r.stderr
    # The other workers and the blocking pool start only when work needs them:
    # a command that needs none runs where eight workers could not start.
    r = limited(5)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"corvind 0.1.0\n"
