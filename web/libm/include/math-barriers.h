/* Compiler barriers in glibc, for the floating-point flags: values are the same without. */
#define math_opt_barrier(x) (x)
#define math_force_eval(x) ((void)(x))
