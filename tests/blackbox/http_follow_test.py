#!/usr/bin/env python3
"""Log followers (GET /api/v1/sessions/{id}/log?follow=1) at the smallest
limits: the answer is chunked and ends with the last chunk only when the
firmware has ended and the log is drained; followers have a quota of their own,
so that idle ones never keep the host from the status route; a follower is the
first connection evicted when the listener is full; an idle follower ends after
its lifetime; a follower whose files fail ends too. Every other end closes the
connection without the last chunk, so a client can tell it from the firmware's
end and resume with ?tail=. Every client is a loopback peer."""

import os
import shutil
import socket
import time
import unittest

import gate_harness as h
import gate_main

GATE = None

MAX_CONNECTIONS = 3
LOOPBACK_RESERVE = 1
SLOTS = MAX_CONNECTIONS + LOOPBACK_RESERVE
MAX_FOLLOWERS = 2

STATUS = b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n"
STATUS_ANSWER = h.json_answer(200, '{"status": true}')

# Prints and ends by itself.
QUICK_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
echo "up"
echo "done"
"""

# Prints once, then only feeds the watchdog until SIGTERM.
QUIET_FIRMWARE = """#!/bin/sh
trap 'exit 0' TERM
echo "up"
while :; do echo . >&"$VANTIC_GATE_WATCHDOG_FD"; sleep 0.2 & wait $!; done
"""


class Follower:
    """One follow request whose head has been read; `read_body` reads the
    chunked body to the close."""

    def __init__(self, port, sid, query="follow=1"):
        self.sock = h.connect(port)
        self.sock.sendall("GET /api/v1/sessions/{}/log?{} HTTP/1.1\r\nHost: x\r\n\r\n".format(
            sid, query).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("closed before the head: {!r}".format(self.buffer))
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.head = h.Response(head + b"\r\n\r\n")

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return False
        self.buffer += chunk
        return bool(chunk)

    def read_body(self):
        """The body's bytes and whether it ended with the last chunk; the
        connection must close right after the last chunk."""
        data = b""
        while True:
            while b"\r\n" not in self.buffer:
                if not self._fill():
                    return data, False
            line, _, self.buffer = self.buffer.partition(b"\r\n")
            size = int(line, 16)
            while len(self.buffer) < size + 2:
                if not self._fill():
                    return data + self.buffer[:size], False
            if self.buffer[size:size + 2] != b"\r\n":
                raise AssertionError("a chunk without its line end: {!r}".format(self.buffer))
            if size == 0:
                if self.buffer[2:] or self._fill():
                    raise AssertionError("bytes after the last chunk")
                return data, True
            data += self.buffer[:size]
            self.buffer = self.buffer[size + 2:]

    def close(self):
        self.sock.close()


class Follow(unittest.TestCase):
    def home(self, **limits):
        merged = {"maxConnections": MAX_CONNECTIONS, "loopbackConnections": LOOPBACK_RESERVE,
                  "maxFollowers": MAX_FOLLOWERS, "headTimeoutMs": 20000}
        merged.update(limits)
        home = h.Home(GATE, limits=merged)
        self.addCleanup(home.close)
        home.start_http()
        return home

    def run_firmware(self, home, firmware):
        """A session running `firmware`, once its first line is in the log."""
        path = os.path.join(home.tmp, "pkg.tar")
        h.make_package(path, firmware)
        with open(path, "rb") as f:
            pkg = f.read()
        sid = home.json_post("/api/v1/sessions", {"library_version": "bb-1.0"}).json()["id"]
        content_type, form = h.multipart([("file", "p.tar", pkg)])
        r = home.http("POST", "/api/v1/sessions/{}/fwp".format(sid), form,
                      [("Content-Type", content_type)], timeout=60)
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        r = home.http("POST", "/api/v1/sessions/{}/start".format(sid), b"", timeout=60)
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        log = self.log_path(home, sid)
        h.wait_until(lambda: os.path.exists(log) and os.path.getsize(log) > 0,
                     what="the firmware's first line")
        return sid

    def log_path(self, home, sid):
        return os.path.join(home.runtime, "sessions", sid, "stdout.log")

    def follower(self, home, sid, query="follow=1"):
        f = Follower(home.http_port, sid, query)
        self.addCleanup(f.close)
        self.assertEqual(f.head.status, 200, f.head)
        self.assertEqual(f.head.header("Transfer-Encoding"), "chunked")
        self.assertIsNone(f.head.header("Content-Length"))
        return f

    def test_the_firmware_end_is_the_last_chunk(self):
        home = self.home()
        sid = self.run_firmware(home, QUICK_FIRMWARE)
        body, ended = self.follower(home, sid).read_body()
        self.assertEqual(body, b"up\ndone\n")
        self.assertTrue(ended, "no last chunk after the firmware's end")
        # A plain read keeps its Content-Length.
        r = home.http("GET", "/api/v1/sessions/{}/log".format(sid))
        self.assertEqual((r.status, r.header("Content-Length"), r.body), (200, "8", b"up\ndone\n"))

    def test_idle_followers_fill_their_quota_and_the_host_is_still_served(self):
        home = self.home()
        sid = self.run_firmware(home, QUIET_FIRMWARE)
        followers = [self.follower(home, sid) for _ in range(MAX_FOLLOWERS)]
        # One more is refused before it takes anything; the host is served.
        with h.connect(home.http_port) as s:
            s.sendall("GET /api/v1/sessions/{}/log?follow=1 HTTP/1.1\r\n\r\n".format(
                sid).encode())
            self.assertEqual(h.read_all(s), h.error_page(503))
        for _ in range(3):
            self.assertEqual(h.exchange(home.http_port, STATUS), STATUS_ANSWER)
        # The followers are still there, and still follow.
        with open(self.log_path(home, sid), "a") as log:
            log.write("later\n")
        for f in followers:
            h.wait_until(lambda: b"later" in f.buffer or (f._fill() and False),
                         what="the follower's next chunk")

    def test_a_follower_is_evicted_first_for_a_new_request_at_the_connection_limit(self):
        home = self.home()
        sid = self.run_firmware(home, QUIET_FIRMWARE)
        followers = [self.follower(home, sid) for _ in range(MAX_FOLLOWERS)]
        idle = []

        def fill():
            """Idle connections (no request yet) take the slots left."""
            while len(idle) + len(followers) < SLOTS:
                s = h.connect(home.http_port)
                self.addCleanup(s.close)
                idle.append(s)

        # Each new request evicts the oldest follower, never an idle
        # connection, however old: the evicted one closes without its last
        # chunk and resumes with ?tail=.
        for _ in range(MAX_FOLLOWERS):
            fill()
            self.assertEqual(h.exchange(home.http_port, STATUS), STATUS_ANSWER)
            body, ended = followers.pop(0).read_body()
            self.assertEqual(body, b"up\n")
            self.assertFalse(ended, "an evicted follower got the last chunk")
            for s in idle:
                s.setblocking(False)
                with self.assertRaises(BlockingIOError, msg="an idle connection was evicted"):
                    s.recv(1)
                s.setblocking(True)
        resumed = self.follower(home, sid, "follow=1&tail=3")
        h.wait_until(lambda: b"up\n" in resumed.buffer or (resumed._fill() and False),
                     what="the resumed follower's tail")

    def test_an_idle_follower_ends_after_its_lifetime_and_resumes_with_tail(self):
        home = self.home(followIdleTimeoutMs=400)
        sid = self.run_firmware(home, QUIET_FIRMWARE)
        f = self.follower(home, sid)
        began = time.monotonic()
        body, ended = f.read_body()
        self.assertEqual(body, b"up\n")
        self.assertFalse(ended, "an idle follower's end is no firmware end")
        self.assertGreater(time.monotonic() - began, 0.3)
        # A follower that is sent bytes is not idle: it outlives the lifetime.
        again = self.follower(home, sid, "follow=1&tail=3")
        h.wait_until(lambda: b"up\n" in again.buffer or (again._fill() and False),
                     what="the resumed follower's tail")
        with open(self.log_path(home, sid), "a") as log:
            for n in range(4):
                log.write("tick {}\n".format(n))
                log.flush()
                time.sleep(0.2)
        body, ended = again.read_body()
        self.assertEqual(body, b"up\ntick 0\ntick 1\ntick 2\ntick 3\n")
        self.assertFalse(ended)

    def test_a_follower_whose_files_fail_ends_without_the_last_chunk(self):
        def replace_log_by_directory(home, sid):
            log = self.log_path(home, sid)
            os.unlink(log)
            os.mkdir(log)

        def remove_session_directory(home, sid):
            shutil.rmtree(os.path.join(home.runtime, "sessions", sid))

        for name, fault in (("log replaced by a directory", replace_log_by_directory),
                            ("session directory removed", remove_session_directory)):
            with self.subTest(name):
                home = self.home()
                sid = self.run_firmware(home, QUIET_FIRMWARE)
                f = self.follower(home, sid)
                h.wait_until(lambda: b"up" in f.buffer or (f._fill() and False),
                             what="the first line")
                fault(home, sid)
                began = time.monotonic()
                body, ended = f.read_body()
                self.assertEqual(body, b"up\n")
                self.assertFalse(ended, "a failed follow got the last chunk")
                # Noticed at once, not at the next periodic wake-up.
                self.assertLess(time.monotonic() - began, 5)
                self.assertEqual(h.exchange(home.http_port, STATUS), STATUS_ANSWER)


if __name__ == "__main__":
    gate_main.main()
