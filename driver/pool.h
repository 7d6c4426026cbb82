// A pool of worker threads over a list of tasks.
#ifndef TALVERNO_POOL_H
#define TALVERNO_POOL_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace talverno {

// Calls task(i) once for each i in 0 ... count-1, in that order of starting,
// on `workers` threads at once (at least 1, at most count), and returns when
// all have returned. Once stop() is true no further task is started. task
// must not throw.
inline void run_pool(std::size_t workers, std::size_t count,
                     const std::function<void(std::size_t)>& task,
                     const std::function<bool()>& stop) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            if (stop && stop()) {
                return;
            }
            const std::size_t i = next.fetch_add(1);
            if (i >= count) {
                return;
            }
            task(i);
        }
    };
    if (workers > count) {
        workers = count;
    }
    if (workers <= 1) {
        work();
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace talverno

#endif
