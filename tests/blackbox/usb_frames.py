"""A host's side of the gate's USB link over FIFOs: request frames (kind,
length, payload) written to "ep2", response frames (status, length, payload)
read from "ep1", every read bounded by a timeout."""

import os
import select
import struct
import time

CREATE_SESSION = 2
START_SESSION = 3
UPLOAD_FWP = 4
STOP_SESSION = 5
DESTROY_SESSION = 6
DELETE_SESSION = 7
IS_OKAY = 8
GET_VERSION = 9
GET_STATE = 10
GET_FILE = 11
GET_DISCOVERY = 12
GET_FILE_RAW = 13
GET_SESSION_END = 14
GET_BOARD = 15

TIMEOUT = 10


def header(kind, length):
    return struct.pack("<II", kind, length)


def upload_payload(session_id, package, id_length=None):
    sid = session_id.encode() if isinstance(session_id, str) else session_id
    n = len(sid) if id_length is None else id_length
    return struct.pack("<I", n) + sid + package


class Response:
    def __init__(self, status, payload):
        self.status = status
        self.payload = payload

    @property
    def ok(self):
        return self.status == 0

    def __repr__(self):
        return "Response(status={}, payload={!r})".format(self.status, self.payload[:200])


class UsbHost:
    """FIFOs "ep1" and "ep2" in `directory`, opened read-write so that no open
    blocks; with `through_links` the FIFOs live beside the directory's
    symbolic links "ep1" and "ep2", which makes the gate open them one
    direction each, like endpoint files, so that closing the host's ends hangs
    up."""

    def __init__(self, directory, through_links=False):
        self.dir = directory
        self.through_links = through_links
        os.makedirs(directory, exist_ok=True)
        self.ep1 = os.path.join(directory, "fifo1" if through_links else "ep1")
        self.ep2 = os.path.join(directory, "fifo2" if through_links else "ep2")
        for path in (self.ep1, self.ep2):
            if not os.path.exists(path):
                os.mkfifo(path, 0o600)
        if through_links:
            for name, target in (("ep1", self.ep1), ("ep2", self.ep2)):
                link = os.path.join(directory, name)
                if not os.path.lexists(link):
                    os.symlink(target, link)
        self.out = None
        self.inp = None
        self.open()

    def open(self):
        # Read side first: the gate's write-only open of a linked FIFO waits
        # for a reader.
        self.inp = os.open(self.ep1, os.O_RDWR)
        self.out = os.open(self.ep2, os.O_RDWR)

    def close(self):
        for fd in (self.inp, self.out):
            if fd is not None:
                os.close(fd)
        self.inp = self.out = None

    def send(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.out, view)
            view = view[n:]

    def request(self, kind, payload=b""):
        if isinstance(payload, str):
            payload = payload.encode()
        self.send(header(kind, len(payload)) + payload)

    def read_exact(self, n, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        chunks = []
        left = n
        while left > 0:
            wait = deadline - time.monotonic()
            if wait <= 0:
                raise AssertionError("timed out with {} of {} response bytes".format(n - left, n))
            ready, _, _ = select.select([self.inp], [], [], wait)
            if not ready:
                continue
            chunk = os.read(self.inp, min(left, 1 << 20))
            if not chunk:
                raise AssertionError("ep1 closed")
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def response(self, timeout=TIMEOUT):
        status, length = struct.unpack("<II", self.read_exact(8, timeout))
        return Response(status, self.read_exact(length, timeout) if length else b"")

    def call(self, kind, payload=b"", timeout=TIMEOUT):
        self.request(kind, payload)
        return self.response(timeout)

    def silent(self, seconds):
        """Whether no response byte arrives within `seconds`."""
        ready, _, _ = select.select([self.inp], [], [], seconds)
        return not ready
