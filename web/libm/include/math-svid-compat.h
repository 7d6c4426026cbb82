/* No SVID compatibility symbols. */
#define LIBM_SVID_COMPAT 0
