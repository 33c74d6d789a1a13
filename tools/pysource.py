"""Read one module's source: its imports, where each stands, and what they wait for.

The packer decides what a program needs by reading sources (tools/collect.py).
This module reads one of them and tells, for each import, the circumstances
it stands in:

- at module level, or inside a function, and then which one: a function's
  imports are taken only once something in the program can call it, which
  the collector learns from the names the packed code uses (`os.popen` is
  never called by a program that names no `popen`);
- inside `try: ... except ImportError` (optional), or a fallback for an
  import that may fail;
- in a branch of a test this machine decides (`sys.platform == "win32"`,
  `os.name == "nt"`, `sys.version_info < (3,)`): the branch that cannot run
  here is not read at all; a platform test it cannot decide makes both
  branches optional;
- under `if __name__ == "__main__":`, which runs only when the module is the
  program, or `if TYPE_CHECKING:`, which never runs.

It also finds imports by literal name (`importlib.import_module("x")`,
`__import__("x")`), lookups by computed name (`import_module("pkg." + name)`,
`pkgutil.iter_modules(__path__)`) with the package they search, and codec
names written out (`"x".encode("shift_jis")`).

A function is a *unit*: the names that make it callable (its own; for the
branches of a module's `__getattr__`, the attribute names they serve), the
names its body uses, and whether it is live anyway (decorated, or called by
the interpreter: `__init__`, `__enter__`).  Unit 0 is the module's own code.
"""

import ast
import dataclasses
import os
import platform
import re
import sys
from dataclasses import dataclass, field

# Exception names whose handlers make an import optional.
_GUARDS = frozenset({"ImportError", "ModuleNotFoundError", "Exception", "BaseException"})

# What this machine answers to the tests a module may make of its platform and
# interpreter.  The packed program runs on the interpreter that packs it, on Linux.
_KNOWN = {
    "sys.platform": sys.platform,
    "sys.byteorder": sys.byteorder,
    "sys.maxsize": sys.maxsize,
    "sys.hexversion": sys.hexversion,
    "sys.version_info": tuple(sys.version_info),
    "sys.implementation.name": sys.implementation.name,
    "sys.builtin_module_names": sys.builtin_module_names,
    "os.name": os.name,
    "os.sep": os.sep,
}
_KNOWN_CALLS = {
    "platform.system": platform.system(),
    "platform.python_implementation": platform.python_implementation(),
}
_VERSION_FIELDS = {"major": 0, "minor": 1, "micro": 2}
_UNKNOWN = object()

# Words that make a test about the platform or interpreter when it cannot be
# decided here (`if IS_WINDOWS:` imported from elsewhere, `if PY2:`).
_PLATFORM_WORDS = ("platform", "name", "system", "version_info", "hexversion", "darwin")

_CODEC_CALLS = frozenset({"codecs.lookup", "codecs.open", "codecs.getencoder",
                          "codecs.getdecoder", "codecs.getreader", "codecs.getwriter",
                          "codecs.iterencode", "codecs.iterdecode", "codecs.getincrementalencoder",
                          "codecs.getincrementaldecoder"})
# Calls that name a codec in their second argument.
_CODEC_SECOND = frozenset({"codecs.encode", "codecs.decode", "str", "bytes", "bytearray"})
_IMPORT_MODULE = frozenset({"importlib.import_module", "import_module"})
_FIND_SPEC = frozenset({"importlib.util.find_spec", "util.find_spec", "find_spec"})
_DUNDER_IMPORT = frozenset({"__import__", "builtins.__import__"})
_PKGUTIL_SCANS = frozenset({"pkgutil.iter_modules", "pkgutil.walk_packages",
                            "iter_modules", "walk_packages"})
# Names whose strings list exports or attributes, never code that is called.
_NAME_LISTS = frozenset({"__all__", "__slots__"})
# A literal start of a computed attribute or module name ("do_" + cmd).
_PREFIX = re.compile(r"[A-Za-z_][A-Za-z0-9_]{2,}")


@dataclass(frozen=True)
class ImportSite:
    """One import in a module's source and the circumstances it stands in."""

    name: str                 # as written ("" for `from . import x`)
    fromlist: tuple           # names after `import` in a from-import, else ()
    level: int                # dots of a relative import
    line: int
    guarded: bool = False     # inside try/except ImportError (or an undecided platform test)
    nested: bool = False      # inside a function body
    main_only: bool = False   # under `if __name__ == "__main__":`
    dynamic: bool = False     # importlib.import_module("...") or __import__("...")
    conditional: bool = False  # in a branch or loop that may not run (at module level)
    probe: bool = False       # importlib.util.find_spec("..."): asks whether it is there
    # In an except-ImportError handler: what the try body imported, ((name, level), ...);
    # the fallback runs only when one of those fails.
    fallback_for: tuple = ()
    unit: int = 0             # the unit whose code holds it (0: the module's own)
    function: str = ""        # the function that holds it, for messages ("Popen.__init__")


@dataclass(frozen=True)
class Lookup:
    """An import by a computed name, and where the name may lead."""

    line: int
    call: str                 # "importlib.import_module", "__import__", "pkgutil.iter_modules"
    prefix: str = ""          # the literal start of the name ("docutils.writers.")
    level: int = 0            # relative, as an import's dots: 1 is the module's package
    package: str = ""         # the package whose members pkgutil scans (X.__path__)
    unit: int = 0
    function: str = ""


@dataclass
class Unit:
    """A function: what makes it callable, what it uses, and whether it is live anyway."""

    triggers: frozenset       # names by which it is called
    function: str = ""
    always: bool = False      # decorated, or called by the interpreter itself
    names: set = field(default_factory=set)       # names its code uses
    prefixes: set = field(default_factory=set)    # literal starts of computed names


@dataclass
class ModuleSource:
    """What one module's source holds; see read()."""

    sites: list
    lookups: list
    units: list               # Unit 0 is the module's own code
    codecs: set
    globalnames: set
    aliases: dict             # module-level names bound to modules ("np" -> "numpy")


def read(source: bytes, filename: str, main=False) -> ModuleSource:
    """Return what the source of one module holds.

    `main` says that the module runs as the program, so that its
    `if __name__ == "__main__":` block is its own code like any other.
    Raises SyntaxError (or ValueError for a source with null bytes) when it
    does not parse.
    """
    tree = ast.parse(source, filename)
    reader = _Reader(main)
    reader.body(tree.body, _Context())
    return ModuleSource(reader.sites, reader.lookups, reader.units, reader.codecs,
                        reader.globalnames, reader.aliases)


# --- the walk ------------------------------------------------------------------------

@dataclass(frozen=True)
class _Context:
    unit: int = 0             # -1: code that never runs here (its names count for nothing)
    function: str = ""
    guarded: bool = False
    nested: bool = False
    main_only: bool = False
    toplevel: bool = True     # a statement of the module itself (not a class or function)
    certain: bool = True      # ... that runs to its end whenever the module does
    conditional: bool = False  # in a branch, loop or handler that may not run
    classname: str = ""


class _Reader:
    """Walks one module's statements; see read()."""

    def __init__(self, main):
        self.main = main
        self.sites = []
        self.lookups = []
        self.units = [Unit(frozenset(), always=True)]
        self.codecs = set()
        self.globalnames = set()
        self.aliases = {}      # local name -> dotted module (or module attribute) it stands for
        self.consts = {}       # module-level names with values known here
        self.flags = set()     # names set by code that tries an import (`HAS_X = True`)
        self.loops = {}        # loop variables over literal texts -> the texts
        self._sink = Unit(frozenset())

    def body(self, stmts, ctx):
        for node in stmts:
            self.statement(node, ctx)

    # Statements ---------------------------------------------------------------------

    def statement(self, node, ctx):
        kind = type(node)
        if kind is ast.Import:
            for alias in node.names:
                self._site(node, alias.name, (), 0, ctx)
                bound = alias.asname or alias.name.partition(".")[0]
                if ctx.toplevel:
                    self.globalnames.add(bound)
                    self.aliases[bound] = alias.name if alias.asname else bound
            return
        if kind is ast.ImportFrom:
            names = tuple(a.name for a in node.names)
            self._site(node, node.module or "", names, node.level, ctx)
            self._unit(ctx).names.update(names)
            if ctx.toplevel:
                for a in node.names:
                    if a.name != "*":
                        self.globalnames.add(a.asname or a.name)
                        if node.module and not node.level:
                            self.aliases[a.asname or a.name] = f"{node.module}.{a.name}"
            return
        if kind in (ast.FunctionDef, ast.AsyncFunctionDef):
            self._function(node, ctx)
            return
        if kind is ast.ClassDef:
            if ctx.toplevel:
                self.globalnames.add(node.name)
            self._expressions(node.decorator_list + node.bases + node.keywords, ctx)
            self.body(node.body, _replace(ctx, toplevel=False, classname=node.name
                                          if not ctx.classname else f"{ctx.classname}.{node.name}"))
            return
        if kind is ast.Global:
            self.globalnames.update(node.names)
            return
        if kind in (ast.Try, ast.TryStar):
            self._try(node, ctx)
            return
        if kind is ast.If:
            self._if(node, ctx)
            return
        if kind in (ast.With, ast.AsyncWith):
            suppress = any(isinstance(i.context_expr, ast.Call)
                           and _dotted(i.context_expr.func).endswith("suppress")
                           and any(_dotted(a).rpartition(".")[2] in _GUARDS
                                   for a in i.context_expr.args)
                           for i in node.items)
            self._expressions([i.context_expr for i in node.items], ctx)
            if ctx.toplevel:
                self._targets([i.optional_vars for i in node.items if i.optional_vars])
            self.body(node.body, _replace(ctx, guarded=ctx.guarded or suppress,
                                          certain=ctx.certain and not suppress,
                                          conditional=ctx.conditional or suppress))
            return
        if kind in (ast.For, ast.AsyncFor):
            self._expressions([node.iter], ctx)
            if ctx.toplevel:
                self._targets([node.target])
            # `for name in ("a", "b"): __import__(name)` imports a and b by name.
            values = self._value(node.iter) if isinstance(node.target, ast.Name) else _UNKNOWN
            known = isinstance(values, tuple) and all(isinstance(v, str) for v in values)
            if known:
                self.loops[node.target.id] = values
            self.body(node.body, _replace(ctx, certain=False, conditional=True))
            if known:
                del self.loops[node.target.id]
            self.body(node.orelse, _replace(ctx, certain=False, conditional=True))
            return
        if kind is ast.While:
            self._expressions([node.test], ctx)
            self.body(node.body, _replace(ctx, certain=False, conditional=True))
            self.body(node.orelse, _replace(ctx, certain=False, conditional=True))
            return
        if kind is ast.Match:
            self._expressions([node.subject], ctx)
            for case in node.cases:
                self.body(case.body, _replace(ctx, certain=False, conditional=True))
            return
        if kind is ast.Assign:
            self._assign(node.targets, node.value, ctx)
            return
        if kind in (ast.AugAssign, ast.AnnAssign):
            if ctx.toplevel:
                self._targets([node.target])
                if kind is ast.AnnAssign and node.value is not None:
                    self._assign([node.target], node.value, ctx)
                    return
                self.consts.pop(getattr(node.target, "id", None), None)
            if node.value is not None:
                self._expressions([node.value], ctx, strings=_dotted(node.target)
                                  not in _NAME_LISTS)
            return
        if kind is ast.Expr and isinstance(node.value, ast.Call) \
                and _dotted(node.value.func) in ("__all__.append", "__all__.extend"):
            return    # exports, not uses
        if kind is ast.Delete and ctx.toplevel:
            for target in node.targets:
                self.consts.pop(getattr(target, "id", None), None)
        self._expressions([node], ctx)

    def _function(self, node, ctx):
        # Decorators and defaults run where the function is defined; its body
        # runs when it is called.
        self._expressions(node.decorator_list + node.args.defaults
                          + [d for d in node.args.kw_defaults if d is not None], ctx)
        if ctx.toplevel:
            self.globalnames.add(node.name)
        qualname = f"{ctx.classname}.{node.name}" if ctx.classname else node.name
        if ctx.nested or ctx.unit < 0:
            # A function inside a function is part of the outer one.
            self.body(node.body, _replace(ctx, toplevel=False, classname=""))
            return
        called_by_python = node.name.startswith("__") and node.name.endswith("__")
        unit = self._new_unit({node.name}, qualname,
                              bool(node.decorator_list) or called_by_python)
        inner = _replace(ctx, unit=unit, function=qualname, nested=True, toplevel=False,
                         classname="")
        if node.name == "__getattr__" and ctx.toplevel and node.args.args:
            self._module_getattr(node, inner)
        else:
            self.body(node.body, inner)

    def _module_getattr(self, node, ctx):
        # A module's __getattr__ serves attributes one branch each
        # (`if name == "OpenWrapper": import warnings ...`): a branch is
        # called by the attribute names it compares with.
        param = node.args.args[0].arg
        for stmt in node.body:
            served = _compared_names(stmt.test, param) if isinstance(stmt, ast.If) else None
            if not served:
                self.statement(stmt, ctx)
                continue
            self._expressions([stmt.test], ctx, strings=False)
            unit = self._new_unit(served, ctx.function)
            self.body(stmt.body, _replace(ctx, unit=unit))
            self.body(stmt.orelse, ctx)

    def _new_unit(self, triggers, function, always=False) -> int:
        self.units.append(Unit(frozenset(triggers), function, always))
        return len(self.units) - 1

    def _try(self, node, ctx):
        catches = any(_handler_guards(h) for h in node.handlers)
        first = len(self.sites)
        ctx = _replace(ctx, certain=False)
        self.body(node.body, _replace(ctx, guarded=ctx.guarded or catches))
        handlers = _replace(ctx, conditional=True)
        tried = tuple((site.name, site.level) for site in self.sites[first:])
        if catches and tried:
            self.flags.update(_assigned(node.body + [s for h in node.handlers for s in h.body]))
        for handler in node.handlers:
            if handler.name and ctx.toplevel:
                self.globalnames.add(handler.name)
            if handler.type is not None:
                self._expressions([handler.type], ctx)
            start = len(self.sites)
            self.body(handler.body, handlers)
            if tried and _handler_guards(handler):
                self.sites[start:] = [s if s.fallback_for else _replace(s, fallback_for=tried)
                                      for s in self.sites[start:]]
        self.body(node.orelse, ctx)
        self.body(node.finalbody, ctx)

    def _if(self, node, ctx):
        test = node.test
        if _dotted(test).rpartition(".")[2] == "TYPE_CHECKING":
            self.body(node.orelse, ctx)          # typing-only imports never run
            return
        if _is_main_test(test):
            if self.main:
                self.body(node.body, ctx)
            else:
                self.body(node.body, _replace(ctx, unit=-1, main_only=True))
            self.body(node.orelse, ctx)
            return
        self._expressions([test], ctx)
        value = self._value(test)
        if value is not _UNKNOWN:
            self.body(node.body if value else node.orelse, ctx)
            return
        # A test of a flag that an optional import sets (`if HAS_X:`) is as
        # optional as the import; so is one of the platform this machine cannot decide.
        optional = _is_platform_test(test) or any(
            isinstance(n, ast.Name) and n.id in self.flags for n in ast.walk(test))
        branch = _replace(ctx, guarded=ctx.guarded or optional, certain=False, conditional=True)
        self.body(node.body, branch)
        self.body(node.orelse, branch)

    def _assign(self, targets, value, ctx):
        listing = any(_dotted(t) in _NAME_LISTS for t in targets)
        self._expressions(targets + [value], ctx, strings=not listing)
        if not ctx.toplevel:
            return
        self._targets(targets)
        for target in targets:
            if isinstance(target, ast.Name):
                known = self._value(value) if ctx.certain else _UNKNOWN
                if known is _UNKNOWN:
                    self.consts.pop(target.id, None)
                else:
                    self.consts[target.id] = known

    def _targets(self, targets):
        for target in targets:
            for sub in ast.walk(target):
                if isinstance(sub, ast.Name):
                    self.globalnames.add(sub.id)

    def _site(self, node, name, fromlist, level, ctx, dynamic=False, probe=False):
        self.sites.append(ImportSite(name, fromlist, level, node.lineno, ctx.guarded, ctx.nested,
                                     ctx.main_only, dynamic, ctx.conditional, probe,
                                     unit=max(ctx.unit, 0), function=ctx.function))

    def _unit(self, ctx) -> Unit:
        return self.units[ctx.unit] if ctx.unit >= 0 else self._sink

    # Expressions ----------------------------------------------------------------------

    def _expressions(self, nodes, ctx, strings=True):
        # Record the names the code uses, its calls that import or name a
        # codec, and literal starts of computed names.
        unit = self._unit(ctx)
        names, prefixes = unit.names, unit.prefixes
        todo = list(nodes)
        while todo:
            node = todo.pop()
            kind = type(node)
            if kind is ast.Name:
                if type(node.ctx) is ast.Load:
                    names.add(node.id)
                continue
            if kind is ast.Constant:
                if strings and type(node.value) is str and node.value.isidentifier():
                    names.add(node.value)
                    # "cmd_" in name.startswith("cmd_"): the start of names looked up
                    if node.value[-1] == "_" and _PREFIX.fullmatch(node.value):
                        prefixes.add(node.value)
                continue
            if kind is ast.Attribute:
                if type(node.ctx) is ast.Load:
                    names.add(node.attr)
            elif kind is ast.Call:
                self._call(node, ctx)
            elif kind is ast.BinOp or kind is ast.JoinedStr:
                start = _literal_start(node)
                if start and _PREFIX.fullmatch(start):
                    prefixes.add(start)
            fields = _CHILDREN.get(kind)
            if fields is None:
                fields = _CHILDREN[kind] = _child_fields(kind)
            for field_name in fields:
                child = getattr(node, field_name)
                if type(child) is list:
                    todo += [c for c in child if isinstance(c, ast.AST)]
                elif isinstance(child, ast.AST):
                    todo.append(child)

    def _call(self, node, ctx):
        func = self._resolved(_dotted(node.func))
        first = node.args[0] if node.args else None
        literal = isinstance(first, ast.Constant) and isinstance(first.value, str)
        if isinstance(first, ast.Name) and first.id in self.loops \
                and func in _IMPORT_MODULE | _DUNDER_IMPORT and len(node.args) < 2:
            for name in self.loops[first.id]:
                self._site(node, name, (), 0, ctx, dynamic=True)
            return
        if func in _FIND_SPEC and literal and not first.value.startswith("."):
            # Whether a module is there; code goes on to load it, or not.
            self._site(node, first.value, (), 0, _replace(ctx, guarded=True), dynamic=True,
                       probe=True)
        elif func in _IMPORT_MODULE and first is not None:
            # import_module(".x", __package__) is relative to the module's package.
            package = node.args[1] if len(node.args) > 1 else _keyword(node, "package")
            relative = _dotted(package) in ("__name__", "__package__")
            text = first.value if literal else _literal_start(first)
            level = len(text) - len(text.lstrip(".")) if relative else 0
            if literal and (relative or not text.startswith(".")):
                self._site(node, text[level:], (), level, ctx, dynamic=True)
            elif _own_name_start(first):
                self._lookup(node, "import_module", ctx, "", 1)
            elif not literal:
                self._lookup(node, "import_module", ctx, text[level:], level)
        elif func in _DUNDER_IMPORT and first is not None:
            level_node = node.args[4] if len(node.args) > 4 else _keyword(node, "level")
            level = level_node.value if isinstance(level_node, ast.Constant) \
                and isinstance(level_node.value, int) else 0
            if literal and not level:
                self._site(node, first.value, (), 0, ctx, dynamic=True)
            elif _own_name_start(first):
                self._lookup(node, "__import__", ctx, "", 1)
            elif not literal:
                self._lookup(node, "__import__", ctx, _literal_start(first), level)
        elif func in _PKGUTIL_SCANS and first is not None:
            # Members of the package whose path is scanned: its own, or another's.
            path = _dotted(first)
            if path == "__path__":
                self._lookup(node, func.rpartition(".")[2], ctx, "", 1)
            elif path.endswith(".__path__"):
                self._lookup(node, func.rpartition(".")[2], ctx, "", 0,
                             self._resolved(path[:-len(".__path__")]))
        self._codec(node, func, first, literal)

    def _lookup(self, node, call, ctx, prefix, level, package=""):
        if ctx.unit >= 0:
            self.lookups.append(Lookup(node.lineno, call, prefix, level, package, ctx.unit,
                                       ctx.function))

    def _codec(self, node, func, first, literal):
        method = node.func.attr if isinstance(node.func, ast.Attribute) else ""
        if literal and (method in ("encode", "decode") or func in _CODEC_CALLS):
            self.codecs.add(first.value)
        if func in _CODEC_SECOND and len(node.args) > 1 and isinstance(node.args[1], ast.Constant) \
                and isinstance(node.args[1].value, str):
            self.codecs.add(node.args[1].value)
        for keyword in node.keywords:
            value = keyword.value
            if keyword.arg == "encoding" and isinstance(value, ast.Constant) \
                    and isinstance(value.value, str):
                self.codecs.add(value.value)

    def _resolved(self, dotted):
        # A dotted name with its first part replaced by the module it stands
        # for here ("il.import_module" after `import importlib as il`).
        head, dot, rest = dotted.partition(".")
        if head in self.aliases:
            return self.aliases[head] + dot + rest
        return dotted

    # Tests this machine decides -------------------------------------------------------

    def _value(self, node):
        # The value of an expression of constants, this machine's platform and
        # interpreter facts and module-level names known so far; else _UNKNOWN.
        kind = type(node)
        if kind is ast.Constant:
            return node.value
        if kind in (ast.Tuple, ast.List, ast.Set):
            items = [self._value(e) for e in node.elts]
            return _UNKNOWN if _UNKNOWN in items else tuple(items)
        if kind is ast.Name:
            if node.id in self.consts:
                return self.consts[node.id]
            return _KNOWN.get(self.aliases.get(node.id, ""), _UNKNOWN)
        if kind is ast.Attribute:
            dotted = self._resolved(_dotted(node))
            if dotted in _KNOWN:
                return _KNOWN[dotted]
            base = self._value(node.value)
            if node.attr in _VERSION_FIELDS and isinstance(base, tuple) and len(base) >= 3:
                return base[_VERSION_FIELDS[node.attr]]
            return _UNKNOWN
        if kind is ast.Subscript:
            base = self._value(node.value)
            if isinstance(node.slice, ast.Slice):
                if node.slice.step is not None:
                    return _UNKNOWN
                index = slice(self._value(node.slice.lower) if node.slice.lower else None,
                              self._value(node.slice.upper) if node.slice.upper else None)
                if _UNKNOWN in (index.start, index.stop):
                    return _UNKNOWN
            else:
                index = self._value(node.slice)
            if base is _UNKNOWN or index is _UNKNOWN:
                return _UNKNOWN
            try:
                return base[index]
            except (TypeError, IndexError, KeyError):
                return _UNKNOWN
        if kind is ast.UnaryOp and isinstance(node.op, ast.Not):
            value = self._value(node.operand)
            return _UNKNOWN if value is _UNKNOWN else not value
        if kind is ast.BoolOp:
            return self._boolop(node)
        if kind is ast.Compare:
            return self._compare(node)
        if kind is ast.BinOp and isinstance(node.op, (ast.Pow, ast.Add, ast.Sub, ast.Mult)):
            left, right = self._value(node.left), self._value(node.right)
            if type(left) is int and type(right) is int and abs(right) < 256:
                return {ast.Pow: pow, ast.Add: int.__add__, ast.Sub: int.__sub__,
                        ast.Mult: int.__mul__}[type(node.op)](left, right)
            return _UNKNOWN
        if kind is ast.Call and not node.keywords:
            func = node.func
            dotted = self._resolved(_dotted(func))
            if dotted in _KNOWN_CALLS and not node.args:
                return _KNOWN_CALLS[dotted]
            if isinstance(func, ast.Attribute) and func.attr in ("startswith", "endswith",
                                                                 "lower"):
                base = self._value(func.value)
                args = [self._value(a) for a in node.args]
                if isinstance(base, str) and _UNKNOWN not in args:
                    try:
                        return getattr(base, func.attr)(*args)
                    except TypeError:
                        return _UNKNOWN
        return _UNKNOWN

    def _boolop(self, node):
        values = [self._value(v) for v in node.values]
        decided = [v for v in values if v is not _UNKNOWN]
        if isinstance(node.op, ast.And):
            if any(not v for v in decided):
                return False
        elif any(decided):
            return True
        return _UNKNOWN if len(decided) < len(values) else bool(values[-1] if isinstance(
            node.op, ast.And) else any(values))

    def _compare(self, node):
        left = self._value(node.left)
        if left is _UNKNOWN:
            return _UNKNOWN
        for op, comparator in zip(node.ops, node.comparators):
            right = self._value(comparator)
            if right is _UNKNOWN:
                return _UNKNOWN
            try:
                result = _COMPARE[type(op)](left, right)
            except (TypeError, KeyError):
                return _UNKNOWN
            if not result:
                return False
            left = right
        return True


_COMPARE = {
    ast.Eq: lambda a, b: a == b, ast.NotEq: lambda a, b: a != b,
    ast.Lt: lambda a, b: a < b, ast.LtE: lambda a, b: a <= b,
    ast.Gt: lambda a, b: a > b, ast.GtE: lambda a, b: a >= b,
    ast.In: lambda a, b: a in b, ast.NotIn: lambda a, b: a not in b,
    ast.Is: lambda a, b: a is b, ast.IsNot: lambda a, b: a is not b,
}


# --- private helpers ---------------------------------------------------------------------

_replace = dataclasses.replace

# The fields of each node type that may hold nodes worth walking (not contexts,
# operators or names).
_CHILDREN = {}
_NOT_CHILDREN = frozenset({"ctx", "op", "id", "attr", "arg", "kind", "conversion", "is_async",
                           "type_comment", "level", "module", "name", "asname", "names"})


def _child_fields(kind):
    return tuple(f for f in kind._fields if f not in _NOT_CHILDREN)


def _handler_guards(handler) -> bool:
    # Given an except clause, return whether it catches a failed import.
    if handler.type is None:
        return True
    kinds = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
    return any(_dotted(k).rpartition(".")[2] in _GUARDS for k in kinds)


def _dotted(node) -> str:
    # Given a Name or Attribute chain, return its dotted text, else "".
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if isinstance(node, ast.Name):
        parts.append(node.id)
        return ".".join(reversed(parts))
    return ""


def _assigned(stmts):
    # The names that statements (not functions or classes in them) assign.
    names = set()
    for stmt in stmts:
        if isinstance(stmt, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            for target in getattr(stmt, "targets", None) or [stmt.target]:
                names.update(n.id for n in ast.walk(target) if isinstance(n, ast.Name))
        elif isinstance(stmt, (ast.Import, ast.ImportFrom)):
            names.update((a.asname or a.name).partition(".")[0] for a in stmt.names)
        elif isinstance(stmt, (ast.If, ast.Try)):
            names |= _assigned(stmt.body + stmt.orelse)
    return names


def _keyword(call, name):
    return next((k.value for k in call.keywords if k.arg == name), None)


def _is_main_test(test) -> bool:
    return (isinstance(test, ast.Compare) and len(test.ops) == 1
            and isinstance(test.ops[0], ast.Eq)
            and {_dotted(test.left), getattr(test.comparators[0], "value", None)}
            == {"__name__", "__main__"})


def _is_platform_test(test) -> bool:
    # `if IS_WINDOWS:`, `if PY2:`, `if _mac_ver() ...`: a test of the platform
    # or interpreter that cannot be decided here.
    words = []
    for node in ast.walk(test):
        if isinstance(node, ast.Name):
            words.append(node.id)
        elif isinstance(node, ast.Attribute):
            words.append(node.attr)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            words.append(node.value)
    return any(w in _PLATFORM_WORDS or "win" in w.lower() or w.startswith(("PY2", "PY3"))
               for w in words)


def _compared_names(test, param):
    # Given the test of a branch of __getattr__(param), return the attribute
    # names it serves (`param == "x"`, `param in ("x", "y")`), else None.
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1
            and isinstance(test.left, ast.Name) and test.left.id == param):
        return None
    op, right = test.ops[0], test.comparators[0]
    if isinstance(op, ast.Eq) and isinstance(right, ast.Constant) and isinstance(right.value, str):
        return {right.value}
    if isinstance(op, ast.In) and isinstance(right, (ast.Tuple, ast.List, ast.Set)) and all(
            isinstance(e, ast.Constant) and isinstance(e.value, str) for e in right.elts):
        return {e.value for e in right.elts}
    return None


def _own_name_start(node) -> bool:
    # Whether a computed name starts with the module's own name and a dot
    # (f"{__name__}.{name}", __name__ + "." + name): a member of the package.
    if isinstance(node, ast.JoinedStr) and len(node.values) >= 2:
        first, second = node.values[:2]
        return isinstance(first, ast.FormattedValue) and _dotted(first.value) in (
            "__name__", "__package__") and isinstance(second, ast.Constant) and \
            str(second.value).startswith(".")
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        left = node.left
        if isinstance(left, ast.BinOp) and isinstance(left.op, ast.Add):
            return _dotted(left.left) in ("__name__", "__package__") and \
                isinstance(left.right, ast.Constant) and left.right.value == "."
    return False


def _literal_start(node) -> str:
    # The literal text a computed string starts with: "pkg." for "pkg." + x,
    # f"pkg.{x}", "pkg.%s" % x and "pkg.{}".format(x); "" when there is none.
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if isinstance(node, ast.BinOp):
        if isinstance(node.op, ast.Add):
            return _literal_start(node.left)
        if isinstance(node.op, ast.Mod) and isinstance(node.left, ast.Constant) \
                and isinstance(node.left.value, str):
            return node.left.value.partition("%")[0]
        return ""
    if isinstance(node, ast.JoinedStr):
        first = node.values[0] if node.values else None
        return first.value if isinstance(first, ast.Constant) else ""
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) \
            and node.func.attr == "format" and isinstance(node.func.value, ast.Constant) \
            and isinstance(node.func.value.value, str):
        return node.func.value.value.partition("{")[0]
    return ""
