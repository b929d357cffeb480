from typing import SupportsIndex

import numpy as np
from numpy import ufunc
from numpy.typing import ArrayLike, NDArray

__all__ = [
    "great_circle_distance",
    "great_circle_distance_with_radius",
    "wm_upper_left",
    "wm_bounds",
    "wm_tile_expanded_bbox",
    "valid_coordinates",
    "tile",
    "tiles",
    "cover",
    "cover_many",
    "within",
    "nearest",
]

great_circle_distance: ufunc
great_circle_distance_with_radius: ufunc
wm_upper_left: ufunc
wm_bounds: ufunc
wm_tile_expanded_bbox: ufunc
valid_coordinates: ufunc
tile: ufunc

def tiles(
    west: float,
    south: float,
    east: float,
    north: float,
    zoom: SupportsIndex,
    max_tiles: int = ...,
) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """The tiles at `zoom` covering the box, as int64 arrays (x, y)."""

def cover(
    geometry: object, zoom: SupportsIndex, max_tiles: int = ...
) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """The tiles at `zoom` a geometry touches, as int64 arrays (x, y)."""

def cover_many(
    geometries: object,
    zoom: SupportsIndex,
    *,
    max_tiles: int = ...,
    threads: int | None = ...,
) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.int64]]:
    """The tiles at `zoom` of each geometry of a column, as int64 arrays
    (rows, xs, ys)."""


def within(
    lon1: ArrayLike,
    lat1: ArrayLike,
    lon2: ArrayLike,
    lat2: ArrayLike,
    meters: float,
    *,
    threads: int | None = ...,
    max_pairs: int = ...,
) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64]]:
    """Every pair within `meters` by great_circle_distance, as (i, j, distance)."""

def nearest(
    lon1: ArrayLike,
    lat1: ArrayLike,
    lon2: ArrayLike,
    lat2: ArrayLike,
    k: int = ...,
    *,
    max_meters: float | None = ...,
    threads: int | None = ...,
) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64]]:
    """Each first-set point's k nearest of the second set, as (i, j, distance)."""
