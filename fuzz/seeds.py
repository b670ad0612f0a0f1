#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Inputs of the descriptor and I/O targets are read with libFuzzer's
FuzzedDataProvider (integers from the end of the input, byte strings from the
front); FdpInput writes them the same way. Run it again after changing how a
target reads its input; the corpora are committed.
"""
import os
import shutil
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(ROOT)
CORPUS = os.path.join(ROOT, "corpus")


class FdpInput:
    """Builds an input the way FuzzedDataProvider takes it apart."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order consumed from the end

    def integer(self, value, lo, hi):
        span = hi - lo
        value -= lo
        assert 0 <= value <= span
        shift = 0
        digits = []
        while shift < 64 and (span >> shift) > 0:
            digits.append(0)
            shift += 8
        # The first byte taken becomes the most significant.
        for i in range(len(digits)):
            digits[i] = (value >> (8 * (len(digits) - 1 - i))) & 0xFF
        self.back += bytes(digits)
        return self

    def u8(self, v):
        return self.integer(v, 0, 0xFF)

    def u16(self, v):
        return self.integer(v, 0, 0xFFFF)

    def u32(self, v):
        return self.integer(v, 0, 0xFFFFFFFF)

    def boolean(self, v):
        return self.u8(1 if v else 0)

    def data(self, b):
        self.front += bytes(b)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- descriptors ------------------------------------------------------------------------------
VENDOR = (0xFF, 0x01, 0x02)


def descriptors(interfaces, unique_id, fifo=4096, ids=None):
    f = FdpInput()
    if ids is None:
        f.integer(1, 0, 15)
    else:
        f.integer(0, 0, 15).u16(ids[0]).u16(ids[1])
    f.integer(len(interfaces), 0, 4)
    for number, cls, endpoints in interfaces:
        f.u8(number).u8(0)
        if cls == VENDOR:
            f.boolean(True)
        else:
            f.boolean(False).u8(cls[0]).u8(cls[1]).u8(cls[2])
        f.integer(len(endpoints), 0, 6)
        for address, attributes, packet, interval in endpoints:
            f.u8(address).u8(attributes).u16(packet).u8(interval)
    if unique_id is None:
        f.boolean(False)
    else:
        f.boolean(True).integer(len(unique_id), 0, 126)
        for c in unique_id:
            f.u16(ord(c))
    f.integer(fifo, 0, 8192)
    return f.bytes()


def make_id(seed, n=64):
    fill = "0123456789ABCDEF"
    s = seed + "-" if seed else ""
    while len(s) < n:
        s += fill[: n - len(s)]
    return s[:n]


BULK_IN = (0x81, 2, 64, 0)
BULK_OUT = (0x02, 2, 64, 0)
INTERRUPT = (0x83, 3, 8, 10)
OTHER = (0x02, 0x02, 0x01)


def descriptor_seeds():
    uid = make_id("seed")
    write("descriptors", "standard", descriptors([(0, VENDOR, [BULK_IN, BULK_OUT])], uid))
    write("descriptors", "vendor-second",
          descriptors([(0, OTHER, [(0x84, 3, 8, 10)]), (1, VENDOR, [BULK_IN, BULK_OUT])], uid))
    write("descriptors", "interrupt-endpoint", descriptors([(0, VENDOR, [BULK_IN, INTERRUPT, BULK_OUT])], uid))
    write("descriptors", "two-bulk-in", descriptors([(0, VENDOR, [BULK_IN, (0x83, 2, 512, 0), BULK_OUT])], uid))
    write("descriptors", "no-bulk-out", descriptors([(0, VENDOR, [BULK_IN])], uid))
    write("descriptors", "no-vendor-interface", descriptors([(0, OTHER, [(0x84, 3, 8, 10)])], uid))
    write("descriptors", "no-unique-id", descriptors([(0, VENDOR, [BULK_IN, BULK_OUT])], None))
    write("descriptors", "long-unique-id", descriptors([(0, VENDOR, [BULK_IN, BULK_OUT])], make_id("long", 126)))
    write("descriptors", "empty-unique-id", descriptors([(0, VENDOR, [BULK_IN, BULK_OUT])], ""))
    write("descriptors", "other-product",
          descriptors([(0, VENDOR, [BULK_IN, BULK_OUT])], uid, ids=(0x1234, 0x5678)))


# ---- I/O targets ------------------------------------------------------------------------------
def serial_code(function):
    return (0x1B << 16) | (function << 2)


IOCTL = {
    "SET_BAUD_RATE": serial_code(1), "SET_TIMEOUTS": serial_code(7), "GET_TIMEOUTS": serial_code(8),
    "SET_WAIT_MASK": serial_code(17), "WAIT_ON_MASK": serial_code(18), "PURGE": serial_code(19),
    "GET_BAUD_RATE": serial_code(20), "GET_COMMSTATUS": serial_code(27),
}
SERIAL_ORDER = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                26, 27, 28, 29, 30]  # functions of SerialCodes(), in its order
BRIDGE = {"GET_READ_SIZE": 30, "GET_UNIQUE_ID": 31, "SET_BOUND_ID": 32, "GET_BOUND_ID": 33}  # indexes


class IoSeed:
    """Steps as RunIoInput reads them."""

    def __init__(self):
        self.f = FdpInput()
        self.files = 0

    def _pick_file(self, index=0):
        if self.files:
            self.f.integer(index, 0, self.files - 1)

    def _length(self, n):
        if n == 0:
            self.f.integer(0, 0, 63)
        elif n <= 300:
            self.f.integer(2, 0, 63).integer(n, 0, 300)
        else:
            self.f.integer(1, 0, 63).integer(n, 0, (1 << 20) + 16)

    def open(self, access=0, share=0):
        self.f.integer(0, 0, 9).integer(access, 0, 3).integer(share, 0, 3)
        self.files += 1
        return self

    def close(self, index=0):
        self.f.integer(1, 0, 9)
        self._pick_file(index)
        return self

    def read(self, n, index=0):
        self.f.integer(2, 0, 9)
        self._length(n)
        self._pick_file(index)
        return self

    def write(self, data, index=0):
        self.f.integer(3, 0, 9)
        self._length(len(data))
        self.f.data(data)
        self._pick_file(index)
        return self

    def ioctl(self, code_index, data=b"", out=0, index=0, raw=None):
        self.f.integer(4, 0, 9)
        if raw is None:
            self.f.integer(1, 0, 7).integer(code_index, 0, 33)
        else:
            self.f.integer(0, 0, 7).u32(raw)
        self._length(len(data))
        self.f.data(data)
        self._length(out)
        self._pick_file(index)
        return self

    def receive(self, data):
        self.f.integer(7, 0, 9).integer(len(data), 1, 64)
        self.f.data(data)
        return self

    def end(self):
        self.f.integer(9, 0, 9)
        return self

    def bytes(self):
        return self.f.bytes()


def code_index(name):
    functions = {"SET_BAUD_RATE": 1, "SET_TIMEOUTS": 7, "GET_TIMEOUTS": 8, "SET_WAIT_MASK": 17,
                 "WAIT_ON_MASK": 18, "PURGE": 19, "GET_BAUD_RATE": 20, "GET_COMMSTATUS": 27,
                 "GET_PROPERTIES": 29}
    if name in BRIDGE:
        return BRIDGE[name]
    return SERIAL_ORDER.index(functions[name])


def le32(v):
    return struct.pack("<I", v)


def id_bytes(uid):
    b = uid.encode("utf-16-le")[:128]
    return b + bytes(128 - len(b))


def io_seeds(target):
    uid = make_id("fuzz")
    write(target, "loopback", IoSeed().open().write(b"hello").read(5).end().bytes())
    write(target, "unique-id", IoSeed().open().ioctl(code_index("GET_UNIQUE_ID"), out=128).end().bytes())
    write(target, "read-size", IoSeed().open().ioctl(code_index("GET_READ_SIZE"), out=4096).end().bytes())
    write(target, "baud", IoSeed().open().ioctl(code_index("SET_BAUD_RATE"), le32(9600))
          .ioctl(code_index("GET_BAUD_RATE"), out=4).end().bytes())
    write(target, "bind", IoSeed().open().ioctl(code_index("SET_BOUND_ID"), id_bytes(uid))
          .ioctl(code_index("GET_BOUND_ID"), out=128).end().bytes())
    write(target, "wait-on-mask", IoSeed().open().ioctl(code_index("SET_WAIT_MASK"), le32(1))
          .ioctl(code_index("WAIT_ON_MASK"), out=4).receive(b"x").read(1).end().bytes())
    write(target, "pending-read-closed", IoSeed().open().read(64).close().read(8).end().bytes())
    write(target, "two-files", IoSeed().open().open(share=3).write(b"abc", 1).read(3, 0)
          .ioctl(code_index("GET_COMMSTATUS"), out=20, index=1).close(1).end().bytes())
    write(target, "unknown-code", IoSeed().open().ioctl(0, b"\x01\x02\x03\x04", out=16, raw=0x00220003).end().bytes())
    write(target, "receive", IoSeed().open().receive(b"0123456789").read(10).end().bytes())


# ---- INF files ---------------------------------------------------------------------------------
def inf_seeds():
    for name in ("tetherline", "ghostport"):
        with open(os.path.join(REPO, "Serials", name, name + ".inf"), "rb") as f:
            data = f.read()
        write("inf", name, data)
        text = data.decode("utf-8-sig")
        write("inf", name + "-utf16", b"\xff\xfe" + text.encode("utf-16-le"))
    write("inf", "continued", b"[Version]\r\nClass = Ports\r\nClassGuid = {4D36E978-E325-11CE-BFC1-08002BE10318}\r\n"
          b"[Strings]\r\nName = \"a \"\"quoted\"\" \\\r\n value\" ; comment\r\n")


# ---- registry text -----------------------------------------------------------------------------
def utf16hex(s):
    return (s.encode("utf-16-le") + b"\x00\x00").hex()


def registry_text(keys):
    lines = ["simmachine-registry 1"]
    nkeys = nvalues = 0
    for path, values in keys:
        lines.append("key " + path)
        nkeys += 1
        for type_name, data, name in values:
            lines.append("value %s %s %s" % (type_name, data if data else "-", name) if name
                         else "value %s %s" % (type_name, data if data else "-"))
            nvalues += 1
    lines.append("end %d %d" % (nkeys, nvalues))
    return "\n".join(lines) + "\n"


PORT_KEYS = [
    ("HKLM", []),
    ("HKLM\\SYSTEM", []),
    ("HKLM\\SYSTEM\\CurrentControlSet", []),
    ("HKLM\\SYSTEM\\CurrentControlSet\\Enum", []),
    ("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT", []),
    ("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\PORTS", []),
    ("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\PORTS\\0000", [
        ("REG_MULTI_SZ", ("UMDF\\ghostport".encode("utf-16-le") + bytes(4)).hex(), "HardwareID"),
        ("REG_SZ", utf16hex("Virtual Serial Port (COM1)"), "FriendlyName"),
        ("REG_SZ", utf16hex("Ports"), "Class"),
    ]),
    ("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\PORTS\\0000\\Device Parameters", [
        ("REG_SZ", utf16hex("COM1"), "PortName"),
        ("REG_BINARY", id_bytes(make_id("fuzz")).hex(), "BoundUniqueId"),
        ("REG_DWORD", "00c20100", "BaudRate"),
        ("REG_NONE", "", ""),
    ]),
]


def registry_seeds():
    write("registry", "port", registry_text(PORT_KEYS).encode())
    write("registry", "empty", registry_text([]).encode())
    write("registry", "escapes", registry_text([("HKLM", [("REG_EXPAND_SZ", utf16hex("%SystemRoot%"), "a%0025b%00e9")])]).encode())


# ---- machine state -----------------------------------------------------------------------------
def escape_bytes(s):
    out = ""
    for c in s.encode():
        out += chr(c) if 0x20 <= c <= 0x7E and c != ord("%") else "%%%02x" % c
    return out


def state_body(with_device=True):
    inf_path = "drivers/ghostport.inf"  # relative: a run from the build directory finds the driver
    with open(os.path.join(REPO, "Serials", "ghostport", "ghostport.inf"), "rb") as f:
        inf = f.read()
    lines = ["store 1", "inf %d %s" % (len(inf), escape_bytes(inf_path))]
    for i in range(0, len(inf), 64):
        lines.append("inf-data " + inf[i:i + 64].hex())
    if with_device:
        lines += ["devices 1", "device ROOT\\PORTS\\0000", "hardware-id UMDF\\ghostport",
                  "description Virtual Serial Port", "friendly-name Virtual Serial Port (COM1)", "class Ports",
                  "class-guid {4D36E978-E325-11CE-BFC1-08002BE10318}", "service ghostport",
                  "driver-inf " + escape_bytes(inf_path)]
    else:
        lines += ["devices 0"]
    registry = registry_text(PORT_KEYS)
    lines.append("registry %d" % registry.count("\n"))
    return ("\n".join(lines) + "\n" + registry).encode()


def machinestate_seeds():
    for name, body in (("port", state_body(True)), ("store-only", state_body(False))):
        write("machinestate", name + "-body", b"\x00" + body)
        header = b"simmachine-state 1 %d %08x\n" % (len(body), zlib.crc32(body))
        write("machinestate", name + "-file", b"\x01" + header + body)
    write("machinestate", "empty-file", b"\x01")


# ---- the daemon's protocol ---------------------------------------------------------------------
def frame(type_, id_, fields=b""):
    body = bytes([type_]) + struct.pack("<I", id_) + fields
    return struct.pack("<I", len(body)) + body


def wide(s):
    b = s.encode("utf-16-le")
    return struct.pack("<I", len(b) // 2) + b


def blob(b):
    return struct.pack("<I", len(b)) + b


COMPORT_GUID = bytes.fromhex("e0d1e086" "8980" "d011" "9ce408003e301f73")
BRIDGE_GUID = struct.pack("<IHH", 0x4C1E7A52, 0x93D0, 0x4B6F) + bytes([0xA8, 0xE5, 0x2D, 0x71, 0xC0, 0x6B, 0x9F, 0x34])


def protocol_seeds():
    hello = frame(1, 0, struct.pack("<II", 0x4D4C5253, 1))
    write("protocol", "handshake-only", b"\x00" + hello)
    write("protocol", "bad-version", b"\x00" + frame(1, 0, struct.pack("<II", 0x4D4C5253, 7)))
    write("protocol", "facts", b"\x01" + frame(27, 1))
    write("protocol", "list-interfaces", b"\x01" + frame(22, 1, BRIDGE_GUID) + frame(22, 2, COMPORT_GUID))
    write("protocol", "open-bridge", b"\x01" + frame(22, 1, BRIDGE_GUID) +
          frame(10, 2, wide("\\\\?\\USB#VID_2B7D&PID_7A4D&MI_00#1#{4c1e7a52-93d0-4b6f-a8e5-2d71c06b9f34}") +
                struct.pack("<II", 0xC0000000, 0)))
    write("protocol", "io-bad-file", b"\x01" + frame(11, 1, struct.pack("<QI", 7, 16)) +
          frame(12, 2, struct.pack("<Q", 7) + blob(b"abc")) + frame(13, 3, struct.pack("<QI", 7, 0x1B0004) +
                                                                 blob(b"\x00\x96\x00\x00") + struct.pack("<I", 4)) +
          frame(14, 4, struct.pack("<Q", 7)))
    write("protocol", "registry", b"\x01" + frame(24, 1, wide("USB\\VID_2B7D&PID_7A4D&MI_00\\1") + struct.pack("<I", 1)) +
          frame(25, 2, wide("HKLM\\SYSTEM\\CurrentControlSet\\Enum") + wide("x")))
    write("protocol", "find-device", b"\x01" + frame(20, 1, wide("ROOT\\PORTS\\0000")) +
          frame(21, 2, wide("ROOT\\PORTS\\0000") + struct.pack("<I", 0)))
    write("protocol", "subscribe", b"\x01" + frame(28, 1) + frame(29, 2) + frame(42, 3))
    write("protocol", "register", b"\x01" + frame(30, 1, wide("Ports") + COMPORT_GUID.replace(COMPORT_GUID, bytes(16)) +
                                                  struct.pack("<I", 1) + wide("UMDF\\ghostport")))
    write("protocol", "plug", b"\x01" + frame(40, 1, blob(b"seed-1") + blob(b"standard") + blob(b"loopback")) +
          frame(41, 2, blob(b"seed-1")))
    write("protocol", "oversized", b"\x01" + struct.pack("<I", 0xFFFFFFFF) + b"\x0a")
    write("protocol", "trailing", b"\x01" + frame(27, 1, b"extra"))


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    descriptor_seeds()
    io_seeds("bridge_io")
    io_seeds("port_io")
    inf_seeds()
    registry_seeds()
    machinestate_seeds()
    protocol_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
