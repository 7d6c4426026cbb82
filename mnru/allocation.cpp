#include "mnru/allocation.h"

#include <cstdlib>

namespace mnru {

namespace {
calloc_function current = nullptr;
}  // namespace

void* zero_alloc(std::size_t count, std::size_t size) {
    return current != nullptr ? current(count, size) : std::calloc(count, size);
}

calloc_function set_calloc_function(calloc_function fn) {
    calloc_function previous = current;
    current = fn;
    return previous;
}

}  // namespace mnru
