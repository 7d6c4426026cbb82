// Preloaded into the built program by the tests (LD_PRELOAD): with
// TALVERNO_THREADS_ALLOWED=n in the environment, the first n thread
// creations succeed and every later one fails with EAGAIN, as when a
// process limit (ulimit -u) or the memory for stacks runs out.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {
std::atomic<long> created{0};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
    using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const create_function real =
        reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* allowed = std::getenv("TALVERNO_THREADS_ALLOWED");
    if (allowed != nullptr && created.fetch_add(1) >= std::atol(allowed)) {
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}
