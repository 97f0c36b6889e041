#!/usr/bin/env python3
"""The USB transport end to end over FIFOs: framing errors and the
resynchronisation after them, the command set with its payload rules, package
uploads (a refused id, a stall, no Hailo check), a firmware's whole road over
USB alone with its crash bundle as JSON view and raw, the exact-budget choice
of the view, the reduced view of a large bundle, and a link whose endpoints
are missing, hang up and come back."""

import gzip
import io
import json
import os
import signal
import struct
import tarfile
import time
import unittest

import gate_harness as h
import gate_main
import usb_frames as u

GATE = None

# Bumps its watchdog until the file `crash` appears in its directory, then
# fails.
CRASH_ON_CUE = """#!/bin/sh
echo "firmware up"
i=0
while [ ! -e crash ] && [ $i -lt 1200 ]; do echo . >&"$VANTIC_GATE_WATCHDOG_FD"; sleep 0.1; i=$((i+1)); done
echo "firmware failing now"
exit 3
"""

# Writes a core of 20 MiB and a camera dump of 12 MiB that do not compress,
# then fails: a 32 MiB bundle.
DUMPING_FIRMWARE = """#!/bin/sh
echo . >&"$VANTIC_GATE_WATCHDOG_FD"
head -c 20971520 /dev/urandom > core.$$
head -c 12582912 /dev/urandom > {camera}/camera_core_dump_pid$$_0
exit 3
"""

MIB = 1 << 20


class UsbTest(unittest.TestCase):
    def start(self, board="vela4-mainline", host=True, **config):
        self.home = h.Home(GATE, board=board, loggingLevel="DEBUG", **config)
        self.addCleanup(self.home.close)
        self.ep_dir = os.path.join(self.home.tmp, "usb")
        self.home.config["usbEndpointDir"] = self.ep_dir
        self.home.write_config()
        self.host = u.UsbHost(self.ep_dir) if host else None
        if self.host:
            self.addCleanup(self.host.close)
        self.gate = self.home.start()
        self.gate.wait_ready()
        if self.host:
            self.gate.wait_line("USB endpoints opened")

    def lines_with(self, text):
        return [line for line in self.gate.lines() if text in line]

    def wait_out_of_sync(self, text, count=1):
        want = "<4>vantic_gate::usb: USB request stream out of sync ({}), discarded".format(text)
        return h.wait_until(lambda: len(self.lines_with(want)) >= count and self.lines_with(want),
                            timeout=10, what=want)

    def assert_ok(self, r, payload=None):
        self.assertTrue(r.ok, r)
        if payload is not None:
            self.assertEqual(r.payload, payload)

    def assert_failure(self, r):
        self.assertEqual((r.status, r.payload), (1, b""))

    def create(self, **members):
        doc = {"name": "usb", "fwp_version": "1.0", "library_version": "L", "protected": False}
        doc.update(members)
        r = self.host.call(u.CREATE_SESSION, json.dumps(doc))
        self.assert_ok(r)
        return json.loads(r.payload)["id"]

    def state(self, sid):
        r = self.host.call(u.GET_STATE, sid)
        return json.loads(r.payload)["state"] if r.ok else None

    def wait_state(self, sid, state, timeout=30):
        h.wait_until(lambda: self.state(sid) == state, timeout, step=0.1,
                     what="session {} {}".format(sid, state))

    def upload(self, sid, package_bytes):
        return self.host.call(u.UPLOAD_FWP, u.upload_payload(sid, package_bytes), timeout=30)

    def package(self, firmware, name="pkg.tar"):
        path = os.path.join(self.home.tmp, name)
        h.make_package(path, firmware)
        with open(path, "rb") as f:
            return f.read()

    def get_file(self, kind, sid, timeout=20):
        """The crash bundle once it is ready: the controller answers a USB
        request within its short budget, so an unfinished build is a failure."""
        path = "/api/v1/sessions/{}/core_dump".format(sid)
        deadline = time.monotonic() + timeout
        while True:
            r = self.host.call(kind, path, timeout=30)
            if r.ok or time.monotonic() > deadline:
                return r
            time.sleep(0.2)

    # -- framing -------------------------------------------------------------

    def test_bad_frames_are_drained_and_the_next_request_is_served(self):
        self.start()
        ok = b'{"status": true}'

        self.host.send(u.header(16, 5) + b"junk!")
        line = self.wait_out_of_sync("UnknownId(16)")[0]
        self.assertTrue(line.endswith("discarded 5 bytes"), line)
        self.assertTrue(self.host.silent(0.2), "a bad header gets no answer")
        self.assert_ok(self.host.call(u.IS_OKAY), ok)

        # 2 MiB announced for GetState is out of sync; for UploadFwp it is a
        # package (here an undecodable one, refused after it was read).
        self.host.request(u.GET_STATE, b"x" * (2 * MIB))
        self.wait_out_of_sync("Oversize { kind: GetState, size: 2097152 }")
        self.assert_ok(self.host.call(u.IS_OKAY), ok)
        self.assert_failure(self.upload("nope", os.urandom(2 * MIB)))
        self.assert_ok(self.host.call(u.IS_OKAY), ok)
        self.assertEqual(len(self.lines_with("out of sync")), 2, self.gate.log())

        # A header split across two writes.
        self.host.send(u.header(u.GET_VERSION, 0)[:3])
        self.assertTrue(self.host.silent(0.1))
        self.host.send(u.header(u.GET_VERSION, 0)[3:])
        r = self.host.response()
        self.assertEqual(json.loads(r.payload),
                         {"version_gate": h.VERSION, "version_os": h.os_version()})

        # 10 of 100 announced bytes: the payload read gives up after its 2 s.
        sent = time.monotonic()
        self.host.send(u.header(u.GET_STATE, 100) + b"0123456789")
        self.wait_out_of_sync("payload read timed out after 10 of 100 bytes")
        waited = time.monotonic() - sent
        self.assertGreater(waited, 1.8)
        self.assert_ok(self.host.call(u.IS_OKAY), ok)
        debug = self.lines_with("USB IsOkay with 0 payload bytes: read and answered in ")
        self.assertTrue(debug and "response sent after" in debug[-1], self.gate.log())

    def test_frames_with_the_next_request_behind_them_lose_nothing(self):
        # A host writes each frame in one transfer; the gate reads whole
        # packets, so what follows a frame in its packet must wait for the
        # next request instead of being lost.
        self.start()
        ok = b'{"status": true}'
        self.host.send(u.header(u.IS_OKAY, 0) + u.header(u.GET_STATE, 2) + b"99")
        self.assert_ok(self.host.response(), ok)
        self.assert_failure(self.host.response())

        sid = self.create()
        self.host.send(u.header(u.GET_STATE, len(sid)) + sid.encode() + u.header(u.IS_OKAY, 0))
        self.assert_ok(self.host.response(), b'{"state": "CREATED"}')
        self.assert_ok(self.host.response(), ok)

        # The package reader too: the package ends inside the gate's read.
        payload = u.upload_payload(sid, self.package(CRASH_ON_CUE))
        self.host.send(u.header(u.UPLOAD_FWP, len(payload)) + payload + u.header(u.IS_OKAY, 0))
        self.assert_ok(self.host.response(timeout=30), b"")
        self.assert_ok(self.host.response(), ok)
        self.assertEqual(self.lines_with("out of sync"), [])

    def test_a_stray_sigusr1_does_not_end_a_healthy_read(self):
        # SIGUSR1 is process-wide: another sender's signal used to end the USB
        # read it landed in as if its deadline had passed.
        self.start()
        pid = self.gate.proc.pid

        def threads():
            found = []
            for tid in os.listdir("/proc/{}/task".format(pid)):
                with open("/proc/{}/task/{}/comm".format(pid, tid)) as f:
                    name = f.read().strip()
                with open("/proc/{}/task/{}/status".format(pid, tid)) as f:
                    blocked = [int(line.split()[1], 16) for line in f
                               if line.startswith("SigBlk:")][0]
                found.append((tid, name, bool(blocked & (1 << (signal.SIGUSR1 - 1)))))
            return found

        # A new thread carries its creator's name until it names itself: the
        # usb thread's deadline companion is "usb" for a moment after it starts.
        deadline = time.monotonic() + 10
        listing = threads()
        while sum(name == "usb" for _, name, _ in listing) != 1 and time.monotonic() < deadline:
            time.sleep(0.05)
            listing = threads()
        self.assertEqual(sum(name == "usb" for _, name, _ in listing), 1, listing)
        for tid, name, usr1_blocked in listing:
            self.assertEqual(usr1_blocked, name != "usb", "thread {} ({})".format(tid, name))

        sid = self.create()
        payload = sid.encode().ljust(100)
        self.host.send(u.header(u.GET_STATE, len(payload)) + payload[:10])
        # Each lands in the payload read that waits with its 2 s deadline.
        for _ in range(5):
            time.sleep(0.1)
            os.kill(pid, signal.SIGUSR1)
        self.host.send(payload[10:])
        self.assert_ok(self.host.response(), b'{"state": "CREATED"}')
        self.assertEqual(self.lines_with("out of sync"), [], self.gate.log())
        self.assertIsNone(self.gate.proc.poll())

    def test_a_host_path_cannot_forge_a_log_line(self):
        self.start()
        path = "/x\n<3>vantic_gate::daemon: forged\x1b[2J"
        self.assert_failure(self.host.call(u.GET_FILE, path))
        self.assertTrue(self.lines_with(
            "GET_FILE (Json) refused for unmanaged path /x\\n<3>vantic_gate::daemon: "
            "forged\\x1b[2J"), self.gate.log())
        self.assertEqual([line for line in self.gate.lines() if "forged" in line
                          and not line.startswith("<7>vantic_gate::usb: GET_FILE")], [])

    # -- commands ------------------------------------------------------------

    def test_commands_and_their_payload_rules(self):
        self.start()
        r = self.host.call(u.GET_DISCOVERY)
        self.assert_ok(r)
        self.assertEqual(r.payload, struct.pack("<32sIII", self.home.serial.encode(), 5, 7, 4))

        # "protected" is required over USB.
        doc = {"name": "n", "fwp_version": None, "library_version": "L"}
        self.assert_failure(self.host.call(u.CREATE_SESSION, json.dumps(doc)))
        self.assertTrue(self.lines_with("<7>vantic_gate::usb: USB CreateSession: protected"))
        self.assert_failure(self.host.call(u.CREATE_SESSION, "[1]"))
        self.assertTrue(self.lines_with("USB CreateSession: create body is not an object"))

        doc["protected"] = True
        r = self.host.call(u.CREATE_SESSION, json.dumps(doc))
        self.assert_ok(r)
        created = json.loads(r.payload)
        self.assertEqual(r.payload, '{{"id": "{}", "fwp_exists": false}}'.format(
            created["id"]).encode())
        sid = created["id"]
        record = json.loads(h.read_bytes(os.path.join(self.home.runtime, "sessions", sid,
                                                      "session.json")))
        self.assertEqual((record["transport"], record["stop_qmmf_server"], record["protected"]),
                         ("usb", True, True))

        self.assert_ok(self.host.call(u.GET_STATE, sid + "\n"), b'{"state": "CREATED"}')
        self.assert_failure(self.host.call(u.GET_STATE, "99"))
        self.assert_failure(self.host.call(u.GET_STATE, b"\xff"))
        self.assertTrue(self.lines_with("USB GetState: payload is not UTF-8"))
        self.assert_failure(self.host.call(u.STOP_SESSION, " \n"))
        self.assertTrue(self.lines_with("USB StopSession: session id not provided"))
        self.assert_ok(self.host.call(u.GET_DISCOVERY), struct.pack(
            "<32sIII", self.home.serial.encode(), 6, 7, 4))

        # Paths other than a session's core dump are refused.
        path = "/api/v1/sessions/{}/core_dump/".format(sid)
        self.assert_failure(self.host.call(u.GET_FILE, path))
        self.assertTrue(self.lines_with("GET_FILE (Json) refused for unmanaged path " + path))
        self.assert_failure(self.host.call(u.GET_FILE_RAW, "/api/v1/sessions//core_dump"))
        self.assertTrue(self.lines_with(
            "USB GetFileRaw: session id not provided in core dump URL"))
        # No bundle before the firmware ended.
        self.assert_failure(self.host.call(u.GET_FILE, path[:-1]))

        # An id length of 65 is refused once the whole payload is drained.
        self.assert_failure(self.host.call(
            u.UPLOAD_FWP, u.upload_payload("1" * 65, b"p" * 5000)))
        self.assert_ok(self.host.call(u.IS_OKAY), b'{"status": true}')

        self.assert_ok(self.host.call(u.DESTROY_SESSION, sid), b"")
        self.assert_ok(self.host.call(u.DELETE_SESSION, sid), b"")
        self.assert_failure(self.host.call(u.GET_STATE, sid))
        self.assertEqual(self.lines_with("out of sync"), [])

    def test_a_stalled_upload_resyncs_and_leaves_nothing(self):
        self.start()
        sid = self.create()
        package = self.package(CRASH_ON_CUE)
        payload = u.upload_payload(sid, package)
        self.host.send(u.header(u.UPLOAD_FWP, len(payload)) + payload[:-100])
        self.wait_out_of_sync("UPLOAD_FWP stalled with 100 of {} bytes missing".format(
            len(package)))
        self.assertEqual(os.listdir(os.path.join(self.home.data, "incoming")), [])
        # The whole package afterwards is taken.
        self.assert_ok(self.upload(sid, package), b"")

    # -- a firmware's road ---------------------------------------------------

    def test_a_firmware_road_over_usb_alone(self):
        # This runtime would refuse the package; over USB it is not asked.
        hailo = 'echo "Device: 0000:01:00.0"'
        self.start()
        self.home.stub("hailortcli", body=hailo)
        sid = self.create(name="road")
        package = self.package(CRASH_ON_CUE + "# needs libhailort.so.4.10.0\n")
        self.assert_ok(self.upload(sid, package), b"")
        self.assertNotIn("hailortcli", h.read_bytes(self.home.calls).decode())

        r = self.host.call(u.START_SESSION, sid)
        # The USB budget is short; a slow start still ends with the firmware up.
        self.assertIn(r.status, (0, 1), r)
        self.wait_state(sid, "RUNNING")
        launch = json.loads(h.read_bytes(os.path.join(self.home.runtime, "sessions", sid,
                                                      "launch.json")))
        cwd = launch["cwd"]
        open(os.path.join(cwd, "crash"), "w").close()
        self.wait_state(sid, "CRASHED")
        # The end and the board, as the HTTP routes say them, without the line feed.
        r = self.host.call(u.GET_SESSION_END, sid + "\n")
        self.assert_ok(r)
        end = json.loads(r.payload)
        self.assertFalse(r.payload.endswith(b"\n"))
        self.assertEqual({k: end[k] for k in ("id", "state", "ended", "exit_code", "signal",
                                               "core_dumped", "termination")},
                         {"id": int(sid), "state": "CRASHED", "ended": True, "exit_code": 3,
                          "signal": None, "core_dumped": False, "termination": None})
        self.assertIsInstance(end["ended_unix_ms"], int)
        self.assert_failure(self.host.call(u.GET_SESSION_END, "99"))
        self.assert_ok(self.host.call(u.GET_BOARD),
                       b'{"board": "vela4-mainline", "entry": "vantic-device-vela4", "serial": "'
                       + self.home.serial.encode() + b'"}')

        r = self.get_file(u.GET_FILE, sid)
        self.assert_ok(r)
        length = len(r.payload)
        view = json.loads(r.payload)
        self.assertRegex(view["filename"], r"^core_dump_road_\d{8}_\d{6}\.tar\.gz$")
        archive = bytes(view["data"])
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(archive))) as tar:
            log = tar.extractfile("vantic-gate-stdout.log").read()
        self.assertIn(b"firmware failing now", log)

        r = self.get_file(u.GET_FILE_RAW, sid)
        self.assert_ok(r)
        (m,) = struct.unpack("<I", r.payload[:4])
        self.assertEqual(r.payload[4:4 + m].decode(), view["filename"])
        self.assertEqual(r.payload[4 + m:], archive)

        # A view of exactly the budget is sent whole; one byte less has no
        # view at all (this bundle was built without a lite one).
        for budget, fits in ((length, True), (length - 1, False)):
            self.gate.kill()
            self.home.config.setdefault("limits", {})["usbJsonBudgetBytes"] = budget
            self.home.write_config()
            self.gate = self.home.start("gate-{}".format(budget))
            self.gate.wait_line("USB endpoints opened")
            r = self.host.call(u.GET_FILE, "/api/v1/sessions/{}/core_dump".format(sid))
            if fits:
                self.assert_ok(r)
                self.assertEqual(len(r.payload), budget)
            else:
                self.assert_failure(r)

    def test_a_large_bundle_travels_raw_and_as_its_lite_view(self):
        self.start()
        os.makedirs(os.path.join(self.home.root, "data/vendor/camera/coredump"))
        os.makedirs(os.path.join(self.home.root, "proc/sys/kernel"))
        with open(os.path.join(self.home.root, "proc/sys/kernel/core_pattern"), "w") as f:
            f.write("core.%p\n")
        camera = os.path.join(self.home.root, "data/vendor/camera/coredump")
        sid = self.create(name="big")
        self.assert_ok(self.upload(sid, self.package(DUMPING_FIRMWARE.format(camera=camera))))
        self.host.call(u.START_SESSION, sid)
        self.wait_state(sid, "CRASHED", timeout=60)

        r = self.get_file(u.GET_FILE_RAW, sid, timeout=60)
        self.assert_ok(r)
        (m,) = struct.unpack("<I", r.payload[:4])
        name = r.payload[4:4 + m].decode()
        archive = r.payload[4 + m:]
        self.assertGreater(len(archive), 32 * MIB)
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(archive))) as tar:
            names = tar.getnames()
        self.assertTrue(any(n.startswith("core.") for n in names), names)
        self.assertTrue(any(n.startswith("camera_core_dump_pid") for n in names), names)

        r = self.get_file(u.GET_FILE, sid)
        self.assert_ok(r)
        view = json.loads(r.payload)
        self.assertEqual(view["filename"], "lite-" + name)
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(bytes(view["data"])))) as tar:
            names = tar.getnames()
            note = tar.extractfile("NOTE.txt").read().decode()
        self.assertEqual([n for n in names if n.startswith(("core.", "camera_"))], [], names)
        self.assertRegex(note, r"core omitted for USB transfer, 20971520 bytes, fetch over HTTP\n")
        index = json.loads(h.read_bytes(os.path.join(self.crash_dir(), "bundle.json")))
        self.assertEqual(index["lite"]["name"], "lite-" + name)

    def crash_dir(self):
        crashes = os.path.join(self.home.data, "crashes")
        (bundle,) = [d for d in os.listdir(crashes) if not d.startswith(".")]
        return os.path.join(crashes, bundle)

    # -- the link ------------------------------------------------------------

    def test_missing_endpoints_are_retried_and_a_host_that_hangs_up_is_waited_for(self):
        self.start(host=False)
        missing = h.wait_until(lambda: self.lines_with("USB endpoints not ready: "),
                               timeout=10, what="the first open failure")
        self.assertIn(os.path.join(self.ep_dir, "ep1"), missing[0])
        # Several retries later the same failure is still one line.
        time.sleep(1.2)
        self.assertEqual(len(self.lines_with("USB endpoints not ready: ")), 1)

        self.host = u.UsbHost(self.ep_dir, through_links=True)
        self.addCleanup(self.host.close)
        self.gate.wait_line("USB endpoints opened")
        self.assert_ok(self.host.call(u.IS_OKAY), b'{"status": true}')

        self.host.close()
        self.gate.wait_line("<6>vantic_gate::usb: USB link closed: endpoint gone")
        self.host.open()
        h.wait_until(lambda: len(self.lines_with("USB endpoints opened")) == 2, timeout=10,
                     what="the link reopened")
        self.assert_ok(self.host.call(u.IS_OKAY), b'{"status": true}')

    def test_endpoint_files_set_up_again_are_reopened(self):
        # A function torn down and set up again has new endpoint files; a gate
        # waiting for a request on the old ones used to wait for ever.
        self.start()
        self.assert_ok(self.host.call(u.IS_OKAY), b'{"status": true}')
        self.host.close()
        for name in ("ep1", "ep2"):
            os.unlink(os.path.join(self.ep_dir, name))
        self.host = u.UsbHost(self.ep_dir)
        self.addCleanup(self.host.close)
        self.gate.wait_line("USB link closed: endpoint gone")
        h.wait_until(lambda: len(self.lines_with("USB endpoints opened")) == 2, timeout=10,
                     what="the link reopened")
        self.assert_ok(self.host.call(u.IS_OKAY), b'{"status": true}')


if __name__ == "__main__":
    gate_main.main()
