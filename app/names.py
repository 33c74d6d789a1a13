"""From a requested name to the path the server opens, in the order the rules apply.

1. The map file's rules (tftpd-hpa's format, see `mapfile`) rewrite the name
   as the client sent it, or refuse it.
2. Each "\\" becomes "/" (unless the backslash is kept).
3. A name that begins with "/" names a path inside the root as it stands;
   any other such name is refused, or taken relative to the root when names
   are root-relative.
4. The name is joined to the root and normalized ("." and ".." parts
   resolved); the result must lie inside the root.  This holds whatever the
   earlier steps made of the name.
5. Once opened, a file that is one of the server's own (its binaries, its
   binary cache) is refused, however the name reached it.

`Refusal` carries what the client gets and what the log adds.
"""

import os
import sys

import mapfile

ACCESS_VIOLATION = (2, "Access violation")


class Refusal(Exception):
    """A name that is not served: args are (answer, why, shown), answer being
    the (number, text) of the client's ERROR, why the reason for the log and
    shown whether the console names it too."""

    def __init__(self, answer, why, shown=True):
        Exception.__init__(self, answer, why, shown)


class Names:
    """How requested names become paths; one set of rules for the whole server."""

    def __init__(self, backslash=True, root_relative=False, rules=None, own=None):
        self.backslash = backslash          # "\" is a separator
        self.root_relative = root_relative  # "/x" outside the root means root/x
        self.rules = rules                  # a mapfile.MapFile, or None
        self.own = own or OwnFiles()

    def resolve(self, filename, root, reading, client):
        """Return the path below `root` that the requested name (bytes) names.

        `reading` tells a read from an upload, `client` is the client's
        socket address (both for the map file).  A trailing "/" is kept: it
        asks for a directory.  Raises Refusal.
        """
        name = self.mapped(filename, reading, client)
        if self.backslash:
            name = name.replace(b"\\", b"/")
        text = os.fsdecode(name)
        base = os.path.abspath(root)
        inside = os.path.join(base, "")
        if text.startswith("/") and self.root_relative:
            if not os.path.abspath(text).startswith(inside):
                text = text.lstrip("/")
        path = os.path.abspath(os.path.join(base, text))
        if not path.startswith(inside):
            raise Refusal(ACCESS_VIOLATION, "outside the root", False)
        return path + "/" if text.endswith("/") else path

    def mapped(self, filename, reading, client):
        """Return the name as the map file rewrites it; raises Refusal."""
        rules = self.rules
        if rules is None:
            return filename
        try:
            return rules.apply(filename, reading, client)
        except mapfile.Refused as refused:
            text = refused.args[0]
            return self._refuse((2, text) if text else ACCESS_VIOLATION, "by the map file")
        except mapfile.Runaway:
            return self._refuse(ACCESS_VIOLATION, "the map file's rules do not end")

    def check_own(self, fd, path):
        """Raise Refusal when the open descriptor `fd` (opened as `path`) is one
        of the server's own files."""
        if self.own and self.own.holds(_real_path(fd, path)):
            raise Refusal(ACCESS_VIOLATION, "the server's own file")

    @staticmethod
    def _refuse(answer, why):
        raise Refusal(answer, why)


class OwnFiles:
    """The files that belong to the server itself and are never served or written.

    Whole directories (the binary cache, a private directory of this run) and
    single files (the binaries written beside the executable, in a directory
    that is the admin's own).  Paths are real ones, links resolved.
    """

    def __init__(self, dirs=(), files=()):
        self.dirs = [os.path.join(d, "") for d in dirs]
        self.files = set(files)

    def __bool__(self):
        return bool(self.dirs or self.files)

    @classmethod
    def of_this_run(cls, facts=None):
        """Return the server's own files as the host told them (sys._zok);
        none when the program runs unpacked."""
        facts = getattr(sys, "_zok", None) if facts is None else facts
        if not facts:
            return cls()
        dirs, files = [], []
        work = facts.get("work_dir")
        if facts.get("cache_root"):
            dirs.append(os.path.realpath(facts["cache_root"]))
        if work and facts.get("work_dir_kind") == "home":
            files = _binaries_beside(os.path.realpath(work))
        elif work:
            dirs.append(os.path.realpath(work))
        return cls(dirs, files)

    def holds(self, path):
        """Return whether the real path `path` is one of the server's own."""
        if path in self.files:
            return True
        inside = os.path.join(path, "")
        return any(inside.startswith(d) for d in self.dirs)

    def inside(self, root):
        """Return the server's own directories and files that lie inside `root`,
        each directory without what lies inside another one of them."""
        base = os.path.join(os.path.realpath(root), "")
        found = [p for p in self.dirs + sorted(self.files) if p.startswith(base)]
        return [p.rstrip("/") for p in found
                if not any(p != d and p.startswith(d) for d in self.dirs)]


def _binaries_beside(work):
    # Given the directory the launcher extracted this run's binaries into,
    # beside the executable, return the real paths of those binaries: what
    # the process has mapped from it (the interpreter library and every
    # library and extension module loaded so far), the extension modules it
    # holds (code of this program, importable from there) and the archive of
    # modules the interpreter starts from.
    import _imp
    found = set()
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split(None, 5)
                if len(fields) == 6 and fields[5].startswith("/"):
                    path = fields[5].rstrip("\n")
                    if os.path.dirname(path) == work:
                        found.add(path)
    except OSError:
        pass
    suffixes = tuple(_imp.extension_suffixes())
    zip_name = "python%d%d.zip" % sys.version_info[:2]
    try:
        names = os.listdir(work)
    except OSError:
        names = []
    for name in names:
        if name.endswith(suffixes) or name == zip_name:
            found.add(os.path.join(work, name))
    return found


def _real_path(fd, path):
    # Given an open descriptor and the path it was opened by, return the real
    # path of the file it holds: from the descriptor itself where the system
    # tells it, so that no link swapped meanwhile can mislead the check.
    try:
        real = os.readlink("/proc/self/fd/%d" % fd)
        if real.startswith("/"):
            return real
    except OSError:
        pass
    return os.path.realpath(path)
