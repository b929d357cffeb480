/*
 * Covers each row's geometry with the tiles of one zoom on several threads, then writes those
 * tiles out as flat row, x and y arrays. cover_rows cuts the rows into blocks of BLOCK_ROWS, each
 * with its own RowCover::Block. Worker threads claim blocks through a shared counter and read each
 * row into their own GeometryBuilder, then take the single-tile shortcut or sweep the shapes with
 * a GeometryCover. Shared holds the running tile total and the flags for too many tiles, a failed
 * read and a failed allocation; after the threads join, these set the status. write_tiles turns
 * each block's tile count into a start offset, so threads write disjoint slices.
 */
#include "row_cover.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "../geodesy/cover.hpp"
#include "../geodesy/workers.hpp"

namespace quorlin::columns {

namespace {

// Rows a block: small enough that two threads share a column of a few
// heavy rows, large enough that the counter is not contended.
constexpr std::int64_t BLOCK_ROWS = 16;

// Written by every worker at once; the flags are also polled mid-work so that workers stop early,
// and they are read again after the join to choose the status.
struct Shared {
    Shared(const RowSource &rows, std::uint32_t z, std::uint64_t most,
           RowCover &out)
        : source(rows), zoom(z), max_tiles(most), result(out)
    {
    }
    const RowSource &source;
    std::uint32_t zoom;
    std::uint64_t max_tiles;
    RowCover &result;
    // Index of the next unclaimed block. A claim past the last block makes its worker return.
    std::atomic<std::int64_t> next_block{0};
    std::atomic<std::uint64_t> tiles{0};
    std::atomic<bool> too_many{false};
    std::atomic<bool> uncounted{false};  // too many, and not worth counting
    std::atomic<bool> no_memory{false};
    // Lowest failing row, or INT64_MAX when none has failed; lowered only under bad_lock, so
    // result.error always belongs to this row.
    std::atomic<std::int64_t> first_bad{INT64_MAX};
    std::mutex bad_lock;
};

// One row's cover into `block`, its tiles added to the totals. `before` is
// a total other rows reached: with this row's tiles so far it is at most
// the final total, so passing the limit is certain.
void cover_row(Shared &shared, GeometryCover &cover,
               std::vector<ColumnRun> &runs, std::int64_t row,
               RowCover::Block &block)
{
    // Totals only grow, so before plus this row's count never exceeds the final total. With
    // max_tiles 100, before 90 and 15 tiles here, 105 already proves the limit is passed.
    const std::uint64_t before = shared.tiles.load(std::memory_order_relaxed);
    std::uint64_t count = 0;
    // Once any thread passes the limit, runs stop being stored but tiles are still counted.
    bool keep = !shared.too_many.load(std::memory_order_relaxed);
    cover.begin(shared.zoom);
    const bool split = cover.may_have_empty_columns();
    std::uint32_t y;
    while (cover.next_row(y, runs)) {
        for (const ColumnRun &run : runs) {
            if (!split) {
                // Runs are inclusive: first 3, last 5 gives 3 tiles.
                count += std::uint64_t{run.last} - run.first + 1;
                if (keep)
                    block.runs.push_back({row, y, run.first, run.last});
            } else {
                // Columns whose edges coincide own nothing: split there.
                std::uint64_t x = run.first;
                // Run 2..6 with column 4 empty pushes 2..3 and 5..6, counting 4 tiles.
                while (x <= run.last) {
                    if (cover.empty_column(static_cast<std::uint32_t>(x))) {
                        ++x;
                        continue;
                    }
                    std::uint64_t end = x;
                    while (end < run.last &&
                           !cover.empty_column(
                               static_cast<std::uint32_t>(end + 1)))
                        ++end;
                    count += end - x + 1;
                    if (keep)
                        block.runs.push_back(
                            {row, y, static_cast<std::uint32_t>(x),
                             static_cast<std::uint32_t>(end)});
                    x = end + 1;
                }
            }
            if (keep && before + count > shared.max_tiles) {
                keep = false;
                shared.too_many.store(true, std::memory_order_relaxed);
            }
        }
        // Past the limit, a split cover stops counting, and the reported total becomes 0.
        if (!keep && split) {
            // Counting on through empty columns is not worth it.
            shared.uncounted.store(true, std::memory_order_relaxed);
            return;
        }
        // Another row failed or memory ran out. The row is dropped and its count is never added.
        if (shared.first_bad.load(std::memory_order_relaxed) != INT64_MAX ||
            shared.no_memory.load(std::memory_order_relaxed))
            return;
    }
    block.tiles += count;
    shared.tiles.fetch_add(count, std::memory_order_relaxed);
}

// A row's cover that is one run, decided without the sweep.
void add_run(Shared &shared, RowCover::Block &block, std::int64_t row,
             ColumnRun run, std::uint32_t y)
{
    // The total grows even past the limit, so too_many results still report a real count. Runs are
    // kept only while the total stays within max_tiles.
    const std::uint64_t count = std::uint64_t{run.last} - run.first + 1;
    const std::uint64_t total =
        shared.tiles.fetch_add(count, std::memory_order_relaxed) + count;
    block.tiles += count;
    if (shared.too_many.load(std::memory_order_relaxed))
        return;
    if (total > shared.max_tiles) {
        shared.too_many.store(true, std::memory_order_relaxed);
        return;
    }
    block.runs.push_back({row, y, run.first, run.last});
}

void work(Shared &shared)
{
    try {
        GeometryBuilder builder;
        GeometryCover cover;
        std::vector<ColumnRun> runs;
        ReadError error;
        const std::int64_t size = shared.source.size();
        auto &blocks = shared.result.blocks;
        for (;;) {
            // Each block goes to exactly one worker, and blocks was sized before the threads
            // started, so writing blocks[b] needs no lock.
            const std::int64_t b = shared.next_block.fetch_add(1);
            const std::int64_t begin = b * BLOCK_ROWS;
            if (begin >= size || shared.no_memory.load())
                return;
            const std::int64_t end = std::min(size, begin + BLOCK_ROWS);
            RowCover::Block &block = blocks[static_cast<std::size_t>(b)];
            for (std::int64_t row = begin; row < end; ++row) {
                // Past a bad row nothing matters; before it, rows are still
                // read, for a bad row that comes first.
                if (row > shared.first_bad.load(std::memory_order_relaxed))
                    break;
                // Only a lower row replaces the recorded failure, so racing workers leave the
                // earliest bad row and its message.
                if (!shared.source.read(row, builder, error)) {
                    const std::lock_guard<std::mutex> lock(shared.bad_lock);
                    if (row < shared.first_bad.load()) {
                        shared.first_bad.store(row);
                        shared.result.error = error;
                    }
                    break;
                }
                // An empty geometry has no tiles. After a failure or an uncounted overflow, rows
                // are still read only to find an earlier bad row.
                if (builder.empty() ||
                    shared.first_bad.load(std::memory_order_relaxed) !=
                        INT64_MAX ||
                    shared.uncounted.load(std::memory_order_relaxed))
                    continue;
                // Once: shapes() hands the builder's memory over by swaps.
                const std::vector<Shape> &shapes = builder.shapes();
                std::uint32_t x = 0, y = 0;
                switch (single_tile_cover(shapes, shared.zoom, x, y)) {
                case SingleTile::none:
                    continue;
                case SingleTile::one:
                    add_run(shared, block, row, {x, x}, y);
                    continue;
                case SingleTile::unknown:
                    break;
                }
                cover.assign(shapes);
                cover_row(shared, cover, runs, row, block);
            }
        }
    } catch (const std::bad_alloc &) {
        // The flag stops every worker at its next block claim.
        shared.no_memory.store(true);
    }
}

}  // namespace

// The affinity mask's CPU count on Linux, else hardware_concurrency, and never less than 1.
unsigned usable_cores()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

RowCover cover_rows(const RowSource &source, std::uint32_t zoom,
                    std::uint64_t max_tiles, unsigned threads)
{
    RowCover result;
    const std::int64_t size = source.size();
    // Rounds up: 33 rows make 3 blocks.
    const std::int64_t block_count = (size + BLOCK_ROWS - 1) / BLOCK_ROWS;
    result.blocks.resize(static_cast<std::size_t>(block_count));
    Shared shared(source, zoom, max_tiles, result);
    // Threads are clamped to [1, block_count]; with no rows, the single worker returns at once.
    run_on_threads(static_cast<unsigned>(std::max<std::int64_t>(
                       1, std::min<std::int64_t>(threads, block_count))),
                   [&shared]() { work(shared); });
    // Priority: a bad row first, then memory, then too many tiles.
    if (shared.first_bad.load() != INT64_MAX) {
        result.status = RowCover::Status::bad_row;
        result.bad_row = shared.first_bad.load();
    } else if (shared.no_memory.load()) {
        result.status = RowCover::Status::no_memory;
    } else if (shared.too_many.load() || shared.uncounted.load()) {
        result.status = RowCover::Status::too_many;
        result.tiles = shared.uncounted.load() ? 0 : shared.tiles.load();
    } else {
        result.tiles = shared.tiles.load();
    }
    // Only a done cover keeps its runs.
    if (result.status != RowCover::Status::done)
        result.blocks.clear();
    return result;
}

void write_tiles(const RowCover &cover, std::int64_t *rows, std::int64_t *xs,
                 std::int64_t *ys, unsigned threads)
{
    const std::size_t count = cover.blocks.size();
    // Prefix sums of block tiles: counts 3, 0, 5 give starts 0, 3, 3, 8, the offset where each
    // block writes.
    std::vector<std::uint64_t> starts(count + 1, 0);
    for (std::size_t b = 0; b < count; ++b)
        starts[b + 1] = starts[b] + cover.blocks[b].tiles;
    auto write = [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b) {
            std::uint64_t at = starts[b];
            for (const RowCover::Run &run : cover.blocks[b].runs) {
                for (std::uint64_t x = run.first; x <= run.last; ++x, ++at) {
                    if (rows != nullptr)
                        rows[at] = run.row;
                    if (xs != nullptr)
                        xs[at] = static_cast<std::int64_t>(x);
                    if (ys != nullptr)
                        ys[at] = run.y;
                }
            }
        }
    };
    // Split by tiles, not blocks: one block may hold most of them.
    const std::uint64_t total = starts[count];
    // One part per 65536 tiles, up to threads; fewer tiles than that give a single part.
    const unsigned parts = static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(threads, total / 65536)));
    split_over_threads(
        count, parts,
        [&](unsigned p) {
            // Index of the last block starting at or before tile target. With starts 0, 3, 3, 8,
            // two parts and p 1, target 4 gives block 2.
            const std::uint64_t target = total * p / parts;
            return static_cast<std::size_t>(
                std::upper_bound(starts.begin(), starts.end(), target) -
                starts.begin() - 1);
        },
        write);
}

}  // namespace quorlin::columns
