// From what users hold to a column the compiled cover reads without the
// interpreter: sequences and object arrays of WKB, shapely geometries,
// GeoJSON mappings and None; Arrow arrays and streams (WKB or GeoArrow)
// through the PyCapsule interface, from pyarrow, polars, geoarrow or any
// other exporter.
//
// Everything the rows point into is owned here until the column is gone,
// so the cover may run on other threads while other Python threads run.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "../columns/row_cover.hpp"

namespace quorlin::ufuncs {

// Released with the GIL held.
using GeometryColumn = columns::RowSource;

// A column of `geometries`; null with an exception set. `single`: one
// geometry (quorlin_numpy.cover), read as quorlin_tiles reads it, with its
// messages, None included.
std::unique_ptr<GeometryColumn> geometry_column(PyObject *geometries,
                                                bool single);

}  // namespace quorlin::ufuncs
