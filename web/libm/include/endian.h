/* The halves of a double as glibc's double-precision sources name them, on
   the little-endian targets built here (x86-64, WebAssembly). */
#include_next <endian.h>
#ifndef HIGH_HALF
#define LITTLE_ENDI 1
#define HIGH_HALF 1
#define LOW_HALF 0
#endif
