// GeoJSON as Python holds it (dicts, lists, tuples, any Mapping and
// Sequence, objects with __geo_interface__), read in C++ straight into the
// shapes of the cover. Messages say where the fault is as a reader would
// write it (`features[2].geometry.coordinates[0][5]`) and show the values
// as given.
//
// Nesting is walked with a stack of its own, so depth costs memory, not
// the C stack.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../columns/geometry_builder.hpp"

namespace quorlin::geojson {

// Reads `geometry` into `builder` (cleared first). False with the
// exception set: TypeError or ValueError for bad GeoJSON, or whatever a
// user's object raised while it was read.
bool read_geojson(PyObject *geometry, columns::GeometryBuilder &builder);

}  // namespace quorlin::geojson
