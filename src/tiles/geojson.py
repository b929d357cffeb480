"""Tiles of whole geometries: the cover of GeoJSON objects (read by the
compiled reader) and the functions around it (simplify, feature).

Coordinates are rounded to float32 first, as every quorlin function rounds
them; the checks then apply to the rounded values, and messages show the
values as given, with where they are.
"""

from __future__ import annotations

import operator
from array import array
from collections.abc import Iterable, Mapping, Sequence

from . import _tiles

POINTS, LINE, POLYGON = 0, 1, 2


def shapes(geometry: object) -> list[tuple[int, array, array | None]]:
    """The float32 shapes of a GeoJSON object, checked, as the cover reads them.

    Parameters
    ----------
    geometry : mapping or object with ``__geo_interface__``
        A GeoJSON geometry, Feature or FeatureCollection.

    Returns
    -------
    list of (int, array.array, array.array or None)
        ``(kind, positions, ring_ends)`` per shape: kind 0 points, 1 a line, 2
        a polygon; positions the float32 lon, lat pairs in one flat array
        ('f'); ring ends (for polygons, 'I') the index past each ring's last
        position.

    Raises
    ------
    ValueError, TypeError
        As cover().
    """
    result = []
    for kind, positions, ends in _tiles._shapes(geometry):
        values = array("f")
        values.frombytes(positions)
        rings = None
        if ends is not None:
            rings = array("I")
            rings.frombytes(ends)
        result.append((kind, values, rings))
    return result


def cover(geometry: object, zooms: object) -> Iterable[tuple[int, int, int]]:
    """The tiles a geometry touches at each zoom, lazily, each once.

    Tiles come zoom by zoom, each zoom row by row from the north, west to
    east. The rule is that of tile() and tiles(), exactly: coordinates are
    rounded to float32; lines are straight in longitude and latitude, and a
    line's points each belong to the one tile tile() names; a polygon takes
    the tiles whose owned area meets its interior (a hole takes out the tiles
    wholly inside it); collections are the union of their parts. Work goes
    row by row, so memory follows the geometry, not the number of tiles.

    Parameters
    ----------
    geometry : mapping or object with ``__geo_interface__``
        A GeoJSON Point, MultiPoint, LineString, MultiLineString, Polygon,
        MultiPolygon, GeometryCollection, Feature or FeatureCollection (a
        shapely geometry, say). Rings must be closed and have four positions
        or more; a line needs two. Empty geometries cover nothing.
    zooms : int or iterable of int
        One zoom or several, each 0 to 32.

    Returns
    -------
    iterator of tuple of int
        ``(x, y, z)`` tiles.

    Raises
    ------
    ValueError
        A bad geometry, with where it is
        (``features[2].geometry.coordinates[0][5]: ...``), or a bad zoom.
    TypeError
        Something that is not GeoJSON.

    Examples
    --------
    >>> import quorlin_tiles
    >>> seine = {"type": "LineString", "coordinates": [[2.2242, 48.8570], [2.4100, 48.8330]]}
    >>> list(quorlin_tiles.cover(seine, 12))
    [(2073, 1409, 12), (2074, 1409, 12), (2075, 1409, 12)]
    >>> list(quorlin_tiles.cover(quorlin_tiles.feature(2074, 1409, 12), [11, 12]))
    [(1037, 704, 11), (2074, 1409, 12)]
    """
    return _tiles._cover_geometry(geometry, zooms)


# No generator expressions or key functions on the paths of cover and
# simplify: CPython 3.12.1 crashes when allocations fail around their
# frames.
def _tile_of(item: object) -> tuple[int, int, int]:
    """A tile as three ints on the map (quadkey checks it)."""
    if isinstance(item, (str, bytes)) or not isinstance(item, Sequence) or len(item) != 3:
        raise TypeError(f"a tile is (x, y, z), not {item!r}")
    x, y, z = operator.index(item[0]), operator.index(item[1]), operator.index(item[2])
    _tiles.quadkey(x, y, z)
    return x, y, z


def simplify(tiles: Iterable[Sequence[int]]) -> list[tuple[int, int, int]]:
    """The fewest tiles covering the same area.

    Tiles inside others are dropped, and complete sets of four siblings are
    merged into their parent, repeatedly.

    Parameters
    ----------
    tiles : iterable of (x, y, z)
        Tiles on the map, at any zooms.

    Returns
    -------
    list of tuple of int
        Sorted by zoom, then north to south, west to east.

    Raises
    ------
    TypeError
        An item that is not three ints.
    ValueError
        A tile off the map.

    Examples
    --------
    >>> import quorlin_tiles
    >>> quorlin_tiles.simplify(quorlin_tiles.children(1037, 704, 11) + [(4148, 2818, 13)])
    [(1037, 704, 11)]
    """
    kept = {_tile_of(t) for t in tiles}
    # Drop tiles that an ancestor in the set already covers.
    inside = set()
    for x, y, z in kept:
        for depth in range(1, z + 1):
            if (x >> depth, y >> depth, z - depth) in kept:
                inside.add((x, y, z))
                break
    kept -= inside
    by_zoom: dict[int, set[tuple[int, int]]] = {}
    for x, y, z in kept:
        by_zoom.setdefault(z, set()).add((x, y))
    for z in sorted(by_zoom, reverse=True):
        if z == 0:
            continue
        level = by_zoom[z]
        parents: dict[tuple[int, int], int] = {}
        for x, y in level:
            parents[(x >> 1, y >> 1)] = parents.get((x >> 1, y >> 1), 0) + 1
        for (px, py), count in parents.items():
            if count == 4:
                level -= {(2 * px, 2 * py), (2 * px + 1, 2 * py), (2 * px, 2 * py + 1), (2 * px + 1, 2 * py + 1)}
                by_zoom.setdefault(z - 1, set()).add((px, py))
        # Zooms are visited downwards, and a merge only adds to z - 1.
    ordered = sorted([(z, y, x) for z, level in by_zoom.items() for x, y in level])
    return [(x, y, z) for z, y, x in ordered]


def feature(x: int, y: int, z: int, properties: Mapping | None = None) -> dict:
    """The tile as a GeoJSON Feature: its float32 bounds as a polygon (the
    exterior ring anticlockwise), with ``bbox`` and ``id``.

    Parameters
    ----------
    x, y, z : int
        The tile.
    properties : mapping, optional
        The Feature's properties (by default a title naming the tile).

    Returns
    -------
    dict

    Raises
    ------
    ValueError
        A tile off the map.

    Examples
    --------
    >>> import quorlin_tiles
    >>> tower = quorlin_tiles.feature(2074, 1409, 12)
    >>> tower["id"], tower["bbox"]
    ('12/2074/1409', [2.28515625, 48.806861877441406, 2.373046875, 48.86471939086914])
    """
    import quorlin

    _tiles.quadkey(x, y, z)  # checks the tile
    west, south, east, north = quorlin.wm_bounds(x, y, z)
    tile = (operator.index(x), operator.index(y), operator.index(z))
    return {
        "type": "Feature",
        "id": f"{tile[2]}/{tile[0]}/{tile[1]}",
        "bbox": [west, south, east, north],
        "geometry": {
            "type": "Polygon",
            "coordinates": [[[west, south], [east, south], [east, north], [west, north], [west, south]]],
        },
        "properties": {"title": f"XYZ tile {tile}"} if properties is None else dict(properties),
    }
