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
# Then checks that an installed tree serves C and CMake consumers, that the
# documents' examples run as written, that the Debian packages build
# reproducibly, lintian-clean, and work unpacked (and the wheel installed),
# and that all builds write byte-identical files.
#
# The builds run one after another (in two lanes at once where there are
# twelve cores or more); each build's tests, and the checks that need only
# finished builds, run in the background meanwhile, the longest first. Each
# step's output is printed whole when it ends, under a line
# "==== step (seconds, seconds of CPU)", the CPU time of its processes (with
# the steps it ran in its own turn); the status is 1 if any step failed.
# Run from the project root: sh tools/run_tests.sh
set -eu
cores=$(nproc 2>/dev/null || echo 2)
lanes=1
jobs=$cores
if [ "$cores" -ge 12 ]; then
    lanes=2
    jobs=$((cores / 2))
fi
[ "$jobs" -le 8 ] || jobs=8  # a shared machine: eight jobs at most
root=$(pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/steps"

# Steps. A step is a command run in the background with its output in a log;
# its exit status and time go to a file when it ends. Steps may start steps.
: >"$tmp/steps/list"  # every step started, in order
start() {  # step name (no spaces), command...
    step=$1
    shift
    echo "$step" >>"$tmp/steps/list"
    (
        set +e
        t0=$(date +%s)
        (set -e; "$@") >"$tmp/steps/$step.log" 2>&1
        status=$?
        # The CPU time of the step's processes (user + system, "NmS.SSSs" each, as the
        # shell's times gives them for the children it waited for).
        times >"$tmp/steps/$step.times"
        cpu=$(sed -n 2p "$tmp/steps/$step.times" | awk '{ t = 0; for (i = 1; i <= 2; i++) {
            split($i, p, "m"); t += p[1] * 60 + p[2] }; printf "%.0f", t }')
        echo "$status $(($(date +%s) - t0)) ${cpu:-0}" >"$tmp/steps/$step.status"
    ) &
}
failed=  # the steps that failed
report() {  # prints each ended step not yet printed
    for s in $(cat "$tmp/steps/list"); do
        if [ -e "$tmp/steps/$s.status" ] && [ ! -e "$tmp/steps/$s.printed" ]; then
            : >"$tmp/steps/$s.printed"
            read -r status seconds cpu <"$tmp/steps/$s.status"
            echo "==== $s (${seconds} s, ${cpu} s of CPU)"
            cat "$tmp/steps/$s.log"
            if [ "$status" -ne 0 ]; then
                echo "==== $s FAILED (exit status $status)"
                failed="$failed $s"
            fi
        fi
    done
}
finish() {  # waits for every step, prints them, ends the run when one failed
    while :; do  # steps start steps only before they end themselves
        pending=
        for s in $(cat "$tmp/steps/list"); do
            [ -e "$tmp/steps/$s.status" ] || pending=$s
        done
        [ -n "$pending" ] || break
        after "$pending" >/dev/null || true
    done
    report
    if [ -n "$failed" ]; then
        echo "FAILED:$failed"
        exit 1
    fi
}
after() {  # step...: waits for the steps to end; returns 1 if one failed
    for s in "$@"; do
        while [ ! -e "$tmp/steps/$s.status" ]; do
            sleep 1
        done
        read -r status seconds cpu <"$tmp/steps/$s.status"
        if [ "$status" -ne 0 ]; then
            echo "$s failed"
            return 1
        fi
    done
}
run_step() {  # step name, command...: runs it now; returns 1 if it failed
    start "$@"
    wait $!
    after "$1" >/dev/null
}
foreground() {  # step name, command...: runs it now, prints what ended; ends the run if a step failed
    run_step "$@" || true
    report
    [ -z "$failed" ] || finish
}

configure() {  # name, cmake arguments...
    name=$1
    shift
    cmake -S . -B "build/$name" -DTALVERNO_TESTS=ON "$@" >/dev/null
}
compile() {  # name [target...]: all targets or the ones named
    name=$1
    shift
    if [ $# -gt 0 ]; then
        cmake --build "build/$name" -j "$jobs" --target "$@"
    else
        cmake --build "build/$name" -j "$jobs"
    fi
}
check() {  # name [ctest arguments...]
    name=$1
    shift
    ctest --test-dir "build/$name" -j "$jobs" --output-on-failure "$@"
}
setup() {  # name, cmake arguments...: configures the build and builds all its targets
    configure "$@"
    compile "$1"
}
build() {  # name, cmake arguments...: the build in the foreground, its tests in the background
    foreground "$1-build" setup "$@"
    start "$1-tests" check "$1"
}
lane_build() {  # as build, in a lane of builds: returns 1 if the build failed
    run_step "$1-build" setup "$@"
    start "$1-tests" check "$1"
}

# The Python module's wheel, built offline as docs/python.md says (Debian's
# packages), and installed with pip into a fresh environment: it builds the
# module on its own, so it starts now.
pip_install() {
    /usr/bin/python3 -m venv --system-site-packages "$tmp/venv"
    "$tmp/venv/bin/pip" wheel -q --no-deps --no-build-isolation --no-index -w "$tmp/wheel" .
    "$tmp/venv/bin/pip" install -q --no-index "$tmp/wheel"/talverno-*.whl
    echo "wheel built and pip-installed into a fresh environment: done"
}
start pip-install pip_install

# The README's layout names every include arrow between the rooms.
start layout-check /usr/bin/python3 tools/check_layout.py

# The tests of streams on many threads, under ThreadSanitizer, first: they
# take longest. Only their targets are built (the final check below makes
# sure that no test of that name is left out).
thread_targets="threads_test stream_test audio_files_test batch_test engine_test seams_test"
setup_thread() {
    configure Thread -DCMAKE_BUILD_TYPE=Debug -DTALVERNO_TSAN=ON
    # shellcheck disable=SC2086
    compile Thread $thread_targets
}
foreground Thread-build setup_thread
start Thread-tests check Thread -R Thread

# The builds whose tests are short, one after another, beside the others
# where there are cores for both.
second_lane() {
    lane_build Debug -DCMAKE_BUILD_TYPE=Debug
    lane_build Portable -DCMAKE_BUILD_TYPE=Release -DTALVERNO_PORTABLE_ONLY=ON
    lane_build Plain -DCMAKE_BUILD_TYPE=Release -DTALVERNO_PLAIN=ON
}
if [ "$lanes" -eq 2 ]; then
    start second-lane second_lane
fi

build Sanitize -DCMAKE_BUILD_TYPE=Debug -DTALVERNO_SANITIZE=ON
build Release -DCMAKE_BUILD_TYPE=Release -DTALVERNO_BENCH=ON -DTALVERNO_PYTHON=ON
start install-check sh tools/check_install.sh build/Release
# The plugins in Debian's hosts (ffmpeg, sox, lv2apply, GStreamer) against the program, the
# Turtle through lv2_validate, and their install.
start plugin-hosts sh tests/plugins/hosts.sh build/Release
# The examples of README.md, docs/*.md and the man page, run as written
# (after the tests of the runner's rule for ctest's test folders).
docs_examples() {
    /usr/bin/python3 tools/doc_examples_test.py
    /usr/bin/python3 tools/doc_examples.py build/Release
}
start Docs-examples docs_examples
# The bundled samples, made again by their script: the same bytes.
start sample-check sh tools/make_sample.sh --check
# The Debian packages, built twice (tests off), and the wheel's install.
packages_check() {
    after pip-install
    sh tools/check_packages.sh build/Release "$tmp/venv"
}
start packages packages_check

# The Python module: its tests on the Release build's module, then on the
# pip install.
python_tests() {
    PYTHONPATH="$root/build/Release/python" /usr/bin/python3 -m pytest -q tests/python
    after pip-install
    echo "on the pip install:"
    TALVERNO_PROGRAM="$root/build/Release/talverno" "$tmp/venv/bin/python" -m pytest -q tests/python
}
start Python-tests python_tests

# The audition page (web/): its core built to WebAssembly, then its tests under
# Node against the Release program's bytes, and the page in headless Chromium
# (playwright-core from web/package-lock.json, driving /usr/bin/chromium; no
# browser is downloaded). The page's screenshot is kept in build/web/.
web_tests() {
    sh tools/build_web.sh
    cd web
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
    TALVERNO_PROGRAM="$root/build/Release/talverno" TALVERNO_WEB_ARTEFACTS="$root/build/web" \
        node --test test/
}
start Web-tests web_tests

if [ "$lanes" -eq 1 ]; then
    foreground second-lane second_lane
fi

# Each fuzz target, for its listed number of runs from its committed seeds
# with a fixed seed. With address randomisation off (where the system lets
# setarch do that) and no corpus reloads, which are timed, libFuzzer makes the
# same inputs every time. Any crash, sanitizer report or disagreement with the
# target's model fails, leaving the input in build/Fuzz/artifacts/.
setup_fuzz() {
    cmake -S . -B build/Fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
        -DTALVERNO_FUZZ=ON >/dev/null
    compile Fuzz
}
foreground Fuzz-build setup_fuzz
fuzz_pass() {
    mkdir -p build/Fuzz/artifacts
    fixed=
    if setarch -R true 2>/dev/null; then
        fixed="setarch -R"
    fi
    work=$tmp/fuzz
    mkdir "$work"
    while read -r target runs; do
        mkdir "$work/$target"
        if $fixed build/Fuzz/"${target}_fuzz" -runs="$runs" -seed=1 -reload=0 \
            -artifact_prefix=build/Fuzz/artifacts/ "$work/$target" "fuzz/corpus/$target" \
            >"$work/$target.log" 2>&1; then
            echo "fuzz target $target: $runs runs, no failure"
        else
            tail -n 40 "$work/$target.log"
            echo "fuzz target $target FAILED; the input is in build/Fuzz/artifacts/"
            return 1
        fi
    done <build/Fuzz/fuzz_targets.txt
}
start fuzz-pass fuzz_pass

# Every configuration must write the same bytes and texts as the plain one.
# The runs go in parallel, each in a folder of its own; then the comparisons.
compare() {
    after second-lane
    head -c 1000001 /dev/urandom >"$tmp/noise.raw"
    tab=$(printf '\t')
    n=0
    for input in samples/speech48k.raw "$tmp/noise.raw" samples/speech48k.wav; do
        case $input in /*) src=$input ;; *) src=$root/$input ;; esac
        case $input in *.wav) out=out.wav ;; *) out=out.raw ;; esac
        for run in "20 M" "0 M" "-10 M" "-40 M" "5 N" "30 n" "10 S"; do
            set -- $run
            n=$((n + 1))
            for cfg in Sanitize-threads Sanitize Plain Plain-options Debug Release Portable \
                Release-threads; do
                # helper threads: the same bytes, and the option form's texts;
                # threads "-": the four-argument form
                case $cfg in
                    Plain-options) program=$root/build/Plain/talverno threads=1 ;;
                    Release-threads) program=$root/build/Release/talverno threads=6 ;;
                    Sanitize-threads) program=$root/build/Sanitize/talverno threads=3 ;;
                    *) program=$root/build/$cfg/talverno threads=- ;;
                esac
                echo "$tmp/runs/$n/$cfg$tab$program$tab$threads$tab$src$tab$out$tab$1$tab$2"
            done
        done
    done >"$tmp/runs.txt"
    cat >"$tmp/run_one.sh" <<'EOF'
set -eu
IFS=$(printf '\t')
set -- $1
dir=$1 program=$2 threads=$3 src=$4 out=$5 q=$6 mode=$7
mkdir -p "$dir"
cd "$dir"
if [ "$threads" = - ]; then
    "$program" "$src" "$out" "$q" "$mode" >out.txt || status=$?
else
    "$program" --threads "$threads" "$src" "$out" "$q" "$mode" >out.txt || status=$?
fi
if [ "${status:-0}" -ne 0 ]; then
    echo "$program on $src, Q $q, mode $mode (threads: $threads): exit status $status"
    exit 1
fi
EOF
    if ! xargs -d '\n' -n 1 -P "$jobs" sh "$tmp/run_one.sh" <"$tmp/runs.txt"; then
        echo "whole-file comparisons: a program run failed"
        return 1
    fi
    passed=0
    differ=0
    n=0
    for input in samples/speech48k.raw "$tmp/noise.raw" samples/speech48k.wav; do
        case $input in *.wav) out=out.wav ;; *) out=out.raw ;; esac
        for run in "20 M" "0 M" "-10 M" "-40 M" "5 N" "30 n" "10 S"; do
            set -- $run
            n=$((n + 1))
            plain=$tmp/runs/$n/Plain
            for cfg in Plain-options Debug Release Portable Sanitize Release-threads Sanitize-threads; do
                case $cfg in  # the option form's texts differ from the four-argument form's
                    *-threads | Plain-options) texts=Plain-options ;;
                    *) texts=Plain ;;
                esac
                if cmp -s "$plain/$out" "$tmp/runs/$n/$cfg/$out" &&
                    cmp -s "$tmp/runs/$n/$texts/out.txt" "$tmp/runs/$n/$cfg/out.txt"; then
                    passed=$((passed + 1))
                else
                    echo "$cfg differs from Plain on $input, Q=$1, mode $2"
                    differ=$((differ + 1))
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
                    differ=$((differ + 1))
                fi
            done
        done
    done

    # Float outputs of every float32 encoding (the bounds decide them too, with
    # the plain sum where they cannot): a float input, loud (beyond full scale)
    # and quiet, through the option form, bytes and texts against the plain build.
    sox -V1 -t raw -r 48000 -e signed -b 16 -c 1 "$tmp/clipped.raw" -e floating-point -b 32 \
        "$tmp/loud.wav" vol 1.5
    for ext in wav aiff caf w64 rf64 au; do
        for q in 20 -15; do
            for cfg in Plain Release Portable Release-threads; do
                mkdir -p "$tmp/f32-$cfg"
                case $cfg in
                    Release-threads) threads=3 program=$root/build/Release/talverno ;;
                    *) threads=1 program=$root/build/$cfg/talverno ;;
                esac
                (cd "$tmp/f32-$cfg" && "$program" --threads "$threads" "$tmp/loud.wav" "out.$ext" "$q" M >out.txt)
            done
            for cfg in Release Portable Release-threads; do
                if cmp -s "$tmp/f32-Plain/out.$ext" "$tmp/f32-$cfg/out.$ext" &&
                    cmp -s "$tmp/f32-Plain/out.txt" "$tmp/f32-$cfg/out.txt"; then
                    passed=$((passed + 1))
                else
                    echo "$cfg differs from Plain on the float input, out.$ext, Q=$q, mode M"
                    differ=$((differ + 1))
                fi
            done
        done
    done

    echo "whole-file comparisons: $passed passed, $differ failed"
    [ "$differ" -eq 0 ]
}
foreground comparisons compare

# Every test of threads the Debug build has, the Thread build must have run.
thread_check() {
    after Thread-tests second-lane
    ctest --test-dir build/Debug -N -R Thread | sed -n 's/^ *Test *#[0-9]*: //p' | sort >"$tmp/debug.txt"
    ctest --test-dir build/Thread -N -R Thread | sed -n 's/^ *Test *#[0-9]*: //p' | sort >"$tmp/thread.txt"
    missing=$(comm -23 "$tmp/debug.txt" "$tmp/thread.txt")
    if [ -n "$missing" ]; then
        echo "tests of threads not built in the Thread build (add their targets to thread_targets):"
        echo "$missing"
        return 1
    fi
    echo "the Thread build ran all $(wc -l <"$tmp/thread.txt") tests of threads"
}
start Thread-check thread_check
finish
echo "all steps passed"
