#!/bin/sh
# Installs a build into a temporary prefix and builds two programs against
# the installed tree only: a C program with pkg-config and a C++ program with
# CMake's find_package. Both must build and run.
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

# C with pkg-config, against the shared library.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$tmp/c_consumer" tests/install/consumer.c \
    $(pkg-config --cflags --libs talverno)
LD_LIBRARY_PATH=$libdir "$tmp/c_consumer"

# C++ with find_package.
cmake -S tests/install/cmake_consumer -B "$tmp/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake_consumer" >/dev/null
LD_LIBRARY_PATH=$libdir "$tmp/cmake_consumer/consumer"

# What was installed.
for f in bin/talverno include/talverno/talverno.h include/talverno/talverno.hpp; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
ls "$libdir"/libtalverno.so.1 "$libdir"/libtalverno.a >/dev/null
cd "$root"
echo "install check: C (pkg-config) and C++ (find_package) consumers built and ran"
