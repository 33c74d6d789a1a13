#!/usr/bin/python3
"""Swap attack on where a packed program loads its binaries from.

Root starts a packed program N times while another user, who owns a
directory above the place the binaries come from, swaps that place for a copy
of their own holding a planted libpython (renameat2 with RENAME_EXCHANGE, in
a tight loop). The planted library ends the process with status 77 as soon as
it is loaded. Three places are attacked, one after the other:

  home    HOME=/X/h: the cache in ~/.cache
  xdg     XDG_CACHE_HOME=/X/x/.cache
  tmpdir  ZOK_CACHE=off and TMPDIR=/X/t: the private directory of an
          extracting run (the program's own directory refuses the files)

For each it prints how many starts loaded the planted library, and how the
others ran. Needs root and an existing second user (--attacker); runs in a
private mount namespace with a tmpfs over root's home, so that no cache of
root's own is touched. Exit status 1 when any start loaded the planted
library.
"""

import argparse
import ctypes
import dataclasses
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))

import pkgwriter  # noqa: E402
import testkit  # noqa: E402

PLACES = ("home", "xdg", "tmpdir")
PLANTED_STATUS = 77
LIBPYTHON = "libpython3.11.so.1.0"
PROGRAM = "import sys; print('KIND', sys._zok.get('work_dir_kind'))"
PLANTED_C = textwrap.dedent("""
    #include <unistd.h>
    __attribute__((constructor)) static void planted(void) { _exit(%d); }
    """ % PLANTED_STATUS)

# The attacker's loop: swap the two names for ever. For the private
# directory of an extracting run it also plants a library under the name of
# every private directory that appears in the real one, in the copy.
ATTACK = textwrap.dedent("""
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    real, copy, planted, plant_private = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
    me = os.getuid()
    count = 0
    while True:
        libc.renameat2(-100, real.encode(), -100, copy.encode(), 2)
        count += 1
        if not plant_private or count % 8:
            continue
        try:
            # Which of the two names is the copy just now.
            mine, theirs = (copy, real) if os.stat(copy).st_uid == me else (real, copy)
            for name in os.listdir(theirs):
                if not name.startswith("_ZOK"):
                    continue
                target = os.path.join(mine, name)
                if not os.path.isdir(target):
                    os.mkdir(target, 0o755)
                temp = os.path.join(target, ".p")
                if not os.path.exists(temp):
                    os.link(planted, temp)
                os.rename(temp, os.path.join(target, "LIBPYTHON"))
        except OSError:
            pass
    """).replace("LIBPYTHON", LIBPYTHON)


@dataclasses.dataclass
class Tally:
    planted: int = 0
    cache: int = 0
    extracted: int = 0
    refused: int = 0
    failed: int = 0

    def add(self, result):
        kinds = [line.split()[1] for line in testkit.text_lines(result.stdout)
                 if line.startswith("KIND ")]
        if result.returncode == PLANTED_STATUS:
            self.planted += 1
        elif result.returncode == 0 and kinds == ["cache"]:
            self.cache += 1
        elif result.returncode == 0 and kinds:
            self.extracted += 1
        elif result.returncode == 255 and result.stderr.startswith(b"Fatal Error!: "):
            self.refused += 1
        else:
            self.failed += 1


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Run the swap attack on a packed program's binaries and count the starts "
                    "that loaded the planted library.")
    parser.add_argument("--launcher", type=Path, default=REPO / "build/launcher",
                        help="the launcher to pack the program with (default: build/launcher)")
    parser.add_argument("--attacker", required=True,
                        help="the other user, who owns the directory above (must exist)")
    parser.add_argument("--starts", type=int, default=200, help="starts per place (default 200)")
    parser.add_argument("--place", action="append", choices=PLACES,
                        help="attack only this place (repeatable; default: all three)")
    args = parser.parse_args(argv)
    if args.starts < 1:
        parser.error("--starts must be at least 1")
    if not args.launcher.is_file():
        parser.error(f"no launcher at {args.launcher}: run `make launcher` first")
    try:
        args.user = pwd.getpwnam(args.attacker)
    except KeyError:
        parser.error(f"no user {args.attacker!r}")
    if os.geteuid() != 0:
        parser.error("must run as root")
    return args


def in_namespace(argv):
    """Runs this script again in a private mount namespace; returns its status."""
    env = dict(os.environ, _ZOKSWAP_INSIDE="1")
    command = ["unshare", "--mount", "--propagation", "private",
               sys.executable, str(Path(__file__).resolve()), *argv]
    return subprocess.run(command, env=env).returncode


def make_dir(path, mode=0o755, owner=None):
    path.mkdir(mode=mode)
    path.chmod(mode)
    if owner is not None:
        os.chown(path, owner.pw_uid, owner.pw_gid)
    return path


def give_tree(path, owner):
    for dirpath, dirnames, filenames in os.walk(path):
        for name in [dirpath, *(os.path.join(dirpath, n) for n in dirnames + filenames)]:
            os.lchown(name, owner.pw_uid, owner.pw_gid)


class Scene:
    """The directories of one attack, below a fresh root-owned one."""

    def __init__(self, base, launcher, user):
        self.base, self.user = base, user
        self.attacker_dir = make_dir(base / "X", owner=user)
        self.safe = make_dir(base / "safe", 0o700)
        self.tmp = make_dir(base / "safe/tmp", 0o700)
        binaries = [dataclasses.replace(e, flag=pkgwriter.FLAG_STORED, stored_data=None)
                    for e in testkit.runtime_binaries()]
        entries = binaries + [pkgwriter.script_entry("main", PROGRAM)]
        self.program = pkgwriter.write_package(launcher, make_dir(base / "app") / "prog", entries)
        # A program whose own directory refuses the files extracts into TMPDIR.
        refusing = make_dir(base / "app2")
        (refusing / binaries[0].name).mkdir()
        self.refusing_program = pkgwriter.write_package(launcher, refusing / "prog", entries)
        self.planted = self.attacker_dir / "planted.so"
        source = base / "planted.c"
        source.write_text(PLANTED_C)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(self.planted), str(source)], check=True)
        os.chown(self.planted, user.pw_uid, user.pw_gid)
        self.key_set = self.learn_set()

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C",
               "HOME": str(self.safe), "TMPDIR": str(self.tmp)}
        env.update(extra)
        return env

    def learn_set(self):
        """Returns the program's cache set, made in a cache of the scene's own."""
        cache = make_dir(self.safe / "cache", 0o700)
        testkit.run([self.program], env=self.env(XDG_CACHE_HOME=str(cache)))
        [made] = [p for p in (cache / "zok").iterdir() if p.is_dir() and len(p.name) == 32]
        return made

    def decoy_cache(self, name):
        """The attacker's copy of a cache directory: the program's set, libpython planted."""
        decoy = self.attacker_dir / name / ".cache/zok" / self.key_set.name
        decoy.mkdir(parents=True)
        for item in self.key_set.iterdir():
            shutil.copy(item, decoy / item.name)
        shutil.copy(self.planted, decoy / LIBPYTHON)
        give_tree(self.attacker_dir / name, self.user)

    def prepare(self, place):
        """Makes the real and the copied directory of `place`; returns (real, copy, argv, env)."""
        if place == "home":
            real = make_dir(self.attacker_dir / "h")
            self.decoy_cache("h2")
            return real, self.attacker_dir / "h2", [self.program], self.env(HOME=str(real))
        if place == "xdg":
            real = make_dir(self.attacker_dir / "x")
            make_dir(real / ".cache", 0o700)
            self.decoy_cache("x2")
            return (real, self.attacker_dir / "x2", [self.program],
                    self.env(XDG_CACHE_HOME=str(real / ".cache")))
        real = make_dir(self.attacker_dir / "t")
        make_dir(self.attacker_dir / "t2", owner=self.user)
        return (real, self.attacker_dir / "t2", [self.refusing_program],
                self.env(TMPDIR=str(real), ZOK_CACHE="off"))


def attack(scene, place, starts):
    real, copy, argv, env = scene.prepare(place)
    # The first start makes what later ones use (the cache, where it is made).
    testkit.run(argv, env=env)
    user = scene.user
    attacker = subprocess.Popen(
        [sys.executable, "-c", ATTACK, str(real), str(copy), str(scene.planted),
         "1" if place == "tmpdir" else "0"],
        user=user.pw_uid, group=user.pw_gid, extra_groups=[], cwd="/")
    tally = Tally()
    try:
        for _ in range(starts):
            tally.add(testkit.run(argv, env=env, timeout=60))
    finally:
        attacker.kill()
        attacker.wait()
    print(f"{place}: {tally.planted} of {starts} starts loaded the planted library "
          f"(from the cache {tally.cache}, extracted {tally.extracted}, "
          f"refused {tally.refused}, failed {tally.failed})", flush=True)
    return tally


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    if not os.environ.get("_ZOKSWAP_INSIDE"):
        return in_namespace(argv)
    # No cache of root's own is touched: its home is a fresh tmpfs here.
    root_home = pwd.getpwuid(0).pw_dir
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", root_home], check=True)
    base = Path(tempfile.mkdtemp(prefix="zokswap-"))
    base.chmod(0o755)
    try:
        scene = Scene(base, args.launcher, args.user)
        planted = sum(attack(scene, place, args.starts).planted for place in args.place or PLACES)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if planted else 0


if __name__ == "__main__":
    sys.exit(main())
