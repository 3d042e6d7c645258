"""A loopback proxy in front of the store that sees each OP_MSG command the service sends and,
through a policy, forwards it, holds it (never forwarded, the connection kept open) or closes the
service's connection in its place. Used to fail or stall chosen store calls of the running
service without touching the others."""
import socket
import struct
import threading

import bson

from servers import free_port

FORWARD, HOLD, CLOSE = "forward", "hold", "close"


def command(msg):
    """(command name, collection, command body) of an OP_MSG, or (None, None, None)."""
    if len(msg) < 21 or struct.unpack_from("<i", msg, 12)[0] != 2013:
        return None, None, None
    pos = 20
    while pos < len(msg):
        kind = msg[pos]
        pos += 1
        size = struct.unpack_from("<i", msg, pos)[0]
        if kind == 0:
            body = bson.decode(msg[pos:pos + size])
            name = next(iter(body), None)
            return name, body.get(name), body
        pos += size
    return None, None, None


def _read(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


class MongoProxy:
    """policy(name, collection, body) -> FORWARD, HOLD or CLOSE; after(name, collection, body) is
    called once a forwarded command has been written upstream. Both run under one lock, in the
    order the commands arrive."""

    def __init__(self, upstream_port, policy=None, after=None):
        self.upstream = upstream_port
        self.port = free_port()
        self.policy = policy or (lambda name, coll, body: FORWARD)
        self.after = after or (lambda name, coll, body: None)
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def uri_settings(self, **extra):
        """The service's Mongo section pointing at this proxy."""
        settings = {"Addr": "mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=3000" % self.port,
                    "DBName": "kesto", "PoolSize": 20, "HeartbeatInterval": 10, "MaxConnIdleTime": 60}
        settings.update(extra)
        return settings

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream))
            threading.Thread(target=self._up, args=(client, server), daemon=True).start()
            threading.Thread(target=self._down, args=(server, client), daemon=True).start()

    def _up(self, client, server):
        try:
            while True:
                head = _read(client, 4)
                msg = head + _read(client, struct.unpack("<i", head)[0] - 4)
                name, coll, body = command(msg)
                with self.lock:
                    action = self.policy(name, coll, body)
                if action == HOLD:
                    continue
                if action == CLOSE:
                    for s in (client, server):
                        try:
                            s.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                        s.close()
                    return
                server.sendall(msg)
                with self.lock:
                    self.after(name, coll, body)
        except OSError:
            pass

    @staticmethod
    def _down(server, client):
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass

    def close(self):
        self.sock.close()
