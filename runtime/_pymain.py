# Bootstrap module: make the packed program behave as `python3 program.py`
# would, and its executable work as `python3` itself where the standard
# library starts an interpreter for its helpers.  The launcher installs it
# beside iu and archive, compiled when the package was made (no start pays
# for compiling it); the script `_startmain` calls run() after the import
# manager is installed, and takes the module out of sys.modules first.
#
# - exit() and quit(), which the interpreter's `site` would have added.
# - sys.executable is this executable.  Started with one of these command
#   lines, it runs that against its own archive instead of the program, and
#   ends with the status python3 would:
#       [interpreter flags] -c CODE [ARG ...]
#       [interpreter flags] -m MODULE [ARG ...]
#       --multiprocessing-fork [KEY=VALUE ...]  (multiprocessing's spawn child)
#   Interpreter flags are the ones the standard library passes on (-I -S -E
#   -B -s -W ARG -X ARG ...): -W and -X take effect, the rest are accepted.
#   Any other command line is the program's own and is left alone.


def run():
    import builtins
    import sys
    import _io
    import _frozen_importlib_external
    import _sitebuiltins

    # Interpreter flags without a value, and those that take one.
    plainflags = frozenset('bBdEIOPqRsSuv')
    valueflags = frozenset('WX')
    # The package trailer, at the very end of the executable: magic (its last
    # byte names the format, 1 or 2), then package length, TOC offset, TOC
    # length, Python version (u32, big-endian).
    trailermagics = (b'ZOK\x0c\x0b\x0a\x0b\x0e', b'ZOK\x0c\x0b\x0a\x0b\x0f')
    trailerlength = 24
    tocfixed = 18                   # a TOC entry's fixed part, before its name

    def setquit():
        # As `site` does: names that tell how to leave, and leave when called.
        for name in ('exit', 'quit'):
            if not hasattr(builtins, name):
                setattr(builtins, name, _sitebuiltins.Quitter(name, 'Ctrl-D (i.e. EOF)'))

    def parse(args):
        # Given the arguments after the executable, return (flags, mode,
        # target, rest) for an interpreter command line, else None.  flags
        # are (letter, value) pairs; mode is 'c', 'm' or 'fork'.
        if args[:1] == ['--multiprocessing-fork']:
            return [], 'fork', None, args[1:]
        flags = []
        i = 0
        while i < len(args):
            arg = args[i]
            i += 1
            if len(arg) < 2 or arg[0] != '-' or arg[1] == '-':
                return None
            for j in range(1, len(arg)):
                letter = arg[j]
                if letter in plainflags:
                    flags.append((letter, None))
                    continue
                if letter not in 'cm' and letter not in valueflags:
                    return None
                # The value is the rest of this argument, or the next one.
                value = arg[j + 1:]
                if not value:
                    if i == len(args):
                        return None
                    value = args[i]
                    i += 1
                if letter in 'cm':
                    return flags, letter, value, args[i:]
                flags.append((letter, value))
                break
        return None

    def applyflags(flags):
        # Make the flags that can still act do so, and record them where
        # the standard library reads them for its own children.
        for letter, value in flags:
            if letter == 'W':
                sys.warnoptions.append(value)
                try:
                    import warnings
                except ImportError:
                    continue
                warnings._processoptions([value])
            elif letter == 'X':
                key, eq, text = value.partition('=')
                sys._xoptions[key] = text if eq else True
            elif letter == 'B':
                sys.dont_write_bytecode = True

    def finish(run, *args):
        # Call run(*args), then end the process as python3 would: 0, the code
        # of a SystemExit, or 1 after printing the traceback of any other
        # error (without this function's own frame).
        try:
            run(*args)
        except SystemExit:
            raise
        except BaseException as e:
            tb = e.__traceback__.tb_next
            sys.excepthook(type(e), e.with_traceback(tb), tb)
            raise SystemExit(130 if isinstance(e, KeyboardInterrupt) else 1) from None
        raise SystemExit(0)

    def cleanmain():
        # __main__ as python3 -c gives it: only the import attributes.
        main = sys.modules['__main__']
        for name in [n for n in main.__dict__ if not n.startswith('__')]:
            del main.__dict__[name]
        return main.__dict__

    def optimizelevel(flags):
        return sum(1 for letter, _ in flags if letter == 'O')

    def runcode(code, flags, rest):
        sys.argv[:] = ['-c'] + rest
        if 'multiprocessing' in code:
            # The helpers multiprocessing starts this way (forkserver,
            # resource tracker, spawn without sys.frozen) may need the
            # program's main module.
            fixmultiprocessing()
        namespace = cleanmain()
        co = compile(code, '<string>', 'exec', optimize=optimizelevel(flags) or -1)
        finish(exec, co, namespace)

    def findmain(name):
        # Given a module name, return its new module (code in __co__) to run
        # as the main module; a package's own __main__ stands for it.
        mod = sys.importManager.findcode(name)
        if mod is not None and hasattr(mod, '__path__'):
            if name.endswith('.__main__'):
                fail("Cannot use package as __main__ module")
            mod = sys.importManager.findcode(name + '.__main__')
            if mod is None:
                fail("No module named %s.__main__; '%s' is a package and cannot be "
                     "directly executed" % (name, name))
        if mod is None:
            fail("No module named %s" % name)
        if '__co__' not in mod.__dict__:
            fail("No code object available for %s" % name)
        return mod

    def fail(message):
        sys.stderr.write("%s: %s\n" % (sys.executable, message))
        raise SystemExit(1)

    def runmodule(name, rest):
        sys.argv[:] = ['-m'] + rest
        try:
            mod = findmain(name)
        except ImportError as e:
            fail("Error while finding module %r (%s: %s)"
                 % (name, type(e).__name__, e))
        if name.startswith('multiprocessing'):
            fixmultiprocessing()
        namespace = cleanmain()
        co = mod.__dict__.pop('__co__')
        sys.argv[0] = getattr(mod, '__file__', None) or name
        namespace.update(__name__='__main__', __file__=sys.argv[0], __cached__=None,
                         __doc__=None, __loader__=mod.__loader__, __spec__=mod.__spec__,
                         __package__=mod.__spec__.parent)
        finish(exec, co, namespace)

    def runfork(rest):
        fixmultiprocessing()
        from multiprocessing import spawn
        # Reads the keys from sys.argv, runs the child and exits.
        finish(spawn.freeze_support)

    # --- multiprocessing's children -------------------------------------------

    def fixmultiprocessing():
        # A child started by spawn or forkserver runs the parent's main
        # module again as __mp_main__, so that what the parent pickled by
        # reference is found.  multiprocessing would read it from a file or
        # import it by name; here the main module is the program inside this
        # executable, and modules come through the import manager.
        try:
            from multiprocessing import spawn
        except ImportError:
            return                  # not packed: no child of it to prepare
        prepare = spawn.prepare

        def fixup_main_from_path(main_path):
            runprogram(main_path)

        def fixup_main_from_name(mod_name):
            current = sys.modules['__main__']
            if mod_name == '__main__' or mod_name.endswith('.__main__'):
                return
            if getattr(current.__spec__, 'name', None) == mod_name:
                return
            mod = findmain(mod_name)
            co = mod.__dict__.pop('__co__')
            mod.__name__ = '__mp_main__'
            spawn.old_main_modules.append(current)
            sys.modules['__main__'] = sys.modules['__mp_main__'] = mod
            exec(co, mod.__dict__)

        def prepare_child(data):
            prepare(data)
            # Started by the program itself, whose __main__ gave no file
            # name: it is still the program that must be found again.
            if ('init_main_from_name' not in data and 'init_main_from_path' not in data
                    and data.get('sys_argv', [None])[0] == sys.executable):
                runprogram(None)

        spawn._fixup_main_from_path = fixup_main_from_path
        spawn._fixup_main_from_name = fixup_main_from_name
        spawn.prepare = prepare_child

    def runprogram(main_path):
        # Run the program's script as the module __mp_main__, which then
        # stands as __main__ too; its `if __name__ == "__main__"` part stays out.
        current = sys.modules['__main__']
        if getattr(current, '__file__', None) == main_path and main_path is not None:
            return
        source = programsource(sys.executable)
        if source is None:
            raise ImportError("%s holds no program script" % sys.executable)
        mod = type(sys)('__mp_main__')
        # The names the bootstrap scripts leave in the program's namespace.
        mod.__dict__.update(__builtins__=builtins, archive=sys.modules['archive'],
                            iu=sys.modules['iu'], sys=sys)
        if main_path is not None:
            mod.__file__ = main_path
        # Tracebacks show the program's lines from the package, as its first
        # run does.
        mod.__loader__ = type('ProgramSource', (), {
            'get_source': staticmethod(lambda name: _frozen_importlib_external.decode_source(source))})()
        from multiprocessing import spawn
        spawn.old_main_modules.append(current)
        sys.modules['__main__'] = sys.modules['__mp_main__'] = mod
        exec(compile(source, main_path or '<program>', 'exec'), mod.__dict__)

    def programsource(path):
        # Given the executable, return the source of the last script entry of
        # its package (the program), or None.  Every number is checked
        # against the file before it is used.
        with _io.open(path, 'rb') as f:
            size = f.seek(0, 2)
            if size < trailerlength:
                return None
            f.seek(size - trailerlength)
            trailer = f.read(trailerlength)
            if trailer[:8] not in trailermagics:
                return None
            pkglen, tocoff, toclen = (int.from_bytes(trailer[i:i + 4], 'big')
                                      for i in (8, 12, 16))
            if pkglen > size or tocoff + toclen > pkglen:
                return None
            start = size - pkglen
            f.seek(start + tocoff)
            toc = f.read(toclen)
            script = None
            pos = 0
            while pos + tocfixed <= len(toc):
                length = int.from_bytes(toc[pos:pos + 4], 'big')
                if length < tocfixed or pos + length > len(toc):
                    break
                if toc[pos + 17:pos + 18] == b's':
                    script = [int.from_bytes(toc[pos + i:pos + i + 4], 'big') for i in (4, 8)]
                    script.append(toc[pos + 16])
                pos += length
            if script is None:
                return None
            datapos, stored, flag = script
            if datapos + stored > pkglen:
                return None
            f.seek(start + datapos)
            data = f.read(stored)
        if flag == 1:
            import zlib
            data = zlib.decompress(data)
        return data[:-1] if data.endswith(b'\0') else data

    # --------------------------------------------------------------------------

    setquit()
    found = parse(sys.argv[1:])
    if found is None:
        return
    flags, mode, target, rest = found
    # From here on the program must not run, whatever fails.
    try:
        applyflags(flags)
        if mode == 'c':
            runcode(target, flags, rest)
        elif mode == 'm':
            runmodule(target, rest)
        else:
            runfork(rest)
    except SystemExit:
        raise
    except BaseException as e:
        sys.excepthook(type(e), e, e.__traceback__)
        raise SystemExit(1) from None
