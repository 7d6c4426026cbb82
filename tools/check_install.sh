#!/bin/sh
# Installs a build into a temporary prefix and builds programs against the
# installed tree only, each of which must build and run:
#   C with pkg-config, on the shared library (found through its rpath)
#   C++17 and C++20 with CMake's find_package, on talverno::talverno
#   C in a CMake project without C++, on talverno::talverno_static (and on
#   talverno::talverno)
# and checks what the shared library exports and what the package states.
# Usage: sh tools/check_install.sh BUILD_DIR
set -eu
build=$1
root=$(pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n 1)
libdir=${libdir%/pkgconfig}

fail() {
    echo "install check FAILED: $*"
    exit 1
}

# What was installed.
for f in bin/talverno include/talverno/talverno.h include/talverno/talverno.hpp \
    share/man/man1/talverno.1 share/bash-completion/completions/talverno; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
ls "$libdir"/libtalverno.so.1 "$libdir"/libtalverno.a >/dev/null

# The shared library exports talverno.h's functions and nothing else.
nm -D --defined-only "$libdir/libtalverno.so.1" | awk '{ print $NF }' | sort >"$tmp/exports"
# The functions talverno.h declares: each TALVERNO_EXPORT declaration's name.
tr '\n' ' ' <"$prefix/include/talverno/talverno.h" | grep -o 'TALVERNO_EXPORT[^(;]*(' |
    grep -o 'talverno_[a-z0-9_]*[[:space:]]*($' | tr -d ' (' | sort >"$tmp/expected"
[ -s "$tmp/expected" ] || fail "no function declarations found in talverno.h"
if ! cmp -s "$tmp/exports" "$tmp/expected"; then
    diff "$tmp/expected" "$tmp/exports" || true
    fail "libtalverno.so.1 exports other symbols than talverno.h's functions"
fi

# The package states what its consumers need: C++17 for talverno.hpp, and for
# a C link of the static library the C++ runtime and the maths library.
targets=$libdir/cmake/talverno/talvernoTargets.cmake
[ "$(grep -c 'INTERFACE_COMPILE_FEATURES "cxx_std_17"' "$targets")" -eq 2 ] ||
    fail "the exported targets do not both require cxx_std_17"
grep -q 'INTERFACE_LINK_LIBRARIES ".*LINK_LANGUAGE:C>:stdc++>;m' "$targets" ||
    fail "talverno::talverno_static does not carry stdc++ and m for C links"

# C with pkg-config, against the shared library, found through the rpath.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$tmp/c_consumer" tests/install/consumer.c \
    $(pkg-config --cflags --libs talverno) -Wl,-rpath,"$libdir"
"$tmp/c_consumer"

# CMake consumers, each configured and built from scratch. CMake gives the
# programs an rpath to the installed library, so they run as built.
cmake_consumer() {  # source folder, build folder, cmake arguments...
    src=$1
    out=$2
    shift 2
    if ! { cmake -S "$src" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" "$@" &&
        cmake --build "$out"; } >"$out.log" 2>&1; then
        cat "$out.log"
        fail "the consumer in $src ($*) did not build"
    fi
}
for std in 17 20; do
    cmake_consumer tests/install/cpp_consumer "$tmp/cpp$std" -DCONSUMER_STANDARD="$std"
    "$tmp/cpp$std/consumer"
done
cmake_consumer tests/install/c_cmake_consumer "$tmp/c_cmake"
# The static program needs no libtalverno.so.
if readelf -d "$tmp/c_cmake/consumer" | grep -q 'libtalverno'; then
    fail "the static consumer needs libtalverno.so"
fi
"$tmp/c_cmake/consumer"
"$tmp/c_cmake/consumer_shared"

cd "$root"
echo "install check: exports talverno_* only; C (pkg-config), C++17, C++20 (find_package)" \
    "and C-only CMake (static and shared) consumers built and ran"
