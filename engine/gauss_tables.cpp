#include "engine/gauss_tables.h"

#include <algorithm>

#include "mnru/rules.h"
#if !defined(TALVERNO_PLAIN_PROCESSOR)
#include "mnru/shared_table.h"
#endif

namespace talverno::engine {

gauss_tables::gauss_tables(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void gauss_tables::provide(talverno_stream* st, std::uint32_t seed) {
#if defined(TALVERNO_PLAIN_PROCESSOR)
    // The plain processor builds every stream's table itself.
    (void)st;
    (void)seed;
#else
    const auto same_seed = [seed](const entry& e) { return e.seed == seed; };
    std::shared_ptr<const std::vector<float>> found;
    {
        const std::lock_guard<std::mutex> held(lock_);
        const auto it = std::find_if(held_.begin(), held_.end(), same_seed);
        if (it != held_.end()) {
            std::rotate(it, it + 1, held_.end());  // the most recently used goes last
            found = held_.back().table;
        }
    }
    if (found != nullptr) {
        mnru::give_gauss_table(st, found->data());
        return;
    }
    // Built outside the lock, so that other rows go on meanwhile. Two rows that build one
    // seed's table at once build the same table; the first one held stays.
    auto table = std::make_shared<std::vector<float>>(mnru::GAUSS_TABLE_SIZE);
    mnru::copy_gauss_table(st, table->data());
    const std::lock_guard<std::mutex> held(lock_);
    ++builds_;
    if (std::none_of(held_.begin(), held_.end(), same_seed)) {
        if (held_.size() == capacity_) {
            held_.erase(held_.begin());
        }
        held_.push_back({seed, std::move(table)});
    }
#endif
}

std::uint64_t gauss_tables::builds() const {
    const std::lock_guard<std::mutex> held(lock_);
    return builds_;
}

}  // namespace talverno::engine
