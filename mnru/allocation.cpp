#include "mnru/allocation.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mnru/test_seams.h"

namespace mnru {

namespace {
// Null in every normal run; tests replace it to make allocations fail. Atomic,
// so streams allocating on other threads meanwhile read it without a race.
std::atomic<calloc_function> current{nullptr};
}  // namespace

void* zero_alloc(std::size_t count, std::size_t size) {
    const calloc_function fn = current.load(std::memory_order_acquire);
    return fn != nullptr ? fn(count, size) : std::calloc(count, size);
}

void* zero_alloc_aligned(std::size_t size, std::size_t alignment) {
    // Room for the alignment and for the offset back to the block's start,
    // which is kept in the bytes just before the aligned address.
    if (alignment < sizeof(std::size_t)) {
        alignment = sizeof(std::size_t);
    }
    if (size > SIZE_MAX - alignment - sizeof(std::size_t)) {
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(zero_alloc(1, size + alignment + sizeof(std::size_t)));
    if (base == nullptr) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(base) + sizeof(std::size_t);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    unsigned char* p = base + (aligned - reinterpret_cast<std::uintptr_t>(base));
    const std::size_t offset = static_cast<std::size_t>(p - base);
    std::memcpy(p - sizeof offset, &offset, sizeof offset);
    return p;
}

void aligned_free(void* p) {
    if (p == nullptr) {
        return;
    }
    auto* q = static_cast<unsigned char*>(p);
    std::size_t offset = 0;
    std::memcpy(&offset, q - sizeof offset, sizeof offset);
    std::free(q - offset);
}

calloc_function set_calloc_function(calloc_function fn) {
    return current.exchange(fn, std::memory_order_acq_rel);
}

}  // namespace mnru
