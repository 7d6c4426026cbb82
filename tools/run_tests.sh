#!/bin/sh
# Builds and tests every configuration: Debug (assertions on), Release, and a
# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer. Then
# checks that Debug and Release write byte-identical files.
# Run from the project root: sh tools/run_tests.sh
set -eu
jobs=$(nproc 2>/dev/null || echo 2)

build() {  # name, cmake arguments...
    name=$1
    shift
    cmake -S . -B "build/$name" -DTALVERNO_TESTS=ON "$@" >/dev/null
    cmake --build "build/$name" -j "$jobs"
    ctest --test-dir "build/$name" -j "$jobs" --output-on-failure
}

build Debug -DCMAKE_BUILD_TYPE=Debug
build Release -DCMAKE_BUILD_TYPE=Release
build Sanitize -DCMAKE_BUILD_TYPE=Debug -DTALVERNO_SANITIZE=ON

# Debug and Release must agree byte for byte.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
for run in "20 M" "0 M" "-10 M" "5 N" "30 n" "10 S"; do
    set -- $run
    for cfg in Debug Release; do
        mkdir -p "$tmp/$cfg"
        (cd "$tmp/$cfg" && "$OLDPWD/build/$cfg/talverno" "$OLDPWD/samples/speech48k.raw" out.raw "$1" "$2" >out.txt)
    done
    if cmp -s "$tmp/Debug/out.raw" "$tmp/Release/out.raw" && cmp -s "$tmp/Debug/out.txt" "$tmp/Release/out.txt"; then
        passed=$((passed + 1))
    else
        echo "Debug and Release differ for Q=$1 mode $2"
        failed=$((failed + 1))
    fi
done
echo "configurations agree: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
