# Bootstrap script: mount the package's module archives and install the
# import manager.  It runs as source in __main__ (no docstring, so that
# __main__.__doc__ stays the application's), while the interpreter's own import
# is still in force: `iu` and `archive` come from sys.modules, where the
# launcher registered them, and `sys` is built in.
import archive
import iu
import sys

# Archived packages load their extension members only from the directories
# the launcher trusts, which are what sys.path holds besides the archives now.
archive.PYZOwner.bindirs = archive.launcherdirs(sys.path)
# Every path text met from now on is offered to the archive owner first.
iu._globalownertypes.insert(0, archive.PYZOwner)
sys.importManager = iu.ImportManager()
sys.importManager.install()
# importlib and pkgutil reach the archives' top levels and package
# directories through a finder of their own.
sys.path_hooks.insert(0, archive.pathhook)
iu.afterimport['pkg_resources'] = archive.adaptpkgresources
# The interpreter may have started on the UTF-8 start-up zip, which holds
# only the codecs such a start needs: the others are in the whole zip beside it.
if getattr(sys.modules.get('encodings'), '__path__', [''])[0].endswith('-utf8.zip/encodings'):
    sys.modules['encodings'].__path__.append(
        sys.modules['encodings'].__path__[0][:-len('-utf8.zip/encodings')] + '.zip/encodings')
# A marker for the application and its libraries that they run from a package.
if not hasattr(sys, 'frozen'):
    sys.frozen = 1
