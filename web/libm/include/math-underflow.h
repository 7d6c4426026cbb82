/* Raises the underflow flag in glibc: flags are not read here. */
#define math_check_force_underflow(x) ((void)0)
