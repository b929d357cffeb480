#include "geos.hpp"

#include <atomic>
#include <string>
#include <vector>

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace quorlin::columns {

// The few functions of GEOS's reentrant C API the reader calls, by their
// C signatures (handles and geometries opaque).
struct Geos::Api {
    using Handle = void *;
    using Geometry = const void *;
    Handle (*init)();
    void (*finish)(Handle);
    int (*type_id)(Handle, Geometry);
    char (*is_empty)(Handle, Geometry);
    int (*parts)(Handle, Geometry);
    Geometry (*part)(Handle, Geometry, int);
    Geometry (*exterior)(Handle, Geometry);
    int (*interiors)(Handle, Geometry);
    Geometry (*interior)(Handle, Geometry, int);
    const void *(*sequence)(Handle, Geometry);
    int (*size)(Handle, const void *, unsigned *);
    int (*copy)(Handle, const void *, double *, int, int);
};

namespace {

#if defined(__linux__)

template <class F>
bool take(void *library, const char *name, F &into)
{
    into = reinterpret_cast<F>(dlsym(library, name));
    return into != nullptr;
}

bool load_api(Geos::Api &api, const char *module)
{
    // Already loaded: this only takes a handle (and keeps it loaded).
    // dlsym on it searches the module, then the libraries it needs: the
    // GEOS it was built against, under whatever name its wheel gave it.
    void *library = dlopen(module, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr)
        return false;
    return take(library, "GEOS_init_r", api.init) &&
           take(library, "GEOS_finish_r", api.finish) &&
           take(library, "GEOSGeomTypeId_r", api.type_id) &&
           take(library, "GEOSisEmpty_r", api.is_empty) &&
           take(library, "GEOSGetNumGeometries_r", api.parts) &&
           take(library, "GEOSGetGeometryN_r", api.part) &&
           take(library, "GEOSGetExteriorRing_r", api.exterior) &&
           take(library, "GEOSGetNumInteriorRings_r", api.interiors) &&
           take(library, "GEOSGetInteriorRingN_r", api.interior) &&
           take(library, "GEOSGeom_getCoordSeq_r", api.sequence) &&
           take(library, "GEOSCoordSeq_getSize_r", api.size) &&
           // GEOS 3.10 on: a sequence's positions in one call.
           take(library, "GEOSCoordSeq_copyToBuffer_r", api.copy);
}

#else

bool load(Geos::Api &)
{
    return false;
}

#endif

// A context a thread, finished when the thread ends: GEOS asks that no two
// threads share one.
struct Context {
    const Geos::Api *api = nullptr;
    void *handle = nullptr;
    std::vector<double> buffer;
    ~Context()
    {
        if (handle != nullptr)
            api->finish(handle);
    }
};

void *context(const Geos::Api &api, std::vector<double> *&buffer)
{
    thread_local Context local;
    if (local.handle == nullptr) {
        local.api = &api;
        local.handle = api.init();
    }
    buffer = &local.buffer;
    return local.handle;
}

constexpr int MOST_NESTING = 32;  // as the WKB reader allows

enum : int {
    POINT = 0,
    LINESTRING = 1,
    LINEARRING = 2,
    POLYGON = 3,
    MULTIPOINT = 4,
    MULTILINESTRING = 5,
    MULTIPOLYGON = 6,
    COLLECTION = 7
};

class Reader {
  public:
    Reader(const Geos::Api &api, GeometryBuilder &builder, ReadError &error)
        : api_(api), builder_(builder), error_(error)
    {
        handle_ = context(api, buffer_);
    }

    bool geometry(const void *g, int depth)
    {
        if (handle_ == nullptr)
            return fail("GEOS gave no context");
        if (depth > MOST_NESTING || path_.full())
            return fail("collections nested more than " +
                        std::to_string(MOST_NESTING) + " deep");
        const int type = api_.type_id(handle_, g);
        switch (type) {
        case POINT:
            return point(g, 0);
        case LINESTRING:
        case LINEARRING:
        case POLYGON: {
            path_.push("coordinates");
            const bool read = type == POLYGON ? polygon(g) : line(g);
            path_.pop();
            return read;
        }
        case MULTIPOINT:
        case MULTILINESTRING:
        case MULTIPOLYGON:
        case COLLECTION:
            break;
        default:
            return fail("GEOS gave an unknown geometry type " +
                        std::to_string(type));
        }
        const int parts = api_.parts(handle_, g);
        if (parts < 0)
            return fail("GEOS could not count the parts");
        if (type == COLLECTION)
            path_.push("geometries");
        for (int p = 0; p < parts; ++p) {
            const void *part = api_.part(handle_, g, p);
            if (part == nullptr)
                return fail("GEOS gave no part " + std::to_string(p));
            bool read;
            if (type == MULTIPOINT) {
                read = point(part, static_cast<std::size_t>(p));
            } else if (type == COLLECTION) {
                path_.push(std::int64_t{p});
                read = geometry(part, depth + 1);
                path_.pop();
            } else {
                path_.push("coordinates");
                path_.push(std::int64_t{p});
                read = type == MULTIPOLYGON ? polygon(part) : line(part);
                path_.pop();
                path_.pop();
            }
            if (!read)
                return false;
        }
        if (type == COLLECTION)
            path_.pop();
        return true;
    }

  private:
    bool fail(const std::string &what)
    {
        error_.message = path_.text() + ": " + what;
        return false;
    }

    // The positions of a point, line or ring into the buffer, x and y
    // side by side; their number, or -1.
    long positions(const void *g)
    {
        const void *sequence = api_.sequence(handle_, g);
        unsigned n = 0;
        if (sequence == nullptr || api_.size(handle_, sequence, &n) == 0) {
            fail("GEOS gave no positions");
            return -1;
        }
        // Never shrunk, as growing again would zero what is copied over.
        if (buffer_->size() < 2 * std::size_t{n})
            buffer_->resize(2 * std::size_t{n});
        if (n != 0 &&
            api_.copy(handle_, sequence, buffer_->data(), 0, 0) == 0) {
            fail("GEOS could not copy the positions");
            return -1;
        }
        return static_cast<long>(n);
    }

    InterleavedDoubles at() const { return {buffer_->data()}; }

    // A point is named as GeoJSON names it: a Point's coordinates[0], a
    // MultiPoint's coordinates[p]. An empty one is no point.
    bool point(const void *g, std::size_t index)
    {
        const long n = positions(g);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        path_.push("coordinates");
        const bool read = builder_.add_points(1, at(), path_, error_, index);
        path_.pop();
        return read;
    }

    bool line(const void *g)
    {
        const long n = positions(g);
        return n >= 0 && builder_.add_line(static_cast<std::size_t>(n), at(),
                                           path_, error_);
    }

    bool polygon(const void *g)
    {
        builder_.begin_polygon();
        // An empty polygon has no rings (its WKB says 0).
        if (api_.is_empty(handle_, g) != 1) {
            const int holes = api_.interiors(handle_, g);
            if (holes < 0)
                return fail("GEOS could not count the rings");
            path_.push(std::int64_t{0});
            for (int r = 0; r <= holes; ++r) {
                path_.set(r);
                const void *ring = r == 0 ? api_.exterior(handle_, g)
                                          : api_.interior(handle_, g, r - 1);
                if (ring == nullptr)
                    return fail("GEOS gave no ring");
                const long n = positions(ring);
                if (n < 0 || !builder_.add_ring(static_cast<std::size_t>(n),
                                                at(), path_, error_))
                    return false;
            }
            path_.pop();
        }
        builder_.end_polygon();
        return true;
    }

    const Geos::Api &api_;
    GeometryBuilder &builder_;
    ReadError &error_;
    void *handle_ = nullptr;
    std::vector<double> *buffer_ = nullptr;
    Path path_;
};

}  // namespace

namespace {

Geos::Api found_api;
const Geos *found_geos = nullptr;
std::atomic<int> found_state{0};  // 0 not yet, 1 found, -1 none

}  // namespace

const Geos *Geos::load(const char *module) noexcept
{
    // Looked for once; a thread that comes while another looks has none
    // this time (and its caller takes the WKB writer).
    static const Geos geos(&found_api);
    static std::atomic_flag looking = ATOMIC_FLAG_INIT;
    if (found_state.load(std::memory_order_acquire) == 0) {
        if (looking.test_and_set(std::memory_order_acquire))
            return nullptr;
        found_geos = &geos;
        found_state.store(load_api(found_api, module) ? 1 : -1,
                          std::memory_order_release);
    }
    return loaded();
}

const Geos *Geos::loaded() noexcept
{
    return found_state.load(std::memory_order_acquire) == 1 ? found_geos
                                                            : nullptr;
}

bool Geos::read(const void *geometry, GeometryBuilder &builder,
                ReadError &error) const
{
    builder.clear();
    return Reader(*api_, builder, error).geometry(geometry, 0);
}

}  // namespace quorlin::columns
