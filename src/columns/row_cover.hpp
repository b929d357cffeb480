// Covers of a whole column of geometries at one zoom, on several threads.
//
// Rows are taken in blocks from a shared counter; each block keeps its
// tiles as runs of columns, so memory follows the runs, and the tiles are
// written once their number is known and allowed. Whatever the threads'
// timing, the answer is the same: the tiles in row order, each row's as
// GeometryCover gives them; or the first bad row; or too many tiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "geometry_builder.hpp"

namespace quorlin::columns {

// A column of geometries, read row by row from any thread.
class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual std::int64_t size() const = 0;
    // Reads `row` into the builder (cleared first); a null row is no
    // shapes. False with `error` set.
    virtual bool read(std::int64_t row, GeometryBuilder &builder,
                      ReadError &error) const = 0;
};

struct RowCover {
    enum class Status : std::uint8_t { done, bad_row, too_many, no_memory };
    Status status = Status::done;
    std::int64_t bad_row = -1;
    ReadError error;
    // The tiles in all, when done; when too many, their number, or 0 where
    // it was not worth counting (zoom 24 up, where columns may be empty).
    std::uint64_t tiles = 0;

    struct Run {
        std::int64_t row;
        std::uint32_t y, first, last;
    };
    // A cache line each: two threads mostly work on neighbouring blocks,
    // and every run kept writes the vector's end.
    struct alignas(64) Block {
        std::vector<Run> runs;
        std::uint64_t tiles = 0;
    };
    std::vector<Block> blocks;
};

// Threads: how many to run (at least one; fewer where there are fewer
// blocks). `max_tiles`: past it, no more runs are kept.
RowCover cover_rows(const RowSource &source, std::uint32_t zoom,
                    std::uint64_t max_tiles, unsigned threads);

// Writes the tiles of a done cover: each its row, column and row of tiles.
// Any of the arrays may be null (not wanted).
void write_tiles(const RowCover &cover, std::int64_t *rows, std::int64_t *xs,
                 std::int64_t *ys, unsigned threads);

// The cores this process may run on.
unsigned usable_cores();

}  // namespace quorlin::columns
