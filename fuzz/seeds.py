#!/usr/bin/env python3
"""Writes the hand-made seed inputs of each harness into corpus/<harness>/
(the "seed-" files). Beside them: inputs kept from longer fuzzing runs
because they reach code the seeds do not (named by their hash), and inputs
that once made a harness fail, kept as regressions ("regress-"). This
script leaves those alone."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(harness, name, data):
    d = os.path.join(here, "corpus", harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def field(text):
    b = text.encode("latin-1")[:16]
    return b + b"\0" * (16 - len(b))


def request(rid, sender, code, body=b"", rsp=None):
    rsp = rsp if rsp is not None else "%08d.rsp" % rid
    return struct.pack("<i", rid) + field(rsp) + field(sender) + struct.pack("<H", code) + body


def response(rid, final, sender, code, body=b""):
    return (struct.pack("<iH", rid, 0xFFFF if final else 0) + field(sender)
            + struct.pack("<H", code) + body)


configs = [
    "CommDir=/tmp/x;AsyncRequestTimeout=5000;MessageScanTime=50",
    "commdir=/tmp/x/;;;asyncrequesttimeout==-12;CCDir=/tmp/cc",
    "MessageScanTime=99999999999999999999;BlockingRequestTimeout= +42",
    "CommDir;AsyncRequestTimeout",
    "=;=;CommDir=" + "a" * 300,
    "",
]
for i, c in enumerate(configs):
    put("fuzz_config", "seed-%d" % i, bytes([i]) + c.encode())
put("fuzz_config", "seed-key", b"\x80CommDir=a;Key=b\0KEY")

for i, (p, n) in enumerate([("*.*", "abc"), ("*.slb", "X.SLB"), ("????????.rsp", "00000001.rsp"),
                            ("a*b?c*", "aXXbYcZ"), ("name.*", "name"), ("*", ""),
                            ("**?*.*x", "a.b.x"), ("*a*a*a*a*a*b", "a" * 40)]):
    put("fuzz_wildcard", "seed-%d" % i, p.encode() + b"\0" + n.encode())

for i, data in enumerate([request(1, "REQSCK", 17, b"hello"), request(7, "A" * 16, 3),
                          response(1, True, "PEER", 18, b"x" * 10), response(2, False, "", 0),
                          b"\x01\x02\x03", b"",
                          b"\x40../../etc/x\0/tmp/y", b"\xff" + b"a" * 300 + b"\0" + b".rs!"]):
    put("fuzz_headers", "seed-%d" % i, data)

for i, data in enumerate([request(1, "REQSCK", 17, b"hello"), request(5, "S", 0, bytes(range(256))),
                          response(9, True, "PEER", 18, b"text body"),
                          response(9, False, "P" * 16, 0, b"\0\1\2"), b"short"]):
    put("fuzz_dump", "seed-%d" % i, data)

# Intake harnesses: the bytes are the whole mailbox or response file.
for i, data in enumerate([request(1, "REQSCK", 17, b"body"), request(3, "X" * 16, 1, rsp="../x.rsp"),
                          request(4, "S", 2, rsp="/abs/path"), request(5, "S", 2, rsp="A" * 16),
                          request(6, "S", 2, b"z" * 5000), b"\x01\x00", b""]):
    put("fuzz_request_intake", "seed-%d" % i, data)
for i, data in enumerate([response(1, True, "PEER", 17, b"answer"), response(1, False, "PEER", 0, b"x" * 5000),
                          response(1, True, "P" * 16, 1), b"\x01\x00\x00", b""]):
    put("fuzz_response_intake", "seed-%d" % i, data)


# Blocking parts: buffer size (2 bytes), flags (1: file fetch, 2: each part
# carries the request's id), then parts, each with a 2-byte length.
def blocking(size, flags, parts):
    s = struct.pack("<H", size) + bytes([flags])
    for p in parts:
        s += struct.pack("<H", len(p)) + p
    return s


for i, data in enumerate([
        blocking(100, 2, [response(0, True, "PEER", 0, b"hello")]),
        blocking(10, 2, [response(0, False, "PEER", 0, b"a" * 20), response(0, False, "PEER", 0, b"b" * 20),
                         response(0, True, "PEER", 0, b"c" * 20)]),
        blocking(0, 2, [response(0, True, "PEER", 0, b"xyz")]),
        blocking(4096, 3, [response(0, False, "PEER", 0, b"\0\0content one"),
                           response(0, True, "PEER", 0, b"\0\0content two")]),
        blocking(1, 3, [response(0, True, "PEER", 0, b"\x66\x66")]),
        blocking(50, 0, [response(0, True, "PEER", 0, b"not patched")]),
        blocking(50, 2, [b"\1\2", response(0, True, "PEER", 0, b"")])]):
    put("fuzz_blocking_parts", "seed-%d" % i, data)

# Creation: configuration, zero, table name, zero, table path, zero, buffer size.
for i, data in enumerate([b"CommDir=/tmp/x;CCDir=/tmp/cc/\0NAME\0/tmp/y/\0\x40",
                          b"CommDir=" + b"a" * 300 + b"\0" + b"n" * 130 + b"\0p\0\x10",
                          b"CCDir=" + b"c" * 270 + b"\0a\0" + b"p" * 259 + b"\0\xff",
                          b"\0\0\0\0"]):
    put("fuzz_create", "seed-%d" % i, data)
