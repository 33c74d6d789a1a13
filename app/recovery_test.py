"""Recovery from losses while the client repeats itself: a table of loss and
duplicate patterns for windows of 1, 4 and 16 blocks, reads and uploads, each
of which must finish within a bound.

The client repeats its last packet five times as often as the server's wait
runs out, as iPXE-like clients do.  Those repeats are no progress: they must
not restart the server's wait, or a lost block is never sent again (reads
stalled at a lost block until the client gave up).  `bench/recovery` runs the
window-1 patterns against tftpd-hpa too.
"""

import time

import pytest

from serverkit import (LOCAL, LOSS_PATTERNS as PATTERNS, LossyClient, Lost, Recorder,
                       connection_kind, lossy_content, running_server)

WAIT = 0.2                                  # the server's wait for its client
REPEAT = WAIT / 5                           # how often the client repeats itself
CONTENT = lossy_content()


def bound(losses):
    # A loss costs the server one wait at most; the rest is generous room
    # for a loaded machine.
    return WAIT * (1.5 * losses + 1) + 1.5


@pytest.fixture(scope="module")
def served():
    recorder = Recorder()
    recorder.files[b"f"] = CONTENT
    with running_server(connection_kind(recorder, timeout=WAIT)) as server:
        yield server, recorder


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("window", [1, 4, 16])
@pytest.mark.parametrize("direction", ["read", "upload"])
def test_losses_with_a_repeating_client_are_recovered_within_a_bound(served, direction,
                                                                    window, pattern):
    server, recorder = served
    lost = PATTERNS[pattern](window)
    limit = bound(len(lost.get("lose", ())) + len(lost.get("lose_acks", ())))
    client = LossyClient((LOCAL, server.port), window, REPEAT, give_up=limit, **lost)
    uploads = len(recorder.uploads)
    try:
        if direction == "read":
            got, took = client.read(b"f")
            assert got == CONTENT
        else:
            took = client.upload(b"up", CONTENT)
    except Lost as exc:
        pytest.fail(f"the transfer stalled: the client {exc}")
    finally:
        client.close()
    assert took < limit
    if direction == "upload":
        # The last block is acknowledged before it is stored.
        sink = recorder.uploads[uploads]
        deadline = time.monotonic() + 5
        while not sink.closed and time.monotonic() < deadline:
            time.sleep(0.01)
        assert sink.getvalue() == CONTENT
