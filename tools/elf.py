"""Read what an ELF binary needs when it is loaded.

Two readers use this: the library search (which shared libraries a binary
needs and where it asks the loader to look for them) and the glibc floor
(which symbol versions it needs from each library).

- `ELFFile.dynamic()`: DT_NEEDED, DT_RUNPATH and DT_RPATH of the dynamic
  section, found through the program headers, as the loader finds them;
- `ELFFile.version_needs()`: the version-needs section (.gnu.version_r),
  found through the section headers;
- `ELFFile.identity`: class, byte order and machine, which tell the
  libraries that can satisfy a binary from those that cannot.

Every offset read from the file is checked against it: a file that is not
ELF, or whose headers point outside it, raises ELFError.
"""

import struct
from dataclasses import dataclass

MAGIC = b"\x7fELF"
# e_ident: class (1: 32-bit, 2: 64-bit) and byte order (1: little, 2: big).
_CLASSES = (1, 2)
_ORDERS = (1, 2)
# Long enough for either class's file header.
_HEADER_SIZE = 64

_PT_LOAD, _PT_DYNAMIC = 1, 2
_DT_NULL, _DT_NEEDED, _DT_STRTAB, _DT_RPATH, _DT_RUNPATH = 0, 1, 5, 15, 29
_SHT_GNU_VERNEED = 0x6FFFFFFE


class ELFError(Exception):
    """The file is not ELF, or is damaged; the text names it and says which."""


@dataclass(frozen=True)
class Dynamic:
    """What a binary's dynamic section asks of the loader."""

    needed: list        # sonames, in the order given
    runpath: list       # DT_RUNPATH texts (colon-separated directories)
    rpath: list         # DT_RPATH texts


def is_elf(data: bytes) -> bool:
    """Return whether data starts like an ELF file."""
    return data[:4] == MAGIC


def identity_of(path):
    """Return the (class, byte order, machine) of the ELF file at `path`, or None.

    None when the file cannot be read or does not start like an ELF file.
    """
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or not is_elf(head):
        return None
    return head[4], head[5], struct.unpack_from(_order(head[5]) + "H", head, 18)[0]


class ELFFile:
    """The headers of one ELF file held in memory."""

    def __init__(self, data: bytes, name: str = "file"):
        """Read the file header; raise ELFError when `data` is no ELF file."""
        if not is_elf(data) or len(data) < _HEADER_SIZE or data[4] not in _CLASSES \
                or data[5] not in _ORDERS:
            raise ELFError(f"{name} is not an ELF file")
        self.data = data
        self.name = name
        self.wide = data[4] == 2
        self.order = _order(data[5])
        self.identity = (data[4], data[5], self._unpack("H", 18)[0])

    def dynamic(self) -> Dynamic:
        """Return the dynamic section's needs; ELFError for a damaged file.

        A binary without a dynamic section (a static program) needs nothing.
        """
        try:
            loads, dynamic = self._segments()
            tags = self._tags(dynamic) if dynamic else []
        except struct.error:
            raise self._damaged() from None
        strtab = next((_file_offset(loads, v) for t, v in tags if t == _DT_STRTAB), None)

        def texts(tag):
            found = [v for t, v in tags if t == tag]
            if found and strtab is None:
                raise ELFError(f"{self.name} has no dynamic string table")
            return [self._string(strtab + offset) for offset in found]

        return Dynamic(texts(_DT_NEEDED), texts(_DT_RUNPATH), texts(_DT_RPATH))

    def version_needs(self) -> dict:
        """Return {library soname: [version names]} from the version-needs section.

        A file without that section (a static program, a library that uses
        no versioned symbol) needs none.  Raises ELFError for a damaged file.
        """
        try:
            sections = self._sections()
            found = {}
            for _, stype, _, _, offset, size, link, count, _, _ in sections:
                if stype == _SHT_GNU_VERNEED:
                    strings = sections[link]
                    found.update(self._verneed(offset, count, strings[4], strings[5]))
            return found
        except (struct.error, IndexError):
            raise self._damaged() from None

    # --- the headers ---

    def _segments(self):
        # Return ([(vaddr, offset, size)] of the PT_LOAD segments, (offset,
        # size) of PT_DYNAMIC or None).
        if self.wide:
            phoff, = self._unpack("Q", 32)
            phentsize, phnum = self._unpack("HH", 54)
            fmt = "IIQQQQ"
        else:
            phoff, = self._unpack("I", 28)
            phentsize, phnum = self._unpack("HH", 42)
            fmt = "IIIII"
        loads, dynamic = [], None
        for i in range(phnum):
            fields = self._unpack(fmt, phoff + i * phentsize)
            if self.wide:
                ptype, _, offset, vaddr, _, filesz = fields
            else:
                ptype, offset, vaddr, _, filesz = fields
            if ptype == _PT_LOAD:
                loads.append((vaddr, offset, filesz))
            elif ptype == _PT_DYNAMIC:
                dynamic = (offset, filesz)
        return loads, dynamic

    def _tags(self, dynamic):
        # Return the (tag, value) pairs of the dynamic section up to DT_NULL.
        fmt = "qQ" if self.wide else "iI"
        size = struct.calcsize(self.order + fmt)
        tags = []
        start, length = dynamic
        for at in range(start, start + length - size + 1, size):
            tag, value = self._unpack(fmt, at)
            if tag == _DT_NULL:
                break
            tags.append((tag, value))
        return tags

    def _sections(self):
        # Return every section header as (name, type, flags, addr, offset,
        # size, link, info, addralign, entsize).
        if self.wide:
            shoff, = self._unpack("Q", 40)
            shentsize, shnum = self._unpack("HH", 58)
            fmt = "IIQQQQIIQQ"
        else:
            shoff, = self._unpack("I", 32)
            shentsize, shnum = self._unpack("HH", 46)
            fmt = "IIIIIIIIII"
        return [self._unpack(fmt, shoff + i * shentsize) for i in range(shnum)]

    def _verneed(self, at, count, str_offset, str_size) -> dict:
        # Given the version-needs records (Elf_Verneed, each followed by its
        # Elf_Vernaux chain), return {file: [version names]}.
        def text(offset):
            if offset >= str_size:
                raise IndexError(offset)
            return self._string(str_offset + offset)

        found = {}
        for _ in range(count):
            _, aux_count, file_name, aux, next_need = self._unpack("HHIII", at)
            names = found.setdefault(text(file_name), [])
            aux_at = at + aux
            for _ in range(aux_count):
                _, _, _, version_name, next_aux = self._unpack("IHHII", aux_at)
                names.append(text(version_name))
                if next_aux == 0:
                    break
                aux_at += next_aux
            if next_need == 0:
                break
            at += next_need
        return found

    def _unpack(self, fmt, at):
        # struct.error when the fields run past the file (or start before it).
        if at < 0:
            raise struct.error(f"offset {at}")
        return struct.unpack_from(self.order + fmt, self.data, at)

    def _string(self, at):
        # The NUL-terminated text at `at`; ELFError when there is none.
        end = self.data.find(b"\0", at)
        if at < 0 or end < 0:
            raise self._damaged()
        try:
            return self.data[at:end].decode()
        except UnicodeDecodeError:
            raise self._damaged() from None

    def _damaged(self):
        return ELFError(f"{self.name} is a damaged ELF file")


def _order(byte_order: int) -> str:
    return "<" if byte_order == 1 else ">"


def _file_offset(loads, vaddr):
    # Given the PT_LOAD segments, return the file offset of a virtual address, or None.
    for start, offset, size in loads:
        if start <= vaddr < start + size:
            return offset + vaddr - start
    return None
