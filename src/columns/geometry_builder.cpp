/*
 * Builds shapes from coordinates and words the errors met on the way. A bulk converter turns
 * double pairs into float positions and checks their bounds in the same pass. repr_double gives
 * Python-style number text for messages, and Path::text gives where in the geometry a problem
 * sits. A GeometryBuilder is used row by row: clear(), then shapes and points are added, then
 * shapes() hands them out, with vectors kept between rows so their memory is reused. Failures set
 * a ReadError whose message starts with the path text.
 */
#include "geometry_builder.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorlin::columns {

// Converts count longitude-latitude pairs of doubles to float positions and reports whether every
// pair lies within ±180 and ±90; out is written in full whether the pairs are in range or not.
bool convert_interleaved(const void *doubles, Position *out,
                         std::size_t count) noexcept
{
    const auto *d = static_cast<const unsigned char *>(doubles);
    std::size_t i = 0;
    bool good = true;
#if defined(__SSE2__)
    // Two positions a step: four doubles to four floats (rounded by the
    // same mode as a cast), their magnitudes against 180, 90, 180, 90,
    // which NaN fails.
    const __m128 limits = _mm_setr_ps(180.0f, 90.0f, 180.0f, 90.0f);
    // Clearing the sign bit gives the magnitude, so a single compare checks both ends of each
    // range.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 in_range = _mm_castsi128_ps(_mm_set1_epi32(-1));
    // Floats are stored straight into out, so Position has to be two adjacent floats with
    // longitude first.
    auto *f = reinterpret_cast<float *>(out);
    for (; i + 2 <= count; i += 2) {
        // Unaligned loads, because the source may start at any point in an Arrow buffer.
        const auto *at = reinterpret_cast<const double *>(d + 16 * i);
        const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(at)),
                                       _mm_cvtpd_ps(_mm_loadu_pd(at + 2)));
        _mm_storeu_ps(f + 2 * i, v);
        in_range = _mm_and_ps(in_range,
                              _mm_cmple_ps(_mm_and_ps(v, magnitude), limits));
    }
    // A lane counts as good only if it passed on every step, and 0xf means all four lanes did;
    // with fewer than two positions the mask stays all ones.
    good = _mm_movemask_ps(in_range) == 0xf;
#endif
    // The odd last pair, or every pair when SSE2 is absent, takes the same cast and the same
    // check; NaN fails both compares here too.
    for (; i < count; ++i) {
        double xy[2];
        std::memcpy(xy, d + 16 * i, sizeof xy);
        out[i] = {static_cast<float>(xy[0]), static_cast<float>(xy[1])};
        good &= std::fabs(out[i].lon) <= 180.0f;
        good &= std::fabs(out[i].lat) <= 90.0f;
    }
    return good;
}

std::string repr_double(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // The shortest digits that read back, laid out as Python lays them
    // out: positional from 1e-4 up to 1e16, else with an exponent.
    char scientific[40];
    // One byte is held back for the terminator.
    char *const end =
        std::to_chars(scientific, scientific + sizeof scientific - 1,
                      std::fabs(value), std::chars_format::scientific)
            .ptr;
    *end = '\0';  // to_chars writes none, and atoi reads to one
    std::string digits;
    const char *p = scientific;
    // Collects the mantissa digits without the point: 1234.5 gives "1.2345e+03", so digits is
    // "12345" and exponent is 3.
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.')
            digits += *p;
    const int exponent = std::atoi(p + 1);
    const int places = static_cast<int>(digits.size());
    std::string out = std::signbit(value) ? "-" : "";
    // Example: 1e-5 has exponent -5 and gives "1e-05"; 1e16 gives "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (places > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10)
            out += '0';
        out += std::to_string(magnitude);
    } else if (exponent < 0) {
        // Example: 0.00012 has exponent -4 and gives "0.000" followed by "12".
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= places) {
        // Example: 100.0 has digits "1" and exponent 2 and gives "100.0"; zero gives "0.0" and
        // negative zero "-0.0".
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - places), '0');
        out += ".0";
    } else {
        // Example: 1234.5 gives "1234", then ".", then "5".
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1),
                   std::string::npos);
    }
    return out;
}

std::string Path::text() const
{
    std::string out;
    // Steps past MOST are not shown.
    for (int i = 0; i < depth_ && i < MOST; ++i) {
        const Step &step = steps_[i];
        // A step with no name is an index and is appended directly, as in "coordinates[2][0]".
        if (step.name == nullptr) {
            out += '[';
            out += std::to_string(step.index);
            out += ']';
        } else {
            if (!out.empty())
                out += '.';
            out += step.name;
        }
    }
    return out.empty() ? "the geometry" : out;
}

void GeometryBuilder::clear() noexcept
{
    // Only the shapes in use are cleared; their vectors keep their capacity for the next row.
    for (std::size_t i = 0; i < used_; ++i) {
        shapes_[i].positions.clear();
        shapes_[i].ring_ends.clear();
    }
    used_ = 0;
    points_.clear();
    polygon_has_rings_ = false;
}

Shape &GeometryBuilder::next_shape(ShapeKind kind)
{
    // The slot list grows only when a row has more shapes than any earlier row.
    if (used_ == shapes_.size())
        shapes_.push_back(Shape{kind, {}, {}});
    Shape &shape = shapes_[used_++];
    shape.kind = kind;
    shape.positions.clear();
    shape.ring_ends.clear();
    return shape;
}

void GeometryBuilder::add_shape(const Shape &shape)
{
    // Points from any number of point shapes are gathered into one run, which shapes() returns as
    // a single points shape.
    if (shape.kind == ShapeKind::points) {
        points_.insert(points_.end(), shape.positions.begin(),
                       shape.positions.end());
        return;
    }
    Shape &copy = next_shape(shape.kind);
    copy.positions = shape.positions;
    copy.ring_ends = shape.ring_ends;
}

void GeometryBuilder::begin_polygon()
{
    polygon_has_rings_ = false;
}

void GeometryBuilder::end_polygon()
{
    polygon_has_rings_ = false;
}

const std::vector<Shape> &GeometryBuilder::shapes()
{
    // The cover takes one vector: this geometry's shapes, then its points.
    // Copies only what the geometry has, and reuses the memory row to row.
    with_points_.resize(used_ + (points_.empty() ? 0 : 1));
    for (std::size_t i = 0; i < used_; ++i) {
        with_points_[i].kind = shapes_[i].kind;
        with_points_[i].positions.swap(shapes_[i].positions);
        with_points_[i].ring_ends.swap(shapes_[i].ring_ends);
    }
    if (!points_.empty()) {
        Shape &points = with_points_[used_];
        points.kind = ShapeKind::points;
        points.ring_ends.clear();
        points.positions.swap(points_);
    }
    return with_points_;
}

void GeometryBuilder::fail(Path &path, const std::string &what,
                           ReadError &error, bool type_error)
{
    // Example: "coordinates[3]: the latitude must be from -90 to 90, not 91.0".
    error.message = path.text() + ": " + what;
    error.type_error = type_error;
}

bool GeometryBuilder::bad_position(double lon, double lat, std::size_t index,
                                   Path &path, ReadError &error) const
{
    const double values[2] = {lon, lat};
    const char *names[2] = {"longitude", "latitude"};
    const float bounds[2] = {180.0f, 90.0f};
    for (int k = 0; k < 2; ++k) {
        const double value = values[k];
        // The bound is tested on the value rounded to float, so 90.00000001, which rounds to
        // 90.0f, is accepted.
        const float rounded = static_cast<float>(value);
        std::string what;
        if (!std::isfinite(value))
            what = std::string("the ") + names[k] +
                   " must be a finite number, not " + repr_double(value);
        else if (!(rounded >= -bounds[k] && rounded <= bounds[k]))
            what = std::string("the ") + names[k] + " must be from " +
                   (k == 0 ? "-180 to 180" : "-90 to 90") + ", not " +
                   repr_double(value);
        if (!what.empty()) {
            // The position's index is pushed only for the message and popped again, leaving the
            // caller's path as it was.
            path.push(static_cast<std::int64_t>(index));
            fail(path, what, error);
            path.pop();
            // True means the position is bad and error has been set.
            return true;
        }
    }
    return false;
}

void GeometryBuilder::ring_not_closed(double lon0, double lat0, double lon1,
                                      double lat1, Path &path,
                                      ReadError &error) const
{
    fail(path,
         "a ring must be closed: its last position must equal its first, [" +
             repr_double(lon0) + ", " + repr_double(lat0) + "] != [" +
             repr_double(lon1) + ", " + repr_double(lat1) + "]",
         error);
}

}  // namespace quorlin::columns
