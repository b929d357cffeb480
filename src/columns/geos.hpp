// shapely's geometries read where they live: through the C API of the GEOS
// library shapely itself loaded, its functions looked up through shapely's
// own extension module (so through the GEOS it was linked with, whatever
// other GEOS the process holds). Nothing is linked or bundled; where that
// fails (or GEOS is older than 3.10), shapely's geometries go through its
// WKB writer instead.
//
// A geometry read here gives the shapes, checks and messages the WKB
// reader gives for its WKB: both name positions as GeoJSON would.
#pragma once

#include "geometry_builder.hpp"

namespace quorlin::columns {

class Geos {
  public:
    // GEOS as the already loaded library at `module` (shapely's extension
    // module) links it; null where it cannot be had. The first found is
    // kept for the process.
    static const Geos *load(const char *module) noexcept;
    // The one load() found, or null.
    static const Geos *loaded() noexcept;

    // Reads one GEOS geometry (a `GEOSGeometry *`) into `builder`, cleared
    // first. Any thread may call it: each has its own GEOS context.
    bool read(const void *geometry, GeometryBuilder &builder,
              ReadError &error) const;

    struct Api;

  private:
    explicit Geos(const Api *api) : api_(api) {}
    const Api *api_;
};

}  // namespace quorlin::columns
