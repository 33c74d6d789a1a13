"""The console writer: transfers never wait for standard output, and what a
stalled output costs is dropped in whole pieces and reported."""

import os
import threading

import pytest

from console import Console, Records


class Stalled:
    """A stream whose writes block until `release` is set, as a full pipe does."""

    def __init__(self):
        self.release = threading.Event()
        self.entered = threading.Event()
        self.text = ""

    def write(self, text):
        self.entered.set()
        self.release.wait(30)
        self.text += text

    def flush(self):
        pass


def in_thread(work, timeout=10.0):
    """Run work() in a thread; fails if it has not returned within timeout."""
    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "a write waited for the stalled output"


def transfers(console, count, counts_per_line=3):
    # Each transfer writes its request line, progress counts and end report.
    for i in range(count):
        console.write(i, "Read file: 'f%05d' mode: octet, " % i)
        for n in range(counts_per_line):
            console.write(i, "%8d%s" % (512 * (n + 1), "\b" * 8), progress=True)
        console.write(i, " read done\n")


@pytest.fixture
def stalled():
    stream = Stalled()
    console = Console(stream)
    console.write("first", "blocked line\n")
    assert stream.entered.wait(5)
    yield console, stream
    stream.release.set()


@pytest.mark.parametrize("count, counts_dropped, lines_dropped", [
    (10, False, False),        # fits: nothing is dropped
    (400, True, False),        # past the first bound: progress counts go
    (5000, True, True),        # past the second: whole lines go too
])
def test_a_stalled_output_never_holds_up_a_writer(stalled, count, counts_dropped,
                                                  lines_dropped):
    console, stream = stalled
    in_thread(lambda: transfers(console, count))
    stream.release.set()
    console.drain(10)
    lines = stream.text.split("\n")
    assert lines[0] == "blocked line"
    body = [line for line in lines[1:] if line and not line.startswith("(console")]
    # Every line is whole: it has its request and its end report.
    assert all(line.startswith("Read file: '") and line.endswith(" read done")
               for line in body), body[:5]
    assert (len(body) < count) == lines_dropped
    has_all_counts = all(line.count("\b" * 8) == 3 for line in body)
    assert has_all_counts != counts_dropped
    notes = [line for line in lines if line.startswith("(console")]
    assert len(notes) == (1 if counts_dropped else 0)
    if lines_dropped:
        assert notes[0].startswith("(console output was not read: %d lines"
                                   % (count - len(body)))


def test_a_begun_line_is_always_finished(stalled):
    console, stream = stalled
    console.write("slow", "Read file: 'slow' mode: octet, ")
    in_thread(lambda: transfers(console, 5000, counts_per_line=0))
    console.write("slow", " read done\n")
    stream.release.set()
    console.drain(10)
    # Its end report went out although new lines were being dropped by then.
    assert "(console output was not read: " in stream.text
    assert stream.text.count("Read file: '") == stream.text.count(" read done\n")


def test_end_closes_only_an_open_line():
    stream = Stalled()
    stream.release.set()
    console = Console(stream)
    assert console.end("idle", " timed out\n") is False
    console.write("busy", "Write file: 'x' mode: octet, ")
    assert console.end("busy", " timed out\n") is True
    console.drain(5)
    assert stream.text == "Write file: 'x' mode: octet,  timed out\n"


def test_a_piece_longer_than_one_pipe_write_arrives_whole():
    # A JSON line with an escaped 512-byte name is longer than PIPE_BUF: it
    # was cut to its first thousand characters.
    import os
    from console import Records
    read, write = os.pipe()
    worker = Console()
    worker.forward(write)
    out = Stalled()
    out.release.set()
    parent = Console(out)
    long_line = "{" + "\\x1b" * 3000 + "}\n"
    worker.write(None, long_line)
    worker.write("transfer", "Read file: 'x' mode: octet, ")
    worker.write("transfer", " read done\n")
    worker.drain(5)
    records = Records(parent)
    records.feed(os.read(read, 1 << 20))
    parent.drain(5)
    os.close(read)
    os.close(write)
    assert out.text == long_line + "Read file: 'x' mode: octet,  read done\n"
