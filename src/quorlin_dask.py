"""quorlin_numpy's ufuncs on dask arrays, and a digest that tells whether two
processes compute the same bits.

dask applies a ufunc with one output to its arrays lazily by itself, so
``quorlin_numpy.great_circle_distance(lons, lats, ...)`` on dask arrays
needs nothing from here. The tile functions have several outputs, which
dask's ufunc dispatch does not take for ufuncs it does not know: the
functions here apply any of them (``tile`` included) through ``dask.array.apply_gufunc``
and return a lazy dask array, or a tuple of them, chunked like the inputs::

    west, south, east, north = quorlin_dask.wm_bounds(xs, ys, 12)

``cover_many(series, 12)`` covers a dask Series of geometries partition by
partition into a dask DataFrame of (row, x, y); ``within`` and ``nearest``
join two sets of points held in dask arrays, chunk by chunk, into a dask
DataFrame of (i, j, distance).

This module needs NumPy; dask is imported only when one of its functions is
called (``pip install "quorlin[dask]"``).
"""

import functools
import hashlib
import inspect

import numpy as np

import quorlin_numpy

__all__ = ["great_circle_distance", "great_circle_distance_with_radius", "wm_upper_left", "wm_bounds",
           "wm_tile_expanded_bbox", "valid_coordinates", "tile", "cover_many", "within", "nearest", "apply",
           "digest"]


def apply(ufunc, *args, dtype=None):
    """One of quorlin_numpy's ufuncs applied lazily to dask arrays.

    Parameters
    ----------
    ufunc : numpy.ufunc
        One of quorlin_numpy's ufuncs (those with several results too).
    *args : dask.array.Array, numpy.ndarray or scalar
        Its inputs, broadcast together.
    dtype : optional
        Passed on to the ufunc (``numpy.float32`` for float32 tile results).

    Returns
    -------
    dask.array.Array, or a tuple of them
        Lazy, chunked like the inputs; a tuple for several results.

    Examples
    --------
    >>> import dask.array as da, quorlin_numpy, quorlin_dask
    >>> xs, ys = da.from_array([2074, 2075], chunks=1), da.from_array([1409, 1409], chunks=1)
    >>> west, south, east, north = quorlin_dask.apply(quorlin_numpy.wm_bounds, xs, ys, 12)
    >>> west.compute()
    array([2.28515625, 2.37304688])
    """
    import dask.array as da

    keywords = {} if dtype is None else {"dtype": dtype}
    # The output types NumPy would choose, from a one-element call with the
    # same input types (Python scalars kept as they are, since NumPy treats
    # them differently from arrays).
    sample = [np.zeros(1, a.dtype) if hasattr(a, "dtype") else a for a in args]
    with np.errstate(all="ignore"):
        outputs = ufunc(*sample, **keywords)
    outputs = outputs if isinstance(outputs, tuple) else (outputs,)
    signature = ",".join(["()"] * ufunc.nin) + "->" + ",".join(["()"] * ufunc.nout)
    # dask keeps a `dtype` keyword for itself, so the ufunc gets it bound.
    function = functools.partial(ufunc, **keywords) if keywords else ufunc
    return da.apply_gufunc(function, signature, *args,
                           output_dtypes=tuple(np.result_type(o) for o in outputs))


# name: (what it computes, its parameters and what they are, what it returns)
_LAZY = {
    "great_circle_distance": ("Great-circle distance in metres on a sphere of radius 6371009 m",
                              ("lon1", "lat1", "lon2", "lat2"), "degrees", "distance"),
    "great_circle_distance_with_radius": ("Great-circle distance on a sphere of the given radius, in its unit",
                                          ("lon1", "lat1", "lon2", "lat2", "radius"),
                                          "degrees, and the radius in any unit", "distance"),
    "wm_upper_left": ("Each tile's north-west corner", ("x", "y", "z"), "tile column, row and zoom",
                      "lon, lat"),
    "wm_bounds": ("Each tile's float32 edges", ("x", "y", "z"), "tile column, row and zoom",
                  "west, south, east, north"),
    "wm_tile_expanded_bbox": ("Each tile's box grown by `expansion` metres", ("x", "y", "z", "expansion"),
                              "tile column, row and zoom, and metres >= 0", "west, south, east, north"),
    "valid_coordinates": ("Whether each point is one the distance accepts", ("lon", "lat"), "degrees",
                          "valid (bool)"),
    "tile": ("The tile holding each point", ("lon", "lat", "z"), "degrees, and the zoom (0 to 32)",
             "x, y (int64)"),
}


def _lazy(name):
    ufunc = getattr(quorlin_numpy, name)
    summary, parameters, units, results = _LAZY[name]

    def function(*args, dtype=None):
        return apply(ufunc, *args, dtype=dtype)

    function.__name__ = function.__qualname__ = name
    function.__signature__ = inspect.Signature(
        [inspect.Parameter(p, inspect.Parameter.POSITIONAL_ONLY) for p in parameters]
        + [inspect.Parameter("dtype", inspect.Parameter.KEYWORD_ONLY, default=None)])
    several = "," in results
    function.__doc__ = f"""{summary}: ``quorlin_numpy.{name}`` applied lazily to dask arrays.

Parameters
----------
{", ".join(parameters)} : dask.array.Array, numpy.ndarray or scalar
    {units[0].upper() + units[1:]}; broadcast together.
dtype : optional
    Passed on to the ufunc (``numpy.float32`` for float32 results).

Returns
-------
{results} : {"tuple of dask.array.Array" if several else "dask.array.Array"}
    Lazy, chunked like the inputs. An element the scalar function refuses
    gives NaN (-1 for tile indices) and, when computed, NumPy's
    invalid-value warning.
"""
    return function


great_circle_distance = _lazy("great_circle_distance")
great_circle_distance_with_radius = _lazy("great_circle_distance_with_radius")
wm_upper_left = _lazy("wm_upper_left")
wm_bounds = _lazy("wm_bounds")
wm_tile_expanded_bbox = _lazy("wm_tile_expanded_bbox")
valid_coordinates = _lazy("valid_coordinates")
tile = _lazy("tile")
tile.__doc__ += """
Examples
--------
>>> import dask.array as da, quorlin_dask
>>> x, y = quorlin_dask.tile(da.from_array([2.2945, 139.6917]), da.from_array([48.8584, 35.6895]), 12)
>>> x.compute(), y.compute()
(array([2074, 3637]), array([1409, 1612]))
"""


def _cover_partition(partition, zoom, max_tiles, threads):
    import pandas as pd

    rows, xs, ys = quorlin_numpy.cover_many(partition, zoom, max_tiles=max_tiles, threads=threads)
    return pd.DataFrame({"row": partition.index.to_numpy()[rows], "x": xs, "y": ys})


def cover_many(series, zoom, *, max_tiles=10**8, threads=1):
    """The tiles at `zoom` of each geometry of a dask Series, lazily.

    Parameters
    ----------
    series : dask.dataframe.Series
        WKB bytes, shapely geometries or GeoJSON mappings (a dask-geopandas
        GeoSeries too). dask turns object columns into strings by default,
        which WKB bytes do not survive: make the series under
        ``dask.config.set({"dataframe.convert-string": False})``.
    zoom : int
        0 to 32.
    max_tiles : int, optional
        The most tiles per partition (10**8 by default).
    threads : int, optional
        Threads per task (1 by default: dask already runs the partitions side
        by side).

    Returns
    -------
    dask.dataframe.DataFrame
        Columns ``row`` (the input's index label), ``x`` and ``y``; each
        partition's rows in order, each row's tiles as quorlin_numpy.cover
        gives them.

    Raises
    ------
    ValueError
        When computed: a bad geometry, named by its row in the partition.

    Examples
    --------
    >>> import dask, dask.dataframe as dd, pandas as pd, shapely, quorlin_dask
    >>> with dask.config.set({"dataframe.convert-string": False}):
    ...     series = dd.from_pandas(pd.Series([shapely.Point(2.2945, 48.8584).wkb] * 2), npartitions=2)
    >>> quorlin_dask.cover_many(series, 12).compute().to_numpy().tolist()
    [[0, 2074, 1409], [1, 2074, 1409]]
    """
    import pandas as pd

    meta = pd.DataFrame({"row": pd.Series([], dtype=series.index.dtype), "x": pd.Series([], dtype="int64"),
                         "y": pd.Series([], dtype="int64")})
    return series.map_partitions(_cover_partition, zoom, max_tiles, threads, meta=meta)


# ---- proximity joins over chunks -----------------------------------------------

_EARTH = 6371009.0
# Past the float32 distance's error (metres) and the caps' own rounding.
_CAP_SLACK = 100.0


def _cap(lon, lat):
    """The chunk's valid points as a cap: a centre (unit vector) and the
    angle (radians) that holds them all; None where there are none."""
    lon, lat = np.asarray(lon, np.float32).astype(np.float64), np.asarray(lat, np.float32).astype(np.float64)
    good = (np.abs(lon) < 180) & (np.abs(lat) < 90)
    if not good.any():
        return None
    lam, phi = np.radians(lon[good]), np.radians(lat[good])
    units = np.stack([np.cos(phi) * np.cos(lam), np.cos(phi) * np.sin(lam), np.sin(phi)], -1)
    centre = units.sum(0)
    norm = np.linalg.norm(centre)
    if norm < 1e-9:
        return centre * 0 + [1.0, 0.0, 0.0], np.pi
    centre /= norm
    return centre, float(np.arccos(np.clip(units @ centre, -1, 1)).max())


def _apart(cap1, cap2, meters):
    """Whether no point of one cap can be within `meters` of the other's."""
    if cap1 is None or cap2 is None:
        return True
    between = np.arccos(np.clip(cap1[0] @ cap2[0], -1, 1))
    return (between - cap1[1] - cap2[1]) * _EARTH > meters * (1 + 1e-4) + _CAP_SLACK


def _pair(lon1, lat1, lon2, lat2, offset2, join):
    import warnings

    with warnings.catch_warnings(), np.errstate(invalid="ignore"):
        i, j, d = join(lon1, lat1, lon2, lat2)
    return i, j + offset2, d


def _merge(parts, offset1, k):
    import pandas as pd

    parts = [p for p in parts if p is not None]
    i, j, d = (np.concatenate([p[n] for p in parts]) if parts else np.array([], t)
               for n, t in ((0, np.int64), (1, np.int64), (2, np.float64)))
    order = np.lexsort((j, d, i))
    i, j, d = i[order], j[order], d[order]
    if k is not None:  # each i's k best of all the chunks' k best
        first = np.searchsorted(i, i, side="left")
        keep = np.arange(len(i)) - first < k
        i, j, d = i[keep], j[keep], d[keep]
    return pd.DataFrame({"i": i + offset1, "j": j, "distance": d})


def _chunked_join(lon1, lat1, lon2, lat2, join, meters, k):
    import dask
    import dask.array as da
    import dask.dataframe as dd
    import pandas as pd

    lon1, lat1, lon2, lat2 = (da.asarray(v) for v in (lon1, lat1, lon2, lat2))
    lat1, lat2 = lat1.rechunk(lon1.chunks), lat2.rechunk(lon2.chunks)
    left = list(zip(lon1.to_delayed().ravel(), lat1.to_delayed().ravel()))
    right = list(zip(lon2.to_delayed().ravel(), lat2.to_delayed().ravel()))
    offsets1 = np.concatenate([[0], np.cumsum(lon1.chunks[0])])
    offsets2 = np.concatenate([[0], np.cumsum(lon2.chunks[0])])
    pair, merge = dask.delayed(_pair, pure=True), dask.delayed(_merge, pure=True)
    if meters is not None:
        # One pass over both sets for the chunks' caps; chunk pairs too far
        # apart for any pair are never joined.
        caps = dask.compute(*[dask.delayed(_cap)(*c) for c in left + right])
        caps1, caps2 = caps[:len(left)], caps[len(left):]
    parts = []
    for a, (chunk_lon1, chunk_lat1) in enumerate(left):
        pieces = [pair(chunk_lon1, chunk_lat1, chunk_lon2, chunk_lat2, offsets2[b], join)
                  for b, (chunk_lon2, chunk_lat2) in enumerate(right)
                  if meters is None or not _apart(caps1[a], caps2[b], meters)]
        parts.append(merge(pieces, offsets1[a], k))
    meta = pd.DataFrame({"i": np.array([], np.int64), "j": np.array([], np.int64),
                         "distance": np.array([], np.float64)})
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def within(lon1, lat1, lon2, lat2, meters, *, max_pairs=10**8):
    """quorlin_numpy.within on dask arrays, lazily, chunk by chunk.

    Each task joins one chunk of each set, so memory per worker follows the
    chunk size, not the sets. A first pass reads both sets once for each
    chunk's bounding cap; chunk pairs farther apart than `meters` are never
    joined, so sets sorted by place (by tile, say) join in about as many tasks
    as they have chunks, and unsorted sets every chunk against every chunk.

    Parameters
    ----------
    lon1, lat1, lon2, lat2 : dask.array.Array
        1-D arrays in degrees, each set's two chunked alike.
    meters : float
        The radius, >= 0.
    max_pairs : int, optional
        The most pairs per task (10**8 by default).

    Returns
    -------
    dask.dataframe.DataFrame
        Columns ``i``, ``j`` (positions in the whole arrays) and ``distance``;
        one partition per chunk of the first set, ordered as
        quorlin_numpy.within orders them. Refused points take part in no
        pair, without a warning.

    Examples
    --------
    >>> import dask.array as da, quorlin_dask
    >>> lon1, lat1 = da.from_array([2.3522, -0.1276], chunks=1), da.from_array([48.8566, 51.5072], chunks=1)
    >>> lon2, lat2 = da.from_array([2.55, 2.3652, -0.4543], chunks=2), da.from_array([49.0097, 48.7262, 51.47], chunks=2)
    >>> quorlin_dask.within(lon1, lat1, lon2, lat2, 30_000).compute().to_numpy().tolist()
    [[0.0, 1.0, 14531.580078125], [0.0, 0.0, 22328.86328125], [1.0, 2.0, 22995.041015625]]
    """
    return _chunked_join(lon1, lat1, lon2, lat2,
                         functools.partial(_within_numpy, meters=meters, max_pairs=max_pairs), meters, None)


def nearest(lon1, lat1, lon2, lat2, k=1, *, max_meters=None):
    """quorlin_numpy.nearest on dask arrays, lazily, chunk by chunk: each chunk of
    the first set takes the `k` nearest of every chunk of the second, and the
    `k` best of those.

    Parameters
    ----------
    lon1, lat1, lon2, lat2 : dask.array.Array
        1-D arrays in degrees.
    k : int, optional
        How many neighbours (1 by default).
    max_meters : float, optional
        Farther points are left out; None for no limit.

    Returns
    -------
    dask.dataframe.DataFrame
        Columns ``i``, ``j`` and ``distance``, as within().
    """
    return _chunked_join(lon1, lat1, lon2, lat2,
                         functools.partial(_nearest_numpy, k=k, max_meters=max_meters), None, k)


def _within_numpy(lon1, lat1, lon2, lat2, meters, max_pairs):
    return quorlin_numpy.within(lon1, lat1, lon2, lat2, meters, max_pairs=max_pairs, threads=1)


def _nearest_numpy(lon1, lat1, lon2, lat2, k, max_meters):
    return quorlin_numpy.nearest(lon1, lat1, lon2, lat2, k, max_meters=max_meters, threads=1)


def digest():
    """A 16-digit hex digest of this process's answers: every function on a fixed
    set of inputs, valid and refused.

    Two processes with the same digest compute the same bits. The C runtime's
    float functions decide it, so run it on every worker of a cluster:
    ``client.run(quorlin_dask.digest)``.

    Returns
    -------
    str
    """
    # Inputs made with plain float arithmetic, which is the same everywhere,
    # rather than a random generator, whose streams may change.
    k = np.arange(4099, dtype=np.float64)
    lon1, lat1 = (k * 0.618034) % 360.0 - 180.0, (k * 0.414214) % 180.0 - 90.0
    lon2, lat2 = (k * 0.302776) % 360.0 - 180.0, (k * 0.732051) % 180.0 - 90.0
    radius = 6371000.0 + k
    z = (np.arange(4099) % 33).astype(np.int64)
    x = (np.arange(4099) * 2654435761) % (2**z)
    y = (np.arange(4099) * 40503) % (2**z)
    expansion = k * 97.0
    # Two more boxes, with angular radii of 53.42 and 84.73 radians, where
    # glibc's FMA and plain variants of sinf disagree: processes on CPUs with
    # and without FMA get different digests.
    x, y, z = (np.append(v, [value, value]) for v, value in zip((x, y, z), (2074, 1409, 12)))
    expansion = np.append(expansion, [340350816.0, 539781376.0])
    with np.errstate(invalid="ignore"):  # the refused elements are part of it
        results = [
            quorlin_numpy.great_circle_distance(lon1, lat1, lon2, lat2),
            quorlin_numpy.great_circle_distance_with_radius(lon1, lat1, lon2, lat2, radius),
            *quorlin_numpy.wm_upper_left(x, y, z),
            *quorlin_numpy.wm_bounds(x, y, z),
            *quorlin_numpy.wm_tile_expanded_bbox(x, y, z, expansion),
            *quorlin_numpy.tile(lon1, lat1, z[:4099]),
        ]
    hasher = hashlib.sha256()
    for result in results:
        hasher.update(np.ascontiguousarray(result).tobytes())
    return hasher.hexdigest()[:16]
