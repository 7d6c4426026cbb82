#!/bin/sh
# Fuzzes the fuzz targets for as long as asked:
#     sh tools/fuzz.sh [seconds] [target ...]
# seconds: per target (default 60); targets: names from
# build/Fuzz/fuzz_targets.txt (default: all of them). Builds the targets into
# build/Fuzz with clang++-14 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer). Each target starts from its committed seeds in
# fuzz/corpus/<target>/ and from the inputs earlier runs kept in
# build/Fuzz/corpus/<target>/, where it keeps the new ones. A crash, a
# sanitizer report or a disagreement with the target's model stops the
# target, leaves the input in build/Fuzz/artifacts/ and makes the status 1;
# replay it with build/Fuzz/<target>_fuzz <input>. FUZZ_JOBS=n runs n
# processes per target. Run from the project root.
set -eu
seconds=${1:-60}
[ $# -gt 0 ] && shift
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/Fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
    -DTALVERNO_FUZZ=ON >/dev/null
cmake --build build/Fuzz -j "$jobs" >/dev/null
list=build/Fuzz/fuzz_targets.txt
targets=${*:-$(cut -d ' ' -f 1 "$list")}
fork=
[ "${FUZZ_JOBS:-1}" -gt 1 ] && fork="-fork=$FUZZ_JOBS"
mkdir -p build/Fuzz/artifacts
status=0
for target in $targets; do
    if ! grep -q "^$target " "$list"; then
        echo "no fuzz target $target (there are: $(cut -d ' ' -f 1 "$list" | tr '\n' ' '))"
        exit 2
    fi
    mkdir -p "build/Fuzz/corpus/$target"
    log=build/Fuzz/$target.log
    echo "fuzzing $target for $seconds s (log: $log)"
    if build/Fuzz/"${target}_fuzz" -max_total_time="$seconds" $fork -print_final_stats=1 \
        -artifact_prefix=build/Fuzz/artifacts/ "build/Fuzz/corpus/$target" \
        "fuzz/corpus/$target" >"$log" 2>&1; then
        # The totals: a single process reports them at the end, -fork in its last status line.
        grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" ||
            grep -E '^#[0-9]+' "$log" | tail -n 1
    else
        tail -n 40 "$log"
        echo "fuzz target $target FAILED; the input is in build/Fuzz/artifacts/"
        status=1
    fi
done
exit $status
