#!/usr/bin/env python3
"""Limits of the HTTP server, with short limits from the configuration: the head
deadline, connection admission with eviction of the oldest idle connection and
503 when every slot is busy, the head size and header count, the header rules,
the interim 100 Continue, and an unread body drained so that the answer
arrives. Every client here is a loopback peer, so the loopback reserve simply
adds to maxConnections."""

import os
import socket
import threading
import time
import unittest

import gate_harness as h
import gate_main

GATE = None

MAX_CONNECTIONS = 4
LOOPBACK_RESERVE = 2
SLOTS = MAX_CONNECTIONS + LOOPBACK_RESERVE
MAX_HEAD = 2048

STATUS = b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"
STATUS_ANSWER = h.json_answer(200, '{"status": true}')
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def gate_home(**limits):
    merged = {"maxConnections": MAX_CONNECTIONS, "loopbackConnections": LOOPBACK_RESERVE,
              "maxHeadBytes": MAX_HEAD, "headTimeoutMs": 5000, "bodyIdleTimeoutMs": 5000}
    merged.update(limits)
    return h.Home(GATE, limits=merged)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def closed_silently(sock, timeout):
    """True when the peer closes (or resets) within `timeout` without a byte."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Server(unittest.TestCase):
    def home(self, **limits):
        home = gate_home(**limits)
        self.addCleanup(home.close)
        home.start_http()
        return home

    def client(self, home):
        s = h.connect(home.http_port)
        self.addCleanup(s.close)
        return s

    def busy_client(self, home):
        """A create request whose body never comes: its handler waits in the body
        read. The interim 100 Continue shows that the connection is busy."""
        s = self.client(home)
        s.sendall(b"POST /api/v1/sessions HTTP/1.1\r\nContent-Type: application/json\r\n"
                  b"Expect: 100-continue\r\nContent-Length: 40\r\n\r\n")
        self.assertEqual(recv_exactly(s, len(CONTINUE)), CONTINUE)
        return s

    def newcomer(self, home):
        """What a new connection that sends nothing receives. (A request sent
        before a 503 arrives could turn the close into a reset.)"""
        with h.connect(home.http_port, timeout=5) as s:
            return h.read_all(s)

    # -- head deadline ------------------------------------------------------

    def test_head_deadline(self):
        home = self.home(headTimeoutMs=300)

        # Silent: closed without an answer, after the deadline and not before.
        s = self.client(home)
        began = time.monotonic()
        self.assertTrue(closed_silently(s, 4))
        self.assertGreater(time.monotonic() - began, 0.2)

        # Half a request line: 408.
        s = self.client(home)
        s.sendall(b"GET /api/v1/sta")
        self.assertEqual(h.read_all(s), h.error_page(408))

        # A client trickling bytes gets 408 at the deadline counted from its
        # connection, not from its last byte.
        s = self.client(home)
        began = time.monotonic()
        got = []

        def reader():
            got.append(h.read_all(s))
        t = threading.Thread(target=reader)
        t.start()
        for b in b"GET /api/v1/status HTTP/1.1\r\nX-Slow: " + b"a" * 30:
            if not t.is_alive():
                break
            try:
                s.send(bytes([b]))
            except OSError:
                break
            time.sleep(0.05)
        t.join(h.TIMEOUT)
        self.assertEqual(got, [h.error_page(408)])
        # Bytes every 50 ms would keep a moving deadline away for over 3 s.
        self.assertLess(time.monotonic() - began, 2.5, "the deadline moved with the bytes")

        # The server still answers.
        self.assertEqual(h.exchange(home.http_port, STATUS), STATUS_ANSWER)

    # -- admission ----------------------------------------------------------

    def test_idle_connections_are_evicted_oldest_first_and_busy_ones_kept(self):
        home = self.home()
        busy = self.busy_client(home)
        # Connections are taken in the order they were opened.
        idle = [self.client(home) for _ in range(SLOTS - 1)]
        # Every slot is taken; a newcomer evicts the oldest idle connection,
        # never the busy one. Its own slot frees when it is answered, so one
        # more idle connection fills the registry again for the next round.
        for n in range(2):
            with self.subTest(newcomer=n):
                self.assertEqual(h.exchange(home.http_port, STATUS), STATUS_ANSWER)
                self.assertTrue(closed_silently(idle[n], 2), "oldest idle one not evicted")
                for later in idle[n + 1:]:
                    self.assertFalse(closed_silently(later, 0.05), "a newer one was evicted")
                idle.append(self.client(home))
        # The busy request is still served once its body arrives.
        busy.sendall(b'{"library_version": "1"}'.ljust(40))
        r = h.Response(h.read_all(busy))
        self.assertEqual(r.status, 200, r)

    def test_every_slot_busy_gets_503_and_the_server_recovers(self):
        # The busy ones stay busy for 10 s, far longer than the test needs.
        home = self.home(bodyIdleTimeoutMs=10000)
        busy = [self.busy_client(home) for _ in range(SLOTS)]
        for _ in range(2):
            # Answered at once, not once a busy slot frees; the bound leaves
            # room for a slow machine.
            began = time.monotonic()
            self.assertEqual(self.newcomer(home), h.error_page(503))
            self.assertLess(time.monotonic() - began, 5)
        # Clients that give up free their slots.
        for s in busy:
            s.close()

        def served():
            try:
                return h.exchange(home.http_port, STATUS) == STATUS_ANSWER
            except OSError:  # a 503 close may reset the request being sent
                return False
        h.wait_until(served, step=0.1, what="a slot freed")
        self.assertIsNone(home.processes[0].poll())

    # -- head rules -----------------------------------------------------------

    def test_head_rules(self):
        # A head limit of half the server's read size: a complete head over the
        # limit arrives in one read, so nothing is left unread when the server
        # answers and closes (unread bytes would turn the close into a reset).
        limit = 1024
        home = self.home(maxHeadBytes=limit)

        def head(lines, body=b""):
            return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

        def headers(n):
            return ["GET /api/v1/status HTTP/1.1"] + ["X-H{:02}: v".format(i) for i in range(n)]
        filler = "X-Fill: " + "f" * (limit - 60)  # a head of limit - 19 bytes
        exact = b"GET / HTTP/1.1\r\nX-Fill: "
        exact += b"f" * (limit - len(exact))
        assert len(exact) == limit
        over = head(["GET /api/v1/status HTTP/1.1", filler + "f" * 60])
        assert limit < len(over) < 2 * limit
        cases = [
            ("48 header fields", head(headers(48)), STATUS_ANSWER),
            ("49 header fields", head(headers(49)), h.error_page(431)),
            ("head just under the limit", head(["GET /api/v1/status HTTP/1.1", filler]),
             STATUS_ANSWER),
            ("complete head over the limit", over, h.error_page(431)),
            ("limit reached without the blank line", exact, h.error_page(431)),
            ("HTTP/1.0", b"GET /api/v1/status HTTP/1.0\r\n\r\n", STATUS_ANSWER),
            ("bare line feeds", b"GET /api/v1/status HTTP/1.1\n\n", h.error_page(400)),
            ("HTTP/2.0", b"GET /api/v1/status HTTP/2.0\r\n\r\n", h.error_page(400)),
            ("no version", b"GET /api/v1/status\r\n\r\n", h.error_page(400)),
            ("garbage line", b"\x01\x02 hello\r\n\r\n", h.error_page(400)),
            ("space in a header name", head(["GET / HTTP/1.1", "Bad Name: x"]),
             h.error_page(400)),
            ("target not UTF-8", b"GET /api/\xff\xfe HTTP/1.1\r\n\r\n", h.error_page(400)),
            ("chunked with a length",
             head(["POST /api/v1/sessions HTTP/1.1", "Transfer-Encoding: chunked",
                   "Content-Length: 5"], b"hello"), h.error_page(411)),
            ("identity transfer encoding",
             head(["GET /api/v1/status HTTP/1.1", "transfer-encoding: identity"]),
             h.error_page(411)),
            ("same length twice",
             head(["GET /api/v1/status HTTP/1.1", "Content-Length: 5", "content-length: 5"],
                  b"hello"), STATUS_ANSWER),
            ("two lengths", head(["GET /api/v1/status HTTP/1.1", "Content-Length: 5",
                                  "Content-Length: 6"], b"hello!"), h.error_page(400)),
            ("signed length", head(["GET /api/v1/status HTTP/1.1", "Content-Length: +5"],
                                   b"hello"), h.error_page(400)),
            ("negative length", head(["GET /api/v1/status HTTP/1.1", "Content-Length: -1"]),
             h.error_page(400)),
            ("empty length", head(["GET /api/v1/status HTTP/1.1", "Content-Length:"]),
             h.error_page(400)),
            ("length over 64 bits",
             head(["GET /api/v1/status HTTP/1.1", "Content-Length: 18446744073709551616"]),
             h.error_page(400)),
            ("length over 1 GiB",
             head(["POST /api/v1/sessions HTTP/1.1", "Content-Length: 1073741825"]),
             h.error_page(413)),
            ("1 GiB on an unknown path",
             head(["POST /nowhere HTTP/1.1", "Content-Length: 1073741824"]),
             h.error_page(404)),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                self.assertEqual(h.exchange(home.http_port, request), expected)

    # -- bodies ---------------------------------------------------------------

    def test_expect_100_continue(self):
        home = self.home()
        # The interim line comes before the handler reads the body.
        s = self.client(home)
        s.sendall(b"POST /api/v1/sessions HTTP/1.1\r\nContent-Type: application/json\r\n"
                  b"Expect: 100-Continue \r\nContent-Length: 24\r\n\r\n")
        self.assertEqual(recv_exactly(s, len(CONTINUE)), CONTINUE)
        s.sendall(b'{"library_version": "1"}')
        r = h.Response(h.read_all(s))
        self.assertEqual(r.status, 200, r)

        cases = [
            ("unknown path", b"POST /nowhere HTTP/1.1\r\nExpect: 100-continue\r\n"
                             b"Content-Length: 5\r\n\r\n", h.error_page(404)),
            ("body already here", b"POST /api/v1/sessions HTTP/1.1\r\n"
                                  b"Expect: 100-continue\r\nContent-Length: 5\r\n\r\n[1,2]",
             h.json_answer(400, '{"message": "Did not attempt to load JSON data because the '
                                'request Content-Type was not \'application/json\'."}')),
            ("other expectation", b"POST /api/v1/sessions/99/fwp HTTP/1.1\r\n"
                                  b"Expect: something\r\nContent-Length: 0\r\n\r\n",
             h.json_answer(401, '{"error":"Session with given id: 99 does not exist"}')),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                self.assertEqual(h.exchange(home.http_port, request), expected)

    def test_body_that_stops_coming_is_answered_400_after_the_idle_time(self):
        home = self.home(bodyIdleTimeoutMs=500)
        s = self.client(home)
        s.sendall(b"POST /api/v1/sessions HTTP/1.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 30\r\n\r\n{\"library")
        began = time.monotonic()
        self.assertEqual(h.read_all(s), h.error_page(400))
        self.assertGreater(time.monotonic() - began, 0.4)
        self.assertEqual(home.http("GET", "/api/v1/sessions").body, b'{"sessions": []}\n')

    def test_unread_body_is_drained_so_the_answer_arrives(self):
        home = self.home()
        body = os.urandom(4 << 20)
        for path, expected in [("/api/v1/status", h.error_page(405)),
                               ("/nowhere", h.error_page(404))]:
            with self.subTest(path=path):
                s = self.client(home)
                s.sendall("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n".format(
                    path, len(body)).encode())
                s.sendall(body)
                self.assertEqual(h.read_all(s), expected)


if __name__ == "__main__":
    gate_main.main()
