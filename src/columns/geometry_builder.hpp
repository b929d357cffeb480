// One geometry's shapes for the cover, built from whatever source a reader
// walks (WKB bytes, GeoArrow buffers, GeoJSON lists), with the checks and
// messages of every reader in one place.
//
// Coordinates arrive as doubles and are rounded to float32 first, as every
// quorlin function rounds them; the range checks apply to the rounded
// values and messages show the values as given. A failed check leaves a
// message naming where it is, as a GeoJSON path would
// (`geometries[1].coordinates[0][5]`): the reader keeps that path in a
// small stack of steps, read only when a message is made.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../geodesy/cover.hpp"

namespace quorlin::columns {

// Python's repr() of a double ("1.0", "nan", "1e+16"), without the
// interpreter, for messages of readers that must not touch it.
std::string repr_double(double value);

// Where a reader is: `.name` steps and `[index]` steps, deepest last.
class Path {
  public:
    static constexpr int MOST = 80;
    void push(const char *name) { push_step({name, -1}); }
    void push(std::int64_t index) { push_step({nullptr, index}); }
    void pop() noexcept { --depth_; }
    // Replaces the innermost index, for a loop over siblings.
    void set(std::int64_t index) noexcept { steps_[depth_ - 1].index = index; }
    int depth() const noexcept { return depth_; }
    bool full() const noexcept { return depth_ >= MOST; }
    void clear() noexcept { depth_ = 0; }
    std::string text() const;

  private:
    struct Step {
        const char *name;
        std::int64_t index;
    };
    void push_step(Step step) noexcept
    {
        if (depth_ < MOST)
            steps_[depth_] = step;
        ++depth_;
    }
    Step steps_[MOST];
    int depth_ = 0;
};

// `count` positions from lon, lat doubles side by side at `doubles` (any
// alignment) into float32, as static_cast rounds them; true where all are
// within [-180, 180] and [-90, 90]. Sources laid out so say where, from
// `interleaved()`, and skip the reading one position at a time.
bool convert_interleaved(const void *doubles, Position *out,
                         std::size_t count) noexcept;

// Reads position i from lon, lat doubles side by side.
struct InterleavedDoubles {
    const double *xy;
    void operator()(std::size_t i, double &lon, double &lat) const noexcept
    {
        lon = xy[2 * i];
        lat = xy[2 * i + 1];
    }
    const void *interleaved() const noexcept { return xy; }
};

// A reader's verdict on one geometry: empty when it was read.
struct ReadError {
    std::string message;  // "coordinates[0][5]: the latitude must be ..."
    bool type_error = false;
    explicit operator bool() const noexcept { return !message.empty(); }
};

class GeometryBuilder {
  public:
    // Forgets the last geometry, keeping the memory.
    void clear() noexcept;
    // The geometry's shapes, its points gathered into one shape at the end.
    const std::vector<Shape> &shapes();
    bool empty() const noexcept { return used_ == 0 && points_.empty(); }

    // Each takes `count` positions from `at(i, lon, lat)` and checks them;
    // `path` is where the positions' list is. False with `error` set when a
    // check fails.
    // `first` is the first position's index in the list at `path`.
    template <class At>
    bool add_points(std::size_t count, At at, Path &path, ReadError &error,
                    std::size_t first = 0);
    template <class At>
    bool add_line(std::size_t count, At at, Path &path, ReadError &error);
    // A shape read and checked elsewhere, copied.
    void add_shape(const Shape &shape);
    // A polygon is its rings, each added in turn, then finished.
    void begin_polygon();
    template <class At>
    bool add_ring(std::size_t count, At at, Path &path, ReadError &error);
    void end_polygon();

  private:
    Shape &next_shape(ShapeKind kind);
    bool bad_position(double lon, double lat, std::size_t index, Path &path,
                      ReadError &error) const;
    void ring_not_closed(double lon0, double lat0, double lon1, double lat1,
                         Path &path, ReadError &error) const;
    static void fail(Path &path, const std::string &what, ReadError &error,
                     bool type_error = false);

    template <class At>
    bool positions(std::vector<Position> &into, std::size_t count, At at,
                   Path &path, ReadError &error, std::size_t first = 0);

    std::vector<Shape> shapes_;  // shapes_[0, used_) are this geometry's
    std::size_t used_ = 0;
    std::vector<Position> points_;
    std::vector<Shape> with_points_;
    bool polygon_has_rings_ = false;
};

// ---- the templates
// -----------------------------------------------------------

template <class At>
bool GeometryBuilder::positions(std::vector<Position> &into, std::size_t count,
                                At at, Path &path, ReadError &error,
                                std::size_t first)
{
    const std::size_t start = into.size();
    into.resize(start + count);
    Position *out = into.data() + start;
    const auto one_by_one = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            double lon, lat;
            at(i, lon, lat);
            out[i] = {static_cast<float>(lon), static_cast<float>(lat)};
        }
        // Apart, the conversion is vectorised, and the check has no
        // branch. Fails on NaN by construction; infinities are out of
        // range.
        bool good = true;
        for (std::size_t i = 0; i < count; ++i) {
            good &= std::fabs(out[i].lon) <= 180.0f;
            good &= std::fabs(out[i].lat) <= 90.0f;
        }
        return good;
    };
    bool good;
    if constexpr (requires { at.interleaved(); }) {
        const void *doubles = at.interleaved();
        good = doubles != nullptr ? convert_interleaved(doubles, out, count)
                                  : one_by_one();
    } else {
        good = one_by_one();
    }
    if (good)
        return true;
    for (std::size_t i = 0; i < count; ++i) {
        double lon, lat;
        at(i, lon, lat);
        if (bad_position(lon, lat, first + i, path, error))
            break;
    }
    into.resize(start);
    return false;
}

template <class At>
bool GeometryBuilder::add_points(std::size_t count, At at, Path &path,
                                 ReadError &error, std::size_t first)
{
    return positions(points_, count, at, path, error, first);
}

template <class At>
bool GeometryBuilder::add_line(std::size_t count, At at, Path &path,
                               ReadError &error)
{
    if (count == 0)
        return true;  // an empty line covers nothing
    Shape &shape = next_shape(ShapeKind::line);
    if (!positions(shape.positions, count, at, path, error)) {
        --used_;
        return false;
    }
    if (count == 1) {
        --used_;
        fail(path, "a line needs two positions or more, not 1", error);
        return false;
    }
    return true;
}

template <class At>
bool GeometryBuilder::add_ring(std::size_t count, At at, Path &path,
                               ReadError &error)
{
    if (!polygon_has_rings_) {
        next_shape(ShapeKind::polygon);
        polygon_has_rings_ = true;
    }
    Shape &shape = shapes_[used_ - 1];
    if (!positions(shape.positions, count, at, path, error))
        return false;
    if (count < 4) {
        fail(path,
             "a ring needs four positions or more, not " +
                 std::to_string(count),
             error);
        return false;
    }
    // Closed as given: ends that differ only past float32 are not closed.
    double lon0, lat0, lon1, lat1;
    at(0, lon0, lat0);
    at(count - 1, lon1, lat1);
    if (lon0 != lon1 || lat0 != lat1) {
        ring_not_closed(lon0, lat0, lon1, lat1, path, error);
        return false;
    }
    if (shape.positions.size() > UINT32_MAX) {
        fail(path, "a polygon of more than 2**32 positions", error);
        return false;
    }
    shape.ring_ends.push_back(
        static_cast<std::uint32_t>(shape.positions.size()));
    return true;
}

}  // namespace quorlin::columns
