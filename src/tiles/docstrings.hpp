/*
 * Holds each public function's docstring as a raw string constant, one per function of
 * quorlin_tiles. Each begins with a "name(...)" line, then a "--" line and a blank line; CPython
 * splits that block off as the text signature and shows the rest as the help text. The examples
 * use the same Paris tiles throughout, so the outputs of tile, parent, children, bounding_tile and
 * quadkey agree with one another. Changing a result or an error message in quorlin_tiles.cpp means
 * changing the matching example or Raises entry here.
 */
#pragma once

// The docstrings of quorlin_tiles' compiled functions. The first lines are
// the signature inspect.signature reads; the rest is numpydoc, which the
// documentation's API reference renders and whose examples it runs.

namespace quorlin::docs {

inline constexpr char TILE[] = R"doc(tile($module, lon, lat, z)
--

The tile at zoom `z` that holds a point.

The point is rounded to float32 first and placed against quorlin's own
float32 tile edges (those of ``quorlin.wm_bounds``): a tile owns its west
and north edges, and the map's east and south edges belong to the last
column and row, so every point of the map is in exactly one tile.

Parameters
----------
lon : float
    Longitude in degrees, -180 to 180.
lat : float
    Latitude in degrees, within the map's edge (about +-85.0511).
z : int
    Zoom, 0 to 32.

Returns
-------
tuple of int
    ``(x, y, z)``.

Raises
------
ValueError
    NaN, a longitude outside [-180, 180], a latitude past the map's edge,
    or a zoom outside 0 to 32.
TypeError
    An argument that is not a number.

Examples
--------
>>> import quorlin_tiles
>>> quorlin_tiles.tile(2.2945, 48.8584, 12)
(2074, 1409, 12)
)doc";

// The example's answer at zoom 9 is the zoom-12 tile of TILE's example shifted right by 3: 2074 >>
// 3 = 259 and 1409 >> 3 = 176, as PARENT's example shows too.
inline constexpr char BOUNDING_TILE[] =
    R"doc(bounding_tile($module, west, south, east, north)
--

The smallest tile that holds the whole box.

Parameters
----------
west, south, east, north : float
    The box in degrees; latitudes up to +-90 (past the map's edge they
    reach the edge rows), south <= north. A box with west > east crosses
    the antimeridian, and only the tile (0, 0, 0) holds it.

Returns
-------
tuple of int
    ``(x, y, z)``.

Raises
------
ValueError
    NaN, a coordinate out of range, or south > north.

Examples
--------
>>> import quorlin_tiles
>>> quorlin_tiles.bounding_tile(2.2242, 48.8156, 2.4699, 48.9021)
(259, 176, 9)
)doc";

inline constexpr char TILES[] =
    R"doc(tiles($module, west, south, east, north, zooms)
--

The tiles that cover a box, lazily: zoom by zoom, each zoom row by row
from the north, west to east.

A tile is in the cover if the area it owns meets the box: the box's west
and north edges are inclusive, its east and south edges exclusive, unless
the box has no width or height. So the cover of a tile's own
``quorlin.wm_bounds`` is that tile.

Parameters
----------
west, south, east, north : float
    The box in degrees; latitudes up to +-90, south <= north. A box with
    west > east crosses the antimeridian and is covered in two parts, the
    western one first.
zooms : int or iterable of int
    One zoom or several, each 0 to 32.

Returns
-------
iterator of tuple of int
    ``(x, y, z)`` tiles, made as they are asked for; ``len()`` is not
    defined, ``count_tiles`` says how many.

Raises
------
ValueError
    NaN, a coordinate out of range, south > north, or a zoom outside 0 to
    32.

Examples
--------
>>> import quorlin_tiles
>>> list(quorlin_tiles.tiles(2.2242, 48.8156, 2.4699, 48.9021, 11))
[(1036, 704, 11), (1037, 704, 11), (1038, 704, 11)]
>>> list(quorlin_tiles.tiles(179.9, -0.1, -179.9, 0.1, 3))
[(7, 3, 3), (7, 4, 3), (0, 3, 3), (0, 4, 3)]
)doc";

// The box is the one from TILES' first example, which gives 3 tiles at zoom 11; here the seven
// zooms 10 to 16 are summed.
inline constexpr char COUNT_TILES[] =
    R"doc(count_tiles($module, west, south, east, north, zooms)
--

How many tiles ``tiles`` yields for the same box and zooms, without
listing them.

Parameters
----------
west, south, east, north : float
    The box in degrees, as for ``tiles``.
zooms : int or iterable of int
    One zoom or several, each 0 to 32.

Returns
-------
int

Raises
------
ValueError
    As ``tiles``.

Examples
--------
>>> import quorlin_tiles
>>> quorlin_tiles.count_tiles(2.2242, 48.8156, 2.4699, 48.9021, range(10, 17))
1574
)doc";

// The default drops one zoom: 2074 >> 1 = 1037 and 1409 >> 1 = 704. With zoom=9 the shift is 3,
// giving 259 and 176.
inline constexpr char PARENT[] = R"doc(parent($module, x, y, z, zoom=None)
--

The tile's ancestor at `zoom` (by default its parent, one zoom up).

Parameters
----------
x, y, z : int
    The tile: z from 0 to 32, x and y from 0 to 2**z - 1.
zoom : int, optional
    The ancestor's zoom, 0 to z.

Returns
-------
tuple of int
    ``(x, y, zoom)``.

Raises
------
ValueError
    A tile off the map, a tile at zoom 0 (it has no parent), or a zoom
    outside 0 to z.

Examples
--------
>>> import quorlin_tiles
>>> quorlin_tiles.parent(2074, 1409, 12), quorlin_tiles.parent(2074, 1409, 12, zoom=9)
((1037, 704, 11), (259, 176, 9))
)doc";

// The 12-zoom limit matches MAX_CHILD_LEVELS in quorlin_tiles.cpp and caps the list at 4**12 =
// 16777216 tuples.
inline constexpr char CHILDREN[] =
    R"doc(children($module, x, y, z, zoom=None)
--

The tile's descendants at `zoom` (by default its four children), row by
row from the north, west to east.

Parameters
----------
x, y, z : int
    The tile: z from 0 to 32, x and y from 0 to 2**z - 1.
zoom : int, optional
    The descendants' zoom, z to 32 and at most 12 below z.

Returns
-------
list of tuple of int

Raises
------
ValueError
    A tile off the map, a tile at zoom 32, a zoom outside z to 32, or more
    than 12 zooms down (iterate ``tiles(*quorlin.wm_bounds(x, y, z),
    zoom)`` for those).

Examples
--------
>>> import quorlin_tiles
>>> quorlin_tiles.children(1037, 704, 11)
[(2074, 1408, 12), (2075, 1408, 12), (2074, 1409, 12), (2075, 1409, 12)]
)doc";

// Worked example: at zoom 2 there are 4 columns. Row -1 is off the map. Column 0 - 1 wraps to 3,
// and the tile itself is left out. This leaves (3,0), (1,0), then the three tiles of row 1.
inline constexpr char NEIGHBORS[] = R"doc(neighbors($module, x, y, z)
--

The tiles round a tile at its zoom, row by row from the north-west.

Rows past the map's top and bottom are left out; columns wrap round the
antimeridian; a tile is listed once (at zooms 0 and 1 the wrapped columns
repeat).

Parameters
----------
x, y, z : int
    The tile: z from 0 to 32, x and y from 0 to 2**z - 1.

Returns
-------
list of tuple of int
    Up to eight tiles.

Raises
------
ValueError
    A tile off the map.

Examples
--------
>>> import quorlin_tiles
>>> quorlin_tiles.neighbors(0, 0, 2)
[(3, 0, 2), (1, 0, 2), (3, 1, 2), (0, 1, 2), (1, 1, 2)]
)doc";

// The first digit comes from bit 11 at zoom 12. For x = 2074 that bit is 1 and for y = 1409 it is
// 0, giving 1 + 2*0 = 1. The next bit gives x 0 and y 1, so the digit is 2. That is where "12..."
// comes from.
inline constexpr char QUADKEY[] = R"doc(quadkey($module, x, y, z)
--

The tile's quadkey: one digit 0 to 3 per zoom, z digits in all.

Parameters
----------
x, y, z : int
    The tile: z from 0 to 32, x and y from 0 to 2**z - 1.

Returns
-------
str
    The empty string for the tile at zoom 0.

Raises
------
ValueError
    A tile off the map.

Examples
--------
>>> import quorlin_tiles
>>> quorlin_tiles.quadkey(2074, 1409, 12)
'120220011012'
)doc";

// The inverse of QUADKEY: the example's key is QUADKEY's output and gives back QUADKEY's tile.
inline constexpr char QUADKEY_TO_TILE[] = R"doc(quadkey_to_tile($module, key)
--

The tile a quadkey names.

Parameters
----------
key : str
    Up to 32 digits, each 0, 1, 2 or 3; the empty string is the tile at
    zoom 0.

Returns
-------
tuple of int
    ``(x, y, z)``, z the number of digits.

Raises
------
ValueError
    More than 32 digits, or a digit other than 0 to 3 (the message gives
    its position).
TypeError
    A key that is not a str.

Examples
--------
>>> import quorlin_tiles
>>> quorlin_tiles.quadkey_to_tile("120220011012")
(2074, 1409, 12)
)doc";

}  // namespace quorlin::docs
