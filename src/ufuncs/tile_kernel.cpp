// Points to tiles, thirty-two at a time (see kernels.hpp), deciding as tile_of
// decides and with the same answer.
//
// Each lane's column and row are first estimated in double, as column_of
// and row_of estimate them: the column from the longitude, the row from
// the Mercator ordinate atanh(sin phi). Where the estimate lies farther
// from every edge than the float32 edges can stray from the exact ones
// (the margins of column_of and row_of, up to zoom 24), it is the answer.
// The estimate here is computed without the C runtime: sin by its series
// (|phi| < 1.49), atanh by its series in s or, past 0.17, in
// f = (m - 1) / (m + 1) with (1 + s) / (1 - s) = 2^e m. Together their
// relative error on the ordinate is below 2^-36, where 2^-28 would do:
// the row's margin is widened by 2^-8 of itself, 2^-28 of the latitude,
// and since atanh(sin phi) cos phi <= phi, an ordinate that close moves
// the distance to an edge by less than that. (The margin itself, 2^-20 of
// the latitude, is what the float32 edges need: 13 units of 2^-24.)
//
// Where some lane is in doubt, it is decided on the float32 edges
// themselves: column c when west(c) <= lon < west(c + 1), row r when
// north(r) >= lat > north(r + 1) (the last column and row need only the
// first test). Up to zoom 22 a column's margin is under half a column, so
// only its nearest edge can be in doubt, and every column is decided on
// that edge in vector code. A row whose margin is under two rows has at
// most five edges in doubt; they wait, with those of later blocks, until
// sixteen fill the edge kernels (sinhf and atanf), and the row is the last
// of them the point reaches (the edges above are all reached, those below
// none). Elsewhere the tests move to the neighbour they point to until
// both hold. Where float32 makes edges equal (zoom 23 and up), that finds
// the last tile whose edge the point reaches, as tile_of does. Lanes not
// settled in a few rounds go to tile_of.
//
// The estimate is written once (tile_estimate.hpp) and compiled for AVX2
// and AVX-512; the edges' kernels are AVX2's.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "../geodesy/tiles.hpp"
#include "kernels.hpp"
#include "lanes.hpp"

namespace quorlin::kernels {

#if QUORLIN_KERNELS

namespace {

constexpr double PI = 0x1.921fb54442d18p1, LN2 = 0x1.62e42fefa39efp-1;

// A block's lanes, one bit each.
static_assert(TILE_LANES <= 32);
constexpr unsigned ALL_LANES = ~0u >> (32 - TILE_LANES);

// The lanes in `open` moved towards the float32 edges: each column or row
// c is kept when edge(c) and edge(c + 1) hold the point between them (the
// last needs only the first), or else moved one towards the point and
// tried again, up to ROUNDS times (from zoom 20 the float32 edges stray a
// tenth of a tile and more from the exact ones, so the estimate is often
// one off). `edges(count, index, lanes, out)` gives the edges of the
// indices. Returns the lanes still open.
constexpr int ROUNDS = 4;

template <class Edges>
AVX2 inline unsigned settle(unsigned open, double *index, const double *last,
                            const float *point, bool north_down, Edges edges)
{
    for (int round = 0; round < ROUNDS && open != 0; ++round) {
        double at[2 * TILE_LANES];
        int lanes[TILE_LANES], count = 0;
        for (unsigned o = open; o != 0; o &= o - 1) {
            const int j = std::countr_zero(o);
            lanes[count] = j;
            at[2 * count] = index[j];
            at[2 * count + 1] = index[j] + 1.0;
            ++count;
        }
        float edge[2 * TILE_LANES];
        edges(2 * count, at, lanes, edge);
        for (int k = 0; k < count; ++k) {
            const int j = lanes[k];
            const float here = edge[2 * k], next = edge[2 * k + 1];
            // Columns grow eastward, rows southward (latitudes fall).
            const bool before = north_down ? here < point[j] : here > point[j];
            const bool after =
                index[j] != last[j] &&
                (north_down ? point[j] <= next : point[j] >= next);
            if (before)
                index[j] -= 1.0;
            else if (after)
                index[j] += 1.0;
            else
                open &= ~(1u << j);
        }
    }
    return open;
}

// What the estimates left in doubt, for a block's lanes.
struct Doubt {
    float lon[TILE_LANES], lat[TILE_LANES];
    std::int64_t zoom[TILE_LANES];
    double column[TILE_LANES], row[TILE_LANES];
    unsigned column_clear, row_clear;
};

// Row edges need sinhf and atanf: eight at a time by the edge kernel.
AVX2 void north_edges(int count, const double *at, const TileScale *scale,
                      float *out)
{
    for (int k = 0; k < count; k += LANES) {
        alignas(32) float rows[LANES] = {}, scales[LANES] = {}, lons[LANES],
                          lats[LANES];
        for (int i = 0; i < LANES && k + i < count; ++i) {
            rows[i] = static_cast<float>(at[k + i]);
            scales[i] = scale[k + i].d;
        }
        corners(rows, rows, scales, lons, lats);
        for (int i = 0; i < LANES && k + i < count; ++i)
            out[k + i] = lats[i];
    }
}

// The first sixteen pending rows (or all, if fewer): row e where the point
// reaches e's north edge, else e - 1 (a lane's later edges: nothing),
// within 0 to the last row.
AVX2 void decide_batch(PendingRows &pending)
{
    alignas(32) float edge[EDGE_BATCH] = {}, scale[EDGE_BATCH] = {},
                      lons[EDGE_BATCH], north[EDGE_BATCH];
    const int count = pending.count < EDGE_BATCH ? pending.count : EDGE_BATCH;
    std::memcpy(edge, pending.edge, count * sizeof(float));
    std::memcpy(scale, pending.scale, count * sizeof(float));
    if (count > LANES)
        corners16(edge, edge, scale, lons, north);
    else
        corners(edge, edge, scale, lons, north);
    for (int k = 0; k < count; ++k) {
        const bool reached = north[k] >= pending.lat[k];
        if (!reached && pending.second[k])
            continue;
        float row = reached ? pending.edge[k] : pending.edge[k] - 1.0f;
        row = row < 0.0f              ? 0.0f
              : row > pending.last[k] ? pending.last[k]
                                      : row;
        const std::int64_t index = static_cast<std::int64_t>(row);
        std::memcpy(pending.out[k], &index, sizeof index);
    }
    const int rest = pending.count - count;
    std::memmove(pending.out, pending.out + count, rest * sizeof(char *));
    std::memmove(pending.second, pending.second + count, rest * sizeof(bool));
    for (float *field :
         {pending.edge, pending.lat, pending.scale, pending.last})
        std::memmove(field, field + count, rest * sizeof(float));
    pending.count = rest;
}

AVX2 void decide_rows(PendingRows &pending, bool all)
{
    while (pending.count >= EDGE_BATCH || (all && pending.count > 0))
        decide_batch(pending);
}

// The lanes in doubt decided on the float32 edges, `settle` walking from
// the estimate: written to `x` and `y`, or returned for tile_of. (Rows that
// a few edges decide are the queue's, and clear here.)
AVX2 unsigned on_the_edges(Doubt &d, Target x, Target y)
{
    const unsigned doubt = ~(d.column_clear & d.row_clear) & ALL_LANES;
    TileScale scale[TILE_LANES];
    double last[TILE_LANES];
    for (unsigned o = doubt; o != 0; o &= o - 1) {
        const int j = std::countr_zero(o);
        scale[j] = tile_scale(static_cast<std::uint32_t>(d.zoom[j]));
        last[j] = static_cast<double>((std::int64_t{1} << d.zoom[j]) - 1);
    }
    // Columns: edges are one product and a difference, the scalar formula.
    const unsigned column_doubt = ~d.column_clear & ALL_LANES;
    unsigned left =
        settle(column_doubt, d.column, last, d.lon, false,
               [&](int count, const double *at, const int *lanes, float *out) {
                   for (int k = 0; k < count; ++k)
                       out[k] =
                           edge_longitude(static_cast<std::uint64_t>(at[k]),
                                          scale[lanes[k / 2]]);
               });

    const unsigned row_doubt = ~d.row_clear & ALL_LANES;
    left |=
        settle(row_doubt & ~left, d.row, last, d.lat, true,
               [&](int count, const double *at, const int *lanes, float *out) {
                   TileScale scales[2 * TILE_LANES];
                   for (int k = 0; k < count; ++k)
                       scales[k] = scale[lanes[k / 2]];
                   north_edges(count, at, scales, out);
               });
    for (unsigned decided = doubt & ~left; decided != 0;
         decided &= decided - 1) {
        const int j = std::countr_zero(decided);
        const std::int64_t column_index =
                               static_cast<std::int64_t>(d.column[j]),
                           row_index = static_cast<std::int64_t>(d.row[j]);
        std::memcpy(x.at + j * x.step, &column_index, sizeof column_index);
        std::memcpy(y.at + j * y.step, &row_index, sizeof row_index);
    }
    return left;
}

// The lanes of a block in doubt, decided on the float32 edges; those still
// open, by tile_of. Written here rather than by the caller, which may find
// its inputs overwritten: NumPy runs a ufunc in place when an output is an
// input. The queue is flushed only after, as its rows replace estimates
// written here.
AVX2 void decide_doubt(Doubt &d, Target x, Target y, PendingRows &pending)
{
    for (unsigned left = on_the_edges(d, x, y); left != 0; left &= left - 1) {
        const int j = std::countr_zero(left);
        const TileIndex tile =
            tile_of(d.lon[j], d.lat[j], static_cast<std::uint32_t>(d.zoom[j]));
        const std::int64_t column = tile.x, row = tile.y;
        std::memcpy(x.at + j * x.step, &column, sizeof column);
        std::memcpy(y.at + j * y.step, &row, sizeof row);
    }
    decide_rows(pending, false);
}

}  // namespace

namespace lanes4 {
#define KERNEL AVX2
#include "tile_estimate.hpp"
#undef KERNEL
}  // namespace lanes4

namespace lanes8 {
#define KERNEL AVX512
#include "tile_estimate.hpp"
#undef KERNEL
}  // namespace lanes8

bool cpu_has_avx512() noexcept
{
    return __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
}

bool tiles(Width width, bool doubles, Column lon, Column lat, Column zoom,
           Target x, Target y, PendingRows &pending) noexcept
{
    return width == Width::avx512
               ? lanes8::tiles32(doubles, lon, lat, zoom, x, y, pending)
               : lanes4::tiles32(doubles, lon, lat, zoom, x, y, pending);
}

void finish_rows(PendingRows &pending) noexcept
{
    decide_rows(pending, true);
}

#else  // no kernels in this build

bool cpu_has_avx512() noexcept
{
    return false;
}

bool tiles(Width, bool, Column, Column, Column, Target, Target,
           PendingRows &) noexcept
{
    return false;
}

void finish_rows(PendingRows &) noexcept {}

#endif

}  // namespace quorlin::kernels
