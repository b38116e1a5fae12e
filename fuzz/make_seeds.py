#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target, made from the rows of the ordinary tests'
tables, into <output>/<target>/. Usage: make_seeds.py <output folder>."""
import hashlib
import os
import struct
import sys

# tests/message/url_parser_test.cpp
URLS = [
    b"x://h/index.html", b"x://u@host:81/p?q=1#frag", b"x://[fe80::1]:443/a", b"/relative/path",
    b"*", b"x://host", b"x:///path", b"host:80/x", b"x:y//host/a", b"x://a@b@c/", b"x://a@@b/",
    b"x://h/a b", b"x://h/a\rb", b"x://h/a\nb", b"x://h/a#b c", b"x://h/a#b#c?d", b"x://h?q/r",
    b"x://h:/p", b"x://:80/p", b"x://[::1]z:9/", b"x://ab[::1]/", b"x:", b"x://", b"://h",
    b"x://u@", b"x://@h", b"x://u:pw@h:1:2", b"x://[::1/p", b"x://h#f", b"x://h?", b"/p?",
    b"x://h/a\tb", b"x://h\xC3\xA9/\xFF?\x80", b"http://10.0.0.1:8080/", b"http://%31%30.0.0.1/",
    b"http://h:%38%30/", b"https://[fe80::1%25eth0]/", b"http://[::ffff:1.2.3.4]:1/",
    b"http://[0x1::2]/", b"http://h%00x/", b"http://u@[::1]:65535/p", b"http://h:65536/",
]

# tests/message/text_conversion_test.cpp
TEXTS = [
    b" \t0042x", b"18446744073709551615", b"18446744073709551616", b"99999999999999999999",
    b"abc", b"", b"  ", b"000", b"00000000000000000000000000018446744073709551615", b"-5",
    b"12\xFF", b"\xB9", b"0x1F", b"001f", b"00X1f", b"x1F", b"X1", b" \tff ", b"0xg", b"0x0x1",
    b"FFFFFFFFFFFFFFFF", b"10000000000000000", b"1g", b"\xC1", b"192.168.0.1", b"010.0.0.1",
    b"255.255.255.255", b"1.2.3.4.5", b"10.0.0.1/8", b"10.0.0.1/8/32", b"10.0.0.1/",
    b"10.0.0.1/x", b"10.0.0.1:80", b"192.168.0.256", b"1.2.3", b"1..2.3", b"10.0.0.1/33",
    b" 1.2.3.4", b"1.2.3. 4", b"1.2.3.99999999999999999999", b"1.2.3.\xC4", b"::1", b"fe80::",
    b"::", b"1:2:3:4:5:6:7:8", b"1:2:3:4:5:6:7::", b"FE80::ABCD", b"1:2:3:4:5:6:7:8:9",
    b"1:2:3:4:5:6:7:8::", b"::ffff:1.2.3.4", b"fe80::1/64", b"fe80::/64", b"::/0", b"0x1::2",
    b"1:::2", b"a:b::c:d", b"::\xFF", b"1::2:3:4:5:6:7:8", b"1:2:3", b"12345::1", b"0x123::1",
    b"1::2::3", b":1::2", b"1:", b"g::1", b"fe80::1/129", b"fe80::1/", b"fe80::1/64:1",
    b"fe80::1/x", b"\xE9::1",
]

# tests/message/body_parser_test.cpp: (method and status byte, headers, body bytes).
# The first byte: bits 0-2 pick 200, 204, 304, 100, 101, 206, 404, 500; bit 3 asks for HEAD.
NEXT = b"HTTP/1.1 200 OK\r\n"
CHUNKED = [b"Transfer-Encoding:chunked"]
BODIES = [
    (0, [b"content-LENGTH:5"], b"hello" + NEXT),
    (0, [b"Content-Length: \t007"], b"1234567890"),
    (0, [b"Content-Length:3abc"], b"abcdef"),
    (0, [b"Content-Length:100"], b"partial"),
    (0, [b"Content-Length:99999999999999999999999"], b"abc"),
    (0, [b"Content-Length:2", b"Transfer-Encoding:IDENTITY"], b"ab\r\n"),
    (0, CHUNKED, b"4\r\nWiki\r\n0\r\n\r\n"),
    (0, CHUNKED, b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + NEXT),
    (0, [b"Transfer-Encoding:gzip"], b"1\r\nz\r\n0\r\n\r\n"),
    (0, [b"Content-Length:2", b"Transfer-Encoding:chunked"], b"1\r\nz\r\n0\r\n\r\n"),
    (0, [b"Content-Length:0", b"Transfer-Encoding:chunked"], b"1\r\nz\r\n0\r\n\r\n"),
    (0, CHUNKED, b"a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n"),
    (0, CHUNKED, b"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0;last\r\n\r\n"),
    (0, CHUNKED, b"00000000000000000000001\r\nq\r\n0\r\n\r\n"),
    (0, CHUNKED, b"\r\n\r\nrest"),
    (0, CHUNKED, b"2\r\nok\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n" + NEXT),
    (0, CHUNKED, b"2\r\n\xFF\x80\r\n0\r\n\r\n"),
    (0, CHUNKED, b"4 \r\nWiki\r\n0\r\n\r\n"),
    (0, CHUNKED, b"4\rWiki"),
    (0, CHUNKED, b"4;x\r\r\n"),
    (0, CHUNKED, b"4\r\nWikiX\r\n0\r\n\r\n"),
    (0, CHUNKED, b"0\r\nX: 1\rX"),
    (0, CHUNKED, b"FFFFFFFFFFFFFFEF\r\nabc"),
    (0, CHUNKED, b"FFFFFFFFFFFFFFFF\r\n"),
    (0, [], b"first run|second"),
    (0, [b"Content-Length:-0"], b"first run|second"),
    (8, [b"Content-Length:5"], NEXT),
    (1, CHUNKED, NEXT),
    (2, [b"Content-Length:12"], NEXT),
    (3, [], NEXT),
    (0, [b"Content-Length: \t000"], NEXT),
    (0, [b"Content-Length:0x10"], NEXT),
]

# tests/host/http_utilities_parse_test.cpp; after a NUL the names to delete, after another the
# fields to append (the Build test's lists).
SECTIONS = [
    b"Host: a\r\nServer: x\r\n\r\n", b"A: 1\r\nB: 2\r\n", b"A: 1\r\nB: 2", b"A: 1\nB: 2\n\n",
    b"A: \t 1 \t\r\nB:2\r\n", b"A: x  y\r\n", b"Server:\r\nX: y\r\n", b"Server:  \t\r\n",
    b"Location: http://h:80/a\r\n", b"x-!#$%&'*+.^_`|~9Z: v\r\n", b"T: caf\xC3\xA9\r\n",
    b"A: 1\r\nA: 2\r\n", b"A: 1\r\n  x\r\n\ty\r\nB: 2\r\n", b"A:\r\n  x\r\n", b"A: x\r\n \r\n",
    b"", b"\r\n", b"Server\r\n", b"A: 1\r\nbroken\r\n\r\n", b"Server : x\r\n", b": x\r\n",
    b"Se(rver: x\r\n", b"N\xC3\xA9: x\r\n", b"A: x\x01y\r\n", b"A: x\x7Fy\r\n", b"A: x\ry\r\n",
    b"A: x\r", b" A: x\r\n", b"  \r\nA: x\r\n", b"A: 1\r\n\r\nB: 2\r\n", b"A: 1\r\n\r\n\r\n",
    b"Host: a\r\nAccept: */*\r\nAccept: x\r\n\0accept\nX-Gone\0Host:b\nX-New: v\nX-New:w",
    b"A: 1\r\n\0\0A:2\nB\n:x\nC:\x01",
    b"\0\0Name:value\r\nInjected: yes",
]

# tests/integration/http_response_test.cpp: what a peer answers. The first byte of a seed picks
# pipelining (bit 0), HEAD (bit 1), the caller's piece size (bits 2-3) and the peer's ending
# (bit 4 reset, bit 5 silence, else FIN) and HTTPS (bit 6); two bytes seed the segment sizes.
RESPONSES = [
    b"HTTP/1.1 200 OK\r\nServer: sim\r\nContent-Length: 5\r\n\r\nhello",
    b"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
    b"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 308 Moved\r\nContent-Length: 0\r\n\r\n",
    b"X\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi",
    b"HTTP/1.1 200 OK\r\nConnection: cLoSe\r\nContent-Length: 2\r\n\r\nhi",
    b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: 1\r\n\r\n"
    b"HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\ntwo",
    b"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    b"HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n"
    b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext",
    b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234",
    b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabcd",
    b"HTTP/1.1 200 OK\r\nContent-",
    b"HTTP/1.1 200 OK\r\nX-Pad: " + b"p" * 600,
    b"HTTP/1.1 200 OK\r\n\r\nsome body without a length",
    b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nAHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB",
]


# tests/integration/tls_record_test.cpp: record streams. The first byte picks the peer's ending
# (0 FIN, 1 reset, 2 silence); two bytes seed the segment sizes.
def record(kind, payload, minor=3):
    return bytes([kind, 3, minor]) + struct.pack(">H", len(payload)) + payload


RECORD_STREAMS = [
    record(23, b"") + record(23, b"p" * 3000) + record(22, b"hello there"),
    record(23, b"q" * 700) + record(21, b"\1\0", 1),
    record(22, b"L" * 0x4001),
    record(23, b"first") + record(21, b"\1\0") + record(23, b"third"),
    bytes([24, 3, 3, 0, 4]) + b"abcd",
    bytes([19, 3, 3, 0, 4]) + b"abcd",
    bytes([23, 2, 3, 0, 4]) + b"abcd",
    bytes([23, 3, 0, 0, 4]) + b"abcd",
    bytes([23, 3, 4, 0, 4]) + b"abcd",
    record(23, b"whole") + record(23, b"cut short")[:9],
    bytes([23, 3, 3]),
]


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    digest = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, f"{name}-{digest}"), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    for url in URLS:
        write(os.path.join(out, "url_fuzz"), "url", url)
    for text in TEXTS:
        write(os.path.join(out, "text_fuzz"), "text", text)
    for i, (head, headers, body) in enumerate(BODIES):
        for seed in (0, 0x1234):
            data = bytes([head]) + struct.pack("<H", seed + i)
            data += b"".join(h + b"\n" for h in headers) + b"\n" + body
            write(os.path.join(out, "body_fuzz"), "body", data)
    for i, response in enumerate(RESPONSES):
        for head in (0x00, 0x01, 0x04, 0x18, 0x2A, 0x40, 0x45, 0x59):
            data = bytes([head]) + struct.pack("<H", 7 * i + head)
            write(os.path.join(out, "response_fuzz"), "response", data + response)
    for i, stream in enumerate(RECORD_STREAMS):
        for head in (0, 1, 2):
            data = bytes([head]) + struct.pack("<H", 11 * i + head)
            write(os.path.join(out, "tls_record_fuzz"), "record", data + stream)
    for section in SECTIONS:
        write(os.path.join(out, "header_fuzz"), "header", section)


if __name__ == "__main__":
    main()
