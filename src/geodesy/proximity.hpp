// Proximity joins with quorlin's own distance: every pair of two point sets
// within a distance, or each point's k nearest of the other set, exact
// against great_circle_distance's float32 answer.
//
// The second set is indexed in a k-d tree of unit vectors (doubles). Each
// query finds candidates by chord length, then decides each candidate by
// the float32 distance itself. The index may prune only what the float32
// distance cannot bring back: it errs from the exact distance between the
// same float32 points by a few metres at most (4 m measured over millions
// of pairs: antipodes, the antimeridian, the poles, metres apart), so the
// index keeps every point within DISTANCE_SLACK of the bound.
//
// Points that great_circle_distance refuses (valid_coordinates) take part
// in no pair; `refused()` says whether there were any.
#pragma once

#include <cstdint>
#include <vector>

#include "geodesy.hpp"

namespace quorlin::proximity {

struct PointSet {
    const double *lon, *lat;  // rounded to float32 here, as the ufuncs do
    std::int64_t count;
};

struct Pair {
    std::int64_t i, j;
    float distance;
};

// A point's direction on the unit sphere.
struct Unit {
    double x, y, z;
};

class Join {
  public:
    // Indexes `right`; `left` is read as the queries run.
    Join(PointSet left, PointSet right);

    enum class Status : std::uint8_t { done, too_many, no_memory };

    // Every pair (i in left, j in right) whose distance is <= meters
    // (meters >= 0, not NaN); more than max_pairs: too_many.
    Status within(double meters, std::uint64_t max_pairs, unsigned threads);
    // Each left point's k nearest right points within max_meters (which
    // may be infinite), ties to the smaller j.
    Status nearest(std::int64_t k, double max_meters, unsigned threads);

    // After done: the pairs by i, then distance, then j.
    std::uint64_t pairs() const noexcept { return pairs_; }
    void write(std::int64_t *i, std::int64_t *j, double *distance,
               unsigned threads) const;
    bool refused() const noexcept { return refused_; }

  private:
    struct Node {
        double lo[3], hi[3];
        std::int32_t left, right;  // children, or -1 at a leaf
        std::uint32_t begin, end;  // the leaf's points
    };
    struct Query {
        std::int64_t i;
        Unit unit;
        PreparedPoint prepared;
    };
    // One thread's working memory, kept from query to query.
    struct Scratch {
        struct Visit {
            std::int32_t node;
            double d2;
        };
        struct Near {
            double d2;
            std::uint32_t point;
        };
        std::vector<Near> kth;
        std::vector<Near> found;
        std::vector<Pair> best;
        std::vector<std::uint32_t> previous;  // the last query's points
        // A group's candidates: their points, and their unit vectors side
        // by side for the scans; then one query's squared chords to them.
        std::vector<std::uint32_t> candidates;
        std::vector<double> cx, cy, cz, d2;
        std::vector<Query> group;
    };

    // The squared chord from right point p (in the tree's order) to u.
    double chord2(std::uint32_t p, const Unit &u) const noexcept;
    // The bound on a query's k-th nearest chord from k points already
    // known (the last query's answer), within `outer`.
    double warm_bound(const std::vector<std::uint32_t> &known, const Unit &u,
                      double outer) const noexcept;
    void build();
    void order_queries();
    template <class Visit>
    Status run(unsigned threads, Visit visit);
    void search_within(const Query &q, double bound,
                       std::vector<Pair> &out) const;
    void search_nearest(const Query &q, std::int64_t k, double max_meters,
                        Scratch &scratch, std::vector<Pair> &best) const;
    void search_nearest_group(const Query *queries, std::size_t count,
                              std::int64_t k, double max_meters,
                              Scratch &scratch, std::vector<Pair> &out) const;
    void finish_nearest(const Query &q, std::int64_t k, double max_meters,
                        double bound, Scratch &scratch,
                        std::vector<Pair> &best) const;

    PointSet left_;
    // The right set's valid points, in the tree's order.
    std::vector<double> x_, y_, z_;
    std::vector<PreparedPoint> prepared_;
    std::vector<std::int64_t> index_;
    std::vector<Node> nodes_;
    bool refused_ = false;

    // The valid left points in the order they are searched, and the
    // results: one list a block of them, each query's pairs together.
    std::vector<std::uint64_t> order_;
    // A cache line each: two threads mostly fill neighbouring blocks, and
    // every pair kept writes the vector's end.
    struct alignas(64) Block {
        std::vector<Pair> pairs;
    };
    std::vector<Block> blocks_;
    std::uint64_t pairs_ = 0;
};

// The chord between unit vectors, below which points may be within
// `meters` by the float32 distance (2 and more where all may be).
double chord_bound(double meters);

}  // namespace quorlin::proximity
