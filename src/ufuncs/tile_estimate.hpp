// The tile kernel's estimate and its block of thirty-two lanes, for one vector
// width: included by tile_kernel.cpp inside lanes4 and lanes8 (lanes.hpp),
// with KERNEL defined as the width's target attribute. The operations are
// the same at either width, lane by lane; only how many lanes a group has
// differs. tile_kernel.cpp's opening comment says what is computed, and why
// it suffices.

// c[0] + c[1] u + ... + c[N-1] u^(N-1) by Estrin's scheme, whose shorter
// chain of dependent operations suits the long polynomials here.
template <std::size_t N>
KERNEL inline V polynomial(V u, const double (&c)[N])
{
    static_assert(N == 6 || N == 8);
    const V u2 = mul(u, u), u4 = mul(u2, u2);
    const V p01 = fmadd(splat(c[1]), u, splat(c[0]));
    const V p23 = fmadd(splat(c[3]), u, splat(c[2]));
    const V p45 = fmadd(splat(c[5]), u, splat(c[4]));
    const V low = fmadd(p23, u2, p01);
    if constexpr (N == 6)
        return fmadd(p45, u4, low);
    const V p67 = fmadd(splat(c[7]), u, splat(c[6]));
    return fmadd(fmadd(p67, u2, p45), u4, low);
}

// sin(x) for |x| < 1.49, by its series to x^17 (the next term is below
// 2^-46).
KERNEL inline V sine(V x)
{
    constexpr const double(&C)[8] = SINE_SERIES;
    const V x2 = mul(x, x);
    return fmadd(mul(polynomial(x2, C), x2), x, x);
}

// atanh(w) = w + w^3 / 3 + ... for |w| <= 0.1716, to w^13 (the next term
// is below 2^-39 of the result).
KERNEL inline V atanh_series(V w)
{
    constexpr double C[] = {1.0 / 3, 1.0 / 5,  1.0 / 7,
                            1.0 / 9, 1.0 / 11, 1.0 / 13};
    const V w2 = mul(w, w);
    return fmadd(mul(polynomial(w2, C), w2), w, w);
}

// The Mercator ordinate atanh(s) of sines s, |s| < 1.
KERNEL inline V ordinate(V s)
{
    const V a = absolute(s);
    const V t = div(add(splat(1.0), a), sub(splat(1.0), a));
    // t = 2^e m with m in [sqrt(1/2), sqrt(2)); t >= 1, so e >= 0.
    const I e = shift_right(sub64(bits(t), splat64(0x3fe6a09e667f3bcdLL)), 52);
    const V m = from_bits(sub64(bits(t), shift_left(e, 52)));
    // e as a double: small integers added to 2^52 fill its low bits.
    const V e_double =
        sub(from_bits(add64(e, splat64(0x4330000000000000LL))), splat(0x1p52));
    const V f = div(sub(m, splat(1.0)), add(m, splat(1.0)));
    // Below 0.17, e is 0 and f would carry t's rounding: the series in s.
    const V w = select(compare<_CMP_LT_OQ>(a, splat(0.17)), a, f);
    const V y = fmadd(e_double, splat(0.5 * LN2), atanh_series(w));
    return bit_or(y, bit_and(s, splat(-0.0)));
}

// The distance from a position (in tiles) to the nearer edge, in tiles,
// and the position's whole part.
KERNEL inline V to_nearer_edge(V position, V &whole)
{
    whole = floor(position);
    const V fraction = sub(position, whole);
    return min(fraction, sub(splat(1.0), fraction));
}

KERNEL inline M within(V value, V low, V high)
{
    return both(compare<_CMP_GE_OQ>(value, low),
                compare<_CMP_LT_OQ>(value, high));
}

// Whole numbers clamped to [0, last].
KERNEL inline V at_most(V whole, V last)
{
    return max(min(whole, last), splat(0.0));
}

// The edge nearest to a position in tiles, 0 to n.
KERNEL inline V nearest_edge(V position, V n)
{
    return min(max(floor(add(position, splat(0.5))), splat(0.0)), n);
}

// 2^z and 2^-z from the zooms' bits.
KERNEL inline V tiles_across(I z)
{
    return from_bits(shift_left(add64(z, splat64(1023)), 52));
}

KERNEL inline V tile_width(I z)
{
    return from_bits(shift_left(sub64(splat64(1023), z), 52));
}

// One group's estimates: the positions in tiles (the column's and the
// row's), their whole parts clamped to [0, n - 1] (columns near one edge
// already decided on it), and masks of the lanes whose column and row are
// settled or clear of every edge, and of the rows whose margin is under
// two rows, so that only a few edges can be in doubt.
struct Estimate {
    V guess, position, column, row;
    unsigned column_clear, row_clear, row_few;
};

KERNEL inline V latitude_sine(F lat)
{
    return sine(mul(widen(lat), splat(PI / 180.0)));
}

// Columns decided on their float32 edges, where the margin is under half
// a column (zoom 22 and below), so that only the nearest edge e can be in
// doubt: e if the point reaches its edge (one product and a difference, as
// edge_longitude computes it), else e - 1.
KERNEL inline V decided_column(V guess, F lon, V n, V inverse_n, V last)
{
    const V edge = nearest_edge(guess, n);
    const F west =
        sub(mul(mul(narrow(edge), narrow(inverse_n)), splat_float(360.0f)),
            splat_float(180.0f));
    const M reached = over_doubles(compare<_CMP_LE_OQ>(west, lon));
    return at_most(select(reached, edge, sub(edge, splat(1.0))), last);
}

// Up to zoom 24 only: above, float32 no longer holds every index.
KERNEL inline M to_zoom_24(I z)
{
    return greater64(splat64(25), z);
}

// Columns estimated, with the lanes whose estimate is clear of every edge,
// for groups with zooms above 22.
KERNEL inline void estimate_columns(Estimate &e, F lon, I z, V n, V inverse_n,
                                    V last)
{
    const V degrees_per_tile = mul(inverse_n, splat(360.0));
    const M to_24 = to_zoom_24(z);
    V whole_column;
    const V column_distance =
        mul(to_nearer_edge(e.guess, whole_column), degrees_per_tile);
    constexpr double COLUMN_MARGIN = 0x1p-15;
    const M column_clear =
        both(both(compare<_CMP_GT_OQ>(column_distance, splat(COLUMN_MARGIN)),
                  within(e.guess, splat(0.0), n)),
             to_24);
    const M column_single =
        both(compare<_CMP_LT_OQ>(splat(2.0 * COLUMN_MARGIN), degrees_per_tile),
             to_24);

    e.column = at_most(whole_column, last);
    e.column_clear = lanes(column_clear);
    const unsigned single = lanes(column_single);
    if ((single & ~e.column_clear) != 0) {
        e.column =
            select(column_single,
                   decided_column(e.guess, lon, n, inverse_n, last), e.column);
        e.column_clear |= single;
    }
}

// The estimates, given the latitudes' sines s and their ordinates y.
KERNEL inline Estimate estimate(F lon_f, F lat_f, I z, V s, V y,
                                bool near_edges_only)
{
    Estimate e;
    const V n = tiles_across(z), inverse_n = tile_width(z);
    const V degrees_per_tile = mul(inverse_n, splat(360.0));
    const M to_24 = to_zoom_24(z);

    e.guess = mul(mul(add(widen(lon_f), splat(180.0)), splat(1.0 / 360.0)), n);
    const V last = sub(n, splat(1.0));
    if (near_edges_only) {
        e.column = decided_column(e.guess, lon_f, n, inverse_n, last);
        e.column_clear = (1u << WIDTH) - 1;
    } else
        estimate_columns(e, lon_f, z, n, inverse_n, last);

    e.position = sub(mul(n, splat(0.5)), mul(y, mul(n, splat(0.5 / PI))));
    V whole_row;
    // A row is 360 cos(phi) / n degrees high; distances are compared
    // squared, so cos(phi)^2 = (1 - s)(1 + s) needs no root.
    const V row_degrees = mul(degrees_per_tile, degrees_per_tile);
    const V cos2 = mul(sub(splat(1.0), s), add(splat(1.0), s));
    const V rows_away = to_nearer_edge(e.position, whole_row);
    const V margin =
        fmadd(absolute(widen(lat_f)), splat(0x1.01p-20), splat(1e-30));
    const V margin2 = mul(margin, margin);
    const V row_size2 = mul(row_degrees, cos2);
    e.row_clear = lanes(
        both(both(compare<_CMP_GT_OQ>(
                      mul(mul(rows_away, rows_away), row_size2), margin2),
                  within(e.position, splat(0.0), n)),
             to_24));
    // margin < 2 rows
    e.row_few = lanes(
        both(compare<_CMP_LT_OQ>(margin2, mul(row_size2, splat(4.0))), to_24));
    e.row = at_most(whole_row, last);
    return e;
}

// A group's whole numbers (below 2^32) as int64, into the output from lane
// `first` on.
KERNEL inline void store_indices(Target out, int first, V whole)
{
    const I value = to_int64(whole);
    char *at = out.at + first * out.step;
    if (out.step == sizeof(std::int64_t)) {
        store(reinterpret_cast<std::int64_t *>(at), value);
        return;
    }
    std::int64_t index[WIDTH];
    store(index, value);
    for (int k = 0; k < WIDTH; ++k)
        std::memcpy(at + k * out.step, &index[k], sizeof index[k]);
}

// The lanes of a group that tile_accepts takes: longitudes in [-180, 180],
// latitudes within the map's edges (NaN neither), zooms 0 to MAX_ZOOM.
KERNEL inline unsigned accepted(F lon, F lat, I zoom)
{
    const FM coordinates =
        both(both(compare<_CMP_GE_OQ>(lon, splat_float(-180.0f)),
                  compare<_CMP_LE_OQ>(lon, splat_float(180.0f))),
             both(compare<_CMP_GE_OQ>(lat, splat_float(MAP_SOUTH_EDGE)),
                  compare<_CMP_LE_OQ>(lat, splat_float(MAP_NORTH_EDGE))));
    return lanes(coordinates) & zooms_accepted(zoom);
}

// Lanes of a group whose row a few edges decide, to the queue: those within
// the margin of the position P, k from lo to hi (at most five, as the
// margin is under two rows). Every edge before lo is north of the point
// and every edge past hi south of it, beyond the margin, so the row is the
// last of them the point reaches, or lo - 1: lo's entry writes lo or
// lo - 1, each later one its edge if reached.
KERNEL void queue_rows(unsigned queued, V position, I z, F lat, V s, Target y,
                       int first, PendingRows &pending)
{
    const V n = tiles_across(z);
    const V degrees_per_tile = mul(tile_width(z), splat(360.0));
    const V row_size2 = mul(mul(degrees_per_tile, degrees_per_tile),
                            mul(sub(splat(1.0), s), add(splat(1.0), s)));
    const V margin =
        fmadd(absolute(widen(lat)), splat(0x1.01p-20), splat(1e-30));
    // In rows, margin / sqrt(row_size2), by float's approximate reciprocal
    // root (within 2^-11) and made 2^-10 wider, so that no edge the
    // estimate's own test finds in doubt is left out (one more costs only
    // time); a square root and a division would add their long latencies.
    const V reach = fmadd(widen(mul(narrow(margin), rsqrt(narrow(row_size2)))),
                          splat(1.0 + 0x1p-10), splat(0x1p-30));
    const V low =
        min(max(sub(splat(0.0), floor(sub(reach, position))), splat(0.0)), n);
    const V high = max(min(floor(add(position, reach)), n), low);
    double from[WIDTH], to[WIDTH], scale[WIDTH], last[WIDTH];
    float latitude[WIDTH];
    store(from, low);
    store(to, high);
    store(scale, div(splat(1.0), n));
    store(last, sub(n, splat(1.0)));
    store(latitude, lat);
    for (; queued != 0; queued &= queued - 1) {
        const int j = std::countr_zero(queued);
        for (double edge = from[j]; edge <= to[j]; edge += 1.0) {
            const int k = pending.count++;
            pending.out[k] = y.at + (first + j) * y.step;
            pending.edge[k] = static_cast<float>(edge);
            pending.lat[k] = latitude[j];
            pending.scale[k] = static_cast<float>(scale[j]);
            pending.last[k] = static_cast<float>(last[j]);
            pending.second[k] = edge != from[j];
        }
    }
}

// Thirty-two lanes as independent groups (eight of four, or four of eight):
// each group's estimate is a long chain of dependent operations, and
// several in flight keep the CPU busy where one would leave it waiting.
KERNEL bool tiles32(bool doubles, Column lon_in, Column lat_in, Column zoom_in,
                    Target x, Target y, PendingRows &pending)
{
    constexpr int GROUPS = TILE_LANES / WIDTH;
    constexpr unsigned GROUP = (1u << WIDTH) - 1;
    F lon[GROUPS], lat[GROUPS];
    I zoom[GROUPS];
    unsigned accepted_lanes = 0;
    for (int g = 0; g < GROUPS; ++g) {
        const int first = WIDTH * g;
        lon[g] =
            load_floats(doubles, lon_in.at + first * lon_in.step, lon_in.step);
        lat[g] =
            load_floats(doubles, lat_in.at + first * lat_in.step, lat_in.step);
        zoom[g] = load_int64(zoom_in.at + first * zoom_in.step, zoom_in.step);
        accepted_lanes |= accepted(lon[g], lat[g], zoom[g]) << first;
    }
    if (accepted_lanes != ALL_LANES) [[unlikely]]
        return false;
    // Step by step across the groups, so that the processor has the
    // chains side by side: one group's estimate whole, then the next's,
    // is longer than it looks ahead.
    V sines[GROUPS], ordinates[GROUPS];
    for (int g = 0; g < GROUPS; ++g)
        sines[g] = latitude_sine(lat[g]);
    for (int g = 0; g < GROUPS; ++g)
        ordinates[g] = ordinate(sines[g]);
    Estimate e[GROUPS];
    unsigned clear = 0;
    for (int g = 0; g < GROUPS; ++g) {
        const bool near_edges_only =
            lanes(greater64(zoom[g], splat64(22))) == 0;
        e[g] = estimate(lon[g], lat[g], zoom[g], sines[g], ordinates[g],
                        near_edges_only);
        clear |= (e[g].column_clear & e[g].row_clear) << (WIDTH * g);
    }
    for (int g = 0; g < GROUPS; ++g) {
        store_indices(x, WIDTH * g, e[g].column);
        store_indices(y, WIDTH * g, e[g].row);
    }
    if (clear == ALL_LANES) [[likely]]
        return true;

    // Rows that a few edges decide go to the queue straight from the
    // registers (and are clear for the rest); most often nothing else is
    // in doubt.
    unsigned open = 0;
    for (int g = 0; g < GROUPS; ++g) {
        const unsigned row_doubt = ~e[g].row_clear & GROUP;
        const unsigned queued = row_doubt & e[g].row_few;
        if (queued != 0)
            queue_rows(queued, e[g].position, zoom[g], lat[g], sines[g], y,
                       WIDTH * g, pending);
        e[g].row_clear |= queued;
        open |= ((~e[g].column_clear & GROUP) | (row_doubt & ~queued))
                << (WIDTH * g);
    }
    if (open == 0) {
        decide_rows(pending, false);
        return true;
    }

    Doubt d;
    d.column_clear = d.row_clear = 0;
    for (int g = 0; g < GROUPS; ++g) {
        const int first = WIDTH * g;
        store(d.lon + first, lon[g]);
        store(d.lat + first, lat[g]);
        store(d.zoom + first, zoom[g]);
        store(d.column + first, e[g].column);
        store(d.row + first, e[g].row);
        d.column_clear |= e[g].column_clear << first;
        d.row_clear |= e[g].row_clear << first;
    }
    decide_doubt(d, x, y, pending);
    return true;
}
