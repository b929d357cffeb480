/*
 * Holds the docstrings of quorlin_numpy's module-level functions as raw string constants. Each one
 * opens in CPython's text-signature form: the name and its parameters, a line of two dashes, then
 * a blank line, with the numpydoc body after it. Being inline constexpr arrays, the constants can
 * be included from several sources without clashing definitions.
 */
#pragma once

// The docstrings of quorlin_numpy's functions (the ufuncs keep NumPy's).
// The first lines are the signature inspect.signature reads; the rest is
// numpydoc, which the documentation's API reference renders and whose
// examples it runs.

namespace quorlin::docs {

// The leading $module stands for the module object CPython passes to a module function, so
// inspect.signature drops it and reports loops() with no parameters. The doctest checks only the
// first three sorted names, so adding a ufunc whose name sorts later leaves it passing.
inline constexpr char LOOPS[] = R"doc(loops($module)
--

Which inner loop each ufunc runs, and why.

A vector kernel is used only where the C runtime's float functions are the
algorithm it follows, on a CPU with AVX2 and FMA, after a self-test at
import; ``QUORLIN_SCALAR_LOOPS=1`` forces the scalar loops. Both give the
same bits.

Returns
-------
dict of str to str
    From the ufunc's name to ``"AVX2 kernel: ..."`` or ``"scalar loop:
    ..."``.

Examples
--------
>>> import quorlin_numpy
>>> sorted(quorlin_numpy.loops())[:3]
['great_circle_distance', 'great_circle_distance_with_radius', 'tile']
)doc";

// inspect.signature takes the defaults from this text alone, so max_tiles=100000000 here has to
// match the 10**8 the body states and the value the function really uses. In the example the box
// spans three columns of one row at zoom 11, so both arrays have three entries.
inline constexpr char TILES[] =
    R"doc(tiles($module, west, south, east, north, zoom, max_tiles=100000000)
--

The tiles at `zoom` that cover a box, as two int64 arrays.

The same tiles, in the same order, as ``quorlin_tiles.tiles``: row by row
from the north, west to east, exact against quorlin's float32 tile edges.

Parameters
----------
west, south, east, north : float
    The box in degrees; latitudes up to +-90, south <= north. A box with
    west > east crosses the antimeridian.
zoom : int
    0 to 32.
max_tiles : int, optional
    The most tiles to allocate (10**8 by default).

Returns
-------
xs, ys : numpy.ndarray of int64

Raises
------
ValueError
    A bad box or zoom (as ``quorlin_tiles.tiles``), or more than
    `max_tiles` tiles, before anything is allocated.

Examples
--------
>>> import quorlin_numpy
>>> xs, ys = quorlin_numpy.tiles(2.2242, 48.8156, 2.4699, 48.9021, 11)
>>> xs, ys
(array([1036, 1037, 1038]), array([704, 704, 704]))
)doc";

// The expected arrays pin both the tile set and the order: the LineString crosses three
// neighbouring columns of row 1409 at zoom 12, listed west to east. Changing the row-then-column
// order breaks this doctest.
inline constexpr char COVER[] =
    R"doc(cover($module, geometry, zoom, max_tiles=100000000)
--

The tiles at `zoom` that a geometry touches, as two int64 arrays.

The same tiles, in the same order, as ``quorlin_tiles.cover`` at one zoom:
row by row from the north, west to east. Polygons take the tiles whose
owned area meets their interior; lines and points the tiles their points
are in.

Parameters
----------
geometry : mapping, shapely geometry, bytes or None
    A GeoJSON mapping, an object with ``__geo_interface__`` (a shapely
    geometry, say) or WKB bytes.
zoom : int
    0 to 32.
max_tiles : int, optional
    The most tiles to allocate (10**8 by default).

Returns
-------
xs, ys : numpy.ndarray of int64

Raises
------
ValueError
    A bad geometry (the message names where it is:
    ``coordinates[0][5]: ...``), a bad zoom, or more than `max_tiles`
    tiles, before anything is allocated.
TypeError
    Something that is not a geometry.

Examples
--------
>>> import quorlin_numpy
>>> seine = {"type": "LineString", "coordinates": [[2.2242, 48.8570], [2.4100, 48.8330]]}
>>> quorlin_numpy.cover(seine, 12)
(array([2073, 2074, 2075]), array([1409, 1409, 1409]))
)doc";

// The bare * makes max_tiles and threads keyword-only, which is how inspect.signature will report
// them. In the example the None in row 1 yields no tiles, so rows jumps from 0 to 2, and both
// points fall on the same tile.
inline constexpr char COVER_MANY[] =
    R"doc(cover_many($module, geometries, zoom, *, max_tiles=100000000, threads=None)
--

The tiles at `zoom` of every geometry in a column, read in C++ and
covered on every core.

Parameters
----------
geometries : sequence, array or Arrow data
    A sequence or object array of shapely geometries (a GeoSeries too), WKB
    bytes, GeoJSON mappings or None; or anything exporting the Arrow
    PyCapsule interface (pyarrow, polars, geoarrow): WKB in a binary, large
    binary or binary view column (``geoarrow.wkb`` or plain), or GeoArrow's
    native point, linestring, polygon and multi types. None, nulls and
    empty geometries have no tiles.
zoom : int
    0 to 32.
max_tiles : int, optional
    The most tiles in all (10**8 by default).
threads : int, optional
    How many threads cover the rows; by default every core this process
    may run on. The work runs without the GIL.

Returns
-------
rows, xs, ys : numpy.ndarray of int64
    Rows ascending; each row's tiles as ``cover`` gives them.

Raises
------
ValueError
    A bad geometry, named by its row and where in it (``row 3:
    coordinates[0][5]: ...``; with several, always the first); WKB that is
    truncated, claims more than its bytes hold, or nests past 32 levels;
    or more than `max_tiles` tiles, before they are allocated.
TypeError
    A row that is not a geometry.

Examples
--------
>>> import quorlin_numpy
>>> point = {"type": "Point", "coordinates": [2.2945, 48.8584]}
>>> quorlin_numpy.cover_many([point, None, point], 12)
(array([0, 2]), array([2074, 2074]), array([1409, 1409]))
)doc";

// The example traces the ordering rule. The first point's pairs come first (i = 0), sorted by
// distance, so j = 1 at about 14.5 km comes before j = 0 at about 22.3 km. The second point's only
// pair, j = 2, follows.
inline constexpr char WITHIN[] =
    R"doc(within($module, lon1, lat1, lon2, lat2, meters, *, threads=None, max_pairs=100000000)
--

Every pair of points, i of the first set and j of the second, whose
``great_circle_distance`` is at most `meters`.

Each pair is decided by the float32 distance ``great_circle_distance``
returns for it, bit for bit: a pair near the radius is in exactly when the
distance says so.

Parameters
----------
lon1, lat1, lon2, lat2 : array_like
    1-D arrays of any real dtype, in degrees; each set's two of one length.
    A point the distance refuses (NaN, a pole, +-180, out of range) is in
    no pair, and NumPy's invalid-value signal is raised.
meters : float
    The radius, >= 0: 0 pairs equal points only; past half the world,
    every pair.
threads : int, optional
    How many threads; by default every core this process may run on. The
    work runs without the GIL.
max_pairs : int, optional
    The most pairs to allocate (10**8 by default).

Returns
-------
i, j : numpy.ndarray of int64
distance : numpy.ndarray of float64
    The float32 distances in metres. Sorted by i, then distance, then j.

Raises
------
ValueError
    Arrays of other shapes or unequal lengths, `meters` NaN or negative,
    or more than `max_pairs` pairs, before they are allocated.

Examples
--------
>>> import numpy as np, quorlin_numpy
>>> lon1, lat1 = np.array([2.3522, -0.1276]), np.array([48.8566, 51.5072])  # Paris, London
>>> lon2, lat2 = np.array([2.55, 2.3652, -0.4543]), np.array([49.0097, 48.7262, 51.47])
>>> quorlin_numpy.within(lon1, lat1, lon2, lat2, 30_000)
(array([0, 0, 1]), array([1, 0, 2]), array([14531.58007812, 22328.86328125, 22995.04101562]))
)doc";

// k keeps a positional default of 1, while max_meters and threads are keyword-only. With the same
// points as the within example and k = 1, each first point keeps only its nearest second point:
// row 0 keeps j = 1, not j = 0, with the same distances within reports.
inline constexpr char NEAREST[] =
    R"doc(nearest($module, lon1, lat1, lon2, lat2, k=1, *, max_meters=None, threads=None)
--

For each point of the first set, its `k` nearest points of the second by
``great_circle_distance``.

Parameters
----------
lon1, lat1, lon2, lat2 : array_like
    As for ``within``: 1-D arrays in degrees; refused points take part in
    no pair and raise NumPy's invalid-value signal.
k : int, optional
    How many neighbours, >= 0 (1 by default).
max_meters : float, optional
    Neighbours farther than this are left out (fewer than `k` then); None
    or inf for no limit.
threads : int, optional
    How many threads; by default every core this process may run on.

Returns
-------
i, j : numpy.ndarray of int64
distance : numpy.ndarray of float64
    Sorted by i, then distance, then j: ties go to the smaller j.

Raises
------
ValueError
    Arrays of other shapes or unequal lengths, a negative `k`, or
    `max_meters` NaN or negative.

Examples
--------
>>> import numpy as np, quorlin_numpy
>>> lon1, lat1 = np.array([2.3522, -0.1276]), np.array([48.8566, 51.5072])  # Paris, London
>>> lon2, lat2 = np.array([2.55, 2.3652, -0.4543]), np.array([49.0097, 48.7262, 51.47])
>>> quorlin_numpy.nearest(lon1, lat1, lon2, lat2)
(array([0, 1]), array([1, 2]), array([14531.58007812, 22995.04101562]))
)doc";

}  // namespace quorlin::docs
