"""Fixtures: the real client library (POMRA_CLIENT_LIBRARY) and the real pomra-server
(POMRA_SERVER) on free ports with the manual clock; CTest passes both, and puts the
package and testing/python (the shared pomra_server fixture) on PYTHONPATH."""

import os

import pytest

import pomra  # from PYTHONPATH: the package as the build stages it
from pomra_server import ServerProcess  # from PYTHONPATH: testing/python

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")
CLIENT_ID = 25


@pytest.fixture
def server(tmp_path):
    binary = os.environ.get("POMRA_SERVER")
    if not binary:
        pytest.fail("set POMRA_SERVER to the pomra-server program (CTest does)")
    process = ServerProcess(binary, str(tmp_path), station=os.path.join(FIXTURES, "station_pt.json"))
    yield process
    process.stop()


@pytest.fixture
def client():
    c = pomra.Client()
    yield c
    # The library holds one connection per process: never leave it to the next test.
    try:
        c.ClientLogoff()
    except pomra.PomraError:
        pass


@pytest.fixture
def logged_on(client, server):
    """An events client (type 7) logged on to the test's server."""
    client.ClientLogonEx(CLIENT_ID, pomra.ClientType.Events, server.host, server.call_port, server.events_port,
                         5000, 0, 0, 0)
    return client
