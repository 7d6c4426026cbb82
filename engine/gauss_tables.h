// Gaussian tables shared between the runs of one batch: a stream's table of Gaussian values
// depends on its seed alone, so the streams of rows with one seed take the table built for
// the first of them instead of building it again.
#ifndef TALVERNO_ENGINE_GAUSS_TABLES_H
#define TALVERNO_ENGINE_GAUSS_TABLES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "talverno/talverno.h"

namespace talverno::engine {

// The tables of the last `capacity` seeds used, owned by whoever runs the rows (a batch run);
// no process-wide state. Any number of threads may use one at once.
class gauss_tables {
public:
    explicit gauss_tables(std::size_t capacity = 16);
    gauss_tables(const gauss_tables&) = delete;
    gauss_tables& operator=(const gauss_tables&) = delete;

    // Gives st (a stream of `seed` in mode M or N that has processed nothing) the table of
    // that seed: the one held, else the one st builds now, which is then held. The same
    // output as st building its own. May throw std::bad_alloc (st then builds its own).
    void provide(talverno_stream* st, std::uint32_t seed);

    // Tables built through provide() so far.
    std::uint64_t builds() const;

private:
    struct entry {
        std::uint32_t seed;
        std::shared_ptr<const std::vector<float>> table;
    };
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::vector<entry> held_;  // the least recently used first
    std::uint64_t builds_ = 0;
};

}  // namespace talverno::engine

#endif
