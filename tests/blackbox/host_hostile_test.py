#!/usr/bin/env python3
"""The host tool against a fake gate that sends what a hostile or broken gate
could: bundle names that are paths or hidden files, a symbolic link in the
download's place, bodies cut short, escape sequences in every text the tool
prints, numbers out of range, a serial that is not UTF-8, heads that never end,
and followed logs that end without their end mark. The tool must refuse, escape
or fail with one line and its exit status, never abort, and leave no partial
file behind."""

import io
import json
import os
import pty
import select
import signal
import socket
import struct
import subprocess
import tarfile
import tempfile
import termios
import threading
import time
import unittest

import gate_main

GATE = None

TIMEOUT = 20
BUNDLE = b"\x1f\x8b" + bytes(range(256)) * 64
GOOD_NAME = "core_dump_None_20261217_101010.tar.gz"


def http_answer(status, body=b"", headers=(), content_type="application/json"):
    """The bytes of a whole answer with its Content-Length."""
    head = "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n".format(
        status, content_type, len(body)).encode()
    for name, value in headers:
        head += name.encode() + b": " + (value if isinstance(value, bytes) else value.encode()) \
            + b"\r\n"
    return head + b"Connection: close\r\n\r\n" + body


def json_answer(doc, status=200):
    text = doc if isinstance(doc, (bytes, str)) else json.dumps(doc)
    if isinstance(text, str):
        text = text.encode()
    return http_answer(status, text + b"\n")


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


CHUNKED_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
LAST_CHUNK = b"0\r\n\r\n"


def session_view(sid="1", name="fw", state="RUNNING"):
    return {"id": sid, "name": name, "fwp_checksum": None, "fwp_version": None,
            "library_version": "1", "connection_information": "", "owner": "",
            "protected": None, "create_datetime": "2026-12-17T10:10:10", "start_datetime": None,
            "stop_datetime": None, "destroy_datetime": None, "fwp_exists": False,
            "state": state}


class FakeGate:
    """An HTTP listener on loopback whose answers the test sets per route. A
    route maps "METHOD /path" (the query left out) to bytes, sent whole before
    the connection closes, or to a function(conn) that writes what it likes."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.where = "127.0.0.1:{}".format(self.port)
        self.stop = threading.Event()
        self.threads = []
        self.accepter = threading.Thread(target=self.accept_loop, daemon=True)
        self.accepter.start()

    def accept_loop(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            t = threading.Thread(target=self.serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def serve(self, conn):
        with conn:
            conn.settimeout(TIMEOUT)
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, _, body = data.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.lower() == "content-length":
                        length = int(value)
                while len(body) < length:
                    more = conn.recv(65536)
                    if not more:
                        return
                    body += more
                self.requests.append((method, target))
                key = "{} {}".format(method, target.split("?")[0])
                answer = self.routes.get(key, http_answer(404, b'{"result": null}\n'))
                if callable(answer):
                    answer(conn)
                else:
                    conn.sendall(answer)
            except OSError:
                pass

    def refuse_new_connections(self):
        """Stops listening; the shutdown also wakes the blocked accept."""
        self.stop.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def silent(self, conn):
        """A route that takes the request and never answers."""
        self.stop.wait(TIMEOUT)

    def close(self):
        self.refuse_new_connections()
        for t in self.threads:
            t.join(TIMEOUT)


def discovery_answer(serial):
    """A 56-byte discovery answer with the raw bytes `serial`."""
    field = serial[:31].ljust(32, b"\0")
    return (struct.pack("<I", 4) + field + struct.pack("<IIII", 5, 4, 5, 0)
            + struct.pack("<HH", 11492, 11492))


class FakeResponder:
    """Answers one discovery request with a fixed datagram."""

    def __init__(self, datagram):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.datagram = datagram
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(TIMEOUT)
        try:
            _, peer = self.sock.recvfrom(64)
            self.sock.sendto(self.datagram, peer)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        self.thread.join(TIMEOUT)


def trickle(pieces, every):
    """A route that sends `pieces` one by one, `every` seconds apart, for as
    long as the tool listens."""
    def send(conn):
        for piece in pieces:
            conn.sendall(piece)
            time.sleep(every)
    return send


def endless_head(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    for i in range(100000):
        conn.sendall(b"X-Padding-%d: %s\r\n" % (i, b"x" * 64))


class Hostile(unittest.TestCase):
    def setUp(self):
        self.tool = os.path.join(os.path.dirname(GATE), "vantic_gate_host")
        self.gate = FakeGate()
        self.addCleanup(self.gate.close)
        self.dir = tempfile.mkdtemp(prefix="host-hostile-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=False)
        self.env = dict(os.environ, VANTIC_GATE_HOST_IO_MS="2000",
                        VANTIC_GATE_HOST_ANSWER_MS="3000", VANTIC_GATE_HOST_CHECK_MS="500",
                        XDG_CACHE_HOME=self.dir)
        self.env.pop("VANTIC_GATE", None)

    def host(self, *args, cwd=None, gate=None):
        """Runs the tool with its output piped, as bytes."""
        return subprocess.run([self.tool, "--gate", gate or self.gate.where] + list(args),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=TIMEOUT, check=False,
                              cwd=cwd or self.dir, env=self.env)

    def host_on_terminal(self, *args):
        """Runs the tool with standard output on a pseudo-terminal; returns its
        exit status and what the terminal got."""
        master, slave = pty.openpty()
        # No output processing, so the terminal gets the tool's bytes as they are.
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        try:
            p = subprocess.Popen([self.tool, "--gate", self.gate.where] + list(args),
                                 stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE,
                                 cwd=self.dir, env=self.env)
            os.close(slave)
            slave = None
            out = b""
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.1)
                if ready:
                    try:
                        data = os.read(master, 65536)
                    except OSError:  # EIO: the last holder of the terminal closed it
                        break
                    if not data:
                        break
                    out += data
                elif p.poll() is not None:
                    break
            p.wait(TIMEOUT)
            p.stderr.close()
            return p.returncode, out
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)

    def assert_one_line(self, r, status, fragment):
        self.assertEqual(r.returncode, status, r.stderr)
        lines = r.stderr.decode("utf-8", "strict").splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(fragment, lines[0])
        self.assertNotIn("\x1b", lines[0])

    def listing(self, where=None):
        return sorted(os.listdir(where or self.dir))

    # ---- Downloads ---------------------------------------------------------------

    def bundle_route(self, name=None, body=BUNDLE, length=None, raw_name=None):
        headers = []
        if raw_name is not None:
            headers.append(("X-Filename", raw_name))
        elif name is not None:
            headers.append(("X-Filename", name))
        answer = http_answer(200, body, headers, "application/octet-stream")
        if length is not None:
            answer = answer.replace(b"Content-Length: %d" % len(body),
                                    b"Content-Length: %d" % length)
        self.gate.routes["GET /api/v1/sessions/1/core_dump"] = answer

    def test_bundle_names_other_than_the_gates_own_are_refused(self):
        long_label = "a" * (255 - len("core_dump__20261217_101010.tar.gz") + 1)
        cases = [
            # name, saved
            (GOOD_NAME, True),
            ("lite-core_dump_my fw.._20261217_101010.tar.gz", True),
            ("core_dump_caf\u00e9 \u76f8\u673a_20261217_101010.tar.gz", True),
            ("core_dump_\u009b31m_20261217_101010.tar.gz", False),
            ("core_dump_" + long_label[:-1] + "_20261217_101010.tar.gz", True),
            (".bashrc", False),
            ("../x", False),
            ("a/b", False),
            ("core_dump_../../x_20261217_101010.tar.gz", False),
            ("/etc/core_dump_x_20261217_101010.tar.gz", False),
            ("core_dump_\x1b]0;owned\x07_20261217_101010.tar.gz", False),
            ("", False),
            (None, False),
            ("core_dump_" + long_label + "_20261217_101010.tar.gz", False),
            ("core_dump_x_2026121_101010.tar.gz", False),
            ("core_dump_x_20261217_101010.tar", False),
            ("lite-lite-core_dump_x_20261217_101010.tar.gz", False),
        ]
        for name, saved in cases:
            with self.subTest(name=name):
                where = tempfile.mkdtemp(dir=self.dir)
                self.bundle_route(raw_name=None if name is None else name.encode())
                r = self.host("bundle", "1", cwd=where)
                if saved:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.listing(where), [name])
                    with open(os.path.join(where, name), "rb") as f:
                        self.assertEqual(f.read(), BUNDLE)
                else:
                    self.assert_one_line(r, 1, "not a crash bundle name")
                    self.assertEqual(self.listing(where), [])
                    self.assertTrue(all(os.path.isdir(os.path.join(self.dir, n))
                                        for n in self.listing()), self.listing())

    def test_a_link_or_file_in_the_way_is_replaced_only_by_a_whole_download(self):
        victim = os.path.join(self.dir, "victim")
        cases = [
            # what is in the way, -o or the gate's name, whole download
            ("link", False, True),
            ("link", False, False),
            ("link", True, True),
            ("link", True, False),
            ("file", True, True),
            ("file", True, False),
            ("file", False, False),
        ]
        for kind, output, whole in cases:
            with self.subTest(kind=kind, output=output, whole=whole):
                where = tempfile.mkdtemp(dir=self.dir)
                with open(victim, "wb") as f:
                    f.write(b"keep me")
                target = os.path.join(where, "saved.tar.gz" if output else GOOD_NAME)
                if kind == "link":
                    os.symlink(victim, target)
                else:
                    with open(target, "wb") as f:
                        f.write(b"old bundle")
                # A cut-short body announces more than it sends before the close.
                self.bundle_route(GOOD_NAME, length=None if whole else len(BUNDLE) + 100)
                args = ["bundle", "-o", target, "1"] if output else ["bundle", "1"]
                r = self.host(*args, cwd=where)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"keep me")
                self.assertEqual(self.listing(where), [os.path.basename(target)])
                if whole:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertFalse(os.path.islink(target))
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), BUNDLE)
                else:
                    self.assert_one_line(r, 6, "ended its answer before its end")
                    self.assertEqual(os.path.islink(target), kind == "link")
                    if kind == "file":
                        with open(target, "rb") as f:
                            self.assertEqual(f.read(), b"old bundle")

    def test_a_bundle_whose_end_is_not_marked_is_not_saved(self):
        # Neither a length nor chunks: a close cannot tell whole from cut short.
        self.gate.routes["GET /api/v1/sessions/1/core_dump"] = (
            b"HTTP/1.1 200 OK\r\nX-Filename: " + GOOD_NAME.encode() +
            b"\r\nConnection: close\r\n\r\n" + BUNDLE)
        r = self.host("bundle", "1")
        self.assert_one_line(r, 1, "does not say how long the bundle is")
        self.assertEqual(self.listing(), [])

    def test_an_interrupted_download_leaves_nothing(self):
        self.gate.routes["GET /api/v1/sessions/1/core_dump"] = trickle(
            [http_answer(200, b"", [("X-Filename", GOOD_NAME)], "application/octet-stream")
             .replace(b"Content-Length: 0", b"Content-Length: 1000")] + [b"x" * 10] * 99, 0.2)
        # Time limits far beyond the trickle, so that only the signal ends it.
        env = dict(self.env, VANTIC_GATE_HOST_ANSWER_MS="60000")
        p = subprocess.Popen([self.tool, "--gate", self.gate.where, "bundle", "1"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.dir, env=env)
        try:
            deadline = time.monotonic() + TIMEOUT
            while not self.listing() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(self.listing()), 1, "no temporary file while downloading")
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=TIMEOUT)
        finally:
            p.kill()
            p.wait()
        self.assertEqual(p.returncode, 130, err)
        self.assertEqual(self.listing(), [])

    def test_run_saves_no_bundle_under_a_hostile_name(self):
        package = os.path.join(self.dir, "pkg.tar")
        with open(package, "wb") as f:
            f.write(b"\0" * 1024)
        bundles = tempfile.mkdtemp(dir=self.dir)
        self.gate.routes.update({
            "POST /api/v1/sessions": json_answer(session_view(state="CREATED")),
            "POST /api/v1/sessions/1/fwp": json_answer({"result": True}),
            "POST /api/v1/sessions/1/start": json_answer({"result": True}),
            "GET /api/v1/sessions/1/log": CHUNKED_HEAD + chunk(b"bye\n") + LAST_CHUNK,
            "GET /api/v1/sessions/1": json_answer(session_view(state="CRASHED")),
        })
        self.bundle_route("../.bashrc")
        r = self.host("run", package, "--bundle", bundles)
        # The bundle is refused in one line; the end and its status stay.
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(r.stdout, b"bye\n")
        self.assertIn(b"not a crash bundle name", r.stderr)
        self.assertTrue(r.stderr.endswith(b"session 1 ended CRASHED\n"), r.stderr)
        self.assertEqual(self.listing(bundles), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir, ".bashrc")))

    # ---- The gate's newer read-only routes ----------------------------------------------

    def tar_package(self, name, entry, mode=0o755):
        path = os.path.join(self.dir, name)
        with tarfile.open(path, "w") as tar:
            info = tarfile.TarInfo(entry)
            info.size = 3
            info.mode = mode
            tar.addfile(info, io.BytesIO(b"#!\n"))
        return path

    def test_end_board_and_crash_routes_are_read_as_the_gate_writes_them(self):
        entry = "vantic-device-test"
        self.gate.routes.update({
            "GET /api/v1/board": json_answer({"board": "test", "entry": entry}),
            "GET /api/v1/sessions": json_answer({"sessions": []}),
            "POST /api/v1/sessions": json_answer(session_view(state="CREATED")),
            "POST /api/v1/sessions/1/fwp": json_answer({"result": True}),
            "POST /api/v1/sessions/1/start": json_answer({"result": True}),
            "GET /api/v1/sessions/1/log": CHUNKED_HEAD + chunk(b"bye\n") + LAST_CHUNK,
            "GET /api/v1/sessions/1": json_answer(session_view(state="CRASHED")),
            "GET /api/v1/sessions/1/end": json_answer({
                "id": 1, "state": "CRASHED", "ended": True, "exit_code": None,
                "signal": "SIGKILL", "core_dumped": False, "termination": "Watchdog",
                "ended_unix_ms": 1766000000000}),
            "GET /api/v1/crashes": json_answer({"bundles": [{
                "name": GOOD_NAME, "session_id": 1, "created_unix_ms": 1766000000000,
                "size": len(BUNDLE)}]}),
            "GET /api/v1/crashes/" + GOOD_NAME: http_answer(
                200, BUNDLE, [("X-Filename", GOOD_NAME)], "application/octet-stream"),
        })
        wrong = self.tar_package("wrong.tar", "vantic-device-other")
        r = self.host("run", wrong)
        self.assert_one_line(r, 1, "{} has no entry executable '{}' at its root"
                             .format(wrong, entry))
        self.assertNotIn(("POST", "/api/v1/sessions"), self.gate.requests)

        good = self.tar_package("good.tar", entry)
        r = self.host("run", good)
        self.assertEqual((r.returncode, r.stdout), (3, b"bye\n"), r.stderr)
        hint = ("vantic_gate_host: the crash bundle and its backtrace: vantic_gate_host --gate "
                "{0} bundle -o crash-1.tar.gz 1 && vantic_gate_host backtrace crash-1.tar.gz "
                "{1}\n".format(self.gate.where, good))
        self.assertEqual(r.stderr.decode(), hint + "session 1 ended CRASHED (killed by SIGKILL, "
                         "no core written; stopped by the watchdog: the firmware stopped "
                         "writing to its watchdog descriptor (see the firmware contract in the README))\n")
        r = self.host("--json", "status", "1")
        self.assertEqual(json.loads(r.stdout)["end"]["termination"], "Watchdog")

        r = self.host("crashes")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[0].split(), ["NAME", "SESSION", "TIME", "BYTES"])
        self.assertEqual((lines[1].split()[0], lines[1].split()[1], lines[1].split()[-1]),
                         (GOOD_NAME, "1", str(len(BUNDLE))))
        where = tempfile.mkdtemp(dir=self.dir)
        r = self.host("crashes", "get", GOOD_NAME, "-o", where)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(where, GOOD_NAME), "rb") as f:
            self.assertEqual(f.read(), BUNDLE)
        # A gate that answers with another bundle's name gets nothing saved.
        other = GOOD_NAME.replace("None", "Other")
        self.gate.routes["GET /api/v1/crashes/" + other] = http_answer(
            200, BUNDLE, [("X-Filename", GOOD_NAME)], "application/octet-stream")
        r = self.host("crashes", "get", other, "-o", where)
        self.assert_one_line(r, 1, 'names the crash bundle "{}", not "{}" as asked'
                             .format(GOOD_NAME, other))
        self.assertEqual(self.listing(where), [GOOD_NAME])

    # ---- What reaches the terminal -------------------------------------------------

    def test_texts_from_the_gate_reach_the_terminal_escaped(self):
        evil = "\x1b]0;owned\x07\x1b[2J\u009b31m\x7f\r\n"
        escaped = "\\x1b]0;owned\\x07\\x1b[2J\\x9b31m\\x7f\\r\\n"
        self.gate.routes["GET /api/v1/sessions/1"] = json_answer(session_view(name=evil))
        self.gate.routes["GET /api/v1/sessions/2"] = json_answer({"error": evil}, status=401)
        self.gate.routes["POST /api/v1/sessions/3/stop"] = json_answer(
            {"message": evil}, status=400)
        r = self.host("status", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("name       {}\n".format(escaped).encode(), r.stdout)
        r = self.host("status", "2")
        self.assert_one_line(r, 5, "the gate refused (401): " + escaped)
        r = self.host("stop", "3")
        self.assert_one_line(r, 5, "the gate refused (400): " + escaped)

        # --json keeps the gate's JSON but never its raw control characters:
        # JSON allows DEL and C1 unescaped in its strings.
        self.gate.routes["GET /api/v1/sessions/4"] = json_answer(
            b'{"id": "4", "name": "\xc2\x9b2J\x7f \\u001b]0;x\\u0007"}')
        for sid, name in [("1", evil), ("4", "\u009b2J\x7f \x1b]0;x\x07")]:
            r = self.host("--json", "status", sid)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(json.loads(r.stdout)["name"], name)
            self.assertTrue(all(0x20 <= b < 0x7f for b in r.stdout.rstrip(b"\n")), r.stdout)

    def test_discovery_serials_are_escaped_or_replaced(self):
        cases = [
            # serial bytes, table text, JSON serial
            (b"\x1b[2Jgate\x9b", "\\x1b[2Jgate\\x9b", "\x1b[2Jgate\ufffd"),
            (b"caf\xe9-\xff\xfe", "caf\\xe9-\\xff\\xfe", "caf\ufffd-\ufffd\ufffd"),
            (b"plain-serial", "plain-serial", "plain-serial"),
        ]
        for serial, text, in_json in cases:
            with self.subTest(serial=serial):
                for json_mode in (False, True):
                    responder = FakeResponder(discovery_answer(serial))
                    try:
                        args = ["discover", "--port", str(responder.port), "--timeout", "5"]
                        r = self.host(*(["--json"] + args if json_mode else args),
                                      gate="127.0.0.1")
                    finally:
                        responder.close()
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(all(b >= 0x20 or b == 0x0a for b in r.stdout), r.stdout)
                    if json_mode:
                        self.assertEqual(json.loads(r.stdout)[0]["serial"], in_json)
                    else:
                        self.assertEqual(r.stdout.decode().splitlines()[1].split(" ")[0], text)

    def test_the_log_is_escaped_on_a_terminal_and_raw_elsewhere(self):
        log = b"line 1\n\x1b]0;owned\x07\tgr\xc3\xbc\xc3\x9f \xc2\x9b2J \x9b\xff\r\n"
        escaped = b"line 1\n\\x1b]0;owned\\x07\tgr\xc3\xbc\xc3\x9f \\x9b2J \\x9b\\xff\\r\n"
        self.gate.routes["GET /api/v1/sessions/1/log"] = http_answer(
            200, log, content_type="text/plain; charset=utf-8")
        r = self.host("log", "1")
        self.assertEqual((r.returncode, r.stdout), (0, log), r.stderr)
        self.assertEqual(self.host_on_terminal("log", "1"), (0, escaped))
        self.assertEqual(self.host_on_terminal("log", "--raw", "1"), (0, log))

    # ---- Numbers and values out of range ---------------------------------------------

    def test_values_out_of_range_fail_with_one_line(self):
        package = os.path.join(self.dir, "image.mender")
        with open(package, "wb") as f:
            f.write(b"image")
        update = ["update", package]
        cases = [
            # name, route answers, command, status, fragment
            ("progress above 1", {"GET /api/v1/update/os": json_answer(
                {"inprocess": True, "progress": 1.5, "last_message": ""})}, update, 1,
             "update progress 1.5 is not a fraction"),
            ("negative progress", {"GET /api/v1/update/os": json_answer(
                {"inprocess": True, "progress": -0.25, "last_message": ""})}, update, 1,
             "update progress -0.25 is not a fraction"),
            ("progress beyond a double", {"GET /api/v1/update/os": json_answer(
                b'{"inprocess": true, "progress": 1e400, "last_message": ""}')}, update, 1,
             "update status is not readable"),
            ("progress as text", {"GET /api/v1/update/os": json_answer(
                {"inprocess": True, "progress": "NaN", "last_message": ""})}, update, 1,
             "is not a fraction"),
            ("message not text", {"GET /api/v1/update/os": json_answer(
                {"inprocess": False, "progress": None, "last_message": [1]})}, update, 1,
             "update status is not readable"),
            ("negative session id", {"GET /api/v1/sessions": json_answer(
                {"sessions": [session_view(sid="-1")]})}, ["stop"], 1,
             "session list is not readable"),
            ("session id that is a path", {"GET /api/v1/sessions": json_answer(
                {"sessions": [session_view(sid="1/../../update/os")]})}, ["log"], 1,
             "session list is not readable"),
            ("session id as a number", {"GET /api/v1/sessions": json_answer(
                {"sessions": [dict(session_view(), id=1)]})}, ["status"], 1,
             "session list is not readable"),
            ("state not text", {"GET /api/v1/sessions/1": json_answer(
                dict(session_view(), state=5))}, ["status", "1"], 1,
             "session view is not readable"),
            ("name nested deep", {"GET /api/v1/sessions/1": json_answer(
                '{"id": "1", "name": ' + "[" * 200000 + "]" * 200000 + "}")}, ["status", "1"],
             1, "session view is not readable"),
            ("text not UTF-8", {"GET /api/v1/sessions/1": json_answer(
                b'{"id": "1", "name": "\xff\xfe", "state": "RUNNING"}')}, ["status", "1"], 1,
             "session view is not readable"),
            ("huge Content-Length", {"GET /api/v1/sessions/1": http_answer(200, b"{}\n").replace(
                b"Content-Length: 3", b"Content-Length: 1099511627776")}, ["status", "1"], 1,
             "is larger than 1 MiB"),
            ("Content-Length past 64 bits", {"GET /api/v1/sessions/1": http_answer(
                200, b"{}\n").replace(b"Content-Length: 3",
                                      b"Content-Length: 99999999999999999999999")},
             ["status", "1"], 1, "Content-Length is not a number"),
            ("body past the limit without a length", {"GET /api/v1/sessions/1": (
                b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b" " * (1024 * 1024 + 1))},
             ["status", "1"], 1, "body is larger than 1 MiB"),
            ("chunk size not hexadecimal", {"GET /api/v1/sessions/1": (
                CHUNKED_HEAD + b"zz\r\n{}\r\n" + LAST_CHUNK)}, ["status", "1"], 1,
             "chunk size is not a hexadecimal number"),
            ("status not a number", {"GET /api/v1/sessions/1": b"HTTP/1.1 2x0 OK\r\n\r\n"},
             ["status", "1"], 1, "it is not HTTP"),
            ("not HTTP", {"GET /api/v1/sessions/1": b"SSH-2.0-OpenSSH\r\n\r\n"},
             ["status", "1"], 1, "it is not HTTP"),
        ]
        for name, routes, args, status, fragment in cases:
            with self.subTest(name):
                self.gate.routes = dict(routes)
                self.gate.routes["POST /api/v1/update/os"] = http_answer(
                    200, b"<html></html>", content_type="text/HTML")
                r = self.host(*args)
                self.assert_one_line(r, status, fragment)

    # ---- Time limits -------------------------------------------------------------------

    def test_a_gate_that_stalls_or_trickles_is_ended_by_the_time_limits(self):
        cases = [
            # name, route, status, fragment
            ("silent", self.gate.silent, 6, "no answer within 2 s"),
            ("head that trickles", trickle([b"HTTP/1.1 200 OK\r\n"] + [b"X-A: b\r\n"] * 100,
                                            0.2), 6, "no whole answer within 3 s"),
            ("body that trickles", trickle(
                [b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"] + [b" "] * 100, 0.2), 6,
             "no whole answer within"),
            ("head that never ends", endless_head, 1, "its head is larger than 64 KiB"),
        ]
        for name, route, status, fragment in cases:
            with self.subTest(name):
                self.gate.routes["GET /api/v1/sessions/1"] = route
                started = time.monotonic()
                r = self.host("status", "1")
                self.assert_one_line(r, status, fragment)
                self.assertLess(time.monotonic() - started, 10)

    # ---- Followed logs -----------------------------------------------------------------

    def test_a_followed_log_succeeds_only_at_its_marked_end(self):
        cases = [
            # name, answer, status, fragment of the error line
            ("last chunk", CHUNKED_HEAD + chunk(b"up\n") + chunk(b"down\n") + LAST_CHUNK, 0,
             None),
            ("last chunk with a trailer", CHUNKED_HEAD + chunk(b"up\ndown\n") +
             b"0\r\nX-Note: done\r\n\r\n", 0, None),
            ("close without the last chunk", CHUNKED_HEAD + chunk(b"up\n") + chunk(b"down\n"),
             6, "the gate ended the log stream early"),
            ("close inside a chunk", CHUNKED_HEAD + chunk(b"up\n") + b"10\r\ndown\n", 6,
             "the gate ended the log stream early"),
            ("close without chunks", b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nup\ndown\n",
             6, "without the mark of its end"),
            ("chunk longer than its size", CHUNKED_HEAD + chunk(b"up\n") + b"2\r\ndown\n\r\n",
             1, "a chunk is longer than its size"),
        ]
        for name, answer, status, fragment in cases:
            with self.subTest(name):
                self.gate.routes["GET /api/v1/sessions/1/log"] = answer
                self.gate.routes["GET /api/v1/sessions/1"] = json_answer(
                    session_view(state="STOPPED"))
                r = self.host("log", "-f", "1")
                self.assertTrue(r.stdout.startswith(b"up\n"), r.stdout)
                if fragment is None:
                    # The follow ends with the session's end, as run ends; a
                    # gate without the end route gets the state alone.
                    self.assertEqual((r.returncode, r.stdout, r.stderr),
                                     (0, b"up\ndown\n", b"session 1 ended STOPPED\n"))
                else:
                    self.assert_one_line(r, status, fragment)

    def test_a_follow_ended_while_the_firmware_runs_is_followed_again(self):
        # The gate ends a follower that had nothing to send for long; while the
        # session runs the tool follows again from the log's end.
        answers = [CHUNKED_HEAD + chunk(b"up\n"), CHUNKED_HEAD + chunk(b"down\n") + LAST_CHUNK]

        def log(conn):
            answer = answers.pop(0)
            if not answers:
                # The firmware ends with the log's last answer.
                self.gate.routes["GET /api/v1/sessions/1"] = json_answer(
                    session_view(state="STOPPED"))
            conn.sendall(answer)
            if answers:
                time.sleep(0.8)  # longer than the check interval of 0.5 s

        self.gate.routes["GET /api/v1/status"] = json_answer({"status": True})
        self.gate.routes["GET /api/v1/sessions/1"] = json_answer(session_view(state="RUNNING"))
        self.gate.routes["GET /api/v1/sessions/1/log"] = log
        r = self.host("log", "-f", "1")
        self.assertEqual((r.returncode, r.stdout), (0, b"up\ndown\n"), r.stderr)
        self.assertIn(b"following it again", r.stderr)
        self.assertTrue(r.stderr.endswith(b"session 1 ended STOPPED\n"), r.stderr)
        self.assertEqual([t for m, t in self.gate.requests if "/log" in t],
                         ["/api/v1/sessions/1/log?follow=1", "/api/v1/sessions/1/log?follow=1&tail=0"])

        # Once the firmware has ended, the same early end is a failure.
        answers[:] = [CHUNKED_HEAD + chunk(b"up\n"), b""]
        self.gate.routes["GET /api/v1/sessions/1"] = json_answer(session_view(state="STOPPED"))
        r = self.host("log", "-f", "1")
        self.assertEqual(r.stdout, b"up\n")
        self.assert_one_line(r, 6, "the gate ended the log stream early")

    def test_run_says_when_the_follow_ends_early(self):
        package = os.path.join(self.dir, "pkg.tar")
        with open(package, "wb") as f:
            f.write(b"\0" * 1024)
        self.gate.routes.update({
            "POST /api/v1/sessions": json_answer(session_view(state="CREATED")),
            "POST /api/v1/sessions/1/fwp": json_answer({"result": True}),
            "POST /api/v1/sessions/1/start": json_answer({"result": True}),
            "GET /api/v1/sessions/1/log": CHUNKED_HEAD + chunk(b"up\n"),
        })
        r = self.host("run", package)
        self.assertEqual((r.returncode, r.stdout), (6, b"up\n"), r.stderr)
        self.assertEqual(r.stderr.decode().splitlines(), [
            "vantic_gate_host: the gate ended the log stream early",
            "session 1 may still run; follow it with: vantic_gate_host --gate {} log -f 1"
            .format(self.gate.where)])

    def test_a_gate_that_vanishes_during_a_follow_is_noticed(self):
        held = []

        def follow_then_vanish(conn):
            conn.sendall(CHUNKED_HEAD + chunk(b"up\n"))
            # The gate's process is gone: the port refuses, and the open
            # connection says nothing more.
            self.gate.refuse_new_connections()
            held.append(conn.dup())

        self.addCleanup(lambda: [c.close() for c in held])
        self.gate.routes["GET /api/v1/sessions/1/log"] = follow_then_vanish
        started = time.monotonic()
        r = self.host("log", "-f", "1")
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(r.stdout, b"up\n")
        self.assert_one_line(r, 6, "stopped answering")

    def test_a_silent_follow_of_a_live_gate_goes_on(self):
        # Silence longer than the check, while the gate still answers its
        # status route, is a quiet firmware, not a vanished gate.
        self.gate.routes["GET /api/v1/status"] = json_answer({"status": True})
        self.gate.routes["GET /api/v1/sessions/1/log"] = trickle(
            [CHUNKED_HEAD + chunk(b"up\n"), chunk(b"down\n"), LAST_CHUNK], 1.2)
        self.gate.routes["GET /api/v1/sessions/1"] = json_answer(session_view(state="STOPPED"))
        r = self.host("log", "-f", "1")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b"up\ndown\n", b"session 1 ended STOPPED\n"))
        self.assertIn(("GET", "/api/v1/status"), self.gate.requests)


    def test_a_followed_connection_has_keepalive(self):
        # A board that vanishes without a word is found by TCP keepalive:
        # /proc/net/tcp shows the follow's connection with the keepalive timer
        # (2) due within the 10 s idle time.
        release = threading.Event()

        def hold(conn):
            conn.sendall(CHUNKED_HEAD + chunk(b"up\n"))
            release.wait(TIMEOUT)
            conn.sendall(LAST_CHUNK)

        self.gate.routes["GET /api/v1/sessions/1/log"] = hold
        self.gate.routes["GET /api/v1/sessions/1"] = json_answer(session_view(state="STOPPED"))
        env = dict(self.env, VANTIC_GATE_HOST_CHECK_MS="60000")
        p = subprocess.Popen([self.tool, "--gate", self.gate.where, "log", "-f", "1"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.dir, env=env)
        try:
            # The first line shows the follow under way.
            first = p.stdout.readline()
            timer = None
            deadline = time.monotonic() + 5
            while (timer is None or timer[0] != 2) and time.monotonic() < deadline:
                timer = self.tool_connection_timer()
                time.sleep(0.05)
            release.set()
            out, err = p.communicate(timeout=TIMEOUT)
            out = first + out
        finally:
            release.set()
            p.kill()
            p.wait()
        self.assertEqual((p.returncode, out), (0, b"up\n"), err)
        self.assertIsNotNone(timer, "no connection to the gate in /proc/net/tcp")
        kind, ticks = timer
        self.assertEqual(kind, 2)
        self.assertLessEqual(ticks, 10 * os.sysconf("SC_CLK_TCK"))

    def tool_connection_timer(self):
        """The (timer kind, clock ticks left) of the established connection to
        the fake gate's port, or None."""
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                remote_port = int(fields[2].split(":")[1], 16)
                if remote_port == self.gate.port and fields[3] == "01":
                    kind, when = fields[5].split(":")
                    return int(kind, 16), int(when, 16)
        return None


if __name__ == "__main__":
    gate_main.main()
