import os
import pathlib
import subprocess

import pytest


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
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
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
