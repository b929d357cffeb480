"""Proximity joins (quorlin_numpy.within and nearest) against brute force
over the distance ufunc: the same pairs, distances and order, on points
where an index is easily wrong (the antimeridian, the poles, duplicates,
refused points), for radii from 0 to past half the world."""

import pytest

np = pytest.importorskip("numpy")
import quorlin_numpy as qn  # noqa: E402

rng = np.random.default_rng(34)
CENTRES = rng.uniform([-10, 40], [10, 55], (20, 2))


def points(kind, n):
    if kind == "clustered":  # both sets round the same towns
        centres = CENTRES[rng.integers(0, len(CENTRES), n)]
        return centres[:, 0] + rng.normal(0, 0.05, n), centres[:, 1] + rng.normal(0, 0.03, n)
    if kind == "antimeridian":
        return rng.uniform(179.5, 180, n) * rng.choice([-1, 1], n), rng.uniform(-5, 5, n)
    if kind == "poles":
        return rng.uniform(-180, 180, n), rng.uniform(89, 90, n) * rng.choice([-1, 1], n)
    if kind == "duplicates":
        return rng.integers(0, 6, n) * 0.001, rng.integers(0, 6, n) * 0.001
    # refused points mixed in: NaN, the poles, the antimeridian, out of range
    lon, lat = rng.uniform(-180, 180, n), rng.uniform(-90, 90, n)
    bad = rng.choice(n, n // 10, replace=False)
    lon[bad[0::4]], lat[bad[1::4]], lon[bad[2::4]], lat[bad[3::4]] = np.nan, 90.0, -180.0, 91.0
    return lon, lat


def distances(a, b):
    with np.errstate(invalid="ignore"):
        return qn.great_circle_distance(a[0][:, None], a[1][:, None], b[0][None, :], b[1][None, :]).astype(np.float64)


def brute_within(a, b, meters):
    d = distances(a, b)
    i, j = np.nonzero(d <= meters)
    order = np.lexsort((j, d[i, j], i))
    return i[order], j[order], d[i, j][order]


def brute_nearest(a, b, k, max_meters):
    d = distances(a, b)
    rows = []
    for i, row in enumerate(d):
        near = np.nonzero(row <= max_meters)[0]
        near = near[np.lexsort((near, row[near]))][:k]
        rows += [(i, j, row[j]) for j in near]
    i, j, dist = zip(*rows) if rows else ((), (), ())
    return np.array(i, np.int64), np.array(j, np.int64), np.array(dist, np.float64)


KINDS = ["clustered", "antimeridian", "poles", "duplicates", "refused"]
SETS = {kind: (points(kind, 700), points(kind, 400)) for kind in KINDS}


def same(got, want):
    assert [g.dtype for g in got] == [np.int64, np.int64, np.float64]
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    return len(want[0])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("meters", [0.0, 50.0, 2e3, 3e4, 5e5, 2.1e7])
def test_within_is_brute_force(kind, meters):
    a, b = SETS[kind]
    with np.errstate(invalid="ignore"):
        got = qn.within(*a, *b, meters, threads=2)
    same(got, brute_within(a, b, meters))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("k, max_meters", [(1, np.inf), (4, np.inf), (3, 2e4), (500, np.inf)])
def test_nearest_is_brute_force(kind, k, max_meters):
    a, b = SETS[kind]
    with np.errstate(invalid="ignore"):
        got = qn.nearest(*a, *b, k, max_meters=max_meters, threads=2)
    same(got, brute_nearest(a, b, k, max_meters))


def test_threads_and_dtypes_change_nothing():
    a, b = SETS["clustered"]
    want = qn.within(*a, *b, 5e3, threads=1)
    # float32 inputs are the points the float64 ones round to.
    for got in (qn.within(*a, *b, 5e3), qn.within(*a, *b, 5e3, threads=3),
                qn.within(*(v.astype(np.float32) for v in a), *(v.astype(np.float32) for v in b), 5e3),
                qn.within(list(a[0]), list(a[1]), *b, 5e3)):
        same(got, want)


def test_refused_points_raise_the_invalid_value_signal():
    a, b = SETS["refused"]
    with pytest.warns(RuntimeWarning, match="invalid value encountered in within"):
        qn.within(*a, *b, 1e3)
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError, match="in nearest"):
        qn.nearest(*a, *b)
    with np.errstate(invalid="ignore"):
        qn.within(*a, *b, 1e3)


@pytest.mark.parametrize("call, error, message", [
    (lambda: qn.within([0, 1], [0], [0], [0], 1), ValueError, "lon1 and lat1 must have the same length, not 2 and 1"),
    (lambda: qn.within([0], [0], [[0]], [[0]], 1), ValueError, "lon2 must be a 1-D array, not 2-D"),
    (lambda: qn.within([0], [0], [0], [0], -1.0), ValueError, "meters must be a number of metres >= 0, not -1.0"),
    (lambda: qn.within([0], [0], [0], [0], float("nan")), ValueError, "meters must be a number of metres >= 0, not nan"),
    (lambda: qn.nearest([0], [0], [0], [0], 0), ValueError, "k must be 1 or more, not 0"),
    (lambda: qn.nearest([0], [0], [0], [0], max_meters=-5), ValueError,
     "max_meters must be a number of metres >= 0, not -5"),
    (lambda: qn.within(*SETS["clustered"][0], *SETS["clustered"][1], 2.1e7, max_pairs=1000), ValueError,
     "the join has more than max_pairs=1000 pairs: raise max_pairs, or join in parts"),
    (lambda: qn.within([0j], [0], [0], [0], 1), TypeError, None),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert message is None or str(caught.value) == message


def test_empty_sets():
    empty = np.array([])
    for got in (qn.within(empty, empty, [1.0], [2.0], 10), qn.nearest([1.0], [2.0], empty, empty)):
        assert [len(v) for v in got] == [0, 0, 0]


@pytest.mark.parametrize("function, parameters", [
    (qn.within, "lon1, lat1, lon2, lat2, meters, *, threads=None, max_pairs=100000000"),
    (qn.nearest, "lon1, lat1, lon2, lat2, k=1, *, max_meters=None, threads=None"),
    (qn.cover_many, "geometries, zoom, *, max_tiles=100000000, threads=None"),
    (qn.cover, "geometry, zoom, max_tiles=100000000"),
])
def test_editors_see_the_signatures(function, parameters):
    import inspect

    assert str(inspect.signature(function)) == f"({parameters})"
    assert function.__doc__.splitlines()[0]
