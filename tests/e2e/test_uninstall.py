"""`corvind uninstall`: plan, dry run and removal, links planted in the data
directory, and the fixed data directory when the configuration does not load."""

import os

import pytest

from hostenv import config_text, run_in_namespace

UNIT_NOTE = "  • stop + disable systemd unit `corvind.service` (run by the packaged uninstaller)\n"
DONE = "  done. re-run `corvind setup` to reinstall.\n"


@pytest.fixture
def host(tmp_path):
    """A configuration, a key and a data directory with links planted in it that
    point outside: at a directory and at a file that must both survive."""
    cfg = tmp_path / "c.toml"
    cfg.write_text(config_text(tmp_path))
    (tmp_path / "identity.pem").write_text("k")
    data = tmp_path / "data"
    (data / "workspaces" / "w1").mkdir(parents=True)
    (data / "workspaces" / "w1" / "out.txt").write_text("x")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_text("keep")
    os.symlink(outside, data / "workspaces" / "w1" / "escape")
    os.symlink(outside / "precious", data / "link-to-file")
    return cfg, tmp_path


def test_three_modes(run, host):
    cfg, d = host
    paths = [cfg, d / "identity.pem", d / "data"]

    r = run("--config", cfg, "uninstall")
    assert r.returncode == 0
    assert r.stdout.decode() == "uninstalling daemon:\n" + UNIT_NOTE + "".join(
        f"  • skipped {p} (pass --yes to remove, or --dry-run to preview)\n" for p in paths)

    r = run("--config", cfg, "uninstall", "--dry-run", "--yes")
    assert r.returncode == 0
    assert r.stdout.decode() == "uninstall plan (dry-run — nothing will change):\n" + UNIT_NOTE + "".join(
        f"  • would remove {p}\n" for p in paths)
    assert all(p.exists() for p in paths)

    r = run("--config", cfg, "uninstall", "--yes")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "uninstalling daemon:\n" + UNIT_NOTE + "".join(
        f"  • removed {p}\n" for p in paths) + DONE
    assert not any(os.path.lexists(p) for p in paths)
    assert (d / "outside" / "precious").read_text() == "keep"


def test_data_dir_that_is_a_link_or_the_root(run, tmp_path):
    real = tmp_path / "real"
    (real / "sub").mkdir(parents=True)
    os.symlink(real, tmp_path / "data")
    cfg = tmp_path / "c.toml"
    cfg.write_text(config_text(tmp_path))
    r = run("--config", cfg, "uninstall", "--yes")
    assert r.returncode == 0, r.stderr
    assert f"  • removed {tmp_path / 'data'}\n" in r.stdout.decode()
    assert not os.path.lexists(tmp_path / "data") and (real / "sub").is_dir()

    for bad in ("/", "relative/data"):
        cfg.write_text(config_text(tmp_path, data_dir=bad))
        r = run("--config", cfg, "uninstall", "--yes")
        assert r.returncode == 1 and r.stdout == b""
        assert r.stderr.decode() == (
            f'corvind: refusing to remove data_dir "{bad}": it must be an absolute path other than /\n')
        assert cfg.exists()


def test_unloadable_configuration_removes_the_fixed_data_dir(corvind_bin, tmp_path):
    cfg = tmp_path / "c.toml"
    cfg.write_text("not toml at all [\n")
    (tmp_path / "identity.pem").write_text("k")
    report = tmp_path / "after"
    # /var/lib is a fresh tmpfs in this namespace only.
    script = ('mount -t tmpfs tmpfs /var/lib && mkdir -p /var/lib/daemon/x && "$@"; rc=$?; '
              f'ls -A /var/lib > {report}; exit $rc')
    r = run_in_namespace(corvind_bin, script, ["--config", cfg, "uninstall", "--yes"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == ("uninstalling daemon:\n" + UNIT_NOTE + f"  • removed {cfg}\n"
                                 "  • removed /var/lib/daemon\n" + DONE)
    assert report.read_text() == ""
    assert (tmp_path / "identity.pem").exists()


NOBODY = 65534


def test_a_directory_above_that_another_user_can_swap_is_refused(run, tmp_path):
    """A user who owns a directory above `data_dir` renames the data directory's
    parent away and links a root-owned tree in its place: uninstall names the
    directory and what to change, removes nothing, and keeps the configuration
    that names what to remove; once the layout is root's, it goes whole."""
    if os.geteuid() != 0:
        pytest.skip("needs root to give a directory to another user")
    home = tmp_path / "home"
    data = home / "u" / "data"
    (data / "workspaces" / "w1").mkdir(parents=True)
    os.chown(home, NOBODY, NOBODY)
    victim = tmp_path / "victim"
    (victim / "data").mkdir(parents=True)
    (victim / "data" / "keep").write_text("keep")
    cfg = tmp_path / "c.toml"
    cfg.write_text(config_text(tmp_path, data_dir=str(data)))
    (tmp_path / "identity.pem").write_text("k")

    os.rename(home / "u", home / "u.old")
    os.symlink(victim, home / "u")
    os.lchown(home / "u", NOBODY, NOBODY)
    by_hand = f", or remove {data} as that directory's owner\n"
    # The owner's directory, then (given to root) the owner's link in it.
    for fix in (f"{home}: owned by uid {NOBODY}, not by root; chown it to root",
                f"{home / 'u'}: a symbolic link owned by uid {NOBODY}, not by root; "
                "replace it with the directory it names"):
        r = run("--config", cfg, "uninstall", "--yes")
        assert r.returncode == 1 and r.stdout == b""
        assert r.stderr.decode() == f"corvind: refusing to remove {data}: {fix}{by_hand}"
        assert (victim / "data" / "keep").read_text() == "keep"
        assert cfg.exists() and (tmp_path / "identity.pem").exists()
        os.chown(home, 0, 0)

    os.unlink(home / "u")
    os.rename(home / "u.old", home / "u")
    r = run("--config", cfg, "uninstall", "--yes")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "uninstalling daemon:\n" + UNIT_NOTE + "".join(
        f"  • removed {p}\n" for p in (cfg, tmp_path / "identity.pem", data)) + DONE
    assert not os.path.lexists(data) and (home / "u").is_dir()
    assert (victim / "data" / "keep").read_text() == "keep"
