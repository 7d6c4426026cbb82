/* IEEE 754-2008 NaNs: a set high-order mantissa bit is a quiet NaN. */
#define HIGH_ORDER_BIT_IS_SET_FOR_SNAN 0
