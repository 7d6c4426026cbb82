#!/bin/sh
# Builds glibc's double-precision sin, cos, exp, log, pow and log10 from an
# unpacked glibc source tree to WebAssembly objects (libm-*.o in the output
# folder), computing the bits the system's libm computes on x86-64 machines
# with FMA and AVX2, whose FMA builds glibc runs there: web/libm/fma.patch
# writes GCC's contractions in those builds as explicit fused multiply-adds,
# which emscripten's fma computes exactly; everything else is compiled
# without contraction, as glibc compiles it. The headers of web/libm/include
# stand for glibc's internal ones. CC: the compiler command instead of
# emcc -O3. web/test/libm.test.js compares the results with the system's libm.
# libsoxr's other math stays the C library's: asin, which it calls at two
# arguments fixed by its quality setting, where musl's equals glibc's, and
# atan2, which only its minimum-phase filters use. Where GCC turns libsoxr's
# cos(x) and sin(x) into one sincos(x), x is below pi/4, where glibc's
# sincos gives what its sin and cos give.
# Run from the project root: sh tools/build_web_libm.sh GLIBC-SOURCE OUT [CC...]
set -eu
glibc=$1
out=$2
shift 2
dbl=$glibc/sysdeps/ieee754/dbl-64
[ -f "$dbl/s_sin.c" ] || { echo "build_web_libm.sh: no glibc source in $glibc" >&2; exit 1; }
if [ $# -eq 0 ]; then
    set -- emcc -O3
fi
src=$out/libm-src
rm -rf "$src"
mkdir -p "$src"
for f in s_sin.c e_exp.c e_log.c e_pow.c; do
    cp "$dbl/$f" "$src/"
done
patch -s -d "$src" -p1 <web/libm/fma.patch
# glibc's names: the public ones, and its internal ones under a prefix of
# their own beside the C library's.
names="-D__sin=sin -D__cos=cos -D__exp=exp -D__log=log -D__pow=pow -D__ieee754_log=log \
    -D__ieee754_log10=log10 -D__branred=talverno_glibc_branred \
    -D__sincostab=talverno_glibc_sincostab -D__exp_data=talverno_glibc_exp_data \
    -D__log_data=talverno_glibc_log_data -D__pow_log_data=talverno_glibc_pow_log_data"
for f in oflow uflow may_uflow divzero invalid check_uflow check_oflow; do
    names="$names -D__math_$f=talverno_glibc_math_$f"
done
# The FMA builds' files: GCC defines __FP_FAST_FMA there, which selects
# glibc's explicit fma paths in log and pow.
for f in s_sin e_exp e_log e_pow; do
    # shellcheck disable=SC2086
    "$@" -std=gnu11 -ffp-contract=off -fno-fast-math -D__FP_FAST_FMA=1 $names \
        -Iweb/libm/include -I"$dbl" -c "$src/$f.c" -o "$out/libm-$f.o"
done
# The files glibc builds once for every processor: tables, the large-argument
# reduction of sin and cos, the error cases, log10 over log.
for f in branred sincostab e_exp_data e_log_data e_pow_log_data math_err e_log10; do
    # shellcheck disable=SC2086
    "$@" -std=gnu11 -ffp-contract=off -fno-fast-math $names \
        -Iweb/libm/include -I"$dbl" -c "$dbl/$f.c" -o "$out/libm-$f.o"
done
rm -rf "$src"
