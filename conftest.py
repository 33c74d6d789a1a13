"""Settings shared by every end-to-end suite."""

import atexit
import os
import shutil
import signal
import tempfile

# Packed programs keep their binaries in the user's cache between runs. The
# suites test the extracting run unless a test turns the cache on (with a
# cache directory of its own), and never touch the cache of whoever runs them.
os.environ["ZOK_CACHE"] = "off"
os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix="zok-test-cache.")
atexit.register(shutil.rmtree, os.environ["XDG_CACHE_HOME"], True)

# A test run started in the background may inherit SIGINT and SIGQUIT ignored,
# and programs keep an ignored signal across exec: the programs under test
# would then never see Ctrl-C. The tests that press it need the defaults.
for _sig in (signal.SIGINT, signal.SIGQUIT):
    if signal.getsignal(_sig) == signal.SIG_IGN:
        signal.signal(_sig, signal.default_int_handler if _sig == signal.SIGINT else signal.SIG_DFL)
