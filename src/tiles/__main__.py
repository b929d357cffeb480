"""quorlin-tiles: tiles of GeoJSON, boxes and tiles, for shell pipelines.

Reads standard input and writes one result per line. Input GeoJSON may be
one text, one text per line, or an RFC 8142 sequence (each text after an
RS character). Bad input is one line on standard error and exit status 1;
a bad command line, exit status 2.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Iterator
from typing import NoReturn, TextIO

from . import _tiles, geojson

RS = "\x1e"


class DataError(Exception):
    """Input that cannot be read: said in one line, exit status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        sys.stderr.write(f"{self.prog}: {message} (see --help)\n")
        sys.exit(2)


def _zoom(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a zoom is a whole number from 0 to 32, not {text!r}") from None
    if not 0 <= value <= 32:
        raise argparse.ArgumentTypeError(f"a zoom is from 0 to 32, not {value}")
    return value


def _json_texts(stream: TextIO) -> Iterator[tuple[str, object]]:
    """(where, value) for each JSON text of the input."""
    data = stream.read()
    if RS in data:
        pieces = [(f"text {n}", piece) for n, piece in enumerate(data.split(RS)[1:], 1)]
    else:
        stripped = data.strip()
        if not stripped:
            return
        try:
            yield "the input", json.loads(stripped)
            return
        except json.JSONDecodeError as error:
            if error.msg != "Extra data":
                raise DataError(f"the input is not JSON: {error}") from None
        except RecursionError:
            raise DataError("the input is nested too deeply to read") from None
        pieces = [(f"line {n}", line) for n, line in enumerate(data.splitlines(), 1)]
    for where, piece in pieces:
        if not piece.strip():
            continue
        try:
            yield where, json.loads(piece)
        except json.JSONDecodeError as error:
            raise DataError(f"{where} is not JSON: {error}") from None
        except RecursionError:
            raise DataError(f"{where} is nested too deeply to read") from None


def _tile_lines(stream: TextIO) -> Iterator[tuple[str, tuple[int, int, int]]]:
    for n, line in enumerate(stream, 1):
        if not line.strip():
            continue
        try:
            value = json.loads(line.lstrip(RS))
            yield f"line {n}", geojson._tile_of(value)
        except (ValueError, TypeError) as error:
            raise DataError(f"line {n}: {error}") from None


def _tile_text(tile: tuple[int, int, int]) -> str:
    return f"[{tile[0]}, {tile[1]}, {tile[2]}]\n"


def _write_tiles(out: TextIO, tiles) -> None:
    write = out.write
    for x, y, z in tiles:
        write(f"[{x}, {y}, {z}]\n")


def _read_shapes(stream: TextIO) -> list:
    shapes = []
    for where, value in _json_texts(stream):
        try:
            shapes.extend(geojson.shapes(value))
        except (ValueError, TypeError) as error:
            raise DataError(f"{where}: {error}") from None
    return shapes


def cover(args, stream: TextIO, out: TextIO) -> None:
    if args.input is None:
        if args.geometry is not None:
            raise DataError("--geometry names a column of --input FILE")
        _write_tiles(out, _tiles._cover(_read_shapes(stream), args.zoom))
        return
    column = _table_column(args.input, args.geometry)
    import numpy as np
    import quorlin_numpy

    for zoom in dict.fromkeys(args.zoom):  # each zoom once, in order
        try:
            _, xs, ys = quorlin_numpy.cover_many(column, zoom)
        except (ValueError, TypeError) as error:
            raise DataError(f"{args.input}: {error}") from None
        # Each tile once, row by row from the north, as the GeoJSON cover.
        keys = np.unique((ys << 32) | xs)
        _write_tiles(out, zip((keys & 0xFFFFFFFF).tolist(), (keys >> 32).tolist(), [zoom] * len(keys)))


def _table_column(path: str, name: str | None):
    """The geometry column of a GeoParquet or Arrow IPC file, as Arrow: the
    one named, or GeoParquet's primary column, or "geometry"."""
    try:
        import pyarrow as pa
        import pyarrow.ipc
        import pyarrow.parquet
    except ImportError:
        raise DataError("reading --input files needs pyarrow: pip install 'quorlin[arrow]'") from None
    try:
        with open(path, "rb") as file:
            magic = file.read(6)
        if magic[:4] == b"PAR1":
            table = pyarrow.parquet.read_table(path)
        elif magic == b"ARROW1":
            table = pyarrow.ipc.open_file(path).read_all()
        else:
            table = pyarrow.ipc.open_stream(path).read_all()
    except (OSError, pa.ArrowException) as error:
        raise DataError(f"{path}: {error}") from None
    if name is None:
        geo = json.loads((table.schema.metadata or {}).get(b"geo", b"{}"))
        name = geo.get("primary_column", "geometry")
    if name not in table.column_names:
        raise DataError(f"{path} has no column {name!r} (its columns: {', '.join(table.column_names)})")
    return table.column(name)


def _box_of(value: object) -> tuple[float, float, float, float]:
    if isinstance(value, list) and len(value) == 4:
        return tuple(value)  # type: ignore[return-value]
    if isinstance(value, dict) and isinstance(value.get("bbox"), list) and len(value["bbox"]) == 4:
        return tuple(value["bbox"])  # type: ignore[return-value]
    shapes = geojson.shapes(value)
    lons = [v for _, positions, _ in shapes for v in positions[0::2]]
    lats = [v for _, positions, _ in shapes for v in positions[1::2]]
    if not lons:
        raise ValueError("an empty geometry has no box")
    return min(lons), min(lats), max(lons), max(lats)


def tiles(args, stream: TextIO, out: TextIO) -> None:
    for where, value in _json_texts(stream):
        try:
            boxes = _tiles.tiles(*_box_of(value), args.zoom)
        except (ValueError, TypeError) as error:
            raise DataError(f"{where}: {error}") from None
        _write_tiles(out, boxes)


def shapes(args, stream: TextIO, out: TextIO) -> None:
    prefix = RS if args.seq else ""
    for _, tile in _tile_lines(stream):
        out.write(prefix + json.dumps(geojson.feature(*tile)) + "\n")


def simplify(args, stream: TextIO, out: TextIO) -> None:
    _write_tiles(out, geojson.simplify(tile for _, tile in _tile_lines(stream)))


def _around(function):
    def command(args, stream: TextIO, out: TextIO) -> None:
        for where, tile in _tile_lines(stream):
            try:
                result = function(*tile, args.zoom)
            except (ValueError, TypeError) as error:
                raise DataError(f"{where}: {error}") from None
            _write_tiles(out, [result] if isinstance(result, tuple) else result)
    return command


def quadkey(args, stream: TextIO, out: TextIO) -> None:
    for n, line in enumerate(stream, 1):
        text = line.strip().lstrip(RS)
        if not text:
            continue
        try:
            if text.startswith("["):
                out.write(_tiles.quadkey(*geojson._tile_of(json.loads(text))) + "\n")
            else:
                out.write(_tile_text(_tiles.quadkey_to_tile(text)))
        except (ValueError, TypeError) as error:
            raise DataError(f"line {n}: {error}") from None


# An example for each command's --help, run as shown by the tests.
EXAMPLES = {
    "cover": """\
example:
  $ echo '{"type": "Point", "coordinates": [2.2945, 48.8584]}' | quorlin-tiles cover 12 14
  [2074, 1409, 12]
  [8296, 5636, 14]
  $ quorlin-tiles cover 12 --input places.parquet > tiles.txt""",
    "tiles": """\
example:
  $ echo '[2.2242, 48.8156, 2.4699, 48.9021]' | quorlin-tiles tiles 11
  [1036, 704, 11]
  [1037, 704, 11]
  [1038, 704, 11]""",
    "shapes": """\
example:
  $ echo '[2074, 1409, 12]' | quorlin-tiles shapes | head -c 60
  {"type": "Feature", "id": "12/2074/1409", "bbox": [2.2851562""",
    "simplify": """\
example:
  $ echo '[2074, 1409, 12]' | quorlin-tiles children | quorlin-tiles simplify
  [2074, 1409, 12]""",
    "parent": """\
example:
  $ echo '[2074, 1409, 12]' | quorlin-tiles parent --zoom 9
  [259, 176, 9]""",
    "children": """\
example:
  $ echo '[1037, 704, 11]' | quorlin-tiles children
  [2074, 1408, 12]
  [2075, 1408, 12]
  [2074, 1409, 12]
  [2075, 1409, 12]""",
    "quadkey": """\
example:
  $ printf '[2074, 1409, 12]\\n120220011012\\n' | quorlin-tiles quadkey
  120220011012
  [2074, 1409, 12]""",
}


class _HelpFormatter(argparse.HelpFormatter):
    """Wraps the descriptions; keeps the examples as written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        if text.startswith("example:"):
            return "".join(indent + line for line in text.splitlines(keepends=True))
        return super()._fill_text(text, width, indent)


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("quorlin")
    except PackageNotFoundError:  # run from a build tree
        return "unknown"


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quorlin-tiles", description=__doc__.split("\n\n")[0],
                     epilog="Run 'quorlin-tiles COMMAND --help' for a command's options and an example.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    def command(name: str, function, summary: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=summary, epilog=EXAMPLES[name],
                                  formatter_class=_HelpFormatter)
        sub.set_defaults(run=function)
        return sub

    sub = command("cover", cover, "The tiles that GeoJSON geometries, features or collections touch, "
                  "each once, as [x, y, z] lines; or the geometries of a GeoParquet or Arrow IPC file.")
    sub.add_argument("zoom", nargs="+", type=_zoom, help="zoom levels, 0 to 32")
    sub.add_argument("--input", metavar="FILE", help="a GeoParquet or Arrow IPC file to read instead of "
                     "standard input (needs pyarrow); its geometries are WKB or GeoArrow")
    sub.add_argument("--geometry", metavar="NAME", help="the geometry column of --input (default: "
                     "GeoParquet's primary column, else 'geometry')")
    sub = command("tiles", tiles, "The tiles of boxes: [west, south, east, north] arrays, or GeoJSON "
                  "(its bbox, or the box of its positions).")
    sub.add_argument("zoom", nargs="+", type=_zoom, help="zoom levels, 0 to 32")
    sub = command("shapes", shapes, "Each [x, y, z] line as a GeoJSON Feature of the tile's float32 bounds.")
    sub.add_argument("--seq", action="store_true", help="write an RFC 8142 sequence (RS before each text)")
    command("simplify", simplify, "The fewest tiles covering the same area as the [x, y, z] lines.")
    sub = command("parent", _around(_tiles.parent), "The parent of each [x, y, z] line.")
    sub.add_argument("--zoom", type=_zoom, default=None, help="the ancestor's zoom (default: one up)")
    sub = command("children", _around(_tiles.children), "The children of each [x, y, z] line.")
    sub.add_argument("--zoom", type=_zoom, default=None, help="the descendants' zoom (default: one down)")
    command("quadkey", quadkey, "[x, y, z] lines to quadkeys, and quadkey lines to [x, y, z].")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        args.run(args, sys.stdin, sys.stdout)
        sys.stdout.flush()
    except DataError as error:
        sys.stderr.write(f"quorlin-tiles {args.command}: {error}\n")
        return 1
    except (ValueError, TypeError) as error:
        sys.stderr.write(f"quorlin-tiles {args.command}: {error}\n")
        return 1
    except BrokenPipeError:
        # The reader stopped (head): not an error. Point stdout at devnull so
        # that the interpreter's last flush is quiet too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
