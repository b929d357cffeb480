"""Proximity joins: quorlin_numpy.within and nearest against the k-d trees
people use (scipy's cKDTree on unit vectors, scikit-learn's haversine
BallTree), on clustered points like real places.

    python bench/joins.py [--repeats 3] [--left 144563] [--right 28298] [--meters 10000]

Times include building each index. Ratios are against quorlin in the same
run; peers that are not installed are left out. The peers answer with
their own float64 formulas, so their pairs near the radius differ from
quorlin's (the count of each is printed).
"""

import argparse
import statistics
import time

import numpy as np

import quorlin_numpy as qn

EARTH = 6371009.0


def places(rng, count):
    """Points in clusters like towns: a few thousand centres on land-like
    bands, sizes from a power law, spreads of a few kilometres to tens."""
    centres = 3000
    lon = rng.uniform(-125, 145, centres)
    lat = np.clip(rng.normal(35, 18, centres), -55, 70)
    weight = rng.pareto(1.2, centres) + 1
    which = rng.choice(centres, count, p=weight / weight.sum())
    spread = rng.uniform(0.01, 0.3, centres)[which]
    return (np.clip(lon[which] + rng.normal(0, 1, count) * spread, -179.9, 179.9),
            np.clip(lat[which] + rng.normal(0, 1, count) * spread * 0.7, -89.9, 89.9))


def unit(lon, lat):
    lam, phi = np.radians(lon), np.radians(lat)
    return np.stack([np.cos(phi) * np.cos(lam), np.cos(phi) * np.sin(lam), np.sin(phi)], -1)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--left", type=int, default=144563)
    parser.add_argument("--right", type=int, default=28298)
    parser.add_argument("--meters", type=float, default=10000.0)
    options = parser.parse_args()
    rng = np.random.default_rng(11)
    lon1, lat1 = places(rng, options.left)
    lon2, lat2 = places(rng, options.right)
    meters = options.meters
    chord = 2 * np.sin(meters / EARTH / 2)

    within, nearest = {}, {}
    for threads in (1, 2):
        within[f"quorlin_numpy.within, {threads} thread(s)"] = (
            lambda t=threads: len(qn.within(lon1, lat1, lon2, lat2, meters, threads=t)[0]))
        nearest[f"quorlin_numpy.nearest, {threads} thread(s)"] = (
            lambda t=threads: len(qn.nearest(lon1, lat1, lon2, lat2, threads=t)[0]))
    try:
        from scipy.spatial import cKDTree

        for workers in (1, 2):
            within[f"cKDTree.query_ball_point, {workers} worker(s)"] = lambda w=workers: sum(
                len(found) for found in cKDTree(unit(lon2, lat2)).query_ball_point(unit(lon1, lat1), chord,
                                                                                   workers=w))
        nearest["cKDTree.query, 1 worker"] = lambda: len(cKDTree(unit(lon2, lat2)).query(unit(lon1, lat1))[1])
    except ImportError:
        pass
    try:
        from sklearn.neighbors import BallTree

        def ball(query):
            tree = BallTree(np.radians(np.c_[lat2, lon2]), metric="haversine")
            return query(tree, np.radians(np.c_[lat1, lon1]))

        within["BallTree (haversine).query_radius"] = lambda: sum(
            len(found) for found in ball(lambda tree, x: tree.query_radius(x, meters / EARTH)))
        nearest["BallTree (haversine).query"] = lambda: len(ball(lambda tree, x: tree.query(x, k=1))[1])
    except ImportError:
        pass

    print(f"{options.left:,} points against {options.right:,}, clustered")
    for title, contenders in ((f"within {meters:g} m", within), ("nearest, k=1", nearest)):
        times = {name: [] for name in contenders}
        counts = {}
        for _ in range(options.repeats):
            for name, call in contenders.items():
                seconds, counts[name] = timed(call)
                times[name].append(seconds)
        print(f"\n{title}")
        first = None
        for name, samples in times.items():
            median = statistics.median(samples)
            first = first or median
            print(f"  {name:<44} {median * 1e3:8.1f} ms  {median / first:6.2f}x  ({counts[name]:,} pairs)")


if __name__ == "__main__":
    main()
