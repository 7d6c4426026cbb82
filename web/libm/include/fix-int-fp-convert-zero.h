/* Integer zero converts to +0.0 on the targets built here. */
#define FIX_INT_FP_CONVERT_ZERO 0
