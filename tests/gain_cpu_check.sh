#!/bin/sh
# The noise gains must be the same bits whichever code the C library picks
# for this processor: gain_dump's output with glibc's FMA paths switched off
# must equal its output with them. Also says how many of the C library's own
# gains differ between the two (0 where the processor has no FMA).
# Usage: sh gain_cpu_check.sh GAIN_DUMP WORK_DIR
set -eu
dump=$1
work=$2
mkdir -p "$work"
"$dump" >"$work/gains.txt"
GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA "$dump" >"$work/gains_no_fma.txt"
"$dump" libm >"$work/libm.txt"
GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA "$dump" libm >"$work/libm_no_fma.txt"
changed=$(cat "$work/libm.txt" "$work/libm_no_fma.txt" | sort | uniq -u | wc -l)
echo "the C library's gains: $((changed / 2)) of 300001 lines differ without FMA"
if ! cmp -s "$work/gains.txt" "$work/gains_no_fma.txt"; then
    echo "the processor's gains differ without FMA:"
    diff "$work/gains.txt" "$work/gains_no_fma.txt" | head -n 20
    exit 1
fi
echo "the processor's gains: the same without FMA"
