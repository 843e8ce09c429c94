#!/usr/bin/env python3
"""Writes the seed corpora of both fuzz targets.

records/: valid records of every command and type, in the record fuzzer's operation format (a
byte of peer and action, then for a write a length byte and the bytes). Actions: 0 write and
hold, 1 reconnect, 2 write and deliver, 3 stop or resume reading.

client/: for the client fuzzer, a stream from the server in pieces (a zero byte, then length
bytes each followed by that many bytes; a zero length ends the stream), or an argument as the
tools take it (a one byte, then the text)."""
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


def deaf(peer):
    return bytes([peer | (3 << 2)])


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
    # Many records held back, then taken in by one event; a record split over three events.
    "batch": write(3, b"".join(record(REPORT, SYNC, struct.pack("<IIQ", 0, n, n)) for n in range(6)), pump=False)
    + write(3, record(GET, SYNC)[:1]) + write(3, record(GET, SYNC)[1:199]) + write(3, record(GET, SYNC)[199:]),
    # Peers that stop reading while stop requests and responses pile up in the server's queues
    # (the server's side of a connection holds four records), one that leaves with its queue
    # full, and one that reads again.
    "deaf": announce_control + phone(2, 8, 1) + deaf(2) + deaf(3) + deaf(0)
    + b"".join(control(2, -1, -1, -1) for _ in range(5)) + close(3) + deaf(2) + deaf(0) + control(2, 8, 1, 1),
}


def pieces(data, *cuts, end=False):
    out, at = b"\0", 0
    for cut in list(cuts) + [len(data)]:
        while at < cut:
            step = min(cut - at, 255)
            out += bytes([step]) + data[at:at + step]
            at += step
    return out + (b"\0" if end else b"")


def argument(text):
    return b"\1" + text.encode()


two = record(GET, RESPONSE, struct.pack("<i", 7)) + record(STOP, ASYNC)
client_seeds = {
    "stream-split": pieces(two, 1, 77, 200, 201, 399),
    "stream-end-clean": pieces(two, end=True),
    "stream-end-mid-record": pieces(two[:250], 130, end=True),
    "ip-dotted": argument("10.0.0.1"),
    "ip-negative": argument("-1"),
    "ip-decimal": argument("4294967295"),
    "ip-hex": argument("0x0A000001"),
    "number-min": argument("-2147483648"),
    "range-dash": argument("5000-5099"),
    "range-words": argument("5000 5099"),
    "range-one": argument("65535"),
}

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
for folder, corpus in (("records", seeds), ("client", client_seeds)):
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    for name, data in corpus.items():
        with open(os.path.join(root, folder, name), "wb") as f:
            f.write(data)
