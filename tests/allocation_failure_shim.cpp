// Preloaded into the built program by the tests (LD_PRELOAD): makes one
// chosen memory allocation fail. With TALVERNO_FAIL_ALLOCATION=n in the
// environment, the n-th call (1 for the first) of malloc, calloc, realloc or
// an aligned form made after main has started returns null with ENOMEM.
// Counting starts at main, so the C library's and the C++ runtime's start-up
// allocations never shift the count, and a given n always hits the same
// allocation of the program. With TALVERNO_FAIL_BEFORE_MAIN=1 counting starts
// before the program's own static objects are made (the shared libraries'
// are made earlier still), so that the first n fail there. With
// TALVERNO_FAIL_NEW_ONLY=1 only the C++ allocations (operator new) are
// counted and made to fail, never the C libraries' own. When
// TALVERNO_FAILED_MARKER names a file, the shim creates it as the allocation
// fails, holding "before main" or "in main", so a test can tell a run that
// had no n-th allocation, and where it failed. glibc only: the real allocator
// is reached through its __libc_ entry points.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

using main_function = int (*)(int, char**, char**);
using start_function = int (*)(main_function, int, char**, void (*)(), void (*)(), void (*)(),
                               void*);

main_function program_main = nullptr;
const char* marker = nullptr;
long fail_at = 0;  // 0: nothing fails
long calls = 0;
bool counting = false;
bool in_main = false;
bool new_only = false;

// from_new: asked by operator new (which then asks malloc for the memory).
bool fails_now(bool from_new = false) {
    if (!counting || from_new != new_only) {
        return false;
    }
    ++calls;
    if (calls != fail_at) {
        return false;
    }
    if (marker != nullptr) {
        const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const char* where = in_main ? "in main" : "before main";
            (void)!::write(fd, where, std::strlen(where));
            ::close(fd);
        }
    }
    errno = ENOMEM;
    return true;
}

void start_counting() {
    const char* n = std::getenv("TALVERNO_FAIL_ALLOCATION");
    fail_at = n != nullptr ? std::strtol(n, nullptr, 10) : 0;
    marker = std::getenv("TALVERNO_FAILED_MARKER");
    const char* only = std::getenv("TALVERNO_FAIL_NEW_ONLY");
    new_only = only != nullptr && std::strcmp(only, "1") == 0;
    counting = true;
}

bool counts_before_main() {
    const char* before = std::getenv("TALVERNO_FAIL_BEFORE_MAIN");
    return before != nullptr && std::strcmp(before, "1") == 0;
}

int counting_main(int argc, char** argv, char** envp) {
    if (!counting) {
        start_counting();
    }
    in_main = true;
    return program_main(argc, argv, envp);
}

}  // namespace

extern "C" {

int __libc_start_main(main_function main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
    void* next = ::dlsym(RTLD_NEXT, "__libc_start_main");
    start_function start = nullptr;
    std::memcpy(&start, &next, sizeof start);
    program_main = main;
    if (counts_before_main()) {
        start_counting();  // the static objects are made inside start()
    }
    return start(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}

void* malloc(std::size_t size) {
    return fails_now() ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    return fails_now() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
    return fails_now() ? nullptr : __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    return fails_now() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return fails_now() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** p, std::size_t alignment, std::size_t size) {
    if (fails_now()) {
        return ENOMEM;
    }
    void* q = __libc_memalign(alignment, size);
    if (q == nullptr) {
        return ENOMEM;
    }
    *p = q;
    return 0;
}

}  // extern "C"

// operator new as the C++ runtime's, through malloc, and counted itself
// with TALVERNO_FAIL_NEW_ONLY=1.
namespace {

void* new_memory(std::size_t size, std::size_t alignment) {
    void* p = nullptr;
    if (!fails_now(true)) {
        if (alignment <= alignof(std::max_align_t)) {
            p = std::malloc(size == 0 ? 1 : size);
        } else if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
            p = nullptr;
        }
    }
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return new_memory(size, 0);
}
void* operator new[](std::size_t size) {
    return new_memory(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
    return new_memory(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return new_memory(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return new_memory(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return new_memory(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return new_memory(size, static_cast<std::size_t>(a));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return new_memory(size, static_cast<std::size_t>(a));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
