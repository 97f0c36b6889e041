"""A USB host for the gate on Linux usbfs, Python standard library only.

Finds the gate's function by its interface (vendor class 0xff and the
interface string), claims the interface and moves bulk transfers with the
usbdevfs ioctls (USBDEVFS_CLAIMINTERFACE, USBDEVFS_BULK, USBDEVFS_CLEAR_HALT,
USBDEVFS_RESET). Frames are the gate's: request kind, length, payload; answer
status, length, payload (little-endian). The framing constants come from
tests/blackbox/usb_frames.py.

Each bulk call is one USB transfer: a write of N bytes sends N bytes in whole
packets and a short last one (no zero-length packet unless asked for); a read
ends at a short packet, a zero-length packet or a full buffer."""

import ctypes
import errno
import fcntl
import os
import struct
import time

INTERFACE_CLASS = 0xFF
DEFAULT_INTERFACE = "vantic-gate"
READ_BUFFER = 65536  # a multiple of every bulk packet size


def _ioc(direction, kind, number, size):
    return (direction << 30) | (size << 16) | (ord(kind) << 8) | number


class _Bulk(ctypes.Structure):
    _fields_ = [("ep", ctypes.c_uint), ("len", ctypes.c_uint), ("timeout", ctypes.c_uint),
                ("data", ctypes.c_void_p)]


_UINT = ctypes.sizeof(ctypes.c_uint)
USBDEVFS_BULK = _ioc(3, "U", 2, ctypes.sizeof(_Bulk))
USBDEVFS_CLAIMINTERFACE = _ioc(2, "U", 15, _UINT)
USBDEVFS_RELEASEINTERFACE = _ioc(2, "U", 16, _UINT)
USBDEVFS_RESET = _ioc(0, "U", 20, 0)
USBDEVFS_CLEAR_HALT = _ioc(2, "U", 21, _UINT)


def _read(path):
    with open(path) as f:
        return f.read().strip()


def find_function(interface_name=DEFAULT_INTERFACE, sysfs="/sys/bus/usb/devices"):
    """(device node, interface number, IN address, OUT address, packet size)
    of the first interface with the vendor class and the interface string, or
    None."""
    try:
        entries = sorted(os.listdir(sysfs))
    except OSError:
        return None
    for name in entries:
        if ":" not in name:
            continue
        intf = os.path.join(sysfs, name)
        try:
            if int(_read(os.path.join(intf, "bInterfaceClass")), 16) != INTERFACE_CLASS:
                continue
            if _read(os.path.join(intf, "interface")) != interface_name:
                continue
            number = int(_read(os.path.join(intf, "bInterfaceNumber")), 16)
            device = os.path.join(sysfs, name.split(":")[0])
            bus = int(_read(os.path.join(device, "busnum")))
            dev = int(_read(os.path.join(device, "devnum")))
            ep_in = ep_out = None
            packet = None
            for ep in os.listdir(intf):
                if not ep.startswith("ep_"):
                    continue
                ep_dir = os.path.join(intf, ep)
                if _read(os.path.join(ep_dir, "type")) != "Bulk":
                    continue
                address = int(_read(os.path.join(ep_dir, "bEndpointAddress")), 16)
                packet = int(_read(os.path.join(ep_dir, "wMaxPacketSize")), 16) & 0x7FF
                if address & 0x80:
                    ep_in = address
                else:
                    ep_out = address
        except (OSError, ValueError):
            continue
        if ep_in is not None and ep_out is not None:
            return ("/dev/bus/usb/{:03d}/{:03d}".format(bus, dev), number, ep_in, ep_out, packet)
    return None


class Response:
    def __init__(self, status, payload):
        self.status = status
        self.payload = payload

    @property
    def ok(self):
        return self.status == 0

    def __repr__(self):
        return "Response(status={}, payload={!r})".format(self.status, self.payload[:200])


class UsbError(Exception):
    def __init__(self, err, what):
        super().__init__("{}: {}".format(what, os.strerror(err)))
        self.errno = err


class Host:
    """One claimed interface of the gate's function."""

    def __init__(self, interface_name=DEFAULT_INTERFACE, wait=30.0):
        deadline = time.monotonic() + wait
        while True:
            found = find_function(interface_name)
            if found is not None and os.path.exists(found[0]):
                try:
                    self._open(found)
                    return
                except OSError as e:
                    if time.monotonic() > deadline:
                        raise UsbError(e.errno, "open " + found[0])
            elif time.monotonic() > deadline:
                raise AssertionError("no USB interface \"{}\" within {} s".format(
                    interface_name, wait))
            time.sleep(0.1)

    def _open(self, found):
        self.node, self.interface, self.ep_in, self.ep_out, self.packet = found
        self.fd = os.open(self.node, os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.ioctl(self.fd, USBDEVFS_CLAIMINTERFACE, struct.pack("I", self.interface))
        except OSError:
            os.close(self.fd)
            raise

    def close(self):
        if self.fd is None:
            return
        try:
            fcntl.ioctl(self.fd, USBDEVFS_RELEASEINTERFACE, struct.pack("I", self.interface))
        except OSError:
            pass  # the device is gone already
        os.close(self.fd)
        self.fd = None

    # -- transfers ----------------------------------------------------------

    def _bulk(self, ep, buf, length, timeout):
        address = ctypes.addressof(buf) if buf is not None else None
        req = _Bulk(ep, length, int(timeout * 1000), address)
        try:
            return fcntl.ioctl(self.fd, USBDEVFS_BULK, req)
        except OSError as e:
            raise UsbError(e.errno, "bulk transfer on 0x{:02x}".format(ep)) from None

    def write(self, data, timeout=10.0):
        """One OUT transfer of `data` (empty: a zero-length packet)."""
        buf = ctypes.create_string_buffer(bytes(data), len(data)) if data else None
        n = self._bulk(self.ep_out, buf, len(data), timeout)
        if n != len(data):
            raise AssertionError("wrote {} of {} bytes".format(n, len(data)))

    def read(self, size=READ_BUFFER, timeout=10.0):
        """One IN transfer with a buffer of `size` bytes."""
        buf = ctypes.create_string_buffer(size)
        n = self._bulk(self.ep_in, buf, size, timeout)
        return buf.raw[:n]

    def clear_halt(self, ep=None):
        fcntl.ioctl(self.fd, USBDEVFS_CLEAR_HALT,
                    struct.pack("I", self.ep_in if ep is None else ep))

    def reset(self):
        fcntl.ioctl(self.fd, USBDEVFS_RESET, 0)

    # -- frames -------------------------------------------------------------

    def send(self, kind, payload=b"", mode="whole", timeout=10.0):
        """Writes one request frame: "whole" in one transfer (header and
        payload together, in transfers of at most 1 MiB, which leave no short
        packet between them), "pieces" as a few short transfers (the header
        split too), "zlp" as one transfer followed by a zero-length packet."""
        if isinstance(payload, str):
            payload = payload.encode()
        frame = struct.pack("<II", kind, len(payload)) + payload
        if mode == "pieces":
            cuts = sorted({0, 3, 8, 8 + len(payload) // 3, 8 + 2 * len(payload) // 3,
                           len(frame)})
            for a, b in zip(cuts, cuts[1:]):
                if b > a:
                    self.write(frame[a:b], timeout)
            return
        step = 1 << 20
        for at in range(0, len(frame), step):
            self.write(frame[at:at + step], timeout)
        if mode == "zlp":
            self.write(b"", timeout)

    def read_exact(self, n, size=READ_BUFFER, timeout=10.0):
        """n bytes, read with buffers of `size`; empty transfers (a
        zero-length packet that ended an earlier answer) are skipped."""
        chunks = []
        left = n
        while left > 0:
            chunk = self.read(size, timeout)
            if len(chunk) > left:
                raise AssertionError("{} bytes more than the {} announced".format(
                    len(chunk) - left, n))
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def response(self, size=READ_BUFFER, timeout=10.0):
        """One answer, every read with a buffer of `size` bytes."""
        head = b""
        while not head:
            head = self.read(size, timeout)
        if len(head) != 8:
            raise AssertionError("an answer header of {} bytes: {!r}".format(len(head), head[:16]))
        status, length = struct.unpack("<II", head)
        return Response(status, self.read_exact(length, size, timeout) if length else b"")

    def call(self, kind, payload=b"", mode="whole", timeout=10.0, size=READ_BUFFER):
        self.send(kind, payload, mode, timeout)
        return self.response(size, timeout)


def gone(error):
    """Whether a UsbError means the device went away (unbound, unplugged)."""
    return isinstance(error, UsbError) and error.errno in (errno.ENODEV, errno.ESHUTDOWN,
                                                           errno.EPROTO, errno.ENOENT)
