#!/bin/sh
# Builds the Debian packages twice, each time in a copy of the tree at a path
# of its own (the second with another umask and time zone), with the project's
# tests off, and checks them:
#   the two builds give identical .deb files;
#   lintian reports no error and no warning, on the packages and the source;
#   unpacked (dpkg -x) into a scratch root, the program there writes the same
#   bytes and texts as BUILD_DIR's program on the sample, a C program builds
#   against the dev package's pkg-config file and runs (and gives what the
#   build tree's library gives), a C++ program builds with its CMake package,
#   and the module imports from there and degrades as the program does;
#   the plugins there give the build's bytes in lv2apply and sox;
#   the bash completion there completes talverno's options, formats and modes.
# With VENV (an environment with the wheel installed), also checks that the
# wheel's module there gives the program's bytes.
# Nothing is installed on the machine. Needs the packages of
# tools/install_deps.sh (debhelper, dh-python, pybuild-plugin-pyproject,
# lintian) and BUILD_DIR built (the program and the library).
# Usage: sh tools/check_packages.sh BUILD_DIR [VENV]
set -eu
build=$(cd "$1" && pwd)
venv=${2:-}
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "package check FAILED: $*"
    exit 1
}

# The tree's files as git has them (committed or not, without what git
# ignores, such as build folders), or the tree without its build folders.
copy_tree() {  # destination folder
    mkdir -p "$1"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$root" ls-files -z --cached --others --exclude-standard |
            (cd "$root" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
            (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$1"
    else
        (cd "$root" && tar --exclude=./build --exclude=./web/node_modules -cf - .) | tar -xf - -C "$1"
    fi
}

# The source package, and the two binary builds at once. A clean PATH: the
# build runs Debian's interpreter, whatever python3 comes first otherwise.
copy_tree "$tmp/src/talverno"
(cd "$tmp/src" && dpkg-source -b talverno >/dev/null) || fail "dpkg-source -b did not build the source package"
package_build() {  # folder, umask, time zone
    copy_tree "$1/talverno"
    (
        cd "$1/talverno"
        umask "$2"
        TZ=$3 PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
            dpkg-buildpackage -us -uc -b -Pnocheck >"$1/build.log" 2>&1
    ) || { tail -n 60 "$1/build.log"; fail "dpkg-buildpackage in $1 failed"; }
}
package_build "$tmp/one" 022 UTC &
first=$!
package_build "$tmp/second/build" 002 Pacific/Kiritimati &
second=$!
wait "$first" || fail "the first package build failed"
wait "$second" || fail "the second package build failed"
debs=$(cd "$tmp/one" && ls ./*.deb | sed 's|^\./||')
for p in talverno libtalverno1 libtalverno-dev python3-talverno; do
    [ -e "$tmp/one/${p}_"*.deb ] || fail "no package $p was built"
done

# Two builds, the same bytes.
for deb in $debs; do
    if ! cmp -s "$tmp/one/$deb" "$tmp/second/build/$deb"; then
        for d in one second/build; do
            mkdir -p "$tmp/diff/$d"
            dpkg-deb -R "$tmp/$d/$deb" "$tmp/diff/$d"
        done
        (cd "$tmp/diff" && diff -r one second/build | head -n 20) || true
        fail "$deb differs between two builds of the same source"
    fi
done
echo "reproducible: $(echo "$debs" | wc -l) packages identical in two builds"

# lintian: no error and no warning (every override is explained in its file).
if ! lintian --fail-on error,warning "$tmp/one"/*.changes "$tmp/src"/*.dsc >"$tmp/lintian.txt" 2>&1; then
    cat "$tmp/lintian.txt"
    fail "lintian reports errors or warnings"
fi
grep -E '^[EW]: ' "$tmp/lintian.txt" && fail "lintian reports errors or warnings"
echo "lintian: no error, no warning on the packages and the source"

# Every package but the debug symbols unpacked into one scratch root.
sysroot=$tmp/root
for deb in $debs; do
    case $deb in *-dbgsym_*) ;; *) dpkg -x "$tmp/one/$deb" "$sysroot" ;; esac
done
if grep -rlaF "$tmp/one/talverno" "$sysroot"; then
    fail "the files above hold the build's path"
fi
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$sysroot/usr/lib/$multiarch
[ -e "$libdir/libtalverno.so.1" ] || fail "the shared library is not in the multiarch folder usr/lib/$multiarch"

# The unpacked program: the build's bytes and texts, in the four-argument
# form and the option form.
program=$sysroot/usr/bin/talverno
mkdir "$tmp/runs"
run_both() {  # name, output, arguments (with OUT for the output)...
    name=$1
    out=$2
    shift 2
    for side in build package; do
        mkdir -p "$tmp/runs/$side/$name"
        if [ "$side" = build ]; then exe=$build/talverno; else exe=$program; fi
        (
            cd "$tmp/runs/$side/$name"
            for a in "$@"; do
                [ "$a" = OUT ] && a=$out
                set -- "$@" "$a"
                shift
            done
            "$exe" "$@" >texts.txt 2>&1
        ) || fail "$exe $* failed"
    done
    cmp "$tmp/runs/build/$name/$out" "$tmp/runs/package/$name/$out" ||
        fail "the packaged program's $out ($*) differs from $build/talverno's"
    cmp "$tmp/runs/build/$name/texts.txt" "$tmp/runs/package/$name/texts.txt" ||
        fail "the packaged program's texts ($*) differ from $build/talverno's"
}
run_both raw out.raw "$root/samples/speech48k.raw" OUT 20 M
run_both wav out.flac --seed 3 "$root/samples/speech48k.wav" OUT 12.5 M
echo "program from the package: the build's bytes and texts on the sample (headerless and WAV to FLAC)"

# A C program with the dev package's pkg-config file (its paths follow the
# .pc file's place), on the shared library; and the same program on the
# build tree's library: the same output.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$tmp/c_consumer" "$root/tests/install/consumer.c" \
    $(pkg-config --cflags --libs talverno) -Wl,-rpath,"$libdir" || fail "the C consumer did not build with pkg-config"
unset PKG_CONFIG_PATH
readelf -d "$tmp/c_consumer" | grep -q 'NEEDED.*libtalverno\.so\.1' || fail "the C consumer does not link libtalverno.so.1"
"$tmp/c_consumer" >"$tmp/c_package.txt" || fail "the C consumer failed"
cc -std=c99 -o "$tmp/c_build" "$root/tests/install/consumer.c" -I"$root/include" -L"$build" -ltalverno \
    -Wl,-rpath,"$build"
"$tmp/c_build" >"$tmp/c_build.txt"
cmp "$tmp/c_package.txt" "$tmp/c_build.txt" || fail "the packaged library gives other samples than the build's"
# C++ with the CMake package.
if ! { cmake -S "$root/tests/install/cpp_consumer" -B "$tmp/cpp" -DCMAKE_PREFIX_PATH="$sysroot/usr" \
    -DCONSUMER_STANDARD=17 && cmake --build "$tmp/cpp"; } >"$tmp/cpp.log" 2>&1; then
    cat "$tmp/cpp.log"
    fail "the C++ consumer did not build with the dev package's CMake files"
fi
"$tmp/cpp/consumer" >/dev/null || fail "the C++ consumer failed"
echo "dev package: a C program (pkg-config) and a C++ program (find_package) built and ran"

# The module from the package, and from the wheel's environment: what the
# program writes.
module_check() {  # python, sys.path entry or "", where the module must come from
    PYTHONPATH=$2 "$1" -c '
import sys, numpy as np, talverno
where, sample, expected = sys.argv[1:]
assert talverno.__file__.startswith(where), f"talverno imported from {talverno.__file__}, not {where}"
x = np.fromfile(sample, dtype="<i2")
y = talverno.degrade(x, 20.0, sample_rate=48000)
if y.tobytes() != open(expected, "rb").read():
    sys.exit(f"talverno.degrade from {where} differs from the program on {sample}")
' "$3" "$root/samples/speech48k.raw" "$tmp/runs/build/raw/out.raw" || fail "the module from $3 failed"
}
module_check /usr/bin/python3 "$sysroot/usr/lib/python3/dist-packages" "$sysroot/usr/lib/python3/dist-packages"
echo "python3-talverno: imported from the package, degrade gives the program's bytes"
if [ -n "$venv" ]; then
    module_check "$venv/bin/python" "" "$venv"
    # docs/python.md names every library the wheel's module links, but the
    # C and C++ runtimes: where the wheel runs.
    for lib in $(readelf -d "$venv"/lib/python3*/site-packages/talverno/_talverno*.so |
        sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
        case $lib in libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.*) continue ;; esac
        grep -qF "\`$lib\`" "$root/docs/python.md" || fail "docs/python.md does not name $lib, which the wheel links"
    done
    echo "wheel: installed in a fresh environment, degrade gives the program's bytes; docs/python.md names what it links"
fi

# The plugins from the package (when the tree has them): in lv2apply and in
# sox's LADSPA effect, the same bytes as the build's plugins.
if [ -d "$root/plugins" ]; then
    [ -e "$tmp/one/talverno-plugins_"*.deb ] || fail "no package talverno-plugins was built"
    sox "$root/samples/speech48k.wav" -e floating-point -b 32 "$tmp/float.wav" trim 0 2
    for side in build package; do
        if [ "$side" = build ]; then
            lv2=$build/lv2 ladspa=$build/ladspa
        else
            lv2=$libdir/lv2 ladspa=$sysroot/usr/lib/ladspa
        fi
        LV2_PATH=$lv2 lv2apply -i "$tmp/float.wav" -o "$tmp/lv2-$side.wav" -c q 12 -c mode 0 -c seed 3 \
            urn:talverno:mono >/dev/null || fail "lv2apply with the $side's plugin failed"
        LADSPA_PATH=$ladspa sox -V1 "$tmp/float.wav" -e signed -b 32 "$tmp/ladspa-$side.wav" \
            ladspa talverno.so talverno_mono 12 0 3 0 || fail "sox with the $side's LADSPA plugin failed"
    done
    # The samples (the data chunks), not the files: lv2apply's float WAV carries a PEAK chunk
    # with the time it was written.
    for f in lv2-build lv2-package ladspa-build ladspa-package; do
        /usr/bin/python3 -c '
import struct, sys
b = open(sys.argv[1], "rb").read()
at = 12
while at + 8 <= len(b):
    name, size = b[at:at + 4], struct.unpack("<I", b[at + 4:at + 8])[0]
    if name == b"data":
        open(sys.argv[2], "wb").write(b[at + 8:at + 8 + size])
        sys.exit(0)
    at += 8 + size + (size & 1)
sys.exit("no data chunk in " + sys.argv[1])
' "$tmp/$f.wav" "$tmp/$f.data" || fail "no samples in $tmp/$f.wav"
    done
    cmp "$tmp/lv2-build.data" "$tmp/lv2-package.data" || fail "the packaged LV2 plugin differs from the build's"
    cmp "$tmp/ladspa-build.data" "$tmp/ladspa-package.data" || fail "the packaged LADSPA plugin differs from the build's"
    echo "talverno-plugins: the LV2 plugin (lv2apply) and the LADSPA plugin (sox) give the build's bytes"
fi

# Bash completion from the package, as bash-completion loads it for the
# command talverno (the package's program first on PATH).
completion=$sysroot/usr/share/bash-completion/completions/talverno
[ -e "$completion" ] || fail "the package has no bash completion"
PATH=$sysroot/usr/bin:$PATH bash --norc --noprofile -c '
. "$1"
complete -p talverno | grep -q -- "-F _talverno talverno" || { echo "talverno has no completion function"; exit 1; }
cd "$2"
check() {  # expected completions (sorted), then the words of the command line
    expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _talverno
    got=$(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " ")
    if [ "$got" != "$expected" ]; then
        echo "completion of \"$*\": \"$got\", expected \"$expected\""
        exit 1
    fi
}
check "--format" talverno --fo
check "--seed --shard --skip-existing --snr" talverno --s
check "flac" talverno --format fl
check "M N R S" talverno samples/speech48k.wav out.wav 20 ""
check "M N R S" talverno --snr 20 in.wav out.wav ""
check "M,M M,N M,R M,S" talverno --conditions 5:40:5 in.wav --mode M,
check "" talverno in.wav out.wav 2
check "samples/speech48k.raw samples/speech48k.wav" talverno --seed 3 samples/speech48k.
check "samples/speech48k.raw samples/speech48k.wav" talverno --conditions 5 --snr samples/speech48k.
' sh "$completion" "$root" || fail "bash completion"
echo "bash completion: options, formats, modes and files"
echo "package check: passed"
