/* Excess precision is not used on the targets built here. */
#define math_narrow_eval(x) (x)
