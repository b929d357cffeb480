"""Covers of whole columns (quorlin_numpy.cover_many): every kind of input
gives the same arrays, each row equal to the lazy cover of that geometry
(quorlin_tiles.cover, a separate path from reading to tiles) and, on a
sample, to the independent model of test_covers; bad rows are named, the
first whatever the threads; WKB from outside cannot crash the reader."""

import random
import struct

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
import quorlin_numpy as qn  # noqa: E402
import quorlin_tiles as tq  # noqa: E402
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from shapely.geometry import mapping  # noqa: E402

from test_covers import model, random_geometry  # noqa: E402

ZOOM = 11


def column():
    """Polygons with holes, lines, points and their multi forms near tile
    edges, a multipolygon with an island, a ring with collinear and repeated
    vertices, empties and None."""
    rng = random.Random("columns")
    parts = [random_geometry(rng, ZOOM, kind) for kind in ["polygon", "line", "points"] * 12]
    parts = [g for g in parts if g.is_valid]
    island = shapely.MultiPolygon([shapely.box(2, 48, 3, 49), shapely.box(3.5, 48.2, 3.6, 48.3)])
    collinear = shapely.Polygon([(10, 10), (10.5, 10), (10.5, 10), (11, 10), (11, 11), (10, 11), (10, 10)])
    many = shapely.Point(-30, 40).buffer(1.5, quad_segs=64)
    return parts + [island, collinear, many, shapely.MultiLineString([[(0, 0), (1, 1)], [(5, 5), (5, 6)]]),
                    None, shapely.Polygon(), shapely.Point(), shapely.LineString()]


GEOMETRIES = column()


def expected():
    rows, xs, ys = [], [], []
    for row, geometry in enumerate(GEOMETRIES):
        if geometry is None or geometry.is_empty:
            continue
        for x, y, _ in tq.cover(mapping(geometry), ZOOM):
            rows.append(row), xs.append(x), ys.append(y)
    return [np.array(a, dtype=np.int64) for a in (rows, xs, ys)]


def wkb(**options):
    return list(shapely.to_wkb(np.array(GEOMETRIES, dtype=object), **options))


def geoarrow(geometries, interleaved):
    """A native GeoArrow array of geometries of one kind."""
    pa, ga = pytest.importorskip("pyarrow"), pytest.importorskip("geoarrow.pyarrow")
    return ga.as_geoarrow(pa.array(list(shapely.to_wkb(np.array(geometries, dtype=object))), ga.wkb()),
                          coord_type=ga.CoordType.INTERLEAVED if interleaved else ga.CoordType.SEPARATED)


def arrow(kind):
    pa = pytest.importorskip("pyarrow")
    if kind.startswith("geoarrow"):
        ga = pytest.importorskip("geoarrow.pyarrow")
        if kind == "geoarrow.wkb":
            return ga.as_wkb(pa.array(wkb(), type=pa.binary()))
        # Native types hold one kind each: the polygons alone, both codings.
        polygons = [g if isinstance(g, shapely.Polygon) else None for g in GEOMETRIES]
        return geoarrow(polygons, kind.endswith("interleaved"))
    values = pa.array(wkb(), type=pa.large_binary() if kind == "large binary" else pa.binary())
    if kind == "chunked":
        return pa.chunked_array([values[:7], values[7:7], values[7:]])
    return values


INPUTS = {
    "shapely list": lambda: GEOMETRIES,
    "object array": lambda: np.array(GEOMETRIES, dtype=object),
    "GeoSeries": lambda: pytest.importorskip("geopandas").GeoSeries(GEOMETRIES),
    "GeoJSON mappings": lambda: [None if g is None else mapping(g) for g in GEOMETRIES],
    "__geo_interface__": lambda: [None if g is None else tq_geo(g) for g in GEOMETRIES],
    "WKB extended": lambda: wkb(),
    "WKB ISO big-endian with Z": lambda: wkb(flavor="iso", byte_order=0, output_dimension=3),
    "WKB in bytearrays": lambda: [None if b is None else bytearray(b) for b in wkb()],
    "Arrow binary": lambda: arrow("binary"),
    "Arrow large binary": lambda: arrow("large binary"),
    "Arrow chunked": lambda: arrow("chunked"),
    "geoarrow.wkb": lambda: arrow("geoarrow.wkb"),
    "polars Binary": lambda: pytest.importorskip("polars").Series(wkb(), dtype=pytest.importorskip("polars").Binary),
}


class tq_geo:
    def __init__(self, geometry):
        self.__geo_interface__ = mapping(geometry)


@pytest.mark.parametrize("kind", INPUTS)
def test_every_input_kind_gives_each_rows_cover(kind):
    got = qn.cover_many(INPUTS[kind](), ZOOM)
    for a, b in zip(got, expected()):
        assert a.dtype == np.int64
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", ["geoarrow interleaved", "geoarrow separated"])
def test_native_geoarrow_polygons(kind):
    polygons = [g if isinstance(g, shapely.Polygon) else None for g in GEOMETRIES]
    want = qn.cover_many(polygons, ZOOM)
    for a, b in zip(qn.cover_many(arrow(kind), ZOOM), want):
        np.testing.assert_array_equal(a, b)


def test_rows_agree_with_the_model_and_threads_change_nothing():
    rows, xs, ys = qn.cover_many(GEOMETRIES, ZOOM, threads=1)
    special = [k for k, g in enumerate(GEOMETRIES) if g is not None and not g.is_empty][-4:]
    for row in [*range(0, len(GEOMETRIES) - 8, 5), *special]:
        geometry = GEOMETRIES[row]
        got = {(x, y, ZOOM) for x, y in zip(xs[rows == row], ys[rows == row])}
        assert got == model(geometry, ZOOM, geometry.geom_type in ("Polygon", "MultiPolygon")), row
    for threads in (2, 3, None):
        for a, b in zip(qn.cover_many(GEOMETRIES * 20, ZOOM, threads=threads),
                        qn.cover_many(GEOMETRIES * 20, ZOOM, threads=1)):
            np.testing.assert_array_equal(a, b)


def header(kind, order="<"):
    return struct.pack(order + "BI", 1 if order == "<" else 0, kind)


SHORT_RING = struct.pack("<I", 3) + struct.pack("<6d", 0, 0, 1, 0, 0, 0)
OPEN_RING = struct.pack("<I", 4) + struct.pack("<8d", 0, 0, 1, 0, 1, 1, 0, 1)


SHAPELY_CASES = {
    "nested collection": shapely.GeometryCollection([
        shapely.Point(1, 1), shapely.GeometryCollection([shapely.box(2, 2, 3, 3), shapely.LineString()])]),
    "multipoint and an empty point": shapely.GeometryCollection([shapely.MultiPoint([(1, 1), (2, 2)]), shapely.Point()]),
    "with Z": shapely.Polygon([(0, 0, 5), (1, 0, 5), (1, 1, 5), (0, 0, 5)]),
    "linear ring": shapely.LinearRing([(0, 0), (1, 0), (1, 1)]),
    "longitude out of range": shapely.MultiPolygon([shapely.box(0, 0, 1, 1), shapely.box(0, 0, 181, 1)]),
    "latitude out of range in a collection": shapely.GeometryCollection([shapely.Point(1, 1),
                                                                         shapely.LineString([(0, 0), (1, 95)])]),
}


@pytest.mark.parametrize("name", SHAPELY_CASES)
def test_shapely_geometries_read_in_place_as_their_wkb(name):
    """shapely's geometries are read through GEOS itself: the same tiles,
    and the same message, as their WKB gives."""
    geometry = SHAPELY_CASES[name]
    answers = []
    for value in (geometry, shapely.to_wkb(geometry)):
        try:
            answers.append(qn.cover_many([None, value], ZOOM))
        except ValueError as error:
            answers.append(str(error))
    if isinstance(answers[1], str):
        assert answers[0] == answers[1]
    else:
        for a, b in zip(*answers):
            np.testing.assert_array_equal(a, b)


LINE_SOURCES = {
    "WKB": lambda line: [shapely.to_wkb(line)],
    "shapely": lambda line: [line],
    "GeoJSON": lambda line: [mapping(line)],
    "geoarrow interleaved": lambda line: geoarrow([line], interleaved=True),
}


@pytest.mark.parametrize("source", LINE_SOURCES)
@pytest.mark.parametrize("count", [2, 3, 4, 5])
def test_every_position_is_checked_once_rounded(source, count):
    """Readers convert and check positions several at a time: a value out
    of range is named wherever it falls, and one that rounds to the map's
    edge in float32 covers as the edge does."""
    for index in range(count):
        for axis, (outside, rounds_to_edge, edge) in enumerate([(180.00002, 180.000001, 180.0),
                                                                (-90.00001, -90.0000001, -90.0)]):
            def line(value):
                positions = [[1.0 + k, 2.0 + k] for k in range(count)]
                positions[index][axis] = value
                return shapely.LineString(positions)

            with pytest.raises(ValueError, match=rf"^row 0: coordinates\[{index}\]: the l"):
                qn.cover_many(LINE_SOURCES[source](line(outside)), 4)
            for a, b in zip(qn.cover_many(LINE_SOURCES[source](line(rounds_to_edge)), 4),
                            qn.cover_many(LINE_SOURCES[source](line(edge)), 4)):
                np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("value, error, message", [
    (b"", ValueError, "the geometry: the WKB ends inside a geometry's header (at byte 0 of 0)"),
    (b"\x02" + bytes(8), ValueError, "the geometry: a WKB geometry starts with its byte order, 0 or 1, not 2"),
    (header(99), ValueError, "the geometry: unknown WKB geometry type 99"),
    (header(3) + struct.pack("<I", 2**31), ValueError,
     "coordinates: 2147483648 rings need 8589934592 bytes or more, but the WKB has 0 left"),
    (header(2) + struct.pack("<I", 3) + bytes(47), ValueError,
     "coordinates: 3 positions need 48 bytes or more, but the WKB has 47 left"),
    (header(3) + struct.pack("<I", 1) + SHORT_RING, ValueError,
     "coordinates[0]: a ring needs four positions or more, not 3"),
    (header(3) + struct.pack("<I", 2) + OPEN_RING * 2, ValueError,
     "coordinates[0]: a ring must be closed: its last position must equal its first, [0.0, 0.0] != [0.0, 1.0]"),
    (header(1) + struct.pack("<dd", 0, float("nan")), ValueError,
     "coordinates[0]: the latitude must be a finite number, not nan"),
    (header(4) + struct.pack("<I", 1) + header(2) + struct.pack("<I", 0), ValueError,
     "the geometry: a MultiPoint holds a LineString (part 0)"),
    (header(2) + struct.pack("<I", 1) + bytes(16), ValueError,
     "coordinates: a line needs two positions or more, not 1"),
    (header(1) + bytes(16) + b"\0", ValueError, "the geometry: 1 bytes follow the geometry in its WKB"),
    ((header(7) + struct.pack("<I", 1)) * 40 + header(1) + bytes(16), ValueError, None),
], ids=["empty", "byte order", "type", "rings past the end", "positions past the end", "short ring", "open ring",
        "NaN", "mixed multi", "one-point line", "trailing bytes", "nesting"])
def test_bad_wkb_names_its_row_and_what_is_wrong(value, error, message):
    with pytest.raises(error) as caught:
        qn.cover_many([shapely.Point(1, 1), None, value], 3)
    assert str(caught.value).startswith("row 2: ")
    if message is not None:
        assert str(caught.value) == "row 2: " + message


def test_the_first_bad_row_is_named_whatever_the_threads():
    bad = shapely.to_wkb(shapely.Point(1, 1))[:-1]
    rows = [shapely.box(0, 0, 2, 2)] * 3000
    rows[2999], rows[1500] = bad, {"type": "Point", "coordinates": [0, 99]}
    for threads in (1, 2, 4):
        with pytest.raises(ValueError, match=r"^row 1500: coordinates\[0\]: the latitude"):
            qn.cover_many(rows, 12, threads=threads)


@pytest.mark.parametrize("call, message", [
    (lambda: qn.cover_many([shapely.box(-180, -85, 180, 85)], 12, max_tiles=10**6),
     "the covers have 16728064 tiles, more than max_tiles=1000000: raise max_tiles"),
    (lambda: qn.cover_many([shapely.box(0, 0, 1, 1)], 25, max_tiles=10),
     "the covers have more than max_tiles=10 tiles: raise max_tiles"),
    (lambda: qn.cover_many([], 33), "zoom must be a zoom from 0 to 32, not 33"),
    (lambda: qn.cover_many([], 3, threads=0), "threads must be 1 or more, not 0"),
])
def test_limits(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("value", ["POINT (1 2)", 3, {"type": "Point", "coordinates": [1, 2]}])
def test_what_is_not_a_column(value):
    with pytest.raises(TypeError, match="geometries must be a sequence of geometries or an Arrow array"):
        qn.cover_many(value, 3)


@settings(max_examples=400, deadline=None)
@given(st.integers(0, 10**9), st.data())
def test_mangled_wkb_is_an_error_or_a_cover_never_a_crash(seed, data):
    rng = random.Random(seed)
    geometry = rng.choice(GEOMETRIES[:-5] + [shapely.GeometryCollection(GEOMETRIES[:3])])
    value = bytearray(shapely.to_wkb(geometry, byte_order=rng.choice([0, 1]), flavor=rng.choice(["iso", "extended"])))
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(value) - 1))
        action = data.draw(st.sampled_from(["flip", "cut", "byte"]))
        if action == "cut":
            del value[at:]
            break
        value[at] = data.draw(st.integers(0, 255)) if action == "byte" else value[at] ^ (1 << rng.randrange(8))
    try:
        rows, xs, ys = qn.cover_many([bytes(value)], rng.randint(0, 8))
    except ValueError as error:
        assert str(error).startswith("row 0: ")
    else:
        assert len(rows) == len(xs) == len(ys)


# ---- the compiled GeoJSON reader against the Python one it replaced -----------

import geojson_model  # noqa: E402


def read_both(value):
    outcomes = []
    for reader in (geojson_model.shapes, tq.geojson.shapes):
        try:
            outcomes.append([(k, p.tobytes(), e and e.tobytes()) for k, p, e in reader(value)])
        except (ValueError, TypeError) as error:
            outcomes.append((type(error), str(error)))
    return outcomes


class Interface:
    def __init__(self, value):
        self.__geo_interface__ = value


SQUARE = [[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]
GEOJSON_CASES = [
    42, None, "POINT (1 2)", Interface([1, 2]), Interface({"type": "Point", "coordinates": (1.5, 2)}),
    {"coordinates": [0, 0]}, {"type": 5, "coordinates": [0, 0]}, {"type": "Circle"}, {"type": "Point"},
    {"type": "Point", "coordinates": "0 0"}, {"type": "Point", "coordinates": []},
    {"type": "Point", "coordinates": [200, 0]}, {"type": "Point", "coordinates": [0, -91.5]},
    {"type": "Point", "coordinates": [float("nan"), 0]}, {"type": "Point", "coordinates": [0, 1e300]},
    {"type": "Point", "coordinates": [0, "1"]}, {"type": "Point", "coordinates": [True, 2]},
    {"type": "Point", "coordinates": [180.000001, 0]}, {"type": "Point", "coordinates": [180.00001, 0]},
    {"type": "MultiPoint", "coordinates": [[0, 0], [1]]}, {"type": "MultiPoint", "coordinates": [[0, 0], "ab"]},
    {"type": "MultiPoint", "coordinates": [[0, 0], {"a": 1}]}, {"type": "MultiPoint", "coordinates": [(0, 0, 5)]},
    {"type": "MultiPoint", "coordinates": [np.array([3.0, 4.0])]} if np else None,
    {"type": "LineString", "coordinates": [[0, 0]]}, {"type": "LineString", "coordinates": [[0, 0], [1, 1]]},
    {"type": "MultiLineString", "coordinates": [[], [[0, 0], [1, 2]], [[5, 5]]]},
    {"type": "Polygon", "coordinates": [SQUARE[:3] + [[0, 0]]]}, {"type": "Polygon", "coordinates": [SQUARE[:4]]},
    {"type": "Polygon", "coordinates": [SQUARE, [[0.2, 0.2], [0.2, 0.8], [0.8, 0.8], [0.2, 0.2]]]},
    {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [1e-9, 0]]]}, {"type": "Polygon", "coordinates": 5},
    {"type": "Polygon", "coordinates": ["abc"]}, {"type": "MultiPolygon", "coordinates": [[SQUARE], [], [[[0, 0]]]]},
    {"type": "FeatureCollection"}, {"type": "FeatureCollection", "features": "ab"},
    {"type": "FeatureCollection", "features": [{"type": "Feature", "geometry": None},
                                               {"type": "Feature", "geometry": {"type": "Point", "coordinates": [0, 95]}}]},
    {"type": "Feature"}, {"type": "GeometryCollection", "geometries": [
        {"type": "Point", "coordinates": [1, 1]}, {"type": "LineString", "coordinates": [[0, 0], [2, 2]]}]},
]


@pytest.mark.parametrize("value", GEOJSON_CASES, ids=range(len(GEOJSON_CASES)))
def test_the_compiled_geojson_reader_reads_and_refuses_as_the_model_does(value):
    model, compiled = read_both(value)
    assert compiled == model


json_values = st.recursive(
    st.none() | st.integers(-200, 200) | st.floats(allow_nan=True) | st.sampled_from(["Point", "Polygon", "x"]),
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(
        st.sampled_from(["type", "coordinates", "geometry", "geometries", "features"]), inner, max_size=3),
    max_leaves=20)


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(["Point", "MultiPoint", "LineString", "MultiLineString", "Polygon", "MultiPolygon",
                        "GeometryCollection", "FeatureCollection", "Feature"]), json_values)
def test_random_geojson_is_read_as_the_model_reads_it(kind, body):
    member = {"GeometryCollection": "geometries", "FeatureCollection": "features",
              "Feature": "geometry"}.get(kind, "coordinates")
    model, compiled = read_both({"type": kind, member: body})
    assert compiled == model


def test_the_command_line_covers_geoparquet_and_arrow_files(tmp_path):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.feather
    import pyarrow.parquet

    from test_covers import run_cli

    polygons = [shapely.box(2, 48, 3, 49), None, shapely.Point(10, 10)]
    column = pa.array([None if g is None else shapely.to_wkb(g) for g in polygons], pa.binary())
    parquet, arrow = tmp_path / "places.parquet", tmp_path / "places.arrow"
    geo = {"version": "1.0.0", "primary_column": "shape", "columns": {"shape": {"encoding": "WKB"}}}
    table = pa.table({"shape": column}).replace_schema_metadata({"geo": __import__("json").dumps(geo)})
    pyarrow.parquet.write_table(table, parquet)
    pyarrow.feather.write_feather(pa.table({"g": column}), arrow)
    _, xs, ys = qn.cover_many(polygons, 8)
    want = "".join(f"[{x}, {y}, 8]\n" for y, x in sorted(set(zip(ys.tolist(), xs.tolist()))))
    assert run_cli("cover", "8", "--input", str(parquet)).stdout == want
    assert run_cli("cover", "8", "--input", str(arrow), "--geometry", "g").stdout == want
    missing = run_cli("cover", "8", "--input", str(arrow))
    assert missing.returncode == 1 and "has no column 'geometry' (its columns: g)" in missing.stderr


def edge_cases():
    """Geometries inside one tile, on and beside its edges: where a row's
    cover is decided without the sweep, and where it must not be. The tile
    is at zoom 18, so that zoom 24 has a few thousand tiles at most."""
    import quorlin

    west, south, east, north = quorlin.wm_bounds(2074 << 6, 1409 << 6, 18)
    step = (east - west) / 8
    mid_x, mid_y = (west + east) / 2, (south + north) / 2
    box = [(mid_x, mid_y), (east - step, mid_y), (east - step, north - step), (mid_x, north - step)]
    return {
        "inside": shapely.Polygon(box),
        "on the west edge": shapely.Polygon([(west, mid_y), (mid_x, mid_y), (mid_x, north - step), (west, mid_y)]),
        "on the north edge": shapely.Polygon([(mid_x, north), (east - step, mid_y), (mid_x, mid_y), (mid_x, north)]),
        "along the west edge only": shapely.Polygon([(west, mid_y), (west, north), (west, south + step),
                                                     (west, mid_y)]),
        "along the north edge only": shapely.Polygon([(west, north), (mid_x, north), (east - step, north),
                                                      (west, north)]),
        "collinear inside": shapely.Polygon([(mid_x, mid_y), (mid_x + step, mid_y), (mid_x + 2 * step, mid_y),
                                             (mid_x, mid_y)]),
        "one repeated position": shapely.Polygon([(mid_x, mid_y)] * 4),
        "point on the north-west corner": shapely.Point(west, north),
        "point on the south edge": shapely.Point(mid_x, south),
        "line along the north edge": shapely.LineString([(west, north), (mid_x, north)]),
        "over the map's north edge": shapely.box(10.1, 85.06, 10.1001, 89.5),
        "at the antimeridian": shapely.Polygon([(179.9999, 10.1), (180, 10.1), (180, 10.1001), (179.9999, 10.1)]),
        "hole inside": shapely.Polygon(shapely.box(*box[0], *box[2]).exterior,
                                       [shapely.box(mid_x + step / 4, mid_y + step / 4, mid_x + step / 2,
                                                    mid_y + step / 2).exterior]),
        "a point and a polygon": shapely.GeometryCollection([shapely.Point(mid_x, mid_y), shapely.Polygon(box)]),
    }


EDGE_CASES = edge_cases()


@pytest.mark.parametrize("name", EDGE_CASES)
def test_rows_in_one_tile_agree_with_the_lazy_cover_at_every_zoom(name):
    geometry = EDGE_CASES[name]
    for zoom in range(0, 25, 2):
        rows, xs, ys = qn.cover_many([geometry, geometry], zoom)
        got = sorted((int(x), int(y)) for x, y in zip(xs[rows == 0], ys[rows == 0]))
        assert got == sorted((x, y) for x, y, _ in tq.cover(mapping(geometry), zoom)), zoom


def test_the_column_agrees_with_the_lazy_cover_at_every_zoom():
    geometries = [g for g in GEOMETRIES if g is not None and not g.is_empty]
    for zoom in range(0, 12, 2):
        rows, xs, ys = qn.cover_many(geometries, zoom)
        for row, geometry in enumerate(geometries):
            got = sorted((int(x), int(y)) for x, y in zip(xs[rows == row], ys[rows == row]))
            assert got == sorted((x, y) for x, y, _ in tq.cover(mapping(geometry), zoom)), (zoom, row)
