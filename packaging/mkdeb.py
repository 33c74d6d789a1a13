#!/usr/bin/python3
"""Build the Debian package of the server: configserver_VERSION_amd64.deb.

The package holds /usr/sbin/configserver (dist/configserver as `make`
built it), the systemd service and socket units, /etc/default/configserver,
the manual page configserver(8) made from --help by help2man, the copyright
file and the changelog; its maintainer scripts create the system user and
/srv/tftp.  Built with dpkg-deb, files owned by root, no fakeroot needed.
"""

import argparse
import email.utils
import gzip
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
PYTHON = "/usr/bin/python3"

SUMMARY = "TFTP server for firmware and configuration files"
DESCRIPTION = """\
 The Velodan Configuration Server hands out firmware and configuration files
 to devices over TFTP (RFC 1350, with the block size, transfer size, timeout
 and window options), serves many clients at once from worker processes,
 and stores, refuses or discards uploads.
 .
 Requested names can be rewritten by a map file in tftpd-hpa's format, and
 never lead outside the served directory. The server logs one line per
 transfer to the journal or the system log. It is one executable that
 carries its own Python interpreter."""

# Where each file goes, its mode, and whether it is a configuration file.
FILES = [
    ("configserver.service", "lib/systemd/system/configserver.service", 0o644),
    ("configserver.socket", "lib/systemd/system/configserver.socket", 0o644),
    ("default", "etc/default/configserver", 0o644),
    ("copyright", "usr/share/doc/configserver/copyright", 0o644),
    ("lintian-overrides", "usr/share/lintian/overrides/configserver", 0o644),
]
SCRIPTS = ["postinst", "prerm", "postrm"]


def version():
    """The version, from the one place that holds it."""
    sys.path.insert(0, str(REPO / "app"))
    from version import VERSION
    return VERSION


def build(exe, output_dir):
    """Build the package from the executable `exe` into `output_dir`; returns its path."""
    ver = version()
    output = Path(output_dir) / f"configserver_{ver}_amd64.deb"
    with tempfile.TemporaryDirectory(prefix="configserver-deb.") as scratch:
        stage = Path(scratch) / "stage"
        _install(Path(exe), stage / "usr/sbin/configserver", 0o755)
        for source, target, mode in FILES:
            _install(HERE / source, stage / target, mode)
        _gzip(_changelog(ver), stage / "usr/share/doc/configserver/changelog.gz")
        _gzip(_manual(Path(scratch)), stage / "usr/share/man/man8/configserver.8.gz")
        control = stage / "DEBIAN"
        control.mkdir(mode=0o755)
        for name in SCRIPTS:
            _install(HERE / name, control / name, 0o755)
        (control / "conffiles").write_text("/etc/default/configserver\n")
        (control / "md5sums").write_text(_md5sums(stage))
        (control / "control").write_text(_control(ver, stage))
        for path in control.iterdir():
            if path.name not in SCRIPTS:
                path.chmod(0o644)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(stage),
                        str(output)], check=True, stdout=subprocess.DEVNULL)
    return output


def _install(source, target, mode):
    target.parent.mkdir(parents=True, exist_ok=True, mode=0o755)
    shutil.copyfile(source, target)
    target.chmod(mode)


def _gzip(data, target):
    target.parent.mkdir(parents=True, exist_ok=True, mode=0o755)
    with open(target, "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=9, mtime=0,
                           filename="") as out:
            out.write(data)
    target.chmod(0o644)


def _changelog(ver):
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
    text = (HERE / "changelog").read_text()
    return text.replace("@VERSION@", ver).replace(
        "@DATE@", email.utils.formatdate(stamp, usegmt=True).replace("GMT", "+0000")).encode()


def _manual(scratch):
    # help2man reads --help and --version of the program, run unpacked.
    wrapper = scratch / "configserver"
    wrapper.write_text(f'#!/bin/sh\nexec {PYTHON} {REPO}/app/configserver.py "$@"\n')
    wrapper.chmod(0o755)
    page = subprocess.run(
        ["help2man", "--no-info", "--section", "8", "--name", SUMMARY,
         "--include", str(HERE / "configserver.h2m"), str(wrapper)],
        check=True, capture_output=True, env=dict(os.environ, COLUMNS="80")).stdout
    return page


def _md5sums(stage):
    lines = []
    for path in sorted(stage.rglob("*")):
        if path.is_file() and "DEBIAN" not in path.relative_to(stage).parts:
            digest = hashlib.md5(path.read_bytes()).hexdigest()
            lines.append(f"{digest}  {path.relative_to(stage)}\n")
    return "".join(lines)


def _control(ver, stage):
    size = sum(p.stat().st_size for p in stage.rglob("*") if p.is_file())
    return (f"Package: configserver\n"
            f"Version: {ver}\n"
            f"Architecture: amd64\n"
            f"Maintainer: Velodan <configserver@velodan.example>\n"
            f"Installed-Size: {(size + 1023) // 1024}\n"
            f"Depends: libc6 (>= 2.31), passwd\n"
            f"Section: net\n"
            f"Priority: optional\n"
            f"Description: {SUMMARY}\n{DESCRIPTION}\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Build the server's Debian package.")
    parser.add_argument("--exe", default=str(REPO / "dist/configserver"),
                        help="the packed server (default: %(default)s)")
    parser.add_argument("--output-dir", default=str(REPO / "dist"),
                        help="where the package goes (default: %(default)s)")
    args = parser.parse_args(argv)
    if not Path(args.exe).is_file():
        parser.error(f"{args.exe} is missing: run `make` first")
    print(build(args.exe, args.output_dir))


if __name__ == "__main__":
    main()
