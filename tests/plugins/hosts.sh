#!/bin/sh
# The plugins in Debian's hosts, against the program's float output: ffmpeg's lv2 and ladspa
# filters, sox's ladspa effect, lv2apply and GStreamer's LADSPA and LV2 elements, mono and
# stereo, at 48 kHz (equal sample for sample) and at 44.1 kHz (equal to `talverno --resample`
# once the reported latency is taken off, but for the end: measured and printed). Then the
# Turtle through lv2_validate, and `cmake --install` into a fresh prefix, used from there.
# Run from the project root: sh tests/plugins/hosts.sh build/Release
set -eu
build=$(cd "$1" && pwd)
root=$(pwd)
program=$build/talverno
compare="/usr/bin/python3 $root/tests/plugins/wavdiff.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export LV2_PATH="$build/lv2" LADSPA_PATH="$build/ladspa" GST_REGISTRY="$work/gst-registry.bin"
failed=0
check() {  # description, comparison arguments...
    what=$1
    shift
    if $compare "$@" >compare.txt; then
        echo "ok: $what"
    else
        echo "FAILED: $what: $(cat compare.txt)"
        failed=$((failed + 1))
    fi
}

# Two seconds of the bundled speech as 32-bit floats (16-bit values, so that sox's 32-bit
# integers hold them exactly); channel 2 of the stereo file is the next two seconds. The
# 44.1 kHz files are converted by sox and held as 16-bit values again (no dither).
sox "$root/samples/speech48k.wav" -e floating-point -b 32 mono48.wav trim 0 2
sox "$root/samples/speech48k.wav" -e floating-point -b 32 second.wav trim 2 2
sox -M mono48.wav second.wav stereo48.wav
for ch in mono stereo; do
    sox "${ch}48.wav" -D -b 16 -e signed r16.wav rate -v 44100
    sox r16.wav -e floating-point -b 32 "${ch}44.wav"
done

# The mode control: 0 M, 1 N, 2 S, 3 R; the seed in two controls, seed + 16777216 * seed_high.
# A ":" of an LV2 URI in an ffmpeg filter string needs two levels of escaping.
uri_mono='urn\\\:talverno\\\:mono'
uri_stereo='urn\\\:talverno\\\:stereo'
run_hosts() {  # channels (mono|stereo), rate (48|44), Q, mode letter, seed
    ch=$1 rate=$2 q=$3 mode=$4 seed=$5
    in=${ch}${rate}.wav
    case $mode in M) index=0 ;; N) index=1 ;; S) index=2 ;; R) index=3 ;; esac
    low=$((seed % 16777216))
    high=$((seed / 16777216))
    tag="$ch, ${rate}.1 kHz, Q $q $mode, seed $seed"
    [ "$rate" = 48 ] && tag="$ch, 48 kHz, Q $q $mode, seed $seed"
    resample=
    shift_args=
    [ "$rate" = 44 ] && resample=--resample
    "$program" $resample --seed "$seed" "$in" prog.wav "$q" "$mode" >/dev/null
    if [ "$rate" = 44 ]; then
        latency=4096
        shift_args="--shift $latency --ignore-tail $latency"
    fi
    eval uri=\$uri_$ch
    ffmpeg -v error -y -i "$in" -af "lv2=p=$uri:c=q=$q|mode=$index|seed=$low|seed_high=$high" \
        -c:a pcm_f32le ff-lv2.wav
    # shellcheck disable=SC2086
    check "ffmpeg lv2, $tag" prog.wav ff-lv2.wav $shift_args
    ffmpeg -v error -y -i "$in" \
        -af "ladspa=f=talverno:p=talverno_$ch:c=c0=$q|c1=$index|c2=$low|c3=$high" \
        -c:a pcm_f32le ff-ladspa.wav
    # shellcheck disable=SC2086
    check "ffmpeg ladspa, $tag" prog.wav ff-ladspa.wav $shift_args
    sox "$in" -e signed -b 32 sox.wav ladspa talverno.so "talverno_$ch" "$q" "$index" "$low" "$high"
    # shellcheck disable=SC2086
    check "sox ladspa, $tag" prog.wav sox.wav --sox-trunc $shift_args
    lv2apply -i "$in" -o lv2apply.wav -c q "$q" -c mode "$index" -c seed "$low" \
        -c seed_high "$high" "urn:talverno:$ch" >/dev/null
    # shellcheck disable=SC2086
    check "lv2apply, $tag" prog.wav lv2apply.wav $shift_args
}
for ch in mono stereo; do
    for setting in "20 M 0" "5.5 N 16777215" "20 S 0" "20 R 0" "12 M 4294967295"; do
        # shellcheck disable=SC2086
        run_hosts $ch 48 $setting
    done
    run_hosts $ch 44 20 M 0
    run_hosts $ch 44 5.5 N 4294967295
done

# At 44.1 kHz with ffmpeg's latency compensation (l=1) the end comes out too: how far the
# last frames are from the program's, which ends its converters there.
"$program" --resample mono44.wav prog.wav 20 M >/dev/null
ffmpeg -v error -y -i mono44.wav -af "ladspa=f=talverno:p=talverno_mono:l=1:c=c0=20" \
    -c:a pcm_f32le ff-l.wav
$compare prog.wav ff-l.wav >compare.txt || true
echo "measured: ffmpeg ladspa l=1 at 44.1 kHz against talverno --resample, whole file: $(cat compare.txt)"
check "ffmpeg ladspa l=1, 44.1 kHz, but the last 4096 frames" prog.wav ff-l.wav --ignore-tail 4096

# GStreamer: Debian's LADSPA and LV2 elements.
for ch in mono stereo; do
    "$program" --seed 7 "${ch}48.wav" prog.wav 5.5 N >/dev/null
    gst-launch-1.0 -q filesrc location="${ch}48.wav" ! wavparse ! audioconvert ! \
        "ladspa-talverno-so-talverno-$ch" q=5.5 mode=1 seed=7 ! audioconvert ! \
        audio/x-raw,format=F32LE ! wavenc ! filesink location=gst-ladspa.wav
    check "gst-launch-1.0 ladspa, $ch, 48 kHz, Q 5.5 N, seed 7" prog.wav gst-ladspa.wav
    gst-launch-1.0 -q filesrc location="${ch}48.wav" ! wavparse ! audioconvert ! \
        "urn-talverno-$ch" q=5.5 mode=1 seed=7 ! audioconvert ! \
        audio/x-raw,format=F32LE ! wavenc ! filesink location=gst-lv2.wav
    check "gst-launch-1.0 lv2, $ch, 48 kHz, Q 5.5 N, seed 7" prog.wav gst-lv2.wav
done

# The host lines of docs/plugins.md as written (its indented lines under "## Hosts"), in a
# folder with the project's samples and this build as build/Release; each output against the
# program's float output for the same samples.
mkdir -p docs-run/build
ln -s "$root/samples" docs-run/samples
ln -s "$build" docs-run/build/Release
sox "$root/samples/speech48k.wav" -e floating-point -b 32 float.wav
"$program" float.wav docs-prog.wav 20 M >/dev/null
sed -n '/^## Hosts/,/^## Tests/p' "$root/docs/plugins.md" | sed -n 's/^    //p' >docs-lines.txt
lines=0
while IFS= read -r line; do
    lines=$((lines + 1))
    output=$(printf '%s\n' "$line" | sed -n 's/.*[ =]\(speech-[a-z0-9-]*\.wav\).*/\1/p')
    if ! (cd docs-run && env -u LV2_PATH -u LADSPA_PATH sh -c "$line" </dev/null >run.txt 2>&1); then
        cat docs-run/run.txt
        echo "FAILED: docs/plugins.md: $line"
        failed=$((failed + 1))
        continue
    fi
    case $output in
        speech-float.wav) ;;  # the input
        speech-sox.wav) check "docs/plugins.md: $output" docs-prog.wav "docs-run/$output" --sox-trunc ;;
        *) check "docs/plugins.md: $output" docs-prog.wav "docs-run/$output" ;;
    esac
done <docs-lines.txt
if [ "$lines" -ne 7 ]; then
    echo "FAILED: docs/plugins.md has $lines host lines, 7 expected"
    failed=$((failed + 1))
fi

# The Turtle against the LV2 schemas (lv2_validate runs sord_validate with them).
if lv2_validate "$build/lv2/talverno.lv2/manifest.ttl" "$build/lv2/talverno.lv2/talverno.ttl" \
    >validate.txt 2>&1 && grep -q "Found 0 errors" validate.txt; then
    echo "ok: lv2_validate: $(grep 'Found' validate.txt)"
else
    cat validate.txt
    echo "FAILED: lv2_validate"
    failed=$((failed + 1))
fi

# Installed: the bundle under the library folder's lv2/, the LADSPA library under lib/ladspa/.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in "$libdir/lv2/talverno.lv2/manifest.ttl" "$libdir/lv2/talverno.lv2/talverno.ttl" \
    "$libdir/lv2/talverno.lv2/talverno.so" lib/ladspa/talverno.so; do
    if [ -f "prefix/$f" ]; then
        echo "ok: installed $f"
    else
        echo "FAILED: not installed: $f"
        failed=$((failed + 1))
    fi
done
"$program" mono48.wav prog.wav 20 M >/dev/null
LV2_PATH="$work/prefix/$libdir/lv2" lv2apply -i mono48.wav -o installed-lv2.wav urn:talverno:mono \
    >/dev/null
check "lv2apply on the installed bundle" prog.wav installed-lv2.wav
LADSPA_PATH="$work/prefix/lib/ladspa" ffmpeg -v error -y -i mono48.wav \
    -af "ladspa=f=talverno:p=talverno_mono" -c:a pcm_f32le installed-ladspa.wav
check "ffmpeg ladspa on the installed library" prog.wav installed-ladspa.wav

if [ "$failed" -ne 0 ]; then
    echo "plugin hosts: $failed checks failed"
    exit 1
fi
echo "plugin hosts: all checks passed"
