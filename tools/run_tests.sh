#!/bin/sh
# Builds and tests every configuration:
#   Debug     assertions on
#   Release   the default build (AVX2 kernel where the processor has it), with
#             the Python module, whose tests run on it and on a pip install
#   Portable  Release with the portable kernel only
#   Sanitize  Debug with AddressSanitizer and UndefinedBehaviorSanitizer
#   Plain     Release on the plain oracle processor (program tests only)
#   Thread    Debug with ThreadSanitizer (the tests of streams on many threads)
#   Fuzz      clang++-14 with libFuzzer and the sanitizers: a fixed, short
#             pass of every fuzz target (tools/fuzz.sh fuzzes for longer)
#   Web       the audition page's core in WebAssembly (emscripten), against the
#             Release program under Node and in headless Chromium
# Then checks that an installed tree serves C and CMake consumers, and that
# all builds write byte-identical files.
# Run from the project root: sh tools/run_tests.sh
set -eu
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8  # a shared machine: eight jobs at most
tests=  # a ctest -R pattern for the next build, or empty for all its tests

build() {  # name, cmake arguments...
    name=$1
    shift
    cmake -S . -B "build/$name" -DTALVERNO_TESTS=ON "$@" >/dev/null
    cmake --build "build/$name" -j "$jobs"
    ctest --test-dir "build/$name" -j "$jobs" --output-on-failure ${tests:+-R "$tests"}
}

build Debug -DCMAKE_BUILD_TYPE=Debug
build Release -DCMAKE_BUILD_TYPE=Release -DTALVERNO_BENCH=ON -DTALVERNO_PYTHON=ON
build Portable -DCMAKE_BUILD_TYPE=Release -DTALVERNO_PORTABLE_ONLY=ON
build Sanitize -DCMAKE_BUILD_TYPE=Debug -DTALVERNO_SANITIZE=ON
build Plain -DCMAKE_BUILD_TYPE=Release -DTALVERNO_PLAIN=ON
tests=Thread  # the tests of streams on many threads
build Thread -DCMAKE_BUILD_TYPE=Debug -DTALVERNO_TSAN=ON
tests=

sh tools/check_install.sh build/Release

# Each fuzz target, for its listed number of runs from its committed seeds
# with a fixed seed. With address randomisation off (where the system lets
# setarch do that) and no corpus reloads, which are timed, libFuzzer makes the
# same inputs every time. Any crash, sanitizer report or disagreement with the
# target's model fails, leaving the input in build/Fuzz/artifacts/.
fuzz_pass() {
    cmake -S . -B build/Fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
        -DTALVERNO_FUZZ=ON >/dev/null
    cmake --build build/Fuzz -j "$jobs"
    mkdir -p build/Fuzz/artifacts
    fixed=
    if setarch -R true 2>/dev/null; then
        fixed="setarch -R"
    fi
    work=$(mktemp -d)
    while read -r target runs; do
        mkdir "$work/$target"
        if $fixed build/Fuzz/"${target}_fuzz" -runs="$runs" -seed=1 -reload=0 \
            -artifact_prefix=build/Fuzz/artifacts/ "$work/$target" "fuzz/corpus/$target" \
            >"$work/$target.log" 2>&1; then
            echo "fuzz target $target: $runs runs, no failure"
        else
            tail -n 40 "$work/$target.log"
            echo "fuzz target $target FAILED; the input is in build/Fuzz/artifacts/"
            rm -rf "$work"
            return 1
        fi
    done <build/Fuzz/fuzz_targets.txt
    rm -rf "$work"
}
fuzz_pass

# Every configuration must write the same bytes as the plain one.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$(pwd)

# The Python module: its tests on the Release build's module, then installed
# with pip into a fresh environment (offline, Debian's packages) and tested there.
PYTHONPATH="$root/build/Release/python" /usr/bin/python3 -m pytest -q tests/python
echo "pip install into a fresh environment:"
/usr/bin/python3 -m venv --system-site-packages "$tmp/venv"
"$tmp/venv/bin/pip" install -q --no-build-isolation --no-index .
TALVERNO_PROGRAM="$root/build/Release/talverno" "$tmp/venv/bin/python" -m pytest -q tests/python

# Every configuration must write the same bytes as the plain one.
head -c 1000001 /dev/urandom >"$tmp/noise.raw"
passed=0
failed=0
for input in samples/speech48k.raw "$tmp/noise.raw" samples/speech48k.wav; do
    case $input in /*) src=$input ;; *) src=$root/$input ;; esac
    case $input in *.wav) out=out.wav ;; *) out=out.raw ;; esac
    for run in "20 M" "0 M" "-10 M" "-40 M" "5 N" "30 n" "10 S"; do
        set -- $run
        for cfg in Plain Plain-options Debug Release Portable Sanitize Release-threads Sanitize-threads; do
            mkdir -p "$tmp/$cfg"
            case $cfg in  # helper threads: the same bytes, and the option form's texts
                Plain-options) program=$root/build/Plain/talverno threads=1 ;;
                Release-threads) program=$root/build/Release/talverno threads=6 ;;
                Sanitize-threads) program=$root/build/Sanitize/talverno threads=3 ;;
                *) program=$root/build/$cfg/talverno threads=1 ;;
            esac
            if [ "$threads" -eq 1 ] && [ "$cfg" != Plain-options ]; then
                (cd "$tmp/$cfg" && "$program" "$src" "$out" "$1" "$2" >out.txt)
            else
                (cd "$tmp/$cfg" && "$program" --threads "$threads" "$src" "$out" "$1" "$2" >out.txt)
            fi
        done
        for cfg in Plain-options Debug Release Portable Sanitize Release-threads Sanitize-threads; do
            case $cfg in  # the option form's texts differ from the four-argument form's
                *-threads | Plain-options) texts=Plain-options ;;
                *) texts=Plain ;;
            esac
            if cmp -s "$tmp/Plain/$out" "$tmp/$cfg/$out" &&
                cmp -s "$tmp/$texts/out.txt" "$tmp/$cfg/out.txt"; then
                passed=$((passed + 1))
            else
                echo "$cfg differs from Plain on $input, Q=$1, mode $2"
                failed=$((failed + 1))
            fi
        done
    done
done
# Runs where the rounded outputs' FFT bounds leave samples to the plain sum:
# speech clipped loud (times 8) and full-scale noise at Q 0 and saturating -15.
/usr/bin/python3 -c '
import array, sys
a = array.array("h", open(sys.argv[1], "rb").read())
open(sys.argv[2], "wb").write(array.array("h", (max(-32768, min(32767, 8 * v)) for v in a)).tobytes())
' samples/speech48k.raw "$tmp/clipped.raw"
for input in "$tmp/clipped.raw" "$tmp/noise.raw"; do
    for q in 0 -15; do
        for cfg in Plain Release Portable Release-threads; do
            mkdir -p "$tmp/fb-$cfg"
            case $cfg in
                Release-threads) (cd "$tmp/fb-$cfg" && "$root/build/Release/talverno" --threads 4 "$input" out.raw "$q" M >out.txt) ;;
                *) (cd "$tmp/fb-$cfg" && "$root/build/$cfg/talverno" "$input" out.raw "$q" M >out.txt) ;;
            esac
        done
        for cfg in Release Portable Release-threads; do
            if cmp -s "$tmp/fb-Plain/out.raw" "$tmp/fb-$cfg/out.raw"; then
                passed=$((passed + 1))
            else
                echo "$cfg differs from Plain on $input, Q=$q, mode M"
                failed=$((failed + 1))
            fi
        done
    done
done

echo "whole-file comparisons: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

# The audition page (web/): its core built to WebAssembly, then its tests under
# Node against the Release program's bytes, and the page in headless Chromium
# (playwright-core from web/package-lock.json, driving /usr/bin/chromium; no
# browser is downloaded). The page's screenshot is kept in build/web/.
sh tools/build_web.sh
(cd web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error &&
    TALVERNO_PROGRAM="$root/build/Release/talverno" TALVERNO_WEB_ARTEFACTS="$root/build/web" \
        node --test test/)
