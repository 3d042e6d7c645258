"""The service against a Redis peer that misbehaves as no real Redis does: it answers PING, then
answers the token look-up with a reply trickled a byte at a time, or with a length far beyond
any token. The look-up must fail within its limits with an error naming what went wrong, and
the start-up must end (status 1) instead of hanging."""
import socket
import threading
import time

import pytest

TRICKLE = b"$100000\r\n" + b"x" * 100000 + b"\r\n"


class HostileRedis:
    """A loopback TCP server: PONG to PING, `answer` to every other command."""

    def __init__(self, answer):
        self.answer = answer
        self.stopping = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            while not self.stopping.is_set():
                data = conn.recv(65536)
                if not data:
                    return
                if b"PING" in data.upper():
                    conn.sendall(b"+PONG\r\n")
                else:
                    self.answer(conn, self.stopping)
        except OSError:
            pass

    def stop(self):
        self.stopping.set()
        for c in self.conns + [self.sock]:
            try:
                c.close()
            except OSError:
                pass


def trickle(conn, stopping):
    for i in range(len(TRICKLE)):
        if stopping.wait(2):
            return
        conn.sendall(TRICKLE[i:i + 1])


def huge_bulk(conn, stopping):
    conn.sendall(b"$99999999999\r\n")
    stopping.wait(120)


@pytest.mark.parametrize("answer,error", [(trickle, "i/o timeout"), (huge_bulk, "size limit of 64 MiB")],
                         ids=["trickled-reply", "huge-bulk-length"])
def test_token_lookup_against_a_hostile_redis_ends(stack, service, answer, error):
    peer = HostileRedis(answer)
    try:
        config = stack.config(Redis__Addrs=["127.0.0.1:%d" % peer.port])
        t0 = time.time()
        svc = service(["-c", config])
        # The look-up of "baseToken" is bounded by the 10 s read limit as a whole (a byte every
        # 2 s would otherwise keep it going for days); then the start-up fails.
        status = svc.wait(timeout=90)
        took = time.time() - t0
        err = svc.stderr()
        assert status == 1, err[-3000:]
        assert "token查询错误" in err and error in err, err[-3000:]
        assert took < 60, took
    finally:
        peer.stop()
