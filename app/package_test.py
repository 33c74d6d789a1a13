"""The Debian package: lintian finds no error, the units pass systemd-analyze
verify, and in minimal Debian 11 and 13 systems the package installs, the
server runs from the unit's own command line and serves a file, and the
package removes and purges cleanly."""

import contextlib
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys

import pytest

import testkit
from serverkit import LOCAL, PACKED, free_port, wait_serving

sys.path.insert(0, str(testkit.REPO / "packaging"))
import mkdeb  # noqa: E402

CHROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
UNIT = "lib/systemd/system/configserver.service"


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if not PACKED.is_file():
        testkit.unavailable(f"{PACKED} is missing: run `make` first")
    for tool in ("dpkg-deb", "help2man"):
        if shutil.which(tool) is None:
            testkit.unavailable(f"{tool} is not installed (scripts/install-deps)")
    deb = mkdeb.build(PACKED, tmp_path_factory.mktemp("deb"))
    print(f"{deb.name}: {deb.stat().st_size} bytes")
    return deb


def test_lintian_finds_no_error_nor_warning(package):
    if shutil.which("lintian") is None:
        testkit.unavailable("lintian is not installed (scripts/install-deps)")
    result = testkit.run(["lintian", "--display-info", str(package)], timeout=600)
    tags = [line for line in testkit.text_lines(result.stdout) if re.match(r"[A-Z]: ", line)]
    print("\n".join(tags))
    assert [t for t in tags if t[0] in "EW"] == [], tags
    assert result.returncode == 0, result.stderr


def test_the_package_holds_what_a_service_needs(package):
    listing = testkit.run(["dpkg-deb", "--contents", str(package)]).stdout.decode()
    for path in ("./usr/sbin/configserver", f"./{UNIT}", "./lib/systemd/system/configserver.socket",
                 "./etc/default/configserver", "./usr/share/man/man8/configserver.8.gz",
                 "./usr/share/doc/configserver/copyright"):
        assert re.search(r" root/root .* %s$" % re.escape(path), listing, re.M), path
    info = testkit.run(["dpkg-deb", "--info", str(package)]).stdout.decode()
    import version
    assert f"Version: {version.VERSION}\n" in info
    assert package.name == f"configserver_{version.VERSION}_amd64.deb"


def test_the_units_pass_systemd_analyze_verify(package, tmp_path):
    if shutil.which("systemd-analyze") is None:
        testkit.unavailable("systemd-analyze is not installed (package systemd)")
    # This machine's system with the package unpacked over it, in an overlay
    # that vanishes with the command.
    script = ('set -e; mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,'
              'workdir=$1/work" "$1/merged"; dpkg-deb -x "$2" "$1/merged"; '
              'exec systemd-analyze verify --root="$1/merged" --man=no '
              'configserver.service configserver.socket')
    for name in ("upper", "work", "merged"):
        (tmp_path / name).mkdir()
    result = testkit.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                          "verify", str(tmp_path), str(package)], timeout=120)
    said = (result.stdout + result.stderr).decode()
    assert result.returncode == 0 and said.strip() == "", said


def unit_command(root):
    """The server's command line as systemd makes it from the installed unit:
    Environment=, then EnvironmentFile=, ${VAR} as one word, $VAR split."""
    unit = (root / UNIT).read_text()
    env = {}
    for line in unit.splitlines():
        if line.startswith("Environment="):
            for item in shlex.split(line[len("Environment="):]):
                key, _, value = item.partition("=")
                env[key] = value
    for line in (root / "etc/default/configserver").read_text().splitlines():
        if re.match(r"^[A-Z_]+=", line):
            key, _, value = line.partition("=")
            env[key] = " ".join(shlex.split(value))
    [start] = [line[len("ExecStart="):] for line in unit.splitlines()
               if line.startswith("ExecStart=")]
    argv = []
    for word in start.split():
        braced = re.fullmatch(r"\$\{(\w+)\}", word)
        bare = re.fullmatch(r"\$(\w+)", word)
        if braced:
            argv.append(env.get(braced[1], ""))
        elif bare:
            argv += env.get(bare[1], "").split()
        else:
            argv.append(word)
    user = re.search(r"^User=(\S+)$", unit, re.M)[1]
    cache = re.search(r"^CacheDirectory=(\S+)$", unit, re.M)[1]
    return argv, env, user, cache


@pytest.fixture
def scratch_system(request, tmp_path):
    """A copy of a cached minimal Debian system (no Python, no systemd running)."""
    source = testkit.minimal_debian(request.param)
    root = tmp_path / "root"
    copied = testkit.run(["cp", "-a", str(source), str(root)], timeout=300)
    assert copied.returncode == 0, copied.stderr
    yield root
    shutil.rmtree(root, ignore_errors=True)


def chroot(root, *argv, timeout=300):
    return testkit.run(testkit.chroot_command(root, list(argv)), env=CHROOT_ENV,
                       timeout=timeout)


@pytest.mark.parametrize("scratch_system", ["bullseye", "trixie"], indirect=True)
def test_installs_serves_from_the_units_command_line_and_removes(package, scratch_system):
    root = scratch_system
    shutil.copy(package, root / "tmp/configserver.deb")
    installed = chroot(root, "dpkg", "-i", "/tmp/configserver.deb")
    said = (installed.stdout + installed.stderr).decode()
    assert installed.returncode == 0, said
    assert not re.search(r"\b(error|warning)\b", said, re.I), said
    assert "configserver:x:" in (root / "etc/passwd").read_text()
    assert (root / "srv/tftp").is_dir()

    # The unit's command line, as the service's user, on a free port.
    port = free_port()
    defaults = root / "etc/default/configserver"
    defaults.write_text(defaults.read_text().replace("PORT=69", f"PORT={port}"))
    payload = random.Random(port).randbytes(70_000)
    (root / "srv/tftp/firmware.bin").write_bytes(payload)
    argv, env, user, cache = unit_command(root)
    assert argv[0] == "/usr/sbin/configserver" and argv[-2:] == ["/srv/tftp", str(port)]
    cache_dir = root / "var/cache" / cache
    cache_dir.mkdir(parents=True, mode=0o700)
    assert chroot(root, "chown", f"{user}:{user}", f"/var/cache/{cache}").returncode == 0
    run_env = dict(CHROOT_ENV, XDG_CACHE_HOME=env["XDG_CACHE_HOME"])
    command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
    proc = subprocess.Popen(testkit.chroot_command(root, command), env=run_env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_serving(port, proc, timeout=30)
        got = root.parent / "got"
        fetched = testkit.run(["tftp", "-m", "binary", LOCAL, str(port), "-c", "get",
                               "firmware.bin", str(got)], timeout=60)
        assert fetched.returncode == 0 and got.read_bytes() == payload, fetched.stdout
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        out = proc.communicate(timeout=30)[0].decode()
    assert f"<6>127.0.0.1:" in out and " read 'firmware.bin' as '/srv/tftp/firmware.bin'" in out
    assert "<5>Stopped by SIGTERM" in out, out
    assert any(p.name != "zok" for p in (cache_dir / "zok").iterdir()), "no cache was made"

    removed = chroot(root, "dpkg", "-r", "configserver")
    assert removed.returncode == 0, removed.stderr
    assert not (root / "usr/sbin/configserver").exists() and defaults.exists()
    purged = chroot(root, "dpkg", "-P", "configserver")
    assert purged.returncode == 0, purged.stderr
    assert not defaults.exists() and not cache_dir.exists()
    status = chroot(root, "dpkg-query", "-W", "-f=${Status}", "configserver")
    assert b"install ok installed" not in status.stdout
