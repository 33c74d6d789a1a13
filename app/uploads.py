"""Uploads stored below a directory, whole or not at all.

An upload is written into a file of its own in the target's directory that
has no name yet (O_TMPFILE); only when its last block has arrived is it
given the requested name, so a reader never sees half a file and a stopped,
timed-out or failed upload leaves nothing, even when the server is killed.
Where the file system cannot make such a file, a hidden temporary file
beside the target takes its place and is removed on failure and at stop.

The target's name is taken only if no file has it, unless replacing is
allowed: then the new file takes its place in one rename.  Files are made
with mode 0644, whatever the umask.
"""

import errno
import os
import threading

from tftp import TFTPError

MODE = 0o644

DISK_FULL = (3, "Disk full")
EXISTS = (6, "File already exists")

_FULL = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG}
# O_TMPFILE needs the file system's support, and a link by /proc to name it.
_UNNAMED = hasattr(os, "O_TMPFILE") and os.path.isdir("/proc/self/fd")
_NO_UNNAMED = {errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOENT}

# The uploads not yet stored or discarded, for the stop of the server.
_open = set()
_open_lock = threading.Lock()


class Upload:
    """The file an upload's blocks are written into, until finish() names it.

    Raises TFTPError 3 "Disk full" from write() or finish() when the file
    system is full (the partial file is discarded then), 6 "File already
    exists" from finish() when the target appeared meanwhile, and OSError
    from the constructor when no file can be made in the directory.
    """

    def __init__(self, target, replace=False):
        self.target = target
        self.replace = replace
        self.size = 0
        self._name_in_dir = os.path.basename(target)
        self._temp = None       # the hidden file's name in the directory, when it has one
        self._fd = None
        self._lock = threading.Lock()
        # The directory is held open: the file is made and named in the one
        # that was checked, whatever happens to its path meanwhile.
        self._dir = os.open(os.path.dirname(target), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            self._fd = self._make()
        except BaseException:
            os.close(self._dir)
            raise
        with _open_lock:
            _open.add(self)

    def write(self, data):
        """Append `data`; returns its length."""
        view = memoryview(data)
        with self._lock:
            if self._fd is None:
                raise TFTPError(0, "Upload discarded")
            try:
                while view:
                    view = view[os.write(self._fd, view):]
            except OSError as exc:
                self._fail(exc)
        self.size += len(data)
        return len(data)

    def finish(self):
        """Store the file under its name: the upload is complete."""
        with self._lock:
            if self._fd is None:
                raise TFTPError(0, "Upload discarded")
            try:
                os.fsync(self._fd)
                self._name()
            except OSError as exc:
                self._fail(exc)
            finally:
                # Stored, or refused its name: either way the file is let go
                # now, before the client hears of it.
                if self._fd is not None:
                    self._release()

    def close(self):
        """Discard the upload unless finish() stored it; safe to call again."""
        with self._lock:
            if self._fd is not None:
                self._release()

    # --- private helpers -------------------------------------------------------

    def _make(self):
        # A new file in the target's directory: without a name where that
        # can be done, else hidden beside the target.
        if _UNNAMED:
            try:
                fd = os.open(".", os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, MODE,
                             dir_fd=self._dir)
                os.fchmod(fd, MODE)
                return fd
            except OSError as exc:
                if exc.errno not in _NO_UNNAMED:
                    raise
        while True:
            temp = self._hidden_name()
            try:
                fd = os.open(temp, os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_CLOEXEC, MODE,
                             dir_fd=self._dir)
            except FileExistsError:
                continue
            self._temp = temp
            os.fchmod(fd, MODE)
            return fd

    def _hidden_name(self):
        return ".%s.%s.part" % (self._name_in_dir, os.urandom(4).hex())

    def _name(self):
        # The file takes the target's name: a link fails when the name is
        # taken; a rename replaces what has it.  A file without a name is
        # linked through its descriptor's entry in /proc (given a directory
        # descriptor, os.link follows that link, as linkat does).
        at = self._dir
        if self._temp is None:
            source, source_at = "/proc/self/fd/%d" % self._fd, None
        else:
            source, source_at = self._temp, at
        if not self.replace:
            try:
                os.link(source, self._name_in_dir, src_dir_fd=source_at, dst_dir_fd=at)
            except FileExistsError:
                raise TFTPError(*EXISTS) from None
            if self._temp is not None:
                os.unlink(self._temp, dir_fd=at)
                self._temp = None
            return
        if self._temp is None:
            while True:
                temp = self._hidden_name()
                try:
                    os.link(source, temp, dst_dir_fd=at)
                    break
                except FileExistsError:
                    continue
            self._temp = temp
        os.replace(self._temp, self._name_in_dir, src_dir_fd=at, dst_dir_fd=at)
        self._temp = None

    def _fail(self, exc):
        # Given the failure of a write, discard the file and raise what the
        # client gets.
        self._release()
        if exc.errno in _FULL:
            raise TFTPError(*DISK_FULL) from None
        raise exc

    def _release(self):
        # Close the file and remove its hidden name, if it still has one.
        fd, self._fd = self._fd, None
        temp, self._temp = self._temp, None
        try:
            if fd is not None:
                os.close(fd)
        finally:
            if temp is not None:
                try:
                    os.unlink(temp, dir_fd=self._dir)
                except OSError:
                    pass
            os.close(self._dir)
            with _open_lock:
                _open.discard(self)


def free_space(directory):
    """Return the bytes an unprivileged user may still write in `directory`'s
    file system, or None when the system cannot tell."""
    try:
        info = os.statvfs(directory)
    except OSError:
        return None
    return info.f_bavail * info.f_frsize


def discard_all():
    """Discard every upload not yet stored: the server stops."""
    with _open_lock:
        uploads = list(_open)
    for upload in uploads:
        upload.close()
