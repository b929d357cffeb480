// Well-known binary, as files and networks bring it: ISO and extended
// (PostGIS) types, either byte order, Z and M ordinates read past and
// ignored, collections nested. Every count is checked against the bytes
// that follow before anything is read or allocated, so a hostile value
// costs no more memory than its own length implies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry_builder.hpp"

namespace quorlin::columns {

// Reads one geometry of `size` bytes into `builder` (cleared first). An
// empty point (NaN, NaN, as GEOS writes it) is no point.
bool read_wkb(const std::uint8_t *data, std::size_t size,
              GeometryBuilder &builder, ReadError &error);

}  // namespace quorlin::columns
