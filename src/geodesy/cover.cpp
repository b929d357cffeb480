#include "cover.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorlin {

namespace {

// ---- exact sign of (x0 - w) d + (y - y0) e
// ---------------------------------------------------------------
// Where a segment crosses latitude y, is it east or west of the float32
// edge w? The inputs are float32, so the differences are exact as sums of
// two doubles and the products as sums of two more (Dekker): the sign of
// the sum of the sixteen parts is the exact answer. Doubles decide first;
// the exact sum runs only where they cannot.

struct Pair {
    double high, low;
};

// The arithmetic below is in double on purpose: exact or error-bounded
// tests on float32 coordinates.
constexpr double wide(float v) noexcept
{
    return static_cast<double>(v);
}

Pair two_difference(double a, double b) noexcept
{
    const double s = a - b;
    const double b_virtual = a - s;
    const double a_virtual = s + b_virtual;
    return {s, (a - a_virtual) + (b_virtual - b)};
}

Pair split(double a) noexcept
{
    const double c = 134217729.0 * a;  // 2^27 + 1
    const double big = c - a;
    const double high = c - big;
    return {high, a - high};
}

Pair two_product(double a, double b) noexcept
{
    const double p = a * b;
    const Pair as = split(a), bs = split(b);
    const double e1 = p - as.high * bs.high;
    const double e2 = e1 - as.low * bs.high;
    const double e3 = e2 - as.high * bs.low;
    return {p, as.low * bs.low - e3};
}

// The sign of the exact sum of `terms`, kept as a non-overlapping
// expansion (Shewchuk): its largest nonzero component has the sign.
int sign_of_sum(const double *terms, int count) noexcept
{
    double expansion[32];
    int length = 0;
    for (int t = 0; t < count; ++t) {
        double q = terms[t];
        for (int i = 0; i < length; ++i) {
            const double s = q + expansion[i];
            const double b_virtual = s - q;
            const double a_virtual = s - b_virtual;
            expansion[i] = (q - a_virtual) + (expansion[i] - b_virtual);
            q = s;
        }
        expansion[length++] = q;
    }
    for (int i = length - 1; i >= 0; --i)
        if (expansion[i] != 0.0)
            return expansion[i] > 0.0 ? 1 : -1;
    return 0;
}

// sign((a0 - a1)(b0 - b1) + (c0 - c1)(d0 - d1)) for float32 inputs.
int sign_of_products(float a0, float a1, float b0, float b1, float c0,
                     float c1, float d0, float d1) noexcept
{
    const double a = wide(a0) - wide(a1), b = wide(b0) - wide(b1),
                 c = wide(c0) - wide(c1), d = wide(d0) - wide(d1);
    const double ab = a * b, cd = c * d;
    const double value = ab + cd;
    // Four roundings in the differences, two in the products, one in the
    // sum: far under 2^-49 of the magnitudes.
    const double bound = (std::fabs(ab) + std::fabs(cd)) * 0x1p-49;
    if (value > bound)
        return 1;
    if (value < -bound)
        return -1;
    const Pair pa = two_difference(wide(a0), wide(a1)),
               pb = two_difference(wide(b0), wide(b1)),
               pc = two_difference(wide(c0), wide(c1)),
               pd = two_difference(wide(d0), wide(d1));
    double terms[16];
    int n = 0;
    for (const double x : {pa.high, pa.low})
        for (const double y : {pb.high, pb.low}) {
            const Pair p = two_product(x, y);
            terms[n++] = p.low;
            terms[n++] = p.high;
        }
    for (const double x : {pc.high, pc.low})
        for (const double y : {pd.high, pd.low}) {
            const Pair p = two_product(x, y);
            terms[n++] = p.low;
            terms[n++] = p.high;
        }
    return sign_of_sum(terms, n);
}

struct Segment {
    float x0, y0, x1, y1;
};

// sign(x(y) - w), x(y) the longitude where the segment (not horizontal)
// reaches latitude y: (x0 - w)(y1 - y0) + (y - y0)(x1 - x0) has the sign of
// (x(y) - w)(y1 - y0).
int side(const Segment &s, float y, float w) noexcept
{
    const int sign =
        sign_of_products(s.x0, w, s.y1, s.y0, y, s.y0, s.x1, s.x0);
    return s.y1 > s.y0 ? sign : -sign;
}

// The row that owns the map's north edge, and reaches to the pole, at
// zoom z: found once a zoom, as each geometry's cover asks.
std::uint32_t sky_row(std::uint32_t z) noexcept
{
    static const auto rows = [] {
        std::array<std::uint32_t, MAX_ZOOM + 1> found{};
        for (std::uint32_t k = 0; k <= MAX_ZOOM; ++k)
            found[k] = row_of(MAP_NORTH_EDGE, k);
        return found;
    }();
    return rows[z];
}

double longitude_at(const Segment &s, double y) noexcept
{
    const double x0 = wide(s.x0), y0 = wide(s.y0), x1 = wide(s.x1),
                 y1 = wide(s.y1);
    return x0 + (y - y0) / (y1 - y0) * (x1 - x0);
}

}  // namespace

PositionBounds bounds_of(const Position *p, std::size_t count) noexcept
{
#if defined(__SSE2__)
    // Two positions a vector, as lon, lat, lon, lat. The compiler leaves
    // the scalar loop alone, as with NaN the order of min and max would
    // matter; the readers have refused NaN.
    static_assert(sizeof(Position) == 2 * sizeof(float));
    const auto *f = reinterpret_cast<const float *>(p);
    const __m128 first =
        _mm_castpd_ps(_mm_load1_pd(reinterpret_cast<const double *>(f)));
    __m128 lo0 = first, hi0 = first, lo1 = first, hi1 = first;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 a = _mm_loadu_ps(f + 2 * i),
                     b = _mm_loadu_ps(f + 2 * i + 4);
        lo0 = _mm_min_ps(lo0, a);
        hi0 = _mm_max_ps(hi0, a);
        lo1 = _mm_min_ps(lo1, b);
        hi1 = _mm_max_ps(hi1, b);
    }
    for (; i < count; ++i) {
        const __m128 a = _mm_castpd_ps(
            _mm_load1_pd(reinterpret_cast<const double *>(f + 2 * i)));
        lo0 = _mm_min_ps(lo0, a);
        hi0 = _mm_max_ps(hi0, a);
    }
    __m128 lo = _mm_min_ps(lo0, lo1), hi = _mm_max_ps(hi0, hi1);
    lo = _mm_min_ps(lo, _mm_movehl_ps(lo, lo));
    hi = _mm_max_ps(hi, _mm_movehl_ps(hi, hi));
    alignas(16) float low[4], high[4];
    _mm_store_ps(low, lo);
    _mm_store_ps(high, hi);
    return {low[0], low[1], high[0], high[1]};
#else
    PositionBounds b{p[0].lon, p[0].lat, p[0].lon, p[0].lat};
    for (std::size_t i = 1; i < count; ++i) {
        b.west = std::min(b.west, p[i].lon);
        b.east = std::max(b.east, p[i].lon);
        b.south = std::min(b.south, p[i].lat);
        b.north = std::max(b.north, p[i].lat);
    }
    return b;
#endif
}

SingleTile single_tile_cover(const std::vector<Shape> &shapes, std::uint32_t z,
                             std::uint32_t &x, std::uint32_t &y) noexcept
{
    PositionBounds all = NO_BOUNDS;
    bool points_or_lines = false, polygon_edge = false;
    for (const Shape &shape : shapes) {
        const auto &p = shape.positions;
        if (p.empty())
            continue;
        all = merged(all, bounds_of(p.data(), p.size()));
        if (shape.kind != ShapeKind::polygon) {
            points_or_lines = true;
            continue;
        }
        // A ring of one repeated position has no edge of any length.
        std::uint32_t start = 0;
        for (const std::uint32_t end : shape.ring_ends) {
            for (std::uint32_t i = start + 1; i < end && !polygon_edge; ++i)
                polygon_edge =
                    p[i].lon != p[start].lon || p[i].lat != p[start].lat;
            start = end;
        }
    }
    const auto [west, south, east, north] = all;
    if (!(west <= east))
        return SingleTile::none;  // no positions at all
    const auto clamp = [](float lat) {
        return std::clamp(lat, MAP_SOUTH_EDGE, MAP_NORTH_EDGE);
    };
    const std::uint32_t row = row_of(clamp(north), z);
    const std::uint32_t column = column_of(west, z);
    if (row_of(clamp(south), z) != row || column_of(east, z) != column)
        return SingleTile::unknown;
    x = column;
    y = row;
    if (points_or_lines)
        return SingleTile::one;
    if (!polygon_edge)
        return SingleTile::none;
    const TileScale scale = tile_scale(z);
    const bool sky = row == sky_row(z);
    if (west > edge_longitude(column, scale) &&
        (sky || north < edge_latitude_degrees(row, scale)))
        return SingleTile::one;
    return SingleTile::unknown;
}

GeometryCover::GeometryCover(const std::vector<Shape> &shapes)
{
    assign(shapes);
}

void GeometryCover::assign(const std::vector<Shape> &shapes)
{
    elements_.clear();
    ranges_.clear();
    PositionBounds all = NO_BOUNDS;
    for (std::uint32_t index = 0; index < shapes.size(); ++index) {
        const Shape &shape = shapes[index];
        const auto &p = shape.positions;
        if (p.empty())
            continue;
        const PositionBounds b = bounds_of(p.data(), p.size());
        all = merged(all, b);
        ranges_.push_back({b.south, b.north});
        const auto shape_id = static_cast<std::uint32_t>(ranges_.size() - 1);
        const auto add_segment = [&](const Position &a, const Position &b,
                                     ShapeKind kind) {
            elements_.push_back(
                {a.lon, a.lat, b.lon, b.lat, shape_id, kind, 0, 0, 0, 0});
        };
        switch (shape.kind) {
        case ShapeKind::points:
            for (const Position &q : p)
                add_segment(q, q, ShapeKind::points);
            break;
        case ShapeKind::line:
            for (std::size_t i = 0; i + 1 < p.size(); ++i)
                add_segment(p[i], p[i + 1], ShapeKind::line);
            break;
        case ShapeKind::polygon: {
            std::uint32_t start = 0;
            for (const std::uint32_t end : shape.ring_ends) {
                for (std::uint32_t i = start; i + 1 < end; ++i)
                    add_segment(p[i], p[i + 1], ShapeKind::polygon);
                start = end;
            }
            break;
        }
        }
    }
    // The geometry's bounds; begin() clamps the latitudes.
    west_ = all.west;
    east_ = all.east;
    south_ = all.south;
    north_ = all.north;
}

// `from` by row into `to`, stably: a counting sort, as the rows span no
// more than the table.
template <class Item, class Row>
void GeometryCover::sort_by_row(const std::vector<Item> &from,
                                std::vector<Item> &to, Row row)
{
    const std::size_t rows = row_edges_.size() + 1;
    starts_.assign(rows + 1, 0);
    for (const Item &item : from)
        ++starts_[row(item) - row_base_ + 1];
    for (std::size_t r = 1; r <= rows; ++r)
        starts_[r] += starts_[r - 1];
    to.resize(from.size());
    for (const Item &item : from)
        to[starts_[row(item) - row_base_]++] = item;
}

void GeometryCover::begin(std::uint32_t z)
{
    z_ = z;
    scale_ = tile_scale(z);
    const auto clamp = [](float lat) {
        return std::clamp(lat, MAP_SOUTH_EDGE, MAP_NORTH_EDGE);
    };
    sky_row_ = sky_row(z);
    cut_ = {};
    per_column_ = static_cast<float>(std::uint64_t{1} << z) / 360.0f;
    tabulate_edges();
    // Each vertex's row and column, once: an edge starts where the last
    // one ended, and mostly ends in the row and column it starts in.
    float lon = NAN, lat = NAN;
    std::uint32_t row = 0, column = 0;
    for (Element &e : elements_) {
        std::uint32_t row0 = row, column0 = column;
        if (!(e.x0 == lon && e.y0 == lat)) {
            row0 = vertex_row(clamp(e.y0));
            column0 = static_cast<std::uint32_t>(vertex_column(e.x0, false));
        }
        lon = e.x1;
        lat = e.y1;
        row = vertex_row(clamp(e.y1), row0);
        column =
            static_cast<std::uint32_t>(vertex_column(e.x1, false, column0));
        e.top = std::min(row0, row);
        e.bottom = std::max(row0, row);
        e.column0 = column0;
        e.column1 = column;
    }
    gathered_ = gather();
    if (gathered_) {
        // no sweep
    } else if (row_base_ != UINT64_MAX) {
        sort_by_row(elements_, sorted_,
                    [](const Element &e) { return e.top; });
        elements_.swap(sorted_);
    } else {
        std::stable_sort(
            elements_.begin(), elements_.end(),
            [](const Element &a, const Element &b) { return a.top < b.top; });
    }
    next_element_ = 0;
    active_.clear();
    row_ = 0;
}

// The tables cost an edge a row or column spanned: made where that is not
// more than the vertices would cost through row_of and column_of.
void GeometryCover::tabulate_edges()
{
    row_edges_.clear();
    column_edges_.clear();
    if (elements_.empty())
        return;
    // assign() found the bounds: every position is an end of some element.
    south_ = std::clamp(south_, MAP_SOUTH_EDGE, MAP_NORTH_EDGE);
    north_ = std::clamp(north_, MAP_SOUTH_EDGE, MAP_NORTH_EDGE);
    const std::uint64_t most = 2 * elements_.size() + 64;
    row_base_ = row_of(north_, z_);
    const std::uint64_t bottom = row_of(south_, z_);
    if (bottom - row_base_ <= most) {
        for (std::uint64_t r = row_base_ + 1; r <= bottom; ++r)
            row_edges_.push_back(edge_latitude_degrees(r, scale_));
        top_line_ = edge_latitude_degrees(row_base_, scale_);
        bottom_line_ = edge_latitude_degrees(bottom + 1, scale_);
        per_row_ = static_cast<float>(row_edges_.size() + 1) /
                   (top_line_ - bottom_line_);
        const std::uint64_t last = (std::uint64_t{1} << z_) - 1;
        row_bounds_.clear();
        for (std::uint64_t r = row_base_; r <= bottom; ++r) {
            const std::size_t k = r - row_base_;
            row_bounds_.push_back(
                {k == row_edges_.size() ? bottom_line_ : row_edges_[k],
                 k == 0 ? top_line_ : row_edges_[k - 1], r == last,
                 r == sky_row_});
        }
    } else {
        row_base_ = UINT64_MAX;
    }
    column_base_ = column_of(west_, z_);
    const std::uint64_t last = column_of(east_, z_);
    if (last - column_base_ <= most) {
        for (std::uint64_t c = column_base_; c <= last; ++c)
            column_edges_.push_back(edge_longitude(c, scale_));
        east_line_ = edge_longitude(last + 1, scale_);
    } else {
        column_base_ = UINT64_MAX;
    }
}

// row_of: the last row whose north edge is >= lat. Between the rows of the
// northernmost and southernmost vertices, that is the first row and the
// number of the next rows' edges that are >= lat (edges fall southwards):
// found from a guess in proportion, a step or two at most from it, unless
// it is row `near`.
std::uint32_t GeometryCover::vertex_row(float lat,
                                        std::uint64_t near) const noexcept
{
    if (row_base_ == UINT64_MAX || !(lat >= south_ && lat <= north_))
        return row_of(lat, z_);
    const std::size_t n = row_edges_.size();
    std::size_t k = near - row_base_;  // row_edges_[0, k) are >= lat
    if (k <= n && (k == 0 || row_edges_[k - 1] >= lat) &&
        (k == n || !(row_edges_[k] >= lat)))
        return static_cast<std::uint32_t>(near);
    k = 0;
    if (n != 0) {
        const float at = (top_line_ - lat) * per_row_;
        // A guess only (rows of no height make it infinite or NaN).
        k = at > 0.0f ? (at < static_cast<float>(n)
                             ? static_cast<std::size_t>(
                                   static_cast<std::int64_t>(at))
                             : n)
                      : 0;
        while (k < n && row_edges_[k] >= lat)
            ++k;
        while (k > 0 && !(row_edges_[k - 1] >= lat))
            --k;
    }
    return static_cast<std::uint32_t>(row_base_ + k);
}

// column_of: the last column whose west edge is <= lon (< lon when
// exclusive), or -1 where there is none; the same way from the west.
std::int64_t GeometryCover::vertex_column(float lon, bool exclusive,
                                          std::uint64_t near) const noexcept
{
    if (exclusive && !(lon > -180.0f))
        return -1;
    if (column_base_ == UINT64_MAX || !(lon >= west_ && lon <= east_) ||
        (exclusive && !(column_edges_[0] < lon)))
        return column_of(lon, z_, exclusive);
    const auto reaches = [&](float west) {
        return exclusive ? west < lon : west <= lon;
    };
    // column_edges_[0] reaches lon; the last that does is the column.
    const std::size_t n = column_edges_.size();
    if (const std::size_t k = near - column_base_;
        k < n && reaches(column_edges_[k]) &&
        (k + 1 == n || !reaches(column_edges_[k + 1])))
        return static_cast<std::int64_t>(near);
    const float at = (lon - column_edges_[0]) * per_column_;
    std::size_t k =
        at > 0.0f
            ? (at < static_cast<float>(n - 1)
                   ? static_cast<std::size_t>(static_cast<std::int64_t>(at))
                   : n - 1)
            : 0;
    while (k + 1 < n && reaches(column_edges_[k + 1]))
        ++k;
    while (k > 0 && !reaches(column_edges_[k]))
        --k;
    return static_cast<std::int64_t>(column_base_ + k);
}

bool GeometryCover::table_column(double lon,
                                 std::int64_t &column) const noexcept
{
    const std::size_t n = column_edges_.size();
    if (column_base_ == UINT64_MAX || !(lon >= wide(column_edges_[0])) ||
        !(lon < wide(east_line_)))
        return false;
    const double at = (lon - wide(column_edges_[0])) * wide(per_column_);
    std::size_t k =
        at > 0.0
            ? (at < static_cast<double>(n - 1)
                   ? static_cast<std::size_t>(static_cast<std::int64_t>(at))
                   : n - 1)
            : 0;
    while (k + 1 < n && wide(column_edges_[k + 1]) <= lon)
        ++k;
    while (k > 0 && !(wide(column_edges_[k]) <= lon))
        --k;
    column = static_cast<std::int64_t>(column_base_ + k);
    return true;
}

bool GeometryCover::empty_column(std::uint32_t x) const noexcept
{
    const std::uint64_t last = (std::uint64_t{1} << z_) - 1;
    return x < last &&
           edge_longitude(x, scale_) == edge_longitude(x + 1ull, scale_);
}

bool GeometryCover::next_row(std::uint32_t &row, std::vector<ColumnRun> &runs)
{
    if (gathered_)
        for (;;) {
            const bool more_runs = next_run_ < runs_by_row_.size();
            const bool more_crossings =
                next_crossing_ < crossings_by_row_.size();
            if (!more_runs && !more_crossings)
                return false;
            std::uint32_t current = UINT32_MAX;
            if (more_runs)
                current = runs_by_row_[next_run_].row;
            if (more_crossings)
                current =
                    std::min(current, crossings_by_row_[next_crossing_].row);
            found_.clear();
            for (; next_run_ < runs_by_row_.size() &&
                   runs_by_row_[next_run_].row == current;
                 ++next_run_)
                found_.push_back(runs_by_row_[next_run_].run);
            crossings_.clear();
            for (; next_crossing_ < crossings_by_row_.size() &&
                   crossings_by_row_[next_crossing_].row == current;
                 ++next_crossing_)
                crossings_.push_back(
                    crossings_by_row_[next_crossing_].crossing);
            crossing_runs();
            if (found_.empty())
                continue;
            merge_found(runs);
            row = current;
            return true;
        }
    for (;;) {
        if (active_.empty()) {
            if (next_element_ == elements_.size())
                return false;
            row_ = std::max<std::uint64_t>(row_, elements_[next_element_].top);
        }
        while (next_element_ < elements_.size() &&
               elements_[next_element_].top <= row_)
            active_.push_back(static_cast<std::uint32_t>(next_element_++));
        const auto current = static_cast<std::uint32_t>(row_);
        found_.clear();
        row_columns(current);
        std::erase_if(active_, [&](std::uint32_t i) {
            return elements_[i].bottom <= current;
        });
        ++row_;
        if (found_.empty())
            continue;
        merge_found(runs);
        row = current;
        return true;
    }
}

// found_ as sorted, disjoint runs.
void GeometryCover::merge_found(std::vector<ColumnRun> &runs)
{
    std::sort(found_.begin(), found_.end(),
              [](const ColumnRun &a, const ColumnRun &b) {
                  return a.first < b.first;
              });
    runs.clear();
    for (const ColumnRun &run : found_) {
        if (!runs.empty() &&
            std::uint64_t{run.first} <= std::uint64_t{runs.back().last} + 1)
            runs.back().last = std::max(runs.back().last, run.last);
        else
            runs.push_back(run);
    }
}

void GeometryCover::add(std::int64_t first, std::int64_t last)
{
    if (first <= last && last >= 0)
        found_.push_back(
            {static_cast<std::uint32_t>(std::max<std::int64_t>(first, 0)),
             static_cast<std::uint32_t>(last)});
}

namespace {

// Column helpers at one zoom. Column c spans [west(c), west(c + 1)); the
// last also holds 180.
struct Columns {
    std::uint32_t z;
    TileScale scale;
    std::uint64_t last;
    const GeometryCover &cover;

    float west(std::uint64_t c) const noexcept { return cover.column_west(c); }
    std::uint64_t guess(double lon) const noexcept
    {
        const double g = (lon + 180.0) * (1.0 / 360.0) *
                         static_cast<double>(std::uint64_t{1} << z);
        if (!(g > 0.0))
            return 0;
        return g >= static_cast<double>(last) ? last
                                              : static_cast<std::uint64_t>(g);
    }
    // The last column whose west edge is <= lon (< lon when exclusive), or
    // -1 where there is none.
    std::int64_t of(float lon, bool exclusive) const noexcept
    {
        return cover.vertex_column(lon, exclusive);
    }
    template <class Reaches>
    std::int64_t search(double estimate, Reaches reaches) const noexcept
    {
        if (!reaches(0))
            return -1;
        return static_cast<std::int64_t>(
            last_reaching(guess(estimate), last, reaches));
    }
    // The same for the longitude where segment s reaches latitude y.
    // `clear`: the answer is the same exclusive or not (the longitude is
    // off every column edge).
    std::int64_t at(const Segment &s, float y, bool exclusive,
                    bool &clear) const noexcept
    {
        clear = false;
        if (y == s.y0)
            return of(s.x0, exclusive);
        if (y == s.y1)
            return of(s.x1, exclusive);
        // In doubles the longitude errs by under 2^-40 degrees (six
        // roundings of values under 360): farther than 2^-30 from every
        // edge, the edges it falls between are the exact answer's.
        const double estimate = longitude_at(s, wide(y));
        constexpr double margin = 0x1p-30;
        const std::int64_t c = of_double(estimate);
        const auto below = [&](std::uint64_t k) {
            return k > last || wide(west(k)) - estimate > margin;
        };
        clear = c < 0 ? below(0)
                      : estimate - wide(west(static_cast<std::uint64_t>(c))) >
                                margin &&
                            below(static_cast<std::uint64_t>(c) + 1);
        if (clear)
            return c;
        return search(estimate, [&](std::uint64_t k) {
            const int sign = side(s, y, west(k));
            return exclusive ? sign > 0 : sign >= 0;
        });
    }
    // The last column whose west edge is <= lon, for a double.
    std::int64_t of_double(double lon) const noexcept
    {
        std::int64_t c;
        if (cover.table_column(lon, c))
            return c;
        return search(lon, [&](std::uint64_t c) {
            return static_cast<double>(west(c)) <= lon;
        });
    }
    double middle(std::uint64_t c) const noexcept
    {
        return 0.5 * (static_cast<double>(west(c)) +
                      static_cast<double>(west(c + 1)));
    }
};

}  // namespace

GeometryCover::RowBounds
GeometryCover::row_bounds(std::uint32_t r) const noexcept
{
    const std::uint64_t last = (std::uint64_t{1} << z_) - 1;
    // The row that owns the map's north edge reaches to the pole (above it,
    // at high zooms, rows of no height); the last row reaches to the south
    // pole.
    RowBounds b;
    b.hi_sky = r == sky_row_;
    b.lo_sky = r == last;
    const std::uint64_t k = std::uint64_t{r} - row_base_;
    if (row_base_ != UINT64_MAX && r >= row_base_ && k <= row_edges_.size())
        return row_bounds_[k];
    {
        b.hi = edge_latitude_degrees(r, scale_);
        b.lo = edge_latitude_degrees(r + 1ull, scale_);
    }
    return b;
}

void GeometryCover::row_columns(std::uint32_t r)
{
    const RowBounds b = row_bounds(r);
    if (b.empty())
        return;
    crossings_.clear();
    for (const std::uint32_t index : active_)
        element_row(elements_[index], r, b);
    crossing_runs();
}

// What one element gives row r: its columns, and its crossing of the
// row's middle latitude.
void GeometryCover::element_row(const Element &e, std::uint32_t r,
                                const RowBounds &b)
{
    switch (e.kind) {
    case ShapeKind::points:
        if (e.top == r) {
            const std::int64_t c = vertex_column(e.x0, false);
            add(c, c);
        }
        break;
    case ShapeKind::line:
        line_columns(e, b.lo, b.hi, b.lo_sky, b.hi_sky);
        break;
    case ShapeKind::polygon: {
        const Span span = edge_columns(e, b.lo, b.hi, b.lo_sky, b.hi_sky);
        add(span.first, span.last);
        double x;
        if (middle_crossing(e, b, x))
            crossings_.push_back({e.shape, x});
        break;
    }
    }
}

// Where the row's interior is, away from the edges: the crossings of one
// latitude inside the row.
bool GeometryCover::middle_crossing(const Element &e, const RowBounds &b,
                                    double &x) const noexcept
{
    const ShapeRange &range = ranges_[e.shape];
    const double south =
        wide(b.lo_sky ? range.south : std::max(b.lo, range.south));
    const double north =
        wide(b.hi_sky ? range.north : std::min(b.hi, range.north));
    if (!(south < north))
        return false;
    const double y = 0.5 * (south + north);
    if ((wide(e.y0) > y) == (wide(e.y1) > y))
        return false;
    x = longitude_at({e.x0, e.y0, e.x1, e.y1}, y);
    return true;
}

void GeometryCover::crossing_runs()
{
    if (crossings_.empty())
        return;
    const Columns columns{z_, scale_, (std::uint64_t{1} << z_) - 1, *this};
    std::sort(crossings_.begin(), crossings_.end(),
              [](const Crossing &a, const Crossing &b) {
                  return a.shape != b.shape ? a.shape < b.shape : a.x < b.x;
              });
    // Between a crossing and the next of the same shape, alternately inside
    // and outside. A tile no edge enters is all inside or all outside, and
    // its middle is far (half a tile) from every crossing, so doubles
    // place it.
    for (std::size_t i = 0; i + 1 < crossings_.size();) {
        if (crossings_[i].shape != crossings_[i + 1].shape) {
            ++i;
            continue;
        }
        const double west = crossings_[i].x, east = crossings_[i + 1].x;
        std::int64_t first = columns.of_double(west);
        if (first < 0)
            first = 0;
        else if (columns.middle(static_cast<std::uint64_t>(first)) <= west)
            ++first;
        std::int64_t final = columns.of_double(east);
        if (final >= 0 &&
            columns.middle(static_cast<std::uint64_t>(final)) >= east)
            --final;
        add(first, final);
        i += 2;
    }
}

// add() for a row: consecutive edges mostly give the same or touching
// runs, kept as one.
inline void GeometryCover::keep_run(std::uint32_t row, std::int64_t first,
                                    std::int64_t last)
{
    if (!(first <= last && last >= 0))
        return;
    const auto f =
        static_cast<std::uint32_t>(std::max<std::int64_t>(first, 0));
    const auto l = static_cast<std::uint32_t>(last);
    if (!row_runs_.empty()) {
        RowRun &back = row_runs_.back();
        if (back.row == row &&
            std::uint64_t{f} <= std::uint64_t{back.run.last} + 1 &&
            std::uint64_t{l} + 1 >= back.run.first) {
            back.run.first = std::min(back.run.first, f);
            back.run.last = std::max(back.run.last, l);
            return;
        }
    }
    row_runs_.push_back({row, {f, l}});
}

// Each row's runs and crossings, from one pass over the edges, where the
// rows are few and the edges short: what the sweep would find in each
// row, kept by row. An edge inside one row (off its edges) gives the
// columns of its ends, as edge_columns would.
bool GeometryCover::gather()
{
    if (row_base_ == UINT64_MAX)
        return false;
    std::uint64_t spans = 0;
    for (const Element &e : elements_)
        spans += e.bottom - e.top + 1;
    // Long edges: the sweep keeps only the active ones.
    if (spans > 2 * elements_.size() + 1024)
        return false;
    row_runs_.clear();
    row_crossings_.clear();
    for (const Element &e : elements_) {
        if (e.kind == ShapeKind::polygon && e.top == e.bottom) {
            // gather() runs only with the table, which holds every row.
            const RowBounds &b = row_bounds_[e.top - row_base_];
            if (!b.empty() && b.inside(e.y0) && b.inside(e.y1)) {
                if (e.x0 != e.x1 || e.y0 != e.y1) {
                    const bool west0 = e.x0 < e.x1;
                    const float east = west0 ? e.x1 : e.x0;
                    const std::uint32_t c = west0 ? e.column1 : e.column0;
                    // The east end's column, exclusive: the same unless the
                    // end is on the column's west edge.
                    keep_run(e.top, west0 ? e.column0 : e.column1,
                             east == column_west(c) ? vertex_column(east, true)
                                                    : std::int64_t{c});
                }
                double x;
                if (middle_crossing(e, b, x))
                    row_crossings_.push_back({e.top, {e.shape, x}});
                continue;
            }
        }
        for (std::uint32_t r = e.top;; ++r) {
            const RowBounds &b = row_bounds_[r - row_base_];
            if (!b.empty() && e.kind == ShapeKind::polygon) {
                const Span span =
                    edge_columns(e, b.lo, b.hi, b.lo_sky, b.hi_sky);
                keep_run(r, span.first, span.last);
                double x;
                if (middle_crossing(e, b, x))
                    row_crossings_.push_back({r, {e.shape, x}});
            } else if (!b.empty()) {
                // Lines and points: runs only.
                found_.clear();
                element_row(e, r, b);
                for (const ColumnRun &run : found_)
                    keep_run(r, run.first, run.last);
            }
            if (r == e.bottom)
                break;
        }
    }
    const auto row = [](const auto &item) { return item.row; };
    sort_by_row(row_runs_, runs_by_row_, row);
    sort_by_row(row_crossings_, crossings_by_row_, row);
    next_run_ = next_crossing_ = 0;
    return true;
}

// A line takes the columns of its points within the row's latitudes
// (lo, hi]: the end at lo is open, the one at hi closed.
void GeometryCover::line_columns(const Element &e, float lo, float hi,
                                 bool lo_sky, bool hi_sky)
{
    const Columns columns{z_, scale_, (std::uint64_t{1} << z_) - 1, *this};
    const float south = std::min(e.y0, e.y1), north = std::max(e.y0, e.y1);
    if ((!lo_sky && north <= lo) || (!hi_sky && south > hi))
        return;
    if (e.y0 == e.y1) {
        add(columns.of(std::min(e.x0, e.x1), false),
            columns.of(std::max(e.x0, e.x1), false));
        return;
    }
    if (e.x0 == e.x1) {
        const std::int64_t c = columns.of(e.x0, false);
        add(c, c);
        return;
    }
    const Segment s{e.x0, e.y0, e.x1, e.y1};
    const bool first_lower = e.y0 < e.y1;
    const float lower_x = first_lower ? e.x0 : e.x1;
    const float upper_x = first_lower ? e.x1 : e.x0;
    const bool low_cut = !lo_sky && south <= lo;  // open, at lo
    const bool high_cut = !hi_sky && north > hi;  // closed, at hi
    bool clear;
    const auto low_end = [&](bool exclusive) {
        return low_cut ? columns.at(s, lo, exclusive, clear)
                       : columns.of(lower_x, false);
    };
    const auto high_end = [&] {
        return high_cut ? columns.at(s, hi, false, clear)
                        : columns.of(upper_x, false);
    };
    if (lower_x < upper_x)
        add(low_end(false), high_end());
    else
        add(high_end(), low_end(true));
}

// A polygon's edge takes the columns whose open boxes it passes through
// within the open row lo < lat < hi: first to last, none where last < first
// or last < 0.
GeometryCover::Span GeometryCover::edge_columns(const Element &e, float lo,
                                                float hi, bool lo_sky,
                                                bool hi_sky)
{
    const Columns columns{z_, scale_, (std::uint64_t{1} << z_) - 1, *this};
    // The columns of the ends, as begin() found them.
    const auto end = [&](bool second, bool exclusive) -> std::int64_t {
        const float x = second ? e.x1 : e.x0;
        const std::uint32_t c = second ? e.column1 : e.column0;
        return exclusive && x == column_west(c) ? columns.of(x, true) : c;
    };
    const bool west1 = e.x1 < e.x0;  // the second end is the western
    const float west = std::min(e.x0, e.x1), east = std::max(e.x0, e.x1);
    if (e.y0 == e.y1) {
        if ((lo_sky || e.y0 > lo) && (hi_sky || e.y0 < hi) && west < east)
            return {end(west1, false), end(!west1, true)};
        return {};
    }
    const float south = std::min(e.y0, e.y1), north = std::max(e.y0, e.y1);
    if ((!lo_sky && north <= lo) || (!hi_sky && south >= hi))
        return {};
    if (west == east)
        return {end(false, false), end(false, true)};
    const Segment s{e.x0, e.y0, e.x1, e.y1};
    const bool first_lower = e.y0 < e.y1;
    const float lower_x = first_lower ? e.x0 : e.x1;
    const float upper_x = first_lower ? e.x1 : e.x0;
    const bool low_cut = !lo_sky && south < lo;
    const bool high_cut = !hi_sky && north > hi;
    // An edge across several rows is cut at each row edge twice, as the
    // south of one row and the north of the next: the last cut is kept.
    const auto cut = [&](float y, bool exclusive) {
        if (cut_.element == &e && cut_.y == y)
            return cut_.column;
        bool clear;
        const std::int64_t c = columns.at(s, y, exclusive, clear);
        if (clear)
            cut_ = {&e, y, c};
        return c;
    };
    const auto low_end = [&](bool exclusive) {
        return low_cut ? cut(lo, exclusive) : end(!first_lower, exclusive);
    };
    const auto high_end = [&](bool exclusive) {
        return high_cut ? cut(hi, exclusive) : end(first_lower, exclusive);
    };
    if (lower_x < upper_x)
        return {low_end(false), high_end(true)};
    return {high_end(false), low_end(true)};
}

}  // namespace quorlin
