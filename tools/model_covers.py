"""cover_many against the independent model of tests/test_covers.py for a
given time: random geometries with vertices on and beside tile edges
(polygons with holes, lines, points, zooms 0-24), polygons the size of
administrative areas with holes and islands (zooms 8-13), and the same with
repeated and nearly collinear vertices added. Prints the counts; exits 1 on
any difference, naming the geometry.

    python tools/model_covers.py [SECONDS] [SEED]

Run with quorlin and shapely importable."""

import os
import random
import sys
import time
import warnings

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, "..", "tests"), os.path.join(here, "..", "bench")]

import numpy as np  # noqa: E402
import shapely  # noqa: E402

import quorlin_numpy as qn  # noqa: E402
from test_covers import model, random_geometry  # noqa: E402
from tiles import admin_like  # noqa: E402

warnings.simplefilter("ignore")  # shapely's on invalid candidates


def float32(geometry):
    """The model is exact on the coordinates the cover reads."""
    return shapely.transform(geometry, lambda c: c.astype(np.float32).astype(np.float64))


def crowded(polygon, rng):
    """Each edge's start repeated, or a point near its middle added, a fifth
    of the time each."""
    def ring(coords):
        coords = np.asarray(coords)
        out = []
        for a, b in zip(coords[:-1], coords[1:]):
            out.append(a)
            k = rng.random()
            if k < 0.2:
                out.append(a)
            elif k < 0.4:
                out.append((a + b) / 2)
        return out + [coords[-1]]
    parts = [shapely.Polygon(ring(p.exterior.coords), [ring(h.coords) for h in p.interiors])
             for p in getattr(polygon, "geoms", [polygon])]
    return parts[0] if len(parts) == 1 else shapely.MultiPolygon(parts)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 600
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    rng, np_rng = random.Random(seed), np.random.default_rng(seed)
    counts, failed = {}, False

    def check(name, geometries, z):
        nonlocal failed
        geometries = [g for g in geometries if g.is_valid]
        rows, xs, ys = qn.cover_many(geometries, z)
        got = {}
        for row, x, y in zip(rows.tolist(), xs.tolist(), ys.tolist()):
            got.setdefault(row, set()).add((x, y, z))
        count = counts.setdefault(name, [0, 0])
        for row, geometry in enumerate(geometries):
            want = model(geometry, z, geometry.geom_type in ("Polygon", "MultiPolygon"))
            if got.get(row, set()) != want:
                print(f"differs at zoom {z}: {shapely.to_wkt(geometry)}", flush=True)
                failed = True
            count[0] += 1
            count[1] += len(want)

    end = time.monotonic() + seconds
    while time.monotonic() < end and not failed:
        for kind, name in (("polygon", "random polygons"), ("line", "random lines"), ("points", "random points")):
            for zooms in ((0, 16), (17, 24)):
                z = rng.randint(*zooms)
                check(name, [random_geometry(rng, z, kind) for _ in range(40)], z)
        polygons = [float32(p) for p in admin_like(np_rng, 60)]
        z = rng.choice([8, 10, 12, 13])
        check("administrative-sized polygons", polygons, z)
        check("the same, vertices repeated and added", [float32(crowded(p, rng)) for p in polygons[:20]], z)
    for name, (geometries, tiles) in counts.items():
        print(f"{name}: {geometries:,} geometries, {tiles:,} tiles, {'differ' if failed else 'all agree'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
