"""Free TCP ports on 127.0.0.1 for the Python tests, as testsupport/process.cpp picks them for the
C++ ones: the kernel chooses a port that is free at that moment (free_port), and a server that
cannot start on it is tried again on another one (start_on_free_port), since something else may
take the port between the choice and the server's bind.

The black-box tests import this through tests/blackbox/servers.py; the browser tests, which run
as scripts, put this folder on sys.path first.
"""
import socket

ATTEMPTS = 5


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(n):
    """`n` different ports, each free a moment ago (one server that listens on several)."""
    ports = []
    while len(ports) < n:
        port = free_port()
        if port not in ports:
            ports.append(port)
    return ports


def start_on_free_port(start, attempts=ATTEMPTS):
    """Calls start(port) with a free port until it returns; start raises when its server did not
    come up (and has stopped what it started). Returns what start returned; after `attempts`
    failures raises the last error."""
    for attempt in range(attempts):
        try:
            return start(free_port())
        except (OSError, RuntimeError):
            if attempt == attempts - 1:
                raise
