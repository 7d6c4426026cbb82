// Included first in every source of the page's core (tools/build_web.sh):
// what the C++20 library of Debian's emscripten lacks, from the compiler.
#ifndef TALVERNO_WEB_CORE_COMPAT_H
#define TALVERNO_WEB_CORE_COMPAT_H

#include <version>

#ifndef __cpp_lib_bit_cast
namespace std {
// std::bit_cast (C++20 <bit>), which this library does not have yet.
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif

#endif
