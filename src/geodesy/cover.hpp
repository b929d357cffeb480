// The tiles a geometry touches, exact against the float32 tile edges.
//
// Points and lines take the tiles that own their points (a tile owns its
// west and north edges; tiles.hpp). A polygon takes the tiles whose owned
// area meets its interior: as the interior is open, that is the tiles whose
// open box meets it. Past the map's north and south edges, the edge rows
// reach to the poles. Lines are straight in longitude and latitude.
//
// Work is row by row, north to south, so memory follows the geometry and
// not the number of tiles: a sweep that keeps the edges a row meets, or,
// where the edges span few rows each (most geometries, at most zooms), one
// pass over the edges that keeps what each gives each row it spans.
//
// Where a tile's edges coincide in float32 (high zooms, near the map's
// edges), the tile owns nothing and no cover holds it.
//
// Nothing here checks its input: coordinates are within [-180, 180] and
// [-90, 90], rings are closed and have four positions or more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tiles.hpp"

namespace quorlin {

struct Position {
    // Left unset: readers make room for a ring and then write every
    // position; zeroing them first was a pass of its own.
    Position() noexcept {}
    constexpr Position(float x, float y) noexcept : lon(x), lat(y) {}
    float lon, lat;
};

enum class ShapeKind : std::uint8_t { points, line, polygon };

// The least and greatest longitude and latitude of count > 0 positions.
// Where two are equal in value, either may be kept: a zero's sign changes
// no row or column.
struct PositionBounds {
    float west, south, east, north;
};
PositionBounds bounds_of(const Position *positions,
                         std::size_t count) noexcept;
// Bounds that hold nothing: merged with others, they give the others.
inline constexpr PositionBounds NO_BOUNDS{
    std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity()};
inline PositionBounds merged(const PositionBounds &a,
                             const PositionBounds &b) noexcept
{
    return {std::min(a.west, b.west), std::min(a.south, b.south),
            std::max(a.east, b.east), std::max(a.north, b.north)};
}

// A polygon's rings follow each other in `positions`; ring_ends[i] is one
// past the last position of ring i. Points and lines use no ring_ends.
struct Shape {
    ShapeKind kind;
    std::vector<Position> positions;
    std::vector<std::uint32_t> ring_ends;
};

// A run of columns, inclusive.
struct ColumnRun {
    std::uint32_t first, last;
};

// The cover at zoom z of shapes that all lie in one tile, decided without
// the sweep: no tile, or that one (x, y). `unknown` where the sweep must
// decide: the shapes reach into several tiles, or a polygon touches the
// tile's west or north edge (a polygon along those edges only meets the
// tiles beyond them). Points and lines take the tile that owns their
// points; a polygon takes it with any edge of some length, as all its
// edges then pass through the tile's open box.
enum class SingleTile : std::uint8_t { unknown, none, one };
SingleTile single_tile_cover(const std::vector<Shape> &shapes, std::uint32_t z,
                             std::uint32_t &x, std::uint32_t &y) noexcept;

class GeometryCover {
  public:
    GeometryCover() = default;
    explicit GeometryCover(const std::vector<Shape> &shapes);
    // Takes other shapes, keeping the memory of the last ones.
    void assign(const std::vector<Shape> &shapes);

    // Starts zoom z from its northernmost row.
    void begin(std::uint32_t z);
    // The next row that holds tiles of the cover, with its columns as
    // sorted, disjoint runs; false when the zoom has no more.
    bool next_row(std::uint32_t &row, std::vector<ColumnRun> &runs);
    // True where column x of zoom z owns nothing (its edges are equal).
    bool empty_column(std::uint32_t x) const noexcept;
    // Whether empty_column can hold at this zoom: below 24, consecutive
    // edges differ by more than a float32 unit of the products that make
    // them, so none is empty.
    bool may_have_empty_columns() const noexcept { return z_ >= 24; }

  private:
    struct Element {
        float x0, y0, x1, y1;
        std::uint32_t shape;
        ShapeKind kind;
        std::uint32_t top, bottom;       // rows at the current zoom
        std::uint32_t column0, column1;  // of each end, at the current zoom
    };
    struct ShapeRange {
        float south, north;
    };
    struct Crossing {
        std::uint32_t shape;
        double x;
    };

    // A row's latitudes: the row owns lo < lat <= hi, and reaches to the
    // pole where it is the first (hi_sky) or last (lo_sky) row.
    struct RowBounds {
        float lo, hi;
        bool lo_sky, hi_sky;
        bool empty() const noexcept
        {
            return !lo_sky && !hi_sky && !(lo < hi);
        }
        bool inside(float lat) const noexcept
        {
            return (lo_sky || lat > lo) && (hi_sky || lat < hi);
        }
    };
    struct RowRun {
        std::uint32_t row;
        ColumnRun run;
    };
    struct RowCrossing {
        std::uint32_t row;
        Crossing crossing;
    };

    RowBounds row_bounds(std::uint32_t row) const noexcept;
    void row_columns(std::uint32_t row);
    void element_row(const Element &e, std::uint32_t row, const RowBounds &b);
    bool middle_crossing(const Element &e, const RowBounds &b,
                         double &x) const noexcept;
    void crossing_runs();
    void merge_found(std::vector<ColumnRun> &runs);
    void line_columns(const Element &e, float lo, float hi, bool lo_open_sky,
                      bool hi_open_sky);
    struct Span {
        std::int64_t first = 0, last = -1;
    };
    Span edge_columns(const Element &e, float lo, float hi, bool lo_open_sky,
                      bool hi_open_sky);
    void add(std::int64_t first, std::int64_t last);
    void tabulate_edges();
    bool gather();
    template <class Item, class Row>
    void sort_by_row(const std::vector<Item> &from, std::vector<Item> &to,
                     Row row);
    void keep_run(std::uint32_t row, std::int64_t first, std::int64_t last);

  public:
    // row_of and column_of for the geometry's own vertices, the same
    // answers from the edges of the rows and columns it spans, computed
    // once a zoom (a few comparisons a vertex instead of an estimate);
    // `near`, where given, is tried first.
    std::uint32_t vertex_row(float lat,
                             std::uint64_t near = UINT64_MAX) const noexcept;
    std::int64_t vertex_column(float lon, bool exclusive,
                               std::uint64_t near = UINT64_MAX) const noexcept;

    // of_double's answer where lon falls within the table's columns: the
    // last whose west edge is <= lon; false elsewhere.
    bool table_column(double lon, std::int64_t &column) const noexcept;
    // edge_longitude(c), from the table where c is in it.
    float column_west(std::uint64_t c) const noexcept
    {
        const std::uint64_t k = c - column_base_;
        if (column_base_ != UINT64_MAX && c >= column_base_ &&
            k <= column_edges_.size())
            return k == column_edges_.size() ? east_line_ : column_edges_[k];
        return edge_longitude(c, scale_);
    }

  private:
    std::uint64_t row_base_ = 0, column_base_ = 0;
    float east_line_ = 0;   // west edge of the column after the table's
    float per_column_ = 0;  // columns a degree of longitude, about
    float per_row_ = 0;     // the table's rows a degree of latitude, about
    std::vector<RowBounds> row_bounds_;  // of the table's rows
    float south_ = 0, north_ = 0, west_ = 0, east_ = 0;
    std::vector<float> row_edges_;     // north edges of rows row_base_ + 1 on
    std::vector<float> column_edges_;  // west edges of columns column_base_ on
    std::vector<std::size_t> starts_;  // the counting sort's, kept
    std::vector<Element> sorted_;

    float top_line_ = 0, bottom_line_ = 0;  // the row table's ends

    std::vector<Element> elements_;  // for the sweep, sorted by top row
    // Where every edge spans few rows, each row's runs and crossings are
    // gathered at begin() in one pass over the edges instead of the sweep.
    bool gathered_ = false;
    struct Cut {
        const Element *element = nullptr;
        float y = 0;
        std::int64_t column = 0;
    } cut_;  // the last cut of an edge at a row edge, off every column edge
    std::vector<RowRun> row_runs_, runs_by_row_;
    std::vector<RowCrossing> row_crossings_, crossings_by_row_;
    std::size_t next_run_ = 0, next_crossing_ = 0;
    std::vector<ShapeRange> ranges_;
    std::vector<std::uint32_t> active_;
    std::vector<ColumnRun> found_;
    std::vector<Crossing> crossings_;
    std::size_t next_element_ = 0;
    std::uint32_t z_ = 0;
    std::uint64_t row_ = 0;
    std::uint32_t sky_row_ = 0;
    TileScale scale_{};
};

}  // namespace quorlin
