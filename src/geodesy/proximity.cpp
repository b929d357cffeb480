#include "proximity.hpp"

#include "workers.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <numbers>
#include <utility>

namespace quorlin::proximity {

namespace {

// How far the float32 distance may be from the exact distance between the
// same float32 points: 64 m and 2^-14 of the distance, sixteen times what
// was ever measured (under 4 m).
constexpr double SLACK_METRES = 64.0;
constexpr double SLACK_SHARE = 0x1p-14;
constexpr double RADIUS = static_cast<double>(MEAN_EARTH_RADIUS_M);

constexpr std::uint32_t LEAF_POINTS = 32;
// Left points a block: the unit of work between threads, and of results.
constexpr std::int64_t BLOCK = 512;
// Queries searched together by nearest (see search_nearest_group).
constexpr std::size_t GROUP = 16;

// A point's direction from the float32 sine and cosine its distance takes
// (prepare_point) and those of its longitude: within a few 1e-7 of the
// exact one, under a metre on the ground, well inside the slack.
Unit unit_vector(const PreparedPoint &p) noexcept
{
    const float c = p.cos_phi;
    return {static_cast<double>(c * cosf(p.lambda)),
            static_cast<double>(c * sinf(p.lambda)),
            static_cast<double>(p.sin_phi)};
}

double squared(double v) noexcept
{
    return v * v;
}

}  // namespace

double chord_bound(double meters)
{
    const double angle =
        (meters + SLACK_METRES) / ((1.0 - SLACK_SHARE) * RADIUS);
    if (!(angle < std::numbers::pi))
        return 3.0;  // past the antipode: everything
    // A hair more, for the rounding of the chords themselves.
    return 2.0 * std::sin(0.5 * angle) * (1.0 + 0x1p-40) + 0x1p-60;
}

Join::Join(PointSet left, PointSet right) : left_(left)
{
    for (std::int64_t j = 0; j < right.count; ++j) {
        const auto lon = static_cast<float>(right.lon[j]);
        const auto lat = static_cast<float>(right.lat[j]);
        if (!valid_coordinates(lon, lat)) {
            refused_ = true;
            continue;
        }
        const PreparedPoint prepared = prepare_point(lon, lat);
        const Unit u = unit_vector(prepared);
        x_.push_back(u.x);
        y_.push_back(u.y);
        z_.push_back(u.z);
        prepared_.push_back(prepared);
        index_.push_back(j);
    }
    build();
}

// A k-d tree over the points, split at the median of the widest side;
// the points are reordered to the tree's order, so leaves are contiguous.
void Join::build()
{
    nodes_.clear();
    const auto n = static_cast<std::uint32_t>(index_.size());
    if (n == 0)
        return;
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t k = 0; k < n; ++k)
        order[k] = k;
    const double *axes[3] = {x_.data(), y_.data(), z_.data()};
    struct Pending {
        std::uint32_t node, begin, end;
    };
    std::vector<Pending> pending;
    nodes_.push_back({});
    pending.push_back({0, 0, n});
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        Node node{};
        for (int a = 0; a < 3; ++a) {
            node.lo[a] = HUGE_VAL;
            node.hi[a] = -HUGE_VAL;
        }
        for (std::uint32_t k = p.begin; k < p.end; ++k)
            for (int a = 0; a < 3; ++a) {
                node.lo[a] = std::min(node.lo[a], axes[a][order[k]]);
                node.hi[a] = std::max(node.hi[a], axes[a][order[k]]);
            }
        node.left = node.right = -1;
        node.begin = p.begin;
        node.end = p.end;
        if (p.end - p.begin > LEAF_POINTS) {
            int axis = 0;
            for (int a = 1; a < 3; ++a)
                if (node.hi[a] - node.lo[a] > node.hi[axis] - node.lo[axis])
                    axis = a;
            const std::uint32_t middle = p.begin + (p.end - p.begin) / 2;
            const double *values = axes[axis];
            std::nth_element(order.begin() + p.begin, order.begin() + middle,
                             order.begin() + p.end,
                             [values](std::uint32_t a, std::uint32_t b) {
                                 return values[a] < values[b];
                             });
            node.left = static_cast<std::int32_t>(nodes_.size());
            node.right = node.left + 1;
            nodes_.push_back({});
            nodes_.push_back({});
            pending.push_back(
                {static_cast<std::uint32_t>(node.right), middle, p.end});
            pending.push_back(
                {static_cast<std::uint32_t>(node.left), p.begin, middle});
        }
        nodes_[p.node] = node;
    }
    // The points in tree order.
    auto reorder = [&order](auto &values) {
        auto copy = values;
        for (std::size_t k = 0; k < order.size(); ++k)
            values[k] = copy[order[k]];
    };
    reorder(x_);
    reorder(y_);
    reorder(z_);
    reorder(prepared_);
    reorder(index_);
}

namespace {

double box_distance2(const double lo[3], const double hi[3], const Unit &q)
{
    const double p[3] = {q.x, q.y, q.z};
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double below = lo[a] - p[a], above = p[a] - hi[a];
        if (below > 0.0)
            sum += below * below;
        else if (above > 0.0)
            sum += above * above;
    }
    return sum;
}

bool before(const Pair &a, const Pair &b) noexcept
{
    return a.distance != b.distance ? a.distance < b.distance : a.j < b.j;
}

}  // namespace

double Join::chord2(std::uint32_t p, const Unit &u) const noexcept
{
    return squared(x_[p] - u.x) + squared(y_[p] - u.y) + squared(z_[p] - u.z);
}

void Join::search_within(const Query &q, double bound,
                         std::vector<Pair> &out) const
{
    const std::size_t first = out.size();
    std::int32_t stack[2 * 64 + 2];  // the tree is under 64 levels deep
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const Node &node = nodes_[static_cast<std::size_t>(stack[--depth])];
        if (box_distance2(node.lo, node.hi, q.unit) > bound)
            continue;
        if (node.left >= 0) {
            stack[depth++] = node.right;
            stack[depth++] = node.left;
            continue;
        }
        for (std::uint32_t k = node.begin; k < node.end; ++k) {
            if (chord2(k, q.unit) > bound)
                continue;
            out.push_back({q.i, index_[k],
                           distance_unchecked(q.prepared, prepared_[k],
                                              MEAN_EARTH_RADIUS_M)});
        }
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              before);
}

// The chord of a float32 distance's largest possible answer for points
// `chord` apart: how far a point may be and still beat one at `chord`.
double chord_reach(double chord)
{
    // 2 asin(c / 2) <= c + c^3 / (24 - 6 c^2) (the series of asin, each
    // term bounded by the last's), and a chord is shorter than its angle:
    // no sine or arcsine on the path of every query.
    if (!(chord < 1.9))
        return 3.0;
    const double c2 = chord * chord;
    const double angle = chord + chord * c2 / (24.0 - 6.0 * c2);
    const double reach =
        (angle * RADIUS * (1.0 + SLACK_SHARE) + 2.0 * SLACK_METRES) /
        ((1.0 - SLACK_SHARE) * RADIUS);
    return reach * (1.0 + 0x1p-40) + 0x1p-60;
}

// k points within the farthest of them bound the k-th nearest; nothing
// past that chord's reach can be among the nearest.
double Join::warm_bound(const std::vector<std::uint32_t> &known, const Unit &u,
                        double outer) const noexcept
{
    double farthest = 0.0;
    for (const std::uint32_t p : known)
        farthest = std::max(farthest, chord2(p, u));
    return std::min(outer, squared(chord_reach(std::sqrt(farthest))));
}

// `entry` joins the k smallest chords so far (sorted), if it is one; with
// k of them, nothing past the reach of the k-th can be among the nearest.
namespace {

template <class Near>
void keep_nearest(std::vector<Near> &kth, std::size_t full, Near entry,
                  double &bound)
{
    if (kth.size() == full && entry.d2 >= kth.back().d2)
        return;
    if (kth.size() == full)
        kth.pop_back();
    kth.insert(std::upper_bound(
                   kth.begin(), kth.end(), entry,
                   [](const Near &a, const Near &b) { return a.d2 < b.d2; }),
               entry);
    if (kth.size() == full)
        bound =
            std::min(bound, squared(chord_reach(std::sqrt(kth.back().d2))));
}

}  // namespace

// One pass over the tree by chord, keeping every point that could still
// be among the k nearest by the float32 distance: those within the reach
// of the k-th nearest by chord. Then the float32 distance decides.
void Join::search_nearest(const Query &q, std::int64_t k, double max_meters,
                          Scratch &scratch, std::vector<Pair> &best) const
{
    best.clear();
    const auto full = static_cast<std::size_t>(k);
    const double outer =
        std::isinf(max_meters) ? 9.0 : squared(chord_bound(max_meters));
    auto &kth = scratch.kth;      // the k smallest chords so far, sorted
    auto &found = scratch.found;  // (chord^2, point) within the bound
    kth.clear();
    found.clear();
    double bound = outer;
    // The last query's answer is near this one in the queries' order.
    if (scratch.previous.size() == full)
        bound = warm_bound(scratch.previous, q.unit, outer);
    // Two entries a level at most; the tree is under 64 levels deep.
    Scratch::Visit stack[2 * 64 + 2];
    int depth = 0;
    stack[depth++] = {0, box_distance2(nodes_[0].lo, nodes_[0].hi, q.unit)};
    while (depth > 0) {
        const Scratch::Visit visit = stack[--depth];
        if (visit.d2 > bound)
            continue;
        const Node &node = nodes_[static_cast<std::size_t>(visit.node)];
        if (node.left >= 0) {
            const Node &a = nodes_[static_cast<std::size_t>(node.left)];
            const Node &b = nodes_[static_cast<std::size_t>(node.right)];
            const double da = box_distance2(a.lo, a.hi, q.unit);
            const double db = box_distance2(b.lo, b.hi, q.unit);
            // The nearer child on top, so it is searched first.
            if (da <= db) {
                stack[depth++] = {node.right, db};
                stack[depth++] = {node.left, da};
            } else {
                stack[depth++] = {node.left, da};
                stack[depth++] = {node.right, db};
            }
            continue;
        }
        for (std::uint32_t p = node.begin; p < node.end; ++p) {
            const double d2 = chord2(p, q.unit);
            if (d2 > bound)
                continue;
            found.push_back({d2, p});
            keep_nearest(kth, full, Scratch::Near{d2, p}, bound);
        }
    }
    finish_nearest(q, k, max_meters, bound, scratch, best);
}

// The k nearest by the float32 distance of those found within `bound`
// (tightened by the k nearest by chord), ties to the smaller j; the k
// nearest by chord are the next query's warm start.
void Join::finish_nearest(const Query &q, std::int64_t k, double max_meters,
                          double bound, Scratch &scratch,
                          std::vector<Pair> &best) const
{
    const auto full = static_cast<std::size_t>(k);
    auto &previous = scratch.previous;
    const auto &kth = scratch.kth;
    const auto &found = scratch.found;
    best.clear();
    previous.clear();
    if (kth.size() == full)
        for (const Scratch::Near &n : kth)
            previous.push_back(n.point);
    for (const Scratch::Near &n : found) {
        if (n.d2 > bound)
            continue;
        const Pair pair{q.i, index_[n.point],
                        distance_unchecked(q.prepared, prepared_[n.point],
                                           MEAN_EARTH_RADIUS_M)};
        if (static_cast<double>(pair.distance) <= max_meters)
            best.push_back(pair);
    }
    if (best.size() > full) {
        std::partial_sort(best.begin(),
                          best.begin() + static_cast<std::ptrdiff_t>(full),
                          best.end(), before);
        best.resize(full);
    } else {
        std::sort(best.begin(), best.end(), before);
    }
}

// The nearest of a group of queries that follow each other in the
// queries' spatial order, with one pass over the tree for all of them: the
// first query is searched alone, and its k nearest bound every other's k-th
// nearest (a query at most the farthest of them away has k points that
// near). Every point within the reach of that bound of some query is within
// it of the group's box: those are gathered once, and each query scans
// them side by side. A group too spread out for that is searched a query
// at a time.
void Join::search_nearest_group(const Query *queries, std::size_t count,
                                std::int64_t k, double max_meters,
                                Scratch &scratch, std::vector<Pair> &out) const
{
    const auto full = static_cast<std::size_t>(k);
    const auto one_by_one = [&](std::size_t from) {
        for (std::size_t g = from; g < count; ++g) {
            search_nearest(queries[g], k, max_meters, scratch, scratch.best);
            out.insert(out.end(), scratch.best.begin(), scratch.best.end());
        }
    };
    search_nearest(queries[0], k, max_meters, scratch, scratch.best);
    out.insert(out.end(), scratch.best.begin(), scratch.best.end());
    if (count == 1 || full == 0 || scratch.previous.size() != full)
        return one_by_one(1);
    const double outer =
        std::isinf(max_meters) ? 9.0 : squared(chord_bound(max_meters));
    // Each query's starting bound, and the group's box and largest bound.
    double bounds[GROUP];
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    double reach2 = 0.0;
    for (std::size_t g = 1; g < count; ++g) {
        const Unit &u = queries[g].unit;
        bounds[g] = warm_bound(scratch.previous, u, outer);
        reach2 = std::max(reach2, bounds[g]);
        const double v[3] = {u.x, u.y, u.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], v[a]);
            hi[a] = std::max(hi[a], v[a]);
        }
    }
    // The points within reach of the box.
    auto &candidates = scratch.candidates;
    candidates.clear();
    const std::size_t most = 64 * count;
    std::int32_t stack[2 * 64 + 2];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const Node &node = nodes_[static_cast<std::size_t>(stack[--depth])];
        double gap2 = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double gap = std::max(node.lo[a] - hi[a], 0.0) +
                               std::max(lo[a] - node.hi[a], 0.0);
            gap2 += gap * gap;
        }
        if (gap2 > reach2)
            continue;
        if (node.left >= 0) {
            stack[depth++] = node.right;
            stack[depth++] = node.left;
            continue;
        }
        for (std::uint32_t p = node.begin; p < node.end; ++p)
            if (box_distance2(lo, hi, {x_[p], y_[p], z_[p]}) <= reach2)
                candidates.push_back(p);
        if (candidates.size() > most)
            return one_by_one(1);
    }
    const std::size_t n = candidates.size();
    scratch.cx.resize(n);
    scratch.cy.resize(n);
    scratch.cz.resize(n);
    scratch.d2.resize(n);
    double *cx = scratch.cx.data(), *cy = scratch.cy.data(),
           *cz = scratch.cz.data(), *d2 = scratch.d2.data();
    for (std::size_t c = 0; c < n; ++c) {
        cx[c] = x_[candidates[c]];
        cy[c] = y_[candidates[c]];
        cz[c] = z_[candidates[c]];
    }
    for (std::size_t g = 1; g < count; ++g) {
        const Query &q = queries[g];
        // Apart from the branches, so that it runs in vector lanes.
        for (std::size_t c = 0; c < n; ++c)
            d2[c] = squared(cx[c] - q.unit.x) + squared(cy[c] - q.unit.y) +
                    squared(cz[c] - q.unit.z);
        // The k nearest by chord first, which bound the rest; then only
        // the points within their reach.
        double bound = bounds[g];
        auto &kth = scratch.kth;
        kth.clear();
        if (full == 1) {
            // Four chains of minima side by side: one would wait on each
            // comparison in turn.
            double m[4] = {HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL};
            std::size_t c = 0;
            for (; c + 4 <= n; c += 4)
                for (int lane = 0; lane < 4; ++lane)
                    m[lane] = std::min(m[lane], d2[c + lane]);
            for (; c < n; ++c)
                m[0] = std::min(m[0], d2[c]);
            const double nearest =
                std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
            if (nearest <= bound)
                bound =
                    std::min(bound, squared(chord_reach(std::sqrt(nearest))));
        } else {
            for (std::size_t c = 0; c < n; ++c)
                if (d2[c] <= bound)
                    keep_nearest(kth, full,
                                 Scratch::Near{d2[c], candidates[c]}, bound);
        }
        // Few are within the bound: one test a quarter.
        auto &found = scratch.found;
        found.clear();
        std::size_t c = 0;
        for (; c + 4 <= n; c += 4) {
            if (!((d2[c] <= bound) | (d2[c + 1] <= bound) |
                  (d2[c + 2] <= bound) | (d2[c + 3] <= bound)))
                continue;
            for (std::size_t e = c; e < c + 4; ++e)
                if (d2[e] <= bound)
                    found.push_back({d2[e], candidates[e]});
        }
        for (; c < n; ++c)
            if (d2[c] <= bound)
                found.push_back({d2[c], candidates[c]});
        if (full == 1 && !found.empty())
            kth.push_back(*std::min_element(
                found.begin(), found.end(),
                [](const Scratch::Near &a, const Scratch::Near &b) {
                    return a.d2 < b.d2;
                }));
        finish_nearest(q, k, max_meters, bound, scratch, scratch.best);
        out.insert(out.end(), scratch.best.begin(), scratch.best.end());
    }
}

// Spreads the low 15 bits of v to every second bit.
std::uint64_t spread_bits(std::uint64_t v) noexcept
{
    v &= 0x7fff;
    v = (v | (v << 8)) & 0x00ff00ff;
    v = (v | (v << 4)) & 0x0f0f0f0f;
    v = (v | (v << 2)) & 0x33333333;
    v = (v | (v << 1)) & 0x55555555;
    return v;
}

// The left points the distance takes, in an order that keeps neighbours
// together (the Morton order of a 2^15 by 2^15 grid of longitudes and
// latitudes), so that each query finds the tree where the last one left it
// and starts from its answer, and a group of them is compact. Only speed
// rests on the order: no sine or cosine for it. Two counting passes of
// fifteen bits each.
void Join::order_queries()
{
    std::vector<std::uint64_t> keyed;
    keyed.reserve(static_cast<std::size_t>(left_.count));
    for (std::int64_t i = 0; i < left_.count; ++i) {
        const auto lon = static_cast<float>(left_.lon[i]);
        const auto lat = static_cast<float>(left_.lat[i]);
        if (!valid_coordinates(lon, lat)) {
            refused_ = true;
            continue;
        }
        const auto column = static_cast<std::uint64_t>(
            (static_cast<double>(lon) + 180.0) * (32767.99 / 360.0));
        const auto row = static_cast<std::uint64_t>(
            (static_cast<double>(lat) + 90.0) * (32767.99 / 180.0));
        const std::uint64_t key = spread_bits(column) | spread_bits(row) << 1;
        keyed.push_back(key << 34 | static_cast<std::uint64_t>(i));
    }
    order_.resize(keyed.size());
    std::vector<std::uint32_t> counts(1u << 15);
    for (const int shift : {34, 49}) {
        std::fill(counts.begin(), counts.end(), 0u);
        for (const std::uint64_t k : keyed)
            ++counts[(k >> shift) & 0x7fff];
        std::uint32_t total = 0;
        for (std::uint32_t &count : counts)
            total += std::exchange(count, total);
        for (const std::uint64_t k : keyed)
            order_[counts[(k >> shift) & 0x7fff]++] = k;
        keyed.swap(order_);
    }
    for (std::uint64_t &entry : keyed)
        entry &= (std::uint64_t{1} << 34) - 1;
    order_.swap(keyed);
}

template <class Visit>
Join::Status Join::run(unsigned threads, Visit visit)
{
    order_queries();
    const auto count = static_cast<std::int64_t>(order_.size());
    const std::int64_t block_count = (count + BLOCK - 1) / BLOCK;
    blocks_.assign(static_cast<std::size_t>(block_count), {});
    pairs_ = 0;
    if (nodes_.empty())
        return Status::done;
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> stop{false}, no_memory{false};
    auto work = [&]() {
        try {
            Scratch scratch;
            for (;;) {
                const std::int64_t b = next.fetch_add(1);
                if (b >= block_count || stop.load(std::memory_order_relaxed))
                    return;
                std::vector<Pair> &out =
                    blocks_[static_cast<std::size_t>(b)].pairs;
                scratch.previous.clear();
                const std::int64_t end = std::min(count, (b + 1) * BLOCK);
                // The block's coordinates first, in a loop of loads alone:
                // in the queries' order they are scattered over the input,
                // and these misses then overlap.
                float lons[BLOCK], lats[BLOCK];
                const std::int64_t first = b * BLOCK;
                for (std::int64_t at = first; at < end; ++at) {
                    const std::uint64_t i =
                        order_[static_cast<std::size_t>(at)];
                    lons[at - first] = static_cast<float>(left_.lon[i]);
                    lats[at - first] = static_cast<float>(left_.lat[i]);
                }
                auto &group = scratch.group;
                for (std::int64_t at = first; at < end;) {
                    group.clear();
                    for (; at < end && group.size() < GROUP; ++at) {
                        const auto i = static_cast<std::int64_t>(
                            order_[static_cast<std::size_t>(at)]);
                        const PreparedPoint prepared =
                            prepare_point(lons[at - first], lats[at - first]);
                        group.push_back({i, unit_vector(prepared), prepared});
                    }
                    if (!visit(group.data(), group.size(), out, scratch)) {
                        stop.store(true);
                        return;
                    }
                }
            }
        } catch (const std::bad_alloc &) {
            no_memory.store(true);
            stop.store(true);
        }
    };
    run_on_threads(static_cast<unsigned>(std::max<std::int64_t>(
                       1, std::min<std::int64_t>(threads, block_count))),
                   work);
    if (no_memory.load())
        return Status::no_memory;
    if (stop.load())
        return Status::too_many;
    for (const auto &block : blocks_)
        pairs_ += block.pairs.size();
    return Status::done;
}

Join::Status Join::within(double meters, std::uint64_t max_pairs,
                          unsigned threads)
{
    const double chord = chord_bound(meters);
    const double chord2 = chord * chord;
    std::atomic<std::uint64_t> total{0};
    return run(threads, [&](const Query *queries, std::size_t count,
                            std::vector<Pair> &out, Scratch &) {
        for (std::size_t g = 0; g < count; ++g) {
            const std::size_t before_count = out.size();
            search_within(queries[g], chord2, out);
            // Candidates past `meters` by the float32 distance
            // leave here: sorted by distance, they are the tail.
            auto keep = std::partition_point(
                out.begin() + static_cast<std::ptrdiff_t>(before_count),
                out.end(), [meters](const Pair &p) {
                    return static_cast<double>(p.distance) <= meters;
                });
            out.erase(keep, out.end());
            const auto added =
                static_cast<std::uint64_t>(out.size() - before_count);
            if (total.fetch_add(added) + added > max_pairs)
                return false;
        }
        return true;
    });
}

Join::Status Join::nearest(std::int64_t k, double max_meters, unsigned threads)
{
    return run(threads, [&](const Query *queries, std::size_t count,
                            std::vector<Pair> &out, Scratch &scratch) {
        search_nearest_group(queries, count, k, max_meters, scratch, out);
        return true;
    });
}

// The blocks hold each query's pairs together, sorted, in the queries'
// spatial order: each i's pairs go to where i's turn comes.
void Join::write(std::int64_t *i, std::int64_t *j, double *distance,
                 unsigned threads) const
{
    std::vector<std::uint64_t> at(static_cast<std::size_t>(left_.count) + 1,
                                  0);
    for (const auto &block : blocks_)
        for (const Pair &pair : block.pairs)
            ++at[static_cast<std::size_t>(pair.i) + 1];
    for (std::size_t k = 1; k < at.size(); ++k)
        at[k] += at[k - 1];
    // Each i's pairs are in one block, so threads on other blocks never
    // touch its place.
    auto copy = [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b)
            for (const Pair &pair : blocks_[b].pairs) {
                const std::uint64_t slot =
                    at[static_cast<std::size_t>(pair.i)]++;
                i[slot] = pair.i;
                j[slot] = pair.j;
                distance[slot] = static_cast<double>(pair.distance);
            }
    };
    const std::size_t count = blocks_.size();
    const unsigned parts = static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(threads, pairs_ / 65536)));
    split_over_threads(
        count, parts, [&](unsigned p) { return count * p / parts; }, copy);
}

}  // namespace quorlin::proximity
