"""Settings shared by every end-to-end suite."""

import signal

# A test run started in the background may inherit SIGINT and SIGQUIT ignored,
# and programs keep an ignored signal across exec: the programs under test
# would then never see Ctrl-C. The tests that press it need the defaults.
for _sig in (signal.SIGINT, signal.SIGQUIT):
    if signal.getsignal(_sig) == signal.SIG_IGN:
        signal.signal(_sig, signal.default_int_handler if _sig == signal.SIGINT else signal.SIG_DFL)
