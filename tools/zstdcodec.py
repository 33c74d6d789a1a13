"""zstd frames as packages carry them, through the system's libzstd.

A compressed entry is one or more zstd frames back to back, each of at most
FRAME_SIZE bytes of the entry, each recording its content size and carrying a
checksum: the launcher checks the sizes against the entry's unpacked length
before it decodes anything, decodes the frames side by side, and refuses data
whose checksum does not match.  Python 3.11 has no zstd module, so the
library is called through ctypes (ctypes releases the GIL for each call, so
frames compress side by side in threads).
"""

import concurrent.futures
import ctypes
import os

# The launcher decodes the frames of an entry on several threads: smaller
# frames spread a large library over more of them, larger ones compress a
# little better.
FRAME_SIZE = 1 << 20
DEFAULT_LEVEL = 19
MAX_LEVEL = 22
FRAME_MAGIC = b"\x28\xb5\x2f\xfd"

# Advanced parameters of ZSTD_CCtx_setParameter (zstd.h).
_C_COMPRESSION_LEVEL = 100
_C_CHECKSUM_FLAG = 201
_CONTENTSIZE_UNKNOWN = (1 << 64) - 1
_CONTENTSIZE_ERROR = (1 << 64) - 2

_lib = None
_pool = None


class ZstdError(Exception):
    """libzstd is missing, or data are no frames of this kind; the text says why."""


def _library():
    # Load libzstd once and declare the functions used.
    global _lib
    if _lib is not None:
        return _lib
    try:
        lib = ctypes.CDLL("libzstd.so.1")
    except OSError:
        raise ZstdError("libzstd.so.1 not found (install Debian's libzstd1)") from None
    size_t, p = ctypes.c_size_t, ctypes.c_void_p
    for name, restype, argtypes in [
        ("ZSTD_compressBound", size_t, [size_t]),
        ("ZSTD_createCCtx", p, []),
        ("ZSTD_freeCCtx", size_t, [p]),
        ("ZSTD_CCtx_setParameter", size_t, [p, ctypes.c_int, ctypes.c_int]),
        ("ZSTD_compress2", size_t, [p, p, size_t, p, size_t]),
        ("ZSTD_decompress", size_t, [p, size_t, p, size_t]),
        ("ZSTD_getFrameContentSize", ctypes.c_ulonglong, [p, size_t]),
        ("ZSTD_findFrameCompressedSize", size_t, [p, size_t]),
        ("ZSTD_isError", ctypes.c_uint, [size_t]),
        ("ZSTD_getErrorName", ctypes.c_char_p, [size_t]),
        ("ZSTD_versionString", ctypes.c_char_p, []),
    ]:
        function = getattr(lib, name)
        function.restype, function.argtypes = restype, argtypes
    _lib = lib
    return lib


def version() -> str:
    """Return libzstd's version ("1.5.4"); ZstdError without the library."""
    return _library().ZSTD_versionString().decode()


def _check(lib, result, what):
    if lib.ZSTD_isError(result):
        raise ZstdError(f"{what}: {lib.ZSTD_getErrorName(result).decode()}")
    return result


def _frame(data: bytes, level: int) -> bytes:
    # Given at most FRAME_SIZE bytes, return one frame with content size and checksum.
    lib = _library()
    context = lib.ZSTD_createCCtx()
    if not context:
        raise MemoryError("no memory for a zstd compression context")
    try:
        _check(lib, lib.ZSTD_CCtx_setParameter(context, _C_COMPRESSION_LEVEL, level), "level")
        _check(lib, lib.ZSTD_CCtx_setParameter(context, _C_CHECKSUM_FLAG, 1), "checksum")
        out = ctypes.create_string_buffer(lib.ZSTD_compressBound(len(data)))
        made = _check(lib, lib.ZSTD_compress2(context, out, len(out), data, len(data)),
                      "compressing")
        return out.raw[:made]
    finally:
        lib.ZSTD_freeCCtx(context)


def compress(data, level=DEFAULT_LEVEL, frame_size=FRAME_SIZE) -> bytes:
    """Return `data` as zstd frames of at most `frame_size` bytes each (one for empty data).

    The frames are compressed side by side on the machine's CPUs.  Raises
    ZstdError without libzstd, ValueError for a level outside 1 to MAX_LEVEL.
    """
    global _pool
    if not 1 <= level <= MAX_LEVEL:
        raise ValueError(f"zstd level {level} is not between 1 and {MAX_LEVEL}")
    data = bytes(data)
    pieces = [data[at:at + frame_size] for at in range(0, len(data), frame_size)] or [b""]
    if len(pieces) == 1:
        return _frame(pieces[0], level)
    if _pool is None:
        _pool = concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1)
    return b"".join(_pool.map(_frame, pieces, [level] * len(pieces)))


def frames(data: bytes) -> list:
    """Return (offset, length, content size) of each frame of `data`.

    Raises ZstdError when `data` are not whole frames that record their size.
    """
    lib = _library()
    found, at = [], 0
    while at < len(data):
        piece = data[at:]
        length = _check(lib, lib.ZSTD_findFrameCompressedSize(piece, len(piece)),
                        f"frame at {at}")
        size = lib.ZSTD_getFrameContentSize(piece, length)
        if size in (_CONTENTSIZE_UNKNOWN, _CONTENTSIZE_ERROR):
            raise ZstdError(f"frame at {at} does not record its content size")
        found.append((at, length, size))
        at += length
    return found


def decompress(data: bytes) -> bytes:
    """Return the bytes that the frames of `data` hold; ZstdError for damaged data."""
    lib = _library()
    out = []
    for at, length, size in frames(data):
        buffer = ctypes.create_string_buffer(max(size, 1))
        made = _check(lib, lib.ZSTD_decompress(buffer, size, data[at:at + length], length),
                      f"frame at {at}")
        out.append(buffer.raw[:made])
    return b"".join(out)
