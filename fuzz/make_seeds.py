#!/usr/bin/env python3
"""Writes the seed corpus: valid records of every command and type, in the fuzz target's
operation format (peer and action byte, length byte, bytes)."""
import os
import struct
import sys

SYNC, ASYNC, RESPONSE = 0x22513, 0x22514, 0x22515
CONNECT, STOP, REPORT, CONTROL, GET = 224, 225, 226, 502, 503
MAGIC1, MAGIC2 = 0x51454C43, 0x0C7A7331


def record(cmd, kind, args=b""):
    return struct.pack("<II", cmd, kind) + args.ljust(128, b"\0") + b"\0" * 64


def write(peer, data, pump=True):
    ops = b""
    for at in range(0, len(data), 255):
        chunk = data[at:at + 255]
        ops += bytes([peer | ((2 if pump else 0) << 2), len(chunk)]) + chunk
    return ops


def close(peer):
    return bytes([peer | (1 << 2)])


announce_control = write(0, record(CONNECT, ASYNC, struct.pack("<ii", MAGIC2, MAGIC1)))
phone = lambda peer, ip, port: write(peer, record(CONNECT, ASYNC, struct.pack("<ii", port, ip)))
report = lambda peer, v1, v2: write(peer, record(REPORT, ASYNC, struct.pack("<IIQ", 0, v2, v1)))
get = lambda ip, kind=SYNC: write(0, record(GET, kind, struct.pack("<i", ip)))
control = lambda kind, ip, lo, hi: write(0, record(CONTROL, SYNC, struct.pack("<iiii", hi, lo, ip, kind)))

seeds = {
    "stats": announce_control + phone(2, 5, 7) + report(2, 2**32 + 5, 9) + phone(3, 5, 3) + report(3, 1, 1)
    + get(5) + get(5) + get(5) + get(5, ASYNC),
    "disconnect": announce_control + phone(2, 5, 7) + report(2, 1, 1) + close(2) + get(5) + close(0) + get(0),
    "stop": announce_control + phone(2, 9, 5) + phone(3, 9, 7) + control(2, 9, 5, 7) + control(2, 9, 7, 7)
    + control(2, -1, -1, -1) + control(2, -1, -1, 0),
    "start": announce_control + control(1, 4, 10, 12) + control(1, 4, 2**31 - 2, 2**31 - 1) + control(3, 4, 1, 5)
    + control(1, 4, 5, 1),
    "types": write(2, record(0, SYNC) + record(0, ASYNC) + record(0, RESPONSE) + record(0, 0) + record(STOP, SYNC)),
    "gate": write(2, record(GET, SYNC)) + write(1, record(CONNECT, ASYNC, struct.pack("<ii", MAGIC2, MAGIC1)))
    + write(1, record(GET, SYNC)) + write(2, record(CONNECT, ASYNC, struct.pack("<ii", MAGIC2, MAGIC1)))
    + write(2, record(CONTROL, SYNC, struct.pack("<iiii", 1, 1, 1, 2))),
    "pieces": write(2, record(CONNECT, SYNC, struct.pack("<ii", 1, 2))[:77], pump=False)
    + write(2, record(CONNECT, SYNC, struct.pack("<ii", 1, 2))[77:] + record(0, SYNC)[:150]) + close(2),
}
folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
