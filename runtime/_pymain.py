"""Run a packed program as `python3 program.py` would, or be python3 itself.

The launcher installs this module beside iu and archive, compiled when the
package was made, and takes it out of sys.modules again, so the program never
sees it.  When it reaches the program's script it calls main() with the
script's code and source.  Started through the interpreter entry that
sys.executable names, the executable takes python3's command line instead,
already read by the launcher (flags that act before start-up have acted):
main() then gets what that line asks to run.

Everything here is a plain function of its arguments and of sys, so that
tests can call each one.
"""

import builtins
import sys

# The program script as the launcher handed it over: (code, source, file
# name).  multiprocessing's children that start afresh run it again.
_program = None

# The exit status of an uncaught KeyboardInterrupt, as subprocess reports a
# death by SIGINT: the launcher ends the process by that signal once the
# interpreter is finalized, as python3 does.
_SIGINT_DEATH = -2

_USAGE = ("usage: %s [option] ... [-c cmd | -m mod | file | -] [arg] ...\n")
_TRY_HELP = "Try `python -h' for more information.\n"
_HELP = """\
Options and arguments (a selection; python3 -h lists them all):
-b     : issue warnings about str(bytes_instance) and comparing bytes with str
-B     : don't write .pyc files on import
-c cmd : program passed in as string (terminates option list)
-d     : turn on parser debugging output
-E     : ignore PYTHON* environment variables (such as PYTHONPATH)
-h     : print this help message and exit (also -? or --help)
-i     : inspect interactively after running script
-I     : isolate Python from the user's environment (implies -E, -P and -s)
-m mod : run library module as a script (terminates option list)
-O     : remove assert and __debug__-dependent statements
-OO    : do -O changes and also discard docstrings
-P     : don't prepend a potentially unsafe path to sys.path
-q     : don't print version and copyright messages on interactive startup
-s     : don't add user site directory to sys.path
-S     : don't imply 'import site' on initialization
-u     : force the stdout and stderr streams to be unbuffered
-v     : verbose (trace import statements)
-V     : print the Python version number and exit (also --version)
-W arg : warning control
-x     : skip first line of source
-X opt : set implementation-specific option
file   : program read from script file
-      : program read from stdin (default; interactive mode if a tty)
arg ...: arguments passed to program in sys.argv[1:]
"""


# --- the entry point ---------------------------------------------------------

def main(code, source, filename, command=None):
    """Run the program, or with `command` the python3 command line; return the status.

    `code` is the program script compiled under `filename` (its file beside
    the executable), `source` its bytes.  `command` is None for the
    program, else (kind, target, options) as the launcher read the command
    line: kind is "command", "module", "script", "stdin", "interactive",
    "version", "help", "fork" or "error" (target: python3's message);
    options hold what sys.flags does not tell: "safe_path" (-P, -I),
    "skip_first_line" (-x) and "version" (how many -V).
    Returns 0, 1 after an uncaught exception's traceback, 2 for a command
    line python3 refuses, or _SIGINT_DEATH after an uncaught
    KeyboardInterrupt.  SystemExit is left to the caller, which exits as
    python3 does.
    """
    global _program, _options
    _program = (code, source, filename)
    setbuiltins()
    _importwarnings()
    _setthreadhook()
    if command is None:
        return runprogram()
    kind, target, _options = command
    return _RUNNERS[kind](target)


# What the launcher read from python3's command line that sys.flags lacks.
_options = {}


def runprogram():
    """Run the program script in __main__, as python3 runs a script file.

    The names the bootstrap scripts bound in __main__ stay.
    """
    code, source, filename = _program
    pinsource(filename, source)
    namespace = sys.modules['__main__'].__dict__
    namespace.update(__file__=filename, __cached__=None)
    return finish(exec, code, namespace)


# --- what site would have given --------------------------------------------------

def setbuiltins():
    """Add exit, quit, copyright, credits, license and help, as `site` does."""
    import _sitebuiltins
    made = {
        'exit': lambda: _sitebuiltins.Quitter('exit', 'Ctrl-D (i.e. EOF)'),
        'quit': lambda: _sitebuiltins.Quitter('quit', 'Ctrl-D (i.e. EOF)'),
        'copyright': lambda: _printer('copyright', sys.copyright),
        'credits': lambda: _printer('credits', """\
    Thanks to CWI, CNRI, BeOpen.com, Zope Corporation and a cast of thousands
    for supporting Python development.  See www.python.org for more information."""),
        'license': lambda: _printer('license', 'See https://www.python.org/psf/license/'),
        'help': lambda: _sitebuiltins._Helper(),
    }
    for name, make in made.items():
        if not hasattr(builtins, name):
            setattr(builtins, name, make())


def _printer(name, data):
    # Given a name and its text, return site's printer of it.  Made without
    # its __init__, which imports os to join the names of files that a
    # package has none of: that import would cost a small program a tenth of
    # its start.
    import _sitebuiltins
    printer = object.__new__(_sitebuiltins._Printer)
    printer._Printer__name = name
    printer._Printer__data = data
    printer._Printer__lines = None
    printer._Printer__filenames = []
    return printer


def _importwarnings():
    # With a warnings module in sys.modules, a warning that C code issues is
    # shown through its _showwarnmsg and linecache, which knows the packed
    # sources; without one the interpreter's own display reads the line from
    # the disk.  Importing warnings costs a small program a twentieth of its
    # start, so a stand-in takes its place there, which makes itself the
    # real module on its first use: the first warning, or the program's own.
    if 'warnings' in sys.modules:
        return
    if hasattr(sys, 'importManager'):
        sys.modules['warnings'] = _DeferredModule('warnings')
        return
    try:
        import warnings     # noqa: F401
    except ImportError:
        pass


_moduletype = type(sys)


class _DeferredModule(_moduletype):
    """A module whose import is put off until an attribute of it is used.

    Then its code runs in it, and it becomes a plain module: whoever bound it
    meanwhile holds the real one.  A module no director finds leaves
    sys.modules again, and the attribute is missing.
    """

    def __getattribute__(self, name):
        _importdeferred(self, name)
        return getattr(self, name)

    def __setattr__(self, name, value):
        _importdeferred(self, name)
        setattr(self, name, value)

    def __delattr__(self, name):
        _importdeferred(self, name)
        delattr(self, name)


def _importdeferred(mod, name):
    # Run the code of a _DeferredModule in it, once.  While the interpreter
    # finalizes no code is imported: its warnings show as without a module.
    fqname = _moduletype.__getattribute__(mod, '__name__')
    if sys.is_finalizing():
        raise AttributeError(name)
    object.__setattr__(mod, '__class__', _moduletype)
    try:
        found = sys.importManager.importinto(mod)
    except BaseException:
        if sys.modules.get(fqname) is mod:
            del sys.modules[fqname]
        raise
    if not found:
        if sys.modules.get(fqname) is mod:
            del sys.modules[fqname]
        raise AttributeError("module %r has no attribute %r" % (fqname, name))


def _setthreadhook():
    # threading takes its excepthook (and __excepthook__) from _thread when
    # it is imported: in its place, one that shows the packed sources.
    import _thread
    if getattr(_thread._excepthook, '__module__', None) != __name__:
        _thread._excepthook = threadexcepthook


_cthreadhook = __import__('_thread')._excepthook


def threadexcepthook(args, /):
    """Report an exception a thread left, as _thread's own hook does.

    Its traceback goes through the traceback module, which shows the packed
    sources; _thread's hook would look for them on disk.
    """
    try:
        import traceback
    except ImportError:
        return _cthreadhook(args)
    if args.exc_type == SystemExit:
        return
    stderr = sys.stderr
    if stderr is None and args.thread is not None:
        stderr = getattr(args.thread, '_stderr', None)
    if stderr is None:
        return
    name = args.thread.name if args.thread is not None else __import__('_thread').get_ident()
    print("Exception in thread %s:" % name, file=stderr, flush=True)
    traceback.print_exception(args.exc_type, args.exc_value, args.exc_traceback, file=stderr)
    stderr.flush()


# --- running code as __main__ ------------------------------------------------------

def finish(run, *args):
    """Call run(*args); return the exit status python3 would give.

    0 when it returns; after any other error than SystemExit its traceback
    (without this module's frames) and 1, or _SIGINT_DEATH for a
    KeyboardInterrupt.  SystemExit passes.
    """
    try:
        run(*args)
    except SystemExit:
        raise
    except BaseException as e:
        report(e)
        return _SIGINT_DEATH if isinstance(e, KeyboardInterrupt) else 1
    return 0


def report(error):
    """Print `error` as python3 prints an uncaught one, without this module's frames.

    The traceback module reads the lines through linecache, which knows the
    packed sources; the interpreter's own printing (any other hook) would
    look for them on disk.
    """
    import iu
    own = [globals(), iu.__dict__]
    if 'archive' in sys.modules:
        own.append(sys.modules['archive'].__dict__)
    tb = iu.withoutframes(error.__traceback__, own)
    error.__traceback__ = tb
    if sys.excepthook is sys.__excepthook__:
        try:
            import traceback
        except ImportError:
            pass
        else:
            traceback.print_exception(type(error), error, tb)
            return
    sys.excepthook(type(error), error, tb)


def cleanmain(**attributes):
    """Return __main__'s namespace as python3 starts it, with `attributes` set.

    The bootstrap scripts' names go; what python3 gives every main module
    stays or is set.
    """
    main = sys.modules['__main__']
    namespace = main.__dict__
    for name in [n for n in namespace if n not in ('__name__', '__builtins__')]:
        del namespace[name]
    namespace.update(__doc__=None, __package__=None, __loader__=None, __spec__=None,
                     __annotations__={})
    namespace.update(attributes)
    return namespace


def pinsource(filename, source):
    """Let tracebacks and warnings show `source` for `filename`, whatever is on disk."""
    import iu
    iu.pinsource(filename, source)


def _startpath(path):
    # python3 puts the script's directory (or the current one) first on
    # sys.path, unless -I, -P or PYTHONSAFEPATH says not to.
    import posix
    safe = _options.get('safe_path') or sys.flags.safe_path or (
        not sys.flags.ignore_environment and posix.environ.get(b'PYTHONSAFEPATH'))
    if not safe:
        sys.path.insert(0, path)


def _programname():
    # The name python3 uses in its usage messages: the command as given.
    return sys.orig_argv[0] if sys.orig_argv else sys.executable


# --- the python3 command line ---------------------------------------------------------

def runcommand(code):
    """python3 -c CODE."""
    _startpath('')
    if 'multiprocessing' in code:
        # The helpers multiprocessing starts this way (forkserver, resource
        # tracker) may need the program's main module.
        fixmultiprocessing()
    namespace = cleanmain(__loader__=_builtinimporter())
    try:
        co = compile(code + '\n', '<string>', 'exec')
    except SyntaxError as e:
        report(e)
        return 1
    return finish(exec, co, namespace)


def runmodule(name):
    """python3 -m MODULE."""
    import posix
    _startpath(posix.getcwd())
    try:
        mod = findmain(name)
    except ImportError as e:
        return _fail("Error while finding module specification for %r (%s: %s)"
                     % (name, type(e).__name__, e))
    if isinstance(mod, str):
        return _fail(mod)
    if name.startswith('multiprocessing'):
        fixmultiprocessing()
    co = mod.__dict__.pop('__co__')
    spec = mod.__spec__
    sys.argv[0] = getattr(mod, '__file__', None) or name
    namespace = cleanmain(__file__=sys.argv[0], __cached__=None, __loader__=mod.__loader__,
                          __spec__=spec, __package__=spec.parent)
    _notesource(co, mod)
    return finish(exec, co, namespace)


def runscript(path):
    """python3 FILE; the executable's own file is the program (a restart)."""
    if _isprogram(path):
        sys.argv[0] = path
        return runprogram()
    try:
        with open(path, 'rb') as f:
            source = f.read()
    except OSError as e:
        sys.stderr.write("%s: can't open file %r: [Errno %d] %s\n"
                         % (_programname(), _absolute(path), e.errno, e.strerror))
        return 2
    if _options.get('skip_first_line'):
        source = source[source.find(b'\n') + 1:] if b'\n' in source else b''
    filename = _absolute(path)
    _startpath(_dirname(_realpath(filename)))
    if b'multiprocessing' in source:
        fixmultiprocessing()
    import _frozen_importlib_external
    namespace = cleanmain(__file__=filename, __cached__=None,
                          __loader__=_frozen_importlib_external.SourceFileLoader('__main__',
                                                                                 filename))
    return _runsource(source, filename, namespace)


def runstdin(target):
    """python3 - (and python3 with nothing to run): the program from standard input."""
    _startpath('')
    namespace = cleanmain(__file__='<stdin>', __cached__=None, __loader__=_builtinimporter())
    if sys.stdin is not None and sys.stdin.isatty():
        return _interact(namespace)
    source = sys.stdin.buffer.read() if sys.stdin is not None else b''
    return _runsource(source, '<stdin>', namespace)


def _runsource(source, filename, namespace):
    try:
        co = compile(source, filename, 'exec', dont_inherit=True)
    except SyntaxError as e:
        report(e)
        return 1
    return finish(exec, co, namespace)


def _interact(namespace):
    # A terminal: python3's interactive prompt, as far as the packed
    # standard library allows.
    try:
        import code
    except ImportError:
        sys.stderr.write("%s: no interactive prompt in this package (pack `code` to have one)\n"
                         % _programname())
        return 1
    banner = None
    if not sys.flags.quiet:
        banner = ('Python %s on %s\nType "help", "copyright", "credits" or "license" '
                  'for more information.' % (sys.version, sys.platform))
    return finish(code.interact, banner, None, namespace, '')


def printversion(target):
    """python3 -V (-VV: the whole version text)."""
    level = _options.get('version', 1)
    print('Python ' + (sys.version if level >= 2 else sys.version.split()[0]))
    return 0


def printhelp(target):
    """python3 -h."""
    sys.stdout.write(_USAGE % _programname() + _HELP)
    return 0


def usageerror(message):
    """A command line python3 refuses: its message and usage, status 2."""
    sys.stderr.write(message + '\n' + _USAGE % _programname() + _TRY_HELP)
    return 2


def runfork(target):
    """multiprocessing's child of the spawn method: --multiprocessing-fork KEY=VALUE..."""
    fixmultiprocessing()
    from multiprocessing import spawn
    sys.argv[:] = [sys.executable] + sys.argv
    # Reads the keys from sys.argv, runs the child and exits.
    return finish(spawn.freeze_support)


_RUNNERS = {
    'command': runcommand, 'module': runmodule, 'script': runscript, 'stdin': runstdin,
    'interactive': runstdin, 'version': printversion, 'help': printhelp, 'error': usageerror,
    'fork': runfork,
}


def _builtinimporter():
    import _frozen_importlib
    return _frozen_importlib.BuiltinImporter


def _fail(message):
    sys.stderr.write("%s: %s\n" % (sys.executable, message))
    return 1


def findmain(name):
    """Return the new module (code in __co__) to run as the main module `name`.

    A package's own __main__ stands for it.  Returns python3's message when
    there is none; raises what importing its package raises.
    """
    mod = sys.importManager.findcode(name)
    if mod is not None and hasattr(mod, '__path__'):
        if name.endswith('.__main__'):
            return "Cannot use package as __main__ module"
        mod = sys.importManager.findcode(name + '.__main__')
        if mod is None:
            return ("No module named %s.__main__; '%s' is a package and cannot be "
                    "directly executed" % (name, name))
    if mod is None:
        return "No module named %s" % name
    if '__co__' not in mod.__dict__:
        return "No code object available for %s" % name
    return mod


def _notesource(co, mod):
    # A module run as __main__ is looked up under its real name.
    get_source = getattr(mod.__loader__, 'get_source', None)
    if get_source is not None:
        import iu
        iu.notesource(co.co_filename, get_source, mod.__spec__.name)


def _isprogram(path):
    # Whether `path` is this executable (what the entry leads to).
    import posix
    try:
        a, b = posix.stat(path), posix.stat(sys.executable)
    except (OSError, ValueError):
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _absolute(path):
    import posix
    if path.startswith('/'):
        return path
    return posix.getcwd() + '/' + path


def _realpath(path):
    # The script's own links resolved, as python3 does for sys.path[0].
    import posix
    for _ in range(40):
        try:
            target = posix.readlink(path)
        except (OSError, ValueError):
            return path
        path = target if target.startswith('/') else _dirname(path) + '/' + target
    return path


def _dirname(path):
    head = path.rpartition('/')[0]
    return head or ('/' if path.startswith('/') else '')


# --- multiprocessing's children ----------------------------------------------------

def fixmultiprocessing():
    """Make multiprocessing's children find the program's main module.

    A child started by spawn or forkserver runs the parent's main module
    again as __mp_main__, so that what the parent pickled by reference is
    found.  multiprocessing would read it from a file or import it by name;
    here the main module is the program inside this executable, and modules
    come through the import manager.
    """
    try:
        from multiprocessing import spawn
    except ImportError:
        return                  # not packed: no child of it to prepare
    spawn._fixup_main_from_path = _fixup_main_from_path
    spawn._fixup_main_from_name = _fixup_main_from_name


def _fixup_main_from_path(main_path):
    runmpmain(main_path)


def _fixup_main_from_name(mod_name):
    from multiprocessing import spawn
    current = sys.modules['__main__']
    if mod_name == '__main__' or mod_name.endswith('.__main__'):
        return
    if getattr(current.__spec__, 'name', None) == mod_name:
        return
    mod = findmain(mod_name)
    if isinstance(mod, str):
        raise ImportError(mod, name=mod_name)
    co = mod.__dict__.pop('__co__')
    mod.__name__ = '__mp_main__'
    spawn.old_main_modules.append(current)
    sys.modules['__main__'] = sys.modules['__mp_main__'] = mod
    exec(co, mod.__dict__)


def runmpmain(main_path):
    """Run the program's script as the module __mp_main__, which then stands as
    __main__ too; its `if __name__ == "__main__"` part stays out."""
    from multiprocessing import spawn
    current = sys.modules['__main__']
    if getattr(current, '__file__', None) == main_path:
        return
    code, source, filename = _program
    mod = type(sys)('__mp_main__')
    # The names the bootstrap scripts leave in the program's namespace.
    mod.__dict__.update(__builtins__=builtins, archive=sys.modules['archive'],
                        iu=sys.modules['iu'], sys=sys, __file__=filename)
    pinsource(filename, source)
    spawn.old_main_modules.append(current)
    sys.modules['__main__'] = sys.modules['__mp_main__'] = mod
    exec(code, mod.__dict__)
