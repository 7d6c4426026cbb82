#!/bin/sh
# Installs what building and testing TALVERNO needs on Debian 12, only what
# is missing (so a second run does nothing), with sudo only when not root.
# Run from anywhere: sh tools/install_deps.sh
set -eu
# The fuzz targets need clang 14 and its libFuzzer (libclang-rt-14-dev, only
# recommended by clang-14). The noise gain is correctly rounded with MPFR (libmpfr-dev). The Python
# module needs its headers, pybind11, NumPy/SciPy, pytest, and venv + setuptools for the
# pip-install check, Dask's distributed with pandas for its cluster test, and PyTorch for the
# tensor and DataLoader tests, mypy for the stubs. The tests read
# what the program writes to pipes with sox (and its MP3 reader). Batch runs write their report
# with nlohmann-json. The audition page (web/) is built with emscripten and tested in
# Chromium, driven from Node (a node of any source will do; npm comes with NodeSource's, else
# Debian's). The Debian packages are built with debhelper, dh-python and pybuild's pyproject
# plugin and checked with lintian; the wheel needs python3-wheel. The plugins are built on
# lv2-dev's and ladspa-sdk's headers and tested in Debian's hosts: ffmpeg, sox, lv2apply
# (lilv-utils), gst-launch-1.0 with plugins-bad's LADSPA and LV2 elements; lv2_validate needs
# sord_validate (sordi).
packages="cmake g++ gcc make pkg-config libsndfile1-dev libogg-dev libmpg123-dev libsoxr-dev libcli11-dev nlohmann-json3-dev
libgtest-dev libgmock-dev libbenchmark-dev
python3-dev pybind11-dev python3-pybind11 python3-numpy python3-scipy python3-pytest
python3-setuptools python3-venv python3-distributed python3-pandas python3-torch python3-mypy clang-14 libclang-rt-14-dev
libmpfr-dev sox libsox-fmt-mp3 espeak-ng emscripten chromium dpkg-dev
debhelper dh-python pybuild-plugin-pyproject python3-wheel lintian
lv2-dev ladspa-sdk lilv-utils sordi ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-bad"
if ! command -v npm >/dev/null 2>&1; then
    packages="$packages npm"
fi
if [ "$(id -u)" -eq 0 ]; then
    as_root=
else
    as_root=sudo
fi
# The audition page's core builds libsoxr from Debian's source package
# (apt-get source in tools/build_web.sh), which needs a deb-src line.
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$(. /etc/os-release && echo "$VERSION_CODENAME")" "$(. /etc/os-release && echo "$VERSION_CODENAME")" |
        $as_root tee /etc/apt/sources.list.d/talverno-deb-src.sources >/dev/null
    $as_root apt-get update -qq
fi
missing=
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -z "$missing" ]; then
    exit 0
fi
echo "installing:$missing"
$as_root apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq $missing
