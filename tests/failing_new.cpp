/*
 * Backs global new and delete with malloc and free, so blocks allocated before new_fails is set
 * can still be freed.
 */
#include "tests/failing_new.h"

#include <cstdlib>
#include <new>

namespace test_support {

bool new_fails = false;

}  // namespace test_support

void* operator new(std::size_t size) {
    if (!test_support::new_fails) {
        // malloc(0) may return null, which would throw here, so size 0 asks for 1 byte.
        if (void* p = std::malloc(size == 0 ? 1 : size)) {
            return p;
        }
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
