"""Writes the readers' fuzzing seeds into a folder: WKB of every type, both
byte orders, ISO and extended (Z, M, SRID), nested collections; each behind
the byte that picks the WKB reader."""

import struct
import sys
from pathlib import Path


def wkb(kind, body, order="<", code_extra=0, srid=None):
    code = kind + code_extra
    if srid is not None:
        code |= 0x20000000
    head = struct.pack(order + "BI", 1 if order == "<" else 0, code)
    if srid is not None:
        head += struct.pack(order + "I", srid)
    return head + body


def positions(points, order="<", dims=2):
    body = struct.pack(order + "I", len(points))
    for p in points:
        body += struct.pack(order + "d" * dims, *(list(p) + [0.0] * dims)[:dims])
    return body


def seeds():
    square = [(0, 0), (10, 0), (10, 10), (0, 10), (0, 0)]
    hole = [(2, 2), (2, 8), (8, 8), (8, 2), (2, 2)]
    for order in "<>":
        point = wkb(1, struct.pack(order + "dd", 2.35, 48.85), order)
        line = wkb(2, positions([(0, 0), (1, 1), (2, 0)], order), order)
        polygon = wkb(3, struct.pack(order + "I", 2) + positions(square, order) + positions(hole, order), order)
        yield point
        yield line
        yield polygon
        yield wkb(4, struct.pack(order + "I", 2) + point + point, order)
        yield wkb(5, struct.pack(order + "I", 1) + line, order)
        yield wkb(6, struct.pack(order + "I", 2) + polygon + polygon, order)
        yield wkb(7, struct.pack(order + "I", 3) + point + line + wkb(7, struct.pack(order + "I", 1) + polygon, order),
                  order)
        yield wkb(3, struct.pack(order + "I", 1) + positions(square, order, 3), order, 1000)
        yield wkb(2, positions([(0, 0), (1, 1)], order, 4), order, 0xC0000000, srid=4326)


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for number, seed in enumerate(seeds()):
        (out / f"wkb-{number}").write_bytes(b"\0" + seed)


if __name__ == "__main__":
    main(sys.argv[1])
