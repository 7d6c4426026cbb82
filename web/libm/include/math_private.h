/* What glibc's double-precision sources take from its internal headers, for
   building them outside glibc (see tools/build_web.sh). */
#ifndef TALVERNO_LIBM_MATH_PRIVATE_H
#define TALVERNO_LIBM_MATH_PRIVATE_H
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <errno.h>

#define attribute_hidden
#ifndef __glibc_unlikely
#define __glibc_unlikely(c) __builtin_expect((c), 0)
#define __glibc_likely(c) __builtin_expect((c), 1)
#endif
#ifndef __always_inline
#define __always_inline __inline __attribute__((__always_inline__))
#endif
#define __set_errno(e) (errno = (e))

#define EXTRACT_WORDS64(i, d) do { double d_ = (d); memcpy(&(i), &d_, 8); } while (0)
#define INSERT_WORDS64(d, i) do { uint64_t i_ = (i); memcpy(&(d), &i_, 8); } while (0)

/* The function log10 calls for the natural logarithm: this build's log. */
double __ieee754_log(double);
#endif
