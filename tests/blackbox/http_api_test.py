#!/usr/bin/env python3
"""The HTTP API end to end: a firmware's whole road (create, package upload with
curl, start, stop, delete), a crash whose bundle is downloaded and opened, the
exact bytes of the fixed answers and error pages on both listeners, the create
body rules, package upload refusals and a cut-off upload, the Hailo refusal, and
an OS update whose installer fails."""

import gzip
import io
import json
import os
import re
import socket
import subprocess
import tarfile
import time
import unittest
import urllib.parse

import gate_harness as h
import gate_main

GATE = None

DATETIME = r'"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?"'

# Bumps the watchdog until SIGTERM, then leaves with code 0 (or by itself after
# two minutes, should a failed test leave it behind).
STOPPABLE_FIRMWARE = """#!/bin/sh
trap 'echo "firmware stopping"; exit 0' TERM
echo "firmware up"
i=0
while [ $i -lt 600 ]; do echo . >&"$VANTIC_GATE_WATCHDOG_FD"; sleep 0.2; i=$((i+1)); done
"""

# Runs for a moment and fails by itself.
CRASHING_FIRMWARE = """#!/bin/sh
echo "firmware about to fail"
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
sleep 1
echo "firmware failing now"
exit 3
"""

# Raises its own soft core limit and ends by SIGSEGV, so that the kernel
# writes a core dump by the machine's core pattern.
DUMPING_FIRMWARE = """#!/bin/sh
ulimit -c unlimited
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
kill -SEGV $$
"""


# Exits with code 7 as soon as it has fed the watchdog once.
EXITING_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
sleep 0.5
exit 7
"""

# Ends by SIGSEGV; the test board's root has no core pattern, so no core is found.
SEGV_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
sleep 0.5
kill -SEGV $$
"""


def plain_core_pattern():
    """The machine's core pattern when it is a plain file name, which the
    kernel takes relative to the crashing process's directory; else None."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().rstrip()
    if not pattern or pattern.startswith("|") or "/" in pattern or "%" in pattern:
        return None
    return pattern


class HttpApi(unittest.TestCase):
    def setUp(self):
        self.home = h.Home(GATE)
        self.addCleanup(self.home.close)
        self.gate = self.home.start_http()

    # -- helpers -----------------------------------------------------------

    def create(self, **members):
        doc = {"library_version": "bb-1.0"}
        doc.update(members)
        r = self.home.json_post("/api/v1/sessions", doc)
        self.assertEqual(r.status, 200, r)
        return r.json()["id"]

    def session(self, sid):
        r = self.home.http("GET", "/api/v1/sessions/" + sid)
        self.assertEqual(r.status, 200, r)
        return r.json()

    def wait_state(self, sid, state, timeout=h.TIMEOUT):
        h.wait_until(lambda: self.session(sid)["state"] == state, timeout, step=0.1,
                     what="session {} in state {}".format(sid, state))

    def curl_upload(self, sid, package):
        """Uploads with curl as a host tool would; returns (status, headers, body)."""
        headers = os.path.join(self.home.tmp, "curl-headers")
        body = os.path.join(self.home.tmp, "curl-body")
        out = subprocess.run(
            ["curl", "-sS", "--max-time", "60", "-D", headers, "-o", body, "-w", "%{http_code}",
             "-F", "file=@" + package,
             "http://127.0.0.1:{}/api/v1/sessions/{}/fwp".format(self.home.http_port, sid)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90, check=False)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(headers, "rb") as f:
            head = f.read()
        with open(body, "rb") as f:
            return int(out.stdout), head, f.read()

    def package(self, firmware, name="pkg.tar", files=()):
        path = os.path.join(self.home.tmp, name)
        return path, h.make_package(path, firmware, files)

    def post_ok(self, path):
        r = self.home.http("POST", path, b"")
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))

    # -- the road of one firmware -----------------------------------------

    def test_a_firmware_runs_from_create_to_delete(self):
        # Over 1 MiB, so that curl waits for a 100 Continue, and many times the
        # multipart window: the checksum shows every byte arrived in order.
        path, checksum = self.package(STOPPABLE_FIRMWARE,
                                      files=[("model.bin", os.urandom(3 << 20))])
        sid = self.create(name="road", fwp_version="3.4")
        self.assertEqual(self.home.http("GET", "/api/v1/sessions").json(),
                         {"sessions": [self.session(sid)]})

        status, head, body = self.curl_upload(sid, path)
        self.assertEqual((status, body), (200, b'{"result": true}\n'), head)
        view = self.session(sid)
        self.assertEqual((view["fwp_exists"], view["fwp_checksum"], view["state"]),
                         (True, checksum, "CREATED"))

        # The start is answered once the firmware runs.
        self.post_ok("/api/v1/sessions/{}/start".format(sid))
        view = self.session(sid)
        self.assertEqual(view["state"], "RUNNING")
        self.assertRegex(json.dumps(view["start_datetime"]), DATETIME)
        self.assertIsNone(view["stop_datetime"])
        # A second start is refused with the controller's text.
        r = self.home.http("POST", "/api/v1/sessions/{}/start".format(sid), b"")
        self.assertEqual(r.raw, h.json_answer(
            401, '{{"error":"Session with given id: {} was already started"}}'.format(sid)))
        # No crash bundle while the firmware runs.
        r = self.home.http("GET", "/api/v1/sessions/{}/core_dump".format(sid))
        self.assertEqual(r.raw, h.json_answer(401, '{{"error":"Session with given id: {} has '
                                                   'not ended, there is no crash bundle yet"}}'
                                              .format(sid)))

        self.post_ok("/api/v1/sessions/{}/stop".format(sid))
        self.wait_state(sid, "STOPPED")
        view = self.session(sid)
        self.assertRegex(json.dumps(view["stop_datetime"]), DATETIME)
        # An ended session builds its bundle when it is asked for.
        r = self.home.http("GET", "/api/v1/sessions/{}/core_dump".format(sid), timeout=60)
        self.assertEqual(r.status, 200, r)
        self.assertTrue(r.header("X-Filename").startswith("core_dump_road_"), r)

        r = self.home.http("DELETE", "/api/v1/sessions/" + sid)
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        self.assertEqual(self.home.http("GET", "/api/v1/sessions").raw,
                         h.json_answer(200, '{"sessions": []}'))
        r = self.home.http("GET", "/api/v1/sessions/" + sid)
        self.assertEqual(r.raw, h.json_answer(
            401, '{{"error":"Session with given id: {} does not exist"}}'.format(sid)))

    def test_a_crash_leaves_a_bundle_to_download(self):
        path, _ = self.package(CRASHING_FIRMWARE)
        sid = self.create(name="b\u00fc/crash")
        self.assertEqual(self.curl_upload(sid, path)[0], 200)
        self.post_ok("/api/v1/sessions/{}/start".format(sid))
        self.wait_state(sid, "CRASHED", timeout=60)

        r = self.home.http("GET", "/api/v1/sessions/{}/core_dump".format(sid), timeout=60)
        self.assertEqual(r.status, 200, r)
        names = [name for name, _ in r.headers]
        self.assertEqual(names, ["Content-Type", "Content-Length", "X-Filename", "Connection"])
        self.assertEqual(r.header("Content-Type"), "application/octet-stream")
        self.assertEqual(r.header("Connection"), "close")
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        # The name's "/" is "_" in the file name, and its non-ASCII letter is
        # one "_" in the header (per character, not per UTF-8 byte).
        self.assertRegex(r.header("X-Filename"),
                         r"^core_dump_b__crash_\d{8}_\d{6}\.tar\.gz$")
        built = time.mktime(time.strptime(r.header("X-Filename")[19:34], "%Y%m%d_%H%M%S"))
        self.assertLess(abs(time.time() - built), 120, "local build time in the name")

        raw = gzip.decompress(r.body)  # a real gzip stream, CRC included
        with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
            members = {m.name: m for m in tar.getmembers()}
            log = tar.extractfile(members["vantic-gate-stdout.log"]).read()
        self.assertIn(b"firmware failing now", log)
        for m in members.values():
            self.assertTrue(m.isreg(), m.name)
            self.assertEqual((m.mode, m.uid, m.gid), (0o644, 0, 0), m.name)

        # The same bundle again, byte for byte.
        again = self.home.http("GET", "/api/v1/sessions/{}/core_dump".format(sid))
        self.assertEqual(again.raw, r.raw)

        r = self.home.http("DELETE", "/api/v1/sessions/" + sid)
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        r = self.home.http("GET", "/api/v1/sessions/{}/core_dump".format(sid))
        self.assertEqual(r.raw, h.json_answer(
            401, '{{"error":"Session with given id: {} does not exist"}}'.format(sid)))

    def test_a_real_core_dump_reaches_the_bundle_with_the_machine_as_root(self):
        # A real board's procfs reports a size of 0 for the core pattern; only
        # the machine's own /proc shows whether it is read to its end.
        pattern = plain_core_pattern()
        if pattern is None:
            with open("/proc/sys/kernel/core_pattern") as f:
                self.skipTest("the machine's core pattern {!r} is not a plain file name, so no "
                              "core lands in the firmware's directory".format(f.read().rstrip()))
        home = h.Home(GATE, rootDir="/")
        self.addCleanup(home.close)
        home.start_http()
        path = os.path.join(home.tmp, "dump.tar")
        h.make_package(path, DUMPING_FIRMWARE)
        with open(path, "rb") as f:
            pkg = f.read()
        sid = home.json_post("/api/v1/sessions", {"library_version": "bb-1.0"}).json()["id"]
        content_type, form = h.multipart([("file", "p.tar", pkg)])
        r = home.http("POST", "/api/v1/sessions/{}/fwp".format(sid), form,
                      [("Content-Type", content_type)])
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        r = home.http("POST", "/api/v1/sessions/{}/start".format(sid), b"")
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        h.wait_until(lambda: home.http("GET", "/api/v1/sessions/" + sid).json()["state"] ==
                     "CRASHED", 60, step=0.1, what="the firmware's crash")

        r = home.http("GET", "/api/v1/sessions/{}/core_dump".format(sid), timeout=60)
        self.assertEqual(r.status, 200, r)
        with open(os.path.join(home.runtime, "sessions", sid, "run.json")) as f:
            pid = json.load(f)["firmware_pid"]
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(r.body))) as tar:
            names = tar.getnames()
            self.assertIn("core.{}".format(pid), names, "core pattern {!r}".format(pattern))
            self.assertNotIn("core.skipped.txt", names)
            core = tar.extractfile("core.{}".format(pid)).read()
            os_release = tar.extractfile("os-release.txt").read()
        self.assertEqual(core[:4], b"\x7fELF")
        with open("/etc/os-release", "rb") as f:
            self.assertEqual(os_release, f.read()[:65536])

    # -- how a run ended, the board, the kept bundles -------------------------

    def run_firmware(self, firmware, name):
        path, _ = self.package(firmware, name=name + ".tar")
        sid = self.create(name=name)
        self.assertEqual(self.curl_upload(sid, path)[0], 200)
        self.post_ok("/api/v1/sessions/{}/start".format(sid))
        return sid

    def end(self, sid):
        r = self.home.http("GET", "/api/v1/sessions/{}/end".format(sid))
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertTrue(r.body.endswith(b"}\n"), r)
        return r.json()

    def test_the_end_says_how_the_firmware_ended(self):
        cases = [
            ("exit 7", EXITING_FIRMWARE, False, "CRASHED",
             {"exit_code": 7, "signal": None, "core_dumped": False, "termination": None}),
            ("SIGSEGV", SEGV_FIRMWARE, False, "CRASHED",
             {"exit_code": None, "signal": "SIGSEGV", "termination": None}),
            ("stop", STOPPABLE_FIRMWARE, True, "STOPPED",
             {"exit_code": 0, "signal": None, "core_dumped": False, "termination": "Stop"}),
        ]
        for name, firmware, stop, state, want in cases:
            with self.subTest(name):
                before = int(time.time() * 1000)
                sid = self.run_firmware(firmware, name.replace(" ", "-"))
                if stop:
                    self.wait_state(sid, "RUNNING")
                    # Its first line comes after its trap: a stop before it
                    # would end the shell by SIGTERM.
                    h.wait_until(lambda: b"firmware up" in self.home.http(
                        "GET", "/api/v1/sessions/{}/log".format(sid)).body, what="firmware up")
                    self.assertEqual(self.end(sid), {
                        "id": int(sid), "state": "RUNNING", "ended": False, "exit_code": None,
                        "signal": None, "core_dumped": None, "termination": None,
                        "ended_unix_ms": None})
                    self.post_ok("/api/v1/sessions/{}/stop".format(sid))
                self.wait_state(sid, state, timeout=60)
                end = self.end(sid)
                self.assertEqual(list(end), ["id", "state", "ended", "exit_code", "signal",
                                             "core_dumped", "termination", "ended_unix_ms"])
                self.assertEqual((end["id"], end["state"], end["ended"]), (int(sid), state, True))
                self.assertEqual({k: end[k] for k in want}, want)
                self.assertIsInstance(end["core_dumped"], bool)
                self.assertTrue(before <= end["ended_unix_ms"] <= time.time() * 1000 + 1000, end)
                if name != "SIGSEGV":
                    continue
                # The kernel's word on the core is the exit's; the gate, finding no core
                # pattern under its root, says so in the bundle.
                r = self.home.http("GET", "/api/v1/sessions/{}/core_dump".format(sid), timeout=60)
                self.assertEqual(r.status, 200, r)
                with tarfile.open(fileobj=io.BytesIO(gzip.decompress(r.body))) as tar:
                    self.assertEqual(tar.getnames()[0], "core.missing.txt")
                    note = tar.extractfile("core.missing.txt").read().decode()
                self.assertIn("ended by SIGSEGV" if not end["core_dumped"] else "says SIGSEGV",
                              note)
                self.assertIn("proc/sys/kernel/core_pattern cannot be read", note)

        r = self.home.http("GET", "/api/v1/sessions/99/end")
        self.assertEqual(r.raw, h.json_answer(
            401, '{"error":"Session with given id: 99 does not exist"}'))

    def test_the_board_and_the_kept_crash_bundles(self):
        self.assertEqual(self.home.http("GET", "/api/v1/board").raw, h.json_answer(
            200, '{"board": "rid-av1", "entry": "vantic-device-vela4", "serial": "bb-serial-1"}'))
        self.assertEqual(self.home.http("GET", "/api/v1/crashes").raw,
                         h.json_answer(200, '{"bundles": []}'))

        before = int(time.time()) * 1000
        sids = []
        for name in ("first", "second"):
            sid = self.run_firmware(CRASHING_FIRMWARE, name)
            self.wait_state(sid, "CRASHED", timeout=60)
            sids.append(sid)
        listing = self.home.http("GET", "/api/v1/crashes").json()["bundles"]
        self.assertEqual([b["session_id"] for b in listing], [int(sids[1]), int(sids[0])],
                         "newest first")
        for bundle in listing:
            self.assertEqual(list(bundle), ["name", "session_id", "created_unix_ms", "size"])
            self.assertTrue(before <= bundle["created_unix_ms"] <= time.time() * 1000, bundle)
            r = self.home.http("GET", "/api/v1/crashes/" + bundle["name"])
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.header("X-Filename"), bundle["name"])
            self.assertEqual(r.header("Content-Type"), "application/octet-stream")
            self.assertEqual(len(r.body), bundle["size"])
        current = self.home.http("GET", "/api/v1/sessions/{}/core_dump".format(sids[1]))
        self.assertEqual(self.home.http("GET", "/api/v1/crashes/" + listing[0]["name"]).raw,
                         current.raw)

        # A name is looked up among the kept bundles, never followed as a path;
        # it arrives percent-encoded, and the answer names it decoded.
        kept_dirs = os.listdir(os.path.join(self.home.data, "crashes"))
        for name in ["nope.tar.gz", "..", ".", kept_dirs[0], "..%2Fcrashes", "%2e%2e"]:
            r = self.home.http("GET", "/api/v1/crashes/" + name)
            decoded = urllib.parse.unquote(name)
            self.assertEqual(r.raw, h.json_answer(404, json.dumps(
                {"message": "No crash bundle named {} is kept".format(decoded)})), name)
        for path in ["/api/v1/crashes/{}/{}".format(kept_dirs[0], listing[0]["name"]),
                     "/api/v1/crashes/../version", "/api/v1/crashes/"[:-1] + "/a/"]:
            self.assertEqual(self.home.http("GET", path).raw, h.error_page(404), path)

        # A restarted gate lists what it kept.
        self.gate.kill()
        self.gate = self.home.start_http("gate-2")
        self.assertEqual(self.home.http("GET", "/api/v1/crashes").json()["bundles"], listing)

    # -- exact answers ------------------------------------------------------

    def test_fixed_answers_and_error_pages_byte_for_byte(self):
        version = json.dumps({"version_gate": h.VERSION, "version_os": h.os_version()})
        cases = [
            ("GET", "/api/v1/status", h.json_answer(200, '{"status": true}')),
            ("GET", "/api/v1/version", h.json_answer(200, version)),
            ("GET", "/api/v1/sessions", h.json_answer(200, '{"sessions": []}')),
            ("GET", "/api/v1/update/os", h.json_answer(
                200, '{"inprocess": false, "progress": 0.0, "last_message": ""}')),
            ("GET", "/api/v1/sessions/7", h.json_answer(
                401, '{"error":"Session with given id: 7 does not exist"}')),
            ("GET", "/api/v1/sessions/", h.json_answer(
                401, '{"error":"Session with given id:  does not exist"}')),
            ("POST", "/api/v1/sessions/7/start", h.json_answer(
                401, '{"error":"Session with given id: 7 does not exist"}')),
            ("POST", "/api/v1/sessions/%41/stop", h.json_answer(
                401, '{"error":"Session with given id: %41 does not exist"}')),
            ("POST", "/api/v1/sessions/7/destroy", h.json_answer(
                401, '{"error":"Session with given id: 7 does not exist"}')),
            ("DELETE", "/api/v1/sessions/7", h.json_answer(
                401, '{"error":"Session with given id: 7 does not exist"}')),
            ("GET", "/api/v1/sessions/7/core_dump", h.json_answer(
                401, '{"error":"Session with given id: 7 does not exist"}')),
            ("GET", "/nope", h.error_page(404)),
            ("GET", "/api/v1", h.error_page(404)),
            ("GET", "/api/v1/", h.error_page(404)),
            ("GET", "/api/v1/status?x=1", h.error_page(404)),
            ("GET", "/api/v1/status/", h.error_page(404)),
            ("GET", "//api/v1/status", h.error_page(404)),
            ("GET", "/API/V1/STATUS", h.error_page(404)),
            ("POST", "/api/v1/sessions/7/start/now", h.error_page(404)),
            ("GET", "/api/v1/sessions/7/fwp/x", h.error_page(404)),
            ("POST", "/api/v1/status", h.error_page(405)),
            ("PUT", "/", h.error_page(405)),
            ("get", "/api/v1/status", h.error_page(405)),
            ("DELETE", "/api/v1/sessions", h.error_page(405)),
            ("GET", "/api/v1/sessions/7/start", h.error_page(405)),
            ("POST", "/api/v1/sessions/7", h.error_page(405)),
            ("GET", "/api/v1/sessions/7/fwp", h.error_page(405)),
            ("DELETE", "/api/v1/update/os", h.error_page(405)),
        ]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                body = b"" if method in ("POST", "PUT") else None
                self.assertEqual(self.home.http(method, path, body).raw, expected)

    def test_version_listener_answers_only_the_version(self):
        self.gate.wait_line("http version listener listening on 127.0.0.1:{}".format(
            self.home.version_port))
        version = json.dumps({"version_gate": h.VERSION, "version_os": h.os_version()})
        cases = [
            ("GET", "/api/v1/version", h.json_answer(200, version)),
            ("GET", "/api/v1/status", h.error_page(404)),
            ("GET", "/", h.error_page(404)),
            ("GET", "/api/v1/sessions", h.error_page(404)),
            ("POST", "/api/v1/version", h.error_page(405)),
            ("GET", "/api/v1/version?x", h.error_page(404)),
        ]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                request = h.request_bytes(method, path, b"" if method == "POST" else None)
                self.assertEqual(h.exchange(self.home.version_port, request), expected)

    def test_management_page_escapes_the_versions(self):
        r = self.home.http("GET", "/")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "text/HTML"))
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        page = r.body.decode()
        self.assertIn("<title>Vantic Gate</title>", page)
        self.assertRegex(page, r'<form[^>]*action="/api/v1/update/os"')
        self.assertRegex(page, r'enctype="multipart/form-data"')
        self.assertRegex(page, r'<input[^>]*type="file"[^>]*name="file"|'
                               r'<input[^>]*name="file"[^>]*type="file"')
        escaped = (h.os_version().replace("&", "&amp;").replace("'", "&#39;")
                   .replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;"))
        self.assertIn("OS: " + escaped, page)
        self.assertIn(f"Gate: {h.VERSION}", page)
        self.assertNotIn("{{", page)

    def test_session_view_is_written_key_by_key(self):
        r = self.home.json_post("/api/v1/sessions", {
            "library_version": 2.1, "name": "cam \u00fc\U0001F600\t\x01\x7f",
            "fwp_version": "7", "protected": "no", "stop_qmmf_server": 1, "other": [1]})
        self.assertEqual((r.status, r.header("Content-Type")), (200, "application/json"))
        pattern = (r'\{"id": "(\d+)", "name": "cam \\u00fc\\ud83d\\ude00\\t\\u0001\\u007f", '
                   r'"fwp_checksum": null, "fwp_version": "7", "library_version": "2.1", '
                   r'"connection_information": "", "owner": "", "protected": true, '
                   r'"create_datetime": ' + DATETIME + r', "start_datetime": null, '
                   r'"stop_datetime": null, "destroy_datetime": null, "fwp_exists": false, '
                   r'"state": "CREATED"\}\n\Z')
        m = re.match(pattern, r.body.decode("ascii"))
        self.assertIsNotNone(m, r.body)
        sid = m.group(1)
        # "no" is a non-empty text, so the session is protected.
        refused = self.home.json_post("/api/v1/sessions", {"library_version": "1"})
        self.assertEqual(refused.raw, h.json_answer(
            401, '{{"error":"Device is in use by protected session {}"}}'.format(sid)))
        # The read and the listing carry the same view.
        self.assertEqual(self.home.http("GET", "/api/v1/sessions/" + sid).body, r.body)
        self.assertEqual(self.home.http("GET", "/api/v1/sessions").body,
                         b'{"sessions": [' + r.body[:-1] + b']}\n')
        # A claimed checksum is shown until a package arrives; protected false
        # is kept as false, not as absent.
        r = self.home.http("POST", "/api/v1/sessions/{}/destroy".format(sid), b"")
        self.assertEqual(r.status, 200, r)
        view = self.home.json_post("/api/v1/sessions", {
            "library_version": "x", "fwp_checksum": "ab" * 32, "protected": False}).json()
        self.assertEqual((view["fwp_checksum"], view["protected"], view["name"]),
                         ("ab" * 32, False, None))

    def test_create_refusals(self):
        json_type = [("Content-Type", "application/json")]
        validation = h.json_answer(400, '{"message": {"library_version": '
                                        '"No library version specified"}}')
        cases = [
            ("plain text type", b'{"library_version": "1"}', [("Content-Type", "text/plain")],
             h.json_answer(400, '{"message": "Did not attempt to load JSON data because the '
                                'request Content-Type was not \'application/json\'."}')),
            ("no type", b'{"library_version": "1"}', [],
             h.json_answer(400, '{"message": "Did not attempt to load JSON data because the '
                                'request Content-Type was not \'application/json\'."}')),
            ("array", b"[1, 2]", json_type, validation),
            ("number", b"5", json_type, validation),
            ("null version", b'{"library_version": null}', json_type, validation),
            ("no version", b'{"name": "x"}', json_type, validation),
            ("empty body", b"", json_type, None),
            ("broken JSON", b'{"library_version": ', json_type, None),
        ]
        for name, body, headers, expected in cases:
            with self.subTest(name):
                r = self.home.http("POST", "/api/v1/sessions", body, headers)
                if expected is None:
                    self.assertEqual(r.status, 400, r)
                    self.assertTrue(r.body.startswith(
                        b'{"message": "Failed to decode JSON object: '), r.body)
                    self.assertTrue(r.body.endswith(b'"}\n'), r.body)
                else:
                    self.assertEqual(r.raw, expected)
        # No session came out of any of them.
        self.assertEqual(self.home.http("GET", "/api/v1/sessions").body, b'{"sessions": []}\n')

        # Media type parameters and letter case do not matter.
        r = self.home.http("POST", "/api/v1/sessions", b'{"library_version": "1"}',
                           [("Content-Type", "Application/JSON ; charset=utf-8")])
        self.assertEqual(r.status, 200, r)

    def test_configured_body_limits(self):
        path, _ = self.package(STOPPABLE_FIRMWARE, name="limit.tar")
        with open(path, "rb") as f:
            pkg = f.read()
        limit = len(pkg)
        home = h.Home(GATE, limits={"maxJsonBodyBytes": 64, "maxPackageBytes": limit})
        self.addCleanup(home.close)
        home.start_http()
        with h.connect(home.http_port) as s:
            # Announce one byte too many and send nothing: the answer still comes.
            s.sendall(b"POST /api/v1/sessions HTTP/1.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 65\r\n\r\n")
            self.assertEqual(h.read_all(s), h.error_page(413))
        body = json.dumps({"library_version": "x" * 30}).encode()
        body += b" " * (64 - len(body))
        r = home.http("POST", "/api/v1/sessions", body,
                           [("Content-Type", "application/json")])
        self.assertEqual(r.status, 200, r)

        # The limit counts the package, not the multipart framing around it: a
        # package of exactly the limit is taken, one byte more is refused with
        # its own size, and only a Content-Length past the limit and the 64 KiB
        # framing allowance is refused before the bytes are read, naming it.
        incoming = os.path.join(home.data, "incoming")

        def upload(parts):
            sid = home.http("POST", "/api/v1/sessions", b'{"library_version": "1"}',
                            [("Content-Type", "application/json")]).json()["id"]
            content_type, form = h.multipart(parts)
            return len(form), home.http("POST", "/api/v1/sessions/{}/fwp".format(sid), form,
                                        [("Content-Type", content_type)])

        def too_large(size):
            return h.json_answer(401, '{{"error":"FWP of {} bytes is larger than the limit of '
                                      '{} bytes"}}'.format(size, limit))

        _, r = upload([("file", "p.tar", pkg)])
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        _, r = upload([("file", "p.tar", pkg + b"x")])
        self.assertEqual(r.raw, too_large(limit + 1))
        self.assertEqual(os.listdir(incoming), [])
        length, r = upload([("file", "p.tar", b"x" * 10), ("pad", "pad", b"p" * (limit + 65536))])
        self.assertEqual(r.raw, too_large(length))
        self.assertEqual(os.listdir(incoming), [])

    # -- package uploads ----------------------------------------------------

    def test_package_upload_refusals(self):
        path, _ = self.package(STOPPABLE_FIRMWARE)
        with open(path, "rb") as f:
            pkg = f.read()
        r = self.home.http("POST", "/api/v1/sessions/9/fwp", *self.form([("file", "p.tar", pkg)]))
        self.assertEqual(r.raw, h.json_answer(
            401, '{"error":"Session with given id: 9 does not exist"}'))

        sid = self.create()
        fwp = "/api/v1/sessions/{}/fwp".format(sid)
        cases = [
            ("no part named file", self.form([("other", "p.tar", pkg)]), h.json_answer(
                401, '{"error":"No file part named \'file\' in the request body"}')),
            ("not a form", (pkg, [("Content-Type", "application/octet-stream")]),
             h.error_page(400)),
            ("no boundary", (pkg, [("Content-Type", "multipart/form-data")]),
             h.error_page(400)),
            ("no content type", (pkg, []), h.error_page(400)),
        ]
        for name, (body, headers), expected in cases:
            with self.subTest(name):
                self.assertEqual(self.home.http("POST", fwp, body, headers).raw, expected)
        self.assertFalse(self.session(sid)["fwp_exists"])

        # A text field before the file part is skipped; the file part wins.
        r = self.home.http("POST", fwp, *self.form([("note", None, b"hello"),
                                                    ("file", "p.tar", pkg)]))
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        self.assertTrue(self.session(sid)["fwp_exists"])

    def test_a_cut_off_upload_leaves_nothing_behind(self):
        path, checksum = self.package(STOPPABLE_FIRMWARE,
                                      files=[("blob", os.urandom(300000))])
        with open(path, "rb") as f:
            pkg = f.read()
        sid = self.create()
        body, headers = self.form([("file", "p.tar", pkg)])
        request = h.request_bytes("POST", "/api/v1/sessions/{}/fwp".format(sid), body, headers)
        with h.connect(self.home.http_port) as s:
            s.sendall(request[:len(request) // 2])
            s.shutdown(socket.SHUT_WR)
            r = h.Response(h.read_all(s))
        self.assertEqual(r.status, 401, r)
        self.assertTrue(r.body.startswith(b'{"error":"FWP upload failed: '), r.body)
        self.assertFalse(self.session(sid)["fwp_exists"])
        incoming = os.path.join(self.home.data, "incoming")
        h.wait_until(lambda: os.listdir(incoming) == [], what="the partial upload removed")
        # The session takes the whole package afterwards.
        r = self.home.http("POST", "/api/v1/sessions/{}/fwp".format(sid), body, headers)
        self.assertEqual(r.raw, h.json_answer(200, '{"result": true}'))
        self.assertEqual(self.session(sid)["fwp_checksum"], checksum)

    def form(self, parts):
        content_type, body = h.multipart(parts)
        return body, [("Content-Type", content_type)]

    def test_a_package_without_its_entry_executable_is_refused(self):
        path = os.path.join(self.home.tmp, "bad.tar")
        with tarfile.open(path, "w") as tar:
            info = tarfile.TarInfo("sub/" + h.ENTRY_BINARY)
            info.size = 3
            tar.addfile(info, io.BytesIO(b"#!\n"))
        sid = self.create()
        missing = '{"error":"Entry point does not exist, make sure FWP was extracted first"}'
        # The upload is answered once the package is unpacked, with the reason
        # it cannot be used; a start then gets the same text.
        status, _, body = self.curl_upload(sid, path)
        self.assertEqual((status, body), (401, missing.encode() + b"\n"))
        r = self.home.http("POST", "/api/v1/sessions/{}/start".format(sid), b"")
        self.assertEqual(r.raw, h.json_answer(401, missing))

    def test_a_package_built_for_an_old_hailo_runtime_is_answered_422(self):
        self.home.stub("hailortcli", body='echo "Device: 0000:01:00.0"')
        old = STOPPABLE_FIRMWARE + "# needs libhailort.so.4.10.0\n"
        path, checksum = self.package(old)
        sid = self.create()
        status, _, body = self.curl_upload(sid, path)
        self.assertEqual((status, body), (422, b'{"result": false, "message": "Vantic is not '
                                               b'compatible with Hailo - either vantic needs '
                                               b'to be updated or OS downgraded"}\n'))
        # The package is kept all the same.
        self.assertEqual(self.session(sid)["fwp_checksum"], checksum)

        current = STOPPABLE_FIRMWARE + "# libhailort.so.4.10.0 and libhailort.so.4.17.0\n"
        path, _ = self.package(current, name="new.tar")
        sid = self.create()
        self.assertEqual(self.curl_upload(sid, path)[:3:2], (200, b'{"result": true}\n'))

    # -- OS update ----------------------------------------------------------

    def test_os_update_whose_installer_fails(self):
        seen = os.path.join(self.home.tmp, "image-seen")
        self.home.stub("mender", body='cp "$2" {}; printf "Installing 10%%\\r"; sleep 1; '
                                      'echo "Installing 50% done, 60%"; sleep 1.5'.format(seen),
                       exit_code=1)
        image = os.urandom(300000)
        r = self.home.http("POST", "/api/v1/update/os", *self.form([("file", "os.img", image)]))
        self.assertEqual((r.status, r.header("Content-Type")), (200, "text/HTML"), r)
        self.assertIn(b"<title>Update Progress</title>", r.body)
        self.assertIn(b'"/api/v1/update/os"', r.body)
        self.assertNotIn(b"{{", r.body)

        # One update at a time.
        busy = self.home.http("POST", "/api/v1/update/os", *self.form([("file", "b", b"x")]))
        self.assertEqual(busy.raw, h.json_answer(401, '{"error":"Update already in progress"}'))
        status = self.home.http("GET", "/api/v1/update/os").json()
        self.assertTrue(status["inprocess"])

        seen_progress = set()

        def finished():
            doc = self.home.http("GET", "/api/v1/update/os").json()
            seen_progress.add(doc["progress"])
            return not doc["inprocess"]
        h.wait_until(finished, step=0.1, what="the update to end")
        self.assertEqual(self.home.http("GET", "/api/v1/update/os").raw, h.json_answer(
            200, '{"inprocess": false, "progress": 0.6, "last_message": "Error updating: '
                 'mender exited with exit status: 1"}'))
        self.assertIn(0.1, seen_progress)
        with open(seen, "rb") as f:
            self.assertEqual(f.read(), image)
        staged = os.path.join(self.home.root, "data/tmp/vantic_gate/os_update.mender")
        self.assertFalse(os.path.exists(staged))
        with open(self.home.calls) as f:
            self.assertIn("mender -install " + staged, f.read())

        # Idle again: a body without a file part is malformed for this route.
        r = self.home.http("POST", "/api/v1/update/os", *self.form([("other", "x", b"1")]))
        self.assertEqual(r.raw, h.error_page(400))


if __name__ == "__main__":
    gate_main.main()
