/* Symbol aliases of glibc: the names are set on the compiler's command line. */
#define libm_alias_finite(from, to)
