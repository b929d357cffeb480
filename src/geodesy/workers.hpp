// Work spread over threads, for the column covers and the joins: the
// calling thread always takes part, so where no thread can be had the work
// is done all the same, on fewer.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace quorlin {

// Runs work() on `threads` threads at once, this one among them.
template <class Work>
void run_on_threads(unsigned threads, Work work)
{
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back(work);
    } catch (const std::exception &) {
        // Fewer threads than asked: those started, and this one, do it.
    }
    work();
    for (std::thread &thread : pool)
        thread.join();
}

// Calls part(first, last) for `parts` consecutive ranges of [0, count), on
// a thread each; `end_of(p)` says where range p ends (p from 1 to parts - 1),
// and ranges that come out empty are left out.
template <class Part, class EndOf>
void split_over_threads(std::size_t count, unsigned parts, EndOf end_of,
                        Part part)
{
    std::vector<std::thread> pool;
    std::size_t first = 0;
    for (unsigned p = 1; p < parts; ++p) {
        const std::size_t last = end_of(p);
        if (last <= first)
            continue;
        try {
            pool.emplace_back(part, first, last);
            first = last;
        } catch (const std::exception &) {
            break;
        }
    }
    part(first, count);
    for (std::thread &thread : pool)
        thread.join();
}

}  // namespace quorlin
