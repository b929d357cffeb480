"""A short tour of quorlin on real places and tiles: a distance, a tile and
its bounds, the cover of a polygon, a column of geometries, a join; then
polars and dask, where they are installed."""

import struct

import numpy as np

import quorlin
import quorlin_numpy as qn
import quorlin_tiles

PLACES = {
    "Paris": (2.3522, 48.8566),
    "New York": (-74.0060, 40.7128),
    "Tokyo": (139.6917, 35.6895),
    "Sydney": (151.2093, -33.8688),
}

print("Great-circle distances (quorlin, a sphere of radius 6371009 m):")
paris = PLACES["Paris"]
for name, place in PLACES.items():
    if name != "Paris":
        km = quorlin.great_circle_distance(*paris, *place) / 1000
        print(f"  Paris -> {name:<9} {km:9.1f} km")

# The zoom-12 tile that holds the Eiffel Tower, and its float32 edges.
x, y, z = quorlin_tiles.tile(2.2945, 48.8584, 12)
print(f"\nThe Eiffel Tower is in tile {z}/{x}/{y} (quorlin_tiles.tile):")
print("  bounds (west, south, east, north):", quorlin.wm_bounds(x, y, z))
print("  box reaching 500 m past its corners:", quorlin.wm_tile_expanded_bbox(x, y, z, 500.0))

# The tiles a polygon with a hole touches, exact against those edges.
park = {"type": "Polygon", "coordinates": [
    [[2.25, 48.84], [2.33, 48.84], [2.33, 48.89], [2.25, 48.89], [2.25, 48.84]],
    [[2.27, 48.855], [2.31, 48.855], [2.31, 48.875], [2.27, 48.875], [2.27, 48.855]]]}
tiles = list(quorlin_tiles.cover(park, 16))
print(f"\nA park with a lake covers {len(tiles)} tiles at zoom 16, "
      f"{len(quorlin_tiles.simplify(tiles))} once merged (quorlin_tiles.cover, simplify)")


# A column of geometries, as a GeoParquet file holds them (WKB), covered on
# every core (quorlin_numpy.cover_many).
def wkb_point(lon, lat):
    return struct.pack("<BIdd", 1, 1, lon, lat)


column = [wkb_point(*place) for place in PLACES.values()] + [None]
rows, xs, ys = qn.cover_many(column, 12)
print("\nA column of WKB points and a null, at zoom 12 (quorlin_numpy.cover_many):")
for row, tx, ty in zip(rows, xs, ys):
    print(f"  row {row}: tile 12/{tx}/{ty}")

# Which of many points lie within 1,000 km of each city (quorlin_numpy.within).
rng = np.random.default_rng(7)
lon2, lat2 = rng.uniform(-179, 179, 100_000), np.degrees(np.arcsin(rng.uniform(-0.99, 0.99, 100_000)))
lon1, lat1 = np.array([p[0] for p in PLACES.values()]), np.array([p[1] for p in PLACES.values()])
i, j, metres = qn.within(lon1, lat1, lon2, lat2, 1_000_000)
print("\nOf 100,000 random points, within 1,000 km (quorlin_numpy.within):")
for k, name in enumerate(PLACES):
    print(f"  of {name:<9} {np.count_nonzero(i == k):5d}")

try:
    import polars as pl

    import quorlin_polars as qp
except ImportError:
    print("\n(pip install 'quorlin[polars]' for the polars expressions)")
else:
    cities = pl.DataFrame({"city": list(PLACES), "lon": lon1, "lat": lat1})
    print("\nThe same tiles as a polars expression (quorlin_polars.tile):")
    print(cities.with_columns(qp.tile("lon", "lat", 12)).unnest("tile"))

try:
    import dask.array as da

    import quorlin_dask
except ImportError:
    print("\n(pip install 'quorlin[dask]' for dask arrays and clusters)")
else:
    lons = da.from_array(lon2, chunks=25_000)
    lats = da.from_array(lat2, chunks=25_000)
    far = qn.great_circle_distance(lons, lats, *paris).max().compute()
    print(f"\nThe farthest of them from Paris, on dask: {far / 1000:.1f} km")

# A broken precondition raises PanicException (a BaseException, so a plain
# `except Exception` lets it through) and reports on stderr where it failed.
print(flush=True)
try:
    quorlin.great_circle_distance(0.0, 91.0, 0.0, 0.0)
except BaseException as error:  # PanicException is not an Exception
    print(f"A latitude of 91 raises {type(error).__qualname__}: {error}")
