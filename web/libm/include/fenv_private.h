/* glibc sets round-to-nearest around sin and cos; the callers here run in it. */
#define SET_RESTORE_ROUND_53BIT(mode)
