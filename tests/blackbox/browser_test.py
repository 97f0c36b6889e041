#!/usr/bin/env python3
"""The pages in a real browser. The management page: headless Chromium loads "/", picks an
OS image in the page's form and submits it, lands on the progress page, and
watches it poll until the installer (a stub that prints progress and fails)
is over and the page shows the outcome.

Chromium is driven over its DevTools protocol on a pipe (file descriptors 3 and
4, NUL-terminated JSON messages), so no driver program or network port is
needed."""

import json
import os
import shutil
import subprocess
import threading
import time
import unittest

import gate_harness as h
import gate_main

GATE = None


class Browser:
    """A headless Chromium with one page, driven over the DevTools pipe."""

    def __init__(self, home):
        exe = shutil.which("chromium")
        if exe is None:
            raise AssertionError("chromium is not installed: run `bash scripts/deps.sh browser`")
        self.log_path = os.path.join(home.tmp, "chromium.log")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # The browser reads commands on fd 3 and writes answers on fd 4. The
        # pipe ends are parked on high numbers first so that placing one on 3
        # or 4 cannot clobber the other.
        os.dup2(to_browser_r, 103)
        os.dup2(from_browser_w, 104)
        os.close(to_browser_r)
        os.close(from_browser_w)

        def fds():
            os.dup2(103, 3)
            os.dup2(104, 4)
            os.close(103)
            os.close(104)
        try:
            with open(self.log_path, "wb") as log:
                # close_fds would close 3 and 4 after `fds` ran; the test's own
                # descriptors are not inheritable anyway.
                self.proc = subprocess.Popen(
                    [exe, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--no-default-browser-check", "--disable-extensions", "--disable-sync",
                     "--disable-background-networking", "--disable-component-update",
                     "--user-data-dir=" + os.path.join(home.tmp, "chromium-profile"),
                     "--remote-debugging-pipe", "about:blank"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=False,
                    preexec_fn=fds, start_new_session=True,
                    # Its scratch files go with the home, even when it is killed.
                    env=dict(os.environ, TMPDIR=home.tmp))
        finally:
            os.close(103)
            os.close(104)
        home.processes.append(self.proc)
        self._next = 0
        self._buffer = b""
        self._answers = {}
        self._lock = threading.Lock()
        self.session = None

    def close(self):
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise AssertionError("the browser did not answer; its log:\n" + self.log())
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise AssertionError("the browser closed its pipe; its log:\n" + self.log())
            self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, session=True, timeout=h.TIMEOUT, **params):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if session and self.session is not None:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)  # events are dropped
            if reply.get("id") == self._next:
                if "error" in reply:
                    raise AssertionError("{} failed: {}".format(method, reply["error"]))
                return reply.get("result", {})

    def open_page(self):
        target = self.call("Target.createTarget", session=False, url="about:blank")
        attached = self.call("Target.attachToTarget", session=False,
                             targetId=target["targetId"], flatten=True)
        self.session = attached["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            return None  # a page in the middle of a navigation
        return result["result"].get("value")

    def wait_for(self, expression, what, timeout=h.TIMEOUT):
        return h.wait_until(lambda: self.evaluate(expression), timeout, step=0.05, what=what)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]


class ManagementPage(unittest.TestCase):
    def test_os_update_from_the_page_shows_progress_and_the_failure(self):
        home = h.Home(GATE)
        self.addCleanup(home.close)
        seen = os.path.join(home.tmp, "image-seen")
        home.stub("mender", body=(
            'cp "$2" {}\n'
            'for p in 10 20 30; do printf "Installing %s%%\\r" $p; sleep 0.4; done\n'
            'echo "Installing 50%"; sleep 2.5').format(seen), exit_code=1)
        image = os.path.join(home.tmp, "os-image.mender")
        with open(image, "wb") as f:
            f.write(os.urandom(200000))
        home.start_http()

        browser = Browser(home)
        self.addCleanup(browser.close)
        browser.open_page()
        url = "http://127.0.0.1:{}/".format(home.http_port)
        browser.call("Page.navigate", url=url)
        browser.wait_for("document.readyState === 'complete' && document.title === 'Vantic Gate'",
                         "the management page")
        text = browser.evaluate("document.body.innerText")
        for part in ("Management", "OS Updates", "Versions", f"Gate: {h.VERSION}"):
            self.assertIn(part, text)
        # The OS version is escaped in the page, so it reads as written.
        self.assertIn("OS: " + h.os_version(), text)

        document = browser.call("DOM.getDocument")
        node = browser.call("DOM.querySelector", nodeId=document["root"]["nodeId"],
                            selector="form input[type=file][name=file]")
        self.assertNotEqual(node["nodeId"], 0, "no file input in the form")
        browser.call("DOM.setFileInputFiles", nodeId=node["nodeId"], files=[image])
        browser.evaluate("document.querySelector('form [type=submit]').click(), true")

        browser.wait_for("location.pathname === '/api/v1/update/os' && "
                         "document.title === 'Update Progress' && "
                         "document.getElementById('bar') !== null", "the progress page")
        texts = []

        def over():
            t = browser.evaluate("document.getElementById('bar').textContent")
            if t and (not texts or texts[-1] != t):
                texts.append(t)
            return t is not None and t.startswith("Error")
        h.wait_until(over, timeout=30, step=0.05, what="the outcome on the progress page")
        self.assertEqual(texts[-1], "Error updating: mender exited with exit status: 1")
        self.assertEqual(browser.evaluate("document.getElementById('bar').style.width"), "100%")
        self.assertIn("50%", texts, "the page never showed the installer's progress")
        for t in texts[:-1]:
            self.assertRegex(t, r"^\d+%$")
        # The page stopped polling: the text stays.
        time.sleep(1.5)
        self.assertEqual(browser.evaluate("document.getElementById('bar').textContent"),
                         texts[-1])

        with open(image, "rb") as f, open(seen, "rb") as g:
            self.assertEqual(g.read(), f.read(), "the installer got another image")
        self.assertFalse(os.path.exists(
            os.path.join(home.root, "data/tmp/vantic_gate/os_update.mender")))


# Prints a line, then one more each time the test touches the file "go" in its
# working directory, and ends after the third.
STEPPED_FIRMWARE = """#!/bin/sh
echo "first line"
i=0
while [ $i -lt 600 ]; do
  echo . >&"$VANTIC_GATE_WATCHDOG_FD"
  if [ -e go ]; then rm go; echo "next line"; n=$((${n:-0} + 1)); [ $n -ge 2 ] && exit 0; fi
  sleep 0.1; i=$((i + 1))
done
"""


class SessionPage(unittest.TestCase):
    def test_session_page_shows_the_session_and_its_log_as_it_runs(self):
        home = h.Home(GATE)
        self.addCleanup(home.close)
        home.start_http()
        package = os.path.join(home.tmp, "stepped.tar")
        checksum = h.make_package(package, STEPPED_FIRMWARE)
        r = home.json_post("/api/v1/sessions", {"library_version": "bb-1.0"})
        self.assertEqual(r.status, 200, r)
        content_type, body = h.multipart([("file", "stepped.tar", h.read_bytes(package))])
        r = home.http("POST", "/api/v1/sessions/1/fwp", body, [("Content-Type", content_type)],
                      timeout=60)
        self.assertEqual(r.status, 200, r)
        r = home.http("POST", "/api/v1/sessions/1/start", b"")
        self.assertEqual(r.status, 200, r)
        cwd = os.readlink("/proc/{}/cwd".format(
            h.wait_until(lambda: read_pid(home), what="run.json")))

        browser = Browser(home)
        self.addCleanup(browser.close)
        browser.open_page()
        browser.call("Page.navigate", url="http://127.0.0.1:{}/session".format(home.http_port))

        def cell(name):
            return "document.getElementById('{}') && document.getElementById('{}').textContent"\
                .format(name, name)
        browser.wait_for(cell("state") + " === 'RUNNING'", "the running session on the page")
        self.assertEqual(browser.evaluate(cell("checksum")), checksum)
        self.assertEqual(browser.evaluate(cell("id")), "1")
        log = "document.getElementById('log').textContent"
        browser.wait_for(log + " === 'first line\\n'", "the first line of the log")

        # Each line the firmware writes shows up while the page stays open.
        for want in ("first line\\nnext line\\n", "first line\\nnext line\\nnext line\\n"):
            open(os.path.join(cwd, "go"), "w").close()
            browser.wait_for("{} === '{}'".format(log, want), "the next line on the page")
        browser.wait_for(cell("state") + " === 'STOPPED'", "the stopped state on the page")
        self.assertEqual(browser.evaluate(log), "first line\nnext line\nnext line\n")


def read_pid(home):
    try:
        with open(os.path.join(home.runtime, "sessions", "1", "run.json")) as f:
            return json.load(f)["firmware_pid"]
    except (OSError, ValueError):
        return None


if __name__ == "__main__":
    gate_main.main()
