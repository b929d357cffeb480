#include "proximity.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <new>
#include <numbers>
#include <thread>

namespace quorlin::proximity {

namespace {

// How far the float32 distance may be from the exact distance between the
// same float32 points: 64 m and 2^-14 of the distance, sixteen times what
// was ever measured (under 4 m).
constexpr double SLACK_METRES = 64.0;
constexpr double SLACK_SHARE = 0x1p-14;
constexpr double RADIUS = static_cast<double>(MEAN_EARTH_RADIUS_M);

constexpr std::uint32_t LEAF_POINTS = 12;
// Left points a block: the unit of work between threads, and of results.
constexpr std::int64_t BLOCK = 512;

struct Unit {
    double x, y, z;
};

// The exact direction of a float32 point, in double (its own rounding is
// far below the slack).
Unit unit_vector(float lon, float lat) noexcept
{
    constexpr double RAD = std::numbers::pi / 180.0;
    const double phi = static_cast<double>(lat) * RAD;
    const double lambda = static_cast<double>(lon) * RAD;
    const double c = std::cos(phi);
    return {c * std::cos(lambda), c * std::sin(lambda), std::sin(phi)};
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

struct Join::Query {
    std::int64_t i;
    Unit unit;
    PreparedPoint prepared;
};

Join::Join(PointSet left, PointSet right) : left_(left)
{
    for (std::int64_t j = 0; j < right.count; ++j) {
        const auto lon = static_cast<float>(right.lon[j]);
        const auto lat = static_cast<float>(right.lat[j]);
        if (!valid_coordinates(lon, lat)) {
            refused_ = true;
            continue;
        }
        const Unit u = unit_vector(lon, lat);
        x_.push_back(u.x);
        y_.push_back(u.y);
        z_.push_back(u.z);
        prepared_.push_back(prepare_point(lon, lat));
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
            node.lo[a] = INFINITY;
            node.hi[a] = -INFINITY;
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

void Join::search_within(const Query &q, double chord2,
                         std::vector<Pair> &out) const
{
    const std::size_t first = out.size();
    std::int32_t stack[2 * 64 + 2];  // the tree is under 64 levels deep
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const Node &node = nodes_[static_cast<std::size_t>(stack[--depth])];
        if (box_distance2(node.lo, node.hi, q.unit) > chord2)
            continue;
        if (node.left >= 0) {
            stack[depth++] = node.right;
            stack[depth++] = node.left;
            continue;
        }
        for (std::uint32_t k = node.begin; k < node.end; ++k) {
            const double d2 = squared(x_[k] - q.unit.x) +
                              squared(y_[k] - q.unit.y) +
                              squared(z_[k] - q.unit.z);
            if (d2 > chord2)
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
    const double angle = 2.0 * std::asin(std::min(1.0, 0.5 * chord));
    return chord_bound(angle * RADIUS * (1.0 + SLACK_SHARE) + SLACK_METRES);
}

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
            const double d2 = squared(x_[p] - q.unit.x) +
                              squared(y_[p] - q.unit.y) +
                              squared(z_[p] - q.unit.z);
            if (d2 > bound)
                continue;
            found.push_back({d2, p});
            if (kth.size() == full && d2 >= kth.back())
                continue;
            if (kth.size() == full)
                kth.pop_back();
            kth.insert(std::upper_bound(kth.begin(), kth.end(), d2), d2);
            if (kth.size() == full)
                bound = std::min(outer,
                                 squared(chord_reach(std::sqrt(kth.back()))));
        }
    }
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

template <class Visit>
Join::Status Join::run(unsigned threads, Visit visit)
{
    const std::int64_t count = left_.count;
    const std::int64_t block_count = (count + BLOCK - 1) / BLOCK;
    blocks_.assign(static_cast<std::size_t>(block_count), {});
    pairs_ = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> stop{false}, no_memory{false}, refused{false};
    auto work = [&]() {
        try {
            Scratch scratch;
            for (;;) {
                const std::int64_t b = next.fetch_add(1);
                if (b >= block_count || stop.load(std::memory_order_relaxed))
                    return;
                std::vector<Pair> &out = blocks_[static_cast<std::size_t>(b)];
                const std::int64_t end = std::min(count, (b + 1) * BLOCK);
                for (std::int64_t i = b * BLOCK; i < end; ++i) {
                    const auto lon = static_cast<float>(left_.lon[i]);
                    const auto lat = static_cast<float>(left_.lat[i]);
                    if (!valid_coordinates(lon, lat)) {
                        refused.store(true, std::memory_order_relaxed);
                        continue;
                    }
                    if (nodes_.empty())
                        continue;
                    const Query q{i, unit_vector(lon, lat),
                                  prepare_point(lon, lat)};
                    if (!visit(q, out, scratch)) {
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
    const auto helpers = static_cast<unsigned>(std::max<std::int64_t>(
        0, std::min<std::int64_t>(threads, block_count) - 1));
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 0; t < helpers; ++t)
            pool.emplace_back(work);
    } catch (const std::exception &) {
        // Fewer threads than asked: those started, and this one, do it.
    }
    work();
    for (std::thread &thread : pool)
        thread.join();
    refused_ = refused_ || refused.load();
    if (no_memory.load())
        return Status::no_memory;
    if (stop.load())
        return Status::too_many;
    for (const auto &block : blocks_)
        pairs_ += block.size();
    return Status::done;
}

Join::Status Join::within(double meters, std::uint64_t max_pairs,
                          unsigned threads)
{
    const double chord = chord_bound(meters);
    const double chord2 = chord * chord;
    std::atomic<std::uint64_t> total{0};
    return run(threads,
               [&](const Query &q, std::vector<Pair> &out, Scratch &) {
                   const std::size_t before_count = out.size();
                   search_within(q, chord2, out);
                   // Candidates past `meters` by the float32 distance leave
                   // here: sorted by distance, they are the tail.
                   auto keep = std::partition_point(
                       out.begin() + static_cast<std::ptrdiff_t>(before_count),
                       out.end(), [meters](const Pair &p) {
                           return static_cast<double>(p.distance) <= meters;
                       });
                   out.erase(keep, out.end());
                   const auto added =
                       static_cast<std::uint64_t>(out.size() - before_count);
                   return total.fetch_add(added) + added <= max_pairs;
               });
}

Join::Status Join::nearest(std::int64_t k, double max_meters, unsigned threads)
{
    return run(threads, [&](const Query &q, std::vector<Pair> &out,
                            Scratch &scratch) {
        search_nearest(q, k, max_meters, scratch, scratch.best);
        out.insert(out.end(), scratch.best.begin(), scratch.best.end());
        return true;
    });
}

void Join::write(std::int64_t *i, std::int64_t *j, double *distance,
                 unsigned threads) const
{
    std::vector<std::uint64_t> starts(blocks_.size() + 1, 0);
    for (std::size_t b = 0; b < blocks_.size(); ++b)
        starts[b + 1] = starts[b] + blocks_[b].size();
    auto copy = [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b) {
            std::uint64_t at = starts[b];
            for (const Pair &pair : blocks_[b]) {
                i[at] = pair.i;
                j[at] = pair.j;
                distance[at] = static_cast<double>(pair.distance);
                ++at;
            }
        }
    };
    const std::size_t count = blocks_.size();
    const unsigned parts = static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(threads, pairs_ / 65536)));
    std::vector<std::thread> pool;
    std::size_t first = 0;
    for (unsigned p = 1; p < parts; ++p) {
        const std::size_t last = count * p / parts;
        try {
            pool.emplace_back(copy, first, last);
            first = last;
        } catch (const std::exception &) {
            break;
        }
    }
    copy(first, count);
    for (std::thread &thread : pool)
        thread.join();
}

}  // namespace quorlin::proximity
