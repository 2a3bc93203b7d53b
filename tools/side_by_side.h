// Runs parts of one job on threads of their own, for the work that indexing and matching two builds
// can share out: each part writes only its own results, so the outcome is that of one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

// Calls work(part) for every part below `parts`: part 0 on the calling thread, each other on its
// own thread, and returns when all are done.
template <class Work> void runSideBySide(size_t parts, const Work &work) {
    std::vector<std::thread> workers;
    for (size_t part = 1; part < parts; ++part) {
        workers.emplace_back([&work, part] { work(part); });
    }
    if (parts > 0) {
        work(size_t{0});
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
}

// The cores the system offers this process.
inline size_t coreCount() {
    // Asking the system is slow (it reads files on some): once per run.
    static const size_t cores = std::max<unsigned>(1, std::thread::hardware_concurrency());
    return cores;
}

// How many threads a job of this size takes: one per core, each with at least `leastPerThread` of it.
inline size_t threadsFor(size_t size, size_t leastPerThread) {
    return size < 2 * leastPerThread ? 1 : std::max<size_t>(1, std::min(coreCount(), size / leastPerThread));
}
