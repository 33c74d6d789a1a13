"""Fixtures of the server's tests; the helpers they use live in serverkit."""

import pytest

from serverkit import CONSOLE, Client, Recorder, connection_kind, running_server


@pytest.fixture(autouse=True)
def console_of_this_test(capsys):
    """What a test's transfers report is written before the next test starts."""
    yield
    CONSOLE.drain(2.0)


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def server(recorder):
    with running_server(connection_kind(recorder)) as srv:
        yield srv


@pytest.fixture
def client():
    c = Client()
    yield c
    c.close()
