// shapely's geometries read where they live: through the C API of the GEOS
// library shapely itself loaded, found among the process's libraries at
// run time. Nothing is linked or bundled; where no such library is loaded
// (or it is older than GEOS 3.10), `loaded()` is null and shapely's
// geometries go through its WKB writer instead.
//
// A geometry read here gives the shapes, checks and messages the WKB
// reader gives for its WKB: both name positions as GeoJSON would.
#pragma once

#include "geometry_builder.hpp"

namespace quorlin::columns {

class Geos {
  public:
    // The library, once found; null where there is none.
    static const Geos *loaded() noexcept;

    // Reads one GEOS geometry (a `GEOSGeometry *`) into `builder`, cleared
    // first. Any thread may call it: each has its own GEOS context.
    bool read(const void *geometry, GeometryBuilder &builder,
              ReadError &error) const;

    // For the check that a geometry handed over is what it claims: its
    // type id and, for a point, its x; false where GEOS refuses.
    bool describe(const void *geometry, int &type, double &x) const;

    struct Api;

  private:
    explicit Geos(const Api *api) : api_(api) {}
    const Api *api_;
};

}  // namespace quorlin::columns
